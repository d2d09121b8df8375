// The floor of the forward transforms' work: only the FFTs that fsst and wsst
// cannot avoid, run the way the library runs them (the plan cache's plans of
// the same lengths, the OpenMP team that OMP_NUM_THREADS gives, buffers owned
// by each thread), so that bench/run.py can state how far each transform is
// from it.
//
//   fsst: per column, the frame of the signal under the window and under its
//         derivative (zeros beyond the signal's ends), each through the r2c
//         plan of the window's length; "fsst_single" (the floor of dtype
//         complex64) the two frames in float as the parts of one complex
//         frame through the single-precision complex DFT plan of that length,
//         as the library transforms them.
//   wsst: the r2c transform of the signal once, then per scale the wavelet's
//         non-zero band times the spectrum, and its derivative's, each through
//         the backward DFT plan of the signal's length; "wsst_single" the
//         same in float through the single-precision plan.
//
// Nothing is squeezed and no result matrix is written: the first touch of a
// fresh result, which the transforms cannot avoid either, is not in the floor.
// It is measured on its own ("fsst_pages", "fsst_single_pages", "wsst_pages",
// "wsst_single_pages"): a fresh block of the result's size taken into the
// process by the same team, a few hundred kilobytes at a time, as the
// transforms take their results' pages.
//
//   tavi_bench_floor [--fsst N WINDOW] [--wsst N VOICES] [--repeat R]
//
// prints one JSON object: threads, and per case the first run's time (with
// planning), the median of R further runs, and every run's time, in seconds.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "common/memory.hpp"
#include "tavi/fftw_manager.hpp"
#include "tavi/fourier.hpp"
#include "tavi/wavelet.hpp"
#include "tavi/windows.hpp"

namespace {

using Complex = std::complex<double>;

Eigen::VectorXd chirps(std::int64_t n) {
    Eigen::VectorXd x(n);
    for (std::int64_t t = 0; t < n; ++t) {
        const double u = static_cast<double>(t) / static_cast<double>(n);
        x[t] = std::cos(2 * M_PI * (0.05 * n * u + 0.15 * n * u * u)) +
               0.5 * std::cos(2 * M_PI * (0.4 * n * u - 0.15 * n * u * u));
    }
    return x;
}

// Window samples [first, last) of the frame of sample t that meet the signal
// (n samples), and the signal's sample under window sample 0.
struct FrameSpan {
    std::int64_t first, last, offset;
};

FrameSpan frame_span(std::int64_t n, std::int64_t length, std::int64_t t) {
    const std::int64_t half = length / 2;
    return {std::max<std::int64_t>(0, half - t), std::min<std::int64_t>(length, n - t + half), t - half};
}

// The windowed frame of sample t, zero where the window reaches past the
// signal's ends, then its r2c transform.
void transform_frame(const tavi::FftwPlan& plan, const std::vector<double>& x, const std::vector<double>& w,
                     std::int64_t t, double* frame, Complex* bins) {
    const std::int64_t length = static_cast<std::int64_t>(w.size());
    const FrameSpan span = frame_span(static_cast<std::int64_t>(x.size()), length, t);
    std::fill(frame, frame + span.first, 0.0);
    for (std::int64_t k = span.first; k < span.last; ++k) frame[k] = x[span.offset + k] * w[k];
    std::fill(frame + span.last, frame + length, 0.0);
    tavi::FftwManager::execute(plan, frame, tavi::as_fftw(bins));
}

// The frames of sample t under windows w and dw in float as the parts of one
// complex frame, then its complex DFT.
void transform_frame_pair(const tavi::FftwPlanSingle& plan, const std::vector<float>& x, const std::vector<float>& w,
                          const std::vector<float>& dw, std::int64_t t, std::complex<float>* frame,
                          std::complex<float>* bins) {
    const std::int64_t length = static_cast<std::int64_t>(w.size());
    const FrameSpan span = frame_span(static_cast<std::int64_t>(x.size()), length, t);
    std::fill(frame, frame + span.first, std::complex<float>(0, 0));
    for (std::int64_t k = span.first; k < span.last; ++k) {
        const float sample = x[span.offset + k];
        frame[k] = std::complex<float>(sample * w[k], sample * dw[k]);
    }
    std::fill(frame + span.last, frame + length, std::complex<float>(0, 0));
    tavi::FftwManager::execute(plan, tavi::as_fftw(frame), tavi::as_fftw(bins));
}

// Both frames of every column, in the precision of Real.
template <class Real>
void fsst_floor(const Eigen::VectorXd& signal, const Eigen::VectorXd& window, const Eigen::VectorXd& derivative) {
    const std::vector<Real> x(signal.data(), signal.data() + signal.size());
    const std::vector<Real> w(window.data(), window.data() + window.size());
    const std::vector<Real> dw(derivative.data(), derivative.data() + derivative.size());
    const std::int64_t n = signal.size();
    const std::int64_t length = window.size();
    const std::int64_t rows = length / 2 + 1;
    auto& manager = tavi::FftwManager::instance();
    const auto plan = [&] {
        if constexpr (std::is_same_v<Real, float>) {
            return manager.get_dft_plan_single(tavi::to_fft_length(length), FFTW_FORWARD);
        } else {
            return manager.get_r2c_plan(tavi::to_fft_length(length));
        }
    }();
    // Blocks of columns handed out dynamically, as the library does.
    const std::int64_t threads = omp_get_max_threads();
    const std::int64_t block = std::max<std::int64_t>(
        1, std::min<std::int64_t>((std::int64_t{4} << 20) / (rows * 16), (n + 8 * threads - 1) / (8 * threads)));
#pragma omp parallel
    {
        // In float one complex frame and spectrum of the window's length; in
        // double a real frame and the two spectra.
        tavi::FftwBuffer<std::conditional_t<std::is_same_v<Real, float>, std::complex<float>, double>> frame(
            static_cast<std::size_t>(length));
        tavi::FftwBuffer<std::complex<Real>> x_bins(static_cast<std::size_t>(length));
        tavi::FftwBuffer<std::complex<Real>> y_bins(static_cast<std::size_t>(rows));
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t b = 0; b < (n + block - 1) / block; ++b) {
            const std::int64_t end = std::min(n, (b + 1) * block);
            for (std::int64_t t = b * block; t < end; ++t) {
                if constexpr (std::is_same_v<Real, float>) {
                    transform_frame_pair(plan, x, w, dw, t, frame.data(), x_bins.data());
                } else {
                    transform_frame(plan, x, w, t, frame.data(), x_bins.data());
                    transform_frame(plan, x, dw, t, frame.data(), y_bins.data());
                }
            }
        }
    }
}

// The signal's spectrum, then per scale the two backward DFTs of the band
// products into the thread's own output arrays (Real: double, or float for
// the single-precision path, whose products are rounded once to float).
template <class Real>
void wsst_floor(const Eigen::VectorXd& x, const Eigen::VectorXd& scales) {
    using Value = std::complex<Real>;
    const tavi::WaveletType type = tavi::WaveletType::Morlet;
    const double centre = tavi::wavelet_omega0(type);
    const double dt = 1.0;
    const int n = tavi::to_fft_length(x.size());
    auto& manager = tavi::FftwManager::instance();
    tavi::FftwBuffer<double> samples(static_cast<std::size_t>(n));
    std::copy(x.data(), x.data() + n, samples.data());
    tavi::FftwBuffer<Complex> spectrum(static_cast<std::size_t>(n / 2 + 1));
    manager.execute_r2c(n, samples.data(), tavi::as_fftw(spectrum.data()));
    const auto plan = [&] {
        if constexpr (std::is_same_v<Real, float>) {
            return manager.get_dft_plan_single(n, FFTW_BACKWARD);
        } else {
            return manager.get_dft_plan(n, FFTW_BACKWARD);
        }
    }();
    const double step = 2 * M_PI / (dt * n);
#pragma omp parallel
    {
        tavi::FftwBuffer<Value> in(static_cast<std::size_t>(n));
        tavi::FftwBuffer<Value> w(static_cast<std::size_t>(n));
        tavi::FftwBuffer<Value> d(static_cast<std::size_t>(n));
        std::fill(in.data(), in.data() + n, Value(0, 0));
#pragma omp for schedule(static)
        for (Eigen::Index s = 0; s < scales.size(); ++s) {
            const tavi::WaveletBand band = tavi::wavelet_band(type, n, scales[s], dt, centre);
            const std::int64_t first = band.first;
            const std::int64_t count = band.values.size();
            for (std::int64_t j = 0; j < count; ++j) {
                in[first + j] = Value(band.values[j] * spectrum[first + j]);
            }
            tavi::FftwManager::execute(plan, tavi::as_fftw(in.data()), tavi::as_fftw(w.data()));
            for (std::int64_t j = 0; j < count; ++j) {
                const double b = static_cast<double>(first + j) * step * band.values[j];
                in[first + j] = Value(Complex(0.0, b) * spectrum[first + j]);
            }
            tavi::FftwManager::execute(plan, tavi::as_fftw(in.data()), tavi::as_fftw(d.data()));
            std::fill(in.data() + first, in.data() + first + count, Value(0, 0));
        }
    }
}

// A fresh block of `bytes` whose pages the OpenMP team takes 256 KiB at a
// time (tavi::detail::populate, as the transforms do), then gives back.
void result_pages(std::size_t bytes) {
    constexpr std::size_t chunk = std::size_t{256} << 10;
    auto* data = static_cast<unsigned char*>(std::malloc(bytes));
    if (data == nullptr) throw std::bad_alloc();
    tavi::detail::advise_huge_pages(data, bytes);
    const auto chunks = static_cast<std::int64_t>((bytes + chunk - 1) / chunk);
#pragma omp parallel for schedule(dynamic, 16)
    for (std::int64_t c = 0; c < chunks; ++c) {
        const std::size_t offset = static_cast<std::size_t>(c) * chunk;
        tavi::detail::populate(data + offset, std::min(chunk, bytes - offset));
    }
    // Written as well, so that the pages are there where populate() cannot
    // take them (older kernels); no-ops for pages it took.
    data[0] = 1;
    data[bytes - 1] = 1;
    std::free(data);
}

double seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "name": {"first": s, "median": s, "runs": [s, ...]}
std::string measure(const char* name, int repeat, const std::function<void()>& run) {
    const double first = seconds(run);
    std::vector<double> runs;
    for (int r = 0; r < repeat; ++r) runs.push_back(seconds(run));
    std::vector<double> sorted = runs;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t m = sorted.size();
    const double median = m == 0 ? first : (m % 2 ? sorted[m / 2] : 0.5 * (sorted[m / 2 - 1] + sorted[m / 2]));
    std::string out = std::string("\"") + name + "\": {\"first\": " + std::to_string(first) +
                      ", \"median\": " + std::to_string(median) + ", \"runs\": [";
    for (std::size_t i = 0; i < runs.size(); ++i) out += (i ? ", " : "") + std::to_string(runs[i]);
    return out + "]}";
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: tavi_bench_floor [--fsst N WINDOW] [--wsst N VOICES] [--repeat R]\n");
    std::exit(2);
}

long positive(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1) usage();
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    long fsst_n = 0, fsst_window = 0, wsst_n = 0, wsst_voices = 0, repeat = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fsst" && i + 2 < argc) {
            fsst_n = positive(argv[++i]);
            fsst_window = positive(argv[++i]);
        } else if (arg == "--wsst" && i + 2 < argc) {
            wsst_n = positive(argv[++i]);
            wsst_voices = positive(argv[++i]);
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = positive(argv[++i]);
        } else {
            usage();
        }
    }
    if (fsst_window == 1) usage();
    std::vector<std::string> cases;
    if (fsst_n > 0) {
        const Eigen::VectorXd x = chirps(fsst_n);
        const Eigen::VectorXd w = tavi::windows::hann(fsst_window);
        const Eigen::VectorXd dw = tavi::Stft::compute_window_derivative(w);
        cases.push_back(measure("fsst", static_cast<int>(repeat), [&] { fsst_floor<double>(x, w, dw); }));
        cases.push_back(measure("fsst_single", static_cast<int>(repeat), [&] { fsst_floor<float>(x, w, dw); }));
        const auto cells = static_cast<std::size_t>(fsst_n) * static_cast<std::size_t>(fsst_window / 2 + 1);
        cases.push_back(measure("fsst_pages", static_cast<int>(repeat), [&] { result_pages(cells * 16); }));
        cases.push_back(measure("fsst_single_pages", static_cast<int>(repeat), [&] { result_pages(cells * 8); }));
    }
    if (wsst_n > 0) {
        const Eigen::VectorXd x = chirps(wsst_n);
        const double centre = tavi::wavelet_omega0(tavi::WaveletType::Morlet);
        const Eigen::VectorXd scales =
            tavi::compute_cwt_scales(wsst_n, 1.0, static_cast<int>(wsst_voices), centre);
        cases.push_back(measure("wsst", static_cast<int>(repeat), [&] { wsst_floor<double>(x, scales); }));
        cases.push_back(measure("wsst_single", static_cast<int>(repeat), [&] { wsst_floor<float>(x, scales); }));
        const auto cells = static_cast<std::size_t>(wsst_n) * static_cast<std::size_t>(scales.size());
        cases.push_back(measure("wsst_pages", static_cast<int>(repeat), [&] { result_pages(cells * 16); }));
        cases.push_back(measure("wsst_single_pages", static_cast<int>(repeat), [&] { result_pages(cells * 8); }));
        cases.push_back("\"wsst_scales\": " + std::to_string(scales.size()));
    }
    std::printf("{\"threads\": %d", omp_get_max_threads());
    for (const std::string& c : cases) std::printf(", %s", c.c_str());
    std::printf("}\n");
    return 0;
}
