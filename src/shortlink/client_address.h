// SPDX-License-Identifier: MIT
// Who the client is when the service sits behind proxies it trusts: address ranges, the
// X-Forwarded-For header and the PROXY protocol (versions 1 and 2), as HAProxy and nginx send
// them. Pure work on bytes and text; the HTTP front applies it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace zv::shortlink {

// An IPv4 or IPv6 address; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is taken as IPv4.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4: the first 4

    bool operator==(const IpAddress&) const = default;
};

// An address literal (no brackets, no port); false for anything else.
bool ParseIpAddress(std::string_view text, IpAddress& out);
// From a socket address (AF_INET or AF_INET6); false for any other family.
bool IpAddressOf(const sockaddr* address, IpAddress& out);
std::string ToText(const IpAddress& address);

// How much of a client's address the logs write: all of it; its network only (an IPv4 address's
// /24, written "203.0.113.0/24", an IPv6 address's /48, "2001:db8:1::/48"), which tells where
// trouble comes from without naming a person; or nothing ("-").
enum class AddressDetail { Full, Short, None };
// "full", "short", "none"; false for anything else.
bool ParseAddressDetail(std::string_view text, AddressDetail& out);
std::string AddressForLog(const IpAddress& address, AddressDetail detail);
// A client as text (ToText's, or anything else, which is written whole only when detail is Full
// and as "-" otherwise).
std::string AddressForLog(std::string_view client, AddressDetail detail);

// ADDRESS/PREFIX, or an address alone (the whole address).
struct AddressRange {
    IpAddress base;
    int prefix = 0;
};
bool ParseAddressRange(std::string_view text, AddressRange& out);
bool InRange(const IpAddress& address, const AddressRange& range);

class TrustedProxies {
public:
    void Add(const AddressRange& range) { ranges_.push_back(range); }
    bool Empty() const { return ranges_.empty(); }
    bool Trusts(const IpAddress& address) const;

    // The client of a request that came from peer: peer itself unless it is trusted; then the
    // X-Forwarded-For list (the values of every such header, in order) is read from its end: the
    // first address not trusted is the client. An entry that is no address ends the reading:
    // the last address read is the client (the peer when none was).
    IpAddress ClientOf(const IpAddress& peer, const std::vector<std::string_view>& forwardedFor) const;

private:
    std::vector<AddressRange> ranges_;
};

// The PROXY protocol header at the start of a connection.
enum class ProxyHeaderState {
    NeedMore,  // no complete header yet (and nothing that could not become one)
    Invalid,  // not a PROXY protocol header
    Done,
};
struct ProxyHeader {
    std::size_t length = 0;  // bytes of the header, to be consumed before HTTP starts
    bool hasSource = false;  // false: LOCAL (v2), UNKNOWN (v1) or another protocol: the peer is the client
    IpAddress source;
    std::uint16_t sourcePort = 0;
};
// The longest header this reads: v1's 107 bytes, v2's 16 and the addresses (and any TLVs after
// them, up to this much).
inline constexpr std::size_t kMaxProxyHeader = 16 + 536;
ProxyHeaderState ParseProxyHeader(std::string_view bytes, ProxyHeader& out);

}  // namespace zv::shortlink
