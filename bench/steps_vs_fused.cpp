// Before and after the fusion of the forward transforms: the step-by-step
// native functions (every intermediate matrix held at once) against the fused
// fsst and wsst, on the benchmark's signals. Prints time ratios and the memory
// each path adds (growth of the resident-set high-water mark).
//
//   cmake -S . -B build/bench -G Ninja -DTAVI_BUILD_PYTHON=OFF -DTAVI_BUILD_BENCH=ON
//   cmake --build build/bench && build/bench/tavi_bench_steps
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tavi/fourier.hpp"
#include "tavi/wavelet.hpp"
#include "tavi/windows.hpp"

namespace {

// Looks up one field of the process status by scanning the file line by line. The kernel gives the
// Vm* fields in KiB, and the result is 0 when no line matches or the file cannot be opened.
long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        // The colon in the prefix makes the whole field name match. std::stol skips the padding
        // before the number and stops at the unit after it.
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return 0;
}

struct Measurement {
    double seconds;
    double added_mib;
};

// Median time of three runs, and the largest memory growth seen in them.
Measurement measure(const std::function<Eigen::MatrixXcd()>& run) {
    std::vector<double> times;
    double added = 0;
    for (int rep = 0; rep < 3; ++rep) {
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        // Writing 5 to clear_refs resets VmHWM to the current resident size, so the peak read
        // after the run belongs to this repetition and not to an earlier, larger one.
        const long before = status_kib("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        // The result stays alive until the end of the iteration, so freeing it is not timed, while
        // freeing the intermediates inside run() is.
        const Eigen::MatrixXcd spectrum = run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        added = std::max(added, (status_kib("VmHWM") - before) / 1024.0);
    }
    std::sort(times.begin(), times.end());
    // Index 1 is the median only because the loop makes exactly three runs.
    return {times[1], added};
}

Eigen::VectorXd chirps(std::int64_t n) {
    Eigen::VectorXd x(n);
    for (std::int64_t t = 0; t < n; ++t) {
        const double u = static_cast<double>(t) / n;
        // In cycles per sample the first chirp rises as 0.05 + 0.3u, from 0.05 to 0.35, and the
        // second, at half amplitude, falls as 0.4 - 0.3u, from 0.4 to 0.1.
        x[t] = std::cos(2 * M_PI * (0.05 * n * u + 0.15 * n * u * u)) +
               0.5 * std::cos(2 * M_PI * (0.4 * n * u - 0.15 * n * u * u));
    }
    return x;
}

void report(const char* name, const Measurement& steps, const Measurement& fused, double result_mib) {
    std::printf("%-5s steps %.3f s, +%.0f MiB | fused %.3f s, +%.0f MiB | result %.0f MiB | "
                "fused is %.2fx faster, uses %.2fx the memory\n",
                name, steps.seconds, steps.added_mib, fused.seconds, fused.added_mib, result_mib,
                steps.seconds / fused.seconds, fused.added_mib / steps.added_mib);
}

}  // namespace

int main() {
    const double fs = 1000.0;
    {
        const Eigen::VectorXd x = chirps(1 << 17);
        const Eigen::VectorXd w = tavi::windows::hann(256);
        const Measurement steps = measure([&] {
            // r, omega and centred all live until the lambda returns, so the measured peak
            // includes them together with the result.
            const tavi::StftResult r = tavi::Stft(w, 0).compute(x, fs);
            const Eigen::MatrixXd omega = tavi::compute_phase_transform(r, fs, 1e-6);
            const Eigen::MatrixXcd centred = tavi::refer_to_window_centre(r.stft, w.size(), w.size());
            return tavi::synchrosqueeze(centred, omega, r.frequencies, 1e-6,
                                        tavi::fsst_row_weights(w.size()));
        });
        const Measurement fused = measure([&] { return tavi::fsst(x, fs, w, 1e-6).spectrum; });
        // 256 / 2 + 1 = 129 rows by 131072 columns at 16 bytes per complex value, which is 258
        // MiB.
        report("fsst", steps, fused, 129.0 * (1 << 17) * 16 / 1048576.0);
    }
    {
        const Eigen::VectorXd x = chirps(1 << 16);
        const Measurement steps = measure([&] {
            const tavi::CwtResult c = tavi::Cwt(tavi::WaveletType::Morlet, 32).compute(x, fs);
            const Eigen::MatrixXd omega = tavi::compute_wsst_phase_transform(c, fs, 1e-6);
            const Eigen::VectorXd bins = c.frequencies.reverse();
            return tavi::wsst_synchrosqueeze(c.cwt, omega, bins, 1e-6);
        });
        const Measurement fused = measure(
            [&] { return tavi::wsst(x, fs, tavi::WaveletType::Morlet, 32, 1e-6).spectrum; });
        // 448 rows by 65536 columns at 16 bytes is 448 MiB; the row count is a literal, so check
        // it when the signal length or the 32 voices change.
        report("wsst", steps, fused, 448.0 * (1 << 16) * 16 / 1048576.0);
    }
    return 0;
}
