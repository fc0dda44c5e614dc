// The whole-string conversions, over the platform's code-page services: each converts once, into
// a buffer of the size that bounds its result.
#include <limits>

#include "text/codepage.h"

namespace zv::nls {
namespace {

constexpr std::size_t kMostUnits = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());

}  // namespace

std::u16string ToWide(uint32_t codePage, std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > kMostUnits) return {};
    const auto n = static_cast<int32_t>(bytes.size());
    std::u16string wide(bytes.size(), u'\0');  // no byte gives more than one unit
    const int32_t got = MultiByteToWide(codePage, bytes.data(), n, wide.data(), n);
    wide.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return wide;
}

std::string FromWide(uint32_t codePage, std::u16string_view units, const char* defaultChar)
{
    if (units.empty() || units.size() > kMostUnits) return {};
    const auto n = static_cast<int32_t>(units.size());
    // Where the bound does not fit the functions' count, ask for the size first.
    const int32_t size = units.size() <= kMostUnits / kMostBytesPerUnit
                             ? n * kMostBytesPerUnit
                             : WideToMultiByte(codePage, units.data(), n, nullptr, 0, defaultChar);
    if (size <= 0) return {};
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const int32_t written = WideToMultiByte(codePage, units.data(), n, bytes.data(), size, defaultChar);
    bytes.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return bytes;
}

}  // namespace zv::nls
