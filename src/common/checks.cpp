/*
 * Turns bad arguments into std::invalid_argument and carries exceptions out of parallel workers. A
 * check returns silently on good input; otherwise it stops at the first broken rule, renders the
 * value with format_number and hands the text to throw_invalid. Larger checks build on smaller
 * ones: the window check reuses the finiteness check, and band_rows validates its band before
 * searching. WorkerErrors stands apart: workers capture while the team runs, and rethrow belongs
 * after they have joined, because it reads the stored exception without a lock.
 */
#include "common/checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>
#include <stdexcept>

namespace tavi::detail {

std::string format_number(double value) {
    std::string text;
    // Tries rising precision until the text parses back to the same value: 0.25 gives "0.2", then
    // "0.25", while 100 stops at "1e+02". Seventeen significant digits are enough for any IEEE
    // double.
    for (int digits = 1; digits <= 17; ++digits) {
        std::ostringstream stream;
        stream << std::setprecision(digits) << value;
        text = stream.str();
        // NaN never equals itself, so without its own test it would run through all 17 rounds.
        if (std::isnan(value) || std::strtod(text.c_str(), nullptr) == value) break;
    }
    return text;
}

void throw_invalid(const std::string& context, const std::string& what) {
    throw std::invalid_argument(context.empty() ? what : context + ": " + what);
}

void check_sample_rate(double sample_rate, const std::string& context) {
    if (!(std::isfinite(sample_rate) && sample_rate > 0.0)) {
        throw_invalid(context,
                      "sample_rate must be finite and positive, got " + format_number(sample_rate));
    }
}

void check_threshold(double threshold, const std::string& context) {
    // Negating the comparison also catches NaN, which `threshold < 0.0` would let through;
    // positive infinity passes.
    if (!(threshold >= 0.0)) {
        throw_invalid(context, "threshold must be non-negative, got " + format_number(threshold));
    }
}

void check_finite(const Eigen::Ref<const Eigen::VectorXd>& values, const char* name,
                  const std::string& context) {
    for (Eigen::Index i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) {
            throw_invalid(context, std::string(name) + " must be finite, but " + name + "[" +
                                       std::to_string(i) + "] = " + format_number(values[i]));
        }
    }
}

void check_window(const Eigen::Ref<const Eigen::VectorXd>& window, const std::string& context) {
    if (window.size() < 2) {
        throw_invalid(context,
                      "window must have at least 2 samples, got " + std::to_string(window.size()));
    }
    check_finite(window, "window", context);
    // Negative zero compares equal to 0.0, so it counts as zero here.
    if ((window.array() == 0.0).all()) throw_invalid(context, "window must not be all zeros");
}

void check_ascending(const double* axis, Eigen::Index count, const char* name,
                     const std::string& context) {
    for (Eigen::Index k = 0; k < count; ++k) {
        if (!std::isfinite(axis[k])) {
            throw_invalid(context, std::string(name) + " must be finite, but " + name + "[" +
                                       std::to_string(k) + "] = " + format_number(axis[k]));
        }
        // The previous entry passed the finiteness test one round earlier, so this compares two
        // finite numbers.
        if (k > 0 && !(axis[k - 1] < axis[k])) {
            throw_invalid(context, std::string(name) + " must be strictly ascending, but " + name +
                                       "[" + std::to_string(k) + "] = " + format_number(axis[k]) +
                                       " follows " + name + "[" + std::to_string(k - 1) +
                                       "] = " + format_number(axis[k - 1]));
        }
    }
}

void check_axis_of_rate(const double* axis, Eigen::Index count, const char* name,
                        double sample_rate, const std::string& context) {
    for (Eigen::Index k = 0; k < count; ++k) {
        if (!std::isfinite(axis[k]) || (k > 0 && !(axis[k - 1] < axis[k]))) {
            throw_invalid(context, "sample_rate = " + format_number(sample_rate) + " gives " + name +
                                       " that are not finite and strictly ascending (" + name +
                                       "[" + std::to_string(k) + "] = " + format_number(axis[k]) +
                                       ")");
        }
    }
}

void check_freqrange(std::pair<double, double> freqrange, const std::string& context) {
    const auto [fmin, fmax] = freqrange;
    // Tested first because `fmin > fmax` is false when either edge is NaN. Infinite edges pass and
    // leave that side of the band open.
    if (std::isnan(fmin) || std::isnan(fmax)) {
        throw_invalid(context, "freqrange must hold two numbers, got (" + format_number(fmin) +
                                   ", " + format_number(fmax) + ")");
    }
    if (fmin > fmax) {
        throw_invalid(context, "freqrange must be (fmin, fmax) with fmin <= fmax, got (" +
                                   format_number(fmin) + ", " + format_number(fmax) + ")");
    }
}

std::pair<Eigen::Index, Eigen::Index> band_rows(const double* frequencies, Eigen::Index rows,
                                                std::pair<double, double> freqrange,
                                                const std::string& context) {
    check_freqrange(freqrange, context);
    const auto [fmin, fmax] = freqrange;
    const double* end = frequencies + rows;
    // On the axis 0, 10, 20, 30 the band (10, 20) gives first = 1 and after = 3, so rows 1 to 2;
    // the band (12, 18) gives 2 and 2, so the empty range {2, 1}.
    const Eigen::Index first = std::lower_bound(frequencies, end, fmin) - frequencies;
    const Eigen::Index after = std::upper_bound(frequencies, end, fmax) - frequencies;
    return {first, after - 1};
}

// Call it from inside a catch block, since std::current_exception is null elsewhere. The critical
// section keeps two failing workers from writing first_ together.
void WorkerErrors::capture() noexcept {
#pragma omp critical(tavi_worker_errors)
    {
        if (!first_) first_ = std::current_exception();
    }
    // Relaxed order suffices for a hint to skip work; the flag does not publish first_.
    failed_.store(true, std::memory_order_relaxed);
}

void WorkerErrors::rethrow() const {
    if (first_) std::rethrow_exception(first_);
}

}  // namespace tavi::detail
