// SPDX-License-Identifier: MIT
// The translation of the component's pattern syntax into PCRE2's, rule by rule: each row names the
// rule of regex/pattern_pcre2.h it shows. What the translated patterns then match is tested
// through the regular-expression object (regexp_test.cpp).
#include "regex/pattern_pcre2.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::regexp_detail {
namespace {

// Each char becomes one UTF-16 unit with the same value. That holds for the ASCII patterns of
// these rows.
std::u16string Wide(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

// This undoes Wide so results can be compared with the rows. A unit of 0x80 or above shows in
// decimal, such as <U+233> for 0xE9, so a translation that writes a non-ASCII unit directly can
// never equal a row, whose expected text is all ASCII.
std::string Ascii(std::u16string_view units)
{
    std::string out;
    for (char16_t u : units) {
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else {
            out += "<U+" + std::to_string(static_cast<unsigned>(u)) + ">";
        }
    }
    return out;
}

// These name the multiLine argument of TranslatePattern, so each row reads by the mode it is in.
constexpr bool kMultiLine = true;
constexpr bool kSingleLine = false;

// What the component counts as a line break and as white space, as the translation writes them.
#define ZV_BREAKS "\\n\\r\\u2028\\u2029"
// The range \t-\r covers tab, line feed, vertical tab, form feed and carriage return.
#define ZV_SPACES "\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000"
#define ZV_NON_SPACES                                                                         \
    "\\x00-\\x08\\x0e-\\x1f\\x21-\\x84\\x86-\\x9f\\xa1-\\u167f\\u1681-\\u1fff\\u200b-\\u2027" \
    "\\u202a-\\u202e\\u2030-\\u205e\\u2060-\\u2fff\\u3001-\\uffff"

struct Row {
    const char* rule;
    const char* pattern;
    bool multiLine;
    // When translation is set, TranslatePattern must give exactly this text. When it is nullopt,
    // TranslatePattern must give nothing.
    std::optional<std::string> translation;  // nullopt: rejected, no translation
};

// The rows go group by group in the order of the rules. The "self reference" rows show that a back
// reference inside its own group becomes the empty group (?:). The "empty iteration" rows split an
// optional or repeated group that can match empty into its required copies and an optional copy
// that starts with a () marker and ends with a callout. The "iteration reset" rows add the ()
// marker before the repeated body.
const Row kRows[] = {
    // Written as they stand: what both read alike.
    {"as it stands", "a[b-d]+(?:e|f)*?(?=g)(?!h)\\d\\W{2,3}", kMultiLine, "a[b-d]+(?:e|f)*?(?=g)(?!h)\\d\\W{2,3}"},
    {"as it stands: \\u and \\x by the options", "\\u0041\\x41", kMultiLine, "\\u0041\\x41"},
    {"as it stands: empty classes by the options", "[]a][^]", kMultiLine, "[]a][^]"},
    {"as it stands: a word boundary, a backspace in a class", "\\b[\\b]", kMultiLine, "\\b[\\b]"},
    {"as it stands: a brace that is no quantifier", "a{2", kMultiLine, "a{2"},
    {"as it stands: what PCRE2 rejects itself", "x\\", kMultiLine, "x\\"},

    {"dot", "a.b", kMultiLine, "a[^" ZV_BREAKS "]b"},
    {"dot: also in single-line mode", ".", kSingleLine, "[^" ZV_BREAKS "]"},
    {"dot: in a class a dot", "[.]", kMultiLine, "[\\.]"},

    {"anchors: multi-line", "^a$", kMultiLine, "(?<![^" ZV_BREAKS "])a(?![^" ZV_BREAKS "])"},
    {"anchors: single-line", "^a$", kSingleLine, "^a$"},

    {"spaces: \\s", "\\s", kMultiLine, "[" ZV_SPACES "]"},
    {"spaces: \\S", "\\S", kMultiLine, "[^" ZV_SPACES "]"},
    {"spaces: \\s in a class", "[x\\s]", kMultiLine, "[x" ZV_SPACES "]"},
    {"spaces: \\S in a class", "[x\\S]", kMultiLine, "[x" ZV_NON_SPACES "]"},

    {"escapes: \\v", "\\v", kMultiLine, "\\x0b"},
    {"escapes: a letter without a meaning", "\\z\\Q\\E\\A", kMultiLine, "zQEA"},
    {"escapes: \\c and a letter", "\\cA", kMultiLine, "\\cA"},
    {"escapes: \\c and no letter", "\\c1", kMultiLine, "\\\\c1"},
    {"escapes: a punctuation character", "\\.\\*\\\\", kMultiLine, "\\.\\*\\\\"},

    {"octal: \\0", "\\0", kMultiLine, "\\x00"},
    {"octal: three digits", "\\012", kMultiLine, "\\x0a"},
    {"octal: at most 0377", "\\400", kMultiLine, "\\x200"},
    {"octal: a number above the groups", "(a)\\2", kMultiLine, "(a)\\x02"},
    {"octal: no groups at all", "\\1", kMultiLine, "\\x01"},
    {"octal: \\8 and \\9 are digits", "\\8\\9", kMultiLine, "89"},
    {"octal: in a class", "[\\101]", kMultiLine, "[\\x41]"},
    {"back reference to an earlier group", "(a)\\1", kMultiLine, "(a)\\g{1}"},

    {"classes: [:name:]", "[[:digit:]]", kMultiLine, "[\\[\\:digit\\:]]"},
    {"classes: [.a.] and [=a=]", "[.a.][=a=]", kMultiLine, "[\\.a\\.][\\=a\\=]"},
    {"classes: \\B", "[\\B]", kMultiLine, "[B]"},
    {"classes: hyphen after a class escape", "[\\d-z]", kMultiLine, "[\\d\\-z]"},
    {"classes: hyphen before a class escape", "[a-\\d]", kMultiLine, "[a\\-\\d]"},

    {"self reference", "(a\\1)", kMultiLine, "(a(?:))"},
    {"self reference: from an inner group", "(a(b\\2))", kMultiLine, "(a(b(?:)))"},
    {"self reference: in a repeated group", "(a|b\\1)+", kMultiLine, "(a|b(?:))+"},

    {"empty iteration: optional group", "(a?)?", kMultiLine, "(?:()(a?)(?C{0})){0,1}"},
    {"empty iteration: the required one as it is", "(|a)+", kMultiLine, "(|a)(?:()(|a)(?C{0}))*"},
    {"empty iteration: several required", "(a?){2,4}", kMultiLine, "(?:(a?)){2}(?:()(a?)(?C{0})){0,2}"},
    {"empty iteration: a group that does not capture", "(?:|a)*", kMultiLine, "(?:()(?:|a)(?C{0}))*"},
    {"empty iteration: lazy", "(?:a|)*?b", kMultiLine, "(?:()(?:a|)(?C{0}))*?b"},
    {"empty iteration: a group that cannot be empty is as it is", "(?:ab)*", kMultiLine, "(?:ab)*"},
    {"empty iteration: a lookahead is as it is", "(?=a)+", kMultiLine, "(?=a)+"},

    {"iteration reset", "(x)((a)|b)+", kMultiLine, "(x)(?:()((a)|b))+"},
    {"iteration reset: a back reference inside", "(?:(a)|b\\1)+", kMultiLine,
     "(?:()(?:(a)|b(?:(?C{r0})\\g{2}|(?C{r1}))))+"},
    {"iteration reset: a back reference after", "(?:(a)|b)+\\1", kMultiLine,
     "(?:()(?:(a)|b))+(?:(?C{r0})\\g{2}|(?C{r1}))"},
    {"iteration reset: not for a group repeated at most once", "(?:(a)b)?", kMultiLine, "(?:(a)b)?"},
    {"back reference to a group with copies: one way for each, and one for none", "(a?){1,2}\\1", kMultiLine,
     "(a?)(?:()(a?)(?C{0})){0,1}(?:(?C{r0})\\g{3}|(?C{r1})\\g{1}|(?C{r2}))"},

    {"rejected: named group", "(?<n>a)", kMultiLine, std::nullopt},
    {"rejected: inline option", "(?i)a", kMultiLine, std::nullopt},
    {"rejected: atomic group", "(?>a)", kMultiLine, std::nullopt},
    {"rejected: lookbehind", "(?<=a)b", kMultiLine, std::nullopt},
    {"rejected: verb", "(*FAIL)", kMultiLine, std::nullopt},
    {"rejected: possessive quantifier", "a*+", kMultiLine, std::nullopt},
    {"rejected: quantifier on a quantifier", "a{2}{3}", kMultiLine, std::nullopt},
    {"rejected: quantifier on ^", "^*a", kMultiLine, std::nullopt},
    {"rejected: quantifier on $", "a$?", kSingleLine, std::nullopt},
    {"rejected: quantifier on \\b", "\\b+", kMultiLine, std::nullopt},
};

TEST(PatternTranslation, FollowsEachRule)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.rule) + ": " + row.pattern);
        const std::optional<Translation> t = TranslatePattern(Wide(row.pattern), row.multiLine);
        // An ASSERT stops the loop at the first row whose acceptance or rejection differs, since
        // *t would not be there to compare.
        ASSERT_EQ(t.has_value(), row.translation.has_value());
        if (t) {
            EXPECT_EQ(Ascii(t->pattern), *row.translation);
        }
    }
}

// Every translation compiles with the options it is written for, but the one left for PCRE2 to
// reject.
TEST(PatternTranslation, CompilesWithItsOptions)
{
    // Rejected rows have nothing to compile and are skipped.
    for (const Row& row : kRows) {
        if (!row.translation) continue;
        SCOPED_TRACE(row.pattern);
        const std::u16string p = Wide(*row.translation);
        int error = 0;
        PCRE2_SIZE offset = 0;
        // The length is given in UTF-16 code units, as the 16-bit PCRE2 functions read it.
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR16>(p.data()), p.size(), kTranslationOptions,
                                         &error, &offset, nullptr);
        // "x\\" ends in a lone backslash that the translation passes on unchanged. It must be the
        // only row that PCRE2 refuses.
        EXPECT_EQ(code != nullptr, std::string_view(row.pattern) != "x\\");
        // pcre2_code_free does nothing when code is null, so the refused row needs no special
        // case.
        pcre2_code_free(code);
    }
}

// The numbers that the engine reads the groups' values by.
TEST(PatternTranslation, NamesTheCopiesOfEachGroup)
{
    const struct {
        const char* pattern;
        // groupCopies is indexed by the component's group number, and index 0 is empty. Each entry
        // lists the PCRE2 group numbers that hold copies of that group.
        std::vector<std::vector<uint32_t>> groupCopies;
        std::vector<uint32_t> iterationStarts;
        // Each pair names a component group and the copy a back reference tries, or -1 for the
        // empty string.
        std::vector<std::pair<uint32_t, int32_t>> referenceWays;
    } cases[] = {
        // Group 1 is PCRE2's 1; group 2 sits behind the iteration marker 2.
        {"(x)((a)|b)+", {{}, {1}, {3}, {4}}, {}, {}},
        // The required iteration is group 1, the optional one group 3 behind the marker 2.
        {"(|a)+", {{}, {1, 3}}, {2}, {}},
        // One way for the current value (copy 0), one for the empty string.
        {"(?:(a)|b)+\\1", {{}, {2}}, {}, {{1, 0}, {1, -1}}},
    };
    // For "(|a)+" the translation is "(|a)(?:()(|a)(?C{0}))*". PCRE2 group 1 is the required copy,
    // 2 the marker and 3 the optional copy, which gives copies {1, 3} and the start {2}. In
    // "(?:(a)|b)+\1", group 1 is the marker, so (a) is PCRE2's 2, and the reference has way 0 and
    // way -1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::optional<Translation> t = TranslatePattern(Wide(c.pattern), kMultiLine);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->groupCopies, c.groupCopies);
        EXPECT_EQ(t->iterationStarts, c.iterationStarts);
        EXPECT_EQ(t->referenceWays, c.referenceWays);
    }
}

// A translation longer than PCRE2 compiles is refused rather than built: each level writes the
// level inside it twice, for its two required iterations and for its optional one.
TEST(PatternTranslation, RefusesATranslationTooLongToCompile)
{
    // Each wrap in "(...){2,3}" writes the level inside twice, so 12 levels hold 4096 copies of
    // "a?" and still translate.
    std::u16string nested = u"a?";
    for (int k = 0; k < 12; ++k) nested = u"(" + nested + u"){2,3}";
    ASSERT_TRUE(TranslatePattern(nested, kMultiLine).has_value());
    // Six more levels give 18 levels and 262144 copies of "a?". TranslatePattern refuses this
    // rather than building it.
    for (int k = 0; k < 6; ++k) nested = u"(" + nested + u"){2,3}";
    EXPECT_FALSE(TranslatePattern(nested, kMultiLine).has_value());
}

}  // namespace
}  // namespace zv::regexp_detail
