// SPDX-License-Identifier: MIT
// The regular-expression object: the same expectations for the system component (win32) and the
// PCRE2 engine (linux). Subjects are GBK bytes; positions are zero-based byte offsets.
#include "regex/regexp.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "text/under_wine.h"

namespace zv {
namespace {

#ifdef _WIN32
constexpr bool kSystemComponent = true;
#else
constexpr bool kSystemComponent = false;
#endif

struct Found {
    std::string text;
    int32_t position;
};

struct Flags {
    std::optional<bool> caseSensitive;
    std::optional<bool> multiLine;
    std::optional<bool> global;
};

struct SearchCase {
    const char* name;
    std::string pattern;
    std::string subject;
    Flags flags;
    std::vector<Found> matches;
};

// Runs one search and compares every match, its text and its position, in order.
void ExpectMatches(const SearchCase& c)
{
    SCOPED_TRACE(c.name);
    RegExpObject re;
    ASSERT_TRUE(re.Create(Text(c.pattern), Text(c.subject), c.flags.caseSensitive, c.flags.multiLine, c.flags.global));
    ASSERT_EQ(re.MatchCount(), static_cast<int32_t>(c.matches.size()));
    for (std::size_t k = 0; k < c.matches.size(); ++k) {
        SCOPED_TRACE("match " + std::to_string(k + 1));
        int32_t position = -99;
        EXPECT_EQ(re.MatchText(static_cast<int32_t>(k + 1), &position).Str(), c.matches[k].text);
        EXPECT_EQ(position, c.matches[k].position);
        EXPECT_EQ(re.MatchText(static_cast<int32_t>(k + 1)).Str(), c.matches[k].text);
    }
}

// GBK: 啊 = B0 A1, 中 = D6 D0, full-width １２３ = A3 B1 A3 B2 A3 B3, ideographic space = A1 A1,
// 丂 = 81 40 (its trail byte is "@"), 癨 = B0 5C (its trail byte is a backslash).
const SearchCase kDigitCases[] = {
    {"ascii", "[0-9]", "ab12c3", {}, {{"1", 2}, {"2", 3}, {"3", 5}}},
    {"no digits", "[0-9]", "abc", {}, {}},
    {"empty subject", "[0-9]", "", {}, {}},
    {"full-width digits are not in the class", "[0-9]", "\xA3\xB1\xA3\xB2\xA3\xB3", {}, {}},
    {"after one double-byte character",
     "[0-9]",
     "\xB0\xA1"
     "1",
     {},
     {{"1", 2}}},
    {"repeated digit after double-byte characters",
     "[0-9]",
     "\xD6\xD0\xD6\xD0"
     "11",
     {},
     {{"1", 4}, {"1", 5}}},
    {"mixed",
     "[0-9]",
     "id_\xB0\xA1 12\xA3\xB3"
     "4.htm",
     {},
     {{"1", 6}, {"2", 7}, {"4", 10}}},
    {"0x80 is a character of its own",
     "[0-9]",
     "\x80"
     "1\xB0\xA1"
     "2",
     {},
     {{"1", 1}, {"2", 4}}},
    {"first only",
     "[0-9]",
     "\xB0\xA1"
     "7x8",
     {{}, {}, false},
     {{"7", 2}}},
    {"double-byte pattern",
     "\xD6\xD0+",
     "a\xD6\xD0\xD6\xD0"
     "b\xD6\xD0",
     {},
     {{"\xD6\xD0\xD6\xD0", 1}, {"\xD6\xD0", 6}}},
    {"trail byte is not an ASCII character",
     "@",
     "\x81\x40"
     "@",
     {},
     {{"@", 2}}},
    {"trail byte is not a backslash", "\\\\", "\xB0\x5C\\", {}, {{"\\", 2}}},
};

TEST(RegExpObject, FindsDigitsWithTheirByteOffsets)
{
    for (const SearchCase& c : kDigitCases) ExpectMatches(c);
}

// Bytes that are no GBK character: the code page's default character "?" stands for them in the
// match text; 0x80 and 0xFF are single-byte characters of the code page; a lone lead byte at the
// end is a character by itself.
const SearchCase kOddByteCases[] = {
    {"undecodable pair",
     ".",
     "\x81\x30"
     "5",
     {},
     {{"?", 0}, {"5", 2}}},
    {"its trail byte is no digit",
     "[0-9]",
     "\x81\x30"
     "5",
     {},
     {{"5", 2}}},
    {"0x80 before a lead byte", ".", "\x80\x81\x41", {}, {{"\x80", 0}, {"?", 1}, {"A", 2}}},
    {"lone lead byte at the end", ".", "a\xB0", {}, {{"a", 0}, {"?", 1}}},
    {"0xFF",
     ".",
     "\xFF"
     "1",
     {},
     {{"\xFF", 0}, {"1", 1}}},
    {"user-defined characters", ".", "\xAA\xA1\xFE\xFE", {}, {{"\xAA\xA1", 0}, {"\xFE\xFE", 2}}},
};

TEST(RegExpObject, OddBytesKeepTheirOffsets)
{
    for (const SearchCase& c : kOddByteCases) ExpectMatches(c);
}

// The digit filter as the share-address rules use it: the matches of "[0-9]" in order.
std::string KeepDigitsOf(const std::string& piece)
{
    RegExpObject re;
    re.Create(Text("[0-9]"), Text(piece));
    std::string digits;
    for (int32_t i = 1; i <= re.MatchCount(); ++i) digits += re.MatchText(i).Str();
    return digits;
}

TEST(RegExpObject, CollectsTheAsciiDigitsOfMixedText)
{
    const struct {
        std::string piece, digits;
    } cases[] = {
        {"id_12345678901234567.htm", "12345678901234567"},
        {"123456.htm", "123456"},
        {"\xD6\xD0"
         "9\xA3\xB1"
         "0\xA1\xA1"
         "1",
         "901"},
        {"no digits here", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        EXPECT_EQ(KeepDigitsOf(c.piece), c.digits);
    }
}

// What a failed Create leaves: no match, empty readers and replacement, and the pattern it was
// given (the component keeps it).
void ExpectFailedSearch(RegExpObject& re, const std::string& pattern)
{
    EXPECT_EQ(re.MatchCount(), 0);
    EXPECT_EQ(re.SubMatchCount(), 0);
    int32_t position = 0;
    EXPECT_TRUE(re.MatchText(1, &position).Empty());
    EXPECT_EQ(position, -1);
    EXPECT_TRUE(re.SubMatchText(1, 1).Empty());
    EXPECT_TRUE(re.Replace(Text("x")).Empty());
    EXPECT_EQ(re.GetPattern().Str(), pattern);
}

TEST(RegExpObject, RejectedPatternGivesFalseAndEmptyReaders)
{
    for (const char* pattern : {"(", "a)b", "[a-", "+a", "a{2,1}", "\\"}) {
        SCOPED_TRACE(pattern);
        RegExpObject re;
        EXPECT_FALSE(re.Create(Text(pattern), Text("a(b)c+")));
        ExpectFailedSearch(re, pattern);
    }
}

TEST(RegExpObject, ReadersBeforeAnySearchAreEmpty)
{
    RegExpObject re;
    EXPECT_EQ(re.MatchCount(), 0);
    EXPECT_EQ(re.SubMatchCount(), 0);
    EXPECT_TRUE(re.MatchText(1).Empty());
    EXPECT_TRUE(re.SubMatchText(1, 1).Empty());
    EXPECT_TRUE(re.GetPattern().Empty());
    EXPECT_TRUE(re.Replace(Text("x")).Empty());
}

TEST(RegExpObject, OutOfRangeNumbersGiveEmptyTextAndNoPosition)
{
    RegExpObject re;
    ASSERT_TRUE(re.Create(Text("(\\d)(x)?"), Text("a1b2")));
    ASSERT_EQ(re.MatchCount(), 2);
    ASSERT_EQ(re.SubMatchCount(), 2);
    for (int32_t i : {0, -1, 3, INT_MIN, INT_MAX}) {
        SCOPED_TRACE("match " + std::to_string(i));
        int32_t position = 0;
        EXPECT_TRUE(re.MatchText(i, &position).Empty());
        EXPECT_EQ(position, -1);
        position = 0;
        EXPECT_TRUE(re.SubMatchText(i, 1, &position).Empty());
        EXPECT_EQ(position, -1);
    }
    for (int32_t j : {0, -1, 3, INT_MIN, INT_MAX}) {
        SCOPED_TRACE("group " + std::to_string(j));
        int32_t position = 0;
        EXPECT_TRUE(re.SubMatchText(1, j, &position).Empty());
        EXPECT_EQ(position, -1);
    }
    int32_t position = -1;
    EXPECT_EQ(re.SubMatchText(2, 1, &position).Str(), "2");
    EXPECT_EQ(position, 3);
}

TEST(RegExpObject, GroupsThatTookNoPartAreEmpty)
{
    RegExpObject re;
    ASSERT_TRUE(re.Create(Text("(a)(b)?"), Text("a")));
    EXPECT_EQ(re.MatchCount(), 1);
    EXPECT_EQ(re.SubMatchCount(), 2);
    EXPECT_EQ(re.SubMatchText(1, 1).Str(), "a");
    int32_t position = -1;
    EXPECT_TRUE(re.SubMatchText(1, 2, &position).Empty());
    EXPECT_EQ(position, 0);  // an empty group stands at the start of its match

    ASSERT_TRUE(re.Create(Text("(a)|(b)"), Text("ab")));
    ASSERT_EQ(re.MatchCount(), 2);
    EXPECT_EQ(re.SubMatchText(1, 1).Str(), "a");
    EXPECT_TRUE(re.SubMatchText(1, 2).Empty());
    EXPECT_TRUE(re.SubMatchText(2, 1).Empty());
    EXPECT_EQ(re.SubMatchText(2, 2, &position).Str(), "b");
    EXPECT_EQ(position, 1);
}

TEST(RegExpObject, GroupPositionsCountBytes)
{
    RegExpObject re;
    ASSERT_TRUE(re.Create(Text("(\\d+)-(\\d+)"),
                          Text("\xB0\xA1"
                               "12-34 \xD6\xD0"
                               "5-6")));
    ASSERT_EQ(re.MatchCount(), 2);
    EXPECT_EQ(re.SubMatchCount(), 2);
    const struct {
        int32_t i, j;
        std::string text;
        int32_t position;
    } cases[] = {{1, 1, "12", 2}, {1, 2, "34", 5}, {2, 1, "5", 10}, {2, 2, "6", 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.i) + "." + std::to_string(c.j));
        int32_t position = -99;
        EXPECT_EQ(re.SubMatchText(c.i, c.j, &position).Str(), c.text);
        EXPECT_EQ(position, c.position);
    }
    EXPECT_EQ(re.SubMatchText(2, 2).Str(), "6");  // without asking for the position
}

TEST(RegExpObject, NoMatchStillCountsAsSearched)
{
    RegExpObject re;
    ASSERT_TRUE(re.Create(Text("(x)(y)"), Text("abc")));
    EXPECT_EQ(re.MatchCount(), 0);
    EXPECT_EQ(re.SubMatchCount(), 0);  // counted on the first match, and there is none
    EXPECT_EQ(re.Replace(Text("-")).Str(), "abc");
}

const SearchCase kFlagCases[] = {
    {"global", "a", "aXa", {}, {{"a", 0}, {"a", 2}}},
    {"first only", "a", "aXa", {{}, {}, false}, {{"a", 0}}},
    {"ignores case by default", "ABC", "xabcABC", {}, {{"abc", 1}, {"ABC", 4}}},
    {"case-sensitive", "ABC", "xabcABC", {true, {}, {}}, {{"ABC", 4}}},
    {"case-sensitive class",
     "[A-Z]",
     "aB\xB0\xA1"
     "C",
     {true, {}, {}},
     {{"B", 1}, {"C", 4}}},
    {"negated class ignoring case", "[^a]", "Ab", {}, {{"b", 1}}},
    {"first only ignoring case", "b", "aBb", {false, true, false}, {{"B", 1}}},
    {"multi-line anchors", "^b$", "a\nb\nc", {}, {{"b", 2}}},
    {"multi-line anchors at CR LF", "^b$", "a\r\nb\r\nc", {}, {{"b", 3}}},
    {"without multi-line anchors at the ends only", "^b$", "a\nb\nc", {{}, false, {}}, {}},
    {"line starts", "^a", "a\nab", {}, {{"a", 0}, {"a", 2}}},
    {"subject start only", "^a", "a\nab", {{}, false, {}}, {{"a", 0}}},
    {"line ends", "a$", "a\r\na", {}, {{"a", 0}, {"a", 3}}},
    {"$ is the very end without multi-line", "c$", "abc\n", {{}, false, {}}, {}},
    {"multi-line anchors after double-byte characters",
     "^\\d+$",
     "\xB0\xA1\n12\n\xD6\xD0"
     "3",
     {},
     {{"12", 3}}},
    {"dot stops at line breaks", ".+", "ab\r\ncd", {}, {{"ab", 0}, {"cd", 4}}},
};

TEST(RegExpObject, FlagsSelectGlobalCaseAndLineMatching)
{
    for (const SearchCase& c : kFlagCases) ExpectMatches(c);
}

// The component's pattern syntax, where other engines read the same text differently.
const SearchCase kSyntaxCases[] = {
    {"\\s covers the ideographic space",
     "\\s",
     "a\xA1\xA1"
     "b \t",
     {},
     {{"\xA1\xA1", 1}, {" ", 4}, {"\t", 5}}},
    {"\\S excludes it",
     "\\S+",
     "a\xA1\xA1"
     "b",
     {},
     {{"a", 0}, {"b", 3}}},
    {"\\S in a class excludes it too",
     "[\\S]+",
     "a\xA1\xA1"
     "b",
     {},
     {{"a", 0}, {"b", 3}}},
    {"negated class of \\S",
     "[^\\S]",
     "a\xA1\xA1"
     "b ",
     {},
     {{"\xA1\xA1", 1}, {" ", 4}}},
    {"\\d and \\w are ASCII",
     "\\w",
     "\xA3\xB1\xA3\xC1"
     "a_\xB0\xA1",
     {},
     {{"a", 4}, {"_", 5}}},
    {"unknown escapes are the letters", "\\z\\Q\\A", "zQA", {true, {}, {}}, {{"zQA", 0}}},
    {"\\v is the vertical tab", "\\v", "a\x0b", {}, {{"\x0b", 1}}},
    {"[ inside a class", "[[:a]]", "a]", {}, {{"a]", 0}}},
    {"\\u and \\x", "\\u0041\\x41", "AA", {true, {}, {}}, {{"AA", 0}}},
    {"\\x without two hex digits", "\\x4g", "x4g", {}, {{"x4g", 0}}},
    {"\\c without a letter", "\\c1", "\\c1", {}, {{"\\c1", 0}}},
    {"[^] is any character", "[^]", "a\n", {}, {{"a", 0}, {"\n", 1}}},
    {"[] is no character", "[]a", "a", {}, {}},
    {"back reference", "(a)\\1", "aa", {}, {{"aa", 0}}},
    {"octal escape beyond the groups", "(a)\\12", "aa\n", {}, {{"a\n", 1}}},
    {"hyphen after a class escape", "[\\d-z]", "-z1y", {}, {{"-", 0}, {"z", 1}, {"1", 2}}},
    {"\\B in a class", "[\\B]", "bB", {true, {}, {}}, {{"B", 1}}},
    {"brace without quantifier", "a{1", "a{1", {}, {{"a{1", 0}}},
    {"lazy quantifier", "a{1,2}?", "aa", {}, {{"a", 0}, {"a", 1}}},
    {"lookahead", "a(?=b)", "acab", {}, {{"a", 2}}},
};

TEST(RegExpObject, ReadsTheComponentsPatternSyntax)
{
    for (const SearchCase& c : kSyntaxCases) ExpectMatches(c);
}

TEST(RegExpObject, EmptyPatternMatchesAtEveryPosition)
{
    ExpectMatches({"empty pattern", "", "a\xB0\xA1", {}, {{"", 0}, {"", 1}, {"", 3}}});
}

TEST(RegExpObject, GlobalSearchAdvancesPastEmptyMatches)
{
    ZV_SKIP_UNDER_WINE(
        "a VBScript.RegExp whose Execute survives a global search that meets an empty "
        "match of a non-empty pattern");
    const SearchCase cases[] = {
        {"star", "x*", "axb", {}, {{"", 0}, {"x", 1}, {"", 2}, {"", 3}}},
        {"optional", "b?", "ab", {}, {{"", 0}, {"b", 1}, {"", 2}}},
        {"line starts", "^", "a\nb", {}, {{"", 0}, {"", 2}}},
        {"empty alternative first", "(?=a)|a", "a", {}, {{"", 0}}},
        {"over double-byte characters", "x*", "\xB0\xA1", {}, {{"", 0}, {"", 2}}},
    };
    for (const SearchCase& c : cases) ExpectMatches(c);
    RegExpObject re;
    ASSERT_TRUE(re.Create(Text("x*"), Text("axb")));
    EXPECT_EQ(re.Replace(Text("-")).Str(), "-a--b-");
}

TEST(RegExpObject, ReplaceExpandsDollarReferences)
{
    const struct {
        const char* name;
        std::string pattern, subject, replacement;
        Flags flags;
        std::string result;
    } cases[] = {
        {"whole match", "[0-9]", "ab12c3", "<$&>", {}, "ab<1><2>c<3>"},
        {"first only", "[0-9]", "ab12c3", "<$&>", {{}, {}, false}, "ab<1>2c3"},
        {"groups and specials", "(a)(b)", "xaby", "$2$1|$0|$3|$12|$01|$$|$`|$'|$x|$", {}, "xba|$0|$3|a2|a|$|x|y|$x|$y"},
        {"group that took no part", "(a)|(b)", "ab", "<$1|$2>", {}, "<a|><|b>"},
        {"lone and doubled dollars", "a", "aXa", "$$$", {}, "$$X$$"},
        {"two-digit groups", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "abcdefghijk", "$11|$10|$1a|$111", {}, "k|j|aa|k1"},
        {"double-byte subject and replacement",
         "[0-9]+",
         "\xB0\xA1"
         "12\xD6\xD0"
         "3",
         "\xA3\xA3",
         {},
         "\xB0\xA1\xA3\xA3\xD6\xD0\xA3\xA3"},
        {"case folding", "b", "aBb", "-", {}, "a--"},
        {"no match", "z", "abc", "-", {}, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegExpObject re;
        ASSERT_TRUE(
            re.Create(Text(c.pattern), Text(c.subject), c.flags.caseSensitive, c.flags.multiLine, c.flags.global));
        const int32_t count = re.MatchCount();
        EXPECT_EQ(re.Replace(Text(c.replacement)).Str(), c.result);
        EXPECT_EQ(re.MatchCount(), count);  // the search stays as it was
    }
}

TEST(RegExpObject, CreateAgainReplacesTheSearch)
{
    RegExpObject re;
    ASSERT_TRUE(re.Create(Text("(b)"), Text("abc")));
    ASSERT_EQ(re.SubMatchCount(), 1);
    EXPECT_FALSE(re.Create(Text("("), Text("xyz")));
    EXPECT_EQ(re.MatchCount(), 0);
    EXPECT_TRUE(re.MatchText(1).Empty());
    ASSERT_TRUE(re.Create(Text("\xD6\xD0"), Text("\xB0\xA1\xD6\xD0"), true));
    EXPECT_EQ(re.GetPattern().Str(), "\xD6\xD0");
    EXPECT_EQ(re.SubMatchCount(), 0);
    int32_t position = -1;
    EXPECT_EQ(re.MatchText(1, &position).Str(), "\xD6\xD0");
    EXPECT_EQ(position, 2);
    EXPECT_EQ(re.Replace(Text("x")).Str(), "\xB0\xA1x");
}

TEST(RegExpObject, LongSubjectKeepsExactOffsets)
{
    // 20,000 blocks of a double-byte character, an ASCII letter and a digit.
    std::string subject;
    const int blocks = 20000;
    for (int k = 0; k < blocks; ++k) subject += "\xB0\xA1x" + std::to_string(k % 10);
    RegExpObject re;
    ASSERT_TRUE(re.Create(Text("[0-9]"), Text(subject)));
    ASSERT_EQ(re.MatchCount(), blocks);
    for (int k : {0, 1, 9999, blocks - 1}) {
        SCOPED_TRACE(k);
        int32_t position = -1;
        EXPECT_EQ(re.MatchText(k + 1, &position).Str(), std::to_string(k % 10));
        EXPECT_EQ(position, k * 4 + 3);
    }
}

// A search that needs more work or keeps more captures than its bound fails as a whole, like a
// search the component could not run: Create gives false and every reader the empty value. Each
// of these would run for minutes to years (or take gigabytes); each ends at its bound, after a few
// seconds at most. One test for each, so that each has the time a test may take.
struct RunawayCase {
    const char* name;
    std::string pattern, subject;
    bool global;
};

std::vector<RunawayCase> RunawayCases()
{
    std::string twoThousandGroups;
    for (int k = 0; k < 2000; ++k) twoThousandGroups += "()";
    return {
        // Exponential backtracking at every start position: each position alone is a search the
        // component finishes.
        {"ExponentialAtEveryPosition", "(?:a|a){1,20}b|", std::string(1024, 'a'), true},
        // 100,001 empty matches of 2,001 groups each.
        {"ManyGroupsAtEveryPosition", twoThousandGroups, std::string(100000, 'a'), true},
        // Exponential at the first position already: the same, run once or globally.
        {"ExponentialOverAShortSubject", "(?:a|a){1,30}b|", std::string(40, 'a'), true},
        {"ExponentialOverAShortSubjectFirstOnly", "(?:a|a){1,30}b|", std::string(40, 'a'), false},
        // Exponential from the second start position on: the match before it is not kept.
        {"NestedRepeats", "(a+)+b", "ab" + std::string(64, 'a') + "cab", true},
        // A scan to the end of the subject from every start position: one call, quadratic work.
        {"QuadraticScanFirstOnly", "[a-z]*\\d", std::string(100000, 'a'), false},
        {"QuadraticScan", "[a-z]*\\d", std::string(100000, 'a'), true},
    };
}

class RunawaySearch : public ::testing::TestWithParam<RunawayCase> {};

TEST_P(RunawaySearch, FailsAsAWhole)
{
    if (kSystemComponent) GTEST_SKIP() << "the search bound belongs to the PCRE2 engine; the system component has none";
    const RunawayCase& c = GetParam();
    RegExpObject re;
    // The pattern itself is accepted: over a short subject the search runs.
    ASSERT_TRUE(re.Create(Text(c.pattern), Text("a1"), {}, {}, c.global));
    EXPECT_FALSE(re.Create(Text(c.pattern), Text(c.subject), {}, {}, c.global));
    ExpectFailedSearch(re, c.pattern);
}

// Each case is shown by its name (in the name of its ctest test too).
void PrintTo(const RunawayCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(RegExpObject, RunawaySearch, ::testing::ValuesIn(RunawayCases()));

// Work that grows linearly with the subject stays within the bound, also when it is large.
TEST(RegExpObject, LinearSearchesOfLongSubjectsRun)
{
    if (kSystemComponent) GTEST_SKIP() << "the search bound belongs to the PCRE2 engine";
    RegExpObject re;
    // Backtracking as deep as a long subject: no stack is exhausted, the match is found.
    const std::string deep = std::string(200000, 'a') + "c";
    ASSERT_TRUE(re.Create(Text("(a|b)*c"), Text(deep)));
    ASSERT_EQ(re.MatchCount(), 1);
    EXPECT_EQ(re.MatchText(1).Str().size(), deep.size());
    // A match at every one of a million positions, and a scan that gives back one unit at a time.
    const std::string digits(1000000, '7');
    ASSERT_TRUE(re.Create(Text("[0-9]"), Text(digits)));
    EXPECT_EQ(re.MatchCount(), 1000000);
    ASSERT_TRUE(re.Create(Text(".*x"), Text("x" + digits)));
    ASSERT_EQ(re.MatchCount(), 1);
    EXPECT_EQ(re.MatchText(1).Str(), "x");
}

// Searches that take more work than their subject's length pays for, but that the component
// finishes: the bound of work never fails them, however short the subject.
TEST(RegExpObject, SearchesTheComponentFinishesRun)
{
    std::string fo;  // 2,100 characters on one line, no "foo" among them
    while (fo.size() < 2100) fo += "fo";
    std::string lines;  // 1,000 lines of 80 characters: 81,000 bytes
    for (int k = 0; k < 1000; ++k) lines += fo.substr(0, 80) + "\n";
    std::string words;  // backtracking through every split of the words before the "!"
    for (int k = 0; k < 7; ++k) words += "word ";
    words += "!";
    const struct {
        const char* name;
        std::string pattern, subject;
    } cases[] = {
        {"a scan to the end of the line from every position", ".*foo", fo},
        {"the same over many lines", ".*foo", lines},
        {"every split of the words", "^(\\w+\\s?)*$", words},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegExpObject re;
        ASSERT_TRUE(re.Create(Text(c.pattern), Text(c.subject)));
        EXPECT_EQ(re.MatchCount(), 0);
        EXPECT_EQ(re.Replace(Text("x")).Str(), c.subject);  // nothing to replace: the subject whole
    }
}

// A replacement that is long, but far from the memory it may take, is built whole: "$`" four times
// for each of 3,000 matches gives 4 * (0 + 1 + ... + 2,999) characters.
TEST(RegExpObject, LongReplacementIsBuilt)
{
    RegExpObject re;
    ASSERT_TRUE(re.Create(Text("."), Text(std::string(3000, 'a'))));
    ASSERT_EQ(re.MatchCount(), 3000);
    const Text replaced = re.Replace(Text("$`$`$`$`"));
    EXPECT_EQ(replaced.View().size(), 17994000u);
    EXPECT_EQ(replaced.View().find_first_not_of('a'), std::string_view::npos);
}

// Replace builds at most a bounded text: "$`" a million times over over a million matches would
// be 10^12 units.
TEST(RegExpObject, RunawayReplacementGivesTheEmptyText)
{
    if (kSystemComponent) GTEST_SKIP() << "the replacement bound belongs to the PCRE2 engine";
    RegExpObject re;
    ASSERT_TRUE(re.Create(Text("a"), Text(std::string(1000000, 'a'))));
    ASSERT_EQ(re.MatchCount(), 1000000);
    EXPECT_TRUE(re.Replace(Text("$`")).Empty());
    EXPECT_EQ(re.Replace(Text("b")).Str(), std::string(1000000, 'b'));
}

// Where PCRE2 reads the same pattern differently from the component: POSIX class syntax, a back
// reference inside its own group, and an empty iteration of a repeated group beyond its least
// number. Global searches here meet no empty match.
const SearchCase kComponentSemanticsCases[] = {
    {"[:a:] is a class of : and a", "[:a:]", "a:b", {}, {{"a", 0}, {":", 1}}},
    {"[.a.] is a class of . and a", "[.a.]", "x.a", {}, {{".", 1}, {"a", 2}}},
    {"[=a=] is a class of = and a", "[=a=]", "=ab", {}, {{"=", 0}, {"a", 1}}},
    {"[..] is a class of .", "[..]", "a.b", {}, {{".", 1}}},
    {"[^:] is all but :", "[^:]+", ":b:", {}, {{"b", 1}}},
    {"[[:digit:]] is a class and a ]", "[[:digit:]]", "1d]", {}, {{"d]", 1}}},
    {"[:a:] repeated", "[:a:]+", "b::aA", {}, {{"::aA", 1}}},
    {"a back reference inside its group is empty", "(a\\1){2}", "aaa", {}, {{"aa", 0}}},
    {"in each iteration", "(a|b\\1)+", "abab", {}, {{"abab", 0}}},
    {"inside an inner group", "(a(b\\2))", "abb", {}, {{"ab", 0}}},
    {"after its group it refers to the capture", "(a)\\1", "aa", {}, {{"aa", 0}}},
    {"a back reference to a group of an earlier iteration is empty", "(?:(a)|b\\1)+", "abab", {}, {{"abab", 0}}},
    {"also after the repetition", "(?:(a)|b)+\\1", "abab", {}, {{"abab", 0}}},
    {"one of the same iteration refers to the capture", "(?:(a)b\\1)+", "abaabax", {}, {{"abaaba", 0}}},
    {"an optional iteration is not empty",
     "(a?"
     "?)?",
     "a",
     {{}, {}, false},
     {{"a", 0}}},
    {"nor one beyond the first", "(|a)+", "a", {{}, {}, false}, {{"a", 0}}},
    {"of a group that does not capture", "(?:|a)*", "aa", {{}, {}, false}, {{"aa", 0}}},
    {"lazy", "(?:a|)*?b", "aab", {{}, {}, false}, {{"aab", 0}}},
    {"a required iteration may be empty", "(a?)+b", "b", {{}, {}, false}, {{"b", 0}}},
};

TEST(RegExpObject, FollowsTheComponentWherePcre2Differs)
{
    for (const SearchCase& c : kComponentSemanticsCases) ExpectMatches(c);
}

TEST(RegExpObject, GroupsOfARepeatedGroupComeFromItsLastIteration)
{
    const struct {
        const char* name;
        std::string pattern, subject;
        std::vector<std::string> groups;
    } cases[] = {
        {"((b)?){1,2}", "((b)?){1,2}", "b", {"b", "b"}},
        {"(a?"
         "?)?",
         "(a?"
         "?)?",
         "a",
         {"a"}},
        {"(|a)+", "(|a)+", "a", {"a"}},
        {"(a\\1){2}", "(a\\1){2}", "aaa", {"a"}},
        // Each iteration starts with the groups inside it unset: what an earlier iteration
        // captured is gone.
        {"(x)((a)|b)+", "(x)((a)|b)+", "xab", {"x", "b", ""}},
        {"(?:(a)|(b))+", "(?:(a)|(b))+", "ab", {"", "b"}},
        {"((a)|b){2}", "((a)|b){2}", "ab", {"b", ""}},
        {"(?:x(a)?)+", "(?:x(a)?)+", "xax", {""}},
        {"(?:x(?:(a)|b)*)+", "(?:x(?:(a)|b)*)+", "xaxb", {""}},
        {"(?:x(?:(a)|b)*)+ ending in a", "(?:x(?:(a)|b)*)+", "xbxba", {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegExpObject re;
        ASSERT_TRUE(re.Create(Text(c.pattern), Text(c.subject), {}, {}, false));
        ASSERT_EQ(re.MatchCount(), 1);
        ASSERT_EQ(re.SubMatchCount(), static_cast<int32_t>(c.groups.size()));
        for (std::size_t j = 0; j < c.groups.size(); ++j)
            EXPECT_EQ(re.SubMatchText(1, static_cast<int32_t>(j + 1)).Str(), c.groups[j]) << "group " << j + 1;
    }
}

// Syntax of other engines that the component rejects: PCRE2 must not take it either.
TEST(RegExpObject, RejectsSyntaxOfOtherEngines)
{
    for (const char* pattern : {"(?<n>a)", "(?i)a", "(?>a)", "(?#c)a", "(?|a)", "(*FAIL)", "a*+", "a++", "a{2}{3}",
                                "(?<=a)b", "(?P<n>a)", "^*a", "a$+", "^?", "b|$?", "^{1}a"}) {
        SCOPED_TRACE(pattern);
        RegExpObject re;
        EXPECT_FALSE(re.Create(Text(pattern), Text("aab")));
        EXPECT_EQ(re.MatchCount(), 0);
    }
}

}  // namespace
}  // namespace zv
