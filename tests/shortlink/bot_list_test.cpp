// SPDX-License-Identifier: MIT
#include "shortlink/bot_list.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zv::shortlink {

// The example agents of the crawler-user-agents list, made into source at build time.
std::span<const std::string_view> BotListInstances();

namespace {

TEST(BotList, EveryExampleAgentOfTheListIsABot)
{
    const BotList& bots = BotList::Builtin();
    std::vector<std::string_view> missed;
    for (std::string_view agent : BotListInstances()) {
        if (!bots.IsBot(agent)) missed.push_back(agent);
    }
    ASSERT_FALSE(BotListInstances().empty());
    EXPECT_TRUE(missed.empty()) << missed.size() << " missed, the first: " << missed.front();
}

// What the list says of agents people and programs send. curl, Wget and the HTTP libraries of
// Python, Go and Java are on it: a link followed by a script counts as a bot's visit.
TEST(BotList, BrowsersAreNotBotsAndToolsAndCrawlersAre)
{
    struct Case {
        const char* agent;
        bool bot;
    } cases[] = {
        {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", false},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:127.0) Gecko/20100101 Firefox/127.0", false},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
         "Safari/537.36",
         false},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
         "Safari/537.36 Edg/126.0.0.0",
         false},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.5 Mobile/15E148 Safari/604.1",
         false},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 "
         "Safari/605.1.15",
         false},
        {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Mobile "
         "Safari/537.36",
         false},
        {"Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)", false},
        {"Zorvane/1.0", false},
        {"libcurl", false},  // "^curl": the agent must start with it
        {"curl/8.5.0", true},
        {"Wget/1.21.4", true},
        {"python-requests/2.31.0", true},
        {"Python-urllib/3.11", true},
        {"Go-http-client/1.1", true},
        {"okhttp/4.12.0", true},
        {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", true},
        {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", true},
        {"Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)", true},
        {"Mozilla/5.0 (compatible; Discordbot/2.0; +https://discordapp.com)", true},
        {"TelegramBot (like TwitterBot)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agent);
        EXPECT_EQ(BotList::Builtin().IsBot(c.agent), c.bot);
    }
}

TEST(BotList, NoAgentIsNoBot)
{
    EXPECT_FALSE(BotList::Builtin().IsBot(""));
    std::string error;
    auto everything = BotList::FromPatterns({""}, error);  // matches any agent at all
    ASSERT_TRUE(everything) << error;
    EXPECT_TRUE(everything->IsBot("x"));
    EXPECT_FALSE(everything->IsBot(""));
}

// Agents answered from memory get the answer they got when they were matched: agents of one
// length, alternating, and agents asked again after many others have passed.
TEST(BotList, RememberedVerdictsBelongToTheirOwnAgent)
{
    const BotList& bots = BotList::Builtin();
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(bots.IsBot("curl/8.5.0"));
        EXPECT_FALSE(bots.IsBot("xurl/8.5.0"));
        EXPECT_TRUE(bots.IsBot("Wget/1.2"));
        EXPECT_FALSE(bots.IsBot("Wxet/1.2"));
    }
    std::vector<std::string> agents;
    for (int i = 0; i < 40000; ++i) {
        agents.push_back((i % 3 ? "Mozilla/5.0 Firefox/" : "Googlebot/") + std::to_string(i));
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < agents.size(); ++i) {
            ASSERT_EQ(bots.IsBot(agents[i]), i % 3 == 0) << agents[i] << " on pass " << pass;
        }
    }
}

TEST(BotList, ThreadsAskSideBySide)
{
    const BotList& bots = BotList::Builtin();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                int n = (i * 7 + t) % 600;
                std::string agent = (n % 2 ? "Mozilla/5.0 Safari/" : "curl/") + std::to_string(n);
                if (bots.IsBot(agent) != (n % 2 == 0)) wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(BotList, OnlyTheFirstBytesOfAnAgentAreMatched)
{
    const BotList& bots = BotList::Builtin();
    std::string before = "Mozilla/5.0 " + std::string(BotList::kMatchedBytes - 30, 'x') + " Googlebot/2.1";
    std::string after = "Mozilla/5.0 " + std::string(BotList::kMatchedBytes, 'x') + " Googlebot/2.1";
    EXPECT_TRUE(bots.IsBot(before));
    EXPECT_FALSE(bots.IsBot(after));
    // A huge agent made of a pattern's start over and over ("Spider[\s\S]*spider\.com") is
    // answered like any other.
    std::string spiders;
    while (spiders.size() < (1u << 20)) spiders += "Spider ";
    EXPECT_FALSE(bots.IsBot(spiders + "spider.co"));
}

// Patterns keep their meaning when the list matches many in one expression: groups by number or
// name, options, quoting, anchors and alternatives stay within their own pattern.
TEST(BotList, EachPatternMeansWhatItMeansAlone)
{
    std::string error;
    auto bots = BotList::FromPatterns({"(b)z", "(a)\\1x", "(?<n>c)\\k<n>y", "(?x) q r  # a comment", "zzz", "(?i)mix",
                                       "\\Qa.b", "^start", "end$", "one|two", "(?i:case)Sensitive", "w(?=v)"},
                                      error);
    ASSERT_TRUE(bots) << error;
    struct Case {
        const char* agent;
        bool bot;
    } cases[] = {
        {"bz", true},
        {"aax", true},
        {"abx", false},
        {"ccy", true},
        {"cby", false},
        {"qr", true},
        {"q r", false},
        {"zzz", true},
        {"MIX", true},
        {"ZZZ", false},
        {"a.b", true},
        {"axb", false},
        {"start here", true},
        {"a start", false},
        {"the end", true},
        {"end of it", false},
        {"two", true},
        {"CASESensitive", true},
        {"caseSENSITIVE", false},
        {"wv", true},
        {"wx", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agent);
        EXPECT_EQ(bots->IsBot(c.agent), c.bot);
    }
}

TEST(BotList, ABadPatternIsNamed)
{
    for (const char* bad : {"Foo(", "[abc", "a{2,1}", "x\\", "(?<n>a)(?<n>b)"}) {
        SCOPED_TRACE(bad);
        std::string error;
        EXPECT_EQ(BotList::FromPatterns({"good", bad}, error), nullptr);
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace zv::shortlink
