// SPDX-License-Identifier: MIT
#include "shortlink/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zv::shortlink {
namespace {

// Parses with a non-fatal check that names the failing text, then still returns the IpAddress,
// default-built if parsing failed, so the remaining cases keep running.
IpAddress Ip(std::string_view text)
{
    IpAddress address;
    EXPECT_TRUE(ParseIpAddress(text, address)) << text;
    return address;
}

TEST(AddressRange, ParsesAndMatches)
{
    struct Case {
        std::string_view range;
        std::string_view address;
        bool in;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.8", false},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"2001:db8::/32", "2001:db8:1::5", true},
        {"2001:db8::/32", "2001:db9::5", false},
        {"::1", "::1", true},
        // An IPv4-mapped address is the IPv4 address; the families never meet otherwise.
        {"127.0.0.0/8", "::ffff:127.0.0.1", true},
        {"::/0", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        AddressRange range;
        // Fatal here, because InRange on a range that never parsed would test nothing meaningful.
        ASSERT_TRUE(ParseAddressRange(c.range, range)) << c.range;
        EXPECT_EQ(InRange(Ip(c.address), range), c.in) << c.range << " " << c.address;
    }
    // Rejected forms include a prefix over 32 for IPv4 or over 128 for IPv6, an empty or
    // trailing-junk prefix, a host name, three octets, brackets and a port.
    for (std::string_view bad :
         {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "host/8", "10.0.0/8", "[::1]", "10.0.0.1:80"}) {
        AddressRange range;
        EXPECT_FALSE(ParseAddressRange(bad, range)) << bad;
    }
}

TEST(AddressForLog, FullShortOrNothing)
{
    struct Case {
        std::string_view client;
        std::string_view full, shortened;
    };
    // Short keeps the first 24 bits of IPv4 and 48 of IPv6, zeroing the rest. For example,
    // 2001:db8:1:2:3:4:5:6 keeps 2001:db8:1 and becomes 2001:db8:1::/48. Full rewrites hex in
    // lower case and a mapped address as plain IPv4.
    const Case cases[] = {
        {"203.0.113.77", "203.0.113.77", "203.0.113.0/24"},
        {"203.0.113.0", "203.0.113.0", "203.0.113.0/24"},
        {"255.255.255.255", "255.255.255.255", "255.255.255.0/24"},
        {"::ffff:198.51.100.9", "198.51.100.9", "198.51.100.0/24"},  // a mapped address is IPv4
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", "2001:db8:1::/48"},
        {"2001:DB8:abcd:ffff::1", "2001:db8:abcd:ffff::1", "2001:db8:abcd::/48"},
        {"2001:db8::1", "2001:db8::1", "2001:db8::/48"},
        {"::1", "::1", "::/48"},
        {"fe80::1:2", "fe80::1:2", "fe80::/48"},
        // Text that is no address: written whole only in full.
        {"", "", "-"},
        {"unix", "unix", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        EXPECT_EQ(AddressForLog(c.client, AddressDetail::Full), c.full);
        // Text that does not parse is echoed by Full, but Short gives "-" rather than a partial
        // string.
        EXPECT_EQ(AddressForLog(c.client, AddressDetail::Short), c.shortened);
        EXPECT_EQ(AddressForLog(c.client, AddressDetail::None), "-");
        IpAddress address;
        // The overload taking a parsed IpAddress must agree with the text overload. That is
        // checked only for texts that parse, so "" and "unix" skip it.
        if (ParseIpAddress(c.client, address)) {
            EXPECT_EQ(AddressForLog(address, AddressDetail::Full), c.full);
            EXPECT_EQ(AddressForLog(address, AddressDetail::Short), c.shortened);
            EXPECT_EQ(AddressForLog(address, AddressDetail::None), "-");
        }
    }
}

TEST(AddressForLog, DetailByName)
{
    struct Case {
        std::string_view name;
        bool known;
        AddressDetail detail;
    };
    const Case cases[] = {
        {"full", true, AddressDetail::Full},     {"short", true, AddressDetail::Short},
        {"none", true, AddressDetail::None},     {"", false, AddressDetail::Full},
        {"Full", false, AddressDetail::Full},    {"short ", false, AddressDetail::Full},
        {"shorter", false, AddressDetail::Full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddressDetail detail = AddressDetail::Full;
        EXPECT_EQ(ParseAddressDetail(c.name, detail), c.known);
        EXPECT_EQ(detail, c.detail);
    }
}

TEST(TrustedProxies, ClientIsTheLastForwardedAddressNotTrusted)
{
    TrustedProxies trusted;
    for (std::string_view text : {"127.0.0.1", "10.0.0.0/8"}) {
        AddressRange range;
        ASSERT_TRUE(ParseAddressRange(text, range));
        trusted.Add(range);
    }
    struct Case {
        std::string_view peer;
        std::vector<std::string_view> forwardedFor;
        std::string_view client;
    };
    const Case cases[] = {
        // A peer not trusted: its headers count for nothing.
        {"203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},
        {"127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
        {"127.0.0.1", {}, "127.0.0.1"},
        // What the client wrote itself stands left of what the proxies added.
        {"127.0.0.1", {"1.1.1.1, 198.51.100.1, 10.0.0.3"}, "198.51.100.1"},
        {"127.0.0.1", {"1.1.1.1", "198.51.100.1 ,10.0.0.3"}, "198.51.100.1"},
        {"127.0.0.1", {"2001:db8::7"}, "2001:db8::7"},
        // Every hop trusted: the first of them.
        {"127.0.0.1", {"10.0.0.1, 10.0.0.2"}, "10.0.0.1"},
        // A hop that is no address stops the reading at the last one read.
        {"127.0.0.1", {"1.1.1.1, unknown, 10.0.0.9"}, "10.0.0.9"},
        {"127.0.0.1", {"198.51.100.1:4711"}, "127.0.0.1"},
        {"127.0.0.1", {" , 198.51.100.2,"}, "198.51.100.2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToText(trusted.ClientOf(Ip(c.peer), c.forwardedFor)), c.client) << c.peer;
    }
}

std::string V2(std::uint8_t command, std::uint8_t family, const std::string& addresses)
{
    // The length 12 is passed because the signature contains a NUL byte, and a constructor from a
    // plain char pointer would stop there.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    // The high nibble 2 is ORed with the command, and the family goes in the high nibble of the
    // next byte.
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(family << 4 | 1);
    // The address block's size as two bytes, high byte first. A 12-byte block gives 0 and 12, so
    // the whole header is 16 + 12 = 28 bytes, the length expected for V2(1, 1, v4).
    header += static_cast<char>(addresses.size() >> 8);
    header += static_cast<char>(addresses.size() & 0xff);
    return header + addresses;
}

TEST(ProxyHeader, Version1And2)
{
    const std::string v4 = std::string("\xc6\x33\x64\x07\x7f\x00\x00\x01\x30\x39\x00\x50", 12);
    // A 36-byte block, zero except the bytes set below. V2(1, 2, v6) is therefore 16 + 36 = 52
    // bytes long.
    std::string v6(36, '\0');
    v6[0] = '\x20';
    v6[1] = '\x01';
    v6[2] = '\x0d';
    v6[3] = '\xb8';
    v6[15] = '\x09';
    v6[32] = '\x01';
    v6[33] = '\x02';
    struct Case {
        std::string bytes;
        ProxyHeaderState state;
        std::size_t length;
        std::string source;  // empty: none (the peer is the client)
    };
    const std::string get = "GET / HTTP/1.1\r\n";
    // The length counts only the header, not the request after it. The first line is 6 + 5 + 13 +
    // 10 + 6 + 2 + 2 = 44 bytes. A line without its CRLF needs more input. A port over 65535, TCP6
    // with IPv4 addresses, a line of 126 bytes with no end, or input that is not a header at all
    // is Invalid.
    const Case cases[] = {
        {"PROXY TCP4 198.51.100.7 127.0.0.1 12345 80\r\n" + get, ProxyHeaderState::Done, 44, "198.51.100.7"},
        {"PROXY TCP6 2001:db8::9 ::1 12345 80\r\n", ProxyHeaderState::Done, 37, "2001:db8::9"},
        {"PROXY UNKNOWN\r\n" + get, ProxyHeaderState::Done, 15, ""},
        {"PROXY TCP4 198.51.100.7 127.0.0.1 12345", ProxyHeaderState::NeedMore, 0, ""},
        {"PROX", ProxyHeaderState::NeedMore, 0, ""},
        {"PROXY TCP4 198.51.100.7 127.0.0.1 12345 70000\r\n", ProxyHeaderState::Invalid, 0, ""},
        {"PROXY TCP6 198.51.100.7 127.0.0.1 1 2\r\n", ProxyHeaderState::Invalid, 0, ""},
        {"PROXY TCP4 a b 1 2\r\n", ProxyHeaderState::Invalid, 0, ""},
        {"PROXY " + std::string(120, 'x'), ProxyHeaderState::Invalid, 0, ""},
        {get, ProxyHeaderState::Invalid, 0, ""},
        {V2(1, 1, v4) + get, ProxyHeaderState::Done, 28, "198.51.100.7"},
        {V2(1, 2, v6), ProxyHeaderState::Done, 52, "2001:db8::9"},
        // LOCAL: the proxy's own connection (a health check).
        {V2(0, 0, ""), ProxyHeaderState::Done, 16, ""},
        // Type-length-value records after the addresses are skipped.
        {V2(1, 1, v4 + std::string("\x04\x00\x01x", 4)), ProxyHeaderState::Done, 32, "198.51.100.7"},
        {V2(1, 1, v4).substr(0, 20), ProxyHeaderState::NeedMore, 0, ""},
        {std::string("\r\n\r\n\0\r\n", 7), ProxyHeaderState::NeedMore, 0, ""},
        {V2(1, 1, v4.substr(0, 8)), ProxyHeaderState::Invalid, 0, ""},
        {V2(3, 1, v4), ProxyHeaderState::Invalid, 0, ""},
    };
    for (const Case& c : cases) {
        ProxyHeader header;
        ProxyHeaderState state = ParseProxyHeader(c.bytes, header);
        EXPECT_EQ(state, c.state) << c.bytes.substr(0, 40);
        // Length and source are defined only for Done, so other states are checked for their state
        // alone.
        if (state != ProxyHeaderState::Done) continue;
        EXPECT_EQ(header.length, c.length) << c.bytes.substr(0, 40);
        // A missing source is shown as "", matching the empty expectation in the table.
        EXPECT_EQ(header.hasSource ? ToText(header.source) : "", c.source) << c.bytes.substr(0, 40);
    }
}

}  // namespace
}  // namespace zv::shortlink
