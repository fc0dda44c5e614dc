// SPDX-License-Identifier: MIT
// Address parts: host, object name and port of addresses, including non-addresses.
#include <gtest/gtest.h>

#include "text/text_print.h"
#include "web/url.h"

namespace zv {
namespace {

struct UrlCase {
    const char* address;
    const char* host;
    const char* path;
    int32_t port;
};

const UrlCase kCases[] = {
    {"http://example.org/a/b?c=d", "example.org", "/a/b?c=d", 80},
    {"http://Example.ORG:8080/Path?q=1", "example.org", "/Path?q=1", 8080},
    {"example.org", "example.org", "/", 80},
    {"example.org:81/x", "example.org", "/x", 81},
    {"http://example.org", "example.org", "/", 80},
    {"http://example.org:8080", "example.org", "/", 8080},
    {"https://example.org/a", "example.org", "/a", 0},
    {"https://example.org:8443/a", "example.org", "/a", 0},
    {"HTTP://Example.org:81/x", "http", "//Example.org:81/x", 81},
    {"http://example.org?x=1", "example.org?x=1", "/", 80},
    {"http://example.org:/x", "example.org", "/x", 0},
    {"http://example.org:abc/x", "example.org", "/x", 0},
    {"http://example.org/?next=http://example.net/", "example.org", "/?next=http://example.net/", 80},
    {"example.org/a:b", "example.org", "/a:b", 80},
    {"http://h/x", "h", "//h/x", 80},
    {"http:///x", "", "///x", 80},
    {"/x", "", "/x", 80},
    {"", "", "/", 80},
    // Beyond the table: ports without range check, the low 32 bits of larger numbers, full-width
    // digits, a double-byte character whose second byte is "/" (not a separator).
    {"http://h.example:70000/x", "h.example", "/x", 70000},
    {"http://h.example:-5/x", "h.example", "/x", -5},
    {"http://h.example:4294967377/x", "h.example", "/x", 81},
    {"http://h.example:\xA3\xB8\xA3\xB1/x", "h.example", "/x", 81},
    {"http://\xB0\x2F"
     "a.example/x",
     "\xB0\x2F"
     "a.example",
     "/x", 80},
};

TEST(UrlParts, HostPathAndPortOfEachAddress)
{
    for (const UrlCase& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(UrlGetHost(c.address), Text(c.host));
        EXPECT_EQ(UrlGetPath(c.address), Text(c.path));
        EXPECT_EQ(UrlGetPort(c.address), c.port);
    }
}

TEST(UrlParts, ArgumentIsLeftAlone)
{
    const Text address("http://Example.ORG:8080/Path?q=1");
    const Text copy = address;  // NOLINT(performance-unnecessary-copy-initialization): the value before
    (void)UrlGetHost(address);
    (void)UrlGetPath(address);
    (void)UrlGetPort(address);
    EXPECT_EQ(address, copy);
}

}  // namespace
}  // namespace zv
