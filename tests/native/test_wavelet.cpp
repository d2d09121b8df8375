#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tavi/wavelet.hpp"
#include "../../src/common/interrupt.hpp"
#include "../../src/wavelet/wavelet_internal.hpp"

namespace {

using Eigen::MatrixXcd;
using Eigen::MatrixXd;
using Eigen::VectorXcd;
using Eigen::VectorXd;
using tavi::WaveletType;
using cdouble = std::complex<double>;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The Morlet sample of the formula, over the whole grid with no shortcut.
double morlet_formula(std::int64_t n, std::int64_t k, double s, double dt, double w0) {
    // Bins above n / 2 stand for negative frequencies. With n = 7, k = 3 stays 3 and k = 4 becomes
    // -3; with n = 64, the Nyquist bin 32 stays positive and 33 becomes -31.
    const std::int64_t bin = k <= n / 2 ? k : k - n;
    const double w = static_cast<double>(bin) * (kTwoPi / static_cast<double>(n));
    // Zero and negative frequencies hold exact zeros, so the wavelet is one-sided. Written as a
    // negated comparison, the test would also send a NaN frequency to zero.
    if (!(w > 0.0)) return 0.0;
    // The tests compare this value for exact equality, so the grouping of the products matters:
    // multiplying in another order can change the last bit and fail EveryBin.
    return std::exp(((s * w - w0) * (s * w - w0)) * -0.5) * (std::sqrt(dt * s) * 0.7511255444649425);
}

double bump_formula(std::int64_t n, std::int64_t k, double s, double dt, double mu) {
    const std::int64_t bin = k <= n / 2 ? k : k - n;
    const double w = static_cast<double>(bin) * (kTwoPi / static_cast<double>(n));
    const double u = s * w - mu;
    // The bump is non-zero only for |u| < 1, that is for s w between mu - 1 and mu + 1 (4 to 6
    // when mu is 5). Leaving before the next line keeps 1 - u * u above zero, so the division
    // there never meets a zero.
    if (!(w > 0.0) || !(std::abs(u) < 1.0)) return 0.0;
    // At the centre u = 0 the exponent is 1 - 1 = 0, so the peak is sqrt(dt * s), without the
    // constant factor that the Morlet carries.
    return std::sqrt(dt * s) * std::exp(1.0 - 1.0 / (1.0 - u * u));
}

// A unit cosine sampled at t = 0 to n - 1. A frequency of m / n cycles per sample fits m whole
// cycles into the signal and so lands on DFT bin m alone, which the closed-form tests rely on.
VectorXd tone(std::int64_t n, double cycles_per_sample, double phase = 0.0) {
    VectorXd x(n);
    for (std::int64_t t = 0; t < n; ++t) {
        x[t] = std::cos(kTwoPi * cycles_per_sample * static_cast<double>(t) + phase);
    }
    return x;
}

// Standard normal samples from a fixed seed, so a test sees the same signal on each run with the
// same standard library.
VectorXd noise(std::int64_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    VectorXd x(n);
    for (auto& v : x) v = normal(gen);
    return x;
}

// Passes only if the call throws std::invalid_argument with the given text somewhere in its
// message. Another exception type is not caught here and goes on to the test framework, which
// fails the test. A call that returns is recorded as a failure without stopping the test, so loops
// over bad values go on to the next one.
void expect_invalid(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception; expected one naming " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
}

// ----------------------------------------------------------------- wavelets

TEST(WaveletParams, Table) {
    // The Morlet's centre is 6 / (2 pi) = 0.9549..., compared exactly as a literal, while the
    // bump's 5 / (2 pi) is computed here and so gets the few units in the last place that
    // EXPECT_DOUBLE_EQ allows.
    EXPECT_EQ(tavi::get_wavelet_params(WaveletType::Morlet), std::make_pair(0.954929658551372, 1.0));
    EXPECT_DOUBLE_EQ(tavi::get_wavelet_params(WaveletType::Bump).first, 5.0 / (2.0 * kPi));
    EXPECT_EQ(tavi::get_wavelet_params(WaveletType::Bump).second, 1.0);
    EXPECT_EQ(tavi::wavelet_omega0(WaveletType::Morlet), 6.0);
    EXPECT_EQ(tavi::wavelet_omega0(WaveletType::Bump), 5.0);
}

// One signal length with the grid expected for it at 32 voices and omega0 = 6. A last of -1 means
// that the largest scale is not checked for that length.
struct ScaleCase {
    std::int64_t n;
    std::int64_t count;
    double first;
    double last;
};

class WaveletScaleCount : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(WaveletScaleCount, MatchesTheGrid) {
    const ScaleCase c = GetParam();
    const VectorXd s = tavi::compute_cwt_scales(c.n, 1000.0, 32, 6.0);
    ASSERT_EQ(s.size(), c.count);
    EXPECT_NEAR(s[0], c.first, 1e-12);
    if (c.last > 0) EXPECT_NEAR(s[s.size() - 1], c.last, 1e-9);
    // Strictly ascending scales matter downstream: they give descending frequencies, which other
    // tests reverse into the ascending axis the squeeze requires.
    for (Eigen::Index i = 1; i < s.size(); ++i) EXPECT_GT(s[i], s[i - 1]);
}

// From n = 5 on, the counts fit 32 log2(n / 4) rounded up: n = 1000 gives 254.9, so 255, and n = 5
// gives 10.3, so 11. The last scale is 6 n / (4 pi), or 488.92 for n = 1024. Lengths of 4 or less,
// zero included, leave no room between the two ends, and get one full octave of 32 scales instead.
INSTANTIATE_TEST_SUITE_P(
    Counts, WaveletScaleCount,
    ::testing::Values(ScaleCase{0, 32, 1.909859317102744, 3.819718634205488},
                      ScaleCase{1, 32, 1.909859317102744, 3.819718634205488},
                      ScaleCase{2, 32, 1.909859317102744, 3.819718634205488},
                      ScaleCase{4, 32, 1.909859317102744, 3.819718634205488},
                      ScaleCase{8, 32, 1.909859317102744, 3.819718634205488},
                      ScaleCase{5, 11, 1.909859317102744, 2.3873241463784303},
                      ScaleCase{16, 64, 1.909859317102744, -1},
                      ScaleCase{1000, 255, 1.909859317102744, -1},
                      ScaleCase{1024, 256, 1.909859317102744, 488.92398517830},
                      ScaleCase{10000, 362, 1.909859317102744, -1}));

// With no voices to space the grid by, just its two ends remain: 6 / pi, whose frequency is
// Nyquist, and 6 n / (4 pi), whose frequency is two cycles over the signal.
TEST(WaveletScales, NonPositiveVoicesGiveTwoScales) {
    for (int voices : {0, -1, -100}) {
        const VectorXd s = tavi::compute_cwt_scales(1024, 1000.0, voices, 6.0);
        ASSERT_EQ(s.size(), 2);
        EXPECT_NEAR(s[0], 6.0 / kPi, 1e-15);
        EXPECT_NEAR(s[1], 6.0 * 1024 / (4 * kPi), 1e-12);
    }
}

// A scale s stands for the frequency omega0 fs / (2 pi s). The first scale 5 / pi gives 1000 / 2 =
// 500, and the last, 5 * 1024 / (4 pi), gives 1000 * 2 / 1024 = 1.953; omega0 cancels, so both
// wavelets cover the same frequencies.
TEST(WaveletScales, BumpGridStartsAtItsNyquistScale) {
    const VectorXd s = tavi::compute_cwt_scales(1024, 1000.0, 32, 5.0);
    EXPECT_NEAR(s[0], 5.0 / kPi, 1e-15);
    const VectorXd f = tavi::scales_to_frequencies(s, 1000.0, 5.0);
    EXPECT_NEAR(f[0], 500.0, 1e-9);
    EXPECT_NEAR(f[f.size() - 1], 1000.0 * 2 / 1024, 1e-9);
}

TEST(WaveletScales, BadOmega0IsAnError) {
    for (double w0 : {0.0, -6.0, kNan, kInf}) {
        expect_invalid([&] { tavi::compute_cwt_scales(64, 1.0, 4, w0); }, "omega0");
    }
}

TEST(WaveletScales, ToFrequencies) {
    VectorXd s(1);
    s << 6.0 / kPi;
    // Exact equality is asked here: the Nyquist scale must map to half the sample rate with no
    // rounding left over.
    EXPECT_EQ(tavi::scales_to_frequencies(s, 44100.0, 6.0)[0], 22050.0);
}

TEST(WaveletSamples, SmallGrids) {
    const double s = 1.7, dt = 0.01;
    for (WaveletType type : {WaveletType::Morlet, WaveletType::Bump}) {
        const double c = tavi::wavelet_omega0(type);
        // An empty grid is valid and gives an empty result; a negative length, checked at the end
        // of the loop, is an error.
        EXPECT_EQ(tavi::wavelet_freq(type, 0, s, dt, c).size(), 0);
        // A one-point grid has only the zero frequency, where both the wavelet and its derivative
        // are exactly zero.
        const VectorXcd one = tavi::wavelet_freq(type, 1, s, dt, c);
        ASSERT_EQ(one.size(), 1);
        EXPECT_EQ(one[0], cdouble(0.0));
        EXPECT_EQ(tavi::wavelet_freq_derivative(type, 1, s, dt, c)[0], cdouble(0.0));
        // Bin 1 of three points is w = 2 pi / 3, and this scale makes s w equal to the centre c,
        // so the sample there is the peak. Bin 2 is the negative frequency -1 and must be zero.
        const VectorXcd three = tavi::wavelet_freq(type, 3, 3.0 / kTwoPi * c, dt, c);
        EXPECT_EQ(three[0], cdouble(0.0));
        EXPECT_GT(three[1].real(), 0.0);
        EXPECT_EQ(three[2], cdouble(0.0));
        expect_invalid([&] { tavi::wavelet_freq(type, -1, s, dt, c); }, "n must be at least 0");
    }
    // n = 2: the Nyquist bin w = pi passes the mask.
    const VectorXcd two = tavi::morlet_wavelet_freq(2, s, dt, 6.0);
    const double expect = 0.7511255444649425 * std::sqrt(s * dt) * std::exp(-(s * kPi - 6) * (s * kPi - 6) / 2);
    EXPECT_NEAR(two[1].real(), expect, 1e-15);
    const VectorXcd two_d = tavi::morlet_wavelet_freq_derivative(2, s, dt, 6.0);
    // The derivative is the sample times -i w / dt. With w = pi that is an imaginary factor of -pi
    // / dt, so the real part stays exactly zero.
    EXPECT_NEAR(two_d[1].imag(), -(kPi / dt) * expect, 1e-12);
    EXPECT_EQ(two_d[1].real(), 0.0);
    // At s = w0 / pi the Nyquist bin of an even grid holds the peak.
    const VectorXcd peak = tavi::morlet_wavelet_freq(64, 6.0 / kPi, dt, 6.0);
    EXPECT_NEAR(peak[32].real(), 0.7511255444649425 * std::sqrt(6.0 / kPi * dt), 1e-15);
}

// Every sample, over scales from the smallest to far beyond the grid's
// largest, equals the formula evaluated on the whole grid: the band the
// library evaluates holds every non-zero sample.
class WaveletSamplesMatchFormula : public ::testing::TestWithParam<std::tuple<WaveletType, std::int64_t>> {};

TEST_P(WaveletSamplesMatchFormula, EveryBin) {
    const auto [type, n] = GetParam();
    const double dt = 1.0 / 250.0;
    const double c = tavi::wavelet_omega0(type);
    // At 0.3 the product s w reaches at most 0.3 pi = 0.94, below the bump's support, so its
    // samples are zero on the whole grid. At c / pi the peak sits on Nyquist for an even n. At
    // 5000 even the first positive bin of 1001 points has s w = 31.4, far above both centres.
    for (double s : {0.3, c / kPi, 2.5, 7.77, 40.0, 333.3, 5000.0}) {
        const VectorXcd psi = tavi::wavelet_freq(type, n, s, dt, c);
        const VectorXcd dpsi = tavi::wavelet_freq_derivative(type, n, s, dt, c);
        ASSERT_EQ(psi.size(), n);
        for (std::int64_t k = 0; k < n; ++k) {
            const double want = type == WaveletType::Bump ? bump_formula(n, k, s, dt, c)
                                                          : morlet_formula(n, k, s, dt, c);
            // Equality must hold to the last bit, which also pins the zeros outside the band that
            // the library evaluates. Signed zeros do not matter, since -0.0 == 0.0.
            ASSERT_EQ(psi[k].real(), want) << "s " << s << " k " << k;
            ASSERT_EQ(psi[k].imag(), 0.0);
            const std::int64_t bin = k <= n / 2 ? k : k - n;
            // Here dt is multiplied into the denominator, unlike in the formulas above, because
            // the derivative takes angular frequency per unit of time. The order of these
            // operations is part of what the exact comparison below checks.
            const double w = static_cast<double>(bin) * (kTwoPi / (dt * static_cast<double>(n)));
            ASSERT_EQ(dpsi[k].imag(), -w * want);
            ASSERT_EQ(dpsi[k].real(), 0.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Wavelet, WaveletSamplesMatchFormula,
                         ::testing::Combine(::testing::Values(WaveletType::Morlet, WaveletType::Bump),
                                            ::testing::Values<std::int64_t>(2, 7, 64, 1001)));

// The transforms sample the wavelet with an exp of their own: within two
// units in the last place of the formula's samples wherever those are normal
// numbers, and within a few of the smallest subnormal where they are not (the
// Morlet's tail down to exp(-745), the bump's edges, zero beyond its support),
// on scales from far below the grid's to far above it and on grids continued
// past Nyquist.
class TransformBandMatchesFormula : public ::testing::TestWithParam<std::tuple<WaveletType, std::int64_t>> {};

TEST_P(TransformBandMatchesFormula, WithinTwoUlps) {
    const auto [type, n] = GetParam();
    const double c = tavi::wavelet_omega0(type);
    // Distance in units in the last place: for two doubles of the same sign, neighbouring values
    // have neighbouring bit patterns read as integers, so the difference counts the doubles
    // between them. The memcpy reads the bits without breaking the aliasing rules.
    const auto ulps = [](double a, double b) {
        std::int64_t x, y;
        std::memcpy(&x, &a, sizeof x);
        std::memcpy(&y, &b, sizeof y);
        return x > y ? x - y : y - x;
    };
    std::int64_t samples = 0;
    for (int i = 0; i < 600; ++i) {
        // The scales grow by 2 percent a step from 0.05 to about 7100.
        const double scale = 0.05 * std::pow(1.02, i);
        // The last bin to evaluate: n / 2 stops at the grid's Nyquist, and n - 1 runs on as
        // positive frequencies, as the squeeze's scales past Nyquist need. For n = 8192 these are
        // 4096 and 8191.
        for (const std::int64_t top : {n / 2, n - 1}) {
            const tavi::WaveletBand fast = tavi::detail::wavelet_band_to(type, n, scale, 1.0 / 250.0, c, top);
            const tavi::WaveletBand exact = tavi::detail::wavelet_band_to(type, n, scale, 1.0 / 250.0, c, top, true);
            // Both bands must begin at the same bin and have the same length, or index j would
            // compare samples of different frequencies.
            ASSERT_EQ(fast.first, exact.first);
            ASSERT_EQ(fast.values.size(), exact.values.size());
            for (Eigen::Index j = 0; j < exact.values.size(); ++j) {
                const double want = exact.values[j];
                const double got = fast.values[j];
                if (std::abs(want) >= std::numeric_limits<double>::min()) {
                    ASSERT_LE(ulps(got, want), 2) << scale << " " << j;
                } else {
                    ASSERT_LE(std::abs(got - want), 4 * std::numeric_limits<double>::denorm_min()) << scale << " " << j;
                }
                ++samples;
            }
        }
    }
    // Bands can be empty at extreme scales, so this guards against the loops passing because they
    // compared almost nothing.
    EXPECT_GT(samples, 1000);
}

INSTANTIATE_TEST_SUITE_P(Wavelet, TransformBandMatchesFormula,
                         ::testing::Combine(::testing::Values(WaveletType::Morlet, WaveletType::Bump),
                                            ::testing::Values<std::int64_t>(7, 1001, 8192)));

TEST(WaveletSamples, NamedFunctionsAreTheGenericOnes) {
    EXPECT_EQ(tavi::morlet_wavelet_freq(100, 3.0, 0.1, 6.0),
              tavi::wavelet_freq(WaveletType::Morlet, 100, 3.0, 0.1, 6.0));
    EXPECT_EQ(tavi::bump_wavelet_freq(100, 3.0, 0.1, 5.0),
              tavi::wavelet_freq(WaveletType::Bump, 100, 3.0, 0.1, 5.0));
    EXPECT_EQ(tavi::bump_wavelet_freq_derivative(100, 3.0, 0.1, 5.0),
              tavi::wavelet_freq_derivative(WaveletType::Bump, 100, 3.0, 0.1, 5.0));
}

TEST(WaveletSamples, NegativeScaleGivesNaNOnPositiveBins) {
    // The amplitude takes the square root of dt * s, which is NaN for a negative scale. Bins 1 to
    // 4 of 8 are positive frequencies and show it; bins 0 and 5 to 7 are zeroed before the
    // amplitude counts.
    const VectorXcd psi = tavi::morlet_wavelet_freq(8, -2.0, 0.1, 6.0);
    EXPECT_EQ(psi[0], cdouble(0.0));
    for (int k = 1; k <= 4; ++k) EXPECT_TRUE(std::isnan(psi[k].real()));
    for (int k = 5; k < 8; ++k) EXPECT_EQ(psi[k], cdouble(0.0));
}

TEST(WaveletResponse, IntegralsAndConstants) {
    const double inf = kInf;
    // Reference values from adaptive quadrature of u^(-1/2) psi(u).
    EXPECT_NEAR(tavi::wavelet_response_integral(WaveletType::Morlet, 6.0, 0, inf), 0.7772083368107412, 1e-13);
    const double bump = tavi::wavelet_response_integral(WaveletType::Bump, 5.0, 0, inf);
    EXPECT_NEAR(bump, 0.5410350356134715, 1e-13);
    // The bump's constant follows from its integral as 2 sqrt(2 pi) / integral. The Morlet's,
    // next, is pinned to its own literal instead: the same ratio would give about 6.4503, not
    // 6.4431, so one cannot be swapped for the other.
    EXPECT_NEAR(tavi::iwsst_constant(WaveletType::Bump), 2 * std::sqrt(2 * kPi) / bump, 1e-12);
    EXPECT_EQ(tavi::iwsst_constant(WaveletType::Morlet), 6.443113462726379);
    // Additive over a split, zero over an empty or reversed range.
    for (WaveletType type : {WaveletType::Morlet, WaveletType::Bump}) {
        const double c = tavi::wavelet_omega0(type);
        const double whole = tavi::wavelet_response_integral(type, c, 0, inf);
        // The split at c + 0.3 falls inside both wavelets' bulk and off their centre, so each part
        // carries a real share of the integral.
        const double parts = tavi::wavelet_response_integral(type, c, 0, c + 0.3) +
                             tavi::wavelet_response_integral(type, c, c + 0.3, inf);
        EXPECT_NEAR(parts, whole, 1e-13);
        EXPECT_EQ(tavi::wavelet_response_integral(type, c, 3.0, 3.0), 0.0);
        EXPECT_EQ(tavi::wavelet_response_integral(type, c, 4.0, 3.0), 0.0);
    }
}

// The cumulative form that the inverse's weights use agrees with the
// integral from 0, over the whole support and beyond it on both sides.
TEST(WaveletResponse, BelowMatchesTheIntegralFromZero) {
    for (WaveletType type : {WaveletType::Morlet, WaveletType::Bump}) {
        const double c = tavi::wavelet_omega0(type);
        const tavi::detail::ResponseBelow below(type, c);
        const double whole = tavi::wavelet_response_integral(type, c, 0, kInf);
        // The argument runs from minus to plus infinity: nothing lies below zero or a negative
        // number, and infinity gives the whole integral.
        EXPECT_NEAR(below(kInf), whole, 1e-15);
        EXPECT_EQ(below(0.0), 0.0);
        EXPECT_EQ(below(-1.0), 0.0);
        for (int i = 0; i <= 1000; ++i) {
            // Steps of about 0.02 from 0 to c + 14, which is 20 for the Morlet and 19 for the
            // bump, so the points cover the rise of the integral and a long stretch where it no
            // longer grows.
            const double x = (c + 14.0) * i / 1000.0;
            EXPECT_NEAR(below(x), tavi::wavelet_response_integral(type, c, 0, x), 2e-13 * whole) << x;
        }
    }
}

// ---------------------------------------------------------------------- CWT

class CwtOfCosine : public ::testing::TestWithParam<std::tuple<WaveletType, int>> {};

// A cosine at bin m gives |cwt(i, t)| = psi_i[m] / 2 in every row and the
// derivative i 2 pi f cwt.
TEST_P(CwtOfCosine, ClosedForm) {
    const auto [type, m] = GetParam();
    const std::int64_t n = 256;
    const double fs = 100.0;
    const tavi::Cwt cwt(type, 8);
    // m / n cycles per sample keeps the tone on a single bin. For m = 17 the frequency is 17 * 100
    // / 256 = 6.640625.
    const tavi::CwtResult r = cwt.compute(tone(n, static_cast<double>(m) / n), fs);
    ASSERT_EQ(r.cwt.cols(), n);
    const double f = m * fs / n;
    double peak = 0.0;
    for (Eigen::Index i = 0; i < r.cwt.rows(); ++i) {
        // The grid's scales are in samples, while the sample spacing 1 / fs goes in as dt and
        // enters the amplitude only.
        const double half = 0.5 * tavi::wavelet_freq(type, n, r.scales[i], 1.0 / fs, cwt.omega0)[m].real();
        peak = std::max(peak, half);
        for (Eigen::Index t = 0; t < n; ++t) {
            ASSERT_NEAR(std::abs(r.cwt(i, t)), half, 1e-13) << i << " " << t;
            const cdouble want = cdouble(0.0, kTwoPi * f) * r.cwt(i, t);
            // The bound grows with the expected value, since the derivative is larger than the
            // transform by 2 pi f; the added 1 keeps it usable in rows where the tone has almost
            // vanished.
            ASSERT_NEAR(std::abs(r.cwt_derivative(i, t) - want), 0.0, 1e-11 * (1 + std::abs(want)));
        }
    }
    EXPECT_GT(peak, 0.01);  // the tone is seen by some row
}

INSTANTIATE_TEST_SUITE_P(Cwt, CwtOfCosine,
                         ::testing::Combine(::testing::Values(WaveletType::Morlet, WaveletType::Bump),
                                            ::testing::Values(3, 17, 60, 127)));

// The DFT puts the whole of (-1)^t into bin n / 2, with no mirror bin to share it. Expecting half
// the wavelet's sample therefore means that the transform gives this bin half weight; without that
// the rows would come out twice as large.
TEST(CwtOfCosine, NyquistSignalCountsOnce) {
    // (-1)^t is one frequency: half of the Nyquist sample, like any cosine.
    const std::int64_t n = 64;
    VectorXd x(n);
    for (std::int64_t t = 0; t < n; ++t) x[t] = t % 2 == 0 ? 1.0 : -1.0;
    const tavi::CwtResult r = tavi::Cwt(WaveletType::Morlet, 4).compute(x, 1.0);
    for (Eigen::Index i = 0; i < r.cwt.rows(); ++i) {
        const double half = 0.5 * tavi::morlet_wavelet_freq(n, r.scales[i], 1.0, 6.0)[n / 2].real();
        for (Eigen::Index t = 0; t < n; ++t) ASSERT_NEAR(std::abs(r.cwt(i, t)), half, 1e-13);
    }
}

TEST(Cwt, AxesAndShapes) {
    const tavi::Cwt cwt(WaveletType::Morlet, 32);
    EXPECT_EQ(cwt.omega0, 6.0);
    EXPECT_EQ(tavi::Cwt(WaveletType::Bump, 32).omega0, 5.0);
    const tavi::CwtResult r = cwt.compute(noise(1024, 1), 1000.0);
    EXPECT_EQ(r.cwt.rows(), 256);
    EXPECT_EQ(r.cwt_derivative.rows(), 256);
    // Row 0 has the smallest scale and so the highest frequency. The CWT's frequencies descend,
    // unlike the WSST's axis, which is their reverse.
    EXPECT_NEAR(r.frequencies[0], 500.0, 1e-9);
    EXPECT_NEAR(r.frequencies[255], 1000.0 / 512, 1e-9);
    EXPECT_EQ(r.times[0], 0.0);
    EXPECT_EQ(r.times[1023], 1023.0 / 1000.0);
    EXPECT_NEAR(r.times[500], 0.5, 1e-15);

    // One sample holds only the zero frequency, where the wavelet is exactly zero, so the
    // coefficients are exact zeros. The constant of 100 samples below is allowed rounding left by
    // its FFT.
    const tavi::CwtResult one = cwt.compute(VectorXd::Constant(1, 3.0), 10.0);
    EXPECT_EQ(one.cwt.rows(), 32);
    EXPECT_EQ(one.cwt.cols(), 1);
    EXPECT_TRUE(one.cwt.isZero(0.0));
    EXPECT_EQ(one.times[0], 0.0);

    const tavi::CwtResult constant = cwt.compute(VectorXd::Constant(100, 2.5), 10.0);
    EXPECT_LT(constant.cwt.cwiseAbs().maxCoeff(), 1e-13);

    // An explicitly passed empty list of scales means no rows, not the default grid; the columns
    // and times still follow the signal.
    const tavi::CwtResult none = cwt.compute(noise(50, 2), 10.0, VectorXd(0));
    EXPECT_EQ(none.cwt.rows(), 0);
    EXPECT_EQ(none.cwt.cols(), 50);
    EXPECT_EQ(none.times.size(), 50);

    // An empty signal still gets a frequency axis: the grid for n = 0 is the one octave of 32
    // scales, with no columns.
    const tavi::CwtResult empty = cwt.compute(VectorXd(0), 10.0);
    EXPECT_EQ(empty.cwt.cols(), 0);
    EXPECT_EQ(empty.cwt.rows(), 32);
    EXPECT_EQ(empty.frequencies.size(), 32);
    EXPECT_EQ(empty.times.size(), 0);
}

TEST(Cwt, BadArguments) {
    const tavi::Cwt cwt(WaveletType::Morlet, 4);
    const VectorXd x = noise(32, 3);
    for (double fs : {0.0, -1.0, kNan, kInf}) {
        expect_invalid([&] { cwt.compute(x, fs); }, "sample_rate must be finite and positive");
    }
    for (double s : {0.0, -2.0, kNan, kInf}) {
        VectorXd scales(2);
        // The first scale is valid, so the message has to name the index of the bad entry and not
        // just the list.
        scales << 2.0, s;
        expect_invalid([&] { cwt.compute(x, 1.0, scales); }, "scales[1]");
    }
}

// Each coefficient must come out the same bit for bit however the scales are shared among threads,
// for the CWT, its derivative and the squeezed spectrum.
TEST(Cwt, ThreadCountDoesNotChangeResults) {
    const VectorXd x = noise(500, 4);
    // The thread count set below outlasts this test, so the old value is kept and restored before
    // the comparisons.
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    const tavi::CwtResult one = tavi::Cwt(WaveletType::Bump, 16).compute(x, 8.0);
    const tavi::WsstResult w_one = tavi::wsst(x, 8.0, WaveletType::Morlet, 16, 1e-6);
    omp_set_num_threads(3);
    const tavi::CwtResult three = tavi::Cwt(WaveletType::Bump, 16).compute(x, 8.0);
    const tavi::WsstResult w_three = tavi::wsst(x, 8.0, WaveletType::Morlet, 16, 1e-6);
    omp_set_num_threads(before);
    EXPECT_EQ(one.cwt, three.cwt);
    EXPECT_EQ(one.cwt_derivative, three.cwt_derivative);
    EXPECT_EQ(w_one.spectrum, w_three.spectrum);
}

// ------------------------------------------------------------------- WSST

TEST(WsstSqueeze, BinningRules) {
    VectorXd bins(3);
    bins << 1.0, 2.0, 4.0;
    // One column per estimate, a single coefficient of value 1 + column.
    const std::vector<std::pair<double, Eigen::Index>> cases = {
        {0.5, 0}, {1.0, 0}, {-3.0, 0}, {kNan, 0}, {1.4, 0}, {1.5, 1}, {1.6, 1},
        {2.9, 1}, {3.0, 2}, {3.1, 2}, {4.0, 2},   {1e9, 2}, {kInf, 2}};
    const Eigen::Index T = static_cast<Eigen::Index>(cases.size());
    MatrixXcd w(1, T);
    MatrixXd phase(1, T);
    for (Eigen::Index t = 0; t < T; ++t) {
        // Each column gets its own value, so a coefficient written to the wrong column would show
        // as well as one in the wrong row.
        w(0, t) = cdouble(1.0 + t, 0.5);
        phase(0, t) = cases[t].first;
    }
    const MatrixXcd s = tavi::wsst_synchrosqueeze(w, phase, bins, 0.0);
    for (Eigen::Index t = 0; t < T; ++t) {
        for (Eigen::Index k = 0; k < 3; ++k) {
            EXPECT_EQ(s(k, t), k == cases[t].second ? w(0, t) : cdouble(0.0)) << "estimate " << cases[t].first;
        }
    }
}

TEST(WsstSqueeze, ThresholdIsStrictAndSumsAscend) {
    VectorXd bins(2);
    bins << 10.0, 20.0;
    MatrixXcd w(3, 1);
    w << cdouble(3.0, 4.0), cdouble(0.0, 0.0), cdouble(1e-3, 0.0);  // |w| = 5, 0, 1e-3
    MatrixXd phase = MatrixXd::Constant(3, 1, 19.0);
    // A threshold of 5 equals |3 + 4i|, and only magnitudes strictly above it are squeezed, so
    // nothing is left.
    MatrixXcd s = tavi::wsst_synchrosqueeze(w, phase, bins, 5.0);
    EXPECT_TRUE(s.isZero(0.0));
    s = tavi::wsst_synchrosqueeze(w, phase, bins, 0.0);
    // The estimate 19 is nearer to 20 than to 10, so the coefficients meet in bin 1. The zero
    // coefficient fails even a threshold of 0, and the other two must add up to exactly 3.001 +
    // 4i, in row order.
    EXPECT_EQ(s(1, 0), w(0, 0) + w(2, 0));
    EXPECT_EQ(s(0, 0), cdouble(0.0));
    // A one-entry axis takes every squeezed cell.
    VectorXd one(1);
    one << 7.0;
    s = tavi::wsst_synchrosqueeze(w, phase, one, 0.0);
    EXPECT_EQ(s(0, 0), w(0, 0) + w(2, 0));
}

// The table-driven search gives the bin of a plain nearest-bin scan, on log
// axes like the transform's and on axes with repeated entries; the estimates
// include every bin, every midpoint between neighbours and the doubles a few
// steps around each, where the table's cells that hold an edge between two
// bins split.
TEST(WsstSqueeze, MatchesNearestBinScan) {
    std::mt19937 gen(7);
    std::vector<VectorXd> axes;
    for (const int voices : {12, 24, 32}) {
        // Ascending scales give descending frequencies, and the squeeze wants its axis ascending,
        // hence the reverse. The result is copied into a VectorXd within this statement, while the
        // temporary it views still exists.
        axes.push_back(
            tavi::scales_to_frequencies(tavi::compute_cwt_scales(4096, 1000.0, voices, 6.0), 1000.0, 6.0).reverse());
    }
    VectorXd repeated(6);
    repeated << 0.5, 0.5, 1.0, 3.0, 3.0, 3.5;
    axes.push_back(repeated);
    VectorXd mixed(4);
    // A negative entry, a zero and one barely above zero: these have no usable logarithm or even
    // spacing, so the search has to cope with gaps from 1e-300 up to about 5.
    mixed << -2.0, 0.0, 1e-300, 5.0;
    axes.push_back(mixed);
    for (const VectorXd& bins : axes) {
        const Eigen::Index F = bins.size();
        std::vector<double> estimates;
        // The range reaches 1 beyond each end, so some estimates fall off the axis on both sides.
        std::uniform_real_distribution<double> uniform(bins[0] - 1.0, bins[F - 1] + 1.0);
        for (int j = 0; j < 4000; ++j) estimates.push_back(uniform(gen));
        // Adds the centre and the four doubles on each side of it, nine estimates in all, since an
        // error in where two bins meet may be only one rounding step wide.
        const auto around = [&](double centre) {
            double up = centre;
            double down = centre;
            estimates.push_back(centre);
            for (int step = 0; step < 4; ++step) {
                up = std::nextafter(up, kInf);
                down = std::nextafter(down, -kInf);
                estimates.push_back(up);
                estimates.push_back(down);
            }
        };
        for (Eigen::Index k = 0; k < F; ++k) {
            around(bins[k]);
            if (k > 0) around(0.5 * (bins[k] + bins[k - 1]));
        }
        const Eigen::Index T = static_cast<Eigen::Index>(estimates.size());
        MatrixXcd w = MatrixXcd::Ones(1, T);
        MatrixXd phase(1, T);
        for (Eigen::Index t = 0; t < T; ++t) phase(0, t) = estimates[t];
        const MatrixXcd s = tavi::wsst_synchrosqueeze(w, phase, bins, 0.0);
        for (Eigen::Index t = 0; t < T; ++t) {
            const double e = estimates[t];
            // smallest k with bins[k] >= e, then the lower neighbour if strictly nearer
            Eigen::Index want = 0;
            if (e >= bins[F - 1]) {
                want = F - 1;
            } else if (e > bins[0]) {
                while (bins[want] < e) ++want;
                if (bins[want] - e > e - bins[want - 1]) --want;
            }
            // Each column holds one coefficient of value 1, so finding it in the expected row
            // shows that the search chose that bin.
            ASSERT_EQ(s(want, t), cdouble(1.0)) << "estimate " << e;
        }
    }
}

// The weighted squeeze's factor of an estimate e in bin k, N(e) / q_k, is
// held as a cubic per bin. N(e) is the reciprocal of the tone's gain, a sum
// over the squeezed scales, so on a fine grid of estimates over the whole
// axis the cubic times that sum, computed here directly, stays at its value
// at the bin's centre (it is 1 / (gain constant q_k)), and a bin whose factor
// is a constant has a cubic that returns it bit for bit. The Morlet's sum is
// smooth across a bin; the bump's ripples with the grid's period, one bin.
// In the middle of the axis the bump's factor is a constant where the ripple
// is small (32 voices: 5.3e-4 peak to peak, 4.4e-4 from the centre's value
// measured here) and the shared cubic, which follows the ripple in part,
// where it is not (measured 1.4e-3 at 20 voices, 8e-3 at 12, near Nyquist);
// the bounds leave some margin.
class WeightedSqueezeCubics
    : public ::testing::TestWithParam<std::tuple<WaveletType, int, int, double, bool>> {};

TEST_P(WeightedSqueezeCubics, FollowTheTonesGain) {
    const auto [type, n, voices, bound, run_is_flat] = GetParam();
    const double c = tavi::wavelet_omega0(type);
    const VectorXd grid = tavi::compute_cwt_scales(n, 1000.0, voices, c);
    const VectorXd bins = tavi::scales_to_frequencies(grid, 1000.0, c).reverse();
    const Eigen::Index count = bins.size();
    const VectorXd all = tavi::detail::squeeze_scales(grid, type);
    const VectorXd nominal = tavi::scales_to_frequencies(all, 1000.0, c);
    const tavi::detail::SqueezeWeights weights(bins, all.size() - count, 0, count - 1, type);
    const auto factors = weights.bin_factors();
    // sum over the scales i of row(i) / sqrt(f_i) psi(c e / f_i): the
    // grid's scales once, those past Nyquist times their spacing
    const auto gain = [&](double e) {
        double sum = 0.0;
        for (Eigen::Index i = 0; i < all.size(); ++i) {
            sum += weights.row(i) / std::sqrt(nominal[i]) * tavi::detail::mother_wavelet(type, c * e / nominal[i], c);
        }
        return sum;
    };
    const tavi::detail::BinLocator locate(bins);
    const int steps = 20000;
    double worst = 0.0;
    int flat = 0;
    for (int s = 0; s <= steps; ++s) {
        const double e = bins[0] * std::pow(bins[count - 1] / bins[0], static_cast<double>(s) / steps);
        const Eigen::Index k = locate(e);
        const double factor = weights.bin(k, e);
        ASSERT_GT(factor, 0.0) << e;
        const double centre = weights.bin(k, bins[k]) * gain(bins[k]);
        worst = std::max(worst, std::abs(factor * gain(e) / centre - 1.0));
        const tavi::detail::SqueezeWeights::Cubic& cubic = factors.cubic[k];
        if (!std::isnan(factors.flat[k])) {
            ++flat;
            const double x = e * factors.pair[k].scale - factors.offset;
            ASSERT_EQ(factors.pair[k].after * (((cubic.p[3] * x + cubic.p[2]) * x + cubic.p[1]) * x + cubic.p[0]),
                      factors.flat[k])
                << e;
        }
    }
    EXPECT_LT(worst, bound);
    if (type == WaveletType::Morlet) EXPECT_GT(flat, 0);
    // The middle of the axis shares one shape of factor, which spares the
    // squeeze the cubics' fetches there (its accuracy is that checked above).
    const auto run = weights.shared_run();
    EXPECT_GT(run.last - run.first, count / 2);
    EXPECT_EQ(run.flat, run_is_flat);
}

INSTANTIATE_TEST_SUITE_P(
    BothWavelets, WeightedSqueezeCubics,
    ::testing::Values(std::make_tuple(WaveletType::Morlet, 2048, 32, 1e-6, true),
                      std::make_tuple(WaveletType::Morlet, 16384, 32, 1e-6, true),
                      std::make_tuple(WaveletType::Morlet, 2048, 12, 4e-5, true),
                      std::make_tuple(WaveletType::Morlet, 16384, 12, 4e-5, true),
                      std::make_tuple(WaveletType::Bump, 2048, 32, 6e-4, true),
                      std::make_tuple(WaveletType::Bump, 16384, 32, 6e-4, true),
                      std::make_tuple(WaveletType::Bump, 2048, 20, 2e-3, false),
                      std::make_tuple(WaveletType::Bump, 16384, 20, 2e-3, false),
                      std::make_tuple(WaveletType::Bump, 2048, 12, 1.2e-2, false),
                      std::make_tuple(WaveletType::Bump, 16384, 12, 1.2e-2, false)));

// Calls with the same axis, rows and wavelet share one set of weights; any
// other argument gets its own, and calls from several threads at once agree
// with a lone call bit for bit.
TEST(WeightedSqueezeShared, SameArgumentsShareTheirWeights) {
    const double c = tavi::wavelet_omega0(WaveletType::Bump);
    const VectorXd grid = tavi::compute_cwt_scales(1024, 1000.0, 16, c);
    const VectorXd bins = tavi::scales_to_frequencies(grid, 1000.0, c).reverse();
    const Eigen::Index count = bins.size();
    const Eigen::Index extra = tavi::detail::squeeze_scales(grid, WaveletType::Bump).size() - count;
    const auto shared = [&](Eigen::Index first, WaveletType type) {
        return tavi::detail::shared_squeeze_weights(bins, extra, first, count - 1, type);
    };
    const auto a = shared(0, WaveletType::Bump);
    EXPECT_EQ(shared(0, WaveletType::Bump), a);
    // The first row and the wavelet are each changed alone, so each has to be part of what the
    // weights are looked up by. The first request is then repeated, to show that the two in
    // between did not displace its weights.
    EXPECT_NE(shared(1, WaveletType::Bump), a);
    EXPECT_NE(shared(0, WaveletType::Morlet), a);
    EXPECT_EQ(shared(0, WaveletType::Bump), a);

    std::mt19937 gen(3);
    std::normal_distribution<double> normal;
    VectorXd x(1500);
    for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = normal(gen);
    tavi::WsstOptions options;
    options.preserve_inverse = true;
    std::vector<MatrixXcd> results(4);  // the threads build the weights, the lone call finds them
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value, because the loop changes it while the thread runs. Each
        // thread writes only its own slot of a vector sized beforehand, so no lock is needed.
        threads.emplace_back([&, i] {
            results[i] = tavi::wsst(x, 1000.0, WaveletType::Morlet, 16, 1e-6, options).spectrum;
        });
    }
    // The results may be read only after the joins, and the lone call then runs with no other
    // thread active.
    for (std::thread& t : threads) t.join();
    const MatrixXcd alone = tavi::wsst(x, 1000.0, WaveletType::Morlet, 16, 1e-6, options).spectrum;
    for (const MatrixXcd& r : results) EXPECT_TRUE(r == alone);
}

TEST(WsstSqueeze, BadArguments) {
    MatrixXcd w = MatrixXcd::Ones(2, 3);
    MatrixXd phase = MatrixXd::Ones(2, 3);
    VectorXd bins(2);
    bins << 1.0, 2.0;
    expect_invalid([&] { tavi::wsst_synchrosqueeze(w, phase, VectorXd(0), 0.0); }, "frequencies must not be empty");
    // Ascending order is required, though equal neighbours are allowed here, unlike in the
    // inverse, which wants a strictly ascending axis.
    VectorXd down(2);
    down << 2.0, 1.0;
    expect_invalid([&] { tavi::wsst_synchrosqueeze(w, phase, down, 0.0); }, "frequencies[1] = 1");
    VectorXd nan_bins(2);
    nan_bins << 1.0, kNan;
    expect_invalid([&] { tavi::wsst_synchrosqueeze(w, phase, nan_bins, 0.0); }, "frequencies[1] = nan");
    expect_invalid([&] { tavi::wsst_synchrosqueeze(w, MatrixXd::Ones(3, 3), bins, 0.0); }, "phase_transform is 3 x 3");
    for (double tau : {-1.0, kNan}) {
        expect_invalid([&] { tavi::wsst_synchrosqueeze(w, phase, bins, tau); }, "threshold must be non-negative");
    }
}

TEST(WsstPhase, FallbackAndEstimate) {
    tavi::CwtResult r;
    r.cwt.resize(2, 2);
    r.cwt_derivative.resize(2, 2);
    r.frequencies.resize(2);
    r.frequencies << 30.0, 15.0;
    // The matrices fill row by row, so the first two values belong to the 30 Hz row. The estimate
    // is Im(conj(w) d) / (2 pi |w|^2): for w = 1 and d = 2 pi 12 i it is 12. For w = 2i and d = 7
    // the product is -14i, so the estimate is negative and becomes 0.
    r.cwt << cdouble(1.0, 0.0), cdouble(0.5, 0.0), cdouble(0.0, 2.0), cdouble(0.0, 0.0);
    // d = i 2 pi f w gives f; Im(conj(w) d) < 0 gives a negative estimate,
    // clamped to 0; cells at or below the threshold take the row's frequency.
    r.cwt_derivative << cdouble(0.0, kTwoPi * 12.0), cdouble(1e9, 1e9), cdouble(7.0, 0.0),
        cdouble(5.0, 5.0);
    const MatrixXd p = tavi::compute_wsst_phase_transform(r, 100.0, 0.5);
    EXPECT_NEAR(p(0, 0), 12.0, 1e-12);
    EXPECT_EQ(p(0, 1), 30.0);  // |w| = threshold: fallback
    // The coefficient is zero here, so taking the row's frequency also avoids a division by zero.
    EXPECT_EQ(p(1, 1), 15.0);
    EXPECT_EQ(p(1, 0), 0.0);
    expect_invalid([&] { tavi::compute_wsst_phase_transform(r, 0.0, 0.5); }, "sample_rate");
    expect_invalid([&] { tavi::compute_wsst_phase_transform(r, 1.0, kNan); }, "threshold must be non-negative, got nan");
    tavi::CwtResult bad = r;
    bad.frequencies.resize(3);
    expect_invalid([&] { tavi::compute_wsst_phase_transform(bad, 1.0, 0.5); }, "frequencies has 3 entries");
    // Start again from the good result, so that only the derivative's shape is wrong and the
    // message can come from no other check.
    bad = r;
    bad.cwt_derivative.resize(2, 3);
    expect_invalid([&] { tavi::compute_wsst_phase_transform(bad, 1.0, 0.5); }, "cwt_derivative is 2 x 3");
}

class WsstStepByStep : public ::testing::TestWithParam<std::tuple<WaveletType, double>> {};

// The fused driver equals the three steps in sequence, for any block size and
// thread count, and every column of its spectrum sums to the coefficients
// above the threshold.
TEST_P(WsstStepByStep, SameAsTheSteps) {
    const auto [type, threshold] = GetParam();
    const double fs = 200.0;
    // Two tones and weak noise over an odd length, so that a threshold such as 0.05 splits the
    // coefficients instead of passing or dropping them as one.
    VectorXd x = tone(777, 0.11) + 0.5 * tone(777, 0.031, 0.4) + 0.1 * noise(777, 5);
    const tavi::CwtResult c = tavi::Cwt(type, 12).compute(x, fs);
    const MatrixXd phase = tavi::compute_wsst_phase_transform(c, fs, threshold);
    const VectorXd bins = c.frequencies.reverse();
    // The same threshold goes to the phase step and to the squeeze. The phase step uses it to
    // choose the fallback frequency, and the squeeze to leave those same cells out.
    const MatrixXcd steps = tavi::wsst_synchrosqueeze(c.cwt, phase, bins, threshold);
    const double scale = steps.cwiseAbs().maxCoeff();
    const int before = omp_get_max_threads();
    for (int threads : {1, 2, 3}) {
        omp_set_num_threads(threads);
        // 0 bytes: one scale per thread per block; 100 kB: a few blocks.
        for (std::size_t bytes : {std::size_t{0}, std::size_t{100000}, tavi::kWsstBlockBytes}) {
            const tavi::WsstResult fused = tavi::wsst(x, fs, type, 12, threshold, bytes);
            ASSERT_EQ(fused.frequencies, bins);
            ASSERT_EQ(fused.times, c.times);
            ASSERT_EQ(fused.spectrum.rows(), steps.rows());
            ASSERT_EQ(fused.spectrum.cols(), steps.cols());
            // The axes must match exactly, but the spectrum only to 1e-12 of its largest entry, as
            // the fused driver need not round as the separate steps do.
            EXPECT_LE((fused.spectrum - steps).cwiseAbs().maxCoeff(), 1e-12 * scale)
                << threads << " threads, " << bytes << " bytes";
        }
    }
    omp_set_num_threads(before);
    const tavi::WsstResult fused = tavi::wsst(x, fs, type, 12, threshold);
    for (Eigen::Index t = 0; t < x.size(); ++t) {
        cdouble sum = 0.0;
        for (Eigen::Index s = 0; s < c.cwt.rows(); ++s) {
            // Squeezing moves a coefficient to another row of the same column and never to another
            // time, so the column's sum is kept. The strict comparison has to match the squeeze's,
            // or cells at the threshold would be counted on one side only.
            if (std::abs(c.cwt(s, t)) > threshold) sum += c.cwt(s, t);
        }
        ASSERT_NEAR(std::abs(fused.spectrum.col(t).sum() - sum), 0.0, 1e-12 * (1 + std::abs(sum)));
    }
}

INSTANTIATE_TEST_SUITE_P(Wsst, WsstStepByStep,
                         ::testing::Combine(::testing::Values(WaveletType::Morlet, WaveletType::Bump),
                                            ::testing::Values(0.0, 1e-6, 0.05)));

TEST(Wsst, EmptyAndBadInput) {
    const tavi::WsstResult empty = tavi::wsst(VectorXd(0), 100.0, WaveletType::Morlet, 8, 1e-6);
    // No samples still give one octave of scales, here 8 rows for 8 voices.
    EXPECT_EQ(empty.spectrum.rows(), 8);
    EXPECT_EQ(empty.spectrum.cols(), 0);
    EXPECT_EQ(empty.frequencies.size(), 8);
    EXPECT_EQ(empty.times.size(), 0);
    const VectorXd x = noise(64, 6);
    for (double fs : {0.0, -5.0, kNan, kInf}) {
        expect_invalid([&] { tavi::wsst(x, fs, WaveletType::Morlet, 8, 1e-6); }, "wsst: sample_rate must be finite and positive");
    }
    for (double tau : {-1e-9, kNan}) {
        expect_invalid([&] { tavi::wsst(x, 10.0, WaveletType::Bump, 8, tau); }, "wsst: threshold must be non-negative");
    }
    // An infinite threshold squeezes nothing.
    EXPECT_TRUE(tavi::wsst(x, 10.0, WaveletType::Morlet, 8, kInf).spectrum.isZero(0.0));
}

// -------------------------------------------------------------------- IWSST

TEST(Iwsst, DegenerateShapes) {
    VectorXd f1(1);
    f1 << 10.0;
    MatrixXcd one(1, 3);
    one << cdouble(1.0, 9.0), cdouble(-2.0, 1.0), cdouble(3.0, 0.0);
    // With a single frequency there is no spacing to weight by, and the real part comes back as it
    // is. A band includes its ends, so 5 to 10 keeps the row at 10, while 10.5 to 20 misses it and
    // gives zeros.
    EXPECT_EQ(tavi::iwsst(one, f1), Eigen::Vector3d(1.0, -2.0, 3.0));
    EXPECT_EQ(tavi::iwsst(one, f1, {5.0, 10.0}), Eigen::Vector3d(1.0, -2.0, 3.0));
    EXPECT_EQ(tavi::iwsst(one, f1, {10.5, 20.0}), Eigen::Vector3d::Zero());
    // The output length follows the columns: no rows give four zeros, and no columns give an empty
    // signal.
    EXPECT_EQ(tavi::iwsst(MatrixXcd(0, 4), VectorXd(0)), VectorXd::Zero(4));
    EXPECT_EQ(tavi::iwsst(MatrixXcd(0, 4), VectorXd(0), {0.0, 1.0}), VectorXd::Zero(4));
    VectorXd f3(3);
    f3 << 1.0, 2.0, 3.0;
    EXPECT_EQ(tavi::iwsst(MatrixXcd(3, 0), f3).size(), 0);
    EXPECT_EQ(tavi::iwsst(MatrixXcd(3, 0), f3, {1.0, 2.0}).size(), 0);
}

TEST(Iwsst, BadFrequencies) {
    MatrixXcd s = MatrixXcd::Ones(3, 4);
    VectorXd two(2);
    two << 1.0, 2.0;
    expect_invalid([&] { tavi::iwsst(s, two); }, "frequencies has 2 entries but spectrum has 3 rows");
    expect_invalid([&] { tavi::iwsst(s, two, {0.0, 5.0}); }, "frequencies has 2 entries");
    // Frequencies must be finite, positive and strictly ascending, and the message names the
    // offending index. Each axis is tried with and without a band, since both calls have to check
    // it.
    const std::vector<std::pair<Eigen::Vector3d, std::string>> bad = {
        {{0.0, 1.0, 2.0}, "frequencies[0] = 0"},
        {{-1.0, 1.0, 2.0}, "frequencies[0] = -1"},
        {{1.0, 2.0, kInf}, "frequencies[2] = inf"},
        {{1.0, kNan, 2.0}, "frequencies[1] = nan"},
        {{1.0, 2.0, 2.0}, "strictly ascending, but frequencies[2] = 2 follows frequencies[1] = 2"},
        {{3.0, 2.0, 1.0}, "strictly ascending"}};
    for (const auto& entry : bad) {
        const Eigen::Vector3d& f = entry.first;
        expect_invalid([&] { tavi::iwsst(s, f); }, entry.second);
        expect_invalid([&] { tavi::iwsst(s, f, {0.0, 5.0}); }, entry.second);
    }
    Eigen::Vector3d good(1.0, 2.0, 3.0);
    expect_invalid([&] { tavi::iwsst(s, good, {kNan, 5.0}); }, "freqrange must hold two numbers");
}

TEST(Iwsst, BandsOfTheWhole) {
    const double fs = 500.0;
    const VectorXd x = tone(1500, 0.08) + tone(1500, 0.3, 1.0);
    for (WaveletType type : {WaveletType::Morlet, WaveletType::Bump}) {
        tavi::WsstResult r = tavi::wsst(x, fs, type, 16, 1e-6);
        const VectorXd& f = r.frequencies;
        const Eigen::Index R = f.size();
        const VectorXd whole = tavi::iwsst(r, type);
        // A band from the first to the last frequency, or one without limits, must take the same
        // path through the sums as no band at all, as exact equality is asked.
        EXPECT_EQ(tavi::iwsst(r.spectrum, f, {f[0], f[R - 1]}, type), whole);
        EXPECT_EQ(tavi::iwsst(r.spectrum, f, {-kInf, kInf}, type), whole);
        for (const std::pair<double, double> empty :
             {std::make_pair(0.5 * (f[3] + f[4]), 0.6 * (f[3] + f[4]) / 1.2), std::make_pair(0.0, 0.5 * f[0]),
              std::make_pair(2 * f[R - 1], 3 * f[R - 1])}) {
            EXPECT_TRUE(tavi::iwsst(r.spectrum, f, empty, type).isZero(0.0));
        }
        EXPECT_THROW(tavi::iwsst(r.spectrum, f, {f[10], f[5]}, type), std::invalid_argument);
        // The low band ends at row split - 1 and the high one starts at row split, so each row is
        // in exactly one of them and the two must add up to the whole. The splits at 1 and R - 1
        // leave a single end row on its own.
        for (Eigen::Index split : {Eigen::Index(1), R / 2, R - 1}) {
            const VectorXd low = tavi::iwsst(r.spectrum, f, {f[0], f[split - 1]}, type);
            const VectorXd high = tavi::iwsst(r.spectrum, f, {f[split], f[R - 1]}, type);
            EXPECT_LE((low + high - whole).cwiseAbs().maxCoeff(), 1e-12 * whole.cwiseAbs().maxCoeff());
        }
        // Imaginary parts play no part.
        MatrixXcd other = r.spectrum;
        other.imag() = MatrixXd::Constant(R, x.size(), 123.0);
        EXPECT_EQ(tavi::iwsst(other, f, type), whole);
        // A band of one interior row: the weighted real part of that row,
        // times a coverage factor within 1e-3 of 1 mid-band.
        const Eigen::Index k = R / 2;
        const VectorXd row = tavi::iwsst(r.spectrum, f, {f[k], f[k]}, type);
        // The row's weight is half the distance between its neighbours, over the square root of
        // its frequency, times the wavelet's constant. For frequencies 1, 2, 4 the middle row
        // would get 1.5 / sqrt(2) before the constant.
        const double weight = (f[k + 1] - f[k - 1]) * 0.5 / std::sqrt(f[k]) * tavi::iwsst_constant(type);
        const VectorXd plain = r.spectrum.row(k).real().transpose() * weight;
        // The tiny added term keeps the bound above zero if the row happens to be empty.
        EXPECT_LE((row - plain).cwiseAbs().maxCoeff(), 1e-3 * plain.cwiseAbs().maxCoeff() + 1e-300);
    }
}

}  // namespace

namespace {

// ------------------------------------------------------- statistics, options

// The energy the squeeze looked at is every coefficient's, and what it dropped
// is that of the coefficients at or below the threshold, whatever the block
// size, weighting or amplitude (2^600 would overflow |W|^2 without scaling).
TEST(WsstStats, EnergyLookedAtAndDropped) {
    const double fs = 100.0;
    const VectorXd x = tone(600, 0.07) + 0.01 * noise(600, 3);
    const double threshold = 0.01;
    const tavi::CwtResult c = tavi::Cwt(WaveletType::Morlet, 10).compute(x, fs);
    double total = 0.0;
    double dropped = 0.0;
    for (Eigen::Index i = 0; i < c.cwt.size(); ++i) {
        const double m = std::abs(c.cwt.data()[i]);
        total += m * m;
        // At or below the threshold is the exact complement of the squeeze's strict comparison, so
        // each coefficient counts as either kept or dropped.
        if (m <= threshold) dropped += m * m;
    }
    // If nothing were dropped, the comparison below would hold without testing anything.
    ASSERT_GT(dropped, 0.0);
    for (std::size_t bytes : {std::size_t{0}, tavi::kWsstBlockBytes}) {
        const tavi::WsstResult r = tavi::wsst(x, fs, WaveletType::Morlet, 10, threshold, bytes);
        EXPECT_NEAR(r.stats.total_energy, total, 1e-12 * total);
        EXPECT_NEAR(r.stats.dropped_energy, dropped, 1e-12 * total);
    }
    // Squares near 2^1200 exceed the largest double, just under 2^1024. A power of two changes
    // only the exponents, so with the threshold scaled alike the same coefficients are dropped,
    // and the ratio of energies must be that of the unscaled signal.
    const double a = std::ldexp(1.0, 600);
    const tavi::WsstResult big = tavi::wsst(a * x, fs, WaveletType::Morlet, 10, a * threshold);
    EXPECT_TRUE(std::isfinite(big.stats.total_energy));
    EXPECT_NEAR(big.stats.dropped_energy / big.stats.total_energy, dropped / total, 1e-12);
}

// The overload that takes options and the one that does not must agree exactly when the options
// are left at their defaults.
TEST(WsstOptionsTest, DefaultsAreThePlainTransform) {
    const VectorXd x = noise(333, 8);
    const tavi::WsstResult plain = tavi::wsst(x, 10.0, WaveletType::Bump, 16, 1e-6);
    const tavi::WsstResult options = tavi::wsst(x, 10.0, WaveletType::Bump, 16, 1e-6, tavi::WsstOptions{});
    EXPECT_EQ(options.spectrum, plain.spectrum);
    EXPECT_EQ(options.frequencies, plain.frequencies);
}

// A weighted tone comes back through the unchanged inverse with unit gain.
TEST(WsstOptionsTest, PreserveInverseRoundTripOfATone) {
    const double fs = 1000.0;
    for (WaveletType type : {WaveletType::Morlet, WaveletType::Bump}) {
        for (double f : {0.03, 0.21, 0.44}) {
            const VectorXd x = tone(1024, std::round(f * 1024) / 1024, 0.4);
            tavi::WsstOptions options;
            options.preserve_inverse = true;
            const tavi::WsstResult r = tavi::wsst(x, fs, type, 32, 0.0, options);
            const VectorXd y = tavi::iwsst(r, type);
            // (the bump's factor leaves the ripple of its sum over the scales, 5e-4 peak to peak)
            EXPECT_LE((y - x).cwiseAbs().maxCoeff(), type == WaveletType::Morlet ? 2e-4 : 4e-4) << f;
        }
    }
}

// The blocks of scales change only what is held at once: every option's
// spectrum is the same bit for bit whatever the block size (one scale per
// thread, a few blocks, the default, which follows the cache) and thread count.
// The weighted squeeze's scales past Nyquist share the grid's blocks, and the
// second order holds five transforms per scale in them.
struct BlockCase {
    // Becomes the last part of the test's name, so it has to be unique in the list and hold only
    // letters, digits and underscores.
    const char* name;
    bool weighted;
    int order;
    bool single;
};

class WsstBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(WsstBlocks, SpectrumDoesNotDependOnTheBlocks) {
    const BlockCase c = GetParam();
    const VectorXd x = tone(3001, 0.13) + 0.3 * noise(3001, 11);
    tavi::WsstOptions options;
    options.preserve_inverse = c.weighted;
    options.order = c.order;
    options.single_precision = c.single;
    // Computed with the default block size and the thread count in force at the start; each
    // combination below is held to this one result.
    const tavi::WsstResult reference = tavi::wsst(x, 500.0, WaveletType::Bump, 24, 1e-6, options);
    const int before = omp_get_max_threads();
    for (int threads : {1, 2, 3}) {
        omp_set_num_threads(threads);
        for (std::size_t bytes : {std::size_t{0}, std::size_t{150000}, std::size_t{1} << 20,
                                  tavi::kWsstBlockBytes}) {
            const tavi::WsstResult r = tavi::wsst(x, 500.0, WaveletType::Bump, 24, 1e-6, options, bytes);
            // With single precision the result is in spectrum_single, so comparing the double
            // field would not test it.
            if (c.single) {
                EXPECT_TRUE(r.spectrum_single == reference.spectrum_single) << threads << " threads, " << bytes;
            } else {
                EXPECT_TRUE(r.spectrum == reference.spectrum) << threads << " threads, " << bytes;
            }
        }
    }
    omp_set_num_threads(before);
}

INSTANTIATE_TEST_SUITE_P(Wsst, WsstBlocks,
                         ::testing::Values(BlockCase{"plain", false, 1, false},
                                           BlockCase{"weighted", true, 1, false},
                                           BlockCase{"order2", false, 2, false},
                                           BlockCase{"weighted_order2", true, 2, false},
                                           BlockCase{"weighted_single", true, 1, true}),
                         [](const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

// The interrupt check is a plain function pointer and cannot capture anything, so its count has to
// live at namespace scope. It is atomic, so the count holds whichever thread calls.
std::atomic<int> interrupt_calls{0};
// The first two calls answer no and the third and later ones yes, so the transform is already
// under way when it is told to stop.
bool interrupt_after_a_few_calls() { return ++interrupt_calls > 2; }

TEST(WsstInterrupt, StopsSoonAfterTheCheckAsks) {
    const VectorXd x = noise(1 << 18, 9);
    const tavi::WsstResult warm = tavi::wsst(x, 1000.0, WaveletType::Morlet, 1, 1e-6);  // plans the FFTs
    interrupt_calls = 0;
    // Checks 5 ms apart, so that the third comes well within the transform
    // however many cores share it (on 15, it takes about 150 ms).
    const std::int64_t interval = tavi::detail::set_interrupt_interval(5'000'000);
    tavi::set_interrupt_check(&interrupt_after_a_few_calls);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(tavi::wsst(x, 1000.0, WaveletType::Morlet, 16, 1e-6), tavi::Interrupted);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tavi::set_interrupt_check(nullptr);
    tavi::detail::set_interrupt_interval(interval);
    // three checks and the work in flight
    EXPECT_LT(seconds, 2.0);
    EXPECT_GE(interrupt_calls.load(), 3);
}

}  // namespace
