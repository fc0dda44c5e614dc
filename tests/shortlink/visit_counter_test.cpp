// SPDX-License-Identifier: MIT
// The visit counter: counts by link and day, people and bots apart, until they are taken.
#include "shortlink/visit_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

namespace zv::shortlink {
namespace {

constexpr UtcDay kDay = 19723;

struct Visit {
    std::int64_t link;
    UtcDay day;
    bool bot;
};

// The counts a list of visits makes, sorted by (link, day).
std::vector<VisitCount> CountsOf(const std::vector<Visit>& visits)
{
    std::map<std::pair<std::int64_t, UtcDay>, VisitCount> byKey;
    for (const Visit& v : visits) {
        if (v.link < 0) continue;
        VisitCount& c = byKey[{v.link, v.day}];
        c.link = v.link;
        c.day = v.day;
        (v.bot ? c.bots : c.people) += 1;
    }
    std::vector<VisitCount> out;
    out.reserve(byKey.size());
    for (const auto& [key, count] : byKey) out.push_back(count);
    return out;
}

TEST(VisitCounterByDay, CountsEachLinkAndDayWithPeopleAndBotsApart)
{
    struct Case {
        const char* name;
        std::vector<Visit> visits;
    };
    const Case cases[] = {
        {"one visit", {{5, kDay, false}}},
        {"a bot", {{5, kDay, true}}},
        {"people and bots of one day", {{5, kDay, false}, {5, kDay, true}, {5, kDay, false}, {5, kDay, true}}},
        {"midnight passes", {{5, kDay, false}, {5, kDay + 1, false}, {5, kDay, true}, {5, kDay + 1, true}}},
        {"unknown codes count under link 0",
         {{0, kDay, false}, {0, kDay, true}, {0, kDay, true}, {0, kDay + 1, false}, {3, kDay, false}}},
        {"numbers nothing has are not counted", {{-1, kDay, false}, {INT64_MIN, kDay, true}, {2, kDay, false}}},
        {"days far apart", {{9, INT_MIN, false}, {9, 0, true}, {9, INT_MAX, false}, {9, kDay, false}}},
        {"links of one shard", {{16, kDay, false}, {32, kDay, true}, {48, kDay, false}, {16, kDay - 1, false}}},
        {"largest link", {{INT64_MAX, kDay, false}, {INT64_MAX, kDay, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VisitCounter counter;
        for (const Visit& v : c.visits) counter.Add(v.link, v.day, v.bot);
        std::vector<VisitCount> expected = CountsOf(c.visits);
        // What is pending of each link, by day, before anything is taken.
        std::map<std::int64_t, std::vector<VisitCount>> byLink;
        for (const VisitCount& e : expected) byLink[e.link].push_back(e);
        for (const auto& [link, counts] : byLink) EXPECT_EQ(counter.PendingOf(link), counts) << link;
        EXPECT_TRUE(counter.PendingOf(-1).empty());
        EXPECT_EQ(counter.TakeAll(), expected);
        // Taken means gone.
        for (const auto& [link, counts] : byLink) EXPECT_TRUE(counter.PendingOf(link).empty()) << link;
        EXPECT_TRUE(counter.TakeAll().empty());
    }
}

TEST(VisitCounterByDay, PendingCountsOfOneLinkLeaveTheOthersAlone)
{
    VisitCounter counter;
    // Many days of one link, among links of the same shard on the same days.
    std::vector<Visit> visits;
    for (UtcDay d = kDay - 40; d <= kDay; ++d) {
        for (std::int64_t link : {1, 17, 33}) {
            for (int i = 0; i <= (d + link) % 3; ++i) visits.push_back({link, d, i % 2 == 1});
        }
    }
    for (const Visit& v : visits) counter.Add(v.link, v.day, v.bot);
    std::vector<VisitCount> expected = CountsOf(visits);
    std::vector<VisitCount> of17;
    std::copy_if(expected.begin(), expected.end(), std::back_inserter(of17),
                 [](const VisitCount& c) { return c.link == 17; });
    EXPECT_EQ(counter.PendingOf(17), of17);
    EXPECT_EQ(of17.size(), 41u);
    EXPECT_TRUE(counter.PendingOf(49).empty());
    EXPECT_EQ(counter.TakeAll(), expected);
}

TEST(VisitCounterByDay, ManyLinksGrowTheTablesAndAreTakenSortedEachRound)
{
    VisitCounter counter;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<Visit> visits;
        // A growing number of links each round, numbers that share low bits and numbers far apart,
        // over two days; then a small round, after which the tables shrink and still count right.
        int links = round == 2 ? 5 : 20000 * (round + 1);
        for (int i = 0; i < links; ++i) {
            std::int64_t link = i % 4 == 0 ? static_cast<std::int64_t>(i) << 24 : i;
            visits.push_back({link, kDay + i % 2, i % 3 == 0});
            if (i % 5 == 0) visits.push_back({link, kDay + i % 2, false});
        }
        // Added in an order unlike the sorted one.
        std::reverse(visits.begin(), visits.end());
        for (const Visit& v : visits) counter.Add(v.link, v.day, v.bot);
        std::vector<VisitCount> expected = CountsOf(visits);
        std::vector<VisitCount> taken = counter.TakeAll();
        EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end(), [](const VisitCount& a, const VisitCount& b) {
            return std::tie(a.link, a.day) < std::tie(b.link, b.day);
        }));
        EXPECT_EQ(taken, expected);
        EXPECT_TRUE(counter.TakeAll().empty());
    }
}

TEST(VisitCounterByDay, VisitsFromManyThreadsAreEachCountedOnce)
{
    VisitCounter counter;
    const int threads = 4;
    const int perThread = 20000;
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&counter, t] {
            for (int i = 0; i < perThread; ++i) counter.Add(i % 50, kDay + (i / 7) % 2, (i + t) % 4 == 0);
        });
    }
    // Taken while they count: nothing is lost or counted twice.
    std::vector<VisitCount> all;
    for (int i = 0; i < 20; ++i) {
        for (const VisitCount& c : counter.TakeAll()) all.push_back(c);
        std::this_thread::yield();
    }
    for (std::thread& w : workers) w.join();
    for (const VisitCount& c : counter.TakeAll()) all.push_back(c);
    std::int64_t people = 0, bots = 0;
    for (const VisitCount& c : all) {
        people += c.people;
        bots += c.bots;
    }
    EXPECT_EQ(people + bots, static_cast<std::int64_t>(threads) * perThread);
    EXPECT_EQ(bots, static_cast<std::int64_t>(threads) * perThread / 4);
}

}  // namespace
}  // namespace zv::shortlink
