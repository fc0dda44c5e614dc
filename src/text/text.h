// SPDX-License-Identifier: MIT
// Text values and the operations on them.
//
// A Text is a run of bytes in the ANSI code page (GBK, code page 936) that never holds a zero
// byte: every way of making one stops at the first zero byte. The empty and the absent Text are
// one value. Positions are 1-based byte positions; a failed search gives -1. A byte of 0x80 or
// above followed by another byte (in a Text that is any non-zero byte) is one double-byte
// character: searches, splits and case changes step over such characters whole, while positions
// and lengths count bytes. Operations never change their arguments; each returns a new value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

class Text {
public:
    Text() = default;
    Text(const char* zeroTerminated);  // null gives the empty Text
    Text(std::string_view bytes);  // cut before the first zero byte
    Text(const std::string& bytes) : Text(std::string_view(bytes)) {}

    std::string_view View() const { return bytes_; }
    const std::string& Str() const { return bytes_; }
    // The zero-terminated bytes, for a system function.
    const char* CStr() const { return bytes_.c_str(); }
    // As a system function receives a Text: null when it holds no bytes.
    const char* CStrOrNull() const { return bytes_.empty() ? nullptr : bytes_.c_str(); }
    bool Empty() const { return bytes_.empty(); }

    friend bool operator==(const Text& a, const Text& b) { return a.bytes_ == b.bytes_; }

private:
    friend class TextBuilder;
    std::string bytes_;
};

// Builds a Text by appending, in amortised linear time; Take() hands the bytes over.
// Zero bytes are dropped where the Text would end there: Append cuts its input at a zero byte.
class TextBuilder {
public:
    TextBuilder() = default;
    explicit TextBuilder(Text start) : bytes_(std::move(start.bytes_)) {}
    // Room for n bytes in all; room for a large text is asked to be backed by large pages.
    void Reserve(std::size_t n);
    void Append(std::string_view bytes);
    void Append(const char* zeroTerminated)
    {
        if (zeroTerminated) Append(std::string_view(zeroTerminated));
    }
    void Append(const Text& t) { bytes_.append(t.bytes_); }
    // Bytes [offset, offset + count) of a Text, clamped to its end; no zero byte to look for.
    void AppendPart(const Text& t, std::size_t offset, std::size_t count);
    void AppendByte(char c)
    {
        if (c != '\0') bytes_.push_back(c);
    }
    std::size_t Size() const { return bytes_.size(); }
    Text Take();

private:
    std::string bytes_;
};

// A count n >= 0 and the elements 1..n, produced by TextSplit.
class TextArray {
public:
    TextArray() = default;
    explicit TextArray(std::vector<Text> items) : items_(std::move(items)) {}
    int32_t Count() const { return static_cast<int32_t>(items_.size()); }
    // Element i, 1 <= i <= Count(); any other i gives the empty Text.
    const Text& Item(int32_t i) const;
    const std::vector<Text>& Items() const { return items_; }

private:
    std::vector<Text> items_;
};

// The number as an integer: truncated toward zero to 64 bits, the low 32 bits as a signed value.
// NaN, infinities and values outside the 64-bit range give 0 (as the x86 conversion does).
int32_t NumberToInt(double number);

int32_t TextLength(const Text& text);
// The first / last min(n, length) bytes; n <= 0 gives the empty Text. May cut a character.
Text TextLeft(const Text& text, int32_t n);
Text TextRight(const Text& text, int32_t n);
// min(n, length - start + 1) bytes from position start; the empty Text when start < 1 (it is
// not moved to 1), start > length or n <= 0.
Text TextMid(const Text& text, int32_t start, int32_t n);

// Position of subtext in text from start (default 1; below 1 counts as 1), or -1. ignoreCase
// folds A-Z onto a-z byte by byte, also inside double-byte characters; matches begin only at
// character starts, stepping by characters from start. An empty subtext gives 1 when the
// searched stretch is not empty, else -1.
int32_t TextFind(const Text& text, const Text& subtext, std::optional<int32_t> start = std::nullopt,
                 std::optional<bool> ignoreCase = std::nullopt);

// Deletes min(max(n, 0), length - p + 1) bytes at p = min(max(start, 1), length + 1) and
// inserts the replacement there, if one is given.
Text TextReplaceAt(const Text& text, int32_t start, int32_t n, std::optional<Text> replacement = std::nullopt);

// Replaces the matches of subtext from start on, at most count of them (absent or negative: all).
// caseSensitive absent or false folds A-Z onto a-z as TextFind does. Matches are found left to
// right at character starts and never overlap; replacements are not searched again. A lone lead
// byte at the end that the scan steps onto without a match (one-byte subtexts only) is dropped.
Text TextReplaceAll(const Text& text, const Text& subtext, std::optional<Text> replacement = std::nullopt,
                    std::optional<int32_t> start = std::nullopt, std::optional<int32_t> count = std::nullopt,
                    std::optional<bool> caseSensitive = std::nullopt);

// Pieces of text between separators (default ","): an empty piece between two separators or
// before the first counts, an empty rest after the last does not. The separator is compared
// exactly and found only at character starts; an empty separator gives the whole text as one
// piece. A limit (max(limit, 0)) counts separators: when it runs out the rest is discarded.
// The empty text gives no pieces.
TextArray TextSplit(const Text& text, std::optional<Text> separator = std::nullopt,
                    std::optional<int32_t> limit = std::nullopt);

// The spaces are 0x20 and the ideographic space A1 A1 (tab, CR and LF are not spaces). A lone
// lead byte at the end goes too, and spaces before it then count as trailing.
Text TextTrim(const Text& text);
Text TextRemoveSpaces(const Text& text);

// a-z to A-Z / A-Z to a-z in single-byte characters only; double-byte characters stay whole.
Text TextUpper(const Text& text);
Text TextLower(const Text& text);

// -1, 0 or 1. Without caseSensitive, single bytes fold to lower case and double-byte characters
// pass through the code page's upper-case mapping.
int32_t TextCompare(const Text& a, const Text& b, bool caseSensitive);

// The bytes of all operands in order. Pass the first by std::move to append in place.
template <typename... Rest>
Text TextConcat(Text first, const Rest&... rest)
{
    TextBuilder b(std::move(first));
    (b.Append(rest), ...);
    return b.Take();
}
inline Text TextConcat() { return Text(); }

// Both first map the full-width row A3 A1-A3 FE to 0x21-0x7E, A1 A1 to " ", A1 AB to "~" and
// A1 EE / A1 EF to "*", then skip white space (0x20, 0x09-0x0D) and read a leading number.
// TextToInt: sign and decimal digits, wrapping in 32 bits; no digits give 0.
// TextToNumber: sign, digits with an optional ".", an optional exponent after e, E, d or D;
// independent of the locale. Nothing readable gives 0; beyond the double range, +-infinity.
int32_t TextToInt(const Text& text);
double TextToNumber(const Text& text);

// Decimal, "%d" form.
Text ToText(int32_t number);
inline Text ToText(const Text& text) { return text; }

// The one-byte Text of code 1-255; 0 (and any code outside 0-255) gives the empty Text.
Text CharFromCode(int32_t code);
// n spaces (0x20); n <= 0 gives the empty Text.
Text BlankText(int32_t n);

}  // namespace zv
