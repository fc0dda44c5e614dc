// SPDX-License-Identifier: MIT
// The platform's code-page services: the same answers as the Windows national-language functions,
// on both builds. Byte data is written as escapes; hex escapes are split ("\xD0" "a") where a
// letter follows.
#include "text/codepage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "text/under_wine.h"

namespace zv::nls {
namespace {

using namespace std::literals;

// Checks the code-page services of text/codepage.h against tables of expected answers. CheckDecode
// and CheckEncode each drive one case three ways: a size query with no destination, a conversion
// into a destination of exactly that size with a guard value after it, and a conversion one unit
// short that must give 0. Hex turns both sides into spaced hex so a failure shows which byte or
// unit differs. Further tests cover refused arguments, texts long enough to be cut into slices, a
// GBK round trip, MapSimplifiedChinese and UpperCaseDoubleByte.
std::string Hex(std::string_view bytes)
{
    std::string out;
    char buf[4];
    // Each byte takes three characters plus the terminator, which is exactly buf's 4.
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

std::string Hex(std::u16string_view units)
{
    std::string out;
    char buf[6];
    // Each unit takes five characters plus the terminator, which is exactly buf's 6.
    for (char16_t u : units) {
        std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(u));
        out += buf;
    }
    return out;
}

struct DecodeCase {
    const char* name;
    uint32_t codePage;
    std::string_view bytes;
    int32_t length;  // -1: up to and including the zero byte
    std::u16string_view units;
};

// Size query, exact destination and a destination one unit short, as MultiByteToWideChar has them.
void CheckDecode(const DecodeCase& c)
{
    SCOPED_TRACE(c.name);
    // A std::string gives the bytes a terminator past their view, which length -1 relies on.
    const std::string source(c.bytes);  // zero-terminated for length -1
    const auto expected = static_cast<int32_t>(c.units.size());
    // A null destination with size 0 asks for the needed count only.
    EXPECT_EQ(MultiByteToWide(c.codePage, source.c_str(), c.length, nullptr, 0), expected);
    // Four extra slots filled with 0xAAAA sit past the expected end, so a write past it shows up.
    std::vector<char16_t> dest(c.units.size() + 4, u'\xAAAA');
    ASSERT_EQ(MultiByteToWide(c.codePage, source.c_str(), c.length, dest.data(), expected), expected);
    EXPECT_EQ(Hex(std::u16string_view(dest.data(), c.units.size())), Hex(c.units));
    EXPECT_EQ(dest[c.units.size()], u'\xAAAA') << "wrote past the destination";
    // A one-unit result is skipped here, because asking for one unit short would mean a
    // destination size of 0, which is the size query.
    if (expected > 1) {
        EXPECT_EQ(MultiByteToWide(c.codePage, source.c_str(), c.length, dest.data(), expected - 1), 0);
    }
}

TEST(MultiByteToWide, ConvertsWholeTextsWithTheirTerminator)
{
    const DecodeCase cases[] = {
        {"utf-8 zhongwen", kUtf8, "\xE4\xB8\xAD\xE6\x96\x87"sv, -1, u"\u4E2D\u6587\0"sv},
        {"utf-8 counted, no terminator", kUtf8, "\xE4\xB8\xAD\xE6\x96\x87"sv, 6, u"\u4E2D\u6587"sv},
        {"utf-8 counted, zero byte inside", kUtf8, "a\0b"sv, 3, u"a\0b"sv},
        {"utf-8 four bytes give a surrogate pair", kUtf8, "\xF0\x9F\x98\x80"sv, -1, u"\xD83D\xDE00\0"sv},
        {"utf-8 byte order mark stays", kUtf8,
         "\xEF\xBB\xBF"
         "A"sv,
         4, u"\uFEFFA"sv},
        {"empty text gives its terminator", kUtf8, ""sv, -1, u"\0"sv},
        {"gbk zhongwen", kGbk, "\xD6\xD0\xCE\xC4"sv, -1, u"\u4E2D\u6587\0"sv},
        {"ansi code page is gbk", kAnsiCodePage,
         "\xD6\xD0"
         "a"sv,
         -1, u"\u4E2Da\0"sv},
        {"gbk trail byte in ascii range", kGbk, "\x87\xF8\xD5\x66"sv, -1, u"\u570B\u8AAA\0"sv},
        {"gbk 0x80 is the euro sign", kGbk, "\x80"sv, 1, u"\u20AC"sv},
        {"gbk full-width a", kGbk, "\xA3\xE1"sv, 2, u"\uFF41"sv},
        {"gbk user-defined area", kGbk, "\xAA\xA1"sv, 2, u"\uE000"sv},
        {"gbk lone 0xFF", kGbk, "\xFF"sv, 1, u"\uF8F5"sv},
        {"big5 zhongguo", kBig5, "\xA4\xA4\xB0\xEA"sv, -1, u"\u4E2D\u570B\0"sv},
        {"big5 trail byte is a backslash", kBig5, "\xB3\x5C"sv, 2, u"\u8A31"sv},
        {"big5 hyphenation point", kBig5, "\xA1\x45"sv, 2, u"\u2027"sv},
        {"big5 0xFF", kBig5, "\xFF"sv, 1, u"\uF8F8"sv},
        {"big5 euro sign", kBig5, "\xA3\xE1"sv, 2, u"\u20AC"sv},
    };
    for (const auto& c : cases) CheckDecode(c);
}

// Code pages 936 and 950 are Windows' own: the pairs of GBK that GB18030 gives to other
// characters, and the user-defined pairs of Big5, are private-use characters.
TEST(MultiByteToWide, GivesPrivateUseCharactersWhereWindowsDoes)
{
    const DecodeCase cases[] = {
        {"gbk A2E3 is not the euro sign", kGbk, "\xA2\xE3"sv, 2, u"\uE76C"sv},
        {"gbk A6D9 is not a vertical form", kGbk, "\xA6\xD9"sv, 2, u"\uE78D"sv},
        {"gbk A8BF is not n with grave", kGbk, "\xA8\xBF"sv, 2, u"\uE7C8"sv},
        {"gbk A989 is not an ideographic description character", kGbk, "\xA9\x89"sv, 2, u"\uE7E7"sv},
        {"gbk FE50 is not a radical", kGbk, "\xFE\x50"sv, 2, u"\uE815"sv},
        {"gbk FE91 is no supplementary character", kGbk,
         "\xFE\x91"
         "a"sv,
         3, u"\uE855a"sv},
        {"gbk FEA0", kGbk, "\xFE\xA0"sv, 2, u"\uE864"sv},
        {"big5 first user-defined pair", kBig5, "\x81\x40"sv, 2, u"\uEEB8"sv},
        {"big5 user-defined pair before A140", kBig5, "\xA0\xFE"sv, 2, u"\uEEB7"sv},
        {"big5 user-defined area after F9FE", kBig5, "\xFA\x40\xFE\xFE"sv, 4, u"\uE000\uE310"sv},
        {"big5 box drawing in both places", kBig5, "\xA2\xA4\xF9\xF9"sv, 4, u"\u2550\u2550"sv},
    };
    for (const auto& c : cases) CheckDecode(c);
}

TEST(MultiByteToWide, ReplacesWhatDoesNotDecodeAndGoesOn)
{
    const DecodeCase cases[] = {
        {"utf-8 stray continuation", kUtf8,
         "a\x80"
         "b"sv,
         3, u"a\uFFFDb"sv},
        {"utf-8 0xFF", kUtf8, "\xFF"sv, -1, u"\uFFFD\0"sv},
        {"utf-8 overlong two bytes", kUtf8, "\xC0\x80"sv, 2, u"\uFFFD\uFFFD"sv},
        {"utf-8 overlong three bytes", kUtf8, "\xE0\x80\x80"sv, 3, u"\uFFFD\uFFFD"sv},
        {"utf-8 encoded surrogate", kUtf8, "\xED\xA0\x80"sv, 3, u"\uFFFD\uFFFD"sv},
        {"utf-8 beyond U+10FFFF", kUtf8, "\xF4\x90\x80\x80"sv, 4, u"\uFFFD\uFFFD\uFFFD"sv},
        {"utf-8 broken by an ascii byte", kUtf8,
         "\xE4\xB8"
         "A"sv,
         3, u"\uFFFDA"sv},
        {"utf-8 cut at the end", kUtf8, "a\xE4\xB8"sv, 3, u"a\uFFFD"sv},
        {"utf-8 cut before the terminator", kUtf8, "\xE4\xB8"sv, -1, u"\uFFFD\0"sv},
        {"gbk lead byte takes the next byte", kGbk,
         "\x81\x20"
         "b"sv,
         3, u"?b"sv},
        {"gbk lone lead byte at the end", kGbk, "a\x81"sv, -1, u"a?\0"sv},
        {"gbk lead byte before a zero byte", kGbk, "\x81\0"sv, 2, u"?\0"sv},
        {"gbk lead byte takes 0x7F", kGbk,
         "\x81\x7F"
         "b"sv,
         3, u"?b"sv},
        {"gbk lead byte takes 0xFF", kGbk, "\xB0\xFF\xB0\xA1"sv, 4, u"?\u554A"sv},
        {"big5 lone lead byte at the end", kBig5, "\xA4"sv, 1, u"?"sv},
        {"big5 unassigned pair", kBig5,
         "\xA3\xE2"
         "a"sv,
         3, u"?a"sv},
        {"big5 lead byte takes a byte outside the trail ranges", kBig5, "\xA4\x90\xA4\xA4"sv, 4, u"?\u4E2D"sv},
    };
    for (const auto& c : cases) CheckDecode(c);
}

TEST(MultiByteToWide, RefusesWhatWindowsRefuses)
{
    char16_t dest[8];
    // Each call breaks one rule: null source, zero length, null destination with a nonzero size,
    // negative size, and a code page number outside those these tests use. Each must return 0.
    EXPECT_EQ(MultiByteToWide(kUtf8, nullptr, -1, dest, 8), 0);
    EXPECT_EQ(MultiByteToWide(kUtf8, nullptr, -1, nullptr, 0), 0);
    EXPECT_EQ(MultiByteToWide(kUtf8, "abc", 0, dest, 8), 0);
    EXPECT_EQ(MultiByteToWide(kUtf8, "abc", -1, nullptr, 8), 0);
    EXPECT_EQ(MultiByteToWide(kUtf8, "abc", -1, dest, -1), 0);
    EXPECT_EQ(MultiByteToWide(12345, "abc", -1, dest, 8), 0);
}

struct EncodeCase {
    const char* name;
    uint32_t codePage;
    std::u16string_view units;
    int32_t length;  // -1: up to and including the zero unit
    const char* defaultChar;  // null: the code page's own
    std::string_view bytes;
};

void CheckEncode(const EncodeCase& c)
{
    SCOPED_TRACE(c.name);
    const std::u16string source(c.units);
    const auto expected = static_cast<int32_t>(c.bytes.size());
    // Passes c.defaultChar through. An empty string makes the zero byte the default character, as
    // the cases with "" show.
    EXPECT_EQ(WideToMultiByte(c.codePage, source.c_str(), c.length, nullptr, 0, c.defaultChar), expected);
    // Sentinel 0x55 after the expected bytes catches writes past the destination.
    std::string dest(c.bytes.size() + 4, '\x55');
    ASSERT_EQ(WideToMultiByte(c.codePage, source.c_str(), c.length, dest.data(), expected, c.defaultChar), expected);
    EXPECT_EQ(Hex(std::string_view(dest).substr(0, c.bytes.size())), Hex(c.bytes));
    EXPECT_EQ(dest[c.bytes.size()], '\x55') << "wrote past the destination";
    if (expected > 1) {
        EXPECT_EQ(WideToMultiByte(c.codePage, source.c_str(), c.length, dest.data(), expected - 1, c.defaultChar), 0);
    }
}

TEST(WideToMultiByte, ConvertsAndReplacesWhatTheCodePageCannotHold)
{
    const EncodeCase cases[] = {
        {"gbk zhongwen", kGbk, u"\u4E2D\u6587"sv, -1, nullptr, "\xD6\xD0\xCE\xC4\0"sv},
        {"ansi code page is gbk", kAnsiCodePage, u"\u4E2Da"sv, 2, nullptr,
         "\xD6\xD0"
         "a"sv},
        {"gbk euro sign", kGbk, u"\u20AC"sv, 1, nullptr, "\x80"sv},
        {"gbk full-width A", kGbk, u"\uFF21"sv, 1, nullptr, "\xA3\xC1"sv},
        {"gbk private use back to the user-defined area", kGbk, u"\uE000"sv, 1, nullptr, "\xAA\xA1"sv},
        {"gbk thai letter gets the default", kGbk,
         u"a\u0E01"
         "b"sv,
         3, nullptr, "a?b"sv},
        {"gbk each unit of a pair gets the default", kGbk, u"\xD83D\xDE00"sv, 2, nullptr, "??"sv},
        {"gbk lone surrogate", kGbk,
         u"\xD83D"
         "A"sv,
         2, nullptr, "?A"sv},
        {"gbk zero byte as default", kGbk, u"\u4E2D\u2027\u4E2D"sv, -1, "", "\xD6\xD0\0\xD6\xD0\0"sv},
        {"gbk given default", kGbk, u"\u2027"sv, 1, "*", "*"sv},
        {"gbk two-byte default", kGbk, u"\u0E01"sv, 1, "\xA1\xA1", "\xA1\xA1"sv},
        {"big5 zhongguo", kBig5, u"\u4E2D\u570B"sv, 2, nullptr, "\xA4\xA4\xB0\xEA"sv},
        {"big5 simplified character gets the default", kBig5, u"\u56FD"sv, 1, nullptr, "?"sv},
        {"utf-8", kUtf8, u"\u4E2D\u6587"sv, -1, nullptr, "\xE4\xB8\xAD\xE6\x96\x87\0"sv},
        {"utf-8 surrogate pair", kUtf8, u"\xD83D\xDE00"sv, 2, nullptr, "\xF0\x9F\x98\x80"sv},
        {"utf-8 unpaired surrogates", kUtf8, u"\xDE00\xD83D"sv, 2, nullptr, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
        {"gbk lone lead surrogate at the end", kGbk, u"A\xD83D"sv, 2, nullptr, "A?"sv},
        {"empty text gives its terminator", kGbk, u""sv, -1, nullptr, "\0"sv},
    };
    for (const auto& c : cases) CheckEncode(c);
}

// Windows' own code pages 936 and 950 both ways: private-use characters go back to the pairs they
// come from, and characters that only GB18030 has in GBK get the default character.
TEST(WideToMultiByte, HoldsWhatWindowsCodePagesHold)
{
    const EncodeCase cases[] = {
        {"gbk private use back to A2E3", kGbk, u"\uE76C"sv, 1, nullptr, "\xA2\xE3"sv},
        {"gbk private use back to FE91", kGbk, u"\uE855\uE864"sv, 2, nullptr, "\xFE\x91\xFE\xA0"sv},
        {"gbk n with grave is not in code page 936", kGbk, u"a\u01F9"sv, 2, nullptr, "a?"sv},
        {"gbk cjk radical is not in code page 936", kGbk, u"\u2E81"sv, 1, nullptr, "?"sv},
        {"gbk m with acute is not in code page 936", kGbk, u"\u1E3F"sv, 1, nullptr, "?"sv},
        {"big5 private use back to the user-defined area", kBig5, u"\uE000\uEEB8\uE310"sv, 3, nullptr,
         "\xFA\x40\x81\x40\xFE\xFE"sv},
        {"big5 box drawing goes to F9", kBig5, u"\u2550\u255E\u2561\u256A"sv, 4, nullptr,
         "\xF9\xF9\xF9\xE9\xF9\xEB\xF9\xEA"sv},
        {"big5 private use outside the user-defined area", kBig5, u"\uF6B1"sv, 1, nullptr, "\xC6\xA1"sv},
    };
    for (const auto& c : cases) CheckEncode(c);
}

// Without flags, WideCharToMultiByte gives a character that the code page cannot hold its best fit
// where the code page has one; the default character is only for the others.
TEST(WideToMultiByte, GivesBestFitCharacters)
{
    const EncodeCase cases[] = {
        {"gbk superscript two", kGbk, u"\u00B2"sv, 1, nullptr, "2"sv},
        {"gbk cent sign", kGbk, u"\u00A2"sv, 1, nullptr, "\xA1\xE9"sv},
        {"gbk micro sign", kGbk, u"\u00B5"sv, 1, nullptr, "\xA6\xCC"sv},
        {"gbk macron", kGbk, u"\u00AF"sv, 1, nullptr, "\xA1\xA5"sv},
        {"gbk parenthesized ideograph one", kGbk, u"\u3192"sv, 1, nullptr, "\xD2\xBB"sv},
        {"gbk best fit before a given default", kGbk, u"\u00B2\u0E01"sv, 2, "*", "2*"sv},
        {"gbk best fit before the zero byte", kGbk, u"\u00B2\u0E01"sv, -1, "", "2\0\0"sv},
        {"gbk half-width arrow has none", kGbk, u"\uFFE9\uFFEE"sv, 2, nullptr, "??"sv},
        {"gbk zero width space has none", kGbk,
         u"a\u200B"
         "b"sv,
         3, nullptr, "a?b"sv},
        {"big5 e acute", kBig5, u"caf\u00E9"sv, 4, nullptr, "cafe"sv},
        {"big5 cent sign", kBig5, u"\u00A2"sv, 1, nullptr, "\xA2\x46"sv},
        {"big5 bullet", kBig5, u"\u2022"sv, 1, nullptr, "\xA1\x45"sv},
        {"big5 simplified character still has none", kBig5, u"\u56FD"sv, 1, "", "\0"sv},
    };
    for (const auto& c : cases) CheckEncode(c);
}

TEST(WideToMultiByte, RefusesWhatWindowsRefuses)
{
    char dest[8];
    // Same refusals as for decoding, with a null default character throughout.
    EXPECT_EQ(WideToMultiByte(kGbk, nullptr, -1, dest, 8, nullptr), 0);
    EXPECT_EQ(WideToMultiByte(kGbk, u"abc", 0, dest, 8, nullptr), 0);
    EXPECT_EQ(WideToMultiByte(kGbk, u"abc", -1, nullptr, 8, nullptr), 0);
    EXPECT_EQ(WideToMultiByte(kGbk, u"abc", -1, dest, -1, nullptr), 0);
    EXPECT_EQ(WideToMultiByte(12345, u"abc", -1, dest, 8, nullptr), 0);
}

// The position of the first difference, or -1: long texts compare without printing them whole.
template <typename String>
long FirstDifference(const String& a, const String& b)
{
    // Compares only the common prefix. Example: "ab" against "abc" has no differing position in
    // the first 2, and the sizes differ, so the result is 2.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<long>(i);
    }
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// Long texts are converted a slice at a time: a character across a slice's end comes back whole,
// wherever in it the end falls.
TEST(WholeStrings, ConvertCharactersAcrossSliceEndsWhole)
{
    struct Case {
        const char* name;
        uint32_t codePage;
        std::string_view piece;
        std::u16string_view units;
        bool roundTrip;  // the units give the piece back
    } const cases[] = {
        {"utf-8 three-byte characters", kUtf8, "\xE4\xB8\xAD"sv, u"\u4E2D"sv, true},
        {"utf-8 four-byte characters", kUtf8, "\xF0\x9F\x98\x80"sv, u"\xD83D\xDE00"sv, true},
        {"utf-8 runs of stray continuation bytes", kUtf8, "\xE4\xB8\x80\x80\x80\x80\x80"sv,
         u"\u4E00\uFFFD\uFFFD\uFFFD\uFFFD"sv, false},
        {"utf-8 out-of-range second byte taken along", kUtf8, "\xE0\x80\x80"sv, u"\uFFFD\uFFFD"sv, false},
        {"gbk characters only", kGbk, "\xD6\xD0"sv, u"\u4E2D"sv, true},
        {"gbk invalid pairs with an ascii trail", kGbk, "\x81\x7F\xD6\xD0"sv, u"?\u4E2D"sv, false},
        {"big5 characters with ascii trail bytes", kBig5, "\xB3\x5C\xA4\xA4"sv, u"\u8A31\u4E2D"sv, true},
    };
    for (const auto& c : cases) {
        // Shifts of 0 to 6 leading 'a's move the repeated pieces against the slice ends, so a
        // character is cut at different inner positions.
        for (std::size_t shift = 0; shift < 7; ++shift) {
            SCOPED_TRACE(std::string(c.name) + ", shifted by " + std::to_string(shift));
            std::string text(shift, 'a');
            std::u16string units(shift, u'a');
            // The text grows until it spans at least three slices, so several slice ends fall
            // inside the repeated pieces.
            while (text.size() < 3 * kSliceUnits) {
                text += c.piece;
                units += c.units;
            }
            EXPECT_EQ(FirstDifference(ToWide(c.codePage, text), units), -1);
            // Cases whose bytes decode to replacement characters cannot be encoded back, so only
            // the roundTrip ones are checked both ways.
            if (c.roundTrip) {
                EXPECT_EQ(FirstDifference(FromWide(c.codePage, units), text), -1);
            }
        }
    }
}

// Every GBK text comes back unchanged through UTF-16, user-defined area and odd bytes included.
TEST(CodePageRoundTrip, GbkThroughUtf16IsLossless)
{
    const std::string_view texts[] = {
        "plain ascii"sv,
        "\xD6\xD0\xCE\xC4"
        "abc\xA3\xE1\xA1\xA1"sv,
        "\x87\xF8\xD5\x66\x95\xF8"sv,  // traditional forms, trail bytes in ascii range
        "\x80\xAA\xA1\xFE\xFE\xA1\x40\xFF"sv,
        "\xA6\xA1\xA7\xD1\xA8\xA6\xA2\xF1"sv,
    };
    for (const auto text : texts) {
        SCOPED_TRACE(Hex(text));
        const std::string source(text);
        // GBK gives at most one unit per byte, so source.size() plus one for the terminator is
        // enough room.
        std::u16string units(source.size() + 1, u'\0');
        const int32_t n = MultiByteToWide(kGbk, source.c_str(), -1, units.data(), static_cast<int32_t>(units.size()));
        ASSERT_GT(n, 0);
        std::string back(source.size() + 1, '\x55');
        // Passing n, which counts the terminator, makes the terminator be encoded too, so m must
        // be source.size() + 1.
        const int32_t m =
            WideToMultiByte(kGbk, units.data(), n, back.data(), static_cast<int32_t>(back.size()), nullptr);
        ASSERT_EQ(m, static_cast<int32_t>(source.size() + 1));
        EXPECT_EQ(Hex(back), Hex(std::string_view(source.c_str(), source.size() + 1)));
    }
}

TEST(MapSimplifiedChinese, KeepsTheLengthAndCountsAsWindowsDoes)
{
    const char* text =
        "\xD6\xD0\x87\xF8"
        "a";  // 5 bytes
    char dest[16];
    // Length -1 counts the terminator: 5 bytes plus 1 gives 6.
    EXPECT_EQ(MapSimplifiedChinese(text, 5, nullptr, 0), 5);
    EXPECT_EQ(MapSimplifiedChinese(text, -1, nullptr, 0), 6);
    // A destination of 4 bytes cannot hold the 5 needed, so the call fails with 0 rather than
    // truncating.
    EXPECT_EQ(MapSimplifiedChinese(text, 5, dest, 4), 0);
    EXPECT_EQ(MapSimplifiedChinese(text, -1, dest, sizeof dest), 6);
    // With length -1 the terminator itself is copied to dest[5].
    EXPECT_EQ(dest[5], '\0');
    EXPECT_EQ(MapSimplifiedChinese(nullptr, 5, dest, sizeof dest), 0);
    EXPECT_EQ(MapSimplifiedChinese(text, 0, dest, sizeof dest), 0);
}

// The text is read as MultiByteToWideChar reads GBK: what does not decode comes back as "?".
TEST(MapSimplifiedChinese, GivesAQuestionMarkForWhatIsNoGbkCharacter)
{
    struct Case {
        const char* name;
        std::string_view text, mapped;
    } const cases[] = {
        {"invalid pair", "\x81\x7F"sv, "?"sv},
        {"invalid pair among text",
         "a\x81\x7F"
         "b\xD6\xD0"sv,
         "a?b\xD6\xD0"sv},
        {"lead byte takes 0xFF",
         "\xB0\xFF"
         "c"sv,
         "?c"sv},
        {"lead byte at the end", "ab\x81"sv, "ab?"sv},
        {"private use and odd bytes stay", "\xA2\xE3\xAA\xA1\x80\xFF"sv, "\xA2\xE3\xAA\xA1\x80\xFF"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = static_cast<int32_t>(c.text.size());
        char dest[16];
        // The size query must already equal the mapped length, because each invalid pair shrinks
        // to a single "?".
        ASSERT_EQ(MapSimplifiedChinese(c.text.data(), n, nullptr, 0), static_cast<int32_t>(c.mapped.size()));
        ASSERT_EQ(MapSimplifiedChinese(c.text.data(), n, dest, sizeof dest), static_cast<int32_t>(c.mapped.size()));
        EXPECT_EQ(Hex(std::string_view(dest, c.mapped.size())), Hex(c.mapped));
    }
}

TEST(MapSimplifiedChinese, MapsTraditionalCharactersOneByOne)
{
    ZV_SKIP_UNDER_WINE("LCMAP_SIMPLIFIED_CHINESE (it returns the text unchanged)");
    struct Case {
        const char* name;
        std::string_view text, simplified;
    } const cases[] = {
        {"zhongguo", "\xD6\xD0\x87\xF8"sv, "\xD6\xD0\xB9\xFA"sv},
        {"trail bytes in ascii range",
         "a\xD5\x66\x95\xF8"
         "b"sv,
         "a\xCB\xB5\xCA\xE9"
         "b"sv},
        {"simplified and ascii stay", "\xB9\xFA\xCA\xE9 abc"sv, "\xB9\xFA\xCA\xE9 abc"sv},
        {"simplified form outside gbk keeps the original", "\x87\xF8\xF6\x6A\x95\xF8"sv, "\xB9\xFA\xF6\x6A\xCA\xE9"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The destination has exactly the source's size, since mapping keeps the byte length.
        std::string dest(c.text.size(), ' ');
        ASSERT_EQ(MapSimplifiedChinese(c.text.data(), static_cast<int32_t>(c.text.size()), dest.data(),
                                       static_cast<int32_t>(dest.size())),
                  static_cast<int32_t>(c.text.size()));
        EXPECT_EQ(Hex(dest), Hex(c.simplified));
    }
}

TEST(UpperCaseDoubleByte, FollowsTheCodePagesLetters)
{
    struct Case {
        const char* name;
        // A double-byte character is the lead byte in the high 8 bits and the trail byte in the
        // low 8.
        uint16_t character, upper;
    } const cases[] = {
        {"full-width a", 0xA3E1, 0xA3C1},
        {"full-width z", 0xA3FA, 0xA3DA},
        {"full-width A stays", 0xA3C1, 0xA3C1},
        {"greek alpha", 0xA6C1, 0xA6A1},
        {"cyrillic a", 0xA7D1, 0xA7A1},
        {"small roman numeral one", 0xA2A1, 0xA2F1},
        {"e acute: no upper case in gbk", 0xA8A6, 0xA8A6},
        {"ideograph", 0xD6D0, 0xD6D0},
        {"ideographic space", 0xA1A1, 0xA1A1},
        {"two single bytes are no double-byte character", 0x4161, 0x4161},
        {"lead byte with zero trail", 0xA300, 0xA300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Values that are not a GBK letter, such as an ideograph, two ASCII bytes or a zero trail
        // byte, must come back unchanged.
        EXPECT_EQ(UpperCaseDoubleByte(c.character), c.upper);
    }
}

}  // namespace
}  // namespace zv::nls
