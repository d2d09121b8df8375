// Memory advice for the large results the transforms fill. Internal to the
// library.
#pragma once

#include <cstddef>

namespace tavi::detail {

// With TAVI_HUGE_PAGES=1 in the environment (read once), asks the kernel for
// transparent huge pages over the whole 2 MiB pages of a large, not yet
// touched result; otherwise does nothing. With huge pages the first touch,
// column by column in the workers, takes one page fault per 2 MiB instead of
// one per 4 KiB, and the squeeze's scattered additions miss the TLB less:
// back-to-back calls of fsst with a 258 MB result took 0.133 s instead of
// 0.158 s. But in a virtual machine that hands its free memory back to the
// host (free page reporting works on free blocks of 2 MiB and more), a huge
// page taken seconds after the memory was freed must first be provided again
// by the host: the same call made three seconds after the previous result was
// freed took 0.59 s (up to 1.0 s) instead of 0.20 s. Hence opt-in. Only
// advice: if the kernel declines, nothing changes.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace tavi::detail
