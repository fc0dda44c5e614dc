// SPDX-License-Identifier: MIT
#include "shortlink/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace zv::shortlink {
namespace {

// The size 12 is given because the signature holds a NUL byte; a string_view built from the
// literal without a size would stop at it after four bytes.
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// Only spaces and tabs are stripped, the padding X-Forwarded-For puts around its commas; an
// all-blank entry becomes empty and is skipped by ClientOf.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

void Normalise(IpAddress& address)
{
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address.v6 && std::memcmp(address.bytes.data(), kMapped, 12) == 0) {
        std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
        std::memset(address.bytes.data() + 4, 0, 12);
        address.v6 = false;
    }
}

}  // namespace

bool ParseIpAddress(std::string_view text, IpAddress& out)
{
    // inet_pton needs a NUL-terminated string, so the text is copied into a zeroed buffer; a text
    // that cannot fit with its terminator can be no address.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    IpAddress address;
    // IPv4 is tried first. When neither form parses, out is left untouched.
    if (inet_pton(AF_INET, buffer, address.bytes.data()) == 1) {
        out = address;
        return true;
    }
    address.v6 = true;
    if (inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) return false;
    Normalise(address);
    out = address;
    return true;
}

bool IpAddressOf(const sockaddr* address, IpAddress& out)
{
    // Any family other than AF_INET and AF_INET6 (a Unix socket, say) gives false and leaves out
    // untouched.
    if (!address) return false;
    IpAddress result;
    if (address->sa_family == AF_INET) {
        std::memcpy(result.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        result.v6 = true;
        std::memcpy(result.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        Normalise(result);
    } else {
        return false;
    }
    out = result;
    return true;
}

std::string ToText(const IpAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
    return text;
}

bool ParseAddressDetail(std::string_view text, AddressDetail& out)
{
    if (text == "full") {
        out = AddressDetail::Full;
    } else if (text == "short") {
        out = AddressDetail::Short;
    } else if (text == "none") {
        out = AddressDetail::None;
    } else {
        return false;
    }
    return true;
}

std::string AddressForLog(const IpAddress& address, AddressDetail detail)
{
    switch (detail) {
    case AddressDetail::Full: return ToText(address);
    case AddressDetail::None: return "-";
    case AddressDetail::Short: break;
    }
    IpAddress network = address;
    const std::size_t kept = address.v6 ? 6 : 3;  // /48, /24
    std::memset(network.bytes.data() + kept, 0, network.bytes.size() - kept);
    return ToText(network) + (address.v6 ? "/48" : "/24");
}

std::string AddressForLog(std::string_view client, AddressDetail detail)
{
    IpAddress address;
    if (ParseIpAddress(client, address)) return AddressForLog(address, detail);
    // Text that is no address is never shortened; it is written whole only at Full.
    return detail == AddressDetail::Full ? std::string(client) : std::string("-");
}

bool ParseAddressRange(std::string_view text, AddressRange& out)
{
    // With no slash, substr(0, npos) is the whole text and the prefix stays at full length, so a
    // bare address is a range of that one address.
    std::size_t slash = text.find('/');
    AddressRange range;
    if (!ParseIpAddress(text.substr(0, slash), range.base)) return false;
    const int bits = range.base.v6 ? 128 : 32;
    range.prefix = bits;
    if (slash != std::string_view::npos) {
        std::string_view prefix = text.substr(slash + 1);
        auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), range.prefix);
        if (prefix.empty() || ec != std::errc() || end != prefix.data() + prefix.size() || range.prefix < 0 ||
            range.prefix > bits) {
            return false;
        }
    }
    out = range;
    return true;
}

bool InRange(const IpAddress& address, const AddressRange& range)
{
    // A range never holds an address of the other family. Mapped addresses are normalised to IPv4
    // before they get here.
    if (address.v6 != range.base.v6) return false;
    int bits = range.prefix;
    // Whole bytes are compared first, then the leftover bits. For prefix 20, bytes 0 and 1 compare
    // fully and byte 2 under 0xff << 4, truncated to 0xf0. Prefix 0 matches every address of the
    // family.
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((address.bytes[i] & mask) != (range.base.bytes[i] & mask)) return false;
    }
    return true;
}

bool TrustedProxies::Trusts(const IpAddress& address) const
{
    // The ranges are checked one by one. With no ranges, nothing is trusted, so ClientOf returns
    // the peer.
    for (const AddressRange& range : ranges_) {
        if (InRange(address, range)) return true;
    }
    return false;
}

IpAddress TrustedProxies::ClientOf(const IpAddress& peer, const std::vector<std::string_view>& forwardedFor) const
{
    IpAddress client = peer;
    if (!Trusts(peer)) return client;
    for (auto header = forwardedFor.rbegin(); header != forwardedFor.rend(); ++header) {
        std::string_view list = *header;
        while (true) {
            std::size_t comma = list.rfind(',');
            std::string_view entry = Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
            if (!entry.empty()) {
                IpAddress hop;
                if (!ParseIpAddress(entry, hop)) return client;
                client = hop;
                if (!Trusts(hop)) return client;
            }
            if (comma == std::string_view::npos) break;
            list = list.substr(0, comma);
        }
    }
    return client;
}

ProxyHeaderState ParseProxyHeader(std::string_view bytes, ProxyHeader& out)
{
    // Version 2: the signature, then version and command, family and protocol, the length.
    if (bytes.size() < kV2Signature.size()) {
        // A short prefix of either header form waits for more bytes. An empty input is a prefix of
        // both, so it gives NeedMore.
        if (kV2Signature.starts_with(bytes) || std::string_view("PROXY ").starts_with(bytes)) {
            return ProxyHeaderState::NeedMore;
        }
    }
    if (bytes.starts_with(kV2Signature)) {
        if (bytes.size() < 16) return ProxyHeaderState::NeedMore;
        auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
        std::uint8_t versionCommand = byte(12);
        std::uint8_t familyProtocol = byte(13);
        // The length is big-endian and counts only what follows the 16 fixed bytes.
        std::size_t length = static_cast<std::size_t>(byte(14)) << 8 | byte(15);
        // The version must be 2 and the command LOCAL (0) or PROXY (1). An oversized length is
        // refused before its bytes are awaited, so at most kMaxProxyHeader bytes are ever
        // buffered.
        if ((versionCommand >> 4) != 2 || (versionCommand & 0x0f) > 1 || 16 + length > kMaxProxyHeader) {
            return ProxyHeaderState::Invalid;
        }
        if (bytes.size() < 16 + length) return ProxyHeaderState::NeedMore;
        ProxyHeader header;
        header.length = 16 + length;
        bool proxy = (versionCommand & 0x0f) == 1;
        std::uint8_t family = familyProtocol >> 4;
        // The IPv4 block is two 4-byte addresses and two 2-byte ports, 12 bytes in all; IPv6 takes
        // 16 + 16 + 2 + 2 = 36. Other families, and LOCAL, are Done without a source, and length
        // still covers any TLVs so they get consumed.
        if (proxy && family == 1 && length >= 12) {  // AF_INET: source, destination, their ports
            header.hasSource = true;
            std::memcpy(header.source.bytes.data(), bytes.data() + 16, 4);
            header.sourcePort = static_cast<std::uint16_t>(byte(24) << 8 | byte(25));
        } else if (proxy && family == 2 && length >= 36) {  // AF_INET6
            header.hasSource = true;
            header.source.v6 = true;
            std::memcpy(header.source.bytes.data(), bytes.data() + 16, 16);
            Normalise(header.source);
            header.sourcePort = static_cast<std::uint16_t>(byte(48) << 8 | byte(49));
        } else if (proxy && (family == 1 || family == 2)) {
            return ProxyHeaderState::Invalid;
        }
        out = header;
        return ProxyHeaderState::Done;
    }
    // Version 1: "PROXY TCP4|TCP6|UNKNOWN SOURCE DESTINATION SPORT DPORT\r\n", 107 bytes at most.
    if (!bytes.starts_with("PROXY ")) return ProxyHeaderState::Invalid;
    std::size_t end = bytes.find("\r\n");
    // Without CRLF, fewer than 107 bytes may still grow into a header; 107 or more cannot.
    if (end == std::string_view::npos)
        return bytes.size() < 107 ? ProxyHeaderState::NeedMore : ProxyHeaderState::Invalid;
    if (end + 2 > 107) return ProxyHeaderState::Invalid;
    std::string_view line = bytes.substr(6, end - 6);
    std::vector<std::string_view> fields;
    // Fields are split on single spaces. Two spaces in a row make an empty field, and that fails
    // address parsing.
    while (!line.empty()) {
        std::size_t space = line.find(' ');
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    ProxyHeader header;
    header.length = end + 2;
    // After UNKNOWN the rest of the line is ignored and no source is set.
    if (!fields.empty() && fields[0] == "UNKNOWN") {
        out = header;
        return ProxyHeaderState::Done;
    }
    if (fields.size() != 5 || (fields[0] != "TCP4" && fields[0] != "TCP6")) return ProxyHeaderState::Invalid;
    IpAddress source;
    IpAddress destination;
    int sourcePort = 0;
    int destinationPort = 0;
    auto port = [](std::string_view text, int& value) {
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return !text.empty() && ec == std::errc() && p == text.data() + text.size() && value >= 0 && value <= 65535;
    };
    // The source's family must match the protocol word. Since parsing normalises mapped addresses,
    // TCP6 with ::ffff:a.b.c.d is Invalid. Ports must be whole decimal numbers from 0 to 65535.
    if (!ParseIpAddress(fields[1], source) || !ParseIpAddress(fields[2], destination) ||
        source.v6 != (fields[0] == "TCP6") || !port(fields[3], sourcePort) || !port(fields[4], destinationPort)) {
        return ProxyHeaderState::Invalid;
    }
    header.hasSource = true;
    header.source = source;
    header.sourcePort = static_cast<std::uint16_t>(sourcePort);
    out = header;
    return ProxyHeaderState::Done;
}

}  // namespace zv::shortlink
