// SPDX-License-Identifier: MIT
// Text values: pieces by position, spaces, case, comparison, numbers and the small conversions.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "text/text.h"
#include "text_print.h"

namespace zv {
namespace {

TEST(TextValue, HoldsNoZeroByteAndEmptyIsAbsent)
{
    // A Text ends at the first zero byte, so "a\0b" keeps only "a" and "\0b" equals the default
    // empty Text.
    EXPECT_EQ(Text(std::string_view("a\0b", 3)), Text("a"));
    EXPECT_EQ(Text(std::string("\0b", 2)), Text());
    // A null const char* gives the empty Text.
    EXPECT_EQ(Text(static_cast<const char*>(nullptr)), Text(""));
    // The empty Text has no C string: CStrOrNull returns null for it and a NUL-terminated copy
    // otherwise.
    EXPECT_EQ(Text().CStrOrNull(), nullptr);
    ASSERT_NE(Text("x").CStrOrNull(), nullptr);
    EXPECT_STREQ(Text("x").CStrOrNull(), "x");

    TextBuilder b;
    // Append stops at the zero byte, so only "ab" is added and "cd" is lost.
    b.Append(std::string_view("ab\0cd", 5));
    // AppendByte of zero adds nothing, and later bytes are still appended, giving "abe".
    b.AppendByte('\0');
    b.AppendByte('e');
    EXPECT_EQ(b.Take(), Text("abe"));
}

TEST(TextValue, EqualityIsByteForByteAndCaseSensitive)
{
    EXPECT_TRUE(Text("abc") == Text("abc"));
    EXPECT_FALSE(Text("abc") == Text("ABC"));
    EXPECT_TRUE(Text("abc") != Text("abc "));
}

// ---- Lengths and pieces ----------------------------------------------------------------------

struct PieceCase {
    const char* what;
    // The call is deferred to the loop, so each case runs under its own SCOPED_TRACE label.
    std::function<Text()> run;
    const char* expected;
};

TEST(TextPieces, Table)
{
    // Positions start at 1 and lengths count bytes, so pieces can cut a double-byte character in
    // half.
    const Text abc("abc");
    const Text dbcs("\xB0\xA1\xB0\xA2");  // two double-byte characters
    // TextMid gives nothing for a start below 1, unlike TextReplaceAt, which treats such a start
    // as 1. TextReplaceAt appends at any start past the end and only inserts when the length is
    // negative. CharFromCode gives the one byte for 1..255 and the empty Text otherwise. INT32_MAX
    // arguments are clamped without overflow.
    const PieceCase cases[] = {
        {"Left -1", [&] { return TextLeft(abc, -1); }, ""},
        {"Left 0", [&] { return TextLeft(abc, 0); }, ""},
        {"Left 2", [&] { return TextLeft(abc, 2); }, "ab"},
        {"Left 99", [&] { return TextLeft(abc, 99); }, "abc"},
        {"Left max", [&] { return TextLeft(abc, INT32_MAX); }, "abc"},
        {"Left cuts a character", [&] { return TextLeft(dbcs, 1); }, "\xB0"},
        {"Right 0", [&] { return TextRight(abc, 0); }, ""},
        {"Right -5", [&] { return TextRight(abc, -5); }, ""},
        {"Right 2", [&] { return TextRight(abc, 2); }, "bc"},
        {"Right 99", [&] { return TextRight(abc, 99); }, "abc"},
        {"Right max", [&] { return TextRight(abc, INT32_MAX); }, "abc"},
        {"Right cuts a character", [&] { return TextRight(dbcs, 3); }, "\xA1\xB0\xA2"},
        {"Mid 0,2", [&] { return TextMid(abc, 0, 2); }, ""},
        {"Mid -1,5", [&] { return TextMid(abc, -1, 5); }, ""},
        {"Mid 2,99", [&] { return TextMid(abc, 2, 99); }, "bc"},
        {"Mid 2,1", [&] { return TextMid(abc, 2, 1); }, "b"},
        {"Mid 3,1", [&] { return TextMid(abc, 3, 1); }, "c"},
        {"Mid 4,1", [&] { return TextMid(abc, 4, 1); }, ""},
        {"Mid 1,0", [&] { return TextMid(abc, 1, 0); }, ""},
        {"Mid 1,-1", [&] { return TextMid(abc, 1, -1); }, ""},
        {"Mid 3,max", [&] { return TextMid(abc, 3, INT32_MAX); }, "c"},
        {"Mid max,max", [&] { return TextMid(abc, INT32_MAX, INT32_MAX); }, ""},
        {"Mid of empty", [&] { return TextMid(Text(), 1, 1); }, ""},
        {"Mid cuts a character", [&] { return TextMid(dbcs, 2, 2); }, "\xA1\xB0"},
        {"ReplaceAt 0,1", [&] { return TextReplaceAt(abc, 0, 1); }, "bc"},
        {"ReplaceAt 9,5", [&] { return TextReplaceAt(abc, 9, 5); }, "abc"},
        {"ReplaceAt 2,1 XY", [&] { return TextReplaceAt(abc, 2, 1, Text("XY")); }, "aXYc"},
        {"ReplaceAt 2,-1 X", [&] { return TextReplaceAt(abc, 2, -1, Text("X")); }, "aXbc"},
        {"ReplaceAt 2,max", [&] { return TextReplaceAt(abc, 2, INT32_MAX); }, "a"},
        {"ReplaceAt 4,0 d", [&] { return TextReplaceAt(abc, 4, 0, Text("d")); }, "abcd"},
        {"ReplaceAt 9,5 d", [&] { return TextReplaceAt(abc, 9, 5, Text("d")); }, "abcd"},
        {"ReplaceAt max,1 d", [&] { return TextReplaceAt(abc, INT32_MAX, 1, Text("d")); }, "abcd"},
        {"ReplaceAt min,1 d", [&] { return TextReplaceAt(abc, INT32_MIN, 1, Text("d")); }, "dbc"},
        {"ReplaceAt 1,3 empty", [&] { return TextReplaceAt(abc, 1, 3, Text()); }, ""},
        {"ReplaceAt in empty", [&] { return TextReplaceAt(Text(), 1, 1, Text("z")); }, "z"},
        {"Concat", [&] { return TextConcat(Text("a"), Text(), "b", std::string_view("c")); }, "abc"},
        {"Concat none", [] { return TextConcat(); }, ""},
        {"Concat cut at zero", [] { return TextConcat(Text("a"), std::string_view("b\0c", 3)); }, "ab"},
        {"CharFromCode 0", [] { return CharFromCode(0); }, ""},
        {"CharFromCode 65", [] { return CharFromCode(65); }, "A"},
        {"CharFromCode 255", [] { return CharFromCode(255); }, "\xFF"},
        {"CharFromCode 256", [] { return CharFromCode(256); }, ""},
        {"CharFromCode -1", [] { return CharFromCode(-1); }, ""},
        {"BlankText 0", [] { return BlankText(0); }, ""},
        {"BlankText -3", [] { return BlankText(-3); }, ""},
        {"BlankText 3", [] { return BlankText(3); }, "   "},
        {"ToText 0", [] { return ToText(0); }, "0"},
        {"ToText -5", [] { return ToText(-5); }, "-5"},
        {"ToText 120", [] { return ToText(120); }, "120"},
        {"ToText max", [] { return ToText(INT32_MAX); }, "2147483647"},
        {"ToText min", [] { return ToText(INT32_MIN); }, "-2147483648"},
        {"ToText Text", [&] { return ToText(abc); }, "abc"},
    };
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), Text(c.expected));
    }
    // TextLength counts bytes, so two double-byte characters give 4.
    EXPECT_EQ(TextLength(Text()), 0);
    EXPECT_EQ(TextLength(dbcs), 4);
    // Code 0 gives the absent empty Text, not a text holding a zero byte.
    EXPECT_EQ(CharFromCode(0).CStrOrNull(), nullptr);
}

TEST(TextPieces, ArgumentsStayUnchanged)
{
    // TextConcat and TextReplaceAt return new values, and their arguments keep their old contents.
    Text t("abc");
    Text concat = TextConcat(t, "d");
    Text replaced = TextReplaceAt(t, 1, 1, Text("x"));
    EXPECT_EQ(t, Text("abc"));
    EXPECT_EQ(concat, Text("abcd"));
    EXPECT_EQ(replaced, Text("xbc"));
}

// ---- Spaces ----------------------------------------------------------------------------------

struct SpaceCase {
    const char* text;
    // Expected TextTrim result: spaces removed from both ends only.
    const char* trimmed;
    // Expected TextRemoveSpaces result: every space removed, wherever it is.
    const char* removed;
};

TEST(TextSpaces, TrimAndRemove)
{
    // A space is byte 0x20 or the two-byte A1 A1, and the pair counts only where character
    // stepping from the first byte sees it as one character. Tab, CR and LF stay. A lone lead byte
    // at the very end is dropped by both functions.
    const SpaceCase cases[] = {
        {"", "", ""},
        {"   ", "", ""},
        {"\xA1\xA1", "", ""},
        {" \xA1\xA1 a b\xA1\xA1 \xA1\xA1", "a b", "ab"},
        {"a b\xA1\xA1"
         "c",
         "a b\xA1\xA1"
         "c",
         "abc"},
        // tab, CR and LF are not spaces
        {"\ta\r\n", "\ta\r\n", "\ta\r\n"},
        {" \t ", "\t", "\t"},
        // A1 A1 counts only as a character: here A1 takes the space as its trail byte
        {"\xB0\xA1\xA1 ", "\xB0\xA1\xA1 ", "\xB0\xA1\xA1 "},
        {"\xA1 a", "\xA1 a", "\xA1 a"},
        {"\xB0\xA1\xA1\xA1", "\xB0\xA1", "\xB0\xA1"},
        {"\xA1\xB0\xA1\xA1", "\xA1\xB0", "\xA1\xB0"},  // A1 B0, then the space A1 A1
        // a lone lead byte at the end goes as well
        {"a\x81", "a", "a"},
        {"a \x81", "a", "a"},
        {"\x81", "", ""},
        {" \xB0\xA1 x\xB0", "\xB0\xA1 x", "\xB0\xA1x"},
    };
    for (const SpaceCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(Text(c.text)));
        EXPECT_EQ(TextTrim(Text(c.text)), Text(c.trimmed));
        EXPECT_EQ(TextRemoveSpaces(Text(c.text)), Text(c.removed));
    }
}

// ---- Case ------------------------------------------------------------------------------------

TEST(TextCase, UpperAndLowerChangeOnlySingleByteLetters)
{
    // Only single-byte A-Z and a-z change case; trail bytes and lone high bytes stay as they are.
    struct {
        const char* text;
        const char* upper;
        const char* lower;
    } const cases[] = {
        {"", "", ""},
        {"abcXYZ09@[`{", "ABCXYZ09@[`{", "abcxyz09@[`{"},
        // trail bytes in the letter ranges are not touched
        {"\x81"
         "a\x81"
         "A",
         "\x81"
         "a\x81"
         "A",
         "\x81"
         "a\x81"
         "A"},
        {"a\xB0\xA1z", "A\xB0\xA1Z", "a\xB0\xA1z"},
        // a lone lead byte is a character of its own and stays
        {"q\x81", "Q\x81", "q\x81"},
        {"\xE1\xC1", "\xE1\xC1", "\xE1\xC1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(Text(c.text)));
        EXPECT_EQ(TextUpper(Text(c.text)), Text(c.upper));
        EXPECT_EQ(TextLower(Text(c.text)), Text(c.lower));
    }
}

// ---- Comparison ------------------------------------------------------------------------------

struct CompareCase {
    const char* a;
    const char* b;
    // -1, 0 or 1 from a comparison in which case matters.
    int32_t exact;  // case-sensitive
    // -1, 0 or 1 after folding. Single bytes fold to lower case, so "[" (5B) sorts before "A" once
    // that is read as "a" (61).
    int32_t folded;  // not case-sensitive
};

TEST(TextCompare, Table)
{
    // Characters are compared by value, a double-byte one being lead * 256 + trail, so it ranks
    // above every single byte. A text that is a prefix of the other sorts first. Folding also
    // matches the code page's double-byte upper- and lower-case pairs, but it does not fold trail
    // bytes as if they were ASCII letters.
    const CompareCase cases[] = {
        {"", "", 0, 0},
        {"abc", "abc", 0, 0},
        {"abc", "ABC", 1, 0},
        {"ABC", "abc", -1, 0},
        {"ab", "abc", -1, -1},
        {"abc", "ab", 1, 1},
        {"", "a", -1, -1},
        {"b", "a", 1, 1},
        // single bytes fold to lower case: "[" (5B) sorts before "a" (61) and so before "A"
        {"[", "A", 1, -1},
        {"A", "[", -1, 1},
        // a double-byte character is one value, lead * 256 + trail
        {"\x81\x40", "a", 1, 1},
        {"\x81", "\x81\x40", -1, -1},
        {"\xB0\xA1", "\xB0\xA2", -1, -1},
        {"\xB0\xA1", "\xB0\xA1", 0, 0},
        // full-width Latin letters, Greek and Cyrillic and the small Roman numerals have upper-case
        // forms in the code page
        {"\xA3\xE1", "\xA3\xC1", 1, 0},  // full-width a / A
        {"\xA3\xC1", "\xA3\xE1", -1, 0},
        {"\xA3\xFA", "\xA3\xDA", 1, 0},  // full-width z / Z
        {"\xA6\xC1", "\xA6\xA1", 1, 0},  // alpha / Alpha
        {"\xA7\xD1", "\xA7\xA1", 1, 0},  // Cyrillic a / A
        {"\xA2\xA1", "\xA2\xF1", -1, 0},  // small / capital Roman numeral one
        {"\xA3\xE1", "\xA3\xC2", 1, -1},  // full-width a / B
        {"A\xA3\xE1"
         "b",
         "a\xA3\xC1"
         "B",
         -1, 0},
        // double-byte trail bytes do not fold like single letters
        {"\x81"
         "a",
         "\x81"
         "A",
         1, 1},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(Text(c.a)) << " vs "
                                        << testing::PrintToString(Text(c.b)));
        // true asks for the comparison in which case matters; false asks for the folded one.
        EXPECT_EQ(TextCompare(Text(c.a), Text(c.b), true), c.exact);
        EXPECT_EQ(TextCompare(Text(c.a), Text(c.b), false), c.folded);
    }
}

// ---- Numbers ---------------------------------------------------------------------------------

TEST(TextToInt, Table)
{
    // Leading space, \t, \n, \v, \f and \r are skipped, then one optional sign and digits up to
    // the first non-digit. Too large values keep their low 32 bits: 4294967297 gives 1 and
    // 99999999999 gives 1215752191. Full-width digits, signs and the ideographic space count like
    // their ASCII forms. Any other double-byte character stops the number.
    struct {
        const char* text;
        int32_t expected;
    } const cases[] = {
        {"", 0},
        {"abc", 0},
        {"123456&n", 123456},
        {"12.9", 12},
        {"-0", 0},
        {"-17", -17},
        {"+7", 7},
        {"- 5", 0},
        {"--5", 0},
        {" \t\n\v\f\r42", 42},
        {"\x01"
         "5",
         0},
        {"2147483647", 2147483647},
        {"2147483648", INT32_MIN},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MAX},
        {"4294967296", 0},
        {"4294967297", 1},
        {"99999999999", 1215752191},
        {"0000000000000000000000000000012", 12},
        // the full-width row, the ideographic space
        {"\xA3\xB1\xA3\xB2\xA3\xB3", 123},
        {"\xA1\xA1\xA3\xB1\xA3\xB2", 12},
        {"\xA3\xAD\xA3\xB5", -5},
        {"\xA3\xAB\xA3\xB7", 7},
        {"1\xA3\xB2"
         "3",
         123},
        {"\xA3\xB1\xA3\xAE\xA3\xB9", 1},
        {"\xA3\xA0"
         "5",
         0},  // not in the full-width row
        {"\xB0\xA1"
         "5",
         0},  // any other double-byte character stops the number
        {"12\x81", 12},
        {"\xA1\xAB"
         "5",
         0},  // becomes "~"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(Text(c.text)));
        EXPECT_EQ(TextToInt(Text(c.text)), c.expected);
    }
}

TEST(TextToNumber, Table)
{
    // Expected value for exponents too large to hold, positive or negative.
    const double inf = std::numeric_limits<double>::infinity();
    // The point is always '.'. The exponent letter may be e, E, d or D, and an exponent with no
    // digits is ignored. Hex, inf and nan give 0. Overflow gives infinity and underflow 0, even
    // for exponents beyond any integer type. Full-width characters count like ASCII, the
    // full-width exponent letters included.
    struct {
        const char* text;
        double expected;
    } const cases[] = {
        {"", 0},
        {"abc", 0},
        {"8080", 8080},
        {"80x", 80},
        {"1.5", 1.5},
        {"0.1", 0.1},
        {"-2.25", -2.25},
        {"+3", 3},
        {".5", 0.5},
        {"-.5", -0.5},
        {"5.", 5},
        {".", 0},
        {"-", 0},
        {"1e3", 1000},
        {"1E3", 1000},
        {"1d3", 1000},
        {"1D-2", 0.01},
        {"2e+2", 200},
        {"1e", 1},
        {"1e+", 1},
        {"1ex", 1},
        {"1.5.5", 1.5},
        {"1,5", 1},  // no decimal comma, whatever the locale
        {"0x10", 0},
        {"inf", 0},
        {"nan", 0},
        {" \t12.5kg", 12.5},
        {"00000000000000000000000000000000000000000000000000000000007", 7},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
        {"1e999", inf},
        {"-1e999", -inf},
        {"1e-999", 0},
        {"0e999", 0},
        {"0.0000000000000000000001e999999999999999999999", inf},
        {"1e-99999999999999999999", 0},
        // the full-width row
        {"\xA3\xB1\xA3\xAE\xA3\xB5", 1.5},
        {"\xA1\xA1\xA3\xAD\xA3\xB2", -2},
        {"1\xA3\xE5"
         "2",
         100},
        {"1\xA3\xC4"
         "2",
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(Text(c.text)));
        // Exact double equality, so "0.1" must convert to the same double as the literal 0.1.
        EXPECT_EQ(TextToNumber(Text(c.text)), c.expected);
    }
}

TEST(NumberToInt, TruncatesTo64BitsAndKeepsTheLow32)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        double number;
        int32_t expected;
    } const cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {3.9, 3},
        {-3.9, -3},
        {0.99999, 0},
        {2147483647.0, INT32_MAX},
        {2147483648.0, INT32_MIN},
        {-2147483649.0, INT32_MAX},
        {4294967296.0, 0},
        {4294967297.5, 1},
        {9.2e18, -1650982912},
        {0x1p62 + 3072.0, 3072},
        {-0x1p63, 0},
        {0x1p63, 0},
        {1e19, 0},
        {-1e19, 0},
        {inf, 0},
        {-inf, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        // The double itself is the trace, so a failing row shows its input.
        SCOPED_TRACE(c.number);
        EXPECT_EQ(NumberToInt(c.number), c.expected);
    }
}

}  // namespace
}  // namespace zv
