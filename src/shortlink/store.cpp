// SPDX-License-Identifier: MIT
#include "shortlink/store.h"

#include <array>

namespace zv::shortlink {

namespace {

// LinkStateName and ParseLinkState both search this table in order, so a state added to LinkState
// needs a row here and a larger array size.
constexpr std::array<std::pair<LinkState, std::string_view>, 4> kStateNames = {{
    {LinkState::Active, "active"},
    {LinkState::Disabled, "disabled"},
    {LinkState::Blocked, "blocked"},
    {LinkState::Expired, "expired"},
}};

}  // namespace

std::string_view LinkStateName(LinkState state)
{
    for (const auto& [s, name] : kStateNames) {
        if (s == state) return name;
    }
    // A state missing from the table is named "active".
    return "active";
}

// Matches exactly and case-sensitively ("Active" fails); out is written only on a match, so
// callers can preset a default, as StateOf does with Active.
bool ParseLinkState(std::string_view name, LinkState& out)
{
    for (const auto& [s, n] : kStateNames) {
        if (n == name) {
            out = s;
            return true;
        }
    }
    return false;
}

}  // namespace zv::shortlink
