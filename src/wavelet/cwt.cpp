// The continuous wavelet transform and its time derivative, scale by scale in
// the frequency domain.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/checks.hpp"
#include "wavelet/wavelet_internal.hpp"

namespace tavi {
namespace {

using detail::cdouble;
using detail::format_number;
using detail::ScaleTransform;
using detail::WorkerErrors;
using Eigen::Index;

void check_scales(const Eigen::Ref<const Eigen::VectorXd>& scales) {
    for (Index i = 0; i < scales.size(); ++i) {
        if (!(std::isfinite(scales[i]) && scales[i] > 0.0)) {
            detail::throw_invalid("Cwt::compute", "scales must be finite and positive, got scales[" +
                                        std::to_string(i) + "] = " + format_number(scales[i]));
        }
    }
}

}  // namespace

Cwt::Cwt(WaveletType wavelet_type, int num_voices)
    : wavelet_type(wavelet_type), num_voices(num_voices), omega0(wavelet_omega0(wavelet_type)) {}

CwtResult Cwt::compute(const Eigen::Ref<const Eigen::VectorXd>& signal, double fs,
                       const Eigen::Ref<const Eigen::VectorXd>& scales) const {
    detail::check_sample_rate(fs, "Cwt::compute");
    check_scales(scales);
    const Index n = signal.size();
    const Index count = scales.size();
    CwtResult result;
    result.scales = scales;
    result.frequencies = scales_to_frequencies(result.scales, fs, omega0);
    result.times = sample_times(n, fs);
    result.cwt.resize(count, n);
    result.cwt_derivative.resize(count, n);
    if (n == 0 || count == 0) return result;

    const ScaleTransform transform(signal, fs, wavelet_type, omega0);
    WorkerErrors errors;
#pragma omp parallel
    {
        FftwBuffer<cdouble> in, w, d;
        try {
            in = transform.make_input();
            w = FftwBuffer<cdouble>(static_cast<std::size_t>(n));
            d = FftwBuffer<cdouble>(static_cast<std::size_t>(n));
        } catch (...) {
            errors.capture();
        }
#pragma omp for schedule(static)
        for (Index i = 0; i < count; ++i) {
            if (errors.failed()) continue;
            try {
                transform.run(scales[i], in.data(), w.data(), d.data());
                for (Index t = 0; t < n; ++t) {
                    result.cwt(i, t) = w[static_cast<std::size_t>(t)] * transform.inv_n;
                    result.cwt_derivative(i, t) = d[static_cast<std::size_t>(t)] * transform.inv_n;
                }
            } catch (...) {
                errors.capture();
            }
        }
    }
    errors.rethrow();
    return result;
}

double detail::envelope_reach(WaveletType wavelet, double level) {
    // Scale 64 on 2^20 samples: the bump's envelope, whose spectrum is smooth
    // but compact, falls like exp(-sqrt(2 t / scale)) and needs a few
    // thousand scales for 1e-15; the Morlet's Gaussian needs nine.
    constexpr double kScale = 64.0;
    const std::int64_t n = std::int64_t{1} << 20;
    const double centre = wavelet_omega0(wavelet);
    double reach = 0.0;
    for (const bool derivative : {false, true}) {
        Eigen::VectorXcd psi = derivative ? wavelet_freq_derivative(wavelet, n, kScale, 1.0, centre)
                                          : wavelet_freq(wavelet, n, kScale, 1.0, centre);
        FftwBuffer<cdouble> in(static_cast<std::size_t>(n));
        FftwBuffer<cdouble> out(static_cast<std::size_t>(n));
        std::copy(psi.data(), psi.data() + n, in.data());
        FftwManager::instance().execute_dft(static_cast<int>(n), as_fftw(in.data()), as_fftw(out.data()),
                                            FFTW_BACKWARD);
        double peak = 0.0;
        for (std::int64_t t = 0; t < n; ++t) peak = std::max(peak, std::abs(out[static_cast<std::size_t>(t)]));
        // the last lag (either side of 0, circularly) above the level
        std::int64_t last = 0;
        for (std::int64_t t = 0; t < n; ++t) {
            if (std::abs(out[static_cast<std::size_t>(t)]) > level * peak) {
                last = std::max(last, std::min(t, n - t));
            }
        }
        reach = std::max(reach, static_cast<double>(last) / kScale);
    }
    return reach;
}

double detail::nyquist_crossover(double w) {
    constexpr double kPi = kTwoPi * 0.5;
    if (!(w > kPi - kNyquistCrossover)) return 1.0;
    if (w >= kPi + kNyquistCrossover) return 0.0;
    const double sigma = kNyquistCrossover / 7.0;
    return 0.5 * std::erfc((w - kPi) / sigma * 0.7071067811865476);
}

double detail::crossover_reach(WaveletType wavelet, double level) {
    // The crossover's reach does not grow with the scale; it matters for the
    // scales whose response reaches Nyquist: from the weighted squeeze's
    // smallest (the Morlet's centre less 1.5, the bump's support edge, at
    // Nyquist) to four times the grid's smallest, 8 per octave. Each is
    // measured against the peak of the same scale's plain wavelet (the
    // grid's smallest scale's for the scales past Nyquist, whose plain
    // wavelets keep only their lower tails).
    const std::int64_t n = std::int64_t{1} << 16;
    const double pi = kTwoPi * 0.5;
    const double centre = wavelet_omega0(wavelet);
    const double smallest = (centre - (wavelet == WaveletType::Bump ? 1.0 : 1.5)) / pi;
    const double largest = 4.0 * centre / pi;
    const double step = kTwoPi / static_cast<double>(n);
    const auto top = static_cast<std::int64_t>(ScaleTransform::bins(n, true)) - 1;
    FftwBuffer<cdouble> in(static_cast<std::size_t>(n));
    FftwBuffer<cdouble> out(static_cast<std::size_t>(n));
    // The inverse DFT of the band's values (times w for the derivative, and
    // the crossover), and its peak.
    const auto transform = [&](const WaveletBand& band, bool derivative, bool crossover) {
        std::fill(in.data(), in.data() + n, cdouble(0.0, 0.0));
        for (Eigen::Index j = 0; j < band.values.size(); ++j) {
            const std::int64_t k = band.first + j;
            const double w = static_cast<double>(k) * step;
            const double a = crossover ? nyquist_crossover(w) : (2 * k == n ? 0.5 : 1.0);
            in[static_cast<std::size_t>(k)] = band.values[j] * (derivative ? w : 1.0) * a;
        }
        FftwManager::instance().execute_dft(static_cast<int>(n), as_fftw(in.data()),
                                            as_fftw(out.data()), FFTW_BACKWARD);
        double peak = 0.0;
        for (std::int64_t t = 0; t < n; ++t) peak = std::max(peak, std::abs(out[static_cast<std::size_t>(t)]));
        return peak;
    };
    double reach = 0.0;
    const int count = 8 * static_cast<int>(std::ceil(std::log2(largest / smallest)));
    for (int i = 0; i <= count; ++i) {
        const double scale = smallest * std::pow(largest / smallest, static_cast<double>(i) / count);
        for (const bool derivative : {false, true}) {
            const double peak = transform(
                wavelet_band(wavelet, n, std::max(scale, centre / pi), 1.0, centre), derivative, false);
            transform(wavelet_band_to(wavelet, n, scale, 1.0, centre, top), derivative, true);
            // the last lag (either side of 0, circularly) above the level
            std::int64_t last = 0;
            for (std::int64_t t = 0; t < n; ++t) {
                if (std::abs(out[static_cast<std::size_t>(t)]) > level * peak) {
                    last = std::max(last, std::min(t, n - t));
                }
            }
            reach = std::max(reach, static_cast<double>(last));
        }
    }
    return reach;
}

CwtResult Cwt::compute(const Eigen::Ref<const Eigen::VectorXd>& signal, double fs) const {
    return compute(signal, fs, compute_cwt_scales(signal.size(), fs, num_voices, omega0));
}

}  // namespace tavi
