// SPDX-License-Identifier: MIT
#include "shortlink/target_host.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::shortlink {
namespace {

TEST(NormalHost, OneFormForEveryWayOfWritingAHost)
{
    struct Case {
        std::string host;
        std::string normal;
    } cases[] = {
        {"example.com", "example.com"},
        {"Example.COM", "example.com"},
        {"example.com.", "example.com"},
        {"ex_ample-1.com", "ex_ample-1.com"},
        // International names in their ASCII form, however they are written.
        {"B\xc3\xbc"
         "cher.example",
         "xn--bcher-kva.example"},
        {"B%C3%BCcher.example", "xn--bcher-kva.example"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"\xef\xbd\x85\xef\xbd\x98"
         "ample.com",
         "example.com"},  // full-width letters
        {"%65xample.%63om", "example.com"},
        {"%2e%2E", ""},  // escapes decoded first: ".." has empty labels
        // IPv4 as browsers read it: every form of one address is one host.
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"127.0.1", "127.0.0.1"},
        {"0x7f.0.0.1", "127.0.0.1"},
        {"0X7F.1", "127.0.0.1"},
        {"0177.0.0.01", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"10.0.0.1.", "10.0.0.1"},
        {"1.2.3.0x", "1.2.3.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"1.2.3.256", ""},
        {"256.1.1.1", ""},
        {"1.2.3.4.5", ""},
        {"4294967295", "255.255.255.255"},
        {"4294967296", ""},
        {"0x100000000", ""},
        {"99999999999999999999999", ""},
        {"1.2.65536", ""},
        {"08.1.1.1", ""},  // "08" is octal, and 8 is no octal digit
        {"example.123", ""},
        {"1..2", ""},
        // A name that ends in letters is a name, digits elsewhere or not.
        {"123.example", "123.example"},
        {"1.2.3.4x", "1.2.3.4x"},
        // IPv6 in brackets, in its shortest form.
        {"[::1]", "[::1]"},
        {"[0:0:0:0:0:0:0:1]", "[::1]"},
        {"[2001:DB8::0A]", "[2001:db8::a]"},
        {"[::ffff:1.2.3.4]", "[::ffff:1.2.3.4]"},
        {"[::1", ""},
        {"[]", ""},
        {"[:::]", ""},
        {"[::g]", ""},
        {"[fe80::1%25eth0]", ""},
        {"[1:2:3:4:5:6:7:8:9]", ""},
        // What no host is.
        {"", ""},
        {".", ""},
        {"a..b", ""},
        {".example.com", ""},
        {"example.com..", ""},
        {"exa mple.com", ""},
        {"example.com ", ""},
        {"example.com:80", ""},
        {"user@example.com", ""},
        {"*.example.com", ""},
        {"a%", ""},
        {"a%4", ""},
        {"a%zz", ""},
        {"a%00b", ""},
        {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
        {std::string(64, 'a') + ".com", ""},
        {"\xff\xfe.example", ""},  // not UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // Starting with text already in out shows that a successful call replaces it rather than
        // appending to it. When NormalHost refuses a host, out is not compared, so the test makes
        // no claim about what out holds then.
        std::string out = "left over";
        // The return value must agree with whether a normal form is expected, so a refused host
        // cannot slip through with a usable output.
        EXPECT_EQ(NormalHost(c.host, out), !c.normal.empty());
        if (!c.normal.empty()) {
            EXPECT_EQ(out, c.normal);
        }
    }
}

// Four 61-byte labels joined by three dots make 4·61 + 3 = 247 bytes. Adding ".abcde" (6 bytes)
// reaches exactly 253 and is accepted, while ".abcdef" (7 bytes) reaches 254 and is refused.
TEST(NormalHost, NamesLongerThan253BytesAreRefused)
{
    std::string label(61, 'a');
    std::string name = label + "." + label + "." + label + "." + label;  // 247 bytes
    std::string out;
    EXPECT_TRUE(NormalHost(name + ".abcde", out));  // 253
    EXPECT_FALSE(NormalHost(name + ".abcdef", out));  // 254
}

// TargetHostOf returns the normalised host of a URL's authority, or an empty string when there is
// none or it is refused. The "@" rows show that the host is what follows the last "@". Text before
// it that looks like a host, such as "good.example", is never taken as the host.
TEST(TargetHostOf, TheHostWithoutUserPortOrPath)
{
    struct Case {
        std::string target;
        std::string host;
    } cases[] = {
        {"http://example.com", "example.com"},
        {"HTTPS://WWW.Example.COM./a/b?c#d", "www.example.com"},
        {"http://example.com:8080/", "example.com"},
        {"http://example.com?x=1", "example.com"},
        {"http://example.com#top", "example.com"},
        {"http://user:pw@example.com:8080/", "example.com"},
        {"http://good.example@evil.example/", "evil.example"},
        {"http://a@b@c.example/", "c.example"},
        {"http://x.example\\@y.example/", "x.example"},  // a backslash ends the authority
        {"http://[2001:db8::1]:443/", "[2001:db8::1]"},
        {"http://[2001:DB8:0::1]/", "[2001:db8::1]"},
        {"http://127.1:47180/", "127.0.0.1"},
        {"http://B%C3%BCcher.example/", "xn--bcher-kva.example"},
        {"http://[::1/", ""},
        {"http://exa mple/", ""},
        {"http://:80/", ""},
        {"http:///path", ""},
        {"mailto:someone@example.com", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Refusals are compared as the empty string, since TargetHostOf has no separate failure
        // result.
        EXPECT_EQ(TargetHostOf(c.target), c.host);
    }
}

// A host is under a suffix when it equals the suffix or ends in "." followed by the suffix.
// Because the match is on whole labels, "badexample.com" is not under "example.com". An empty host
// or an empty suffix is never under anything.
TEST(HostIsUnder, WholeLabelsOnly)
{
    struct Case {
        std::string host;
        std::string suffix;
        bool under;
    } cases[] = {
        {"example.com", "example.com", true},
        {"a.example.com", "example.com", true},
        {"a.b.example.com", "example.com", true},
        {"badexample.com", "example.com", false},
        {"example.com.evil", "example.com", false},
        {"example.com", "a.example.com", false},
        {"com", "com", true},
        {"example.com", "com", true},
        {"example.com", "", false},
        {"", "", false},
        {"", "com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " under " + c.suffix);
        EXPECT_EQ(HostIsUnder(c.host, c.suffix), c.under);
    }
}

}  // namespace
}  // namespace zv::shortlink
