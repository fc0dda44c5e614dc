// SPDX-License-Identifier: MIT
// Which server names the HTTP client layer connects to, the same in both builds.
#pragma once

#include <string_view>

namespace zv::inet {

// Whether the text is one host name or IPv4 address for the resolver, with nothing that a URL
// parser, a proxy or the client itself could read as another part of a URL: not empty, printable
// ASCII only, and none of the bytes that end a host or bring in a user name, port, path, query,
// fragment, IPv6 literal or escape ("/\:#?@[]%" and the like).
bool IsHostName(std::string_view host);

}  // namespace zv::inet
