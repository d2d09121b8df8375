#include "tavi/fftw_manager.hpp"

#include <atomic>
#include <climits>
#include <stdexcept>
#include <string>

namespace tavi {
namespace {

// One lock for the plan map, FFTW's planner and fftw_destroy_plan. It is
// recursive because clearing the map under the lock runs FftwPlanDeleter,
// which takes it again; and it is never destroyed, because a plan held by a
// static object may be released after the manager itself is gone.
std::recursive_mutex& planner_mutex() {
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

// Plans made and not yet destroyed, cached or held by callers.
std::atomic<std::size_t> live_plans{0};

constexpr unsigned kIgnoredFlags =
    FFTW_MEASURE | FFTW_ESTIMATE | FFTW_PATIENT | FFTW_EXHAUSTIVE | FFTW_DESTROY_INPUT |
    FFTW_CONSERVE_MEMORY;

void check_flags(unsigned flags, const char* what) {
    const unsigned rejected = flags & ~kIgnoredFlags;
    if (rejected != 0) {
        throw std::invalid_argument(std::string(what) + ": unsupported FFTW flags " +
                                    std::to_string(rejected) +
                                    " (the cache plans with FFTW_ESTIMATE only and accepts "
                                    "planner-rigour flags, FFTW_DESTROY_INPUT and "
                                    "FFTW_CONSERVE_MEMORY)");
    }
}

void check_length(int n) {
    if (n < 1) throw std::invalid_argument("FFT length must be at least 1, got " + std::to_string(n));
}

void check_aligned(const void* in, const void* out) {
    // FFTW's SIMD plans need the alignment of fftw_malloc; a plan made on
    // aligned arrays must not run on unaligned ones.
    if (fftw_alignment_of(const_cast<double*>(static_cast<const double*>(in))) != 0 ||
        fftw_alignment_of(const_cast<double*>(static_cast<const double*>(out))) != 0) {
        throw std::invalid_argument("FFT arrays must be allocated with fftw_malloc");
    }
    if (in == out) throw std::invalid_argument("FFT input and output must be separate arrays");
}

void check_plan(const FftwPlan& plan, PlanKind kind) {
    if (!plan.plan) throw std::invalid_argument("cannot execute a null FFTW plan");
    if (plan.kind != kind) throw std::invalid_argument("FFTW plan of another kind for these arrays");
}

// A sign of -1 is the forward DFT; every other sign the backward one.
PlanKind dft_kind(int sign) {
    return sign == FFTW_FORWARD ? PlanKind::ForwardDft : PlanKind::BackwardDft;
}
int dft_sign(int sign) { return sign == FFTW_FORWARD ? FFTW_FORWARD : FFTW_BACKWARD; }

}  // namespace

int to_fft_length(std::int64_t n) {
    if (n < 1) throw std::invalid_argument("FFT length must be at least 1, got " + std::to_string(n));
    if (n > INT_MAX) {
        throw std::length_error("FFT length " + std::to_string(n) + " exceeds FFTW's limit of " +
                                std::to_string(INT_MAX));
    }
    return static_cast<int>(n);
}

void FftwPlanDeleter::operator()(fftw_plan plan) const {
    if (plan == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    fftw_destroy_plan(plan);
    live_plans.fetch_sub(1);
}

FftwManager& FftwManager::instance() {
    static FftwManager manager;
    return manager;
}

FftwManager::~FftwManager() { cleanup(); }

template <class MakePlan>
FftwPlan FftwManager::get_plan(int n, PlanKind kind, MakePlan make_plan) {
    check_length(n);
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    const PlanKey key{n, static_cast<std::int32_t>(kind)};
    if (auto it = plans.find(key); it != plans.end()) return it->second;

    fftw_plan raw = make_plan();
    if (raw == nullptr) {
        throw std::invalid_argument("FFTW could not plan a transform of length " + std::to_string(n));
    }
    live_plans.fetch_add(1);
    FftwPlan plan;
    plan.plan.reset(raw, FftwPlanDeleter());  // destroys raw if this throws
    plan.n = n;
    plan.kind = kind;
    plans.emplace(key, plan);  // on failure `plan` releases the FFTW plan
    return plan;
}

FftwPlan FftwManager::get_r2c_plan(int n, double* in, fftw_complex* out) {
    return get_plan(n, PlanKind::RealToComplex, [&] {
        check_aligned(in, out);
        return fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    });
}

FftwPlan FftwManager::get_c2r_plan(int n, fftw_complex* in, double* out) {
    return get_plan(n, PlanKind::ComplexToReal, [&] {
        check_aligned(in, out);
        return fftw_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE);
    });
}

FftwPlan FftwManager::get_dft_plan(int n, fftw_complex* in, fftw_complex* out, int sign) {
    return get_plan(n, dft_kind(sign), [&] {
        check_aligned(in, out);
        return fftw_plan_dft_1d(n, in, out, dft_sign(sign), FFTW_ESTIMATE);
    });
}

// Scratch arrays for planning exist only while a new plan is made, under the
// lock; a cached plan needs none.
FftwPlan FftwManager::get_r2c_plan(int n) {
    return get_plan(n, PlanKind::RealToComplex, [&] {
        FftwBuffer<double> in(static_cast<std::size_t>(n));
        FftwBuffer<fftw_complex> out(static_cast<std::size_t>(n / 2 + 1));
        return fftw_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    });
}

FftwPlan FftwManager::get_c2r_plan(int n) {
    return get_plan(n, PlanKind::ComplexToReal, [&] {
        FftwBuffer<fftw_complex> in(static_cast<std::size_t>(n / 2 + 1));
        FftwBuffer<double> out(static_cast<std::size_t>(n));
        return fftw_plan_dft_c2r_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    });
}

FftwPlan FftwManager::get_dft_plan(int n, int sign) {
    return get_plan(n, dft_kind(sign), [&] {
        FftwBuffer<fftw_complex> in(static_cast<std::size_t>(n));
        FftwBuffer<fftw_complex> out(static_cast<std::size_t>(n));
        return fftw_plan_dft_1d(n, in.data(), out.data(), dft_sign(sign), FFTW_ESTIMATE);
    });
}

FftwPlan FftwManager::create_r2c_plan(int n, double* in, fftw_complex* out, unsigned flags) {
    check_flags(flags, "create_r2c_plan");
    return get_r2c_plan(n, in, out);
}

FftwPlan FftwManager::create_c2r_plan(int n, fftw_complex* in, double* out, unsigned flags) {
    check_flags(flags, "create_c2r_plan");
    return get_c2r_plan(n, in, out);
}

FftwPlan FftwManager::create_dft_plan(int n, fftw_complex* in, fftw_complex* out, int sign,
                                      unsigned flags) {
    check_flags(flags, "create_dft_plan");
    return get_dft_plan(n, in, out, sign);
}

void FftwManager::execute(const FftwPlan& plan, double* in, fftw_complex* out) {
    check_plan(plan, PlanKind::RealToComplex);
    check_aligned(in, out);
    fftw_execute_dft_r2c(plan.plan.get(), in, out);
}

void FftwManager::execute(const FftwPlan& plan, fftw_complex* in, double* out) {
    check_plan(plan, PlanKind::ComplexToReal);
    check_aligned(in, out);
    fftw_execute_dft_c2r(plan.plan.get(), in, out);
}

void FftwManager::execute(const FftwPlan& plan, fftw_complex* in, fftw_complex* out) {
    if (plan.plan && plan.kind != PlanKind::ForwardDft && plan.kind != PlanKind::BackwardDft) {
        throw std::invalid_argument("FFTW plan of another kind for these arrays");
    }
    if (!plan.plan) throw std::invalid_argument("cannot execute a null FFTW plan");
    check_aligned(in, out);
    fftw_execute_dft(plan.plan.get(), in, out);
}

void FftwManager::execute_r2c(int n, double* in, fftw_complex* out) {
    execute(get_r2c_plan(n, in, out), in, out);
}

void FftwManager::execute_c2r(int n, fftw_complex* in, double* out) {
    execute(get_c2r_plan(n, in, out), in, out);
}

void FftwManager::execute_dft(int n, fftw_complex* in, fftw_complex* out, int sign) {
    execute(get_dft_plan(n, in, out, sign), in, out);
}

void FftwManager::cleanup() {
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    plans.clear();
    // fftw_cleanup invalidates every plan, including those callers still hold.
    if (live_plans.load() == 0) fftw_cleanup();
}

std::size_t FftwManager::cached_plan_count() {
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    return plans.size();
}

std::size_t FftwManager::live_plan_count() { return live_plans.load(); }

}  // namespace tavi
