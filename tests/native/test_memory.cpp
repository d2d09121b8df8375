// The scratch pool that keeps the transforms' working blocks between calls,
// and the spectra that results give back for the next transforms.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../src/common/memory.hpp"
#include "tavi/common.hpp"
#include "tavi/fourier.hpp"
#include "tavi/wavelet.hpp"
#include "tavi/windows.hpp"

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

INSTANTIATE_TEST_SUITE_P(Spans, Populate,
                         ::testing::Values(Span{0, 0}, Span{1, 1}, Span{0, 4095}, Span{0, 4096},
                                           Span{17, 3 * 4096}, Span{4095, 5 * 4096 + 2}));

#ifdef MADV_POPULATE_WRITE
// Which of a mapping's pages are in the process.
std::vector<bool> resident_pages(void* data, std::size_t pages, std::size_t page) {
    std::vector<unsigned char> flags(pages);
    EXPECT_EQ(mincore(data, pages * page, flags.data()), 0);
    std::vector<bool> resident(pages);
    for (std::size_t i = 0; i < pages; ++i) resident[i] = (flags[i] & 1) != 0;
    return resident;
}

// A fresh mapping is taken in whole; whether a range's first whole page is
// in place (which tells a spectrum whose memory the allocator reused) follows
// its first page alone.
TEST(PopulateTest, TakesInFreshPagesAndTellsPagesInPlace) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    constexpr std::size_t kPages = 8;
    void* fresh = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* other = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(fresh, MAP_FAILED);
    ASSERT_NE(other, MAP_FAILED);
    auto* bytes = static_cast<unsigned char*>(other);
    EXPECT_FALSE(tavi::detail::first_page_in_place(other, kPages * page));
    bytes[2 * page] = 1;  // a later page
    EXPECT_FALSE(tavi::detail::first_page_in_place(other, kPages * page));
    EXPECT_TRUE(tavi::detail::first_page_in_place(bytes + page + 1, kPages * page - page - 1));
    EXPECT_FALSE(tavi::detail::first_page_in_place(bytes + 2 * page + 1, page));  // no whole page
    bytes[0] = 1;
    EXPECT_TRUE(tavi::detail::first_page_in_place(other, kPages * page));
    if (madvise(other, page, MADV_POPULATE_WRITE) == 0) {
        populate(fresh, kPages * page);
        EXPECT_EQ(resident_pages(fresh, kPages, page), std::vector<bool>(kPages, true));
        EXPECT_TRUE(tavi::detail::first_page_in_place(fresh, kPages * page));
    }
    munmap(fresh, kPages * page);
    munmap(other, kPages * page);
}
#endif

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

// ------------------------------------------------------------ kept spectra

using tavi::detail::kKeptSpectra;
using tavi::detail::kKeptSpectraBytes;
using tavi::detail::kKeptSpectrumFloor;
using tavi::detail::reused_spectrum;
using tavi::detail::reused_spectrum_single;

class KeptSpectraTest : public ::testing::Test {
protected:
    void SetUp() override { tavi::release_recycled(); }
    void TearDown() override { tavi::release_recycled(); }
};

// A matrix of at least `bytes`, 512 rows tall, every value set.
Eigen::MatrixXcd filled(std::size_t bytes) {
    const auto cols = static_cast<Eigen::Index>((bytes / sizeof(std::complex<double>) + 511) / 512);
    return Eigen::MatrixXcd::Constant(512, cols, std::complex<double>(1.0, -1.0));
}

std::size_t bytes_of(const Eigen::MatrixXcd& m) {
    return static_cast<std::size_t>(m.size()) * sizeof(std::complex<double>);
}

TEST_F(KeptSpectraTest, AGivenBackSpectrumServesTheNextOfAsManyElements) {
    Eigen::MatrixXcd spectrum = filled(kKeptSpectrumFloor);
    const std::complex<double>* address = spectrum.data();
    const Eigen::Index rows = spectrum.rows();
    const Eigen::Index cols = spectrum.cols();
    const std::size_t bytes = bytes_of(spectrum);
    tavi::recycle_spectrum(std::move(spectrum));
    EXPECT_EQ(spectrum.size(), 0);
    EXPECT_EQ(tavi::recycled_bytes(), bytes);

    bool fresh = true;
    // another type, or another number of elements: a new matrix (whose memory
    // the allocator may have had in place already, which `fresh` then says)
    const Eigen::MatrixXcf single = reused_spectrum_single(rows, cols, fresh);
    EXPECT_NE(static_cast<const void*>(single.data()), static_cast<const void*>(address));
    const Eigen::MatrixXcd other = reused_spectrum(rows, cols + 1, fresh);
    EXPECT_NE(other.data(), address);
    EXPECT_EQ(tavi::recycled_bytes(), bytes);
    // the same count in another shape: the kept memory
    const Eigen::MatrixXcd again = reused_spectrum(rows * 2, cols / 2, fresh);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(again.data(), address);
    EXPECT_EQ(again.rows(), rows * 2);
    EXPECT_EQ(again.cols(), cols / 2);
    EXPECT_EQ(tavi::recycled_bytes(), 0u);
    EXPECT_EQ(reused_spectrum(rows, cols, fresh).size(), rows * cols);  // none kept: a new one
    EXPECT_EQ(tavi::recycled_bytes(), 0u);
}

TEST_F(KeptSpectraTest, SmallSpectraAreLeftToTheAllocator) {
    Eigen::MatrixXcd small = filled(kKeptSpectrumFloor - 512 * sizeof(std::complex<double>));
    ASSERT_LT(bytes_of(small), kKeptSpectrumFloor);
    tavi::recycle_spectrum(std::move(small));
    EXPECT_EQ(tavi::recycled_bytes(), 0u);
    Eigen::MatrixXcd empty;
    tavi::recycle_spectrum(std::move(empty));
    EXPECT_EQ(tavi::recycled_bytes(), 0u);
}

TEST_F(KeptSpectraTest, AtMostTwoAreKeptWithinTheLimitAndTheOldestGoesFirst) {
    std::vector<const std::complex<double>*> addresses;
    std::vector<Eigen::Index> cols;
    for (int i = 0; i < kKeptSpectra + 1; ++i) {
        Eigen::MatrixXcd m = filled(kKeptSpectrumFloor + static_cast<std::size_t>(i) * (1u << 20));
        addresses.push_back(m.data());
        cols.push_back(m.cols());
        tavi::recycle_spectrum(std::move(m));
    }
    bool fresh = true;
    // pushed out: a new one, the kept ones left in place (whether its memory
    // is fresh is the allocator's business)
    const std::size_t held = tavi::recycled_bytes();
    EXPECT_EQ(reused_spectrum(512, cols[0], fresh).size(), 512 * cols[0]);
    EXPECT_EQ(tavi::recycled_bytes(), held);
    for (int i = 1; i <= kKeptSpectra; ++i) {
        const Eigen::MatrixXcd m = reused_spectrum(512, cols[static_cast<std::size_t>(i)], fresh);
        EXPECT_FALSE(fresh);
        EXPECT_EQ(m.data(), addresses[static_cast<std::size_t>(i)]);
    }
    // Two that do not fit together: the later one stays.
    const std::size_t big = kKeptSpectraBytes / 2 + (8u << 20);
    Eigen::MatrixXcd first(512, static_cast<Eigen::Index>(big / sizeof(std::complex<double>) / 512));
    Eigen::MatrixXcd second(512, first.cols() + 1);
    const std::size_t second_bytes = bytes_of(second);
    tavi::recycle_spectrum(std::move(first));
    tavi::recycle_spectrum(std::move(second));
    EXPECT_EQ(tavi::recycled_bytes(), second_bytes);
    Eigen::MatrixXcd too_big(512, static_cast<Eigen::Index>(kKeptSpectraBytes / sizeof(std::complex<double>) / 512) + 1);
    tavi::recycle_spectrum(std::move(too_big));
    EXPECT_EQ(tavi::recycled_bytes(), second_bytes);
}

// The LazyFree pages of the process (those marked free to the kernel and
// not yet taken back) in KiB, or -1 where the kernel does not tell.
long long lazy_free_kib() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    const std::string key = "LazyFree:";
    for (std::string line; std::getline(rollup, line);) {
        if (line.compare(0, key.size(), key) == 0) return std::stoll(line.substr(key.size()));
    }
    return -1;
}

// A kept spectrum's pages stay the process's for the grace after it is given
// back, so that back-to-back calls reuse them as they are; once it has passed
// they are marked free to the kernel, and the memory still serves the next
// spectrum of its size.
TEST_F(KeptSpectraTest, PagesAreMarkedFreeOnlyAfterTheGrace) {
    if (lazy_free_kib() < 0) GTEST_SKIP() << "no LazyFree in /proc/self/smaps_rollup";
    Eigen::MatrixXcd spectrum = filled(kKeptSpectrumFloor);
    const Eigen::Index cols = spectrum.cols();
    const auto kib = static_cast<long long>(bytes_of(spectrum) / 1024);
    const long long before = lazy_free_kib();
    const auto start = std::chrono::steady_clock::now();
    tavi::recycle_spectrum(std::move(spectrum));
    const long long soon = lazy_free_kib();
    if (std::chrono::steady_clock::now() - start < tavi::detail::kKeptSpectraGrace / 2) {
        EXPECT_LT(soon - before, kib / 2);
    }
    long long marked = soon - before;
    const auto deadline = start + tavi::detail::kKeptSpectraGrace + std::chrono::seconds(10);
    while (marked < kib * 9 / 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        marked = lazy_free_kib() - before;
    }
    EXPECT_GE(marked, kib * 9 / 10);
    EXPECT_GE(std::chrono::steady_clock::now() - start, tavi::detail::kKeptSpectraGrace);
    bool fresh = true;
    const Eigen::MatrixXcd again = reused_spectrum(512, cols, fresh);
    EXPECT_FALSE(fresh);
}

TEST_F(KeptSpectraTest, ThreadsGivingBackAndTakingAtOnceLoseNothing) {
    // Run under the sanitizers: a matrix freed twice or lost would show there.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 20; ++i) {
                bool fresh = true;
                Eigen::MatrixXcd m = reused_spectrum(512, 4100 + (i + t) % 3, fresh);
                m(0, 0) = std::complex<double>(i, t);
                m(511, m.cols() - 1) = m(0, 0);
                tavi::recycle_spectrum(std::move(m));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(tavi::recycled_bytes(), kKeptSpectraBytes);
}

// A reused spectrum holds whatever its last owner left in it: the transforms
// must write every value. Each is run once to fill a spectrum with NaN-free
// values, that spectrum is spoiled with NaNs and given back, and the same
// call must then reuse it and give the first call's values bit for bit.
struct Reuse {
    const char* name;
    bool wavelet;
    bool single;
    bool band;
    bool weighted;
    Eigen::Index n;  // samples: the spectrum must be large enough to be kept
};

class SpectrumReuse : public KeptSpectraTest, public ::testing::WithParamInterface<Reuse> {};

template <class Matrix>
void spoil(Matrix& m) {
    m.setConstant(typename Matrix::Scalar(std::numeric_limits<float>::quiet_NaN(), 1.0f));
}

template <class Matrix>
bool same_bits(const Matrix& a, const Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           (a.size() == 0 ||
            std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(a(0, 0))) == 0);
}

TEST_P(SpectrumReuse, WritesEveryValueOfAReusedSpectrum) {
    const Reuse c = GetParam();
    Eigen::VectorXd x(c.n);
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const auto t = static_cast<double>(i);
        x[i] = std::cos(0.2 * t + 2e-5 * t * t) + 0.01 * std::sin(1.7 * t * t);
    }
    const auto run = [&] {
        if (c.wavelet) {
            tavi::WsstOptions options;
            options.single_precision = c.single;
            options.preserve_inverse = c.weighted;
            if (c.band) options.freqrange = std::make_pair(5.0, 450.0);
            tavi::WsstResult r = tavi::wsst(x, 1000.0, tavi::WaveletType::Morlet, 32, 1e-8, options);
            return std::make_pair(std::move(r.spectrum), std::move(r.spectrum_single));
        }
        tavi::FsstOptions options;
        options.single_precision = c.single;
        if (c.band) options.freqrange = std::make_pair(0.0, 400.0);
        tavi::FsstResult r = tavi::fsst(x, 1000.0, tavi::windows::hann(256), 1e-8, options);
        return std::make_pair(std::move(r.spectrum), std::move(r.spectrum_single));
    };
    auto first = run();
    const auto expected = first;
    const bool kept_size = (c.single ? first.second.size() * 8 : first.first.size() * 16) >=
                           static_cast<Eigen::Index>(kKeptSpectrumFloor);
    ASSERT_TRUE(kept_size) << "the case's spectrum is too small to be kept";
    const void* address = c.single ? static_cast<const void*>(first.second.data()) : first.first.data();
    spoil(first.first);
    spoil(first.second);
    tavi::recycle_spectrum(std::move(first.first));
    tavi::recycle_spectrum(std::move(first.second));
    ASSERT_GT(tavi::recycled_bytes(), 0u);
    const auto second = run();
    EXPECT_EQ(c.single ? static_cast<const void*>(second.second.data()) : second.first.data(), address);
    EXPECT_TRUE(same_bits(second.first, expected.first));
    EXPECT_TRUE(same_bits(second.second, expected.second));
}

INSTANTIATE_TEST_SUITE_P(
    Transforms, SpectrumReuse,
    ::testing::Values(Reuse{"fsst", false, false, false, false, 40000},
                      Reuse{"fsst_single", false, true, false, false, 40000},
                      Reuse{"fsst_band", false, false, true, false, 40000},
                      Reuse{"wsst", true, false, false, false, 16500},
                      Reuse{"wsst_single", true, true, false, false, 16500},
                      Reuse{"wsst_band", true, false, true, false, 16500},
                      Reuse{"wsst_weighted", true, false, false, true, 16500}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
