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

// What a synchrosqueeze did with the threshold: the energy (sum of squared
// magnitudes) of every coefficient it looked at, and of those at or below the
// threshold, which it dropped. Callers warn when the dropped share is not
// negligible: an absolute threshold can erase a quiet signal.
struct SqueezeStats {
    double total_energy = 0.0;
    double dropped_energy = 0.0;
};

// Thrown (not derived from std::exception) by a transform that an interrupt
// check asked to stop; everything the call allocated is released by then.
struct Interrupted {};

// A check that a long call runs now and then (about every 100 ms, on the
// calling thread only): true asks the call to stop and throw Interrupted.
// Process-wide; nullptr (the default) never stops anything. The Python module
// installs one that looks for pending signals (Ctrl-C).
using InterruptCheck = bool (*)();
void set_interrupt_check(InterruptCheck check);

// Time of each of n samples in seconds: t / sample_rate, the last exactly
// (n - 1) / sample_rate. n <= 0 gives an empty vector.
Eigen::VectorXd sample_times(std::int64_t n, double sample_rate);

}  // namespace tavi
