// SPDX-License-Identifier: MIT
// Byte sets and the line-by-line memory file.
//
// A ByteSet is a counted run of arbitrary bytes, zero bytes included; the empty and the absent
// ByteSet are one value. Like a Text it has one owner and never changes under it: operations
// return new values. BytesConcat takes its first operand by value, so
//     body = BytesConcat(std::move(body), block);
// appends in place in amortised O(block) instead of copying everything read so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/text.h"

namespace zv {

class ByteSet {
public:
    ByteSet() = default;
    explicit ByteSet(std::string_view bytes);  // all the bytes, zero bytes included
    ByteSet(const ByteSet& other);
    ByteSet(ByteSet&& other) noexcept;
    ByteSet& operator=(const ByteSet& other);
    ByteSet& operator=(ByteSet&& other) noexcept;
    ~ByteSet();

    int32_t Count() const { return static_cast<int32_t>(size_); }
    bool Empty() const { return size_ == 0; }
    // As a system function receives a ByteSet: the first byte, null when empty.
    const uint8_t* Data() const { return size_ ? data_ : nullptr; }
    // For a system function that fills a set made with BlankBytes; the count stays as it is.
    uint8_t* MutableData() { return size_ ? data_ : nullptr; }
    std::string_view View() const { return {reinterpret_cast<const char*>(data_), size_}; }

    friend bool operator==(const ByteSet& a, const ByteSet& b) { return a.View() == b.View(); }

    // Appends in place; used by BytesConcat on an operand it owns.
    void Append(std::string_view bytes);

    // For a system function that appends: room for n more bytes after the last one, growing as
    // Append grows, for the function to fill; null (and the set unchanged) when the room cannot
    // be had or the count would pass what a ByteSet can hold. The count stays as it is until
    // Extend adds the bytes that were filled: at most the n of the last Spare, once. Large room
    // asked for in one piece is backed by large pages where the system has them.
    uint8_t* Spare(std::size_t n) noexcept;
    void Extend(std::size_t n) noexcept;

private:
    friend ByteSet BlankBytes(int32_t n);
    void Reserve(std::size_t capacity);
    bool TryReserve(std::size_t capacity) noexcept;
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t room_ = 0;  // what the last Spare gave, for Extend
};

// The bytes before the first zero byte, or all of them when there is none.
Text ToText(const ByteSet& bytes);
ByteSet TextToBytes(const Text& text);
ByteSet BlankBytes(int32_t n);
ByteSet BytesLeft(const ByteSet& bytes, int32_t n);
int32_t BytesLength(const ByteSet& bytes);

template <typename... Rest>
ByteSet BytesConcat(ByteSet first, const Rest&... rest)
{
    (first.Append(rest.View()), ...);
    return first;
}
inline ByteSet BytesConcat() { return ByteSet(); }

// A growable run of bytes with a read/write position, read back line by line.
class MemoryFile {
public:
    static MemoryFile Open() { return MemoryFile(); }
    // Writes the bytes of text at the position, overwriting and extending, and moves past them.
    void Write(const Text& text);
    void Rewind() { position_ = 0; }
    bool AtEnd() const { return position_ >= bytes_.size(); }
    // Up to the next LF that starts a character (consumed), one trailing CR dropped; without a
    // further LF, the rest. At the end, the empty Text. 0x1A is an ordinary byte here.
    Text ReadLine();
    void Close();

private:
    MemoryFile() = default;
    std::string bytes_;
    std::size_t position_ = 0;
};

}  // namespace zv
