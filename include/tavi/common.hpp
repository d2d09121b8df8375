// What the Fourier and the wavelet transforms share: the array views their
// functions take, 2 pi, and the time axis of a sampled signal.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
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

// Spectra kept for reuse. A large result is new memory that the kernel must
// map and zero page by page on its first write, which takes longer than the
// FFTs of fsst (and a quarter of wsst's time). A caller done with a spectrum
// hands it back here; the next transform with a spectrum of the same number
// of elements and type then writes into that memory instead of fresh pages.
// Kept are spectra of 32 MiB and more, the two given back last, 1 GiB at most
// in all; once one has waited a second unused, its pages are marked free to
// the kernel (MADV_FREE), which takes them back only when it runs short of
// memory, so what is kept never pushes other work out for long.
// TAVI_KEEP_SPECTRA=0 in the environment (read on the first hand-back) keeps
// nothing. Safe from any thread.
void recycle_spectrum(Eigen::MatrixXcd&& spectrum) noexcept;
void recycle_spectrum(Eigen::MatrixXcf&& spectrum) noexcept;
// Bytes of the spectra kept now, and freeing them all.
std::size_t recycled_bytes();
void release_recycled();

// Time of each of n samples in seconds: t / sample_rate, the last exactly
// (n - 1) / sample_rate. n <= 0 gives an empty vector.
Eigen::VectorXd sample_times(std::int64_t n, double sample_rate);

}  // namespace tavi
