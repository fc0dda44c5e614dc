// SPDX-License-Identifier: MIT
// Pieces of the regular-expression object that do not depend on the engine: the subject in
// UTF-16 with the byte offset of every code unit, the conversions of the other texts, and the
// position of a captured group.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace zv::regexp_detail {

// A Text converted to UTF-16 through the ANSI code page, with, for every code unit, the byte
// offset in the Text of the character it came from (one more entry: the length in bytes).
struct WideSubject {
    std::u16string units;
    std::vector<int32_t> byteOffsets;
    // Every character gave one unit that converts back to the character's own bytes: the text
    // of a run of units is then the run of the Text's bytes between their offsets.
    bool exact = false;

    // The byte offset of the code unit at a zero-based index as the engine reports it; indexes
    // outside the subject are clamped to its ends.
    int32_t ByteOffset(double unitIndex) const;
};

WideSubject WidenSubject(const Text& text);

// A Text in UTF-16 and back, through the ANSI code page.
std::u16string Widen(const Text& text);
Text Narrow(std::u16string_view units);

// Zero-based byte offset of a captured group's text: its first occurrence in the subject at or
// after the match's byte offset (an exact search), the match's offset for an empty group.
int32_t GroupPosition(const Text& subject, int32_t matchOffset, const Text& groupText);

}  // namespace zv::regexp_detail
