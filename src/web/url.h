// SPDX-License-Identifier: MIT
// Address parts: the server name, the object name (path and query) and the port of an address,
// by plain text search. The only schemes known are the prefixes "http://" and "https://".
// Every text, also one that is no address at all, yields a host, a path and a port.
#pragma once

#include <cstdint>

#include "text/text.h"

namespace zv {

// The host in lower case, without scheme, port, path or query. Every "https://" and then every
// "http://" (exact case, wherever they stand) is removed first; the rest is cut at its first "/"
// and then at its first ":".
Text UrlGetHost(const Text& address);

// From the first "/" at or after the place where the host is first found (ignoring case) to the
// end of the address, case kept; "/" when there is none.
Text UrlGetPath(const Text& address);

// The number after the first ":" of the host-and-port part, 80 when that part has no ":". Only a
// leading "http://" (any case) is passed over; "https://" is not known here, so an address that
// begins with it gives 0. No range check.
int32_t UrlGetPort(const Text& address);

}  // namespace zv
