// SPDX-License-Identifier: MIT
// The regular-expression object and the thread's COM initialisation (win32 only).
#include <objbase.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "regex/regexp.h"

namespace zv {
namespace {

// Each object adds one level of COM initialisation and takes it back: after the thread's own
// CoInitialize is balanced, the next CoInitialize is a first one again (S_OK).
TEST(RegExpObjectCom, BalancesComInitialisation)
{
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    {
        RegExpObject outer;
        RegExpObject inner;
        ASSERT_TRUE(inner.Create(Text("[0-9]"), Text("a1")));
        EXPECT_EQ(inner.MatchCount(), 1);
    }
    CoUninitialize();
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
}

// On a thread in the multi-threaded apartment the object's CoInitialize is refused; the object
// must not take away the thread's own initialisation when it is destroyed.
TEST(RegExpObjectCom, LeavesAnotherApartmentAlone)
{
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
        RegExpObject re;
    }
    // Still initialised as before: a further multi-threaded initialisation only adds a level.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
}

}  // namespace
}  // namespace zv
