// SPDX-License-Identifier: MIT
// Which user agents are bots: the patterns of the crawler-user-agents list (data/crawler-user-agents,
// compiled into the program), as PCRE2 regular expressions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::shortlink {

class BotList {
public:
    // The list compiled into the program: made on the first call (a few milliseconds), which the
    // service makes when it starts.
    static const BotList& Builtin();
    // A list of other patterns (tests); nullptr with the bad pattern in error.
    static std::unique_ptr<BotList> FromPatterns(const std::vector<std::string>& patterns, std::string& error);
    ~BotList();

    // Whether a request with this User-Agent is a bot's (an absent or empty agent is not): whether
    // a pattern matches within its first kMatchedBytes bytes. Safe on any thread; an agent seen
    // recently is answered from memory without matching again.
    bool IsBot(std::string_view userAgent) const;

    std::size_t Patterns() const;

    // How much of an agent is matched, so that an agent's cost has a bound (some 40 microseconds
    // for one never seen before, at worst): real agents are far shorter (the list's longest
    // example has 285 bytes).
    static constexpr std::size_t kMatchedBytes = 1024;

private:
    class Matcher;
    explicit BotList(std::unique_ptr<Matcher> matcher);
    std::unique_ptr<Matcher> matcher_;
};

}  // namespace zv::shortlink
