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

#include "common/checks.hpp"
#include "tavi/fourier.hpp"

namespace tavi {
namespace {

using detail::format_number;

void check_inverse_arguments(const SpectrumView& spectrum, const RealVectorView& window) {
    const Eigen::Index length = window.size();
    if (length < 2) {
        throw std::invalid_argument("window must have at least 2 samples, got " +
                                    std::to_string(length));
    }
    if (spectrum.rows() != length / 2 + 1) {
        throw std::invalid_argument("spectrum has " + std::to_string(spectrum.rows()) +
                                    " rows, but a window of " + std::to_string(length) +
                                    " samples gives floor(" + std::to_string(length) +
                                    "/2) + 1 = " + std::to_string(length / 2 + 1));
    }
    const double centre = window[length / 2];
    if (!std::isfinite(centre) || centre == 0.0) {
        throw std::invalid_argument("window's centre value window[" + std::to_string(length / 2) +
                                    "] must be finite and non-zero, got " + format_number(centre));
    }
}

// x[t] = sum_{j = first .. last} c_j Re S(j, t) / (M w[M/2]); zeros when last < first.
Eigen::VectorXd weighted_column_sums(const SpectrumView& spectrum, const RealVectorView& window,
                                     Eigen::Index first, Eigen::Index last) {
    const Eigen::Index cols = spectrum.cols();
    Eigen::VectorXd signal(cols);
    if (last < first) {
        signal.setZero();
        return signal;
    }
    const Eigen::Index length = window.size();
    const Eigen::Index count = last - first + 1;
    const Eigen::VectorXd weights = fsst_row_weights(length).segment(first, count);
    const double scale = static_cast<double>(length) * window[length / 2];
    for (Eigen::Index t = 0; t < cols; ++t) {
        signal[t] = weights.dot(spectrum.col(t).segment(first, count).real()) / scale;
    }
    return signal;
}

}  // namespace

Eigen::VectorXd ifsst(const SpectrumView& spectrum, const RealVectorView& window) {
    check_inverse_arguments(spectrum, window);
    return weighted_column_sums(spectrum, window, 0, spectrum.rows() - 1);
}

Eigen::VectorXd ifsst(const FsstResult& result, const RealVectorView& window) {
    return ifsst(result.spectrum, window);
}

Eigen::VectorXd ifsst(const SpectrumView& spectrum, const RealVectorView& window,
                      const RealVectorView& frequencies, std::pair<double, double> freqrange) {
    check_inverse_arguments(spectrum, window);
    const Eigen::Index rows = spectrum.rows();
    if (frequencies.size() < rows) {
        throw std::invalid_argument("frequencies has " + std::to_string(frequencies.size()) +
                                    " entries, fewer than the " + std::to_string(rows) +
                                    " rows of spectrum");
    }
    for (Eigen::Index m = 1; m < rows; ++m) {
        if (!(frequencies[m - 1] < frequencies[m])) {
            throw std::invalid_argument("frequencies must be ascending, but frequencies[" +
                                        std::to_string(m) + "] = " + format_number(frequencies[m]) +
                                        " follows frequencies[" + std::to_string(m - 1) +
                                        "] = " + format_number(frequencies[m - 1]));
        }
    }
    const auto [first, last] = detail::band_rows(frequencies.data(), rows, freqrange);
    return weighted_column_sums(spectrum, window, first, last);
}

}  // namespace tavi
