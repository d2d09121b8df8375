#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavi/fftw_manager.hpp"
#include "tavi/fourier.hpp"
#include "tavi/wavelet.hpp"
#include "tavi/windows.hpp"

namespace {

using tavi::FftwBuffer;
using tavi::FftwManager;
using tavi::FftwPlan;
using tavi::FftwPlanner;
using tavi::PlanKind;
using cplx = std::complex<double>;

// Each call refers to the same singleton, so plans left by one test are still cached when the next
// one starts unless something evicted them.
FftwManager& cache() { return FftwManager::instance(); }

// Lengths no other test of this binary asks for, so cache counts are exact.
int fresh_length() {
    // fetch_add returns the value before the addition, so the calls yield 100003, 100010, 100017
    // and so on. The atomic keeps the values distinct even if threads ask at once.
    static std::atomic<int> next{100003};
    return next.fetch_add(7);
}

// The arrays passed to the getter must not become part of the cache key: two fetches of length 12
// with different buffers have to give one plan object, which is then run on each pair of buffers.
TEST(FftwManager, SameLengthSharesOnePlanAcrossArrays) {
    const int n = 12;
    FftwBuffer<double> in1(n), in2(n);
    FftwBuffer<fftw_complex> out1(n / 2 + 1), out2(n / 2 + 1);
    for (int j = 0; j < n; ++j) {
        in1[j] = j;
        in2[j] = j == 3 ? 1.0 : 0.0;
    }
    const FftwPlan a = cache().get_r2c_plan(n, in1.data(), out1.data());
    const FftwPlan b = cache().get_r2c_plan(n, in2.data(), out2.data());
    EXPECT_EQ(a.plan.get(), b.plan.get());
    cache().execute_r2c(n, in1.data(), out1.data());
    cache().execute_r2c(n, in2.data(), out2.data());
    // Each call transformed its own input: sum of 0..11 in bin 0, an impulse at 3 in the other.
    EXPECT_DOUBLE_EQ(out1[0][0], 66.0);
    for (int k = 0; k <= n / 2; ++k) {
        // An impulse at sample 3 transforms to exp(-2*pi*i*3k/12), so k = 1 gives -i and k = 2
        // gives -1. The unit magnitude in each bin makes the absolute tolerance a relative one as
        // well.
        const cplx want = std::polar(1.0, -2 * M_PI * 3 * k / n);
        EXPECT_NEAR(out2[k][0], want.real(), 1e-14);
        EXPECT_NEAR(out2[k][1], want.imag(), 1e-14);
    }
}

// Real-to-complex, complex-to-real and the two signs of the complex transform must not share an
// entry, although all four have the same length.
TEST(FftwManager, KindsAndSignsAreSeparateEntries) {
    const int n = fresh_length();
    FftwBuffer<double> real(n);
    FftwBuffer<fftw_complex> c1(n), c2(n);
    // Other tests may have left plans behind, so the check is on the growth by four and not on the
    // total.
    const std::size_t before = cache().cached_plan_count();
    // The returned handle is a temporary that dies at the end of the statement. The raw pointers
    // stay comparable because the cache itself keeps the four plans alive.
    const void* r2c = cache().get_r2c_plan(n, real.data(), c1.data()).plan.get();
    const void* c2r = cache().get_c2r_plan(n, c1.data(), real.data()).plan.get();
    const void* fwd = cache().get_dft_plan(n, c1.data(), c2.data(), FFTW_FORWARD).plan.get();
    const void* bwd = cache().get_dft_plan(n, c1.data(), c2.data(), FFTW_BACKWARD).plan.get();
    EXPECT_EQ(cache().cached_plan_count(), before + 4);
    std::vector<const void*> plans{r2c, c2r, fwd, bwd};
    // Sorting puts equal pointers side by side, and std::unique returns the end iterator exactly
    // when no neighbours are equal, so the next check passes only for four different plans.
    std::sort(plans.begin(), plans.end());
    EXPECT_EQ(std::unique(plans.begin(), plans.end()), plans.end());
}

// Flags that merely say how hard FFTW should search, or that it may overwrite the input, are
// accepted but must not lead to a second plan for the same length and kind.
TEST(FftwManager, CreateWithRigourFlagsReturnsTheCachedPlan) {
    const int n = 40;
    FftwBuffer<double> in(n);
    FftwBuffer<fftw_complex> out(n / 2 + 1);
    const FftwPlan plain = cache().get_r2c_plan(n, in.data(), out.data());
    // FFTW_MEASURE has the value 0 in FFTW, so it and the plain 0u are the same request. The last
    // value shows that an allowed combination of bits is accepted too.
    for (unsigned flags : {0u, unsigned(FFTW_ESTIMATE), unsigned(FFTW_MEASURE), unsigned(FFTW_PATIENT),
                           unsigned(FFTW_EXHAUSTIVE | FFTW_DESTROY_INPUT)}) {
        EXPECT_EQ(cache().create_r2c_plan(n, in.data(), out.data(), flags).plan.get(), plain.plan.get());
    }
}

// The overloads without arrays and those with arrays must share cache keys, whichever is called
// first. The fresh length ensures that the first fetch is the one that plans.
TEST(FftwManager, PlansWithoutCallerArraysAreTheCachedPlans) {
    const int n = fresh_length();
    FftwBuffer<double> real(n);
    FftwBuffer<fftw_complex> c1(n), c2(n);
    // Made without arrays first, then fetched with arrays: one entry each.
    const FftwPlan r2c = cache().get_r2c_plan(n);
    const FftwPlan c2r = cache().get_c2r_plan(n);
    const FftwPlan bwd = cache().get_dft_plan(n, FFTW_BACKWARD);
    EXPECT_EQ(cache().get_r2c_plan(n, real.data(), c1.data()).plan.get(), r2c.plan.get());
    EXPECT_EQ(cache().get_c2r_plan(n, c1.data(), real.data()).plan.get(), c2r.plan.get());
    EXPECT_EQ(cache().get_dft_plan(n, c1.data(), c2.data(), FFTW_BACKWARD).plan.get(), bwd.plan.get());
    // The sign belongs to the key in the overload without arrays as well, so the forward plan
    // differs from the backward one.
    EXPECT_NE(cache().get_dft_plan(n, FFTW_FORWARD).plan.get(), bwd.plan.get());
    EXPECT_THROW(cache().get_r2c_plan(0), std::invalid_argument);
    // And they run on the caller's aligned arrays.
    for (int j = 0; j < n; ++j) real[j] = 1.0;
    // The plan never saw these buffers when it was made. With an input of ones, bin 0 is the plain
    // sum, which is n.
    FftwManager::execute(r2c, real.data(), c1.data());
    EXPECT_DOUBLE_EQ(c1[0][0], n);
}

// These flags alter what a plan demands of its arrays or whether it can be made at all, so each
// create function must refuse them instead of returning the shared plan.
TEST(FftwManager, CreateRejectsFlagsThatChangeTheTransform) {
    const int n = 40;
    FftwBuffer<double> real(n);
    FftwBuffer<fftw_complex> c1(n), c2(n);
    // The last value joins a permitted flag to a refused one: a single refused bit is enough,
    // whatever else is set.
    for (unsigned flags : {unsigned(FFTW_PRESERVE_INPUT), unsigned(FFTW_UNALIGNED),
                           unsigned(FFTW_WISDOM_ONLY), unsigned(FFTW_ESTIMATE | FFTW_UNALIGNED)}) {
        EXPECT_THROW(cache().create_r2c_plan(n, real.data(), c1.data(), flags), std::invalid_argument);
        EXPECT_THROW(cache().create_c2r_plan(n, c1.data(), real.data(), flags), std::invalid_argument);
        EXPECT_THROW(cache().create_dft_plan(n, c1.data(), c2.data(), FFTW_FORWARD, flags),
                     std::invalid_argument);
    }
}

// Each entry point is given real buffers of four elements, so the length is the one thing wrong
// with the call.
TEST(FftwManager, LengthsBelowOneAreRejectedAndNeverCached) {
    FftwBuffer<double> real(4);
    FftwBuffer<fftw_complex> c1(4), c2(4);
    const std::size_t before = cache().cached_plan_count();
    for (int n : {0, -1, -1000}) {
        EXPECT_THROW(cache().get_r2c_plan(n, real.data(), c1.data()), std::invalid_argument);
        EXPECT_THROW(cache().create_c2r_plan(n, c1.data(), real.data(), 0), std::invalid_argument);
        EXPECT_THROW(cache().execute_r2c(n, real.data(), c1.data()), std::invalid_argument);
        EXPECT_THROW(cache().execute_c2r(n, c1.data(), real.data()), std::invalid_argument);
        EXPECT_THROW(cache().execute_dft(n, c1.data(), c2.data(), FFTW_BACKWARD), std::invalid_argument);
    }
    // An unchanged count shows that a rejected length leaves no empty or half-made entry behind.
    EXPECT_EQ(cache().cached_plan_count(), before);
}

// Running a plan on arguments it was not made for would read or write out of bounds inside FFTW,
// so the mismatch has to surface as an exception before the transform starts.
TEST(FftwManager, ExecuteRejectsNullPlansWrongKindsAndUnalignedArrays) {
    const int n = 16;
    // The spare element lets real.data() + 1 still point at 16 valid doubles, so the call below
    // that uses it can fail for its alignment alone.
    FftwBuffer<double> real(n + 1);
    FftwBuffer<fftw_complex> c1(n), c2(n);
    EXPECT_THROW(FftwManager::execute(FftwPlan{}, real.data(), c1.data()), std::invalid_argument);
    EXPECT_THROW(FftwManager::execute(FftwPlan{}, c1.data(), c2.data()), std::invalid_argument);
    const FftwPlan r2c = cache().get_r2c_plan(n, real.data(), c1.data());
    // The overload is picked by the argument types: complex to real here, complex to complex on
    // the next line. Both meet a plan of the real-to-complex kind and must notice it.
    EXPECT_THROW(FftwManager::execute(r2c, c1.data(), real.data()), std::invalid_argument);
    EXPECT_THROW(FftwManager::execute(r2c, c1.data(), c2.data()), std::invalid_argument);
    // One double further on is 8 bytes past the buffer's aligned start, which the plan does not
    // accept.
    EXPECT_THROW(FftwManager::execute(r2c, real.data() + 1, c1.data()), std::invalid_argument);
    // Input and output are the same array here. Plans are for separate arrays, so an in-place call
    // is refused.
    EXPECT_THROW(cache().execute_dft(n, c1.data(), c1.data(), FFTW_FORWARD), std::invalid_argument);
}

// FFTW's basic interface takes lengths as int. The largest one, 2147483647, passes and the next
// value throws length_error, while lengths below one throw invalid_argument, so callers can tell
// the two cases apart.
TEST(FftwManager, CheckedLengthConversion) {
    EXPECT_EQ(tavi::to_fft_length(1), 1);
    EXPECT_EQ(tavi::to_fft_length(2147483647LL), 2147483647);
    EXPECT_THROW(tavi::to_fft_length(2147483648LL), std::length_error);
    EXPECT_THROW(tavi::to_fft_length(0), std::invalid_argument);
    EXPECT_THROW(tavi::to_fft_length(-5), std::invalid_argument);
}

// The parameter is the transform length n.
class FftwRoundTrip : public ::testing::TestWithParam<int> {};

// FFTW does not normalise, so going forward and back multiplies the signal by n. The half spectrum
// holds n / 2 + 1 bins: 4 for n = 7, 33 for n = 64, and 1 for n = 1.
TEST_P(FftwRoundTrip, RealForwardThenBackwardScalesByN) {
    const int n = GetParam();
    FftwBuffer<double> x(n), y(n);
    FftwBuffer<fftw_complex> spectrum(n / 2 + 1);
    for (int j = 0; j < n; ++j) x[j] = std::sin(0.37 * j * j + 1.0);
    cache().execute_r2c(n, x.data(), spectrum.data());
    cache().execute_c2r(n, spectrum.data(), y.data());
    // The output is n times the input, so the tolerance grows with n to stay at about 1e-12 of the
    // signal's scale.
    for (int j = 0; j < n; ++j) EXPECT_NEAR(y[j], n * x[j], 1e-12 * n) << j;
}

// The same scaling by n for the complex transforms, where the two directions use two separate
// plans and each stage writes to a buffer of its own.
TEST_P(FftwRoundTrip, ComplexForwardThenBackwardScalesByN) {
    const int n = GetParam();
    FftwBuffer<fftw_complex> x(n), X(n), y(n);
    for (int j = 0; j < n; ++j) {
        x[j][0] = std::cos(0.3 * j);
        x[j][1] = std::sin(1.7 * j * j);
    }
    cache().execute_dft(n, x.data(), X.data(), FFTW_FORWARD);
    cache().execute_dft(n, X.data(), y.data(), FFTW_BACKWARD);
    for (int j = 0; j < n; ++j) {
        EXPECT_NEAR(y[j][0], n * x[j][0], 1e-12 * n);
        EXPECT_NEAR(y[j][1], n * x[j][1], 1e-12 * n);
    }
}

TEST_P(FftwRoundTrip, SinglePrecisionForwardThenBackwardScalesByN) {
    const int n = GetParam();
    FftwBuffer<float> x(n), y(n);
    FftwBuffer<fftwf_complex> X(n / 2 + 1), z(n), Z(n), w(n);
    for (int j = 0; j < n; ++j) {
        x[j] = static_cast<float>(std::sin(0.37 * j * j + 1.0));
        z[j][0] = static_cast<float>(std::cos(0.3 * j));
        z[j][1] = static_cast<float>(std::sin(1.7 * j * j));
    }
    FftwManager::execute(cache().get_r2c_plan_single(n), x.data(), X.data());
    FftwManager::execute(cache().get_c2r_plan_single(n), X.data(), y.data());
    // Dividing by n first brings the values back to unit size. At n = 1000 the raw outputs reach
    // about 1000, where neighbouring floats lie some 6e-5 apart, more than the tolerance itself.
    for (int j = 0; j < n; ++j) EXPECT_NEAR(y[j] / n, x[j], 1e-5f) << j;
    FftwManager::execute(cache().get_dft_plan_single(n, FFTW_FORWARD), z.data(), Z.data());
    FftwManager::execute(cache().get_dft_plan_single(n, FFTW_BACKWARD), Z.data(), w.data());
    for (int j = 0; j < n; ++j) {
        EXPECT_NEAR(w[j][0] / n, z[j][0], 1e-5f) << j;
        EXPECT_NEAR(w[j][1] / n, z[j][1], 1e-5f) << j;
    }
}

// The list covers the degenerate lengths 1 and 2, odd and even lengths, a power of two and primes
// such as 127, since FFTW uses different algorithms for them.
INSTANTIATE_TEST_SUITE_P(Lengths, FftwRoundTrip, ::testing::Values(1, 2, 3, 7, 64, 100, 127, 1000));

// Precision is part of the key: one length gives one double plan and one float plan, and repeated
// float requests share theirs.
TEST(FftwManager, SinglePrecisionPlansAreTheirOwnSharedEntries) {
    const int n = fresh_length();
    const std::size_t count = cache().cached_plan_count();
    const FftwPlan wide = cache().get_r2c_plan(n);
    const tavi::FftwPlanSingle a = cache().get_r2c_plan_single(n);
    const tavi::FftwPlanSingle b = cache().get_r2c_plan_single(n);
    EXPECT_EQ(a.plan.get(), b.plan.get());
    EXPECT_NE(static_cast<const void*>(a.plan.get()), static_cast<const void*>(wide.plan.get()));
    // Three fetches add two entries, because the second float request finds the first one's plan.
    EXPECT_EQ(cache().cached_plan_count(), count + 2);
    EXPECT_NE(cache().get_dft_plan_single(n, FFTW_FORWARD).plan.get(),
              cache().get_dft_plan_single(n, FFTW_BACKWARD).plan.get());
    // The estimate is expected to be a fixed 4096 bytes plus a part that depends on the length.
    // The fixed part is taken off both sides, since only the rest halves in single precision.
    EXPECT_EQ(FftwManager::plan_bytes(n, PlanKind::RealToComplex, true) - 4096,
              (FftwManager::plan_bytes(n, PlanKind::RealToComplex) - 4096) / 2);
    // Plans of another kind or none are refused, as for double precision.
    FftwBuffer<float> x(n);
    // The buffers need no contents, as the three calls below must throw before reading them.
    FftwBuffer<fftwf_complex> X(n), Y(n);
    EXPECT_THROW(FftwManager::execute(cache().get_c2r_plan_single(n), x.data(), X.data()), std::invalid_argument);
    EXPECT_THROW(FftwManager::execute(a, X.data(), Y.data()), std::invalid_argument);
    EXPECT_THROW(FftwManager::execute(tavi::FftwPlanSingle{}, x.data(), X.data()), std::invalid_argument);
}


// The number of samples of x(j) = offset + j % period that the cache's r2c and
// c2r plans of length n do not bring back (times n) to within `tolerance`.
int round_trip_failures(int n, int offset, int period, double tolerance) {
    FftwBuffer<double> x(n), y(n);
    FftwBuffer<fftw_complex> X(n / 2 + 1);
    for (int j = 0; j < n; ++j) x[j] = offset + j % period;
    cache().execute_r2c(n, x.data(), X.data());
    cache().execute_c2r(n, X.data(), y.data());
    int failures = 0;
    for (int j = 0; j < n; ++j) failures += std::abs(y[j] - n * x[j]) > tolerance ? 1 : 0;
    return failures;
}

TEST(FftwManager, ManyThreadsAtOnceMakeOnePlanPerLengthAndKind) {
    const int lengths[] = {fresh_length(), fresh_length(), fresh_length()};
    const std::size_t before = cache().cached_plan_count();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                const int n = lengths[(t + round) % 3];
                failures.fetch_add(round_trip_failures(n, t, n, 1e-8 * n * (t + n)));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(cache().cached_plan_count(), before + 6);
}

// Cleanup empties the cache but must not destroy a plan that a caller still holds, and a later
// request for that length has to make a new one.
TEST(FftwManager, CleanupKeepsHeldPlansValidAndPlansAnew) {
    const int n = 24;
    FftwBuffer<double> x(n);
    FftwBuffer<fftw_complex> X(n / 2 + 1);
    for (int j = 0; j < n; ++j) x[j] = 1.0;
    const FftwPlan held = cache().get_r2c_plan(n, x.data(), X.data());
    cache().cleanup();
    EXPECT_EQ(cache().cached_plan_count(), 0u);
    // live_plan_count also covers plans that have left the cache, so it still sees the held one
    // while the cached count is zero.
    EXPECT_GE(FftwManager::live_plan_count(), 1u);
    // The held plan still runs: fftw_cleanup was not called under it.
    FftwManager::execute(held, x.data(), X.data());
    EXPECT_DOUBLE_EQ(X[0][0], n);
    const FftwPlan again = cache().get_r2c_plan(n, x.data(), X.data());
    // Both handles are alive at this point, so the two plans cannot share an address and different
    // pointers really mean a second plan.
    EXPECT_NE(again.plan.get(), held.plan.get());
    EXPECT_EQ(cache().cached_plan_count(), 1u);
}

// The live count spans the whole process, so zero is reached only if no handle survives anywhere,
// including handles from earlier tests.
TEST(FftwManager, CleanupWithNoHolderReleasesEverything) {
    {
        FftwBuffer<double> x(10);
        FftwBuffer<fftw_complex> X(6);
        cache().execute_r2c(10, x.data(), X.data());
    }
    cache().cleanup();
    EXPECT_EQ(cache().cached_plan_count(), 0u);
    EXPECT_EQ(FftwManager::live_plan_count(), 0u);
}

// Restores the cache's planner and limit when a test that changes them ends.
class CacheSettings {
public:
    CacheSettings() : planner_(cache().planner()), limit_(cache().cache_limit()) {}
    // Restoring in the destructor also covers a test that returns early from a failed assertion.
    ~CacheSettings() {
        cache().set_planner(planner_);
        cache().set_cache_limit(limit_);
    }

private:
    FftwPlanner planner_;
    std::size_t limit_;
};

// plans_made is a running total of plans created, so it exposes repeated planning that the cached
// count would hide. The overload without arrays must hit the same entry.
TEST(FftwPlanCache, RepeatedLengthsPlanOnce) {
    const int n = fresh_length();
    const std::size_t made = FftwManager::plans_made();
    FftwBuffer<double> x(n);
    FftwBuffer<fftw_complex> X(n / 2 + 1);
    cache().execute_r2c(n, x.data(), X.data());
    EXPECT_EQ(FftwManager::plans_made(), made + 1);
    cache().execute_r2c(n, x.data(), X.data());
    (void)cache().get_r2c_plan(n);
    EXPECT_EQ(FftwManager::plans_made(), made + 1);
}

TEST(FftwPlanCache, EvictsLeastRecentlyUsedUnheldPlansPastTheLimit) {
    // Declared first and therefore destroyed last, after the plan handles in this test have been
    // released.
    CacheSettings restore;
    cache().set_planner(FftwPlanner::Estimate);
    const int n = 20000;
    const std::size_t one = FftwManager::plan_bytes(n, PlanKind::BackwardDft);
    // The extra half plan absorbs the slight growth of the estimate from length 20000 to 20011, so
    // three plans fit and a fourth does not.
    cache().set_cache_limit(3 * one + one / 2);  // room for three plans of about n
    const FftwPlan held = cache().get_dft_plan(n, FFTW_BACKWARD);
    // Only the raw pointer is kept, so nothing but recent use protects this plan, whereas the one
    // for n is protected by its handle.
    const void* kept_raw = cache().get_dft_plan(n + 1, FFTW_BACKWARD).plan.get();
    // At k = 3 the fourth plan exceeds the limit. The plan for n is the oldest but held, and n + 1
    // was used after n + 2, so n + 2 goes. Each later round drops the previous round's plan in the
    // same way.
    for (int k = 2; k < 12; ++k) {
        (void)cache().get_dft_plan(n + k, FFTW_BACKWARD);
        (void)cache().get_dft_plan(n + 1, FFTW_BACKWARD);  // the most recently used stays
        EXPECT_LE(cache().cached_bytes(), cache().cache_limit()) << k;
    }
    // What remains are the held n, the constantly used n + 1 and the newest, n + 11.
    EXPECT_EQ(cache().cached_plan_count(), 3u);
    const std::size_t made = FftwManager::plans_made();
    EXPECT_EQ(cache().get_dft_plan(n, FFTW_BACKWARD).plan.get(), held.plan.get());
    EXPECT_EQ(cache().get_dft_plan(n + 1, FFTW_BACKWARD).plan.get(), kept_raw);
    EXPECT_EQ(cache().get_dft_plan(n + 11, FFTW_BACKWARD).plan.get() != nullptr, true);
    EXPECT_EQ(FftwManager::plans_made(), made);
    (void)cache().get_dft_plan(n + 2, FFTW_BACKWARD);  // evicted long ago: planned again
    EXPECT_EQ(FftwManager::plans_made(), made + 1);

    // A limit of zero keeps only what callers hold, and the held plan still runs.
    cache().set_cache_limit(0);
    EXPECT_EQ(cache().cached_plan_count(), 1u);
    FftwBuffer<fftw_complex> in(n), out(n);
    // Each sample is 1 + i, so bin 0 sums to n + n*i.
    for (int j = 0; j < n; ++j) in[j][0] = in[j][1] = 1.0;
    FftwManager::execute(held, in.data(), out.data());
    EXPECT_DOUBLE_EQ(out[0][0], n);
    EXPECT_DOUBLE_EQ(out[0][1], n);
}

TEST(FftwPlanCache, PlanMemoryEstimateGrowsWithLengthAndKind) {
    EXPECT_LT(FftwManager::plan_bytes(256, PlanKind::RealToComplex),
              FftwManager::plan_bytes(65536, PlanKind::RealToComplex));
    EXPECT_EQ(FftwManager::plan_bytes(4096, PlanKind::RealToComplex),
              FftwManager::plan_bytes(4096, PlanKind::ComplexToReal));
    EXPECT_LT(FftwManager::plan_bytes(4096, PlanKind::ComplexToReal),
              FftwManager::plan_bytes(4096, PlanKind::ForwardDft));
    // About a million samples: tens of megabytes, as measured.
    EXPECT_GT(FftwManager::plan_bytes(1000000, PlanKind::BackwardDft), std::size_t{16} << 20);
    // The bounds are 16 MiB and 64 MiB, which for a million samples means roughly 17 to 67 bytes
    // per sample.
    EXPECT_LT(FftwManager::plan_bytes(1000000, PlanKind::BackwardDft), std::size_t{64} << 20);
}

TEST(FftwPlanCache, EvictionAndCleanupCoverSinglePrecisionPlans) {
    CacheSettings restore;
    cache().set_planner(FftwPlanner::Estimate);
    const int n = 30000;
    const std::size_t one = FftwManager::plan_bytes(n, PlanKind::BackwardDft, true);
    // Room for two plans and a half: the held plan for n takes one place and each new length
    // pushes out the one before it, which leaves n and n + 5.
    cache().set_cache_limit(2 * one + one / 2);
    const tavi::FftwPlanSingle held = cache().get_dft_plan_single(n, FFTW_BACKWARD);
    for (int k = 1; k < 6; ++k) {
        (void)cache().get_dft_plan_single(n + k, FFTW_BACKWARD);
        EXPECT_LE(cache().cached_bytes(), cache().cache_limit()) << k;
    }
    EXPECT_EQ(cache().cached_plan_count(), 2u);
    EXPECT_EQ(cache().get_dft_plan_single(n, FFTW_BACKWARD).plan.get(), held.plan.get());
    cache().cleanup();
    EXPECT_EQ(cache().cached_plan_count(), 0u);
    FftwBuffer<fftwf_complex> in(n), out(n);
    for (int j = 0; j < n; ++j) in[j][0] = in[j][1] = 1.0f;
    FftwManager::execute(held, in.data(), out.data());  // the held plan still runs
    EXPECT_FLOAT_EQ(out[0][0], static_cast<float>(n));
}

// The same transforms through estimated and through measured plans: they may
// differ only by rounding.
struct PlannedTransforms {
    // The real transform gives n / 2 + 1 bins and the complex ones give n. The c2r values come
    // from the unscaled round trip, so they are about n times the input.
    std::vector<cplx> r2c, dft_forward, dft_backward;
    std::vector<double> c2r;
};

PlannedTransforms transforms_with(FftwPlanner planner, int n) {
    cache().set_planner(planner);  // drops the cached plans
    // A long length's measured plans come from the background planner.
    (void)cache().get_r2c_plan(n);
    (void)cache().get_c2r_plan(n);
    (void)cache().get_dft_plan(n, FFTW_FORWARD);
    (void)cache().get_dft_plan(n, FFTW_BACKWARD);
    cache().finish_background_plans();
    FftwBuffer<double> x(n), y(n);
    FftwBuffer<fftw_complex> X(n / 2 + 1), z(n), Z(n);
    for (int j = 0; j < n; ++j) {
        x[j] = std::sin(0.37 * j * j + 1.0);
        z[j][0] = std::cos(0.3 * j);
        z[j][1] = std::sin(1.7 * j * j);
    }
    PlannedTransforms t;
    cache().execute_r2c(n, x.data(), X.data());
    for (int k = 0; k <= n / 2; ++k) t.r2c.emplace_back(X[k][0], X[k][1]);
    cache().execute_c2r(n, X.data(), y.data());
    t.c2r.assign(y.data(), y.data() + n);
    cache().execute_dft(n, z.data(), Z.data(), FFTW_FORWARD);
    for (int k = 0; k < n; ++k) t.dft_forward.emplace_back(Z[k][0], Z[k][1]);
    cache().execute_dft(n, z.data(), Z.data(), FFTW_BACKWARD);
    for (int k = 0; k < n; ++k) t.dft_backward.emplace_back(Z[k][0], Z[k][1]);
    return t;
}

// Largest elementwise difference divided by the largest magnitude in a: {1, 2} against {1, 2.5}
// gives 0.5 / 2 = 0.25. It needs b at least as long as a, and a non-zero entry in a, as otherwise
// the result is NaN and the comparisons fail.
template <class V>
double relative_difference(const V& a, const V& b) {
    double diff = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = std::max(diff, std::abs(a[i] - b[i]));
        norm = std::max(norm, std::abs(a[i]));
    }
    return diff / norm;
}

class PlannersAgree : public ::testing::TestWithParam<int> {};

// Different planners may pick different algorithms for one length, so the results are compared to
// a relative 1e-13 and not bit for bit.
TEST_P(PlannersAgree, MeasuredPlansDifferFromEstimatedOnesOnlyByRounding) {
    CacheSettings restore;
    const int n = GetParam();
    const PlannedTransforms cheap = transforms_with(FftwPlanner::Estimate, n);
    const PlannedTransforms measured = transforms_with(FftwPlanner::Measure, n);
    EXPECT_LE(relative_difference(cheap.r2c, measured.r2c), 1e-13);
    EXPECT_LE(relative_difference(cheap.c2r, measured.c2r), 1e-13);
    EXPECT_LE(relative_difference(cheap.dft_forward, measured.dft_forward), 1e-13);
    EXPECT_LE(relative_difference(cheap.dft_backward, measured.dft_backward), 1e-13);
}

// Powers of two, a length of small primes, and primes (FFTW's slowest case).
INSTANTIATE_TEST_SUITE_P(Lengths, PlannersAgree, ::testing::Values(256, 1000, 4096, 4099, 65536));

TEST(FftwPlanCache, TransformsUnderBothPlannersAgreeToRounding) {
    CacheSettings restore;
    const int n = 3001;
    Eigen::VectorXd x(n);
    for (int j = 0; j < n; ++j) x[j] = std::sin(0.02 * j + 1e-5 * j * j) + 0.3 * std::cos(0.7 * j);
    const Eigen::VectorXd window = tavi::windows::hann(256);
    auto both = [&] {
        const auto fourier = tavi::fsst(x, 1000.0, window, 0.0);
        const auto wavelet = tavi::wsst(x, 1000.0, tavi::WaveletType::Morlet, 8, 0.0);
        return std::make_pair(fourier.spectrum, wavelet.spectrum);
    };
    cache().set_planner(FftwPlanner::Estimate);
    const auto cheap = both();
    cache().set_planner(FftwPlanner::Measure);
    (void)both();  // wsst's length is measured in the background
    cache().finish_background_plans();
    const auto measured = both();
    EXPECT_LE((cheap.first - measured.first).cwiseAbs().maxCoeff(), 1e-13 * cheap.first.cwiseAbs().maxCoeff());
    EXPECT_LE((cheap.second - measured.second).cwiseAbs().maxCoeff(),
              1e-13 * cheap.second.cwiseAbs().maxCoeff());
}

// Whether the forked child ended within `seconds` (its status in `status`);
// a child still running then is killed.
bool finished_within(pid_t child, double seconds, int& status) {
    for (int wait = 0; wait < static_cast<int>(seconds * 100); ++wait) {
        if (waitpid(child, &status, WNOHANG) != 0) return true;
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

TEST(FftwPlanCache, ChildOfAForkDuringPlanningDoesNotInheritTheLock) {
    // A second thread plans new lengths without pause while this one forks:
    // a child that inherited the cache's lock held would block on its first
    // transform. Each child must finish within the deadline. The child's
    // arrays and plan are made (and the plan held) before the forks, so that
    // the child takes the cache's lock and allocates nothing: an allocator
    // whose lock the planning thread held at the fork (the sanitizers' is
    // one) would block it for a reason of its own.
    FftwBuffer<double> x(30);
    FftwBuffer<fftw_complex> X(16);
    for (int j = 0; j < 30; ++j) x[j] = 1.0;
    const auto held = cache().get_r2c_plan(30, x.data(), X.data());
    std::atomic<bool> stop{false};
    std::thread planner([&] {
        int n = 70001;
        while (!stop.load()) {
            (void)cache().get_dft_plan(n, FFTW_FORWARD);
            n += 2;
        }
    });
    int stuck = 0;
    for (int round = 0; round < 8; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            cache().execute_r2c(30, x.data(), X.data());
            _exit(X[0][0] == 30.0 ? 0 : 1);
        }
        int status = 0;
        if (!finished_within(child, 10.0, status)) {
            ++stuck;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
    stop.store(true);
    planner.join();
    EXPECT_EQ(stuck, 0);
}

// ------------------------------------------------- the background planner

// The transform of a fixed input through `plan` (a complex DFT of length n).
std::vector<cplx> dft_through(const FftwPlan& plan, int n) {
    FftwBuffer<fftw_complex> z(static_cast<std::size_t>(n)), Z(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        z[j][0] = std::cos(0.3 * j);
        z[j][1] = std::sin(1.7 * j * j);
    }
    FftwManager::execute(plan, z.data(), Z.data());
    std::vector<cplx> out;
    for (int k = 0; k < n; ++k) out.emplace_back(Z[k][0], Z[k][1]);
    return out;
}

TEST(FftwPlanCache, ALongLengthRunsTheEstimateAtOnceAndItsMeasuredPlanLater) {
    CacheSettings restore;
    cache().set_planner(FftwPlanner::Measure);
    cache().set_disk_wisdom(false);
    const int n = 3 * 4099;  // beyond what is measured within a call
    const std::size_t made = FftwManager::plans_made();
    const FftwPlan first = cache().get_dft_plan(n, FFTW_FORWARD);
    EXPECT_EQ(FftwManager::plans_made(), made + 1);
    cache().finish_background_plans();
    const FftwPlan later = cache().get_dft_plan(n, FFTW_FORWARD);
    EXPECT_EQ(FftwManager::plans_made(), made + 2);  // the measured plan replaced the estimate
    EXPECT_NE(later.plan.get(), first.plan.get());
    EXPECT_EQ(cache().get_dft_plan(n, FFTW_FORWARD).plan.get(), later.plan.get());  // and stays
    EXPECT_EQ(cache().cached_plan_count(), 1u);
    // The estimate still runs for its holder; the two agree to rounding.
    EXPECT_LE(relative_difference(dft_through(first, n), dft_through(later, n)), 1e-13);
}

std::string plan_text(const FftwPlan& plan) {
    char* text = fftw_sprint_plan(plan.plan.get());
    std::string result(text != nullptr ? text : "");
    std::free(text);
    return result;
}

// The patient planner measures a long length's plan first and searches it
// with FFTW_PATIENT on a second turn. FFTW_PATIENT cut short by its time limit
// returns its estimate's plan (65536 points: 0.33 ms a transform, against
// 0.16 ms measured), so a search cut short must keep the measured plan.
TEST(FftwPlanCache, APatientSearchCutShortKeepsTheMeasuredPlan) {
    CacheSettings restore;
    struct RestoreLimit {
        ~RestoreLimit() { cache().set_patient_time_limit(60.0); }
    } restore_limit;
    cache().set_disk_wisdom(false);
    cache().set_planner(FftwPlanner::Patient);
    cache().set_patient_time_limit(0.05);  // FFTW_PATIENT needs 14 s here, FFTW_MEASURE 1 s
    const int n = 65536;
    const std::size_t made = FftwManager::plans_made();
    const FftwPlan estimate = cache().get_dft_plan(n, FFTW_BACKWARD);
    cache().finish_background_plans();
    const FftwPlan searched = cache().get_dft_plan(n, FFTW_BACKWARD);
    EXPECT_EQ(FftwManager::plans_made(), made + 3);  // the estimate, then one plan a turn
    EXPECT_NE(plan_text(searched), plan_text(estimate));
    EXPECT_LE(relative_difference(dft_through(estimate, n), dft_through(searched, n)), 1e-13);
    EXPECT_THROW(cache().set_patient_time_limit(0.0), std::invalid_argument);
}

// A plan measured within a call may be contested by a rival that FFTW
// describes otherwise; the winner of the caller's timings goes first in the
// wisdom, which a plan made afresh then follows. A plan taken from the
// wisdom holds no contest.
class PlanContest : public ::testing::TestWithParam<bool> {};

TEST_P(PlanContest, TheFasterPlanGoesIntoTheWisdom) {
    const bool rival_wins = GetParam();
    CacheSettings restore;
    struct RestoreLimit {
        ~RestoreLimit() { cache().set_time_limit(0.15); }
    } restore_limit;
    // A measurement cut short by the time limit (a loaded machine) leaves no
    // wisdom of its plan, and this test follows the wisdom.
    cache().set_time_limit(10.0);
    cache().set_disk_wisdom(false);
    const int n = 256;  // FFTW_MEASURE draws one of two near-equal plans here
    std::string plan_description;
    std::string rival_description;
    {
        FftwPlan plan;
        FftwPlan rival;
        // (each contest draws its rival from a few measurements)
        for (int contest = 0; contest < 8 && !rival.plan; ++contest) {
            cache().set_planner(FftwPlanner::Estimate);  // forgets the wisdom
            cache().set_planner(FftwPlanner::Measure);
            plan = cache().get_r2c_plan(n);
            rival = cache().r2c_rival(n);
        }
        if (!rival.plan) GTEST_SKIP() << "FFTW measured one plan only, 32 times";
        EXPECT_EQ(cache().r2c_rival(n).plan.get(), rival.plan.get());  // drawn once
        plan_description = plan_text(plan);
        rival_description = plan_text(rival);
        EXPECT_NE(plan_description, rival_description);
        FftwBuffer<double> x(n);
        FftwBuffer<fftw_complex> a(n / 2 + 1), b(n / 2 + 1);
        for (int j = 0; j < n; ++j) x[j] = std::sin(0.37 * j * j + 1.0);
        FftwManager::execute(plan, x.data(), a.data());
        FftwManager::execute(rival, x.data(), b.data());
        double diff = 0.0, norm = 0.0;
        for (int k = 0; k <= n / 2; ++k) {
            diff = std::max(diff, std::abs(cplx(a[k][0], a[k][1]) - cplx(b[k][0], b[k][1])));
            norm = std::max(norm, std::abs(cplx(a[k][0], a[k][1])));
        }
        EXPECT_LE(diff, 1e-13 * norm);
        // Reports short of the contest's runs settle nothing.
        cache().report_rival_times(rival, 1.0, rival_wins ? 0.5 : 2.0, FftwManager::kContestRuns / 2);
        EXPECT_EQ(cache().r2c_rival(n).plan.get(), rival.plan.get());
        cache().report_rival_times(rival, 1.0, rival_wins ? 0.5 : 2.0, FftwManager::kContestRuns / 2);
        EXPECT_FALSE(cache().r2c_rival(n).plan);  // settled
        EXPECT_EQ(cache().get_r2c_plan(n).plan.get(), plan.plan.get());  // the process keeps its plan
    }
    cache().set_cache_limit(0);  // the plan evicted: the next is made from the wisdom
    cache().set_cache_limit(std::size_t{64} << 20);
    const FftwPlan again = cache().get_r2c_plan(n);
    EXPECT_EQ(plan_text(again), rival_wins ? rival_description : plan_description);
    EXPECT_FALSE(cache().r2c_rival(n).plan);
}

INSTANTIATE_TEST_SUITE_P(RivalWins, PlanContest, ::testing::Bool());

TEST(FftwPlanCache, AShortLengthIsMeasuredWithinTheCall) {
    CacheSettings restore;
    cache().set_planner(FftwPlanner::Measure);
    cache().set_disk_wisdom(false);
    const std::size_t made = FftwManager::plans_made();
    const FftwPlan plan = cache().get_dft_plan(1999, FFTW_FORWARD);
    cache().finish_background_plans();
    EXPECT_EQ(cache().get_dft_plan(1999, FFTW_FORWARD).plan.get(), plan.plan.get());
    EXPECT_EQ(FftwManager::plans_made(), made + 1);
}

TEST(FftwPlanCache, APlanLetGoWhileTheBackgroundPlansIsDestroyedAfterwards) {
    CacheSettings restore;
    cache().set_planner(FftwPlanner::Measure);
    cache().set_disk_wisdom(false);
    FftwPlan held = cache().get_dft_plan(1999, FFTW_FORWARD);
    cache().cleanup();  // held now has no other owner
    EXPECT_EQ(FftwManager::live_plan_count(), 1u);
    const FftwPlan estimate = cache().get_dft_plan(65536, FFTW_BACKWARD);  // the background measures it
    held = FftwPlan{};  // most likely while the background planner holds FFTW
    cache().finish_background_plans();
    // The measured plan (cached) and the estimate (held here) are all that live.
    EXPECT_EQ(FftwManager::live_plan_count(), 2u);
    EXPECT_EQ(cache().cached_plan_count(), 1u);
    EXPECT_LE(relative_difference(dft_through(estimate, 65536),
                                  dft_through(cache().get_dft_plan(65536, FFTW_BACKWARD), 65536)),
              1e-13);
}

TEST(FftwPlanCache, ThreadsRunPlansWhileTheBackgroundReplacesThemAndTheCacheIsCleared) {
    // Run under the sanitizers: a plan destroyed while a thread runs it, or
    // one lost or destroyed twice between the graveyard and the cache, would
    // show there; a lock taken in the wrong order would hang the test.
    CacheSettings restore;
    cache().set_planner(FftwPlanner::Measure);
    cache().set_disk_wisdom(false);
    const int lengths[] = {3 * 4127, 5 * 2053, 4 * 3079};
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                const int n = lengths[(t + round) % 3];
                failures.fetch_add(round_trip_failures(n, t, 7, 1e-9 * n * (t + 7)));
            }
        });
    }
    std::thread clearing([&] {
        while (!stop.load()) {
            cache().cleanup();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    for (auto& th : threads) th.join();
    stop.store(true);
    clearing.join();
    cache().finish_background_plans();
    EXPECT_EQ(failures.load(), 0);
    cache().cleanup();
    EXPECT_EQ(FftwManager::live_plan_count(), 0u);  // nothing lost in the graveyard
}

TEST(FftwPlanCache, AChildForkedWhileTheBackgroundPlansPlansInTheBackgroundItself) {
#if defined(__SANITIZE_ADDRESS__)
    // The child allocates (its own planner thread, FFTW's plans): the
    // sanitizer's allocator, unlike the C library's, may be left locked in a
    // child forked while another thread allocated.
    GTEST_SKIP() << "allocates in a forked child, which the sanitizer's allocator does not support";
#endif
    CacheSettings restore;
    cache().set_planner(FftwPlanner::Measure);
    cache().set_disk_wisdom(false);
    (void)cache().get_dft_plan(65536, FFTW_FORWARD);  // the parent's background planner starts
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int n = 3 * 4111;
        const FftwPlan first = cache().get_dft_plan(n, FFTW_FORWARD);
        cache().finish_background_plans();  // the child's own planner, not the parent's
        const FftwPlan later = cache().get_dft_plan(n, FFTW_FORWARD);
        _exit(first.plan && later.plan && later.plan.get() != first.plan.get() ? 0 : 1);
    }
    int status = 0;
    if (!finished_within(child, 30.0, status)) FAIL() << "the child did not finish within 30 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    cache().finish_background_plans();
}

}  // namespace
