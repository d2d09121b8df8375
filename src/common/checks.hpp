// Argument checks and worker-error collection shared by the Fourier and the
// wavelet transforms. Internal to the library.
#pragma once

#include <Eigen/Core>

#include <atomic>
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

// A sample rate must be finite and positive; a threshold non-negative (not NaN).
void check_sample_rate(double sample_rate, const std::string& context = "");
void check_threshold(double threshold, const std::string& context = "");

// Inclusive rows [first, last] of the ascending axis frequencies[0 .. rows)
// that lie in [freqrange.first, freqrange.second], both ends inclusive;
// last < first when none does. A NaN edge throws std::invalid_argument.
std::pair<Eigen::Index, Eigen::Index> band_rows(const double* frequencies, Eigen::Index rows,
                                                std::pair<double, double> freqrange,
                                                const std::string& context = "");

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
