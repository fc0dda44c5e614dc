// SPDX-License-Identifier: MIT
// The short-link service that the Convert command asks, chosen once at start-up: the build's
// constants (convert/shortlink_endpoint.h), unless a settings file (convert/settings.h) or the
// command line names another. The checks of what may be named are here, written once for every
// platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

struct ShortLinkService {
    std::string endpoint;  // "http://" or "https://" and a host[:port], no "/" at the end
    std::string domain;  // sent as the request's "type": a host name, or host:port
};

// The service linked into the program (zv_endpoint, or zv_test_endpoint for the tests' programs).
ShortLinkService BuiltInShortLinkService();

// The service the Convert command asks: the built-in one until UseShortLinkService names another.
// Set once at start-up, before any conversion; read on the window's one thread.
const ShortLinkService& CurrentShortLinkService();
void UseShortLinkService(ShortLinkService service);

// An origin: "http://" or "https://" (lower case, as the web request knows them), a host and an
// optional ":port" (1 to 65535), and nothing after it: no path, not even "/", no query, no user.
bool IsServiceOrigin(std::string_view text);

// A short-link domain: a host (letters, digits, "-" and "." in labels of 1 to 63 characters, at
// most 253 in all; an IPv4 address fits this too) with an optional ":port".
bool IsServiceDomain(std::string_view text);

// What a settings file said of the service (UTF-8). file is empty when no file was found; a key
// that the file lacks is nullopt; readError says why a file that exists could not be read.
struct ShortLinkSettings {
    std::string file;
    std::optional<std::string> endpoint;
    std::optional<std::string> domain;
    std::string readError;
};

// The service with each valid value of the settings in place of the built-in one, and one line
// (UTF-8) for each value that is not valid, or for a file that could not be read, naming the
// file and the built-in value used instead. A missing file or key is no problem.
struct ServiceChoice {
    ShortLinkService service;
    std::vector<std::string> problems;
};
ServiceChoice ChooseShortLinkService(const ShortLinkService& builtIn, const ShortLinkSettings& settings);

}  // namespace zv
