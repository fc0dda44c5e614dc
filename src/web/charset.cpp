// Code-page conversions of web answers, over the platform's code-page services. Each conversion
// runs once, into a buffer of the size that bounds its result.
#include "web/charset.h"

#include <algorithm>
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

// The text from one code page in another, the default character as given, up to the first zero
// byte of the result; the empty text when it does not convert.
Text TranscodeText(const Text& text, uint32_t fromPage, uint32_t toPage, const char* defaultChar)
{
    TextSink sink(text.View().size());  // neither conversion below gives more bytes than it takes
    if (!nls::Transcode(fromPage, toPage, text.View(), defaultChar,
                        [&](std::string_view piece) { return sink(piece); }))
        return Text();
    return sink.Take();
}

}  // namespace

ByteSet MultiByteToUnicode(const Text& text, std::optional<int32_t> codePage)
{
    const uint32_t page = codePage ? static_cast<uint32_t>(*codePage) : kDefaultSourcePage;
    if (text.Empty()) return ByteSet();  // MultiByteToWideChar refuses an absent source
    // The whole text and its terminator (length -1), a slice at a time.
    const std::string_view bytes(text.CStr(), text.View().size() + 1);
    ByteSet result;
    std::u16string slice;
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = nls::SliceLength(page, bytes.substr(done), nls::kSliceUnits);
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
    TextSink sink(bytes.size() / 2 * nls::kMostBytesPerUnit);  // reserved, not yet in use
    // A slice at a time, with room for the second unit of a pair across the slice's end.
    std::u16string slice(std::min(nls::kSliceUnits + 1, bytes.size() / 2), u'\0');
    std::string out;
    bool atZero = false;
    for (std::size_t done = 0; done < bytes.size() / 2 && !atZero;) {
        const std::size_t read = ReadUnits(bytes, done, slice.size(), slice.data(), atZero);
        if (read == 0) break;
        const std::size_t n =
            atZero ? read : nls::SliceLength(std::u16string_view(slice.data(), read), nls::kSliceUnits);
        const std::size_t room = n * nls::kMostBytesPerUnit;
        if (out.size() < room) out.resize(room);
        const int32_t written = nls::WideToMultiByte(page, slice.data(), static_cast<int32_t>(n), out.data(),
                                                     static_cast<int32_t>(room), nullptr);
        if (written <= 0) return Text();
        if (!sink(std::string_view(out.data(), static_cast<std::size_t>(written)))) break;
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

// Maps GBK text a slice at a time, each slice ending between characters, to sink; false when the
// mapping fails. The mapping goes character by character, so slices map as the whole would.
template <typename Sink>
bool MapSimplified(std::string_view bytes, std::string& slice, Sink& sink)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = nls::SliceLength(nls::kGbk, bytes.substr(done), nls::kSliceUnits);
        if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
        // The mapping never makes a text longer: an invalid pair becomes one "?", a character
        // keeps its length.
        if (slice.size() < n) slice.resize(n);
        const int32_t written = nls::MapSimplifiedChinese(bytes.data() + done, static_cast<int32_t>(n), slice.data(),
                                                          static_cast<int32_t>(n));
        if (written <= 0) return false;
        if (!sink(std::string_view(slice.data(), static_cast<std::size_t>(written)))) break;
        done += n;
    }
    return true;
}

Text ToSimplifiedChinese(const Text& text)
{
    TextSink sink(text.View().size());
    std::string slice;
    if (!MapSimplified(text.View(), slice, sink)) return Text();
    return sink.Take();
}

// Big5CodePageToGbk and ToSimplifiedChinese in one pass: each converted piece, which ends between
// characters, is simplified as it comes.
Text Big5ToGbk(const Text& text)
{
    TextSink sink(text.View().size());
    std::string slice;
    bool mapped = true;
    const bool converted = nls::Transcode(nls::kBig5, nls::kGbk, text.View(), "", [&](std::string_view piece) {
        const std::size_t zero = piece.find('\0');  // Big5CodePageToGbk's result ends there
        mapped = MapSimplified(piece.substr(0, zero), slice, sink);
        return mapped && zero == std::string_view::npos;
    });
    if (!converted || !mapped) return Text();
    return sink.Take();
}

}  // namespace zv
