#include "tavi/fftw_manager.hpp"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/switches.hpp"
#include "wisdom_file.hpp"

namespace tavi {
namespace {

// Three locks, always taken in this order:
// - the planner's lock, around FFTW's planner, fftw_destroy_plan, wisdom and
//   fftw_cleanup (none of which is thread-safe). It is held for a whole
//   planning, which for a long transform measured in the background takes a
//   second or more, so nothing that a transform waits for takes it: a plan
//   whose last holder lets go while another thread plans is put in the
//   graveyard and destroyed by the next holder of the lock. It is recursive,
//   because plans destroyed while it is held take it again.
// - the cache's lock, around the plan map and the settings: held briefly.
// - the graveyard's lock.
// None is ever destroyed: a plan held by a static object may be released
// after the manager itself is gone.
//
// fork() copies only the calling thread: a lock another thread held at that
// moment would stay locked in the child for ever. The locks are therefore
// taken before fork and released in the parent after it; the child, whose
// only thread owns none of them, gets new unlocked ones (and no background
// planner: its thread was not copied).
struct Locks {
    std::recursive_mutex planner;
    std::mutex cache;
    std::mutex graveyard;
};
Locks* the_locks = nullptr;
void (*forget_worker_in_child)() = nullptr;
void lock_before_fork() {
    the_locks->planner.lock();
    the_locks->cache.lock();
    the_locks->graveyard.lock();
}
void unlock_in_parent() {
    the_locks->graveyard.unlock();
    the_locks->cache.unlock();
    the_locks->planner.unlock();
}
void renew_in_child() {
    new (&the_locks->planner) std::recursive_mutex;
    new (&the_locks->cache) std::mutex;
    new (&the_locks->graveyard) std::mutex;
    if (forget_worker_in_child != nullptr) forget_worker_in_child();
}

Locks& locks() {
    static Locks* const instance = [] {
        the_locks = new Locks;
        pthread_atfork(lock_before_fork, unlock_in_parent, renew_in_child);
        return the_locks;
    }();
    return *instance;
}

std::recursive_mutex& planner_mutex() { return locks().planner; }
std::mutex& cache_mutex() { return locks().cache; }

// Plans whose last holder let go while another thread held the planner's lock.
struct Graveyard {
    std::vector<fftw_plan> wide;
    std::vector<fftwf_plan> single;
};
Graveyard& graveyard() {
    static Graveyard* const instance = new Graveyard;
    return *instance;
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
    static void forget_wisdom() { fftw_forget_wisdom(); }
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
    static void forget_wisdom() { fftwf_forget_wisdom(); }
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

// A new plan of (n, kind) with the given planner; null when FFTW cannot plan
// it. With from_wisdom, a measuring planner takes only what the wisdom holds
// (FFTW_WISDOM_ONLY: measured in an earlier run, or earlier in this one) and
// sets *found to whether it held the plan of the planner's rigour; where it
// did not, the best plan it did hold is returned (the estimate at worst). A
// measured plan, or one from the wisdom (a measurement cut short by its time
// limit is wisdom too), is kept only where it runs faster than the estimate.
//
// The patient planner searches in two tiers: FFTW_MEASURE under time_limit,
// then FFTW_PATIENT under patient_limit, keeping the fastest of the estimate
// and the two. FFTW_PATIENT alone, cut short by its limit, returns a plan no
// better than its estimate: a complex DFT of 65536 points needs 14 s of
// patient search (0.84 s measured), and with 8 s its plan ran at the
// estimate's 0.33 ms where the measured one runs in 0.16 ms (the patient one
// in 0.13 ms).
template <class Api>
typename Api::Plan make_plan(int n, PlanKind kind, FftwPlanner planner, double time_limit,
                             double patient_limit, bool from_wisdom = false, bool* found = nullptr) {
    const Scratch scratch(n);
    typename Api::Plan best = plan_on<Api>(scratch, n, kind, FFTW_ESTIMATE);
    if (planner == FftwPlanner::Estimate || best == nullptr) return best;
    const unsigned wisdom_only = from_wisdom ? unsigned{FFTW_WISDOM_ONLY} : 0u;
    // Each tier's plan replaces the best so far only where it runs faster.
    const auto search = [&](unsigned rigour, double limit) {
        Api::set_timelimit(limit);
        typename Api::Plan searched = plan_on<Api>(scratch, n, kind, rigour | wisdom_only);
        if (found != nullptr) *found = searched != nullptr;
        if (searched != nullptr) best = faster_of<Api>(best, searched, scratch, n);
    };
    search(FFTW_MEASURE, time_limit);
    if (planner == FftwPlanner::Patient) search(FFTW_PATIENT, patient_limit);
    return best;
}

// FFTW's wisdom as text (empty when it gives none).
template <class Api>
std::string exported_wisdom() {
    std::string wisdom;
    if (char* text = Api::export_wisdom()) {
        wisdom = text;
        std::free(text);
    }
    return wisdom;
}

// A measured plan of (n, kind) that FFTW describes otherwise than `have`, or
// null if kRivalTries measurements give none; its wisdom (only its own
// entries) in *wisdom. FFTW_MEASURE picks, run to run, among plans that its
// timings put within a few per cent of each other, so measuring afresh, with
// the wisdom forgotten, draws another; the process's wisdom is restored
// afterwards. Under the planner's lock.
constexpr int kRivalTries = 4;
// A rival replaces the plan in the wisdom only where its time in the caller's
// loop is below this share of the plan's.
constexpr double kRivalMargin = 0.97;

template <class Api>
typename Api::Plan rival_plan(int n, PlanKind kind, const std::string& have, double time_limit,
                              std::string* wisdom) {
    const std::string kept = exported_wisdom<Api>();
    const Scratch scratch(n);
    typename Api::Plan rival = nullptr;
    Api::set_timelimit(time_limit);
    for (int attempt = 0; attempt < kRivalTries && rival == nullptr; ++attempt) {
        Api::forget_wisdom();
        typename Api::Plan drawn = plan_on<Api>(scratch, n, kind, FFTW_MEASURE);
        if (drawn == nullptr) break;
        if (describe<Api>(drawn) != have) {
            rival = drawn;
            *wisdom = exported_wisdom<Api>();
        } else {
            Api::destroy(drawn);
        }
    }
    Api::forget_wisdom();
    if (!kept.empty()) Api::import_wisdom(kept.c_str());
    return rival;
}

// Lengths up to this are measured within the call that first needs them
// (FFTW_MEASURE of a complex DFT of 2048 points took 0.06-0.15 s here); a
// longer one runs FFTW's estimate at once while the background planner
// measures it. Measuring within the time limit of a call does not help such
// lengths: FFTW, out of time, falls back to its estimate (a DFT of 65536
// points: 0.84 s to measure without a limit, and a plan that runs in half
// the estimate's time).
constexpr int kMeasureAtOnceLength = 2048;
// The background planner's limit per plan: it does not hold up any call, but
// the process's exit waits for the plan under way.
constexpr double kBackgroundTimeLimit = 8.0;
// A call asks for its new plans one after another (wsst: the signal's FFT,
// then the scales' inverse FFT); the background planner, which holds FFTW
// while it measures, starts only when no new plan has been asked for this
// long, so that it does not keep the rest of the call's plans waiting.
constexpr auto kBackgroundGrace = std::chrono::milliseconds(50);

// Destroys the plans that the graveyard holds; the planner's lock is held.
void bury_the_dead() {
    Graveyard taken;
    {
        const std::lock_guard<std::mutex> lock(locks().graveyard);
        std::swap(taken, graveyard());
    }
    for (fftw_plan plan : taken.wide) fftw_destroy_plan(plan);
    for (fftwf_plan plan : taken.single) fftwf_destroy_plan(plan);
    live_plans.fetch_sub(taken.wide.size() + taken.single.size());
}

// Destroys a plan now if the planner's lock is free (or this thread's), else
// leaves it to the lock's holder: a transform letting go of its plan must not
// wait for a planning.
template <class Plan>
void destroy_or_bury(Plan plan, std::vector<Plan>& grave, void (*destroy)(Plan)) {
    std::unique_lock<std::recursive_mutex> planning(planner_mutex(), std::try_to_lock);
    if (planning.owns_lock()) {
        destroy(plan);
        live_plans.fetch_sub(1);
        return;
    }
    const std::lock_guard<std::mutex> lock(locks().graveyard);
    try {
        grave.push_back(plan);
    } catch (const std::bad_alloc&) {
        // Out of memory: the plan is left alive rather than risk a wait here
        // (the caller may hold the cache's lock, which the planner may want).
    }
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
    if (plan != nullptr) destroy_or_bury(plan, graveyard().wide, fftw_destroy_plan);
}

void FftwPlanDeleter::operator()(fftwf_plan plan) const {
    if (plan != nullptr) destroy_or_bury(plan, graveyard().single, fftwf_destroy_plan);
}

// The background planner: the keys of cached estimates waiting to be
// measured, and the thread that measures them one at a time. Guarded by the
// cache's lock.
struct FftwManager::Background {
    std::condition_variable wake;  // a key queued, or stopping
    std::condition_variable idle;  // the queue done
    std::deque<PlanKey> pending;
    std::thread* thread = nullptr;
    pid_t owner = 0;  // the process whose thread it is
    bool busy = false;
    bool stopping = false;
    std::chrono::steady_clock::time_point last_request{};  // a plan not in the cache asked for
};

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

FftwManager::~FftwManager() {
    stop_background();
    cleanup();
}

namespace {

// The background planner's thread exists only in the process that started
// it: a forked child starts its own when it needs one.
FftwManager::Background* the_background = nullptr;

void forget_background_in_child() {
    FftwManager::Background& b = *the_background;
    b.thread = nullptr;  // the parent's; not copied into the child
    b.busy = false;
    new (&b.wake) std::condition_variable;
    new (&b.idle) std::condition_variable;
}

// A handle that owns raw, a new plan of (n, kind), counted among the live
// plans and the plans made (the deleter destroys raw if this throws).
template <class Handle, class Raw>
Handle adopt(Raw raw, int n, PlanKind kind) {
    Handle handle;
    live_plans.fetch_add(1);
    made_plans.fetch_add(1);
    handle.plan.reset(raw, FftwPlanDeleter());
    handle.n = n;
    handle.kind = kind;
    return handle;
}

}  // namespace

FftwManager::Background& FftwManager::background() {
    static Background* const instance = [] {
        auto* b = new Background;  // never destroyed, like the locks
        the_background = b;
        forget_worker_in_child = forget_background_in_child;
        return b;
    }();
    return *instance;
}

// A cached plan of `key`, under the cache's lock; false if there is none
// (the time of the request is then noted for the background planner).
template <class Handle>
bool FftwManager::find_cached(const PlanKey& key, Handle& found) {
    const std::lock_guard<std::mutex> lock(cache_mutex());
    const auto it = plans.find(key);
    if (it == plans.end()) {
        background().last_request = std::chrono::steady_clock::now();
        return false;
    }
    recency.splice(recency.begin(), recency, it->second.recent);
    if constexpr (std::is_same_v<Handle, FftwPlan>) {
        found = it->second.plan;
    } else {
        found = it->second.single;
    }
    return true;
}

template <class Handle>
Handle FftwManager::get_plan(int n, PlanKind kind, const void* in, const void* out) {
    using Api = Fftw<Handle>;
    constexpr int precision = Api::precision;
    check_length(n);
    if (in != nullptr || out != nullptr) check_aligned(in, out);
    const PlanKey key{n, static_cast<std::int32_t>(kind) + 4 * precision};
    Handle plan;
    if (find_cached(key, plan)) return plan;
    std::string wisdom;
    std::string path;
    {
        const std::lock_guard<std::recursive_mutex> planning(planner_mutex());
        if (find_cached(key, plan)) return plan;  // planned while this thread waited
        FftwPlanner planner = FftwPlanner::Estimate;
        double limit = 0.0;
        double patient_limit = 0.0;
        bool disk = false;
        {
            const std::lock_guard<std::mutex> lock(cache_mutex());
            planner = planner_;
            limit = time_limit;
            patient_limit = patient_time_limit;
            disk = wisdom_on_disk;
        }
        const bool measuring = planner != FftwPlanner::Estimate;
        const bool use_disk = measuring && disk;
        if (use_disk && !wisdom_loaded[precision]) {
            if (wisdom_file[precision].empty()) {
                wisdom_file[precision] = detail::wisdom_path(precision == 0 ? "fftw" : "fftwf");
            }
            // FFTW keeps its wisdom unchanged when the text does not parse.
            const std::string text = detail::read_wisdom(wisdom_file[precision]);
            if (!text.empty()) Api::import_wisdom(text.c_str());
            wisdom_loaded[precision] = true;
        }
        typename Api::Plan raw = nullptr;
        bool later = false;      // measured in the background
        bool contested = false;  // measured here, not taken from the wisdom (see r2c_rival)
        if (measuring && n > kMeasureAtOnceLength) {
            bool known = false;
            raw = make_plan<Api>(n, kind, planner, limit, patient_limit, true, &known);
            later = raw != nullptr && !known;
        } else {
            // (the patient tier is searched in the background only: for these
            // lengths it takes ten times the measurement for a few per cent)
            const FftwPlanner now = planner == FftwPlanner::Patient ? FftwPlanner::Measure : planner;
            if (measuring) {
                const Scratch scratch(n);
                typename Api::Plan known = plan_on<Api>(scratch, n, kind, FFTW_MEASURE | FFTW_WISDOM_ONLY);
                contested = known == nullptr;
                if (known != nullptr) Api::destroy(known);
            }
            raw = make_plan<Api>(n, kind, now, limit, 0.0);
        }
        if (raw == nullptr) {
            throw std::invalid_argument("FFTW could not plan a transform of length " + std::to_string(n));
        }
        plan = adopt<Handle>(raw, n, kind);
        const std::size_t bytes = plan_bytes(n, kind, precision == 1);
        {
            const std::lock_guard<std::mutex> lock(cache_mutex());
            recency.push_front(key);
            try {
                Entry entry;
                entry.bytes = bytes;
                entry.recent = recency.begin();
                entry.estimated = later;
                entry.contested = contested;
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
            if (later) measure_later(key);
        }
        if (use_disk && !later) {
            wisdom = exported_wisdom<Api>();
            path = wisdom_file[precision];
        }
        bury_the_dead();
    }
    detail::write_wisdom(path, wisdom);
    return plan;
}

void FftwManager::measure_later(const PlanKey& key) {
    Background& b = background();
    if (b.stopping) {  // the process is exiting: the estimate stays
        plans.find(key)->second.estimated = false;
        return;
    }
    try {
        b.pending.push_back(key);
        if (b.thread == nullptr) {
            b.thread = new std::thread([this] { plan_in_background(); });
            b.owner = ::getpid();
        }
    } catch (...) {
        // No memory or no thread: the estimated plan stays.
        if (!b.pending.empty() && b.pending.back() == key) b.pending.pop_back();
        plans.find(key)->second.estimated = false;
        return;
    }
    b.wake.notify_one();
}

void FftwManager::plan_in_background() {
    Background& b = background();
    for (;;) {
        PlanKey key{};
        {
            std::unique_lock<std::mutex> lock(cache_mutex());
            b.busy = false;
            b.idle.notify_all();
            b.wake.wait(lock, [&] { return b.stopping || !b.pending.empty(); });
            // (until the calls have asked for all their new plans)
            while (!b.stopping && std::chrono::steady_clock::now() < b.last_request + kBackgroundGrace) {
                b.wake.wait_until(lock, b.last_request + kBackgroundGrace);
            }
            if (b.stopping) return;
            if (b.pending.empty()) continue;  // (cleared meanwhile)
            key = b.pending.front();
            b.pending.pop_front();
            b.busy = true;
        }
        try {
            if (key.kind >= 4) {
                measure_now<FftwPlanSingle>(key);
            } else {
                measure_now<FftwPlan>(key);
            }
        } catch (...) {
            // (no memory) the estimated plan stays
        }
    }
}

template <class Handle>
void FftwManager::measure_now(const PlanKey& key) {
    using Api = Fftw<Handle>;
    constexpr int precision = Api::precision;
    const auto kind = static_cast<PlanKind>(key.kind - 4 * precision);
    std::string wisdom;
    std::string path;
    {
        const std::lock_guard<std::recursive_mutex> planning(planner_mutex());
        FftwPlanner planner = FftwPlanner::Estimate;
        double patient_limit = 0.0;
        bool disk = false;
        {
            const std::lock_guard<std::mutex> lock(cache_mutex());
            const auto it = plans.find(key);
            // dropped (cleanup, eviction, a new planner) since it was queued
            if (it == plans.end() || !it->second.estimated || background().stopping) return;
            planner = planner_;
            patient_limit = patient_time_limit;
            disk = wisdom_on_disk;
            if (planner == FftwPlanner::Estimate) {
                it->second.estimated = false;
                return;
            }
            // The patient planner's plan is first measured, so that calls get
            // the measured plan within a second, and searched patiently on a
            // second turn (its measurement then comes from the wisdom).
            if (planner == FftwPlanner::Patient && !it->second.measured) planner = FftwPlanner::Measure;
        }
        // The fastest of the searched plans and the estimate, as in a call.
        typename Api::Plan raw = make_plan<Api>(key.n, kind, planner, kBackgroundTimeLimit, patient_limit);
        Handle fresh;
        if (raw != nullptr) fresh = adopt<Handle>(raw, key.n, kind);
        {
            const std::lock_guard<std::mutex> lock(cache_mutex());
            const auto it = plans.find(key);
            if (it != plans.end() && it->second.estimated) {
                Background& b = background();
                it->second.estimated = false;
                if (planner != planner_ && planner_ == FftwPlanner::Patient && !b.stopping) {
                    it->second.measured = true;  // the patient turn to come
                    try {
                        b.pending.push_back(key);
                        it->second.estimated = true;
                    } catch (const std::bad_alloc&) {
                        // the measured plan stays
                    }
                }
                // Calls under way keep the plan they fetched; later ones get this.
                if (fresh.plan) {
                    if constexpr (precision == 0) {
                        it->second.plan = fresh;
                    } else {
                        it->second.single = fresh;
                    }
                }
            }
        }
        if (disk && wisdom_loaded[precision]) {
            wisdom = exported_wisdom<Api>();
            path = wisdom_file[precision];
        }
        fresh = Handle{};  // if not cached, destroyed while the lock is held
        bury_the_dead();
    }
    detail::write_wisdom(path, wisdom);
}

void FftwManager::finish_background_plans() {
    Background& b = background();
    std::unique_lock<std::mutex> lock(cache_mutex());
    if (b.thread == nullptr) return;  // none started in this process
    b.idle.wait(lock, [&] { return b.stopping || (b.pending.empty() && !b.busy); });
}

template <class Handle>
Handle FftwManager::rival_of(int n, PlanKind kind) {
    using Api = Fftw<Handle>;
    constexpr int precision = Api::precision;
    const Handle plan = get_plan<Handle>(n, kind, nullptr, nullptr);
    const PlanKey key{n, static_cast<std::int32_t>(kind) + 4 * precision};
    {
        const std::lock_guard<std::mutex> lock(cache_mutex());
        const auto it = plans.find(key);
        if (it == plans.end() || !it->second.contested) return Handle{};
        if (it->second.rival_drawn) return rival_in<Handle>(it->second);
    }
    const std::lock_guard<std::recursive_mutex> planning(planner_mutex());
    double limit = 0.0;
    {
        const std::lock_guard<std::mutex> lock(cache_mutex());
        const auto it = plans.find(key);
        if (it == plans.end() || !it->second.contested) return Handle{};
        if (it->second.rival_drawn) return rival_in<Handle>(it->second);  // drawn while this thread waited
        limit = time_limit;
    }
    std::string wisdom;
    typename Api::Plan raw = rival_plan<Api>(n, kind, describe<Api>(plan.plan.get()), limit, &wisdom);
    Handle rival;
    if (raw != nullptr) rival = adopt<Handle>(raw, n, kind);
    const std::lock_guard<std::mutex> lock(cache_mutex());
    const auto it = plans.find(key);
    if (it == plans.end() || !it->second.contested) return Handle{};  // (`rival` goes with it)
    it->second.rival_drawn = true;
    if (!rival.plan) {
        it->second.contested = false;  // nothing to contest
        return Handle{};
    }
    rival_in<Handle>(it->second) = rival;
    it->second.rival_wisdom = std::move(wisdom);
    return rival;
}

template <class Handle>
void FftwManager::report_times(const Handle& rival, double plan_seconds, double rival_seconds,
                               std::int64_t runs) {
    using Api = Fftw<Handle>;
    constexpr int precision = Api::precision;
    if (!rival.plan || runs <= 0) return;
    const PlanKey key{rival.n, static_cast<std::int32_t>(rival.kind) + 4 * precision};
    std::string rival_wisdom;
    {
        const std::lock_guard<std::mutex> lock(cache_mutex());
        const auto it = plans.find(key);
        if (it == plans.end() || !it->second.contested) return;
        Entry& entry = it->second;
        if (rival_in<Handle>(entry).plan != rival.plan) return;  // the rival of an earlier contest
        entry.contest_seconds[0] += plan_seconds;
        entry.contest_seconds[1] += rival_seconds;
        entry.contest_runs += runs;
        if (entry.contest_runs < kContestRuns) return;
        // Settled: the rival must run faster by a margin the clock's noise
        // does not reach.
        const bool rival_wins = entry.contest_seconds[1] < kRivalMargin * entry.contest_seconds[0];
        entry.contested = false;
        if (rival_wins) rival_wisdom = std::move(entry.rival_wisdom);
        entry.rival_wisdom.clear();
        entry.rival = FftwPlan{};  // destroyed here or by the last caller that holds it
        entry.rival_single = FftwPlanSingle{};
    }
    if (rival_wisdom.empty()) return;
    // FFTW keeps the first of two entries for one problem that it imports, so
    // the rival's go in first and the process's after them.
    std::string wisdom;
    std::string path;
    {
        const std::lock_guard<std::recursive_mutex> planning(planner_mutex());
        const std::string kept = exported_wisdom<Api>();
        Api::forget_wisdom();
        Api::import_wisdom(rival_wisdom.c_str());
        if (!kept.empty()) Api::import_wisdom(kept.c_str());
        bool disk = false;
        {
            const std::lock_guard<std::mutex> lock(cache_mutex());
            disk = wisdom_on_disk;
        }
        if (disk && wisdom_loaded[precision]) {
            wisdom = exported_wisdom<Api>();
            path = wisdom_file[precision];
        }
        bury_the_dead();
    }
    detail::write_wisdom(path, wisdom);
}

FftwPlan FftwManager::r2c_rival(int n) { return rival_of<FftwPlan>(n, PlanKind::RealToComplex); }

FftwPlanSingle FftwManager::dft_rival_single(int n, int sign) { return rival_of<FftwPlanSingle>(n, dft_kind(sign)); }

void FftwManager::report_rival_times(const FftwPlan& rival, double plan_seconds, double rival_seconds,
                                     std::int64_t runs) {
    report_times(rival, plan_seconds, rival_seconds, runs);
}

void FftwManager::report_rival_times(const FftwPlanSingle& rival, double plan_seconds, double rival_seconds,
                                     std::int64_t runs) {
    report_times(rival, plan_seconds, rival_seconds, runs);
}

void FftwManager::stop_background() {
    Background& b = background();
    std::thread* worker = nullptr;
    {
        const std::lock_guard<std::mutex> lock(cache_mutex());
        b.stopping = true;
        b.pending.clear();
        if (b.owner == ::getpid()) worker = b.thread;
        b.thread = nullptr;
    }
    b.wake.notify_all();
    if (worker != nullptr) {
        worker->join();  // waits for a plan under way
        delete worker;
    }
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
    {
        const std::lock_guard<std::mutex> lock(cache_mutex());
        background().pending.clear();
    }
    const std::lock_guard<std::recursive_mutex> planning(planner_mutex());  // after a plan under way
    {
        const std::lock_guard<std::mutex> lock(cache_mutex());
        drop_cached_plans();
    }
    bury_the_dead();
    // fftw_cleanup invalidates every plan, including those callers still
    // hold; it also forgets the wisdom, which the next plan reads again.
    if (live_plans.load() == 0) {
        fftw_cleanup();
        fftwf_cleanup();
        wisdom_loaded[0] = wisdom_loaded[1] = false;
    }
}

std::size_t FftwManager::cached_plan_count() {
    const std::lock_guard<std::mutex> lock(cache_mutex());
    return plans.size();
}

std::size_t FftwManager::live_plan_count() { return live_plans.load(); }

std::size_t FftwManager::plans_made() { return made_plans.load(); }

void FftwManager::set_cache_limit(std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(cache_mutex());
    limit_bytes = bytes;
    evict_to(limit_bytes);
}

std::size_t FftwManager::cache_limit() {
    const std::lock_guard<std::mutex> lock(cache_mutex());
    return limit_bytes;
}

std::size_t FftwManager::cached_bytes() {
    const std::lock_guard<std::mutex> lock(cache_mutex());
    return total_bytes;
}

void FftwManager::set_planner(FftwPlanner planner) {
    const std::lock_guard<std::recursive_mutex> planning(planner_mutex());
    {
        const std::lock_guard<std::mutex> lock(cache_mutex());
        if (planner == planner_) return;
        planner_ = planner;
        drop_cached_plans();
    }
    if (planner == FftwPlanner::Estimate) {
        fftw_forget_wisdom();
        fftwf_forget_wisdom();
        wisdom_loaded[0] = wisdom_loaded[1] = false;
    }
}

FftwPlanner FftwManager::planner() {
    const std::lock_guard<std::mutex> lock(cache_mutex());
    return planner_;
}

void FftwManager::set_time_limit(double seconds) {
    if (!(seconds > 0.0)) throw std::invalid_argument("planning time limit must be positive");
    const std::lock_guard<std::mutex> lock(cache_mutex());
    time_limit = seconds;
}

void FftwManager::set_patient_time_limit(double seconds) {
    if (!(seconds > 0.0)) throw std::invalid_argument("planning time limit must be positive");
    const std::lock_guard<std::mutex> lock(cache_mutex());
    patient_time_limit = seconds;
}

void FftwManager::set_disk_wisdom(bool enabled) {
    const std::lock_guard<std::mutex> lock(cache_mutex());
    wisdom_on_disk = enabled;
}

bool FftwManager::disk_wisdom() {
    const std::lock_guard<std::mutex> lock(cache_mutex());
    return wisdom_on_disk;
}

}  // namespace tavi
