// Submodule tavi.windows: the analysis windows, bound directly to the native
// functions.
#include <string>

#include "bindings.hpp"
#include "tavi/windows.hpp"

namespace tavi::python {

namespace {

// The established text first, then the NumPy-style sections: what its
// "Args:" lines leave out (shapes, dtypes, the edge cases of the length and
// of the shape parameter). pybind11 keeps its own copy of the text.
std::string window_doc(const std::string& established, const std::string& shape_parameter,
                       const std::string& values, const std::string& refused) {
    // The pieces are joined as they are, so the line breaks are part of the contract: established
    // must end without a newline, while shape_parameter, values and refused must end with one or
    // be empty. An empty refused leaves TypeError as the sole entry under Raises.
    return established +
           "\n\nParameters\n----------\n"
           "length : int\n"
           "    Number of samples N. N <= 0 gives an empty window, N = 1 the single\n"
           "    sample 1.0.\n" +
           shape_parameter +
           "\nReturns\n-------\n"
           "numpy.ndarray of float64, shape (N,)\n" +
           values +
           "\nRaises\n------\n" + refused +
           "TypeError\n"
           "    For a length that is not an integer.\n";
}

}  // namespace

void bind_windows(py::module_& m) {
    // def_submodule makes windows an attribute of the parent, which serves tavi.windows after
    // import tavi; the import statement looks in sys.modules instead. The key is read from the
    // submodule's own __name__, so it follows the parent's full name.
    py::module_ windows = m.def_submodule("windows", "Window functions for FSST");
    // Entered in sys.modules, so `import tavi.windows` finds it.
    py::module_::import("sys").attr("modules")[py::str(windows.attr("__name__"))] = windows;

    // The docstring is a temporary that lives until the end of this def call, long enough for
    // pybind11 to copy it. The window functions are bound without an adapter or a lock release at
    // this level. For N = 5, r takes the values -1, -0.5, 0, 0.5 and 1: the centre is I0(beta) /
    // I0(beta) = 1 and both ends are 1 / I0(beta).
    windows.def("kaiser", &tavi::windows::kaiser, py::arg("length"), py::arg("beta") = 8.6,
                window_doc("Kaiser window\n\nArgs:\n    length: Window length\n    beta: Shape "
                           "parameter (default 8.6)\n\nReturns:\n    Window array",
                           "beta : float, default 8.6\n"
                           "    Shape parameter (dimensionless): I0(beta sqrt(1 - r^2)) / I0(beta), r\n"
                           "    running from -1 to 1 over the window. A negative beta gives the window\n"
                           "    of |beta|; larger beta lowers the side lobes and widens the main lobe.\n",
                           "    I0(beta sqrt(1 - r^2)) / I0(beta), r = 2 k / (N - 1) - 1, k = 0 .. N - 1\n"
                           "    (symmetric, peak 1 at the centre, not normalised).\n",
                           "ValueError\n    For a NaN or infinite beta (N >= 2).\n")
                    .c_str());
    // No shape parameter and no ValueError of its own, hence the two empty strings. For N = 5 the
    // formula gives 0.08, 0.54, 1, 0.54, 0.08, so the ends stay above zero.
    windows.def("hamming", &tavi::windows::hamming, py::arg("length"),
                window_doc("Hamming window\n\nArgs:\n    length: Window length\n\nReturns:\n    "
                           "Window array",
                           "",
                           "    0.54 - 0.46 cos(2 pi k / (N - 1)), k = 0 .. N - 1 (symmetric, not\n"
                           "    normalised).\n",
                           "")
                    .c_str());
    // For N = 5 the formula gives 0, 0.5, 1, 0.5, 0; the two end samples of a segment therefore
    // contribute nothing.
    windows.def("hann", &tavi::windows::hann, py::arg("length"),
                window_doc("Hann window\n\nArgs:\n    length: Window length\n\nReturns:\n    "
                           "Window array",
                           "",
                           "    (1 - cos(2 pi k / (N - 1))) / 2, k = 0 .. N - 1 (symmetric, both ends\n"
                           "    exactly 0, not normalised).\n",
                           "")
                    .c_str());
    // The default sigma of 0.0 is a marker for N / 6, as a default argument cannot depend on
    // length. For N = 60 that gives sigma = 10 around the centre 29.5, and the end samples are
    // exp(-(2.95^2) / 2), about 0.013.
    windows.def("gaussian", &tavi::windows::gaussian, py::arg("length"), py::arg("sigma") = 0.0,
                window_doc("Gaussian window\n\nArgs:\n    length: Window length\n    sigma: "
                           "Standard deviation (default length/6)\n\nReturns:\n    Window array",
                           "sigma : float, default 0.0\n"
                           "    Standard deviation in samples; 0 or less selects N / 6.\n",
                           "    exp(-((k - (N - 1) / 2) / sigma)^2 / 2), k = 0 .. N - 1 (symmetric,\n"
                           "    not normalised).\n",
                           "ValueError\n    For a NaN or infinite sigma (N >= 2).\n")
                    .c_str());
}

}  // namespace tavi::python
