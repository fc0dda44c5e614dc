// SPDX-License-Identifier: MIT
// Large pages on linux: the kernel's transparent huge pages, asked for with madvise. In its
// "madvise" mode (the default of most distributions) the kernel gives them only to memory
// advised so; in "always" mode the advice changes nothing, and in "never" mode madvise fails,
// which leaves the buffer on ordinary pages.
#include "text/large_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace zv {

void AdviseLargePages(void* data, std::size_t bytes) noexcept
{
    if (!data || bytes < kLargePageBufferBytes) return;
    static const auto kPage = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // madvise takes whole pages: those that lie entirely within the buffer, so that the advice
    // never reaches memory that is not the buffer's.
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kPage - 1) / kPage * kPage;
    const std::uintptr_t end = (start + bytes) / kPage * kPage;
    if (end <= first) return;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the page-aligned address inside the buffer
    (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace zv
