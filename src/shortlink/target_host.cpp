// SPDX-License-Identifier: MIT
#include "shortlink/target_host.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace zv::shortlink {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters a host name in ASCII may hold: letters, digits, "-", "_" (seen in real hosts) and ".".
bool IsHostByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'; }

bool CheckAsciiName(std::string_view name)
{
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (!IsHostByte(c)) return false;
        if (c == '.') {
            if (label == 0) return false;  // an empty label
            label = 0;
        } else if (++label > 63) {
            return false;
        }
    }
    return label != 0;
}

// One part of an IPv4 address as browsers read it: decimal, hexadecimal after "0x", octal after
// a leading "0"; false for anything else. A value beyond 32 bits is kept as 2^32, which no part
// may be.
bool ParseIpv4Part(std::string_view part, std::uint64_t& value)
{
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    } else if (part.empty()) {
        return false;
    }
    value = 0;
    for (char c : part) {
        int digit = HexValue(c);
        if (digit < 0 || digit >= radix) return false;
        value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                        1ULL << 32);
    }
    return true;
}

// Whether a name's last label is a number, which makes the whole name an IPv4 address to a
// browser ("127.1", "0x7f.0.0.1", "2130706433").
bool EndsInNumber(std::string_view name)
{
    std::string_view last = name.substr(name.rfind('.') + 1);
    std::uint64_t ignored;
    return !last.empty() && ParseIpv4Part(last, ignored);
}

// An IPv4 address in any of the forms browsers take, as four decimal numbers; false when the
// parts do not make one.
bool CanonicalIpv4(std::string_view name, std::string& out)
{
    std::vector<std::uint64_t> parts;
    while (true) {
        std::size_t dot = name.find('.');
        std::uint64_t value;
        if (parts.size() == 4 || !ParseIpv4Part(name.substr(0, dot), value)) return false;
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    std::uint64_t address = parts.back();
    const std::size_t leading = parts.size() - 1;
    if (address >= (1ULL << (8 * (4 - leading)))) return false;
    for (std::size_t i = 0; i < leading; ++i) {
        if (parts[i] > 255) return false;
        address |= parts[i] << (8 * (3 - i));
    }
    out = std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 255) + '.' +
        std::to_string((address >> 8) & 255) + '.' + std::to_string(address & 255);
    return true;
}

// An IPv6 literal without its brackets in its shortest form (RFC 5952, as inet_ntop writes it).
bool CanonicalIpv6(std::string_view literal, std::string& out)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (literal.empty() || literal.size() >= sizeof text) return false;
    literal.copy(text, literal.size());
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, text, bytes) != 1) return false;
    if (!inet_ntop(AF_INET6, bytes, text, sizeof text)) return false;
    out = std::string("[") + text + "]";
    return true;
}

}  // namespace

bool NormalHost(std::string_view host, std::string& out)
{
    out.clear();
    std::string decoded;
    decoded.reserve(host.size());
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%' && i + 2 < host.size()) {
            int hi = HexValue(host[i + 1]);
            int lo = HexValue(host[i + 2]);
            if (hi < 0 || lo < 0) return false;
            decoded.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (host[i] == '%') {
            return false;
        } else {
            decoded.push_back(host[i]);
        }
    }
    if (decoded.empty()) return false;
    if (decoded.front() == '[') {
        // An IPv6 literal: hexadecimal digits, ":" and "." (an embedded IPv4 address) only.
        if (decoded.size() < 4 || decoded.back() != ']') return false;
        return CanonicalIpv6(std::string_view(decoded).substr(1, decoded.size() - 2), out);
    }
    if (decoded.back() == '.') decoded.pop_back();
    bool ascii = true;
    for (char& c : decoded) {
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
        c = Lower(c);
    }
    if (!ascii) {
        char* converted = nullptr;
        int rc = idn2_to_ascii_8z(decoded.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK) {
            // Names that IDNA 2008 refuses but browsers still take (symbols, the old mapping).
            rc = idn2_to_ascii_8z(decoded.c_str(), &converted, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
        }
        if (rc != IDN2_OK || !converted) return false;
        std::unique_ptr<char, decltype(&idn2_free)> owned(converted, idn2_free);
        decoded = converted;
        for (char& c : decoded) c = Lower(c);
        if (!decoded.empty() && decoded.back() == '.') decoded.pop_back();
    }
    if (!CheckAsciiName(decoded)) return false;
    // A name that ends in a number is an IPv4 address to a browser, or no host at all.
    if (EndsInNumber(decoded)) return CanonicalIpv4(decoded, out);
    out = std::move(decoded);
    return true;
}

std::string TargetHostOf(std::string_view target)
{
    std::size_t schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos) return {};
    std::string_view authority = target.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return {};
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    std::string out;
    if (!NormalHost(host, out)) return {};
    return out;
}

bool HostIsUnder(std::string_view host, std::string_view suffix)
{
    if (suffix.empty() || host.size() < suffix.size()) return false;
    if (!host.ends_with(suffix)) return false;
    return host.size() == suffix.size() || host[host.size() - suffix.size() - 1] == '.';
}

}  // namespace zv::shortlink
