// SPDX-License-Identifier: MIT
// Pending messages over the thread's message queue: WM_QUIT comes after the posted messages.
#include <gtest/gtest.h>
#include <windows.h>

#include "support/test_desktop.h"
#include "text/pending.h"

namespace zv {
namespace {

TEST(PendingUser32, HandlesWhatWasPostedBeforeTheQuitAndLeavesTheQuit)
{
    int ran = 0;
    test::PostToQueue([&] { ++ran; });
    PostQuitRequest(4);
    ProcessPendingMessages();
    EXPECT_EQ(ran, 1);
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(TakeQuitRequest(), std::optional<int32_t>(4));
}

void CALLBACK PostQuitNine(HWND, UINT, UINT_PTR, DWORD) { PostQuitRequest(9); }

TEST(PendingUser32, MainLoopWakesForAQuitPostedByATimer)
{
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, PostQuitNine);
    EXPECT_EQ(RunMessageLoop(), 9);
    KillTimer(nullptr, timer);
}

}  // namespace
}  // namespace zv
