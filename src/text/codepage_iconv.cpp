// The code-page services on Linux: glibc iconv does the conversions and OpenCC's character table
// the simplification, wrapped so that every call gives what the Windows national-language
// functions give (return values, size queries, a too small destination, invalid input, default
// characters).
#include "text/codepage.h"

#include <iconv.h>
#include <locale.h>
#include <opencc/Lexicon.hpp>
#include <opencc/MarisaDict.hpp>
#include <opencc/SerializableDict.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#ifndef ZV_OPENCC_DATADIR
#define ZV_OPENCC_DATADIR "/usr/share/opencc"
#endif

namespace zv::nls {

namespace {

// What a Windows code page needs beyond its iconv name.
struct CodePage {
    const char* iconvName;
    // For a double-byte code page: where iconv's table lacks a pair that Windows maps (the
    // user-defined areas, which Windows gives to the private use area), this superset of it
    // supplies the two-byte mappings; null when there is none.
    const char* supersetName;
    bool doubleByte;              // bytes 0x81..0xFE lead a two-byte character
    char16_t defaultUnicode;      // what an undecodable byte or pair becomes
    const char* defaultChar;      // what an unencodable character becomes (null: U+FFFD in UTF-8)
    char16_t byteFF;              // the private-use character that Windows gives the lone byte 0xFF
};

constexpr CodePage kGbkPage{"CP936", "GB18030", true, u'?', "?", u'\uF8F5'};
constexpr CodePage kBig5Page{"CP950", nullptr, true, u'?', "?", u'\uF8F8'};
constexpr CodePage kUtf8Page{"UTF-8", nullptr, false, u'\uFFFD', nullptr, 0};

const CodePage* FindCodePage(uint32_t codePage)
{
    switch (codePage) {
    case kAnsiCodePage:
    case kGbk:
        return &kGbkPage;
    case kBig5:
        return &kBig5Page;
    case kUtf8:
        return &kUtf8Page;
    default:
        return nullptr;
    }
}

bool IsLeadByte(const CodePage& page, unsigned char byte)
{
    return page.doubleByte && byte >= 0x81 && byte <= 0xFE;
}

bool IsContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// One iconv conversion descriptor, closed on every way out.
class Iconv {
public:
    Iconv() = default;
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv()
    {
        if (Valid()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // Converts as much as it can; returns false with errno set where it stops early.
    bool Run(const char*& in, std::size_t& inLeft, char*& out, std::size_t& outLeft)
    {
        return iconv(cd_, const_cast<char**>(&in), &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1);
    }
    void Reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }
    // Opens a descriptor made empty, once; later calls keep what the first one gave.
    void OpenOnce(const char* to, const char* from)
    {
        if (!opened_) cd_ = iconv_open(to, from);
        opened_ = true;
    }
    // Converts exactly the given bytes into out; the number of bytes written, or 0 when they do
    // not convert whole.
    std::size_t Whole(const char* bytes, std::size_t length, char* out, std::size_t outSize)
    {
        Reset();
        std::size_t inLeft = length, outLeft = outSize;
        char* o = out;
        if (!Valid() || !Run(bytes, inLeft, o, outLeft) || inLeft != 0) return 0;
        return outSize - outLeft;
    }

private:
    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
    bool opened_ = false;
};

// The number of bytes of a UTF-8 sequence, malformed at its first byte, that become one U+FFFD:
// the lead byte with the continuation bytes that follow it up to the one that breaks the
// sequence; a second byte that is a continuation byte but out of range for the lead (overlong
// forms, surrogates, beyond U+10FFFF) is taken along with it, as Windows does.
std::size_t MalformedUtf8Length(const unsigned char* p, std::size_t left)
{
    const unsigned char lead = p[0];
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of a well-formed second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    while (n <= need && n < left && IsContinuation(p[n])) {
        ++n;
        if (n == 2 && (p[1] < low || p[1] > high)) break;
    }
    return n;
}

// Decodes bytes into UTF-16 as MultiByteToWideChar without flags does: undecodable input becomes
// the code page's default Unicode character and the conversion goes on. False only when iconv
// itself is unavailable for the code page.
bool Decode(const CodePage& page, const char* source, std::size_t length, std::u16string& result)
{
    Iconv cd("UTF-16LE", page.iconvName);
    if (!cd.Valid()) return false;
    Iconv superset;  // opened at the first pair that needs it
    // No byte gives more than one unit, except in four-byte UTF-8 sequences and superset pairs,
    // which give at most as many units as they have bytes.
    std::vector<char16_t> buffer(length + 1);
    const char* in = source;
    std::size_t inLeft = length;
    char* out = reinterpret_cast<char*>(buffer.data());
    std::size_t outLeft = buffer.size() * sizeof(char16_t);
    auto put = [&](char16_t unit) {
        std::memcpy(out, &unit, sizeof unit);
        out += sizeof unit;
        outLeft -= sizeof unit;
    };
    while (inLeft > 0) {
        if (cd.Run(in, inLeft, out, outLeft)) break;
        if (errno != EILSEQ && errno != EINVAL) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(in);
        std::size_t skip = 1;
        if (!page.doubleByte) {
            skip = MalformedUtf8Length(p, inLeft);
            put(page.defaultUnicode);
        } else if (IsLeadByte(page, p[0]) && inLeft > 1 && p[1] != 0) {
            skip = 2;  // a lead byte takes the next byte with it, whatever that byte is
            char16_t units[2];
            std::size_t written = 0;
            if (page.supersetName) {
                superset.OpenOnce("UTF-16LE", page.supersetName);
                written = superset.Whole(in, 2, reinterpret_cast<char*>(units), sizeof units);
            }
            if (written == 0) {
                put(page.defaultUnicode);
            } else {
                for (std::size_t i = 0; i < written / 2; ++i) put(units[i]);
            }
        } else {
            put(p[0] == 0xFF && page.byteFF ? page.byteFF : page.defaultUnicode);
        }
        in += skip;
        inLeft -= skip;
        cd.Reset();
    }
    result.assign(buffer.data(), static_cast<std::size_t>(out - reinterpret_cast<char*>(buffer.data())) / 2);
    return true;
}

// Encodes UTF-16 as WideCharToMultiByte without flags does: every character the code page cannot
// hold, and every unit of a surrogate pair it cannot hold, becomes the default character.
bool Encode(const CodePage& page, const char16_t* source, std::size_t units, const char* defaultChar,
            std::string& result)
{
    Iconv cd(page.iconvName, "UTF-16LE");
    if (!cd.Valid()) return false;
    Iconv superset;  // opened at the first pair that needs it
    std::string substitute;
    if (defaultChar) {
        // A double-byte code page takes a two-byte default character whole.
        const auto first = static_cast<unsigned char>(defaultChar[0]);
        substitute.assign(1, defaultChar[0]);
        if (IsLeadByte(page, first) && defaultChar[1] != '\0') substitute.push_back(defaultChar[1]);
    } else {
        substitute = page.defaultChar ? page.defaultChar : "\xEF\xBF\xBD";
    }
    // No unit gives more than three bytes (UTF-8), nor more than the substitute.
    std::string buffer(units * std::max<std::size_t>(3, substitute.size()) + 1, '\0');
    const char* in = reinterpret_cast<const char*>(source);
    std::size_t inLeft = units * sizeof(char16_t);
    char* out = buffer.data();
    std::size_t outLeft = buffer.size();
    auto put = [&](const char* bytes, std::size_t n) {
        std::memcpy(out, bytes, n);
        out += n;
        outLeft -= n;
    };
    while (inLeft > 0) {
        if (cd.Run(in, inLeft, out, outLeft)) break;
        if (errno != EILSEQ && errno != EINVAL) return false;
        char16_t unit;
        std::memcpy(&unit, in, sizeof unit);
        char bytes[4];
        std::size_t written = 0;
        const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
        if (page.byteFF && unit == page.byteFF) {
            bytes[0] = '\xFF';
            written = 1;
        } else if (page.supersetName && !surrogate) {
            superset.OpenOnce(page.supersetName, "UTF-16LE");
            written = superset.Whole(in, sizeof unit, bytes, sizeof bytes);
            if (written != 2) written = 0;  // four-byte superset codes are not the code page's
        }
        if (written) {
            put(bytes, written);
        } else {
            put(substitute.data(), substitute.size());
        }
        in += sizeof unit;
        inLeft -= sizeof unit;
        cd.Reset();
    }
    result.assign(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
    return true;
}

// Hands a converted result over as the Windows functions do: the size when asked for it, else
// the whole result or, when it does not fit, 0.
template <typename Unit>
int32_t Deliver(const std::basic_string<Unit>& result, Unit* dest, int32_t destCount)
{
    if (result.size() > static_cast<std::size_t>(INT32_MAX)) return 0;
    const auto n = static_cast<int32_t>(result.size());
    if (destCount == 0) return n;
    if (n > destCount) {
        std::memcpy(dest, result.data(), static_cast<std::size_t>(destCount) * sizeof(Unit));
        return 0;  // ERROR_INSUFFICIENT_BUFFER
    }
    std::memcpy(dest, result.data(), static_cast<std::size_t>(n) * sizeof(Unit));
    return n;
}

std::size_t WideLength(const char16_t* s)
{
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// One GBK double-byte character (lead * 256 + trail) as UTF-16, or 0 where it has none.
char16_t GbkToUnit(Iconv& cd, uint16_t character)
{
    const char bytes[2] = {static_cast<char>(character >> 8), static_cast<char>(character & 0xFF)};
    char16_t units[2];
    return cd.Whole(bytes, sizeof bytes, reinterpret_cast<char*>(units), sizeof units) == 2 ? units[0] : 0;
}

// A UTF-16 unit as a GBK double-byte character, or 0 where GBK has no two-byte form of it.
uint16_t UnitToGbk(Iconv& cd, char16_t unit)
{
    unsigned char bytes[4];
    if (cd.Whole(reinterpret_cast<const char*>(&unit), sizeof unit, reinterpret_cast<char*>(bytes), sizeof bytes) != 2)
        return 0;
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// A table over all double-byte codes of GBK, built once from iconv by the given mapping of
// UTF-16 units; codes that the mapping leaves alone or sends outside GBK map to themselves.
template <typename Mapping>
std::vector<uint16_t> BuildGbkTable(Mapping map)
{
    std::vector<uint16_t> table(0x10000);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint16_t>(i);
    Iconv decode("UTF-16LE", kGbkPage.iconvName);
    Iconv encode(kGbkPage.iconvName, "UTF-16LE");
    if (!decode.Valid() || !encode.Valid()) return table;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            const auto code = static_cast<uint16_t>(lead << 8 | trail);
            const char16_t unit = GbkToUnit(decode, code);
            if (unit == 0) continue;
            const char16_t mapped = map(unit);
            if (mapped == 0 || mapped == unit) continue;
            const uint16_t target = UnitToGbk(encode, mapped);
            if (target != 0) table[code] = target;
        }
    }
    return table;
}

// OpenCC's traditional-to-simplified character table, one character to one (the first
// candidate), as UTF-16 units of the Basic Multilingual Plane.
std::vector<char16_t> LoadSimplifiedUnits()
{
    std::vector<char16_t> units(0x10000, 0);
    std::shared_ptr<opencc::MarisaDict> dict;
    try {
        if (!opencc::SerializableDict::TryLoadFromFile<opencc::MarisaDict>(
                ZV_OPENCC_DATADIR "/TSCharacters.ocd2", &dict) ||
            !dict)
            return units;
        const opencc::LexiconPtr lexicon = dict->GetLexicon();
        std::u16string key, value;
        for (const auto& entry : *lexicon) {
            const std::string k = entry->Key();
            const std::string v = entry->GetDefault();
            if (!Decode(kUtf8Page, k.data(), k.size(), key) || !Decode(kUtf8Page, v.data(), v.size(), value))
                continue;
            if (key.size() != 1 || value.size() != 1) continue;  // outside the BMP or not one to one
            units[key[0]] = value[0];
        }
    } catch (...) {
        // No table: every character stays as it is.
    }
    return units;
}

const std::vector<uint16_t>& SimplifiedTable()
{
    static const std::vector<uint16_t> table = [] {
        const std::vector<char16_t> units = LoadSimplifiedUnits();
        return BuildGbkTable([&](char16_t u) { return units[u]; });
    }();
    return table;
}

const std::vector<uint16_t>& UpperCaseTable()
{
    static const std::vector<uint16_t> table = [] {
        locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (utf8 == static_cast<locale_t>(nullptr)) return BuildGbkTable([](char16_t) { return char16_t(0); });
        auto result = BuildGbkTable([&](char16_t u) {
            const wint_t upper = towupper_l(u, utf8);
            return upper <= 0xFFFF ? static_cast<char16_t>(upper) : char16_t(0);
        });
        freelocale(utf8);
        return result;
    }();
    return table;
}

}  // namespace

int32_t MultiByteToWide(uint32_t codePage, const char* source, int32_t sourceBytes, char16_t* dest,
                        int32_t destUnits)
{
    if (source == nullptr || sourceBytes == 0 || destUnits < 0 || (dest == nullptr && destUnits != 0))
        return 0;  // ERROR_INVALID_PARAMETER
    const CodePage* page = FindCodePage(codePage);
    if (page == nullptr) return 0;
    const std::size_t length = sourceBytes < 0 ? std::strlen(source) + 1 : static_cast<std::size_t>(sourceBytes);
    std::u16string result;
    if (!Decode(*page, source, length, result)) return 0;
    return Deliver(result, dest, destUnits);
}

int32_t WideToMultiByte(uint32_t codePage, const char16_t* source, int32_t sourceUnits, char* dest,
                        int32_t destBytes, const char* defaultChar)
{
    if (source == nullptr || sourceUnits == 0 || destBytes < 0 || (dest == nullptr && destBytes != 0))
        return 0;  // ERROR_INVALID_PARAMETER
    const CodePage* page = FindCodePage(codePage);
    if (page == nullptr) return 0;
    if (page == &kUtf8Page && defaultChar != nullptr) return 0;  // UTF-8 takes no default character
    const std::size_t units = sourceUnits < 0 ? WideLength(source) + 1 : static_cast<std::size_t>(sourceUnits);
    std::string result;
    if (!Encode(*page, source, units, defaultChar, result)) return 0;
    return Deliver(result, dest, destBytes);
}

int32_t MapSimplifiedChinese(const char* source, int32_t sourceBytes, char* dest, int32_t destBytes)
{
    if (source == nullptr || sourceBytes == 0 || destBytes < 0 || (dest == nullptr && destBytes != 0))
        return 0;  // ERROR_INVALID_PARAMETER
    const std::size_t length = sourceBytes < 0 ? std::strlen(source) + 1 : static_cast<std::size_t>(sourceBytes);
    const std::vector<uint16_t>& table = SimplifiedTable();
    std::string result(source, length);
    for (std::size_t i = 0; i < length; ++i) {
        const auto lead = static_cast<unsigned char>(result[i]);
        if (!IsLeadByte(kGbkPage, lead) || i + 1 >= length || result[i + 1] == '\0') continue;
        const auto code = static_cast<uint16_t>(lead << 8 | static_cast<unsigned char>(result[i + 1]));
        const uint16_t mapped = table[code];
        result[i] = static_cast<char>(mapped >> 8);
        result[i + 1] = static_cast<char>(mapped & 0xFF);
        ++i;
    }
    return Deliver(result, dest, destBytes);
}

uint16_t UpperCaseDoubleByte(uint16_t character)
{
    return UpperCaseTable()[character];
}

}  // namespace zv::nls
