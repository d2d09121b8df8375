// What the Fourier and the wavelet transforms share: the array views their
// functions take, 2 pi, and the time axis of a sampled signal.
#pragma once

#include <Eigen/Dense>

#include <cstdint>

namespace tavi {

// Read-only views: a plain Eigen vector or matrix binds without a copy, and so
// does foreign memory mapped as Eigen (a NumPy array, say).
using RealVectorView = Eigen::Ref<const Eigen::VectorXd>;
using RealMatrixView = Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using SpectrumView = Eigen::Ref<const Eigen::MatrixXcd, 0, Eigen::OuterStride<>>;

inline constexpr double kTwoPi = 6.283185307179586;

// Time of each of n samples in seconds: t / sample_rate, the last exactly
// (n - 1) / sample_rate. n <= 0 gives an empty vector.
Eigen::VectorXd sample_times(std::int64_t n, double sample_rate);

}  // namespace tavi
