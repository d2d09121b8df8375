// fsst and ifsst.
//
// The adapters hand NumPy memory straight to the native functions (the
// reference parameters read it in place, or NumPy's converted temporary) and
// give up the interpreter lock while the native code runs; the lock is taken
// back before any Python object is built. The argument arrays stay alive for
// the whole call, since the caller's frame holds them.
#include <optional>
#include <string>
#include <utility>

#include "bindings.hpp"
#include "tavi/fourier.hpp"

namespace tavi::python {
namespace {

// A complex64 spectrum, read in place when its columns are contiguous. Its
// overloads come after the complex128 ones, so other dtypes still convert to
// complex128.
using SpectrumRefSingle = Eigen::Ref<const Eigen::MatrixXcf, 0, Eigen::OuterStride<>>;

// pybind11 pairs these parameters by position with the py::arg list in bind_fourier, so both must
// change together. A Python None for freqrange or columns arrives as an empty optional. dtype
// comes as a plain object, a kind the argument check leaves unchecked, so a wrong value is first
// looked at by single_precision.
py::tuple fsst_adapter(const RealVectorRef& signal, double sample_rate, const RealVectorRef& window,
                       double threshold, std::optional<std::pair<double, double>> freqrange,
                       std::int64_t hop, const py::object& dtype,
                       std::optional<std::pair<std::int64_t, std::int64_t>> columns, int order) {
    // The five fields set below take their defaults from the py::arg list, since an omitted
    // argument is filled in before the adapter runs; changing the struct's own defaults would not
    // change what Python callers get.
    FsstOptions options;
    options.freqrange = freqrange;
    options.hop = hop;
    // Reads a Python object, so it has to run before the lock is released below.
    options.single_precision = single_precision(dtype, "fsst");
    options.columns = columns;
    options.order = order;
    // Declared outside the block so that it outlives the release and can still be read once the
    // lock is held again.
    FsstResult result;
    {
        // The destructor takes the lock back at the closing brace, and also when tavi::fsst
        // throws, so pybind11 turns the C++ exception into a Python one with the lock held.
        py::gil_scoped_release release;
        result = tavi::fsst(signal, sample_rate, window, threshold, options);
    }
    return to_result_tuple(std::move(result));
}

// One template serves both precisions: each instantiation reads its own Ref type in place. The
// returned vector is built before the lock is retaken, and pybind11 makes the NumPy array from it
// only after this function has returned, with the lock held.
template <class Spectrum>
Eigen::VectorXd ifsst_whole(const Spectrum& spectrum, const RealVectorRef& window) {
    py::gil_scoped_release release;
    return tavi::ifsst(spectrum, window);
}

// Unlike in fsst, freqrange is a plain pair here, so None is refused by the argument check; a
// caller who wants every row leaves out both frequencies and freqrange and so reaches ifsst_whole.
template <class Spectrum>
Eigen::VectorXd ifsst_band(const Spectrum& spectrum, const RealVectorRef& window,
                           const RealVectorRef& frequencies, std::pair<double, double> freqrange) {
    py::gil_scoped_release release;
    return tavi::ifsst(spectrum, window, frequencies, freqrange);
}

// A raw string, so its line breaks and indentation reach Python's help as typed. The context rule
// for columns in numbers: L = 5 needs 2 samples before the block and 2 after, L = 4 needs 2 before
// and 1 after. With columns = (10, 20) and hop = 4 the samples are 10, 14 and 18.
constexpr const char* kFsstDoc = R"(Compute the Fourier Synchrosqueezed Transform

Parameters
----------
signal : array_like of float64, shape (N,)
    Real signal.
sample_rate : float
    Sampling rate in Hz.
window : array_like of float64, shape (L,)
    Analysis window (for instance tavi.windows.hann(L)); the FFT length is L.
threshold : float, default 1e-6
    Absolute magnitude: STFT coefficients at or below it are dropped.
freqrange : (float, float), optional
    Only the rows with fmin <= frequency <= fmax (Hz) are returned. Every bin is
    still estimated: coefficients of other bins that land in the band are kept,
    those of the band's bins that land outside it are not.
hop : int, default 1
    Only every hop-th column is computed, each equal to the same column of the
    hop-1 transform.
dtype : numpy.complex128 or numpy.complex64, default numpy.complex128
    Precision of the spectrum. complex64 computes in single precision: the
    frames and FFTs, and for order 1 the estimates and the squeeze too (a column
    with bins too faint for float's squares, and order 2's estimates, are
    computed in double from the float FFTs), so results differ from
    complex128's by float rounding; any finite signal is accepted, and a value
    beyond float's range (about 3.4e38) raises ValueError.
columns : (int, int), optional
    Only the columns of samples first <= t < last (first, first + hop, ...).
    A block passed with floor(L/2) samples of context before it and
    L - 1 - floor(L/2) after it gives exactly the whole signal's columns.
order : {1, 2}, default 1
    2 corrects each frequency estimate by a local chirp-rate estimate, which
    concentrates fast chirps; the inverse is unchanged.

Returns
-------
spectrum : ndarray of dtype, shape (rows, columns), Fortran order
frequencies : ndarray of float64, shape (rows,), Hz
times : ndarray of float64, shape (columns,), seconds (t / sample_rate))";

}  // namespace

// Must run before check_arguments_of_functions walks the module, because that walk wraps just the
// functions it finds there. The order of the ifsst definitions matters too: pybind11 and
// checked_arguments both go through overloads in the order they were registered.
void bind_fourier(py::module_& m) {
    const py::object complex128 = py::module_::import("numpy").attr("complex128");
    // kw_only leaves four positional parameters, so a fifth positional value fails in bind with
    // "takes at most 4 positional arguments, got 5". The third argument of arg_v is the text shown
    // for the default in the signature, in place of the type's repr.
    m.def("fsst", &fsst_adapter, py::arg("signal"), py::arg("sample_rate"), py::arg("window"),
          py::arg("threshold") = 1e-6, py::kw_only(), py::arg("freqrange") = py::none(),
          py::arg("hop") = 1, py::arg_v("dtype", complex128, "numpy.complex128"),
          py::arg("columns") = py::none(), py::arg("order") = 1, kFsstDoc);
    // The established texts first, then the NumPy-style sections.
    const char* whole_doc =
        "Inverse FSST: reconstruct signal from synchrosqueezed spectrum\n\nArgs:\n    spectrum: "
        "Synchrosqueezed spectrum from fsst()\n    window: Analysis window used in forward "
        "transform\n\nReturns:\n    Reconstructed signal\n\n"
        "Parameters\n----------\n"
        "spectrum : array_like of complex128 or complex64, shape (floor(L/2) + 1, T)\n"
        "    The spectrum fsst returned for this window (every row; a complex64\n"
        "    spectrum is summed in double).\n"
        "window : array_like of float64, shape (L,)\n"
        "    The analysis window of the forward transform; its centre sample\n"
        "    window[L // 2] must not be 0.\n\n"
        "Returns\n-------\n"
        "numpy.ndarray of float64, shape (T,)\n"
        "    x[t] = sum_k c_k Re S(k, t) / (L window[L // 2]), c_k = 1 for the 0 Hz\n"
        "    row (and the Nyquist row of an even L), 2 otherwise; in the signal's\n"
        "    units. A spectrum computed with hop or columns gives the signal at\n"
        "    those columns' samples.\n\n"
        "Raises\n------\n"
        "ValueError\n"
        "    For a spectrum whose rows do not match the window, a window that fsst\n"
        "    refuses or whose centre is 0, non-finite entries, or a reconstruction\n"
        "    that overflows.\n"
        "TypeError\n"
        "    For arguments that do not convert to these arrays.\n";
    const char* band_doc =
        "Inverse FSST with frequency range: reconstruct only specified frequency range\n\nArgs:\n"
        "    spectrum: Synchrosqueezed spectrum from fsst()\n    window: Analysis window used in "
        "forward transform\n    frequencies: Frequency axis from fsst()\n    freqrange: Tuple "
        "(fmin, fmax) in Hz - only reconstruct this range\n\nReturns:\n    Reconstructed signal "
        "containing only the specified frequency range\n\n"
        "Parameters\n----------\n"
        "spectrum : array_like of complex128 or complex64, shape (R, T)\n"
        "    The spectrum fsst returned for this window: every row (R = floor(L/2)\n"
        "    + 1), or the consecutive rows of a band (fsst with freqrange).\n"
        "window : array_like of float64, shape (L,)\n"
        "    The analysis window of the forward transform (centre sample not 0).\n"
        "frequencies : array_like of float64, shape (R,)\n"
        "    The rows' frequencies in Hz, as fsst returned them (strictly\n"
        "    ascending); they tell which bins a band's rows are.\n"
        "freqrange : (float, float)\n"
        "    (fmin, fmax) in Hz: the rows with fmin <= frequency <= fmax are summed.\n\n"
        "Returns\n-------\n"
        "numpy.ndarray of float64, shape (T,)\n"
        "    The component of the band, in the signal's units; zeros when no row\n"
        "    lies in the band.\n\n"
        "Raises\n------\n"
        "ValueError\n"
        "    As for the whole inverse, and for frequencies that do not match the\n"
        "    rows or a band with fmin > fmax (or NaN).\n"
        "TypeError\n"
        "    For arguments that do not convert to these arrays.\n";
    // The whole and band forms differ in argument count: two or four. Three positional arguments
    // bind to neither, being one too many here and lacking freqrange there, so the caller gets the
    // message listing the signatures.
    m.def("ifsst", &ifsst_whole<SpectrumRef>, py::arg("spectrum"), py::arg("window"), whole_doc);
    m.def("ifsst", &ifsst_band<SpectrumRef>, py::arg("spectrum"), py::arg("window"),
          py::arg("frequencies"), py::arg("freqrange"), band_doc);
    // pybind11 first tries every overload without conversion, so a complex64 array with contiguous
    // columns passes over the complex128 forms and lands here. One in row order with several rows
    // and columns fits no overload in that round; in the second, converting round the complex128
    // form comes first and takes it.
    m.def("ifsst", &ifsst_whole<SpectrumRefSingle>, py::arg("spectrum"), py::arg("window"),
          "The same for a complex64 spectrum (summed in double, without a complex128 copy): "
          "see overload 1.");
    // "overload 1" and "overload 2" in these texts count in registration order, so a definition
    // inserted ahead of the complex128 pair would make them point to the wrong entry.
    m.def("ifsst", &ifsst_band<SpectrumRefSingle>, py::arg("spectrum"), py::arg("window"),
          py::arg("frequencies"), py::arg("freqrange"),
          "The same for a complex64 spectrum (summed in double, without a complex128 copy): "
          "see overload 2.");
}

}  // namespace tavi::python
