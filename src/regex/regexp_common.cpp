// SPDX-License-Identifier: MIT
// The engine-independent parts of the regular-expression object.
//
// A subject whose characters the code page reads exactly as the Text does (no lead byte 0x80 or
// 0xFF, no lone lead byte at the end) is converted in one call; when that gives one unit per
// character, unit k belongs to character k. Any other subject is converted in runs: a run of
// single-byte characters, or a run of double-byte characters (a byte of 0x80 or above and the
// byte after it). When a run gives one code unit per character, each unit belongs to its
// character; otherwise the run's characters are converted one by one (a two-byte character that
// gives two units, such as 0x80 followed by an ASCII byte, gives one unit per byte). The subject
// handed to the engine is exactly the concatenation of these conversions, so every unit the
// engine reports maps back to a byte offset, also where the Text holds bytes the code page does
// not know.
#include "regex/regexp_common.h"

#include <algorithm>
#include <cmath>

#include "text/codepage.h"

namespace zv::regexp_detail {

namespace {

using Byte = unsigned char;

// Appends the conversion of bytes[0, n) to out; returns the number of units appended.
std::size_t AppendConverted(const char* bytes, int32_t n, std::u16string& out)
{
    if (n <= 0) return 0;
    const int32_t need = nls::MultiByteToWide(nls::kAnsiCodePage, bytes, n, nullptr, 0);
    if (need <= 0) return 0;
    const std::size_t old = out.size();
    out.resize(old + static_cast<std::size_t>(need));
    const int32_t got = nls::MultiByteToWide(nls::kAnsiCodePage, bytes, n, out.data() + old, need);
    out.resize(old + static_cast<std::size_t>(std::max(got, 0)));
    return out.size() - old;
}

// Converts the characters of bytes[begin, end), each charLength bytes long except possibly a
// lone last one, and records the byte offset of every unit.
void ConvertRun(std::string_view bytes, std::size_t begin, std::size_t end, std::size_t charLength, WideSubject& w)
{
    const std::size_t chars = (end - begin + charLength - 1) / charLength;
    const std::size_t old = w.units.size();
    const std::size_t got = AppendConverted(bytes.data() + begin, static_cast<int32_t>(end - begin), w.units);
    if (got == chars) {
        for (std::size_t c = 0; c < chars; ++c) w.byteOffsets.push_back(static_cast<int32_t>(begin + c * charLength));
        return;
    }
    w.units.resize(old);
    for (std::size_t p = begin; p < end; p += charLength) {
        const std::size_t len = std::min(charLength, end - p);
        const std::size_t n = AppendConverted(bytes.data() + p, static_cast<int32_t>(len), w.units);
        for (std::size_t k = 0; k < n; ++k) w.byteOffsets.push_back(static_cast<int32_t>(n == len ? p + k : p));
    }
}

// The one-call conversion, when the subject allows it (see the head of this file).
bool WidenWhole(std::string_view bytes, WideSubject& w)
{
    std::vector<int32_t> starts;
    starts.reserve(bytes.size() + 1);
    for (std::size_t i = 0; i < bytes.size();) {
        const Byte b = static_cast<Byte>(bytes[i]);
        if (b >= 0x80 && (b == 0x80 || b == 0xFF || i + 1 == bytes.size())) return false;
        starts.push_back(static_cast<int32_t>(i));
        i += b >= 0x80 ? 2 : 1;
    }
    std::u16string units;
    units.reserve(starts.size());
    if (AppendConverted(bytes.data(), static_cast<int32_t>(bytes.size()), units) != starts.size()) return false;
    starts.push_back(static_cast<int32_t>(bytes.size()));
    w.exact = Narrow(units).View() == bytes;
    w.units = std::move(units);
    w.byteOffsets = std::move(starts);
    return true;
}

}  // namespace

int32_t WideSubject::ByteOffset(double unitIndex) const
{
    if (!(unitIndex > 0)) return byteOffsets.empty() ? 0 : byteOffsets.front();
    const double last = static_cast<double>(byteOffsets.size() - 1);
    const std::size_t i = static_cast<std::size_t>(std::min(std::floor(unitIndex), last));
    return byteOffsets[i];
}

WideSubject WidenSubject(const Text& text)
{
    const std::string_view bytes = text.View();
    WideSubject w;
    if (bytes.empty()) {
        w.byteOffsets.push_back(0);
        w.exact = true;
        return w;
    }
    if (WidenWhole(bytes, w)) return w;
    w.units.reserve(bytes.size());
    w.byteOffsets.reserve(bytes.size() + 1);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t j = i;
        if (static_cast<Byte>(bytes[i]) < 0x80) {
            while (j < bytes.size() && static_cast<Byte>(bytes[j]) < 0x80) ++j;
            ConvertRun(bytes, i, j, 1, w);
        } else if (i + 1 == bytes.size()) {
            j = i + 1;  // a lone lead byte at the end is a character by itself
            ConvertRun(bytes, i, j, 1, w);
        } else {
            while (j + 1 < bytes.size() && static_cast<Byte>(bytes[j]) >= 0x80) j += 2;
            ConvertRun(bytes, i, j, 2, w);
        }
        i = j;
    }
    w.byteOffsets.push_back(static_cast<int32_t>(bytes.size()));
    return w;
}

std::u16string Widen(const Text& text)
{
    std::u16string out;
    AppendConverted(text.View().data(), static_cast<int32_t>(text.View().size()), out);
    return out;
}

Text Narrow(std::u16string_view units) { return Text(nls::FromWide(nls::kAnsiCodePage, units)); }

int32_t GroupPosition(const Text& subject, int32_t matchOffset, const Text& groupText)
{
    if (groupText.Empty()) return matchOffset;
    const int32_t found = TextFind(subject, groupText, matchOffset + 1, false);
    return found < 0 ? -1 : found - 1;
}

}  // namespace zv::regexp_detail
