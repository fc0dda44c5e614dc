// SPDX-License-Identifier: MIT
// Byte sets and the memory file.
#include "text/bytes.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "text/large_pages.h"

namespace zv {

ByteSet::ByteSet(std::string_view bytes) { Append(bytes); }

ByteSet::ByteSet(const ByteSet& other) { Append(other.View()); }

ByteSet::ByteSet(ByteSet&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      room_(std::exchange(other.room_, 0))
{}

ByteSet& ByteSet::operator=(const ByteSet& other)
{
    if (this != &other) {
        ByteSet copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ByteSet& ByteSet::operator=(ByteSet&& other) noexcept
{
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        room_ = std::exchange(other.room_, 0);
    }
    return *this;
}

ByteSet::~ByteSet() { std::free(data_); }

void ByteSet::Reserve(std::size_t capacity)
{
    if (!TryReserve(capacity)) throw std::bad_alloc();
}

bool ByteSet::TryReserve(std::size_t capacity) noexcept
{
    if (capacity <= capacity_) return true;
    void* grown = std::realloc(data_, capacity);
    if (!grown) return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
    return true;
}

uint8_t* ByteSet::Spare(std::size_t n) noexcept
{
    constexpr auto kMost = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
    if (n > kMost - size_) return nullptr;
    const std::size_t needed = size_ + n;
    if (needed > capacity_) {
        // Grown as Append grows, down to the room asked for when doubling cannot be had.
        const std::size_t doubled = capacity_ == 0 ? needed : std::max(needed, capacity_ * 2);
        if (!TryReserve(doubled) && !TryReserve(needed)) return nullptr;
    }
    // Room asked for in one piece is about to be filled. A set that grows a block at a time is
    // left on ordinary pages: advised at every growth, it read a big answer at half the speed.
    AdviseLargePages(data_ + size_, n);
    room_ = n;
    return data_ + size_;
}

void ByteSet::Extend(std::size_t n) noexcept
{
    size_ += std::min({n, room_, capacity_ - size_});
    room_ = 0;
}

void ByteSet::Append(std::string_view bytes)
{
    if (bytes.empty()) return;
    const std::size_t needed = size_ + bytes.size();
    if (needed > capacity_) {
        // The bytes may be this set's own: remember where they lie before the buffer moves.
        const auto src = reinterpret_cast<std::uintptr_t>(bytes.data());
        const auto base = reinterpret_cast<std::uintptr_t>(data_);
        const bool own = data_ && src >= base && src < base + size_;
        const std::size_t offset = own ? static_cast<std::size_t>(src - base) : 0;
        // A copy is made to size; a set that grows doubles, so that appends cost amortised
        // O(appended bytes).
        Reserve(capacity_ == 0 ? needed : std::max(needed, capacity_ * 2));
        if (own) bytes = std::string_view(reinterpret_cast<const char*>(data_) + offset, bytes.size());
    }
    std::memmove(data_ + size_, bytes.data(), bytes.size());
    size_ = needed;
}

Text ToText(const ByteSet& bytes)
{
    return Text(bytes.View());  // a Text ends at the first zero byte
}

ByteSet TextToBytes(const Text& text) { return ByteSet(text.View()); }

ByteSet BlankBytes(int32_t n)
{
    if (n <= 0) return ByteSet();
    void* zeros = std::calloc(static_cast<std::size_t>(n), 1);
    if (!zeros) return ByteSet();  // more than the process can hold: the empty set, not a crash
    AdviseLargePages(zeros, static_cast<std::size_t>(n));  // calloc leaves fresh pages untouched
    ByteSet blank;
    blank.data_ = static_cast<uint8_t*>(zeros);
    blank.size_ = blank.capacity_ = static_cast<std::size_t>(n);
    return blank;
}

ByteSet BytesLeft(const ByteSet& bytes, int32_t n)
{
    if (n <= 0) return ByteSet();
    return ByteSet(bytes.View().substr(0, static_cast<std::size_t>(n)));
}

int32_t BytesLength(const ByteSet& bytes) { return bytes.Count(); }

void MemoryFile::Write(const Text& text)
{
    const std::string_view s = text.View();
    const std::size_t overwrite = std::min(s.size(), bytes_.size() - position_);
    bytes_.replace(position_, overwrite, s);
    position_ += s.size();
}

Text MemoryFile::ReadLine()
{
    const std::size_t n = bytes_.size();
    if (position_ >= n) return Text();
    const std::string_view all(bytes_);
    const std::size_t start = position_;
    // The first LF that starts a character (a byte of 0x80 or above takes the next byte with
    // it). Any byte below 0x80 ends a character, so a found LF is a character start exactly when
    // the run of bytes >= 0x80 before it, counted from the last known start, is even.
    std::size_t cursor = start;
    std::size_t lineEnd = n;
    std::size_t next = n;
    for (std::size_t from = start; from < n;) {
        const void* hit = std::memchr(all.data() + from, '\n', n - from);
        if (!hit) break;
        const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - all.data());
        std::size_t k = q;
        while (k > cursor && static_cast<unsigned char>(all[k - 1]) >= 0x80) --k;
        if ((q - k) % 2 == 0) {
            lineEnd = q;
            next = q + 1;
            break;
        }
        cursor = from = q + 1;
    }
    position_ = next;
    if (lineEnd > start && all[lineEnd - 1] == '\r') --lineEnd;
    return Text(all.substr(start, lineEnd - start));
}

void MemoryFile::Close()
{
    std::string().swap(bytes_);
    position_ = 0;
}

}  // namespace zv
