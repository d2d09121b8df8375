#include "common/memory.hpp"
#include "common/switches.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace tavi::detail {

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    static const bool wanted = switched_on(std::getenv("TAVI_HUGE_PAGES"));
    if (bytes < 2 * huge_page || !wanted) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (start + bytes) & ~(huge_page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace tavi::detail
