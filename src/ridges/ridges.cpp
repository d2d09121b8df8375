// Ridge extraction by dynamic programming over the columns.
//
// The log energy of the searched rows (of the cells, or of their means over
// the smoothing box) is computed once, in parallel over the columns, and kept
// in single precision, as are the path scores (relative to each column's
// best, so that they stay small).
// Each ridge is then found from both ends at once: a forward pass over the
// first half of the columns gives the best score of a path ending in each
// row of the middle column, a backward pass over the second half the best
// score of a path starting in each row of the next one; since the penalty is
// symmetric in the jump, the two passes are the same recurrence run in
// opposite directions, and joining them over one more jump gives the optimum
// of the whole record. The two halves are independent, so two threads run
// them side by side; the split does not depend on the number of threads.
// Every column's scores are kept, and the ridge is traced back by finding
// again, for its own rows only, the jump that gave each score: the recurrence
// itself is then a plain maximum, which vectorises.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "common/checks.hpp"
#include "common/interrupt.hpp"
#include "tavi/ridges.hpp"

namespace tavi {
namespace {

using Eigen::Index;
constexpr const char* kContext = "ridges";
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();
// Columns between two interrupt polls of a pass.
constexpr Index kPollColumns = 4096;
// Rows of a column converted to energies at a time (stack storage).
constexpr Index kChunkRows = 256;
constexpr double kLn2 = 0.6931471805599453;

// log |S|^2 of the searched rows (-inf for zero energy), and the floor every
// cell is raised to when read.
struct LogEnergy {
    Eigen::MatrixXf values;  // searched rows x columns
    double floor = 0.0;
};

template <class View>
[[noreturn]] void throw_not_finite(const View& spectrum, Index first, Index count) {
    for (Index t = 0; t < spectrum.cols(); ++t) {
        for (Index r = first; r < first + count; ++r) {
            const std::complex<double> value = spectrum(r, t);
            if (!std::isfinite(value.real()) || !std::isfinite(value.imag())) {
                detail::throw_invalid(kContext, "spectrum must be finite, but spectrum[" +
                                                    std::to_string(r) + ", " + std::to_string(t) +
                                                    "] = (" + detail::format_number(value.real()) +
                                                    ", " + detail::format_number(value.imag()) + ")");
            }
        }
    }
    detail::throw_invalid(kContext, "spectrum must be finite");
}

// The searched cells scaled by 2^-e, 2^e the binary exponent of their largest
// real or imaginary part, so that the largest lies in [0.5, 1) and every
// energy in [0, 2]: |S|^2 of a finite spectrum may overflow (parts above
// 1e154) or underflow (below 1e-162) in double, the scaled cells' energies do
// not, except those far below the floor. Scaling by a power of two is exact
// wherever the result is a normal number, so every spectrum 2^k S gives the
// same scaled cells and the same ridges. The factor is applied as two halves
// of the exponent: 2^-e alone overflows for a subnormal largest part.
struct Normalisation {
    double half = 1.0;
    double rest = 1.0;

    // |cell 2^-e|^2 of a segment of a column, and of one cell.
    template <class Segment>
    auto energy(const Segment& cells) const {
        return (cells.template cast<std::complex<double>>().array() * half * rest).abs2();
    }
    template <class Real>
    double energy(std::complex<Real> cell) const {
        const double re = static_cast<double>(cell.real()) * half * rest;
        const double im = static_cast<double>(cell.imag()) * half * rest;
        return re * re + im * im;
    }
};

// The normalisation of the searched rows; throws for a non-finite cell.
template <class View>
Normalisation normalisation(const View& spectrum, Index first, Index count) {
    double largest = 0.0;
    bool finite = true;
    detail::InterruptPoll poll;
#pragma omp parallel for schedule(static) reduction(max : largest) reduction(&& : finite)
    for (Index t = 0; t < spectrum.cols(); ++t) {
        if (!finite || poll.stop()) continue;
        const auto cells = spectrum.col(t).segment(first, count);
        if (!cells.real().allFinite() || !cells.imag().allFinite()) {
            finite = false;
            continue;
        }
        largest = std::max({largest, static_cast<double>(cells.real().cwiseAbs().maxCoeff()),
                            static_cast<double>(cells.imag().cwiseAbs().maxCoeff())});
    }
    poll.throw_if_stopped();
    if (!finite) throw_not_finite(spectrum, first, count);
    int exponent = 0;
    std::frexp(largest, &exponent);  // 0 for an all-zero spectrum
    return {std::ldexp(1.0, -(exponent / 2)), std::ldexp(1.0, -(exponent - exponent / 2))};
}

// Energies in double (a complex64 spectrum's squares would overflow single
// precision), logarithms stored in single precision.
template <class View>
LogEnergy log_energy(const View& spectrum, const Normalisation& scale, Index first, Index count) {
    const Index columns = spectrum.cols();
    LogEnergy out;
    out.values.resize(count, columns);
    double largest = 0.0;
    detail::InterruptPoll poll;
#pragma omp parallel for schedule(static) reduction(max : largest)
    for (Index t = 0; t < columns; ++t) {
        if (poll.stop()) continue;
        Eigen::Array<double, Eigen::Dynamic, 1, 0, kChunkRows, 1> energy;
        Eigen::Array<float, Eigen::Dynamic, 1, 0, kChunkRows, 1> scaled;
        for (Index r = 0; r < count; r += kChunkRows) {
            const Index n = std::min(kChunkRows, count - r);
            energy = scale.energy(spectrum.col(t).segment(first + r, n));
            // log e = log(e 2^-k) + k log 2, with 2^k the chunk's largest
            // energy's binary exponent: the scaled energies fit single
            // precision, whose logarithm is twice as fast; those that
            // underflow lie far below the floor anyway.
            const double chunk_largest = energy.maxCoeff();
            largest = std::max(largest, chunk_largest);
            int exponent = 0;
            std::frexp(chunk_largest, &exponent);
            const double half = std::ldexp(1.0, -(exponent / 2));
            const double rest = std::ldexp(1.0, -(exponent - exponent / 2));
            const float offset = static_cast<float>(exponent * kLn2);
            scaled = (energy * half * rest).template cast<float>();
            out.values.col(t).segment(r, n) = (scaled.log() + offset).matrix();
        }
    }
    poll.throw_if_stopped();
    out.floor = largest > 0.0 ? std::log(largest) + std::log(kRidgeFloor) : 0.0;
    return out;
}

// Columns of the smoothed energy computed as one running sum: a fixed size,
// so that the result does not depend on the number of threads.
constexpr Index kSmoothChunk = 4096;

// log of the mean energy over the box of (2 half_rows + 1) rows and
// (2 half_columns + 1) columns centred on each cell (clipped to the searched
// rows and the columns), of the normalised cells so that the means (at most
// 2) fit single precision. Each chunk of columns keeps a
// running sum of the row means over the box's columns in double, with the
// row means of the box's columns in a ring.
template <class View>
LogEnergy smoothed_log_energy(const View& spectrum, const Normalisation& scale, Index first,
                              Index count, Index half_rows, Index half_columns) {
    const Index columns = spectrum.cols();
    LogEnergy out;
    out.values.resize(count, columns);
    if (count == 0 || columns == 0) return out;
    // The box is clipped to the rows and the columns, so a half size beyond
    // them selects the same cells as one that just reaches across them:
    // clipping it changes no mean, and keeps the sizes below (the ring, the
    // box's ends) within the spectrum's.
    half_rows = std::min(half_rows, count - 1);
    half_columns = std::min(half_columns, columns - 1);
    const Index chunks = (columns + kSmoothChunk - 1) / kSmoothChunk;
    // The box holds at most `columns` consecutive columns at once, so a ring
    // of that many slots never reuses a slot still in the box.
    const Index width = std::min(2 * half_columns + 1, columns);
    double largest_mean = 0.0;
    detail::WorkerErrors errors;
    detail::InterruptPoll poll;
#pragma omp parallel for schedule(static) reduction(max : largest_mean)
    for (Index chunk = 0; chunk < chunks; ++chunk) {
        if (errors.failed() || poll.stop()) continue;
        try {
            const Index begin = chunk * kSmoothChunk;
            const Index end = std::min(columns, begin + kSmoothChunk);
            Eigen::ArrayXd energy(count);
            Eigen::ArrayXd sum = Eigen::ArrayXd::Zero(count);
            Eigen::ArrayXXd ring(count, width);
            // Row means of column u, into the ring, and added to the sum.
            auto enter = [&](Index u) {
                energy = scale.energy(spectrum.col(u).segment(first, count));
                auto slot = ring.col(u % width);
                for (Index r = 0; r < count; ++r) {
                    const Index low = std::max<Index>(0, r - half_rows);
                    const Index high = std::min(count - 1, r + half_rows);
                    slot[r] = energy.segment(low, high - low + 1).sum() /
                              static_cast<double>(high - low + 1);
                }
                sum += slot;
            };
            const Index start = std::max<Index>(0, begin - half_columns);
            for (Index u = start; u < std::min(columns, begin + half_columns); ++u) enter(u);
            for (Index t = begin; t < end; ++t) {
                // Leave before entering: both use the same slot of the ring.
                if (t - half_columns - 1 >= start) sum -= ring.col((t - half_columns - 1) % width);
                if (t + half_columns < columns) enter(t + half_columns);
                const Index in_box =
                    std::min(columns - 1, t + half_columns) - std::max<Index>(0, t - half_columns) + 1;
                // Rounding in the running sum may leave a tiny negative mean.
                const Eigen::ArrayXd mean = (sum / static_cast<double>(in_box)).max(0.0);
                largest_mean = std::max(largest_mean, mean.maxCoeff());
                out.values.col(t) = mean.cast<float>().log().matrix();
            }
        } catch (...) {
            // The scratch of a chunk (a ring of box columns) may not fit.
            errors.capture();
        }
    }
    errors.rethrow();
    poll.throw_if_stopped();
    out.floor = largest_mean > 0.0 ? std::log(largest_mean) + std::log(kRidgeFloor) : 0.0;
    return out;
}

// Scratch of one pass; `padded` holds the running scores with `jump` rows of
// -inf on either side, so that every candidate row exists. Scores are single
// precision: each column's are taken relative to their largest (a common
// offset changes no choice), so they stay small and keep their precision.
struct Pass {
    Pass(Index count, Index jump)
        : padded(Eigen::ArrayXf::Constant(count + 2 * jump, kMinusInf)), best(count) {}
    Eigen::ArrayXf padded;
    Eigen::ArrayXf best;
};

using ConstRow = Eigen::Map<const Eigen::ArrayXf>;

// best[r] = max over |d| <= jump of values[r + d] - penalty d^2: a plain
// maximum, which vectorises; which d gave it is found again, for the rows of
// the ridge only, when tracing it back (step_back).
void relax(Pass& pass, Index count, Index jump, const Eigen::VectorXf& costs) {
    const float* values = pass.padded.data() + jump;
    pass.best = ConstRow(values, count);
    for (Index k = 1; k <= jump; ++k) {
        pass.best = pass.best.max(ConstRow(values - k, count) - costs[k])
                        .max(ConstRow(values + k, count) - costs[k]);
    }
}

// The jump from `row` to the neighbouring column whose scores are `scores`
// that relax took: the order d = 0, -1, 1, -2, 2, ... and the strict
// comparison prefer the smaller jump, then the lower row, on ties.
Index step_back(const float* scores, Index count, Index row, Index jump,
                const Eigen::VectorXf& costs) {
    Index best_step = 0;
    float best = scores[row];
    for (Index k = 1; k <= jump; ++k) {
        for (const Index d : {-k, k}) {
            if (row + d < 0 || row + d >= count) continue;
            const float candidate = scores[row + d] - costs[k];
            if (candidate > best) {
                best = candidate;
                best_step = d;
            }
        }
    }
    return best_step;
}

// values = best + column t's floored log energy, less their largest.
void add_column(Pass& pass, Index count, Index jump, const float* column, float floor) {
    auto values = pass.padded.segment(jump, count);
    values = pass.best + ConstRow(column, count).max(floor);
    values -= values.maxCoeff();
}

// Scores of the best paths from column `from` to each row of every column up
// to `to` (inclusive; direction +1 or -1), kept in `scores`; the last
// column's also in pass.padded.
void run_pass(const LogEnergy& energy, Index from, Index to, Index jump,
              const Eigen::VectorXf& costs, Eigen::MatrixXf& scores, Pass& pass,
              detail::InterruptPoll& poll) {
    const Index count = energy.values.rows();
    const float floor = static_cast<float>(energy.floor);
    pass.best.setZero();
    add_column(pass, count, jump, energy.values.col(from).data(), floor);
    scores.col(from) = pass.padded.segment(jump, count).matrix();
    const Index direction = to >= from ? 1 : -1;
    Index done = 0;
    for (Index t = from + direction; t != to + direction; t += direction) {
        if (++done % kPollColumns == 0 && poll.stop()) return;
        relax(pass, count, jump, costs);
        add_column(pass, count, jump, energy.values.col(t).data(), floor);
        scores.col(t) = pass.padded.segment(jump, count).matrix();
    }
}

Index argmax_first(const float* values, Index count) {
    return static_cast<Index>(std::max_element(values, values + count) - values);
}

// One ridge (rows into the searched band) of the current log energy.
std::vector<Index> best_path(const LogEnergy& energy, Index jump, const Eigen::VectorXf& costs,
                             Eigen::MatrixXf& scores) {
    const Index count = energy.values.rows();
    const Index columns = energy.values.cols();
    std::vector<Index> path(static_cast<std::size_t>(columns));
    if (columns == 0) return path;
    // Forward over [0, split), backward over [split, columns).
    const Index split = columns / 2;
    Pass forward(count, jump);
    Pass backward(count, jump);
    detail::WorkerErrors errors;
    detail::InterruptPoll poll;
    const int threads = std::min(2, omp_get_max_threads());
#pragma omp parallel for schedule(static, 1) num_threads(threads)
    for (int half = 0; half < 2; ++half) {
        try {
            if (half == 0 && split > 0) {
                run_pass(energy, 0, split - 1, jump, costs, scores, forward, poll);
            } else if (half == 1) {
                run_pass(energy, columns - 1, split, jump, costs, scores, backward, poll);
            }
        } catch (...) {
            errors.capture();
        }
    }
    errors.rethrow();
    poll.throw_if_stopped();

    Index row;
    if (split == 0) {
        row = argmax_first(scores.col(0).data(), count);
    } else {
        // Join: the best jump from each row of column split - 1 into the
        // backward scores of column split.
        relax(forward, count, jump, costs);
        const Eigen::ArrayXf joined = forward.best + scores.col(split).array();
        row = argmax_first(joined.data(), count);
        path[static_cast<std::size_t>(split)] = row;
        for (Index t = split - 1;; --t) {
            row += step_back(scores.col(t).data(), count, row, jump, costs);
            path[static_cast<std::size_t>(t)] = row;
            if (t == 0) break;
        }
        row = path[static_cast<std::size_t>(split)];
    }
    for (Index t = split;; ++t) {
        path[static_cast<std::size_t>(t)] = row;
        if (t == columns - 1) break;
        row += step_back(scores.col(t + 1).data(), count, row, jump, costs);
    }
    return path;
}

void find_ridges(LogEnergy& energy, Index jump, double penalty, Index exclusion, Index first,
                 const RealVectorView& frequencies, RidgesResult& result) {
    const Index count = energy.values.rows();
    const Index columns = energy.values.cols();
    Eigen::VectorXf costs(jump + 1);
    costs[0] = 0.0f;
    for (Index k = 1; k <= jump; ++k) {
        costs[k] = static_cast<float>(penalty * static_cast<double>(k) * static_cast<double>(k));
    }
    Eigen::MatrixXf scores(count, columns);
    for (Index i = 0; i < result.rows.rows(); ++i) {
        const std::vector<Index> path = best_path(energy, jump, costs, scores);
#pragma omp parallel for schedule(static)
        for (Index t = 0; t < columns; ++t) {
            const Index row = path[static_cast<std::size_t>(t)];
            result.rows(i, t) = first + row;
            result.frequencies(i, t) = frequencies[first + row];
            // Removed cells take the column's weakest log energy: a later
            // ridge prefers every other cell to them, yet crossing them (where
            // its component crosses an earlier one, it has to) costs no more
            // than crossing the weakest background, not a hole of the floor's
            // depth that it would go far round.
            auto column = energy.values.col(t);
            const float background = std::max(column.minCoeff(), static_cast<float>(energy.floor));
            const Index low = row - std::min(exclusion, row);
            const Index high = row + std::min(exclusion, count - 1 - row);
            column.segment(low, high - low + 1).setConstant(background);
        }
    }
}

// A box mean places a component only to within the box's half height: every
// row whose box holds the component's cells scores about alike (exactly
// alike for a component in one row), and which of them the ridge takes is
// decided by the weakest cells, often at the record's ends where the
// component spreads. So each ridge found on the box means is moved, column
// by column, to the strongest cell within half_rows of its row: the cell of
// largest energy, taken only when strictly stronger than the ridge's own
// (nearer rows first, then the lower), so that a ridge in empty cells stays
// where the search put it. Rows within `exclusion` of an earlier ridge's
// (moved) row are not taken. The removal of rows around earlier ridges
// (exclusion plus the half height) covers every row a ridge may move to.
template <class View>
void onto_strongest_cells(const View& spectrum, const Normalisation& scale, Index first,
                          Index count, Index half_rows, std::int64_t exclusion,
                          const RealVectorView& frequencies, RidgesResult& result) {
    half_rows = std::min(half_rows, count - 1);
    const Index ridges = result.rows.rows();
    const Index columns = result.rows.cols();
#pragma omp parallel for schedule(static)
    for (Index t = 0; t < columns; ++t) {
        for (Index i = 0; i < ridges; ++i) {
            auto taken = [&](Index row) {
                for (Index j = 0; j < i; ++j) {
                    if (std::abs(row - (result.rows(j, t) - first)) <= exclusion) return true;
                }
                return false;
            };
            const Index found = result.rows(i, t) - first;
            Index best = found;
            double strongest = scale.energy(spectrum(first + found, t));
            for (Index d = 1; d <= half_rows; ++d) {
                for (const Index row : {found - d, found + d}) {
                    if (row < 0 || row >= count || taken(row)) continue;
                    const double energy = scale.energy(spectrum(first + row, t));
                    if (energy > strongest) {
                        strongest = energy;
                        best = row;
                    }
                }
            }
            result.rows(i, t) = first + best;
            result.frequencies(i, t) = frequencies[first + best];
        }
    }
}

template <class View>
RidgesResult ridges_of(const View& spectrum, const RealVectorView& frequencies,
                       std::int64_t n_ridges, double penalty, std::int64_t exclusion,
                       std::optional<std::pair<double, double>> freqrange,
                       std::optional<RidgeSmoothing> smoothing) {
    const Index rows = spectrum.rows();
    if (frequencies.size() != rows) {
        detail::throw_invalid(kContext, "frequencies has " + std::to_string(frequencies.size()) +
                                            " entries but spectrum has " + std::to_string(rows) +
                                            " rows");
    }
    detail::check_ascending(frequencies.data(), rows, "frequencies", kContext);
    if (!(penalty >= 0.0)) {
        detail::throw_invalid(kContext,
                              "penalty must be non-negative, got " + detail::format_number(penalty));
    }
    if (exclusion < 0) {
        detail::throw_invalid(kContext,
                              "exclusion must be non-negative, got " + std::to_string(exclusion));
    }
    Index first = 0;
    Index last = rows - 1;
    if (freqrange) {
        std::tie(first, last) = detail::band_rows(frequencies.data(), rows, *freqrange, kContext);
        if (last < first) {
            detail::throw_invalid(kContext, "freqrange (" + detail::format_number(freqrange->first) +
                                                ", " + detail::format_number(freqrange->second) +
                                                ") holds no row of frequencies");
        }
    }
    const Index count = last - first + 1;
    if (smoothing && !(smoothing->first >= 1 && smoothing->first % 2 == 1 &&
                       smoothing->second >= 1 && smoothing->second % 2 == 1)) {
        detail::throw_invalid(kContext, "smoothing must be two odd positive sizes (rows, columns), "
                                        "got (" + std::to_string(smoothing->first) + ", " +
                                            std::to_string(smoothing->second) + ")");
    }
    const RidgeSmoothing box =
        smoothing ? *smoothing : ridge_smoothing(frequencies.segment(first, count));
    if (n_ridges < 1 || n_ridges > count) {
        detail::throw_invalid(kContext, "n_ridges must be between 1 and the " +
                                            std::to_string(count) + " searched rows, got " +
                                            std::to_string(n_ridges));
    }
    RidgesResult result;
    result.rows.resize(n_ridges, spectrum.cols());
    result.frequencies.resize(n_ridges, spectrum.cols());
    const Normalisation scale = normalisation(spectrum, first, count);
    LogEnergy energy = box == RidgeSmoothing{1, 1}
                           ? log_energy(spectrum, scale, first, count)
                           : smoothed_log_energy(spectrum, scale, first, count, box.first / 2,
                                                 box.second / 2);
    const std::int64_t bound = ridge_max_jump(penalty);
    const Index jump = bound < 0 ? count - 1 : std::min<Index>(bound, count - 1);
    // The box spreads each component by its half height. Exclusions of the
    // searched rows' count or more all remove every row; saturating there
    // keeps the sum from overflowing.
    const Index spread = std::min<Index>(exclusion, count) + std::min<Index>(box.first / 2, count);
    find_ridges(energy, jump, penalty, spread, first, frequencies, result);
    if (box.first > 1) {
        onto_strongest_cells(spectrum, scale, first, count, box.first / 2, exclusion, frequencies,
                             result);
    }
    return result;
}

}  // namespace

std::int64_t ridge_max_jump(double penalty) {
    const double bound = std::ceil(std::sqrt(-2.0 * std::log(kRidgeFloor) / penalty + 1.0));
    // 2^53: beyond, every jump of any spectrum is allowed anyway.
    return bound < 9007199254740992.0 ? static_cast<std::int64_t>(bound) : -1;
}

RidgeSmoothing ridge_smoothing(const RealVectorView& frequencies) {
    const Index n = frequencies.size();
    if (n < 3 || !(frequencies[0] > 0.0)) return {1, 1};
    const double ratio = frequencies[1] / frequencies[0];
    for (Index k = 2; k < n; ++k) {
        if (!(std::abs(frequencies[k] / frequencies[k - 1] - ratio) <= 1e-6 * ratio)) return {1, 1};
    }
    const double per_octave = std::log(2.0) / std::log(ratio);
    // Beyond 2^20 rows per octave the box would hold every row anyway.
    const auto half = static_cast<std::int64_t>(std::round(std::min(per_octave, 1048576.0) / 16.0));
    return {2 * half + 1, kRidgeLogSmoothingColumns};
}

RidgesResult ridges(const SpectrumView& spectrum, const RealVectorView& frequencies,
                    std::int64_t n_ridges, double penalty, std::int64_t exclusion,
                    std::optional<std::pair<double, double>> freqrange,
                    std::optional<RidgeSmoothing> smoothing) {
    return ridges_of(spectrum, frequencies, n_ridges, penalty, exclusion, freqrange, smoothing);
}

RidgesResult ridges(const SpectrumViewF& spectrum, const RealVectorView& frequencies,
                    std::int64_t n_ridges, double penalty, std::int64_t exclusion,
                    std::optional<std::pair<double, double>> freqrange,
                    std::optional<RidgeSmoothing> smoothing) {
    return ridges_of(spectrum, frequencies, n_ridges, penalty, exclusion, freqrange, smoothing);
}

}  // namespace tavi
