// Private introspection of the FFT plan cache, for tests.
#include "bindings.hpp"
#include "tavi/fftw_manager.hpp"

namespace tavi::python {

void bind_fft(py::module_& m) {
    m.def("_fft_plans_made", &FftwManager::plans_made,
          "_fft_plans_made() -> int\n\nNumber of FFT plans made since the process started. A "
          "transform whose lengths were planned before leaves it unchanged (unless the plans were "
          "evicted to keep the plan cache within its memory limit).");
}

}  // namespace tavi::python
