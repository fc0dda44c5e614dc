// SPDX-License-Identifier: MIT
// Readable test output for Text, TextArray and ByteSet: printable ASCII as is, other bytes as \xHH.
#pragma once

#include <cstdio>
#include <ostream>
#include <string_view>

#include "text/bytes.h"
#include "text/text.h"

namespace zv {

inline void PrintBytes(std::string_view bytes, std::ostream* os)
{
    *os << '"';
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            *os << static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            *os << buf;
        }
    }
    *os << '"';
}

inline void PrintTo(const Text& t, std::ostream* os) { PrintBytes(t.View(), os); }
inline void PrintTo(const ByteSet& b, std::ostream* os) { PrintBytes(b.View(), os); }
inline void PrintTo(const TextArray& a, std::ostream* os)
{
    *os << '[';
    for (int32_t i = 1; i <= a.Count(); ++i) {
        if (i > 1) *os << ", ";
        PrintBytes(a.Item(i).View(), os);
    }
    *os << ']';
}

}  // namespace zv
