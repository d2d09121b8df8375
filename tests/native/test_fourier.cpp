/*
 * Checks the short-time Fourier transform, the synchrosqueezed transform built on it, and its
 * inverse. Expected values come from independent routes: a direct DFT of each frame, hand-computed
 * small matrices, and the forward transform rebuilt from its public steps. The flow under test
 * runs from window and signal to the STFT and its derivative, then to a frequency estimate per
 * cell, to cells moved between rows, and back to the signal. Further tests cover argument errors,
 * energy statistics, interruption, second-order estimates and single precision. Those that change
 * OpenMP's thread count or the interrupt hook put the global setting back themselves.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tavi/fourier.hpp"
#include "tavi/windows.hpp"

namespace {

using Complex = std::complex<double>;
using Eigen::MatrixXcd;
using Eigen::VectorXd;
constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The seed makes runs repeatable. The engine's sequence is fixed by the C++ standard but the
// normal distribution's algorithm is not, so checks should not rely on particular sample values.
VectorXd random_signal(Eigen::Index n, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal;
    VectorXd x(n);
    for (Eigen::Index i = 0; i < n; ++i) x[i] = normal(engine);
    return x;
}

VectorXd window_of(const std::string& kind, std::int64_t length) {
    if (kind == "hann") return tavi::windows::hann(length);
    if (kind == "hamming") return tavi::windows::hamming(length);
    if (kind == "kaiser") return tavi::windows::kaiser(length, 8.6);
    // Any name not matched above ends up here, so a new window kind needs its own line or it
    // silently becomes a gaussian.
    return tavi::windows::gaussian(length, 0.0);
}

// The frame of sample t by its definition: a direct DFT of the zero-padded,
// windowed samples t - floor(L/2) ... t - floor(L/2) + L - 1.
std::vector<Complex> direct_column(const VectorXd& x, const VectorXd& w, std::int64_t n_fft,
                                   std::int64_t t) {
    const std::int64_t length = w.size();
    std::vector<Complex> out(static_cast<std::size_t>(n_fft / 2 + 1));
    // The signal is real, so rows 0 to n_fft / 2 are enough: 5 rows for a length of 8, 4 for a
    // length of 7.
    for (std::int64_t k = 0; k <= n_fft / 2; ++k) {
        Complex sum = 0.0;
        for (std::int64_t j = 0; j < length; ++j) {
            // For t = 0 and a window of 8, s runs from -4 to 3. The four negative positions are
            // skipped, which amounts to padding the signal with zeros.
            const std::int64_t s = t - length / 2 + j;
            if (s < 0 || s >= x.size()) continue;
            // The phase counts from the frame's first sample, not from the window's centre.
            // Reducing j * k modulo n_fft in integers keeps the angle within one turn and so
            // accurate: 7 * 5 with n_fft = 12 becomes 11.
            sum += x[s] * w[j] * std::polar(1.0, -2.0 * kPi * double(j * k % n_fft) / double(n_fft));
        }
        out[static_cast<std::size_t>(k)] = sum;
    }
    return out;
}

double relative_difference(const MatrixXcd& a, const MatrixXcd& b) {
    // Frobenius norm of the difference relative to b. The tiny floor avoids 0 / 0, so two zero
    // matrices compare as 0.
    return (a - b).norm() / std::max(b.norm(), 1e-300);
}

// The forward transform as separate public steps.
tavi::FsstResult fsst_step_by_step(const VectorXd& x, double fs, const VectorXd& w, double thr) {
    // An n_fft of 0 stands for the window's own length, which is why that length is passed for
    // both sizes when the phase is moved to the window centre below.
    const tavi::Stft stft(w, 0);
    tavi::StftResult r = stft.compute(x, fs);
    // The estimates are made from the STFT and its derivative as computed. Only the copy that gets
    // squeezed is referred to the window's centre.
    const Eigen::MatrixXd omega = tavi::compute_phase_transform(r, fs, thr);
    const MatrixXcd centred = tavi::refer_to_window_centre(r.stft, w.size(), w.size());
    MatrixXcd s = tavi::synchrosqueeze(centred, omega, r.frequencies, thr,
                                       tavi::fsst_row_weights(w.size()));
    // The axes are moved out of r only now, after synchrosqueeze has read the frequencies. Other
    // members of the result keep their defaults, so this is of use for comparing the spectrum and
    // the axes.
    return {std::move(s), std::move(r.frequencies), std::move(r.times)};
}

// ---------------------------------------------------------------- Stft

TEST(Stft, WindowDerivativeIsCentralDifferenceWithZeroOutside) {
    // With zeros beyond both ends, {3, 5} gives (5 - 0) / 2 = 2.5 and (0 - 3) / 2 = -1.5. These
    // values are exact in binary, hence the equality checks.
    const VectorXd two = tavi::Stft::compute_window_derivative((VectorXd(2) << 3.0, 5.0).finished());
    EXPECT_EQ(two[0], 2.5);
    EXPECT_EQ(two[1], -1.5);
    // A flat window has slope zero inside, and only its edges show the jump from and to zero.
    const VectorXd ones = tavi::Stft::compute_window_derivative(VectorXd::Ones(5));
    EXPECT_EQ(ones, (VectorXd(5) << 0.5, 0.0, 0.0, 0.0, -0.5).finished());
    const VectorXd w = random_signal(9, 4);
    const VectorXd d = tavi::Stft::compute_window_derivative(w);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(d[i], (w[i + 1] - w[i - 1]) * 0.5);
}

// The parameters are window length, n_fft and signal length.
class StftColumns : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(StftColumns, MatchDirectDftOfEveryFrame) {
    const auto [length, n_fft, n] = GetParam();
    const VectorXd x = random_signal(n, 1);
    const VectorXd w = window_of("kaiser", length);
    const tavi::Stft stft(w, n_fft);
    const tavi::StftResult r = stft.compute(x, 10.0);
    const std::int64_t fft_length = n_fft == 0 ? length : n_fft;
    ASSERT_EQ(r.stft.rows(), fft_length / 2 + 1);
    ASSERT_EQ(r.stft.cols(), n);
    for (int t = 0; t < n; ++t) {
        const auto expected = direct_column(x, w, fft_length, t);
        // The derivative STFT is the same frame transform with the window's derivative in place of
        // the window, so the same reference function serves for both.
        const auto expected_d = direct_column(x, stft.window_derivative(), fft_length, t);
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_NEAR(std::abs(r.stft(k, t) - expected[k]), 0.0, 1e-12) << t << "," << k;
            EXPECT_NEAR(std::abs(r.stft_derivative(k, t) - expected_d[k]), 0.0, 1e-12);
        }
        std::vector<Complex> column(expected.size());
        // The single-column call must reproduce the batch result bit for bit, while the direct DFT
        // is matched only to rounding.
        stft.compute_fft_column(x, w, t, column.data());
        for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(column[k], r.stft(k, t));
    }
}

// (window length, n_fft with 0 for the window's length, signal length): odd and
// even windows, zero padding, and signals shorter than the window.
INSTANTIATE_TEST_SUITE_P(Fourier, StftColumns,
                         ::testing::Values(std::make_tuple(2, 0, 7), std::make_tuple(7, 0, 20),
                                           std::make_tuple(8, 0, 20), std::make_tuple(7, 12, 15),
                                           std::make_tuple(16, 21, 5), std::make_tuple(33, 0, 3)));

TEST(Stft, ImpulseGivesCentreSampleInItsColumnAndNothingOutsideTheFrames) {
    const int length = 9, n = 40, m = 17;
    VectorXd x = VectorXd::Zero(n);
    x[m] = 1.0;
    const VectorXd w = window_of("hamming", length);
    const tavi::StftResult r = tavi::Stft(w, 0).compute(x, 1.0);
    // In column m the impulse sits at window position h = 4, so the column is w[4] times a pure
    // phase. That phase shows that frames are referenced to their first sample.
    const int h = length / 2;
    for (int k = 0; k <= length / 2; ++k) {
        const Complex expected = w[h] * std::polar(1.0, -2.0 * kPi * k * h / length);
        EXPECT_NEAR(std::abs(r.stft(k, m) - expected), 0.0, 1e-14);
    }
    for (int t = 0; t < n; ++t) {
        // Sample m falls at window position m - t + h, which must lie in 0 to length - 1. Here
        // that means t from 13 to 21, and the other columns must be exactly zero.
        const bool covered = t >= m + h - length + 1 && t <= m + h;
        if (!covered) EXPECT_EQ(r.stft.col(t).norm(), 0.0) << t;
    }
}

TEST(Stft, AxesAndShapes) {
    // The row spacing is rate / length: 100 / 5 = 20 Hz. An odd length has no row at half the
    // rate, so the axis ends at 40 and not at 50.
    const tavi::StftResult odd = tavi::Stft(VectorXd::Ones(5), 0).compute(VectorXd::Ones(3), 100.0);
    EXPECT_EQ(odd.frequencies, (VectorXd(3) << 0.0, 20.0, 40.0).finished());
    // An even length of 6 has 6 / 2 + 1 = 4 rows, the last lying exactly at half the sample rate.
    const tavi::StftResult even = tavi::Stft(VectorXd::Ones(6), 0).compute(VectorXd::Ones(7), 44100.0);
    EXPECT_EQ(even.frequencies.size(), 4);
    EXPECT_EQ(even.frequencies[3], 22050.0);
    EXPECT_DOUBLE_EQ(even.frequencies[1], 44100.0 / 6.0);
    EXPECT_EQ(even.times[6], 6.0 / 44100.0);
    EXPECT_EQ(even.times[0], 0.0);
    // An empty signal is valid: there are no columns, but the rows and the frequency axis still
    // follow from n_fft = 10.
    const tavi::StftResult empty = tavi::Stft(VectorXd::Ones(6), 10).compute(VectorXd(), 1.0);
    EXPECT_EQ(empty.stft.rows(), 6);
    EXPECT_EQ(empty.stft.cols(), 0);
    EXPECT_EQ(empty.stft_derivative.cols(), 0);
    EXPECT_EQ(empty.frequencies.size(), 6);
    EXPECT_EQ(empty.times.size(), 0);
}

// Results must be identical bit for bit, so no sum may depend on how the columns are divided among
// threads.
TEST(Stft, ThreadCountDoesNotChangeResults) {
    const VectorXd x = random_signal(301, 2);
    const VectorXd w = window_of("hann", 31);
    // The OpenMP thread count is global, so it is saved here and restored before the checks.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const tavi::StftResult one = tavi::Stft(w, 0).compute(x, 3.0);
    const tavi::FsstResult fsst_one = tavi::fsst(x, 3.0, w, 1e-6);
    omp_set_num_threads(3);
    const tavi::StftResult three = tavi::Stft(w, 0).compute(x, 3.0);
    const tavi::FsstResult fsst_three = tavi::fsst(x, 3.0, w, 1e-6);
    omp_set_num_threads(saved);
    EXPECT_EQ(one.stft, three.stft);
    EXPECT_EQ(one.stft_derivative, three.stft_derivative);
    EXPECT_EQ(fsst_one.spectrum, fsst_three.spectrum);
}

// ---------------------------------------------------------------- errors

struct BadCall {
    // Becomes the test's suffix through the generator at the end of the list, so names must be
    // unique and alphanumeric, as GoogleTest requires.
    std::string name;
    // Deferred so that the exception is thrown inside the test body and not while the list of
    // cases is being built.
    std::function<void()> call;
    std::string message;  // a part of the expected text
};

class FourierRejects : public ::testing::TestWithParam<BadCall> {};

// Passes only if the call throws std::invalid_argument and its text contains the expected part. An
// exception of another type is not caught here, so GoogleTest reports it as a failure.
TEST_P(FourierRejects, InvalidArgumentNamingTheArgument) {
    try {
        GetParam().call();
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos)
            << error.what();
    }
}

// These constants fit together: a window of 8 gives 8 / 2 + 1 = 5 rows, matching the 5 x 10
// spectrum, the axis of 5 and the signal of 10. A case then spoils one argument and leaves the
// rest valid.
const VectorXd kSignal = VectorXd::Ones(10);
const VectorXd kWindow = VectorXd::Ones(8);
const MatrixXcd kSpectrum = MatrixXcd::Ones(5, 10);
const VectorXd kAxis = VectorXd::LinSpaced(5, 0.0, 4.0);

// Takes the vector by value, so the shared constants stay unchanged.
VectorXd with_value(VectorXd v, Eigen::Index i, double value) {
    v[i] = value;
    return v;
}

// Discards the result, as these cases are about the exception alone. The default empty weights
// select the unweighted squeeze.
void squeeze_ones(const Eigen::MatrixXd& omega, const VectorXd& frequencies, double threshold,
                  const VectorXd& weights = VectorXd()) {
    tavi::synchrosqueeze(kSpectrum, omega, frequencies, threshold, weights);
}

const Eigen::MatrixXd kOmega = Eigen::MatrixXd::Zero(5, 10);

// The expected texts contain numbers derived from the constants above, such as the window's length
// 8 and the shape 5 x 10, so changing a constant means changing the messages too.
INSTANTIATE_TEST_SUITE_P(
    Fourier, FourierRejects,
    ::testing::Values(
        BadCall{"WindowOfOne", [] { tavi::fsst(kSignal, 1.0, VectorXd::Ones(1), 0.0); },
                "window must have at least 2 samples, got 1"},
        BadCall{"EmptyWindow", [] { tavi::Stft(VectorXd(), 0); },
                "window must have at least 2 samples, got 0"},
        BadCall{"WindowNotFinite", [] { tavi::Stft(with_value(kWindow, 3, kInf), 0); },
                "window must be finite, but window[3] = inf"},
        BadCall{"NfftBelowWindow", [] { tavi::Stft(kWindow, 5); },
                "n_fft must be 0 or at least the window's length 8, got 5"},
        BadCall{"NfftNegative", [] { tavi::Stft(kWindow, -8); }, "got -8"},
        BadCall{"ZeroRate", [] { tavi::fsst(kSignal, 0.0, kWindow, 0.0); },
                "sample_rate must be finite and positive, got 0"},
        BadCall{"NegativeRate", [] { tavi::Stft(kWindow, 0).compute(kSignal, -5.0); },
                "sample_rate must be finite and positive, got -5"},
        BadCall{"NaNRate", [] { tavi::fsst(kSignal, kNaN, kWindow, 0.0); },
                "sample_rate must be finite and positive, got nan"},
        BadCall{"InfiniteRate", [] { tavi::fsst(kSignal, kInf, kWindow, 0.0); }, "got inf"},
        BadCall{"NegativeThreshold", [] { tavi::fsst(kSignal, 1.0, kWindow, -1.0); },
                "threshold must be non-negative, got -1"},
        BadCall{"NaNThreshold", [] { squeeze_ones(kOmega, kAxis, kNaN); },
                "threshold must be non-negative, got nan"},
        BadCall{"SignalNotFinite", [] { tavi::fsst(with_value(kSignal, 4, kNaN), 1.0, kWindow, 0.0); },
                "signal must be finite, but signal[4] = nan"},
        BadCall{"ColumnOutsideSignal",
                [] {
                    // Five values are what a window of 8 produces, so the buffer has the right
                    // size and the column index is the only mistake. Index 10 is the first one
                    // past the signal.
                    Complex out[5];
                    tavi::Stft(kWindow, 0).compute_fft_column(kSignal, kWindow, 10, out);
                },
                "t must index a sample of the signal (0 <= t < 10), got 10"},
        BadCall{"ColumnWindowTooLong",
                [] {
                    Complex out[5];
                    tavi::Stft(kWindow, 0).compute_fft_column(kSignal, VectorXd::Ones(9), 0, out);
                },
                "window must have 1 to n_fft = 8 samples, got 9"},
        BadCall{"OmegaShape", [] { squeeze_ones(Eigen::MatrixXd::Zero(5, 9), kAxis, 0.0); },
                "omega must have the shape of stft (5 x 10), got 5 x 9"},
        BadCall{"SqueezeFrequenciesShort", [] { squeeze_ones(kOmega, kAxis.head(4), 0.0); },
                "frequencies has 4 entries, fewer than the 5 rows of stft"},
        BadCall{"SqueezeFrequenciesFlat", [] { squeeze_ones(kOmega, VectorXd::Zero(5), 0.0); },
                "frequencies must rise from the first row to the last, got 0 to 0"},
        BadCall{"RowWeightsSize", [] { squeeze_ones(kOmega, kAxis, 0.0, VectorXd::Ones(4)); },
                "row_weights must be empty or have one entry per row (5), got 4"},
        BadCall{"RowWeightsZero", [] { squeeze_ones(kOmega, kAxis, 0.0, VectorXd::Zero(5)); },
                "row_weights must be finite and positive, but row_weights[0] = 0"},
        BadCall{"PhaseShapes",
                [] {
                    // The derivative has 9 columns against the spectrum's 10, while the two axes
                    // fit the spectrum.
                    const tavi::StftResult r{kSpectrum, MatrixXcd::Ones(5, 9), kAxis, kSignal};
                    tavi::compute_phase_transform(r, 1.0, 0.0);
                },
                "stft_result.stft_derivative must have the shape of stft_result.stft (5 x 10)"},
        BadCall{"InverseRows", [] { tavi::ifsst(kSpectrum, VectorXd::Ones(10)); },
                "spectrum has 5 rows, but a window of 10 samples gives floor(10/2) + 1 = 6"},
        BadCall{"InverseWindowOfOne", [] { tavi::ifsst(MatrixXcd::Ones(1, 3), VectorXd::Ones(1)); },
                "window must have at least 2 samples, got 1"},
        BadCall{"InverseCentreZero", [] { tavi::ifsst(kSpectrum, with_value(kWindow, 4, 0.0)); },
                "window's centre value window[4] must be finite and non-zero, got 0"},
        BadCall{"InverseCentreNaN", [] { tavi::ifsst(kSpectrum, with_value(kWindow, 4, kNaN)); },
                "ifsst: window must be finite, but window[4] = nan"},
        BadCall{"BandFrequenciesShort",
                [] { tavi::ifsst(kSpectrum, kWindow, kAxis.head(4), {0.0, 1.0}); },
                "frequencies has 4 entries, fewer than the 5 rows of spectrum"},
        BadCall{"BandFrequenciesDescending",
                [] { tavi::ifsst(kSpectrum, kWindow, kAxis.reverse(), {0.0, 1.0}); },
                "frequencies must be strictly ascending, but frequencies[1] = 3 follows frequencies[0] = 4"},
        BadCall{"BandEdgeNaN", [] { tavi::ifsst(kSpectrum, kWindow, kAxis, {kNaN, 1.0}); },
                "freqrange must hold two numbers, got (nan, 1)"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- estimate and squeeze

TEST(FsstPhaseTransform, EstimateScalesWithSampleRateAndIsClamped) {
    // Repeating the case at several rates shows that the correction scales with fs: it is fs * 0.5
    // / (2*pi), about 0.0796 fs. Row 2 lies at 0.25 fs, so its estimate becomes about 0.1704 fs.
    for (double fs : {1.0, 1000.0, 44100.0}) {
        // One column, 5 rows; the cell of row 2 has X = 1 and Y = 0.5i.
        tavi::StftResult r{MatrixXcd::Zero(5, 1), MatrixXcd::Zero(5, 1), tavi::stft_frequencies(8, fs),
                           VectorXd::Zero(1)};
        r.stft(2, 0) = 1.0;
        r.stft_derivative(2, 0) = Complex(0.0, 0.5);
        r.stft(0, 0) = 1.0;
        r.stft_derivative(0, 0) = Complex(0.0, 0.5);  // pushed below 0 Hz
        r.stft(4, 0) = 1.0;
        r.stft_derivative(4, 0) = Complex(0.0, -0.5);  // pushed beyond fs/2
        r.stft(3, 0) = 1e-3;                            // exactly at the threshold
        r.stft_derivative(3, 0) = Complex(0.0, 1.0);
        // The threshold equals the magnitude in row 3 exactly, so that cell counts as too weak and
        // keeps its row's frequency, as does the empty row 1.
        const Eigen::MatrixXd omega = tavi::compute_phase_transform(r, fs, 1e-3);
        EXPECT_DOUBLE_EQ(omega(2, 0), std::max(0.0, r.frequencies[2] - fs * 0.5 / (2 * kPi)));
        // Row 0 would move to about -0.0796 fs and row 4 beyond half the rate. Both are held at
        // the ends of the axis.
        EXPECT_EQ(omega(0, 0), 0.0);
        EXPECT_EQ(omega(4, 0), fs * 0.5);
        EXPECT_EQ(omega(3, 0), r.frequencies[3]);
        EXPECT_EQ(omega(1, 0), r.frequencies[1]);
    }
}

TEST(FsstSqueeze, RowsClampRoundAndKeepWeightedColumnSums) {
    const VectorXd f = VectorXd::LinSpaced(5, 0.0, 40.0);  // spacing 10
    const MatrixXcd x = MatrixXcd::Constant(5, 1, Complex(1.0, 2.0));
    Eigen::MatrixXd omega(5, 1);
    // Rows are omega / 10, rounded and clamped: 25 gives 2.5 and so row 3, and 38 gives 3.8 and so
    // row 4. The huge value has to be clamped before it turns into an index, since converting an
    // out-of-range double to an integer is undefined. NaN lands in row 0.
    omega << -3.0, kNaN, 25.0, 38.0, 1e300;  // rows 0, 0, 3 (half away from zero), 4, 4
    const MatrixXcd plain = tavi::synchrosqueeze(x, omega, f, 0.0);
    // Without weights a cell is added as it stands: two cells meet in row 0, one in row 3 and two
    // in row 4.
    EXPECT_EQ(plain,
              (MatrixXcd(5, 1) << Complex(2, 4), 0.0, 0.0, Complex(1, 2), Complex(2, 4)).finished());
    // Rows between the ends stand for a positive and a negative frequency and count twice. Row 0
    // counts once, as does the last row of an even window. A window of 7 has no row at half the
    // rate, so its last weight is 2.
    const VectorXd c = tavi::fsst_row_weights(8);
    EXPECT_EQ(c, (VectorXd(5) << 1, 2, 2, 2, 1).finished());
    EXPECT_EQ(tavi::fsst_row_weights(7), (VectorXd(4) << 1, 2, 2, 2).finished());
    // A cell is scaled by its own row's weight over the target's. Row 0 receives 1/1 + 2/1 = 3
    // cells' worth, row 3 receives 2/2 = 1, and row 4 receives 2/1 + 1/1 = 3.
    const MatrixXcd weighted = tavi::synchrosqueeze(x, omega, f, 0.0, c);
    // Rows of weight 2 moved into rows of weight 1 count twice.
    EXPECT_EQ(weighted,
              (MatrixXcd(5, 1) << Complex(3, 6), 0.0, 0.0, Complex(1, 2), Complex(3, 6)).finished());
    // This weighted sum is what the inverse relies on. For the real parts it is 1 + 2 + 2 + 2 + 1
    // = 8 before and 3 + 2 * 1 + 3 = 8 after.
    EXPECT_NEAR((c.transpose() * weighted.real()).value(), (c.transpose() * x.real()).value(), 1e-12);
    // A single row takes every contributing cell.
    const MatrixXcd single = tavi::synchrosqueeze(MatrixXcd::Constant(1, 2, 3.0),
                                                  Eigen::MatrixXd::Constant(1, 2, 7.0),
                                                  VectorXd::Constant(1, 2.0), 0.0);
    // With a single row there is no spacing to divide by, so the cells must stay in it although
    // omega is 7 and the row's frequency is 2.
    EXPECT_EQ(single, MatrixXcd::Constant(1, 2, 3.0));
    // Cells at or below the threshold take no part.
    EXPECT_EQ(tavi::synchrosqueeze(x, omega, f, std::abs(Complex(1.0, 2.0))).norm(), 0.0);
}

// ---------------------------------------------------------------- fsst and ifsst

class FsstCases : public ::testing::TestWithParam<std::tuple<std::string, int, double, double>> {};

// The combined transform may differ from the separate steps by rounding, but its axes must be
// identical.
TEST_P(FsstCases, FusedEqualsStepByStepAndInvertsExactly) {
    const auto [kind, length, fs, threshold] = GetParam();
    const VectorXd x = random_signal(173, 7);
    const VectorXd w = window_of(kind, length);
    const tavi::FsstResult fused = tavi::fsst(x, fs, w, threshold);
    const tavi::FsstResult steps = fsst_step_by_step(x, fs, w, threshold);
    EXPECT_LE(relative_difference(fused.spectrum, steps.spectrum), 1e-12);
    EXPECT_EQ(fused.frequencies, steps.frequencies);
    EXPECT_EQ(fused.times, steps.times);
    // Exact inversion is expected only at threshold 0, because a larger threshold drops cells
    // whose share of the signal is then lost. Both overloads of the inverse are checked.
    if (threshold == 0.0) {
        EXPECT_LE((tavi::ifsst(fused, w) - x).norm() / x.norm(), 1e-12);
        EXPECT_LE((tavi::ifsst(fused.spectrum, w) - x).norm() / x.norm(), 1e-12);
    }
}

// Three windows, three lengths, two rates and two thresholds give 36 cases, with odd and even
// windows among them.
INSTANTIATE_TEST_SUITE_P(Fourier, FsstCases,
                         ::testing::Combine(::testing::Values("hann", "kaiser", "gaussian"),
                                            ::testing::Values(3, 16, 45),
                                            ::testing::Values(1.0, 44100.0),
                                            ::testing::Values(0.0, 1e-2)));

TEST(Fsst, EmptyAndZeroSignals) {
    const VectorXd w = window_of("hann", 16);
    const tavi::FsstResult empty = tavi::fsst(VectorXd(), 100.0, w, 1e-6);
    EXPECT_EQ(empty.spectrum.rows(), 9);
    EXPECT_EQ(empty.spectrum.cols(), 0);
    EXPECT_EQ(empty.frequencies.size(), 9);
    EXPECT_EQ(empty.times.size(), 0);
    // The inverse accepts a spectrum without columns and returns an empty signal.
    EXPECT_EQ(tavi::ifsst(empty.spectrum, w).size(), 0);
    // Each cell is zero and the threshold is zero too, so no estimate may divide by the vanishing
    // spectrum and leave a NaN behind.
    const tavi::FsstResult zeros = tavi::fsst(VectorXd::Zero(50), 100.0, w, 0.0);
    EXPECT_EQ(zeros.spectrum, MatrixXcd::Zero(9, 50));
}

TEST(Ifsst, BandsSelectInclusiveRowsAndIgnoreImaginaryPartsOfSingleRows) {
    const int length = 10;
    const VectorXd w = window_of("hamming", length);
    const VectorXd f = tavi::stft_frequencies(length, 100.0);  // 0, 10, ..., 50
    MatrixXcd s(6, 4);
    // The real part of row k is 10^k, scaled by the column, so the digits of a sum show which rows
    // went into it and with which weight.
    for (int t = 0; t < 4; ++t)
        for (int k = 0; k < 6; ++k) s(k, t) = Complex(std::pow(10.0, k) * (t + 1), 0.5 * k - t);
    // The inverse divides by the transform length times the window's centre value, w[10 / 2].
    const double scale = length * w[5];
    const VectorXd whole = tavi::ifsst(s, w);
    for (int t = 0; t < 4; ++t) {
        // Rows 0 and 5 count once and rows 1 to 4 twice, so the first sample is 122221 / scale.
        EXPECT_DOUBLE_EQ(whole[t], (t + 1) * (1.0 + 2.0 * (10 + 100 + 1000 + 10000) + 100000) / scale);
    }
    EXPECT_EQ(tavi::ifsst(s, w, f, {-kInf, kInf}), whole);
    EXPECT_EQ(tavi::ifsst(s, w, f, {0.0, 50.0}), whole);
    const VectorXd band = tavi::ifsst(s, w, f, {10.0, 20.0});  // rows 1 and 2, both ends included
    EXPECT_DOUBLE_EQ(band[0], 2.0 * 110.0 / scale);
    // The three bands take row 1, rows 2 to 5 and row 0. Together they hold each row once, so
    // their sum must give the whole signal.
    const VectorXd pieces = tavi::ifsst(s, w, f, {5.0, 15.0}) + tavi::ifsst(s, w, f, {15.1, 60.0}) +
                            tavi::ifsst(s, w, f, {-1.0, 4.0});
    EXPECT_LE((pieces - whole).norm(), 1e-12 * whole.norm());
    // Between two rows, below the first, above the last; a reversed band is an error.
    for (const auto& empty : {std::pair{11.0, 19.0}, std::pair{-5.0, -1.0}, std::pair{51.0, 90.0}}) {
        // A band that contains no row is valid and gives zeros, unlike the reversed band below.
        EXPECT_EQ(tavi::ifsst(s, w, f, empty), VectorXd::Zero(4));
    }
    EXPECT_THROW(tavi::ifsst(s, w, f, {30.0, 20.0}), std::invalid_argument);
    // Rows 0 and 5 have no mirrored partner, so their imaginary parts must have no influence on
    // the real output, whatever their size.
    MatrixXcd changed = s;
    changed.row(0).imag().setConstant(123.0);
    changed.row(5).imag().setConstant(-9.0);
    EXPECT_EQ(tavi::ifsst(changed, w), whole);
    EXPECT_EQ(tavi::ifsst(MatrixXcd(6, 0), w, f, {0.0, 10.0}).size(), 0);
}

// ---------------------------------------------------------------- statistics and interrupts

class FsstStats : public ::testing::TestWithParam<std::tuple<int, double>> {};

// Parseval: over the two-sided spectrum of a frame, sum |X|^2 = M sum |frame|^2,
// and the weights c_k count the one-sided rows for both sides.
TEST_P(FsstStats, TotalIsTheFramesEnergyAndDroppedTheCellsAtOrBelowTheThreshold) {
    const auto [length, threshold] = GetParam();
    const VectorXd x = random_signal(200, 3);
    const VectorXd w = window_of("hamming", length);
    const tavi::FsstResult r = tavi::fsst(x, 100.0, w, threshold);
    // Sums the squared windowed samples over the frames, leaving out positions beyond the signal.
    // Multiplied by the transform length, this is the expected total energy.
    double frames = 0.0;
    for (Eigen::Index t = 0; t < x.size(); ++t) {
        for (Eigen::Index m = 0; m < length; ++m) {
            const Eigen::Index s = t - length / 2 + m;
            if (s >= 0 && s < x.size()) frames += std::pow(x[s] * w[m], 2);
        }
    }
    EXPECT_NEAR(r.stats.total_energy, length * frames, 1e-12 * length * frames);
    const tavi::StftResult stft = tavi::Stft(w, 0).compute(x, 100.0);
    const VectorXd c = tavi::fsst_row_weights(length);
    double dropped = 0.0;
    for (Eigen::Index t = 0; t < x.size(); ++t) {
        for (Eigen::Index k = 0; k < c.size(); ++k) {
            // Uses the same rule as the transform, where a cell exactly at the threshold is
            // dropped, and weights the rows to account for the two-sided spectrum.
            if (std::abs(stft.stft(k, t)) <= threshold) dropped += c[k] * std::norm(stft.stft(k, t));
        }
    }
    EXPECT_NEAR(r.stats.dropped_energy, dropped, 1e-9 * r.stats.total_energy);
    // The statistics are sums over columns, so exact equality with the single-threaded run shows
    // that the order of addition does not depend on the threads.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const tavi::FsstResult one = tavi::fsst(x, 100.0, w, threshold);
    omp_set_num_threads(saved);
    EXPECT_EQ(one.stats.total_energy, r.stats.total_energy);
    EXPECT_EQ(one.stats.dropped_energy, r.stats.dropped_energy);
}

// Threshold 0 drops no energy, 0.5 drops a part and 1e9 drops all of it, for an even and an odd
// window.
INSTANTIATE_TEST_SUITE_P(Fourier, FsstStats,
                         ::testing::Combine(::testing::Values(16, 33), ::testing::Values(0.0, 0.5, 1e9)));

// At k = 600 the energies scale by 2^1200, beyond the largest double, and at k = -600 they fall
// below the smallest. The total must still be finite and positive, and the dropped share must not
// change.
TEST(FsstStats, ShareSurvivesAmplitudesBeyondDoubleRange) {
    const VectorXd x = random_signal(300, 8);
    const VectorXd w = window_of("hann", 32);
    const tavi::FsstResult base = tavi::fsst(x, 10.0, w, 0.5);
    for (int k : {-900, -600, 600, 900}) {
        // Signal and threshold are scaled by the same power of two, which is exact, so the same
        // cells are dropped as in the base run.
        const tavi::FsstResult r = tavi::fsst(x * std::ldexp(1.0, k), 10.0, w, std::ldexp(0.5, k));
        EXPECT_TRUE(std::isfinite(r.stats.total_energy) && r.stats.total_energy > 0.0) << k;
        EXPECT_NEAR(r.stats.dropped_energy / r.stats.total_energy,
                    base.stats.dropped_energy / base.stats.total_energy, 1e-12)
            << k;
    }
}

TEST(FsstInterrupt, AnInterruptCheckStopsTheTransform) {
    // This check asks to stop whenever it is consulted. It is global, so it must be cleared before
    // other transforms run.
    tavi::set_interrupt_check([] { return true; });
    // About a million samples give the transform enough work to consult the check before it
    // finishes.
    const VectorXd x = random_signal(1 << 20, 1);
    EXPECT_THROW(tavi::fsst(x, 1.0, window_of("hann", 1024), 1e-6), tavi::Interrupted);
    tavi::set_interrupt_check(nullptr);
    // After the check is removed, a transform runs to its end again, so the interruption left
    // nothing stuck.
    EXPECT_EQ(tavi::fsst(x.head(1000), 1.0, window_of("hann", 64), 1e-6).spectrum.cols(), 1000);
}

// ---------------------------------------------------------------- second order

// The linear chirp 30 Hz + 400 Hz/s t at 1000 Hz, 1024 samples.
VectorXd linear_chirp() {
    VectorXd x(1024);
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 1000.0;
        // The phase in cycles is 30t + 200t^2, and its derivative is the frequency 30 + 400t. It
        // ends near 439 Hz, below half the sample rate.
        x[i] = std::cos(2.0 * kPi * (30.0 * t + 200.0 * t * t));
    }
    return x;
}

// Second-order estimates of the cells within 20 dB of their column's largest
// (the chirp's main lobe), one window from the ends, against the true
// instantaneous frequency, in rows.
TEST(FsstSecondOrder, EstimatesOfTheChirpsMainLobeAreWithinAQuarterRow) {
    // Both orders are measured on the same cells. The first order has to miss by more than a row,
    // which shows that the chirp is hard enough for the second order's small error to mean
    // something.
    const VectorXd x = linear_chirp();
    const VectorXd w = window_of("hann", 256);
    const tavi::StftResult stft = tavi::Stft(w, 0).compute(x, 1000.0);
    const double spacing = 1000.0 / 256.0;
    for (int order : {1, 2}) {
        const Eigen::MatrixXd omega = tavi::fsst_frequency_estimates(x, 1000.0, w, 1e-6, order);
        double sum_sq = 0.0;
        int cells = 0;
        // One window's length is left out at each end, so the frames used lie wholly inside the
        // signal.
        for (Eigen::Index t = 256; t < 1024 - 256; ++t) {
            const double peak = stft.stft.col(t).cwiseAbs().maxCoeff();
            // The instantaneous frequency at the frame's centre sample; for t = 512 it is 234.8
            // Hz.
            const double truth = 30.0 + 400.0 * static_cast<double>(t) / 1000.0;
            for (Eigen::Index k = 0; k < stft.stft.rows(); ++k) {
                if (std::abs(stft.stft(k, t)) < 0.1 * peak) continue;
                sum_sq += std::pow((omega(k, t) - truth) / spacing, 2);
                ++cells;
            }
        }
        const double rms = std::sqrt(sum_sq / cells);
        if (order == 2) {
            EXPECT_LE(rms, 0.25);
        } else {
            EXPECT_GT(rms, 1.0);  // first order spreads the chirp over many rows
        }
    }
}

// A steady tone has no chirp rate to correct, so the second-order estimate should fall back to the
// first-order one where the tone is strong.
TEST(FsstSecondOrder, ToneMainLobeKeepsItsFirstOrderEstimates) {
    VectorXd x(600);
    for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = std::cos(2.0 * kPi * 0.1234 * i + 0.3);
    const VectorXd w = window_of("hann", 64);
    const tavi::StftResult stft = tavi::Stft(w, 0).compute(x, 1.0);
    const Eigen::MatrixXd first = tavi::fsst_frequency_estimates(x, 1.0, w, 1e-3, 1);
    const Eigen::MatrixXd second = tavi::fsst_frequency_estimates(x, 1.0, w, 1e-3, 2);
    // Away from the ends, where the frames see the whole tone, in rows (the
    // tone's image at -0.1234 keeps the cells' estimates from agreeing exactly).
    for (Eigen::Index t = 64; t < 600 - 64; ++t) {
        const double peak = stft.stft.col(t).cwiseAbs().maxCoeff();
        for (Eigen::Index k = 0; k < stft.stft.rows(); ++k) {
            if (std::abs(stft.stft(k, t)) < 0.1 * peak) continue;
            // At a sample rate of 1 the rows are 1/64 apart, so multiplying by 64 expresses the
            // difference in rows; a hundredth of a row is allowed.
            EXPECT_LE(std::abs(second(k, t) - first(k, t)) * 64, 1e-2) << k << ", " << t;
        }
    }
}

// ---------------------------------------------------------------- options

TEST(FsstOptions, SinglePrecisionResultsInvertThroughTheResultOverload) {
    const VectorXd x = random_signal(300, 4);
    const VectorXd w = window_of("kaiser", 40);
    tavi::FsstOptions options;
    options.single_precision = true;
    // The column range excludes its end: {0, 300} covers the whole signal and {0, 0} selects
    // nothing.
    for (std::int64_t last : {300, 0}) {
        options.columns = std::pair<std::int64_t, std::int64_t>{0, last};
        const tavi::FsstResult single = tavi::fsst(x, 50.0, w, 0.0, options);
        // A single-precision result fills spectrum_single and leaves the double spectrum empty, so
        // the inverse must read from whichever one applies.
        EXPECT_EQ(single.spectrum.size(), 0);
        ASSERT_EQ(single.spectrum_single.rows(), 21);
        ASSERT_EQ(single.spectrum_single.cols(), last);
        const VectorXd restored = tavi::ifsst(single, w);
        ASSERT_EQ(restored.size(), last);
        // With no columns the restored signal is empty and cannot be subtracted from x, so the
        // comparison is skipped. The tolerance is wide enough for float rounding.
        if (last > 0) EXPECT_LE((restored - x).norm(), 1e-5 * x.norm());
    }
}

// Passing default options must give the same bits as leaving them out, with the result in the
// double spectrum.
TEST(FsstOptions, DefaultOptionsAreThePlainCall) {
    const VectorXd x = random_signal(257, 6);
    const VectorXd w = window_of("hann", 31);
    const tavi::FsstResult plain = tavi::fsst(x, 7.0, w, 1e-3);
    const tavi::FsstResult options = tavi::fsst(x, 7.0, w, 1e-3, tavi::FsstOptions{});
    EXPECT_EQ(plain.spectrum, options.spectrum);
    EXPECT_EQ(plain.frequencies, options.frequencies);
    EXPECT_EQ(plain.times, options.times);
    EXPECT_EQ(options.spectrum_single.size(), 0);
}

}  // namespace
