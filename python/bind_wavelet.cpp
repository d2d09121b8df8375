// wsst and iwsst.
//
// The adapters read NumPy memory in place (the native functions take Eigen
// references) and compute without the interpreter lock; they take it back to
// wrap the results.
#include <cstdio>
#include <complex>
#include <cstdint>
#include <optional>
#include <stdexcept>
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
                       int num_voices, double threshold,
                       std::optional<std::pair<double, double>> freqrange, std::int64_t hop,
                       const py::object& dtype,
                       std::optional<std::pair<std::int64_t, std::int64_t>> columns,
                       bool preserve_inverse, int order, std::int64_t record_length) {
    const WaveletType type = wavelet_from_name(wavelet);
    WsstOptions options;
    options.freqrange = freqrange;
    options.hop = hop;
    options.single_precision = single_precision(dtype, "wsst");
    options.columns = columns;
    options.preserve_inverse = preserve_inverse;
    options.order = order;
    options.record_length = record_length;
    WsstResult result;
    {
        py::gil_scoped_release release;
        result = tavi::wsst(signal, sample_rate, type, num_voices, threshold, options);
    }
    return to_result_tuple(std::move(result));
}

std::int64_t wsst_margin_adapter(double lowest_frequency, double sample_rate,
                                 const std::string& wavelet, double tolerance) {
    const WaveletType type = wavelet_from_name(wavelet);
    py::gil_scoped_release release;
    return tavi::wsst_margin(lowest_frequency, sample_rate, type, tolerance);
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
          py::kw_only(), py::arg("freqrange") = py::none(), py::arg("hop") = 1,
          py::arg_v("dtype", py::module_::import("numpy").attr("complex128"), "numpy.complex128"),
          py::arg("columns") = py::none(), py::arg("preserve_inverse") = false,
          py::arg("order") = 1, py::arg("record_length") = 0,
          "Compute the Wavelet Synchrosqueezed Transform\n\nArgs:\n    signal: Input signal (1D "
          "array)\n    sample_rate: Sampling frequency in Hz\n    wavelet: Wavelet type - 'amor' "
          "(analytic Morlet, default), 'bump'\n    num_voices: Voices per octave (default 32)\n  "
          "  threshold: Numerical stability threshold (default 1e-6)\n\nReturns:\n    Tuple of "
          "(spectrum, frequencies, times)\n\n"
          "Keyword-only options\n"
          "--------------------\n"
          "preserve_inverse : bool, default False\n"
          "    Weight every coefficient as it is moved to the bin of its frequency\n"
          "    estimate, so that iwsst of the result (unchanged, with the same wavelet)\n"
          "    is the single-integral inverse of the wavelet transform on the scale\n"
          "    grid: tones, chirps and noise come back with a flat gain up to near\n"
          "    Nyquist. The picture hardly changes. The wavelets are continued a little\n"
          "    past Nyquist with a smooth crossover, so that every coefficient depends\n"
          "    only on the samples within wsst_margin of it (block-wise transforms).\n"
          "    False gives the plain sum of the coefficients in each bin.\n"
          "freqrange : (fmin, fmax) in Hz, optional\n"
          "    Return only the rows with fmin <= frequency <= fmax (frequencies is that\n"
          "    subset); only the scales whose wavelets reach into the band are\n"
          "    computed, so time and memory shrink with the band. The rows equal the\n"
          "    whole transform's to about 1e-6 of its largest magnitude (the Morlet's\n"
          "    response beyond the scales computed); iwsst accepts the result.\n"
          "hop : int, default 1\n"
          "    Squeeze only every hop-th column (the wavelet transform itself still\n"
          "    uses every sample); times holds the columns' times.\n"
          "dtype : numpy.complex128 (default) or numpy.complex64\n"
          "    Precision of the spectrum. complex64 computes the wavelet transforms in\n"
          "    single precision (the estimates and the squeeze in double) and sums the\n"
          "    spectrum in single precision, halving its memory: coefficients differ\n"
          "    from complex128's by float rounding, so a cell whose estimate lies that\n"
          "    close to a bin boundary may land in the neighbouring bin. Any finite\n"
          "    signal is accepted; a value beyond float's range (about 3.4e38) raises\n"
          "    ValueError.\n"
          "columns : (first, last), optional\n"
          "    Squeeze only the columns of samples first <= t < last (with hop:\n"
          "    first, first + hop, ...); the transform is of the whole signal passed.\n"
          "order : int, default 1\n"
          "    1: each cell goes to the bin of its instantaneous frequency estimate.\n"
          "    2: the estimate is corrected by the cell's chirp-rate estimate times its\n"
          "    time offset (three more wavelet transforms per scale), which sharpens\n"
          "    chirps; a tone gives the first-order picture. Cells where the chirp\n"
          "    rate is undefined keep the first-order estimate.\n"
          "record_length : int, default 0\n"
          "    Use the scale grid (and so the rows) of a record of this many samples\n"
          "    instead of the signal's length: for a block of a longer record passed\n"
          "    with wsst_margin samples of context on each side (zeros beyond the\n"
          "    record's ends) and columns selecting the block. The transform is\n"
          "    circular over what it is given: a block's columns at least a margin\n"
          "    from the record's ends match the whole record's transform; nearer the\n"
          "    ends they are those of the record taken as zero beyond its ends,\n"
          "    while the in-memory transform of the whole record wraps around there.\n");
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
    m.def("wsst_margin", &wsst_margin_adapter, py::arg("lowest_frequency"), py::arg("sample_rate"),
          py::arg("wavelet") = "amor", py::arg("tolerance") = 1e-6,
          "Samples of context a block needs on each side for wsst.\n\n"
          "Parameters\n----------\nlowest_frequency : float\n    Lowest frequency (Hz) of the band the "
          "blocks compute (freqrange's fmin).\nsample_rate : float\n    Hz.\nwavelet : str\n    'amor' "
          "(default), 'morlet' or 'bump'.\ntolerance : float\n    Columns at least a margin from the "
          "record's ends match the whole record's\n    transform within tolerance times its largest "
          "magnitude, with preserve_inverse=True\n    (whose wavelets cross Nyquist smoothly; the "
          "plain transform's, cut off at\n    Nyquist, reach much further in time).\n\nReturns\n-------\n"
          "int\n    The margin in samples: the reach of the largest scale's wavelet plus that\n    of the "
          "crossover at Nyquist (a few hundred samples at any sample rate).\n");
}

}  // namespace tavi::python
