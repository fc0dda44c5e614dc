// SPDX-License-Identifier: MIT
// The code-page conversions of answers (web/charset.h) and the code-page services under them
// (text/codepage.h).
//
// - Valid GBK survives GBK -> UTF-8 -> GBK, and valid UTF-8 of characters that GBK holds
//   survives UTF-8 -> GBK -> UTF-8; every GB2312 character and every Big5 character of the
//   common set converts (no "?", nothing cut off).
// - Simplification keeps the length of any text, and Big5ToGbk is the simplification of
//   Big5CodePageToGbk.
// - Any bytes: results hold no zero byte, ASCII comes back unchanged, a conversion to GBK is never
//   longer than its input, the UTF-16 form ends in its one zero unit.
// - The services: the size a query gives is the size written; one unit or byte less gives 0.
#include <iconv.h>

#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "text/codepage.h"
#include "web/charset.h"

namespace {

using zv::ByteSet;
using zv::Text;
using zvfuzz::IsAscii;
using zvfuzz::WellFormed;
namespace nls = zv::nls;

constexpr int32_t kGbk = static_cast<int32_t>(nls::kGbk);
constexpr int32_t kBig5 = static_cast<int32_t>(nls::kBig5);
constexpr int32_t kUtf8 = static_cast<int32_t>(nls::kUtf8);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else
            return false;
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = cp << 6 | (t & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 form of a Text: units, low byte first, and exactly one zero unit, the last.
void CheckUnits(const ByteSet& units, const Text& from)
{
    if (from.Empty()) {
        ZV_CHECK(units.Empty());
        return;
    }
    const std::string_view b = units.View();
    ZV_CHECK(b.size() >= 4 && b.size() % 2 == 0);
    ZV_CHECK(b.substr(b.size() - 2) == std::string_view("\0\0", 2));
    for (std::size_t i = 0; i + 2 < b.size(); i += 2) ZV_CHECK(b[i] != '\0' || b[i + 1] != '\0');
}

void CheckAnyBytes(const Text& t, const std::string& raw)
{
    const Text ansi = zv::Utf8ToAnsi(t);
    ZV_CHECK(WellFormed(ansi));
    ZV_CHECK(ansi.View().size() <= t.View().size());
    const Text fromBig5 = zv::Big5CodePageToGbk(t);
    ZV_CHECK(WellFormed(fromBig5));
    ZV_CHECK(fromBig5.View().size() <= t.View().size());
    const Text simplified = zv::Big5ToGbk(t);
    ZV_CHECK(WellFormed(simplified));
    ZV_CHECK(simplified.View().size() <= t.View().size());
    const Text simplifiedAsIs = zv::ToSimplifiedChinese(t);
    ZV_CHECK(WellFormed(simplifiedAsIs));
    ZV_CHECK_EQ(zv::TextLength(simplifiedAsIs), zv::TextLength(t));
    ZV_CHECK_EQ(simplified, zv::ToSimplifiedChinese(fromBig5));
    if (IsAscii(t.View())) {
        ZV_CHECK_EQ(ansi, t);
        ZV_CHECK_EQ(fromBig5, t);
        ZV_CHECK_EQ(simplified, t);
        ZV_CHECK_EQ(simplifiedAsIs, t);
    }
    // The cut at the first character that GBK cannot hold: what comes back is the start of the
    // conversion that writes "?" for such a character instead.
    const Text withDefault = zv::UnicodeToMultiByte(zv::MultiByteToUnicode(t, kBig5), kGbk);
    ZV_CHECK(withDefault.View().substr(0, fromBig5.View().size()) == fromBig5.View());

    for (int32_t page : {kUtf8, kGbk, kBig5, 0}) {
        const ByteSet units = zv::MultiByteToUnicode(t, page);
        CheckUnits(units, t);
        ZV_CHECK(WellFormed(zv::UnicodeToMultiByte(units, page)));
    }
    ZV_CHECK(zv::MultiByteToUnicode(t, 1252).Empty());
    ZV_CHECK(zv::UnicodeToMultiByte(zv::MultiByteToUnicode(t), 437).Empty());
    if (IsValidUtf8(t.View())) ZV_CHECK_EQ(zv::UnicodeToMultiByte(zv::MultiByteToUnicode(t), kUtf8), t);

    // Any units, odd byte counts and unpaired surrogates included.
    const ByteSet anyUnits(raw);
    for (int32_t page : {kUtf8, kGbk, kBig5}) ZV_CHECK(WellFormed(zv::UnicodeToMultiByte(anyUnits, page)));
}

// GBK text of ASCII, GB2312 characters and any pairs that decode on their own to something
// other than "?"; then GBK -> UTF-8 -> GBK.
void CheckGbkRoundTrip(FuzzedDataProvider& in)
{
    std::string gbk;
    bool allCommon = true;  // only ASCII and GB2312 characters, which must all decode
    while (in.remaining_bytes() > 0 && gbk.size() < 400) {
        const int kind = in.ConsumeIntegralInRange<int>(0, 2);
        if (kind == 0) {
            gbk.push_back(static_cast<char>(in.ConsumeIntegralInRange<int>(0x01, 0x7F)));
        } else if (kind == 1) {
            // GB2312 characters: rows B0..F7, cells A1..FE, but for the five empty cells D7FA..D7FE.
            const int lead = in.ConsumeIntegralInRange<int>(0xB0, 0xF7);
            const int trail = in.ConsumeIntegralInRange<int>(0xA1, lead == 0xD7 ? 0xF9 : 0xFE);
            gbk.push_back(static_cast<char>(lead));
            gbk.push_back(static_cast<char>(trail));
        } else {
            int trail = in.ConsumeIntegralInRange<int>(0x40, 0xFE);
            if (trail == 0x7F) trail = 0x80;
            const std::string pair{static_cast<char>(in.ConsumeIntegralInRange<int>(0x81, 0xFE)),
                                   static_cast<char>(trail)};
            const std::u16string wide = nls::ToWide(nls::kGbk, pair);
            if (wide.size() != 1 || wide[0] == u'?') continue;
            if (nls::FromWide(nls::kGbk, wide) != pair) continue;  // several pairs for one character
            gbk += pair;
            allCommon = false;
        }
    }
    const Text g(gbk);
    const ByteSet units = zv::MultiByteToUnicode(g, kGbk);
    CheckUnits(units, g);
    if (allCommon) {
        // Every character decodes: the only "?" are those of the text itself.
        const std::u16string wide = nls::ToWide(nls::kGbk, gbk);
        ZV_CHECK_EQ(std::count(wide.begin(), wide.end(), u'?'), std::count(gbk.begin(), gbk.end(), '?'));
    }
    const Text utf8 = zv::UnicodeToMultiByte(units, kUtf8);
    ZV_CHECK(IsValidUtf8(utf8.View()));
    ZV_CHECK_EQ(zv::Utf8ToAnsi(utf8), g);
    // Simplification keeps the length of valid GBK.
    ZV_CHECK_EQ(zv::TextLength(zv::ToSimplifiedChinese(g)), zv::TextLength(g));
}

// UTF-8 of characters that GBK holds (each converts there and back on its own):
// UTF-8 -> GBK -> UTF-8.
void CheckUtf8RoundTrip(FuzzedDataProvider& in)
{
    std::string utf8;
    int chars = 0;
    while (in.remaining_bytes() > 0 && chars++ < 100) {
        uint32_t cp = in.ConsumeIntegralInRange<uint32_t>(1, 0xFFFF);
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::u16string one(1, static_cast<char16_t>(cp));
        const std::string gbk = nls::FromWide(nls::kGbk, one);
        if (nls::ToWide(nls::kGbk, gbk) != one) continue;
        AppendUtf8(utf8, cp);
    }
    const Text u(utf8);
    const Text ansi = zv::Utf8ToAnsi(u);
    ZV_CHECK_EQ(zv::UnicodeToMultiByte(zv::MultiByteToUnicode(ansi, kGbk), kUtf8), u);
}

// Big5 of ASCII and the common characters (A440..C67E), all of which GBK holds: nothing is cut
// off or replaced, and the simplified text has the same length.
void CheckBig5(FuzzedDataProvider& in)
{
    std::string big5;
    while (in.remaining_bytes() > 0 && big5.size() < 200) {
        if (in.ConsumeBool()) {
            big5.push_back(static_cast<char>(in.ConsumeIntegralInRange<int>(0x01, 0x7F)));
            continue;
        }
        const int lead = in.ConsumeIntegralInRange<int>(0xA4, 0xC6);
        int trail =
            lead == 0xC6 ? in.ConsumeIntegralInRange<int>(0x40, 0x7E) : in.ConsumeIntegralInRange<int>(0x40, 0xBD);
        if (trail > 0x7E) trail += 0xA1 - 0x7F;  // 0x40..0x7E, then 0xA1..0xFE
        big5.push_back(static_cast<char>(lead));
        big5.push_back(static_cast<char>(trail));
    }
    const Text b(big5);
    const Text gbk = zv::Big5CodePageToGbk(b);
    ZV_CHECK_EQ(zv::TextLength(gbk), zv::TextLength(b));
    ZV_CHECK_EQ(zv::TextFind(gbk, "?"), zv::TextFind(b, "?"));
    ZV_CHECK_EQ(zv::TextLength(zv::Big5ToGbk(b)), zv::TextLength(b));
}

// The services' counting rules over a source of any bytes or units.
void CheckServices(const std::string& raw)
{
    for (uint32_t page : {nls::kUtf8, nls::kGbk, nls::kBig5, nls::kAnsiCodePage}) {
        const auto n = static_cast<int32_t>(raw.size());
        const int32_t need = nls::MultiByteToWide(page, raw.data(), n, nullptr, 0);
        if (raw.empty()) {
            ZV_CHECK_EQ(need, 0);
            continue;
        }
        ZV_CHECK(need > 0 && need <= n);
        std::u16string wide(static_cast<std::size_t>(need), u'\0');
        ZV_CHECK_EQ(nls::MultiByteToWide(page, raw.data(), n, wide.data(), need), need);
        std::u16string small(static_cast<std::size_t>(need), u'\0');
        if (need > 1) ZV_CHECK_EQ(nls::MultiByteToWide(page, raw.data(), n, small.data(), need - 1), 0);

        const char* defaults[] = {nullptr, "", "#"};
        for (const char* defaultChar : defaults) {
            if (page == nls::kUtf8 && defaultChar) continue;
            const int32_t bytes = nls::WideToMultiByte(page, wide.data(), need, nullptr, 0, defaultChar);
            ZV_CHECK(bytes > 0 && bytes <= 4 * need);
            std::string out(static_cast<std::size_t>(bytes), '\0');
            ZV_CHECK_EQ(nls::WideToMultiByte(page, wide.data(), need, out.data(), bytes, defaultChar), bytes);
            if (bytes > 1)
                ZV_CHECK_EQ(nls::WideToMultiByte(page, wide.data(), need, out.data(), bytes - 1, defaultChar), 0);
        }
    }
    // The units of the input as they stand (lone surrogates included) into each code page.
    std::u16string units;
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
        units.push_back(
            static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8));
    for (uint32_t page : {nls::kUtf8, nls::kGbk, nls::kBig5}) {
        const int32_t bytes =
            nls::WideToMultiByte(page, units.data(), static_cast<int32_t>(units.size()), nullptr, 0, nullptr);
        ZV_CHECK(units.empty() ? bytes == 0 : (bytes > 0 && static_cast<std::size_t>(bytes) <= 3 * units.size()));
    }
    // Characters that are no double-byte character have no upper-case form of their own.
    for (unsigned v : {0u, 0x41u, 0x7F41u, 0x8100u, 0xFF41u})
        ZV_CHECK_EQ(nls::UpperCaseDoubleByte(static_cast<uint16_t>(v)), static_cast<uint16_t>(v));
}

}  // namespace

// glibc unloads a conversion module when its last descriptor is closed and another module is
// released, and the code-page services open and close descriptors on every call: alternating
// code pages reload the modules each time (milliseconds per call). Descriptors held for the
// whole run keep them loaded; what the conversions give does not change.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static iconv_t held[8];
    std::size_t k = 0;
    for (const char* name : {"CP936", "CP950", "GB18030", "UTF-8"}) {
        held[k++] = iconv_open("UTF-16LE", name);
        held[k++] = iconv_open(name, "UTF-16LE");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string raw(reinterpret_cast<const char*>(data), size);
    CheckAnyBytes(Text(raw), raw);
    CheckServices(raw);
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: CheckGbkRoundTrip(in); break;
    case 1: CheckUtf8RoundTrip(in); break;
    default: CheckBig5(in); break;
    }
    return 0;
}
