// SPDX-License-Identifier: MIT
// The address parts.
//
// Any text: the host is in lower case and holds no "/" or ":"; the path begins with "/" and is
// either "/" or an end of the address; the results hold no zero byte. An address put together
// from a scheme, a host, a port and a path: the three routines give those parts back (the host in
// lower case, the port 80 when none is written, 0 after "https://").
#include <string>

#include "fuzz_check.h"
#include "text/text.h"
#include "web/url.h"

namespace {

using zv::Text;
using zvfuzz::WellFormed;

void CheckAnyText(const Text& address)
{
    const Text host = zv::UrlGetHost(address);
    const Text path = zv::UrlGetPath(address);
    (void)zv::UrlGetPort(address);
    ZV_CHECK(WellFormed(host) && WellFormed(path));
    ZV_CHECK_EQ(zv::TextLower(host), host);
    ZV_CHECK_EQ(zv::TextFind(host, "/"), -1);
    ZV_CHECK_EQ(zv::TextFind(host, ":"), -1);
    ZV_CHECK(zv::TextLength(host) <= zv::TextLength(address));

    const std::string_view a = address.View();
    const std::string_view p = path.View();
    ZV_CHECK(!p.empty() && p[0] == '/');
    const bool endOfAddress = p.size() <= a.size() && a.substr(a.size() - p.size()) == p;
    ZV_CHECK(p == "/" || endOfAddress);
}

// Bytes of the input as characters of one set.
std::string Pick(FuzzedDataProvider& in, std::size_t maxLen, std::string_view set)
{
    const std::string raw = in.ConsumeRandomLengthString(maxLen);
    std::string out;
    for (const char c : raw) out.push_back(set[static_cast<unsigned char>(c) % set.size()]);
    return out;
}

void CheckParts(FuzzedDataProvider& in)
{
    static constexpr std::string_view kHostChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
    static constexpr std::string_view kPathChars = "abcXYZ019/:?=&#%.-_~\xD6\xD0\xCE\xC4";
    const int scheme = in.ConsumeIntegralInRange<int>(0, 3);
    const std::string host = Pick(in, 24, kHostChars);
    const bool withPort = in.ConsumeBool();
    const uint32_t port = in.ConsumeIntegralInRange<uint32_t>(0, 999999999);
    const bool withPath = in.ConsumeBool();
    const std::string path = "/" + Pick(in, 40, kPathChars);

    std::string prefix;
    switch (scheme) {
    case 0: prefix = "http://"; break;
    case 1: prefix = "HTTP://"; break;
    case 2: prefix = "https://"; break;
    default: break;  // no scheme
    }
    const std::string address = prefix + host + (withPort ? ":" + std::to_string(port) : "") + (withPath ? path : "");
    const Text a(address);

    std::string lowerHost = zv::TextLower(Text(host)).Str();
    if (scheme != 1) ZV_CHECK_EQ(zv::UrlGetHost(a).Str(), lowerHost);

    int32_t expectedPort = withPort ? static_cast<int32_t>(port) : 80;
    if (scheme == 2) expectedPort = 0;  // "https://" is cut at its first "/"
    ZV_CHECK_EQ(zv::UrlGetPort(a), expectedPort);

    // The path begins after the host, unless the host is also found earlier in the address
    // (ignoring case), such as the host "h" inside the scheme.
    if (scheme != 1 && zv::TextFind(a, Text(lowerHost), 1, true) == static_cast<int32_t>(prefix.size()) + 1)
        ZV_CHECK_EQ(zv::UrlGetPath(a).Str(), withPath ? path : std::string("/"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    CheckAnyText(Text(std::string_view(reinterpret_cast<const char*>(data), size)));
    FuzzedDataProvider in(data, size);
    CheckParts(in);
    return 0;
}
