// Submodule tavi.windows: the analysis windows, bound directly to the native
// functions.
#include "bindings.hpp"
#include "tavi/windows.hpp"

namespace tavi::python {

void bind_windows(py::module_& m) {
    py::module_ windows = m.def_submodule("windows", "Window functions for FSST");
    // Entered in sys.modules, so `import tavi.windows` finds it.
    py::module_::import("sys").attr("modules")[py::str(windows.attr("__name__"))] = windows;

    windows.def("kaiser", &tavi::windows::kaiser, py::arg("length"), py::arg("beta") = 8.6,
                "Kaiser window\n\nArgs:\n    length: Window length\n    beta: Shape parameter "
                "(default 8.6)\n\nReturns:\n    Window array");
    windows.def("hamming", &tavi::windows::hamming, py::arg("length"),
                "Hamming window\n\nArgs:\n    length: Window length\n\nReturns:\n    Window array");
    windows.def("hann", &tavi::windows::hann, py::arg("length"),
                "Hann window\n\nArgs:\n    length: Window length\n\nReturns:\n    Window array");
    windows.def("gaussian", &tavi::windows::gaussian, py::arg("length"), py::arg("sigma") = 0.0,
                "Gaussian window\n\nArgs:\n    length: Window length\n    sigma: Standard "
                "deviation (default length/6)\n\nReturns:\n    Window array");
}

}  // namespace tavi::python
