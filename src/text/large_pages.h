// SPDX-License-Identifier: MIT
// Large pages for large buffers.
//
// A buffer that a conversion or a read is about to fill is fresh memory, and the first write to
// each of its pages costs the process a page fault. For a buffer of several megabytes, as a big
// answer or its conversion takes, those faults cost about as much as the work that fills it.
// Backed by the processor's large pages (2 MB on x86-64), the same buffer takes one fault per
// large page instead of one per 4 KB page. Only for room taken once at its size: advised as it
// grew by realloc (which moves a large block with mremap), a byte set read a 256 MB answer at
// half the speed.
//
// linux: madvise(MADV_HUGEPAGE), for the kernel's transparent huge pages.
// win32: nothing. Windows gives large pages only to a process holding the privilege to lock
// memory, which this program does not ask for.
#pragma once

#include <cstddef>

namespace zv {

// Buffers from this size on are worth the advice; smaller ones span too few large pages.
constexpr std::size_t kLargePageBufferBytes = std::size_t{4} << 20;

// Asks the system to back the memory of [data, data + bytes) with large pages where it can,
// from the next page fault in it on. A hint only: what the memory holds does not change, the
// bytes need not start or end on a page, and a system that cannot do it leaves the memory as it
// is. Does nothing for a buffer smaller than kLargePageBufferBytes.
void AdviseLargePages(void* data, std::size_t bytes) noexcept;

}  // namespace zv
