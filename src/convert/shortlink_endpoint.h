// SPDX-License-Identifier: MIT
// The short-link service that the Convert command asks: ShortLinkEndpoint, "http://" and a host
// with no "/" at the end, and ShortLinkDomain, the domain sent as the request's "type".
//
// Constants of the build, defined apart from the code that uses them: every program links one
// definition (src/convert/CMakeLists.txt). The programs that are installed link the build's
// ZORVANE_SHORTLINK_ENDPOINT and ZORVANE_SHORTLINK_DOMAIN (zv_endpoint); the programs that the
// tests drive link the test endpoint, a loopback port of the build's own (zv_test_endpoint), so
// that a test and a user's short-link service never meet.
#pragma once

namespace zv::build {

extern const char kShortLinkEndpoint[];
extern const char kShortLinkDomain[];

}  // namespace zv::build
