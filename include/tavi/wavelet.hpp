// Wavelet synchrosqueezing: the analytic wavelets sampled on the DFT grid, the
// logarithmic scale grid, the continuous wavelet transform with its time
// derivative, the synchrosqueezed transform and its inverse.
//
// Units: scales in samples, frequencies in Hz, times in seconds. Inside the
// wavelet functions the angular frequency of DFT bin k of a length-n grid is
// k * 2 pi / n radians per sample for 0 <= k <= n/2 (the Nyquist bin of an
// even n counts as positive) and (k - n) * 2 pi / n above; both wavelets are
// analytic, so every bin with a non-positive frequency is exactly zero.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "tavi/common.hpp"

namespace tavi {

enum class WaveletType : std::int32_t {
    Morlet = 0,  // psi(w) = pi^(-1/4) exp(-(w - w0)^2 / 2), w0 = 6
    Bump = 1,    // psi(w) = exp(1 - 1 / (1 - (w - mu)^2)) for |w - mu| < 1, mu = 5
};

// (centre frequency in cycles per sample at scale 1, second parameter 1.0):
// (3/pi, 1) for the Morlet, (5/(2 pi), 1) for the bump.
std::pair<double, double> get_wavelet_params(WaveletType type);

// The centre angular frequency (radians per sample at scale 1) that the scale
// grid, the scale-to-frequency conversion and Cwt use for this wavelet: 6 for
// the Morlet, 5 for the bump.
double wavelet_omega0(WaveletType type);

// The non-zero stretch of a wavelet's DFT samples: values[j] is the (real)
// sample of bin first + j; every bin outside lies where the wavelet is exactly
// zero (below its support, beyond its support, or where the samples underflow
// to 0). first >= 1 and first + values.size() - 1 <= n/2 whenever values is
// non-empty.
struct WaveletBand {
    std::int64_t first = 1;
    Eigen::VectorXd values;
};

// The samples sqrt(dt * scale) * psi(scale * w_k) of the wavelet on the
// length-n DFT grid, as a band. centre is w0 of the Morlet or mu of the bump.
// n = 0 gives an empty band; n < 0 throws std::invalid_argument.
WaveletBand wavelet_band(WaveletType type, std::int64_t n, double scale, double dt, double centre);

// Frequency-domain analytic Morlet wavelet on the length-n DFT grid:
// pi^(-1/4) sqrt(dt * scale) exp(-(scale * w_k - omega0)^2 / 2) for w_k > 0, 0
// elsewhere. n = 0 gives an empty vector; n < 0 throws std::invalid_argument.
Eigen::VectorXcd morlet_wavelet_freq(std::int64_t n, double scale, double dt, double omega0);

// The counterpart whose conjugate turns a wavelet transform into its time
// derivative per second: -i w'_k conj(psi_k), w'_k = bin k times 2 pi/(dt n).
Eigen::VectorXcd morlet_wavelet_freq_derivative(std::int64_t n, double scale, double dt,
                                                double omega0);

// Frequency-domain bump wavelet: sqrt(dt * scale) exp(1 - 1/(1 - u^2)) with
// u = scale * w_k - mu where |u| < 1 and w_k > 0, 0 elsewhere.
Eigen::VectorXcd bump_wavelet_freq(std::int64_t n, double scale, double dt, double mu);
Eigen::VectorXcd bump_wavelet_freq_derivative(std::int64_t n, double scale, double dt, double mu);

// The wavelet of the given type (centre = w0 or mu) and its derivative
// counterpart, as the four functions above.
Eigen::VectorXcd wavelet_freq(WaveletType type, std::int64_t n, double scale, double dt,
                              double centre);
Eigen::VectorXcd wavelet_freq_derivative(WaveletType type, std::int64_t n, double scale, double dt,
                                         double centre);

// Integral of u^(-1/2) psi(u) du over [lo, hi] (clipped to the wavelet's
// support), psi without the sqrt(dt * scale) factor. Over the whole positive
// axis it is the wavelet's admissibility integral of the inverse transform.
double wavelet_response_integral(WaveletType type, double centre, double lo, double hi);

// Logarithmic scale grid from omega0/pi (centre at the Nyquist frequency) to
// omega0 n/(4 pi) (a period of n/2 samples), num_voices scales per octave, at
// least two scales (num_voices <= 0 gives exactly two). fs is not used.
Eigen::VectorXd compute_cwt_scales(std::int64_t n, double fs, int num_voices, double omega0);

// Centre frequency in Hz of each scale: fs * omega0 / (2 pi) / scale.
Eigen::VectorXd scales_to_frequencies(const Eigen::VectorXd& scales, double fs, double omega0);

struct CwtResult {
    Eigen::MatrixXcd cwt;             // scales x samples
    Eigen::MatrixXcd cwt_derivative;  // time derivative of cwt, per second
    Eigen::VectorXd scales;           // samples, one per row
    Eigen::VectorXd frequencies;      // Hz, one per row (descending for ascending scales)
    Eigen::VectorXd times;            // seconds, one per column
};

// Circular continuous wavelet transform of a real signal, computed in the
// frequency domain: one r2c FFT of the signal, then per scale two backward
// complex FFTs (transform and derivative), spread over OpenMP threads.
// Const and stateless, so one object may serve several threads at once.
class Cwt {
public:
    Cwt(WaveletType wavelet_type, int num_voices);

    // Throws std::invalid_argument for a sample rate that is not finite and
    // positive, or a scale that is not finite and positive. An empty signal
    // gives S x 0 matrices without any FFT.
    CwtResult compute(const Eigen::Ref<const Eigen::VectorXd>& signal, double fs,
                      const Eigen::Ref<const Eigen::VectorXd>& scales) const;
    // With the scales of compute_cwt_scales(n, fs, num_voices, omega0).
    CwtResult compute(const Eigen::Ref<const Eigen::VectorXd>& signal, double fs) const;

    WaveletType wavelet_type;
    int num_voices;
    double omega0;  // wavelet_omega0(wavelet_type)
};

struct WsstResult {
    Eigen::MatrixXcd spectrum;    // frequency bins x samples
    Eigen::MatrixXcf spectrum_single;  // filled instead of spectrum when single precision is asked for
    Eigen::VectorXd frequencies;  // Hz, ascending
    Eigen::VectorXd times;        // seconds
    SqueezeStats stats{};         // energy looked at and dropped by the threshold
};

// Instantaneous frequency in Hz of every cell: max(Im(conj(W) D) / max(tau^2,
// |W|^2) / (2 pi), 0) where |W| > threshold, the row's nominal frequency
// elsewhere. Throws std::invalid_argument for a sample rate that is not finite
// and positive, a negative or NaN threshold, or shapes that do not agree.
Eigen::MatrixXd compute_wsst_phase_transform(const CwtResult& cwt_result, double sample_rate,
                                             double threshold);

// Adds every coefficient with |W| > threshold, in ascending row order, into
// the bin whose frequency is nearest to its estimate (ties to the higher bin;
// estimates outside the axis, and NaN, go to the end bins). Throws
// std::invalid_argument for an empty or non-ascending bin axis, shapes that do
// not agree, or a negative or NaN threshold.
Eigen::MatrixXcd wsst_synchrosqueeze(const Eigen::MatrixXcd& coefficients,
                                     const Eigen::MatrixXd& phase_transform,
                                     const Eigen::VectorXd& frequencies, double threshold);

// The wavelet synchrosqueezed transform: bins are the nominal frequencies of
// the scales of compute_cwt_scales, ascending. Equal to Cwt::compute,
// compute_wsst_phase_transform and wsst_synchrosqueeze in sequence, without
// holding the intermediate matrices: the transform runs in blocks of scales,
// each squeezed into the result before the next. Throws
// std::invalid_argument for a sample rate that is not finite and positive or
// a negative or NaN threshold; an empty signal gives a spectrum of the grid's
// rows and no columns.
WsstResult wsst(const Eigen::Ref<const Eigen::VectorXd>& signal, double sample_rate,
                WaveletType wavelet, int num_voices, double threshold);

// Options of wsst; the defaults give the transform above.
//
// preserve_inverse: continue the wavelets a little past Nyquist with a smooth
// crossover (so that every coefficient depends only on the samples within
// wsst_margin of it) and scale every coefficient moved from scale a_i to bin k by
// r_i N(e) / q_k, where q_k is the weight iwsst gives bin k of the returned
// axis, r_i = sqrt(f_i) the single-integral inverse's weight of the source
// scale (f_i its nominal frequency) and N(e) the normalisation that makes that
// inverse exact for a tone at the cell's own frequency estimate e (it covers
// the reconstruction constant and the share of the wavelet's response that
// the scale grid covers near either end of the axis). iwsst of the result is
// then sum_i r_i N(e_i) Re W(a_i, t): the single-integral inverse of the
// wavelet transform on the scale grid. The picture hardly changes.
struct WsstOptions {
    std::optional<std::pair<double, double>> freqrange;
    std::int64_t hop = 1;
    // The wavelet transforms in float (FFTW's float interface) and the result
    // in WsstResult::spectrum_single; the estimates and the squeeze in double.
    bool single_precision = false;
    std::optional<std::pair<std::int64_t, std::int64_t>> columns;
    // 1 or 2: the second-order estimate corrects each cell's frequency by its
    // chirp-rate estimate times its time offset (from three more transforms
    // per scale: the second time derivative, the time-weighted wavelet's
    // transform and its time derivative); see second_order_frequency.
    int order = 1;
    bool preserve_inverse = false;
    // The scale grid (and so the frequency axis) of a record of this many
    // samples instead of the signal's own length: a block of a longer record,
    // passed with its context, then shares the record's rows. 0: the signal's.
    std::int64_t record_length = 0;
};

WsstResult wsst(const Eigen::Ref<const Eigen::VectorXd>& signal, double sample_rate,
                WaveletType wavelet, int num_voices, double threshold, const WsstOptions& options);

// The memory that wsst gives the blocks of the transform and its derivative.
inline constexpr std::size_t kWsstBlockBytes = std::size_t{48} << 20;

// As wsst, with the blocks of scales held within about block_bytes (but at
// least one scale per OpenMP thread): the memory the call needs beyond its
// result (the second-order estimate holds three more transforms per scale in
// them). Where a few scales fit the processor's cache the blocks are smaller,
// which is faster. Any value gives the same result.
WsstResult wsst(const Eigen::Ref<const Eigen::VectorXd>& signal, double sample_rate,
                WaveletType wavelet, int num_voices, double threshold, std::size_t block_bytes);
WsstResult wsst(const Eigen::Ref<const Eigen::VectorXd>& signal, double sample_rate,
                WaveletType wavelet, int num_voices, double threshold, const WsstOptions& options,
                std::size_t block_bytes);

// Inverse of wsst from every row (or from the rows with fmin <= f <= fmax):
// x[t] = C Re sum_k S(k, t) g_k / sqrt(f_k) * I / I_k, with g the bin widths, C
// the wavelet's reconstruction constant and I / I_k the share of the
// wavelet's response that the frequency axis covers at row k. wavelet must be
// the one the spectrum was computed with. Throws std::invalid_argument when
// frequencies does not have one entry per row or (two rows or more) is not
// strictly ascending, positive and finite.
Eigen::VectorXd iwsst(const SpectrumView& spectrum, const Eigen::Ref<const Eigen::VectorXd>& frequencies,
                      WaveletType wavelet = WaveletType::Morlet);
Eigen::VectorXd iwsst(const WsstResult& result, WaveletType wavelet = WaveletType::Morlet);
Eigen::VectorXd iwsst(const SpectrumView& spectrum, const Eigen::Ref<const Eigen::VectorXd>& frequencies,
                      const std::pair<double, double>& freqrange,
                      WaveletType wavelet = WaveletType::Morlet);

// The reconstruction constant C of the inverse for a wavelet.
double iwsst_constant(WaveletType wavelet);

// Samples of context a block needs on each side for wsst of the block with
// its context (columns = the block, freqrange from lowest_frequency up,
// record_length = the record's, preserve_inverse = true): the reach in time
// of the largest scale such a call computes, to where its wavelet's envelope
// (and its time derivative's) falls below tolerance * 1e-2 of its peak, plus
// the reach of the weighted squeeze's crossover at Nyquist (a few hundred
// samples, the same at any sample rate), measured the same way on the
// smallest scales. Measured on two chirps in white noise at 8 kHz, band from
// 50 Hz: blocks match the whole record to 1e-10 of its largest magnitude.
// The plain transform (preserve_inverse = false) cuts its wavelets at
// Nyquist, which leaves them a time tail decaying only like 1/t: its blocks
// match only to about 1e-2 near Nyquist at such margins.
// Throws std::invalid_argument for a lowest frequency or sample rate that is
// not finite and positive, a lowest frequency above Nyquist, or a tolerance
// outside (0, 1).
std::int64_t wsst_margin(double lowest_frequency, double sample_rate,
                         WaveletType wavelet = WaveletType::Morlet, double tolerance = 1e-6);

}  // namespace tavi
