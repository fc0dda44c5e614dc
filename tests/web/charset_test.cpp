// SPDX-License-Identifier: MIT
// Code-page conversions of web answers into GBK. Byte data is written as escapes; hex escapes are
// split ("\xD0" "a") where a letter follows.
#include "web/charset.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/codepage.h"
#include "text/text_print.h"
#include "text/under_wine.h"

namespace zv {
namespace {

using namespace std::literals;

struct Case {
    const char* name;
    std::string_view input;
    std::string_view expected;
};

TEST(Utf8ToAnsi, GivesGbk)
{
    const Case cases[] = {
        {"zhongwen", "\xE4\xB8\xAD\xE6\x96\x87"sv, "\xD6\xD0\xCE\xC4"sv},
        {"ascii unchanged", "({\"url\":\"http://t.cn/zAbC9\"})"sv, "({\"url\":\"http://t.cn/zAbC9\"})"sv},
        {"empty", ""sv, ""sv},
        {"mixed with ascii",
         "a\xE4\xB8\xAD"
         "b\xC3\xA9"sv,
         "a\xD6\xD0"
         "b\xA8\xA6"sv},
        {"euro sign", "\xE2\x82\xAC"sv, "\x80"sv},
        {"full-width letter", "\xEF\xBC\xA1"sv, "\xA3\xC1"sv},
        {"character outside gbk",
         "a\xE0\xB8\x81"
         "b"sv,
         "a?b"sv},
        {"outside the bmp: one per unit", "\xF0\x9F\x98\x80"sv, "??"sv},
        {"malformed: stray bytes",
         "a\x80\xFF"
         "b"sv,
         "a??b"sv},
        {"malformed: encoded surrogate", "\xED\xA0\x80"sv, "??"sv},
        {"malformed: cut at the end", "ab\xE4\xB8"sv, "ab?"sv},
        {"malformed: a lead byte before an ascii byte", "\xE0\x41"sv, "?A"sv},
        {"best fit: superscript two", "x\xC2\xB2"sv, "x2"sv},
        {"best fit: cent sign", "\xC2\xA2"sv, "\xA1\xE9"sv},
        {"private use back to its gbk pair", "\xEE\x9D\xAC"sv, "\xA2\xE3"sv},
        {"character only gb18030 has", "\xC7\xB9"sv, "?"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8ToAnsi(Text(c.input)), Text(c.expected));
    }
}

TEST(Big5CodePageToGbk, KeepsTheCharactersAndCutsBeforeOneGbkLacks)
{
    const Case cases[] = {
        {"zhongguo in traditional gbk form", "\xA4\xA4\xB0\xEA"sv, "\xD6\xD0\x87\xF8"sv},
        {"trail byte is a backslash",
         "\xB3\x5C"
         "a"sv,
         "\xD4\x53"
         "a"sv},
        {"ideographic space", "\xA1\x40"sv, "\xA1\xA1"sv},
        {"ascii unchanged", "http://example.com/?a=1"sv, "http://example.com/?a=1"sv},
        {"empty", ""sv, ""sv},
        {"cut before the hyphenation point", "\xA4\xA4\xA1\x45\xA4\xE5"sv, "\xD6\xD0"sv},
        {"cut keeps the ascii before it",
         "abc\xA1\x45"
         "def"sv,
         "abc"sv},
        {"first character lacking gives empty", "\xA1\x45\xA4\xA4"sv, ""sv},
        {"lone lead byte at the end", "ab\xA4"sv, "ab?"sv},
        {"macron: best fit in gbk",
         "\xA1\xC2"
         "a"sv,
         "\xA1\xA5"
         "a"sv},
        {"big5 user-defined pair: private use that gbk lacks",
         "ab\x81\x40"
         "cd"sv,
         "ab"sv},
        {"big5 user-defined pair that gbk's user-defined area holds", "\xFA\x40"sv, "\xAA\xA1"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Big5CodePageToGbk(Text(c.input)), Text(c.expected));
    }
}

// The simplification is LCMapStringA's on Windows; Wine leaves the text unchanged.
class Simplification : public ::testing::Test {
protected:
    void SetUp() override { ZV_SKIP_UNDER_WINE("LCMAP_SIMPLIFIED_CHINESE (it returns the text unchanged)"); }
};

TEST_F(Simplification, Big5ToGbkGivesSimplifiedCharacters)
{
    const Case cases[] = {
        {"zhongguo", "\xA4\xA4\xB0\xEA"sv, "\xD6\xD0\xB9\xFA"sv},
        {"shu shuo ma xu", "\xAE\xD1\xBB\xA1\xB0\xA8\xB3\x5C"sv, "\xCA\xE9\xCB\xB5\xC2\xED\xD0\xED"sv},
        {"ascii around", "<b>\xA4\xA4\xB0\xEA</b>"sv, "<b>\xD6\xD0\xB9\xFA</b>"sv},
        {"simplified form outside gbk keeps the original", "\xB0\xEA\xF5\x73"sv, "\xB9\xFA\xF6\x6A"sv},
        {"cut still applies", "\xB0\xEA\xA1\x45\xB0\xEA"sv, "\xB9\xFA"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Big5ToGbk(Text(c.input)), Text(c.expected));
    }
}

TEST_F(Simplification, ToSimplifiedChineseKeepsTheLength)
{
    const Case cases[] = {
        {"guo", "\xD6\xD0\x87\xF8"sv, "\xD6\xD0\xB9\xFA"sv},
        {"trail bytes in ascii range",
         "a\xD5\x66\x95\xF8"
         "b"sv,
         "a\xCB\xB5\xCA\xE9"
         "b"sv},
        {"simplified text unchanged", "\xD6\xD0\xB9\xFA abc"sv, "\xD6\xD0\xB9\xFA abc"sv},
        {"simplified form outside gbk keeps the original", "\x87\xF8\xF6\x6A\x95\xF8"sv, "\xB9\xFA\xF6\x6A\xCA\xE9"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Text result = ToSimplifiedChinese(Text(c.input));
        EXPECT_EQ(result, Text(c.expected));
        EXPECT_EQ(TextLength(result), static_cast<int32_t>(c.input.size()));
    }
}

TEST(Big5ToGbk, EmptyAndAsciiComeBackUnchanged)
{
    EXPECT_EQ(Big5ToGbk(Text()), Text());
    EXPECT_EQ(Big5ToGbk(Text("plain ascii 123")), Text("plain ascii 123"));
    EXPECT_EQ(ToSimplifiedChinese(Text()), Text());
    EXPECT_EQ(ToSimplifiedChinese(Text("plain ascii 123")), Text("plain ascii 123"));
}

// The result has the length of the text. A lead byte followed by a byte that cannot be its trail
// byte (GBK's trail bytes are 40..7E and 80..FE), or by nothing, is no character: it becomes "?",
// and the byte after it is kept and read on its own.
TEST(ToSimplifiedChinese, InvalidLeadByteBecomesAQuestionMarkAndKeepsTheNextByte)
{
    const Case cases[] = {
        {"line feed after a lead byte", "\xD2\x0A"sv, "?\x0A"sv},
        {"delete after a lead byte", "\xD2\x7F"sv, "?\x7F"sv},
        {"0xFF after a lead byte", "\xD2\xFF"sv, "?\xFF"sv},
        {"space after a lead byte", "\xD2 "sv, "? "sv},
        {"among text",
         "a\x81\x7F"
         "b\xD6\xD0"sv,
         "a?\x7F"
         "b\xD6\xD0"sv},
        {"lines stay lines",
         "x\xD2\r\n"
         "y"sv,
         "x?\r\n"
         "y"sv},
        {"lead byte at the end", "ab\x81"sv, "ab?"sv},
        {"a lead byte is a trail byte: the pair stays, the last lead byte is alone", "\xD2\xD2\xD0"sv, "\xD2\xD2?"sv},
        {"valid pair with an ascii trail byte stays",
         "\x81\x41"
         "b"sv,
         "\x81\x41"
         "b"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Text result = ToSimplifiedChinese(Text(c.input));
        EXPECT_EQ(result, Text(c.expected));
        EXPECT_EQ(TextLength(result), static_cast<int32_t>(c.input.size()));
    }
}

// Big5ToGbk simplifies what Big5CodePageToGbk gives, whatever the bytes.
TEST(Big5ToGbk, IsTheSimplificationOfTheConversion)
{
    const std::string_view texts[] = {
        "\xA4\xA4\xB0\xEA"sv,
        "\xA4\x0A\xB0\xEA\n"sv,  // a lead byte before a line feed
        "ab\xA4"sv,
        "\x80\xFF\xA1\x40\xF9\xF9"sv,
        "\xB0\xEA\xA1\x45\xB0\xEA"sv,  // cut before the hyphenation point
    };
    for (const std::string_view text : texts) {
        SCOPED_TRACE(::testing::PrintToString(Text(text)));
        EXPECT_EQ(Big5ToGbk(Text(text)), ToSimplifiedChinese(Big5CodePageToGbk(Text(text))));
    }
}

TEST(MultiByteToUnicode, GivesUtf16UnitsWithATerminatingZeroUnit)
{
    struct UnicodeCase {
        const char* name;
        std::string_view text;
        std::optional<int32_t> codePage;
        std::string_view units;
    } const cases[] = {
        {"utf-8 by default",
         "\xE4\xB8\xAD"
         "a"sv,
         std::nullopt,
         "\x2D\x4E"
         "a\0\0\0"sv},
        {"gbk",
         "\xD6\xD0"
         "a"sv,
         936,
         "\x2D\x4E"
         "a\0\0\0"sv},
        {"big5", "\xA4\xA4"sv, 950, "\x2D\x4E\0\0"sv},
        {"malformed utf-8", "\xFF"sv, std::nullopt, "\xFD\xFF\0\0"sv},
        {"empty gives the empty set", ""sv, std::nullopt, ""sv},
        {"unsupported code page gives the empty set", "abc"sv, 12345, ""sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MultiByteToUnicode(Text(c.text), c.codePage), ByteSet(c.units));
    }
}

TEST(UnicodeToMultiByte, ConvertsUpToTheFirstZeroUnitOrTheEnd)
{
    struct MultiByteCase {
        const char* name;
        std::string_view units;
        std::optional<int32_t> codePage;
        std::string_view text;
    } const cases[] = {
        {"ansi code page by default", "\x2D\x4E\x87\x65\0\0"sv, std::nullopt, "\xD6\xD0\xCE\xC4"sv},
        {"gbk", "\x2D\x4E\0\0"sv, 936, "\xD6\xD0"sv},
        {"big5", "\x2D\x4E\x0B\x57\0\0"sv, 950, "\xA4\xA4\xB0\xEA"sv},
        {"utf-8", "\x2D\x4E\0\0"sv, 65001, "\xE4\xB8\xAD"sv},
        {"default character",
         "A\0\x01\x0E"
         "B\0\0\0"sv,
         936, "A?B"sv},
        {"stops at the first zero unit", "A\0\0\0B\0\0\0"sv, std::nullopt, "A"sv},
        {"no zero unit: up to the end", "A\0B\0"sv, std::nullopt, "AB"sv},
        {"odd last byte ignored", "A\0B"sv, std::nullopt, "A"sv},
        {"empty", ""sv, std::nullopt, ""sv},
        {"only the terminator", "\0\0"sv, std::nullopt, ""sv},
        {"unsupported code page", "A\0\0\0"sv, 12345, ""sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnicodeToMultiByte(ByteSet(c.units), c.codePage), Text(c.text));
    }
}

// The result is sized in the code page it is written in: UTF-8 needs three bytes for a character
// that GBK has no form for and would count as one "?".
TEST(UnicodeToMultiByte, SizesTheResultInTheTargetCodePage)
{
    std::string units, utf8;
    for (int i = 0; i < 50; ++i) {
        units += "\x01\x0E"sv;  // U+0E01, not in GBK
        utf8 += "\xE0\xB8\x81"sv;
    }
    units += "\0\0"sv;
    EXPECT_EQ(UnicodeToMultiByte(ByteSet(units), 65001), Text(utf8));
}

// Long answers come through whole.
TEST(Utf8ToAnsi, ConvertsLongTextsWhole)
{
    std::string utf8, gbk;
    for (int i = 0; i < 100000; ++i) {
        utf8 +=
            "\xE4\xB8\xAD"
            "a"sv;
        gbk +=
            "\xD6\xD0"
            "a"sv;
    }
    EXPECT_EQ(Utf8ToAnsi(Text(utf8)), Text(gbk));
}

// Long texts are converted a slice at a time; what depends on the whole text still does.
TEST(Charset, LongTextsKeepTheirWholeTextRules)
{
    std::string big5, gbk, invalid, mapped;
    for (int i = 0; i < 30000; ++i) {
        big5 += "\xA4\xA4"sv;
        gbk += "\xD6\xD0"sv;
        invalid += "\x81\x7F\xD6\xD0"sv;
        mapped += "?\x7F\xD6\xD0"sv;
    }
    // The cut comes far behind the first slice.
    EXPECT_EQ(Big5CodePageToGbk(Text(big5 + "\x81\x40" + big5)), Text(gbk));
    EXPECT_EQ(ToSimplifiedChinese(Text("a" + invalid)), Text("a" + mapped));

    // The first zero unit ends the units, wherever it lies.
    std::string units, text;
    for (int i = 0; i < 40000; ++i) {
        units += "A\0"sv;
        text += 'A';
    }
    EXPECT_EQ(UnicodeToMultiByte(ByteSet(units + "\0\0B\0"s)), Text(text));
    EXPECT_EQ(UnicodeToMultiByte(ByteSet(units + "\x3D\xD8\x00\xDE"s), 65001), Text(text + "\xF0\x9F\x98\x80"));

    // The units of a long text, terminator included.
    std::string expected;
    for (int i = 0; i < 30000; ++i) expected += "\x2D\x4E"sv;
    EXPECT_EQ(MultiByteToUnicode(Text(gbk), 936), ByteSet(expected + "\0\0"s));
}

// The routines as they name their platform calls: over the whole text (length -1, so with its
// terminating zero), the size query, then the conversion into a buffer of that size.
namespace called_whole {

ByteSet MultiByteToUnicode(const std::string& text, uint32_t codePage)
{
    const int32_t n = nls::MultiByteToWide(codePage, text.c_str(), -1, nullptr, 0);
    std::u16string units(static_cast<std::size_t>(std::max(n, 0)), u'\0');
    nls::MultiByteToWide(codePage, text.c_str(), -1, units.data(), n);
    return ByteSet(std::string_view(reinterpret_cast<const char*>(units.data()), units.size() * 2));
}

// The units up to their first zero unit, in the code page; the size query in the code page
// converted to (UnicodeToMultiByte's own).
Text UnicodeToMultiByte(std::u16string units, uint32_t codePage)
{
    units.push_back(u'\0');
    const int32_t m = nls::WideToMultiByte(codePage, units.data(), -1, nullptr, 0, nullptr);
    std::string bytes(static_cast<std::size_t>(std::max(m, 0)), ' ');
    nls::WideToMultiByte(codePage, units.data(), -1, bytes.data(), m, nullptr);
    return Text(bytes);
}

std::u16string Units(const ByteSet& set)
{
    std::u16string units;
    const std::string_view b = set.View();
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        units.push_back(
            static_cast<char16_t>(static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8));
    return units.substr(0, units.find(u'\0'));
}

Text Utf8ToAnsi(const std::string& text)
{
    return UnicodeToMultiByte(Units(MultiByteToUnicode(text, nls::kUtf8)), nls::kGbk);
}

Text Big5CodePageToGbk(const std::string& text)
{
    const int32_t n = nls::MultiByteToWide(nls::kBig5, text.c_str(), -1, nullptr, 0);
    std::u16string units(static_cast<std::size_t>(std::max(n, 0)), u'\0');
    nls::MultiByteToWide(nls::kBig5, text.c_str(), -1, units.data(), n);
    const int32_t m = nls::WideToMultiByte(nls::kGbk, units.data(), n, nullptr, 0, "");
    std::string bytes(static_cast<std::size_t>(std::max(m, 0)), ' ');
    nls::WideToMultiByte(nls::kGbk, units.data(), n, bytes.data(), m, "");
    return Text(bytes);  // up to the first zero byte
}

}  // namespace called_whole

// Texts with a piece at the end and across each place where a long text could be cut in two: at
// 16,384 and 32,768 bytes (the slices of the linux build), each piece starting a few bytes before,
// at and after that place.
std::vector<std::string> AcrossEveryCut(std::string_view piece)
{
    std::vector<std::string> texts{std::string(piece), "ab" + std::string(piece)};
    for (std::size_t cut : {nls::kSliceUnits, 2 * nls::kSliceUnits}) {
        for (std::size_t before = 0; before <= 4; ++before) {
            std::string text(cut - before, 'a');
            text += piece;
            texts.push_back(text + "z");
            texts.push_back(text);
        }
    }
    return texts;
}

// Each routine gives what one call over the whole text gives, also where a character, well-formed
// or not, stands across a place where a long text could be cut in two, or is cut off at the end.
TEST(Charset, RoutinesGiveWhatOneCallOverTheWholeTextGives)
{
    const std::string_view utf8Pieces[] = {
        "\xE0\x41"sv,  // a lead byte before an ASCII byte
        "\xE4\xB8\xAD"sv,
        "\xE4\xB8"sv,
        "\xF0\x9F\x98\x80"sv,
        "\xF0\x9F\x98"sv,
        "\xE4\xB8\x80\x80\x80\x80\x80"sv,  // stray continuation bytes
        "\xE0\x80\x80"sv,
        "\xED\xA0\x80\xED\xB0\x80"sv,  // an encoded surrogate pair
    };
    for (const std::string_view piece : utf8Pieces) {
        for (const std::string& text : AcrossEveryCut(piece)) {
            SCOPED_TRACE(::testing::PrintToString(Text(piece)) + " after " + std::to_string(text.find(piece)) +
                         " bytes, " + std::to_string(text.size()) + " in all");
            EXPECT_TRUE(Utf8ToAnsi(Text(text)) == called_whole::Utf8ToAnsi(text));
            EXPECT_TRUE(MultiByteToUnicode(Text(text)) == called_whole::MultiByteToUnicode(text, nls::kUtf8));
        }
    }
    const std::string_view doubleBytePieces[] = {
        "\xA4\xA4"sv,
        "\x81\x7F\xD6\xD0"sv,
        "\xA4\x0A"sv,  // a lead byte before a line feed
        "\xA4"sv,
        "\xA1\x45\xA4\xA4"sv,  // a character that GBK lacks
        "\xF9\xF9\xB3\x5C"sv,
    };
    for (const std::string_view piece : doubleBytePieces) {
        for (const std::string& text : AcrossEveryCut(piece)) {
            SCOPED_TRACE(::testing::PrintToString(Text(piece)) + " after " + std::to_string(text.find(piece)) +
                         " bytes, " + std::to_string(text.size()) + " in all");
            EXPECT_TRUE(Big5CodePageToGbk(Text(text)) == called_whole::Big5CodePageToGbk(text));
            for (int32_t page : {936, 950}) {
                EXPECT_TRUE(MultiByteToUnicode(Text(text), page) ==
                            called_whole::MultiByteToUnicode(text, static_cast<uint32_t>(page)));
            }
        }
    }
    const std::u16string_view unitPieces[] = {
        u"\xD83D\xDE00"sv,  // a surrogate pair
        u"\xD83D"sv,  // alone, before the terminator or an "a"
        u"\xDE00\xD83D"sv,
        u"\u4E2D\u0E01"sv,  // one in GBK and Big5, one in neither
    };
    for (const std::u16string_view piece : unitPieces) {
        for (std::size_t cut : {std::size_t{0}, nls::kSliceUnits, 2 * nls::kSliceUnits}) {
            for (std::size_t before = 0; before <= 2 && before <= cut; ++before) {
                std::u16string units(cut - before, u'a');
                units += piece;
                const ByteSet set(std::string_view(reinterpret_cast<const char*>(units.data()), units.size() * 2));
                SCOPED_TRACE(std::to_string(units.size()) + " units, the piece after " + std::to_string(cut - before));
                for (int32_t page : {936, 950, 65001}) {
                    EXPECT_TRUE(UnicodeToMultiByte(set, page) ==
                                called_whole::UnicodeToMultiByte(units, static_cast<uint32_t>(page)));
                }
            }
        }
    }
}

}  // namespace
}  // namespace zv
