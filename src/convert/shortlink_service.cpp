// SPDX-License-Identifier: MIT
#include "convert/shortlink_service.h"

#include <charconv>

#include "convert/shortlink_endpoint.h"

namespace zv {
namespace {

ShortLinkService& Current()
{
    // A function-local static, built from the build constants on first use. UseShortLinkService
    // assigns into this same object, so references handed out by CurrentShortLinkService see the
    // new value.
    static ShortLinkService service = BuiltInShortLinkService();
    return service;
}

bool IsLabelChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A DNS host name, or an IPv4 address written as one: labels joined by single dots, each 1 to 63
// characters that neither start nor end with "-"; a single dot at the end is not accepted.
bool IsHost(std::string_view host)
{
    // The whole host is limited to 253 characters before any label is looked at.
    if (host.empty() || host.size() > 253) return false;
    while (true) {
        // find gives npos on the last label, and substr(0, npos) then takes all that is left. A
        // trailing dot, as in "a.b.", leaves an empty last label, which is rejected.
        const std::size_t dot = host.find('.');
        const std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!IsLabelChar(c)) return false;
        }
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

bool IsPort(std::string_view text)
{
    // A leading zero rejects both "0" and "080". The length cap of 5 stops from_chars on long
    // digit strings. "65536" parses, but fails the range check below.
    if (text.empty() || text.size() > 5 || text.front() == '0') return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

bool IsHostAndPort(std::string_view text)
{
    // Only the first colon splits host from port, so "h:1:2" leaves "1:2" as the port, which fails
    // because from_chars stops before the second colon.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return IsHost(text);
    return IsHost(text.substr(0, colon)) && IsPort(text.substr(colon + 1));
}

// A value as it goes into a message of one line: control bytes show as "?".
std::string Printable(std::string_view value)
{
    std::string out(value);
    for (char& c : out) {
        // Only bytes below 0x20 and DEL are replaced. Bytes from 0x80 up pass unchanged, so UTF-8
        // text keeps its characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

}  // namespace

ShortLinkService BuiltInShortLinkService() { return {build::kShortLinkEndpoint, build::kShortLinkDomain}; }

const ShortLinkService& CurrentShortLinkService() { return Current(); }

void UseShortLinkService(ShortLinkService service) { Current() = std::move(service); }

bool IsServiceOrigin(std::string_view text)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        if (text.starts_with(scheme)) return IsHostAndPort(text.substr(scheme.size()));
    }
    return false;
}

bool IsServiceDomain(std::string_view text) { return IsHostAndPort(text); }

ServiceChoice ChooseShortLinkService(const ShortLinkService& builtIn, const ShortLinkSettings& settings)
{
    // The choice starts as the built-in service. A key that is missing or invalid therefore leaves
    // its built-in value in place.
    ServiceChoice choice{builtIn, {}};
    if (settings.file.empty()) return choice;
    // When the file cannot be read, none of its values are taken. One problem line is reported and
    // the built-in service is returned whole.
    if (!settings.readError.empty()) {
        choice.problems.push_back(settings.file + " cannot be read (" + settings.readError +
                                  "): the built-in short-link service " + builtIn.endpoint + " (domain " +
                                  builtIn.domain + ") is asked");
        return choice;
    }
    // into still holds the built-in value when the problem message is formed, so the message names
    // what stays in use. The endpoint and the domain are judged independently: a bad endpoint does
    // not stop a valid domain from being taken.
    auto take = [&](const std::optional<std::string>& value, bool (*valid)(std::string_view), std::string& into,
                    const char* key, const char* what) {
        if (!value) return;
        if (valid(*value)) {
            into = *value;
            return;
        }
        choice.problems.push_back(settings.file + ": [shortlink] " + key + " \"" + Printable(*value) + "\" is not " +
                                  what + ": the built-in " + into + " is used");
    };
    take(settings.endpoint, IsServiceOrigin, choice.service.endpoint, "endpoint",
         "an http:// or https:// origin without a path");
    take(settings.domain, IsServiceDomain, choice.service.domain, "domain", "a host name (with an optional :port)");
    return choice;
}

}  // namespace zv
