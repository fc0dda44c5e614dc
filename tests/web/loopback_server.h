// SPDX-License-Identifier: MIT
// The loopback services of the web tests (scripts/test-services.sh starts them): our HTTP test
// server (tests/web/server/http_server.py) at ZV_HTTP_PORT, its TLS port at ZV_TLS_PORT, and
// tinyproxy at ZV_PROXY_PORT. A test that needs them derives from LoopbackTest, which fails the
// test with a clear message when they cannot be reached.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/bytes.h"
#include "text/text.h"
#include "web/web_request.h"

namespace zv::test {

struct LoopbackServices {
    int httpPort = 0;
    int tlsPort = 0;
    int proxyPort = 0;
    std::string problem;  // empty when the HTTP test server answers
};

// The program around the tests' requests: it counts the calls between reads and keeps the
// notices, which a test then looks at.
class RecordingHost final : public WebRequestHost {
public:
    void BetweenReads() override { ++betweenReads; }
    void ShowNotice(const Text& message) override { notices.push_back(message); }

    int betweenReads = 0;
    std::vector<Text> notices;
};

// The host of the requests whose notices are not under test: a notice fails the test.
WebRequestHost& QuietHost();

// Read from the environment and checked once per process (a /ping through 网页_访问).
const LoopbackServices& Services();

// "127.0.0.1:<http port>" followed by pathAndQuery.
std::string Local(std::string_view pathAndQuery);

// The body of a plain GET of Local(pathAndQuery), as a string.
std::string Fetch(std::string_view pathAndQuery);

inline std::string Str(const ByteSet& bytes) { return std::string(bytes.View()); }
inline std::string Str(const Text& text) { return text.Str(); }

// The lines of a request or header text up to its first empty line, without their CR LF.
std::vector<std::string> HeadLines(std::string_view message);

// Every "name=value" pair of every Cookie line of a request, in order.
std::vector<std::string> CookiePairs(std::string_view request);

// A fresh token for paths, so that a test's requests can be told apart from every other's.
std::string Token(std::string_view prefix);

class LoopbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const LoopbackServices& s = Services();
        ASSERT_TRUE(s.problem.empty()) << s.problem;
    }
};

}  // namespace zv::test
