/*
 * Checks the Kaiser, Hamming, Hann and Gaussian windows and the Bessel I0 functions against known
 * values, limiting cases and an independent series. Short lengths are compared with stored numbers
 * through a shared helper, and small Kaiser betas with ratios of a locally summed I0. Large betas,
 * where I0 itself overflows, are held to properties instead: finite, symmetric, within 0 to 1 and
 * exactly 1 at the centre.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tavi/windows.hpp"

namespace {

using Eigen::VectorXd;
namespace w = tavi::windows;

// A size mismatch ends this helper but not the calling test. The message uses i - 1 because the
// comparison has already advanced i. A tol of 0.0 demands equality.
void expect_near_all(const VectorXd& got, std::initializer_list<double> want, double tol) {
    ASSERT_EQ(got.size(), static_cast<Eigen::Index>(want.size()));
    Eigen::Index i = 0;
    for (double v : want) EXPECT_NEAR(got[i++], v, tol) << "sample " << i - 1;
}

// The series summed with at most 49 terms after the leading 1: accurate to the
// last bit while the tolerance ends it first, which holds up to x of about 39.
double capped_i0(double x) {
    // Term m is (h^m / m!)^2, built from the previous one by the factor (h/m)^2. For x = 2, h is 1
    // and the sum runs 1, 2, 2.25, 2.2778.
    const double h = x * 0.5;
    double term = 1.0, sum = 1.0;
    for (int m = 1; m <= 49; ++m) {
        double q = h / m;
        q = q * q;
        term *= q;
        sum += term;
        if (term < sum * 1e-15) break;
    }
    return sum;
}

TEST(Windows, EmptyForNonPositiveLength) {
    for (std::int64_t n : {0, -1, -3}) {
        EXPECT_EQ(w::kaiser(n, 8.6).size(), 0);
        EXPECT_EQ(w::hamming(n).size(), 0);
        EXPECT_EQ(w::hann(n).size(), 0);
        EXPECT_EQ(w::gaussian(n, 0.0).size(), 0);
    }
}

TEST(Windows, LengthOneIsOneWhateverTheShape) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The NaN shapes must give 1.0 here, although longer windows throw on them, so length one has
    // to be settled before the shape is checked.
    for (const VectorXd& v : {w::kaiser(1, 100.0), w::kaiser(1, nan), w::hamming(1), w::hann(1),
                              w::gaussian(1, -5.0), w::gaussian(1, nan)}) {
        ASSERT_EQ(v.size(), 1);
        EXPECT_EQ(v[0], 1.0);
    }
}

TEST(Windows, LengthTwo) {
    expect_near_all(w::hann(2), {0.0, 0.0}, 0.0);
    expect_near_all(w::hamming(2), {0.08, 0.08}, 1e-16);
    // Both samples are end points, where the Kaiser value is 1 / I0(8.6) = 1 / 750.46.
    expect_near_all(w::kaiser(2, 8.6), {0.0013325139979024, 0.0013325139979024}, 1e-15);
    // The default sigma is 2/6 and the samples lie 0.5 from the centre, giving exp(-0.5 * 1.5^2) =
    // exp(-1.125).
    expect_near_all(w::gaussian(2, 0.0), {0.3246524673583497, 0.3246524673583497}, 1e-16);
}

TEST(Windows, LengthFive) {
    expect_near_all(w::hann(5), {0, 0.5, 1, 0.5, 0}, 1e-15);
    expect_near_all(w::hamming(5), {0.08, 0.54, 1, 0.54, 0.08}, 1e-15);
    expect_near_all(w::kaiser(5, 8.6),
                    {0.0013325139979, 0.3403936224402, 1, 0.3403936224402, 0.0013325139979}, 1e-13);
    expect_near_all(w::gaussian(5, 0.0),
                    {0.0561347628341, 0.4867522559600, 1, 0.4867522559600, 0.0561347628341}, 1e-13);
    // Exact values the formulas produce.
    EXPECT_EQ(w::hann(5)[2], 1.0);
    EXPECT_EQ(w::hamming(5)[2], 1.0);
    EXPECT_EQ(w::kaiser(5, 8.6)[2], 1.0);
    EXPECT_EQ(w::gaussian(5, 0.0)[2], 1.0);
    EXPECT_EQ(w::hann(5)[0], 0.0);
    EXPECT_EQ(w::hann(5)[4], 0.0);
}

TEST(Windows, GaussianDefaultSigmaIsLengthOverSix) {
    const VectorXd ref = w::gaussian(9, 9 / 6.0);
    EXPECT_EQ(w::gaussian(9, 0.0), ref);
    EXPECT_EQ(w::gaussian(9, -1.0), ref);
    // A NaN sigma is refused rather than giving a window of NaNs.
    EXPECT_THROW(w::gaussian(4, std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
    EXPECT_THROW(w::gaussian(4, std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(Windows, KaiserZeroBetaIsOnesAndSignIsIgnored) {
    EXPECT_EQ(w::kaiser(7, 0.0), VectorXd::Ones(7));
    EXPECT_EQ(w::kaiser(8, -5.5), w::kaiser(8, 5.5));
    // I0(1000) overflows a double, so this covers the sign on large betas too.
    EXPECT_EQ(w::kaiser(8, -1000.0), w::kaiser(8, 1000.0));
}

TEST(Windows, BesselI0) {
    EXPECT_NEAR(w::bessel_i0(8.6), 750.4611595631661, 1e-12);
    EXPECT_EQ(w::bessel_i0(0.0), 1.0);
    // Beyond the 49-term cap: I0(100) = 1.0737517071310738e42.
    EXPECT_NEAR(w::bessel_i0(100.0) / 1.0737517071310738e42, 1.0, 1e-13);
    EXPECT_TRUE(std::isinf(w::bessel_i0(1000.0)));
    EXPECT_TRUE(std::isnan(w::bessel_i0(std::numeric_limits<double>::quiet_NaN())));
    // exp(-x) I0(x) from the asymptotic branch against the series at the seam.
    EXPECT_NEAR(w::bessel_i0_scaled(700.0) / (w::bessel_i0(700.0) * std::exp(-700.0)), 1.0, 1e-13);
    // The two arguments straddle 700. The expected ratio keeps the asymptotic factor 1 + 1/(8x);
    // the next term, 9/(128x^2), changes the ratio by about 4e-10, hence the looser 1e-9.
    EXPECT_NEAR(w::bessel_i0_scaled(700.5) / w::bessel_i0_scaled(699.5),
                std::sqrt(699.5 / 700.5) * (1 + 1 / (8 * 700.5)) / (1 + 1 / (8 * 699.5)), 1e-9);
}

class KaiserSmallBeta : public ::testing::TestWithParam<double> {};

TEST_P(KaiserSmallBeta, MatchesTheSeriesToTheLastBits) {
    const double beta = GetParam();
    const std::int64_t n = 33;
    const VectorXd win = w::kaiser(n, beta);
    const double i0_beta = capped_i0(beta);
    for (std::int64_t k = 0; k < n; ++k) {
        // Maps k = 0, 16, 32 to -1, 0, 1. With n - 1 = 32 the division is exact, so 1 - r * r
        // cannot round below zero.
        const double r = (static_cast<double>(k) * 2) / (n - 1) - 1.0;
        const double want = capped_i0(std::sqrt(1 - r * r) * beta) / i0_beta;
        EXPECT_NEAR(win[k], want, 4 * std::numeric_limits<double>::epsilon() * want) << k;
    }
}

// Betas stop at 39 because beyond that capped_i0 runs out of terms and is no longer a valid
// reference.
INSTANTIATE_TEST_SUITE_P(Betas, KaiserSmallBeta, ::testing::Values(0.5, 3.0, 8.6, 14.0, 25.0, 39.0));

TEST(Windows, KaiserLargeBetaStaysFiniteAndSymmetric) {
    for (double beta : {713.0, 1000.0, 1e5, 1e300}) {
        const VectorXd win = w::kaiser(65, beta);
        EXPECT_TRUE(win.allFinite()) << beta;
        EXPECT_EQ(win[32], 1.0) << beta;
        // Zero is allowed: at beta 1e300 the samples beside the centre underflow.
        EXPECT_TRUE((win.array() >= 0).all() && (win.array() <= 1).all()) << beta;
        EXPECT_NEAR((win - win.reverse()).cwiseAbs().maxCoeff(), 0.0, 1e-15) << beta;
    }
}

TEST(Windows, KaiserRejectsNonFiniteBeta) {
    EXPECT_THROW(w::kaiser(8, std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
    EXPECT_THROW(w::kaiser(8, std::numeric_limits<double>::infinity()), std::invalid_argument);
}

}  // namespace
