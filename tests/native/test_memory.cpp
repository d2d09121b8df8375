// The scratch pool that keeps the transforms' working blocks between calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "../../src/common/memory.hpp"
#include "tavi/wavelet.hpp"

namespace {

using tavi::detail::kScratchBlockFloor;
using tavi::detail::kScratchBlockLimit;
using tavi::detail::kScratchPoolBytes;
using tavi::detail::populate;
using tavi::detail::release_scratch;
using tavi::detail::return_scratch;
using tavi::detail::scratch_held;
using tavi::detail::ScratchBuffer;
using tavi::detail::take_scratch;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The pool outlives a single test, so each one starts and ends by emptying it. The exact byte
// counts expected from scratch_held() hold only from that empty start.
class ScratchPoolTest : public ::testing::Test {
protected:
    void SetUp() override { release_scratch(); }
    void TearDown() override { release_scratch(); }
};

TEST_F(ScratchPoolTest, AReturnedBlockServesTheNextRequestOfItsSize) {
    std::size_t capacity = 0;
    void* first = take_scratch(3 * kMiB, capacity);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(capacity, 4 * kMiB);  // the next power of two
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 16, 0u);  // FFTW's alignment
    // Writes all 4 MiB, not just the 3 MiB asked for: the caller may use the whole capacity it is
    // told of.
    std::memset(first, 1, capacity);
    return_scratch(first, capacity);
    EXPECT_EQ(scratch_held(), 4 * kMiB);

    std::size_t again = 0;
    // A fresh block for this request would also be 4 MiB, so the capacity alone proves nothing;
    // the equal address shows the reuse.
    void* second = take_scratch(2 * kMiB + 1, again);  // fits, and at most twice the request
    EXPECT_EQ(second, first);
    EXPECT_EQ(again, 4 * kMiB);
    // Only idle blocks count as held: a block leaves the total while it is on loan.
    EXPECT_EQ(scratch_held(), 0u);
    return_scratch(second, again);
}

TEST_F(ScratchPoolTest, ABlockMoreThanTwiceTheRequestStaysInThePool) {
    std::size_t big = 0;
    void* block = take_scratch(8 * kMiB, big);
    return_scratch(block, big);
    std::size_t small = 0;
    void* other = take_scratch(1 * kMiB, small);
    // The 8 MiB block is still allocated inside the pool, so the allocator cannot hand out its
    // address again and a different pointer is certain.
    EXPECT_NE(other, block);
    EXPECT_EQ(small, 1 * kMiB);
    EXPECT_EQ(scratch_held(), 8 * kMiB);
    return_scratch(other, small);
    EXPECT_EQ(scratch_held(), 9 * kMiB);
}

TEST_F(ScratchPoolTest, ThePoolNeverHoldsMoreThanItsLimitAndFreesTheOldestFirst) {
    const std::size_t size = kScratchPoolBytes / 2;  // two fit, a third does not
    std::vector<void*> blocks;
    std::vector<std::size_t> capacities(3);
    // All three are taken before any goes back; taking and returning in turn would keep reusing
    // one block and never fill the pool.
    for (std::size_t& c : capacities) blocks.push_back(take_scratch(size, c));
    for (int i = 0; i < 3; ++i) {
        return_scratch(blocks[static_cast<std::size_t>(i)], capacities[static_cast<std::size_t>(i)]);
        EXPECT_LE(scratch_held(), kScratchPoolBytes);
    }
    EXPECT_EQ(scratch_held(), 2 * size);
    // The two newest remain: taking two returns exactly them.
    std::vector<void*> taken;
    for (int i = 0; i < 2; ++i) {
        std::size_t c = 0;
        taken.push_back(take_scratch(size, c));
    }
    // Starts at 1 because the third return pushed out block 0. Only addresses are compared, in
    // either order, so the freed block is never read.
    for (int i = 1; i < 3; ++i) {
        EXPECT_NE(std::find(taken.begin(), taken.end(), blocks[static_cast<std::size_t>(i)]), taken.end());
    }
    for (void* b : taken) return_scratch(b, size);
}

struct Bypass {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    std::size_t bytes;
};

class ScratchPoolBypass : public ScratchPoolTest, public ::testing::WithParamInterface<Bypass> {};

TEST_P(ScratchPoolBypass, IsLeftToTheAllocator) {
    std::size_t capacity = 0;
    void* block = take_scratch(GetParam().bytes, capacity);
    ASSERT_NE(block, nullptr);
    // The capacity is the exact request, not rounded up to a power of two as for pooled blocks.
    EXPECT_EQ(capacity, GetParam().bytes);
    return_scratch(block, capacity);
    EXPECT_EQ(scratch_held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScratchPoolBypass,
                         ::testing::Values(Bypass{"small", kScratchBlockFloor - 64},
                                           Bypass{"larger_than_a_pooled_block", kScratchBlockLimit + 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScratchPoolTest, ScratchBufferGivesItsBlockBackWhenDestroyedOrMovedOnto) {
    // 262144 doubles fill exactly 2 MiB, already a power of two, so each buffer adds 2 MiB to the
    // counts below.
    const std::size_t count = (2 * kMiB) / sizeof(double);
    const double* address = nullptr;
    {
        ScratchBuffer<double> buffer(count);
        ASSERT_NE(buffer.data(), nullptr);
        EXPECT_EQ(buffer.size(), count);
        buffer[count - 1] = 1.0;
        address = buffer.data();
        ScratchBuffer<double> moved(std::move(buffer));
        EXPECT_EQ(buffer.data(), nullptr);
        EXPECT_EQ(moved.data(), address);
        // The first block is still in use by moved, so this one needs a second block.
        ScratchBuffer<double> other(count);
        other = std::move(moved);  // other's own block goes back to the pool
        EXPECT_EQ(other.data(), address);
        EXPECT_EQ(scratch_held(), 2 * kMiB);
    }
    // other returned the first block, which joins the second: 2 + 2 MiB. The two emptied buffers
    // gave back nothing.
    EXPECT_EQ(scratch_held(), 4 * kMiB);
    ScratchBuffer<double> reused(count);
    EXPECT_EQ(scratch_held(), 2 * kMiB);
}

TEST_F(ScratchPoolTest, ThreadsTakingAndReturningAtOnceLoseNoBlock) {
    // Run under the sanitizers: a block freed twice or lost would show there.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // Sizes cycle through 1 to 5 times the floor, shifted by t so that threads at the
                // same step ask for different sizes: i = 4, t = 3 gives 1 + 7 % 5 = 3. The buffer
                // goes back at the end of every pass.
                ScratchBuffer<char> buffer(kScratchBlockFloor * static_cast<std::size_t>(1 + (i + t) % 5));
                buffer[0] = static_cast<char>(i);
                buffer[buffer.size() - 1] = static_cast<char>(t);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Just an upper bound, since what stays in the pool depends on how the threads interleave.
    EXPECT_LE(scratch_held(), kScratchPoolBytes);
}

struct Span {
    std::size_t offset;  // from a page boundary
    std::size_t bytes;
};

class Populate : public ::testing::TestWithParam<Span> {};

// Only whole pages inside the span are taken in, and nothing is written: the
// bytes in and around it keep their values.
TEST_P(Populate, KeepsEveryByteInAndAroundTheSpan) {
    constexpr std::size_t kPage = 4096;
    const Span span = GetParam();
    // Aligning uses up to 4095 of the three spare pages, so at least 8193 bytes remain after the
    // span to reveal a stray write.
    std::vector<unsigned char> memory(span.offset + span.bytes + 3 * kPage);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<unsigned char>(i * 7 + 1);
    const std::vector<unsigned char> before = memory;
    const auto base = reinterpret_cast<std::uintptr_t>(memory.data());
    // Distance to the next page boundary: a base 16 bytes past one gives 4080. The outer remainder
    // turns 4096 into 0 when the base is already aligned.
    const std::size_t start = (kPage - base % kPage) % kPage + span.offset;
    populate(memory.data() + start, span.bytes);
    EXPECT_EQ(memory, before);
}

// The first three spans hold no whole page and the fourth exactly one. The fifth covers two with
// partial pages around them, and the last covers five with a single byte on either side.
INSTANTIATE_TEST_SUITE_P(Spans, Populate,
                         ::testing::Values(Span{0, 0}, Span{1, 1}, Span{0, 4095}, Span{0, 4096},
                                           Span{17, 3 * 4096}, Span{4095, 5 * 4096 + 2}));

TEST_F(ScratchPoolTest, RepeatedWsstCallsReuseTheBlocksAndGiveTheSameResult) {
    Eigen::VectorXd x(2048);
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const auto t = static_cast<double>(i);
        x[i] = std::sin(0.3 * t + 0.001 * t * t);
    }
    const tavi::WsstResult first = tavi::wsst(x, 1000.0, tavi::WaveletType::Morlet, 32, 1e-8);
    const std::size_t held = scratch_held();
    EXPECT_GT(held, 0u);
    const tavi::WsstResult second = tavi::wsst(x, 1000.0, tavi::WaveletType::Morlet, 32, 1e-8);
    // An unchanged total means the second call drew on the blocks left by the first and added
    // none.
    EXPECT_EQ(scratch_held(), held);
    // Must stop the test on a mismatch, or memcmp could read past the shorter spectrum.
    ASSERT_EQ(first.spectrum.size(), second.spectrum.size());
    // Compares bit for bit, so values left in a reused block that leaked into the result would
    // show.
    EXPECT_EQ(std::memcmp(first.spectrum.data(), second.spectrum.data(),
                          static_cast<std::size_t>(first.spectrum.size()) * sizeof(first.spectrum(0, 0))),
              0);
}

}  // namespace
