// SPDX-License-Identifier: MIT
// The top-level windows through user32.
#include <windows.h>

#include <cstring>

#include "winlist/top_windows.h"

namespace zv {

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

namespace desktop {
namespace {

// The text a user32 function writes into a buffer of N bytes filled with spaces beforehand: the
// bytes up to the first zero byte. A function that fails may leave the spaces unterminated;
// its text is then empty, and no read goes past the buffer.
template <std::size_t N, typename Fill>
Text FilledBuffer(Fill fill)
{
    char buffer[N];
    std::memset(buffer, ' ', N);
    if (fill(buffer, static_cast<int>(N)) <= 0) return Text();
    return Text(std::string_view(buffer, strnlen(buffer, N - 1)));
}

BOOL CALLBACK CollectWindow(HWND window, LPARAM /*unused: the global list collects*/)
{
    WindowInfo entry;
    if (IsWindowVisible(window)) {
        entry.handle = reinterpret_cast<WindowHandle>(window);
        DWORD processId = 0;
        GetWindowThreadProcessId(window, &processId);
        entry.processId = processId;
        entry.threadId = GetWindowThreadProcessId(window, nullptr);
        entry.title = FilledBuffer<256>([&](char* b, int n) { return GetWindowTextA(window, b, n); });
        entry.className = FilledBuffer<50>([&](char* b, int n) { return GetClassNameA(window, b, n); });
        gWindowList.Add(entry);
    }
    return TRUE;
}

}  // namespace

void CollectVisibleTopWindows() { EnumWindows(CollectWindow, 0); }

}  // namespace desktop
}  // namespace zv
