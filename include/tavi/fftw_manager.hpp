// Process-wide cache of FFTW plans.
//
// Every FFT of the library runs through FftwManager. A plan is made once per
// (length, kind), with FFTW_ESTIMATE, on the arrays of the first caller, and
// from then on runs on whatever arrays a caller passes, through FFTW's
// new-array execute functions. FFTW allows that only for arrays with the same
// alignment and the same in-place/out-of-place choice as the planning arrays,
// so every array handed to the cache must come from fftw_malloc (or
// FftwBuffer), and input and output must be separate arrays.
//
// Planning and plan destruction are serialised by the cache's lock (FFTW's
// planner is not thread-safe); transforms run outside it, so many threads may
// run one plan at the same time on different arrays.
#pragma once

#include <fftw3.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace tavi {

// The checked conversion of a 64-bit size into an FFT length: throws
// std::length_error when n does not fit FFTW's int, std::invalid_argument when
// n < 1. Use it wherever a container size becomes an FFT length.
int to_fft_length(std::int64_t n);

// Owning, FFTW-aligned array of T (double or fftw_complex / std::complex<double>).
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

// Destroys an FFTW plan under the cache's lock (FFTW's planner and
// fftw_destroy_plan must not run concurrently).
struct FftwPlanDeleter {
    void operator()(fftw_plan plan) const;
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

struct PlanKey {
    std::int32_t n;
    std::int32_t kind;
    bool operator==(const PlanKey& other) const { return n == other.n && kind == other.kind; }
};

struct PlanKeyHash {
    std::size_t operator()(const PlanKey& key) const noexcept {
        return std::hash<std::int32_t>()(key.n) ^ (std::hash<std::int32_t>()(key.kind) << 1);
    }
};

class FftwManager {
public:
    static FftwManager& instance();

    // Cached plans; made on the given arrays when (n, kind) is new. n < 1 and a
    // plan FFTW cannot make throw std::invalid_argument; nothing is cached then.
    FftwPlan get_r2c_plan(int n, double* in, fftw_complex* out);
    FftwPlan get_c2r_plan(int n, fftw_complex* in, double* out);
    FftwPlan get_dft_plan(int n, fftw_complex* in, fftw_complex* out, int sign);

    // The same plans for callers that fetch a plan once and run it on their
    // own fftw_malloc arrays later: a new plan is made on scratch arrays of
    // the cache's, with fftw_malloc's alignment.
    FftwPlan get_r2c_plan(int n);
    FftwPlan get_c2r_plan(int n);
    FftwPlan get_dft_plan(int n, int sign);

    // As get_*, for callers that carry FFTW planner flags. The cache always
    // plans with FFTW_ESTIMATE, so planner-rigour flags (FFTW_ESTIMATE,
    // FFTW_MEASURE, FFTW_PATIENT, FFTW_EXHAUSTIVE) and the hints
    // FFTW_DESTROY_INPUT and FFTW_CONSERVE_MEMORY are accepted and ignored; any
    // flag that would change what the transform does to its arrays
    // (FFTW_PRESERVE_INPUT, FFTW_UNALIGNED, FFTW_WISDOM_ONLY, ...) throws
    // std::invalid_argument.
    FftwPlan create_r2c_plan(int n, double* in, fftw_complex* out, unsigned flags);
    FftwPlan create_c2r_plan(int n, fftw_complex* in, double* out, unsigned flags);
    FftwPlan create_dft_plan(int n, fftw_complex* in, fftw_complex* out, int sign, unsigned flags);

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

    // Drop every cached plan. A plan still held by a caller stays valid and is
    // destroyed when its last holder lets go; fftw_cleanup runs only when no
    // plan is alive anywhere.
    void cleanup();

    // Number of plans in the cache, and number of plans alive (cached or held).
    std::size_t cached_plan_count();
    static std::size_t live_plan_count();

    FftwManager(const FftwManager&) = delete;
    FftwManager& operator=(const FftwManager&) = delete;
    ~FftwManager();

private:
    FftwManager() = default;
    template <class MakePlan>
    FftwPlan get_plan(int n, PlanKind kind, MakePlan make_plan);

    std::unordered_map<PlanKey, FftwPlan, PlanKeyHash> plans;
};

}  // namespace tavi
