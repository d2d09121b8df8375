// Inverse Fourier synchrosqueezed transform.
//
// With the window's centre sample h = floor(M/2) on signal sample t, the
// centred STFT column X_c(k, t) = sum_m x[t + m] w[h + m] e^{-2 pi i k m / M}
// summed over all M bins of the two-sided spectrum is M w[h] x[t]: every other
// shift m cancels. Over the one-sided rows that sum is sum_k c_k Re X_c(k, t),
// and squeezing keeps it column by column, so each sample is one weighted
// column sum of the squeezed spectrum; no FFT is needed.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tavi/fourier.hpp"

namespace tavi {
namespace {

std::string describe(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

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
                                    "] must be finite and non-zero, got " + describe(centre));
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
                                        std::to_string(m) + "] = " + describe(frequencies[m]) +
                                        " follows frequencies[" + std::to_string(m - 1) +
                                        "] = " + describe(frequencies[m - 1]));
        }
    }
    const auto [fmin, fmax] = freqrange;
    if (std::isnan(fmin) || std::isnan(fmax)) {
        throw std::invalid_argument("freqrange must hold two numbers, got (" + describe(fmin) +
                                    ", " + describe(fmax) + ")");
    }
    const double* begin = frequencies.data();
    const double* end = begin + rows;
    const Eigen::Index first = std::lower_bound(begin, end, fmin) - begin;
    const Eigen::Index last = (std::upper_bound(begin, end, fmax) - begin) - 1;
    return weighted_column_sums(spectrum, window, first, last);
}

}  // namespace tavi
