// The inverse wavelet synchrosqueezed transform.
#include <cmath>
#include <complex>
#include <limits>
#include <string>

#include "common/checks.hpp"
#include "tavi/wavelet.hpp"
#include "wavelet/wavelet_internal.hpp"

namespace tavi {
namespace {

using cdouble = std::complex<double>;
using detail::format_number;
using Eigen::Index;

[[noreturn]] void invalid(const char* function, const std::string& what) {
    detail::throw_invalid(function, what);
}

// Reconstruction constants C = 2 sqrt(2 pi) / I, I = integral over u > 0 of
// u^(-1/2) psi(u) du (psi without the sqrt(dt s) factor).
//
// Why: a cosine of angular frequency w (radians per sample) gives at scale s
// the coefficient (1/2) sqrt(dt s) psi(s w) e^(iwt). Squeezing gathers all
// scales into the tone's bin, and on a grid of V voices per octave the scales
// are spaced ds = s ln2 / V, so the bin holds
//   (1/2) sqrt(dt) sum_s sqrt(s) psi(s w)
//     ~ (1/2) sqrt(dt) (V / ln2) integral s^(-1/2) psi(s w) ds
//     = (1/2) sqrt(dt) (V / ln2) w^(-1/2) I          (u = s w).
// With f the tone's frequency in Hz, w = 2 pi f dt, and the bin width
// g = f ln2 / V, the weighted bin C * (bin) * g / sqrt(f) equals
// C I / (2 sqrt(2 pi)), hence C = 2 sqrt(2 pi) / I.
//
// Bump (mu = 5, sigma = 1): I = integral over 4 < u < 6 of
// u^(-1/2) exp(1 - 1/(1 - (u - 5)^2)) du = 0.5410350356134715 (adaptive
// quadrature; wavelet_response_integral gives the same to 1e-13), so
// C = 5.0132565492620005 / 0.5410350356134715 = 9.266047888335999.
// The Morlet keeps its established 6.443113462726379 (the formula gives
// 6.4503, within 0.12%).
constexpr double kMorletConstant = 6.443113462726379;
constexpr double kBumpConstant = 9.266047888335999;

void check_frequencies(const SpectrumView& spectrum,
                       const Eigen::Ref<const Eigen::VectorXd>& frequencies) {
    const char* function = "iwsst";
    const Index rows = spectrum.rows();
    if (frequencies.size() != rows) {
        invalid(function, "frequencies has " + std::to_string(frequencies.size()) +
                              " entries but spectrum has " + std::to_string(rows) + " rows");
    }
    if (rows < 2) return;
    detail::check_ascending(frequencies.data(), rows, "frequencies", function);
    if (!(frequencies[0] > 0.0)) {
        invalid(function, "frequencies must be positive, got frequencies[0] = " +
                              format_number(frequencies[0]));
    }
}

// Bin widths: one-sided differences at the ends, centred ones inside.
Eigen::VectorXd compute_frequency_gradient(const Eigen::Ref<const Eigen::VectorXd>& f) {
    const Index n = f.size();
    Eigen::VectorXd g(n);
    g[0] = f[1] - f[0];
    for (Index i = 1; i + 1 < n; ++i) g[i] = (f[i + 1] - f[i - 1]) * 0.5;
    g[n - 1] = f[n - 1] - f[n - 2];
    return g;
}

// x[t] sums the real parts of rows first..last of column t: a non-finite x[t]
// means a non-finite entry there (named in the message) or an overflow.
void check_reconstruction(const SpectrumView& spectrum, Index first, Index last,
                          const Eigen::VectorXd& x) {
    for (Index t = 0; t < x.size(); ++t) {
        if (std::isfinite(x[t])) continue;
        for (Index k = first; k <= last; ++k) {
            const double value = spectrum(k, t).real();
            if (!std::isfinite(value)) invalid("iwsst", detail::non_finite_cell(k, t, value, false));
        }
        invalid("iwsst", detail::reconstruction_overflow(t));
    }
}

// Rows first..last (inclusive, at least one of two or more rows).
Eigen::VectorXd iwsst_rows(const SpectrumView& spectrum,
                           const Eigen::Ref<const Eigen::VectorXd>& frequencies, Index first,
                           Index last, WaveletType wavelet) {
    const Index rows = last - first + 1;
    const Eigen::VectorXd weights = detail::inverse_weights(frequencies, first, last, wavelet);
    const double constant = iwsst_constant(wavelet);

    // x[t] = C Re sum_k S(first + k, t) w_k: the weights are real, so only the
    // real parts of the column are read. Four partial sums break the
    // dependency chain of the additions; their order is fixed, so the result
    // does not depend on the number of threads.
    const Index columns = spectrum.cols();
    Eigen::VectorXd x(columns);
    const cdouble* base = spectrum.data() + first;
    const Index stride = spectrum.outerStride();
    const double* w = weights.data();
#pragma omp parallel for schedule(static)
    for (Index t = 0; t < columns; ++t) {
        const cdouble* column = base + t * stride;
        double acc[4] = {0.0, 0.0, 0.0, 0.0};
        Index k = 0;
        for (; k + 4 <= rows; k += 4) {
            acc[0] += column[k].real() * w[k];
            acc[1] += column[k + 1].real() * w[k + 1];
            acc[2] += column[k + 2].real() * w[k + 2];
            acc[3] += column[k + 3].real() * w[k + 3];
        }
        for (; k < rows; ++k) acc[k % 4] += column[k].real() * w[k];
        x[t] = ((acc[0] + acc[1]) + (acc[2] + acc[3])) * constant;
    }
    check_reconstruction(spectrum, first, last, x);
    return x;
}

}  // namespace

// The axis [f_min, f_max] of the whole spectrum only sees the part
// u in [w0 f_k / f_max, w0 f_k / f_min] of the wavelet's response at row k;
// the factor I / I_k restores what lies outside, which matters for
// components near either end of the axis.
Eigen::VectorXd detail::inverse_weights(const Eigen::Ref<const Eigen::VectorXd>& frequencies,
                                        Index first, Index last, WaveletType wavelet) {
    const Eigen::VectorXd gradient = compute_frequency_gradient(frequencies);
    const double centre = wavelet_omega0(wavelet);
    const double f_min = frequencies[0];
    const double f_max = frequencies[frequencies.size() - 1];
    const ResponseBelow below(wavelet, centre);
    const double whole = below(std::numeric_limits<double>::infinity());
    const Index rows = last - first + 1;
    Eigen::VectorXd weights(rows);
    for (Index k = 0; k < rows; ++k) {
        const double f = frequencies[first + k];
        const double covered = below(centre * f / f_min) - below(centre * f / f_max);
        const double coverage = covered > 0.0 ? whole / covered : 1.0;
        weights[k] = gradient[first + k] / std::sqrt(f) * coverage;
    }
    return weights;
}

double iwsst_constant(WaveletType wavelet) {
    return wavelet == WaveletType::Bump ? kBumpConstant : kMorletConstant;
}

Eigen::VectorXd iwsst(const SpectrumView& spectrum,
                      const Eigen::Ref<const Eigen::VectorXd>& frequencies, WaveletType wavelet) {
    check_frequencies(spectrum, frequencies);
    const Index rows = spectrum.rows();
    if (rows == 0) return Eigen::VectorXd::Zero(spectrum.cols());
    if (rows == 1) {
        Eigen::VectorXd x = spectrum.row(0).real().transpose();
        check_reconstruction(spectrum, 0, 0, x);
        return x;
    }
    return iwsst_rows(spectrum, frequencies, 0, rows - 1, wavelet);
}

Eigen::VectorXd iwsst(const WsstResult& result, WaveletType wavelet) {
    return iwsst(result.spectrum, result.frequencies, wavelet);
}

Eigen::VectorXd iwsst(const SpectrumView& spectrum,
                      const Eigen::Ref<const Eigen::VectorXd>& frequencies,
                      const std::pair<double, double>& freqrange, WaveletType wavelet) {
    check_frequencies(spectrum, frequencies);
    const Index rows = spectrum.rows();
    const auto [first, last] = detail::band_rows(frequencies.data(), rows, freqrange, "iwsst");
    const Index columns = spectrum.cols();
    if (rows < 2) {
        // A single row stands alone: its real part, unweighted, when it lies in the band.
        if (columns == 0) return Eigen::VectorXd(0);
        if (first <= last) {
            Eigen::VectorXd x = spectrum.row(0).real().transpose();
            check_reconstruction(spectrum, 0, 0, x);
            return x;
        }
        return Eigen::VectorXd::Zero(columns);
    }
    if (last < first) return Eigen::VectorXd::Zero(columns);
    return iwsst_rows(spectrum, frequencies, first, last, wavelet);
}

}  // namespace tavi
