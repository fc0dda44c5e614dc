// SPDX-License-Identifier: MIT
#include "shortlink/create_limiter.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace zv::shortlink {
namespace {

using namespace std::chrono_literals;
using Clock = CreateLimiter::Clock;

// A fixed start, far from the clock's zero, that the tests move on by hand.
const Clock::time_point kStart = Clock::time_point(1000h);

// Takes one creation; the Retry-After seconds when refused, 0 when taken.
int Refused(CreateLimiter& limiter, std::string_view client, Clock::duration at)
{
    int retry = -1;
    bool taken = limiter.Take(client, kStart + at, retry);
    EXPECT_EQ(taken, retry == 0) << "retry " << retry;
    return taken ? 0 : retry;
}

TEST(CreateLimiter, TheBurstAtOnceThenOneAtTheRate)
{
    CreateLimiter limiter(60, 3);  // one a second, three at once
    ASSERT_TRUE(limiter.Limited());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Refused(limiter, "203.0.113.5", 0s), 0) << i;
    EXPECT_EQ(Refused(limiter, "203.0.113.5", 0s), 1);
    EXPECT_EQ(Refused(limiter, "203.0.113.5", 500ms), 1);
    EXPECT_EQ(Refused(limiter, "203.0.113.5", 1s), 0);
    EXPECT_EQ(Refused(limiter, "203.0.113.5", 1s), 1);
    // Refused tries take nothing: after a quiet time the burst is whole again, and no more.
    EXPECT_EQ(Refused(limiter, "203.0.113.5", 1min), 0);
    EXPECT_EQ(Refused(limiter, "203.0.113.5", 1min), 0);
    EXPECT_EQ(Refused(limiter, "203.0.113.5", 1min), 0);
    EXPECT_EQ(Refused(limiter, "203.0.113.5", 1min), 1);
}

TEST(CreateLimiter, RetryAfterIsTheWholeSecondsUntilTheNextCreation)
{
    struct Case {
        int perMinute;
        int burst;
        Clock::duration asked;  // after the burst was used up at the start
        int retryAfter;
    } cases[] = {
        {1, 1, 0s, 60},      {1, 1, 59s, 1}, {1, 1, 59500ms, 1},  // half a second left: one whole second
        {1, 1, 58900ms, 2},  {1, 5, 0s, 60}, {2, 1, 0s, 30},     {2, 1, 29999ms, 1}, {7, 1, 0s, 9},  // 8.57 seconds
        {120, 1, 0s, 1},  // half a second: at least one
        {1000000, 1, 0s, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.perMinute) + "/min burst " + std::to_string(c.burst) + " after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.asked).count()) + " ms");
        CreateLimiter limiter(c.perMinute, c.burst);
        for (int i = 0; i < c.burst; ++i) ASSERT_EQ(Refused(limiter, "198.51.100.1", 0s), 0);
        EXPECT_EQ(Refused(limiter, "198.51.100.1", c.asked), c.retryAfter);
    }
}

TEST(CreateLimiter, RefillsAtTheRateOverLongRuns)
{
    CreateLimiter limiter(7, 3);
    // Asked every second for an hour: 7 a minute, 420 in all, and the 2 that the burst holds
    // beyond the first.
    int taken = 0;
    for (int s = 0; s < 3600; ++s) taken += Refused(limiter, "198.51.100.1", std::chrono::seconds(s)) == 0;
    EXPECT_EQ(taken, 422);
}

TEST(CreateLimiter, ClientsHaveBucketsOfTheirOwnAndAnIpv6ClientIsItsSlash64)
{
    CreateLimiter limiter(1, 1);
    EXPECT_EQ(Refused(limiter, "203.0.113.5", 0s), 0);
    EXPECT_EQ(Refused(limiter, "203.0.113.6", 0s), 0);
    EXPECT_EQ(Refused(limiter, "::ffff:203.0.113.5", 0s), 60);  // the same IPv4 client
    EXPECT_EQ(Refused(limiter, "2001:db8:1:2::1", 0s), 0);
    EXPECT_EQ(Refused(limiter, "2001:db8:1:2:ffff:ffff:ffff:ffff", 0s), 60);
    EXPECT_EQ(Refused(limiter, "2001:DB8:1:2:0:0:0:9", 0s), 60);
    EXPECT_EQ(Refused(limiter, "2001:db8:1:3::1", 0s), 0);
    EXPECT_EQ(Refused(limiter, "2001:db8:1:2::1", 0s), 60);
    // Text that is no address is a client of its own, compared as it is.
    EXPECT_EQ(Refused(limiter, "", 0s), 0);
    EXPECT_EQ(Refused(limiter, "", 0s), 60);
    EXPECT_EQ(Refused(limiter, "unix", 0s), 0);
}

TEST(CreateLimiter, NoRateNeverLimits)
{
    for (int perMinute : {0, -5}) {
        CreateLimiter limiter(perMinute, 1);
        EXPECT_FALSE(limiter.Limited());
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(Refused(limiter, "203.0.113.5", 0s), 0) << i;
        EXPECT_EQ(limiter.Tracked(), 0u);
    }
}

TEST(CreateLimiter, NoBurstMeansAMinutesWorthAtOnce)
{
    CreateLimiter limiter(5, 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Refused(limiter, "203.0.113.5", 0s), 0) << i;
    EXPECT_EQ(Refused(limiter, "203.0.113.5", 0s), 12);
}

TEST(CreateLimiter, BucketsThatFilledUpAgainAreForgotten)
{
    CreateLimiter limiter(60, 2);
    for (int i = 0; i < 1000; ++i)
        Refused(limiter, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 0s);
    EXPECT_EQ(limiter.Tracked(), 1000u);
    // Two seconds on every bucket is full; the next sweep (once a minute) forgets them.
    Refused(limiter, "203.0.113.5", 2min);
    EXPECT_EQ(limiter.Tracked(), 1u);
    // A forgotten client starts with a whole burst, as a new one does.
    EXPECT_EQ(Refused(limiter, "10.0.0.1", 2min), 0);
    EXPECT_EQ(Refused(limiter, "10.0.0.1", 2min), 0);
    EXPECT_EQ(Refused(limiter, "10.0.0.1", 2min), 1);
}

TEST(CreateLimiter, MemoryStaysBoundedUnderAFloodOfClients)
{
    CreateLimiter limiter(1, 1);
    const std::size_t flood = CreateLimiter::kMaxClients * 3;
    for (std::size_t i = 0; i < flood; ++i) {
        // Distinct /64s, all within one second: no bucket fills up again meanwhile.
        char client[64];
        std::snprintf(client, sizeof client, "2001:db8:%x:%x::1", static_cast<unsigned>(i >> 16),
                      static_cast<unsigned>(i & 0xffff));
        Refused(limiter, client, std::chrono::microseconds(i / 1000));
        ASSERT_LE(limiter.Tracked(), CreateLimiter::kMaxClients) << i;
    }
    // The newest clients are still limited (the last came at 0.393 s).
    EXPECT_EQ(Refused(limiter, "2001:db8:5:ffff::1", 1s), 60);
}

TEST(CreateLimiter, ThreadsTakeFromOneBucketWithoutLosingCount)
{
    CreateLimiter limiter(1, 100);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            int retry;
            for (int i = 0; i < 100; ++i) taken += limiter.Take("203.0.113.5", kStart, retry) ? 1 : 0;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(taken.load(), 100);
}

TEST(CreateLimiter, TimesAtTheEndsOfTheClockAreDefined)
{
    CreateLimiter limiter(1, 1000000000);
    int retry = -1;
    EXPECT_TRUE(limiter.Take("203.0.113.5", Clock::time_point::max() - 1s, retry));
    EXPECT_TRUE(limiter.Take("203.0.113.5", Clock::time_point::max(), retry));
    EXPECT_TRUE(limiter.Take("203.0.113.6", Clock::time_point::min() + 1h, retry));
    // The first client's bucket runs to the clock's end: from its start it waits as long as an
    // int holds.
    EXPECT_FALSE(limiter.Take("203.0.113.5", Clock::time_point::min() + 1h, retry));
    EXPECT_EQ(retry, std::numeric_limits<int>::max());
}

}  // namespace
}  // namespace zv::shortlink
