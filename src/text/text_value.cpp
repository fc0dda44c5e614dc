// SPDX-License-Identifier: MIT
// The Text, TextBuilder and TextArray values themselves; the operations are in text.cpp.
#include "text/text.h"

#include "text/large_pages.h"

namespace zv {

Text::Text(const char* zeroTerminated)
{
    if (zeroTerminated) bytes_.assign(zeroTerminated);
}

// Keeps the bytes before the first zero byte; without one, find gives npos and substr keeps all of
// them.
Text::Text(std::string_view bytes) : bytes_(bytes.substr(0, bytes.find('\0'))) {}

void TextBuilder::Reserve(std::size_t n)
{
    bytes_.reserve(n);
    AdviseLargePages(bytes_.data(), bytes_.capacity());
}

void TextBuilder::Append(std::string_view bytes) { bytes_.append(bytes.substr(0, bytes.find('\0'))); }

void TextBuilder::AppendPart(const Text& t, std::size_t offset, std::size_t count)
{
    // An offset at or past the end appends nothing, because append would throw out_of_range; a
    // count past the end is cut to the rest.
    if (offset >= t.bytes_.size()) return;
    bytes_.append(t.bytes_, offset, count);
}

Text TextBuilder::Take()
{
    Text t;
    t.bytes_ = std::move(bytes_);
    // A moved-from string is valid but unspecified, so clearing it leaves the builder empty for
    // reuse.
    bytes_.clear();
    return t;
}

const Text& TextArray::Item(int32_t i) const
{
    static const Text empty;
    // Items are numbered from 1, so Item(1) is items_[0]; any index outside 1..Count() gives the
    // shared empty Text.
    if (i < 1 || i > Count()) return empty;
    return items_[static_cast<std::size_t>(i - 1)];
}

}  // namespace zv
