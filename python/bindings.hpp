// Shared pieces of the extension module: the registration functions of each
// binding file and the conversion of native results into NumPy arrays.
#pragma once

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Eigen/Dense>
#include <string>
#include <type_traits>
#include <utility>

#include "tavi/common.hpp"
#include "tavi/wavelet.hpp"

namespace tavi {
struct FsstResult;
}  // namespace tavi

namespace tavi::python {

namespace py = pybind11;

// Array argument types: a float64 vector and a complex128 spectrum, read in
// place when the NumPy array already has the dtype and layout, else converted.
using RealVectorRef = Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<1>>;
using SpectrumRef = Eigen::Ref<const Eigen::MatrixXcd, 0, Eigen::OuterStride<>>;

// Registration, in the order the module defines its functions.
void bind_fourier(py::module_& m);  // fsst, ifsst
void bind_wavelet(py::module_& m);  // wsst, iwsst
void bind_windows(py::module_& m);  // submodule windows
void bind_fft(py::module_& m);      // _fft_plans_made, _finish_fft_plans, _spectra_kept, _release_spectra (private)
void bind_ridges(py::module_& m);   // ridges, ifsst_mode, iwsst_mode

// The wavelet of a name the Python functions accept ('amor' or 'morlet',
// 'bump'); std::invalid_argument for any other.
WaveletType wavelet_from_name(const std::string& name);

// Replaces the argument handling of every function of the module and its
// submodules with one that checks each argument first (arguments.cpp): a
// wrong type is a one-line TypeError naming the argument, the type it must
// have and the type it has, and arrays reach the native code aligned.
void check_arguments_of_functions(py::module_& m);

// The Python name of the transform that made a result, for messages.
const char* transform_name(const FsstResult&);
const char* transform_name(const WsstResult&);

// A RuntimeWarning (an exception where warnings are errors) when the cells
// at or below the threshold held more than a millionth of the energy: an
// absolute threshold can silently erase a quiet signal.
void warn_if_threshold_dropped_energy(const SqueezeStats& stats, const char* function);

// Moves a native vector or matrix into a heap object owned by a capsule and
// returns a NumPy array over its data (no copy; column-major for matrices).
template <class PlainObject>
py::array to_numpy(PlainObject&& value) {
    using Plain = std::decay_t<PlainObject>;
    auto* owned = new Plain(std::move(value));
    // A spectrum's memory goes back to the transforms for their next result
    // (tavi::recycle_spectrum), everything else to the allocator.
    py::capsule base(owned, [](void* p) {
        auto* object = static_cast<Plain*>(p);
        if constexpr (std::is_same_v<Plain, Eigen::MatrixXcd> || std::is_same_v<Plain, Eigen::MatrixXcf>) {
            recycle_spectrum(std::move(*object));
        }
        delete object;
    });
    using Scalar = typename Plain::Scalar;
    constexpr auto item = static_cast<py::ssize_t>(sizeof(Scalar));
    // An empty Eigen object has no data pointer, and NumPy given none would
    // allocate its own array with other strides; any valid address will do.
    static Scalar no_elements{};
    Scalar* data = owned->size() > 0 ? owned->data() : &no_elements;
    if constexpr (Plain::ColsAtCompileTime == 1) {
        return py::array_t<Scalar>({static_cast<py::ssize_t>(owned->size())}, {item}, data, base);
    } else {
        return py::array_t<Scalar>(
            {static_cast<py::ssize_t>(owned->rows()), static_cast<py::ssize_t>(owned->cols())},
            {item, item * static_cast<py::ssize_t>(owned->rows())}, data, base);
    }
}

template <class Result, class = void>
struct has_single_spectrum : std::false_type {};
template <class Result>
struct has_single_spectrum<Result, std::void_t<decltype(std::declval<Result>().spectrum_single)>>
    : std::true_type {};

// The `dtype` option of the forward transforms: numpy.complex128 -> false,
// numpy.complex64 -> true (anything numpy.dtype takes for them: the type, its
// name, a dtype); ValueError for anything else, prefixed by the function.
inline bool single_precision(const py::object& dtype, const char* function) {
    const py::dtype type = py::dtype::from_args(dtype);
    const char code = type.char_();
    if (code == 'D') return false;
    if (code == 'F') return true;
    throw py::value_error(std::string(function) +
                          ": dtype must be numpy.complex128 or numpy.complex64, got " +
                          py::str(static_cast<const py::handle&>(type)).cast<std::string>());
}

// The (spectrum, frequencies, times) tuple of a forward transform; the
// spectrum is the single-precision one when that is the one filled.
// A Python error may be pending here: an interrupt that a poll noticed just
// as the work ended is raised rather than returned with the result.
template <class Result>
py::tuple to_result_tuple(Result&& result) {
    if (PyErr_Occurred()) throw py::error_already_set();
    warn_if_threshold_dropped_energy(result.stats, transform_name(result));
    py::array spectrum;
    if constexpr (has_single_spectrum<std::decay_t<Result>>::value) {
        const bool single = result.spectrum.size() == 0 &&
                            (result.spectrum_single.rows() > 0 || result.spectrum_single.cols() > 0);
        spectrum = single ? to_numpy(std::move(result.spectrum_single))
                          : to_numpy(std::move(result.spectrum));
    } else {
        spectrum = to_numpy(std::move(result.spectrum));
    }
    py::array frequencies = to_numpy(std::move(result.frequencies));
    py::array times = to_numpy(std::move(result.times));
    return py::make_tuple(std::move(spectrum), std::move(frequencies), std::move(times));
}

}  // namespace tavi::python
