// SPDX-License-Identifier: MIT
// The code-page services on Windows: the national-language functions of kernel32 themselves.
#include "text/codepage.h"

#include <windows.h>

namespace zv::nls {

namespace {

constexpr LCID kPrcLocale = 2052;  // Chinese (PRC), whose ANSI code page is 936

}  // namespace

// The national-language functions are called over the whole text: how they read a text cut in
// two is theirs to decide (under Wine, UTF-8 E0 41 alone gives "?", followed by its terminating
// zero "?A").
const bool kSlicedConversions = false;

int32_t MultiByteToWide(uint32_t codePage, const char* source, int32_t sourceBytes, char16_t* dest, int32_t destUnits)
{
    if (source == nullptr) return 0;
    return MultiByteToWideChar(codePage, 0, source, sourceBytes, reinterpret_cast<LPWSTR>(dest), destUnits);
}

int32_t WideToMultiByte(uint32_t codePage, const char16_t* source, int32_t sourceUnits, char* dest, int32_t destBytes,
                        const char* defaultChar)
{
    if (source == nullptr) return 0;
    // The default character is read as up to two bytes. Wine reads the second byte even after a
    // zero first byte, past the end of "": hand it a copy padded with zero bytes.
    char padded[3] = {};
    if (defaultChar != nullptr) {
        padded[0] = defaultChar[0];
        if (padded[0] != '\0') padded[1] = defaultChar[1];
    }
    return WideCharToMultiByte(codePage, 0, reinterpret_cast<LPCWSTR>(source), sourceUnits, dest, destBytes,
                               defaultChar ? padded : nullptr, nullptr);
}

int32_t MapSimplifiedChinese(const char* source, int32_t sourceBytes, char* dest, int32_t destBytes)
{
    if (source == nullptr) return 0;
    return LCMapStringA(kPrcLocale, LCMAP_SIMPLIFIED_CHINESE, source, sourceBytes, dest, destBytes);
}

uint16_t UpperCaseDoubleByte(uint16_t character)
{
    const unsigned lead = character >> 8, trail = character & 0xFF;
    if (lead < 0x81 || lead > 0xFE || trail == 0) return character;  // not a double-byte character
    const char in[2] = {static_cast<char>(character >> 8), static_cast<char>(character & 0xFF)};
    char out[4] = {};
    const int n = LCMapStringA(kPrcLocale, LCMAP_UPPERCASE, in, 2, out, sizeof out);
    if (n != 2) return character;
    return static_cast<uint16_t>((static_cast<uint8_t>(out[0]) << 8) | static_cast<uint8_t>(out[1]));
}

}  // namespace zv::nls
