// The per-scale transforms in single precision against the same transforms in
// double: each of the five quantities (the transform, its time derivative and
// the second-order estimate's three), widened and multiplied by its unscale
// factor, within float rounding of the double one, for sample rates and
// amplitudes far from 1.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <tuple>
#include <vector>

#include "../../src/wavelet/wavelet_internal.hpp"

namespace {

using cdouble = std::complex<double>;
using cfloat = std::complex<float>;
using tavi::WaveletType;
using tavi::detail::ScaleTransform;

constexpr int kQuantities = tavi::detail::kScaleQuantities;

Eigen::VectorXd test_signal(Eigen::Index n, double amplitude, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.1);
    Eigen::VectorXd x(n);
    for (Eigen::Index t = 0; t < n; ++t) {
        const double u = static_cast<double>(t) / static_cast<double>(n);
        x[t] = amplitude * (std::cos(6.283185307179586 * (40.0 * u + 300.0 * u * u)) + noise(rng));
    }
    return x;
}

// wavelet, length, sample rate, amplitude, crossover
using Case = std::tuple<WaveletType, int, double, double, bool>;

class SingleScaleTransform : public ::testing::TestWithParam<Case> {};

TEST_P(SingleScaleTransform, AgreesWithDoubleToFloatRounding) {
    const auto [type, n, fs, amplitude, crossover] = GetParam();
    const Eigen::VectorXd x = test_signal(n, amplitude, static_cast<unsigned>(n));
    const double centre = tavi::wavelet_omega0(type);
    const ScaleTransform wide(x, fs, type, centre, crossover);
    const ScaleTransform narrow(x, fs, type, centre, crossover, true);
    const Eigen::VectorXd scales = tavi::compute_cwt_scales(n, fs, 8, centre);
    const auto size = static_cast<std::size_t>(n);
    auto in = wide.make_input<double>();
    auto in_single = narrow.make_input<float>();
    std::vector<tavi::FftwBuffer<cdouble>> d;
    std::vector<tavi::FftwBuffer<cfloat>> s;
    for (int q = 0; q < kQuantities; ++q) {
        d.emplace_back(size);
        s.emplace_back(size);
    }
    for (Eigen::Index i = 0; i < scales.size(); i += 3) {
        wide.run(scales[i], in.data(), d[0].data(), d[1].data(), d[2].data(), d[3].data(), d[4].data());
        tavi::detail::Unscale unscale{};
        narrow.run(scales[i], in_single.data(), s[0].data(), s[1].data(), s[2].data(), s[3].data(), s[4].data(),
                   &unscale);
        for (int q = 0; q < kQuantities; ++q) {
            double peak = 0.0;
            double error = 0.0;
            for (std::size_t t = 0; t < size; ++t) {
                const cdouble exact = d[static_cast<std::size_t>(q)][t];
                ASSERT_TRUE(std::isfinite(exact.real()) && std::isfinite(exact.imag()));
                const cdouble got = tavi::detail::widen(s[static_cast<std::size_t>(q)][t], unscale[q]);
                peak = std::max(peak, std::abs(exact));
                error = std::max(error, std::abs(got - exact));
            }
            ASSERT_GT(peak, 0.0) << "scale " << i << " quantity " << q;
            EXPECT_LE(error, 2e-6 * peak) << "scale " << i << " quantity " << q;
        }
    }
    // the worker's input is left zero for the next scale
    for (std::size_t k = 0; k < size; ++k) ASSERT_EQ(in_single[k], cfloat(0.0f, 0.0f));
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndAmplitudes, SingleScaleTransform,
    ::testing::Values(Case{WaveletType::Morlet, 4096, 1000.0, 1.0, false},
                      Case{WaveletType::Bump, 4099, 1000.0, 1.0, true},
                      Case{WaveletType::Morlet, 1000, 1e-30, 1e-200, true},
                      Case{WaveletType::Bump, 2048, 1e30, 1e200, false},
                      Case{WaveletType::Morlet, 3001, 1.0, 0x1p-1000, false},
                      Case{WaveletType::Bump, 1024, 1e3, 1e290, true},
                      Case{WaveletType::Morlet, 777, 1e-100, 1e-100, false}));

// The fused transform in single precision: the float result only, and, with
// every coefficient landing in some bin, column sums equal to the double
// transform's to float rounding (a cell may land in a neighbouring bin).
class SingleWsst : public ::testing::TestWithParam<std::tuple<WaveletType, int>> {};

TEST_P(SingleWsst, ColumnSumsAgreeWithDouble) {
    const auto [type, order] = GetParam();
    const Eigen::VectorXd x = test_signal(1500, 1.0, 3);
    tavi::WsstOptions options;
    options.order = order;
    const tavi::WsstResult wide = tavi::wsst(x, 1000.0, type, 16, 0.0, options);
    options.single_precision = true;
    const tavi::WsstResult narrow = tavi::wsst(x, 1000.0, type, 16, 0.0, options);
    ASSERT_EQ(narrow.spectrum.size(), 0);
    ASSERT_EQ(narrow.spectrum_single.rows(), wide.spectrum.rows());
    ASSERT_EQ(narrow.spectrum_single.cols(), wide.spectrum.cols());
    const Eigen::RowVectorXcd sums = wide.spectrum.colwise().sum();
    const Eigen::RowVectorXcd single_sums = narrow.spectrum_single.cast<cdouble>().colwise().sum();
    EXPECT_LE((single_sums - sums).cwiseAbs().maxCoeff(), 2e-6 * sums.cwiseAbs().maxCoeff());
}

INSTANTIATE_TEST_SUITE_P(WaveletsAndOrders, SingleWsst,
                         ::testing::Combine(::testing::Values(WaveletType::Morlet, WaveletType::Bump),
                                            ::testing::Values(1, 2)));

}  // namespace
