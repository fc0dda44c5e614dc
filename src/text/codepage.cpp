// SPDX-License-Identifier: MIT
// The whole-string conversions, over the platform's code-page services, a slice at a time where
// the platform's conversions allow it.
#include <algorithm>
#include <limits>

#include "text/codepage.h"

namespace zv::nls {
namespace {

constexpr std::size_t kMostUnits = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());

bool IsContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// A lead byte of GBK and Big5.
bool IsLeadByte(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }

}  // namespace

std::size_t SliceLength(uint32_t codePage, std::string_view text, std::size_t limit)
{
    limit = std::max<std::size_t>(limit, 4);
    if (text.size() <= limit) return text.size();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    switch (codePage) {
    case kUtf8: {
        // A byte that is no continuation byte starts a character, well-formed or not; no
        // character takes more than four bytes, so before three continuation bytes one ends.
        std::size_t n = limit;
        for (int back = 0; back < 3 && IsContinuation(p[n]); ++back) --n;
        return IsContinuation(p[n]) ? limit : n;
    }
    case kGbk:
    case kBig5: {
        // A lead byte takes the next byte with it (unless that is the zero byte), so a character
        // ends after every byte that is no lead byte, and the lead bytes after it pair up.
        constexpr std::size_t kLookBack = 64;
        std::size_t q = limit;
        while (q > 0 && limit - q < kLookBack && IsLeadByte(p[q - 1])) --q;
        if (q > 0 && !IsLeadByte(p[q - 1])) return q + (limit - q) / 2 * 2;
        // A long run of lead bytes: the boundaries are found from the start.
        std::size_t n = 0;
        while (n < limit) n += IsLeadByte(p[n]) && p[n + 1] != 0 ? 2 : 1;
        return n;  // limit, or limit + 1 after a pair across it
    }
    default: return text.size();
    }
}

std::size_t SliceLength(std::u16string_view units, std::size_t limit)
{
    limit = std::max<std::size_t>(limit, 1);
    if (units.size() <= limit) return units.size();
    const bool pairAcross =
        units[limit - 1] >= 0xD800 && units[limit - 1] <= 0xDBFF && units[limit] >= 0xDC00 && units[limit] <= 0xDFFF;
    return pairAcross ? limit + 1 : limit;
}

std::u16string ToWide(uint32_t codePage, std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > kMostUnits) return {};
    std::u16string wide;
    wide.reserve(bytes.size());  // no byte gives more than one unit
    std::u16string slice;
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = SliceLength(codePage, bytes.substr(done), SliceLimit());
        if (slice.size() < n) slice.resize(n);
        const int32_t got = MultiByteToWide(codePage, bytes.data() + done, static_cast<int32_t>(n), slice.data(),
                                            static_cast<int32_t>(n));
        if (got <= 0) return {};
        wide.append(slice.data(), static_cast<std::size_t>(got));
        done += n;
    }
    return wide;
}

std::string FromWide(uint32_t codePage, std::u16string_view units, const char* defaultChar)
{
    if (units.empty() || units.size() > kMostUnits) return {};
    std::string bytes;
    bytes.reserve(units.size() * 2);  // enough for GBK and Big5, and for UTF-8 below U+0800
    std::string slice;
    for (std::size_t done = 0; done < units.size();) {
        const std::size_t n = SliceLength(units.substr(done), SliceLimit());
        if (n > kMostUnits / kMostBytesPerUnit) {
            // One slice of it all: ask for the size first.
            const int32_t size =
                WideToMultiByte(codePage, units.data(), static_cast<int32_t>(n), nullptr, 0, defaultChar);
            if (size <= 0) return {};
            bytes.resize(static_cast<std::size_t>(size));
            const int32_t written =
                WideToMultiByte(codePage, units.data(), static_cast<int32_t>(n), bytes.data(), size, defaultChar);
            return written > 0 ? bytes : std::string();
        }
        const std::size_t room = n * kMostBytesPerUnit;
        if (slice.size() < room) slice.resize(room);
        const int32_t written = WideToMultiByte(codePage, units.data() + done, static_cast<int32_t>(n), slice.data(),
                                                static_cast<int32_t>(room), defaultChar);
        if (written <= 0) return {};
        bytes.append(slice.data(), static_cast<std::size_t>(written));
        done += n;
    }
    return bytes;
}

}  // namespace zv::nls
