// fsst and ifsst.
//
// The adapters hand NumPy memory straight to the native functions (the
// reference parameters read it in place, or NumPy's converted temporary) and
// give up the interpreter lock while the native code runs; the lock is taken
// back before any Python object is built. The argument arrays stay alive for
// the whole call, since the caller's frame holds them.
#include "bindings.hpp"
#include "tavi/fourier.hpp"

namespace tavi::python {
namespace {

py::tuple fsst_adapter(const RealVectorRef& signal, double sample_rate, const RealVectorRef& window,
                       double threshold) {
    FsstResult result;
    {
        py::gil_scoped_release release;
        result = tavi::fsst(signal, sample_rate, window, threshold);
    }
    return to_result_tuple(std::move(result));
}

Eigen::VectorXd ifsst_whole(const SpectrumRef& spectrum, const RealVectorRef& window) {
    py::gil_scoped_release release;
    return tavi::ifsst(spectrum, window);
}

Eigen::VectorXd ifsst_band(const SpectrumRef& spectrum, const RealVectorRef& window,
                           const RealVectorRef& frequencies, std::pair<double, double> freqrange) {
    py::gil_scoped_release release;
    return tavi::ifsst(spectrum, window, frequencies, freqrange);
}

}  // namespace

void bind_fourier(py::module_& m) {
    m.def("fsst", &fsst_adapter, py::arg("signal"), py::arg("sample_rate"), py::arg("window"),
          py::arg("threshold") = 1e-6, "Compute the Fourier Synchrosqueezed Transform");
    m.def("ifsst", &ifsst_whole, py::arg("spectrum"), py::arg("window"),
          "Inverse FSST: reconstruct signal from synchrosqueezed spectrum\n\nArgs:\n    spectrum: "
          "Synchrosqueezed spectrum from fsst()\n    window: Analysis window used in forward "
          "transform\n\nReturns:\n    Reconstructed signal");
    m.def("ifsst", &ifsst_band, py::arg("spectrum"), py::arg("window"), py::arg("frequencies"),
          py::arg("freqrange"),
          "Inverse FSST with frequency range: reconstruct only specified frequency range\n\nArgs:\n"
          "    spectrum: Synchrosqueezed spectrum from fsst()\n    window: Analysis window used in "
          "forward transform\n    frequencies: Frequency axis from fsst()\n    freqrange: Tuple "
          "(fmin, fmax) in Hz - only reconstruct this range\n\nReturns:\n    Reconstructed signal "
          "containing only the specified frequency range");
}

}  // namespace tavi::python
