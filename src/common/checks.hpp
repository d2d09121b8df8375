// Argument checks and worker-error collection shared by the Fourier and the
// wavelet transforms. Internal to the library.
#pragma once

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace tavi::detail {

// Shortest decimal text that reads back as the same double ("nan", "inf" as
// the stream writes them).
std::string format_number(double value);

// Throw std::invalid_argument, the message prefixed by "context: " when a
// context is given.
[[noreturn]] void throw_invalid(const std::string& context, const std::string& what);

// Every rule has its one wording here, so that the transforms answer the same
// bad input the same way; `context` is the public function's name.

// A sample rate must be finite and positive; a threshold non-negative (not NaN).
void check_sample_rate(double sample_rate, const std::string& context = "");
void check_threshold(double threshold, const std::string& context = "");

// Every value of `values` (called `name` in the message) must be finite.
void check_finite(const Eigen::Ref<const Eigen::VectorXd>& values, const char* name,
                  const std::string& context = "");

// An analysis window: at least 2 samples, all finite, not all zero.
void check_window(const Eigen::Ref<const Eigen::VectorXd>& window, const std::string& context = "");

// The first `count` entries of an axis (called `name`) must be finite and
// strictly ascending (equal neighbours are refused).
void check_ascending(const double* axis, Eigen::Index count, const char* name,
                     const std::string& context = "");

// The axes a transform returns with its spectrum must be finite and strictly
// ascending, or its inverse could not read them back: a sample rate so small
// or so large that they are not (all-zero bins, infinite times) is refused
// before any work is done.
void check_axes(double sample_rate, const Eigen::Ref<const Eigen::VectorXd>& frequencies,
                const Eigen::Ref<const Eigen::VectorXd>& times, const std::string& context = "");

// A frequency band (fmin, fmax): no NaN edge and fmin <= fmax.
void check_freqrange(std::pair<double, double> freqrange, const std::string& context = "");

// Inclusive rows [first, last] of the ascending axis frequencies[0 .. rows)
// that lie in [freqrange.first, freqrange.second], both ends inclusive;
// last < first when none does. The band is checked by check_freqrange.
std::pair<Eigen::Index, Eigen::Index> band_rows(const double* frequencies, Eigen::Index rows,
                                                std::pair<double, double> freqrange,
                                                const std::string& context = "");

// The inverses' words for a column they cannot reconstruct, which their
// per-ridge counterparts use as well: a non-finite real part read at
// spectrum[row, t] (ifsst names the part, iwsst gives the value), a column
// whose sum overflows, and a finite sum whose quotient by the window's
// centre value (or the reconstruction itself) overflows.
std::string non_finite_cell(Eigen::Index row, Eigen::Index t, double value, bool name_the_part);
std::string column_sum_overflow(Eigen::Index t);
std::string sample_overflow(Eigen::Index t, double window_centre);
std::string reconstruction_overflow(Eigen::Index t);

// The step and count of the columns first, first + hop, ... below last
// (hop >= 1): a hop beyond the span takes its first column alone, and is
// brought down to the span so that no first + j * hop the squeeze forms (j up
// to the count) overflows, as (last - first + hop - 1) / hop would for a hop
// near 2^63.
struct ColumnSteps {
    std::int64_t hop;
    std::int64_t count;
};
inline ColumnSteps column_steps(std::int64_t first, std::int64_t last, std::int64_t hop) {
    if (last <= first) return {1, 0};
    const std::int64_t span = last - first;
    const std::int64_t step = hop < span ? hop : span;
    return {step, (span - 1) / step + 1};
}

// An exception must not leave an OpenMP worker: each worker records the first
// one here (and may skip its remaining work once failed() is set); the caller
// rethrows it after the parallel region.
class WorkerErrors {
public:
    void capture() noexcept;
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    void rethrow() const;

private:
    std::exception_ptr first_;
    std::atomic<bool> failed_{false};
};

}  // namespace tavi::detail
