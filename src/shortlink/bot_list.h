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
    // The list compiled into the program.
    static const BotList& Builtin();
    // A list of other patterns (tests); nullptr with the bad pattern in error.
    static std::unique_ptr<BotList> FromPatterns(const std::vector<std::string>& patterns, std::string& error);

    // Whether a request with this User-Agent is a bot's (an absent or empty agent is not). Safe
    // on any thread; an agent seen recently is answered from memory without matching again.
    bool IsBot(std::string_view userAgent) const;

    std::size_t Patterns() const;
};

}  // namespace zv::shortlink
