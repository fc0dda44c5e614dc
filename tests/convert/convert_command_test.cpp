// SPDX-License-Identifier: MIT
#include "convert/convert_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zv {
namespace {

// No window around the requests: nothing runs between reads, and a GET shows no notice.
class NoWindow final : public WebRequestHost {
public:
    void BetweenReads() override {}
    // Any notice fails the test. A passing FetchText test therefore also shows that the request
    // raised none.
    void ShowNotice(const Text& message) override { ADD_FAILURE() << "unexpected notice: " << message.Str(); }
};
// One host object serves every FetchText test below. It has no fields, so the tests cannot affect
// one another through it.
NoWindow host;

// These are the markers around the short link in the service's answer: for ({"url":"A"}) the text
// between them is A.
const Text kLeft("({\"url\":\"");
const Text kRight("\"})");

TEST(TextBetween, CutsTheShortLinkOutOfAnswers)
{
    struct Case {
        std::string answer;
        std::string link;
    } const cases[] = {
        {R"(({"url":"http://t.cn/abc"}))", "http://t.cn/abc"},
        {R"(callback ({"url":"http://t.cn/abc"}) trailing)", "http://t.cn/abc"},
        {R"(({"url":"A"}) ({"url":"B"}))", "A"},
        {R"(({"url":"A ({"url":"B"}))", R"(A ({"url":"B)"},
        {R"(({"url":"http:\/\/t.cn\/x"}))", R"(http:\/\/t.cn\/x)"},
        {R"(({"url":""}))", ""},
        {R"(({"url":"no right marker)", ""},
        {"", ""},
        // No left marker: no short link, whatever follows.
        {R"(0123456789"}))", ""},
        {R"(<html>error 502</html>)", ""},
        // Markers are found at character starts only: \xB0 takes the "(" as its trail byte.
        {"\xB0({\"url\":\"x\"})", ""},
        {"\xB0\xA1({\"url\":\"\xC4\xE3\"})", "\xC4\xE3"},
    };
    // Every answer is cut with the same two markers. The trace names the answer, so a failing row
    // can be found among the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(TextBetween(Text(c.answer), kLeft, kRight).Str(), c.link);
    }
}

TEST(TextBetween, GeneralMarkers)
{
    EXPECT_EQ(TextBetween("a[b]c[d]", "[", "]").Str(), "b");
    // The right marker is looked for only after the left one. Here both are "[", and "a[b]c" holds
    // one "[", so no right marker follows and the result is empty.
    EXPECT_EQ(TextBetween("a[b]c", "[", "[").Str(), "");
    // The only "]" comes before the "[", so no right marker follows the left one, and the cut is
    // empty.
    EXPECT_EQ(TextBetween("]a[b", "[", "]").Str(), "");
    EXPECT_EQ(TextBetween("AbCxyz", "c", "z").Str(), "");  // case counts
}

// The loopback test server that the test command starts (tests/web/server/http_server.py).
std::string ServerAddress(const std::string& path)
{
    // When the variable is missing or empty, the test is marked failed but still goes on with port
    // 1. The request then fails like the one in FailedRequestGivesEmptyText.
    const char* port = std::getenv("ZV_HTTP_PORT");
    if (!port || !*port) {
        ADD_FAILURE() << "ZV_HTTP_PORT is not set: run the tests through scripts/test.sh";
        return "http://127.0.0.1:1" + path;
    }
    return std::string("http://127.0.0.1:") + port + path;
}

// Each byte becomes two lowercase hex digits, so "ok" gives "6f6b", the form that the /bytes/
// paths below carry.
std::string Hex(const std::string& bytes)
{
    std::string hex;
    char two[3];
    for (unsigned char c : bytes) {
        // The buffer holds the two digits and snprintf's terminating zero. Reading the bytes as
        // unsigned char keeps a byte such as 0xC4 printing as "c4" rather than a sign-extended
        // value.
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

TEST(FetchText, AnswerBodyAsTextCutAtZeroByte)
{
    struct Case {
        std::string body;
        std::string text;
    } const cases[] = {
        {R"(({"url":"http://t.cn/x"}))", R"(({"url":"http://t.cn/x"}))"},
        {std::string("ab\0cd", 5), "ab"},
        {std::string(1, '\0') + "tail", ""},
        {"\xC4\xE3\xBA\xC3", "\xC4\xE3\xBA\xC3"},  // no code-page conversion
    };
    for (const auto& c : cases) {
        // The body is traced in hex because it can hold a zero byte or bytes above 0x7F that would
        // not print.
        SCOPED_TRACE(Hex(c.body));
        // The address carries the body as hex, so the server's answer has exactly these bytes,
        // zero bytes included.
        Text address(ServerAddress("/bytes/" + Hex(c.body)));
        EXPECT_EQ(FetchText(host, address).Str(), c.text);
    }
}

TEST(FetchText, ErrorPagesCountAsAnswers)
{
    Text address(ServerAddress("/status/404"));
    // A 404 answer still yields its body as text. The caller cannot tell it apart from a
    // successful answer.
    EXPECT_EQ(FetchText(host, address).Str(), "status 404");
}

TEST(FetchText, FailedRequestGivesEmptyText)
{
    // Nothing is expected to answer on loopback port 1. The failed request comes back as empty
    // text, not as an error.
    Text address("http://127.0.0.1:1/nothing-listens-here");
    EXPECT_TRUE(FetchText(host, address).Empty());
}

TEST(FetchText, HandsBackTheTrimmedAddress)
{
    const std::string plain = ServerAddress("/bytes/6f6b");
    // The address is passed by reference and padded with spaces on both sides. FetchText trims it,
    // asks the trimmed address, and leaves it trimmed in the caller's variable.
    Text address("  " + plain + "  ");
    EXPECT_EQ(FetchText(host, address).Str(), "ok");
    EXPECT_EQ(address.Str(), plain);
}

TEST(FetchText, ShortLinkFromServiceAnswer)
{
    // The short link is wrapped in a callback and its slashes are escaped. The cut keeps the
    // backslashes as they stand.
    Text address(ServerAddress("/bytes/" + Hex(R"(cb({"url":"http:\/\/t.cn\/R2d"}) )")));
    EXPECT_EQ(TextBetween(FetchText(host, address), kLeft, kRight).Str(), R"(http:\/\/t.cn\/R2d)");
}

}  // namespace
}  // namespace zv
