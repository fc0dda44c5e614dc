// Code-page conversions of web answers, over the platform's code-page services.
#include "web/charset.h"

#include <string>

#include "text/codepage.h"

namespace zv {

namespace {

constexpr uint32_t kDefaultSourcePage = nls::kUtf8;
constexpr uint32_t kDefaultTargetPage = nls::kAnsiCodePage;

// The UTF-16 units of a set, low byte first, up to the first zero unit or the end of the set.
std::u16string UnitsOf(const ByteSet& units)
{
    const std::string_view bytes = units.View();
    std::u16string result;
    result.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (unit == 0) break;
        result.push_back(unit);
    }
    return result;
}

// The units (without terminator) in the code page, the default character as given; the empty text
// when nothing converts.
Text EncodeUnits(const std::u16string& units, uint32_t codePage, const char* defaultChar)
{
    return Text(nls::FromWide(codePage, units, defaultChar));  // ends at the first zero byte
}

}  // namespace

ByteSet MultiByteToUnicode(const Text& text, std::optional<int32_t> codePage)
{
    const uint32_t page = codePage ? static_cast<uint32_t>(*codePage) : kDefaultSourcePage;
    const int32_t n = nls::MultiByteToWide(page, text.CStrOrNull(), -1, nullptr, 0);
    ByteSet buffer = BlankBytes(n > 0 ? n * 2 : 0);
    if (buffer.Empty()) return buffer;
    std::u16string units(static_cast<std::size_t>(n), u'\0');
    const int32_t written = nls::MultiByteToWide(page, text.CStrOrNull(), -1, units.data(), n);
    if (written <= 0) return buffer;  // all zero, as the conversion left it
    uint8_t* out = buffer.MutableData();
    for (int32_t i = 0; i < written; ++i) {
        out[2 * i] = static_cast<uint8_t>(units[static_cast<std::size_t>(i)] & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(units[static_cast<std::size_t>(i)] >> 8);
    }
    return buffer;
}

Text UnicodeToMultiByte(const ByteSet& units, std::optional<int32_t> codePage)
{
    const uint32_t page = codePage ? static_cast<uint32_t>(*codePage) : kDefaultTargetPage;
    return EncodeUnits(UnitsOf(units), page, nullptr);
}

Text Utf8ToAnsi(const Text& text)
{
    return UnicodeToMultiByte(MultiByteToUnicode(text), static_cast<int32_t>(nls::kGbk));
}

Text Big5CodePageToGbk(const Text& text)
{
    // The zero byte as default character: the result ends before the first character that GBK
    // cannot hold.
    return EncodeUnits(UnitsOf(MultiByteToUnicode(text, static_cast<int32_t>(nls::kBig5))), nls::kGbk, "");
}

Text ToSimplifiedChinese(const Text& text)
{
    const int32_t length = TextLength(text);
    if (length <= 0) return Text();
    const int32_t needed = nls::MapSimplifiedChinese(text.CStr(), length, nullptr, 0);
    if (needed <= 0) return Text();
    std::string buffer(static_cast<std::size_t>(needed), ' ');
    const int32_t written = nls::MapSimplifiedChinese(text.CStr(), length, buffer.data(), needed);
    if (written <= 0) return Text();
    buffer.resize(static_cast<std::size_t>(written));
    return Text(buffer);
}

Text Big5ToGbk(const Text& text)
{
    return ToSimplifiedChinese(Big5CodePageToGbk(text));
}

}  // namespace zv
