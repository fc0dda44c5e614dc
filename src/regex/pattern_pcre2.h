// SPDX-License-Identifier: MIT
// The pattern syntax of the regular-expression component, translated into PCRE2's for the PCRE2
// engine (regexp_pcre2.cpp): a pure function of the pattern and the multi-line flag. PCRE2 runs it
// without UTF mode, with kTranslationOptions, so that every UTF-16 code unit is a character, case
// folding covers A-Z only and \d \w \b are ASCII, as in the component.
//
// The rules, each where the component and PCRE2 read the same text differently (the table of
// tests/regex/pattern_test_pcre2.cpp has rows for each, under the same names):
// - dot: . is anything but a line break (\n, \r, U+2028, U+2029);
// - anchors: in multi-line mode ^ and $ match at line breaks of these four kinds, else only at
//   the ends of the subject;
// - spaces: \s also covers the Unicode spaces (the ideographic space U+3000 among them), and \S
//   leaves them out, inside a class too;
// - escapes: \v is the vertical tab; an escaped letter without a meaning is the letter itself
//   (\z, \Q ...); \c before anything but a letter is a backslash and a c;
// - octal: \N with N above the number of groups, and \0, are octal escapes of up to three digits
//   with a value of at most 0377 (\8 and \9 the digits);
// - classes: inside a class [ : . = are plain characters (no POSIX [:name:] [.a.] [=a=]), \B is
//   the letter, and a hyphen next to a class escape is a plain hyphen;
// - self reference: a back reference inside the group it refers to matches the empty string: the
//   group has not been captured yet in its own iteration;
// - empty iteration: an iteration of a repeated group beyond its least number that matches the
//   empty string fails (the engine then backtracks into it or stops repeating), see Emitter;
// - iteration reset: each iteration of a repeated group starts with the groups inside it unset:
//   neither a back reference nor the match reads what an earlier iteration captured;
// - rejected: only the groups (, (?:, (?= and (?! exist, and a quantifier cannot follow a
//   quantifier or an anchor; other engines' syntax that PCRE2 would take gives no translation.
// \uXXXX, \xXX, [] and [^] and back references to unset groups are PCRE2's through the compile
// options.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 16
#endif
#include <pcre2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::regexp_detail {

// A pattern translated into PCRE2's syntax.
struct Translation {
    std::u16string pattern;
    // For each of the pattern's own groups (from 1; 0 stands for the whole match) PCRE2's numbers
    // of its copies, in the order of the translation: the group's value is that of the last copy
    // that is set.
    std::vector<std::vector<uint32_t>> groupCopies;
    // By the number n of the callout "(?C{n})" at the end of an iteration that must not be empty:
    // the PCRE2 group that holds where the iteration began.
    std::vector<uint32_t> iterationStarts;
    // By PCRE2 group number, for the copies of the pattern's own groups: the groups that hold
    // where the current iterations of the repetitions around it began, outermost first. A value
    // captured before one of them (in an earlier iteration) is no longer the group's value.
    std::vector<std::vector<uint32_t>> iterationsAround;
    // By the number n of the callout "(?C{rn})" before one way of a back reference: the group
    // referred to and the copy this way reads (-1: the way that matches the empty string). The
    // way passes when it reads the last copy whose value is current.
    std::vector<std::pair<uint32_t, int32_t>> referenceWays;
};

// The compile options that the translation is written for (with PCRE2_NEWLINE_LF).
constexpr uint32_t kTranslationOptions = PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF |
    PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP | PCRE2_NEVER_BACKSLASH_C;

// The translation of a pattern; empty when the component rejects the pattern although PCRE2 would
// take it, or when the translation would be longer than PCRE2 can compile. What PCRE2 itself
// rejects (an unbalanced parenthesis, a trailing backslash) is handed on for PCRE2 to reject.
std::optional<Translation> TranslatePattern(std::u16string_view pattern, bool multiLine);

}  // namespace zv::regexp_detail
