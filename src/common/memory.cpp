#include "common/memory.hpp"
#include "common/switches.hpp"

#include <fftw3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace tavi::detail {

namespace {

// Advises the kernel on the pages of `page` bytes (a power of two) wholly
// inside [data, data + bytes); advice only, so a refusal is ignored.
[[maybe_unused]] void advise_whole_pages(void* data, std::size_t bytes, std::uintptr_t page, int advice) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, advice);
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
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (page != 0 && (page & (page - 1)) == 0 && bytes >= page) {
        advise_whole_pages(data, bytes, page, MADV_POPULATE_WRITE);
    }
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

}  // namespace tavi::detail
