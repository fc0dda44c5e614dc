// SPDX-License-Identifier: MIT
// The loopback services of the web tests.
#include "loopback_server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "web/web_request.h"

namespace zv::test {
namespace {

// The host for requests that must not notify: BetweenReads does nothing, and each notice is a test
// failure.
class FailOnNoticeHost final : public WebRequestHost {
public:
    void BetweenReads() override {}
    void ShowNotice(const Text& message) override { ADD_FAILURE() << "unexpected notice: " << message.Str(); }
};

// Unset, empty, non-numeric or out-of-range values give 0; atoi stops at the first non-digit, so
// "8080x" gives 8080 and "70000" gives 0.
int PortFrom(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value) return 0;
    const int port = std::atoi(value);
    return port > 0 && port < 65536 ? port : 0;
}

LoopbackServices Discover()
{
    LoopbackServices s;
    s.httpPort = PortFrom("ZV_HTTP_PORT");
    s.tlsPort = PortFrom("ZV_TLS_PORT");
    s.proxyPort = PortFrom("ZV_PROXY_PORT");
    const std::string howToStart =
        " Start the loopback test services first: eval \"$(scripts/test-services.sh start)\".";
    // A missing port ends discovery before any request is made; the TLS and proxy ports are only
    // checked for being named.
    if (!s.httpPort || !s.tlsPort || !s.proxyPort) {
        s.problem =
            "ZV_HTTP_PORT, ZV_TLS_PORT and ZV_PROXY_PORT must name the ports of the loopback test "
            "services." +
            howToStart;
        return s;
    }
    Text address(Local("/ping"));
    // Only the HTTP server is pinged; its body must be exactly "pong".
    if (Str(网页_访问(QuietHost(), address)) != "pong") {
        s.problem = "The loopback HTTP test server does not answer at 127.0.0.1:" + std::to_string(s.httpPort) +
            " (ZV_HTTP_PORT)." + howToStart;
    }
    return s;
}

}  // namespace

WebRequestHost& QuietHost()
{
    static FailOnNoticeHost host;
    return host;
}

const LoopbackServices& Services()
{
    // Discover runs once, on the first call; every later call returns the same result.
    static const LoopbackServices services = Discover();
    return services;
}

std::string Local(std::string_view pathAndQuery)
{
    // The port is read from the environment on each call rather than from Services, so an unset
    // ZV_HTTP_PORT gives port 0.
    return "127.0.0.1:" + std::to_string(PortFrom("ZV_HTTP_PORT")) + std::string(pathAndQuery);
}

std::string Fetch(std::string_view pathAndQuery)
{
    Text address(Local(pathAndQuery));
    return Str(网页_访问(QuietHost(), address));
}

std::vector<std::string> HeadLines(std::string_view message)
{
    std::vector<std::string> lines;
    while (!message.empty()) {
        const std::size_t end = message.find("\r\n");
        // Reading stops at the first empty line or at a line without CR LF, so "A\r\nB" gives only
        // "A".
        if (end == 0 || end == std::string_view::npos) break;
        lines.emplace_back(message.substr(0, end));
        message.remove_prefix(end + 2);
    }
    return lines;
}

std::vector<std::string> CookiePairs(std::string_view request)
{
    std::vector<std::string> pairs;
    for (const std::string& line : HeadLines(request)) {
        // The match is case-sensitive and needs exactly one space after the colon.
        if (line.compare(0, 8, "Cookie: ") != 0) continue;
        std::string_view rest = std::string_view(line).substr(8);
        while (!rest.empty()) {
            const std::size_t end = rest.find("; ");
            pairs.emplace_back(rest.substr(0, end));
            // Pairs are split at "; ": "a=1; b=2" gives "a=1" and "b=2".
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        }
    }
    return pairs;
}

std::string Token(std::string_view prefix)
{
    static std::atomic<int> counter{0};
    // The start time keeps the tokens of two test processes apart (ctest runs one per test).
    static const long long salt =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The counter keeps the tokens of one process apart: "ck-<salt>-1", then "ck-<salt>-2".
    return std::string(prefix) + "-" + std::to_string(salt) + "-" + std::to_string(++counter);
}

}  // namespace zv::test
