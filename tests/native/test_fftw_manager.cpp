#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tavi/fftw_manager.hpp"

namespace {

using tavi::FftwBuffer;
using tavi::FftwManager;
using tavi::FftwPlan;
using cplx = std::complex<double>;

FftwManager& cache() { return FftwManager::instance(); }

// Lengths no other test of this binary asks for, so cache counts are exact.
int fresh_length() {
    static std::atomic<int> next{100003};
    return next.fetch_add(7);
}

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
        const cplx want = std::polar(1.0, -2 * M_PI * 3 * k / n);
        EXPECT_NEAR(out2[k][0], want.real(), 1e-14);
        EXPECT_NEAR(out2[k][1], want.imag(), 1e-14);
    }
}

TEST(FftwManager, KindsAndSignsAreSeparateEntries) {
    const int n = fresh_length();
    FftwBuffer<double> real(n);
    FftwBuffer<fftw_complex> c1(n), c2(n);
    const std::size_t before = cache().cached_plan_count();
    const void* r2c = cache().get_r2c_plan(n, real.data(), c1.data()).plan.get();
    const void* c2r = cache().get_c2r_plan(n, c1.data(), real.data()).plan.get();
    const void* fwd = cache().get_dft_plan(n, c1.data(), c2.data(), FFTW_FORWARD).plan.get();
    const void* bwd = cache().get_dft_plan(n, c1.data(), c2.data(), FFTW_BACKWARD).plan.get();
    EXPECT_EQ(cache().cached_plan_count(), before + 4);
    std::vector<const void*> plans{r2c, c2r, fwd, bwd};
    std::sort(plans.begin(), plans.end());
    EXPECT_EQ(std::unique(plans.begin(), plans.end()), plans.end());
}

TEST(FftwManager, CreateWithRigourFlagsReturnsTheCachedPlan) {
    const int n = 40;
    FftwBuffer<double> in(n);
    FftwBuffer<fftw_complex> out(n / 2 + 1);
    const FftwPlan plain = cache().get_r2c_plan(n, in.data(), out.data());
    for (unsigned flags : {0u, unsigned(FFTW_ESTIMATE), unsigned(FFTW_MEASURE), unsigned(FFTW_PATIENT),
                           unsigned(FFTW_EXHAUSTIVE | FFTW_DESTROY_INPUT)}) {
        EXPECT_EQ(cache().create_r2c_plan(n, in.data(), out.data(), flags).plan.get(), plain.plan.get());
    }
}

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
    EXPECT_NE(cache().get_dft_plan(n, FFTW_FORWARD).plan.get(), bwd.plan.get());
    EXPECT_THROW(cache().get_r2c_plan(0), std::invalid_argument);
    // And they run on the caller's aligned arrays.
    for (int j = 0; j < n; ++j) real[j] = 1.0;
    FftwManager::execute(r2c, real.data(), c1.data());
    EXPECT_DOUBLE_EQ(c1[0][0], n);
}

TEST(FftwManager, CreateRejectsFlagsThatChangeTheTransform) {
    const int n = 40;
    FftwBuffer<double> real(n);
    FftwBuffer<fftw_complex> c1(n), c2(n);
    for (unsigned flags : {unsigned(FFTW_PRESERVE_INPUT), unsigned(FFTW_UNALIGNED),
                           unsigned(FFTW_WISDOM_ONLY), unsigned(FFTW_ESTIMATE | FFTW_UNALIGNED)}) {
        EXPECT_THROW(cache().create_r2c_plan(n, real.data(), c1.data(), flags), std::invalid_argument);
        EXPECT_THROW(cache().create_c2r_plan(n, c1.data(), real.data(), flags), std::invalid_argument);
        EXPECT_THROW(cache().create_dft_plan(n, c1.data(), c2.data(), FFTW_FORWARD, flags),
                     std::invalid_argument);
    }
}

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
    EXPECT_EQ(cache().cached_plan_count(), before);
}

TEST(FftwManager, ExecuteRejectsNullPlansWrongKindsAndUnalignedArrays) {
    const int n = 16;
    FftwBuffer<double> real(n + 1);
    FftwBuffer<fftw_complex> c1(n), c2(n);
    EXPECT_THROW(FftwManager::execute(FftwPlan{}, real.data(), c1.data()), std::invalid_argument);
    EXPECT_THROW(FftwManager::execute(FftwPlan{}, c1.data(), c2.data()), std::invalid_argument);
    const FftwPlan r2c = cache().get_r2c_plan(n, real.data(), c1.data());
    EXPECT_THROW(FftwManager::execute(r2c, c1.data(), real.data()), std::invalid_argument);
    EXPECT_THROW(FftwManager::execute(r2c, c1.data(), c2.data()), std::invalid_argument);
    EXPECT_THROW(FftwManager::execute(r2c, real.data() + 1, c1.data()), std::invalid_argument);
    EXPECT_THROW(cache().execute_dft(n, c1.data(), c1.data(), FFTW_FORWARD), std::invalid_argument);
}

TEST(FftwManager, CheckedLengthConversion) {
    EXPECT_EQ(tavi::to_fft_length(1), 1);
    EXPECT_EQ(tavi::to_fft_length(2147483647LL), 2147483647);
    EXPECT_THROW(tavi::to_fft_length(2147483648LL), std::length_error);
    EXPECT_THROW(tavi::to_fft_length(0), std::invalid_argument);
    EXPECT_THROW(tavi::to_fft_length(-5), std::invalid_argument);
}

class FftwRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(FftwRoundTrip, RealForwardThenBackwardScalesByN) {
    const int n = GetParam();
    FftwBuffer<double> x(n), y(n);
    FftwBuffer<fftw_complex> spectrum(n / 2 + 1);
    for (int j = 0; j < n; ++j) x[j] = std::sin(0.37 * j * j + 1.0);
    cache().execute_r2c(n, x.data(), spectrum.data());
    cache().execute_c2r(n, spectrum.data(), y.data());
    for (int j = 0; j < n; ++j) EXPECT_NEAR(y[j], n * x[j], 1e-12 * n) << j;
}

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

INSTANTIATE_TEST_SUITE_P(Lengths, FftwRoundTrip, ::testing::Values(1, 2, 3, 7, 64, 100, 127, 1000));

TEST(FftwManager, ManyThreadsAtOnceMakeOnePlanPerLengthAndKind) {
    const int lengths[] = {fresh_length(), fresh_length(), fresh_length()};
    const std::size_t before = cache().cached_plan_count();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                const int n = lengths[(t + round) % 3];
                FftwBuffer<double> x(n), y(n);
                FftwBuffer<fftw_complex> X(n / 2 + 1);
                for (int j = 0; j < n; ++j) x[j] = t + j;
                cache().execute_r2c(n, x.data(), X.data());
                cache().execute_c2r(n, X.data(), y.data());
                for (int j = 0; j < n; ++j) {
                    if (std::abs(y[j] - n * x[j]) > 1e-8 * n * (t + n)) failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(cache().cached_plan_count(), before + 6);
}

TEST(FftwManager, CleanupKeepsHeldPlansValidAndPlansAnew) {
    const int n = 24;
    FftwBuffer<double> x(n);
    FftwBuffer<fftw_complex> X(n / 2 + 1);
    for (int j = 0; j < n; ++j) x[j] = 1.0;
    const FftwPlan held = cache().get_r2c_plan(n, x.data(), X.data());
    cache().cleanup();
    EXPECT_EQ(cache().cached_plan_count(), 0u);
    EXPECT_GE(FftwManager::live_plan_count(), 1u);
    // The held plan still runs: fftw_cleanup was not called under it.
    FftwManager::execute(held, x.data(), X.data());
    EXPECT_DOUBLE_EQ(X[0][0], n);
    const FftwPlan again = cache().get_r2c_plan(n, x.data(), X.data());
    EXPECT_NE(again.plan.get(), held.plan.get());
    EXPECT_EQ(cache().cached_plan_count(), 1u);
}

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

}  // namespace
