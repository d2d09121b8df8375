#include "common/interrupt.hpp"

#include "common/fork.hpp"

#include <omp.h>

namespace tavi {
namespace {

std::atomic<InterruptCheck> installed_check{nullptr};
constexpr std::chrono::milliseconds kInterval{100};

// Every transform polls for interrupts, so this file is linked wherever one
// is: the fork handler is in place before the first parallel region.
const bool fork_handler_installed = (detail::install_fork_handler(), true);

}  // namespace

void set_interrupt_check(InterruptCheck check) { installed_check.store(check); }

namespace detail {

InterruptPoll::InterruptPoll()
    : check_(installed_check.load()), next_(std::chrono::steady_clock::now() + kInterval) {}

bool InterruptPoll::stop() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (check_ == nullptr || omp_get_thread_num() != 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + kInterval;
    if (check_()) stopped_.store(true, std::memory_order_relaxed);
    return stopped_.load(std::memory_order_relaxed);
}

void InterruptPoll::throw_if_stopped() const {
    if (stopped_.load()) throw Interrupted{};
}

}  // namespace detail
}  // namespace tavi
