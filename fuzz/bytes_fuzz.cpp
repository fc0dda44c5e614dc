// SPDX-License-Identifier: MIT
// Byte sets and the memory file.
//
// Byte sets: every operation keeps zero bytes and counts, ToText stops at the first zero byte,
// appending to a set (also its own bytes) gives the concatenation. The memory file: a random
// sequence of writes, rewinds and line reads against a plain model of a byte string with a
// position; reading line by line always reaches the end, and without CR the lines joined by LF
// give the file back.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "text/bytes.h"

namespace {

using zv::ByteSet;
using zv::MemoryFile;
using zv::Text;
using zvfuzz::TakeNumber;
using zvfuzz::WellFormed;

void CheckByteSets(FuzzedDataProvider& in)
{
    const std::string raw = in.ConsumeRandomLengthString(256);
    const std::string raw2 = in.ConsumeRandomLengthString(64);
    const ByteSet a(raw);
    const ByteSet b(raw2);
    ZV_CHECK_EQ(a.View(), std::string_view(raw));
    ZV_CHECK_EQ(zv::BytesLength(a), static_cast<int32_t>(raw.size()));
    ZV_CHECK_EQ(a.Data() == nullptr, raw.empty());

    const Text t = zv::ToText(a);
    ZV_CHECK(WellFormed(t));
    ZV_CHECK_EQ(t.View(), std::string_view(raw).substr(0, raw.find('\0')));
    ZV_CHECK_EQ(zv::TextToBytes(t).View(), t.View());

    const int32_t n = TakeNumber(in, static_cast<int32_t>(raw.size()) + 2);
    const std::size_t k = n <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), raw.size());
    ZV_CHECK_EQ(zv::BytesLeft(a, n).View(), std::string_view(raw).substr(0, k));

    const int32_t blanks = in.ConsumeIntegralInRange<int32_t>(-3, 512);
    const ByteSet blank = zv::BlankBytes(blanks);
    ZV_CHECK_EQ(blank.View(), std::string(static_cast<std::size_t>(std::max(blanks, 0)), '\0'));

    ZV_CHECK_EQ(zv::BytesConcat(a, b, a).View(), raw + raw2 + raw);
    ZV_CHECK(zv::BytesConcat(ByteSet(), ByteSet()).Empty());

    // Appending in place, block by block, also the set's own bytes.
    ByteSet grown;
    std::string expected;
    const int rounds = in.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < rounds; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            grown = zv::BytesConcat(std::move(grown), a);
            expected += raw;
            break;
        case 1:
            grown = zv::BytesConcat(std::move(grown), b);
            expected += raw2;
            break;
        default:
            grown.Append(grown.View().substr(grown.View().size() / 2));
            expected += expected.substr(expected.size() / 2);
            break;
        }
        ZV_CHECK_EQ(grown.View(), std::string_view(expected));
    }
    ByteSet copy(grown);
    ByteSet& alias = copy;
    copy = alias;
    ZV_CHECK(copy == grown);
    copy = a;
    ZV_CHECK(copy == a);
}

// The memory file as its rules state it: bytes and a position.
struct ModelFile {
    std::string bytes;
    std::size_t position = 0;

    void Write(std::string_view s)
    {
        const std::size_t overwrite = std::min(s.size(), bytes.size() - position);
        bytes.replace(position, overwrite, s);
        position += s.size();
    }

    std::string ReadLine()
    {
        const std::size_t n = bytes.size();
        if (position >= n) return std::string();
        const std::size_t start = position;
        std::size_t end = n;
        std::size_t next = n;
        for (std::size_t i = start; i < n; i += zvfuzz::CharLen(bytes, i)) {
            if (bytes[i] == '\n') {
                end = i;
                next = i + 1;
                break;
            }
        }
        position = next;
        if (end > start && bytes[end - 1] == '\r') --end;
        return bytes.substr(start, end - start);
    }
};

void CheckMemoryFile(FuzzedDataProvider& in)
{
    MemoryFile file = MemoryFile::Open();
    ModelFile model;
    ZV_CHECK(file.AtEnd());
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
        case 1: {
            const Text piece(in.ConsumeRandomLengthString(64));
            file.Write(piece);
            model.Write(piece.View());
            break;
        }
        case 2:
            file.Rewind();
            model.position = 0;
            break;
        default: {
            const Text line = file.ReadLine();
            ZV_CHECK(WellFormed(line));
            ZV_CHECK_EQ(line.View(), model.ReadLine());
            break;
        }
        }
        ZV_CHECK_EQ(file.AtEnd(), model.position >= model.bytes.size());
    }

    // Read from the start, line by line: the end is always reached, one line per LF at most.
    file.Rewind();
    model.position = 0;
    std::vector<std::string> lines;
    std::size_t reads = 0;
    while (!file.AtEnd()) {
        ZV_CHECK(++reads <= model.bytes.size());
        const Text line = file.ReadLine();
        ZV_CHECK_EQ(line.View(), model.ReadLine());
        lines.emplace_back(line.View());
    }
    ZV_CHECK(file.ReadLine().Empty());
    if (model.bytes.find('\r') == std::string::npos) {
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
        ZV_CHECK(joined == model.bytes || joined + "\n" == model.bytes);
    }
    file.Close();
    ZV_CHECK(file.AtEnd());
    ZV_CHECK(file.ReadLine().Empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    CheckByteSets(in);
    CheckMemoryFile(in);
    return 0;
}
