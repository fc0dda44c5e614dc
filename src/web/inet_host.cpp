// SPDX-License-Identifier: MIT
#include "web/inet_host.h"

namespace zv::inet {

bool IsHostName(std::string_view host)
{
    if (host.empty()) return false;
    for (char ch : host) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return host.find_first_of("/\\:#?@[]%{}!$'\"^`*<>=;,+&()|") == std::string_view::npos;
}

}  // namespace zv::inet
