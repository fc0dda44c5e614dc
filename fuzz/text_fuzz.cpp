// SPDX-License-Identifier: MIT
// The text operations against plain character-by-character models of their rules, and the
// properties that hold between them: found positions hold the searched bytes, split and join
// give the text back, trimming is idempotent, comparisons are antisymmetric, numbers survive
// ToText and back, and no result ever holds a zero byte.
//
// The models step through the text one character at a time, as the rules are stated (a byte of
// 0x80 or above takes the next byte with it); the operations themselves search in linear time
// with an automaton and decide character starts backwards, so the two meet only in the results.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "text/codepage.h"
#include "text/text.h"

namespace {

using zv::Text;
using zvfuzz::CharLen;
using zvfuzz::Maybe;
using zvfuzz::TakeNumber;
using zvfuzz::WellFormed;

using Byte = unsigned char;

// ASCII-only case folding: only 'A' to 'Z' become lowercase, so 'Q' (0x51) gives 0x71, while every
// byte of 0x80 or above, lead or trail, passes unchanged.
Byte Fold(Byte c) { return (c >= 'A' && c <= 'Z') ? static_cast<Byte>(c + 0x20) : c; }

// Byte-for-byte comparison of sub against t at byte p. Callers keep p at most t.size(), so the
// subtraction below cannot wrap.
bool SameAt(std::string_view t, std::size_t p, std::string_view sub, bool fold)
{
    // The size test comes first so the loop never reads past the end of t.
    if (t.size() - p < sub.size()) return false;
    for (std::size_t k = 0; k < sub.size(); ++k) {
        Byte a = static_cast<Byte>(t[p + k]);
        Byte b = static_cast<Byte>(sub[k]);
        if (fold ? Fold(a) != Fold(b) : a != b) return false;
    }
    return true;
}

// Returns the 1-based byte position of the first match, or -1. It steps a whole character at a
// time, so a match can only begin at a character start. In "\xB0AB", searching "AB" jumps from 0
// to 2 (0xB0 takes 'A') and gives -1, though the bytes "AB" occur.
int32_t ModelFind(std::string_view t, std::string_view sub, std::optional<int32_t> start, bool fold)
{
    // An absent start, or one below 1, means 1.
    const int64_t s = start ? std::max<int64_t>(*start, 1) : 1;
    const int64_t len = static_cast<int64_t>(t.size());
    // An empty subtext is found at 1 whenever the start is inside the text, even for a later
    // start; an empty text gives -1.
    if (sub.empty()) return s <= len ? 1 : -1;
    if (s > len) return -1;
    for (std::size_t p = static_cast<std::size_t>(s - 1); p < t.size() && t.size() - p >= sub.size();
         p += CharLen(t, p))
        if (SameAt(t, p, sub, fold)) return static_cast<int32_t>(p + 1);
    return -1;
}

// Bytes before the start are copied untouched. Each match is replaced and skipped whole; any other
// character is copied. With a one-byte subtext the scan reaches a lone lead byte at the end and
// drops it, so "a\xC1" with "b" gives "a". With a longer subtext the loop stops earlier and the
// tail, lead byte included, is copied.
std::string ModelReplaceAll(std::string_view t, std::string_view sub, std::string_view rep,
                            std::optional<int32_t> start, std::optional<int32_t> count, bool caseSensitive)
{
    const int64_t s = start ? std::max<int64_t>(*start, 1) : 1;
    // -1 stands for no limit; a negative count is treated the same as an absent one.
    int64_t left = (count && *count >= 0) ? *count : -1;
    // An empty text, an empty subtext, a start past the end or a count of 0 all give the text back
    // unchanged.
    if (t.empty() || sub.empty() || s > static_cast<int64_t>(t.size()) || left == 0) return std::string(t);
    std::string out(t.substr(0, static_cast<std::size_t>(s - 1)));
    std::size_t p = static_cast<std::size_t>(s - 1);
    while (t.size() - p >= sub.size()) {
        if (SameAt(t, p, sub, !caseSensitive)) {
            out += rep;
            p += sub.size();
            // Only a limited count reaches 0 here; the rest of the text is then copied after the
            // loop.
            if (left > 0 && --left == 0) break;
        } else {
            const std::size_t n = CharLen(t, p);
            const bool loneLead = n == 1 && static_cast<Byte>(t[p]) >= 0x80;  // only at the end
            if (!loneLead) out += t.substr(p, n);
            p += n;
        }
    }
    if (p < t.size()) out += t.substr(p);
    return out;
}

// Splits at case-sensitive separators that begin at character starts. A limit of 0 or less gives
// no pieces, and reaching the limit drops the rest of the text. A leading separator gives an empty
// first piece, but a final one adds no empty piece: "a,,b," gives "a", "", "b", and with limit 2
// it gives "a", "".
std::vector<std::string> ModelSplit(std::string_view t, std::string_view sep, std::optional<int32_t> limit)
{
    std::vector<std::string> pieces;
    int64_t left = limit ? std::max<int32_t>(*limit, 0) : -1;
    if (t.empty() || left == 0) return pieces;
    // An empty separator leaves the whole text as one piece.
    if (sep.empty()) return {std::string(t)};
    std::size_t start = 0;
    std::size_t p = 0;
    while (t.size() - p >= sep.size()) {
        if (t.compare(p, sep.size(), sep) == 0) {
            pieces.emplace_back(t.substr(start, p - start));
            p += sep.size();
            start = p;
            if (left > 0 && --left == 0) return pieces;
        } else {
            p += CharLen(t, p);
        }
    }
    if (start < t.size()) pieces.emplace_back(t.substr(start));
    return pieces;
}

// One character: its byte offset and its byte length, 1 or 2.
struct Char {
    std::size_t at;
    std::size_t len;
};

// The characters of a text, without a lone lead byte at its end.
std::vector<Char> CharsWithoutLoneLead(std::string_view t)
{
    std::vector<Char> chars;
    for (std::size_t i = 0; i < t.size(); i += CharLen(t, i)) chars.push_back({i, CharLen(t, i)});
    // Only the last character can be one byte of 0x80 or above, since any earlier such byte takes
    // the next one with it.
    if (!chars.empty() && chars.back().len == 1 && static_cast<Byte>(t[chars.back().at]) >= 0x80) chars.pop_back();
    return chars;
}

// A space is the ASCII ' ' or the two-byte pair 0xA1 0xA1; a tab or newline is not one here.
bool IsSpace(std::string_view t, const Char& c)
{
    return c.len == 1 ? t[c.at] == ' ' : (static_cast<Byte>(t[c.at]) == 0xA1 && static_cast<Byte>(t[c.at + 1]) == 0xA1);
}

// Strips space characters from both ends, and the lone lead byte is always lost. "  \xA1\xA1ab "
// gives "ab", and "ab\xC1" also gives "ab".
std::string ModelTrim(std::string_view t)
{
    const std::vector<Char> chars = CharsWithoutLoneLead(t);
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && IsSpace(t, chars[first])) ++first;
    while (last > first && IsSpace(t, chars[last - 1])) --last;
    if (first == last) return std::string();
    // One byte slice from the first kept character to the end of the last.
    return std::string(t.substr(chars[first].at, chars[last - 1].at + chars[last - 1].len - chars[first].at));
}

// Drops every space character wherever it stands, and the lone lead byte.
std::string ModelRemoveSpaces(std::string_view t)
{
    std::string out;
    for (const Char& c : CharsWithoutLoneLead(t))
        if (!IsSpace(t, c)) out += t.substr(c.at, c.len);
    return out;
}

// Changes only single-byte ASCII letters, in place, so the length stays the same. A trail byte in
// the letter range is left alone: in "\xB0a" the 'a' belongs to the pair.
std::string ModelCase(std::string_view t, bool upper)
{
    std::string out(t);
    for (std::size_t i = 0; i < t.size(); i += CharLen(t, i)) {
        const Byte c = static_cast<Byte>(t[i]);
        if (CharLen(t, i) == 1) {
            if (upper && c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 0x20);
            if (!upper && c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 0x20);
        }
    }
    return out;
}

// Compares character by character. A pair's value is lead*256+trail, at least 0x8000, so it sorts
// above any single byte: "a" against "\xB0\xA1" compares 0x61 with 0xB0A1 and gives -1. A text
// that has run out counts as 0, so a proper prefix sorts first.
int32_t ModelCompare(std::string_view a, std::string_view b, bool caseSensitive)
{
    std::size_t i = 0;
    std::size_t j = 0;
    for (;;) {
        if (i >= a.size() && j >= b.size()) return 0;
        uint32_t ca = 0;
        uint32_t cb = 0;
        bool da = false;
        bool db = false;
        if (i < a.size()) {
            da = CharLen(a, i) == 2;
            ca = da ? static_cast<Byte>(a[i]) * 256u + static_cast<Byte>(a[i + 1]) : static_cast<Byte>(a[i]);
            i += CharLen(a, i);
        }
        if (j < b.size()) {
            db = CharLen(b, j) == 2;
            cb = db ? static_cast<Byte>(b[j]) * 256u + static_cast<Byte>(b[j + 1]) : static_cast<Byte>(b[j]);
            j += CharLen(b, j);
        }
        if (!caseSensitive) {
            // Ignoring case lowercases single ASCII bytes but passes pairs through
            // UpperCaseDoubleByte.
            ca = da ? zv::nls::UpperCaseDoubleByte(static_cast<uint16_t>(ca)) : Fold(static_cast<Byte>(ca));
            cb = db ? zv::nls::UpperCaseDoubleByte(static_cast<uint16_t>(cb)) : Fold(static_cast<Byte>(cb));
        }
        // Only -1, 0 or 1 are returned.
        if (ca != cb) return ca < cb ? -1 : 1;
    }
}

// The full-width mapping of the number readers, then the leading integer, wrapping in 32 bits.
int32_t ModelToInt(std::string_view t)
{
    std::string mapped;
    for (std::size_t i = 0; i < t.size(); i += CharLen(t, i)) {
        const Byte lead = static_cast<Byte>(t[i]);
        if (CharLen(t, i) == 1) {
            mapped.push_back(static_cast<char>(lead));
            continue;
        }
        const Byte trail = static_cast<Byte>(t[i + 1]);
        if (lead == 0xA3 && trail >= 0xA1 && trail <= 0xFE)
            mapped.push_back(static_cast<char>(trail - 0x80));
        else if (lead == 0xA1 && trail == 0xA1)
            mapped.push_back(' ');
        else if (lead == 0xA1 && trail == 0xAB)
            mapped.push_back('~');
        else if (lead == 0xA1 && (trail == 0xEE || trail == 0xEF))
            mapped.push_back('*');
        else
            mapped.push_back('\x80');  // some character that is neither space, sign nor digit
    }
    std::size_t i = 0;
    while (i < mapped.size() && (mapped[i] == ' ' || (mapped[i] >= 0x09 && mapped[i] <= 0x0D))) ++i;
    bool negative = false;
    if (i < mapped.size() && (mapped[i] == '+' || mapped[i] == '-')) negative = mapped[i++] == '-';
    // Digits accumulate in unsigned 32 bits, so "4294967297" wraps to 1. A text with no leading
    // digits gives 0.
    uint32_t v = 0;
    while (i < mapped.size() && mapped[i] >= '0' && mapped[i] <= '9')
        v = v * 10u + static_cast<uint32_t>(mapped[i++] - '0');
    // Negating in unsigned arithmetic wraps rather than overflowing, so "-5" gives 0u-5, which
    // becomes -5.
    return static_cast<int32_t>(negative ? 0u - v : v);
}

// Puts sep between items, never after the last; CheckSplit uses it to rebuild the start of the
// text.
std::string Join(const std::vector<Text>& items, std::string_view sep)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i].View();
    }
    return out;
}

// TextLength counts bytes, not characters. Left and right take byte counts: 0 or less gives empty,
// and more than the length gives the whole text.
void CheckPieces(const Text& a)
{
    const std::string_view t = a.View();
    const int32_t len = zv::TextLength(a);
    ZV_CHECK_EQ(static_cast<std::size_t>(len), t.size());
    // The counts around 0 and the length probe both clamps.
    for (int32_t n : {-1, 0, 1, len - 1, len, len + 1}) {
        const std::size_t k = n <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), t.size());
        ZV_CHECK_EQ(zv::TextLeft(a, n).View(), t.substr(0, k));
        ZV_CHECK_EQ(zv::TextRight(a, n).View(), t.substr(t.size() - k));
    }
}

// start is 1-based. Outside 1..length, or with n of 0 or less, the result is empty; otherwise n is
// clamped to the bytes left, so "hello" from 4 for 10 gives "lo".
void CheckMid(const Text& a, int32_t start, int32_t n)
{
    const std::string_view t = a.View();
    const Text mid = zv::TextMid(a, start, n);
    ZV_CHECK(WellFormed(mid));
    if (start < 1 || static_cast<int64_t>(start) > static_cast<int64_t>(t.size()) || n <= 0)
        ZV_CHECK(mid.Empty());
    else
        ZV_CHECK_EQ(mid.View(), t.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(n)));
}

// Checks properties that do not depend on the model first: the position is in range, not before
// the start, and holds the subtext there, folded when ignoring case. An absent ignoreCase searches
// case-sensitively.
void CheckFind(const Text& a, const Text& b, std::optional<int32_t> start, std::optional<bool> ignoreCase)
{
    const std::string_view t = a.View();
    const std::string_view sub = b.View();
    const int32_t found = zv::TextFind(a, b, start, ignoreCase);
    const bool fold = ignoreCase.value_or(false);
    if (found != -1) {
        const int64_t s = start ? std::max<int64_t>(*start, 1) : 1;
        ZV_CHECK(found >= 1 && static_cast<std::size_t>(found) + sub.size() <= t.size() + 1);
        // For an empty subtext the model answers 1 whatever the start, so only the range check
        // applies.
        if (!sub.empty()) {
            ZV_CHECK(found >= s);
            ZV_CHECK(SameAt(t, static_cast<std::size_t>(found - 1), sub, fold));
        }
    }
    ZV_CHECK_EQ(found, ModelFind(t, sub, start, fold));
}

// For TextReplaceAt, the position is clamped to 1..length+1 and the deletion to the bytes left
// from there; an absent replacement inserts nothing. "abcdef" at 5, deleting 20 with "X": p=5,
// d=min(20,2)=2, giving "abcdX". A position of -3 becomes 1.
void CheckReplace(const Text& a, const Text& b, const Text& c, FuzzedDataProvider& in)
{
    const std::string_view t = a.View();
    // TextReplaceAt.
    const int32_t at = TakeNumber(in, static_cast<int32_t>(t.size()) + 3);
    const int32_t del = TakeNumber(in, 20);
    const std::optional<Text> rep = Maybe(in, c);
    const Text r = zv::TextReplaceAt(a, at, del, rep);
    ZV_CHECK(WellFormed(r));
    const int64_t len = static_cast<int64_t>(t.size());
    const int64_t p = std::min<int64_t>(std::max<int64_t>(at, 1), len + 1);
    const int64_t d = std::min<int64_t>(std::max<int64_t>(del, 0), len - p + 1);
    std::string expected(t.substr(0, static_cast<std::size_t>(p - 1)));
    if (rep) expected += rep->View();
    expected += t.substr(static_cast<std::size_t>(p - 1 + d));
    ZV_CHECK_EQ(r.View(), expected);

    // TextReplaceAll.
    const std::optional<int32_t> start = Maybe(in, TakeNumber(in, static_cast<int32_t>(t.size()) + 2));
    const std::optional<int32_t> count = Maybe(in, TakeNumber(in, 5));
    const std::optional<bool> caseSensitive = Maybe(in, in.ConsumeBool());
    const std::optional<Text> replacement = Maybe(in, c);
    // An absent caseSensitive compares against the model's case-insensitive run, and an absent
    // replacement as empty.
    const Text all = zv::TextReplaceAll(a, b, replacement, start, count, caseSensitive);
    ZV_CHECK(WellFormed(all));
    ZV_CHECK_EQ(all.View(),
                ModelReplaceAll(t, b.View(), replacement ? replacement->View() : std::string_view(), start, count,
                                caseSensitive.value_or(false)));
    // Replacing every exact match by itself gives the text back, but for a lone lead byte at
    // the end, which a scan with a one-byte subtext steps onto and drops.
    const Text same = zv::TextReplaceAll(a, b, b, std::nullopt, std::nullopt, true);
    // Allowed only when the subtext is one byte and exactly the last byte, of 0x80 or above, is
    // gone.
    const bool droppedLoneLead = b.View().size() == 1 && same.View() == t.substr(0, t.size() - 1) && !t.empty() &&
        static_cast<Byte>(t.back()) >= 0x80;
    ZV_CHECK(same.View() == t || droppedLoneLead);
}

// With defaultSeparator no separator is passed and the model uses ",".
void CheckSplit(const Text& a, const Text& b, std::optional<int32_t> limit, bool defaultSeparator)
{
    const std::string_view t = a.View();
    const std::optional<Text> sep = defaultSeparator ? std::nullopt : std::optional<Text>(b);
    const std::string_view s = sep ? sep->View() : std::string_view(",");
    const zv::TextArray pieces = zv::TextSplit(a, sep, limit);
    std::vector<std::string> got;
    for (int32_t i = 1; i <= pieces.Count(); ++i) {
        ZV_CHECK(WellFormed(pieces.Item(i)));
        got.emplace_back(pieces.Item(i).View());
    }
    // Indexes 0 and Count()+1 lie outside the array and must give empty texts.
    ZV_CHECK(pieces.Item(0).Empty() && pieces.Item(pieces.Count() + 1).Empty());
    const std::vector<std::string> expected = ModelSplit(t, s, limit);
    ZV_CHECK_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ZV_CHECK_EQ(got[i], expected[i]);

    // An empty text or a limit of 0 or less gives no pieces, so the join check below cannot apply.
    if (t.empty() || (limit && *limit <= 0)) {
        ZV_CHECK_EQ(pieces.Count(), 0);
        return;
    }
    // The pieces joined by the separator are the start of the text; what follows is nothing or
    // a separator. Without a limit that separator ends the text: an empty rest after the last
    // separator is no piece. With one, the rest after it is what the limit discarded.
    const std::string joined = Join(pieces.Items(), s);
    ZV_CHECK(t.substr(0, joined.size()) == joined);
    const std::string_view after = t.substr(joined.size());
    ZV_CHECK(after.empty() || after.substr(0, s.size()) == s);
    if (!limit) {
        ZV_CHECK(after.empty() || after == s);
    } else {
        ZV_CHECK(pieces.Count() <= *limit);
        // "a,b,c" with limit 2 gives "a" and "b"; the rest ",c" is more than a separator, so the
        // limit must have been reached.
        if (!after.empty() && after != s) ZV_CHECK_EQ(pieces.Count(), *limit);
    }
}

// Trimming and removing are each checked against their model and for idempotence. After removal,
// neither kind of space is found.
void CheckSpaces(const Text& a)
{
    const std::string_view t = a.View();
    const Text trimmed = zv::TextTrim(a);
    ZV_CHECK_EQ(trimmed.View(), ModelTrim(t));
    ZV_CHECK_EQ(zv::TextTrim(trimmed), trimmed);
    const Text removed = zv::TextRemoveSpaces(a);
    ZV_CHECK_EQ(removed.View(), ModelRemoveSpaces(t));
    ZV_CHECK_EQ(zv::TextRemoveSpaces(removed), removed);
    ZV_CHECK(zv::TextFind(removed, " ") == -1 && zv::TextFind(removed, "\xA1\xA1") == -1);
}

// Upper and lower are checked against the model. Comparison is checked for range, antisymmetry,
// agreement with the model and reflexivity, both with and without case.
void CheckCase(const Text& a, const Text& b)
{
    const Text upper = zv::TextUpper(a);
    const Text lower = zv::TextLower(a);
    ZV_CHECK_EQ(upper.View(), ModelCase(a.View(), true));
    ZV_CHECK_EQ(lower.View(), ModelCase(a.View(), false));

    for (bool cs : {false, true}) {
        const int32_t ab = zv::TextCompare(a, b, cs);
        ZV_CHECK(ab >= -1 && ab <= 1);
        ZV_CHECK_EQ(ab, -zv::TextCompare(b, a, cs));
        ZV_CHECK_EQ(ab, ModelCompare(a.View(), b.View(), cs));
        ZV_CHECK_EQ(zv::TextCompare(a, a, cs), 0);
    }
    ZV_CHECK_EQ(zv::TextCompare(a, b, true) == 0, a == b);
    // Pairs are untouched by both case changes, so the two forms differ only in ASCII letters and
    // must compare equal when case is ignored.
    ZV_CHECK_EQ(zv::TextCompare(upper, lower, false), 0);
    // Case-insensitive search finds the text in its other case at the start.
    if (!a.Empty()) ZV_CHECK_EQ(zv::TextFind(upper, lower, 1, true), 1);
}

// Checks the reader against the model, then checks that a random int32 survives ToText, TextToInt,
// TextToNumber and NumberToInt. Every int32 is exact in a double, so the double comparison is
// exact.
void CheckNumbers(const Text& a, FuzzedDataProvider& in)
{
    const int32_t n = zv::TextToInt(a);
    ZV_CHECK_EQ(n, ModelToInt(a.View()));
    // Even a wrapped value reads back: "4294967297" gives 1, shown as "1".
    ZV_CHECK_EQ(zv::TextToInt(zv::ToText(n)), n);
    const double d = zv::TextToNumber(a);
    ZV_CHECK(!std::isnan(d));

    const int32_t v = in.ConsumeIntegral<int32_t>();
    const Text shown = zv::ToText(v);
    ZV_CHECK_EQ(shown.Str(), std::to_string(v));
    ZV_CHECK_EQ(zv::TextToInt(shown), v);
    ZV_CHECK_EQ(zv::TextToNumber(shown), static_cast<double>(v));
    ZV_CHECK_EQ(zv::NumberToInt(zv::TextToNumber(shown)), v);
    // Reading stops at the first character that is no digit.
    ZV_CHECK_EQ(zv::TextToInt(zv::TextConcat(shown, "x", a)), v);

    const int32_t code = TakeNumber(in, 300);
    const Text ch = zv::CharFromCode(code);
    // Codes 1 to 255 give one byte; 0, negative codes and codes above 255 give an empty text.
    ZV_CHECK_EQ(zv::TextLength(ch), (code >= 1 && code <= 255) ? 1 : 0);
    const int32_t blanks = in.ConsumeIntegralInRange<int32_t>(-5, 300);
    const Text blank = zv::BlankText(blanks);
    // A negative count gives an empty text, as 0 does.
    ZV_CHECK_EQ(blank.Str(), std::string(static_cast<std::size_t>(std::max(blanks, 0)), ' '));
}

}  // namespace

// a takes up to 512 bytes; b and c, up to 12 each, serve as subtext, separator and replacement.
// Every check draws from the same provider, so each draw depends on what the earlier checks
// consumed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string rawA = in.ConsumeRandomLengthString(512);
    const std::string rawB = in.ConsumeRandomLengthString(12);
    const std::string rawC = in.ConsumeRandomLengthString(12);
    const Text a(rawA);
    const Text b(rawB);
    const Text c(rawC);
    // A Text is cut before its first zero byte.
    ZV_CHECK_EQ(a.View(), std::string_view(rawA).substr(0, rawA.find('\0')));
    ZV_CHECK(WellFormed(a) && WellFormed(b) && WellFormed(c));
    // Concatenation is plain byte concatenation, since none of the parts holds a zero byte.
    ZV_CHECK_EQ(zv::TextConcat(a, b, c).Str(), a.Str() + b.Str() + c.Str());

    CheckPieces(a);
    // The bound of length+2 lets the start and count cross the end of a.
    CheckMid(a, TakeNumber(in, zv::TextLength(a) + 2), TakeNumber(in, zv::TextLength(a) + 2));
    CheckFind(a, b, Maybe(in, TakeNumber(in, zv::TextLength(a) + 2)), Maybe(in, in.ConsumeBool()));
    CheckReplace(a, b, c, in);
    const std::optional<int32_t> limit = Maybe(in, TakeNumber(in, 6));
    CheckSplit(a, b, limit, in.ConsumeBool());
    CheckSpaces(a);
    CheckCase(a, b);
    CheckNumbers(a, in);
    return 0;
}
