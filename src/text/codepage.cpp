// The whole-string conversions, over the platform's code-page services.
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
    const int32_t units = MultiByteToWide(codePage, bytes.data(), n, nullptr, 0);
    if (units <= 0) return {};
    std::u16string wide(static_cast<std::size_t>(units), u'\0');
    const int32_t got = MultiByteToWide(codePage, bytes.data(), n, wide.data(), units);
    wide.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return wide;
}

std::string FromWide(uint32_t codePage, std::u16string_view units, const char* defaultChar)
{
    if (units.empty() || units.size() > kMostUnits) return {};
    const auto n = static_cast<int32_t>(units.size());
    const int32_t size = WideToMultiByte(codePage, units.data(), n, nullptr, 0, defaultChar);
    if (size <= 0) return {};
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const int32_t written = WideToMultiByte(codePage, units.data(), n, bytes.data(), size, defaultChar);
    bytes.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return bytes;
}

}  // namespace zv::nls
