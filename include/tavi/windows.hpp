// Analysis windows for the Fourier synchrosqueezed transform.
//
// All windows are symmetric: sample k of a window of length N sits at position
// k / (N - 1), so the first and the last sample are both window ends. None is
// normalised. A length of 0 or less gives an empty window, a length of 1 the
// single sample 1.0.
#pragma once

#include <Eigen/Dense>
#include <cstdint>

namespace tavi::windows {

// Kaiser window I0(beta * sqrt(1 - r^2)) / I0(beta), r running from -1 to 1.
// A negative beta gives the window of |beta|. Correct for every finite beta;
// throws std::invalid_argument for a NaN or infinite beta (length >= 2).
Eigen::VectorXd kaiser(std::int64_t length, double beta);

// Hamming window 0.54 - 0.46 cos(2 pi k / (N - 1)).
Eigen::VectorXd hamming(std::int64_t length);

// Hann window (1 - cos(2 pi k / (N - 1))) / 2; both ends are exactly 0.
Eigen::VectorXd hann(std::int64_t length);

// Gaussian window exp(-((k - (N - 1) / 2) / sigma)^2 / 2). A sigma of 0 or less
// selects sigma = N / 6; a NaN or infinite sigma throws std::invalid_argument
// (length >= 2).
Eigen::VectorXd gaussian(std::int64_t length, double sigma);

// Modified Bessel function of the first kind and order zero, by its power
// series sum_m ((x/2)^m / m!)^2, summed until a term falls below 1e-15 of the
// sum. Finite for |x| up to about 713; infinite beyond.
double bessel_i0(double x);

// exp(-|x|) * I0(x), finite for every finite x.
double bessel_i0_scaled(double x);

}  // namespace tavi::windows
