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

// Mean energy over the box of (rows, columns) cells centred on each cell,
// clipped to the matrix, summed directly.
Eigen::MatrixXd box_mean(const Eigen::MatrixXd& energy, tavi::RidgeSmoothing box) {
    const Index hr = box.first / 2;
    const Index hc = box.second / 2;
    Eigen::MatrixXd out(energy.rows(), energy.cols());
    for (Index t = 0; t < energy.cols(); ++t) {
        const Index c0 = std::max<Index>(0, t - hc);
        const Index c1 = std::min(energy.cols() - 1, t + hc);
        for (Index r = 0; r < energy.rows(); ++r) {
            const Index r0 = std::max<Index>(0, r - hr);
            const Index r1 = std::min(energy.rows() - 1, r + hr);
            out(r, t) = energy.block(r0, c0, r1 - r0 + 1, c1 - c0 + 1).mean();
        }
    }
    return out;
}

// The path moved, column by column, to the strongest cell within half_rows
// of its row (taken only when strictly stronger, nearer rows first, then the
// lower), as a search on box means ends for its first ridge.
std::vector<Index> onto_strongest_cells(const Eigen::MatrixXd& energy, std::vector<Index> path,
                                        Index half_rows) {
    const Index rows = energy.rows();
    for (std::size_t t = 0; t < path.size(); ++t) {
        const Index column = static_cast<Index>(t);
        const Index found = path[t];
        for (Index d = 1; d <= half_rows; ++d) {
            for (const Index row : {found - d, found + d}) {
                if (row >= 0 && row < rows && energy(row, column) > energy(path[t], column)) path[t] = row;
            }
        }
    }
    return path;
}

// Every path whose score is within `tolerance` of the best one's.
std::vector<std::vector<Index>> best_paths(const Eigen::MatrixXd& energy, double penalty,
                                           double tolerance) {
    const double best = best_score(energy, penalty);
    const Index rows = energy.rows();
    const Index columns = energy.cols();
    std::vector<std::vector<Index>> found;
    std::vector<Index> path(static_cast<std::size_t>(columns), 0);
    while (true) {
        if (score(energy, path, penalty) >= best - tolerance) found.push_back(path);
        Index t = 0;
        while (t < columns && ++path[static_cast<std::size_t>(t)] == rows) {
            path[static_cast<std::size_t>(t++)] = 0;
        }
        if (t == columns) return found;
    }
}

Eigen::MatrixXd random_energies(Index rows, Index columns, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> decades(-8.0, 0.0);
    std::bernoulli_distribution empty(0.15);
    Eigen::MatrixXd energy(rows, columns);
    for (Index t = 0; t < columns; ++t) {
        for (Index r = 0; r < rows; ++r) energy(r, t) = empty(engine) ? 0.0 : std::pow(10.0, decades(engine));
    }
    return energy;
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
    const Eigen::MatrixXd energy = random_energies(c.rows, c.columns, c.seed);
    const MatrixXcd spectrum = from_energies(energy);
    ASSERT_TRUE(tavi::ridge_max_jump(c.penalty) < 0 || tavi::ridge_max_jump(c.penalty) >= c.rows - 1);
    const auto result = tavi::ridges(spectrum, axis(c.rows), 1, c.penalty, 0);
    EXPECT_NEAR(score(energy, path_of(result, 0), c.penalty), best_score(energy, c.penalty), 1e-5);
    // Single precision reads the same cells.
    const auto single = tavi::ridges(Eigen::MatrixXcf(spectrum.cast<std::complex<float>>()),
                                     axis(c.rows), 1, c.penalty, 0);
    EXPECT_NEAR(score(energy, path_of(single, 0), c.penalty), best_score(energy, c.penalty), 1e-4);
    // With a smoothing box: a best path of the box means (one of those that
    // score alike to single precision), moved onto the strongest cells
    // within the box's half height.
    for (const tavi::RidgeSmoothing box : {tavi::RidgeSmoothing{3, 1}, tavi::RidgeSmoothing{1, 3},
                                           tavi::RidgeSmoothing{3, 5}}) {
        const Eigen::MatrixXd mean = box_mean(energy, box);
        const auto smoothed = tavi::ridges(spectrum, axis(c.rows), 1, c.penalty, 0, std::nullopt, box);
        bool matched = false;
        for (const std::vector<Index>& path : best_paths(mean, c.penalty, 1e-4)) {
            matched = matched || onto_strongest_cells(energy, path, box.first / 2) == path_of(smoothed, 0);
        }
        EXPECT_TRUE(matched) << "box " << box.first << " x " << box.second;
    }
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

// Over many columns (several chunks of the running sums, in parallel) the
// smoothed search equals the plain search of the directly summed box means,
// moved onto the strongest cells within the box's half height, in both
// precisions.
TEST(Ridges, SmoothingIsTheSearchOfTheBoxMeans) {
    const tavi::RidgeSmoothing box{3, 33};
    const Eigen::MatrixXd energy = random_energies(7, 10000, 11);
    const MatrixXcd spectrum = from_energies(energy);
    const auto direct = tavi::ridges(from_energies(box_mean(energy, box)), axis(7), 1, 1.0, 0,
                                     std::nullopt, tavi::RidgeSmoothing{1, 1});
    const auto smoothed = tavi::ridges(spectrum, axis(7), 1, 1.0, 0, std::nullopt, box);
    const auto single = tavi::ridges(Eigen::MatrixXcf(spectrum.cast<std::complex<float>>()), axis(7),
                                     1, 1.0, 0, std::nullopt, box);
    const tavi::RowMatrix moved = Eigen::Map<const tavi::RowMatrix>(
        onto_strongest_cells(energy, path_of(direct, 0), box.first / 2).data(), 1, energy.cols());
    EXPECT_NE(moved, direct.rows);
    EXPECT_EQ(smoothed.rows, moved);
    EXPECT_EQ(single.rows, moved);
}

// A component over rows 2-4 (peak 3) and a weaker one over rows 5-7 (peak
// 6): the 3-row box carries the first one's flank into row 5, where it
// outweighs the second's peak; the exclusion, widened by the box's half
// height, removes it with the first component.
TEST(Ridges, SmoothingWidensTheExclusion) {
    Eigen::MatrixXd energy = Eigen::MatrixXd::Constant(10, 7, 1e-3);
    energy.row(2).setConstant(50.0);
    energy.row(3).setConstant(100.0);
    energy.row(4).setConstant(50.0);
    energy.row(5).setConstant(5.0);
    energy.row(6).setConstant(10.0);
    energy.row(7).setConstant(5.0);
    const auto result = tavi::ridges(from_energies(energy), axis(10), 2, 1.0, 1, std::nullopt,
                                     tavi::RidgeSmoothing{3, 1});
    EXPECT_EQ(path_of(result, 0), std::vector<Index>(7, 3));
    EXPECT_EQ(path_of(result, 1), std::vector<Index>(7, 6));
}

// The default box follows the axis: none on a linear one, 2 round(V / 16) + 1
// rows by 65 columns on a logarithmic one with V rows per octave.
TEST(Ridges, DefaultSmoothingFollowsTheAxis) {
    auto geometric = [](Index n, double per_octave) {
        VectorXd f(n);
        for (Index k = 0; k < n; ++k) f[k] = 2.0 * std::exp2(static_cast<double>(k) / per_octave);
        return f;
    };
    VectorXd bent = geometric(40, 32.0);
    bent[20] *= 1.001;
    struct Case {
        VectorXd frequencies;
        tavi::RidgeSmoothing box;
    };
    const std::vector<Case> cases = {
        {VectorXd::LinSpaced(129, 0.0, 500.0), {1, 1}},
        {VectorXd::LinSpaced(50, 10.0, 60.0), {1, 1}},
        {geometric(320, 32.0), {5, 65}},
        {geometric(100, 48.0), {7, 65}},
        {geometric(60, 12.0), {3, 65}},
        {geometric(30, 4.0), {1, 65}},
        {geometric(2, 32.0), {1, 1}},
        {bent, {1, 1}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(tavi::ridge_smoothing(cases[i].frequencies), cases[i].box) << "case " << i;
    }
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
        [&] { tavi::ridges(spectrum, good, 1, 1.0, 1, std::nullopt, tavi::RidgeSmoothing{2, 3}); },
        [&] { tavi::ridges(spectrum, good, 1, 1.0, 1, std::nullopt, tavi::RidgeSmoothing{3, 0}); },
        [&] { tavi::ridges(spectrum, good, 1, 1.0, 1, std::nullopt, tavi::RidgeSmoothing{-1, 1}); },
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
