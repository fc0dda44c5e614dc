// SPDX-License-Identifier: MIT
// Large pages on Windows: none. VirtualAlloc gives them (MEM_LARGE_PAGES) only to a process
// holding SeLockMemoryPrivilege, and only for memory allocated so, never for a heap block.
#include "text/large_pages.h"

namespace zv {

void AdviseLargePages(void*, std::size_t) noexcept {}

}  // namespace zv
