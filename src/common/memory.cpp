#include "common/memory.hpp"
#include "common/switches.hpp"
#include "tavi/common.hpp"

#include <fftw3.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace tavi::detail {

namespace {

// The system's own page size (4 KiB), or 0 where it is not a power of two.
[[maybe_unused]] std::uintptr_t system_page() {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return page != 0 && (page & (page - 1)) == 0 ? page : 0;
}

// The first and the end of the pages of `page` bytes (a power of two) wholly
// inside [data, data + bytes); end <= first where there are none.
[[maybe_unused]] std::pair<std::uintptr_t, std::uintptr_t> whole_pages(const void* data, std::size_t bytes,
                                                                       std::uintptr_t page) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    return {(start + page - 1) & ~(page - 1), (start + bytes) & ~(page - 1)};
}

// Advises the kernel on the pages of `page` bytes (a power of two) wholly
// inside [data, data + bytes); advice only, so a refusal is ignored.
[[maybe_unused]] void advise_whole_pages(void* data, std::size_t bytes, std::uintptr_t page, int advice) {
    const auto [begin, end] = whole_pages(data, bytes, page);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

// The same for the system's own pages.
[[maybe_unused]] void advise_small_pages(void* data, std::size_t bytes, int advice) {
    const std::uintptr_t page = system_page();
    if (page != 0) advise_whole_pages(data, bytes, page, advice);
}

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    static const bool wanted = switched_on(std::getenv("TAVI_HUGE_PAGES"));
    if (bytes >= 2 * huge_page && wanted) advise_whole_pages(data, bytes, huge_page, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void populate(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    advise_small_pages(data, bytes, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

namespace {

// At most kSlots blocks; when room is needed, the block given back longest ago
// is freed first.
struct ScratchPool {
    static constexpr int kSlots = 8;
    std::mutex mutex;
    void* data[kSlots] = {};
    std::size_t capacity[kSlots] = {};
    std::uint64_t age[kSlots] = {};  // when given back
    std::uint64_t clock = 0;
    std::size_t held = 0;  // bytes

    // Empties slot i, handing its block to the caller.
    void* release(int i) {
        void* block = data[i];
        held -= capacity[i];
        data[i] = nullptr;
        capacity[i] = 0;
        return block;
    }

    // The occupied slot given back longest ago (-1 when all are empty).
    int oldest() const {
        int found = -1;
        for (int i = 0; i < kSlots; ++i) {
            if (data[i] != nullptr && (found < 0 || age[i] < age[found])) found = i;
        }
        return found;
    }
};

// Never destroyed, so that a block given back while the process exits finds
// the pool still there; the blocks it holds stay reachable.
ScratchPool& pool() {
    static ScratchPool* const instance = new ScratchPool;
    return *instance;
}

bool poolable(std::size_t bytes) { return bytes >= kScratchBlockFloor && bytes <= kScratchBlockLimit; }

}  // namespace

void* take_scratch(std::size_t bytes, std::size_t& capacity) {
    if (poolable(bytes)) {
        ScratchPool& p = pool();
        std::unique_lock<std::mutex> lock(p.mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            // The smallest block that fits, if it is at most twice the request.
            int best = -1;
            for (int i = 0; i < ScratchPool::kSlots; ++i) {
                const std::size_t c = p.capacity[i];
                if (p.data[i] != nullptr && c >= bytes && c / 2 <= bytes &&
                    (best < 0 || c < p.capacity[best])) {
                    best = i;
                }
            }
            if (best >= 0) {
                capacity = p.capacity[best];
                return p.release(best);
            }
        }
    }
    // A block for the pool is a power of two: requests of nearly equal size
    // (the blocks of two options, or of two lengths) then share it. Pages
    // beyond a request stay untouched, so they take no memory until a larger
    // request uses them.
    capacity = bytes;
    if (poolable(bytes)) {
        capacity = 1;
        while (capacity < bytes) capacity <<= 1;  // bytes <= kScratchBlockLimit: no overflow
    }
    return fftw_malloc(capacity);
}

void return_scratch(void* data, std::size_t capacity) noexcept {
    if (data == nullptr) return;
    if (poolable(capacity)) {
        ScratchPool& p = pool();
        std::unique_lock<std::mutex> lock(p.mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            // capacity <= kScratchPoolBytes, so this ends at the latest with
            // the pool empty.
            while (p.held + capacity > kScratchPoolBytes) fftw_free(p.release(p.oldest()));
            int slot = -1;
            for (int i = 0; i < ScratchPool::kSlots && slot < 0; ++i) {
                if (p.data[i] == nullptr) slot = i;
            }
            if (slot < 0) {
                slot = p.oldest();
                fftw_free(p.release(slot));
            }
            p.data[slot] = data;
            p.capacity[slot] = capacity;
            p.age[slot] = ++p.clock;
            p.held += capacity;
            return;
        }
    }
    fftw_free(data);
}

std::size_t scratch_held() {
    ScratchPool& p = pool();
    const std::lock_guard<std::mutex> lock(p.mutex);
    return p.held;
}

void release_scratch() {
    ScratchPool& p = pool();
    const std::lock_guard<std::mutex> lock(p.mutex);
    for (int i = 0; i < ScratchPool::kSlots; ++i) {
        if (p.data[i] != nullptr) fftw_free(p.release(i));
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// The kept spectra: the one given back longest ago goes first.
struct KeptSpectra {
    static constexpr int kSlots = kKeptSpectra;
    std::mutex mutex;
    // slot i holds wide[i] or single[i] (the other empty), or neither
    Eigen::MatrixXcd wide[kSlots];
    Eigen::MatrixXcf single[kSlots];
    std::size_t bytes[kSlots] = {};
    std::uint64_t age[kSlots] = {};  // when given back
    std::uint64_t clock = 0;
    std::size_t held = 0;
    // The advice of kept spectra (see kKeptSpectraGrace): when each was given
    // back, whether its pages are marked free yet, what wakes the thread that
    // marks them, and the process it runs in (0: none started). A child made
    // by fork() gets a condition of its own (the parent's may count the
    // parent's thread, which the child lacks, as a waiter).
    Clock::time_point kept_at[kSlots] = {};
    bool marked[kSlots] = {};
    std::condition_variable* wake = new std::condition_variable;
    pid_t marker = 0;

    void* data(int i) { return wide[i].size() != 0 ? static_cast<void*>(wide[i].data()) : single[i].data(); }

    Eigen::MatrixXcd& matrix(int i, const Eigen::MatrixXcd*) { return wide[i]; }
    Eigen::MatrixXcf& matrix(int i, const Eigen::MatrixXcf*) { return single[i]; }

    // Empties slot i into wide_out and single_out (whose owner frees them
    // once the lock is let go).
    void empty(int i, Eigen::MatrixXcd& wide_out, Eigen::MatrixXcf& single_out) {
        wide_out = std::move(wide[i]);
        single_out = std::move(single[i]);
        held -= bytes[i];
        bytes[i] = 0;
    }

    // Empties every slot the same way.
    void empty_all(Eigen::MatrixXcd (&wide_out)[kSlots], Eigen::MatrixXcf (&single_out)[kSlots]) {
        for (int i = 0; i < kSlots; ++i) empty(i, wide_out[i], single_out[i]);
    }

    // The occupied slot given back longest ago, or the free one; -1 when
    // all are free.
    int oldest() const {
        int found = -1;
        for (int i = 0; i < kSlots; ++i) {
            if (bytes[i] != 0 && (found < 0 || age[i] < age[found])) found = i;
        }
        return found;
    }
};

KeptSpectra& kept_spectra();

// fork(): the lock is held across it, so that the child finds the kept
// spectra whole; the child then gives up the ones it inherited (they share
// their pages with the parent, which may write into them again and leave the
// child with private copies that its own marking thread would not know of)
// and later starts a marking thread of its own.
void lock_kept_spectra() { kept_spectra().mutex.lock(); }
void unlock_kept_spectra() { kept_spectra().mutex.unlock(); }
void drop_inherited_spectra() {
    KeptSpectra& k = kept_spectra();
    {
        Eigen::MatrixXcd wide_out[KeptSpectra::kSlots];
        Eigen::MatrixXcf single_out[KeptSpectra::kSlots];
        k.empty_all(wide_out, single_out);
    }
    k.wake = new std::condition_variable;  // the parent's is left as it is
    k.mutex.unlock();
}

// Never destroyed, like the scratch pool: a spectrum given back while the
// process exits finds it still there.
KeptSpectra& kept_spectra() {
    static KeptSpectra* const instance = [] {
        auto* k = new KeptSpectra;
        pthread_atfork(lock_kept_spectra, unlock_kept_spectra, drop_inherited_spectra);
        return k;
    }();
    return *instance;
}

bool keeping_spectra() {
    static const bool on = !switched_off(std::getenv("TAVI_KEEP_SPECTRA"));
    return on;
}

template <class Matrix>
std::size_t bytes_of(const Matrix& m) {
    return static_cast<std::size_t>(m.size()) * sizeof(typename Matrix::Scalar);
}

// Marks a spectrum's pages free: its values are no longer needed, so until
// it is written again the kernel may take its pages whenever it needs memory
// (they then read as zeros).
void mark_free(void* data, std::size_t bytes) {
#ifdef MADV_FREE
    advise_small_pages(data, bytes, MADV_FREE);
#else
    (void)data;
    (void)bytes;
#endif
}

// The thread that marks the kept spectra free once they have waited
// kKeptSpectraGrace: it sleeps until the oldest unmarked one is due, or until
// keep() wakes it. It holds the lock while it marks, so that no transform
// writes into a spectrum while the kernel clears its pages' dirty bits (a
// value written then could be lost). Detached: it only ever waits or marks,
// and the state it uses is never destroyed.
void mark_when_due() {
    KeptSpectra& k = kept_spectra();
    std::unique_lock<std::mutex> lock(k.mutex);
    for (;;) {
        int due = -1;
        for (int i = 0; i < KeptSpectra::kSlots; ++i) {
            if (k.bytes[i] != 0 && !k.marked[i] && (due < 0 || k.kept_at[i] < k.kept_at[due])) due = i;
        }
        if (due < 0) {
            k.wake->wait(lock);
        } else if (Clock::now() >= k.kept_at[due] + kKeptSpectraGrace) {
            mark_free(k.data(due), k.bytes[due]);
            k.marked[due] = true;
        } else {
            k.wake->wait_until(lock, k.kept_at[due] + kKeptSpectraGrace);
        }
    }
}

// Whether this process has the marking thread, started here if not (a child
// made by fork() starts its own); false where it cannot be started, so that
// the caller marks at once. Called with the lock held.
bool marker_running(KeptSpectra& k) noexcept {
    const pid_t self = getpid();
    if (k.marker == self) return true;
    try {
        std::thread(mark_when_due).detach();
    } catch (...) {
        return false;
    }
    k.marker = self;
    return true;
}

template <class Matrix>
void keep(Matrix&& spectrum) noexcept {
    const std::size_t bytes = bytes_of(spectrum);
    if (bytes < kKeptSpectrumFloor || bytes > kKeptSpectraBytes || !keeping_spectra()) return;
    // Spectra pushed out, freed after the lock is let go (unmapping hundreds
    // of megabytes takes milliseconds).
    Eigen::MatrixXcd wide_out[KeptSpectra::kSlots];
    Eigen::MatrixXcf single_out[KeptSpectra::kSlots];
    KeptSpectra& k = kept_spectra();
    // Waited for, not tried: the marking thread holds the lock for a moment
    // when keep() wakes it, and for a marking (milliseconds); a spectrum
    // freed instead of kept, or a new one allocated instead of this, costs far
    // more. fork() cannot leave it held in the child (see above).
    const std::lock_guard<std::mutex> lock(k.mutex);
    int slot = -1;
    for (int i = 0; i < KeptSpectra::kSlots && slot < 0; ++i) {
        if (k.bytes[i] == 0) slot = i;
    }
    // bytes <= kKeptSpectraBytes: this ends at the latest with every slot free.
    while (slot < 0 || k.held + bytes > kKeptSpectraBytes) {
        const int i = k.oldest();
        k.empty(i, wide_out[i], single_out[i]);
        if (slot < 0) slot = i;
    }
    const bool deferred = marker_running(k);
    if (!deferred) mark_free(spectrum.data(), bytes);
    k.matrix(slot, &spectrum) = std::move(spectrum);
    k.bytes[slot] = bytes;
    k.age[slot] = ++k.clock;
    k.held += bytes;
    k.kept_at[slot] = Clock::now();
    k.marked[slot] = !deferred;
    if (deferred) k.wake->notify_one();
}

}  // namespace

bool first_page_in_place(const void* data, std::size_t bytes) {
#if defined(__linux__)
    const std::uintptr_t page = system_page();
    if (page == 0) return false;
    const auto [first, end] = whole_pages(data, bytes, page);
    if (end <= first) return false;
    unsigned char resident = 0;
    return mincore(reinterpret_cast<void*>(first), page, &resident) == 0 && (resident & 1) != 0;
#else
    (void)data;
    (void)bytes;
    return false;
#endif
}

namespace {

template <class Matrix>
Matrix reuse(Eigen::Index rows, Eigen::Index cols, bool& fresh) {
    fresh = true;
    if (rows > 0 && cols > 0 && rows <= PTRDIFF_MAX / cols) {
        KeptSpectra& k = kept_spectra();
        std::unique_lock<std::mutex> lock(k.mutex);  // waited for, as in keep()
        if (k.held != 0) {
            for (int i = 0; i < KeptSpectra::kSlots; ++i) {
                Matrix& candidate = k.matrix(i, static_cast<const Matrix*>(nullptr));
                if (k.bytes[i] != 0 && candidate.size() == rows * cols) {
                    Matrix spectrum(std::move(candidate));
                    k.held -= k.bytes[i];
                    k.bytes[i] = 0;
                    lock.unlock();
                    spectrum.resize(rows, cols);  // as many elements: the same memory
                    fresh = false;
                    return spectrum;
                }
            }
        }
    }
    Matrix spectrum(rows, cols);
    // Memory the allocator hands back from its heap (a spectrum below the
    // floor, from the second call of its size on) is in place already.
    fresh = !first_page_in_place(spectrum.data(), bytes_of(spectrum));
    if (fresh) advise_huge_pages(spectrum.data(), bytes_of(spectrum));
    return spectrum;
}

}  // namespace

Eigen::MatrixXcd reused_spectrum(Eigen::Index rows, Eigen::Index cols, bool& fresh) {
    return reuse<Eigen::MatrixXcd>(rows, cols, fresh);
}

Eigen::MatrixXcf reused_spectrum_single(Eigen::Index rows, Eigen::Index cols, bool& fresh) {
    return reuse<Eigen::MatrixXcf>(rows, cols, fresh);
}

}  // namespace tavi::detail

namespace tavi {

void recycle_spectrum(Eigen::MatrixXcd&& spectrum) noexcept { detail::keep(std::move(spectrum)); }

void recycle_spectrum(Eigen::MatrixXcf&& spectrum) noexcept { detail::keep(std::move(spectrum)); }

std::size_t recycled_bytes() {
    detail::KeptSpectra& k = detail::kept_spectra();
    const std::lock_guard<std::mutex> lock(k.mutex);
    return k.held;
}

void release_recycled() {
    Eigen::MatrixXcd wide_out[detail::KeptSpectra::kSlots];
    Eigen::MatrixXcf single_out[detail::KeptSpectra::kSlots];
    detail::KeptSpectra& k = detail::kept_spectra();
    const std::lock_guard<std::mutex> lock(k.mutex);
    k.empty_all(wide_out, single_out);
}

}  // namespace tavi
