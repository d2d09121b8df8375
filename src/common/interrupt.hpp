// Polling the process-wide interrupt check from inside parallel loops.
// Internal to the library.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavi/common.hpp"

namespace tavi::detail {

// One per call. Every worker may call stop() as often as once per column or
// tile; only OpenMP thread 0 (the calling thread, which may take the
// interpreter lock) runs the check, at most once per interval (every 16th of
// its calls reads the clock). Once the check
// has asked to stop, stop() is true on every thread, the workers skip their
// remaining work, and throw_if_stopped() after the parallel region throws
// Interrupted.
class InterruptPoll {
public:
    InterruptPoll();
    bool stop();
    void throw_if_stopped() const;

private:
    // What every worker reads on each call, on a cache line of its own ...
    alignas(64) InterruptCheck check_;
    std::atomic<bool> stopped_{false};
    // ... apart from what thread 0 writes on its calls.
    alignas(64) std::int64_t interval_;  // nanoseconds
    std::int64_t next_;                  // nanoseconds of the clock in interrupt.cpp
    int until_clock_ = 0;                // thread 0's calls of stop() left before it reads the clock again
};

// The least time between two runs of the check, in nanoseconds (100 ms);
// returns the one it replaces. For tests, which need several checks within a
// short transform; a poll keeps the interval it was made with.
std::int64_t set_interrupt_interval(std::int64_t nanoseconds);

}  // namespace tavi::detail
