// SPDX-License-Identifier: MIT
#include "shortlink/target_host.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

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
        for (std::size_t i = 1; i + 1 < decoded.size(); ++i) {
            char c = Lower(decoded[i]);
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return false;
            decoded[i] = c;
        }
        out = std::move(decoded);
        return true;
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
