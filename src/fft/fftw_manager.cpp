#include "tavi/fftw_manager.hpp"

#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "common/switches.hpp"
#include "wisdom_file.hpp"

namespace tavi {
namespace {

// One lock for the plan map, FFTW's planner and fftw_destroy_plan. It is
// recursive because clearing the map under the lock runs FftwPlanDeleter,
// which takes it again; and it is never destroyed, because a plan held by a
// static object may be released after the manager itself is gone.
//
// fork() copies only the calling thread: a lock another thread held at that
// moment would stay locked in the child for ever. The lock is therefore taken
// before fork and released in the parent after it; the child, whose only
// thread is not the lock's recorded owner, gets a new unlocked mutex.
std::recursive_mutex* the_mutex = nullptr;
void lock_before_fork() { the_mutex->lock(); }
void unlock_in_parent() { the_mutex->unlock(); }
void renew_in_child() { new (the_mutex) std::recursive_mutex; }

std::recursive_mutex& planner_mutex() {
    static std::recursive_mutex* mutex = [] {
        the_mutex = new std::recursive_mutex;
        pthread_atfork(lock_before_fork, unlock_in_parent, renew_in_child);
        return the_mutex;
    }();
    return *mutex;
}

// Plans made and not yet destroyed, cached or held by callers; plans made ever.
std::atomic<std::size_t> live_plans{0};
std::atomic<std::size_t> made_plans{0};

constexpr unsigned kIgnoredFlags =
    FFTW_MEASURE | FFTW_ESTIMATE | FFTW_PATIENT | FFTW_EXHAUSTIVE | FFTW_DESTROY_INPUT |
    FFTW_CONSERVE_MEMORY;

void check_flags(unsigned flags, const char* what) {
    const unsigned rejected = flags & ~kIgnoredFlags;
    if (rejected != 0) {
        throw std::invalid_argument(std::string(what) + ": unsupported FFTW flags " +
                                    std::to_string(rejected) +
                                    " (the cache chooses the planner itself and accepts "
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

template <class Handle>
void check_plan(const Handle& plan, PlanKind kind) {
    if (!plan.plan) throw std::invalid_argument("cannot execute a null FFTW plan");
    if (plan.kind != kind) throw std::invalid_argument("FFTW plan of another kind for these arrays");
}

template <class Handle>
void check_dft_plan(const Handle& plan) {
    if (plan.plan && plan.kind != PlanKind::ForwardDft && plan.kind != PlanKind::BackwardDft) {
        throw std::invalid_argument("FFTW plan of another kind for these arrays");
    }
    if (!plan.plan) throw std::invalid_argument("cannot execute a null FFTW plan");
}

// A sign of -1 is the forward DFT; every other sign the backward one.
PlanKind dft_kind(int sign) {
    return sign == FFTW_FORWARD ? PlanKind::ForwardDft : PlanKind::BackwardDft;
}

// FFTW's two interfaces, double (fftw_*) and single (fftwf_*) precision, under
// one name per operation, so that the planning code below serves both.
template <class Handle>
struct Fftw;

template <>
struct Fftw<FftwPlan> {
    using Plan = fftw_plan;
    using Real = double;
    using Cplx = fftw_complex;
    static constexpr int precision = 0;
    static Plan r2c(int n, Real* in, Cplx* out, unsigned f) { return fftw_plan_dft_r2c_1d(n, in, out, f); }
    static Plan c2r(int n, Cplx* in, Real* out, unsigned f) { return fftw_plan_dft_c2r_1d(n, in, out, f); }
    static Plan dft(int n, Cplx* in, Cplx* out, int sign, unsigned f) { return fftw_plan_dft_1d(n, in, out, sign, f); }
    static char* sprint(Plan p) { return fftw_sprint_plan(p); }
    static void execute(Plan p) { fftw_execute(p); }
    static void run(Plan p, Real* in, Cplx* out) { fftw_execute_dft_r2c(p, in, out); }
    static void run(Plan p, Cplx* in, Real* out) { fftw_execute_dft_c2r(p, in, out); }
    static void run(Plan p, Cplx* in, Cplx* out) { fftw_execute_dft(p, in, out); }
    static void destroy(Plan p) { fftw_destroy_plan(p); }
    static void set_timelimit(double seconds) { fftw_set_timelimit(seconds); }
    static void import_wisdom(const char* text) { fftw_import_wisdom_from_string(text); }
    static char* export_wisdom() { return fftw_export_wisdom_to_string(); }
};

template <>
struct Fftw<FftwPlanSingle> {
    using Plan = fftwf_plan;
    using Real = float;
    using Cplx = fftwf_complex;
    static constexpr int precision = 1;
    static Plan r2c(int n, Real* in, Cplx* out, unsigned f) { return fftwf_plan_dft_r2c_1d(n, in, out, f); }
    static Plan c2r(int n, Cplx* in, Real* out, unsigned f) { return fftwf_plan_dft_c2r_1d(n, in, out, f); }
    static Plan dft(int n, Cplx* in, Cplx* out, int sign, unsigned f) { return fftwf_plan_dft_1d(n, in, out, sign, f); }
    static char* sprint(Plan p) { return fftwf_sprint_plan(p); }
    static void execute(Plan p) { fftwf_execute(p); }
    static void run(Plan p, Real* in, Cplx* out) { fftwf_execute_dft_r2c(p, in, out); }
    static void run(Plan p, Cplx* in, Real* out) { fftwf_execute_dft_c2r(p, in, out); }
    static void run(Plan p, Cplx* in, Cplx* out) { fftwf_execute_dft(p, in, out); }
    static void destroy(Plan p) { fftwf_destroy_plan(p); }
    static void set_timelimit(double seconds) { fftwf_set_timelimit(seconds); }
    static void import_wisdom(const char* text) { fftwf_import_wisdom_from_string(text); }
    static char* export_wisdom() { return fftwf_export_wisdom_to_string(); }
};

// Two complex arrays of n doubles hold the input and output of every kind of
// length n in either precision (a real array of n values uses part of one);
// fftw_malloc gives them the alignment every caller's arrays have.
struct Scratch {
    explicit Scratch(int n) : a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(n)) {}
    FftwBuffer<fftw_complex> a, b;
    void clear(int n) const {
        std::memset(a.data(), 0, sizeof(fftw_complex) * static_cast<std::size_t>(n));
        std::memset(b.data(), 0, sizeof(fftw_complex) * static_cast<std::size_t>(n));
    }
};

template <class Api>
typename Api::Plan plan_on(const Scratch& s, int n, PlanKind kind, unsigned flags) {
    auto* a = reinterpret_cast<typename Api::Cplx*>(s.a.data());
    auto* b = reinterpret_cast<typename Api::Cplx*>(s.b.data());
    switch (kind) {
        case PlanKind::RealToComplex:
            return Api::r2c(n, reinterpret_cast<typename Api::Real*>(a), b, flags);
        case PlanKind::ComplexToReal:
            return Api::c2r(n, a, reinterpret_cast<typename Api::Real*>(b), flags);
        case PlanKind::ForwardDft:
            return Api::dft(n, a, b, FFTW_FORWARD, flags);
        case PlanKind::BackwardDft:
            return Api::dft(n, a, b, FFTW_BACKWARD, flags);
    }
    return nullptr;
}

template <class Api>
std::string describe(typename Api::Plan plan) {
    char* text = Api::sprint(plan);
    if (text == nullptr) return {};
    std::string result(text);
    std::free(text);
    return result;
}

// Seconds per run of `plan` on its own (zeroed, so they stay finite) arrays.
template <class Api>
double seconds_per_run(typename Api::Plan plan, int runs) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < runs; ++r) Api::execute(plan);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

// A time-limited measurement can stop half way and leave a plan slower than
// FFTW's heuristic one; keep whichever of the two runs faster, measured side
// by side in alternating rounds (a few milliseconds, more for lengths whose
// single run takes longer).
template <class Api>
typename Api::Plan faster_of(typename Api::Plan cheap, typename Api::Plan measured, const Scratch& scratch,
                             int n) {
    if (describe<Api>(cheap) == describe<Api>(measured)) {
        Api::destroy(cheap);
        return measured;
    }
    scratch.clear(n);
    const double first = std::min(seconds_per_run<Api>(cheap, 1), seconds_per_run<Api>(measured, 1));
    const int runs = static_cast<int>(std::clamp(2e-4 / std::max(first, 1e-9), 1.0, 1e4));
    double best_cheap = std::numeric_limits<double>::infinity();
    double best_measured = best_cheap;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 5; ++round) {
        best_cheap = std::min(best_cheap, seconds_per_run<Api>(cheap, runs));
        best_measured = std::min(best_measured, seconds_per_run<Api>(measured, runs));
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > 0.03) break;
    }
    if (best_measured <= best_cheap) {
        Api::destroy(cheap);
        return measured;
    }
    Api::destroy(measured);
    return cheap;
}

// A new plan of (n, kind) with the given planner; null when FFTW cannot plan it.
template <class Api>
typename Api::Plan make_plan(int n, PlanKind kind, FftwPlanner planner, double time_limit) {
    const Scratch scratch(n);
    typename Api::Plan cheap = plan_on<Api>(scratch, n, kind, FFTW_ESTIMATE);
    if (planner == FftwPlanner::Estimate || cheap == nullptr) return cheap;
    Api::set_timelimit(time_limit);
    typename Api::Plan measured =
        plan_on<Api>(scratch, n, kind, planner == FftwPlanner::Patient ? FFTW_PATIENT : FFTW_MEASURE);
    if (measured == nullptr) return cheap;
    return faster_of<Api>(cheap, measured, scratch, n);
}

// Runs a cached plan on a caller's arrays (FFTW's new-array execute), after
// checking that the plan is one of the kind the arrays ask for and that they
// have FFTW's alignment.
template <class Handle, class In, class Out>
void run_checked(const Handle& plan, In* in, Out* out) {
    using Api = Fftw<Handle>;
    if constexpr (std::is_same_v<In, Out>) {
        check_dft_plan(plan);
    } else {
        check_plan(plan, std::is_same_v<In, typename Api::Real> ? PlanKind::RealToComplex : PlanKind::ComplexToReal);
    }
    check_aligned(in, out);
    Api::run(plan.plan.get(), in, out);
}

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

void FftwPlanDeleter::operator()(fftwf_plan plan) const {
    if (plan == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    fftwf_destroy_plan(plan);
    live_plans.fetch_sub(1);
}

FftwManager& FftwManager::instance() {
    static FftwManager manager;
    return manager;
}

FftwManager::FftwManager() {
    if (const char* planner = std::getenv("TAVI_FFTW_PLANNER"); planner != nullptr && planner[0] != '\0') {
        const std::string name(planner);
        if (name == "estimate") {
            planner_ = FftwPlanner::Estimate;
        } else if (name == "measure") {
            planner_ = FftwPlanner::Measure;
        } else if (name == "patient") {
            planner_ = FftwPlanner::Patient;
        } else {
            std::fprintf(stderr,
                         "tavi: ignoring TAVI_FFTW_PLANNER=%s (expected estimate, measure or "
                         "patient); planning with measure\n",
                         planner);
        }
    }
    wisdom_on_disk = !detail::switched_off(std::getenv("TAVI_FFTW_WISDOM"));
}

FftwManager::~FftwManager() { cleanup(); }

template <class Handle>
Handle FftwManager::get_plan(int n, PlanKind kind, const void* in, const void* out) {
    using Api = Fftw<Handle>;
    constexpr int precision = Api::precision;
    check_length(n);
    if (in != nullptr || out != nullptr) check_aligned(in, out);
    std::string wisdom;
    Handle plan;
    {
        std::lock_guard<std::recursive_mutex> lock(planner_mutex());
        const PlanKey key{n, static_cast<std::int32_t>(kind) + 4 * precision};
        if (auto it = plans.find(key); it != plans.end()) {
            recency.splice(recency.begin(), recency, it->second.recent);
            if constexpr (precision == 0) {
                return it->second.plan;
            } else {
                return it->second.single;
            }
        }
        const bool measuring = planner_ != FftwPlanner::Estimate;
        const bool use_disk = measuring && wisdom_on_disk;
        if (use_disk && !wisdom_loaded[precision]) {
            if (wisdom_file[precision].empty()) {
                wisdom_file[precision] = detail::wisdom_path(precision == 0 ? "fftw" : "fftwf");
            }
            // FFTW keeps its wisdom unchanged when the text does not parse.
            const std::string text = detail::read_wisdom(wisdom_file[precision]);
            if (!text.empty()) Api::import_wisdom(text.c_str());
            wisdom_loaded[precision] = true;
        }
        typename Api::Plan raw = make_plan<Api>(n, kind, planner_, time_limit);
        if (raw == nullptr) {
            throw std::invalid_argument("FFTW could not plan a transform of length " + std::to_string(n));
        }
        live_plans.fetch_add(1);
        made_plans.fetch_add(1);
        plan.plan.reset(raw, FftwPlanDeleter());  // destroys raw if this throws
        plan.n = n;
        plan.kind = kind;
        const std::size_t bytes = plan_bytes(n, kind, precision == 1);
        recency.push_front(key);
        try {
            Entry entry{{}, {}, bytes, recency.begin()};
            if constexpr (precision == 0) {
                entry.plan = plan;
            } else {
                entry.single = plan;
            }
            plans.emplace(key, std::move(entry));
        } catch (...) {
            recency.pop_front();
            throw;  // `plan` releases the FFTW plan
        }
        total_bytes += bytes;
        evict_to(limit_bytes);  // never the new plan: `plan` holds it
        if (use_disk) {
            if (char* text = Api::export_wisdom()) {
                wisdom = text;
                std::free(text);
            }
        }
    }
    detail::write_wisdom(wisdom_file[precision], wisdom);
    return plan;
}

void FftwManager::evict_to(std::size_t bytes) {
    const std::size_t before = total_bytes;
    auto it = recency.end();
    while (total_bytes > bytes && it != recency.begin()) {
        --it;
        const auto found = plans.find(*it);
        // A caller's copy can only come from the cache under this lock, so a
        // plan only the cache owns stays unowned while the lock is held.
        const Entry& entry = found->second;
        const long holders = entry.plan.plan ? entry.plan.plan.use_count() : entry.single.plan.use_count();
        if (holders > 1) continue;
        total_bytes -= found->second.bytes;
        plans.erase(found);
        it = recency.erase(it);
    }
    // The C library keeps freed heap pages for reuse, so the plans' memory
    // (below its threshold for separate mappings) would stay resident and
    // scattered between live blocks; hand it back once a megabyte has gone.
#if defined(__GLIBC__)
    if (before - total_bytes >= (std::size_t{1} << 20)) malloc_trim(0);
#endif
}

void FftwManager::drop_cached_plans() {
    plans.clear();
    recency.clear();
    total_bytes = 0;
}

std::size_t FftwManager::plan_bytes(int n, PlanKind kind, bool single) {
    // Measured growth of the resident set per plan, with FFTW 3.3.10, for
    // lengths from 2^16 to 1e6: about 12 n bytes for a real transform and
    // 21-26 n for a complex one (twiddle tables, and buffers for lengths with
    // large prime factors), a few kilobytes more for short ones.
    const std::size_t per_sample =
        (kind == PlanKind::RealToComplex || kind == PlanKind::ComplexToReal ? 16 : 32) / (single ? 2 : 1);
    return 4096 + per_sample * static_cast<std::size_t>(std::max(n, 0));
}

FftwPlan FftwManager::get_r2c_plan(int n, double* in, fftw_complex* out) {
    return get_plan<FftwPlan>(n, PlanKind::RealToComplex, in, out);
}

FftwPlan FftwManager::get_c2r_plan(int n, fftw_complex* in, double* out) {
    return get_plan<FftwPlan>(n, PlanKind::ComplexToReal, in, out);
}

FftwPlan FftwManager::get_dft_plan(int n, fftw_complex* in, fftw_complex* out, int sign) {
    return get_plan<FftwPlan>(n, dft_kind(sign), in, out);
}

FftwPlan FftwManager::get_r2c_plan(int n) { return get_plan<FftwPlan>(n, PlanKind::RealToComplex, nullptr, nullptr); }

FftwPlan FftwManager::get_c2r_plan(int n) { return get_plan<FftwPlan>(n, PlanKind::ComplexToReal, nullptr, nullptr); }

FftwPlan FftwManager::get_dft_plan(int n, int sign) { return get_plan<FftwPlan>(n, dft_kind(sign), nullptr, nullptr); }

FftwPlanSingle FftwManager::get_r2c_plan_single(int n) {
    return get_plan<FftwPlanSingle>(n, PlanKind::RealToComplex, nullptr, nullptr);
}

FftwPlanSingle FftwManager::get_c2r_plan_single(int n) {
    return get_plan<FftwPlanSingle>(n, PlanKind::ComplexToReal, nullptr, nullptr);
}

FftwPlanSingle FftwManager::get_dft_plan_single(int n, int sign) {
    return get_plan<FftwPlanSingle>(n, dft_kind(sign), nullptr, nullptr);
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

void FftwManager::execute(const FftwPlan& plan, double* in, fftw_complex* out) { run_checked(plan, in, out); }

void FftwManager::execute(const FftwPlan& plan, fftw_complex* in, double* out) { run_checked(plan, in, out); }

void FftwManager::execute(const FftwPlan& plan, fftw_complex* in, fftw_complex* out) { run_checked(plan, in, out); }

void FftwManager::execute(const FftwPlanSingle& plan, float* in, fftwf_complex* out) { run_checked(plan, in, out); }

void FftwManager::execute(const FftwPlanSingle& plan, fftwf_complex* in, float* out) { run_checked(plan, in, out); }

void FftwManager::execute(const FftwPlanSingle& plan, fftwf_complex* in, fftwf_complex* out) {
    run_checked(plan, in, out);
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
    drop_cached_plans();
    // fftw_cleanup invalidates every plan, including those callers still
    // hold; it also forgets the wisdom, which the next plan reads again.
    if (live_plans.load() == 0) {
        fftw_cleanup();
        fftwf_cleanup();
        wisdom_loaded[0] = wisdom_loaded[1] = false;
    }
}

std::size_t FftwManager::cached_plan_count() {
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    return plans.size();
}

std::size_t FftwManager::live_plan_count() { return live_plans.load(); }

std::size_t FftwManager::plans_made() { return made_plans.load(); }

void FftwManager::set_cache_limit(std::size_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    limit_bytes = bytes;
    evict_to(limit_bytes);
}

std::size_t FftwManager::cache_limit() {
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    return limit_bytes;
}

std::size_t FftwManager::cached_bytes() {
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    return total_bytes;
}

void FftwManager::set_planner(FftwPlanner planner) {
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    if (planner == planner_) return;
    planner_ = planner;
    drop_cached_plans();
    if (planner == FftwPlanner::Estimate) {
        fftw_forget_wisdom();
        fftwf_forget_wisdom();
        wisdom_loaded[0] = wisdom_loaded[1] = false;
    }
}

FftwPlanner FftwManager::planner() {
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    return planner_;
}

void FftwManager::set_time_limit(double seconds) {
    if (!(seconds > 0.0)) throw std::invalid_argument("planning time limit must be positive");
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    time_limit = seconds;
}

void FftwManager::set_disk_wisdom(bool enabled) {
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    wisdom_on_disk = enabled;
}

bool FftwManager::disk_wisdom() {
    std::lock_guard<std::recursive_mutex> lock(planner_mutex());
    return wisdom_on_disk;
}

}  // namespace tavi
