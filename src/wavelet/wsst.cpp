// The wavelet synchrosqueezed transform: the per-cell frequency estimate, the
// squeeze, and both fused with the wavelet transform, block by block.
#include <omp.h>

#include <algorithm>
#include <string>

#include "common/checks.hpp"
#include "common/interrupt.hpp"
#include "wavelet/wavelet_internal.hpp"

namespace tavi {
namespace {

using detail::BinLocator;
using detail::cdouble;
using detail::format_number;
using detail::instantaneous_frequency;
using detail::magnitude_of;
using detail::prefetch;
using detail::ScaleTransform;
using detail::WorkerErrors;
using Eigen::Index;

[[noreturn]] void invalid(const char* function, const std::string& what) {
    detail::throw_invalid(function, what);
}

void check_bins(const char* function, const Eigen::VectorXd& bins) {
    if (bins.size() == 0) invalid(function, "frequencies must not be empty");
    for (Index k = 0; k < bins.size(); ++k) {
        if (std::isnan(bins[k])) {
            invalid(function, "frequencies must be ascending, got frequencies[" +
                                  std::to_string(k) + "] = nan");
        }
        if (k > 0 && bins[k] < bins[k - 1]) {
            invalid(function, "frequencies must be ascending, got frequencies[" +
                                  std::to_string(k) + "] = " + format_number(bins[k]) + " after " +
                                  format_number(bins[k - 1]));
        }
    }
}

}  // namespace

Eigen::MatrixXd compute_wsst_phase_transform(const CwtResult& cwt_result, double sample_rate,
                                             double threshold) {
    const char* function = "compute_wsst_phase_transform";
    detail::check_sample_rate(sample_rate, function);
    detail::check_threshold(threshold, function);
    const Eigen::MatrixXcd& w = cwt_result.cwt;
    const Eigen::MatrixXcd& d = cwt_result.cwt_derivative;
    if (d.rows() != w.rows() || d.cols() != w.cols()) {
        invalid(function, "cwt_derivative is " + std::to_string(d.rows()) + " x " +
                              std::to_string(d.cols()) + " but cwt is " +
                              std::to_string(w.rows()) + " x " + std::to_string(w.cols()));
    }
    if (cwt_result.frequencies.size() != w.rows()) {
        invalid(function, "frequencies has " + std::to_string(cwt_result.frequencies.size()) +
                              " entries but cwt has " + std::to_string(w.rows()) + " rows");
    }
    const double threshold_squared = threshold * threshold;
    Eigen::MatrixXd phase(w.rows(), w.cols());
    for (Index t = 0; t < w.cols(); ++t) {
        for (Index s = 0; s < w.rows(); ++s) {
            const double magnitude = magnitude_of(w(s, t));
            phase(s, t) = magnitude > threshold
                              ? instantaneous_frequency(w(s, t), d(s, t), magnitude, threshold_squared)
                              : cwt_result.frequencies[s];
        }
    }
    return phase;
}

Eigen::MatrixXcd wsst_synchrosqueeze(const Eigen::MatrixXcd& coefficients,
                                     const Eigen::MatrixXd& phase_transform,
                                     const Eigen::VectorXd& frequencies, double threshold) {
    const char* function = "wsst_synchrosqueeze";
    detail::check_threshold(threshold, function);
    check_bins(function, frequencies);
    if (phase_transform.rows() != coefficients.rows() ||
        phase_transform.cols() != coefficients.cols()) {
        invalid(function, "phase_transform is " + std::to_string(phase_transform.rows()) + " x " +
                              std::to_string(phase_transform.cols()) + " but coefficients is " +
                              std::to_string(coefficients.rows()) + " x " +
                              std::to_string(coefficients.cols()));
    }
    const BinLocator locate(frequencies);
    Eigen::MatrixXcd spectrum = Eigen::MatrixXcd::Zero(frequencies.size(), coefficients.cols());
    for (Index t = 0; t < coefficients.cols(); ++t) {
        for (Index s = 0; s < coefficients.rows(); ++s) {
            if (magnitude_of(coefficients(s, t)) > threshold) {
                spectrum(locate(phase_transform(s, t)), t) += coefficients(s, t);
            }
        }
    }
    return spectrum;
}

// The three steps fused, block of scales by block of scales: the workers
// first transform the block's scales (split over scales), then squeeze the
// block into the spectrum (split over time columns, so no two threads write
// one cell). Blocks run in ascending scale order and each cell takes its
// scales in ascending order, so every bin sums its coefficients in the order
// of wsst_synchrosqueeze and the result equals the step-by-step one. Only a
// block of the transform and its derivative is held at a time.
WsstResult wsst(const Eigen::Ref<const Eigen::VectorXd>& signal, double sample_rate,
                WaveletType wavelet, int num_voices, double threshold) {
    return wsst(signal, sample_rate, wavelet, num_voices, threshold, kWsstBlockBytes);
}

WsstResult wsst(const Eigen::Ref<const Eigen::VectorXd>& signal, double sample_rate,
                WaveletType wavelet, int num_voices, double threshold, std::size_t block_bytes) {
    detail::check_sample_rate(sample_rate, "wsst");
    detail::check_threshold(threshold, "wsst");
    const double centre = wavelet_omega0(wavelet);
    const Index n = signal.size();
    const Eigen::VectorXd scales = compute_cwt_scales(n, sample_rate, num_voices, centre);
    const Index count = scales.size();
    WsstResult result;
    result.frequencies = scales_to_frequencies(scales, sample_rate, centre).reverse();
    result.times = sample_times(n, sample_rate);
    result.spectrum.resize(count, n);  // each worker zeroes the columns it squeezes into
    if (n == 0) return result;

    const ScaleTransform transform(signal, sample_rate, wavelet, centre);
    const BinLocator locate(result.frequencies);
    const double inv_n = transform.inv_n;
    const double threshold_squared = threshold * threshold;

    // Rows of a block start on 128-byte boundaries, as FFTW's aligned plans
    // need. A block holds whole multiples of the thread count of scales (at
    // least one per thread), the transform and its derivative within
    // block_bytes where that allows one scale per thread.
    const Index stride = (n + 7) / 8 * 8;
    const auto threads = static_cast<Index>(std::max(1, omp_get_max_threads()));
    const auto row_bytes = static_cast<std::size_t>(2 * stride) * sizeof(cdouble);
    const auto fitting = static_cast<Index>(std::min<std::size_t>(block_bytes / row_bytes, count));
    const Index block = std::min(std::max(fitting / threads * threads, threads), count);
    FftwBuffer<cdouble> w_block(static_cast<std::size_t>(block * stride));
    FftwBuffer<cdouble> d_block(static_cast<std::size_t>(block * stride));

    constexpr Index kTile = 32;  // columns squeezed together: their bins stay in cache
    const Index tiles = (n + kTile - 1) / kTile;
    cdouble* const out = result.spectrum.data();
    WorkerErrors errors;
    detail::InterruptPoll poll;
    bool stopping = false;  // written by one thread between two barriers
#pragma omp parallel
    {
        FftwBuffer<cdouble> in;
        try {
            in = transform.make_input();
        } catch (...) {
            errors.capture();
        }
#pragma omp for schedule(static)
        for (Index tile = 0; tile < tiles; ++tile) {
            if (poll.stop()) continue;
            const Index t0 = tile * kTile;
            const Index t1 = std::min(n, t0 + kTile);
            std::fill(out + t0 * count, out + t1 * count, cdouble(0.0, 0.0));
        }
        for (Index first = 0; first < count; first += block) {
            // Once stopped, every thread leaves at the same block, rather than
            // passing the barriers of all the blocks left, each of which can
            // wait for a thread the busy machine has descheduled.
#pragma omp single
            stopping = poll.stop();
            if (stopping) break;
            const Index rows = std::min(block, count - first);
#pragma omp for schedule(static)
            for (Index r = 0; r < rows; ++r) {
                if (errors.failed() || poll.stop()) continue;
                try {
                    transform.run(scales[first + r], in.data(), w_block.data() + r * stride,
                                  d_block.data() + r * stride);
                } catch (...) {
                    errors.capture();
                }
            }
#pragma omp for schedule(static)
            for (Index tile = 0; tile < tiles; ++tile) {
                if (errors.failed() || poll.stop()) continue;
                const Index t0 = tile * kTile;
                const Index t1 = std::min(n, t0 + kTile);
                // Each row's cells are binned one row ahead of their
                // additions, and the binning fetches the spectrum's cache
                // lines that the additions will need: the lines lie in
                // different columns, thousands of bytes apart, and would
                // otherwise be waited for one by one. The additions keep
                // ascending row order.
                Index target[2][kTile];
                cdouble value[2][kTile];
                Index hits[2] = {0, 0};
                const auto bin_row = [&](Index r, Index* row_target, cdouble* row_value) {
                    const cdouble* w_row = w_block.data() + r * stride;
                    const cdouble* d_row = d_block.data() + r * stride;
                    Index found = 0;
                    for (Index t = t0; t < t1; ++t) {
                        const cdouble w = w_row[t] * inv_n;
                        const double magnitude = magnitude_of(w);
                        if (magnitude > threshold) {
                            const cdouble d = d_row[t] * inv_n;
                            const double e =
                                instantaneous_frequency(w, d, magnitude, threshold_squared);
                            row_target[found] = t * count + locate(e);
                            row_value[found] = w;
                            prefetch<1>(out + row_target[found]);
                            ++found;
                        }
                    }
                    // The next tile's samples of this row, four to a line.
                    for (Index t = t1; t < std::min(n, t1 + kTile); t += 4) {
                        prefetch<0>(w_row + t);
                        prefetch<0>(d_row + t);
                    }
                    return found;
                };
                hits[0] = bin_row(0, target[0], value[0]);
                for (Index r = 0; r < rows; ++r) {
                    const int now = static_cast<int>(r % 2);
                    if (r + 1 < rows) hits[1 - now] = bin_row(r + 1, target[1 - now], value[1 - now]);
                    for (Index j = 0; j < hits[now]; ++j) out[target[now][j]] += value[now][j];
                }
            }
        }
    }
    errors.rethrow();
    poll.throw_if_stopped();
    return result;
}

}  // namespace tavi
