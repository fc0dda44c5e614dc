// SPDX-License-Identifier: MIT
// 网页_访问 against real loopback services: what goes on the wire, what comes back, and answers
// that misbehave.
//
// Where the two builds put different bytes on the wire, each the HTTP client's own doing, the
// tests below compare less than every byte; these are all such places:
//  1. Cookies from the client's store: WinInet sends them in one Cookie line after every other
//     line, in place of a Cookie line of the caller; curl sends them in a line of their own after
//     Host and keeps the caller's line. Tests look for cookie pairs in all Cookie lines (and keep
//     the store empty for the paths whose requests they compare byte for byte).
//  2. After a redirect WinInet sends Host as the last line; curl keeps it first.
//  3. Bytes of 0x80 and above in the object name: WinInet under Wine turns each into "?"; curl
//     sends them as they are. No test sends such an address.
//  4. A header line with an empty value: WinInet sends "Name: ", curl "Name:". No test sends one.
//  5. A cookie without a name (a Set-Cookie line without "="): WinInet keeps it, its whole data
//     as the value; curl's store cannot hold one, and the linux layer refuses it. No test sets one.
//  6. A user name or password in the Location of a redirect: the linux layer drops them
//     (web_request_test_curl.cpp); what WinInet does with them is not checked here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "text/text_print.h"
#include "web/web_request.h"

namespace zv {
namespace {

using test::CookiePairs;
using test::Fetch;
using test::HeadLines;
using test::Local;
using test::LoopbackTest;
using test::QuietHost;
using test::RecordingHost;
using test::Services;
using test::Str;
using test::Token;

constexpr const char* kAcceptLine =
    "Accept: image/gif, image/bmp, image/x-xbitmap, image/jpeg, image/pjpeg, "
    "application/x-shockwave-flash, application/vnd.ms-excel, application/vnd.ms-powerpoint, "
    "application/msword, */*";
constexpr const char* kUserAgentLine = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr const char* kNoticeGbk =
    "\xA1\xBE\xCD\xF8\xD2\xB3\x5F\xB7\xC3\xCE\xCA\xA1\xBF\xC3\xFC\xC1\xEE\xB5\xC4\xB5\xDA\xB6\xFE\xB8\xF6"
    "\xA1\xBE\xB7\xC3\xCE\xCA\xB7\xBD\xCA\xBD\xA1\xBF\xB2\xCE\xCA\xFD\xD3\xD0\xCE\xF3\x2C\xC7\xEB\xB7\xB5"
    "\xBB\xD8\xD0\xDE\xB8\xC4";

// Replaces {host} (127.0.0.1:port), {path} and {addr} (the completed address).
std::string Fill(std::string s, const std::string& path)
{
    const std::string host = Local("");
    const std::pair<std::string, std::string> keys[] = {
        {"{addr}", "http://" + host + path}, {"{host}", host}, {"{path}", path}};
    for (const auto& [key, value] : keys) {
        for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) {
            s.replace(at, key.size(), value);
        }
    }
    return s;
}

std::string Wire(const std::vector<std::string>& lines, const std::string& body)
{
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out + "\r\n" + body;
}

// Every byte as %XX, for a query value.
std::string PercentEncoded(std::string_view bytes)
{
    std::string out;
    for (unsigned char ch : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", ch);
        out += hex;
    }
    return out;
}

bool HasLine(const std::string& request, std::string_view line)
{
    const auto lines = HeadLines(request);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---------------------------------------------------------------------------------------------

struct WireCase {
    const char* name;
    const char* address;  // {host} and {path} filled in
    std::optional<int32_t> method;
    const char* headersIn;  // null: no headers argument
    const char* postData;
    const char* cookies;
    std::vector<std::string> expected;  // the lines on the wire, request line first
    const char* body;  // the body on the wire
    const char* headersOut;  // the block handed back (when headersIn is given)
};

// Big enough for curl to ask for "100-continue" unless told not to: the body goes at once.
const std::string kLargePost(1536 * 1024, 'z');

const char* const kDefaults = "{accept}\r\nReferer: {addr}\r\nAccept-Language: zh-cn\r\n";

const WireCase kWireCases[] = {
    {"bare GET, spaces around, nothing optional",
     "  {host}{path} ",
     std::nullopt,
     nullptr,
     "",
     "",
     {"GET {path} HTTP/1.1", "Host: {host}", kUserAgentLine, kAcceptLine, "Referer: {addr}", "Accept-Language: zh-cn"},
     "",
     nullptr},
    {"GET by 0 with an empty header block",
     "http://{host}{path}",
     0,
     "",
     "",
     "",
     {"GET {path} HTTP/1.1", "Host: {host}", kUserAgentLine, kAcceptLine, "Referer: {addr}", "Accept-Language: zh-cn"},
     "",
     kDefaults},
    {"caller's accept-language in lower case",
     "{host}{path}",
     std::nullopt,
     "accept-language: en\r\n",
     "",
     "",
     {"GET {path} HTTP/1.1", "Host: {host}", kUserAgentLine, "accept-language: en", kAcceptLine, "Referer: {addr}"},
     "",
     "accept-language: en\r\n{accept}\r\nReferer: {addr}\r\n"},
    {"X-Accept suppresses the Accept line",
     "{host}{path}",
     std::nullopt,
     "X-Accept: 1\r\n",
     "",
     "",
     {"GET {path} HTTP/1.1", "Host: {host}", kUserAgentLine, "X-Accept: 1", "Referer: {addr}",
      "Accept-Language: zh-cn"},
     "",
     "X-Accept: 1\r\nReferer: {addr}\r\nAccept-Language: zh-cn\r\n"},
    {"caller's Referer",
     "{host}{path}",
     std::nullopt,
     "REFERER: http://elsewhere.example/\r\n",
     "",
     "",
     {"GET {path} HTTP/1.1", "Host: {host}", kUserAgentLine, "REFERER: http://elsewhere.example/", kAcceptLine,
      "Accept-Language: zh-cn"},
     "",
     "REFERER: http://elsewhere.example/\r\n{accept}\r\nAccept-Language: zh-cn\r\n"},
    // A later line of a name replaces the earlier one and goes where the later one stands.
    {"a name given twice",
     "{host}{path}",
     std::nullopt,
     "X-Dup: 1\r\nX-Other: 2\r\nx-dup: 3\r\n",
     "",
     "",
     {"GET {path} HTTP/1.1", "Host: {host}", kUserAgentLine, "X-Other: 2", "x-dup: 3", kAcceptLine, "Referer: {addr}",
      "Accept-Language: zh-cn"},
     "",
     "X-Dup: 1\r\nX-Other: 2\r\nx-dup: 3\r\n{accept}\r\nReferer: {addr}\r\nAccept-Language: zh-cn\r\n"},
    {"POST with data",
     "{host}{path}",
     1,
     "",
     "a=1&b=2",
     "",
     {"POST {path} HTTP/1.1", "Host: {host}", kUserAgentLine, kAcceptLine, "Referer: {addr}", "Accept-Language: zh-cn",
      "Content-Type: application/x-www-form-urlencoded", "Content-Length: 7"},
     "a=1&b=2",
     "{accept}\r\nReferer: {addr}\r\nAccept-Language: zh-cn\r\n"
     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n"},
    // The block has no Content-Length: the client adds its own, right after Host.
    {"POST without data",
     "{host}{path}",
     1,
     "",
     "",
     "",
     {"POST {path} HTTP/1.1", "Host: {host}", "Content-Length: 0", kUserAgentLine, kAcceptLine, "Referer: {addr}",
      "Accept-Language: zh-cn"},
     "",
     kDefaults},
    {"GET with cookies",
     "{host}{path}",
     std::nullopt,
     "",
     "",
     "a=1",
     {"GET {path} HTTP/1.1", "Host: {host}", kUserAgentLine, kAcceptLine, "Referer: {addr}", "Accept-Language: zh-cn",
      "Cookie: a=1"},
     "",
     "{accept}\r\nReferer: {addr}\r\nAccept-Language: zh-cn\r\nCookie: a=1\r\n\r\n"},
    {"POST with data and cookies",
     "{host}{path}",
     1,
     "X-First: 1\r\n",
     "x=1",
     "c=3; d=4",
     {"POST {path} HTTP/1.1", "Host: {host}", kUserAgentLine, "X-First: 1", kAcceptLine, "Referer: {addr}",
      "Accept-Language: zh-cn", "Content-Type: application/x-www-form-urlencoded", "Content-Length: 3",
      "Cookie: c=3; d=4"},
     "x=1",
     "X-First: 1\r\n{accept}\r\nReferer: {addr}\r\nAccept-Language: zh-cn\r\n"
     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\nCookie: c=3; d=4\r\n\r\n"},
    {"POST of 1.5 MB",
     "{host}{path}",
     1,
     nullptr,
     kLargePost.c_str(),
     "",
     {"POST {path} HTTP/1.1", "Host: {host}", kUserAgentLine, kAcceptLine, "Referer: {addr}", "Accept-Language: zh-cn",
      "Content-Type: application/x-www-form-urlencoded", "Content-Length: 1572864"},
     kLargePost.c_str(),
     nullptr},
    // The client escapes the spaces of the object name; the Referer carries the address as it is.
    {"query with a space and capitals",
     "http://{host}{path}/CaSe?q=1 2",
     std::nullopt,
     nullptr,
     "",
     "",
     {"GET {path}/CaSe?q=1%202 HTTP/1.1", "Host: {host}", kUserAgentLine, kAcceptLine, "Referer: {addr}/CaSe?q=1 2",
      "Accept-Language: zh-cn"},
     "",
     nullptr},
};

class WebRequestWire : public LoopbackTest {};

TEST_F(WebRequestWire, RequestBytesAndInOutParameters)
{
    for (const WireCase& c : kWireCases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/echo/" + Token("w");
        Text address(Fill(c.address, path));
        Text headers(c.headersIn ? c.headersIn : "");
        const ByteSet result =
            网页_访问(QuietHost(), address, c.method, Text(), c.headersIn ? &headers : nullptr, c.postData, c.cookies);

        std::vector<std::string> lines;
        for (const std::string& l : c.expected) lines.push_back(Fill(l, path));
        EXPECT_EQ(Str(result), Wire(lines, c.body));

        std::string completed = Fill(c.address, path);
        completed.erase(0, completed.find_first_not_of(' '));
        completed.erase(completed.find_last_not_of(' ') + 1);
        if (completed.rfind("http://", 0) != 0) completed = "http://" + completed;
        EXPECT_EQ(address, Text(completed));
        if (c.headersIn) {
            std::string out = Fill(c.headersOut, path);
            const std::string accept = "{accept}";
            if (const auto at = out.find(accept); at != std::string::npos) out.replace(at, accept.size(), kAcceptLine);
            EXPECT_EQ(headers, Text(out));
        }
    }
}

// ---------------------------------------------------------------------------------------------

struct MethodCase {
    std::optional<int32_t> method;
    const char* verb;  // null: refused with the notice
};

const MethodCase kMethodCases[] = {
    {std::nullopt, "GET"}, {0, "GET"}, {1, "POST"}, {2, nullptr}, {-1, nullptr}, {256, nullptr},
};

class WebRequestMethod : public LoopbackTest {};

TEST_F(WebRequestMethod, ZeroAndOneAreGetAndPostEveryOtherValueIsRefused)
{
    for (const MethodCase& c : kMethodCases) {
        SCOPED_TRACE(c.method ? std::to_string(*c.method) : std::string("absent"));
        const std::string token = Token("m");
        const std::string local = Local("/echo/" + token);
        Text address(" " + local + "  ");
        Text headers("X-Keep: 1\r\n");
        Text responseHeaders("untouched");
        RecordingHost host;
        const ByteSet result =
            网页_访问(host, address, c.method, Text(), &headers, Text(), Text(), 0, &responseHeaders);
        if (c.verb) {
            EXPECT_EQ(Str(result).rfind(std::string(c.verb) + " /echo/" + token + " HTTP/1.1\r\n", 0), 0u)
                << Str(result);
            EXPECT_TRUE(host.notices.empty());
            EXPECT_EQ(address, Text("http://" + local));
        } else {
            EXPECT_TRUE(result.Empty());
            // The notice goes to the caller's host, once, before anything is read.
            ASSERT_EQ(host.notices.size(), 1u);
            EXPECT_EQ(host.notices[0], Text(kNoticeGbk));
            EXPECT_EQ(host.betweenReads, 0);
            EXPECT_EQ(address, Text(local));  // trimmed, not completed
            EXPECT_EQ(headers, Text("X-Keep: 1\r\n"));
            EXPECT_EQ(responseHeaders, Text("untouched"));
            EXPECT_EQ(Fetch("/seen/" + token), "0") << "a refused request reached the server";
        }
    }
}

// ---------------------------------------------------------------------------------------------

enum class Route { Direct, OurServerAsProxy, Tinyproxy };

struct ProxyCase {
    const char* name;
    std::string (*proxy)();
    Route route;
};

const ProxyCase kProxyCases[] = {
    {"spaces only: direct", [] { return std::string("   "); }, Route::Direct},
    // "http= 127.0.0.1:port" names no http proxy (the entry ends at the space).
    {"leading space: the list names no http proxy", [] { return " 127.0.0.1:" + std::to_string(Services().httpPort); },
     Route::Direct},
    {"the test server as proxy", [] { return "127.0.0.1:" + std::to_string(Services().httpPort); },
     Route::OurServerAsProxy},
    {"tinyproxy", [] { return "127.0.0.1:" + std::to_string(Services().proxyPort); }, Route::Tinyproxy},
};

class WebRequestProxy : public LoopbackTest {};

TEST_F(WebRequestProxy, ProxyListDecidesTheRoute)
{
    for (const ProxyCase& c : kProxyCases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/echo/" + Token("p");
        Text address(Local(path));
        const std::string got = Str(网页_访问(QuietHost(), address, std::nullopt, Text(c.proxy()), nullptr));
        const std::vector<std::string> defaults = {kUserAgentLine, kAcceptLine, Fill("Referer: {addr}", path),
                                                   "Accept-Language: zh-cn"};
        switch (c.route) {
        case Route::Direct:
        case Route::OurServerAsProxy: {
            std::vector<std::string> lines = {
                Fill(c.route == Route::Direct ? "GET {path} HTTP/1.1" : "GET http://{host}{path} HTTP/1.1", path),
                Fill("Host: {host}", path)};
            lines.insert(lines.end(), defaults.begin(), defaults.end());
            EXPECT_EQ(got, Wire(lines, ""));
            break;
        }
        case Route::Tinyproxy: {
            // The proxy adds lines of its own; ours arrive, in their order.
            EXPECT_TRUE(HasLine(got, "X-Zv-Proxy: tinyproxy")) << got;
            EXPECT_EQ(got.rfind(Fill("GET {path} HTTP/1.1\r\n", path), 0), 0u) << got;
            const auto lines = HeadLines(got);
            auto at = lines.begin();
            for (const std::string& want : defaults) {
                at = std::find(at, lines.end(), want);
                EXPECT_NE(at, lines.end()) << "missing or out of order: " << want << "\n" << got;
            }
            break;
        }
        }
    }
}

// ---------------------------------------------------------------------------------------------

class WebRequestCookies : public LoopbackTest {};

// Answers set cookies (the header name in any case); the next request to the path sends them.
TEST_F(WebRequestCookies, CookiesOfAnAnswerGoWithTheNextRequest)
{
    const char* const lines[] = {"Set-Cookie: %s=v1; path=%s", "set-cookie: %s=v2; path=%s",
                                 "SET-COOKIE: %s=v3; path=%s"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        const std::string name = Token("ck");
        const std::string scope = "/echo/" + name + "/";
        char header[256];
        std::snprintf(header, sizeof header, line, name.c_str(), scope.c_str());
        Text setter(Local("/headers?h=" + PercentEncoded(header)));
        Text responseHeaders;
        EXPECT_EQ(
            Str(网页_访问(QuietHost(), setter, std::nullopt, Text(), nullptr, Text(), Text(), 0, &responseHeaders)),
            "ok");
        EXPECT_NE(Str(responseHeaders).find(std::string(header) + "\r\n"), std::string::npos) << Str(responseHeaders);

        const std::string value =
            std::string(header).substr(std::string(header).find('=') - name.size(), name.size() + 3);
        const auto pairs = CookiePairs(Fetch(scope + "x"));
        EXPECT_NE(std::find(pairs.begin(), pairs.end(), value), pairs.end()) << value;
    }
}

// Cookies stored by the routine itself go to "http://" + host with path "/", whatever the path
// of the answer: so they come back on every path of that host (the client's own handling would
// scope a cookie without path to the answer's directory). Only a line that begins with
// "Set-Cookie:" is a cookie. These use the host name localhost, so that their path-wide cookies
// stay away from 127.0.0.1.
TEST_F(WebRequestCookies, OnlySetCookieLinesAreStoredForTheWholeHost)
{
    struct Case {
        const char* line;  // %s: a fresh cookie name
        bool stored;
    };
    const Case cases[] = {
        {"Set-Cookie: %s=1", true},
        {"Set-Cookie:%s=2", true},
        {"X-Set-Cookie: %s=3", false},
        {"X-Note: Set-Cookie: %s=4", false},
    };
    const std::string localhost = "localhost:" + std::to_string(Services().httpPort);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string name = Token("own");
        char header[256];
        std::snprintf(header, sizeof header, c.line, name.c_str());
        Text setter(localhost + "/headers/" + name + "/deep?h=" + PercentEncoded(header));
        EXPECT_EQ(Str(网页_访问(QuietHost(), setter)), "ok");
        Text reader(localhost + "/echo/elsewhere");
        const std::string request = Str(网页_访问(QuietHost(), reader));
        ASSERT_FALSE(request.empty()) << "localhost does not reach the test server";
        bool seen = false;
        for (const std::string& pair : CookiePairs(request)) seen = seen || pair.find(name) != std::string::npos;
        EXPECT_EQ(seen, c.stored) << request;
    }
}

// ---------------------------------------------------------------------------------------------

struct AnswerTypeCase {
    const char* bodyHex;
    int32_t answerType;
    const char* expectedHex;
};

const AnswerTypeCase kAnswerTypeCases[] = {
    {"e4b8ade69687", 1, "d6d0cec4"},  // UTF-8 中文 -> GBK
    {"e4b8ade69687", 0, "e4b8ade69687"},  // as received
    {"a4a4a4e5", 2, "d6d0cec4"},  // Big5 中文 -> GBK
    {"410042", 0, "410042"},  // zero byte kept
    {"410042", 1, "41"},  // cut before the zero byte
    {"410042", 2, "41"},
    {"410042", 7, "410042"},  // any other type: as received
    {"00e4b8ad", 1, ""},
};

std::string Hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class WebRequestAnswer : public LoopbackTest {};

TEST_F(WebRequestAnswer, AnswerTypeConvertsTheBody)
{
    for (const AnswerTypeCase& c : kAnswerTypeCases) {
        SCOPED_TRACE(std::string(c.bodyHex) + " type " + std::to_string(c.answerType));
        Text address(Local(std::string("/bytes/") + c.bodyHex));
        EXPECT_EQ(
            Hex(网页_访问(QuietHost(), address, std::nullopt, Text(), nullptr, Text(), Text(), c.answerType).View()),
            c.expectedHex);
    }
}

TEST_F(WebRequestAnswer, ResponseHeadersAreTheRawHeadersWhole)
{
    Text address(Local("/bytes/6869"));
    Text responseHeaders("before");
    EXPECT_EQ(Str(网页_访问(QuietHost(), address, std::nullopt, Text(), nullptr, Text(), Text(), 0, &responseHeaders)),
              "hi");
    EXPECT_EQ(responseHeaders, Text("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"));

    // Far beyond 2048 bytes: handed back whole, and the cookie of the last line is stored.
    for (int size : {3000, 20000}) {
        SCOPED_TRACE(size);
        Text longAddress(Local("/long-headers/" + std::to_string(size)));
        Text longHeaders;
        EXPECT_EQ(
            Str(网页_访问(QuietHost(), longAddress, std::nullopt, Text(), nullptr, Text(), Text(), 0, &longHeaders)),
            "long");
        const std::string h = Str(longHeaders);
        EXPECT_GT(h.size(), static_cast<std::size_t>(size));
        EXPECT_EQ(h.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        const std::string tail = "Set-Cookie: zvlong=tail; path=/echo/zvlong\r\n\r\n";
        ASSERT_GE(h.size(), tail.size());
        EXPECT_EQ(h.substr(h.size() - tail.size()), tail);
        EXPECT_EQ(h.find("  "), std::string::npos);
        const auto pairs = CookiePairs(Fetch("/echo/zvlong/x"));
        EXPECT_NE(std::find(pairs.begin(), pairs.end(), "zvlong=tail"), pairs.end());
    }
}

TEST_F(WebRequestAnswer, NoAnswerGivesEmptyBodyAndEmptyHeaders)
{
    // Port 1 on loopback: nobody listens there. The block is made and sent off before the failure
    // shows. Without a host there is no connection: the block stays as the caller gave it.
    struct Case {
        const char* address;
        const char* completed;
        bool blockMade;
        const char* responseHeadersAfter;
    };
    const Case cases[] = {
        {"127.0.0.1:1/x", "http://127.0.0.1:1/x", true, ""},
        {" http:///x", "http:///x", false, "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Text address(c.address);
        Text responseHeaders("before");
        Text headers("X-Mine: 1\r\n");
        EXPECT_TRUE(网页_访问(QuietHost(), address, std::nullopt, Text(), &headers, Text(), Text(), 0, &responseHeaders)
                        .Empty());
        EXPECT_EQ(responseHeaders, Text(c.responseHeadersAfter));
        EXPECT_EQ(address, Text(c.completed));
        EXPECT_EQ(headers != Text("X-Mine: 1\r\n"), c.blockMade) << Str(headers);
    }
}

// ---------------------------------------------------------------------------------------------

std::string Pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

struct HostileCase {
    const char* path;
    std::string (*expected)();
};

const HostileCase kHostileCases[] = {
    {"/close-mid-body/3000", [] { return std::string(3000, 'x'); }},
    {"/drip/40", [] { return std::string("0123456789012345678901234567890123456789"); }},
    {"/chunked/5000", [] { return Pattern(5000); }},
    {"/big/8388608", [] { return Pattern(8388608); }},
    {"/status/404", [] { return std::string("status 404"); }},  // the status is not examined
    {"/big/0", [] { return std::string(); }},
};

class WebRequestHostile : public LoopbackTest {};

TEST_F(WebRequestHostile, EveryAnswerGivesItsDefinedBody)
{
    for (const HostileCase& c : kHostileCases) {
        SCOPED_TRACE(c.path);
        const std::string got = Fetch(c.path);
        const std::string want = c.expected();
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

// The caller's host runs before every read: once before each block of at most 1024 bytes and once
// before the read that finds the end, also when the answer comes in slowly.
TEST_F(WebRequestHostile, TheHostRunsBeforeEveryRead)
{
    struct Case {
        const char* path;
        int bodyBytes;
    };
    const Case cases[] = {{"/big/0", 0}, {"/big/1024", 1024}, {"/big/5000", 5000}, {"/drip/40", 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingHost host;
        Text address(Local(c.path));
        EXPECT_EQ(网页_访问(host, address).Count(), c.bodyBytes);
        EXPECT_GE(host.betweenReads, (c.bodyBytes + 1023) / 1024 + 1);
        EXPECT_TRUE(host.notices.empty());
    }
}

// The one slow test: a server that takes the request and never answers. The request ends after
// the client's receive time-out (30 s) with the empty result.
TEST_F(WebRequestHostile, SilentServerEndsWithTheEmptyResult)
{
    Text address(Local("/silent"));
    Text responseHeaders("before");
    EXPECT_TRUE(
        网页_访问(QuietHost(), address, std::nullopt, Text(), nullptr, Text(), Text(), 0, &responseHeaders).Empty());
    EXPECT_EQ(responseHeaders, Text());
}

TEST_F(WebRequestHostile, RedirectsAreFollowedAPostTurningIntoAGet)
{
    const std::string get = Fetch("/redirect/3");
    EXPECT_EQ(get.rfind("GET /redirect/0 HTTP/1.1\r\n", 0), 0u) << get;

    Text address(Local("/redirect/2"));
    Text headers("X-Keep: 1\r\n");
    Text responseHeaders;
    const std::string post =
        Str(网页_访问(QuietHost(), address, 1, Text(), &headers, Text("a=1"), Text(), 0, &responseHeaders));
    EXPECT_EQ(post.rfind("GET /redirect/0 HTTP/1.1\r\n", 0), 0u) << post;
    EXPECT_TRUE(HasLine(post, "X-Keep: 1")) << post;
    for (const std::string& line : HeadLines(post)) {
        EXPECT_NE(line.rfind("Content-", 0), 0u) << post;
    }
    EXPECT_EQ(post.substr(post.size() - 4), "\r\n\r\n");  // no body
    EXPECT_EQ(Str(responseHeaders).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// A redirect to a scheme other than http and https is not followed: the redirect's own answer,
// its headers and its body, is the answer, as WinInet gives it.
TEST_F(WebRequestHostile, RedirectToAnotherSchemeGivesTheRedirectItself)
{
    for (const std::string location :
         {"file:///etc/passwd", "ftp://127.0.0.1/x", "FTP://127.0.0.1/x", "mailto:a@example.org", "gopher://h/x"}) {
        SCOPED_TRACE(location);
        Text address(Local("/redirect-to?" + PercentEncoded(location)));
        Text responseHeaders;
        const ByteSet body =
            网页_访问(QuietHost(), address, std::nullopt, Text(), nullptr, Text(), Text(), 0, &responseHeaders);
        EXPECT_EQ(Str(body), "moved to " + location);
        const std::vector<std::string> lines = HeadLines(Str(responseHeaders));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "HTTP/1.1 302 Found");
        EXPECT_TRUE(HasLine(Str(responseHeaders), "Location: " + location)) << Str(responseHeaders);
    }
}

// ---------------------------------------------------------------------------------------------

class WebRequestSafety : public LoopbackTest {};

TEST_F(WebRequestSafety, LineBreakInTheAddressIsRefused)
{
    const char* const tails[] = {"\r\nX-Injected: 1", "\nX-Injected: 1", "\rX", " HTTP/1.1\r\nHost: evil\r\n\r\n"};
    for (const char* tail : tails) {
        SCOPED_TRACE(testing::PrintToString(Text(tail)));
        const std::string token = Token("crlf");
        Text address(Local("/echo/" + token + tail));
        Text headers;
        EXPECT_TRUE(网页_访问(QuietHost(), address, std::nullopt, Text(), &headers).Empty());
        EXPECT_EQ(Fetch("/seen/" + token), "0") << "the request was sent";
    }
}

// The request goes to exactly the host and port that the address parts give. A host part that
// is no host name (it holds a user name, a fragment or query mark, a space, bytes of 0x80 and
// above...) is not read again as a URL in which another host, port or user name would stand:
// there is no connection, directly or through a proxy, and the request fails as one without a
// connection handle does.
TEST_F(WebRequestSafety, HostThatIsNoHostNameGetsNoConnection)
{
    const std::string port = std::to_string(Services().httpPort);
    const std::string hosts[] = {
        "user@127.0.0.1",        "127.0.0.1#@127.0.0.2", "127.0.0.2#@127.0.0.1",     "127.0.0.1?@127.0.0.1",
        "127.0.0.1\\@127.0.0.1", "127.0.0.1 ",           "\xD6\xD0\xCE\xC4.invalid",
    };
    const std::string proxies[] = {"", "127.0.0.1:" + port};
    for (const std::string& host : hosts) {
        for (const std::string& proxy : proxies) {
            SCOPED_TRACE(testing::PrintToString(Text(host)) + (proxy.empty() ? " direct" : " through a proxy"));
            const std::string token = Token("host");
            Text address("http://" + host + ":" + port + "/echo/" + token);
            Text headers("X-Mine: 1\r\n");
            Text responseHeaders("before");
            EXPECT_EQ(Str(网页_访问(QuietHost(), address, std::nullopt, Text(proxy), &headers, Text(), Text(), 0,
                                    &responseHeaders)),
                      "");
            EXPECT_EQ(responseHeaders, Text("before"));
            EXPECT_EQ(headers, Text("X-Mine: 1\r\n"));
            EXPECT_EQ(Fetch("/seen/" + token), "0") << "a request went out";
        }
    }
}

// https: TLS to the port the address names, the certificate checked. The test server's TLS port
// has a certificate that nobody trusts, so no request gets through, plain or not.
TEST_F(WebRequestSafety, HttpsGoesOverTlsAndChecksTheCertificate)
{
    const int hellosBefore = std::atoi(Fetch("/tls-hellos").c_str());
    const std::string token = Token("tls");
    Text address("https://127.0.0.1:" + std::to_string(Services().tlsPort) + "/echo/" + token);
    Text responseHeaders("before");
    EXPECT_TRUE(
        网页_访问(QuietHost(), address, std::nullopt, Text(), nullptr, Text(), Text(), 0, &responseHeaders).Empty());
    EXPECT_EQ(responseHeaders, Text());
    EXPECT_GT(std::atoi(Fetch("/tls-hellos").c_str()), hellosBefore) << "no TLS handshake was begun";
    EXPECT_EQ(Fetch("/tls-seen/" + token), "0") << "a request got through an untrusted certificate";
    EXPECT_EQ(Fetch("/tls-seen/plain:"), "0") << "a request went out as plain HTTP";
}

}  // namespace
}  // namespace zv
