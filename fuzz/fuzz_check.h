// SPDX-License-Identifier: MIT
// Shared by the fuzz targets: checks that stop the run with a readable message, the character
// stepping of a Text, and the cutting of a run's input into arguments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fuzzer/FuzzedDataProvider.h>

#include "text/codepage.h"
#include "text/text.h"

namespace zvfuzz {

inline std::string Escaped(std::string_view s)
{
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'') {
            out.push_back(ch);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

inline std::string Show(std::string_view s) { return "'" + Escaped(s) + "'"; }
inline std::string Show(const std::string& s) { return Show(std::string_view(s)); }
inline std::string Show(const char* s) { return Show(std::string_view(s)); }
inline std::string Show(const zv::Text& t) { return Show(t.View()); }
inline std::string Show(bool b) { return b ? "true" : "false"; }
inline std::string Show(double d)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}
template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
std::string Show(T v)
{
    return std::to_string(v);
}

[[noreturn]] inline void Fail(const char* file, int line, const char* what, const std::string& detail)
{
    std::fprintf(stderr, "\n%s:%d: check failed: %s\n", file, line, what);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// A Text never holds a zero byte, and its zero-terminated form has its length.
inline bool WellFormed(const zv::Text& t)
{
    return t.View().find('\0') == std::string_view::npos && std::strlen(t.CStr()) == t.View().size();
}

// Length of the character at i (i < size): a byte of 0x80 or above takes the next byte with it.
inline std::size_t CharLen(std::string_view s, std::size_t i)
{
    return (static_cast<unsigned char>(s[i]) >= 0x80 && i + 1 < s.size()) ? 2 : 1;
}

// The ASCII digits of a text as the regular-expression object and KeepDigits see it: each
// character of the Text (a byte of 0x80 or above with the byte after it, or a single byte) in
// the ANSI code page. Where the code page reads such a pair as two characters (0x80 and 0xFF
// are characters of their own there) a digit in second place counts too.
inline std::string AnsiDigits(std::string_view s)
{
    std::string digits;
    for (std::size_t i = 0; i < s.size(); i += CharLen(s, i)) {
        for (const char16_t u : zv::nls::ToWide(zv::nls::kAnsiCodePage, s.substr(i, CharLen(s, i))))
            if (u >= u'0' && u <= u'9') digits.push_back(static_cast<char>(u));
    }
    return digits;
}

inline bool IsAscii(std::string_view s)
{
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// A position, count or length: mostly small values around the edges, sometimes any 32-bit value.
inline int32_t TakeNumber(FuzzedDataProvider& in, int32_t smallMax)
{
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeIntegral<int32_t>();
    return in.ConsumeIntegralInRange<int32_t>(-3, smallMax);
}

template <typename T>
std::optional<T> Maybe(FuzzedDataProvider& in, T value)
{
    return in.ConsumeBool() ? std::optional<T>(value) : std::nullopt;
}

}  // namespace zvfuzz

#define ZV_CHECK(cond)                                                         \
    do {                                                                       \
        if (!(cond)) ::zvfuzz::Fail(__FILE__, __LINE__, #cond, std::string()); \
    } while (0)

// Both sides are evaluated inside the comparison, so temporaries (a Text whose View() is
// compared) live until it is done; they are evaluated again only to show a failure.
#define ZV_CHECK_EQ(a, b)                                                                                     \
    do {                                                                                                      \
        if (!((a) == (b)))                                                                                    \
            ::zvfuzz::Fail(__FILE__, __LINE__, #a " == " #b, ::zvfuzz::Show(a) + " vs " + ::zvfuzz::Show(b)); \
    } while (0)
