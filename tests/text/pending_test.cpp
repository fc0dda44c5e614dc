// SPDX-License-Identifier: MIT
// Processing of the waiting window messages and the quit request that stays for the main loop.
#include <gtest/gtest.h>

#include <vector>

#include "support/test_desktop.h"
#include "text/pending.h"

namespace zv {
namespace {

class PendingMessages : public testing::Test {
protected:
    void SetUp() override
    {
        // Nothing of an earlier test may still wait.
        test::SyncWindowSystem();
        TakeQuitRequest();
        ProcessPendingMessages();
    }
    void TearDown() override
    {
        TakeQuitRequest();
        ProcessPendingMessages();
    }
};

TEST_F(PendingMessages, DispatchesEverythingWaitingInOrder)
{
    std::vector<int> ran;
    for (int i = 1; i <= 3; ++i) test::PostToQueue([&ran, i] { ran.push_back(i); });
    ProcessPendingMessages();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    ProcessPendingMessages();
    EXPECT_EQ(ran.size(), 3u) << "nothing is dispatched twice";
    EXPECT_FALSE(QuitRequested());
}

TEST_F(PendingMessages, ReturnsAtOnceWhenNothingWaits)
{
    ProcessPendingMessages();
    EXPECT_FALSE(QuitRequested());
}

TEST_F(PendingMessages, LeavesTheQuitRequestForTheMainLoop)
{
    PostQuitRequest(7);
    ProcessPendingMessages();
    EXPECT_TRUE(QuitRequested());
    ProcessPendingMessages();
    EXPECT_TRUE(QuitRequested()) << "still pending after a second call";
    EXPECT_EQ(TakeQuitRequest(), std::optional<int32_t>(7));
    EXPECT_FALSE(QuitRequested());
    EXPECT_EQ(TakeQuitRequest(), std::nullopt);
}

TEST_F(PendingMessages, MainLoopEndsWithTheCodeOfAQuitPostedInAHandler)
{
    // A handler processes pending messages in the middle of its work, as the web request does,
    // and a quit request posted meanwhile reaches the main loop, not the handler's processing.
    bool quitSeenInHandler = false;
    test::PostToQueue([&] {
        PostQuitRequest(3);
        ProcessPendingMessages();
        quitSeenInHandler = QuitRequested();
    });
    EXPECT_EQ(RunMessageLoop(), 3);
    EXPECT_TRUE(quitSeenInHandler);
    EXPECT_FALSE(QuitRequested()) << "the main loop took it";
}

TEST_F(PendingMessages, MainLoopRunsUntilTheQuitRequest)
{
    int ran = 0;
    test::PostToQueue([&] { ++ran; });
    test::PostToQueue([&] {
        ++ran;
        PostQuitRequest(0);
    });
    EXPECT_EQ(RunMessageLoop(), 0);
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace zv
