// Short-time Fourier transform and the forward Fourier synchrosqueezed
// transform, step by step and fused.
#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/checks.hpp"
#include "common/interrupt.hpp"
#include "tavi/fftw_manager.hpp"
#include "tavi/fourier.hpp"

namespace tavi {
namespace {

using Complex = std::complex<double>;


using detail::check_sample_rate;
using detail::check_threshold;
using detail::format_number;

void check_window_length(const RealVectorView& window) {
    if (window.size() < 2) {
        throw std::invalid_argument("window must have at least 2 samples, got " +
                                    std::to_string(window.size()));
    }
}

void check_finite(const RealVectorView& values, const char* name) {
    for (Eigen::Index i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) {
            throw std::invalid_argument(std::string(name) + " must be finite, but " + name + "[" +
                                        std::to_string(i) + "] = " + format_number(values[i]));
        }
    }
}

// Asks the kernel for transparent huge pages over the whole 2 MiB pages of a
// large, not yet touched result. Its first touch, column by column in the
// workers, then takes one page fault per 2 MiB instead of one per 4 KiB, which
// otherwise costs about as much as the FFTs. Only advice: if the kernel
// declines, nothing changes.
void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    if (bytes < 2 * huge_page) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (start + bytes) & ~(huge_page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// The cached r2c plan of one length, fetched once per call; every frame
// buffer comes from fftw_malloc, so the plan runs on them through the
// new-array interface.
FftwPlan r2c_plan(std::int64_t n_fft) {
    return FftwManager::instance().get_r2c_plan(to_fft_length(n_fft));
}

// One thread's frame and spectrum buffers, reused for every column it takes.
class FrameTransform {
public:
    FrameTransform(const FftwPlan& plan, std::int64_t n_fft)
        : plan_(plan),
          n_fft_(n_fft),
          frame_(static_cast<std::size_t>(n_fft)),
          bins_(static_cast<std::size_t>(n_fft / 2 + 1)) {}

    // Bins of the frame of sample t (0 <= t < signal size) taken with `window`
    // (at most n_fft samples); valid until the next call.
    const Complex* transform(const RealVectorView& signal, const RealVectorView& window,
                             std::int64_t t) {
        const std::int64_t n = signal.size();
        const std::int64_t length = window.size();
        const std::int64_t half = length / 2;
        // Window samples [first, last) meet signal samples; t < n keeps last > first.
        const std::int64_t first = std::max<std::int64_t>(0, half - t);
        const std::int64_t last = std::min<std::int64_t>(length, n - t + half);
        double* frame = frame_.data();
        std::fill(frame, frame + first, 0.0);
        const double* x = signal.data();
        const double* w = window.data();
        const std::int64_t offset = t - half;  // signal sample under window sample 0
        for (std::int64_t k = first; k < last; ++k) frame[k] = x[offset + k] * w[k];
        std::fill(frame + last, frame + n_fft_, 0.0);
        FftwManager::execute(plan_, frame, as_fftw(bins_.data()));
        return bins_.data();
    }

private:
    FftwPlan plan_;
    std::int64_t n_fft_;
    FftwBuffer<double> frame_;
    FftwBuffer<Complex> bins_;
};

// The two transforms a column needs, with the window and with its derivative.
struct ColumnTransforms {
    FrameTransform with_window;
    FrameTransform with_derivative;
};

// Runs body(transforms, t) for t = 0 ... n_columns - 1 on the OpenMP team.
// Columns are handed out in blocks of consecutive columns from a shared
// counter rather than split once: when the machine is busy and one worker gets
// less CPU time, the others take over its columns instead of waiting for it at
// the end of the region. Threads write neighbouring memory only at block edges.
// Each thread allocates its buffers once, on its first block. Exceptions are
// caught in the worker, stop the hand-out, and the first is rethrown after the
// region; there is no worksharing construct inside, so a thread that fails
// cannot leave the others waiting at a barrier.
template <class Body>
void for_each_column(std::int64_t n_columns, std::int64_t n_fft, const Body& body) {
    if (n_columns == 0) return;
    // At most about 4 MiB of result per block, so that two threads rarely fault
    // in the same fresh (huge) page at once; and at least 8 blocks per thread,
    // so that the blocks can even out an uneven share of the processors.
    const std::int64_t column_bytes = (n_fft / 2 + 1) * static_cast<std::int64_t>(sizeof(Complex));
    const std::int64_t blocks_wanted = 8 * static_cast<std::int64_t>(omp_get_max_threads());
    const std::int64_t block_for_memory = (std::int64_t{4} << 20) / column_bytes;
    const std::int64_t block_for_balance = (n_columns + blocks_wanted - 1) / blocks_wanted;
    const std::int64_t block = std::max<std::int64_t>(1, std::min(block_for_memory, block_for_balance));
    const FftwPlan plan = r2c_plan(n_fft);
    std::atomic<std::int64_t> next_column{0};
    detail::WorkerErrors errors;
    detail::InterruptPoll poll;
#pragma omp parallel
    {
        try {
            std::optional<ColumnTransforms> transforms;
            for (;;) {
                if (poll.stop()) break;
                const std::int64_t begin = next_column.fetch_add(block, std::memory_order_relaxed);
                if (begin >= n_columns) break;
                if (!transforms) {
                    transforms.emplace(
                        ColumnTransforms{FrameTransform(plan, n_fft), FrameTransform(plan, n_fft)});
                }
                const std::int64_t end = std::min(n_columns, begin + block);
                for (std::int64_t t = begin; t < end; ++t) body(*transforms, t);
            }
        } catch (...) {
            next_column.store(n_columns);
            errors.capture();
        }
    }
    errors.rethrow();
    poll.throw_if_stopped();
}

// Frequency estimate of one cell (see compute_phase_transform).
class PhaseEstimate {
public:
    PhaseEstimate(const double* frequencies, double sample_rate, double threshold)
        : frequencies_(frequencies),
          hz_per_radian_(sample_rate / kTwoPi),
          nyquist_(sample_rate * 0.5),
          threshold_sq_(threshold * threshold) {}

    double operator()(std::int64_t k, Complex x, Complex y) const {
        const double m2 = std::norm(x);
        if (!(m2 > threshold_sq_)) return frequencies_[k];
        // Im(y / x) in radians per sample, turned into Hz by the sample rate.
        const double q = (x.real() * y.imag() - x.imag() * y.real()) / m2;
        const double omega = frequencies_[k] - hz_per_radian_ * q;
        return std::min(std::max(omega, 0.0), nyquist_);
    }

private:
    const double* frequencies_;
    double hz_per_radian_;
    double nyquist_;
    double threshold_sq_;
};

// The product by the textbook formula. std::complex's operator* adds a NaN
// test with a library fallback to every product, which the per-cell loops
// cannot afford; for finite values both round alike.
Complex multiply(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Where a coefficient goes in its column, and with which scale.
class RowMap {
public:
    RowMap(const RealVectorView& frequencies, std::int64_t rows, const RealVectorView& weights)
        : first_(rows > 0 ? frequencies[0] : 0.0),
          spacing_(rows > 1 ? (frequencies[rows - 1] - frequencies[0]) / static_cast<double>(rows - 1)
                            : 1.0),
          rows_(rows),
          weights_(weights.size() > 0 ? weights.data() : nullptr) {}

    double spacing() const { return spacing_; }

    // Nearest row, halves rounded away from zero; below the first row and NaN
    // give row 0, beyond the last row the last. The bounds are tested on the
    // double, so no out-of-range value is ever converted to an integer.
    std::int64_t row_of(double omega) const {
        const double position = (omega - first_) / spacing_;
        if (!(position > 0.0)) return 0;
        if (position >= static_cast<double>(rows_ - 1)) return rows_ - 1;
        const auto whole = static_cast<std::int64_t>(position);
        return whole + (position - static_cast<double>(whole) >= 0.5 ? 1 : 0);
    }

    void add(Complex* column, std::int64_t k, Complex value, double omega) const {
        const std::int64_t j = row_of(omega);
        // Equal weights give a ratio of exactly 1: only moves between rows of
        // different weight pay for the division.
        if (weights_ != nullptr && weights_[k] != weights_[j]) value *= weights_[k] / weights_[j];
        column[j] += value;
    }

private:
    double first_;
    double spacing_;
    std::int64_t rows_;
    const double* weights_;
};

// e^{2 pi i k h / n_fft} for the rows k of an n_fft-point spectrum, h the centre
// sample of the window. The angle is reduced in integers, and the factors that
// are exactly 1 or -1 (all of them for even n_fft = L) are set exactly.
Eigen::VectorXcd centre_phase_factors(std::int64_t window_length, std::int64_t n_fft) {
    const std::int64_t half = window_length / 2;
    Eigen::VectorXcd factors(n_fft / 2 + 1);
    for (std::int64_t k = 0; k < factors.size(); ++k) {
        const std::int64_t turn = (k * half) % n_fft;
        if (turn == 0) {
            factors[k] = 1.0;
        } else if (2 * turn == n_fft) {
            factors[k] = -1.0;
        } else {
            const double angle = kTwoPi * static_cast<double>(turn) / static_cast<double>(n_fft);
            factors[k] = Complex(std::cos(angle), std::sin(angle));
        }
    }
    return factors;
}

}  // namespace

Stft::Stft(const RealVectorView& window, std::int64_t n_fft)
    : window_(window), window_derivative_(compute_window_derivative(window)), n_fft_(n_fft) {
    check_finite(window, "window");
    if (n_fft_ == 0) n_fft_ = window_.size();
    if (n_fft_ < window_.size()) {
        throw std::invalid_argument("n_fft must be 0 or at least the window's length " +
                                    std::to_string(window_.size()) + ", got " +
                                    std::to_string(n_fft));
    }
    to_fft_length(n_fft_);
}

Eigen::VectorXd Stft::compute_window_derivative(const RealVectorView& window) {
    check_window_length(window);
    const Eigen::Index length = window.size();
    Eigen::VectorXd derivative(length);
    derivative[0] = window[1] * 0.5;
    for (Eigen::Index i = 1; i + 1 < length; ++i) derivative[i] = (window[i + 1] - window[i - 1]) * 0.5;
    derivative[length - 1] = -window[length - 2] * 0.5;
    return derivative;
}

void Stft::compute_fft_column(const RealVectorView& signal, const RealVectorView& window,
                              std::int64_t t, Complex* out) const {
    if (window.size() < 1 || window.size() > n_fft_) {
        throw std::invalid_argument("window must have 1 to n_fft = " + std::to_string(n_fft_) +
                                    " samples, got " + std::to_string(window.size()));
    }
    if (t < 0 || t >= signal.size()) {
        throw std::invalid_argument("t must index a sample of the signal (0 <= t < " +
                                    std::to_string(signal.size()) + "), got " + std::to_string(t));
    }
    if (out == nullptr) throw std::invalid_argument("out must not be null");
    FrameTransform transform(r2c_plan(n_fft_), n_fft_);
    const Complex* bins = transform.transform(signal, window, t);
    std::copy(bins, bins + n_bins(), out);
}

StftResult Stft::compute(const RealVectorView& signal, double sample_rate) const {
    check_sample_rate(sample_rate);
    const std::int64_t n = signal.size();
    const std::int64_t rows = n_bins();
    StftResult result{Eigen::MatrixXcd(rows, n), Eigen::MatrixXcd(rows, n),
                      stft_frequencies(n_fft_, sample_rate), stft_times(n, sample_rate)};
    // Every column is written in full by its thread, so the matrices need no
    // zeroing beforehand.
    for_each_column(n, n_fft_, [&](ColumnTransforms& transforms, std::int64_t t) {
        const Complex* x = transforms.with_window.transform(signal, window_, t);
        std::copy(x, x + rows, result.stft.col(t).data());
        const Complex* y = transforms.with_derivative.transform(signal, window_derivative_, t);
        std::copy(y, y + rows, result.stft_derivative.col(t).data());
    });
    return result;
}

Eigen::VectorXd stft_frequencies(std::int64_t n_fft, double sample_rate) {
    const std::int64_t rows = n_fft / 2 + 1;
    if (n_fft % 2 == 0) return Eigen::VectorXd::LinSpaced(rows, 0.0, sample_rate * 0.5);
    Eigen::VectorXd frequencies(rows);
    for (std::int64_t k = 0; k < rows; ++k) {
        frequencies[k] = static_cast<double>(k) * sample_rate / static_cast<double>(n_fft);
    }
    return frequencies;
}

Eigen::VectorXd stft_times(std::int64_t n, double sample_rate) { return sample_times(n, sample_rate); }

Eigen::VectorXd fsst_row_weights(std::int64_t n_fft) {
    if (n_fft < 1) throw std::invalid_argument("n_fft must be positive, got " + std::to_string(n_fft));
    Eigen::VectorXd weights = Eigen::VectorXd::Constant(n_fft / 2 + 1, 2.0);
    weights[0] = 1.0;
    if (n_fft % 2 == 0) weights[n_fft / 2] = 1.0;
    return weights;
}

Eigen::MatrixXcd refer_to_window_centre(const SpectrumView& stft, std::int64_t window_length,
                                        std::int64_t n_fft) {
    if (n_fft < 1 || window_length < 1 || window_length > n_fft) {
        throw std::invalid_argument("window_length must be 1 to n_fft, got window_length = " +
                                    std::to_string(window_length) +
                                    " and n_fft = " + std::to_string(n_fft));
    }
    if (stft.rows() != n_fft / 2 + 1) {
        throw std::invalid_argument("stft must have floor(n_fft/2) + 1 = " +
                                    std::to_string(n_fft / 2 + 1) + " rows, got " +
                                    std::to_string(stft.rows()));
    }
    const Eigen::VectorXcd factors = centre_phase_factors(window_length, n_fft);
    Eigen::MatrixXcd centred(stft.rows(), stft.cols());
    for (Eigen::Index t = 0; t < stft.cols(); ++t) {
        for (Eigen::Index k = 0; k < stft.rows(); ++k) centred(k, t) = multiply(stft(k, t), factors[k]);
    }
    return centred;
}

Eigen::MatrixXd compute_phase_transform(const StftResult& stft_result, double sample_rate,
                                        double threshold) {
    check_sample_rate(sample_rate);
    check_threshold(threshold);
    const Eigen::MatrixXcd& x = stft_result.stft;
    const Eigen::MatrixXcd& y = stft_result.stft_derivative;
    if (y.rows() != x.rows() || y.cols() != x.cols()) {
        throw std::invalid_argument(
            "stft_result.stft_derivative must have the shape of stft_result.stft (" +
            std::to_string(x.rows()) + " x " + std::to_string(x.cols()) + "), got " +
            std::to_string(y.rows()) + " x " + std::to_string(y.cols()));
    }
    if (stft_result.frequencies.size() < x.rows()) {
        throw std::invalid_argument("stft_result.frequencies has " +
                                    std::to_string(stft_result.frequencies.size()) +
                                    " entries, fewer than the " + std::to_string(x.rows()) +
                                    " rows of stft_result.stft");
    }
    const PhaseEstimate phase(stft_result.frequencies.data(), sample_rate, threshold);
    Eigen::MatrixXd omega(x.rows(), x.cols());
    for (Eigen::Index t = 0; t < x.cols(); ++t) {
        for (Eigen::Index k = 0; k < x.rows(); ++k) omega(k, t) = phase(k, x(k, t), y(k, t));
    }
    return omega;
}

Eigen::MatrixXcd synchrosqueeze(const SpectrumView& stft, const RealMatrixView& omega,
                                const RealVectorView& frequencies, double threshold,
                                const RealVectorView& row_weights) {
    check_threshold(threshold);
    const Eigen::Index rows = stft.rows();
    const Eigen::Index cols = stft.cols();
    if (omega.rows() != rows || omega.cols() != cols) {
        throw std::invalid_argument("omega must have the shape of stft (" + std::to_string(rows) +
                                    " x " + std::to_string(cols) + "), got " +
                                    std::to_string(omega.rows()) + " x " +
                                    std::to_string(omega.cols()));
    }
    if (frequencies.size() < rows) {
        throw std::invalid_argument("frequencies has " + std::to_string(frequencies.size()) +
                                    " entries, fewer than the " + std::to_string(rows) +
                                    " rows of stft");
    }
    if (row_weights.size() != 0 && row_weights.size() != rows) {
        throw std::invalid_argument("row_weights must be empty or have one entry per row (" +
                                    std::to_string(rows) + "), got " +
                                    std::to_string(row_weights.size()));
    }
    for (Eigen::Index k = 0; k < row_weights.size(); ++k) {
        if (!(std::isfinite(row_weights[k]) && row_weights[k] > 0.0)) {
            throw std::invalid_argument("row_weights must be finite and positive, but row_weights[" +
                                        std::to_string(k) + "] = " + format_number(row_weights[k]));
        }
    }
    Eigen::MatrixXcd squeezed = Eigen::MatrixXcd::Zero(rows, cols);
    if (rows == 0 || cols == 0) return squeezed;
    const RowMap map(frequencies, rows, row_weights);
    if (!(std::isfinite(map.spacing()) && map.spacing() > 0.0)) {
        throw std::invalid_argument("frequencies must rise from the first row to the last, got " +
                                    format_number(frequencies[0]) + " to " +
                                    format_number(frequencies[rows - 1]));
    }
    const double threshold_sq = threshold * threshold;
    for (Eigen::Index t = 0; t < cols; ++t) {
        Complex* column = squeezed.col(t).data();
        for (Eigen::Index k = 0; k < rows; ++k) {
            const Complex x = stft(k, t);
            if (std::norm(x) > threshold_sq) map.add(column, k, x, omega(k, t));
        }
    }
    return squeezed;
}

FsstResult fsst(const RealVectorView& signal, double sample_rate, const RealVectorView& window,
                double threshold) {
    const Stft stft(window, 0);
    check_sample_rate(sample_rate);
    check_threshold(threshold);
    check_finite(signal, "signal");
    const std::int64_t n = signal.size();
    const std::int64_t length = stft.n_fft();
    const std::int64_t rows = stft.n_bins();
    FsstResult result{Eigen::MatrixXcd(rows, n), stft_frequencies(length, sample_rate),
                      stft_times(n, sample_rate), SqueezeStats{}};
    advise_huge_pages(result.spectrum.data(),
                      static_cast<std::size_t>(result.spectrum.size()) * sizeof(Complex));
    const Eigen::VectorXcd centre = centre_phase_factors(length, length);
    const Eigen::VectorXd weights = fsst_row_weights(length);
    const RowMap map(result.frequencies, rows, weights);
    const PhaseEstimate phase(result.frequencies.data(), sample_rate, threshold);
    const double threshold_sq = threshold * threshold;
    // One column at a time: its two transforms, its estimates and its squeezed
    // column, which the thread zeroes and fills while it is in cache. No STFT or
    // estimate matrix is held, and the result needs no zeroing pass of its own.
    for_each_column(n, length, [&](ColumnTransforms& transforms, std::int64_t t) {
        const Complex* x = transforms.with_window.transform(signal, stft.window(), t);
        const Complex* y = transforms.with_derivative.transform(signal, stft.window_derivative(), t);
        Complex* column = result.spectrum.col(t).data();
        std::fill(column, column + rows, Complex(0.0, 0.0));
        for (std::int64_t k = 0; k < rows; ++k) {
            const Complex centred = multiply(x[k], centre[k]);
            if (std::norm(centred) > threshold_sq) map.add(column, k, centred, phase(k, x[k], y[k]));
        }
    });
    return result;
}

}  // namespace tavi
