// SPDX-License-Identifier: MIT
// The host of a link's target in one normal form, so that a host is named one way wherever it is
// compared: the target policy's lists, the operator's block of a host, the listing by host.
#pragma once

#include <string>
#include <string_view>

namespace zv::shortlink {

// A host name in its normal form: percent-escapes decoded, lower case, an international name in
// its ASCII form (IDNA 2008 with the UTS #46 mapping, by libidn2), no trailing dot. A name
// whose last label is a number is an IPv4 address, as browsers read it ("127.1", "0x7f.0.0.1",
// "2130706433" are all "127.0.0.1"), written as four decimal numbers; an IPv6 address keeps its
// brackets, in its shortest form ("[::1]"). False for what cannot be a host (empty, a label too
// long, characters no host has, a number that is no IPv4 address).
bool NormalHost(std::string_view host, std::string& out);

// The host of an http:// or https:// target (CheckTarget passed) in its normal form, without the
// port; empty when it has none that NormalHost takes.
std::string TargetHostOf(std::string_view target);

// Whether host (normal form) is suffix or a host under it: "a.example.com" is under
// "example.com", "badexample.com" is not.
bool HostIsUnder(std::string_view host, std::string_view suffix);

}  // namespace zv::shortlink
