// wsst and iwsst.
//
// The adapters read NumPy memory in place (the native functions take Eigen
// references) and compute without the interpreter lock; they take it back to
// wrap the results.
#include <cstdio>
#include <string>
#include <utility>

#include "bindings.hpp"
#include "tavi/wavelet.hpp"

namespace tavi::python {
namespace {

// The name as text for the message: a bytes name need not be UTF-8, and
// Python cannot raise a message that does not decode; control characters are
// escaped, since a NUL would end the message there.
std::string printable(const std::string& name) {
    std::string escaped;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            escaped += code;
        } else {
            escaped += c;
        }
    }
    py::str text = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
        escaped.data(), static_cast<py::ssize_t>(escaped.size()), "backslashreplace"));
    return text.cast<std::string>();
}

}  // namespace

WaveletType wavelet_from_name(const std::string& name) {
    if (name == "amor" || name == "morlet") return WaveletType::Morlet;
    if (name == "bump") return WaveletType::Bump;
    throw std::invalid_argument("Unknown wavelet type: " + printable(name) +
                                ". Supported: 'amor', 'morlet', 'bump'");
}

namespace {

py::tuple wsst_adapter(const RealVectorRef& signal, double sample_rate, const std::string& wavelet,
                       int num_voices, double threshold) {
    const WaveletType type = wavelet_from_name(wavelet);
    WsstResult result;
    {
        py::gil_scoped_release release;
        result = tavi::wsst(signal, sample_rate, type, num_voices, threshold);
    }
    return to_result_tuple(std::move(result));
}

Eigen::VectorXd iwsst_whole(const SpectrumRef& spectrum, const RealVectorRef& frequencies,
                            const std::string& wavelet) {
    const WaveletType type = wavelet_from_name(wavelet);
    py::gil_scoped_release release;
    return tavi::iwsst(spectrum, frequencies, type);
}

Eigen::VectorXd iwsst_band(const SpectrumRef& spectrum, const RealVectorRef& frequencies,
                           const std::pair<double, double>& freqrange, const std::string& wavelet) {
    const WaveletType type = wavelet_from_name(wavelet);
    py::gil_scoped_release release;
    return tavi::iwsst(spectrum, frequencies, freqrange, type);
}

}  // namespace

void bind_wavelet(py::module_& m) {
    m.def("wsst", &wsst_adapter, py::arg("signal"), py::arg("sample_rate"),
          py::arg("wavelet") = "amor", py::arg("num_voices") = 32, py::arg("threshold") = 1e-6,
          "Compute the Wavelet Synchrosqueezed Transform\n\nArgs:\n    signal: Input signal (1D "
          "array)\n    sample_rate: Sampling frequency in Hz\n    wavelet: Wavelet type - 'amor' "
          "(analytic Morlet, default), 'bump'\n    num_voices: Voices per octave (default 32)\n  "
          "  threshold: Numerical stability threshold (default 1e-6)\n\nReturns:\n    Tuple of "
          "(spectrum, frequencies, times)");
    m.def("iwsst", &iwsst_whole, py::arg("spectrum"), py::arg("frequencies"),
          py::arg("wavelet") = "amor",
          "Inverse WSST: reconstruct signal from synchrosqueezed spectrum\n\nArgs:\n    spectrum: "
          "Synchrosqueezed spectrum from wsst()\n    frequencies: Frequency axis from wsst()\n    "
          "wavelet: Wavelet passed to wsst() - 'amor' (analytic Morlet, default), "
          "'bump'\n\nReturns:\n    Reconstructed signal");
    m.def("iwsst", &iwsst_band, py::arg("spectrum"), py::arg("frequencies"), py::arg("freqrange"),
          py::arg("wavelet") = "amor",
          "Inverse WSST with frequency range: reconstruct only specified frequency range\n\nArgs:\n "
          "   spectrum: Synchrosqueezed spectrum from wsst()\n    frequencies: Frequency axis from "
          "wsst()\n    freqrange: Tuple (fmin, fmax) in Hz - only reconstruct this range\n    "
          "wavelet: Wavelet passed to wsst() - 'amor' (analytic Morlet, default), "
          "'bump'\n\nReturns:\n    Reconstructed signal containing only the specified frequency "
          "range");
}

}  // namespace tavi::python
