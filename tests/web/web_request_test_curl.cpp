// SPDX-License-Identifier: MIT
// 网页_访问 over libcurl: what the linux HTTP layer adds to WinInet's behaviour.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "loopback_server.h"
#include "web/web_request.h"

namespace zv {
namespace {

using test::Fetch;
using test::HeadLines;
using test::Local;
using test::LoopbackTest;
using test::QuietHost;
using test::Services;
using test::Token;

class WebRequestCurl : public LoopbackTest {};

// A redirect is followed to the host and port of its Location; a user name and password there
// do not go with the request (the layer never sends credentials of its own).
TEST_F(WebRequestCurl, RedirectGoesWithoutTheUserNameOfTheLocation)
{
    const std::string port = std::to_string(Services().httpPort);
    for (const std::string userInfo : {"user@", "user:secret@", ":secret@"}) {
        SCOPED_TRACE(userInfo);
        const std::string token = Token("cred");
        std::string location = "http://" + userInfo + "127.0.0.1:" + port + "/echo/" + token;
        std::string encoded;
        for (unsigned char c : location) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
        const std::string got = Fetch("/redirect-to?" + encoded);
        EXPECT_EQ(got.rfind("GET /echo/" + token + " HTTP/1.1\r\n", 0), 0u) << got;
        for (const std::string& line : HeadLines(got)) {
            EXPECT_NE(line.rfind("Authorization:", 0), 0u) << got;
        }
    }
}

// Every request goes over a connection of its own, also right after another to the same server:
// nothing of one request, a kept connection least of all, is met by the next.
TEST_F(WebRequestCurl, EachRequestHasAConnectionOfItsOwn)
{
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch("/conn-requests"), "1") << "request " << i;
}

// The byte i % 251 at i, as /big/<n> sends it.
bool IsBigBody(const ByteSet& body, std::size_t size)
{
    if (static_cast<std::size_t>(body.Count()) != size) return false;
    const std::string_view v = body.View();
    for (std::size_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(v[i]) != i % 251) return false;
    }
    return true;
}

// A request made while another one waits between two of its reads (a window message that starts
// a conversion): both get their whole answers, however far the outer one has come when the inner
// one starts, and the outer one reads on afterwards.
TEST_F(WebRequestCurl, RequestFromBetweenTheReadsOfAnotherGetsItsWholeAnswer)
{
    class NestingHost final : public WebRequestHost {
    public:
        explicit NestingHost(int at) : at_(at) {}
        void BetweenReads() override
        {
            if (++calls_ != at_) return;
            Text address(Local("/big/70000"));
            innerOk = IsBigBody(网页_访问(QuietHost(), address), 70000);
        }
        void ShowNotice(const Text&) override {}
        bool innerOk = false;

    private:
        int at_;
        int calls_ = 0;
    };
    for (const int at : {1, 2, 100, 2000}) {
        SCOPED_TRACE(at);
        NestingHost host(at);
        Text address(Local("/big/3000000"));
        EXPECT_TRUE(IsBigBody(网页_访问(host, address), 3000000));
        EXPECT_TRUE(host.innerOk);
    }
}

}  // namespace
}  // namespace zv
