// Short-time Fourier transform and the forward Fourier synchrosqueezed
// transform, step by step and fused.
#include <omp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>
#include <array>
#include <stdexcept>
#include <string>

#include "common/checks.hpp"
#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "common/vector_clones.hpp"
#include "tavi/fftw_manager.hpp"
#include "tavi/fourier.hpp"

namespace tavi {
namespace {

using Complex = std::complex<double>;


using detail::check_sample_rate;
using detail::check_threshold;
using detail::format_number;

// Squared moduli in [kSquareLow, kSquareHigh] are formed directly. Outside that
// range (or for the products of two transforms) the values are first scaled by
// a power of two, which is exact: both ways give the same bits wherever the
// direct one neither overflows nor underflows, and the scaled one is defined
// for every finite value.
constexpr double kSquareLow = 0x1p-960;
constexpr double kSquareHigh = 0x1p960;

bool finite(Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// e with 2^e <= max(|Re z|, |Im z|) < 2^(e+1), for a finite non-zero z.
int scale_exponent(Complex z) { return std::ilogb(std::max(std::abs(z.real()), std::abs(z.imag()))); }

// z * 2^-e, exact unless the result leaves the normal range.
Complex scaled(Complex z, int e) { return {std::ldexp(z.real(), -e), std::ldexp(z.imag(), -e)}; }

[[noreturn]] void throw_overflow() {
    detail::throw_invalid("fsst",
                          "the signal's transform overflows double precision (a frame's spectrum "
                          "is not finite); scale the signal down");
}

// |z|^2 = value * 2^(2 exponent), exponent 0 on the direct path (and for 0).
struct SquaredMagnitude {
    double value;
    int exponent;

    explicit SquaredMagnitude(Complex z) : value(std::norm(z)), exponent(0) {
        if ((value >= kSquareLow && value <= kSquareHigh) || z == Complex(0.0, 0.0)) return;
        if (!finite(z)) throw_overflow();
        exponent = scale_exponent(z);
        value = std::norm(scaled(z, exponent));
    }

    // |z| > threshold (>= 0), threshold_sq = threshold^2 as the direct path
    // compares it.
    bool exceeds(double threshold, double threshold_sq) const {
        if (exponent == 0) return value > threshold_sq;
        const double t = std::ldexp(threshold, -exponent);
        return value > t * t;
    }
};

// A sum of non-negative terms kept as sum * 2^exponent, so that energies far
// beyond double's range (or far below it) still add up and compare.
class EnergySum {
public:
    void add(double value, int exponent) {
        if (value == 0.0) return;
        if (sum_ == 0.0 || exponent > exponent_) {
            sum_ = std::ldexp(sum_, exponent_ - exponent);
            exponent_ = exponent;
        }
        sum_ += exponent == exponent_ ? value : std::ldexp(value, exponent - exponent_);
    }
    void add(const EnergySum& other) { add(other.sum_, other.exponent_); }
    double sum() const { return sum_; }
    int exponent() const { return exponent_; }

private:
    double sum_ = 0.0;
    int exponent_ = 0;
};

// The energy of every coefficient a stretch of columns looked at, and of those
// the threshold dropped.
struct BlockEnergy {
    EnergySum total;
    EnergySum dropped;

    void add(const SquaredMagnitude& m, double weight, bool kept) {
        total.add(weight * m.value, 2 * m.exponent);
        if (!kept) dropped.add(weight * m.value, 2 * m.exponent);
    }
};

// Blocks combined in column order, so the sums do not depend on which thread
// took which block. Energies beyond double's range are given both scaled by
// the same power of two: their ratio is what callers use.
SqueezeStats combine(const std::vector<BlockEnergy>& blocks) {
    BlockEnergy all;
    for (const BlockEnergy& block : blocks) {
        all.total.add(block.total);
        all.dropped.add(block.dropped);
    }
    if (all.total.sum() == 0.0) return {};
    const int magnitude = std::ilogb(all.total.sum()) + all.total.exponent();
    const int shift = magnitude > 1000 || magnitude < -1000 ? magnitude : 0;
    return {std::ldexp(all.total.sum(), all.total.exponent() - shift),
            std::ldexp(all.dropped.sum(), all.dropped.exponent() - shift)};
}

// The cached plans of one length, fetched once per call: double
// precision's r2c plan, and single precision's forward complex DFT (see
// FramePair). Every frame buffer comes from fftw_malloc, so the plans run on
// them through the new-array interface.
template <class Real>
auto forward_plan(std::int64_t n_fft) {
    if constexpr (std::is_same_v<Real, float>) {
        return FftwManager::instance().get_dft_plan_single(to_fft_length(n_fft), FFTW_FORWARD);
    } else {
        return FftwManager::instance().get_r2c_plan(to_fft_length(n_fft));
    }
}

template <class Real>
using ForwardPlan = decltype(forward_plan<Real>(1));

// The rival of that plan while FftwManager holds a contest for it (see
// FftwManager::r2c_rival), else a null plan.
template <class Real>
ForwardPlan<Real> forward_rival(std::int64_t n_fft) {
    if constexpr (std::is_same_v<Real, float>) {
        return FftwManager::instance().dft_rival_single(to_fft_length(n_fft), FFTW_FORWARD);
    } else {
        return FftwManager::instance().r2c_rival(to_fft_length(n_fft));
    }
}

// One call's share of a contest between the frames' plan and its rival: the
// workers run both on the first `budget` frames of the call, in turns, the
// bins always from the plan, and add up the times, which go to FftwManager
// after the call's columns.
template <class Plan>
struct FrameContest {
    explicit FrameContest(Plan challenger)
        : rival(std::move(challenger)), budget(rival.plan ? FftwManager::kContestRuns : 0) {}

    // Whether the caller's next frame runs both plans.
    bool take() { return budget.load(std::memory_order_relaxed) > 0 && budget.fetch_sub(1) > 0; }

    void add(double plan_time, double rival_time, std::int64_t frames) {
        const std::lock_guard<std::mutex> hold(lock);
        plan_seconds += plan_time;
        rival_seconds += rival_time;
        runs += frames;
    }

    void report() const {
        if (runs > 0) FftwManager::instance().report_rival_times(rival, plan_seconds, rival_seconds, runs);
    }

    Plan rival;
    std::atomic<std::int64_t> budget;
    std::mutex lock;
    double plan_seconds = 0.0;
    double rival_seconds = 0.0;
    std::int64_t runs = 0;
};

// One frame buffer's place in a call's contest (none where contest is null):
// the rival's output, of `values` values, and this thread's times.
template <class Plan, class Value>
class ContestSeat {
public:
    ContestSeat(FrameContest<Plan>* contest, std::int64_t values) : contest_(contest) {
        if (contest_ != nullptr) spare_ = FftwBuffer<Value>(static_cast<std::size_t>(values));
    }

    // Runs plan on (in, out) and, where the contest takes this frame, its
    // rival on (in, spare) as well, the two in turns, timing each (both
    // out-of-place transforms keep their input).
    template <class In, class Out>
    void run(const Plan& plan, In* in, Out* out) {
        if (contest_ == nullptr || !contest_->take()) {
            FftwManager::execute(plan, in, out);
            return;
        }
        using Clock = std::chrono::steady_clock;
        Out* spare = as_fftw(spare_.data());
        const bool rival_first = (runs_ & 1) != 0;
        const auto start = Clock::now();
        FftwManager::execute(rival_first ? contest_->rival : plan, in, rival_first ? spare : out);
        const auto middle = Clock::now();
        FftwManager::execute(rival_first ? plan : contest_->rival, in, rival_first ? out : spare);
        const auto end = Clock::now();
        const double first = std::chrono::duration<double>(middle - start).count();
        const double second = std::chrono::duration<double>(end - middle).count();
        plan_seconds_ += rival_first ? second : first;
        rival_seconds_ += rival_first ? first : second;
        ++runs_;
    }

    // Hands this thread's times to the call's contest.
    void report() {
        if (contest_ != nullptr && runs_ > 0) contest_->add(plan_seconds_, rival_seconds_, runs_);
        plan_seconds_ = rival_seconds_ = 0.0;
        runs_ = 0;
    }

private:
    FrameContest<Plan>* contest_;
    FftwBuffer<Value> spare_;
    double plan_seconds_ = 0.0;
    double rival_seconds_ = 0.0;
    std::int64_t runs_ = 0;
};

// The signal and the analysis windows (equal lengths, at most n_fft samples)
// in the precision of the frames and FFTs. In double they are the caller's
// arrays. In single precision they are copies scaled by powers of two, the
// signal's and each window's largest magnitude in [1, 2): every frame value
// and every bin then lies far inside float's range (|bin| < 4 L), whatever
// the input's magnitude, and the bins of window w times unscale[w] (exact in
// double) are the transform of the unscaled frames.
//
// Each frame is rotated by `rotation` samples before its FFT: window sample m
// lies at (m - rotation) mod n_fft. A rotation by r multiplies bin k by
// e^(2 pi i k r / n_fft), so with r = L / 2 the bins come out referred to the
// window's centre (centre_phase_factors), without a product per bin.
template <class Real>
struct AnalysisInput {
    const Real* signal = nullptr;
    std::int64_t n = 0;
    std::vector<const Real*> windows;
    std::int64_t length = 0;
    std::int64_t n_fft = 0;
    std::int64_t rotation = 0;
    std::vector<double> unscale;
    std::vector<std::vector<Real>> copies;  // single precision: what signal and windows point into
};

AnalysisInput<double> analysis_input(const RealVectorView& signal, const std::vector<Eigen::VectorXd>& windows,
                                     std::int64_t n_fft, std::int64_t rotation) {
    AnalysisInput<double> input;
    input.signal = signal.data();
    input.n = signal.size();
    for (const Eigen::VectorXd& w : windows) input.windows.push_back(w.data());
    input.length = windows.front().size();
    input.n_fft = n_fft;
    input.rotation = rotation;
    input.unscale.assign(windows.size(), 1.0);
    return input;
}

// e with 2^e <= max |v| < 2^(e+1); 0 for an all-zero v.
int magnitude_exponent(const double* v, std::int64_t size) {
    double largest = 0.0;
    for (std::int64_t i = 0; i < size; ++i) largest = std::max(largest, std::abs(v[i]));
    return largest > 0.0 ? std::ilogb(largest) : 0;
}

// v * 2^-e rounded to float.
std::vector<float> scaled_to_float(const double* v, std::int64_t size, int e) {
    std::vector<float> out(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i) out[i] = static_cast<float>(std::ldexp(v[i], -e));
    return out;
}

// The single-precision input, or nothing when a power of two that undoes the
// scaling would leave double's normal range (then the transform is computed in
// double and only rounded to float).
std::optional<AnalysisInput<float>> analysis_input_single(const RealVectorView& signal,
                                                          const std::vector<Eigen::VectorXd>& windows,
                                                          std::int64_t n_fft, std::int64_t rotation) {
    AnalysisInput<float> input;
    const int signal_exponent = magnitude_exponent(signal.data(), signal.size());
    input.copies.push_back(scaled_to_float(signal.data(), signal.size(), signal_exponent));
    for (const Eigen::VectorXd& w : windows) {
        const int e = magnitude_exponent(w.data(), w.size());
        const int total = signal_exponent + e;
        if (total < -1000 || total > 1000) return std::nullopt;
        input.copies.push_back(scaled_to_float(w.data(), w.size(), e));
        input.unscale.push_back(std::ldexp(1.0, total));
    }
    input.signal = input.copies[0].data();
    input.n = signal.size();
    for (std::size_t w = 1; w < input.copies.size(); ++w) input.windows.push_back(input.copies[w].data());
    input.length = windows.front().size();
    input.n_fft = n_fft;
    input.rotation = rotation;
    return input;
}

// The small loops around each column's FFTs get bodies for the wider vector
// units too (the portable build's SSE2 loops took a few per cent of a
// column); products and conversions only, so every body gives the same bits.

// frame[k] = x[k] w[k] for k < count.
TAVI_WIDE_VECTOR_CLONES void window_frame(const double* __restrict x, const double* __restrict w,
                                          double* __restrict frame, std::int64_t count) {
    for (std::int64_t k = 0; k < count; ++k) frame[k] = x[k] * w[k];
}

// The frames of two real windows g and h as the parts of one complex frame:
// frame[k] = x[k] g[k] + i x[k] h[k] for k < count (h null: imaginary parts 0).
TAVI_WIDE_VECTOR_CLONES void window_frames(const float* __restrict x, const float* __restrict g,
                                           const float* __restrict h, float* __restrict frame, std::int64_t count) {
    if (h == nullptr) {
        for (std::int64_t k = 0; k < count; ++k) {
            frame[2 * k] = x[k] * g[k];
            frame[2 * k + 1] = 0.0f;
        }
        return;
    }
    for (std::int64_t k = 0; k < count; ++k) {
        frame[2 * k] = x[k] * g[k];
        frame[2 * k + 1] = x[k] * h[k];
    }
}

// The spectra G and H of two real frames g and h, k = 0 ... rows - 1, from
// the DFT Z of the complex frame g + i h: G[k] = (Z[k] + conj Z[n-k]) / 2 and
// H[k] = (Z[k] - conj Z[n-k]) / 2i (indices mod n). Each part is halved before
// the sum, which is the same bits as halving the sum in the normal range and
// cannot overflow. The imaginary parts of G[0] and H[0] (and at n/2) come out
// exactly 0, as a real DFT's. (AVX2 bodies only: GCC's AVX-512 code fuses the
// halvings into the sums, see TAVI_WIDE_VECTOR_CLONES.)
TAVI_VECTOR_CLONES void split_spectra(const std::complex<float>* z, std::int64_t n, std::int64_t rows,
                                      std::complex<float>* g, std::complex<float>* h) {
    const float* __restrict zs = reinterpret_cast<const float*>(z);
    float* __restrict gs = reinterpret_cast<float*>(g);
    float* __restrict hs = reinterpret_cast<float*>(h);
    const auto split = [&](std::int64_t k, std::int64_t j) {
        const float zr = 0.5f * zs[2 * k], zi = 0.5f * zs[2 * k + 1];
        const float yr = 0.5f * zs[2 * j], yi = 0.5f * zs[2 * j + 1];
        gs[2 * k] = zr + yr;
        gs[2 * k + 1] = zi - yi;
        hs[2 * k] = zi + yi;
        hs[2 * k + 1] = yr - zr;
    };
    split(0, 0);
    for (std::int64_t k = 1; k < rows; ++k) split(k, n - k);
}

// out = bins widened to double times factor (a power of two, so exactly).
TAVI_WIDE_VECTOR_CLONES void widen(const std::complex<float>* bins, double factor, std::int64_t rows, Complex* out) {
    const float* __restrict in = reinterpret_cast<const float*>(bins);
    double* __restrict parts = reinterpret_cast<double*>(out);
    for (std::int64_t k = 0; k < 2 * rows; ++k) parts[k] = static_cast<double>(in[k]) * factor;
}

// The window samples [first, last) of the frame of sample t (0 <= t < n)
// that meet the signal's n samples, and the signal sample under window sample
// 0; t < n keeps last > first.
struct FrameSpan {
    std::int64_t first;
    std::int64_t last;
    std::int64_t offset;

    FrameSpan(std::int64_t n, std::int64_t length, std::int64_t t)
        : first(std::max<std::int64_t>(0, length / 2 - t)),
          last(std::min<std::int64_t>(length, n - t + length / 2)),
          offset(t - length / 2) {}
};

// Lays out the frame of `span` in frame[0 ... n_fft): window sample m at
// (m - rotation) mod n_fft (0 <= rotation <= length <= n_fft), written by
// write(lo, hi, out) for the samples [lo, hi) that meet the signal (into
// out[0 ... hi - lo)), zeros everywhere else.
template <class Value, class Write>
void lay_out_frame(const FrameSpan& span, std::int64_t length, std::int64_t rotation, std::int64_t n_fft,
                   Value* frame, const Write& write) {
    if (rotation < 0 || rotation > length || length > n_fft) {
        throw std::logic_error("a frame's rotation must lie in [0, length], and length within n_fft");
    }
    // window samples [begin, end) into out[0 ... end - begin)
    const auto place = [&](std::int64_t begin, std::int64_t end, Value* out) {
        const std::int64_t lo = std::clamp(span.first, begin, end);
        const std::int64_t hi = std::clamp(span.last, begin, end);
        std::fill(out, out + (lo - begin), Value(0));
        if (hi > lo) write(lo, hi, out + (lo - begin));
        std::fill(out + (hi - begin), out + (end - begin), Value(0));
    };
    place(rotation, length, frame);
    std::fill(frame + (length - rotation), frame + (n_fft - rotation), Value(0));
    place(0, rotation, frame + (n_fft - rotation));
}

// One thread's frame and spectrum buffers in double precision, reused for
// every column it takes.
class FrameTransform {
public:
    FrameTransform(const FftwPlan& plan, std::int64_t n_fft, FrameContest<FftwPlan>* contest = nullptr)
        : plan_(plan),
          n_fft_(n_fft),
          frame_(static_cast<std::size_t>(n_fft)),
          bins_(static_cast<std::size_t>(n_fft / 2 + 1)),
          seat_(contest, n_fft / 2 + 1) {}

    // Bins of the frame of sample t (0 <= t < n) of the signal x[0 ... n) taken
    // with the window w[0 ... length) (length at most n_fft), the frame rotated
    // by `rotation` samples (see AnalysisInput); valid until the next call.
    const Complex* transform(const double* x, std::int64_t n, const double* w, std::int64_t length,
                             std::int64_t t, std::int64_t rotation = 0) {
        const FrameSpan span(n, length, t);
        lay_out_frame(span, length, rotation, n_fft_, frame_.data(),
                      [&](std::int64_t lo, std::int64_t hi, double* out) {
                          window_frame(x + (span.offset + lo), w + lo, out, hi - lo);
                      });
        seat_.run(plan_, frame_.data(), as_fftw(bins_.data()));
        return bins_.data();
    }

    void report_contest() { seat_.report(); }

    const Complex* transform(const RealVectorView& signal, const RealVectorView& window, std::int64_t t) {
        return transform(signal.data(), signal.size(), window.data(), window.size(), t);
    }

private:
    FftwPlan plan_;
    std::int64_t n_fft_;
    FftwBuffer<double> frame_;
    FftwBuffer<Complex> bins_;
    ContestSeat<FftwPlan, Complex> seat_;
};

// The same in single precision for the frames of one column under two
// windows at once: the complex frame x g + i x h through one complex FFT,
// whose spectrum split_spectra separates. FFTW's float complex DFT of a short
// frame takes less time than its float real DFT of the same length (146 ns
// against 184 ns at 256 points on the benchmark machine), so the pair costs
// less than one real transform did for each window. (In double the complex
// DFT takes 246 ns against 192 ns, and with the split and the wider frames a
// pair measured no faster than two real transforms.)
class FramePair {
public:
    using Value = std::complex<float>;

    FramePair(const FftwPlanSingle& plan, std::int64_t n_fft, FrameContest<FftwPlanSingle>* contest = nullptr)
        : plan_(plan),
          n_fft_(n_fft),
          frame_(static_cast<std::size_t>(n_fft)),
          spectrum_(static_cast<std::size_t>(n_fft)),
          first_(static_cast<std::size_t>(n_fft / 2 + 1)),
          second_(static_cast<std::size_t>(n_fft / 2 + 1)),
          seat_(contest, n_fft) {}

    // The bins of the frames of sample t (0 <= t < n) of the signal
    // x[0 ... n) taken with the windows g and h (h may be null), each
    // length samples (at most n_fft), the frames rotated by `rotation`
    // samples (see AnalysisInput): first() and second(), valid until the
    // next call.
    void transform(const float* x, std::int64_t n, const float* g, const float* h, std::int64_t length,
                   std::int64_t t, std::int64_t rotation) {
        const FrameSpan span(n, length, t);
        lay_out_frame(span, length, rotation, n_fft_, frame_.data(),
                      [&](std::int64_t lo, std::int64_t hi, Value* out) {
                          window_frames(x + (span.offset + lo), g + lo, h == nullptr ? nullptr : h + lo,
                                        reinterpret_cast<float*>(out), hi - lo);
                      });
        seat_.run(plan_, as_fftw(frame_.data()), as_fftw(spectrum_.data()));
        split_spectra(spectrum_.data(), n_fft_, n_fft_ / 2 + 1, first_.data(), second_.data());
    }

    const Value* first() const { return first_.data(); }
    const Value* second() const { return second_.data(); }

    void report_contest() { seat_.report(); }

private:
    FftwPlanSingle plan_;
    std::int64_t n_fft_;
    FftwBuffer<Value> frame_;
    FftwBuffer<Value> spectrum_;
    FftwBuffer<Value> first_;
    FftwBuffer<Value> second_;
    ContestSeat<FftwPlanSingle, Value> seat_;
};

// Squared moduli that single precision's direct path forms in float: far
// inside float's range, so that no product of two parts of a bin (which are
// below 4 L in the scaled frames) overflows, and none that matters underflows.
constexpr float kSquareLowSingle = 0x1p-100f;
constexpr float kSquareHighSingle = 0x1p100f;

// The direct path's range in the precision Real. Mask is an integer of the
// width of Real's vector lane, for the loops' or-ed flags.
template <class Real>
struct DirectPath;

template <>
struct DirectPath<double> {
    static constexpr double low = kSquareLow;
    static constexpr double high = kSquareHigh;
    using Mask = std::uint64_t;
};

template <>
struct DirectPath<float> {
    static constexpr float low = kSquareLowSingle;
    static constexpr float high = kSquareHighSingle;
    using Mask = std::uint32_t;
};

// The quantities of every cell of a column that first_order_targets (or
// bin_norms) computes before the squeeze visits its cells one by one, in the
// precision Real, and the squeezed column itself. The cells' values are the
// bins themselves: the frames are rotated so that they come out referred to
// the window's centre (see AnalysisInput).
template <class Real>
struct ColumnCells {
    explicit ColumnCells(std::int64_t rows)
        : norm_x(static_cast<std::size_t>(rows)),
          position(static_cast<std::size_t>(rows)),
          target(static_cast<std::size_t>(rows)),
          slot(static_cast<std::size_t>(rows)),
          row_index(static_cast<std::size_t>(rows)),
          squeezed(static_cast<std::size_t>(rows + 1)) {
        for (std::size_t k = 0; k < row_index.size(); ++k) row_index[k] = static_cast<Real>(k);
    }

    std::vector<Real> norm_x;                 // |X|^2 of the bin, formed directly
    std::vector<Real> position;               // first-order estimate's position on the row axis
    std::vector<Real> target;                 // the row each cell moves to; `rows` if the threshold drops it
    std::vector<std::int32_t> slot;           // 2 target, its real part's index among squeezed's doubles
    std::vector<Real> row_index;              // k at k
    std::vector<Complex> squeezed;            // the whole squeezed column, and a spare row for dropped cells
};

// The weighted energies w_k |c_k|^2 of a block's columns so far, per row k,
// and of the cells the threshold dropped (add_energies, take_energies).
struct RowEnergies {
    explicit RowEnergies(std::int64_t rows)
        : total(static_cast<std::size_t>(rows)), dropped(static_cast<std::size_t>(rows)) {}
    std::vector<double> total;
    std::vector<double> dropped;
};

// A thread's per-column arrays of the squeeze: a scratch column of
// `scratch_rows` values for results stored in another precision, the cells in
// double, and for single precision's direct path the cells in float.
struct CellBuffers {
    CellBuffers(std::int64_t rows, std::int64_t scratch_rows, bool single)
        : column(static_cast<std::size_t>(scratch_rows)),
          wide(rows),
          single(single ? rows : 0),
          single_energy(single ? rows : 0),
          wide_energy(rows),
          weighted(single ? static_cast<std::size_t>(rows) : 0) {}

    std::vector<Complex> column;
    ColumnCells<double> wide;
    ColumnCells<float> single;
    RowEnergies single_energy;      // of single precision's direct path, in its units (SingleSqueeze)
    RowEnergies wide_energy;        // of double precision's direct path
    std::vector<Complex> weighted;  // single precision's cells times their row weights, in double
};

// What a thread needs for its columns: its frame transforms (in double one
// per window: the window, its derivative, ...; in single precision one pair
// per two windows), each with its own buffers; in single precision room for
// the bins widened to double, per window; and its CellBuffers.
template <class Real>
struct ColumnWork {
    static constexpr bool kSingle = std::is_same_v<Real, float>;

    ColumnWork(const ForwardPlan<Real>& plan, std::int64_t n_fft, std::size_t n_windows, std::int64_t rows,
               FrameContest<ForwardPlan<Real>>* contest = nullptr)
        : cells(n_fft / 2 + 1, rows, kSingle) {
        const std::size_t per_transform = kSingle ? 2 : 1;
        frames.reserve((n_windows + per_transform - 1) / per_transform);
        for (std::size_t w = 0; w < n_windows; w += per_transform) frames.emplace_back(plan, n_fft, contest);
        if constexpr (kSingle) {
            wide.assign(n_windows, std::vector<Complex>(static_cast<std::size_t>(n_fft / 2 + 1)));
        }
    }

    std::vector<std::conditional_t<kSingle, FramePair, FrameTransform>> frames;
    std::vector<std::vector<Complex>> wide;
    CellBuffers cells;
};

constexpr std::size_t kMaxWindows = 5;

// How many columns ahead of the one it squeezes a thread fetches the result's
// lines for writing (1 to 32 gave the same times).
constexpr std::int64_t kWriteAhead = 4;

// The transforms of one column with every window: the FFT's own bins in the
// precision Real, and in double on demand. In single precision the double
// bins are the float bins times the window's unscale factor, widened into the
// thread's buffers (exactly: a float times a power of two is a double) the
// first time they are asked for.
template <class Real>
class ColumnBins {
public:
    using Value = Real;

    ColumnBins(ColumnWork<Real>& work, const AnalysisInput<Real>& input, std::int64_t t)
        : work_(work), input_(input), rows_(input.n_fft / 2 + 1) {
        const std::size_t windows = input.windows.size();
        if constexpr (ColumnWork<Real>::kSingle) {
            for (std::size_t w = 0; w < windows; w += 2) {
                FramePair& pair = work.frames[w / 2];
                const float* second = w + 1 < windows ? input.windows[w + 1] : nullptr;
                pair.transform(input.signal, input.n, input.windows[w], second, input.length, t, input.rotation);
                raw_[w] = pair.first();
                if (second != nullptr) raw_[w + 1] = pair.second();
            }
        } else {
            for (std::size_t w = 0; w < windows; ++w) {
                raw_[w] = work.frames[w].transform(input.signal, input.n, input.windows[w], input.length, t,
                                                   input.rotation);
            }
            wide_ = raw_;
        }
        widened_ = !ColumnWork<Real>::kSingle;
    }

    // The bins of window w in the FFT's precision (in single precision to be
    // multiplied by the input's unscale[w]).
    const std::complex<Real>* raw(std::size_t w) const { return raw_[w]; }

    const std::array<const Complex*, kMaxWindows>& wide() {
        if constexpr (ColumnWork<Real>::kSingle) {
            if (!widened_) {
                for (std::size_t w = 0; w < input_.windows.size(); ++w) {
                    widen(raw_[w], input_.unscale[w], rows_, work_.wide[w].data());
                    wide_[w] = work_.wide[w].data();
                }
                widened_ = true;
            }
        }
        return wide_;
    }

private:
    ColumnWork<Real>& work_;
    const AnalysisInput<Real>& input_;
    std::int64_t rows_;
    std::array<const std::complex<Real>*, kMaxWindows> raw_{};
    std::array<const Complex*, kMaxWindows> wide_{};
    bool widened_ = false;
};

// Columns per block of for_each_column: at most about 4 MiB of result per
// block, so that two threads rarely fault in the same fresh (huge) page at
// once; and at least 8 blocks per processor, so that the blocks can even out
// an uneven share of the processors. It depends on the machine, not on the
// number of threads asked for, so per-block sums are the same for any number.
std::int64_t column_block(std::int64_t n_columns, std::int64_t rows) {
    const std::int64_t column_bytes = rows * static_cast<std::int64_t>(sizeof(Complex));
    const std::int64_t blocks_wanted = 8 * static_cast<std::int64_t>(omp_get_num_procs());
    const std::int64_t block_for_memory = (std::int64_t{4} << 20) / column_bytes;
    const std::int64_t block_for_balance = (n_columns + blocks_wanted - 1) / blocks_wanted;
    return std::max<std::int64_t>(1, std::min(block_for_memory, block_for_balance));
}

// Runs body(bins, cells, i, b) for the columns i = 0 ... n_columns - 1 on
// the OpenMP team: bins are the ColumnBins of sample first + i * hop,
// cells the thread's CellBuffers (scratch_rows for its column), b = i / block the block
// of column i. Blocks of consecutive columns
// are handed out from a shared counter rather than split once: when the
// machine is busy and one worker gets less CPU time, the others take over its
// columns instead of waiting for it at the end of the region. Threads write
// neighbouring memory only at block edges. Each thread allocates its buffers
// once, on its first block. Exceptions are caught in the worker, stop the
// hand-out, and the first is rethrown after the region; there is no
// worksharing construct inside, so a thread that fails cannot leave the others
// waiting at a barrier. The interrupt check is polled once per column.
template <class Real, class Body>
void for_each_column(std::int64_t n_columns, std::int64_t block, const AnalysisInput<Real>& input,
                     std::int64_t first, std::int64_t hop, std::int64_t scratch_rows, const Body& body) {
    if (n_columns == 0) return;
    const ForwardPlan<Real> plan = forward_plan<Real>(input.n_fft);
    FrameContest<ForwardPlan<Real>> contest(forward_rival<Real>(input.n_fft));
    FrameContest<ForwardPlan<Real>>* contesting = contest.rival.plan ? &contest : nullptr;
    std::atomic<std::int64_t> next_column{0};
    detail::WorkerErrors errors;
    detail::InterruptPoll poll;
#pragma omp parallel
    {
        try {
            std::optional<ColumnWork<Real>> work;
            for (;;) {
                if (poll.stop()) break;
                const std::int64_t begin = next_column.fetch_add(block, std::memory_order_relaxed);
                if (begin >= n_columns) break;
                if (!work) work.emplace(plan, input.n_fft, input.windows.size(), scratch_rows, contesting);
                const std::int64_t end = std::min(n_columns, begin + block);
                for (std::int64_t i = begin; i < end; ++i) {
                    if (poll.stop()) {
                        next_column.store(n_columns);
                        break;
                    }
                    ColumnBins<Real> bins(*work, input, first + i * hop);
                    body(bins, work->cells, i, begin / block);
                }
            }
            if (work) {
                for (auto& frame : work->frames) frame.report_contest();
            }
        } catch (...) {
            next_column.store(n_columns);
            errors.capture();
        }
    }
    errors.rethrow();
    poll.throw_if_stopped();
    contest.report();
}

// Frequency estimate of one cell (see compute_phase_transform).
class PhaseEstimate {
public:
    PhaseEstimate(const double* frequencies, double sample_rate, double threshold)
        : frequencies_(frequencies),
          hz_per_radian_(sample_rate / kTwoPi),
          nyquist_(sample_rate * 0.5),
          threshold_(threshold),
          threshold_sq_(threshold * threshold) {}

    double operator()(std::int64_t k, Complex x, Complex y) const {
        const double omega = unclamped(k, x, y);
        return std::isnan(omega) ? frequencies_[k] : clamp(omega);
    }

    // The estimate before clamping to [0, sample_rate / 2]; NaN where |x| is
    // at or below the threshold (or not finite).
    double unclamped(std::int64_t k, Complex x, Complex y) const {
        constexpr double undefined = std::numeric_limits<double>::quiet_NaN();
        const double m2 = std::norm(x);
        double q = 0.0;  // Im(y / x) in radians per sample
        if (m2 >= kSquareLow && m2 <= kSquareHigh) {
            if (!(m2 > threshold_sq_)) return undefined;
            q = (x.real() * y.imag() - x.imag() * y.real()) / m2;
        } else {
            // The same quotient with x and y scaled so that x's larger part is
            // in [1, 2): nothing overflows or underflows before the division.
            if (x == Complex(0.0, 0.0) || !finite(x)) return undefined;
            const int e = scale_exponent(x);
            const Complex xs = scaled(x, e);
            const Complex ys = scaled(y, e);
            const double t = std::ldexp(threshold_, -e);
            const double m2s = std::norm(xs);
            if (!(m2s > t * t)) return undefined;
            q = (xs.real() * ys.imag() - xs.imag() * ys.real()) / m2s;
        }
        return frequencies_[k] - hz_per_radian_ * q;
    }

    double clamp(double omega) const { return std::min(std::max(omega, 0.0), nyquist_); }

    double hz_per_radian() const { return hz_per_radian_; }

private:
    const double* frequencies_;
    double hz_per_radian_;
    double nyquist_;
    double threshold_;
    double threshold_sq_;
};

// Rounds v to single precision into *out and or-s into not_finite the bits
// of the rounded value less itself: +0 for a finite value, NaN otherwise, so
// that a loop tests every value without branches and vectorises.
inline void narrow_into(double v, float* out, std::uint32_t& not_finite) {
    const auto rounded = static_cast<float>(v);
    *out = rounded;
    const float zero_if_finite = rounded - rounded;
    std::uint32_t bits = 0;
    std::memcpy(&bits, &zero_if_finite, sizeof bits);
    not_finite |= bits;
}

// out = column rounded to single precision; false if a value is not finite
// there.
TAVI_WIDE_VECTOR_CLONES bool narrow(const Complex* column, std::int64_t rows, std::complex<float>* out) {
    const double* in = reinterpret_cast<const double*>(column);
    float* parts = reinterpret_cast<float*>(out);
    std::uint32_t not_finite = 0;
    for (std::int64_t k = 0; k < 2 * rows; ++k) narrow_into(in[k], parts + k, not_finite);
    return not_finite == 0;
}

// The product by the textbook formula. std::complex's operator* adds a NaN
// test with a library fallback to every product, which the per-cell loops
// cannot afford; for finite values both round alike.
Complex multiply(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Where a coefficient goes in its column, and with which scale.
class RowMap {
public:
    RowMap(const RealVectorView& frequencies, std::int64_t rows, const RealVectorView& weights)
        : first_(rows > 0 ? frequencies[0] : 0.0),
          spacing_(rows > 1 ? (frequencies[rows - 1] - frequencies[0]) / static_cast<double>(rows - 1)
                            : 1.0),
          rows_(rows),
          weights_(weights.size() > 0 ? weights.data() : nullptr) {}

    double spacing() const { return spacing_; }

    // Nearest row, halves rounded away from zero; below the first row and NaN
    // give row 0, beyond the last row the last. The bounds are tested on the
    // double, so no out-of-range value is ever converted to an integer.
    std::int64_t row_of(double omega) const { return row_at(position(omega)); }

    double position(double omega) const { return (omega - first_) / spacing_; }

    // The row of a position on the row axis (see row_of).
    std::int64_t row_at(double position) const {
        if (!(position > 0.0)) return 0;
        if (position >= static_cast<double>(rows_ - 1)) return rows_ - 1;
        const auto whole = static_cast<std::int64_t>(position);
        return whole + (position - static_cast<double>(whole) >= 0.5 ? 1 : 0);
    }

    // Adds the coefficient of row k to the row of omega, if that row lies in
    // [first, last]; column[0] is row `first`.
    void add(Complex* column, std::int64_t k, Complex value, double omega, std::int64_t first,
             std::int64_t last) const {
        add_at(column, k, value, position(omega), first, last);
    }

    // The same for the estimate's position on the row axis.
    void add_at(Complex* column, std::int64_t k, Complex value, double position, std::int64_t first,
                std::int64_t last) const {
        const std::int64_t j = row_at(position);
        if (j < first || j > last) return;
        // Equal weights give a ratio of exactly 1: only moves between rows of
        // different weight pay for the division.
        if (weights_ != nullptr && weights_[k] != weights_[j]) value *= weights_[k] / weights_[j];
        column[j - first] += value;
    }

private:
    double first_;
    double spacing_;
    std::int64_t rows_;
    const double* weights_;
};

// e^{2 pi i k h / n_fft} for the rows k of an n_fft-point spectrum, h the centre
// sample of the window. The angle is reduced in integers, and the factors that
// are exactly 1 or -1 (all of them for even n_fft = L) are set exactly.
Eigen::VectorXcd centre_phase_factors(std::int64_t window_length, std::int64_t n_fft) {
    const std::int64_t half = window_length / 2;
    Eigen::VectorXcd factors(n_fft / 2 + 1);
    for (std::int64_t k = 0; k < factors.size(); ++k) {
        const std::int64_t turn = (k * half) % n_fft;
        if (turn == 0) {
            factors[k] = 1.0;
        } else if (2 * turn == n_fft) {
            factors[k] = -1.0;
        } else {
            const double angle = kTwoPi * static_cast<double>(turn) / static_cast<double>(n_fft);
            factors[k] = Complex(std::cos(angle), std::sin(angle));
        }
    }
    return factors;
}


// |X|^2 of every bin of a column, formed directly (as first_order_targets
// forms it), for the columns of the second order, whose estimates are made
// cell by cell.
TAVI_WIDE_VECTOR_CLONES void bin_norms(const Complex* x, std::int64_t rows, ColumnCells<double>& cells) {
    const double* __restrict xs = reinterpret_cast<const double*>(x);
    double* __restrict norm = cells.norm_x.data();
    for (std::int64_t k = 0; k < rows; ++k) norm[k] = xs[2 * k] * xs[2 * k] + xs[2 * k + 1] * xs[2 * k + 1];
}

// What the squeeze asks for first of every cell of a first-order column, in
// straight loops over the column that the compiler vectorises: |X|^2, the
// position of the first-order estimate on the row axis and the cell's target
// row.
//
// The position of cell k, valid where |X|^2 = m2 lies in the direct range
// (where the per-cell loop takes it too), is k - q rows_per_radian, q =
// Im(y / X) as on PhaseEstimate's direct path and rows_per_radian the rows per
// radian per sample (L / 2 pi), or k where the estimate is undefined:
// RowMap::position of PhaseEstimate's value but for rounding and the clamp to
// [0, sample_rate / 2], which RowMap::row_at applies to the row. That is one
// division where the estimate takes two, and the divisions are most of the
// loop's time. The selects are the NaN test written out, without branches.
//
// Returns whether every cell can take the direct path of the squeeze
// (squeeze_direct). A cell can where its bin X has |X|^2 in DirectPath's
// range or is 0, and, if kept, the derivative's bin y is finite; its target
// is the row RowMap::row_at
// gives for its position, or `rows` (a spare row) where the threshold drops
// it. The target is a number of the precision Real, computed without
// conversions, and with Slots also its slot (twice the target: the index of
// its row's real part among the squeezed column's doubles, which the direct
// squeeze's addressing takes as it is), for rows below kSlotRows: row_at's
// rounding half up of a position p in [0, rows - 1] is
// floor(p + 1/2), whose sum is exact (p's last bit is worth at most 1/4 below
// 2^(digits - 2), and rows stay below that: 2^22 in float, see
// single_squeeze), and AVX2's rounding instruction takes the floor of a whole
// vector (8 % of a single-precision column against the floor written out as
// additions and selects). The tests are combined with & and | (&& and || would
// branch), and their failures or-ed as integers of the width of a lane. (The
// last loop vectorises with AVX2, not with SSE2 alone, whose floor is a call;
// merged with the first, it stops both vectorising.)
template <bool Slots, class Real>
[[gnu::always_inline]] inline bool first_order_targets_body(const std::complex<Real>* x, const std::complex<Real>* y,
                                                            Real rows_per_radian, Real threshold_sq,
                                                            std::int64_t rows, ColumnCells<Real>& cells) {
    using Path = DirectPath<Real>;
    const Real* xs = reinterpret_cast<const Real*>(x);
    const Real* ys = reinterpret_cast<const Real*>(y);
    Real* norm_x = cells.norm_x.data();
    Real* position = cells.position.data();
    Real* target = cells.target.data();
    std::int32_t* slot = cells.slot.data();
    const Real* row_index = cells.row_index.data();
    const auto spare = static_cast<Real>(rows);
    const auto last_row = static_cast<Real>(rows - 1);
    constexpr Real largest = std::numeric_limits<Real>::max();
    typename Path::Mask indirect = 0;
    for (std::int64_t k = 0; k < rows; ++k) {
        const Real xr = xs[2 * k], xi = xs[2 * k + 1], yr = ys[2 * k], yi = ys[2 * k + 1];
        const Real m2x = xr * xr + xi * xi;
        const Real q = (xr * yi - xi * yr) / m2x;
        const Real p = row_index[k] - rows_per_radian * q;
        const bool defined = (m2x > threshold_sq) & (p == p);
        norm_x[k] = m2x;
        position[k] = defined ? p : row_index[k];
    }
    for (std::int64_t k = 0; k < rows; ++k) {
        const Real yr = ys[2 * k], yi = ys[2 * k + 1];
        const Real m2 = norm_x[k];
        const Real p = position[k];
        const bool direct = (m2 >= Path::low) & (m2 <= Path::high);
        const bool zero = (xs[2 * k] == Real(0)) & (xs[2 * k + 1] == Real(0));
        const bool kept = direct & (m2 > threshold_sq);
        const bool y_finite = (std::abs(yr) <= largest) & (std::abs(yi) <= largest);
        indirect |= ((direct | zero) & ((!kept) | y_finite)) ? 0 : 1;
        // row_at's tests as clamps: p in [0, rows - 1], NaN to 0; then its
        // rounding half up.
        Real clamped = p > Real(0) ? p : Real(0);
        clamped = clamped < last_row ? clamped : last_row;
        const Real row = std::floor(clamped + Real(0.5));
        const Real to = kept ? row : spare;
        target[k] = to;
        if constexpr (Slots) slot[k] = 2 * static_cast<std::int32_t>(to);
    }
    return indirect == 0;
}

// Rows whose slots (2 rows + 1 at most) fit a 32-bit integer.
constexpr std::int64_t kSlotRows = std::int64_t{1} << 30;

// In double a window of 2^31 samples or more has rows beyond the slots: its
// columns are squeezed cell by cell, with the same estimates.
TAVI_WIDE_VECTOR_CLONES bool first_order_targets(const Complex* x, const Complex* y, const PhaseEstimate& phase,
                                                 const RowMap& map, std::int64_t rows, double threshold_sq,
                                                 ColumnCells<double>& cells) {
    const double rows_per_radian = phase.hz_per_radian() / map.spacing();
    if (rows >= kSlotRows) {
        first_order_targets_body<false>(x, y, rows_per_radian, threshold_sq, rows, cells);
        return false;
    }
    return first_order_targets_body<true>(x, y, rows_per_radian, threshold_sq, rows, cells);
}

// In single precision, on the float bins of frames scaled by powers of two:
// rows_per_radian and threshold_sq (the threshold's square in the bins' own
// scale) rounded to float. Rows are counted exactly in float below 2^22.
TAVI_WIDE_VECTOR_CLONES bool first_order_targets(const std::complex<float>* x, const std::complex<float>* y,
                                                 float rows_per_radian, float threshold_sq, std::int64_t rows,
                                                 ColumnCells<float>& cells) {
    return first_order_targets_body<true>(x, y, rows_per_radian, threshold_sq, rows, cells);
}

// Whether every weight is a power of two, so that scaling by it is exact.
bool powers_of_two(const Eigen::VectorXd& weights) {
    for (const double w : weights) {
        int exponent = 0;
        if (!(w > 0.0) || std::frexp(w, &exponent) != 0.5) return false;
    }
    return true;
}

// out[j] = rows[j] times the row's factor for j < count, where scale_pairs
// holds each row's factor twice, once per part.
TAVI_WIDE_VECTOR_CLONES void scale_rows(const Complex* rows, const double* __restrict scale_pairs,
                                        std::int64_t count, Complex* out) {
    const double* __restrict in = reinterpret_cast<const double*>(rows);
    double* __restrict parts = reinterpret_cast<double*>(out);
    for (std::int64_t k = 0; k < 2 * count; ++k) parts[k] = in[k] * scale_pairs[k];
}

// Whether scale_rows_streaming writes with non-temporal stores here.
constexpr bool kStreamingStores =
#if defined(__SSE2__)
    true;
#else
    false;
#endif

// scale_rows with non-temporal stores (out 16-byte aligned): the products go
// to memory through the write-combining buffers, without the cache lines
// being read first or displacing anything. For a result far larger than the
// cache, which no later column reads back: with ordinary stores each line of
// the result is fetched from memory before it is written, and on two threads
// that traffic bounded fsst in double (2^17 samples, hann 256: 57 against
// 48 ms; the same on one thread). Where the processor lacks them, ordinary
// stores. The stores are ordered with the rest by release_streaming_stores.
void scale_rows_streaming(const Complex* rows, const double* __restrict scale_pairs, std::int64_t count,
                          Complex* out) {
#if defined(__SSE2__)
    const double* __restrict in = reinterpret_cast<const double*>(rows);
    double* __restrict parts = reinterpret_cast<double*>(out);
    for (std::int64_t k = 0; k < 2 * count; k += 2) {
        _mm_stream_pd(parts + k, _mm_mul_pd(_mm_loadu_pd(in + k), _mm_loadu_pd(scale_pairs + k)));
    }
#else
    scale_rows(rows, scale_pairs, count, out);
#endif
}

// Makes the thread's non-temporal stores so far visible before its later
// stores (the end of a block: the caller's threads read the result after the
// parallel region).
void release_streaming_stores() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// The same rounded to single precision; false if a value is not finite there
// (see narrow).
TAVI_WIDE_VECTOR_CLONES bool scale_rows(const Complex* rows, const double* __restrict scale_pairs,
                                        std::int64_t count, std::complex<float>* out) {
    const double* __restrict in = reinterpret_cast<const double*>(rows);
    float* __restrict parts = reinterpret_cast<float*>(out);
    std::uint32_t not_finite = 0;
    for (std::int64_t k = 0; k < 2 * count; ++k) narrow_into(in[k] * scale_pairs[k], parts + k, not_finite);
    return not_finite == 0;
}

// Adds the weighted energy w_k |c_k|^2 of each cell of a column on the direct
// path to its row's running sum in double, and to `dropped` where the
// threshold dropped the cell (target `rows`): element by element, so that the
// loop vectorises, where one sum per column would be a chain of additions
// through the squeeze's loop, which bounded its speed. A float's square times
// a power of two is exact in double. A block holds at most 2^18 cells (see
// column_block) of at most 2 x 2^960 each on the direct path, so its row sums
// stay finite. take_energies empties the sums.
template <class Real>
[[gnu::always_inline]] inline void add_energies_body(const Real* __restrict weight, const Real* __restrict norm,
                                                     const Real* __restrict target, std::int64_t rows,
                                                     RowEnergies& energies) {
    double* __restrict total = energies.total.data();
    double* __restrict dropped = energies.dropped.data();
    const auto spare = static_cast<Real>(rows);
    for (std::int64_t k = 0; k < rows; ++k) {
        const double energy = static_cast<double>(weight[k]) * static_cast<double>(norm[k]);
        total[k] += energy;
        dropped[k] += target[k] == spare ? energy : 0.0;
    }
}

TAVI_WIDE_VECTOR_CLONES void add_energies(const float* weight, const float* norm, const float* target,
                                          std::int64_t rows, RowEnergies& energies) {
    add_energies_body(weight, norm, target, rows, energies);
}

TAVI_WIDE_VECTOR_CLONES void add_energies(const double* weight, const double* norm, const double* target,
                                          std::int64_t rows, RowEnergies& energies) {
    add_energies_body(weight, norm, target, rows, energies);
}

// The sums of add_energies' rows, added to the block's in units of
// 2^exponent; the rows are set back to zero.
void take_energies(RowEnergies& energies, int exponent, BlockEnergy& block) {
    double total = 0.0;
    double dropped = 0.0;
    for (std::size_t k = 0; k < energies.total.size(); ++k) {
        total += energies.total[k];
        dropped += energies.dropped[k];
    }
    std::fill(energies.total.begin(), energies.total.end(), 0.0);
    std::fill(energies.dropped.begin(), energies.dropped.end(), 0.0);
    block.total.add(total, exponent);
    block.dropped.add(dropped, exponent);
}

// The squeeze of a column that first_order_targets accepted: each cell's
// coefficient times its row weight w_k is added to its target row of
// cells.squeezed (a dropped cell to the spare row); the caller then takes
// each row j of its band times 1 / w_j (scale_rows). With weights that are
// powers of two every scaling on the direct path is exact, so these are the
// bits of RowMap::add_at's value * (w_k / w_j) added cell by cell into a
// zeroed column. add_energies counts the energies. x are the column's bins,
// weight_pairs each w_k twice, once per part, and each target is read as its
// slot: a cell is two loads, a product of pairs and an addition of pairs,
// where the row in double took a conversion, a shift and the pair's
// shuffles besides (4 % of a column).
void squeeze_direct(const Complex* x, const double* weight_pairs, std::int64_t rows, ColumnCells<double>& cells) {
    const std::int32_t* slot = cells.slot.data();
    Complex* squeezed = cells.squeezed.data();
    std::fill(squeezed, squeezed + rows + 1, Complex(0.0, 0.0));
    const double* xs = reinterpret_cast<const double*>(x);
    double* parts = reinterpret_cast<double*>(squeezed);
    for (std::int64_t k = 0; k < rows; ++k) {
        double* row = parts + slot[k];
        const double re = xs[2 * k] * weight_pairs[2 * k];
        const double im = xs[2 * k + 1] * weight_pairs[2 * k + 1];
        row[0] += re;
        row[1] += im;
    }
}

// weighted[k] = c_k w_k widened to double, exactly (a float times a power of
// two is a float, and a float is a double).
TAVI_WIDE_VECTOR_CLONES void weigh_cells(const std::complex<float>* x, const float* __restrict weight,
                                         std::int64_t rows, Complex* weighted) {
    const float* __restrict in = reinterpret_cast<const float*>(x);
    double* __restrict out = reinterpret_cast<double*>(weighted);
    for (std::int64_t k = 0; k < rows; ++k) {
        out[2 * k] = static_cast<double>(in[2 * k] * weight[k]);
        out[2 * k + 1] = static_cast<double>(in[2 * k + 1] * weight[k]);
    }
}

// The same squeeze of a float column, its rows summed in double: in float, a
// row that gathers many cells (a tone's, under a long window) would carry
// their roundings into the column's sum, which the inverse reads. The cells
// are weighted and widened in a vectorised pass first, so that the additions'
// loop does only the additions, and it reads each target as its slot (twice
// the row, converted in first_order_targets' vector loop; rows stay below
// 2^22 in float), which the addressing takes as it is: one conversion and one
// shift fewer a cell than the row in float (5 % of a column). add_energies
// counts the energies.
void squeeze_direct(const std::complex<float>* x, const float* weight, std::int64_t rows, ColumnCells<float>& cells,
                    Complex* weighted) {
    weigh_cells(x, weight, rows, weighted);
    const std::int32_t* slot = cells.slot.data();
    Complex* squeezed = cells.squeezed.data();
    std::fill(squeezed, squeezed + rows + 1, Complex(0.0, 0.0));
    double* parts = reinterpret_cast<double*>(squeezed);
    for (std::int64_t k = 0; k < rows; ++k) {
        Complex& row = *reinterpret_cast<Complex*>(parts + slot[k]);
        row = Complex(row.real() + weighted[k].real(), row.imag() + weighted[k].imag());
    }
}

// The frames a column of the given order needs: the window g and its
// derivative g' = D g for the first order; for the second also u g, D(u g) and
// u^2 g, u = i - floor(L/2) the sample's offset from the frame's centre and D
// the central difference of compute_window_derivative.
std::vector<Eigen::VectorXd> analysis_windows(const Stft& stft, int order) {
    std::vector<Eigen::VectorXd> windows{stft.window(), stft.window_derivative()};
    if (order == 2) {
        const Eigen::Index length = stft.window().size();
        const Eigen::VectorXd offset =
            Eigen::VectorXd::LinSpaced(length, 0.0, static_cast<double>(length - 1)).array() -
            static_cast<double>(length / 2);
        const Eigen::VectorXd ug = offset.cwiseProduct(stft.window());
        windows.push_back(ug);
        windows.push_back(Stft::compute_window_derivative(ug));
        windows.push_back(offset.cwiseProduct(ug));
    }
    return windows;
}

// Second-order frequency estimate of a kept cell, in Hz.
//
// Write V_h(eta) = sum_u x(t + u) h(u) e^{-2 pi i eta u} for the transform of
// the frame of sample t with window h (eta in cycles per sample; the phase
// factor by which the frames here differ from V is common to all windows and
// cancels in every ratio below). Near t model the signal as a linear chirp,
// x(t + u) = x(t) e^{2 pi i (f u + c u^2 / 2)}, with instantaneous frequency
// f = f(t) and chirp rate c = f'(t). Summing by parts against g',
//   V_{g'} = -2 pi i (f - eta) V_g - 2 pi i c V_{ug},                      (1)
// so R = V_{g'} / V_g = -2 pi i (f - eta) - 2 pi i c Q with Q = V_{ug} / V_g.
// With c = 0 this is the first-order estimate f = eta - Im(R) / 2 pi. The
// frequency derivative of every transform is exact, d/d eta V_h = -2 pi i V_{uh},
// and f and c do not depend on eta, so differentiating R and Q in eta,
//   dR/d eta = 2 pi i (V_{g'} V_{ug} - V_{ug'} V_g) / V_g^2 = 2 pi i - 2 pi i c dQ/d eta,
//   dQ/d eta = -2 pi i (V_{u^2 g} V_g - V_{ug}^2) / V_g^2,
// which gives, with (u g)' = g + u g',
//   c = (V_{g'} V_{ug} - V_{(ug)'} V_g) / (2 pi i (V_{u^2 g} V_g - V_{ug}^2)),
// and from (1), f = eta - R / (2 pi i) - c Q, whose real part is the first-order
// estimate less Re(c Q). The derivatives of g and u g are the same central
// difference D, for which sum_u e^{2 pi i nu u} (D h)(u) = i sin(2 pi nu) times
// the transform of h for every h: a tone (every V_h then the window's spectrum
// at eta - f times x(t)) makes the numerator vanish exactly, so its cells keep
// their first-order estimates. (Time derivatives would need g'', whose
// central difference reaches beyond the frame.) Every transform is divided by
// V_g first, so the products do not depend on the amplitude and cannot
// overflow. Where the denominator vanishes next to its terms or the result is
// not finite, the cell keeps its first-order estimate.
double second_order_estimate(const PhaseEstimate& phase, std::int64_t k, double sample_rate,
                             Complex x, Complex dx, Complex ux, Complex dux, Complex uux) {
    const double first = phase.unclamped(k, x, dx);
    if (std::isnan(first)) return phase(k, x, dx);
    // 1 / x, with x scaled into [1, 2) first where |x|^2 leaves the direct range.
    const double m2 = std::norm(x);
    if (!(m2 >= kSquareLow && m2 <= kSquareHigh)) {
        const int e = scale_exponent(x);
        x = scaled(x, e);
        dx = scaled(dx, e);
        ux = scaled(ux, e);
        dux = scaled(dux, e);
        uux = scaled(uux, e);
    }
    const double n2 = std::norm(x);
    const Complex inverse(x.real() / n2, -x.imag() / n2);
    const Complex r = multiply(dx, inverse);    // V_{g'} / V_g
    const Complex q = multiply(ux, inverse);    // V_{ug} / V_g
    const Complex dq = multiply(dux, inverse);  // V_{(ug)'} / V_g
    const Complex qq = multiply(uux, inverse);  // V_{u^2 g} / V_g
    const Complex numerator = multiply(r, q) - dq;
    const Complex q_sq = multiply(q, q);
    const Complex denominator = qq - q_sq;
    const double d2 = std::norm(denominator);
    // |qq| only guards the division below, so sqrt(|qq|^2) serves where the
    // square is safe; std::abs (hypot) is a tenth of the order's time.
    const double qq2 = std::norm(qq);
    const double qq_abs = qq2 >= kSquareLow && qq2 <= kSquareHigh ? std::sqrt(qq2) : std::abs(qq);
    const double scale = qq_abs + std::norm(q);
    if (!(d2 > 1e-18 * scale * scale)) return phase.clamp(first);
    // c = -i N / (2 pi D) = -i N conj(D) / (2 pi |D|^2); the correction is Re(c Q).
    const Complex quotient = multiply(numerator, std::conj(denominator));
    const Complex rate(quotient.imag() / (kTwoPi * d2), -quotient.real() / (kTwoPi * d2));
    const double omega = first - multiply(rate, q).real() * sample_rate;
    if (!std::isfinite(omega)) return phase.clamp(first);
    return phase.clamp(omega);
}

// The estimate of cell k of a column of the given order; bins[w] are the
// column's transforms with the windows of analysis_windows.
double cell_estimate(int order, const PhaseEstimate& phase, std::int64_t k, double sample_rate,
                     const std::array<const Complex*, kMaxWindows>& bins) {
    if (order == 2) {
        return second_order_estimate(phase, k, sample_rate, bins[0][k], bins[1][k], bins[2][k],
                                     bins[3][k], bins[4][k]);
    }
    return phase(k, bins[0][k], bins[1][k]);
}

// What single precision's direct path needs besides the float bins of the
// scaled frames (AnalysisInput): the bins of window w are the transform of
// the unscaled frames divided by unscale[w] = 2^e_w, so the estimate's
// Im(y / x) is the float one times 2^(e_1 - e_0), the threshold compares with
// |x|^2 in units of 2^(2 e_0), the energies are counted in those units, and a
// squeezed row j is stored times 2^e_0 / w_j (in double, then rounded).
struct SingleSqueeze {
    Eigen::VectorXf weights;     // the row weights (powers of two)
    Eigen::VectorXd scale_pairs; // 2^e_0 / w_j twice for each row j, once per part
    float rows_per_radian = 0.0f;
    float threshold_sq = 0.0f;
    int energy_exponent = 0;     // 2 e_0
};

// Single precision's direct path, or nothing where float cannot carry it: a
// row index beyond float's exact integers (2^22, with room for the rounding
// of row_at), or a scale of the estimate outside float's normal range.
std::optional<SingleSqueeze> single_squeeze(const AnalysisInput<float>& input, const Eigen::VectorXd& weights,
                                            double rows_per_radian, double threshold) {
    const auto rows = static_cast<std::int64_t>(weights.size());
    if (rows > (std::int64_t{1} << 22) || input.unscale.size() < 2) return std::nullopt;
    const int e0 = std::ilogb(input.unscale[0]);
    const int e1 = std::ilogb(input.unscale[1]);
    const double scaled_rows_per_radian = std::ldexp(rows_per_radian, e1 - e0);
    constexpr double float_min = std::numeric_limits<float>::min();
    constexpr double float_max = std::numeric_limits<float>::max();
    if (!(scaled_rows_per_radian >= float_min && scaled_rows_per_radian <= float_max)) return std::nullopt;
    const double scaled_threshold = std::ldexp(threshold, -e0);
    const double threshold_sq = scaled_threshold * scaled_threshold;
    SingleSqueeze squeeze;
    squeeze.weights = weights.cast<float>();
    squeeze.scale_pairs =
        (weights.cwiseInverse() * input.unscale[0]).replicate(1, 2).transpose().reshaped();
    squeeze.rows_per_radian = static_cast<float>(scaled_rows_per_radian);
    squeeze.threshold_sq = threshold_sq <= float_max ? static_cast<float>(threshold_sq)
                                                     : std::numeric_limits<float>::infinity();
    squeeze.energy_exponent = 2 * e0;
    return squeeze;
}

void check_fsst_arguments(const RealVectorView& signal, double sample_rate,
                          const RealVectorView& window, double threshold, int order) {
    const std::string context = "fsst";
    detail::check_window(window, context);
    check_sample_rate(sample_rate, context);
    check_threshold(threshold, context);
    detail::check_finite(signal, "signal", context);
    if (order != 1 && order != 2) {
        detail::throw_invalid(context, "order must be 1 or 2, got " + std::to_string(order));
    }
}

}  // namespace

Stft::Stft(const RealVectorView& window, std::int64_t n_fft)
    : window_(window), window_derivative_(compute_window_derivative(window)), n_fft_(n_fft) {
    if (n_fft_ == 0) n_fft_ = window_.size();
    if (n_fft_ < window_.size()) {
        throw std::invalid_argument("n_fft must be 0 or at least the window's length " +
                                    std::to_string(window_.size()) + ", got " +
                                    std::to_string(n_fft));
    }
    to_fft_length(n_fft_);
}

Eigen::VectorXd Stft::compute_window_derivative(const RealVectorView& window) {
    detail::check_window(window);
    const Eigen::Index length = window.size();
    Eigen::VectorXd derivative(length);
    derivative[0] = window[1] * 0.5;
    for (Eigen::Index i = 1; i + 1 < length; ++i) derivative[i] = (window[i + 1] - window[i - 1]) * 0.5;
    derivative[length - 1] = -window[length - 2] * 0.5;
    return derivative;
}

void Stft::compute_fft_column(const RealVectorView& signal, const RealVectorView& window,
                              std::int64_t t, Complex* out) const {
    if (window.size() < 1 || window.size() > n_fft_) {
        throw std::invalid_argument("window must have 1 to n_fft = " + std::to_string(n_fft_) +
                                    " samples, got " + std::to_string(window.size()));
    }
    if (t < 0 || t >= signal.size()) {
        throw std::invalid_argument("t must index a sample of the signal (0 <= t < " +
                                    std::to_string(signal.size()) + "), got " + std::to_string(t));
    }
    if (out == nullptr) throw std::invalid_argument("out must not be null");
    FrameTransform transform(forward_plan<double>(n_fft_), n_fft_);
    const Complex* bins = transform.transform(signal, window, t);
    std::copy(bins, bins + n_bins(), out);
}

StftResult Stft::compute(const RealVectorView& signal, double sample_rate) const {
    check_sample_rate(sample_rate);
    const std::int64_t n = signal.size();
    const std::int64_t rows = n_bins();
    StftResult result{Eigen::MatrixXcd(rows, n), Eigen::MatrixXcd(rows, n),
                      stft_frequencies(n_fft_, sample_rate), stft_times(n, sample_rate)};
    // Every column is written in full by its thread, so the matrices need no
    // zeroing beforehand.
    const std::vector<Eigen::VectorXd> windows{window_, window_derivative_};
    const auto body = [&](ColumnBins<double>& column, CellBuffers&, std::int64_t t, std::int64_t) {
        const auto& bins = column.wide();
        std::copy(bins[0], bins[0] + rows, result.stft.col(t).data());
        std::copy(bins[1], bins[1] + rows, result.stft_derivative.col(t).data());
    };
    for_each_column(n, column_block(n, rows), analysis_input(signal, windows, n_fft_, 0), 0, 1, 0, body);
    return result;
}

Eigen::VectorXd stft_frequencies(std::int64_t n_fft, double sample_rate) {
    const std::int64_t rows = n_fft / 2 + 1;
    if (n_fft % 2 == 0) return Eigen::VectorXd::LinSpaced(rows, 0.0, sample_rate * 0.5);
    Eigen::VectorXd frequencies(rows);
    for (std::int64_t k = 0; k < rows; ++k) {
        frequencies[k] = static_cast<double>(k) * sample_rate / static_cast<double>(n_fft);
    }
    return frequencies;
}

Eigen::VectorXd stft_times(std::int64_t n, double sample_rate) { return sample_times(n, sample_rate); }

Eigen::VectorXd fsst_row_weights(std::int64_t n_fft) {
    if (n_fft < 1) throw std::invalid_argument("n_fft must be positive, got " + std::to_string(n_fft));
    Eigen::VectorXd weights = Eigen::VectorXd::Constant(n_fft / 2 + 1, 2.0);
    weights[0] = 1.0;
    if (n_fft % 2 == 0) weights[n_fft / 2] = 1.0;
    return weights;
}

Eigen::MatrixXcd refer_to_window_centre(const SpectrumView& stft, std::int64_t window_length,
                                        std::int64_t n_fft) {
    if (n_fft < 1 || window_length < 1 || window_length > n_fft) {
        throw std::invalid_argument("window_length must be 1 to n_fft, got window_length = " +
                                    std::to_string(window_length) +
                                    " and n_fft = " + std::to_string(n_fft));
    }
    if (stft.rows() != n_fft / 2 + 1) {
        throw std::invalid_argument("stft must have floor(n_fft/2) + 1 = " +
                                    std::to_string(n_fft / 2 + 1) + " rows, got " +
                                    std::to_string(stft.rows()));
    }
    const Eigen::VectorXcd factors = centre_phase_factors(window_length, n_fft);
    Eigen::MatrixXcd centred(stft.rows(), stft.cols());
    for (Eigen::Index t = 0; t < stft.cols(); ++t) {
        for (Eigen::Index k = 0; k < stft.rows(); ++k) centred(k, t) = multiply(stft(k, t), factors[k]);
    }
    return centred;
}

Eigen::MatrixXd compute_phase_transform(const StftResult& stft_result, double sample_rate,
                                        double threshold) {
    check_sample_rate(sample_rate);
    check_threshold(threshold);
    const Eigen::MatrixXcd& x = stft_result.stft;
    const Eigen::MatrixXcd& y = stft_result.stft_derivative;
    if (y.rows() != x.rows() || y.cols() != x.cols()) {
        throw std::invalid_argument(
            "stft_result.stft_derivative must have the shape of stft_result.stft (" +
            std::to_string(x.rows()) + " x " + std::to_string(x.cols()) + "), got " +
            std::to_string(y.rows()) + " x " + std::to_string(y.cols()));
    }
    if (stft_result.frequencies.size() < x.rows()) {
        throw std::invalid_argument("stft_result.frequencies has " +
                                    std::to_string(stft_result.frequencies.size()) +
                                    " entries, fewer than the " + std::to_string(x.rows()) +
                                    " rows of stft_result.stft");
    }
    const PhaseEstimate phase(stft_result.frequencies.data(), sample_rate, threshold);
    Eigen::MatrixXd omega(x.rows(), x.cols());
    for (Eigen::Index t = 0; t < x.cols(); ++t) {
        for (Eigen::Index k = 0; k < x.rows(); ++k) omega(k, t) = phase(k, x(k, t), y(k, t));
    }
    return omega;
}

Eigen::MatrixXcd synchrosqueeze(const SpectrumView& stft, const RealMatrixView& omega,
                                const RealVectorView& frequencies, double threshold,
                                const RealVectorView& row_weights) {
    check_threshold(threshold);
    const Eigen::Index rows = stft.rows();
    const Eigen::Index cols = stft.cols();
    if (omega.rows() != rows || omega.cols() != cols) {
        throw std::invalid_argument("omega must have the shape of stft (" + std::to_string(rows) +
                                    " x " + std::to_string(cols) + "), got " +
                                    std::to_string(omega.rows()) + " x " +
                                    std::to_string(omega.cols()));
    }
    if (frequencies.size() < rows) {
        throw std::invalid_argument("frequencies has " + std::to_string(frequencies.size()) +
                                    " entries, fewer than the " + std::to_string(rows) +
                                    " rows of stft");
    }
    if (row_weights.size() != 0 && row_weights.size() != rows) {
        throw std::invalid_argument("row_weights must be empty or have one entry per row (" +
                                    std::to_string(rows) + "), got " +
                                    std::to_string(row_weights.size()));
    }
    for (Eigen::Index k = 0; k < row_weights.size(); ++k) {
        if (!(std::isfinite(row_weights[k]) && row_weights[k] > 0.0)) {
            throw std::invalid_argument("row_weights must be finite and positive, but row_weights[" +
                                        std::to_string(k) + "] = " + format_number(row_weights[k]));
        }
    }
    Eigen::MatrixXcd squeezed = Eigen::MatrixXcd::Zero(rows, cols);
    if (rows == 0 || cols == 0) return squeezed;
    const RowMap map(frequencies, rows, row_weights);
    if (!(std::isfinite(map.spacing()) && map.spacing() > 0.0)) {
        throw std::invalid_argument("frequencies must rise from the first row to the last, got " +
                                    format_number(frequencies[0]) + " to " +
                                    format_number(frequencies[rows - 1]));
    }
    const double threshold_sq = threshold * threshold;
    for (Eigen::Index t = 0; t < cols; ++t) {
        Complex* column = squeezed.col(t).data();
        for (Eigen::Index k = 0; k < rows; ++k) {
            const Complex x = stft(k, t);
            if (std::norm(x) > threshold_sq) map.add(column, k, x, omega(k, t), 0, rows - 1);
        }
    }
    return squeezed;
}

FsstResult fsst(const RealVectorView& signal, double sample_rate, const RealVectorView& window,
                double threshold) {
    return fsst(signal, sample_rate, window, threshold, FsstOptions{});
}

FsstResult fsst(const RealVectorView& signal, double sample_rate, const RealVectorView& window,
                double threshold, const FsstOptions& options) {
    const std::string context = "fsst";
    check_fsst_arguments(signal, sample_rate, window, threshold, options.order);
    if (options.hop < 1) {
        detail::throw_invalid(context, "hop must be at least 1, got " + std::to_string(options.hop));
    }
    const std::int64_t n = signal.size();
    const auto [first, last] = options.columns.value_or(std::pair<std::int64_t, std::int64_t>{0, n});
    if (!(0 <= first && first <= last && last <= n)) {
        detail::throw_invalid(context, "columns must be (first, last) with 0 <= first <= last <= " +
                                           std::to_string(n) + " (the signal's length), got (" +
                                           std::to_string(first) + ", " + std::to_string(last) + ")");
    }
    const Stft stft(window, 0);
    const std::int64_t length = stft.n_fft();
    const std::int64_t rows = stft.n_bins();
    Eigen::VectorXd frequencies = stft_frequencies(length, sample_rate);
    const Eigen::VectorXd times = stft_times(n, sample_rate);
    detail::check_axes(sample_rate, frequencies, times, context);
    Eigen::Index band_first = 0;
    Eigen::Index band_last = rows - 1;
    if (options.freqrange) {
        std::tie(band_first, band_last) =
            detail::band_rows(frequencies.data(), rows, *options.freqrange, context);
        if (band_last < band_first) {
            detail::throw_invalid(
                context, "freqrange (" + format_number(options.freqrange->first) + ", " +
                             format_number(options.freqrange->second) +
                             ") holds no row of the frequency axis (rows every " +
                             format_number(frequencies[1] - frequencies[0]) + " Hz from 0 to " +
                             format_number(frequencies[rows - 1]) + " Hz)");
        }
    }
    const std::int64_t out_rows = band_last - band_first + 1;
    const detail::ColumnSteps steps = detail::column_steps(first, last, options.hop);
    const std::int64_t hop = steps.hop;
    const std::int64_t n_out = steps.count;
    const bool single = options.single_precision;

    FsstResult result;
    bool fresh = true;  // the spectrum's memory is new (not a reused one's)
    result.frequencies = frequencies.segment(band_first, out_rows);
    result.times.resize(n_out);
    for (std::int64_t i = 0; i < n_out; ++i) result.times[i] = times[first + i * hop];
    if (single) {
        result.spectrum_single = detail::reused_spectrum_single(out_rows, n_out, fresh);
    } else {
        result.spectrum = detail::reused_spectrum(out_rows, n_out, fresh);
    }

    const std::vector<Eigen::VectorXd> windows = analysis_windows(stft, options.order);
    // The frames rotated by half the window: their bins come out referred to
    // the window's centre.
    const std::int64_t rotation = length / 2;
    const Eigen::VectorXd weights = fsst_row_weights(length);
    const RowMap map(frequencies, rows, weights);
    const PhaseEstimate phase(frequencies.data(), sample_rate, threshold);
    const double threshold_sq = threshold * threshold;
    const bool exact_weights = powers_of_two(weights);
    // 1 / w_k twice for each row k, once per part: the scaling of a squeezed
    // column is then a product of two arrays, without the shuffles of one
    // factor per complex value.
    const Eigen::VectorXd inverse_weight_pairs = weights.cwiseInverse().replicate(1, 2).transpose().reshaped();
    const Eigen::VectorXd weight_pairs = weights.replicate(1, 2).transpose().reshaped();
    const std::int64_t block = column_block(n_out, out_rows);
    // Columns per population of the result's pages (out_rows >= 1: an empty
    // band was refused above).
    const auto value_bytes = static_cast<std::int64_t>(single ? sizeof(std::complex<float>) : sizeof(Complex));
    const std::int64_t populate_columns =
        std::max<std::int64_t>(1, (std::int64_t{256} << 10) / (out_rows * value_bytes));
    // A double result far larger than the cache is written past it (see
    // scale_rows_streaming); a smaller one, which the caller may read while
    // it is still cached, and the float result (whose threads did not wait on
    // its traffic) are written through the cache, their lines fetched ahead.
    const bool streaming = kStreamingStores && !single &&
                           n_out * out_rows * value_bytes >= static_cast<std::int64_t>(detail::kStreamingBytes) &&
                           reinterpret_cast<std::uintptr_t>(result.spectrum.data()) % 16 == 0;
    std::vector<BlockEnergy> energies(static_cast<std::size_t>(n_out == 0 ? 0 : (n_out - 1) / block + 1));
    // One column at a time: its frame transforms, its estimates and its
    // squeezed column, which the thread zeroes and fills while it is in cache.
    // No STFT or estimate matrix is held, and the result needs no zeroing pass
    // of its own. Every bin is estimated, also outside the band: a coefficient
    // of a bin outside it may land inside. A first-order column whose cells
    // all take the direct path is squeezed without per-cell branches
    // (squeeze_direct); any other, cell by cell, with the same bits.
    // Set once the single-precision input is made (float frames and FFTs).
    std::optional<SingleSqueeze> float_squeeze;
    const auto single_precision_error = [&] {
        detail::throw_invalid(context,
                              "the spectrum's values exceed single precision's range; "
                              "use dtype complex128 or scale the signal down");
    };
    const auto body = [&](auto& frame_bins, CellBuffers& buffers, std::int64_t i, std::int64_t b) {
        // The result's pages a few hundred kilobytes at a time, just before
        // the columns are written: they arrive zeroed in the cache.
        if (fresh && (i - b * block) % populate_columns == 0) {
            const std::int64_t columns = std::min({populate_columns, n_out - i, (b + 1) * block - i});
            void* first_column = single ? static_cast<void*>(result.spectrum_single.col(i).data())
                                        : static_cast<void*>(result.spectrum.col(i).data());
            detail::populate(first_column, static_cast<std::size_t>(columns * out_rows * value_bytes));
        }
        // The lines of a column a few ahead fetched for writing: stores that
        // miss the cache fill the store buffer while their lines arrive, and
        // the next column's frames, which store too, then wait for them (the
        // write of a column took a fifth of a double-precision call that
        // way). A prefetch holds no store's place. Within the block only: the
        // next block's columns may be another thread's.
        if (!streaming && i + kWriteAhead < std::min(n_out, (b + 1) * block)) {
            const Eigen::Index at = i + kWriteAhead;
            const void* ahead = single ? static_cast<const void*>(result.spectrum_single.col(at).data())
                                       : static_cast<const void*>(result.spectrum.col(at).data());
            detail::prefetch_for_writing(ahead, static_cast<std::size_t>(out_rows * value_bytes));
        }
        BlockEnergy& energy = energies[static_cast<std::size_t>(b)];
        // The rows' energies into the block's, once its last column is done.
        const bool block_done = i + 1 == std::min(n_out, (b + 1) * block);
        using Real = typename std::decay_t<decltype(frame_bins)>::Value;
        if constexpr (std::is_same_v<Real, float>) {
            // Single precision's direct path, in float from the FFTs to the
            // stored column; a column it cannot take goes on in double below.
            if (float_squeeze) {
                const SingleSqueeze& f = *float_squeeze;
                ColumnCells<float>& cells = buffers.single;
                const bool direct = first_order_targets(frame_bins.raw(0), frame_bins.raw(1), f.rows_per_radian,
                                                        f.threshold_sq, rows, cells);
                if (direct) {
                    squeeze_direct(frame_bins.raw(0), f.weights.data(), rows, cells, buffers.weighted.data());
                    add_energies(f.weights.data(), cells.norm_x.data(), cells.target.data(), rows,
                                 buffers.single_energy);
                    if (!scale_rows(cells.squeezed.data() + band_first, f.scale_pairs.data() + 2 * band_first,
                                    out_rows, result.spectrum_single.col(i).data())) {
                        single_precision_error();
                    }
                }
                if (block_done) take_energies(buffers.single_energy, f.energy_exponent, energy);
                if (direct) {
                    if (block_done) take_energies(buffers.wide_energy, 0, energy);
                    return;
                }
            }
        }
        const std::array<const Complex*, kMaxWindows>& bins = frame_bins.wide();
        ColumnCells<double>& cells = buffers.wide;
        Complex* column = single ? buffers.column.data() : result.spectrum.col(i).data();
        const bool first_order = options.order == 1;
        if (!first_order) bin_norms(bins[0], rows, cells);
        const bool direct =
            first_order && first_order_targets(bins[0], bins[1], phase, map, rows, threshold_sq, cells);
        double total = 0.0;
        double dropped = 0.0;
        BlockEnergy extreme;
        bool large = false;
        // In single precision the direct path rounds its rows as it scales
        // them; the other rounds the finished column.
        bool finite_single = true;
        if (direct && exact_weights) {
            squeeze_direct(bins[0], weight_pairs.data(), rows, cells);
            add_energies(weights.data(), cells.norm_x.data(), cells.target.data(), rows, buffers.wide_energy);
            const Complex* squeezed = cells.squeezed.data() + band_first;
            const double* inverse = inverse_weight_pairs.data() + 2 * band_first;
            if (single) {
                finite_single = scale_rows(squeezed, inverse, out_rows, result.spectrum_single.col(i).data());
            } else if (streaming) {
                scale_rows_streaming(squeezed, inverse, out_rows, column);
            } else {
                scale_rows(squeezed, inverse, out_rows, column);
            }
        } else {
            std::fill(column, column + out_rows, Complex(0.0, 0.0));
            // Locals, so that the loop keeps them in registers across its stores.
            const double* weight = weights.data();
            const Complex* cell_values = bins[0];
            const double* norms = cells.norm_x.data();
            const double* positions = cells.position.data();
            const Complex* derivative = bins[1];
            const RowMap row_map = map;
            for (std::int64_t k = 0; k < rows; ++k) {
                const Complex value = cell_values[k];
                const double m2 = norms[k];
                bool kept = false;
                if ((m2 >= kSquareLow && m2 <= kSquareHigh) || value == Complex(0.0, 0.0)) {
                    // SquaredMagnitude's direct path, with its value at hand.
                    kept = m2 > threshold_sq;
                    total += weight[k] * m2;
                    if (!kept) dropped += weight[k] * m2;
                } else {
                    const SquaredMagnitude m(value);
                    kept = m.exceeds(threshold, threshold_sq);
                    extreme.add(m, weight[k], kept);
                    large = large || m.exponent > 0;
                }
                if (!kept) continue;
                if (!finite(derivative[k])) throw_overflow();
                if (first_order && m2 >= kSquareLow && m2 <= kSquareHigh) {
                    row_map.add_at(column, k, value, positions[k], band_first, band_last);
                } else {
                    map.add(column, k, value, cell_estimate(options.order, phase, k, sample_rate, bins),
                            band_first, band_last);
                }
            }
            if (large) {
                for (std::int64_t j = 0; j < out_rows; ++j) {
                    if (!finite(column[j])) throw_overflow();
                }
            }
            if (single) finite_single = narrow(column, out_rows, result.spectrum_single.col(i).data());
        }
        if (!finite_single) single_precision_error();
        energy.total.add(total, 0);
        energy.dropped.add(dropped, 0);
        energy.total.add(extreme.total);
        energy.dropped.add(extreme.dropped);
        if (block_done) {
            take_energies(buffers.wide_energy, 0, energy);
            if (streaming) release_streaming_stores();
        }
    };
    if (!single) {
        for_each_column(n_out, block, analysis_input(signal, windows, length, rotation), first, hop, 0, body);
    } else if (const auto input = analysis_input_single(signal, windows, length, rotation)) {
        if (options.order == 1 && exact_weights) {
            float_squeeze = single_squeeze(*input, weights, phase.hz_per_radian() / map.spacing(), threshold);
        }
        for_each_column(n_out, block, *input, first, hop, out_rows, body);
    } else {
        for_each_column(n_out, block, analysis_input(signal, windows, length, rotation), first, hop, out_rows, body);
    }
    result.stats = combine(energies);
    return result;
}

Eigen::MatrixXd fsst_frequency_estimates(const RealVectorView& signal, double sample_rate,
                                         const RealVectorView& window, double threshold, int order) {
    check_fsst_arguments(signal, sample_rate, window, threshold, order);
    const Stft stft(window, 0);
    const std::int64_t n = signal.size();
    const std::int64_t rows = stft.n_bins();
    const Eigen::VectorXd frequencies = stft_frequencies(stft.n_fft(), sample_rate);
    detail::check_axes(sample_rate, frequencies, stft_times(n, sample_rate), "fsst");
    const std::vector<Eigen::VectorXd> windows = analysis_windows(stft, order);
    const PhaseEstimate phase(frequencies.data(), sample_rate, threshold);
    const double threshold_sq = threshold * threshold;
    Eigen::MatrixXd omega(rows, n);
    const auto body = [&](ColumnBins<double>& column, CellBuffers&, std::int64_t t, std::int64_t) {
        const auto& bins = column.wide();
        for (std::int64_t k = 0; k < rows; ++k) {
            const bool kept = SquaredMagnitude(bins[0][k]).exceeds(threshold, threshold_sq);
            omega(k, t) = kept ? cell_estimate(order, phase, k, sample_rate, bins) : frequencies[k];
        }
    };
    // The frames referred to the window's centre, as fsst's, so that these are
    // fsst's estimates bit for bit.
    const std::int64_t rotation = stft.window().size() / 2;
    for_each_column(n, column_block(n, rows), analysis_input(signal, windows, stft.n_fft(), rotation), 0, 1, 0,
                    body);
    return omega;
}

}  // namespace tavi
