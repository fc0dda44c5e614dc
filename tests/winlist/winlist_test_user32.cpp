// SPDX-License-Identifier: MIT
// The window list over user32: what Windows counts as a visible window.
#include <gtest/gtest.h>
#include <windows.h>

#include "support/test_desktop.h"
#include "winlist/winlist.h"

namespace zv {
namespace {

TEST(EnumTopWindowsUser32, ListsAMinimisedWindow)
{
    test::TestWindow window("zv minimised", "ZvTestMinimised");
    // A minimised window keeps its visible style, so it still counts as visible and
    // FindProcessWindow returns it.
    ShowWindow(reinterpret_cast<HWND>(window.Handle()), SW_MINIMIZE);
    test::SyncWindowSystem();
    EXPECT_EQ(FindProcessWindow(CurrentProcessId()), window.Handle());
}

TEST(EnumTopWindowsUser32, LeavesOutChildAndMessageOnlyWindows)
{
    test::TestWindow parent("zv parent", "ZvTestParent");
    // A visible child of the parent and a message-only window under HWND_MESSAGE are both left out
    // because neither is a top-level window of the desktop.
    HWND child = CreateWindowExA(0, "STATIC", "zv child", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                                 reinterpret_cast<HWND>(parent.Handle()), nullptr, nullptr, nullptr);
    HWND messageOnly =
        CreateWindowExA(0, "STATIC", "zv message", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    WindowList list;
    EnumTopWindows(list);
    int ours = 0;
    for (const WindowInfo& w : list.Items()) {
        EXPECT_NE(w.handle, reinterpret_cast<WindowHandle>(child));
        EXPECT_NE(w.handle, reinterpret_cast<WindowHandle>(messageOnly));
        if (w.processId == CurrentProcessId()) ++ours;
    }
    // Of this process's windows only the parent is listed. The child goes when the parent is
    // destroyed, so only the message-only window is destroyed by hand.
    EXPECT_EQ(ours, 1);
    DestroyWindow(messageOnly);
}

}  // namespace
}  // namespace zv
