// SPDX-License-Identifier: MIT
// Code-page conversions of web answers into the system's ANSI code page, GBK (code page 936).
//
// All conversions go through UTF-16 with the platform's code-page services (text/codepage.h), over
// the whole text with its terminating zero, as the routines call them with length -1.
// None reports an error: the empty input, and a conversion that cannot be made, give the empty
// result. Every routine is linear in the length of its input.
#pragma once

#include <cstdint>
#include <optional>

#include "text/bytes.h"
#include "text/text.h"

namespace zv {

// UTF-8 bytes to GBK. A character that GBK cannot hold becomes its best fit where code page 936
// has one (U+00B2 gives "2"), else "?"; a malformed UTF-8 sequence becomes the replacement
// character U+FFFD first and so "?" too.
Text Utf8ToAnsi(const Text& text);

// Big5 bytes to GBK with the traditional characters in their simplified forms: Big5CodePageToGbk,
// then ToSimplifiedChinese.
Text Big5ToGbk(const Text& text);

// The text's characters in the code page (absent: 65001, UTF-8) as UTF-16 units, low byte first,
// followed by one zero unit; the empty text gives the empty ByteSet. Undecodable input becomes
// U+FFFD (UTF-8) or "?" (GBK, Big5) and the conversion goes on.
ByteSet MultiByteToUnicode(const Text& text, std::optional<int32_t> codePage = std::nullopt);

// UTF-16 units (low byte first) up to the first zero unit, or up to the end of the set when it has
// none (an odd last byte is ignored), in the code page (absent: 0, the ANSI code page). A
// character that the code page cannot hold becomes its best fit where the code page has one,
// else its default character ("?" for GBK and Big5).
// An unsupported code page gives the empty text.
Text UnicodeToMultiByte(const ByteSet& units, std::optional<int32_t> codePage = std::nullopt);

// Big5 bytes (code page 950) to GBK, characters unchanged or their best fits. The result ends just
// before the first character that GBK cannot hold (a user-defined Big5 character, whose
// private-use character GBK mostly lacks, among them): what follows it is not part of the result.
Text Big5CodePageToGbk(const Text& text);

// GBK text with every traditional character replaced by its simplified form, character by
// character; a character whose simplified form GBK cannot hold stays. The length in bytes never
// changes: a lead byte followed by a byte that cannot be its trail byte (below 0x40, 0x7F, 0xFF),
// or by nothing, becomes "?", and the byte after it is kept and read on its own.
Text ToSimplifiedChinese(const Text& text);

}  // namespace zv
