#include "common/interrupt.hpp"

#include "common/fork.hpp"

#include <omp.h>
#include <time.h>

#include <chrono>

namespace tavi {
namespace {

std::atomic<InterruptCheck> installed_check{nullptr};
std::atomic<std::int64_t> interval_ns{100'000'000};
constexpr int kCallsPerClock = 16;

// Nanoseconds of a monotonic clock. The workers read it as often as once per
// column (a few microseconds of work), so the coarse clock where there is
// one: its few milliseconds of resolution are plenty for the interval, and it
// reads in a quarter of the time (5 ns against 19 ns in a virtual machine).
std::int64_t now_ns() {
#ifdef CLOCK_MONOTONIC_COARSE
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0) {
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }
#endif
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every transform polls for interrupts, so this file is linked wherever one
// is: the fork handler is in place before the first parallel region.
const bool fork_handler_installed = (detail::install_fork_handler(), true);

}  // namespace

void set_interrupt_check(InterruptCheck check) { installed_check.store(check); }

namespace detail {

std::int64_t set_interrupt_interval(std::int64_t nanoseconds) { return interval_ns.exchange(nanoseconds); }

InterruptPoll::InterruptPoll()
    : check_(installed_check.load()), interval_(interval_ns.load()), next_(now_ns() + interval_) {}

bool InterruptPoll::stop() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (check_ == nullptr || omp_get_thread_num() != 0) return false;
    // The clock once per kCallsPerClock calls: a column takes microseconds,
    // and reading the clock every call cost fsst of 2048 samples (hann 128,
    // 0.72 against 0.65 ms a call) a tenth of its time.
    if (until_clock_ > 0) {
        --until_clock_;
        return false;
    }
    until_clock_ = kCallsPerClock - 1;
    const std::int64_t now = now_ns();
    if (now < next_) return false;
    next_ = now + interval_;
    if (check_()) stopped_.store(true, std::memory_order_relaxed);
    return stopped_.load(std::memory_order_relaxed);
}

void InterruptPoll::throw_if_stopped() const {
    if (stopped_.load()) throw Interrupted{};
}

}  // namespace detail
}  // namespace tavi
