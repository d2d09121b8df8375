/*
 * Validates numeric arguments and words the errors for bad ones. The checks return quietly or end
 * in throw_invalid, which puts the caller's context in front of the message and throws
 * std::invalid_argument; numbers in messages go through format_number. The message builders for
 * spectrum cells and overflows only return text and leave the throwing to their caller. The worker
 * error methods keep the first exception captured among OpenMP threads and throw it again later.
 */
#include "common/checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>
#include <stdexcept>
#include <utility>

namespace tavi::detail {

std::string format_number(double value) {
    const auto with_digits = [&](int digits) {
        std::ostringstream stream;
        stream << std::setprecision(digits) << value;
        return stream.str();
    };
    int digits = 1;
    std::string text = with_digits(digits);
    // Stops at the shortest text that reads back as the same double: 0.25 gives "0.2" with one
    // digit, which differs, then "0.25". 17 digits are enough for any double, and NaN must skip
    // the loop because it never equals itself.
    while (digits < 17 && !std::isnan(value) && std::strtod(text.c_str(), nullptr) != value) {
        text = with_digits(++digits);
    }
    // The fewest digits of 600 are "6e+02": numbers of moderate size are
    // written out ("600"), with as many digits as their integer part needs.
    if (std::isfinite(value) && value != 0.0 && text.find('e') != std::string::npos) {
        const int exponent = static_cast<int>(std::floor(std::log10(std::abs(value))));
        // For 600 the exponent is 2, so 3 digits give "600"; 1e6 gives "1000000", while 1e7 is
        // outside the range and stays "1e+07".
        if (exponent >= -4 && exponent <= 6) text = with_digits(std::max(digits, exponent + 1));
    }
    return text;
}

std::string non_finite_cell(Eigen::Index row, Eigen::Index t, double value, bool name_the_part) {
    return "spectrum must be finite, but spectrum[" + std::to_string(row) + ", " + std::to_string(t) +
           (name_the_part ? "] has the real part " : "] = ") + format_number(value);
}

std::string column_sum_overflow(Eigen::Index t) {
    return "the sum of column " + std::to_string(t) + " of spectrum overflows double precision";
}

std::string sample_overflow(Eigen::Index t, double window_centre) {
    return "sample " + std::to_string(t) +
           " of the reconstruction overflows double precision (the window's centre value is " +
           format_number(window_centre) + ")";
}

std::string reconstruction_overflow(Eigen::Index t) {
    return "the reconstruction overflows double precision at sample " + std::to_string(t);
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
    // Written as a negated comparison so that NaN, for which >= is false, is refused too; infinity
    // passes.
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
    if ((window.array() == 0.0).all()) throw_invalid(context, "window must not be all zeros");
}

void check_ascending(const double* axis, Eigen::Index count, const char* name,
                     const std::string& context) {
    for (Eigen::Index k = 0; k < count; ++k) {
        if (!std::isfinite(axis[k])) {
            throw_invalid(context, std::string(name) + " must be finite, but " + name + "[" +
                                       std::to_string(k) + "] = " + format_number(axis[k]));
        }
        // Entry k was found finite just above and entry k - 1 one round earlier, so this compares
        // two finite numbers. Equal neighbours fail: 1, 2, 2 stops at k = 2.
        if (k > 0 && !(axis[k - 1] < axis[k])) {
            throw_invalid(context, std::string(name) + " must be strictly ascending, but " + name +
                                       "[" + std::to_string(k) + "] = " + format_number(axis[k]) +
                                       " follows " + name + "[" + std::to_string(k - 1) +
                                       "] = " + format_number(axis[k - 1]));
        }
    }
}

namespace {

// Index of the first entry that is not finite or not above its predecessor;
// count when there is none.
Eigen::Index first_disorder(const Eigen::Ref<const Eigen::VectorXd>& axis) {
    for (Eigen::Index k = 0; k < axis.size(); ++k) {
        if (!std::isfinite(axis[k]) || (k > 0 && !(axis[k - 1] < axis[k]))) return k;
    }
    return axis.size();
}

}  // namespace

// The axes are results of sample_rate, so the message blames the rate and quotes the first bad
// entry as evidence; frequencies are looked at before times.
void check_axes(double sample_rate, const Eigen::Ref<const Eigen::VectorXd>& frequencies,
                const Eigen::Ref<const Eigen::VectorXd>& times, const std::string& context) {
    for (const auto& [axis, name] : {std::pair{&frequencies, "frequencies"}, std::pair{&times, "times"}}) {
        const Eigen::Index k = first_disorder(*axis);
        if (k == axis->size()) continue;
        std::string where = std::string(name) + "[" + std::to_string(k) + "] = " + format_number((*axis)[k]);
        if (k > 0) {
            where += " after " + std::string(name) + "[" + std::to_string(k - 1) +
                     "] = " + format_number((*axis)[k - 1]);
        }
        throw_invalid(context, "sample_rate = " + format_number(sample_rate) +
                                   " is out of range: the " + name +
                                   " axis it gives is not finite and strictly ascending (" +
                                   where + ")");
    }
}

void check_freqrange(std::pair<double, double> freqrange, const std::string& context) {
    const auto [fmin, fmax] = freqrange;
    if (std::isnan(fmin) || std::isnan(fmax)) {
        throw_invalid(context, "freqrange must hold two numbers, got (" + format_number(fmin) +
                                   ", " + format_number(fmax) + ")");
    }
    // Equal ends are allowed and select at most one row of a strictly ascending axis; infinite
    // ends pass as well.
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
    // These are binary searches, so the axis must already be ascending. For rows at 1, 2, 4, 8 and
    // the range (2, 5), first is 1 and after is 3, which gives rows 1 to 2, both included.
    const Eigen::Index first = std::lower_bound(frequencies, end, fmin) - frequencies;
    const Eigen::Index after = std::upper_bound(frequencies, end, fmax) - frequencies;
    // A range that falls between two rows is no error here: (5, 6) on the axis 1, 2, 4, 8 gives
    // {3, 2}, a last row below the first, which the caller has to recognise as empty.
    return {first, after - 1};
}

// Has to be called from a catch block, since std::current_exception is null elsewhere. An
// exception may not leave an OpenMP region, so a worker stores it here instead.
void WorkerErrors::capture() noexcept {
#pragma omp critical(tavi_worker_errors)
    {
        if (!first_) first_ = std::current_exception();
    }
    failed_.store(true, std::memory_order_relaxed);
}

// Reads first_ without the critical section, so it belongs after the workers have finished; with
// nothing captured it returns normally.
void WorkerErrors::rethrow() const {
    if (first_) std::rethrow_exception(first_);
}

}  // namespace tavi::detail
