// SPDX-License-Identifier: MIT
// The code-page services of the platform, as the Windows national-language functions offer them.
// win32: the real MultiByteToWideChar, WideCharToMultiByte and LCMapStringA.
// linux: the same results from ICU's converters for Windows' own code pages 936 and 950 and for
// UTF-8, and from OpenCC's character table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::nls {

constexpr uint32_t kAnsiCodePage = 0;  // the system's ANSI code page: 936 wherever the system runs
constexpr uint32_t kGbk = 936;
constexpr uint32_t kBig5 = 950;
constexpr uint32_t kUtf8 = 65001;

// The code pages are those above; another one gives 0 from every function.
//
// Shared rules of the conversions, as Windows has them: a negative count (-1) reads the source up
// to and including its zero terminator, which is converted too; a destination size of 0 asks for
// the size needed (dest may then be null); a destination too small for the whole result gives 0
// (Windows: ERROR_INSUFFICIENT_BUFFER; what it holds then is unspecified); a null source, a count
// of 0 or a negative destination size gives 0.

// As MultiByteToWideChar(codePage, 0, source, sourceBytes, dest, destUnits), returning the units
// written (or needed). Input that does not decode is not an error: a malformed UTF-8 sequence
// gives U+FFFD, an undecodable byte or pair of GBK or Big5 gives '?' (a lead byte takes any
// non-zero byte after it into the pair). GBK and Big5 are Windows' code pages 936 and 950: their
// user-defined areas give private-use characters. No source byte gives more than one unit, so
// a destination of sourceBytes units (with the terminator, for -1) always takes the result.
int32_t MultiByteToWide(uint32_t codePage, const char* source, int32_t sourceBytes, char16_t* dest, int32_t destUnits);

// As WideCharToMultiByte(codePage, 0, source, sourceUnits, dest, destBytes, defaultChar, nullptr),
// returning the bytes written (or needed). A character that the code page cannot hold becomes
// its best fit where the code page has one (U+00B2 gives "2", U+00E9 in Big5 gives "e");
// every other one, and each unit of a surrogate pair that the code page cannot hold, becomes
// defaultChar: null means the code page's own, "?" for GBK and Big5; "" means the zero byte.
// UTF-8 takes no defaultChar (pass null: Windows fails with 0 otherwise) and writes U+FFFD for
// an unpaired surrogate. No unit gives more than kMostBytesPerUnit bytes.
constexpr int32_t kMostBytesPerUnit = 3;
int32_t WideToMultiByte(uint32_t codePage, const char16_t* source, int32_t sourceUnits, char* dest, int32_t destBytes,
                        const char* defaultChar);

// As LCMapStringA(2052, LCMAP_SIMPLIFIED_CHINESE, source, sourceBytes, dest, destBytes), with the
// counting rules above: GBK text with its traditional characters replaced by their simplified
// forms, character by character; a character whose simplified form GBK cannot hold stays as it
// is. The text is read as MultiByteToWideChar reads it: a pair that is no GBK character, and a
// lead byte with nothing after it, come back as one "?". The result is never longer than the
// source, and as long for valid GBK.
int32_t MapSimplifiedChinese(const char* source, int32_t sourceBytes, char* dest, int32_t destBytes);

// The ANSI code page's upper-case form of one double-byte character (lead * 256 + trail, lead
// 0x81..0xFE, trail non-zero), as LCMapStringA with LCMAP_UPPERCASE gives it: full-width, Greek
// and Cyrillic letters, small Roman numerals, ... The character itself where it has no upper-case
// form in the code page, and for any value that is not a double-byte character.
uint16_t UpperCaseDoubleByte(uint16_t character);

// Whether this platform's conversions are this program's own (linux): they read a text character
// by character, so that a text converted a slice at a time, each slice ending between characters,
// gives what one call over the whole text gives, and the conversions below, and those of
// web/charset.h, go a slice at a time so that their working memory stays small. The Windows
// functions are the platform's own and are called over the whole text, as the conversion routines
// name them: split at other places, a text can convert differently.
extern const bool kSlicedConversions;

// The slice size of the conversions: small enough to stay in the processor's cache.
constexpr std::size_t kSliceUnits = 16384;

// The most bytes or units of one slice: kSliceUnits where the conversions go a slice at a time,
// else no limit (one slice is the whole text).
inline std::size_t SliceLimit() { return kSlicedConversions ? kSliceUnits : SIZE_MAX; }

// The two conversions over whole strings, without terminators: bytes in the code page to UTF-16
// units, and units to bytes (defaultChar as for WideToMultiByte). The empty string when nothing
// converts or the input is longer than the functions can take. They and Transcode below go a
// slice at a time (SliceLimit), each slice once, into buffers of the size that bounds their
// results; the results are those of one call over the whole string.
std::u16string ToWide(uint32_t codePage, std::string_view bytes);
std::string FromWide(uint32_t codePage, std::u16string_view units, const char* defaultChar = nullptr);

// Bytes in one code page as bytes in another, through UTF-16 as ToWide and FromWide convert:
// hands the result to sink(std::string_view) a piece at a time, in order, and stops early when
// sink returns false. False when a conversion fails, in which case the pieces handed over so
// far are not the whole result.
template <typename Sink>
bool Transcode(uint32_t fromPage, uint32_t toPage, std::string_view bytes, const char* defaultChar, Sink sink);

// The number of leading bytes of text, at most limit and at least 1 (text not empty), that end
// between two characters of the code page; all of text for a code page not named above.
std::size_t SliceLength(uint32_t codePage, std::string_view text, std::size_t limit);
// The same for UTF-16 units: a slice does not end between the two units of a surrogate pair.
std::size_t SliceLength(std::u16string_view units, std::size_t limit);

template <typename Sink>
bool Transcode(uint32_t fromPage, uint32_t toPage, std::string_view bytes, const char* defaultChar, Sink sink)
{
    std::u16string units;
    std::string out;
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = SliceLength(fromPage, bytes.substr(done), SliceLimit());
        if (n > static_cast<std::size_t>(INT32_MAX) / kMostBytesPerUnit) return false;
        if (n > units.size()) units.resize(n);  // no byte gives more than one unit
        const int32_t got = MultiByteToWide(fromPage, bytes.data() + done, static_cast<int32_t>(n), units.data(),
                                            static_cast<int32_t>(n));
        if (got <= 0) return false;
        const std::size_t room = static_cast<std::size_t>(got) * kMostBytesPerUnit;
        if (out.size() < room) out.resize(room);
        const int32_t written =
            WideToMultiByte(toPage, units.data(), got, out.data(), static_cast<int32_t>(room), defaultChar);
        if (written <= 0) return false;
        if (!sink(std::string_view(out.data(), static_cast<std::size_t>(written)))) return true;
        done += n;
    }
    return true;
}

}  // namespace zv::nls
