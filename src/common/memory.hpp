// Memory advice for the large results the transforms fill. Internal to the
// library.
#pragma once

#include <cstddef>

namespace tavi::detail {

// Asks the kernel for transparent huge pages over the whole 2 MiB pages of a
// large, not yet touched result. Its first touch, column by column in the
// workers, then takes one page fault per 2 MiB instead of one per 4 KiB, which
// otherwise costs about as much as the FFTs; and a squeeze that scatters into
// thousands of columns of a few KiB each misses the TLB far less. Only
// advice: if the kernel declines, nothing changes.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace tavi::detail
