// SPDX-License-Identifier: MIT
// Byte sets and the memory file.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/bytes.h"
#include "text_print.h"

namespace zv {
namespace {

ByteSet Bytes(std::string_view s) { return ByteSet(s); }

// ---- Conversions and operations --------------------------------------------------------------

TEST(ByteSet, ConversionsWithText)
{
    EXPECT_EQ(ToText(Bytes(std::string_view("A\0B", 3))), Text("A"));
    EXPECT_EQ(ToText(Bytes(std::string_view("\0AB", 3))), Text());
    EXPECT_EQ(ToText(ByteSet()), Text());
    EXPECT_EQ(ToText(Bytes("\xB0\xA1"
                           "b")),
              Text("\xB0\xA1"
                   "b"));

    const ByteSet none = TextToBytes(Text());
    EXPECT_EQ(none.Count(), 0);
    EXPECT_EQ(none.Data(), nullptr);
    const ByteSet ab = TextToBytes(Text("ab"));
    EXPECT_EQ(ab.Count(), 2);  // no terminating zero
    EXPECT_EQ(ab.View(), "ab");
}

TEST(ByteSet, OperationsTable)
{
    const ByteSet withZeros = Bytes(std::string_view("a\0b\0", 4));
    struct {
        const char* what;
        ByteSet result;
        std::string_view expected;
    } const cases[] = {
        {"BlankBytes 0", BlankBytes(0), {}},
        {"BlankBytes -1", BlankBytes(-1), {}},
        {"BlankBytes 3", BlankBytes(3), std::string_view("\0\0\0", 3)},
        {"BytesLeft 99", BytesLeft(withZeros, 99), std::string_view("a\0b\0", 4)},
        {"BytesLeft 2", BytesLeft(withZeros, 2), std::string_view("a\0", 2)},
        {"BytesLeft 0", BytesLeft(withZeros, 0), {}},
        {"BytesLeft -1", BytesLeft(withZeros, -1), {}},
        {"BytesLeft of empty", BytesLeft(ByteSet(), 5), {}},
        {"Concat empties", BytesConcat(ByteSet(), ByteSet(), ByteSet()), {}},
        {"Concat none", BytesConcat(), {}},
        {"Concat one", BytesConcat(withZeros), std::string_view("a\0b\0", 4)},
        {"Concat keeps zeros", BytesConcat(withZeros, ByteSet(), Bytes("c"), withZeros),
         std::string_view("a\0b\0ca\0b\0", 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result.View(), c.expected);
        EXPECT_EQ(BytesLength(c.result), static_cast<int32_t>(c.expected.size()));
        EXPECT_EQ(c.result.Data() == nullptr, c.expected.empty());
    }
    EXPECT_EQ(withZeros.View(), std::string_view("a\0b\0", 4));  // operands unchanged
}

TEST(ByteSet, CopiesAreDeep)
{
    ByteSet original = Bytes("abc");
    ByteSet copy = original;
    copy.MutableData()[0] = 'X';
    copy = BytesConcat(std::move(copy), Bytes("d"));
    EXPECT_EQ(original.View(), "abc");
    EXPECT_EQ(copy.View(), "Xbcd");

    ByteSet assigned;
    assigned = original;
    original = BytesConcat(std::move(original), Bytes("zz"));
    EXPECT_EQ(assigned.View(), "abc");
    EXPECT_EQ(original.View(), "abczz");

    // An operand passed as a copy is not extended in place.
    const ByteSet kept = BytesConcat(assigned, Bytes("!"));
    EXPECT_EQ(assigned.View(), "abc");
    EXPECT_EQ(kept.View(), "abc!");
}

TEST(ByteSet, SetFilledBySystemFunctionKeepsItsCount)
{
    ByteSet buffer = BlankBytes(8);
    ASSERT_NE(buffer.MutableData(), nullptr);
    buffer.MutableData()[0] = 'h';
    buffer.MutableData()[1] = 'i';
    EXPECT_EQ(buffer.Count(), 8);
    EXPECT_EQ(ToText(buffer), Text("hi"));
    EXPECT_EQ(ByteSet().MutableData(), nullptr);
}

TEST(ByteSet, AppendingItsOwnBytes)
{
    ByteSet b = Bytes("ab");
    for (int i = 0; i < 6; ++i) b.Append(b.View());  // the buffer moves while being read
    EXPECT_EQ(b.Count(), 128);
    EXPECT_EQ(b.View(), [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "ab";
        return s;
    }());
}

TEST(ByteSet, BodyGrownByBlocksMovesRarely)
{
    // As the web request reads an answer: 1024-byte blocks appended to the body in place. Each
    // move of the buffer is a copy of everything read so far; with geometric growth there are
    // only logarithmically many.
    std::string block(1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    const ByteSet blockSet = Bytes(block);
    ByteSet body;
    const uint8_t* last = nullptr;
    int moves = 0;
    const int blocks = 4096;  // 4 MB
    for (int i = 0; i < blocks; ++i) {
        body = BytesConcat(std::move(body), blockSet);
        if (body.Data() != last) ++moves;
        last = body.Data();
    }
    ASSERT_EQ(body.Count(), blocks * 1024);
    EXPECT_LE(moves, 30);
    for (int i = 0; i < blocks; i += 511)
        ASSERT_EQ(body.View().substr(static_cast<std::size_t>(i) * 1024, 1024), block) << i;
}

TEST(ByteSet, FilledInPlaceAsASystemFunctionAppends)
{
    // As the web request reads an answer: blocks of up to 1024 bytes read into the room after the
    // body, some short; what was filled, and only that, becomes the body's.
    ByteSet body;
    std::string expected;
    const uint8_t* last = nullptr;
    int moves = 0;
    for (int i = 0; i < 5000; ++i) {
        uint8_t* room = body.Spare(1024);
        ASSERT_NE(room, nullptr);
        const std::size_t filled = i % 7 == 0 ? 0 : 1024 - static_cast<std::size_t>(i % 300);
        for (std::size_t k = 0; k < 1024; ++k) room[k] = static_cast<uint8_t>(i + k);  // past `filled`: not kept
        body.Extend(filled);
        for (std::size_t k = 0; k < filled; ++k) expected += static_cast<char>(static_cast<uint8_t>(i + k));
        if (body.Data() != last) ++moves;
        last = body.Data();
    }
    ASSERT_EQ(body.View(), expected);
    EXPECT_LE(moves, 30);

    ByteSet empty;
    EXPECT_NE(empty.Spare(16), nullptr);
    EXPECT_EQ(empty.Count(), 0) << "room is not content";
    EXPECT_EQ(empty.Data(), nullptr);

    ByteSet ab = Bytes("ab");
    EXPECT_EQ(ab.Spare(static_cast<std::size_t>(INT32_MAX)), nullptr) << "past the count a ByteSet can hold";
    EXPECT_EQ(ab.Spare(std::size_t(-1)), nullptr);
    EXPECT_EQ(ab.View(), "ab");
    uint8_t* room = ab.Spare(1);
    ASSERT_NE(room, nullptr);
    *room = 'c';
    ab.Extend(5);  // more than the room given: only that room
    EXPECT_EQ(ab.View(), "abc");
    ab.Extend(1);  // no room given since
    EXPECT_EQ(ab.View(), "abc");
}

// ---- MemoryFile ------------------------------------------------------------------------------

std::vector<std::string> ReadAllLines(const std::string& content)
{
    MemoryFile f = MemoryFile::Open();
    f.Write(Text(content));
    f.Rewind();
    std::vector<std::string> lines;
    // Every ReadLine takes at least one byte, so the loop ends within content.size() rounds.
    for (std::size_t guard = 0; !f.AtEnd() && guard <= content.size(); ++guard) lines.emplace_back(f.ReadLine().View());
    EXPECT_TRUE(f.AtEnd());
    EXPECT_EQ(f.ReadLine(), Text());  // reading at the end
    f.Close();
    return lines;
}

TEST(MemoryFile, ReadLineTable)
{
    struct {
        const char* content;
        std::vector<std::string> lines;
    } const cases[] = {
        {"", {}},
        {"a\r\nb", {"a", "b"}},
        {"a\r\r\nb", {"a\r", "b"}},
        {"a\n", {"a"}},
        {"a\r", {"a"}},
        {"\n\n", {"", ""}},
        {"\r\n", {""}},
        {"a\rb\nc", {"a\rb", "c"}},
        {"one\ntwo\nthree", {"one", "two", "three"}},
        // a byte of 0x80 or above takes the next byte with it, even a line feed
        {"\x81\nX\nY", {"\x81\nX", "Y"}},
        {"\xB0\xA1\n\xB0\xA2", {"\xB0\xA1", "\xB0\xA2"}},
        {"\xA1\xA1\xA1\nZ", {"\xA1\xA1\xA1\nZ"}},
        {"\xA1\xA1\nZ", {"\xA1\xA1", "Z"}},
        {"ab\x81", {"ab\x81"}},
        {"a\n\x81", {"a", "\x81"}},
        // 0x1A is an ordinary byte
        {"a\x1A"
         "b\nc",
         {"a\x1A"
          "b",
          "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(Text(c.content)));
        EXPECT_EQ(ReadAllLines(c.content), c.lines);
    }
}

TEST(MemoryFile, WriteOverwritesAndExtendsAtThePosition)
{
    MemoryFile f = MemoryFile::Open();
    EXPECT_TRUE(f.AtEnd());
    f.Write(Text("hello"));
    EXPECT_TRUE(f.AtEnd());
    f.Rewind();
    EXPECT_FALSE(f.AtEnd());
    f.Write(Text("HE"));
    f.Write(Text("LLO!"));  // overwrites "llo" and extends by one
    f.Write(Text());
    f.Rewind();
    EXPECT_EQ(f.ReadLine(), Text("HELLO!"));
    EXPECT_TRUE(f.AtEnd());

    // No line break of its own between writes; writing after a read goes on at the position.
    MemoryFile g = MemoryFile::Open();
    g.Write(Text("a\nbc"));
    g.Write(Text("d"));
    g.Rewind();
    EXPECT_EQ(g.ReadLine(), Text("a"));
    g.Write(Text("X"));
    g.Rewind();
    EXPECT_EQ(g.ReadLine(), Text("a"));
    EXPECT_EQ(g.ReadLine(), Text("Xcd"));
    g.Close();
    EXPECT_TRUE(g.AtEnd());
    EXPECT_EQ(g.ReadLine(), Text());
}

// The reading rule stepped through byte by byte.
std::vector<std::string> ModelLines(const std::string& content)
{
    std::vector<std::string> lines;
    std::size_t p = 0;
    while (p < content.size()) {
        std::string line;
        while (p < content.size()) {
            const unsigned char c = static_cast<unsigned char>(content[p]);
            if (c == '\n') {
                ++p;
                break;
            }
            const std::size_t len = (c >= 0x80 && p + 1 < content.size()) ? 2 : 1;
            line += content.substr(p, len);
            p += len;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

TEST(MemoryFile, RandomContentReadsAsTheRuleSaysAndReachesTheEnd)
{
    const char alphabet[] = {'a', '\n', '\r', '\x81', '\xA1', '\x1A'};
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::string content(rng() % 20, 'a');
        for (char& c : content) c = alphabet[rng() % sizeof alphabet];
        SCOPED_TRACE(testing::PrintToString(Text(content)));
        ASSERT_EQ(ReadAllLines(content), ModelLines(content));
    }
}

}  // namespace
}  // namespace zv
