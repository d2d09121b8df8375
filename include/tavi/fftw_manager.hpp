// Process-wide cache of FFTW plans.
//
// Every FFT of the library runs through FftwManager. A plan is made once per
// (length, kind) and from then on runs on whatever arrays a caller passes,
// through FFTW's new-array execute functions. FFTW allows that only for arrays
// with the same alignment and the same in-place/out-of-place choice as the
// planning arrays, so every array handed to the cache must come from
// fftw_malloc (or FftwBuffer), and input and output must be separate arrays.
//
// Plans are made on the cache's own scratch arrays, never on a caller's: the
// measuring planners overwrite the arrays they plan on. The scratch arrays are
// freed as soon as the plan exists. By default a plan is measured
// (FFTW_MEASURE) and kept only if it runs faster than the cheap estimated
// plan; what FFTW learns is kept as wisdom for the process and, unless
// switched off, in the user's cache directory, so that a later run plans
// nothing. A length of up to 2048 is measured within the call that first
// needs it (under a time limit); a longer one, unless the wisdom holds its
// plan, runs FFTW's estimate at once while a background thread measures it
// (one plan at a time, without holding up any call), and later calls get the
// measured plan: within the time limit of a call FFTW cannot measure such a
// length and falls back to its estimate, which for lengths of 8192 and more
// runs about half as fast. Environment (read once, when the cache is first used):
//   TAVI_FFTW_PLANNER=estimate|measure|patient  planner rigour (default
//       measure). `estimate` makes every plan from FFTW's heuristics alone,
//       reads and writes no wisdom, and so gives bit-for-bit identical results
//       from run to run; measured plans may round differently in another run.
//       `patient` measures as `measure` does, then has the background planner
//       search each length above 2048 again with FFTW_PATIENT (seconds to a
//       minute of one core a length, once: the plan goes into the wisdom) and
//       keeps that plan where it runs faster.
//   TAVI_FFTW_WISDOM=0  never read or write wisdom on disk. The file lives in
//       $XDG_CACHE_HOME/tavi (or ~/.cache/tavi), one per FFTW version and
//       processor; an unreadable, corrupt or unwritable file is ignored.
//
// The cache's memory is bounded: when the estimated size of its plans passes
// a limit (64 MB by default), the least recently used plans that no caller
// holds are destroyed. A plan a caller holds (an FftwPlan) stays alive.
// Within a process every call with the same (length, kind) uses one plan
// while it is cached, but for the estimate that its measured plan replaces;
// a plan evicted and remade by a measuring planner may round differently.
//
// Planning and plan destruction are serialised by the planner's lock (FFTW's
// planner is not thread-safe), the plan map by a lock of its own, held only
// briefly, so that a call finds its cached plan while the background planner
// measures another; transforms run outside both, so many threads may run one
// plan at the same time on different arrays. The locks are taken around
// fork(), so a child never inherits them locked; the process's exit waits
// for the plan the background planner is making (at most 8 s, or the patient
// search's limit under the patient planner).
//
// A plan measured within a call may be contested (r2c_rival): a caller that
// runs it millions of times times it against a rival plan inside its own loop,
// and the faster goes first into the wisdom for later processes.
//
// Single-precision plans (FFTW's float interface, fftwf_*) live in the same
// cache under the same lock, limit and planner, as FftwPlanSingle; FFTW keeps
// their wisdom apart from the double plans', and so does the cache on disk
// (a second file beside the first).
#pragma once

#include <fftw3.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <list>
#include <unordered_map>

namespace tavi {

// The checked conversion of a 64-bit size into an FFT length: throws
// std::length_error when n does not fit FFTW's int, std::invalid_argument when
// n < 1. Use it wherever a container size becomes an FFT length.
int to_fft_length(std::int64_t n);

// Owning, FFTW-aligned array of T (double, float, or their complex types).
template <class T>
class FftwBuffer {
public:
    FftwBuffer() = default;
    explicit FftwBuffer(std::size_t count) : size_(count) {
        if (count == 0) return;
        if (count > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
        data_ = static_cast<T*>(fftw_malloc(count * sizeof(T)));
        if (data_ == nullptr) throw std::bad_alloc();
    }
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
    FftwBuffer(FftwBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    FftwBuffer& operator=(FftwBuffer&& other) noexcept {
        if (this != &other) {
            fftw_free(data_);
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    ~FftwBuffer() { fftw_free(data_); }

    T* data() const { return data_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

// FFTW's complex type and std::complex<double> share one layout (FFTW's
// documented guarantee); these let library code keep std::complex buffers.
inline fftw_complex* as_fftw(std::complex<double>* p) { return reinterpret_cast<fftw_complex*>(p); }
inline std::complex<double>* as_complex(fftw_complex* p) { return reinterpret_cast<std::complex<double>*>(p); }
inline fftwf_complex* as_fftw(std::complex<float>* p) { return reinterpret_cast<fftwf_complex*>(p); }
inline std::complex<float>* as_complex(fftwf_complex* p) { return reinterpret_cast<std::complex<float>*>(p); }

// Destroys an FFTW plan under the cache's lock (FFTW's planner and
// fftw_destroy_plan must not run concurrently).
struct FftwPlanDeleter {
    void operator()(fftw_plan plan) const;
    void operator()(fftwf_plan plan) const;
};

enum class PlanKind : int {
    RealToComplex = 0,
    ComplexToReal = 1,
    ForwardDft = 2,
    BackwardDft = 3,
};

// Shared ownership of one cached FFTW plan, with what it transforms.
struct FftwPlan {
    std::shared_ptr<std::remove_pointer_t<fftw_plan>> plan;
    int n = 0;
    PlanKind kind = PlanKind::RealToComplex;
};

// The same for a single-precision plan.
struct FftwPlanSingle {
    std::shared_ptr<std::remove_pointer_t<fftwf_plan>> plan;
    int n = 0;
    PlanKind kind = PlanKind::RealToComplex;
};

struct PlanKey {
    std::int32_t n;
    std::int32_t kind;  // PlanKind, plus 4 for single precision
    bool operator==(const PlanKey& other) const { return n == other.n && kind == other.kind; }
};

struct PlanKeyHash {
    std::size_t operator()(const PlanKey& key) const noexcept {
        return std::hash<std::int32_t>()(key.n) ^ (std::hash<std::int32_t>()(key.kind) << 1);
    }
};

// How much effort goes into a new plan.
enum class FftwPlanner : int {
    Estimate = 0,  // FFTW_ESTIMATE: heuristics only, reproducible run to run
    Measure = 1,   // FFTW_MEASURE under the time limit (the default)
    Patient = 2,   // as Measure, then FFTW_PATIENT in the background for lengths above 2048
};

class FftwManager {
public:
    static FftwManager& instance();

    // Cached plans, made when (n, kind) is new. The arrays are only checked
    // (fftw_malloc alignment, separate input and output): the plan is made on
    // scratch arrays and runs on these. n < 1 and a plan FFTW cannot make
    // throw std::invalid_argument; nothing is cached then.
    FftwPlan get_r2c_plan(int n, double* in, fftw_complex* out);
    FftwPlan get_c2r_plan(int n, fftw_complex* in, double* out);
    FftwPlan get_dft_plan(int n, fftw_complex* in, fftw_complex* out, int sign);

    // The same plans for callers that fetch a plan once and run it on their
    // own fftw_malloc arrays later.
    FftwPlan get_r2c_plan(int n);
    FftwPlan get_c2r_plan(int n);
    FftwPlan get_dft_plan(int n, int sign);

    // As get_*, for callers that carry FFTW planner flags. The cache plans
    // with its own planner (set_planner), so planner-rigour flags (FFTW_ESTIMATE,
    // FFTW_MEASURE, FFTW_PATIENT, FFTW_EXHAUSTIVE) and the hints
    // FFTW_DESTROY_INPUT and FFTW_CONSERVE_MEMORY are accepted and ignored; any
    // flag that would change what the transform does to its arrays
    // (FFTW_PRESERVE_INPUT, FFTW_UNALIGNED, FFTW_WISDOM_ONLY, ...) throws
    // std::invalid_argument.
    FftwPlan create_r2c_plan(int n, double* in, fftw_complex* out, unsigned flags);
    FftwPlan create_c2r_plan(int n, fftw_complex* in, double* out, unsigned flags);
    FftwPlan create_dft_plan(int n, fftw_complex* in, fftw_complex* out, int sign, unsigned flags);

    // Single-precision plans of (n, kind), cached like the double ones; run
    // them on fftw_malloc arrays of float / fftwf_complex.
    FftwPlanSingle get_r2c_plan_single(int n);
    FftwPlanSingle get_c2r_plan_single(int n);
    FftwPlanSingle get_dft_plan_single(int n, int sign);

    // Fetch the plan of (n, kind) and run it on these arrays. The c2r transform
    // may overwrite its input.
    void execute_r2c(int n, double* in, fftw_complex* out);
    void execute_c2r(int n, fftw_complex* in, double* out);
    void execute_dft(int n, fftw_complex* in, fftw_complex* out, int sign);

    // Run a plan obtained from get_* / create_* on these arrays (FFTW's
    // new-array execute). Throws std::invalid_argument for a null plan, a plan
    // of another kind, or arrays without FFTW's alignment.
    static void execute(const FftwPlan& plan, double* in, fftw_complex* out);
    static void execute(const FftwPlan& plan, fftw_complex* in, double* out);
    static void execute(const FftwPlan& plan, fftw_complex* in, fftw_complex* out);
    static void execute(const FftwPlanSingle& plan, float* in, fftwf_complex* out);
    static void execute(const FftwPlanSingle& plan, fftwf_complex* in, float* out);
    static void execute(const FftwPlanSingle& plan, fftwf_complex* in, fftwf_complex* out);

    // Drop every cached plan. A plan still held by a caller stays valid and is
    // destroyed when its last holder lets go; fftw_cleanup runs only when no
    // plan is alive anywhere.
    void cleanup();

    // Number of plans in the cache, and number of plans alive (cached or held).
    std::size_t cached_plan_count();
    static std::size_t live_plan_count();
    // Number of plans made since the process started: a fetch that finds its
    // plan cached leaves it unchanged.
    static std::size_t plans_made();

    // Bound on the estimated memory of the cached plans, in bytes (64 MB by
    // default). Lowering it evicts at once; 0 keeps only plans callers hold.
    void set_cache_limit(std::size_t bytes);
    std::size_t cache_limit();
    // Estimated memory of the cached plans, in bytes.
    std::size_t cached_bytes();
    // What a plan of length n and this kind is estimated to occupy: FFTW does
    // not report it; its twiddle tables and buffers grow with n (half as fast
    // in single precision).
    static std::size_t plan_bytes(int n, PlanKind kind, bool single = false);

    // Planner for new plans. Changing it drops the cached plans (held plans
    // stay valid) so that later calls use the new planner; switching to
    // Estimate also forgets the process's wisdom, which FFTW_ESTIMATE would
    // otherwise use.
    void set_planner(FftwPlanner planner);
    FftwPlanner planner();
    // Upper bound on the measuring planners' time per plan made within a
    // call, in seconds (FFTW may overrun it slightly). Default 0.15 s. The
    // background planner allows itself 8 s.
    void set_time_limit(double seconds);
    // Upper bound on the patient planner's FFTW_PATIENT search of a plan, in
    // seconds (default 60 s). That search runs in the background only, for
    // lengths above 2048, after the plan was measured; a search cut short
    // keeps the faster of the measured plan and the estimate. The process's
    // exit waits for a search under way.
    void set_patient_time_limit(double seconds);
    // Whether wisdom is read from and written to the user's cache directory.
    void set_disk_wisdom(bool enabled);
    bool disk_wisdom();
    // Waits until the background planner has measured every plan queued in
    // this process (none is queued under the Estimate planner).
    void finish_background_plans();

    // A rival of the cached plan of (n, kind), for a caller that runs the plan
    // millions of times inside a loop of its own. FFTW times its candidates
    // alone, where two may run alike that inside the caller's loop do not
    // (fsst's 256-point frames: 79 against 88 ms a call, by which of two
    // plans FFTW happened to pick). Only a plan measured within a call of
    // this process, not taken from the wisdom, has a contest: the caller runs
    // both plans on the same frames, timing each, and reports the times until
    // the contest is settled (kContestRuns runs of each); a rival faster by at
    // least 3 % then goes first in the wisdom, so that later processes use it
    // (the wisdom is left as it is otherwise). Every call of
    // this process keeps using the cached plan. Null when there is no contest
    // (or FFTW finds no other plan).
    FftwPlan r2c_rival(int n);
    FftwPlanSingle dft_rival_single(int n, int sign);
    static constexpr std::int64_t kContestRuns = 8192;
    // Seconds of `runs` runs of the cached plan and of its rival.
    void report_rival_times(const FftwPlan& rival, double plan_seconds, double rival_seconds, std::int64_t runs);
    void report_rival_times(const FftwPlanSingle& rival, double plan_seconds, double rival_seconds,
                            std::int64_t runs);

    struct Background;  // the background planner (fftw_manager.cpp)

    FftwManager(const FftwManager&) = delete;
    FftwManager& operator=(const FftwManager&) = delete;
    ~FftwManager();

private:
    FftwManager();
    // Handle is FftwPlan or FftwPlanSingle.
    template <class Handle>
    Handle get_plan(int n, PlanKind kind, const void* in, const void* out);
    template <class Handle>
    bool find_cached(const PlanKey& key, Handle& found);
    void evict_to(std::size_t bytes);
    void drop_cached_plans();
    static Background& background();
    void measure_later(const PlanKey& key);  // under the cache's lock
    void plan_in_background();
    template <class Handle>
    void measure_now(const PlanKey& key);
    template <class Handle>
    Handle rival_of(int n, PlanKind kind);
    template <class Handle>
    void report_times(const Handle& rival, double plan_seconds, double rival_seconds, std::int64_t runs);
    void stop_background();

    struct Entry {
        FftwPlan plan;  // one of the two is set
        FftwPlanSingle single;
        std::size_t bytes = 0;
        std::list<PlanKey>::iterator recent;  // position in `recency`
        bool estimated = false;  // queued for the background planner, which may replace the plan
        bool measured = false;   // the patient planner's plan measured, its patient search to come
        // The contest of the plan against a rival (see r2c_rival): open for a
        // plan measured within a call of this process; the rival drawn once.
        bool contested = false;
        bool rival_drawn = false;
        FftwPlan rival;
        FftwPlanSingle rival_single;
        std::string rival_wisdom;  // the rival's own entries
        double contest_seconds[2] = {0.0, 0.0};  // of the plan, of the rival
        std::int64_t contest_runs = 0;
    };
    // The entry's rival of this precision.
    template <class Handle>
    static Handle& rival_in(Entry& entry) {
        if constexpr (std::is_same_v<Handle, FftwPlan>) {
            return entry.rival;
        } else {
            return entry.rival_single;
        }
    }
    std::unordered_map<PlanKey, Entry, PlanKeyHash> plans;
    std::list<PlanKey> recency;  // most recently used first
    std::size_t total_bytes = 0;
    std::size_t limit_bytes = std::size_t{64} << 20;
    FftwPlanner planner_ = FftwPlanner::Measure;
    double time_limit = 0.15;
    double patient_time_limit = 60.0;
    bool wisdom_on_disk = true;
    // Per precision (double, single): the file was read since FFTW last forgot
    // its wisdom; the file's path.
    bool wisdom_loaded[2] = {false, false};
    std::string wisdom_file[2];

};

}  // namespace tavi
