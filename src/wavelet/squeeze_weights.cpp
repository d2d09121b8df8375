// The factors of the weighted squeeze, which make iwsst of a synchrosqueezed
// spectrum the single-integral inverse of the wavelet transform.
//
// A cosine cos(w t + phi) of angular frequency w (radians per sample) gives at
// scale a_j the coefficient W(a_j, t) = (1/2) sqrt(dt a_j) psi(a_j w)
// e^(i (w t + phi)) (Cwt halves the Nyquist bin of the signal's spectrum, so
// (-1)^t is no exception). The single-integral inverse sums the coefficients
// of every scale with the weight r_j = sqrt(f_j), f_j = c / a_j the scale's
// nominal frequency, c = fs w0 / (2 pi), so dt a_j f_j = w0 / (2 pi):
//
//   Re sum_j r_j W(a_j, t) = R(w) cos(w t + phi),
//   R(w) = (1/2) sqrt(w0 / (2 pi)) sum_j psi(a_j w),
//
// and N(w) = 1 / R(w) makes it exact for the tone. The scales are uniform in
// log a with step h, so in the middle of the axis the sum is a rectangle rule
// of a smooth, fast-decaying function of log u:
//
//   sum_j psi(a_j w) = (1/h) J,  J = integral over u > 0 of psi(u) / u du,
//
// for the Morlet accurate far below rounding. The bump's compact support
// makes the rule's error decay much more slowly with h: at 32 voices the sum
// ripples by 5e-4 with the grid's period, a saw-tooth that N at each cell's
// own estimate (below) follows where it is large and halves where it is small.
//
// the admissibility constant of the single-integral inverse (0.3233690 for the
// Morlet, 0.2429275 for the bump; the Morlet's psi(0) = pi^(-1/4) e^(-18) adds
// 1.1e-8 per unit of ln u below the peak, a 1e-7 effect that the sum keeps).
// Near either end of the axis the grid covers only u in [a_min w, a_max w]
// of the response, and the share changes by about 1 % across half a bin near
// Nyquist; so N is taken at the cell's own frequency estimate e rather than
// at its bin, which is what a tone's cells all carry. Estimates beyond the
// axis (interference near Nyquist, or 0) are clamped to its ends, so N stays
// bounded.
//
// Nyquist: the grid's smallest scale is centred at Nyquist, so there it sees
// only the upper half of a component's response, and a per-cell gain, exact
// for a tone, is a time-varying gain for broadband content that spreads error
// over every frequency (white noise: 6.6 % with the grid alone). The weighted
// squeeze therefore also transforms the scales that continue the grid past
// Nyquist until the smallest one's response at Nyquist reaches u = w0 - 1.5
// (Morlet; 93 % of the response covered there) or the bump's support edge
// mu - 1 (all of it). Their cells, whose estimates lie at or below Nyquist,
// are squeezed into the axis like any other, the sums above run over them
// too, and N stays within a few percent of its middle value up to Nyquist.
// They are spaced three steps of the grid apart, each weighted three times
// (5 and 4 scales for 32 voices, where every step would take 14 and 11): the
// response is a smooth function of log scale, so the coarser rectangle rule
// covers it as well, and N, computed from these very sums, keeps a tone
// exact. White noise then returns within 1.1 % (Morlet) and 0.75 % (bump)
// against 1.0 % and 0.05 % with every step, for a third of the transforms.
// The transform already halves the Nyquist bin of the signal's spectrum, so
// (-1)^t needs nothing more.
//
// iwsst weighs bin k by q_k = C g_k / sqrt(f_k) I / I_k (its documented
// constant C, the bin width g_k, the coverage at the bin's frequency). A
// coefficient of scale i moved to bin k is therefore added times
// r_i N(e) / q_k: iwsst multiplies it back by q_k and sums
// sum_i r_i N(e_i) Re W(a_i, t). Every correction (the constant, which was
// derived for the unweighted squeeze from the integral of u^(-1/2) psi(u),
// the coverage at the bin's frequency, the bin widths at the axis's ends) is
// thereby undone, and the one that exactness needs, N at the cell's
// estimate, is applied instead. In the middle of the axis r_i N / q_k is
// q_i / q_k times a constant: the ratio of the inverse's weights of the
// source scale and the target bin.
//
// N(e) / q_k is held per bin as a cubic over the bin's cell, interpolated at
// four Chebyshev nodes; across a cell (about 2 % in frequency for 32 voices)
// that is accurate, for the Morlet, to about 1e-6 where N changes fastest
// (near Nyquist) and to rounding elsewhere. The bump's ripple has the period
// of a cell, which a cubic follows only in part: it leaves 2.6e-4 of N at 32
// voices (8e-3 at 12). The cubics of the whole axis take about ten
// kilobytes, so the squeeze's lookups of them, scattered as the estimates
// are, stay in the nearest cache. In the middle of
// the axis, where the scales cover the whole response, the sums are one
// function of rho in every bin (the bump's ripple included), so there the
// factor is a constant per bin times one shared cubic: the squeeze fetches
// one number per coefficient there, not four. The Morlet's shared cubic is
// flat; so is the bump's where its ripple is at most 5e-4 of N either side of
// the midrange (24 voices and more), which a constant leaves in place: a tone
// keeps 2.6e-4 of it at 32 voices, against 8.8e-5 with the cubic, for four
// multiply-adds a coefficient fewer (wsst 2 to 3 % faster), and a chirp,
// whose estimates sweep each cell, returns better (1.9e-4 against 2.5e-4).
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "wavelet/wavelet_internal.hpp"

namespace tavi::detail {
namespace {

constexpr int kNodes = 4;

// The scales past Nyquist are spaced this many steps of the grid apart, and
// each stands for that many (its weight is stride times its r_j); see above.
constexpr Index kPastNyquistStride = 3;

// The shared run's factor is a constant where N's ripple over a cell stays
// within this share of its midrange, and the interpolating cubic elsewhere
// (see the constructor); the ripple is sampled at this many intervals.
constexpr double kFlatRipple = 5e-4;
constexpr int kRippleSamples = 32;

// Chebyshev nodes x_m = cos((2m + 1) pi / 8) of [-1, 1], and the matrix that
// turns values at them into the coefficients of the interpolating cubic.
struct ChebyshevCubic {
    ChebyshevCubic() {
        Eigen::Matrix4d vandermonde;
        for (int m = 0; m < kNodes; ++m) {
            nodes[m] = std::cos((2.0 * m + 1.0) * (kTwoPi / 16.0));
            for (int p = 0; p < kNodes; ++p) vandermonde(m, p) = std::pow(nodes[m], p);
        }
        to_coefficients = vandermonde.inverse();
    }
    double nodes[kNodes];
    Eigen::Matrix4d to_coefficients;
};

// Step of the grid in log scale (the grid is uniform in log scale).
double log_step(const Eigen::VectorXd& ascending) {
    const Index count = ascending.size();
    if (count < 2) return 1.0;
    return std::abs(std::log(ascending[count - 1]) - std::log(ascending[0])) /
           static_cast<double>(count - 1);
}

}  // namespace

Eigen::VectorXd squeeze_scales(const Eigen::VectorXd& grid, WaveletType wavelet) {
    const Index count = grid.size();
    if (count < 2) return grid;
    const double centre = wavelet_omega0(wavelet);
    const double reach = wavelet == WaveletType::Bump ? 1.0 : 1.5;
    const double step = static_cast<double>(kPastNyquistStride) * log_step(grid);
    const auto extra = static_cast<Index>(std::ceil(std::log(centre / (centre - reach)) / step));
    Eigen::VectorXd scales(count + extra);
    for (Index i = 0; i < extra; ++i) {
        scales[i] = grid[0] * std::exp(-static_cast<double>(extra - i) * step);
    }
    scales.tail(count) = grid;
    return scales;
}

SqueezeWeights::SqueezeWeights(const Eigen::VectorXd& bins, Index extra, Index first, Index last,
                               WaveletType wavelet) {
    const Index count = bins.size();
    const Index total = count + extra;
    const double centre = wavelet_omega0(wavelet);
    const double h = log_step(bins);
    const auto stride = static_cast<double>(kPastNyquistStride);
    row_.resize(static_cast<std::size_t>(total));
    for (Index i = 0; i < extra; ++i) {
        row_[static_cast<std::size_t>(i)] =
            stride * std::sqrt(bins[count - 1] * std::exp(static_cast<double>(extra - i) * stride * h));
    }
    for (Index i = 0; i < count; ++i) row_[static_cast<std::size_t>(extra + i)] = std::sqrt(bins[count - 1 - i]);
    cubic_.resize(static_cast<std::size_t>(count));
    flat_.assign(static_cast<std::size_t>(count), std::numeric_limits<double>::quiet_NaN());
    pair_.assign(static_cast<std::size_t>(count), Pair{1.0, 0.0});
    lowest_ = bins[0];
    highest_ = bins[count - 1];
    if (last < first) return;

    // q_k of the returned rows, as iwsst computes them for that axis (a
    // single row is returned unweighted).
    const Index rows = last - first + 1;
    Eigen::VectorXd q = Eigen::VectorXd::Ones(rows);
    if (rows > 1) {
        q = inverse_weights(bins.segment(first, rows), 0, rows - 1, wavelet) * iwsst_constant(wavelet);
    }

    // The bins are geometric, f_k = f_0 e^(k h), so the cell of nearest-bin
    // estimates of bin k spans e / f_k in [(1 + e^-h) / 2, (1 + e^h) / 2] for
    // every k, and at e = rho f_k the sum over the grid's scales j (bin
    // F - 1 - j) is sum over d = k - F + 1 .. k of psi(w0 rho e^(d h)): a
    // window of one sequence per node, summed by differences of its running
    // sums. The scales past Nyquist add stride psi(w0 rho e^(d h)) at
    // d = k - F + 1 - m stride, m = 1 .. extra.
    static const ChebyshevCubic cheb;
    const double low = (1.0 + std::exp(-h)) * 0.5;
    const double high = (1.0 + std::exp(h)) * 0.5;
    const double middle = (low + high) * 0.5;
    const double half = (high - low) * 0.5;
    const double offset = middle / half;
    const double tone_gain = 0.5 * std::sqrt(centre / kTwoPi);
    Eigen::Matrix<double, Eigen::Dynamic, kNodes> sums(rows, kNodes);
    // psi(w0 rho e^(d h)) for d = lowest .. count - 1 at values[d - lowest],
    // and its running sums.
    const Index lowest = -(count - 1) - kPastNyquistStride * extra;
    const auto samples = static_cast<std::size_t>(count - lowest);
    std::vector<double> values(samples);
    std::vector<double> running(samples + 1);
    const auto sample = [&](double rho) {
        running[0] = 0.0;
        for (std::size_t i = 0; i < samples; ++i) {
            const double d = static_cast<double>(lowest) + static_cast<double>(i);
            values[i] = mother_wavelet(wavelet, centre * rho * std::exp(d * h), centre);
            running[i + 1] = running[i] + values[i];
        }
    };
    // The sum of bin k at the rho last sampled.
    const auto sum_of = [&](Index k) {
        // Index of d in values, and the running sum of the values below d.
        const auto at = [&](Index d) { return static_cast<std::size_t>(d - lowest); };
        double sum = running[at(k) + 1] - running[at(k - count + 1)];
        for (Index past = 1; past <= extra; ++past) {
            sum += stride * values[at(k - count + 1 - past * kPastNyquistStride)];
        }
        return sum;
    };
    for (int m = 0; m < kNodes; ++m) {
        sample(middle + cheb.nodes[m] * half);
        for (Index r = 0; r < rows; ++r) sums(r, m) = sum_of(first + r);
    }
    for (Index k = 0; k < count; ++k) pair_[static_cast<std::size_t>(k)].scale = 1.0 / (bins[k] * half);
    offset_ = offset;
    q_.assign(static_cast<std::size_t>(count), 1.0);
    inverse_q_.assign(static_cast<std::size_t>(count), 1.0);
    for (Index r = 0; r < rows; ++r) {
        q_[static_cast<std::size_t>(first + r)] = q[r];
        inverse_q_[static_cast<std::size_t>(first + r)] = 1.0 / q[r];
    }

    // A grid too coarse for the wavelet (a bump with very few voices) can
    // leave a node uncovered; it keeps the largest gain found instead of an
    // infinite one.
    const double floor = 1e-12 * sums.maxCoeff();
    const auto node_values = [&](Index r) {
        Eigen::Vector4d values;
        for (int m = 0; m < kNodes; ++m) values[m] = 1.0 / (tone_gain * std::max(sums(r, m), floor));
        return values;
    };
    // Over x in [-1, 1] a cubic departs from p[0] by at most |p1| + |p2| + |p3|.
    const auto is_flat = [](const Eigen::Vector4d& p) {
        return std::abs(p[1]) + std::abs(p[2]) + std::abs(p[3]) <= 1e-7 * std::abs(p[0]);
    };
    for (Index r = 0; r < rows; ++r) {
        const Eigen::Vector4d p = cheb.to_coefficients * (node_values(r) / q[r]);
        Cubic& c = cubic_[static_cast<std::size_t>(first + r)];
        // Where the cubic stays within 1e-7 of p[0], the bin is flat: its
        // factor is the constant p[0] (and its cubic is that constant,
        // bit for bit). So is the middle of the Morlet's axis, where the
        // scales cover the whole response and N changes only by psi(0)'s
        // 1e-8 per unit of ln u. The bump's sum over the scales ripples by
        // 5e-4 with the period of the grid (at 32 voices), which the cubic
        // follows in every bin.
        if (is_flat(p)) {
            flat_[static_cast<std::size_t>(first + r)] = p[0];
            c.p[0] = p[0];
        } else {
            for (int j = 0; j < kNodes; ++j) c.p[j] = p[j];
        }
    }

    // The shared run: the longest run of bins whose node values have one
    // shape, that of the middle returned bin, to 1e-7 (both wavelets' middle
    // of the axis, where the scales cover the whole response: the sums there
    // are the same function of rho in every bin). Their factor is taken as
    // (1 / q_k) L_k P(x), L_k the bin's level relative to the middle bin's
    // (within 1e-7 of 1), P the middle bin's cubic: after_k = L_k / q_k and
    // the cubic P; where P is flat (the Morlet), after_k = L_k P / q_k and
    // the cubic 1, and so where its ripple is small (the bump at 24 voices
    // or more), with N's midrange for P. The axis's end bins stay out: their
    // cells reach beyond the axis, where x leaves [-1, 1], so a run bin's
    // estimate needs no clamp.
    if (rows < 3) return;
    const Index reference = rows / 2;
    const Eigen::Vector4d shape = node_values(reference);
    const auto level = [&](Index r) { return node_values(r).mean() / shape.mean(); };
    const auto same_shape = [&](Index r) {
        const Index k = first + r;
        if (k == 0 || k == count - 1) return false;
        const Eigen::Vector4d values = node_values(r);
        return ((values / values.mean() - shape / shape.mean()).array().abs() <= 1e-7).all();
    };
    Index run_length = 0;
    for (Index r = 0, start = 0; r <= rows; ++r) {
        if (r < rows && same_shape(r)) continue;
        if (r - start > run_length) {
            run_first_ = first + start;
            run_length = r - start;
        }
        start = r + 1;
    }
    run_last_ = run_first_ + run_length - 1;
    const Eigen::Vector4d p = cheb.to_coefficients * shape;
    bool flat = is_flat(p);
    double constant = p[0];
    if (!flat && run_length > 0) {
        // The bump's ripple: where it is small, the constant that halves it,
        // N's midrange over the reference bin's cell (24 voices leave 4.8e-4
        // of it so, 32 voices 2.6e-4).
        double lowest_n = std::numeric_limits<double>::infinity();
        double highest_n = -lowest_n;
        for (int m = 0; m <= kRippleSamples; ++m) {
            sample(low + (high - low) * (static_cast<double>(m) / kRippleSamples));
            const double n = 1.0 / (tone_gain * std::max(sum_of(first + reference), floor));
            lowest_n = std::min(lowest_n, n);
            highest_n = std::max(highest_n, n);
        }
        const double midrange = 0.5 * (lowest_n + highest_n);
        if (highest_n - midrange <= kFlatRipple * midrange) {
            flat = true;
            constant = midrange;
        }
    }
    if (!flat) {
        for (int j = 0; j < kNodes; ++j) shape_[j] = p[j];
        flat_shape_ = false;
    }
    for (Index k = run_first_; k <= run_last_; ++k) {
        const auto at = static_cast<std::size_t>(k);
        const double after = level(k - first) / q[k - first] * (flat ? constant : 1.0);
        pair_[at].after = after;
        if (flat) {
            cubic_[at] = Cubic{{1.0, 0.0, 0.0, 0.0}};
            flat_[at] = after;
        } else {
            for (int j = 0; j < kNodes; ++j) cubic_[at].p[j] = p[j];
            flat_[at] = std::numeric_limits<double>::quiet_NaN();
        }
    }
}

std::shared_ptr<const SqueezeWeights> shared_squeeze_weights(const Eigen::VectorXd& bins, Index extra,
                                                             Index first, Index last, WaveletType wavelet) {
    struct Key {
        Eigen::VectorXd bins;
        Index extra;
        Index first;
        Index last;
        WaveletType wavelet;
        bool operator==(const Key& other) const {
            return extra == other.extra && first == other.first && last == other.last &&
                   wavelet == other.wavelet && same_values(bins, other.bins);
        }
    };
    static RecentBuilds<Key, SqueezeWeights> kept;
    return kept.get(Key{bins, extra, first, last, wavelet},
                    [&] { return std::make_shared<const SqueezeWeights>(bins, extra, first, last, wavelet); });
}

}  // namespace tavi::detail
