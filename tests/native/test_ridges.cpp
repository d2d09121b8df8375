#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavi/fourier.hpp"
#include "tavi/ridges.hpp"
#include "tavi/wavelet.hpp"
#include "tavi/windows.hpp"

namespace {

using Eigen::Index;
using Eigen::MatrixXcd;
using Eigen::VectorXd;

// A spectrum whose cells have the given energies (real, non-negative).
MatrixXcd from_energies(const Eigen::MatrixXd& energy) {
    return energy.cwiseSqrt().cast<std::complex<double>>();
}

VectorXd axis(Index rows) { return VectorXd::LinSpaced(rows, 0.0, static_cast<double>(rows - 1)); }

std::vector<Index> path_of(const tavi::RidgesResult& result, Index ridge) {
    std::vector<Index> path;
    for (Index t = 0; t < result.rows.cols(); ++t) path.push_back(result.rows(ridge, t));
    return path;
}

// The score the ridge maximises, with the floor the extractor uses.
double score(const Eigen::MatrixXd& energy, const std::vector<Index>& path, double penalty) {
    // An all-zero spectrum has no scale: all its cells count the same.
    const double largest = energy.maxCoeff();
    const double floor = largest > 0.0 ? largest * tavi::kRidgeFloor : 1.0;
    double total = 0.0;
    for (std::size_t t = 0; t < path.size(); ++t) {
        total += std::log(std::max(energy(path[t], static_cast<Index>(t)), floor));
        if (t > 0) {
            const double jump = static_cast<double>(path[t] - path[t - 1]);
            total -= penalty * jump * jump;
        }
    }
    return total;
}

// Best score over every path, by enumeration.
double best_score(const Eigen::MatrixXd& energy, double penalty) {
    const Index rows = energy.rows();
    const Index columns = energy.cols();
    std::vector<Index> path(static_cast<std::size_t>(columns), 0);
    double best = -std::numeric_limits<double>::infinity();
    while (true) {
        best = std::max(best, score(energy, path, penalty));
        Index t = 0;
        while (t < columns && ++path[static_cast<std::size_t>(t)] == rows) {
            path[static_cast<std::size_t>(t++)] = 0;
        }
        if (t == columns) return best;
    }
}

TEST(RidgeJumpBound, FollowsTheFloorsDynamicRange) {
    const double range = -std::log(tavi::kRidgeFloor);
    for (const double penalty : {0.01, 0.3, 1.0, 2.0, 10.0, 1e6}) {
        EXPECT_EQ(tavi::ridge_max_jump(penalty),
                  static_cast<std::int64_t>(std::ceil(std::sqrt(2.0 * range / penalty + 1.0))));
    }
    EXPECT_EQ(tavi::ridge_max_jump(0.0), -1);
    EXPECT_EQ(tavi::ridge_max_jump(1e-300), -1);
}

// Row 2 carries energy 1 in every column, row 4 energy e^3 in column 3 only,
// every other cell nothing: the detour gains 3 units of log energy and costs
// two jumps of 2 rows, 8 times the penalty.
TEST(Ridges, DetourTakenOnlyWhenItPays) {
    Eigen::MatrixXd energy = Eigen::MatrixXd::Zero(5, 6);
    energy.row(2).setOnes();
    energy(4, 3) = std::exp(3.0);
    const MatrixXcd spectrum = from_energies(energy);
    struct Case {
        double penalty;
        std::vector<Index> path;
    };
    for (const Case& c : {Case{1.0, {2, 2, 2, 2, 2, 2}}, Case{0.25, {2, 2, 2, 4, 2, 2}},
                          Case{0.0, {2, 2, 2, 4, 2, 2}}}) {
        const auto result = tavi::ridges(spectrum, axis(5), 1, c.penalty, 0);
        EXPECT_EQ(path_of(result, 0), c.path) << "penalty " << c.penalty;
    }
}

struct RandomCase {
    Index rows;
    Index columns;
    double penalty;
    unsigned seed;
};

void PrintTo(const RandomCase& c, std::ostream* out) {
    *out << c.rows << " x " << c.columns << ", penalty " << c.penalty << ", seed " << c.seed;
}

class RidgesAgainstEnumeration : public ::testing::TestWithParam<RandomCase> {};

// Small random spectra (energies spread over 8 decades, some cells zero): the
// path found scores as high as the best of all paths. With at most 4 rows
// and these penalties the jump bound admits every jump, so the search is exact.
TEST_P(RidgesAgainstEnumeration, FindsTheBestScore) {
    const RandomCase c = GetParam();
    std::mt19937_64 engine(c.seed);
    std::uniform_real_distribution<double> decades(-8.0, 0.0);
    std::bernoulli_distribution empty(0.15);
    Eigen::MatrixXd energy(c.rows, c.columns);
    for (Index t = 0; t < c.columns; ++t) {
        for (Index r = 0; r < c.rows; ++r) energy(r, t) = empty(engine) ? 0.0 : std::pow(10.0, decades(engine));
    }
    const MatrixXcd spectrum = from_energies(energy);
    ASSERT_TRUE(tavi::ridge_max_jump(c.penalty) < 0 || tavi::ridge_max_jump(c.penalty) >= c.rows - 1);
    const auto result = tavi::ridges(spectrum, axis(c.rows), 1, c.penalty, 0);
    EXPECT_NEAR(score(energy, path_of(result, 0), c.penalty), best_score(energy, c.penalty), 1e-5);
    // Single precision reads the same cells.
    const auto single = tavi::ridges(Eigen::MatrixXcf(spectrum.cast<std::complex<float>>()),
                                     axis(c.rows), 1, c.penalty, 0);
    EXPECT_NEAR(score(energy, path_of(single, 0), c.penalty), best_score(energy, c.penalty), 1e-4);
}

std::vector<RandomCase> random_cases() {
    std::vector<RandomCase> cases;
    unsigned seed = 1;
    for (const Index rows : {1, 2, 4}) {
        for (const Index columns : {1, 2, 5, 8}) {
            for (const double penalty : {0.0, 0.4, 1.0, 3.0}) cases.push_back({rows, columns, penalty, seed++});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Small, RidgesAgainstEnumeration, ::testing::ValuesIn(random_cases()));

// Constant rows of decreasing energy at rows 3, 4 and 8: row 4 is the second
// ridge unless the exclusion around row 3 covers it.
TEST(Ridges, ExclusionRemovesRowsNearEarlierRidges) {
    Eigen::MatrixXd energy = Eigen::MatrixXd::Constant(10, 7, 1e-3);
    energy.row(3).setConstant(100.0);
    energy.row(4).setConstant(10.0);
    energy.row(8).setConstant(5.0);
    const MatrixXcd spectrum = from_energies(energy);
    // With exclusion 1, rows 2-4 and then 7-9 are gone: the rows left are
    // equal, and ties go to the lowest row.
    struct Case {
        std::int64_t exclusion;
        Index second;
        Index third;
    };
    for (const Case& c : {Case{0, 4, 8}, Case{1, 8, 0}}) {
        const auto result = tavi::ridges(spectrum, axis(10), 3, 1.0, c.exclusion);
        EXPECT_EQ(path_of(result, 0), std::vector<Index>(7, 3));
        EXPECT_EQ(path_of(result, 1), std::vector<Index>(7, c.second)) << "exclusion " << c.exclusion;
        EXPECT_EQ(path_of(result, 2), std::vector<Index>(7, c.third)) << "exclusion " << c.exclusion;
    }
}

TEST(Ridges, FreqrangeLimitsTheRowsAndFrequenciesFollowTheRows) {
    Eigen::MatrixXd energy = Eigen::MatrixXd::Constant(8, 5, 1e-2);
    energy.row(1).setConstant(100.0);
    energy.row(5).setConstant(1.0);
    const VectorXd frequencies = VectorXd::LinSpaced(8, 10.0, 80.0);
    const auto result = tavi::ridges(from_energies(energy), frequencies, 1, 1.0, 3,
                                     std::make_pair(30.0, 70.0));
    EXPECT_EQ(path_of(result, 0), std::vector<Index>(5, 5));
    EXPECT_TRUE((result.frequencies.array() == 60.0).all());
}

TEST(Ridges, AllZeroSpectrumGivesAFiniteRidge) {
    const auto result = tavi::ridges(MatrixXcd::Zero(6, 9), axis(6), 2, 1.0, 1);
    EXPECT_EQ(result.rows.rows(), 2);
    EXPECT_EQ(result.rows.cols(), 9);
    EXPECT_TRUE((result.rows.array() >= 0).all() && (result.rows.array() < 6).all());
}

TEST(Ridges, BadInputIsRefused) {
    const MatrixXcd spectrum = MatrixXcd::Ones(6, 4);
    const VectorXd good = axis(6);
    VectorXd descending = good.reverse();
    MatrixXcd nan = spectrum;
    nan(2, 3) = std::complex<double>(std::nan(""), 0.0);
    const std::vector<std::function<void()>> calls = {
        [&] { tavi::ridges(spectrum, good, 0); },
        [&] { tavi::ridges(spectrum, good, 7); },
        [&] { tavi::ridges(spectrum, good, 3, 1.0, 0, std::make_pair(1.0, 2.0)); },
        [&] { tavi::ridges(spectrum, good, 1, -1.0); },
        [&] { tavi::ridges(spectrum, good, 1, std::nan("")); },
        [&] { tavi::ridges(spectrum, good, 1, 1.0, -1); },
        [&] { tavi::ridges(spectrum, axis(5), 1); },
        [&] { tavi::ridges(spectrum, descending, 1); },
        [&] { tavi::ridges(spectrum, good, 1, 1.0, 1, std::make_pair(2.0, 1.0)); },
        [&] { tavi::ridges(spectrum, good, 1, 1.0, 1, std::make_pair(2.2, 2.8)); },
        [&] { tavi::ridges(nan, good, 1); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_THROW(calls[i](), std::invalid_argument) << "case " << i;
    }
}

// Every row kept: the modes are the whole inverses.
TEST(Modes, WholeHalfwidthGivesTheInverse) {
    std::mt19937_64 engine(7);
    std::normal_distribution<double> normal;
    VectorXd signal(600);
    for (Index i = 0; i < signal.size(); ++i) signal[i] = normal(engine);
    const VectorXd window = tavi::windows::hann(64);
    const auto fourier = tavi::fsst(signal, 100.0, window, 1e-8);
    const tavi::RowMatrix middle = tavi::RowMatrix::Constant(1, signal.size(), 16);
    const Eigen::MatrixXd fourier_mode = tavi::ifsst_mode(fourier.spectrum, window, middle, 40);
    EXPECT_LT((fourier_mode.row(0).transpose() - tavi::ifsst(fourier.spectrum, window)).norm(),
              1e-12 * signal.norm());
    const auto wavelet = tavi::wsst(signal, 100.0, tavi::WaveletType::Bump, 8, 1e-8);
    const Index rows = wavelet.spectrum.rows();
    const tavi::RowMatrix low = tavi::RowMatrix::Zero(1, signal.size());
    const Eigen::MatrixXd wavelet_mode = tavi::iwsst_mode(wavelet.spectrum, wavelet.frequencies, low,
                                                          rows, tavi::WaveletType::Bump);
    const VectorXd inverse = tavi::iwsst(wavelet.spectrum, wavelet.frequencies, tavi::WaveletType::Bump);
    EXPECT_LT((wavelet_mode.row(0).transpose() - inverse).norm(), 1e-12 * inverse.norm());
}

TEST(Modes, BadInputIsRefused) {
    const MatrixXcd spectrum = MatrixXcd::Ones(5, 4);
    const VectorXd window = tavi::windows::hann(8);
    const tavi::RowMatrix ridge = tavi::RowMatrix::Constant(2, 4, 1);
    tavi::RowMatrix outside = ridge;
    outside(1, 2) = 5;
    tavi::RowMatrix negative = ridge;
    negative(0, 0) = -1;
    const std::vector<std::function<void()>> calls = {
        [&] { tavi::ifsst_mode(spectrum, window, ridge, -1); },
        [&] { tavi::ifsst_mode(spectrum, window, outside, 2); },
        [&] { tavi::ifsst_mode(spectrum, window, negative, 2); },
        [&] { tavi::ifsst_mode(spectrum, window, tavi::RowMatrix::Ones(1, 3), 2); },
        [&] { tavi::ifsst_mode(spectrum, tavi::windows::hann(10), ridge, 2); },
        [&] { tavi::iwsst_mode(spectrum, axis(5).array() + 1.0, outside, 2); },
        [&] { tavi::iwsst_mode(spectrum, axis(4).array() + 1.0, ridge, 2); },
        [&] { tavi::iwsst_mode(spectrum, axis(5).array() + 1.0, ridge, -1); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_THROW(calls[i](), std::invalid_argument) << "case " << i;
    }
}

}  // namespace
