// Inverse Fourier synchrosqueezed transform.
//
// With the window's centre sample h = floor(M/2) on signal sample t, the
// centred STFT column X_c(k, t) = sum_m x[t + m] w[h + m] e^{-2 pi i k m / M}
// summed over all M bins of the two-sided spectrum is M w[h] x[t]: every other
// shift m cancels. Over the one-sided rows that sum is sum_k c_k Re X_c(k, t),
// and squeezing keeps it column by column, so each sample is one weighted
// column sum of the squeezed spectrum; no FFT is needed.
#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "common/checks.hpp"
#include "common/interrupt.hpp"
#include "tavi/fourier.hpp"

namespace tavi {
namespace {

using detail::format_number;
using detail::throw_invalid;

const std::string kContext = "ifsst";

// Checks the window and that a spectrum of `rows` rows can be a run of its
// bins (all of them when `whole`).
void check_inverse_arguments(Eigen::Index rows, const RealVectorView& window, bool whole) {
    detail::check_window(window, kContext);
    const Eigen::Index length = window.size();
    const Eigen::Index bins = length / 2 + 1;
    if (whole ? rows != bins : rows > bins) {
        throw_invalid(kContext, "spectrum has " + std::to_string(rows) + " rows, but a window of " +
                                    std::to_string(length) + " samples gives floor(" +
                                    std::to_string(length) + "/2) + 1 = " + std::to_string(bins));
    }
    const double centre = window[length / 2];
    if (centre == 0.0) {
        throw_invalid(kContext, "window's centre value window[" + std::to_string(length / 2) +
                                    "] must be finite and non-zero, got " + format_number(centre));
    }
}

// The bin of the first of `rows` rows whose frequencies are the first entries
// of `frequencies` (already checked ascending): the whole spectrum starts at
// bin 0; a band's evenly spaced frequencies f_m = (a + m) fs / M give a.
Eigen::Index first_bin(const RealVectorView& frequencies, Eigen::Index rows, Eigen::Index length) {
    const Eigen::Index bins = length / 2 + 1;
    if (rows == bins || rows == 0 || frequencies[0] == 0.0) return 0;
    if (rows == 1) {
        if (length % 2 == 1) return 1;  // every bin but 0 has weight 2
        throw_invalid(kContext,
                      "a single row at " + format_number(frequencies[0]) +
                          " Hz of a spectrum of an even window may be any bin but 0 or the "
                          "last: pass at least two rows");
    }
    const double spacing = (frequencies[rows - 1] - frequencies[0]) / static_cast<double>(rows - 1);
    const double position = frequencies[0] / spacing;
    const double first = std::round(position);
    if (!(first >= 0.0 && first + static_cast<double>(rows - 1) <= static_cast<double>(bins - 1) &&
          std::abs(position - first) <= 1e-6)) {
        throw_invalid(kContext, "frequencies (" + format_number(frequencies[0]) + " to " +
                                    format_number(frequencies[rows - 1]) + " Hz over " +
                                    std::to_string(rows) +
                                    " rows) are not a run of the window's bins");
    }
    return static_cast<Eigen::Index>(first);
}

// x[t] = sum_{j = first .. last} c_{bin + j} Re S(j, t) / (M w[M/2]); zeros when
// last < first. Every real part summed must be finite.
template <class View>
Eigen::VectorXd weighted_column_sums(const View& spectrum, const RealVectorView& window,
                                     Eigen::Index bin, Eigen::Index first, Eigen::Index last) {
    const Eigen::Index cols = spectrum.cols();
    Eigen::VectorXd signal = Eigen::VectorXd::Zero(cols);
    if (last < first) return signal;
    const Eigen::Index length = window.size();
    const Eigen::Index count = last - first + 1;
    const Eigen::VectorXd weights = fsst_row_weights(length).segment(bin + first, count);
    const double scale = static_cast<double>(length) * window[length / 2];
    detail::InterruptPoll poll;
    for (Eigen::Index t = 0; t < cols; ++t) {
        if (t % 4096 == 0 && poll.stop()) break;
        const auto real = spectrum.col(t).segment(first, count).real();
        double sum = 0.0;
        if constexpr (std::is_same_v<typename View::Scalar, std::complex<double>>) {
            sum = weights.dot(real);
        } else {
            sum = weights.dot(real.template cast<double>());
        }
        if (!std::isfinite(sum)) {
            for (Eigen::Index j = first; j <= last; ++j) {
                const double value = spectrum(j, t).real();
                if (!std::isfinite(value)) throw_invalid(kContext, detail::non_finite_cell(j, t, value, true));
            }
            throw_invalid(kContext, detail::column_sum_overflow(t));
        }
        signal[t] = sum / scale;
        // A finite sum can still overflow on division by a tiny window centre.
        if (!std::isfinite(signal[t])) throw_invalid(kContext, detail::sample_overflow(t, window[length / 2]));
    }
    poll.throw_if_stopped();
    return signal;
}

template <class View>
Eigen::VectorXd inverse_whole(const View& spectrum, const RealVectorView& window) {
    check_inverse_arguments(spectrum.rows(), window, true);
    return weighted_column_sums(spectrum, window, 0, 0, spectrum.rows() - 1);
}

template <class View>
Eigen::VectorXd inverse_band(const View& spectrum, const RealVectorView& window,
                             const RealVectorView& frequencies, std::pair<double, double> freqrange) {
    const Eigen::Index rows = spectrum.rows();
    check_inverse_arguments(rows, window, false);
    if (frequencies.size() < rows) {
        throw_invalid(kContext, "frequencies has " + std::to_string(frequencies.size()) +
                                    " entries, fewer than the " + std::to_string(rows) +
                                    " rows of spectrum");
    }
    detail::check_ascending(frequencies.data(), rows, "frequencies", kContext);
    const Eigen::Index bin = first_bin(frequencies, rows, window.size());
    const auto [first, last] = detail::band_rows(frequencies.data(), rows, freqrange, kContext);
    return weighted_column_sums(spectrum, window, bin, first, last);
}

}  // namespace

Eigen::VectorXd ifsst(const SpectrumView& spectrum, const RealVectorView& window) {
    return inverse_whole(spectrum, window);
}

Eigen::VectorXd ifsst(const SpectrumViewSingle& spectrum, const RealVectorView& window) {
    return inverse_whole(spectrum, window);
}

Eigen::VectorXd ifsst(const FsstResult& result, const RealVectorView& window) {
    // A single-precision result leaves spectrum empty (0 x 0) and fills
    // spectrum_single, whose rows are never 0.
    if (result.spectrum.size() == 0 && result.spectrum_single.rows() > 0) {
        return ifsst(result.spectrum_single, window);
    }
    return ifsst(result.spectrum, window);
}

Eigen::VectorXd ifsst(const SpectrumView& spectrum, const RealVectorView& window,
                      const RealVectorView& frequencies, std::pair<double, double> freqrange) {
    return inverse_band(spectrum, window, frequencies, freqrange);
}

Eigen::VectorXd ifsst(const SpectrumViewSingle& spectrum, const RealVectorView& window,
                      const RealVectorView& frequencies, std::pair<double, double> freqrange) {
    return inverse_band(spectrum, window, frequencies, freqrange);
}

}  // namespace tavi
