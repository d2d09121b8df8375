// Ridges of a synchrosqueezed spectrum and the components along them.
//
// A ridge is one row per column: the path that follows a component's
// instantaneous frequency through the picture. It maximises
//
//     sum_t L(p(t), t) - penalty * sum_t (p(t) - p(t-1))^2,
//
// L the log energy of the cells, by dynamic programming over the columns.
// Jumps are counted in rows as the axis gives them (on the logarithmic axis of
// a wavelet spectrum a row is a fixed ratio of frequencies, not a fixed step).
//
// Log energy floor. L(r, t) = log(max(|S(r, t)|^2, kRidgeFloor * E)), E the
// largest energy of the searched cells: a cell of zero energy counts as 60 dB
// below the strongest cell instead of -inf.
// The log energy thus spans at most D = -log(kRidgeFloor) = 13.8.
// The energies are those of the cells scaled by a power of two that brings
// their largest real or imaginary part to [0.5, 1) (exact, and a common
// offset of L that changes no ridge): |S|^2 itself overflows or underflows
// for much of the finite range, and the ridges of 2^k S are those of S.
//
// Jump bound. Let a and b be a ridge's jumps into and out of column t. Moving
// its cell in column t to the row midway between p(t-1) and p(t+1) (or to one
// of the two middle rows) lowers the penalty by at least
// penalty ((a - b)^2 - 1) / 2 and the log energy by at most D; at the first or
// last column, moving the cell onto its neighbour's row saves penalty a^2. So
// on an optimal ridge neighbouring jumps differ by at most
// g = sqrt(2 D / penalty + 1) rows, and the first and last jumps are at most
// sqrt(D / penalty) < g: a ridge that leaves a steady row (jump 0) jumps at
// most g rows. The search therefore considers jumps of at most
// ridge_max_jump(penalty) = ceil(g) rows per column (all rows for a penalty of
// 0). Its result is the best of all ridges whose jumps stay within that bound;
// only a ridge that speeds up over several columns to more than ceil(g) rows
// per column is cut (a component moving that fast is beyond what the penalty
// models: at the default penalty, 3 rows per column cost 54 units of log
// energy in every column).
// Smoothed energy. The cells' energies may first be averaged over a box of
// neighbouring rows and columns (centred, clipped to the spectrum) before the
// logarithm; the score is then the log of a local mean energy, and everything
// above (floor, jump bound) applies to it unchanged. A squeeze sends each
// coefficient of a column to the one row of its frequency estimate, so a
// column's energy sits in isolated cells with empty ones between them. On the
// wavelet transform's logarithmic axis (one row per scale, as many rows as
// scales) noise scatters a component's estimates over a few rows, a fixed
// share of an octave and so a fixed number of rows per voice, and the
// occupied rows change from column to column: the component's path meets
// empty cells, each costing the floor's depth D = 13.8 (as much as a jump of
// two rows and back), and a path that dodges them wanders into the noise.
// The mean over 2 round(V / 16) + 1 rows (V rows per octave: the scatter
// measured at 0 dB is about 1/16 octave either way) and 65 columns fills
// those holes: a component keeps most of its energy in the box in every
// column, while the noise's isolated cells are averaged with the empty ones
// around them. The box widens every component by its half height in rows,
// so the exclusion around earlier ridges grows by as much. It also places a
// component only to within that half height (every row whose box holds a
// one-row component's cell has the same mean), so the ridge found on the
// means is then moved, column by column, to the strongest cell within the
// half height of its row (only onto a cell strictly stronger than its own,
// and not within `exclusion` of an earlier ridge): a clean component's ridge
// lies on its cells, and the jumps of the result may exceed the bound above
// by twice the half height. On a linear axis
// the rows are wide against the estimates' scatter (a component keeps to its
// row under noise) and the raw energies are used. Box sums are running sums:
// the cost stays O(rows x columns x box rows).
// Cost: O(rows x columns x (2 ceil(g) + 1)) per ridge. Memory beyond
// the result: two single-precision matrices of the searched rows by the
// columns (log energies and path scores), each a quarter of a complex128
// spectrum's size.
#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <optional>
#include <utility>

#include "tavi/common.hpp"
#include "tavi/wavelet.hpp"

namespace tavi {

// A single-precision spectrum, read in place like SpectrumView.
using SpectrumViewF = Eigen::Ref<const Eigen::MatrixXcf, 0, Eigen::OuterStride<>>;

using RowMatrix = Eigen::Matrix<std::int64_t, Eigen::Dynamic, Eigen::Dynamic>;
using RowMatrixView = Eigen::Ref<const RowMatrix, 0, Eigen::OuterStride<>>;

// Energy of the log floor, relative to the strongest searched cell (-60 dB).
inline constexpr double kRidgeFloor = 1e-6;

// Defaults: a jump of one row costs 6 units of log energy (as much as a cell
// 400 times weaker), while a component moving up to ridge_max_jump(6) = 3
// rows per column is still followed; later ridges keep 3 rows away on either
// side of earlier ones (the spread of a squeezed component under noise with
// the usual windows and wavelets).
// Why 6: under noise of the components' own power, the log energies along
// two components differ from column to column at random, and the difference
// of their sums over a long record wanders by hundreds of units. A ridge can
// leave one component for another d rows away by drifting a row per column
// through the noise, which costs about d (penalty + the few units by which
// the components' cells exceed the noise's): at a penalty of 3, components
// 40 rows apart were swapped that way in 5 of 40 noise draws (two crossing
// chirps and a tone at 0 dB on a Fourier spectrum, 4096 columns), at 6 in
// none, and no other ridge there moved by more than 0.7 rows (RMS).
inline constexpr double kRidgePenalty = 6.0;
inline constexpr std::int64_t kRidgeExclusion = 3;

// Energy smoothing box (rows, columns), both odd: (1, 1) is none.
using RidgeSmoothing = std::pair<std::int64_t, std::int64_t>;
// Columns of the default box on a logarithmic axis.
inline constexpr std::int64_t kRidgeLogSmoothingColumns = 65;

// The default box for a frequency axis: on a logarithmic axis (at least
// three entries in a constant ratio q, to 1e-6; V = log 2 / log q rows per
// octave) 2 round(V / 16) + 1 rows by kRidgeLogSmoothingColumns columns, so
// (5, 65) for 32 voices; (1, 1) otherwise.
RidgeSmoothing ridge_smoothing(const RealVectorView& frequencies);

struct RidgesResult {
    RowMatrix rows;               // n_ridges x columns, row index into the spectrum
    Eigen::MatrixXd frequencies;  // n_ridges x columns, Hz: frequencies[rows(i, t)]
};

// The largest jump, in rows per column, that the search considers for a
// penalty: ceil(sqrt(2 D / penalty + 1)), D = -log(kRidgeFloor); -1 (any
// jump) for a penalty of 0.
std::int64_t ridge_max_jump(double penalty);

// The n_ridges strongest ridges, strongest first; each next one is searched
// after the rows within `exclusion` (plus the smoothing box's half height)
// rows of the earlier ridges (in each
// column; with a box, of their rows before the move onto the strongest
// cells) have been set to the column's weakest log energy: a later ridge
// prefers any other cell, yet crosses them where its component crosses an
// earlier one at no more cost than the weakest background. Only the rows whose frequency lies in
// freqrange (both ends inclusive) are searched. Throws std::invalid_argument
// when frequencies does not have one entry per row or is not strictly
// ascending, for n_ridges below 1 or above the searched rows, a negative or
// NaN penalty, a negative exclusion, a freqrange that is reversed, has a NaN
// edge or holds no row, a smoothing box whose sizes are not odd and positive,
// and a spectrum value that is not finite. smoothing = nullopt: the box
// ridge_smoothing gives for the searched rows' frequencies.
RidgesResult ridges(const SpectrumView& spectrum, const RealVectorView& frequencies,
                    std::int64_t n_ridges, double penalty = kRidgePenalty,
                    std::int64_t exclusion = kRidgeExclusion,
                    std::optional<std::pair<double, double>> freqrange = std::nullopt,
                    std::optional<RidgeSmoothing> smoothing = std::nullopt);
RidgesResult ridges(const SpectrumViewF& spectrum, const RealVectorView& frequencies,
                    std::int64_t n_ridges, double penalty = kRidgePenalty,
                    std::int64_t exclusion = kRidgeExclusion,
                    std::optional<std::pair<double, double>> freqrange = std::nullopt,
                    std::optional<RidgeSmoothing> smoothing = std::nullopt);

// Components along ridges (ridge i: row ridges(i, t) in column t): mode(i, t)
// = scale * sum_j w_j Re S(j, t) over the rows j within halfwidth of the
// ridge's row (clipped to the spectrum), with the weights of the band
// inverses. Throws std::invalid_argument when ridges does not have one column
// per spectrum column or holds a row outside the spectrum, for a negative
// halfwidth, and, in the words of the whole inverse, for a kept cell whose
// real part is not finite or a mode that overflows double precision (only
// the kept rows are read).
//
// Fourier spectra (floor(M/2) + 1 rows, M the window's length): w from
// fsst_row_weights(M), scale 1 / (M window[M/2]), as ifsst.
Eigen::MatrixXd ifsst_mode(const SpectrumView& spectrum, const RealVectorView& window,
                           const RowMatrixView& ridges, std::int64_t halfwidth = 2);
Eigen::MatrixXd ifsst_mode(const SpectrumViewF& spectrum, const RealVectorView& window,
                           const RowMatrixView& ridges, std::int64_t halfwidth = 2);

// Wavelet spectra: the row weights of iwsst for these frequencies and this
// wavelet (constant included), so that the modes of disjoint bands add up to
// iwsst of their union.
Eigen::MatrixXd iwsst_mode(const SpectrumView& spectrum, const RealVectorView& frequencies,
                           const RowMatrixView& ridges, std::int64_t halfwidth = 2,
                           WaveletType wavelet = WaveletType::Morlet);
Eigen::MatrixXd iwsst_mode(const SpectrumViewF& spectrum, const RealVectorView& frequencies,
                           const RowMatrixView& ridges, std::int64_t halfwidth = 2,
                           WaveletType wavelet = WaveletType::Morlet);

}  // namespace tavi
