// SPDX-License-Identifier: MIT
// A regular-expression search over a Text.
//
// win32: the system's COM component VBScript.RegExp, driven by member name (late binding).
// linux: PCRE2 (16-bit code units) over the subject in UTF-16, with the component's pattern
// syntax and results.
// One object holds one search: Create sets the flags and pattern and runs the search; the readers
// then give the matches of that search. Every failure is silent and shows as 0, -1 or an empty
// Text. Texts cross to the engine through the ANSI code page (GBK) as UTF-16.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "text/text.h"

namespace zv {

class RegExpObject {
public:
    // Initialises COM on the calling thread (win32); the destructor balances it.
    RegExpObject();
    ~RegExpObject();
    RegExpObject(const RegExpObject&) = delete;
    RegExpObject& operator=(const RegExpObject&) = delete;

    // Sets the flags and the pattern and searches the subject. Absent settings: case-insensitive,
    // multi-line, global. True when the search ran (also when it found nothing); false when the
    // component is missing or rejects the pattern, or (linux) when the search reached its bound
    // of work or memory: then, too, there are no matches. Each call replaces the previous search.
    bool Create(const Text& pattern, const Text& subject, std::optional<bool> caseSensitive = std::nullopt,
                std::optional<bool> multiLine = std::nullopt, std::optional<bool> global = std::nullopt);

    // The pattern of the last Create (also a rejected one); empty before the first.
    Text GetPattern() const;

    // The subject of the last search with its matches (all, or only the first when not global)
    // replaced: $1..$99 (two digits when that group exists), $& the match, $` the text before it,
    // $' the text after it, $$ a dollar; any other $ stays as it is. Empty when the search did
    // not run.
    Text Replace(const Text& replacement) const;

    // Number of matches of the last search; 0 when it did not run.
    int32_t MatchCount() const;

    // Text of match i (1-based); empty when there is no such match. When position is given it
    // receives the zero-based byte offset of the match in the subject, or -1 when there is no
    // such match.
    Text MatchText(int32_t i, int32_t* position = nullptr) const;

    // Text of captured group j (1-based) of match i; empty when the group took no part or when
    // there is no such match or group. When position is given it receives the zero-based byte
    // offset of the first occurrence of the group's text at or after the start of match i (the
    // match's own offset for an empty group), or -1 when there is no such match or group.
    Text SubMatchText(int32_t i, int32_t j, int32_t* position = nullptr) const;

    // Number of captured groups of the first match; 0 with no match.
    int32_t SubMatchCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zv
