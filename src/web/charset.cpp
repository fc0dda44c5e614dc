// Code-page conversions of web answers, over the platform's code-page services. Each conversion
// runs once, into a buffer of the size that bounds its result.
#include "web/charset.h"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "text/codepage.h"

namespace zv {

namespace {

constexpr uint32_t kDefaultSourcePage = nls::kUtf8;
constexpr uint32_t kDefaultTargetPage = nls::kAnsiCodePage;

// The UTF-16 units that MultiByteToWideChar gives for the whole text and its terminator (length
// -1), the zero unit last; empty for the empty text, which it refuses, and where nothing converts.
std::u16string DecodeText(const Text& text, uint32_t codePage)
{
    if (text.Empty()) return {};
    return nls::ToWide(codePage, std::string_view(text.CStr(), text.View().size() + 1));
}

// Units as a ByteSet, low byte first.
ByteSet UnitsToBytes(const std::u16string& units)
{
    if constexpr (std::endian::native == std::endian::little) {
        return ByteSet(std::string_view(reinterpret_cast<const char*>(units.data()), units.size() * 2));
    } else {
        std::string bytes(units.size() * 2, '\0');
        for (std::size_t i = 0; i < units.size(); ++i) {
            bytes[2 * i] = static_cast<char>(units[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<char>(units[i] >> 8);
        }
        return ByteSet(bytes);
    }
}

// The UTF-16 units of a set, low byte first, up to the first zero unit or the end of the set (an
// odd last byte is no unit).
std::u16string UnitsOf(const ByteSet& set)
{
    const std::string_view bytes = set.View();
    std::u16string units(bytes.size() / 2, u'\0');
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(units.data(), bytes.data(), units.size() * 2);
    } else {
        for (std::size_t i = 0; i < units.size(); ++i) {
            units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                             static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
        }
    }
    const std::size_t end = std::u16string_view(units).find(u'\0');
    if (end != std::u16string_view::npos) units.resize(end);
    return units;
}

// The units up to the first zero unit in the code page, the default character as given, up to the
// first zero byte of the result; the empty text when nothing converts.
Text EncodeUnits(std::u16string_view units, uint32_t codePage, const char* defaultChar)
{
    units = units.substr(0, units.find(u'\0'));
    if (units.empty()) return Text();
    constexpr std::size_t kMostUnits =
        static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / nls::kMostBytesPerUnit);
    if (units.size() > kMostUnits) return Text(nls::FromWide(codePage, units, defaultChar));
    const auto room = static_cast<int32_t>(units.size()) * nls::kMostBytesPerUnit;
    const auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(room));
    const int32_t written = nls::WideToMultiByte(codePage, units.data(), static_cast<int32_t>(units.size()),
                                                 buffer.get(), room, defaultChar);
    if (written <= 0) return Text();
    return Text(std::string_view(buffer.get(), static_cast<std::size_t>(written)));  // ends at a zero byte
}

}  // namespace

ByteSet MultiByteToUnicode(const Text& text, std::optional<int32_t> codePage)
{
    const uint32_t page = codePage ? static_cast<uint32_t>(*codePage) : kDefaultSourcePage;
    return UnitsToBytes(DecodeText(text, page));
}

Text UnicodeToMultiByte(const ByteSet& units, std::optional<int32_t> codePage)
{
    const uint32_t page = codePage ? static_cast<uint32_t>(*codePage) : kDefaultTargetPage;
    return EncodeUnits(UnitsOf(units), page, nullptr);
}

// MultiByteToUnicode and UnicodeToMultiByte in one, without the ByteSet between them: the decoded
// text has no zero unit before its terminator.
Text Utf8ToAnsi(const Text& text)
{
    return EncodeUnits(DecodeText(text, nls::kUtf8), nls::kGbk, nullptr);
}

Text Big5CodePageToGbk(const Text& text)
{
    // The zero byte as default character: the result ends before the first character that GBK
    // cannot hold.
    return EncodeUnits(DecodeText(text, nls::kBig5), nls::kGbk, "");
}

Text ToSimplifiedChinese(const Text& text)
{
    const int32_t length = TextLength(text);
    if (length <= 0) return Text();
    // The mapping never makes a text longer: an invalid pair becomes one "?", a character keeps
    // its length.
    const auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(length));
    const int32_t written = nls::MapSimplifiedChinese(text.CStr(), length, buffer.get(), length);
    if (written <= 0) return Text();
    return Text(std::string_view(buffer.get(), static_cast<std::size_t>(written)));
}

Text Big5ToGbk(const Text& text)
{
    return ToSimplifiedChinese(Big5CodePageToGbk(text));
}

}  // namespace zv
