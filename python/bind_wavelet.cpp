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
    // Calls the Python API below, so the interpreter lock must be held. That is why the adapters
    // resolve the wavelet name before they release it.
    std::string escaped;
    for (const char c : name) {
        // char may be signed; without the cast a byte such as 0xc3 would be negative, pass the
        // test for control characters and break up valid UTF-8 text.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            // Room for the backslash, the x, two hex digits and the closing NUL. A newline (0x0a)
            // becomes the four characters \x0a.
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            escaped += code;
        } else {
            // Bytes from 0x80 up go through unchanged; whether they form valid UTF-8 is settled by
            // the decoder below.
            escaped += c;
        }
    }
    // The decoder returns a new reference, which steal takes over without counting it again. An
    // invalid byte 0xff comes out as the text \xff, while a valid pair such as c3 a9 stays one
    // character.
    py::str text = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
        escaped.data(), static_cast<py::ssize_t>(escaped.size()), "backslashreplace"));
    return text.cast<std::string>();
}

}  // namespace

// Sits outside the unnamed namespaces because iwsst_mode in the ridge bindings calls it too. The
// match is exact: 'Morlet' or an empty name is refused.
WaveletType wavelet_from_name(const std::string& name) {
    if (name == "amor" || name == "morlet") return WaveletType::Morlet;
    if (name == "bump") return WaveletType::Bump;
    // pybind11 turns std::invalid_argument into a Python ValueError, the error the docstrings
    // promise.
    throw std::invalid_argument("Unknown wavelet type: " + printable(name) +
                                ". Supported: 'amor', 'morlet', 'bump'");
}

namespace {

// Works in three steps: arguments become native values with the lock held, the transform runs
// without it, and the result is wrapped once it is held again. The signal's memory stays valid
// throughout, since pybind11 keeps the converted argument for the length of the call.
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
    // Takes a Python object, so it has to run before the lock is released; the options then hold
    // native values alone.
    options.single_precision = single_precision(dtype, "wsst");
    options.columns = columns;
    options.preserve_inverse = preserve_inverse;
    options.order = order;
    options.record_length = record_length;
    // Declared outside the block so that it survives the release. The closing brace takes the lock
    // back, which to_result_tuple needs because it creates Python objects.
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
    // No inner block is needed here: the return value is a plain integer, and pybind11 makes the
    // Python int after the adapter has returned and the lock is back. The two inverses below
    // follow the same pattern with an Eigen vector.
    py::gil_scoped_release release;
    return tavi::wsst_margin(lowest_frequency, sample_rate, type, tolerance);
}

// Unlike the ridge functions, this takes the spectrum as a SpectrumRef, so pybind11 converts a
// complex64 array to complex128 before the call. Expect a temporary of twice the spectrum's size
// in that case.
Eigen::VectorXd iwsst_whole(const SpectrumRef& spectrum, const RealVectorRef& frequencies,
                            const std::string& wavelet) {
    const WaveletType type = wavelet_from_name(wavelet);
    py::gil_scoped_release release;
    return tavi::iwsst(spectrum, frequencies, type);
}

// freqrange is a required pair and not an optional one, which keeps this overload apart from
// iwsst_whole. Passing None for it matches neither overload and ends in a TypeError; to invert the
// whole axis, leave the argument out.
Eigen::VectorXd iwsst_band(const SpectrumRef& spectrum, const RealVectorRef& frequencies,
                           const std::pair<double, double>& freqrange, const std::string& wavelet) {
    const WaveletType type = wavelet_from_name(wavelet);
    py::gil_scoped_release release;
    return tavi::iwsst(spectrum, frequencies, freqrange, type);
}

// The established texts first, then the NumPy-style sections.
constexpr const char* kWsstDoc = R"(Compute the Wavelet Synchrosqueezed Transform

Args:
    signal: Input signal (1D array)
    sample_rate: Sampling frequency in Hz
    wavelet: Wavelet type - 'amor' (analytic Morlet, default), 'bump'
    num_voices: Voices per octave (default 32)
    threshold: Numerical stability threshold (default 1e-6)

Returns:
    Tuple of (spectrum, frequencies, times)

Parameters
----------
signal : array_like of float64, shape (N,)
    Real signal, finite. The transform is circular: the signal is taken as
    one period of a periodic signal.
sample_rate : float
    Sampling rate in Hz, finite and positive.
wavelet : str, default 'amor'
    'amor' (analytic Morlet; 'morlet' is the same) or 'bump'.
num_voices : int, default 32
    Scales per octave of the log-spaced scale grid.
threshold : float, default 1e-6
    Absolute magnitude: wavelet coefficients at or below it are not moved
    (their energy is counted as dropped).

Keyword-only options
--------------------
preserve_inverse : bool, default False
    Weight every coefficient as it is moved to the bin of its frequency
    estimate, so that iwsst of the result (unchanged, with the same wavelet)
    is the single-integral inverse of the wavelet transform on the scale
    grid: tones, chirps and noise come back with a flat gain up to near
    Nyquist. The picture hardly changes. The wavelets are continued a little
    past Nyquist with a smooth crossover, so that every coefficient depends
    only on the samples within wsst_margin of it (block-wise transforms).
    False gives the plain sum of the coefficients in each bin.
freqrange : (fmin, fmax) in Hz, optional
    Return only the rows with fmin <= frequency <= fmax (frequencies is that
    subset); only the scales whose wavelets reach into the band are
    computed, so time and memory shrink with the band. The rows equal the
    whole transform's to about 1e-6 of its largest magnitude (the Morlet's
    response beyond the scales computed); iwsst accepts the result.
hop : int, default 1
    Squeeze only every hop-th column (the wavelet transform itself still
    uses every sample); times holds the columns' times.
dtype : numpy.complex128 (default) or numpy.complex64
    Precision of the spectrum. complex64 computes the wavelet transforms in
    single precision (the estimates and the squeeze in double) and sums the
    spectrum in single precision, halving its memory: coefficients differ
    from complex128's by float rounding, so a cell whose estimate lies that
    close to a bin boundary may land in the neighbouring bin. Any finite
    signal is accepted; a value beyond float's range (about 3.4e38) raises
    ValueError.
columns : (first, last), optional
    Squeeze only the columns of samples first <= t < last (with hop:
    first, first + hop, ...); the transform is of the whole signal passed.
order : int, default 1
    1: each cell goes to the bin of its instantaneous frequency estimate.
    2: the estimate is corrected by the cell's chirp-rate estimate times its
    time offset (three more wavelet transforms per scale), which sharpens
    chirps; a tone gives the first-order picture. Cells where the chirp
    rate is undefined keep the first-order estimate.
record_length : int, default 0
    Use the scale grid (and so the rows) of a record of this many samples
    instead of the signal's length: for a block of a longer record passed
    with wsst_margin samples of context on each side (zeros beyond the
    record's ends) and columns selecting the block. The transform is
    circular over what it is given: a block's columns at least a margin
    from the record's ends match the whole record's transform; nearer the
    ends they are those of the record taken as zero beyond its ends,
    while the in-memory transform of the whole record wraps around there.

Returns
-------
spectrum : numpy.ndarray of dtype, shape (rows, columns), Fortran order
    The synchrosqueezed spectrum, in the signal's units per bin; rows
    ascend in frequency.
frequencies : numpy.ndarray of float64, shape (rows,)
    Hz, ascending (the scale grid's frequencies, limited to freqrange).
times : numpy.ndarray of float64, shape (columns,)
    Seconds, t / sample_rate of each column's sample t.

Raises
------
ValueError
    For an unknown wavelet, a sample rate that is not finite and positive,
    a negative or NaN threshold, a non-finite signal, a band holding no row
    or with fmin > fmax, hop < 1, columns outside 0 .. N, an order other
    than 1 or 2, a negative record_length, or a dtype other than the two.
MemoryError
    When the result cannot be allocated.

Warns
-----
RuntimeWarning
    When the threshold dropped more than 1e-6 of the coefficients' energy.
)";

// On the logarithmic axis the bin width g_k grows in proportion to f_k, so before the correction
// the weight g_k / sqrt(f_k) grows like sqrt(f_k): a row one octave higher counts about 1.41 times
// as much.
constexpr const char* kIwsstWholeDoc = R"(Inverse WSST: reconstruct signal from synchrosqueezed spectrum

Args:
    spectrum: Synchrosqueezed spectrum from wsst()
    frequencies: Frequency axis from wsst()

Returns:
    Reconstructed signal

Parameters
----------
spectrum : array_like of complex128 (complex64 is converted), shape (R, T)
    The spectrum wsst returned (every row, or the rows of a band).
frequencies : array_like of float64, shape (R,)
    Its frequency axis in Hz, as wsst returned it (strictly ascending,
    positive and finite).
wavelet : str, default 'amor'
    The wavelet wsst used: 'amor' (analytic Morlet; 'morlet' is the same)
    or 'bump'.

Returns
-------
numpy.ndarray of float64, shape (T,)
    x[t] = C Re sum_k S(k, t) g_k / sqrt(f_k), corrected at each row for the
    share of the wavelet's response the axis covers (g the bin widths, C the
    wavelet's reconstruction constant), in the signal's units. Exact on the
    scale grid for a spectrum computed with preserve_inverse=True.

Raises
------
ValueError
    For an unknown wavelet, frequencies without one entry per row, or (two
    rows or more) not strictly ascending, positive and finite.
)";

// Both limits are inclusive. A band that holds no row gives zeros here, whereas the same band
// passed to wsst as freqrange raises a ValueError.
constexpr const char* kIwsstBandDoc = R"(Inverse WSST with frequency range: reconstruct only specified frequency range

Args:
    spectrum: Synchrosqueezed spectrum from wsst()
    frequencies: Frequency axis from wsst()
    freqrange: Tuple (fmin, fmax) in Hz - only reconstruct this range

Returns:
    Reconstructed signal containing only the specified frequency range

Parameters
----------
spectrum : array_like of complex128 (complex64 is converted), shape (R, T)
    The spectrum wsst returned (every row, or the rows of a band).
frequencies : array_like of float64, shape (R,)
    Its frequency axis in Hz, as wsst returned it.
freqrange : (float, float)
    (fmin, fmax) in Hz: only the rows with fmin <= frequency <= fmax are
    summed.
wavelet : str, default 'amor'
    The wavelet wsst used.

Returns
-------
numpy.ndarray of float64, shape (T,)
    The component of the band, in the signal's units; zeros when no row
    lies in the band.

Raises
------
ValueError
    As for the whole inverse, and for fmin > fmax (or NaN).
)";

}  // namespace

void bind_wavelet(py::module_& m) {
    // The dtype default is a live NumPy object, so NumPy is imported as soon as this function
    // runs, at module initialisation, and a missing NumPy fails there. The third argument of arg_v
    // is the text shown in the signature in place of the object's repr. Arguments up to threshold
    // may be positional, the rest must be named.
    m.def("wsst", &wsst_adapter, py::arg("signal"), py::arg("sample_rate"),
          py::arg("wavelet") = "amor", py::arg("num_voices") = 32, py::arg("threshold") = 1e-6,
          py::kw_only(), py::arg("freqrange") = py::none(), py::arg("hop") = 1,
          py::arg_v("dtype", py::module_::import("numpy").attr("complex128"), "numpy.complex128"),
          py::arg("columns") = py::none(), py::arg("preserve_inverse") = false,
          py::arg("order") = 1, py::arg("record_length") = 0,
          kWsstDoc);
    // Overloads of one name are tried in the order they are registered. iwsst(S, f, 'bump')
    // matches this one, its third argument being the wavelet.
    m.def("iwsst", &iwsst_whole, py::arg("spectrum"), py::arg("frequencies"),
          py::arg("wavelet") = "amor", kIwsstWholeDoc);
    // iwsst(S, f, (5.0, 20.0)) fails the first overload, since a tuple is not a string, and lands
    // here. A freqrange keyword is likewise unknown to the first overload. Here the wavelet moves
    // to fourth place, so callers who switch between the two forms do best to name it.
    m.def("iwsst", &iwsst_band, py::arg("spectrum"), py::arg("frequencies"), py::arg("freqrange"),
          py::arg("wavelet") = "amor", kIwsstBandDoc);
    // Block recipe for a margin of 300 samples and a block covering samples 1000 to 1999 of a
    // longer record: pass samples 700 to 2299 (1600 in all) to wsst with columns=(300, 1300),
    // record_length set to the record's length, preserve_inverse=True and the band's freqrange.
    // Near the record's ends the missing context is filled with zeros. The lowest frequency
    // decides the margin because its wavelet is the longest in time.
    m.def("wsst_margin", &wsst_margin_adapter, py::arg("lowest_frequency"), py::arg("sample_rate"),
          py::arg("wavelet") = "amor", py::arg("tolerance") = 1e-6,
          "Samples of context a block needs on each side for wsst.\n\n"
          "Parameters\n----------\n"
          "lowest_frequency : float\n"
          "    Lowest frequency (Hz) of the band the blocks compute (freqrange's fmin).\n"
          "sample_rate : float\n"
          "    Hz.\n"
          "wavelet : str, default 'amor'\n"
          "    'amor' (default), 'morlet' or 'bump'.\n"
          "tolerance : float, default 1e-6\n"
          "    Columns at least a margin from the record's ends match the whole record's\n"
          "    transform within tolerance times its largest magnitude, with preserve_inverse=True\n"
          "    (whose wavelets cross Nyquist smoothly; the plain transform's, cut off at\n"
          "    Nyquist, reach much further in time).\n\n"
          "Returns\n-------\n"
          "int\n"
          "    The margin in samples: the reach of the largest scale's wavelet plus that\n"
          "    of the crossover at Nyquist (a few hundred samples at any sample rate).\n\n"
          "Raises\n------\n"
          "ValueError\n"
          "    For an unknown wavelet, a sample rate that is not finite and positive, a\n"
          "    lowest_frequency outside (0, sample_rate / 2], or a tolerance outside (0, 1).\n");
}

}  // namespace tavi::python
