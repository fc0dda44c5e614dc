// Code-page conversions of web answers into GBK. Byte data is written as escapes; hex escapes are
// split ("\xD0" "a") where a letter follows.
#include "web/charset.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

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

// The text is read as GBK is decoded: a pair that is no GBK character comes back as one "?", so
// the result can be shorter than the text; it is not padded with blanks to the old length.
TEST(ToSimplifiedChinese, GivesAQuestionMarkForAnInvalidPair)
{
    const Case cases[] = {
        {"invalid pair", "\x81\x7F"sv, "?"sv},
        {"invalid pair among text",
         "a\x81\x7F"
         "b"sv,
         "a?b"sv},
        {"lead byte at the end", "ab\x81"sv, "ab?"sv},
        {"valid pair with an ascii trail byte stays",
         "\x81\x41"
         "b"sv,
         "\x81\x41"
         "b"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToSimplifiedChinese(Text(c.input)), Text(c.expected));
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
        mapped += "?\xD6\xD0"sv;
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

}  // namespace
}  // namespace zv
