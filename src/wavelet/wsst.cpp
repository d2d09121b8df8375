// Continuous wavelet transform, wavelet synchrosqueezing and its inverse.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/checks.hpp"
#include "tavi/fftw_manager.hpp"
#include "tavi/wavelet.hpp"

namespace tavi {
namespace {

using cdouble = std::complex<double>;
using Eigen::Index;

constexpr double kTwoPi = 6.283185307179586;

using detail::format_number;
using detail::WorkerErrors;

[[noreturn]] void invalid(const char* function, const std::string& what) {
    detail::throw_invalid(function, what);
}

// Cache hint for the squeeze (Write = 1 for a line about to be written); no
// effect on results.
template <int Write>
inline void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p, Write, 1);
#else
    (void)p;
#endif
}

// Sample t at t / fs; the last one exactly (n - 1) / fs.
Eigen::VectorXd time_axis(Index n, double fs) {
    Eigen::VectorXd times(n);
    if (n == 0) return times;
    const double span = static_cast<double>(n - 1) / fs;
    const double step = span / static_cast<double>(n - 1);
    for (Index k = 0; k + 1 < n; ++k) times[k] = static_cast<double>(k) * step;
    times[n - 1] = span;
    return times;
}

// What every scale of one transform shares: the non-negative half of the
// signal's spectrum and the backward FFT plan of the signal's length.
struct ScaleTransform {
    ScaleTransform(const Eigen::Ref<const Eigen::VectorXd>& signal, double fs, WaveletType type,
                   double centre)
        : n(to_fft_length(signal.size())),
          type(type),
          centre(centre),
          dt(1.0 / fs),
          inv_n(1.0 / static_cast<double>(n)),
          derivative_step(kTwoPi / (dt * static_cast<double>(n))),
          spectrum(static_cast<std::size_t>(n / 2 + 1)) {
        FftwBuffer<double> samples(static_cast<std::size_t>(n));
        std::copy(signal.data(), signal.data() + n, samples.data());
        auto& manager = FftwManager::instance();
        manager.execute_r2c(n, samples.data(), as_fftw(spectrum.data()));
        // A positive bin below Nyquist carries half of its cosine (the
        // mirrored bin, which the analytic wavelets drop, carries the other
        // half); the Nyquist bin of an even length carries all of (-1)^t, so
        // it is halved to weigh like the others.
        if (n % 2 == 0) spectrum[static_cast<std::size_t>(n / 2)] *= 0.5;
        plan = manager.get_dft_plan(n, FFTW_BACKWARD);
    }

    // Zeroed input buffer of one worker; run() keeps it zero between calls.
    FftwBuffer<cdouble> make_input() const {
        FftwBuffer<cdouble> in(static_cast<std::size_t>(n));
        std::fill(in.data(), in.data() + n, cdouble(0.0, 0.0));
        return in;
    }

    // Writes n * cwt(scale, t) to w and n * cwt_derivative(scale, t) to d:
    // the products conj(psi_k) X_k and conj(psi'_k) X_k = i w'_k psi_k X_k on
    // the wavelet's band (both wavelets are real on the DFT grid), each
    // transformed backward.
    void run(double scale, cdouble* in, cdouble* w, cdouble* d) const {
        const WaveletBand band = wavelet_band(type, n, scale, dt, centre);
        const Index first = static_cast<Index>(band.first);
        const Index count = band.values.size();
        for (Index j = 0; j < count; ++j) {
            const cdouble x = spectrum[static_cast<std::size_t>(first + j)];
            in[first + j] = cdouble(band.values[j] * x.real(), band.values[j] * x.imag());
        }
        FftwManager::execute(plan, as_fftw(in), as_fftw(w));
        for (Index j = 0; j < count; ++j) {
            const cdouble x = spectrum[static_cast<std::size_t>(first + j)];
            const double b = (static_cast<double>(first + j) * derivative_step) * band.values[j];
            in[first + j] = cdouble(-(b * x.imag()), b * x.real());
        }
        FftwManager::execute(plan, as_fftw(in), as_fftw(d));
        std::fill(in + first, in + first + count, cdouble(0.0, 0.0));
    }

    int n;
    WaveletType type;
    double centre;
    double dt;
    double inv_n;
    double derivative_step;  // radians per second per bin
    FftwBuffer<cdouble> spectrum;
    FftwPlan plan;
};

// |w|, as cabs gives it to a unit or two in the last place, without the cost
// of cabs where re^2 + im^2 can neither overflow nor underflow.
double magnitude_of(const cdouble& w) {
    const double power = w.real() * w.real() + w.imag() * w.imag();
    if (power > 1e-290 && power < 1e290) return std::sqrt(power);
    return std::abs(w);
}

// max(Im(conj(w) d) / max(tau^2, |w|^2) / (2 pi), 0): the instantaneous
// frequency in Hz of a cell with magnitude |w| = magnitude.
double instantaneous_frequency(const cdouble& w, const cdouble& d, double magnitude,
                               double threshold_squared) {
    const double power = magnitude * magnitude;
    const double q =
        (w.real() * d.imag() - w.imag() * d.real()) / std::max(threshold_squared, power);
    return std::max(q / kTwoPi, 0.0);
}

// Nearest bin of an ascending axis in linear frequency, ties to the higher
// bin, estimates outside the axis (and NaN) clamped to the end bins: the bin
// of a binary search over the whole axis. For an axis of positive finite
// frequencies a table over the leading bits of the estimate (the bit pattern
// of a positive double grows with its value) answers most estimates at once:
// the rule is monotone in the estimate, so a table cell whose lowest and
// highest values get the same bin gets it for every value in between. The
// other cells keep the range of bins that can contain the answer.
class BinLocator {
public:
    explicit BinLocator(const Eigen::VectorXd& bins) : bins_(bins.data()), count_(bins.size()) {
        if (count_ < 2 || count_ > (Index{1} << 30) || !(bins_[0] > 0.0) ||
            !std::isfinite(bins_[count_ - 1])) {
            return;
        }
        const std::uint64_t low = bits(bins_[0]);
        const std::uint64_t high = bits(bins_[count_ - 1]);
        const auto limit = static_cast<std::uint64_t>(16 * count_ + 64);
        while (shift_ < 62 && (high >> shift_) - (low >> shift_) + 1 > limit) ++shift_;
        base_ = low >> shift_;
        const std::uint64_t cells = (high >> shift_) - base_ + 1;
        // first_[c]: the number of bins whose cell lies below cell c.
        first_.resize(cells + 1);
        Index j = 0;
        for (std::uint64_t c = 0; c <= cells; ++c) {
            while (j < count_ && (bits(bins_[j]) >> shift_) - base_ < c) ++j;
            first_[c] = static_cast<std::int32_t>(j);
        }
        // Filled in cell order; a cell still at -1 is answered by search.
        answer_.assign(cells, -1);
        for (std::uint64_t c = 0; c < cells; ++c) {
            const std::uint64_t lowest = std::max((base_ + c) << shift_, low);
            const std::uint64_t highest = std::min(((base_ + c + 1) << shift_) - 1, high);
            const Index a = (*this)(value(lowest));
            answer_[c] = a == (*this)(value(highest)) ? static_cast<std::int32_t>(a) : -1;
        }
    }

    Index operator()(double e) const {
        if (!(e > bins_[0])) return 0;
        if (e >= bins_[count_ - 1]) return count_ - 1;
        Index lo = 1;
        Index hi = count_ - 1;
        if (!answer_.empty()) {
            const std::uint64_t cell = (bits(e) >> shift_) - base_;
            if (answer_[cell] >= 0) return answer_[cell];
            lo = std::max<Index>(first_[cell], 1);
            hi = std::min<Index>(first_[cell + 1], count_ - 1);
        }
        Index k = std::lower_bound(bins_ + lo, bins_ + hi + 1, e) - bins_;
        if (bins_[k] - e > e - bins_[k - 1]) --k;
        return k;
    }

private:
    static std::uint64_t bits(double x) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    }
    static double value(std::uint64_t b) {
        double x;
        std::memcpy(&x, &b, sizeof x);
        return x;
    }

    const double* bins_;
    Index count_;
    int shift_ = 0;
    std::uint64_t base_ = 0;
    std::vector<std::int32_t> first_;
    std::vector<std::int32_t> answer_;  // -1: search first_[c] .. first_[c + 1]
};

void check_bins(const char* function, const Eigen::VectorXd& bins) {
    if (bins.size() == 0) invalid(function, "frequencies must not be empty");
    for (Index k = 0; k < bins.size(); ++k) {
        if (std::isnan(bins[k])) {
            invalid(function, "frequencies must be ascending, got frequencies[" +
                                  std::to_string(k) + "] = nan");
        }
        if (k > 0 && bins[k] < bins[k - 1]) {
            invalid(function, "frequencies must be ascending, got frequencies[" +
                                  std::to_string(k) + "] = " + format_number(bins[k]) + " after " +
                                  format_number(bins[k - 1]));
        }
    }
}

void check_scales(const Eigen::Ref<const Eigen::VectorXd>& scales) {
    for (Index i = 0; i < scales.size(); ++i) {
        if (!(std::isfinite(scales[i]) && scales[i] > 0.0)) {
            invalid("Cwt::compute", "scales must be finite and positive, got scales[" +
                                        std::to_string(i) + "] = " + format_number(scales[i]));
        }
    }
}

}  // namespace

Cwt::Cwt(WaveletType wavelet_type, int num_voices)
    : wavelet_type(wavelet_type), num_voices(num_voices), omega0(wavelet_omega0(wavelet_type)) {}

CwtResult Cwt::compute(const Eigen::Ref<const Eigen::VectorXd>& signal, double fs,
                       const Eigen::Ref<const Eigen::VectorXd>& scales) const {
    detail::check_sample_rate(fs, "Cwt::compute");
    check_scales(scales);
    const Index n = signal.size();
    const Index count = scales.size();
    CwtResult result;
    result.scales = scales;
    result.frequencies = scales_to_frequencies(result.scales, fs, omega0);
    result.times = time_axis(n, fs);
    result.cwt.resize(count, n);
    result.cwt_derivative.resize(count, n);
    if (n == 0 || count == 0) return result;

    const ScaleTransform transform(signal, fs, wavelet_type, omega0);
    WorkerErrors errors;
#pragma omp parallel
    {
        FftwBuffer<cdouble> in, w, d;
        try {
            in = transform.make_input();
            w = FftwBuffer<cdouble>(static_cast<std::size_t>(n));
            d = FftwBuffer<cdouble>(static_cast<std::size_t>(n));
        } catch (...) {
            errors.capture();
        }
#pragma omp for schedule(static)
        for (Index i = 0; i < count; ++i) {
            if (errors.failed()) continue;
            try {
                transform.run(scales[i], in.data(), w.data(), d.data());
                for (Index t = 0; t < n; ++t) {
                    result.cwt(i, t) = w[static_cast<std::size_t>(t)] * transform.inv_n;
                    result.cwt_derivative(i, t) = d[static_cast<std::size_t>(t)] * transform.inv_n;
                }
            } catch (...) {
                errors.capture();
            }
        }
    }
    errors.rethrow();
    return result;
}

CwtResult Cwt::compute(const Eigen::Ref<const Eigen::VectorXd>& signal, double fs) const {
    return compute(signal, fs, compute_cwt_scales(signal.size(), fs, num_voices, omega0));
}

Eigen::MatrixXd compute_wsst_phase_transform(const CwtResult& cwt_result, double sample_rate,
                                             double threshold) {
    const char* function = "compute_wsst_phase_transform";
    detail::check_sample_rate(sample_rate, function);
    detail::check_threshold(threshold, function);
    const Eigen::MatrixXcd& w = cwt_result.cwt;
    const Eigen::MatrixXcd& d = cwt_result.cwt_derivative;
    if (d.rows() != w.rows() || d.cols() != w.cols()) {
        invalid(function, "cwt_derivative is " + std::to_string(d.rows()) + " x " +
                              std::to_string(d.cols()) + " but cwt is " +
                              std::to_string(w.rows()) + " x " + std::to_string(w.cols()));
    }
    if (cwt_result.frequencies.size() != w.rows()) {
        invalid(function, "frequencies has " + std::to_string(cwt_result.frequencies.size()) +
                              " entries but cwt has " + std::to_string(w.rows()) + " rows");
    }
    const double threshold_squared = threshold * threshold;
    Eigen::MatrixXd phase(w.rows(), w.cols());
    for (Index t = 0; t < w.cols(); ++t) {
        for (Index s = 0; s < w.rows(); ++s) {
            const double magnitude = magnitude_of(w(s, t));
            phase(s, t) = magnitude > threshold
                              ? instantaneous_frequency(w(s, t), d(s, t), magnitude, threshold_squared)
                              : cwt_result.frequencies[s];
        }
    }
    return phase;
}

Eigen::MatrixXcd wsst_synchrosqueeze(const Eigen::MatrixXcd& coefficients,
                                     const Eigen::MatrixXd& phase_transform,
                                     const Eigen::VectorXd& frequencies, double threshold) {
    const char* function = "wsst_synchrosqueeze";
    detail::check_threshold(threshold, function);
    check_bins(function, frequencies);
    if (phase_transform.rows() != coefficients.rows() ||
        phase_transform.cols() != coefficients.cols()) {
        invalid(function, "phase_transform is " + std::to_string(phase_transform.rows()) + " x " +
                              std::to_string(phase_transform.cols()) + " but coefficients is " +
                              std::to_string(coefficients.rows()) + " x " +
                              std::to_string(coefficients.cols()));
    }
    const BinLocator locate(frequencies);
    Eigen::MatrixXcd spectrum = Eigen::MatrixXcd::Zero(frequencies.size(), coefficients.cols());
    for (Index t = 0; t < coefficients.cols(); ++t) {
        for (Index s = 0; s < coefficients.rows(); ++s) {
            if (magnitude_of(coefficients(s, t)) > threshold) {
                spectrum(locate(phase_transform(s, t)), t) += coefficients(s, t);
            }
        }
    }
    return spectrum;
}

// The three steps fused, block of scales by block of scales: the workers
// first transform the block's scales (split over scales), then squeeze the
// block into the spectrum (split over time columns, so no two threads write
// one cell). Blocks run in ascending scale order and each cell takes its
// scales in ascending order, so every bin sums its coefficients in the order
// of wsst_synchrosqueeze and the result equals the step-by-step one. Only a
// block of the transform and its derivative is held at a time.
WsstResult wsst(const Eigen::Ref<const Eigen::VectorXd>& signal, double sample_rate,
                WaveletType wavelet, int num_voices, double threshold) {
    return wsst(signal, sample_rate, wavelet, num_voices, threshold, kWsstBlockBytes);
}

WsstResult wsst(const Eigen::Ref<const Eigen::VectorXd>& signal, double sample_rate,
                WaveletType wavelet, int num_voices, double threshold, std::size_t block_bytes) {
    detail::check_sample_rate(sample_rate, "wsst");
    detail::check_threshold(threshold, "wsst");
    const double centre = wavelet_omega0(wavelet);
    const Index n = signal.size();
    const Eigen::VectorXd scales = compute_cwt_scales(n, sample_rate, num_voices, centre);
    const Index count = scales.size();
    WsstResult result;
    result.frequencies = scales_to_frequencies(scales, sample_rate, centre).reverse();
    result.times = time_axis(n, sample_rate);
    result.spectrum.resize(count, n);  // each worker zeroes the columns it squeezes into
    if (n == 0) return result;

    const ScaleTransform transform(signal, sample_rate, wavelet, centre);
    const BinLocator locate(result.frequencies);
    const double inv_n = transform.inv_n;
    const double threshold_squared = threshold * threshold;

    // Rows of a block start on 128-byte boundaries, as FFTW's aligned plans
    // need. A block holds whole multiples of the thread count of scales (at
    // least one per thread), the transform and its derivative within
    // block_bytes where that allows one scale per thread.
    const Index stride = (n + 7) / 8 * 8;
    const auto threads = static_cast<Index>(std::max(1, omp_get_max_threads()));
    const auto row_bytes = static_cast<std::size_t>(2 * stride) * sizeof(cdouble);
    const auto fitting = static_cast<Index>(std::min<std::size_t>(block_bytes / row_bytes, count));
    const Index block = std::min(std::max(fitting / threads * threads, threads), count);
    FftwBuffer<cdouble> w_block(static_cast<std::size_t>(block * stride));
    FftwBuffer<cdouble> d_block(static_cast<std::size_t>(block * stride));

    constexpr Index kTile = 32;  // columns squeezed together: their bins stay in cache
    const Index tiles = (n + kTile - 1) / kTile;
    cdouble* const out = result.spectrum.data();
    WorkerErrors errors;
#pragma omp parallel
    {
        FftwBuffer<cdouble> in;
        try {
            in = transform.make_input();
        } catch (...) {
            errors.capture();
        }
#pragma omp for schedule(static)
        for (Index tile = 0; tile < tiles; ++tile) {
            const Index t0 = tile * kTile;
            const Index t1 = std::min(n, t0 + kTile);
            std::fill(out + t0 * count, out + t1 * count, cdouble(0.0, 0.0));
        }
        for (Index first = 0; first < count; first += block) {
            const Index rows = std::min(block, count - first);
#pragma omp for schedule(static)
            for (Index r = 0; r < rows; ++r) {
                if (errors.failed()) continue;
                try {
                    transform.run(scales[first + r], in.data(), w_block.data() + r * stride,
                                  d_block.data() + r * stride);
                } catch (...) {
                    errors.capture();
                }
            }
#pragma omp for schedule(static)
            for (Index tile = 0; tile < tiles; ++tile) {
                if (errors.failed()) continue;
                const Index t0 = tile * kTile;
                const Index t1 = std::min(n, t0 + kTile);
                // Each row's cells are binned one row ahead of their
                // additions, and the binning fetches the spectrum's cache
                // lines that the additions will need: the lines lie in
                // different columns, thousands of bytes apart, and would
                // otherwise be waited for one by one. The additions keep
                // ascending row order.
                Index target[2][kTile];
                cdouble value[2][kTile];
                Index hits[2] = {0, 0};
                const auto bin_row = [&](Index r, Index* row_target, cdouble* row_value) {
                    const cdouble* w_row = w_block.data() + r * stride;
                    const cdouble* d_row = d_block.data() + r * stride;
                    Index found = 0;
                    for (Index t = t0; t < t1; ++t) {
                        const cdouble w = w_row[t] * inv_n;
                        const double magnitude = magnitude_of(w);
                        if (magnitude > threshold) {
                            const cdouble d = d_row[t] * inv_n;
                            const double e =
                                instantaneous_frequency(w, d, magnitude, threshold_squared);
                            row_target[found] = t * count + locate(e);
                            row_value[found] = w;
                            prefetch<1>(out + row_target[found]);
                            ++found;
                        }
                    }
                    // The next tile's samples of this row, four to a line.
                    for (Index t = t1; t < std::min(n, t1 + kTile); t += 4) {
                        prefetch<0>(w_row + t);
                        prefetch<0>(d_row + t);
                    }
                    return found;
                };
                hits[0] = bin_row(0, target[0], value[0]);
                for (Index r = 0; r < rows; ++r) {
                    const int now = static_cast<int>(r % 2);
                    if (r + 1 < rows) hits[1 - now] = bin_row(r + 1, target[1 - now], value[1 - now]);
                    for (Index j = 0; j < hits[now]; ++j) out[target[now][j]] += value[now][j];
                }
            }
        }
    }
    errors.rethrow();
    return result;
}

// ---------------------------------------------------------------------------
// Inverse

namespace {

// Reconstruction constants C = 2 sqrt(2 pi) / I, I = integral over u > 0 of
// u^(-1/2) psi(u) du (psi without the sqrt(dt s) factor).
//
// Why: a cosine of angular frequency w (radians per sample) gives at scale s
// the coefficient (1/2) sqrt(dt s) psi(s w) e^(iwt). Squeezing gathers all
// scales into the tone's bin, and on a grid of V voices per octave the scales
// are spaced ds = s ln2 / V, so the bin holds
//   (1/2) sqrt(dt) sum_s sqrt(s) psi(s w)
//     ~ (1/2) sqrt(dt) (V / ln2) integral s^(-1/2) psi(s w) ds
//     = (1/2) sqrt(dt) (V / ln2) w^(-1/2) I          (u = s w).
// With f the tone's frequency in Hz, w = 2 pi f dt, and the bin width
// g = f ln2 / V, the weighted bin C * (bin) * g / sqrt(f) equals
// C I / (2 sqrt(2 pi)), hence C = 2 sqrt(2 pi) / I.
//
// Bump (mu = 5, sigma = 1): I = integral over 4 < u < 6 of
// u^(-1/2) exp(1 - 1/(1 - (u - 5)^2)) du = 0.5410350356134715 (adaptive
// quadrature; wavelet_response_integral gives the same to 1e-13), so
// C = 5.0132565492620005 / 0.5410350356134715 = 9.266047888335999.
// The Morlet keeps its established 6.443113462726379 (the formula gives
// 6.4503, within 0.12%).
constexpr double kMorletConstant = 6.443113462726379;
constexpr double kBumpConstant = 9.266047888335999;

void check_frequencies(const SpectrumView& spectrum,
                       const Eigen::Ref<const Eigen::VectorXd>& frequencies) {
    const char* function = "iwsst";
    const Index rows = spectrum.rows();
    if (frequencies.size() != rows) {
        invalid(function, "frequencies has " + std::to_string(frequencies.size()) +
                              " entries but spectrum has " + std::to_string(rows) + " rows");
    }
    if (rows < 2) return;
    for (Index k = 0; k < rows; ++k) {
        if (!(std::isfinite(frequencies[k]) && frequencies[k] > 0.0)) {
            invalid(function, "frequencies must be positive and finite, got frequencies[" +
                                  std::to_string(k) + "] = " + format_number(frequencies[k]));
        }
        if (k > 0 && !(frequencies[k] > frequencies[k - 1])) {
            invalid(function, "frequencies must be strictly ascending, got frequencies[" +
                                  std::to_string(k) + "] = " + format_number(frequencies[k]) +
                                  " after frequencies[" + std::to_string(k - 1) +
                                  "] = " + format_number(frequencies[k - 1]));
        }
    }
}

// Bin widths: one-sided differences at the ends, centred ones inside.
Eigen::VectorXd compute_frequency_gradient(const Eigen::Ref<const Eigen::VectorXd>& f) {
    const Index n = f.size();
    Eigen::VectorXd g(n);
    g[0] = f[1] - f[0];
    for (Index i = 1; i + 1 < n; ++i) g[i] = (f[i + 1] - f[i - 1]) * 0.5;
    g[n - 1] = f[n - 1] - f[n - 2];
    return g;
}

// Rows first..last (inclusive, at least one of two or more rows). The axis
// [f_min, f_max] of the whole spectrum only sees the part
// u in [w0 f_k / f_max, w0 f_k / f_min] of the wavelet's response at row k;
// the factor I / I_k restores what lies outside, which matters for
// components near either end of the axis.
Eigen::VectorXd iwsst_rows(const SpectrumView& spectrum,
                           const Eigen::Ref<const Eigen::VectorXd>& frequencies, Index first,
                           Index last, WaveletType wavelet) {
    const Eigen::VectorXd gradient = compute_frequency_gradient(frequencies);
    const double centre = wavelet_omega0(wavelet);
    const double f_min = frequencies[0];
    const double f_max = frequencies[frequencies.size() - 1];
    const double inf = std::numeric_limits<double>::infinity();
    const double whole = wavelet_response_integral(wavelet, centre, 0.0, inf);
    const Index rows = last - first + 1;
    Eigen::VectorXd weights(rows);
    for (Index k = 0; k < rows; ++k) {
        const double f = frequencies[first + k];
        const double covered = whole -
                               wavelet_response_integral(wavelet, centre, 0.0, centre * f / f_max) -
                               wavelet_response_integral(wavelet, centre, centre * f / f_min, inf);
        const double coverage = covered > 0.0 ? whole / covered : 1.0;
        weights[k] = gradient[first + k] / std::sqrt(f) * coverage;
    }
    const double constant = iwsst_constant(wavelet);

    // x[t] = C Re sum_k S(first + k, t) w_k: the weights are real, so only the
    // real parts of the column are read. Four partial sums break the
    // dependency chain of the additions; their order is fixed, so the result
    // does not depend on the number of threads.
    const Index columns = spectrum.cols();
    Eigen::VectorXd x(columns);
    const cdouble* base = spectrum.data() + first;
    const Index stride = spectrum.outerStride();
    const double* w = weights.data();
#pragma omp parallel for schedule(static)
    for (Index t = 0; t < columns; ++t) {
        const cdouble* column = base + t * stride;
        double acc[4] = {0.0, 0.0, 0.0, 0.0};
        Index k = 0;
        for (; k + 4 <= rows; k += 4) {
            acc[0] += column[k].real() * w[k];
            acc[1] += column[k + 1].real() * w[k + 1];
            acc[2] += column[k + 2].real() * w[k + 2];
            acc[3] += column[k + 3].real() * w[k + 3];
        }
        for (; k < rows; ++k) acc[k % 4] += column[k].real() * w[k];
        x[t] = ((acc[0] + acc[1]) + (acc[2] + acc[3])) * constant;
    }
    return x;
}

}  // namespace

double iwsst_constant(WaveletType wavelet) {
    return wavelet == WaveletType::Bump ? kBumpConstant : kMorletConstant;
}

Eigen::VectorXd iwsst(const SpectrumView& spectrum,
                      const Eigen::Ref<const Eigen::VectorXd>& frequencies, WaveletType wavelet) {
    check_frequencies(spectrum, frequencies);
    const Index rows = spectrum.rows();
    if (rows == 0) return Eigen::VectorXd::Zero(spectrum.cols());
    if (rows == 1) return spectrum.row(0).real().transpose();
    return iwsst_rows(spectrum, frequencies, 0, rows - 1, wavelet);
}

Eigen::VectorXd iwsst(const WsstResult& result, WaveletType wavelet) {
    return iwsst(result.spectrum, result.frequencies, wavelet);
}

Eigen::VectorXd iwsst(const SpectrumView& spectrum,
                      const Eigen::Ref<const Eigen::VectorXd>& frequencies,
                      const std::pair<double, double>& freqrange, WaveletType wavelet) {
    check_frequencies(spectrum, frequencies);
    const Index rows = spectrum.rows();
    const auto [first, last] = detail::band_rows(frequencies.data(), rows, freqrange, "iwsst");
    const Index columns = spectrum.cols();
    if (rows < 2) {
        // A single row stands alone: its real part, unweighted, when it lies in the band.
        if (columns == 0) return Eigen::VectorXd(0);
        if (first <= last) return spectrum.row(0).real().transpose();
        return Eigen::VectorXd::Zero(columns);
    }
    if (last < first) return Eigen::VectorXd::Zero(columns);
    return iwsst_rows(spectrum, frequencies, first, last, wavelet);
}

}  // namespace tavi
