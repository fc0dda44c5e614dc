// SPDX-License-Identifier: MIT
// The operations on Text values.
//
// Character stepping: a byte of 0x80 or above followed by another byte is one double-byte
// character; every other byte is a character by itself. A Text holds no zero byte, so "followed
// by a non-zero byte" is simply "not the last byte".
//
// Searches are linear in the length of the text: a KMP automaton (with memchr to skip to the
// first byte of the subtext) finds raw occurrences, and each one is accepted only when it starts
// on a character boundary. Whether a position q is a boundary is decided from the last byte
// below 0x80 before q: such a byte always ends a character (a single byte or a trail byte), and
// from there on every byte of 0x80 or above leads a two-byte character.
#include "text/text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <system_error>

#include "text/codepage.h"

namespace zv {

namespace {

using Byte = unsigned char;
constexpr std::size_t npos = std::string_view::npos;

inline Byte At(std::string_view s, std::size_t i) { return static_cast<Byte>(s[i]); }

inline Byte FoldByte(Byte c) { return (c >= 'A' && c <= 'Z') ? static_cast<Byte>(c + 0x20) : c; }

// Length of the character at i (i < size).
inline std::size_t CharLength(std::string_view s, std::size_t i)
{
    return (At(s, i) >= 0x80 && i + 1 < s.size()) ? 2 : 1;
}

// Whether q is a character start when stepping from origin (origin <= q < size, origin itself a
// character start). Costs the run of bytes >= 0x80 just before q, bounded by origin.
inline bool IsCharStart(std::string_view s, std::size_t origin, std::size_t q)
{
    std::size_t k = q;
    while (k > origin && At(s, k - 1) >= 0x80) --k;
    return (q - k) % 2 == 0;
}

// Raw occurrences of a needle (any alignment), exact or with A-Z folded onto a-z, in linear time.
class RawFinder {
public:
    RawFinder(std::string_view needle, bool fold) : fold_(fold)
    {
        needle_.resize(needle.size());
        for (std::size_t i = 0; i < needle.size(); ++i)
            needle_[i] = static_cast<char>(fold ? FoldByte(At(needle, i)) : At(needle, i));
        // border_[j]: length of the longest proper border of needle_[0, j).
        border_.assign(needle_.size() + 1, 0);
        std::size_t k = 0;
        for (std::size_t j = 1; j < needle_.size(); ++j) {
            while (k > 0 && needle_[j] != needle_[k]) k = border_[k];
            if (needle_[j] == needle_[k]) ++k;
            border_[j + 1] = k;
        }
        first_ = static_cast<Byte>(needle_.empty() ? 0 : needle_[0]);
        firstUpper_ = (fold && first_ >= 'a' && first_ <= 'z') ? static_cast<Byte>(first_ - 0x20) : first_;
    }

    std::size_t Size() const { return needle_.size(); }

    // Starts a scan of hay at pos.
    void Reset(std::string_view hay, std::size_t pos)
    {
        hay_ = hay;
        pos_ = pos;
        matched_ = 0;
        nextFirst_ = nextUpper_ = 0;
        haveFirst_ = haveUpper_ = false;
    }

    // Restarts at pos without any partial match (pos never moves back).
    void Restart(std::size_t pos)
    {
        pos_ = pos;
        matched_ = 0;
    }

    // The start of the next raw occurrence, or npos. After an occurrence the scan goes on with
    // overlapping occurrences unless Restart is called.
    std::size_t Next()
    {
        const std::size_t m = needle_.size();
        const std::size_t n = hay_.size();
        if (m == 0) return npos;
        if (matched_ == m) matched_ = border_[m];
        for (;;) {
            if (matched_ == 0) {
                std::size_t i = SkipToFirst(pos_);
                if (i == npos) {
                    pos_ = n;
                    return npos;
                }
                pos_ = i + 1;
                matched_ = 1;
            }
            if (fold_) {
                while (matched_ < m && pos_ < n && FoldByte(At(hay_, pos_)) == static_cast<Byte>(needle_[matched_])) {
                    ++matched_;
                    ++pos_;
                }
            } else {
                while (matched_ < m && pos_ < n && hay_[pos_] == needle_[matched_]) {
                    ++matched_;
                    ++pos_;
                }
            }
            if (matched_ == m) return pos_ - m;
            if (pos_ >= n) return npos;
            matched_ = border_[matched_];
        }
    }

private:
    // The first position >= from holding the first needle byte (either case when folding).
    std::size_t SkipToFirst(std::size_t from)
    {
        const std::size_t n = hay_.size();
        if (from >= n) return npos;
        if (!haveFirst_ || (nextFirst_ != npos && nextFirst_ < from)) {
            const void* p = std::memchr(hay_.data() + from, first_, n - from);
            nextFirst_ = p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay_.data()) : npos;
            haveFirst_ = true;
        }
        if (firstUpper_ == first_) return nextFirst_;
        if (!haveUpper_ || (nextUpper_ != npos && nextUpper_ < from)) {
            const void* p = std::memchr(hay_.data() + from, firstUpper_, n - from);
            nextUpper_ = p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay_.data()) : npos;
            haveUpper_ = true;
        }
        return std::min(nextFirst_, nextUpper_);
    }

    bool fold_;
    std::string needle_;
    std::vector<std::size_t> border_;
    Byte first_ = 0;
    Byte firstUpper_ = 0;

    std::string_view hay_;
    std::size_t pos_ = 0;
    std::size_t matched_ = 0;
    std::size_t nextFirst_ = 0;
    std::size_t nextUpper_ = 0;
    bool haveFirst_ = false;
    bool haveUpper_ = false;
};

// Occurrences of a needle that start on character boundaries, stepping from an origin.
class CharFinder {
public:
    CharFinder(std::string_view hay, std::string_view needle, bool fold, std::size_t origin)
        : hay_(hay), raw_(needle, fold), cursor_(origin)
    {
        raw_.Reset(hay, origin);
    }

    // The next match at a character start, or npos.
    std::size_t Next()
    {
        for (;;) {
            std::size_t q = raw_.Next();
            if (q == npos) return npos;
            if (IsCharStart(hay_, cursor_, q)) {
                cursor_ = q;
                return q;
            }
            cursor_ = q + 1;  // q is the trail byte of the character at q - 1
        }
    }

    // Continues after a match at p: stepping starts again right after it.
    void SkipMatch(std::size_t p)
    {
        cursor_ = p + raw_.Size();
        raw_.Restart(cursor_);
    }

    // The character start from which the scan currently steps.
    std::size_t Cursor() const { return cursor_; }

private:
    std::string_view hay_;
    RawFinder raw_;
    std::size_t cursor_;
};

Text Part(const Text& text, std::size_t offset, std::size_t count)
{
    TextBuilder b;
    b.AppendPart(text, offset, count);
    return b.Take();
}

inline bool IsNumberSpace(Byte c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Full-width mapping of the number readers, applied lazily character by character.
class NumberReader {
public:
    explicit NumberReader(std::string_view s) : s_(s) { Load(); }

    // The mapped byte of the current character, 0 at the end. An unmapped double-byte character
    // shows as its lead byte, which no number contains.
    Byte Peek() const { return cur_; }
    void Advance()
    {
        i_ += len_;
        Load();
    }
    // Steps over leading white space and one sign; true for a "-".
    bool SkipSpaceAndSign()
    {
        while (IsNumberSpace(cur_)) Advance();
        if (cur_ != '+' && cur_ != '-') return false;
        const bool negative = cur_ == '-';
        Advance();
        return negative;
    }

private:
    void Load()
    {
        if (i_ >= s_.size()) {
            cur_ = 0;
            len_ = 0;
            return;
        }
        Byte lead = At(s_, i_);
        len_ = CharLength(s_, i_);
        cur_ = lead;
        if (len_ == 2) {
            Byte trail = At(s_, i_ + 1);
            if (lead == 0xA3 && trail >= 0xA1 && trail <= 0xFE)
                cur_ = static_cast<Byte>(trail - 0x80);
            else if (lead == 0xA1 && trail == 0xA1)
                cur_ = ' ';
            else if (lead == 0xA1 && trail == 0xAB)
                cur_ = '~';
            else if (lead == 0xA1 && (trail == 0xEE || trail == 0xEF))
                cur_ = '*';
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t len_ = 0;
    Byte cur_ = 0;
};

inline bool IsDigit(Byte c) { return c >= '0' && c <= '9'; }

// Whether the character at i is one of the two spaces (0x20, A1 A1); sets its length.
inline bool IsSpaceChar(std::string_view s, std::size_t i, std::size_t& len)
{
    len = CharLength(s, i);
    if (len == 1) return At(s, i) == ' ';
    return At(s, i) == 0xA1 && At(s, i + 1) == 0xA1;
}

// The text without a lone lead byte at its end.
inline std::size_t EndWithoutLoneLead(std::string_view s)
{
    std::size_t n = s.size();
    if (n > 0 && At(s, n - 1) >= 0x80 && IsCharStart(s, 0, n - 1)) return n - 1;
    return n;
}

}  // namespace

int32_t NumberToInt(double number)
{
    // cvttsd2si to 64 bits gives the "indefinite" 0x8000000000000000 for NaN, infinities and
    // anything outside the range; its low 32 bits are 0.
    if (!(number >= -0x1p63 && number < 0x1p63)) return 0;
    const auto whole = static_cast<int64_t>(number);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole)));
}

int32_t TextLength(const Text& text) { return static_cast<int32_t>(text.View().size()); }

Text TextLeft(const Text& text, int32_t n)
{
    if (n <= 0) return Text();
    return Part(text, 0, static_cast<std::size_t>(n));
}

Text TextRight(const Text& text, int32_t n)
{
    if (n <= 0) return Text();
    const std::size_t len = text.View().size();
    const std::size_t k = std::min(len, static_cast<std::size_t>(n));
    return Part(text, len - k, k);
}

Text TextMid(const Text& text, int32_t start, int32_t n)
{
    const int64_t len = static_cast<int64_t>(text.View().size());
    if (start < 1 || start > len || n <= 0) return Text();
    return Part(text, static_cast<std::size_t>(start - 1), static_cast<std::size_t>(n));
}

int32_t TextFind(const Text& text, const Text& subtext, std::optional<int32_t> start, std::optional<bool> ignoreCase)
{
    const std::string_view hay = text.View();
    const std::string_view needle = subtext.View();
    const int64_t s = start ? std::max<int64_t>(*start, 1) : 1;
    if (s > static_cast<int64_t>(hay.size())) return -1;
    if (needle.empty()) return 1;
    const std::size_t origin = static_cast<std::size_t>(s - 1);
    if (hay.size() - origin < needle.size()) return -1;
    CharFinder finder(hay, needle, ignoreCase.value_or(false), origin);
    const std::size_t p = finder.Next();
    return p == npos ? -1 : static_cast<int32_t>(p + 1);
}

Text TextReplaceAt(const Text& text, int32_t start, int32_t n, std::optional<Text> replacement)
{
    const int64_t len = static_cast<int64_t>(text.View().size());
    const int64_t p = std::min<int64_t>(std::max<int64_t>(start, 1), len + 1);
    const int64_t del = std::min<int64_t>(std::max<int64_t>(n, 0), len - p + 1);
    TextBuilder b;
    b.Reserve(static_cast<std::size_t>(len - del) + (replacement ? replacement->View().size() : 0));
    b.AppendPart(text, 0, static_cast<std::size_t>(p - 1));
    if (replacement) b.Append(*replacement);
    b.AppendPart(text, static_cast<std::size_t>(p - 1 + del), npos);
    return b.Take();
}

Text TextReplaceAll(const Text& text, const Text& subtext, std::optional<Text> replacement,
                    std::optional<int32_t> start, std::optional<int32_t> count, std::optional<bool> caseSensitive)
{
    const std::string_view hay = text.View();
    const std::string_view needle = subtext.View();
    const int64_t s = start ? std::max<int64_t>(*start, 1) : 1;
    int64_t left = (count && *count >= 0) ? *count : -1;  // -1: no limit
    if (hay.empty() || needle.empty() || s > static_cast<int64_t>(hay.size()) || left == 0) return text;

    const std::size_t origin = static_cast<std::size_t>(s - 1);
    CharFinder finder(hay, needle, !caseSensitive.value_or(false), origin);
    TextBuilder b;
    b.Reserve(hay.size());
    std::size_t copied = 0;  // bytes of text already handled
    bool looking = true;
    while (looking) {
        const std::size_t p = finder.Next();
        if (p == npos) break;
        b.AppendPart(text, copied, p - copied);
        if (replacement) b.Append(*replacement);
        copied = p + needle.size();
        finder.SkipMatch(p);
        if (left > 0 && --left == 0) looking = false;
    }
    std::size_t end = hay.size();
    // A scan that ran to the end steps onto the last byte when one byte remains to compare; a
    // lone lead byte there is a character of its own that the output drops.
    if (looking && needle.size() == 1 && finder.Cursor() < end && At(hay, end - 1) >= 0x80 &&
        IsCharStart(hay, finder.Cursor(), end - 1))
        --end;
    if (end > copied) b.AppendPart(text, copied, end - copied);
    return b.Take();
}

TextArray TextSplit(const Text& text, std::optional<Text> separator, std::optional<int32_t> limit)
{
    const std::string_view hay = text.View();
    int64_t left = limit ? std::max<int32_t>(*limit, 0) : -1;  // -1: no limit
    if (hay.empty() || left == 0) return TextArray();
    const Text sep = separator ? *separator : Text(",");
    const std::string_view needle = sep.View();
    std::vector<Text> items;
    if (needle.empty()) {
        items.push_back(text);
        return TextArray(std::move(items));
    }

    CharFinder finder(hay, needle, false, 0);
    std::size_t pieceStart = 0;
    for (;;) {
        const std::size_t p = finder.Next();
        if (p == npos) {
            if (pieceStart < hay.size()) items.push_back(Part(text, pieceStart, hay.size() - pieceStart));
            break;
        }
        items.push_back(Part(text, pieceStart, p - pieceStart));
        pieceStart = p + needle.size();
        finder.SkipMatch(p);
        if (left > 0 && --left == 0) break;
    }
    return TextArray(std::move(items));
}

Text TextTrim(const Text& text)
{
    const std::string_view s = text.View();
    const std::size_t end = EndWithoutLoneLead(s);
    std::size_t i = 0;
    std::size_t len = 0;
    while (i < end && IsSpaceChar(s, i, len)) i += len;
    const std::size_t first = i;
    std::size_t last = first;  // end of the last character that is not a space
    while (i < end) {
        const bool space = IsSpaceChar(s, i, len);
        i += len;
        if (!space) last = i;
    }
    return Part(text, first, last - first);
}

Text TextRemoveSpaces(const Text& text)
{
    const std::string_view s = text.View();
    const std::size_t end = EndWithoutLoneLead(s);
    TextBuilder b;
    b.Reserve(end);
    std::size_t i = 0;
    std::size_t runStart = 0;  // start of the run of non-space characters being kept
    std::size_t len = 0;
    while (i < end) {
        if (IsSpaceChar(s, i, len)) {
            b.AppendPart(text, runStart, i - runStart);
            runStart = i + len;
        }
        i += len;
    }
    b.AppendPart(text, runStart, end - runStart);
    return b.Take();
}

namespace {

Text MapSingleBytes(const Text& text, Byte from, Byte to, int delta)
{
    // from..to lie below 0x80, so only single-byte characters are in range.
    std::string out(text.View());
    for (std::size_t i = 0; i < out.size(); i += CharLength(out, i)) {
        const Byte c = static_cast<Byte>(out[i]);
        if (c >= from && c <= to) out[i] = static_cast<char>(c + delta);
    }
    return Text(out);
}

// The characters of a text one by one as values (lead * 256 + trail, or the byte), 0 at the end.
class CharReader {
public:
    explicit CharReader(std::string_view s) : s_(s) {}
    bool AtEnd() const { return i_ >= s_.size(); }
    uint32_t Take(bool& doubleByte)
    {
        if (AtEnd()) {
            doubleByte = false;
            return 0;
        }
        const std::size_t len = CharLength(s_, i_);
        uint32_t v = At(s_, i_);
        if (len == 2) v = v * 256 + At(s_, i_ + 1);
        doubleByte = len == 2;
        i_ += len;
        return v;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

Text TextUpper(const Text& text) { return MapSingleBytes(text, 'a', 'z', -0x20); }
Text TextLower(const Text& text) { return MapSingleBytes(text, 'A', 'Z', 0x20); }

int32_t TextCompare(const Text& a, const Text& b, bool caseSensitive)
{
    CharReader ra(a.View());
    CharReader rb(b.View());
    for (;;) {
        if (ra.AtEnd() && rb.AtEnd()) return 0;
        bool da = false;
        bool db = false;
        uint32_t ca = ra.Take(da);
        uint32_t cb = rb.Take(db);
        if (!caseSensitive) {
            ca = da ? nls::UpperCaseDoubleByte(static_cast<uint16_t>(ca)) : FoldByte(static_cast<Byte>(ca));
            cb = db ? nls::UpperCaseDoubleByte(static_cast<uint16_t>(cb)) : FoldByte(static_cast<Byte>(cb));
        }
        if (ca != cb) return ca < cb ? -1 : 1;
    }
}

int32_t TextToInt(const Text& text)
{
    NumberReader r(text.View());
    const bool negative = r.SkipSpaceAndSign();
    uint32_t value = 0;  // wraps as 32-bit two's complement
    while (IsDigit(r.Peek())) {
        value = value * 10u + static_cast<uint32_t>(r.Peek() - '0');
        r.Advance();
    }
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

double TextToNumber(const Text& text)
{
    NumberReader r(text.View());
    const bool negative = r.SkipSpaceAndSign();
    // The number in the form std::from_chars reads: digits, ".", digits, "e", sign, digits.
    std::string number;
    int64_t leadingZeros = 0;  // zeros before the first non-zero digit of the mantissa
    int64_t integerDigits = 0;  // significant digits before the point
    bool anyDigit = false;
    bool nonZero = false;
    while (IsDigit(r.Peek())) {
        const Byte c = r.Peek();
        anyDigit = true;
        if (c != '0' || nonZero) {
            nonZero = true;
            number.push_back(static_cast<char>(c));
            ++integerDigits;
        }
        r.Advance();
    }
    if (number.empty()) number.push_back('0');
    if (r.Peek() == '.') {
        r.Advance();
        number.push_back('.');
        while (IsDigit(r.Peek())) {
            const Byte c = r.Peek();
            anyDigit = true;
            if (!nonZero) {
                if (c == '0')
                    ++leadingZeros;
                else
                    nonZero = true;
            }
            number.push_back(static_cast<char>(c));
            r.Advance();
        }
    }
    if (!anyDigit) return 0.0;
    int64_t exponent = 0;
    const Byte e = r.Peek();
    if (e == 'e' || e == 'E' || e == 'd' || e == 'D') {
        // The exponent counts only with at least one digit; the text before it stands otherwise.
        NumberReader ahead = r;
        ahead.Advance();
        bool expNegative = false;
        if (ahead.Peek() == '+' || ahead.Peek() == '-') {
            expNegative = ahead.Peek() == '-';
            ahead.Advance();
        }
        if (IsDigit(ahead.Peek())) {
            while (IsDigit(ahead.Peek())) {
                if (exponent < 1000000000) exponent = exponent * 10 + (ahead.Peek() - '0');
                ahead.Advance();
            }
            if (expNegative) exponent = -exponent;
        }
    }
    if (!nonZero) return negative ? -0.0 : 0.0;
    if (exponent != 0) {
        number.push_back('e');
        number += std::to_string(exponent);
    }
    double value = 0.0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Decimal magnitude of the first significant digit decides overflow or underflow.
        const int64_t magnitude = integerDigits > 0 ? integerDigits + exponent : exponent - leadingZeros;
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc()) {
        value = 0.0;
    }
    return negative ? -value : value;
}

Text ToText(int32_t number)
{
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    return Text(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

Text CharFromCode(int32_t code)
{
    if (code <= 0 || code > 255) return Text();
    const char c = static_cast<char>(static_cast<Byte>(code));
    return Text(std::string_view(&c, 1));
}

Text BlankText(int32_t n)
{
    if (n <= 0) return Text();
    try {
        return Text(std::string(static_cast<std::size_t>(n), ' '));
    } catch (const std::bad_alloc&) {
        return Text();  // more than the process can hold: a failed allocation, not a crash
    }
}

}  // namespace zv
