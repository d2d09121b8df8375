// The interrupt poll of the workers, the fork handler, and the numbers and
// column counts of the argument checks.
#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>

#include "../../src/common/checks.hpp"
#include "../../src/common/fork.hpp"
#include "../../src/common/interrupt.hpp"
#include "tavi/common.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tavi::detail::InterruptPoll;

// The check is installed as a plain function pointer, which can carry no state, so its counts and
// its reply live at namespace scope. They are atomic because a poll may come from several OpenMP
// workers at once.
std::atomic<int> checks{0};
std::atomic<int> checks_off_thread_zero{0};
std::atomic<bool> answer{false};

// Outside a parallel region omp_get_thread_num() is 0, so the second counter moves only when a
// team worker other than the calling thread runs the check.
bool counting_check() {
    ++checks;
    if (omp_get_thread_num() != 0) ++checks_off_thread_zero;
    return answer.load();
}

class InterruptPollTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counters outlive each test, so they are cleared first, and the check is installed
        // last, once its reply is back to no.
        checks = 0;
        checks_off_thread_zero = 0;
        answer = false;
        tavi::set_interrupt_check(&counting_check);
    }
    void TearDown() override { tavi::set_interrupt_check(nullptr); }
};

// Polls until stop() or the time limit; the time polled.
double poll_until_stopped(InterruptPoll& poll, double limit_seconds) {
    const auto start = Clock::now();
    // The limit is looked at only after a poll has said no, so stop() runs at least once even with
    // a tiny limit.
    while (!poll.stop()) {
        if (std::chrono::duration<double>(Clock::now() - start).count() > limit_seconds) break;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(InterruptPollTest, NoCheckInstalledNeverStops) {
    // Undoes the installation made by SetUp; the zero count below then shows that the earlier
    // check is no longer called.
    tavi::set_interrupt_check(nullptr);
    InterruptPoll poll;
    poll_until_stopped(poll, 0.25);
    EXPECT_FALSE(poll.stop());
    EXPECT_NO_THROW(poll.throw_if_stopped());
    EXPECT_EQ(checks.load(), 0);
}

TEST_F(InterruptPollTest, ACheckThatSaysNoIsRunAboutEveryHundredMilliseconds) {
    InterruptPoll poll;
    poll_until_stopped(poll, 0.35);
    EXPECT_FALSE(poll.stop());
    EXPECT_NO_THROW(poll.throw_if_stopped());
    // Millions of polls in 0.35 s, but the check ran at most once per interval.
    EXPECT_GE(checks.load(), 1);
    // A check at once and others at 0.1, 0.2 and 0.3 s make four. The lower bound is only one,
    // since a loaded machine may poll late.
    EXPECT_LE(checks.load(), 4);
}

TEST_F(InterruptPollTest, ACheckThatSaysYesStopsTheLoopAndThrowsInterrupted) {
    answer = true;
    InterruptPoll poll;
    poll_until_stopped(poll, 5.0);
    EXPECT_TRUE(poll.stop());
    EXPECT_TRUE(poll.stop());  // and stays stopped without asking again
    // The loop ended on one yes and two more polls followed, yet the count is still one: the reply
    // is remembered.
    EXPECT_EQ(checks.load(), 1);
    EXPECT_THROW(poll.throw_if_stopped(), tavi::Interrupted);
}

TEST_F(InterruptPollTest, EveryWorkerStopsButOnlyTheCallingThreadChecks) {
    answer = true;
    // Declared outside the parallel region, so the whole team shares this one poll and a yes found
    // by thread zero can reach the others.
    InterruptPoll poll;
    std::atomic<int> stopped_workers{0};
    const int team = 4;
#pragma omp parallel num_threads(team)
    {
        const auto start = Clock::now();
        bool stopped = false;
        // Each worker has its own deadline, so one that is never told to stop makes the count fall
        // short instead of hanging the test.
        while (!stopped && Clock::now() - start < std::chrono::seconds(5)) {
            stopped = poll.stop();
            std::this_thread::yield();
        }
        if (stopped) ++stopped_workers;
    }
    EXPECT_EQ(stopped_workers.load(), team);
    EXPECT_EQ(checks_off_thread_zero.load(), 0);
    EXPECT_EQ(checks.load(), 1);
    // Thrown after the team has joined, because an exception must not leave an OpenMP parallel
    // region; inside it the workers only see stop() return true.
    EXPECT_THROW(poll.throw_if_stopped(), tavi::Interrupted);
}

// Sum of 0 .. n-1 over a team of the default size, as the transforms use.
long team_sum(long n) {
    long sum = 0;
#pragma omp parallel for reduction(+ : sum)
    for (long i = 0; i < n; ++i) sum += i;
    return sum;
}

TEST(ForkHandler, AChildRunsParallelRegionsAfterItsParentDid) {
    tavi::detail::install_fork_handler();
    // Asks for two threads whatever the machine's default, so the region needs a worker besides
    // the caller. fork() copies only the calling thread, so that worker does not exist in the
    // child.
    omp_set_num_threads(2);
    ASSERT_EQ(team_sum(1000), 499500);  // the parent's workers exist now
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const bool right = team_sum(1000) == 499500 && team_sum(10) == 45;
        // _exit skips the exit handlers and buffered output copied from the parent. The outcome
        // travels in the exit status alone, as test assertions made in the child would not reach
        // the parent.
        _exit(right ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    const auto start = Clock::now();
    // With WNOHANG, waitpid gives 0 while the child still runs, so a hang can be told from an
    // ending; a result of -1 also leaves the loop.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           Clock::now() - start < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        // Collects the killed child so that no zombie is left; this wait may block because SIGKILL
        // cannot be ignored.
        waitpid(child, &status, 0);
        FAIL() << "the child hung in its parallel region";
    }
    // A child ended by a signal has no exit code, so this must hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(team_sum(1000), 499500);  // the parent keeps its team
}

// ---------------------------------------------------------------- messages

class FormatNumber : public ::testing::TestWithParam<std::tuple<double, std::string>> {};

TEST_P(FormatNumber, FewestDigitsThatReadBackWrittenOutWhereModerate) {
    const auto [value, text] = GetParam();
    EXPECT_EQ(tavi::detail::format_number(value), text);
    // Exact equality, not a tolerance: the text must give back the very same double. Infinity is
    // compared as text only.
    if (std::isfinite(value)) EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
}

// The pairs sit on both sides of each change of notation: 1e6 is written out but 1e7 is not, and
// 0.0005 is but 1e-5 is not. The sum 0.1 + 0.2 needs all 17 digits, as fewer would read back as
// another double.
INSTANTIATE_TEST_SUITE_P(
    Checks, FormatNumber,
    ::testing::Values(std::make_tuple(600.0, "600"), std::make_tuple(10.0, "10"), std::make_tuple(-200.0, "-200"),
                      std::make_tuple(1e6, "1000000"), std::make_tuple(1e7, "1e+07"),
                      std::make_tuple(0.5, "0.5"), std::make_tuple(0.0005, "0.0005"),
                      std::make_tuple(1e-5, "1e-05"), std::make_tuple(0.1 + 0.2, "0.30000000000000004"),
                      std::make_tuple(500.00000000000006, "500.00000000000006"),
                      std::make_tuple(1234.5, "1234.5"), std::make_tuple(0.0, "0"),
                      std::make_tuple(1e300, "1e+300"), std::make_tuple(5e-324, "5e-324"),
                      std::make_tuple(std::numeric_limits<double>::infinity(), "inf")));

// ---------------------------------------------------------------- column steps

class ColumnSteps
    : public ::testing::TestWithParam<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>> {
};

// (first, last, hop) -> (step, count): the columns first, first + step, ...
// below last are those of hop, and first + count * step does not overflow.
TEST_P(ColumnSteps, CountTheColumnsOfTheHopWithoutOverflow) {
    const auto [first, last, hop, step, count] = GetParam();
    const tavi::detail::ColumnSteps steps = tavi::detail::column_steps(first, last, hop);
    EXPECT_EQ(steps.hop, step);
    EXPECT_EQ(steps.count, count);
}

constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();

// In these rows the step is the hop cut down to last - first, but at least 1. Hop 3 over 0 to 100
// visits 0, 3, ... 99, which is 34 columns; a huge hop from 1 to 100 becomes 99 with one column;
// an empty range gives step 1 and count 0. The hop kHuge - 98 catches a count rounded up as (last
// - first + hop - 1) / hop, whose sum would be kHuge + 1.
INSTANTIATE_TEST_SUITE_P(Checks, ColumnSteps,
                         ::testing::Values(std::make_tuple(0, 100, 1, 1, 100), std::make_tuple(0, 100, 3, 3, 34),
                                           std::make_tuple(0, 100, 99, 99, 2), std::make_tuple(0, 100, 100, 100, 1),
                                           std::make_tuple(5, 6, 3, 1, 1), std::make_tuple(0, 0, 4, 1, 0),
                                           std::make_tuple(7, 7, 1, 1, 0), std::make_tuple(1, 100, kHuge, 99, 1),
                                           std::make_tuple(0, 100, kHuge - 98, 100, 1),
                                           std::make_tuple(0, kHuge, kHuge, kHuge, 1),
                                           std::make_tuple(0, kHuge, 2, 2, kHuge / 2 + 1)));

}  // namespace
