// Private introspection of the FFT plan cache and of the spectra kept for
// reuse, for tests.
#include "bindings.hpp"
#include "tavi/common.hpp"
#include "tavi/fftw_manager.hpp"

namespace tavi::python {

// Registers argument-free functions on the module, each a thin door to process-wide native state.
// They get the one-line argument errors only if check_arguments_of_functions walks the module
// after this has run; _fft_plans_made(1) then reports "takes at most 0 positional arguments, got
// 1".
void bind_fft(py::module_& m) {
    m.def("_fft_plans_made", &FftwManager::plans_made,
          "_fft_plans_made() -> int\n\nNumber of FFT plans made since the process started. A "
          "transform whose lengths were planned before leaves it unchanged (unless the plans were "
          "evicted to keep the plan cache within its memory limit).");
    // The guard drops the GIL for the whole wait, so other Python threads keep running; the lambda
    // must therefore touch no Python objects.
    m.def(
        "_finish_fft_plans", [] { FftwManager::instance().finish_background_plans(); },
        py::call_guard<py::gil_scoped_release>(),
        "_finish_fft_plans() -> None\n\nWaits until the FFT plans of long lengths that this process "
        "is measuring in the background are made (the transforms use FFTW's estimate until then).");
    m.def("_spectra_kept", &recycled_bytes,
          "_spectra_kept() -> int\n\nBytes of the spectra that results gave back when they were "
          "deleted, kept for the next transforms with spectra of the same size (none below 32 MiB, "
          "1 GiB at most; TAVI_KEEP_SPECTRA=0 keeps none).");
    m.def("_release_spectra", &release_recycled,
          "_release_spectra() -> None\n\nFrees the spectra kept for reuse.");
}

}  // namespace tavi::python
