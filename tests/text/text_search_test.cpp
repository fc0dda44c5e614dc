// SPDX-License-Identifier: MIT
// TextFind, TextReplaceAll and TextSplit: the edge tables, double-byte subjects, and a
// comparison against a plain character-by-character model of the rules on random subjects.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "text/text.h"
#include "text_print.h"

namespace zv {
namespace {

// ---- TextFind --------------------------------------------------------------------------------

struct FindCase {
    // Subject to search; it is built into a Text, so it ends at its first zero byte.
    const char* text;
    const char* subtext;
    // 1-based byte position where the search begins; an absent value lets TextFind use its own
    // default.
    std::optional<int32_t> start;
    // Absent behaves like false in the table: only an explicit true folds A-Z onto a-z.
    std::optional<bool> ignoreCase;
    // 1-based byte position of the first match, or -1 when there is none.
    int32_t expected;
};

TEST(TextFind, Table)
{
    // Start values below 1, including INT32_MIN, search from the first byte. A start past the last
    // byte gives -1 even for an empty subtext. Candidate positions advance one character at a time
    // from the start, so the start decides where double-byte characters begin.
    const FindCase cases[] = {
        // empty subtext: 1 whatever the start, unless the searched stretch is empty
        {"abc", "", 3, std::nullopt, 1},
        {"abc", "", 0, std::nullopt, 1},
        {"abc", "", 4, std::nullopt, -1},
        {"", "", std::nullopt, std::nullopt, -1},
        {"", "a", std::nullopt, std::nullopt, -1},
        // start
        {"abc", "c", 9, std::nullopt, -1},
        {"abc", "a", 0, std::nullopt, 1},
        {"abc", "a", -7, std::nullopt, 1},
        {"abc", "a", INT32_MIN, std::nullopt, 1},
        {"abc", "a", 2, std::nullopt, -1},
        {"abcabc", "abc", 2, std::nullopt, 4},
        {"abc", "c", 3, std::nullopt, 3},
        {"abc", "abc", INT32_MAX, std::nullopt, -1},
        {"ab", "abc", std::nullopt, std::nullopt, -1},
        // ignore-case flag: only true folds, and only A-Z against a-z
        {"xABC", "abc", std::nullopt, true, 2},
        {"xabc", "ABC", std::nullopt, true, 2},
        {"xABC", "abc", std::nullopt, false, -1},
        {"xABC", "abc", std::nullopt, std::nullopt, -1},
        {"x[", "{", std::nullopt, true, -1},
        {"x@", "`", std::nullopt, true, -1},
        {"\xC1", "\xE1", std::nullopt, true, -1},
        // matches begin only at character starts
        {"\x81"
         "AB",
         "AB", std::nullopt, std::nullopt, -1},
        {"\x81"
         "AAB",
         "AB", std::nullopt, std::nullopt, 3},
        {"\xB0\xA1"
         "a",
         "\xA1"
         "a",
         std::nullopt, std::nullopt, -1},
        {"\xB0\xA1\xA1\xA1", "\xA1\xA1", std::nullopt, std::nullopt, 3},
        {"\xB0\xA1\xA1\xA1", "\xA1\xA1", 2, std::nullopt, 2},  // stepping starts at the start
        {"\xB0\xA1\xB0\xA1", "\xB0\xA1", 2, std::nullopt, -1},  // 2..3 is one character
        {"a\x81", "\x81", std::nullopt, std::nullopt, 2},  // a lone lead byte is a character
        // folding also inside double-byte characters
        {"\x81"
         "A",
         "\x81"
         "a",
         std::nullopt, true, 1},
        {"\x81"
         "A",
         "\x81"
         "a",
         std::nullopt, false, -1},
        // partial matches that overlap the real one
        {"aabaabaaab", "aaab", std::nullopt, std::nullopt, 7},
        {"abababac", "ababac", std::nullopt, std::nullopt, 3},
        {"AaAaAb", "aab", std::nullopt, true, 4},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "text=" << testing::PrintToString(Text(c.text))
                                        << " sub=" << testing::PrintToString(Text(c.subtext))
                                        << " start=" << (c.start ? *c.start : -999));
        // The optionals are passed through unchanged, so absent fields reach TextFind as absent
        // arguments.
        EXPECT_EQ(TextFind(Text(c.text), Text(c.subtext), c.start, c.ignoreCase), c.expected);
    }
}

// ---- TextReplaceAll --------------------------------------------------------------------------

struct ReplaceAllCase {
    const char* text;
    const char* subtext;
    // Absent means the matches are deleted, the same as an empty replacement.
    std::optional<Text> replacement;
    std::optional<int32_t> start;
    // Absent or negative replaces every match; 0 leaves the subject as it is; a positive value
    // stops after that many replacements.
    std::optional<int32_t> count;
    // The sense is the opposite of TextFind's flag, and so is the default: absent folds here, as
    // the "ABC-abc" rows show.
    std::optional<bool> caseSensitive;
    // Whole expected result, compared as a Text.
    const char* expected;
};

TEST(TextReplaceAll, Table)
{
    // Short alias for std::nullopt so that each row stays on one line.
    const auto none = std::nullopt;
    const ReplaceAllCase cases[] = {
        {"aaaa", "aa", Text("b"), none, none, none, "bb"},
        {"aaaa", "aa", Text("b"), none, 1, none, "baa"},
        {"aaaa", "aa", Text("b"), none, 0, none, "aaaa"},
        {"aaaa", "aa", Text("b"), none, -1, none, "bb"},
        {"aaaaa", "aa", Text("b"), none, none, none, "bba"},
        {"ABC-abc", "abc", Text(), none, none, false, "-"},
        {"ABC-abc", "abc", Text(), none, none, none, "-"},
        {"ABC-abc", "abc", Text(), none, none, true, "ABC-"},
        {"ABC-abc", "abc", none, none, none, none, "-"},  // no replacement: deleted
        // start: bytes before it are kept
        {"aaaa", "aa", Text("b"), 2, none, none, "aba"},
        {"aaaa", "aa", Text("b"), 0, none, none, "bb"},
        {"aaaa", "aa", Text("b"), -5, none, none, "bb"},
        {"aaaa", "aa", Text("b"), 5, none, none, "aaaa"},
        {"aaaa", "aa", Text("b"), INT32_MAX, none, none, "aaaa"},
        // nothing to do
        {"", "a", Text("b"), none, none, none, ""},
        {"abc", "", Text("b"), none, none, none, "abc"},
        {"abc", "x", Text("b"), none, none, none, "abc"},
        // the replacement is never searched again
        {"aa", "a", Text("aa"), none, none, none, "aaaa"},
        {"abab", "ab", Text("xab"), none, none, none, "xabxab"},
        // matches only at character starts; folding inside double-byte characters
        {"\x81"
         "AA",
         "A", Text("x"), none, none, true,
         "\x81"
         "Ax"},
        {"\x81"
         "Aa",
         "a", Text("x"), none, none, false,
         "\x81"
         "Ax"},
        {"\x81"
         "A",
         "\x81"
         "a",
         Text("X"), none, none, false, "X"},
        {"\x81"
         "A",
         "\x81"
         "a",
         Text("X"), none, none, true,
         "\x81"
         "A"},
        {"\xB0\xA1\xB0\xA1", "\xA1\xB0", Text("!"), none, none, none, "\xB0\xA1\xB0\xA1"},
        {"\xB0\xA1\xB0\xA1", "\xA1\xB0", Text("!"), 2, none, none, "\xB0!\xA1"},
        // a lone lead byte that the scan reaches without a match is dropped...
        {"a\x81", "a", Text("b"), none, none, none, "b"},
        {"x\x81", "a", Text("b"), none, none, none, "x"},
        {"\x81", "a", Text("b"), none, none, none, ""},
        // ...but kept when it matches, when the scan stopped on the count, or when a longer
        // subtext leaves it to the copied rest
        {"a\x81", "\x81", Text("b"), none, none, none, "ab"},
        {"a\x81", "a", Text("b"), none, 1, none, "b\x81"},
        {"ab\x81", "ab", Text("c"), none, none, none, "c\x81"},
        {"\xB0\xA1\x81", "a", Text("b"), none, none, none, "\xB0\xA1"},
        {"\xB0\xA1\xA1", "a", Text("b"), none, none, none, "\xB0\xA1"},
        {"a\xB0\xA1", "a", Text("b"), none, none, none, "b\xB0\xA1"},  // last byte is a trail
        {"\xA1\xB0\xA1", "a", Text("b"), none, none, none, "\xA1\xB0"},  // A1 B0, then A1 alone
        {"\xA1\xB0\xA1", "a", Text("b"), 2, none, none, "\xA1\xB0\xA1"},  // from 2: B0 A1 one char
        {"\xA1\xB0\xA1", "a", Text("b"), 3, none, none, "\xA1\xB0"},  // from 3: A1 alone
    };
    for (const ReplaceAllCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "text=" << testing::PrintToString(Text(c.text))
                                        << " sub=" << testing::PrintToString(Text(c.subtext)));
        // Every optional is forwarded as it stands, so absent fields go to TextReplaceAll as
        // absent arguments.
        EXPECT_EQ(TextReplaceAll(Text(c.text), Text(c.subtext), c.replacement, c.start, c.count, c.caseSensitive),
                  Text(c.expected));
    }
}

// ---- TextSplit -------------------------------------------------------------------------------

struct SplitCase {
    const char* text;
    // Absent splits on a comma, as the rows without a separator show. An empty separator returns
    // the whole subject as one piece.
    std::optional<Text> separator;
    // Absent is unlimited. Zero or any negative value gives no pieces; a positive value stops
    // after that many pieces and drops the rest of the subject.
    std::optional<int32_t> limit;
    // A trailing separator adds no empty last piece ("a=b=" gives two), but a subject of only
    // separators still yields the empty pieces in front of each one.
    std::vector<std::string> expected;
};

// Copies items 1..Count of the 1-based TextArray into strings so gtest can compare them with a
// vector literal and print them.
std::vector<std::string> Pieces(const TextArray& a)
{
    std::vector<std::string> out;
    for (int32_t i = 1; i <= a.Count(); ++i) out.emplace_back(a.Item(i).View());
    return out;
}

TEST(TextSplit, Table)
{
    const auto none = std::nullopt;
    const SplitCase cases[] = {
        {"", none, none, {}},
        {"", Text(""), none, {}},
        {"abc", Text(""), none, {"abc"}},
        {"abc", Text(""), 0, {}},
        {"a=b=", Text("="), none, {"a", "b"}},
        {"=a", Text("="), none, {"", "a"}},
        {"a==b", Text("="), none, {"a", "", "b"}},
        {"abc", none, none, {"abc"}},
        {"a,b,c", none, none, {"a", "b", "c"}},
        {",", none, none, {""}},
        {",,", none, none, {"", ""}},
        {"a,,", none, none, {"a", ""}},
        // limit
        {"a,b,c", none, 2, {"a", "b"}},
        {"a,b", none, 2, {"a", "b"}},
        {"a,b,c,d", none, 3, {"a", "b", "c"}},
        {"a,b,c", none, 1, {"a"}},
        {"abc", none, 1, {"abc"}},
        {"a,b,c", none, 0, {}},
        {"a,b,c", none, -3, {}},
        {"a,b,c", none, INT32_MAX, {"a", "b", "c"}},
        // longer separators do not overlap; comparison is exact
        {"a::b:::c", Text("::"), none, {"a", "b", ":c"}},
        {"aXbxc", Text("x"), none, {"aXb", "c"}},
        // a separator byte inside a double-byte character does not split
        {"\x81,b,c", none, none, {"\x81,b", "c"}},
        {"\xB0\xA1,\xB0\xA2", none, none, {"\xB0\xA1", "\xB0\xA2"}},
        {"\xA1\xA1\xA1\xA1", Text("\xA1\xA1"), none, {"", ""}},
        {"\xB0\xA1\xA1\xA1", Text("\xA1\xA1"), none, {"\xB0\xA1"}},
        {"x\x81", Text("\x81"), none, {"x"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "text=" << testing::PrintToString(Text(c.text))
                                        << " limit=" << (c.limit ? *c.limit : -999));
        EXPECT_EQ(Pieces(TextSplit(Text(c.text), c.separator, c.limit)), c.expected);
    }
}

TEST(TextSplit, ReadingOutsideTheArrayGivesTheEmptyText)
{
    // A comma is the default separator, so "x,y" gives two items.
    const TextArray a = TextSplit(Text("x,y"));
    ASSERT_EQ(a.Count(), 2);
    // Indices outside 1..Count, whether 0, negative or past the end, return the empty Text instead
    // of failing.
    EXPECT_EQ(a.Item(0), Text());
    EXPECT_EQ(a.Item(3), Text());
    EXPECT_EQ(a.Item(-1), Text());
    EXPECT_EQ(a.Item(2), Text("y"));
    EXPECT_EQ(TextArray().Count(), 0);
}

// ---- The rules, followed literally, against the implementation -------------------------------

std::size_t CharLen(const std::string& s, std::size_t p)
{
    // A byte of 0x80 or above with a byte after it starts a two-byte character; at the last
    // position it is a lone one-byte character. For "a\x81", p=1 gives 1 because p+1 equals the
    // size.
    return (static_cast<unsigned char>(s[p]) >= 0x80 && p + 1 < s.size()) ? 2 : 1;
}

// The caller must keep p + sub.size() within s. Folding works byte by byte, trail bytes included,
// which is why "\x81A" matches "\x81a" when folding.
bool BytesMatch(const std::string& s, std::size_t p, const std::string& sub, bool fold)
{
    for (std::size_t i = 0; i < sub.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(s[p + i]);
        unsigned char b = static_cast<unsigned char>(sub[i]);
        if (fold) {
            if (a >= 'A' && a <= 'Z') a += 0x20;
            if (b >= 'A' && b <= 'Z') b += 0x20;
        }
        if (a != b) return false;
    }
    return true;
}

// Model of TextFind. The start is clamped to 1 before the range check. For "abc", "" and start 4,
// from is 4, which is past L=3, so the result is -1; with start 3 an empty subtext returns 1, not
// 3.
int32_t ModelFind(const std::string& s, const std::string& sub, int32_t start, bool fold)
{
    const std::size_t L = s.size();
    const std::size_t m = sub.size();
    // std::max works on int32_t before the cast, so INT32_MIN becomes 1 and no negative value is
    // converted to size_t.
    const std::size_t from = static_cast<std::size_t>(std::max(start, 1));
    if (from > L) return -1;
    if (m == 0) return 1;
    // Stepping by CharLen from the start: "\xB0\xA1\xA1\xA1" searched from 1 tries bytes 1 and 3
    // and finds "\xA1\xA1" at 3, while from 2 it finds it at 2.
    for (std::size_t p = from - 1; p + m <= L; p += CharLen(s, p))
        if (BytesMatch(s, p, sub, fold)) return static_cast<int32_t>(p + 1);
    return -1;
}

// Model of TextReplaceAll. A negative count never reaches zero because it is decremented only
// while positive, so every match is replaced.
std::string ModelReplaceAll(const std::string& s, const std::string& sub, const std::string& rep, int32_t start,
                            int32_t count, bool caseSensitive)
{
    const std::size_t L = s.size();
    const std::size_t m = sub.size();
    const std::size_t from = static_cast<std::size_t>(std::max(start, 1));
    // An empty subject, an empty subtext, a start past the end or a zero count all return the
    // subject unchanged.
    if (L == 0 || m == 0 || from > L || count == 0) return s;
    // Bytes before the start are copied as they are and are never searched.
    std::string out = s.substr(0, from - 1);
    std::size_t p = from - 1;
    while (p + m <= L && count != 0) {
        if (BytesMatch(s, p, sub, !caseSensitive)) {
            // The scan resumes after the match, so the replacement text is never searched again:
            // "aa" with a → aa gives "aaaa".
            out += rep;
            p += m;
            if (count > 0) --count;
        } else {
            const std::size_t len = CharLen(s, p);
            // A lone high byte in the last position that the scan reaches without a match is
            // dropped: "x\x81" searched for "a" gives "x".
            if (!(len == 1 && p + 1 == L && static_cast<unsigned char>(s[p]) >= 0x80)) out += s.substr(p, len);
            p += len;
        }
    }
    // Copies whatever the loop did not reach: the tail too short for the subtext, or everything
    // after the count ran out. A lone lead byte is kept here, as in "ab\x81" with "ab" giving
    // "c\x81".
    if (p < L) out += s.substr(p);
    return out;
}

// Model of TextSplit with an exact comparison. A negative limit means unlimited here, unlike
// TextSplit itself.
std::vector<std::string> ModelSplit(const std::string& s, const std::string& sep, int32_t limit)
{
    std::vector<std::string> out;
    if (s.empty() || limit == 0) return out;
    if (sep.empty()) return {s};
    std::size_t p = 0;
    std::size_t piece = 0;
    while (p + sep.size() <= s.size()) {
        if (BytesMatch(s, p, sep, false)) {
            out.push_back(s.substr(piece, p - piece));
            p += sep.size();
            piece = p;
            // Returns as soon as the limit is used up, without the remainder: "a,b,c" with limit 2
            // pushes "a", then "b", then stops.
            if (limit > 0 && --limit == 0) return out;
        } else {
            // Stepping by characters means a separator byte that is a trail byte cannot split: in
            // "\x81,b,c" the first comma belongs to the character "\x81,".
            p += CharLen(s, p);
        }
    }
    // Only a non-empty remainder becomes a piece, which is why a trailing separator adds no empty
    // last piece.
    if (piece < s.size()) out.push_back(s.substr(piece));
    return out;
}

TEST(TextSearch, AgreesWithTheCharacterByCharacterRulesOnRandomSubjects)
{
    // Few distinct bytes, so that matches, near-matches, lead bytes and trail bytes that equal
    // subtext bytes are all common.
    const char alphabet[] = {'a', 'A', 'b', ',', '\x81', '\xA1', '\xB0'};
    // A fixed seed, so the inputs of a failing round are the same on every run.
    std::mt19937 rng(12345);
    auto randomText = [&](std::size_t maxLen) {
        // Length is uniform over 0..maxLen, so empty strings are drawn as well.
        std::string s(rng() % (maxLen + 1), 'a');
        for (char& c : s) c = alphabet[rng() % sizeof alphabet];
        return s;
    };
    for (int round = 0; round < 20000; ++round) {
        const std::string s = randomText(14);
        const std::string sub = randomText(4);
        const std::string rep = randomText(2);
        // Start ranges over -2..15, covering the clamp below 1 and positions past the 14-byte
        // maximum subject.
        const int32_t start = static_cast<int32_t>(rng() % 18) - 2;
        // Count ranges over -1..3; -1 is the unlimited case in both models.
        const int32_t count = static_cast<int32_t>(rng() % 5) - 1;
        // The same flag folds for TextFind but means case-sensitive for TextReplaceAll; each model
        // reads it in the matching sense.
        const bool flag = rng() % 2 == 0;
        SCOPED_TRACE(testing::Message() << "round " << round << " text=" << testing::PrintToString(Text(s))
                                        << " sub=" << testing::PrintToString(Text(sub)) << " start=" << start
                                        << " count=" << count << " flag=" << flag);
        // ASSERT stops at the first disagreement, so the trace names a single round.
        ASSERT_EQ(TextFind(Text(s), Text(sub), start, flag), ModelFind(s, sub, start, flag));
        ASSERT_EQ(TextReplaceAll(Text(s), Text(sub), Text(rep), start, count, flag).Str(),
                  ModelReplaceAll(s, sub, rep, start, count, flag));
        // TextSplit treats an explicit negative limit as no pieces, while the model treats it as
        // unlimited, so a negative count is passed as an absent limit.
        const std::optional<int32_t> limit = count < 0 ? std::nullopt : std::optional<int32_t>(count);
        ASSERT_EQ(Pieces(TextSplit(Text(s), Text(sub), limit)), ModelSplit(s, sub, count));
    }
}

TEST(TextSearch, LongSubjectsWithRepetitiveSubtexts)
{
    // Near-misses everywhere: "aaaa...ab" in a run of a's, found only at the very end.
    const std::string run(100000, 'a');
    // 500 a's then b; in a run of a's every position is a near miss that fails only at the final
    // byte.
    const std::string sub = std::string(500, 'a') + "b";
    // The match starts 500 bytes before the appended b: 100000 - 500 + 1 = 99501.
    EXPECT_EQ(TextFind(Text(run + "b"), Text(sub)), static_cast<int32_t>(run.size() - 500 + 1));
    EXPECT_EQ(TextFind(Text(run), Text(sub)), -1);
    // Folding lets the subtext's b match the appended B.
    EXPECT_EQ(TextFind(Text(run + "B"), Text(sub), std::nullopt, true), static_cast<int32_t>(run.size() - 500 + 1));
    // Every other candidate is a trail byte: A1 A1 A1 ... stepping by two from the start.
    const std::string even(100000, '\xA1');
    // Stepping two bytes at a time from byte 1 reaches only odd positions, and the A1 just before
    // the x is at the even position 100000, so nothing is found.
    EXPECT_EQ(TextFind(Text(even + "x"), Text("\xA1x")), -1);
    // From 2 the candidates fall on even positions, so the match at 100000 is found.
    EXPECT_EQ(TextFind(Text(even + "x"), Text("\xA1x"), 2), 100000);
    const std::string dbcs(100001, '\xA1');
    // Pairs from the start are replaced 50000 times. The last A1 is never scanned because two
    // bytes no longer fit, so it is copied as part of the rest.
    const Text replaced = TextReplaceAll(Text(dbcs), Text("\xA1\xA1"), Text("-"));
    EXPECT_EQ(replaced.Str(), std::string(50000, '-') + "\xA1");
}

}  // namespace
}  // namespace zv
