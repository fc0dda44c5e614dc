// SPDX-License-Identifier: MIT
// Code-page conversions of web answers, over the platform's code-page services. Each conversion
// runs over the whole text with its terminating zero, as a call with length -1 reads it, into a
// buffer of the size that bounds its result: where the platform converts a slice at a time
// (nls::kSlicedConversions), in slices that end between characters, the last one holding the
// terminator; elsewhere in one call.
#include "web/charset.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "text/codepage.h"

namespace zv {

namespace {

constexpr uint32_t kDefaultSourcePage = nls::kUtf8;
constexpr uint32_t kDefaultTargetPage = nls::kAnsiCodePage;

// Appends UTF-16 units to a ByteSet, low byte first.
void AppendUnits(ByteSet& set, const char16_t* units, std::size_t count)
{
    if constexpr (std::endian::native == std::endian::little) {
        set.Append(std::string_view(reinterpret_cast<const char*>(units), count * 2));
    } else {
        std::string bytes(count * 2, '\0');
        for (std::size_t i = 0; i < count; ++i) {
            bytes[2 * i] = static_cast<char>(units[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<char>(units[i] >> 8);
        }
        set.Append(bytes);
    }
}

// Up to limit UTF-16 units of a set from the unit at index first, low byte first, into units;
// the number read, which stops before a zero unit (atZero then true) and at the end of the set
// (an odd last byte is no unit).
std::size_t ReadUnits(std::string_view bytes, std::size_t first, std::size_t limit, char16_t* units, bool& atZero)
{
    const std::size_t count = std::min(limit, bytes.size() / 2 - first);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(units, bytes.data() + 2 * first, count * 2);
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = 2 * (first + i);
            units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                             static_cast<unsigned char>(bytes[at + 1]) << 8);
        }
    }
    const std::size_t zero = std::u16string_view(units, count).find(u'\0');
    atZero = zero != std::u16string_view::npos;
    return atZero ? zero : count;
}

// Gathers the pieces of a result into a Text, which ends at the first zero byte: after a piece
// with a zero byte, no more are wanted.
class TextSink {
public:
    explicit TextSink(std::size_t expected) { builder_.Reserve(expected); }
    bool operator()(std::string_view piece)
    {
        builder_.Append(piece);  // up to a zero byte
        return piece.find('\0') == std::string_view::npos;
    }
    Text Take() { return builder_.Take(); }

private:
    TextBuilder builder_;
};

// The bytes of a text and its terminating zero: the whole text as a call with length -1 reads it.
std::string_view WithTerminator(const Text& text) { return {text.CStr(), text.View().size() + 1}; }

// The text from one code page in another, the default character as given, up to the first zero
// byte of the result; the empty text when it does not convert. The empty text, which the platform
// receives as a null pointer, converts to nothing.
Text TranscodeText(const Text& text, uint32_t fromPage, uint32_t toPage, const char* defaultChar)
{
    if (text.Empty()) return Text();
    TextSink sink(text.View().size());  // neither conversion below gives more bytes than it takes
    if (!nls::Transcode(fromPage, toPage, WithTerminator(text), defaultChar,
                        [&](std::string_view piece) { return sink(piece); }))
        return Text();
    return sink.Take();
}

}  // namespace

ByteSet MultiByteToUnicode(const Text& text, std::optional<int32_t> codePage)
{
    const uint32_t page = codePage ? static_cast<uint32_t>(*codePage) : kDefaultSourcePage;
    if (text.Empty()) return ByteSet();  // MultiByteToWideChar refuses an absent source
    const std::string_view bytes = WithTerminator(text);
    ByteSet result;
    // Room for the most units the bytes can give, taken once: growing by doubling would copy the
    // units again and again, each time into memory the process touches for the first time. Only
    // the pages written are ever touched; without the room, the set grows as it goes.
    if (bytes.size() <= std::numeric_limits<std::size_t>::max() / 2) (void)result.Spare(bytes.size() * 2);
    std::u16string slice;
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = nls::SliceLength(page, bytes.substr(done), nls::SliceLimit());
        if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return ByteSet();
        if (slice.size() < n) slice.resize(n);  // no byte gives more than one unit
        const int32_t got = nls::MultiByteToWide(page, bytes.data() + done, static_cast<int32_t>(n), slice.data(),
                                                 static_cast<int32_t>(n));
        if (got <= 0) return ByteSet();
        AppendUnits(result, slice.data(), static_cast<std::size_t>(got));
        done += n;
    }
    return result;
}

Text UnicodeToMultiByte(const ByteSet& units, std::optional<int32_t> codePage)
{
    const uint32_t page = codePage ? static_cast<uint32_t>(*codePage) : kDefaultTargetPage;
    const std::string_view bytes = units.View();
    const std::size_t total = bytes.size() / 2;  // an odd last byte is no unit
    if (total == 0) return Text();  // WideCharToMultiByte refuses an absent source
    TextSink sink(total * nls::kMostBytesPerUnit);  // reserved, not yet in use
    // The units up to their first zero unit and that unit, as a call with count -1 reads them; a
    // set without a zero unit is read to its end, and a zero unit put after it. A slice at a time,
    // with room for the second unit of a pair across the slice's end and for the zero unit.
    const std::size_t limit = nls::SliceLimit();
    std::u16string slice(std::min(limit, total) + 2, u'\0');
    std::string out;
    for (std::size_t done = 0;;) {
        bool atZero = false;
        std::size_t n = ReadUnits(bytes, done, slice.size() - 1, slice.data(), atZero);
        const bool last = atZero || done + n == total;
        if (last) {
            slice[n++] = u'\0';
        } else {
            n = nls::SliceLength(std::u16string_view(slice.data(), n), limit);
        }
        if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) / nls::kMostBytesPerUnit) return Text();
        const std::size_t room = n * nls::kMostBytesPerUnit;
        if (out.size() < room) out.resize(room);
        const int32_t written = nls::WideToMultiByte(page, slice.data(), static_cast<int32_t>(n), out.data(),
                                                     static_cast<int32_t>(room), nullptr);
        if (written <= 0) return Text();
        if (!sink(std::string_view(out.data(), static_cast<std::size_t>(written))) || last) break;
        done += n;
    }
    return sink.Take();
}

// MultiByteToUnicode and UnicodeToMultiByte in one, without the ByteSet between them: the decoded
// text has no zero unit before its terminator.
Text Utf8ToAnsi(const Text& text) { return TranscodeText(text, nls::kUtf8, nls::kGbk, nullptr); }

Text Big5CodePageToGbk(const Text& text)
{
    // The zero byte as default character: the result ends before the first character that GBK
    // cannot hold.
    return TranscodeText(text, nls::kBig5, nls::kGbk, "");
}

namespace {

// For each byte value: kLead when it is a lead byte of GBK (81..FE), kTrail when it can be a
// trail byte (40..7E, 80..FE).
constexpr unsigned kLead = 1;
constexpr unsigned kTrail = 2;
constexpr std::array<uint8_t, 256> kGbkByteKinds = [] {
    std::array<uint8_t, 256> kinds{};
    for (unsigned b = 0; b < 256; ++b) {
        kinds[b] = static_cast<uint8_t>((b >= 0x81 && b <= 0xFE ? kLead : 0) |
                                        ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE) ? kTrail : 0));
    }
    return kinds;
}();

// The platform's mapping of a run of GBK text in which every lead byte has its trail byte, as
// ToSimplifiedChinese calls it: the run and its length as source, as many spaces as destination,
// whose bytes up to the first zero byte (all of them: the mapping keeps the length) go to sink. The
// mapping goes character by character: where the platform converts a slice at a time, the run
// goes in slices that end between characters. False when sink wants no more.
template <typename Sink>
bool MapRun(std::string_view run, std::string& destination, Sink& sink)
{
    for (std::size_t done = 0; done < run.size();) {
        const std::size_t n = nls::SliceLength(nls::kGbk, run.substr(done), nls::SliceLimit());
        if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
        destination.assign(n, ' ');
        // The result is not tested: what the mapping did not write stays a space.
        nls::MapSimplifiedChinese(run.data() + done, static_cast<int32_t>(n), destination.data(),
                                  static_cast<int32_t>(n));
        if (!sink(std::string_view(destination))) return false;
        done += n;
    }
    return true;
}

// ToSimplifiedChinese of bytes, to sink: the text at the same length. A lead byte whose next byte
// cannot be its trail byte (or that has none) is no character: it becomes "?", and the byte after
// it is kept and read on its own; the runs between such bytes are mapped by the platform (MapRun).
// False when sink wants no more.
//
// Which bytes are lead bytes is found without stepping from character to character: a character
// ends after every byte that is no lead byte (81..FE), so in each run of bytes 81..FE the first,
// third, fifth ... byte is a lead byte, and the bytes are looked at one after another whatever
// they are (mixed text would otherwise make the processor guess every other step wrong).
template <typename Sink>
bool Simplify(std::string_view bytes, std::string& destination, Sink& sink)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t run = 0;  // where the current run of characters began
    const auto invalid = [&](std::size_t at) {  // the lead byte at "at" is no character
        const bool more = MapRun(bytes.substr(run, at - run), destination, sink) && sink(std::string_view("?"));
        run = at + 1;
        return more;
    };
    // 1 when p[i] is a lead byte; then "bad" is 1 when the byte after it cannot be its trail byte.
    unsigned lead = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        lead = kGbkByteKinds[p[i]] & kLead & (lead ^ 1u);
        const unsigned bad = lead & ~(kGbkByteKinds[p[i + 1]] / kTrail);
        if (bad != 0) [[unlikely]] {
            if (!invalid(i)) return false;
        }
    }
    if (n > 0 && (kGbkByteKinds[p[n - 1]] & kLead & (lead ^ 1u)) != 0 && !invalid(n - 1)) return false;  // at the end
    return MapRun(bytes.substr(run), destination, sink);
}

}  // namespace

Text ToSimplifiedChinese(const Text& text)
{
    TextSink sink(text.View().size());
    std::string destination;
    Simplify(text.View(), destination, sink);
    return sink.Take();
}

// Big5CodePageToGbk and ToSimplifiedChinese in one pass: each converted piece, which ends between
// characters, is simplified as it comes.
Text Big5ToGbk(const Text& text)
{
    if (text.Empty()) return Text();
    TextSink sink(text.View().size());
    std::string destination;
    const bool converted = nls::Transcode(nls::kBig5, nls::kGbk, WithTerminator(text), "", [&](std::string_view piece) {
        const std::size_t zero = piece.find('\0');  // Big5CodePageToGbk's result ends there
        return Simplify(piece.substr(0, zero), destination, sink) && zero == std::string_view::npos;
    });
    if (!converted) return Text();
    return sink.Take();
}

}  // namespace zv
