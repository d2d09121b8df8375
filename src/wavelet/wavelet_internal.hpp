// Pieces that the wavelet transform, its fused synchrosqueezing and the
// step-by-step functions share. Internal to the library.
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "../common/memory.hpp"  // (relative: the native tests include this header too)
#include "tavi/common.hpp"
#include "tavi/fftw_manager.hpp"
#include "tavi/wavelet.hpp"

namespace tavi::detail {

using cdouble = std::complex<double>;
using Eigen::Index;

// Exponent e with 2^(e-1) <= |x| < 2^e for a finite nonzero x (as frexp).
inline int binary_exponent(double x) {
    int e = 0;
    std::frexp(x, &e);
    return e;
}

// The weighted squeeze's crossover at Nyquist, A(w) for w in radians per
// sample on the axis continued past Nyquist: 0.5 erfc((w - pi) / (sqrt 2
// sigma)), exactly 1 below pi - kNyquistCrossover and 0 above
// pi + kNyquistCrossover (sigma = kNyquistCrossover / 7, where erfc leaves
// 1.3e-12), and A(pi + x) = 1 - A(pi - x).
//
// Why: the plain transform is analytic, its wavelets cut at Nyquist (the DFT
// bins above are the negative frequencies, where they are zero). The smallest
// scales, centred at and past Nyquist, are still large there, and that jump
// of the frequency response gives the wavelets a time tail that decays only
// like 1/t: a coefficient depends, at the level of 1e-3, on samples thousands
// of scales away, so a block of a long record cannot match the whole
// record's transform with any practical context. The weighted squeeze
// instead continues each wavelet's axis a little past Nyquist into the
// negative-frequency bins (bin n - j stands for the angular frequency
// 2 pi - w_j, which on integer samples is the same oscillation) and
// weighs the signal's spectrum there by A, and by A below Nyquist: each
// scale's response on the DFT circle is then smooth across Nyquist (both
// sides meet at psi(a pi) / 2, with every derivative), and its time tail
// is that of the Gaussian derivative of A, which falls like
// exp(-(sigma t)^2 / 2) / t (wsst_margin measures it). Nothing is lost: a
// real cosine of frequency w near Nyquist puts A(w) of its half-amplitude
// on bin w and 1 - A(w) on bin n - w, which the continued wavelets see at
// 2 pi - w, so the real parts of the coefficients, summed over the scales as
// iwsst sums them, still give the cosine as long as the scales cover
// 2 pi - w as they cover w (the weighted squeeze's scales past Nyquist do).
// At Nyquist A = 1/2 is the halving of the plain transform. Components
// within the crossover get estimates between w and 2 pi - w, squeezed into
// the axis's top bins. The plain transform is not changed.
inline constexpr double kNyquistCrossover = 0.03 * 3.141592653589793;
double nyquist_crossover(double w);

// psi'(u) / psi(u) inside the wavelet's support: -(u - w0) for the Morlet,
// -2 x / (1 - x^2)^2 with x = u - mu for the bump (0 outside its support).
double wavelet_log_derivative(WaveletType type, double u, double centre);

// wavelet_band on the bins 1..top of a length-n grid (top < n): bins above
// n/2 continue the positive axis past Nyquist. `exact`: the samples are the
// formula's, with std::exp, bit for bit (those of wavelet_freq); otherwise
// the transforms' own, whose exp is a vectorised polynomial within a few
// units in the last place of std::exp's (a few per cent of a transform's
// time, which samples the wavelet at every bin of every scale).
WaveletBand wavelet_band_to(WaveletType type, std::int64_t n, double scale, double dt, double centre,
                            std::int64_t top, bool exact = false);

// The transforms of one scale in the block's sample type: in double the
// products and transforms themselves; in single precision each quantity's
// products times a power of two 2^-e that brings the scale's bound on them
// near 1, so that every product and transform lies well inside float's range
// whatever the signal's amplitude and sample rate. A float widened to double
// and multiplied by 2^e is exact, so the squeeze sees the float rounding of
// the true values. Entry q of the scale's unscale factors is 2^e of quantity
// q (0 the transform, 1 its derivative, 2..4 the second-order estimate's).
inline constexpr int kScaleQuantities = 5;
using Unscale = std::array<double, kScaleQuantities>;

template <class Sample>
inline std::complex<Sample> narrow(const cdouble& v, double factor) {
    if constexpr (std::is_same_v<Sample, double>) {
        (void)factor;
        return v;
    } else {
        return {static_cast<Sample>(v.real() * factor), static_cast<Sample>(v.imag() * factor)};
    }
}

template <class Sample>
inline cdouble widen(const std::complex<Sample>& v, double unscale) {
    if constexpr (std::is_same_v<Sample, double>) {
        (void)unscale;
        return v;
    } else {
        return {static_cast<double>(v.real()) * unscale, static_cast<double>(v.imag()) * unscale};
    }
}

// What every scale of one transform shares: the non-negative half of the
// signal's spectrum (with `crossover`, continued past Nyquist and weighed by
// nyquist_crossover) and the backward FFT plan of the signal's length, in
// double, or with `single` in float (FFTW's float interface).
struct ScaleTransform {
    ScaleTransform(const Eigen::Ref<const Eigen::VectorXd>& signal, double fs, WaveletType type,
                   double centre, bool crossover = false, bool single = false)
        : n(to_fft_length(signal.size())),
          type(type),
          centre(centre),
          dt(1.0 / fs),
          inv_n(1.0 / static_cast<double>(n)),
          derivative_step(kTwoPi / (dt * static_cast<double>(n))),
          spectrum(bins(n, crossover)) {
        FftwBuffer<double> samples(static_cast<std::size_t>(n));
        std::copy(signal.data(), signal.data() + n, samples.data());
        auto& manager = FftwManager::instance();
        manager.execute_r2c(n, samples.data(), as_fftw(spectrum.data()));
        if (crossover) {
            // bins n/2 + 1 .. top of the continued axis hold conj(X[n - j])
            const double step = kTwoPi * inv_n;
            const auto half = static_cast<std::size_t>(n / 2);
            const std::size_t top = spectrum.size() - 1;
            for (std::size_t j = half + 1; j <= top; ++j) {
                spectrum[j] = std::conj(spectrum[static_cast<std::size_t>(n) - j]);
            }
            for (std::size_t k = top + 1; k-- > 0;) {
                const double a = nyquist_crossover(static_cast<double>(k) * step);
                if (a == 1.0) break;
                spectrum[k] *= a;
            }
        } else if (n % 2 == 0) {
            // A positive bin below Nyquist carries half of its cosine (the
            // mirrored bin, which the analytic wavelets drop, carries the
            // other half); the Nyquist bin of an even length carries all of
            // (-1)^t, so it is halved to weigh like the others.
            spectrum[static_cast<std::size_t>(n / 2)] *= 0.5;
        }
        if (single) {
            plan_single = manager.get_dft_plan_single(n, FFTW_BACKWARD);
            double peak = 0.0;  // max over k of max(|Re X_k|, |Im X_k|) >= |X_k| / sqrt 2
            for (std::size_t k = 0; k < spectrum.size(); ++k) {
                peak = std::max({peak, std::abs(spectrum[k].real()), std::abs(spectrum[k].imag())});
            }
            peak_exponent = exponent_of(peak) + 1;
        } else {
            plan = manager.get_dft_plan(n, FFTW_BACKWARD);
        }
    }

    // Bins 0..n/2, and with the crossover the bins past Nyquist it reaches.
    static std::size_t bins(Index n, bool crossover) {
        const auto half = static_cast<std::size_t>(n / 2);
        if (!crossover || n < 2) return half + 1;
        const double reach = std::ceil(kNyquistCrossover * static_cast<double>(n) / kTwoPi);
        return std::min(static_cast<std::size_t>(n - 1), half + static_cast<std::size_t>(reach)) + 1;
    }

    // Whether the signal's spectrum is finite (a huge signal's may overflow).
    bool finite() const {
        for (std::size_t k = 0; k < spectrum.size(); ++k) {
            if (!std::isfinite(spectrum[k].real()) || !std::isfinite(spectrum[k].imag())) {
                return false;
            }
        }
        return true;
    }

    // A binary exponent near that of the largest coefficient up to the given
    // scale: of max |X_k| / n times the largest wavelet sample factor.
    int magnitude_exponent(double largest_scale) const {
        double peak = 0.0;
        for (std::size_t k = 0; k < spectrum.size(); ++k) peak = std::max(peak, std::abs(spectrum[k]));
        const double bound = peak * inv_n * std::sqrt(dt * largest_scale);
        return bound > 0.0 && std::isfinite(bound) ? binary_exponent(bound) : 0;
    }

    // Zeroed input buffer of one worker; run() keeps it zero between calls.
    template <class Sample = double>
    FftwBuffer<std::complex<Sample>> make_input() const {
        FftwBuffer<std::complex<Sample>> in(static_cast<std::size_t>(n));
        std::fill(in.data(), in.data() + n, std::complex<Sample>(0, 0));
        return in;
    }

    // Writes n * cwt(scale, t) to w and n * cwt_derivative(scale, t) to d:
    // the products conj(psi_k) X_k and conj(psi'_k) X_k = i w'_k psi_k X_k on
    // the wavelet's band (both wavelets are real on the DFT grid), each
    // transformed backward. With dd (and wt, dtw) also the three transforms
    // the second-order estimate adds (each times n): dd the second time
    // derivative (kernel -W^2 psi, W = k derivative_step radians per second),
    // wt the transform with the time-weighted wavelet (kernel
    // -i dpsi/dW = -i a dt psi'(a w)) and dtw its time derivative (kernel
    // W a dt psi'(a w)). The products are formed in double; in float each
    // array holds its values divided by the scale's unscale factor, which
    // `unscale` receives (see narrow).
    template <class Sample>
    void run(double scale, std::complex<Sample>* in, std::complex<Sample>* w, std::complex<Sample>* d,
             std::complex<Sample>* dd = nullptr, std::complex<Sample>* wt = nullptr,
             std::complex<Sample>* dtw = nullptr, Unscale* unscale = nullptr) const {
        const WaveletBand band = wavelet_band_to(type, n, scale, dt, centre,
                                                 static_cast<std::int64_t>(spectrum.size()) - 1);
        const Index first = static_cast<Index>(band.first);
        const Index count = band.values.size();
        const cdouble* x = spectrum.data() + first;
        const double* psi = band.values.data();
        const Exponents e = exponents<Sample>(scale, static_cast<double>(first + count - 1) * derivative_step);
        const auto factor = [&](int q) { return std::ldexp(1.0, -e[q]); };
        if (unscale != nullptr) {
            for (int q = 0; q < kScaleQuantities; ++q) (*unscale)[q] = std::ldexp(1.0, e[q]);
        }
        double f = factor(0);
        for (Index j = 0; j < count; ++j) {
            in[first + j] = narrow<Sample>(cdouble(psi[j] * x[j].real(), psi[j] * x[j].imag()), f);
        }
        backward(in, w);
        f = factor(1);
        for (Index j = 0; j < count; ++j) {
            const double b = (static_cast<double>(first + j) * derivative_step) * psi[j];
            in[first + j] = narrow<Sample>(cdouble(-(b * x[j].imag()), b * x[j].real()), f);
        }
        backward(in, d);
        if (dd != nullptr) {
            f = factor(2);
            for (Index j = 0; j < count; ++j) {
                const double v = static_cast<double>(first + j) * derivative_step;
                in[first + j] = narrow<Sample>(x[j] * (-(v * v) * psi[j]), f);
            }
            backward(in, dd);
            const double step = kTwoPi * inv_n;
            // a dt psi'(a w); a zero sample stays zero where the bump's log
            // derivative is huge
            const auto slope = [&](Index j) {
                const double u = scale * (static_cast<double>(first + j) * step);
                return psi[j] == 0.0 ? 0.0 : scale * dt * psi[j] * wavelet_log_derivative(type, u, centre);
            };
            f = factor(3);
            for (Index j = 0; j < count; ++j) {
                const double c = slope(j);
                in[first + j] = narrow<Sample>(cdouble(c * x[j].imag(), -(c * x[j].real())), f);
            }
            backward(in, wt);
            const double back = std::ldexp(1.0, e[3]);
            f = factor(4);
            for (Index j = 0; j < count; ++j) {
                // -i c X times i W: W c X, from the product just transformed
                const double v = static_cast<double>(first + j) * derivative_step;
                const cdouble p = widen(in[first + j], back);
                in[first + j] = narrow<Sample>(cdouble(-(v * p.imag()), v * p.real()), f);
            }
            backward(in, dtw);
        }
        std::fill(in + first, in + first + count, std::complex<Sample>(0, 0));
    }

    int n;
    WaveletType type;
    double centre;
    double dt;
    double inv_n;
    double derivative_step;  // radians per second per bin
    FftwBuffer<cdouble> spectrum;
    FftwPlan plan;               // double precision
    FftwPlanSingle plan_single;  // single precision
    int peak_exponent = 0;       // single precision: max |X_k| < 2^peak_exponent

private:
    using Exponents = std::array<int, kScaleQuantities>;

    template <class Sample>
    void backward(std::complex<Sample>* in, std::complex<Sample>* out) const {
        if constexpr (std::is_same_v<Sample, double>) {
            FftwManager::execute(plan, as_fftw(in), as_fftw(out));
        } else {
            FftwManager::execute(plan_single, as_fftw(in), as_fftw(out));
        }
    }

    // e with x < 2^e, near x's own exponent; 0 for 0 and for a non-finite x
    // (whose products are not finite either: the squeeze reports them).
    static int exponent_of(double x) { return x > 0.0 && std::isfinite(x) ? binary_exponent(x) : 0; }

    // Single precision: the exponents e_q of the scale with every product
    // |p| < 2^e_q: |psi_k| <= sqrt(dt a), |X_k| < 2^peak_exponent, the
    // angular frequency W_k <= top (the band's highest bin), and
    // |a dt psi'(a w)| < 4 a dt sqrt(dt a) (the Morlet's |x| exp(-x^2 / 2)
    // stays below 0.61, the bump's x-weighted slope below 2.1). Kept within
    // +-1000, where 2^-e and 2^e are exact doubles: a product beyond double's
    // range is not finite in either precision, and one far below it is
    // small in float too. In double all are 0.
    template <class Sample>
    Exponents exponents(double scale, double top) const {
        Exponents e{};
        if constexpr (!std::is_same_v<Sample, double>) {
            const int v = exponent_of(top);
            const int base = peak_exponent + exponent_of(std::sqrt(dt * scale));
            const int weighted = base + exponent_of(scale * dt) + 2;
            const int raw[kScaleQuantities] = {base, base + v, base + 2 * v, weighted, weighted + v};
            for (int q = 0; q < kScaleQuantities; ++q) e[q] = std::clamp(raw[q], -1000, 1000);
        }
        return e;
    }
};

// psi(u) of the mother wavelet (without the sqrt(dt * scale) factor), exactly
// as the sampled wavelets evaluate it; centre is w0 of the Morlet or mu of the
// bump.
double mother_wavelet(WaveletType type, double u, double centre);

// wavelet_response_integral(type, centre, 0, x) for many x: the composite
// rule's panels across the whole support are summed once, and each x adds
// the panels below it and one partial panel (sixteen samples of the wavelet
// instead of up to a thousand). Agrees with wavelet_response_integral to
// about 1e-13 of the whole integral (the bump's steep flanks; the two sum
// different panels, and both lie within about 2e-14 of adaptive quadrature).
class ResponseBelow {
public:
    ResponseBelow(WaveletType type, double centre);
    double operator()(double x) const;

private:
    bool bump_;
    double centre_;
    double lo_ = 0.0;
    double hi_ = 0.0;
    double v_lo_ = 0.0;
    double width_ = 0.0;
    std::vector<double> below_;  // the rule over the first p panels, p = 0 .. 128
};

// The weights that iwsst gives rows first..last of an axis of two rows or
// more, before its constant: bin width over sqrt(frequency), times the share
// of the wavelet's response that the axis covers at the row.
Eigen::VectorXd inverse_weights(const Eigen::Ref<const Eigen::VectorXd>& frequencies, Index first,
                                Index last, WaveletType wavelet);

// The scales the weighted squeeze transforms: the grid (ascending), preceded
// by the scales that continue it past Nyquist, three steps of the grid
// apart, until the smallest one's response at Nyquist reaches 1.5 below the
// Morlet's centre (the bump: its support's lower edge).
Eigen::VectorXd squeeze_scales(const Eigen::VectorXd& grid, WaveletType wavelet);

// Reach in time, in units of the scale, beyond which the wavelet's envelope
// (and its time derivative's) stays below `level` times its peak.
double envelope_reach(WaveletType wavelet, double level);

// Reach in samples beyond which the wavelets of the smallest scales with the
// crossover at Nyquist (and their time derivatives) stay below `level` times
// the peak of the plain wavelet of the same scale.
double crossover_reach(WaveletType wavelet, double level);

// The latest few values built from their keys, shared by the calls that ask
// for the same key again (a program's repeated calls at one length, the
// blocks of a long record). A call holds its own reference, so a value stays
// valid whatever other threads ask for meanwhile. Key needs ==.
template <class Key, class Value>
class RecentBuilds {
public:
    // The value of key, made by build() where none is kept. Built outside the
    // lock: two threads that miss at once both build, and both results are
    // the same.
    template <class Build>
    std::shared_ptr<const Value> get(const Key& key, const Build& build) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto hit = find(key);
            if (hit != kept_.end()) {
                std::rotate(hit, hit + 1, kept_.end());
                return kept_.back().second;
            }
        }
        std::shared_ptr<const Value> value = build();
        const std::lock_guard<std::mutex> lock(mutex_);
        if (find(key) == kept_.end()) {
            if (kept_.size() == kKept) kept_.erase(kept_.begin());
            kept_.emplace_back(key, value);
        }
        return value;
    }

private:
    static constexpr std::size_t kKept = 4;
    using Entry = std::pair<Key, std::shared_ptr<const Value>>;
    typename std::vector<Entry>::iterator find(const Key& key) {
        return std::find_if(kept_.begin(), kept_.end(), [&](const Entry& e) { return e.first == key; });
    }
    std::mutex mutex_;
    std::vector<Entry> kept_;  // the latest used last
};

// Whether two vectors hold the same values (Eigen's == wants equal sizes).
inline bool same_values(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    return a.size() == b.size() && a == b;
}

// Nearest bin of an ascending axis in linear frequency, ties to the higher
// bin, estimates outside the axis (and NaN) clamped to the end bins: the bin
// of a binary search over the whole axis. For an axis of positive finite
// frequencies a table over the leading bits of the estimate (the bit pattern
// of a positive double grows with its value) answers almost every estimate at
// once: the rule is monotone in the estimate, so a table cell whose lowest and
// highest values get the same bin gets it for every value in between, and a
// cell whose values get bin a or a + 1 (one that holds the edge between two
// bins: the table has about 16 cells a bin) sends those from its split on,
// the least double of the cell that the search sends to a + 1, to a + 1. The
// other cells keep the range of bins that can contain the answer.
class BinLocator {
public:
    explicit BinLocator(const Eigen::VectorXd& bins) : bins_(bins.data()), count_(bins.size()) {
        // (At most 2^26 bins: the table's cells, 16 per bin, are indexed by
        // 32-bit integers.)
        if (count_ < 2 || count_ > (Index{1} << 26) || !(bins_[0] > 0.0) ||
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
        lower_.assign(cells, -1);
        split_.assign(cells, std::numeric_limits<double>::infinity());
        for (std::uint64_t c = 0; c < cells; ++c) {
            const auto [lowest, highest] = cell_values(static_cast<std::int64_t>(c));
            const Index a = (*this)(lowest);
            const Index b = (*this)(highest);
            if (b == a + 1) {
                // the search's answer is a up to the split and a + 1 from it
                // on (cell c is still answered by search here)
                std::uint64_t below = bits(lowest);  // goes to a
                std::uint64_t from = bits(highest);  // goes to a + 1
                while (from - below > 1) {
                    const std::uint64_t middle = below + (from - below) / 2;
                    ((*this)(value(middle)) == a ? below : from) = middle;
                }
                split_[c] = value(from);
            }
            if (b == a || b == a + 1) lower_[c] = static_cast<std::int32_t>(a);
        }
    }

    // The locator as a small value that a squeeze loop keeps in registers
    // (through the object, a loop that stores could alias its members and
    // would reload them for every estimate).
    struct Lookup {
        const double* bins;
        Index count;
        int shift;
        std::uint64_t base;
        const std::int32_t* first;  // null: no table
        const std::int32_t* lower;  // of each cell, -1 for a cell of more than two bins
        const double* split;        // of each cell, infinite for a cell of one bin

        // The nearest bin of e.
        Index operator()(double e) const {
            if (!(e > bins[0])) return 0;
            if (e >= bins[count - 1]) return count - 1;
            Index lo = 1;
            Index hi = count - 1;
            if (first != nullptr) {
                const std::uint64_t c = (bits(e) >> shift) - base;
                if (lower[c] >= 0) return lower[c] + (e >= split[c] ? 1 : 0);
                lo = std::max<Index>(first[c], 1);
                hi = std::min<Index>(first[c + 1], count - 1);
            }
            Index k = std::lower_bound(bins + lo, bins + hi + 1, e) - bins;
            if (bins[k] - e > e - bins[k - 1]) --k;
            return k;
        }
    };

    Lookup lookup() const {
        const bool table = !lower_.empty();
        return Lookup{bins_,
                      count_,
                      shift_,
                      base_,
                      table ? first_.data() : nullptr,
                      table ? lower_.data() : nullptr,
                      table ? split_.data() : nullptr};
    }

    Index operator()(double e) const { return lookup()(e); }

    // The bits of x, whose order is that of positive doubles: a cell of the
    // table is a run of values with the same high bits.
    static std::uint64_t bits(double x) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    }

private:
    static double value(std::uint64_t b) {
        double x;
        std::memcpy(&x, &b, sizeof x);
        return x;
    }

    // The lowest and highest estimate of table cell c, within the axis.
    std::pair<double, double> cell_values(std::int64_t c) const {
        const std::uint64_t low = bits(bins_[0]);
        const std::uint64_t high = bits(bins_[count_ - 1]);
        const std::uint64_t cell = base_ + static_cast<std::uint64_t>(c);
        return {value(std::max(cell << shift_, low)), value(std::min(((cell + 1) << shift_) - 1, high))};
    }

    const double* bins_;
    Index count_;
    int shift_ = 0;
    std::uint64_t base_ = 0;
    std::vector<std::int32_t> first_;
    std::vector<std::int32_t> lower_;  // -1: search first_[c] .. first_[c + 1]
    std::vector<double> split_;
};

// The factors of the weighted squeeze (WsstOptions::preserve_inverse): a
// coefficient of scale i whose estimate e lands in bin k is added times
// row(i) * bin(k, e). Built for the ascending bin axis of the scale grid
// (bins[k] is the nominal frequency of scale F - 1 - k of the grid), the
// `extra` scales of squeeze_scales before the grid's, and the rows
// [first, last] of it that the result returns; bin(k, e) is only asked for
// k in [first, last].
class SqueezeWeights {
public:
    // N(e) / q_k over the cell of bin k is after_k times a cubic in
    // x = scale_k e - offset, which runs over [-1, 1] across the cell:
    // ((p[3] x + p[2]) x + p[1]) x + p[0]. after_k is 1 but in the shared run
    // (below), whose bins all have one cubic.
    struct alignas(32) Cubic {
        double p[4] = {0.0, 0.0, 0.0, 0.0};
    };

    // after_k and scale_k of a bin, side by side, so that a vector loop
    // fetches both in one load.
    struct alignas(16) Pair {
        double after;
        double scale;
    };

    // bin(k, e) as a small value that a squeeze loop keeps in registers
    // (through the object, every call would reload the members: the loop's
    // stores could alias them).
    struct BinFactors {
        const double* flat;
        const Cubic* cubic;
        const Pair* pair;
        double offset;
        double lowest;
        double highest;

        double operator()(Index k, double e) const {
            const double constant = flat[k];
            if (constant == constant) return constant;
            const Cubic& c = cubic[k];
            e = e > lowest ? (e < highest ? e : highest) : lowest;  // NaN to the lowest
            const double x = e * pair[k].scale - offset;
            return pair[k].after * (((c.p[3] * x + c.p[2]) * x + c.p[1]) * x + c.p[0]);
        }
    };

    // The bins [first, last] whose factors have one shape across the cell,
    // the middle of the axis (see the constructor): their cubic is one P, so
    // the squeeze keeps its coefficients in registers and fetches after_k
    // and scale_k alone (after_k alone where P is flat, 1: the Morlet's
    // case, and the bump's with enough voices). Empty where last < first.
    struct SharedRun {
        Index first;
        Index last;
        const double* shape;  // P's coefficients of x^0 .. x^3
        bool flat;
    };

    SqueezeWeights(const Eigen::VectorXd& bins, Index extra, Index first, Index last,
                   WaveletType wavelet);

    // scale: index into squeeze_scales.
    double row(Index scale) const { return row_[static_cast<std::size_t>(scale)]; }

    // The factor of a coefficient whose estimate e lands in bin k, weighed as
    // if it had landed in bin k_at by the estimate e_at: bin(k_at, e_at)
    // q_(k_at) / q_k. The second-order squeeze bins by its own estimate but
    // takes the normalisation at the first-order one, which is as exact for
    // a tone (both estimates agree) and does not vary with the erratic
    // chirp-rate estimates of noise; iwsst then reconstructs noise as well
    // as from the first-order squeeze. Both bins lie in [first, last].
    double moved(Index k_at, double e_at, Index k) const {
        return bin_factors()(k_at, e_at) *
               (q_[static_cast<std::size_t>(k_at)] * inverse_q_[static_cast<std::size_t>(k)]);
    }

    double bin(Index k, double e) const { return bin_factors()(k, e); }

    BinFactors bin_factors() const {
        return BinFactors{flat_.data(), cubic_.data(), pair_.data(), offset_, lowest_, highest_};
    }

    SharedRun shared_run() const { return SharedRun{run_first_, run_last_, shape_, flat_shape_}; }

private:
    std::vector<double> row_;
    std::vector<Cubic> cubic_;
    // after_k p[0] of a bin whose cubic stays within 1e-7 of p[0] over the
    // cell, where the constant is used (and the cubic is p[0], so that after_k
    // times it is the constant, bit for bit); NaN for the others. Apart from
    // the cubics, so that the lookups of one coefficient at a time in the many
    // flat bins touch few cache lines.
    std::vector<double> flat_;
    std::vector<double> q_;          // iwsst's weight of each returned bin
    std::vector<double> inverse_q_;  // and its reciprocal
    Index run_first_ = 0;  // the shared run, its P and whether P is 1
    Index run_last_ = -1;
    double shape_[4] = {1.0, 0.0, 0.0, 0.0};
    bool flat_shape_ = true;
    // per bin: after_k (1 but in the shared run) and scale_k, of
    // x = scale_k e - offset_
    std::vector<Pair> pair_;
    double offset_ = 0.0;
    double lowest_ = 0.0;
    double highest_ = 0.0;
};

// The SqueezeWeights of these arguments, built once and then shared (see
// RecentBuilds): building them evaluates the wavelet's response at every scale
// for every bin, a few percent of a short transform.
std::shared_ptr<const SqueezeWeights> shared_squeeze_weights(const Eigen::VectorXd& bins, Index extra,
                                                             Index first, Index last, WaveletType wavelet);

// Squares of values between 2^-400 and 2^400 neither overflow nor underflow
// far enough to matter, so there the plain formulas hold; outside, the cell is
// first scaled by a power of two, which is exact, so the results are the
// plain formulas' own (bit for bit) at any amplitude whose transform is
// finite.
inline bool needs_scaling(double magnitude) {
    return !(magnitude > 0x1p-400 && magnitude < 0x1p400);
}

// |w|: sqrt(re^2 + im^2) on the scaled cell where the squares would leave the
// safe range (0 for 0, inf or NaN for a non-finite cell).
inline double magnitude_of(const cdouble& w) {
    const double re = w.real();
    const double im = w.imag();
    const double big = std::max(std::abs(re), std::abs(im));
    if (!needs_scaling(big)) return std::sqrt(re * re + im * im);
    if (!(big > 0.0) || !std::isfinite(big)) return big == 0.0 ? 0.0 : std::abs(w);
    const int e = binary_exponent(big);
    const double sr = std::ldexp(re, -e);
    const double si = std::ldexp(im, -e);
    return std::ldexp(std::sqrt(sr * sr + si * si), e);
}

// max(Im(conj(w) d) / max(tau^2, |w|^2) / (2 pi), 0): the instantaneous
// frequency in Hz of a cell with magnitude |w| = magnitude (the scaled
// quotient where the products would leave the safe range).
inline double instantaneous_frequency(const cdouble& w, const cdouble& d, double magnitude,
                                      double threshold_squared) {
    double q;
    if (!needs_scaling(magnitude) && !needs_scaling(std::abs(d.real()) + std::abs(d.imag()) + magnitude)) {
        const double power = magnitude * magnitude;
        q = (w.real() * d.imag() - w.imag() * d.real()) / std::max(threshold_squared, power);
    } else if (magnitude > 0.0 && std::isfinite(magnitude)) {
        const int e = binary_exponent(magnitude);
        const double m = std::ldexp(magnitude, -e);
        const double tau_squared = std::ldexp(threshold_squared, -2 * e);
        const double num = std::ldexp(w.real(), -e) * std::ldexp(d.imag(), -e) -
                           std::ldexp(w.imag(), -e) * std::ldexp(d.real(), -e);
        q = num / std::max(tau_squared, m * m);
    } else {
        const double power = magnitude * magnitude;
        q = (w.real() * d.imag() - w.imag() * d.real()) / std::max(threshold_squared, power);
    }
    return std::max(q / kTwoPi, 0.0);
}

// The second-order frequency estimate in Hz of a cell, from its transform w,
// time derivative d, second time derivative dd, time-weighted transform wt
// and that one's time derivative dtw (all per second), or `first` where it
// is undefined.
//
// Derivation: near the cell's time t a linear chirp is
// x(s) = A exp(i (phi + w_t (s - t) + c (s - t)^2 / 2)), its instantaneous
// frequency w_t at t and chirp rate c. With the wavelet's kernel h,
// W(t) = integral x(s) h(t - s) ds and the time-weighted transform
// Wt(t) = integral x(s) (s - t) h(t - s) ds (kernel -tau h(tau), whose
// spectrum is -i dpsi/dW), integration by parts gives
//   D = dW/dt = integral x'(s) h(t - s) ds = i w_t W + i c Wt,
// so the first-order estimate w~ = D / (i W) = w_t + c Wt / W is off by
// c Wt / W: the chirp rate times the time offset of the cell's energy from
// its column. Differentiating w~ in t (w_t' = c):
//   dw~/dt = c (1 + d(Wt / W)/dt),
//   dw~/dt = (DD W - D^2) / (i W^2),  d(Wt / W)/dt = (DWt W - Wt D) / W^2,
// so c = (DD W - D^2) / (i (W^2 + DWt W - Wt D)) and
//   w_t = Re(w~ - c Wt / W).
// For a tone DD W = D^2 exactly, so c = 0 and the estimate is the first
// order's. Everything is divided by W first (ratios of the five, which
// neither overflow nor depend on the amplitude); a vanishing denominator or
// a non-finite result falls back to the first-order estimate.
// The two quotients are written out (conj(z) / |z|^2): the library's complex
// division guards against overflow at a cost that dominated the estimate.
// 1 / w is taken of w scaled by a power of two (exact), so that |w|^2 stays
// in range at any amplitude; the denominator's modulus is at least 1e-8.
inline double second_order_frequency(const cdouble& w, const cdouble& d, const cdouble& dd,
                                     const cdouble& wt, const cdouble& dtw, double first) {
    const double big = std::max(std::abs(w.real()), std::abs(w.imag()));
    if (!(big > 0.0) || !std::isfinite(big)) return first;
    cdouble inv;  // 1 / w
    if (!needs_scaling(big)) {
        const double scale = 1.0 / (w.real() * w.real() + w.imag() * w.imag());
        inv = cdouble(w.real() * scale, -w.imag() * scale);
    } else {
        const int shift = binary_exponent(big);
        const double re = std::ldexp(w.real(), -shift);
        const double im = std::ldexp(w.imag(), -shift);
        const double scale = std::ldexp(1.0 / (re * re + im * im), -shift);
        inv = cdouble(re * scale, -im * scale);
    }
    const cdouble dn = d * inv;
    const cdouble wtn = wt * inv;
    const cdouble den = 1.0 + dtw * inv - wtn * dn;
    const double den_norm = std::norm(den);
    if (!(den_norm > 1e-16)) return first;
    const cdouble num = dd * inv - dn * dn;
    // rate = -i num / den
    const cdouble quotient = num * std::conj(den) * (1.0 / den_norm);
    const cdouble rate(quotient.imag(), -quotient.real());
    const double e = (cdouble(dn.imag(), -dn.real()) - rate * wtn).real() / kTwoPi;
    return std::isfinite(e) ? std::max(e, 0.0) : first;
}

}  // namespace tavi::detail
