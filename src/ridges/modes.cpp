// Components along ridges: the band inverses restricted, column by column,
// to the rows around a ridge.
//
// Both inverses are a weighted sum of the real parts of a column, so a mode
// is the same sum over fewer rows. The wavelet inverse's weights are read off
// iwsst itself (a column of the identity matrix gives back its row's weight
// times the reconstruction constant), so the modes follow iwsst whatever
// corrections its weights carry.
#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <string>

#include "common/checks.hpp"
#include "common/interrupt.hpp"
#include "tavi/fourier.hpp"
#include "tavi/ridges.hpp"

namespace tavi {
namespace {

using Eigen::Index;
// Columns of the identity given to iwsst at a time.
constexpr Index kIdentityBlock = 256;

// Guards the unchecked indexing in modes: afterwards every ridge entry is a valid spectrum row,
// and ridges has one column for each spectrum column. Both callers must run it before modes, whose
// clipping of the band relies on 0 <= row < rows.
void check_ridges(const RowMatrixView& ridges, Index rows, Index columns, std::int64_t halfwidth,
                  const std::string& context) {
    if (ridges.cols() != columns) {
        detail::throw_invalid(context, "ridge has " + std::to_string(ridges.cols()) +
                                           " columns but spectrum has " + std::to_string(columns));
    }
    if (halfwidth < 0) {
        detail::throw_invalid(context,
                              "halfwidth must be non-negative, got " + std::to_string(halfwidth));
    }
    for (Index t = 0; t < ridges.cols(); ++t) {
        for (Index i = 0; i < ridges.rows(); ++i) {
            const std::int64_t row = ridges(i, t);
            if (row < 0 || row >= rows) {
                detail::throw_invalid(context, "ridge rows must lie in [0, " +
                                                   std::to_string(rows - 1) + "], but ridge[" +
                                                   std::to_string(i) + ", " + std::to_string(t) +
                                                   "] = " + std::to_string(row));
            }
        }
    }
}

// What the whole inverse says of a column it cannot sum, in its words, for
// the mode function `context`: a non-finite real part read (row, column,
// value), or a finite column whose sum (in_sum) or whose sum's quotient
// overflows.
struct Failures {
    const char* context;
    std::function<std::string(Index row, Index t, double value)> not_finite;
    std::function<std::string(Index t, bool in_sum)> overflow;
};

// mode(i, t) = sum_j weights[j] Re S(j, t) / divisor, j within halfwidth of
// ridges(i, t). A non-finite mode is refused as the inverse refuses its
// column: the first in column order is diagnosed after the parallel loop,
// which must not throw.
template <class View>
Eigen::MatrixXd modes(const View& spectrum, const Eigen::VectorXd& weights, double divisor,
                      const RowMatrixView& ridges, std::int64_t halfwidth,
                      const Failures& failures) {
    const Index rows = spectrum.rows();
    const Index columns = spectrum.cols();
    // Rows [low, high] of ridge i in column t (halfwidth clipped to the
    // spectrum, without forming row + halfwidth).
    auto kept = [&](Index i, Index t) {
        const Index row = ridges(i, t);
        return std::make_pair(row - std::min<Index>(halfwidth, row),
                              row + std::min<Index>(halfwidth, rows - 1 - row));
    };
    auto sum_of = [&](Index i, Index t) {
        const auto [low, high] = kept(i, t);
        double sum = 0.0;
        for (Index j = low; j <= high; ++j) {
            sum += weights[j] * static_cast<double>(spectrum(j, t).real());
        }
        return sum;
    };
    Eigen::MatrixXd out(ridges.rows(), columns);
    bool finite = true;
    detail::InterruptPoll poll;
#pragma omp parallel for schedule(static) reduction(&& : finite)
    for (Index t = 0; t < columns; ++t) {
        if (poll.stop()) continue;
        for (Index i = 0; i < ridges.rows(); ++i) {
            out(i, t) = sum_of(i, t) / divisor;
            finite = finite && std::isfinite(out(i, t));
        }
    }
    poll.throw_if_stopped();
    if (finite) return out;
    for (Index t = 0; t < columns; ++t) {
        for (Index i = 0; i < ridges.rows(); ++i) {
            if (std::isfinite(out(i, t))) continue;
            const auto [low, high] = kept(i, t);
            for (Index j = low; j <= high; ++j) {
                const double value = static_cast<double>(spectrum(j, t).real());
                if (!std::isfinite(value)) {
                    detail::throw_invalid(failures.context, failures.not_finite(j, t, value));
                }
            }
            detail::throw_invalid(failures.context,
                                  failures.overflow(t, !std::isfinite(sum_of(i, t))));
        }
    }
    return out;
}

template <class View>
Eigen::MatrixXd fourier_modes(const View& spectrum, const RealVectorView& window,
                              const RowMatrixView& ridges, std::int64_t halfwidth) {
    const char* context = "ifsst_mode";
    detail::check_window(window, context);
    const Index length = window.size();
    if (spectrum.rows() != length / 2 + 1) {
        detail::throw_invalid(context, "spectrum has " + std::to_string(spectrum.rows()) +
                                           " rows, but a window of " + std::to_string(length) +
                                           " samples gives " + std::to_string(length / 2 + 1));
    }
    const double centre = window[length / 2];
    if (centre == 0.0) {
        detail::throw_invalid(context, "window's centre value window[" +
                                           std::to_string(length / 2) + "] must be non-zero");
    }
    check_ridges(ridges, spectrum.rows(), spectrum.cols(), halfwidth, context);
    // ifsst's messages.
    const Failures failures{
        context, [](Index row, Index t, double value) { return detail::non_finite_cell(row, t, value, true); },
        [centre](Index t, bool in_sum) {
            return in_sum ? detail::column_sum_overflow(t) : detail::sample_overflow(t, centre);
        }};
    return modes(spectrum, fsst_row_weights(length), static_cast<double>(length) * centre, ridges,
                 halfwidth, failures);
}

template <class View>
Eigen::MatrixXd wavelet_modes(const View& spectrum, const RealVectorView& frequencies,
                              const RowMatrixView& ridges, std::int64_t halfwidth,
                              WaveletType wavelet) {
    const char* context = "iwsst_mode";
    const Index rows = spectrum.rows();
    if (frequencies.size() != rows) {
        detail::throw_invalid(context, "frequencies has " + std::to_string(frequencies.size()) +
                                           " entries but spectrum has " + std::to_string(rows) +
                                           " rows");
    }
    detail::check_ascending(frequencies.data(), rows, "frequencies", context);
    check_ridges(ridges, rows, spectrum.cols(), halfwidth, context);
    Eigen::VectorXd weights(rows);
    for (Index k = 0; k < rows; k += kIdentityBlock) {
        const Index n = std::min(kIdentityBlock, rows - k);
        Eigen::MatrixXcd identity = Eigen::MatrixXcd::Zero(rows, n);
        for (Index j = 0; j < n; ++j) identity(k + j, j) = 1.0;
        weights.segment(k, n) = iwsst(identity, frequencies, wavelet);
    }
    // iwsst's messages.
    const Failures failures{
        context, [](Index row, Index t, double value) { return detail::non_finite_cell(row, t, value, false); },
        [](Index t, bool) { return detail::reconstruction_overflow(t); }};
    return modes(spectrum, weights, 1.0, ridges, halfwidth, failures);
}

}  // namespace

Eigen::MatrixXd ifsst_mode(const SpectrumView& spectrum, const RealVectorView& window,
                           const RowMatrixView& ridges, std::int64_t halfwidth) {
    return fourier_modes(spectrum, window, ridges, halfwidth);
}

Eigen::MatrixXd ifsst_mode(const SpectrumViewF& spectrum, const RealVectorView& window,
                           const RowMatrixView& ridges, std::int64_t halfwidth) {
    return fourier_modes(spectrum, window, ridges, halfwidth);
}

Eigen::MatrixXd iwsst_mode(const SpectrumView& spectrum, const RealVectorView& frequencies,
                           const RowMatrixView& ridges, std::int64_t halfwidth,
                           WaveletType wavelet) {
    return wavelet_modes(spectrum, frequencies, ridges, halfwidth, wavelet);
}

Eigen::MatrixXd iwsst_mode(const SpectrumViewF& spectrum, const RealVectorView& frequencies,
                           const RowMatrixView& ridges, std::int64_t halfwidth,
                           WaveletType wavelet) {
    return wavelet_modes(spectrum, frequencies, ridges, halfwidth, wavelet);
}

}  // namespace tavi
