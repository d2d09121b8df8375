// Memory of the transforms: advice for the large results they fill, and the
// scratch blocks kept from one call to the next. Internal to the library.
#pragma once

#include <Eigen/Dense>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace tavi::detail {

// With TAVI_HUGE_PAGES=1 in the environment (read once), asks the kernel for
// transparent huge pages over the whole 2 MiB pages of a large, not yet
// touched result; otherwise does nothing. With huge pages the first touch,
// column by column in the workers, takes one page fault per 2 MiB instead of
// one per 4 KiB, and the squeeze's scattered additions miss the TLB less:
// back-to-back calls of fsst with a 258 MB result took 0.133 s instead of
// 0.158 s (before populate() below; with it, 0.139 s without huge pages).
// But in a virtual machine that hands its free memory back to the
// host (free page reporting works on free blocks of 2 MiB and more), a huge
// page taken seconds after the memory was freed must first be provided again
// by the host: the same call made three seconds after the previous result was
// freed took 0.59 s (up to 1.0 s) instead of 0.20 s. Hence opt-in. Only
// advice: if the kernel declines, nothing changes.
void advise_huge_pages(void* data, std::size_t bytes);

// Takes the pages wholly inside [data, data + bytes) into the process at once
// (MADV_POPULATE_WRITE, Linux 5.14 and later; elsewhere nothing). A result
// the allocator maps afresh would otherwise take a page fault on the first
// write to each 4 KiB page: for 258 MB, one thread took 0.10 s touching the
// pages one by one and 0.066 s populating them (two threads, each its half:
// 0.055 and 0.038 s). Pages already in place cost a walk that does nothing
// (6 % of wsst of 2048 samples, 5 % of fsst of 8192), so only fresh spectra
// are populated (see reused_spectrum). The
// transforms populate a few hundred kilobytes of their result just before
// writing it, so that the zeroed pages are still in the cache: fsst of 2^17
// samples (hann 256) went from 0.289 to 0.260 s on one thread and from 0.153
// to 0.133 s on two, wsst of 2^16 from 0.86 to 0.79 s and from 0.445 to
// 0.405 s. Only advice: where the kernel declines, the writes fault the pages
// in as before.
void populate(void* data, std::size_t bytes);

// Whether the first whole page of [data, data + bytes) is in the process
// (mincore; false where no whole page lies inside or it cannot be told).
bool first_page_in_place(const void* data, std::size_t bytes);

// Results of at least this many bytes, far beyond the last-level cache of
// the machines the library runs on, are written with non-temporal stores
// where a transform writes them column by column and never reads them back.
constexpr std::size_t kStreamingBytes = std::size_t{64} << 20;

// Cache hint (Write = 1 for a line about to be written); no effect on
// results. Into every level of the cache: on an AMD EPYC (Zen 5) wsst of
// 2^16 samples took 0.90-0.95 of its time with that against the outer levels
// only (alternating fresh processes, one and two threads; the same at 2^11
// and 2^14); on the Intel Xeon of earlier runs no difference.
template <int Write>
inline void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p, Write, 3);
#else
    (void)p;
#endif
}

// Asks the processor to fetch the cache lines of [data, data + bytes) for
// writing (a hint: it faults nothing and changes nothing). A transform that
// writes a column of its result while it computes the next one calls it a
// few columns ahead: a store that misses the cache holds its place in the
// store buffer until its line arrives, a column's worth of them fill the
// buffer, and every store after them (the next column's frames) waits.
inline void prefetch_for_writing(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t line = 64;
    const auto first = reinterpret_cast<std::uintptr_t>(data) & ~(line - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(data) + bytes;
    for (std::uintptr_t at = first; at < end; at += line) prefetch<1>(reinterpret_cast<const void*>(at));
}

// The spectra kept for reuse (tavi::recycle_spectrum): at most kKeptSpectra,
// kKeptSpectraBytes in all. A spectrum below kKeptSpectrumFloor is left to
// the allocator, which keeps and reuses such blocks itself (glibc serves
// blocks of up to 32 MiB from its heap once blocks of that size were freed).
constexpr int kKeptSpectra = 2;
constexpr std::size_t kKeptSpectrumFloor = std::size_t{32} << 20;
constexpr std::size_t kKeptSpectraBytes = std::size_t{1} << 30;

// A kept spectrum's pages are marked free (MADV_FREE: the kernel may take
// them back whenever it needs memory) once it has waited this long unused, by
// a thread of the library's that sleeps otherwise (a child made by fork()
// gives up the kept spectra it inherited and starts its own). Marking at once
// cost back-to-back calls 9-10 % of their time (fsst of 2^17 samples, hann
// 256, one thread: 117 against 107 ms in double, 67 against 59 ms in
// complex64): the advice walks every 4 KiB page of the spectrum, and the next
// call's first write to each page takes a trip through the page tables to set
// its dirty bit again. A program that calls the transforms back to back keeps
// its spectra's pages; one that stops calling gives them up within the grace.
constexpr std::chrono::milliseconds kKeptSpectraGrace{1000};

// A rows x cols spectrum, its values not initialised: one that a caller gave
// back (tavi::recycle_spectrum) where it holds as many elements, else a new
// one (advised with advise_huge_pages); `fresh` tells whether its memory is
// new to the process: false for a given-back spectrum, and for a new one whose
// first page is in place already (the allocator's heap reuses the blocks below
// kKeptSpectrumFloor; one call of mincore tells). Its old values, or zeros
// where the kernel took the pages back, stay until the transform writes every
// value. Pages in place need no populating: doing it again costs about a tenth
// of the transform (the kernel walks and ages every page), so the transforms
// populate fresh spectra only.
Eigen::MatrixXcd reused_spectrum(Eigen::Index rows, Eigen::Index cols, bool& fresh);
Eigen::MatrixXcf reused_spectrum_single(Eigen::Index rows, Eigen::Index cols, bool& fresh);

// The scratch pool. A transform of a short signal works in blocks of a few
// megabytes that it allocates on every call. Whether the allocator hands back
// pages already touched or fresh ones (a page fault and a zeroed page each)
// depends on what else the process allocated and freed: for wsst of 2048
// samples, the fresh pages made one option 1.5x slower than the other in
// back-to-back calls. The pool keeps freed blocks of kScratchBlockLimit or
// less, up to kScratchPoolBytes in all, for the next call, so that repeated
// calls reuse their memory. Its blocks are powers of two, so that the blocks
// of calls with different options or lengths serve each other. Blocks are
// FFTW-aligned (fftw_malloc).
//
// Safe from any thread. The pool is only ever try-locked: a thread that finds
// it busy (another thread's call, or a lock a forked child inherited) just
// allocates or frees as if there were no pool.
constexpr std::size_t kScratchPoolBytes = std::size_t{32} << 20;
constexpr std::size_t kScratchBlockLimit = std::size_t{16} << 20;
// Blocks smaller than this are left to the allocator, which reuses them well.
constexpr std::size_t kScratchBlockFloor = std::size_t{256} << 10;

// A block of at least `bytes`, from the pool where it holds one of at most
// twice that size, else a new one (of the next power of two where the pool
// could keep it); its size is written to `capacity`. Null when out of memory.
void* take_scratch(std::size_t bytes, std::size_t& capacity);
// Gives a block of take_scratch back (to the pool, or to fftw_free).
void return_scratch(void* data, std::size_t capacity) noexcept;
// Bytes the pool holds now.
std::size_t scratch_held();
// Frees every block the pool holds.
void release_scratch();

// Gives a block back to the pool; remembers the block's size for it.
struct ScratchReturn {
    std::size_t capacity = 0;  // bytes
    void operator()(void* data) const noexcept { return_scratch(data, capacity); }
};

// An FFTW-aligned array of `count` values of T from the scratch pool,
// returned to it on destruction. Like FftwBuffer, the values are not
// initialised.
template <class T>
class ScratchBuffer {
public:
    ScratchBuffer() = default;
    explicit ScratchBuffer(std::size_t count) : size_(count) {
        if (count == 0) return;
        if (count > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
        std::size_t capacity = 0;
        T* data = static_cast<T*>(take_scratch(count * sizeof(T), capacity));
        if (data == nullptr) throw std::bad_alloc();
        block_ = std::unique_ptr<T, ScratchReturn>(data, ScratchReturn{capacity});
    }

    T* data() const { return block_.get(); }
    std::size_t size() const { return block_ ? size_ : 0; }
    T& operator[](std::size_t i) const { return block_.get()[i]; }

private:
    std::unique_ptr<T, ScratchReturn> block_;
    std::size_t size_ = 0;
};

}  // namespace tavi::detail
