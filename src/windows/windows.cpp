#include "tavi/common.hpp"
#include "tavi/windows.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tavi::windows {
namespace {


// Beyond this argument I0 no longer fits a double (I0(713) > DBL_MAX); the
// Kaiser window then switches to the exponentially scaled form.
constexpr double kLargestSeriesArgument = 700.0;

// The sample positions k = 0 .. N-1 are exact integers in a double, so the
// last one is exactly N - 1 = D.
Eigen::VectorXd positions(std::int64_t length) {
    return Eigen::VectorXd::LinSpaced(length, 0.0, static_cast<double>(length - 1));
}

// Common frame: empty for N <= 0, [1.0] for N == 1, else the caller's formula.
template <class SampleFn>
Eigen::VectorXd make_window(std::int64_t length, SampleFn sample) {
    if (length <= 0) return Eigen::VectorXd();
    if (length == 1) return Eigen::VectorXd::Ones(1);
    const Eigen::VectorXd k = positions(length);
    const double d = static_cast<double>(length - 1);
    Eigen::VectorXd w(length);
    for (Eigen::Index i = 0; i < length; ++i) w[i] = sample(k[i], d);
    return w;
}

// Asymptotic expansion of exp(-x) I0(x) for large x:
//   1/sqrt(2 pi x) * sum_k ((2k-1)!!)^2 / (k! (8x)^k).
// Only used for x >= kLargestSeriesArgument, where the terms fall below 1e-17
// after a handful of steps.
double bessel_i0_scaled_asymptotic(double x) {
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 30; ++k) {
        const double odd = 2.0 * k - 1.0;
        term *= odd * odd / (8.0 * x * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    // 1 / sqrt(2 pi x) as two square roots: 2 pi x overflows for x above 2.8e307.
    return sum / std::sqrt(kTwoPi) / std::sqrt(x);
}

// A window's shape parameter must be a finite number (NaN would give a window
// of NaNs, an infinity one of NaNs or of a single spike).
void check_shape_parameter(const char* window, const char* name, double value) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument(std::string(window) + ": " + name + " must be finite, got " +
                                    (std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf"));
    }
}

}  // namespace

double bessel_i0(double x) {
    if (!std::isfinite(x)) return std::isnan(x) ? x : std::numeric_limits<double>::infinity();
    const double h = x * 0.5;
    double term = 1.0;
    double sum = 1.0;
    // The terms grow until m ~ |x|/2 and then fall faster than geometrically, so
    // the tolerance ends the loop after a few times |x| steps; once the sum has
    // overflowed the term test can no longer pass, which the bound catches.
    const double limit = 4.0 * std::fabs(h) + 100.0;
    for (double m = 1.0; m <= limit; m += 1.0) {
        double q = h / m;
        q = q * q;
        term = term * q;
        sum = sum + term;
        if (term < sum * 1e-15) break;
    }
    return sum;
}

double bessel_i0_scaled(double x) {
    const double ax = std::fabs(x);
    if (ax <= kLargestSeriesArgument) return bessel_i0(ax) * std::exp(-ax);
    return bessel_i0_scaled_asymptotic(ax);
}

Eigen::VectorXd kaiser(std::int64_t length, double beta) {
    if (length >= 2) check_shape_parameter("kaiser", "beta", beta);
    const double b = std::fabs(beta);
    if (b <= kLargestSeriesArgument) {
        const double i0_beta = bessel_i0(beta);
        return make_window(length, [&](double k, double d) {
            const double r = (k + k) / d - 1.0;
            const double a = std::sqrt(1.0 - r * r) * beta;
            return bessel_i0(a) / i0_beta;
        });
    }
    // I0(beta) overflows: I0(a)/I0(b) = exp(a - b) * I0e(a) / I0e(b), every
    // factor finite (exp(a - b) <= 1 may underflow to 0 at the window ends,
    // which is the true value to double precision).
    const double i0e_beta = bessel_i0_scaled(b);
    return make_window(length, [&](double k, double d) {
        const double r = (k + k) / d - 1.0;
        const double a = std::sqrt(1.0 - r * r) * b;
        return std::exp(a - b) * (bessel_i0_scaled(a) / i0e_beta);
    });
}

Eigen::VectorXd hamming(std::int64_t length) {
    return make_window(length, [](double k, double d) {
        return 0.54 - std::cos((kTwoPi * k) / d) * 0.46;
    });
}

Eigen::VectorXd hann(std::int64_t length) {
    return make_window(length, [](double k, double d) {
        return (1.0 - std::cos((kTwoPi * k) / d)) * 0.5;
    });
}

Eigen::VectorXd gaussian(std::int64_t length, double sigma) {
    if (length >= 2) check_shape_parameter("gaussian", "sigma", sigma);
    // N / 6, not (N - 1) / 6; a NaN sigma does not select the default.
    const double s = sigma <= 0.0 ? static_cast<double>(length) / 6.0 : sigma;
    return make_window(length, [&](double k, double d) {
        const double c = 0.5 * d;
        const double t = (k - c) / s;
        return std::exp(t * t * (-0.5));
    });
}

}  // namespace tavi::windows
