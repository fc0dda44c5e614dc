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
using test::LoopbackTest;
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

}  // namespace
}  // namespace zv
