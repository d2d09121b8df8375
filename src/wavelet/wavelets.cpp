// The wavelet families sampled on the DFT grid, the scale grid and the
// conversion of scales to frequencies.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "common/checks.hpp"
#include "common/vector_clones.hpp"
#include "tavi/wavelet.hpp"
#include "wavelet/wavelet_internal.hpp"

namespace tavi {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kFourPi = 12.566370614359172;
constexpr double kPiToMinusQuarter = 0.7511255444649425;

// exp(x) is exactly 0 in double precision for x < -745.14; a Morlet sample
// with |scale * w - w0| > 38.7 has an exponent below -748 and is therefore 0.
constexpr double kMorletReach = 38.7;
// The bump is zero outside |scale * w - mu| < 1 by definition.
constexpr double kBumpReach = 1.0;

void check_grid_length(const char* function, std::int64_t n) {
    if (n < 0) {
        detail::throw_invalid(function, "n must be at least 0, got " + std::to_string(n));
    }
}

// Bins [lo, hi] of the positive half of a grid of step 2 pi / n (up to half)
// outside which a wavelet of the given reach is exactly zero. When the sample
// factor sqrt(dt * scale) is not finite the zero samples become 0 * inf = NaN,
// so then the whole positive half is evaluated.
std::pair<std::int64_t, std::int64_t> support_bins(double scale, double dt, double centre,
                                                   double reach, double step, std::int64_t half) {
    std::int64_t lo = 1;
    std::int64_t hi = half;
    const bool finite_factor = std::isfinite(dt * scale) && dt * scale >= 0.0;
    if (!(std::isfinite(scale) && scale > 0.0 && finite_factor && std::isfinite(centre))) {
        return {lo, hi};
    }
    // One bin of slack on each side covers the rounding of the bounds.
    const double first = std::floor((centre - reach) / scale / step) - 1.0;
    const double last = std::ceil((centre + reach) / scale / step) + 1.0;
    if (first > static_cast<double>(lo)) {
        lo = first > static_cast<double>(half) ? half + 1 : static_cast<std::int64_t>(first);
    }
    if (last < static_cast<double>(hi)) {
        hi = last < 0.0 ? 0 : static_cast<std::int64_t>(last);
    }
    return {lo, hi};
}

// psi(u) / amplitude(type) of the mother wavelet at u = scale * w, written
// exactly as the sampled wavelets evaluate it: exp of `exponent`.
double exponent(bool bump, double u, double centre) {
    const double x = u - centre;  // the bump's sigma is 1
    if (bump) return std::abs(x) < 1.0 ? 1.0 - 1.0 / (1.0 - x * x) : -std::numeric_limits<double>::infinity();
    return (x * x) * -0.5;
}

double shape(bool bump, double u, double centre) { return std::exp(exponent(bump, u, centre)); }

inline std::int64_t bits_of(double x) {
    std::int64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double double_of(std::int64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// exp(x) in a form the compiler vectorises: x is n ln 2 + r with n the
// nearest integer to x / ln 2 and |r| <= ln 2 / 2 (ln 2 split in two parts,
// the first with trailing zeros, so that n times it is exact), exp(r) is its
// Taylor polynomial of degree 13 (the remainder below 4e-18 of it) and 2^n
// is built from the bits of a double. Within a few units in the last place
// of std::exp for x in [-708, 708], where 2^n is a normal number; meaningless
// outside (see `inside_exp_range`).
[[gnu::always_inline]] inline double exp_polynomial(double x) {
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kLn2High = 0.693145751953125;  // 22 significant bits
    constexpr double kLn2Low = 1.4286068203094173e-06;
    constexpr double kRound = 0x1.8p52;  // x + kRound rounds x to an integer held in the low bits
    const double shifted = x * kLog2e + kRound;
    const double n = shifted - kRound;
    const double r = (x - n * kLn2High) - n * kLn2Low;
    double p = 1.0 / 6227020800.0;  // 1 / 13!
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // n, two's complement in the low bits of `shifted`, made the biased
    // exponent of 2^n
    const std::int64_t bits = bits_of(shifted) - bits_of(kRound);
    return p * double_of(static_cast<std::int64_t>(static_cast<std::uint64_t>(bits + 1023) << 52));
}

[[gnu::always_inline]] inline bool inside_exp_range(double x) { return x >= -708.0 && x <= 708.0; }

// out[i] = factor times the mother wavelet's shape (without its amplitude)
// at u = scale * (k step), k = lo + i, for i < count: the formula's
// exponent, the same bits, and its exp by exp_polynomial, in one loop the
// compiler vectorises (k is made a double from its bits, exact below 2^52),
// with an AVX-512 body too (3 % of wsst of 2048 samples; no complex product,
// so no fused multiply-add, see TAVI_WIDE_VECTOR_CLONES).
// Exponents outside exp_polynomial's range (the Morlet's subnormal tail, the
// bump's edges and -inf beyond its support) and NaN are given to std::exp.
template <bool Bump>
[[gnu::always_inline]] inline void sample_shape_body(double scale, double step, double centre, double factor,
                                                     std::int64_t lo, std::int64_t count, double* __restrict out) {
    constexpr bool bump = Bump;
    constexpr std::int64_t kTwoTo52Bits = 0x4330000000000000;  // the bits of 2^52
    std::int64_t outside = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const double k = double_of((lo + i) | kTwoTo52Bits) - 0x1p52;
        const double a = exponent(bump, scale * (k * step), centre);
        out[i] = exp_polynomial(a) * factor;
        outside |= static_cast<std::int64_t>(!inside_exp_range(a));
    }
    if (outside == 0) return;
    // Both exponents fall as |u - centre| grows, and u grows with k, so the
    // samples outside the range are a run at either end of the band (all of
    // it when the exponents are NaN): each end is redone up to its first
    // sample inside.
    const auto redo = [&](std::int64_t i) {
        const double a = exponent(bump, scale * (static_cast<double>(lo + i) * step), centre);
        if (inside_exp_range(a)) return false;
        out[i] = std::exp(a) * factor;
        return true;
    };
    std::int64_t first = 0;
    while (first < count && redo(first)) ++first;
    for (std::int64_t i = count - 1; i > first && redo(i); --i) {
    }
}

TAVI_WIDE_VECTOR_CLONES void sample_shape(bool bump, double scale, double step, double centre, double factor,
                                     std::int64_t lo, std::int64_t count, double* __restrict out) {
    if (bump) {
        sample_shape_body<true>(scale, step, centre, factor, lo, count, out);
    } else {
        sample_shape_body<false>(scale, step, centre, factor, lo, count, out);
    }
}

double amplitude(bool bump) { return bump ? 1.0 : kPiToMinusQuarter; }

Eigen::VectorXcd expand(const WaveletBand& band, std::int64_t n) {
    Eigen::VectorXcd full = Eigen::VectorXcd::Zero(n);
    for (Eigen::Index j = 0; j < band.values.size(); ++j) {
        full[band.first + j] = std::complex<double>(band.values[j], 0.0);
    }
    return full;
}

// -i w'_k conj(psi_k) on the whole grid, w'_k = (signed bin) * 2 pi / (dt n).
Eigen::VectorXcd derivative_counterpart(const Eigen::VectorXcd& psi, double dt) {
    const std::int64_t n = psi.size();
    Eigen::VectorXcd out(n);
    const double step = kTwoPi / (dt * static_cast<double>(n));
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t bin = k <= n / 2 ? k : k - n;
        const double w = static_cast<double>(bin) * step;
        out[k] = std::complex<double>(-w * psi[k].imag(), -w * psi[k].real());
    }
    return out;
}

}  // namespace

double detail::mother_wavelet(WaveletType type, double u, double centre) {
    const bool bump = type == WaveletType::Bump;
    return shape(bump, u, centre) * amplitude(bump);
}

double detail::wavelet_log_derivative(WaveletType type, double u, double centre) {
    const double x = u - centre;
    if (type != WaveletType::Bump) return -x;
    if (!(std::abs(x) < 1.0)) return 0.0;
    const double r = 1.0 - x * x;
    return -2.0 * x / (r * r);
}

std::pair<double, double> get_wavelet_params(WaveletType type) {
    if (type == WaveletType::Bump) return {5.0 / kTwoPi, 1.0};
    return {0.954929658551372, 1.0};
}

double wavelet_omega0(WaveletType type) { return type == WaveletType::Bump ? 5.0 : 6.0; }

WaveletBand wavelet_band(WaveletType type, std::int64_t n, double scale, double dt, double centre) {
    check_grid_length("wavelet_band", n);
    return detail::wavelet_band_to(type, n, scale, dt, centre, n / 2, true);
}

WaveletBand detail::wavelet_band_to(WaveletType type, std::int64_t n, double scale, double dt,
                                    double centre, std::int64_t top, bool exact) {
    WaveletBand band;
    if (n == 0) return band;
    const double step = kTwoPi / static_cast<double>(n);
    const bool bump = type == WaveletType::Bump;
    const auto [lo, hi] =
        support_bins(scale, dt, centre, bump ? kBumpReach : kMorletReach, step, top);
    band.first = lo;
    if (hi < lo) return band;
    const std::int64_t count = hi - lo + 1;
    band.values.resize(count);
    const double factor = std::sqrt(dt * scale) * amplitude(bump);
    double* values = band.values.data();
    // (sample_shape makes k a double from its bits, which holds below 2^52)
    if (!exact && hi < (std::int64_t{1} << 52)) {
        sample_shape(bump, scale, step, centre, factor, lo, count, values);
    } else {
        for (std::int64_t k = lo; k <= hi; ++k) {
            const double u = scale * (static_cast<double>(k) * step);
            values[k - lo] = shape(bump, u, centre) * factor;
        }
    }
    return band;
}

Eigen::VectorXcd wavelet_freq(WaveletType type, std::int64_t n, double scale, double dt,
                              double centre) {
    return expand(wavelet_band(type, n, scale, dt, centre), n);
}

Eigen::VectorXcd wavelet_freq_derivative(WaveletType type, std::int64_t n, double scale, double dt,
                                         double centre) {
    return derivative_counterpart(wavelet_freq(type, n, scale, dt, centre), dt);
}

Eigen::VectorXcd morlet_wavelet_freq(std::int64_t n, double scale, double dt, double omega0) {
    return wavelet_freq(WaveletType::Morlet, n, scale, dt, omega0);
}

Eigen::VectorXcd morlet_wavelet_freq_derivative(std::int64_t n, double scale, double dt,
                                                double omega0) {
    return wavelet_freq_derivative(WaveletType::Morlet, n, scale, dt, omega0);
}

Eigen::VectorXcd bump_wavelet_freq(std::int64_t n, double scale, double dt, double mu) {
    return wavelet_freq(WaveletType::Bump, n, scale, dt, mu);
}

Eigen::VectorXcd bump_wavelet_freq_derivative(std::int64_t n, double scale, double dt, double mu) {
    return wavelet_freq_derivative(WaveletType::Bump, n, scale, dt, mu);
}

namespace {

// With u = v^2 the integrand u^(-1/2) psi(u) du becomes 2 psi(v^2) dv,
// smooth on the whole support (the Morlet's reaches u = 0). Both integrals
// below use composite 8-point Gauss-Legendre in v with panels no wider than
// 1/128 of the support: full double precision for both wavelets.
constexpr std::array<double, 4> kGaussNodes = {0.1834346424956498, 0.5255324099163290,
                                               0.7966664774136267, 0.9602898564975363};
constexpr std::array<double, 4> kGaussWeights = {0.3626837833783620, 0.3137066458778873,
                                                 0.2223810344533745, 0.1012285362903763};
constexpr int kResponsePanels = 128;

// Beyond 12 of the Morlet's centre u^(-1/2) psi(u) is below e^-72 of its
// peak, far below anything the inverse can resolve.
std::pair<double, double> response_support(bool bump, double centre) {
    const double reach = bump ? kBumpReach : 12.0;
    return {std::max(0.0, centre - reach), centre + reach};
}

// sum over the panel [va, vb] in v of the Gauss weights times psi(v^2), times
// half the panel's width (the rule's integral of psi(v^2) / amplitude).
double response_panel(bool bump, double centre, double va, double vb) {
    const double mid = 0.5 * (va + vb);
    const double h = vb - va;
    double sum = 0.0;
    for (std::size_t j = 0; j < kGaussNodes.size(); ++j) {
        for (const double side : {-1.0, 1.0}) {
            const double v = mid + side * kGaussNodes[j] * 0.5 * h;
            sum += kGaussWeights[j] * shape(bump, v * v, centre);
        }
    }
    return sum * 0.5 * h;
}

}  // namespace

double wavelet_response_integral(WaveletType type, double centre, double lo, double hi) {
    const bool bump = type == WaveletType::Bump;
    const auto [support_lo, support_hi] = response_support(bump, centre);
    lo = std::max(lo, support_lo);
    hi = std::min(hi, support_hi);
    if (!(hi > lo)) return 0.0;
    const double va = std::sqrt(lo);
    const double vb = std::sqrt(hi);
    const double width = (std::sqrt(support_hi) - std::sqrt(support_lo)) / kResponsePanels;
    const double panels = std::max(1.0, std::ceil((vb - va) / width));
    const auto count = static_cast<std::int64_t>(panels);
    const double h = (vb - va) / panels;
    double sum = 0.0;
    for (std::int64_t p = 0; p < count; ++p) {
        const double a = va + static_cast<double>(p) * h;
        sum += response_panel(bump, centre, a, a + h);
    }
    return 2.0 * amplitude(bump) * sum;
}

detail::ResponseBelow::ResponseBelow(WaveletType type, double centre)
    : bump_(type == WaveletType::Bump), centre_(centre) {
    const auto [lo, hi] = response_support(bump_, centre);
    lo_ = lo;
    hi_ = hi;
    v_lo_ = std::sqrt(lo);
    width_ = (std::sqrt(hi) - v_lo_) / kResponsePanels;
    below_.resize(kResponsePanels + 1);
    below_[0] = 0.0;
    for (int p = 0; p < kResponsePanels; ++p) {
        const double a = v_lo_ + p * width_;
        below_[static_cast<std::size_t>(p) + 1] = below_[static_cast<std::size_t>(p)] +
                                                  response_panel(bump_, centre, a, a + width_);
    }
}

double detail::ResponseBelow::operator()(double x) const {
    if (!(x > lo_)) return 0.0;
    if (x >= hi_) return 2.0 * amplitude(bump_) * below_.back();
    const double v = std::sqrt(x);
    const double panel = std::clamp(std::floor((v - v_lo_) / width_), 0.0, kResponsePanels - 1.0);
    const double a = v_lo_ + panel * width_;
    const auto p = static_cast<std::size_t>(panel);
    return 2.0 * amplitude(bump_) * (below_[p] + response_panel(bump_, centre_, a, v));
}

Eigen::VectorXd compute_cwt_scales(std::int64_t n, double fs, int num_voices, double omega0) {
    (void)fs;
    if (!(std::isfinite(omega0) && omega0 > 0.0)) {
        detail::throw_invalid("compute_cwt_scales",
                              "omega0 must be finite and positive, got " +
                                  detail::format_number(omega0));
    }
    const double s_min = omega0 / kPi;
    double s_max = (omega0 * static_cast<double>(n)) / kFourPi;
    if (!(s_min < s_max)) s_max = s_min + s_min;

    const double steps = std::ceil(static_cast<double>(num_voices) * std::log2(s_max / s_min));
    // 2^61 - 1 scales would need more bytes than a 64-bit size can count.
    if (steps > 2305843009213693951.0) throw std::bad_alloc();
    const std::int64_t count = steps >= 2.0 ? static_cast<std::int64_t>(steps) : 2;

    Eigen::VectorXd scales(count);
    const double log_min = std::log(s_min);
    const double log_span = std::log(s_max) - log_min;
    const double inverse = 1.0 / static_cast<double>(count - 1);
    for (std::int64_t j = 0; j < count; ++j) {
        const double u = j == count - 1 ? 1.0 : static_cast<double>(j) * inverse;
        scales[j] = std::exp(u * log_span + log_min);
    }
    return scales;
}

Eigen::VectorXd scales_to_frequencies(const Eigen::VectorXd& scales, double fs, double omega0) {
    const double c = (fs * omega0) / kTwoPi;
    Eigen::VectorXd frequencies(scales.size());
    for (Eigen::Index j = 0; j < scales.size(); ++j) frequencies[j] = c / scales[j];
    return frequencies;
}

}  // namespace tavi
