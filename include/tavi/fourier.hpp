// Fourier synchrosqueezing: the short-time Fourier transform with a window and
// its derivative, the per-cell frequency estimate, the reassignment of every
// coefficient to the row of its estimate, and the inverse.
//
// Conventions. Spectra are column-major complex matrices: row k is frequency
// bin k of a one-sided spectrum, column t is signal sample t (the hop is one
// sample). Frequencies are in Hz, times in seconds, the window derivative and
// the raw phase transform are per sample. FFT values are unnormalised sums.
//
// Array inputs are Eigen::Ref views, so a plain Eigen::VectorXd / MatrixXcd
// binds without a copy, and so does foreign memory mapped as Eigen.
//
// Errors: input the mathematics does not cover raises std::invalid_argument
// naming the argument and its value; memory exhaustion raises std::bad_alloc,
// also when it happens inside a parallel region.
#pragma once

#include <Eigen/Dense>

#include <complex>
#include <cstdint>
#include <optional>
#include <utility>

#include "tavi/common.hpp"

namespace tavi {

struct StftResult {
    Eigen::MatrixXcd stft;             // n_bins x N, taken with the window
    Eigen::MatrixXcd stft_derivative;  // n_bins x N, taken with the window's derivative
    Eigen::VectorXd frequencies;       // n_bins, Hz
    Eigen::VectorXd times;             // N, seconds
};

// Short-time Fourier transform with a hop of one sample. Window sample
// floor(L/2) lies on the frame's signal sample t; the phase of each column is
// referred to the frame's first sample t - floor(L/2). Frames are zero-padded
// after the window up to n_fft, and the signal is taken as zero outside its
// samples.
class Stft {
public:
    // n_fft = 0 stands for the window's length. Throws std::invalid_argument for
    // a window of fewer than 2 samples or with a value that is not finite, and
    // for an n_fft (other than 0) below the window's length or beyond FFTW's int.
    Stft(const RealVectorView& window, std::int64_t n_fft);

    // Central difference per sample, the window taken as zero outside its
    // samples: d[i] = (w[i+1] - w[i-1]) / 2. Needs at least 2 samples.
    static Eigen::VectorXd compute_window_derivative(const RealVectorView& window);

    // Writes the floor(n_fft/2) + 1 bins of the frame of sample t (0 <= t <
    // signal size) taken with `window` (1 to n_fft samples) to out[0 ...].
    void compute_fft_column(const RealVectorView& signal, const RealVectorView& window,
                            std::int64_t t, std::complex<double>* out) const;

    // Both transforms over every sample, in parallel over the columns. Throws
    // std::invalid_argument for a sample rate that is not finite and positive.
    StftResult compute(const RealVectorView& signal, double sample_rate) const;

    const Eigen::VectorXd& window() const { return window_; }
    const Eigen::VectorXd& window_derivative() const { return window_derivative_; }
    std::int64_t n_fft() const { return n_fft_; }
    std::int64_t n_bins() const { return n_fft_ / 2 + 1; }

private:
    Eigen::VectorXd window_;
    Eigen::VectorXd window_derivative_;
    std::int64_t n_fft_;
};

// Frequency of each bin of an n_fft-point FFT at sample_rate: k * sample_rate /
// n_fft, the last entry of an even n_fft being exactly sample_rate / 2.
Eigen::VectorXd stft_frequencies(std::int64_t n_fft, double sample_rate);

// Time of each of n samples: t / sample_rate, the last exactly (n-1)/sample_rate.
Eigen::VectorXd stft_times(std::int64_t n, double sample_rate);

// A spectrum in single precision, read in place like SpectrumView.
using SpectrumViewSingle = Eigen::Ref<const Eigen::MatrixXcf, 0, Eigen::OuterStride<>>;

// The rows, columns and precision a forward transform gives (the defaults give
// the whole transform).
struct FsstOptions {
    // Only the rows with fmin <= frequency <= fmax are returned. Every bin is
    // still estimated: a coefficient of a bin outside the band whose estimate
    // lands inside is kept, and one whose estimate lands outside is not.
    std::optional<std::pair<double, double>> freqrange;
    // Only the columns of every hop-th sample (from the first column on).
    std::int64_t hop = 1;
    // Compute in single precision and store the spectrum in spectrum_single,
    // leaving spectrum empty. The frames and their FFTs are formed in float
    // (FFTW's float interface), from copies of the signal and windows scaled
    // by powers of two so that no frame or bin can overflow or underflow
    // float, whatever the input's magnitude. For the first order, a column
    // whose squared bins all lie far inside float's range (or are zero) is
    // centred, estimated and squeezed in float as well, its energies summed
    // in double; any other column, and every column of the second order,
    // works on its bins widened to double (exactly), so it keeps the double
    // path's range. Only when undoing that scaling would need
    // a power of two beyond 2^+-1000 (signal and window magnitudes together
    // that far from 1) is the transform computed in double and rounded. Any
    // finite input is accepted; a stored value beyond float's range (about
    // 3.4e38) raises std::invalid_argument, and values below about 1.2e-38
    // become float's subnormals or zero. Results differ from the double
    // path's by float rounding (about 1e-7 relative to each column's
    // largest coefficient); a cell whose magnitude lies within that rounding
    // of the threshold, or whose estimate lies that close to a boundary
    // between two rows, may be kept, dropped or placed differently.
    bool single_precision = false;
    // Only the columns of samples first <= t < last (with the hop: first,
    // first + hop, ...). A column depends only on the window's samples around
    // it, so a block of a signal passed with floor(L/2) samples of context
    // before and L - 1 - floor(L/2) after gives, bit for bit, the columns of the
    // whole signal's transform.
    std::optional<std::pair<std::int64_t, std::int64_t>> columns;
    // 1: the first-order estimate; 2: corrected by a local chirp-rate estimate.
    int order = 1;
};

struct FsstResult {
    Eigen::MatrixXcd spectrum;    // n_bins x N, n_bins = floor(L/2) + 1
    Eigen::VectorXd frequencies;  // n_bins, Hz
    Eigen::VectorXd times;        // N, seconds
    // Energy (sum over the cells of c_k |X_c(k, t)|^2, c from fsst_row_weights,
    // over every bin of the columns computed) looked at and dropped by the
    // threshold. When it lies beyond double's range both sums are given scaled
    // by the same power of two.
    SqueezeStats stats{};
    Eigen::MatrixXcf spectrum_single;  // instead of spectrum when single precision is asked for
};

// Fourier synchrosqueezed transform with an FFT length equal to the window's
// length L. Every coefficient whose magnitude exceeds `threshold` is referred to
// the centre of its window, X_c(k, t) = X(k, t) e^{2 pi i k floor(L/2) / L}, and
// added, as X_c(k, t) c_k / c_j, to the row j of its frequency estimate in the
// same column (c from fsst_row_weights). Then sum_j c_j Re S(j, t) keeps the
// value of sum_k c_k Re X_c(k, t), which is L w[floor(L/2)] x[t] when no cell is
// dropped, and ifsst inverts exactly.
//
// Computed column by column without holding the STFTs; equals the composition
// Stft::compute, compute_phase_transform, refer_to_window_centre and
// synchrosqueeze (with fsst_row_weights) to rounding. The frequency estimates
// are formed with power-of-two scaling, so fsst(2^k x) = 2^k fsst(x) for any
// amplitude whose transform is finite. Throws std::invalid_argument for a
// window of fewer than 2 samples, not finite or all zero, a sample rate that is
// not finite and positive or gives axes that are not finite and strictly
// ascending, a negative or NaN threshold, a signal value that is not finite, and
// a signal whose transform overflows double precision. A long call polls the
// interrupt check and throws Interrupted when it asks to stop.
FsstResult fsst(const RealVectorView& signal, double sample_rate, const RealVectorView& window,
                double threshold);

// The same with options (see FsstOptions); FsstOptions{} gives exactly the
// result of the call above. Also throws std::invalid_argument for a hop below
// 1, an order other than 1 or 2, columns outside 0 <= first <= last <= N, a
// band holding no row, and (single precision) values beyond float's range.
FsstResult fsst(const RealVectorView& signal, double sample_rate, const RealVectorView& window,
                double threshold, const FsstOptions& options);

// The frequency estimate, in Hz, that fsst (of the given order, 1 or 2) gives
// every cell of the signal's n_bins x N grid before it moves the cell's
// coefficient to the nearest row: its own bin's frequency for a cell at or
// below the threshold. Rejects what fsst rejects.
Eigen::MatrixXd fsst_frequency_estimates(const RealVectorView& signal, double sample_rate,
                                         const RealVectorView& window, double threshold, int order);

// Frequency estimate of every cell, in Hz: frequencies[k] - sample_rate * q / 2 pi
// with q = Im(Y / X) (X, Y the window and derivative-window STFTs), clamped to
// [0, sample_rate / 2]. A cell with |X| at or below the threshold keeps its own
// bin's frequency.
Eigen::MatrixXd compute_phase_transform(const StftResult& stft_result, double sample_rate,
                                        double threshold);

// Moves every coefficient with |stft(k, t)| > threshold into row
// round((omega(k, t) - frequencies[0]) / spacing) of its column (clamped to the
// rows; NaN goes to row 0), scaled by row_weights[k] / row_weights[j]. The rows
// are taken as evenly spaced from frequencies[0] to frequencies[R - 1]. Empty
// row_weights means all ones (a plain sum).
Eigen::MatrixXcd synchrosqueeze(const SpectrumView& stft, const RealMatrixView& omega,
                                const RealVectorView& frequencies, double threshold,
                                const RealVectorView& row_weights = Eigen::VectorXd());

// How many frequencies of the two-sided spectrum each one-sided row stands for:
// 1 for row 0 and, for an even n_fft, row n_fft/2; 2 for every other row.
Eigen::VectorXd fsst_row_weights(std::int64_t n_fft);

// The STFT of Stft (phase referred to each frame's first sample) referred to the
// frame's window sample floor(window_length / 2) instead, for an FFT of length
// n_fft: row k times e^{2 pi i k floor(window_length/2) / n_fft}.
Eigen::MatrixXcd refer_to_window_centre(const SpectrumView& stft, std::int64_t window_length,
                                        std::int64_t n_fft);

// Inverse of fsst: x[t] = sum_j c_j Re S(j, t) / (M w[floor(M/2)]), M the window's
// length. The spectrum must have floor(M/2) + 1 rows; the window must be valid
// for fsst and its centre value non-zero; every entry summed must be finite.
// Single-precision spectra are summed in double. The result of a forward
// transform with a hop or a column range gives the signal at those columns'
// samples.
Eigen::VectorXd ifsst(const SpectrumView& spectrum, const RealVectorView& window);
Eigen::VectorXd ifsst(const SpectrumViewSingle& spectrum, const RealVectorView& window);
Eigen::VectorXd ifsst(const FsstResult& result, const RealVectorView& window);

// The same over the rows whose frequency lies in [freqrange.first,
// freqrange.second] (both ends inclusive); T zeros when no row does. The first R
// entries of `frequencies` must be strictly ascending. A spectrum of fewer rows
// than floor(M/2) + 1 is taken as a band of consecutive bins (as fsst returns
// with a freqrange), which its frequencies, evenly spaced, identify; a single
// row is identified only at 0 Hz or, for an odd M, anywhere.
Eigen::VectorXd ifsst(const SpectrumView& spectrum, const RealVectorView& window,
                      const RealVectorView& frequencies, std::pair<double, double> freqrange);
Eigen::VectorXd ifsst(const SpectrumViewSingle& spectrum, const RealVectorView& window,
                      const RealVectorView& frequencies, std::pair<double, double> freqrange);

}  // namespace tavi
