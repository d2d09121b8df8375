// The wavelet synchrosqueezed transform: the per-cell frequency estimate, the
// squeeze, and both fused with the wavelet transform, block by block.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/checks.hpp"
#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "common/vector_clones.hpp"
#include "wavelet/wavelet_internal.hpp"

namespace tavi {
namespace {

using detail::BinLocator;
using detail::cdouble;
using detail::format_number;
using detail::instantaneous_frequency;
using detail::magnitude_of;
using detail::prefetch;
using detail::ScaleTransform;
using detail::WorkerErrors;
using Eigen::Index;

[[noreturn]] void invalid(const char* function, const std::string& what) {
    detail::throw_invalid(function, what);
}

// The squeeze only searches its bins, so equal neighbours are allowed here
// (the nearest-bin rule sends a tie to the higher one); the inverse, which
// divides by bin widths, needs them strictly ascending.
void check_bins(const char* function, const Eigen::VectorXd& bins) {
    if (bins.size() == 0) invalid(function, "frequencies must not be empty");
    for (Index k = 0; k < bins.size(); ++k) {
        if (std::isnan(bins[k]) || (k > 0 && bins[k] < bins[k - 1])) {
            invalid(function, "frequencies must be ascending, but frequencies[" + std::to_string(k) +
                                  "] = " + format_number(bins[k]) +
                                  (k > 0 ? " follows frequencies[" + std::to_string(k - 1) +
                                               "] = " + format_number(bins[k - 1])
                                         : std::string()));
        }
    }
}

}  // namespace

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

namespace {

// A BinLocator with its own copy of the axis.
struct LocatorOnAxis {
    explicit LocatorOnAxis(const Eigen::VectorXd& axis) : bins(axis), locate(bins) {}
    LocatorOnAxis(const LocatorOnAxis&) = delete;
    LocatorOnAxis& operator=(const LocatorOnAxis&) = delete;
    const Eigen::VectorXd bins;
    const BinLocator locate;  // on `bins`
};

// The locator of this axis, built once and then shared (see
// detail::RecentBuilds): building its table bisects the bits of every cell's
// edge, 3 % of wsst of 2048 samples.
std::shared_ptr<const LocatorOnAxis> shared_bin_locator(const Eigen::VectorXd& bins) {
    struct Key {
        Eigen::VectorXd bins;
        bool operator==(const Key& other) const { return detail::same_values(bins, other.bins); }
    };
    static detail::RecentBuilds<Key, LocatorOnAxis> kept;
    return kept.get(Key{bins}, [&] { return std::make_shared<const LocatorOnAxis>(bins); });
}

// The block of scales the workers transform before they squeeze it, in the
// transforms' precision (Sample double or float): rows start on 128-byte
// boundaries, as FFTW's aligned plans need; a block holds whole multiples of
// the thread count of scales (at least one per thread), the transform and its
// derivative within block_bytes where that allows one scale per thread. In
// float each row keeps its unscale factors (see detail::narrow).
//
// Every block is one more pass of the squeeze over the spectrum, but a block
// that stays in the cache between its transforms and its squeeze is read back
// far faster than one that does not: where a block of one scale per thread
// takes at most kCacheBlockLimit, the blocks hold about kCacheBlockBytes
// (measured on 2 threads, N = 2^11 .. 2^17: 11-24 % faster than 48 MB
// blocks); where it does not (long signals, whose scales are megabytes each),
// fewer passes win and the blocks fill block_bytes. The weighted squeeze's
// `riders` (its scales past Nyquist, a few per cent of the grid) share the
// blocks that the grid's scales alone would make.
constexpr std::size_t kCacheBlockBytes = std::size_t{8} << 20;
constexpr std::size_t kCacheBlockLimit = std::size_t{12} << 20;

template <class Sample>
struct ScaleBlocks {
    using Value = std::complex<Sample>;
    using Buffer = detail::ScratchBuffer<Value>;  // reused from call to call
    static constexpr Index kAlign = 128 / sizeof(Value);

    ScaleBlocks(Index n, Index count, Index riders, std::size_t block_bytes, bool second)
        : columns(n), stride((n + kAlign - 1) / kAlign * kAlign) {
        const auto threads = static_cast<Index>(std::max(1, omp_get_max_threads()));
        const auto row_bytes = static_cast<std::size_t>((second ? 5 : 2) * stride) * sizeof(Value);
        const std::size_t budget = static_cast<std::size_t>(threads) * row_bytes <= kCacheBlockLimit
                                       ? std::min(block_bytes, kCacheBlockBytes)
                                       : block_bytes;
        const Index own = std::max<Index>(1, count - std::clamp<Index>(riders, 0, count));
        const auto fitting = std::max<Index>(
            1, static_cast<Index>(std::min<std::size_t>(budget / row_bytes, own)));
        // The scales are split into blocks of equal size, allowing each up to
        // an eighth more than fits rather than a last small block.
        const Index blocks = std::max<Index>(1, (8 * own + 9 * fitting - 1) / (9 * fitting));
        const Index even = (count + blocks - 1) / blocks;
        rows = std::min(std::max((even + threads - 1) / threads * threads, threads), count);
        const auto values = static_cast<std::size_t>(rows * stride);
        w = Buffer(values);
        d = Buffer(values);
        if (second) {
            dd = Buffer(values);
            wt = Buffer(values);
            dtw = Buffer(values);
        }
        unscale.assign(static_cast<std::size_t>(rows), detail::Unscale{1.0, 1.0, 1.0, 1.0, 1.0});
    }
    Index columns;
    Index stride;
    Index rows;
    Buffer w;
    Buffer d;
    // the second-order estimate's (see ScaleTransform::run)
    Buffer dd;
    Buffer wt;
    Buffer dtw;
    std::vector<detail::Unscale> unscale;  // per row
};

// What squeezing a tile of columns needs besides the block.
struct Squeeze {
    const BinLocator& locate;
    const detail::SqueezeWeights* weights;  // null: every coefficient added as it is
    double threshold;
    double threshold_squared;
    double inv_n;
    double energy_scale;
    Index first_bin;  // the spectrum's rows are bins first_bin .. last_bin
    Index last_bin;
    Index column0;  // output column j is signal sample column0 + j * hop
    Index hop;
    bool second;  // the second-order estimate
};

constexpr Index kTile = 32;  // columns squeezed together: their bins stay in cache

// What a tile's squeeze saw: the energy of its cells, times energy_scale^2
// (a power of two that keeps huge and tiny transforms in range), of those at
// or below the threshold, and whether a cell or its estimate was not finite.
struct TileStats {
    double total = 0.0;
    double dropped = 0.0;
    bool overflow = false;
};

// GCC's vectors of four doubles (with __builtin_shufflevector, GCC 12 on):
// the same IEEE operations lane by lane as the scalar loops they replace, so
// the same bits, in loops whose loads and shuffles the compiler's own
// vectoriser would not choose. The portable build lowers them to pairs.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#define TAVI_FOUR_DOUBLES 1
using Four = double __attribute__((vector_size(4 * sizeof(double))));
using FourIndices = std::int64_t __attribute__((vector_size(4 * sizeof(std::int64_t))));
static_assert(sizeof(Index) == sizeof(std::int64_t));
static_assert(kTile % 4 == 0);
#else
#define TAVI_FOUR_DOUBLES 0
#endif

// One row's cells of a tile, as separate arrays of parts (times 1/n), and
// their moduli and first-order estimates computed in a loop the compiler
// vectorises: the formulas of magnitude_of and instantaneous_frequency for
// cells whose values need no scaling (all but the rarest), the same
// operations in the same order, so the same bits. plain[i] is 1 for such a
// cell and 0 for the others, which the squeeze leaves to those functions.
struct Cells {
    double re[kTile];
    double im[kTile];
    double d_re[kTile];
    double d_im[kTile];
    double magnitude[kTile];
    double frequency[kTile];
    double plain[kTile];

    // Returns whether every cell needs no scaling.
    TAVI_VECTOR_CLONES bool estimate(Index count, double threshold_squared) {
        constexpr double low = 0x1p-400;  // needs_scaling's range
        constexpr double high = 0x1p400;
        std::int64_t scaled = 0;
        for (Index i = 0; i < count; ++i) {
            const double big = std::max(std::abs(re[i]), std::abs(im[i]));
            const double m = std::sqrt(re[i] * re[i] + im[i] * im[i]);
            const double spread = std::abs(d_re[i]) + std::abs(d_im[i]) + m;
            const double power = m * m;
            const double q = (re[i] * d_im[i] - im[i] * d_re[i]) /
                             (threshold_squared < power ? power : threshold_squared);
            const double e = q / kTwoPi;
            magnitude[i] = m;
            frequency[i] = e < 0.0 ? 0.0 : e;
            const bool inside = big > low && big < high && m > low && m < high && spread > low &&
                                spread < high;
            plain[i] = inside ? 1.0 : 0.0;
            scaled |= static_cast<std::int64_t>(!inside);
        }
        return scaled == 0;
    }

    // Whether look_up told every cell's bin.
    TAVI_VECTOR_CLONES bool all_tabled(Index count) const {
        std::int32_t missing = 0;
        for (Index i = 0; i < count; ++i) missing |= tabled[i] < 0 ? 1 : 0;
        return missing == 0;
    }

    // Adds the energies of the cells, (magnitude times energy_scale)^2, to
    // total, and those at or below the threshold also to dropped: four
    // partial sums each, so that the additions do not wait for one another.
    TAVI_VECTOR_CLONES void add_energies(Index count, double energy_scale, double threshold, double& total,
                                         double& dropped) const {
        Index i = 0;
#if TAVI_FOUR_DOUBLES
        Four t{};
        Four d{};
        const Four zero{};
        for (; i + 4 <= count; i += 4) {
            Four m;
            std::memcpy(&m, magnitude + i, sizeof m);
            const Four scaled = m * energy_scale;
            const Four energy = scaled * scaled;
            t += energy;
            d += m > threshold ? zero : energy;
        }
        total += (t[0] + t[1]) + (t[2] + t[3]);
        dropped += (d[0] + d[1]) + (d[2] + d[3]);
#endif
        for (; i < count; ++i) {
            const double scaled = magnitude[i] * energy_scale;
            total += scaled * scaled;
            dropped += magnitude[i] > threshold ? 0.0 : scaled * scaled;
        }
    }

    // For cells whose bins are all in `tabled`: lands[i], 1 where the cell is
    // kept and its bin lies in [first_bin, last_bin], else 0; bin[i], its bin
    // clamped into that range (the bin where it lands); and target[i], the
    // index in the spectrum of bin[i] in the cell's column, for column i at
    // column_start[i] (the spectrum's index of bin first_bin there), which is
    // safe to fetch ahead for every cell.
    TAVI_VECTOR_CLONES void aim(Index count, double threshold, Index first_bin, Index last_bin,
                                const Index* __restrict column_start, Index* __restrict lands,
                                Index* __restrict bin, Index* __restrict target) const {
        for (Index i = 0; i < count; ++i) {
            const Index k = tabled[i];
            const Index above = k > first_bin ? k : first_bin;
            const Index inside = above < last_bin ? above : last_bin;
            // (bitwise, so that the compiler's vector loop has no branches)
            lands[i] = static_cast<Index>((magnitude[i] > threshold) & (inside == k));
            bin[i] = inside;
            target[i] = column_start[i] + (inside - first_bin);
        }
    }

    // Filled by look_up (below).
    std::int32_t tabled[kTile];
};

// Cells i = 0 .. count - 1 from samples i * hop of a row of the transform w
// and of its derivative d: widened to double (times the row's unscale
// factors in float) and times 1/n, part by part. A loop of its own, with
// hop 1 apart, so that the compiler vectorises it.
template <class Sample>
[[gnu::always_inline]] inline void load_cells_body(const std::complex<Sample>* w, const std::complex<Sample>* d,
                                                   Index count, Index hop, double unscale_w, double unscale_d,
                                                   double inv_n, Cells& cells) {
    const Sample* __restrict wp = reinterpret_cast<const Sample*>(w);  // parts, as an array of two
    const Sample* __restrict dp = reinterpret_cast<const Sample*>(d);
    const auto part = [](Sample v, double unscale) {
        if constexpr (std::is_same_v<Sample, double>) {
            (void)unscale;
            return v;
        } else {
            return static_cast<double>(v) * unscale;
        }
    };
    const auto load = [&](Index i, Index t) __attribute__((always_inline)) {
        cells.re[i] = part(wp[2 * t], unscale_w) * inv_n;
        cells.im[i] = part(wp[2 * t + 1], unscale_w) * inv_n;
        cells.d_re[i] = part(dp[2 * t], unscale_d) * inv_n;
        cells.d_im[i] = part(dp[2 * t + 1], unscale_d) * inv_n;
    };
    if (hop == 1) {
        for (Index i = 0; i < count; ++i) load(i, i);
    } else {
        for (Index i = 0; i < count; ++i) load(i, i * hop);
    }
}

TAVI_VECTOR_CLONES void load_cells(const std::complex<double>* w, const std::complex<double>* d, Index count,
                                   Index hop, double unscale_w, double unscale_d, double inv_n, Cells& cells) {
    load_cells_body(w, d, count, hop, unscale_w, unscale_d, inv_n, cells);
}

TAVI_VECTOR_CLONES void load_cells(const std::complex<float>* w, const std::complex<float>* d, Index count,
                                   Index hop, double unscale_w, double unscale_d, double inv_n, Cells& cells) {
    load_cells_body(w, d, count, hop, unscale_w, unscale_d, inv_n, cells);
}

// The locator's table lookup of count first-order estimates at once:
// tabled[i] is the bin of frequency[i], the same answer as
// BinLocator::Lookup's, or -1 for the rare estimate whose table cell spans
// more than two bins (the squeeze then asks the locator); estimates beyond
// the axis go to its ends. The cells' indices in a loop the compiler
// vectorises, the table's loads in a branch-free loop of their own (GCC 12
// makes no gathers of them for AVX2). count <= kTile; the table exists for
// at most 2^26 bins.
TAVI_VECTOR_CLONES void look_up(Index count, const BinLocator::Lookup& table,
                                const double* __restrict frequency, std::int32_t* __restrict tabled) {
    std::int32_t cell[kTile];  // of each estimate clamped into the axis
    const double low = table.bins[0];
    const double high = table.bins[table.count - 1];
    const int shift = table.shift;
    const std::uint64_t base = table.base;
    const std::int32_t* __restrict lower = table.lower;
    const double* __restrict split = table.split;
    double clamped[kTile];
    for (Index i = 0; i < count; ++i) {
        const double e = frequency[i];
        const double above = e > low ? e : low;  // NaN to the lowest
        const double inside = above < high ? above : high;
        clamped[i] = inside;
        cell[i] = static_cast<std::int32_t>((BinLocator::bits(inside) >> shift) - base);
    }
    // An estimate beyond the axis is looked up at its end, which the
    // search sends to the end bin, as it sends the estimate itself.
    for (Index i = 0; i < count; ++i) {
        const std::int32_t c = cell[i];
        tabled[i] = lower[c] + (clamped[i] >= split[c] ? 1 : 0);
    }
}


// Where weigh's factors go: into an array, or straight onto a row's cells.
struct StoreFactors {
    double* __restrict factor;
    void one(Index i, double f) const { factor[i] = f; }
#if TAVI_FOUR_DOUBLES
    void four(Index i, const Four& f) const { std::memcpy(factor + i, &f, sizeof f); }
#endif
};

struct ScaleCells {
    double* __restrict re;
    double* __restrict im;
    void one(Index i, double f) const {
        re[i] *= f;
        im[i] *= f;
    }
#if TAVI_FOUR_DOUBLES
    void four(Index i, const Four& f) const {
        Four r, m;
        std::memcpy(&r, re + i, sizeof r);
        std::memcpy(&m, im + i, sizeof m);
        r *= f;
        m *= f;
        std::memcpy(re + i, &r, sizeof r);
        std::memcpy(im + i, &m, sizeof m);
    }
#endif
};

// The weighted squeeze's factors of a row's coefficients, handed to `sink`:
// the row's weight times the factor of bin[i] at estimate[i], after_k times
// the bin's cubic at x = scale_k e - offset, e clamped into the axis (the
// operations of SqueezeWeights::BinFactors, so the same bits). The cubics
// take 32 bytes a bin, about ten kilobytes for the whole axis, which stay in
// the nearest cache however the estimates scatter; where every bin lies in
// the shared run, whose cubic is one P kept in registers, they are not
// fetched (nor is x where P is 1), and the clamp does nothing there: the same
// bits, whatever a coefficient's neighbours. after_k and scale_k come in one
// load a bin. All kTile entries are weighed, so that the loops have no
// remainders: those past the coefficients that land hold a bin of the axis
// and a finite estimate, and their factors are not used.
template <class Sink>
[[gnu::always_inline]] inline void weigh_body(const detail::SqueezeWeights::BinFactors& factors,
                                              const detail::SqueezeWeights::SharedRun& run, double row_weight,
                                              const Index* __restrict bin, const double* __restrict estimate,
                                              const Sink& sink) {
#if TAVI_FOUR_DOUBLES
    using Two = double __attribute__((vector_size(2 * sizeof(double))));
    const detail::SqueezeWeights::Pair* __restrict pair = factors.pair;
    const double offset = factors.offset;
    const detail::SqueezeWeights::Cubic* __restrict cubic = factors.cubic;
    const double lowest = factors.lowest;
    const double highest = factors.highest;
    // Whether every bin lies in the run: k - first, taken unsigned, at most
    // last - first. AVX2 compares signed 64-bit lanes only, so both sides
    // have their sign bits flipped, which orders them as unsigned.
    constexpr std::int64_t sign = std::numeric_limits<std::int64_t>::min();
    const std::int64_t span = (run.last - run.first) ^ sign;
    FourIndices outside{};
    for (Index i = 0; i < kTile; i += 4) {
        FourIndices k;
        std::memcpy(&k, bin + i, sizeof k);
        outside |= ((k - run.first) ^ sign) > span;
    }
    const bool shared = run.first <= run.last && ((outside[0] | outside[1]) | (outside[2] | outside[3])) == 0;
    const double p0 = run.shape[0], p1 = run.shape[1], p2 = run.shape[2], p3 = run.shape[3];
    // after_k and scale_k of four bins, each pair in one load.
    const auto pairs = [&](Index i, Four& a, Four& s) {
        Two b0, b1, b2, b3;
        std::memcpy(&b0, &pair[bin[i]], sizeof b0);
        std::memcpy(&b1, &pair[bin[i + 1]], sizeof b1);
        std::memcpy(&b2, &pair[bin[i + 2]], sizeof b2);
        std::memcpy(&b3, &pair[bin[i + 3]], sizeof b3);
        // (bins 0 and 2 in one vector, 1 and 3 in the other, so that each
        // half's unpacking leaves the four in order)
        const Four even = __builtin_shufflevector(b0, b2, 0, 1, 2, 3);  // a0 s0 a2 s2
        const Four odd = __builtin_shufflevector(b1, b3, 0, 1, 2, 3);   // a1 s1 a3 s3
        a = __builtin_shufflevector(even, odd, 0, 4, 2, 6);
        s = __builtin_shufflevector(even, odd, 1, 5, 3, 7);
    };
    // Four coefficients at a time. The vectors go by reference: by value they
    // would change the calling convention between the two bodies.
    if (shared && run.flat) {
        // after_k times a cubic of 1
        for (Index i = 0; i < kTile; i += 4) {
            const Four a{pair[bin[i]].after, pair[bin[i + 1]].after, pair[bin[i + 2]].after,
                         pair[bin[i + 3]].after};
            sink.four(i, row_weight * a);
        }
    } else if (shared) {
        for (Index i = 0; i < kTile; i += 4) {
            Four e, s, a;
            std::memcpy(&e, estimate + i, sizeof e);
            pairs(i, a, s);
            const Four x = e * s - offset;
            sink.four(i, row_weight * (a * (((p3 * x + p2) * x + p1) * x + p0)));
        }
    } else {
        // Each bin's cubic fetched whole (32 aligned bytes) and the four
        // transposed into the terms: the compiler's own loop fetches them a
        // number at a time, 16 loads where this takes 4.
        for (Index i = 0; i < kTile; i += 4) {
            Four c0, c1, c2, c3;
            std::memcpy(&c0, cubic[bin[i]].p, sizeof c0);
            std::memcpy(&c1, cubic[bin[i + 1]].p, sizeof c1);
            std::memcpy(&c2, cubic[bin[i + 2]].p, sizeof c2);
            std::memcpy(&c3, cubic[bin[i + 3]].p, sizeof c3);
            const Four even01 = __builtin_shufflevector(c0, c1, 0, 4, 2, 6);  // p0, p2 of bins 0, 1
            const Four odd01 = __builtin_shufflevector(c0, c1, 1, 5, 3, 7);   // p1, p3
            const Four even23 = __builtin_shufflevector(c2, c3, 0, 4, 2, 6);
            const Four odd23 = __builtin_shufflevector(c2, c3, 1, 5, 3, 7);
            const Four q0 = __builtin_shufflevector(even01, even23, 0, 1, 4, 5);
            const Four q1 = __builtin_shufflevector(odd01, odd23, 0, 1, 4, 5);
            const Four q2 = __builtin_shufflevector(even01, even23, 2, 3, 6, 7);
            const Four q3 = __builtin_shufflevector(odd01, odd23, 2, 3, 6, 7);
            Four at;
            std::memcpy(&at, estimate + i, sizeof at);
            const Four above = at > lowest ? at : lowest;  // NaN to the lowest
            const Four e = above < highest ? above : highest;
            Four s, a;
            pairs(i, a, s);
            const Four x = e * s - offset;
            sink.four(i, row_weight * (a * (((q3 * x + q2) * x + q1) * x + q0)));
        }
    }
#else
    // One coefficient at a time, by BinFactors itself: in the shared run its
    // cubic is P and the clamp does nothing, and a flat bin's constant is its
    // after_k times its cubic, bit for bit, so these are the same bits.
    (void)run;
    for (Index i = 0; i < kTile; ++i) sink.one(i, row_weight * factors(bin[i], estimate[i]));
#endif
}

// The factors into factor[0 .. kTile).
TAVI_VECTOR_CLONES void weigh(const detail::SqueezeWeights::BinFactors& factors,
                              const detail::SqueezeWeights::SharedRun& run, double row_weight,
                              const Index* __restrict bin, const double* __restrict estimate,
                              double* __restrict factor) {
    weigh_body(factors, run, row_weight, bin, estimate, StoreFactors{factor});
}

// Each of the kTile cells' values times its factor.
TAVI_VECTOR_CLONES void weigh(const detail::SqueezeWeights::BinFactors& factors,
                              const detail::SqueezeWeights::SharedRun& run, double row_weight,
                              const Index* __restrict bin, const double* __restrict estimate, Cells& cells) {
    weigh_body(factors, run, row_weight, bin, estimate, ScaleCells{cells.re, cells.im});
}

// Adds rows [0, rows) of the block (scales first, first + 1, ...) over the
// columns [t0, t1) into the spectrum out. Each row's cells are binned one row
// ahead of their additions, and the binning fetches the spectrum's cache
// lines that the additions will need: the lines lie in different columns,
// thousands of bytes apart, and would otherwise be waited for one by one.
// Each addition also fetches the same bin's line kTile columns on, where the
// next tile's cells of these scales are likely to land (a component's
// frequency changes little from one tile to the next): a block's squeeze
// touches a few lines of every column, of a spectrum far larger than the
// cache, and the first row of a tile found them all in memory (wsst of 2^16
// samples 4 % faster on one thread). The additions keep ascending row order.
template <bool Weighted, bool Second, class Sample, class Out>
void squeeze_tile(const Squeeze& sq, const ScaleBlocks<Sample>& block, Index first, Index rows, Index j0,
                  Index j1, Out* out, TileStats& stats) {
    using detail::widen;
    using Value = typename ScaleBlocks<Sample>::Value;
    const Index bins = sq.last_bin - sq.first_bin + 1;
    Index target[2][kTile];
    cdouble value[2][kTile];
    Index hits[2] = {0, 0};
    [[maybe_unused]] detail::SqueezeWeights::BinFactors factors{};
    [[maybe_unused]] detail::SqueezeWeights::SharedRun run{};
    // Bins and estimates of a row's coefficients that land, for weigh; the
    // entries past them hold finite estimates, and before weigh a bin of the
    // run where there is one (`spare`).
    [[maybe_unused]] Index row_bin[kTile];
    [[maybe_unused]] double row_estimate[kTile];
    [[maybe_unused]] Index spare = sq.first_bin;
    if constexpr (Weighted) {
        factors = sq.weights->bin_factors();
        run = sq.weights->shared_run();
        spare = run.last < run.first ? sq.first_bin : run.first;
        std::fill(row_estimate, row_estimate + kTile, 0.0);
    }
    const BinLocator::Lookup locate = sq.locate.lookup();
    const double threshold = sq.threshold;
    const double energy_scale = sq.energy_scale;
    // Summed in registers: through `stats`, every cell's addition would wait
    // for the previous cell's store.
    double total = 0.0;
    double dropped = 0.0;
    bool overflow = false;
    // The spectrum's index of bin first_bin in each of the tile's columns.
    Index column_start[kTile];
    for (Index i = 0; i < j1 - j0; ++i) column_start[i] = (j0 + i) * bins;
    // Inlined into both calls, so that the sums above stay in registers.
#if defined(__GNUC__)
    const auto bin_row = [&](Index r, Index* row_target, cdouble* row_value) __attribute__((always_inline)) {
#else
    const auto bin_row = [&](Index r, Index* row_target, cdouble* row_value) {
#endif
        const Value* w_row = block.w.data() + r * block.stride;
        const Value* d_row = block.d.data() + r * block.stride;
        const detail::Unscale& u = block.unscale[static_cast<std::size_t>(r)];
        [[maybe_unused]] const double row_weight = Weighted ? sq.weights->row(first + r) : 0.0;
        Cells cells;
        const Index count = j1 - j0;
        const Index at = sq.column0 + j0 * sq.hop;
        load_cells(w_row + at, d_row + at, count, sq.hop, u[0], u[1], sq.inv_n, cells);
        const bool all_plain = cells.estimate(count, sq.threshold_squared);
        // The second-order estimates are made one cell at a time below.
        const bool tabled = !Second && locate.first != nullptr;
        if (tabled) {
            look_up(count, locate, cells.frequency, cells.tabled);
        } else {
            std::fill(cells.tabled, cells.tabled + count, std::int32_t{-1});
        }
        Index found = 0;
        // (The table exists for axes of at most 2^26 bins, so every bin fits
        // tabled's 32 bits.)
        if (tabled && all_plain) {
            // Every estimate is finite here (|w| lies within 2^-400 .. 2^400),
            // so the cells that land are chosen without branches, in their
            // order: each cell is written at `found`, which only a landing
            // cell advances.
            cells.add_energies(count, energy_scale, threshold, total, dropped);
            if (!cells.all_tabled(count)) {
                for (Index i = 0; i < count; ++i) {
                    // the kept cells whose bin the table could not tell
                    if (cells.tabled[i] < 0 && cells.magnitude[i] > threshold) {
                        cells.tabled[i] = static_cast<std::int32_t>(locate(cells.frequency[i]));
                    }
                }
            }
            Index lands[kTile];
            Index landing_bin[kTile];
            Index aimed[kTile];
            cells.aim(count, threshold, sq.first_bin, sq.last_bin, column_start, lands, landing_bin, aimed);
            if constexpr (Weighted) {
                // every cell weighed in place (weigh reads and scales kTile
                // entries; only a signal's last tile has fewer)
                if (count < kTile) {
                    std::fill(landing_bin + count, landing_bin + kTile, spare);
                    std::fill(cells.frequency + count, cells.frequency + kTile, 0.0);
                    std::fill(cells.re + count, cells.re + kTile, 0.0);
                    std::fill(cells.im + count, cells.im + kTile, 0.0);
                }
                weigh(factors, run, row_weight, landing_bin, cells.frequency, cells);
            }
            for (Index i = 0; i < count; ++i) {
                row_target[found] = aimed[i];
                row_value[found] = cdouble(cells.re[i], cells.im[i]);
                prefetch<1>(out + aimed[i]);
                found += lands[i];
            }
        } else {
            for (Index j = j0; j < j1; ++j) {
                const Index i = j - j0;
                const Index t = sq.column0 + j * sq.hop;
                const cdouble w(cells.re[i], cells.im[i]);
                const bool simple = cells.plain[i] != 0.0;
                const double magnitude = simple ? cells.magnitude[i] : magnitude_of(w);
                const double scaled = magnitude * energy_scale;
                total += scaled * scaled;
                if (!(magnitude > threshold)) {
                    dropped += scaled * scaled;
                } else {
                    const cdouble d(cells.d_re[i], cells.d_im[i]);
                    double e = simple ? cells.frequency[i]
                                      : instantaneous_frequency(w, d, magnitude, sq.threshold_squared);
                    [[maybe_unused]] const double first_order = e;
                    if constexpr (Second) {
                        const Index at = r * block.stride + t;
                        e = detail::second_order_frequency(
                            widen(w_row[t], u[0]), widen(d_row[t], u[1]), widen(block.dd.data()[at], u[2]),
                            widen(block.wt.data()[at], u[3]), widen(block.dtw.data()[at], u[4]), e);
                    }
                    overflow |= !(std::abs(e) <= std::numeric_limits<double>::max());
                    // The table's answer holds for the estimate of a cell that
                    // needed no scaling.
                    const std::int32_t at_once = simple ? cells.tabled[i] : -1;
                    const Index k = at_once >= 0 ? Index{at_once} : locate(e);
                    if (k < sq.first_bin || k > sq.last_bin) continue;
                    row_target[found] = j * bins + (k - sq.first_bin);
                    if constexpr (Weighted && Second) {
                        const Index k_first = locate(first_order);
                        const double factor = k_first >= sq.first_bin && k_first <= sq.last_bin
                                                  ? sq.weights->moved(k_first, first_order, k)
                                                  : factors(k, e);
                        row_value[found] = w * (row_weight * factor);
                    } else if constexpr (Weighted) {
                        row_bin[found] = k;  // weighed below
                        row_estimate[found] = e;
                        row_value[found] = w;
                    } else {
                        row_value[found] = w;
                    }
                    prefetch<1>(out + row_target[found]);
                    ++found;
                }
            }
            if constexpr (Weighted && !Second) {
                // (the entries past the landing coefficients back to the
                // run's bin, so that an earlier row's bins there cannot send
                // this row off the shared run's path)
                std::fill(row_bin + found, row_bin + kTile, spare);
                double factor[kTile];
                weigh(factors, run, row_weight, row_bin, row_estimate, factor);
                for (Index i = 0; i < found; ++i) row_value[i] *= factor[i];
            }
        }
        // The next tile's samples of this row, a 64-byte line at a time (hop 1).
        const Index next = sq.column0 + j1 * sq.hop;
        for (Index t = next; t < std::min(block.columns, next + kTile); t += Index{64 / sizeof(Value)}) {
            prefetch<0>(w_row + t);
            prefetch<0>(d_row + t);
            if constexpr (Second) {
                const Index at = r * block.stride + t;
                prefetch<0>(block.dd.data() + at);
                prefetch<0>(block.wt.data() + at);
                prefetch<0>(block.dtw.data() + at);
            }
        }
        return found;
    };
    // the same bin in the next tile's column, in bytes (an address that may
    // lie past the spectrum, so not a pointer)
    const auto ahead = static_cast<std::uintptr_t>(kTile * bins) * sizeof(Out);
    hits[0] = bin_row(0, target[0], value[0]);
    for (Index r = 0; r < rows; ++r) {
        const int now = static_cast<int>(r % 2);
        if (r + 1 < rows) hits[1 - now] = bin_row(r + 1, target[1 - now], value[1 - now]);
        for (Index j = 0; j < hits[now]; ++j) {
            out[target[now][j]] += Out(value[now][j]);
            prefetch<1>(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(out + target[now][j]) +
                                                      ahead));
        }
    }
    stats.total += total;
    stats.dropped += dropped;
    stats.overflow |= overflow;
}

[[noreturn]] void overflow() {
    invalid("wsst", "the wavelet transform of the signal overflows double precision; scale the "
                    "signal down");
}

// The tiles' energies summed in tile order (so the thread count does not
// matter), in units of the coefficients squared; where that overflows, both
// are scaled down together by a power of two, which keeps their ratio.
SqueezeStats squeeze_stats(const std::vector<TileStats>& tiles, int energy_exponent) {
    double total = 0.0;
    double dropped = 0.0;
    for (const TileStats& tile : tiles) {
        if (tile.overflow) overflow();
        total += tile.total;
        dropped += tile.dropped;
    }
    if (!std::isfinite(total)) overflow();
    int shift = 2 * energy_exponent;
    if (total > 0.0) {
        shift = std::min(shift, std::numeric_limits<double>::max_exponent - 1 -
                                    detail::binary_exponent(total));
    }
    return SqueezeStats{std::ldexp(total, shift), std::ldexp(dropped, shift)};
}

// The transform and squeeze, block of scales by block of scales: the workers
// first transform the block's scales (split over scales), then squeeze the
// block into the spectrum (split over output columns, so no two threads write
// one cell). Blocks run in ascending scale order and each cell takes its
// scales in ascending order, so every bin sums its coefficients in the order
// of wsst_synchrosqueeze. `scales` are entries offset.. of the weighted
// squeeze's scales, whose first `riders` are those past Nyquist. Sample is
// the precision of the transforms (the transform's plan must be of it).
template <class Sample, class Out>
SqueezeStats squeeze_blocks(const ScaleTransform& transform, const Eigen::VectorXd& scales,
                            Index offset, Index riders, const Squeeze& squeeze, Index columns, Index rows_out,
                            Out* out, bool fresh, std::size_t block_bytes, int energy_exponent) {
    const Index n = transform.n;
    const Index computed = scales.size();
    ScaleBlocks<Sample> block(n, std::max<Index>(computed, 1), std::max<Index>(0, riders - offset),
                              block_bytes, squeeze.second);
    const Index tiles = (columns + kTile - 1) / kTile;
    std::vector<TileStats> tile_stats(static_cast<std::size_t>(tiles));
    WorkerErrors errors;
    detail::InterruptPoll poll;
    bool stopping = false;  // written by one thread between two barriers
#pragma omp parallel
    {
        FftwBuffer<std::complex<Sample>> in;
        try {
            in = transform.make_input<Sample>();
        } catch (...) {
            errors.capture();
        }
        // A tile's result is zeroed just before the first block's squeeze adds
        // into it, a fresh result's pages taken in at once: it is still in the
        // cache when the additions come. (The same static schedule as the
        // squeeze's loop below, so each thread touches first the tiles it fills.)
        const auto zero_tile = [&](Index tile) {
            const Index j0 = tile * kTile;
            const Index j1 = std::min(columns, j0 + kTile);
            if (fresh) {
                detail::populate(out + j0 * rows_out, static_cast<std::size_t>((j1 - j0) * rows_out) * sizeof(Out));
            }
            std::fill(out + j0 * rows_out, out + j1 * rows_out, Out(0));
        };
        if (computed == 0) {
#pragma omp for schedule(static)
            for (Index tile = 0; tile < tiles; ++tile) zero_tile(tile);
        }
        for (Index first = 0; first < computed; first += block.rows) {
            // Once stopped, every thread leaves at the same block, rather than
            // passing the barriers of all the blocks left, each of which can
            // wait for a thread the busy machine has descheduled.
#pragma omp single
            stopping = poll.stop();
            if (stopping) break;
            const Index rows = std::min(block.rows, computed - first);
#pragma omp for schedule(static)
            for (Index r = 0; r < rows; ++r) {
                if (errors.failed() || poll.stop()) continue;
                try {
                    const Index at = r * block.stride;
                    detail::Unscale* unscale = &block.unscale[static_cast<std::size_t>(r)];
                    if (squeeze.second) {
                        transform.run<Sample>(scales[first + r], in.data(), block.w.data() + at,
                                              block.d.data() + at, block.dd.data() + at,
                                              block.wt.data() + at, block.dtw.data() + at, unscale);
                    } else {
                        transform.run<Sample>(scales[first + r], in.data(), block.w.data() + at,
                                              block.d.data() + at, nullptr, nullptr, nullptr, unscale);
                    }
                } catch (...) {
                    errors.capture();
                }
            }
#pragma omp for schedule(static)
            for (Index tile = 0; tile < tiles; ++tile) {
                if (errors.failed() || poll.stop()) continue;
                if (first == 0) zero_tile(tile);
                const Index j0 = tile * kTile;
                const Index j1 = std::min(columns, j0 + kTile);
                TileStats& stats = tile_stats[static_cast<std::size_t>(tile)];
                if (squeeze.second) {
                    if (squeeze.weights) {
                        squeeze_tile<true, true>(squeeze, block, offset + first, rows, j0, j1, out, stats);
                    } else {
                        squeeze_tile<false, true>(squeeze, block, offset + first, rows, j0, j1, out, stats);
                    }
                } else if (squeeze.weights) {
                    squeeze_tile<true, false>(squeeze, block, offset + first, rows, j0, j1, out, stats);
                } else {
                    squeeze_tile<false, false>(squeeze, block, offset + first, rows, j0, j1, out, stats);
                }
            }
        }
    }
    errors.rethrow();
    poll.throw_if_stopped();
    return squeeze_stats(tile_stats, energy_exponent);
}

// Single precision sums the squeeze into float: whether a sum could leave
// float's range. A bin sums at most `computed` coefficients, each below
// max |X_k| sqrt(dt a) for the largest scale a, times the weighted squeeze's
// factors (ratios of the inverse's weights, far below 2^32).
bool may_exceed_float(const ScaleTransform& transform, double largest_scale, Index computed) {
    const double root = std::sqrt(transform.dt * largest_scale);
    if (!std::isfinite(root)) return true;
    const int bound = transform.peak_exponent + (root > 0.0 ? detail::binary_exponent(root) : 0) +
                      detail::binary_exponent(static_cast<double>(std::max<Index>(computed, 1))) + 32;
    return bound >= std::numeric_limits<float>::max_exponent;
}

// A sum beyond float's range is an error rather than an infinity in the result.
void check_float_range(const Eigen::MatrixXcf& spectrum) {
    const std::complex<float>* v = spectrum.data();
    for (Index i = 0; i < spectrum.size(); ++i) {
        if (!std::isfinite(v[i].real()) || !std::isfinite(v[i].imag())) {
            invalid("wsst", "the spectrum's values exceed single precision's range; use dtype "
                            "complex128 or scale the signal down");
        }
    }
}

// The columns [first, last) of an n-sample signal that the options ask for.
std::pair<Index, Index> column_range(const WsstOptions& options, Index n) {
    if (options.order != 1 && options.order != 2) {
        invalid("wsst", "order must be 1 or 2, got " + std::to_string(options.order));
    }
    if (options.hop < 1) invalid("wsst", "hop must be at least 1, got " + std::to_string(options.hop));
    if (!options.columns) return {0, n};
    const auto [first, last] = *options.columns;
    if (!(0 <= first && first <= last && last <= n)) {
        invalid("wsst", "columns must be (first, last) with 0 <= first <= last <= " +
                            std::to_string(n) + ", got (" + std::to_string(first) + ", " +
                            std::to_string(last) + ")");
    }
    return {first, last};
}

// The scales [lo, hi] (ascending indices of the grid of `count` scales whose
// ascending bins are `bins`) whose wavelets reach into the band: a scale of
// nominal frequency f responds to u = w0 e / f within the wavelet's reach of
// its centre (the Morlet's 5.5, where its response is 3e-7 of its peak; for
// the bump, whose support is 1, 2.5: the leakage and interference of nearby
// components pull some estimates beyond a scale's support), so only those
// put energy into bins of the band.
double band_reach(WaveletType wavelet) { return wavelet == WaveletType::Bump ? 2.5 : 5.5; }

std::pair<Index, Index> scales_reaching(const Eigen::VectorXd& bins, WaveletType wavelet,
                                        std::pair<double, double> band) {
    const Index count = bins.size();
    const double centre = wavelet_omega0(wavelet);
    const double reach = band_reach(wavelet);
    const double f_low = band.first * centre / (centre + reach);   // lowest scale frequency
    const double f_high = band.second * centre / std::max(centre - reach, 0.5);  // highest
    const Index lowest_bin = std::lower_bound(bins.data(), bins.data() + count, f_low) - bins.data();
    const Index highest_bin =
        std::upper_bound(bins.data(), bins.data() + count, f_high) - bins.data() - 1;
    // bin k is scale count - 1 - k
    return {count - 1 - highest_bin, count - 1 - lowest_bin};
}

}  // namespace

// The three steps fused, block of scales by block of scales: the workers
// first transform the block's scales (split over scales), then squeeze the
// block into the spectrum (split over time columns, so no two threads write
// one cell). Blocks run in ascending scale order and each cell takes its
// scales in ascending order, so every bin sums its coefficients in the order
// of wsst_synchrosqueeze and the result equals the step-by-step one. Only a
// block of the transform and its derivative is held at a time.
WsstResult wsst(const Eigen::Ref<const Eigen::VectorXd>& signal, double sample_rate,
                WaveletType wavelet, int num_voices, double threshold) {
    return wsst(signal, sample_rate, wavelet, num_voices, threshold, WsstOptions{},
                kWsstBlockBytes);
}

WsstResult wsst(const Eigen::Ref<const Eigen::VectorXd>& signal, double sample_rate,
                WaveletType wavelet, int num_voices, double threshold, std::size_t block_bytes) {
    return wsst(signal, sample_rate, wavelet, num_voices, threshold, WsstOptions{}, block_bytes);
}

WsstResult wsst(const Eigen::Ref<const Eigen::VectorXd>& signal, double sample_rate,
                WaveletType wavelet, int num_voices, double threshold, const WsstOptions& options) {
    return wsst(signal, sample_rate, wavelet, num_voices, threshold, options, kWsstBlockBytes);
}

WsstResult wsst(const Eigen::Ref<const Eigen::VectorXd>& signal, double sample_rate,
                WaveletType wavelet, int num_voices, double threshold, const WsstOptions& options,
                std::size_t block_bytes) {
    detail::check_sample_rate(sample_rate, "wsst");
    detail::check_threshold(threshold, "wsst");
    detail::check_finite(signal, "signal", "wsst");
    const Index n = signal.size();
    const auto [column0, column_end] = column_range(options, n);
    const detail::ColumnSteps steps = detail::column_steps(column0, column_end, options.hop);
    const Index hop = steps.hop;
    const Index columns = steps.count;
    const double centre = wavelet_omega0(wavelet);
    if (options.record_length < 0) {
        invalid("wsst", "record_length must be at least 0, got " +
                            std::to_string(options.record_length));
    }
    const Index grid_length = options.record_length > 0 ? options.record_length : n;
    const Eigen::VectorXd grid = compute_cwt_scales(grid_length, sample_rate, num_voices, centre);
    const Index count = grid.size();
    const Eigen::VectorXd bins = scales_to_frequencies(grid, sample_rate, centre).reverse();
    const Eigen::VectorXd times = sample_times(n, sample_rate);
    detail::check_axes(sample_rate, bins, times, "wsst");

    // Returned bins [first_bin, last_bin] and the scales [a0, a1] of `all`
    // (the grid, after the weighted squeeze's scales past Nyquist) computed.
    Index first_bin = 0;
    Index last_bin = count - 1;
    Index lo = 0;
    Index hi = count - 1;
    if (options.freqrange) {
        std::tie(first_bin, last_bin) = detail::band_rows(bins.data(), count, *options.freqrange, "wsst");
        if (last_bin < first_bin) {
            const std::string axis = count == 0 ? "it has no rows"
                                                : "rows from " + detail::format_number(bins[0]) + " to " +
                                                      detail::format_number(bins[count - 1]) + " Hz, " +
                                                      std::to_string(num_voices) + " per octave";
            invalid("wsst", "freqrange (" + detail::format_number(options.freqrange->first) + ", " +
                                detail::format_number(options.freqrange->second) +
                                ") holds no row of the frequency axis (" + axis + ")");
        }
        std::tie(lo, hi) = scales_reaching(bins, wavelet, *options.freqrange);
    }
    const Eigen::VectorXd all = options.preserve_inverse ? detail::squeeze_scales(grid, wavelet) : grid;
    const Index extra = all.size() - count;
    const Index a0 = lo == 0 ? 0 : extra + lo;
    const Index computed = last_bin < first_bin ? 0 : std::max<Index>(0, extra + hi - a0 + 1);
    const Index rows_out = std::max<Index>(0, last_bin - first_bin + 1);

    WsstResult result;
    bool fresh = true;  // the spectrum's memory is new (not a reused one's)
    result.frequencies = bins.segment(first_bin, rows_out);
    result.times.resize(columns);
    for (Index j = 0; j < columns; ++j) result.times[j] = times[column0 + j * hop];
    // each worker zeroes the columns it squeezes into
    if (options.single_precision) {
        result.spectrum_single = detail::reused_spectrum_single(rows_out, columns, fresh);
        result.spectrum.resize(0, columns);
    } else {
        result.spectrum = detail::reused_spectrum(rows_out, columns, fresh);
    }
    if (n == 0 || columns == 0) return result;

    const ScaleTransform transform(signal, sample_rate, wavelet, centre, options.preserve_inverse,
                                   options.single_precision);
    if (!transform.finite()) overflow();
    const std::shared_ptr<const LocatorOnAxis> axis = shared_bin_locator(bins);
    const BinLocator& locate = axis->locate;
    std::shared_ptr<const detail::SqueezeWeights> weights;
    if (options.preserve_inverse && rows_out > 0) {
        weights = detail::shared_squeeze_weights(bins, extra, first_bin, last_bin, wavelet);
    }
    // Within +-1000, so that 2^-energy_exponent is finite for a signal near
    // double's smallest values too (whose cells then still square to more
    // than zero).
    const int energy_exponent = std::clamp(transform.magnitude_exponent(all[all.size() - 1]), -1000, 1000);
    const Squeeze squeeze{locate, weights.get(), threshold, threshold * threshold,
                          transform.inv_n, std::ldexp(1.0, -energy_exponent), first_bin,
                          last_bin, column0, hop, options.order == 2};
    if (options.single_precision) {
        result.stats = squeeze_blocks<float>(transform, all.segment(a0, computed), a0, extra, squeeze, columns,
                                             rows_out, result.spectrum_single.data(), fresh, block_bytes,
                                             energy_exponent);
        if (may_exceed_float(transform, all[all.size() - 1], computed)) {
            check_float_range(result.spectrum_single);
        }
    } else {
        result.stats = squeeze_blocks<double>(transform, all.segment(a0, computed), a0, extra, squeeze, columns,
                                              rows_out, result.spectrum.data(), fresh, block_bytes,
                                              energy_exponent);
    }
    return result;
}

std::int64_t wsst_margin(double lowest_frequency, double sample_rate, WaveletType wavelet,
                         double tolerance) {
    detail::check_sample_rate(sample_rate, "wsst_margin");
    if (!(std::isfinite(lowest_frequency) && lowest_frequency > 0.0 &&
          lowest_frequency <= sample_rate / 2)) {
        invalid("wsst_margin", "lowest_frequency must be positive and at most sample_rate / 2, got " +
                                   format_number(lowest_frequency));
    }
    if (!(tolerance > 0.0 && tolerance < 1.0)) {
        invalid("wsst_margin", "tolerance must lie in (0, 1), got " + format_number(tolerance));
    }
    // The largest scale a band from lowest_frequency up computes, and the
    // wavelet's envelope in time, which scales with the scale: measured once
    // on a long grid at scale 64 as the reach beyond which |psi| and
    // |psi'| stay below the level, relative to their peaks.
    const double centre = wavelet_omega0(wavelet);
    const double largest = (centre + band_reach(wavelet)) * sample_rate / (kTwoPi * lowest_frequency);
    const double level = tolerance * 1e-2;
    const double reach = detail::envelope_reach(wavelet, level);
    const double margin = std::ceil(reach * largest + detail::crossover_reach(wavelet, level)) + 1.0;
    if (!(margin < 9.0e18)) invalid("wsst_margin", "the margin does not fit in 64 bits");
    return static_cast<std::int64_t>(margin);
}

}  // namespace tavi
