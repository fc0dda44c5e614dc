// SPDX-License-Identifier: MIT
// The HTTP client layer on its own: pull-style reads and the cookie store that SetCookie fills.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "web/inet.h"

namespace zv {
namespace {

using test::CookiePairs;
using test::Fetch;
using test::LoopbackTest;
using test::Services;
using test::Token;

// One GET through the layer, kept open for reading.
class OpenGet {
public:
    // The members are initialised in their declared order, so Connect gets the internet handle
    // just opened and OpenRequest the connection handle; the test checks only the request handle
    // for null.
    explicit OpenGet(const std::string& path)
        : internet_(inet::Open("layer-test", nullptr, nullptr)),
          connection_(inet::Connect(internet_.get(), "127.0.0.1", static_cast<uint16_t>(Services().httpPort))),
          request_(inet::OpenRequest(connection_.get(), "GET", path.c_str(), "HTTP/1.1", inet::kFlagReload))
    {}
    inet::Handle Request() const { return request_.get(); }

private:
    // Closed the last opened first.
    inet::OwnedHandle internet_;
    inet::OwnedHandle connection_;
    inet::OwnedHandle request_;
};

class InetLayer : public LoopbackTest {};

TEST_F(InetLayer, ReadGivesAtMostTheAskedBytesUntilTheEnd)
{
    constexpr std::size_t kBody = 100000;
    // Each size gets a fresh GET of the same body, from a single byte per read up to 64 KiB, more
    // than half the body at once.
    for (uint32_t size : {1u, 7u, 1024u, 65536u}) {
        SCOPED_TRACE(size);
        OpenGet get("/big/" + std::to_string(kBody));
        ASSERT_NE(get.Request(), nullptr);
        EXPECT_EQ(inet::QueryRawHeaders(get.Request()), "");  // nothing sent yet
        ASSERT_TRUE(inet::SendRequest(get.Request(), nullptr, 0, nullptr, 0));
        std::string body;
        // The 16 bytes past size stay 0x7f unless Read writes beyond what was asked; buffer[size]
        // is the first of them.
        std::vector<char> buffer(size + 16, '\x7f');
        bool withinSize = true;
        for (;;) {
            const uint32_t n = inet::Read(get.Request(), buffer.data(), size);
            if (n == 0) break;
            withinSize = withinSize && n <= size && buffer[size] == '\x7f';
            body.append(buffer.data(), n);
            // The loop ends at a zero read or once the body has grown past kBody, so a read that
            // never ends cannot hang the test.
            if (body.size() > kBody) break;
        }
        EXPECT_TRUE(withinSize);
        ASSERT_EQ(body.size(), kBody);
        bool same = true;
        // The server's /big body holds i % 251 at byte i: byte 251 is 0 and byte 300 is 49.
        for (std::size_t i = 0; i < kBody; ++i) same = same && static_cast<unsigned char>(body[i]) == i % 251;
        EXPECT_TRUE(same);
        EXPECT_EQ(inet::Read(get.Request(), buffer.data(), size), 0u);  // the end stays the end
        // rfind at position 0 tests that the raw headers begin with the status line.
        EXPECT_EQ(inet::QueryRawHeaders(get.Request()).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
}

TEST_F(InetLayer, SetCookieFillsTheStoreForTheUrlsHostOnly)
{
    struct Case {
        const char* what;
        const char* dataFormat;  // %s: the path the cookie is for
        bool accepted;
    };
    const Case cases[] = {
        {"cookie for the host", "v1; path=%s", true},
        {"domain of the host named", "v2; domain=127.0.0.1; path=%s", true},
        {"domain of another site", "v3; domain=example.com; path=%s", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = Token("inj");
        const std::string scope = "/echo/" + name + "/";
        char data[200];
        std::snprintf(data, sizeof data, c.dataFormat, scope.c_str());
        // SetCookie's result says whether the store took the cookie; a GET of a path under scope
        // then echoes the request, and its Cookie lines show whether the store sends it.
        EXPECT_EQ(inet::SetCookie("http://127.0.0.1", name.c_str(), data), c.accepted);
        bool sent = false;
        // Only a pair that begins with the fresh name and "=" counts, so cookies of other cases do
        // not.
        for (const std::string& pair : CookiePairs(Fetch(scope + "x"))) sent = sent || pair.rfind(name + "=", 0) == 0;
        EXPECT_EQ(sent, c.accepted);
    }
}

}  // namespace
}  // namespace zv
