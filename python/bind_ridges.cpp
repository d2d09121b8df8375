// ridges, ifsst_mode and iwsst_mode.
//
// A spectrum is read in place in the precision it comes in (complex64 or
// complex128; other dtypes are converted to complex128), so a single-
// precision spectrum is never copied to double. The native code runs without
// the interpreter lock.
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bindings.hpp"
#include "tavi/ridges.hpp"

namespace tavi::python {

// An array argument received as any object, so that a list or another
// sequence reaches the function, which reads it with NumPy or refuses it
// with a message naming the argument, instead of failing the signature with
// the binding library's generic message. The signature still shows
// numpy.ndarray.
struct AnyArray {
    py::object value;
};

}  // namespace tavi::python

namespace pybind11::detail {
// pybind11 looks converters up in its own detail namespace, and this specialisation must be seen
// before the m.def calls below; without it AnyArray would count as an unregistered class and calls
// would fail the signature.
template <>
struct type_caster<tavi::python::AnyArray> {
    PYBIND11_TYPE_CASTER(tavi::python::AnyArray, const_name("numpy.ndarray"));
    // Accepts whatever object arrives, so a wrong type does not fail the signature here but is
    // found by as_array, which knows the function and argument names.
    bool load(handle source, bool) {
        value.value = reinterpret_borrow<object>(source);
        return true;
    }
    static handle cast(const tavi::python::AnyArray& array, return_value_policy, handle) {
        return array.value.inc_ref();
    }
};
}  // namespace pybind11::detail

namespace tavi::python {
namespace {

using SpectrumRefF = Eigen::Ref<const Eigen::MatrixXcf, 0, Eigen::OuterStride<>>;
using RowArray = py::array_t<std::int64_t, py::array::f_style | py::array::forcecast>;

// The argument `name` of function `context` as an array: an ndarray as it
// is, anything else as NumPy reads it, which must be an array of numbers.
py::array as_array(const AnyArray& argument, const std::string& context, const char* name,
                   const char* expected) {
    // An ndarray skips the dtype check further down, so one of strings or objects leaves here
    // unchanged and is left to the conversion in with_spectrum or the dtype check in ridge_rows.
    if (py::isinstance<py::array>(argument.value)) {
        return py::reinterpret_borrow<py::array>(argument.value);
    }
    const std::string given = Py_TYPE(argument.value.ptr())->tp_name;
    const std::string prefix = context + ": " + name + " must be " + expected + ", got " + given;
    py::array array;
    try {
        // A ragged list such as [[1, 2], [3]] either raises here or comes back as an object array,
        // depending on the NumPy release; the catch rewords the first case and the kind check
        // stops the second.
        array = py::module_::import("numpy").attr("asarray")(argument.value);
    } catch (py::error_already_set&) {
        throw py::type_error(prefix + " that NumPy cannot read as an array of numbers");
    }
    const char kind = array.dtype().kind();
    // The kinds let through are boolean, signed, unsigned, floating and complex. A list like ["a"]
    // becomes kind 'U' and None becomes kind 'O', so both are refused, with the dtype NumPy chose
    // in the message.
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c') {
        throw py::type_error(prefix + " of dtype " + py::str(array.dtype()).cast<std::string>());
    }
    return array;
}

// body(view) with the spectrum as a complex64 or a complex128 view, without
// the interpreter lock.
template <class Body>
auto with_spectrum(const AnyArray& argument, const std::string& context, Body&& body) {
    // The view handed to body may point straight into this array's memory, so the array is held in
    // this frame until the computation is over.
    const py::array spectrum =
        as_array(argument, context, "spectrum", "a 2-D array of complex numbers");
    if (spectrum.ndim() != 2) {
        throw py::value_error(context + ": spectrum must be a 2-D array, got " +
                              std::to_string(spectrum.ndim()) + " dimensions");
    }
    // The tag is a null pointer that only carries the view type and is never dereferenced. Since
    // with_spectrum deduces its return type from both calls of run, body must return the same type
    // for either view.
    auto run = [&](auto& caster, auto* tag) {
        using View = std::remove_pointer_t<decltype(tag)>;
        // With conversion allowed, a column-major array of the caster's dtype is viewed in place,
        // while a row-major one (NumPy's default order) is copied into a temporary held by the
        // caster, in the view's precision.
        if (!caster.load(spectrum, true)) {
            throw py::type_error(context + ": spectrum must be an array of complex numbers");
        }
        const View& view = py::detail::cast_op<View&>(caster);
        // Comes after the load, which calls Python; from here on body must not touch Python
        // objects. The destructor takes the lock back on a return and on an exception alike, so
        // the caster is cleaned up with the lock held.
        py::gil_scoped_release release;
        return body(view);
    };
    // Only native complex64 takes the single-precision path. A float32, integer or byte-swapped
    // array compares unequal and goes to the complex128 path below, where real values get a zero
    // imaginary part.
    if (spectrum.dtype().equal(py::dtype::of<std::complex<float>>())) {
        py::detail::make_caster<SpectrumRefF> caster;
        return run(caster, static_cast<SpectrumRefF*>(nullptr));
    }
    py::detail::make_caster<SpectrumRef> caster;
    return run(caster, static_cast<SpectrumRef*>(nullptr));
}

// The ridge argument as an (n, columns) int64 array; integer dtypes only, so
// that fractional rows are refused rather than truncated.
RowArray ridge_rows(const AnyArray& argument, const std::string& context) {
    const py::array ridge = as_array(argument, context, "ridge", "an array of integer rows");
    const char kind = ridge.dtype().kind();
    // Stricter than as_array: booleans, floats and complex numbers are refused here with a
    // ValueError. That includes an empty list, which NumPy reads as float64.
    if (kind != 'i' && kind != 'u') {
        throw py::value_error(context + ": ridge must hold integer rows, got dtype " +
                              py::str(ridge.dtype()).cast<std::string>());
    }
    // modes_like reads shape(0) and, for anything but 1-D, shape(1), so a scalar or a 3-D input
    // has to stop here.
    if (ridge.ndim() != 1 && ridge.ndim() != 2) {
        throw py::value_error(context +
                              ": ridge must be a 1-D (columns,) or 2-D (n, columns) array, got " +
                              std::to_string(ridge.ndim()) + " dimensions");
    }
    // An array that is already column-major int64 is passed on as it is; others are converted into
    // a new one. modes_like depends on this packed layout, since it maps the bare data pointer
    // without strides.
    return RowArray::ensure(ridge);
}

// Runs body(ridges view) and gives the modes the ridge argument's shape.
template <class Body>
py::array modes_like(const AnyArray& ridge, const std::string& context, Body&& body) {
    const RowArray rows = ridge_rows(ridge, context);
    const bool single = rows.ndim() == 1;
    // A ridge of shape (500,) becomes a 1 x 500 matrix: with one row, consecutive elements are
    // consecutive columns, so the same memory serves without a copy. Shape (3, 500) gives n = 3.
    const Eigen::Index n = single ? 1 : rows.shape(0);
    const Eigen::Index columns = single ? rows.shape(0) : rows.shape(1);
    const Eigen::Map<const RowMatrix> view(rows.data(), n, columns);
    Eigen::MatrixXd modes = body(view);
    // Only a 1-D argument loses the row dimension: (500,) gives back (500,), while (1, 500) stays
    // (1, 500). The VectorXd makes to_numpy choose its one-dimensional branch.
    if (single) return to_numpy(Eigen::VectorXd(modes.row(0).transpose()));
    return to_numpy(std::move(modes));
}

// Only the spectrum needs with_spectrum; the other arguments arrive already converted, None as an
// empty optional. A std::invalid_argument thrown inside reaches Python as a ValueError.
py::tuple ridges_adapter(const AnyArray& spectrum, const RealVectorRef& frequencies,
                         std::int64_t n_ridges, double penalty, std::int64_t exclusion,
                         std::optional<std::pair<double, double>> freqrange,
                         std::optional<RidgeSmoothing> smoothing) {
    RidgesResult result = with_spectrum(spectrum, "ridges", [&](const auto& view) {
        return tavi::ridges(view, frequencies, n_ridges, penalty, exclusion, freqrange, smoothing);
    });
    // Making NumPy arrays needs the interpreter lock, so this waits until with_spectrum has
    // returned and taken it back. The moves hand the buffers over instead of copying them.
    py::array rows = to_numpy(std::move(result.rows));
    py::array freqs = to_numpy(std::move(result.frequencies));
    return py::make_tuple(std::move(rows), std::move(freqs));
}

// The ridge is checked before the spectrum, because modes_like reads it first and with_spectrum
// runs inside its body; a call with both wrong reports the ridge.
py::array ifsst_mode_adapter(const AnyArray& spectrum, const RealVectorRef& window,
                             const AnyArray& ridge, std::int64_t halfwidth) {
    return modes_like(ridge, "ifsst_mode", [&](const RowMatrixView& rows) {
        return with_spectrum(spectrum, "ifsst_mode", [&](const auto& view) {
            return tavi::ifsst_mode(view, window, rows, halfwidth);
        });
    });
}

py::array iwsst_mode_adapter(const AnyArray& spectrum, const RealVectorRef& frequencies,
                             const AnyArray& ridge, std::int64_t halfwidth,
                             const std::string& wavelet) {
    const WaveletType type = wavelet_from_name(wavelet);
    return modes_like(ridge, "iwsst_mode", [&](const RowMatrixView& rows) {
        return with_spectrum(spectrum, "iwsst_mode", [&](const auto& view) {
            return tavi::iwsst_mode(view, frequencies, rows, halfwidth, type);
        });
    });
}

// The 13.8 in the jump limit is the 60 dB floor as a natural logarithm, ln(10^6). For the penalty
// 6.0 the limit is sqrt(2 * 13.8 / 6 + 1) = sqrt(5.6) = 2.37, rounded up to 3. The text spells the
// defaults out as literals while the signature takes kRidgePenalty and kRidgeExclusion, so a
// change to either constant has to be repeated here.
const char* const kRidgesDoc = R"(Ridges of a synchrosqueezed spectrum: the strongest components' paths.

Each ridge is one row per column, chosen to maximise the sum over the columns
of the log energy log|S|^2 of its cells minus ``penalty`` times the squared
jump in rows between neighbouring columns (dynamic programming over the
columns). On a logarithmic (wavelet) axis the energy is first averaged over
a box of rows and columns around each cell (see ``smoothing``). Cells are
floored at 60 dB below the strongest searched cell, so empty cells count as
weak, not as minus infinity. Each next ridge is searched
after the rows within ``exclusion`` rows (plus the smoothing box's half
height) of the earlier ridges (per column)
have been set to the column's weakest log energy (a later ridge prefers
any other cell, yet may cross them where components cross). Jumps are limited to
ceil(sqrt(2 * 13.8 / penalty + 1)) rows per column (any jump for a penalty
of 0): an optimal ridge that steps off a steady row never jumps farther.

Parameters
----------
spectrum : ndarray, complex64 or complex128, shape (rows, columns)
    Spectrum from ``fsst`` or ``wsst``; a complex64 spectrum is read in
    single precision without a copy to double.
frequencies : ndarray, float64, shape (rows,)
    Frequency of each row in Hz, strictly ascending (the transform's axis).
    On the logarithmic axis of ``wsst`` jumps are still counted in rows.
n_ridges : int, optional
    Number of ridges, strongest first; 1 to the number of searched rows.
penalty : float, keyword-only
    Cost of a jump of one row, in units of log energy (default 6.0: a jump
    of d rows costs as much as a cell e^(6 d^2) times weaker, so noise as
    strong as the components neither pulls ridges off them nor lets a
    ridge drift from one component to another; jumps are then limited to 3
    rows per column). Non-negative.
exclusion : int, keyword-only
    Rows on either side of an earlier ridge that later ridges may not use
    (default 3). Non-negative.
freqrange : (float, float), keyword-only, optional
    (fmin, fmax) in Hz: only rows with fmin <= f <= fmax are searched.
smoothing : (int, int), keyword-only, optional
    (rows, columns), both odd and positive: the energy of each cell is
    replaced by its mean over that box of cells centred on it (clipped to
    the searched rows and the columns) before the logarithm, and the
    exclusion grows by the box's half height (rows // 2). The squeeze
    leaves empty cells between the ones that receive a column's energy; on
    the wavelet transform's logarithmic axis noise scatters a component over
    a few rows, and the mean fills the holes on its path. Default (None):
    when the searched rows' frequencies are in a constant ratio (a ``wsst``
    axis with V rows per octave), 2 * round(V / 16) + 1 rows by 65 columns,
    i.e. (5, 65) for 32 voices; otherwise (1, 1), the cells' own energies
    (an ``fsst`` axis). Larger boxes follow a component more steadily under
    noise but merge components closer than the box and blur fast frequency
    changes. A box places a component only to within its half height, so
    with a box of more than one row each ridge is then moved, column by
    column, to the strongest cell within the box's half height of its row
    (only onto a cell stronger than its own, and not within ``exclusion`` of
    an earlier ridge); the jumps of such a ridge may exceed the limit above
    by the box's height less one.

Returns
-------
rows : ndarray, int64, shape (n_ridges, columns)
    Row of each ridge in each column, indexing ``spectrum``.
freqs : ndarray, float64, shape (n_ridges, columns)
    The frequencies of those rows in Hz.

Raises
------
ValueError
    For frequencies that do not match the rows or are not ascending,
    n_ridges out of range, a negative or NaN penalty, a negative exclusion,
    a freqrange that is reversed or holds no row, a smoothing box whose
    sizes are not odd and positive, a spectrum that is not 2-D, or a
    non-finite spectrum.
TypeError
    For a spectrum that NumPy cannot read as an array of numbers (another
    sequence is read as NumPy reads it).
)";

// The factor 2 stands for the negative frequencies that a one-sided spectrum leaves out: for M =
// 8, rows 0 to 4 have c = 1, 2, 2, 2, 1. With an odd M no row falls on the Nyquist frequency.
const char* const kIfsstModeDoc = R"(Component of an fsst spectrum along a ridge.

In each column t, the inverse ``ifsst`` restricted to the rows within
``halfwidth`` of the ridge (clipped to the spectrum):
x[t] = sum_j c_j Re S(j, t) / (M w[M // 2]), c_j = 1 for the zero and
Nyquist rows and 2 otherwise, M the window's length. The modes of disjoint
row sets add up to ``ifsst``.

Parameters
----------
spectrum : ndarray, complex64 or complex128, shape (M // 2 + 1, columns)
    Spectrum from ``fsst`` (every row).
window : ndarray, float64, shape (M,)
    The analysis window given to ``fsst``.
ridge : ndarray of int, shape (columns,) or (n, columns)
    Row of the ridge in each column, e.g. from ``ridges``.
halfwidth : int, optional
    Rows kept on either side of the ridge (default 2). Non-negative.

Returns
-------
ndarray, float64, shape (columns,) or (n, columns)
    The component along each ridge, in the signal's units.

Raises
------
ValueError
    For a window that does not match the rows, a ridge of the wrong shape,
    dtype or with rows out of range, a negative halfwidth, a kept cell whose
    real part is not finite, or a mode that overflows double precision (as
    ``ifsst`` refuses them), or a spectrum that is not 2-D.
TypeError
    For a spectrum or ridge that NumPy cannot read as an array of numbers
    (another sequence is read as NumPy reads it).
)";

// Adding modes up assumes that they share no rows: with halfwidth 2 a mode keeps 5 rows, so two
// ridges 4 rows apart both count the row midway between them. At the edge, a ridge on row 1 keeps
// rows 0 to 3.
const char* const kIwsstModeDoc = R"(Component of a wsst spectrum along a ridge.

In each column t, the inverse ``iwsst`` restricted to the rows within
``halfwidth`` of the ridge (clipped to the spectrum), with the same row
weights as ``iwsst`` over the whole axis. The modes of disjoint row sets add
up to ``iwsst``.

Parameters
----------
spectrum : ndarray, complex64 or complex128, shape (rows, columns)
    Spectrum from ``wsst``.
frequencies : ndarray, float64, shape (rows,)
    Frequency axis from ``wsst`` in Hz, strictly ascending and positive.
ridge : ndarray of int, shape (columns,) or (n, columns)
    Row of the ridge in each column, e.g. from ``ridges``.
halfwidth : int, optional
    Rows kept on either side of the ridge (default 2). Non-negative.
wavelet : str, optional
    The wavelet given to ``wsst``: 'amor' (analytic Morlet, default) or
    'bump'.

Returns
-------
ndarray, float64, shape (columns,) or (n, columns)
    The component along each ridge, in the signal's units.

Raises
------
ValueError
    For frequencies that do not match the rows or are not ascending, a
    ridge of the wrong shape, dtype or with rows out of range, a negative
    halfwidth, an unknown wavelet, a kept cell whose real part is not
    finite, or a mode that overflows double precision (as ``iwsst`` refuses
    them), or a spectrum that is not 2-D.
TypeError
    For a spectrum or ridge that NumPy cannot read as an array of numbers
    (another sequence is read as NumPy reads it).
)";

}  // namespace

void bind_ridges(py::module_& m) {
    // The py::arg entries pair with the adapter's parameters by position, so both lists must
    // change together; kw_only() stands for no parameter, and what follows it must be named in the
    // call.
    m.def("ridges", &ridges_adapter, py::arg("spectrum"), py::arg("frequencies"),
          py::arg("n_ridges") = 1, py::kw_only(), py::arg("penalty") = kRidgePenalty,
          py::arg("exclusion") = kRidgeExclusion, py::arg("freqrange") = py::none(),
          py::arg("smoothing") = py::none(), kRidgesDoc);
    m.def("ifsst_mode", &ifsst_mode_adapter, py::arg("spectrum"), py::arg("window"),
          py::arg("ridge"), py::arg("halfwidth") = 2, kIfsstModeDoc);
    m.def("iwsst_mode", &iwsst_mode_adapter, py::arg("spectrum"), py::arg("frequencies"),
          py::arg("ridge"), py::arg("halfwidth") = 2, py::arg("wavelet") = "amor", kIwsstModeDoc);
}

}  // namespace tavi::python
