// SPDX-License-Identifier: MIT
#include "shortlink/link_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zv::shortlink {
namespace {

TEST(ParseShortenQuery, CutsTargetBetweenFirstUrlAndLastType)
{
    // One expected parse. hasType tells a present but empty type ("&type=" gives true and "") from
    // no type parameter at all (false and "").
    struct Case {
        std::string query;
        std::string target;
        bool hasType;
        // Parameters before "url=" and after the type are dropped. A "type=" that comes before
        // "url=" is not taken as the type.
        std::string type;
    } cases[] = {
        // As the desktop program sends it: the gateway address unescaped, with its own ?, & and =.
        {"url=http://mp3.zorvane.net/bd/123/456/&type=127.0.0.1:47180", "http://mp3.zorvane.net/bd/123/456/", true,
         "127.0.0.1:47180"},
        {"url=http://mp3.zorvane.net/st/0/a?b=1&c=2&url=3/&type=s.example",
         "http://mp3.zorvane.net/st/0/a?b=1&c=2&url=3/", true, "s.example"},
        {"url=http://x/?type=1&type=d", "http://x/?type=1", true, "d"},
        {"url=http://x/&type=a&type=b", "http://x/&type=a", true, "b"},
        {"url=http://x/", "http://x/", false, ""},
        {"url=&type=d", "", true, "d"},
        {"url=http://x/&type=", "http://x/", true, ""},
        {"url=", "", false, ""},
        {"a=1&url=http://x/&type=d", "http://x/", true, "d"},
        {"xurl=http://wrong/&url=http://x/", "http://x/", false, ""},
        {"type=d&url=http://x/", "http://x/", false, ""},
        // A cache breaker after the type is another parameter.
        {"url=http://x/&type=d&_=1712", "http://x/", true, "d"},
        // Fully percent-encoded, as a browser form sends it: decoded once.
        {"url=http%3A%2F%2Fx.com%2Fa%3Fb%3D1%26c%3D%2541&type=d", "http://x.com/a?b=1&c=%41", true, "d"},
        {"url=HTTPS%3a%2f%2fx.com%2F&type=d", "HTTPS://x.com/", true, "d"},
        // Otherwise escapes are part of the target.
        {"url=http://x/a%20b%3F&type=d", "http://x/a%20b%3F", true, "d"},
        {"url=http://x/&type=127.0.0.1%3A47180", "http://x/", true, "127.0.0.1:47180"},
        {"url=http://x/%zz%4", "http://x/%zz%4", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Any query with a url parameter gives a value, even one with an empty target ("url="
        // gives ""). Only a query without the parameter gives nullopt, as the next test checks.
        auto q = ParseShortenQuery(c.query);
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(q->target, c.target);
        EXPECT_EQ(q->hasType, c.hasType);
        EXPECT_EQ(q->type, c.type);
    }
}

TEST(ParseShortenQuery, NoUrlParameterGivesNothing)
{
    // The name must be exactly "url", lower case, followed by "=", and it must open the query or
    // follow "&". "urlx", "aurl", a bare "url" and "URL" all count as missing, as does the empty
    // query.
    for (const char* query : {"", "type=d", "urlx=http://x/", "aurl=http://x/", "url", "URL=http://x/"}) {
        SCOPED_TRACE(query);
        EXPECT_FALSE(ParseShortenQuery(query).has_value());
    }
}

TEST(CheckTarget, AcceptsHttpAndHttpsAddressesOnly)
{
    struct Case {
        std::string target;
        // None means the target is accepted. Any other value names the one problem reported.
        TargetProblem problem;
    } cases[] = {
        {"http://mp3.zorvane.net/bd/1/2/", TargetProblem::None},
        {"https://x.example", TargetProblem::None},
        {"HTTP://X.EXAMPLE/a?b=c&d=e#f", TargetProblem::None},
        {"http://host:8080/a@b?c@d#e@f", TargetProblem::None},  // "@" after the authority is no user name
        {"http://[::1]:80/", TargetProblem::None},
        {"http://x/\xe4\xb8\xad\xe6\x96\x87", TargetProblem::None},
        {"", TargetProblem::NotHttp},
        {"ftp://x/", TargetProblem::NotHttp},
        {"javascript:alert(1)", TargetProblem::NotHttp},
        {"data:text/html,<b>x</b>", TargetProblem::NotHttp},
        {"//evil.example/", TargetProblem::NotHttp},
        {"http:/x", TargetProblem::NotHttp},
        {"http:x", TargetProblem::NotHttp},
        {"http://", TargetProblem::NotHttp},
        {"http:///path", TargetProblem::NotHttp},
        // A user name or password, which a reader takes for the host ("bank.example" here).
        {"http://user:pw@host:8080/", TargetProblem::UserInfo},
        {"http://bank.example@evil.example/", TargetProblem::UserInfo},
        {"https://@evil.example/", TargetProblem::UserInfo},
        {"http://a@b@c/", TargetProblem::UserInfo},
        {"http://user@/", TargetProblem::UserInfo},
        {"HTTPS://x:y@z?q", TargetProblem::UserInfo},
        // A backslash ends the authority as "/" does (as browsers read it): the "@" is in the path.
        {"http://evil.example\\@good.example/", TargetProblem::None},
        {"http://:80/", TargetProblem::NotHttp},
        {"http://?q", TargetProblem::NotHttp},
        {"http:\\\\evil.example", TargetProblem::NotHttp},
        {"httpx://x/", TargetProblem::NotHttp},
        {" http://x/", TargetProblem::BadCharacter},
        {"http://x/a b", TargetProblem::BadCharacter},
        {"http://x/\r\nSet-Cookie: a=b", TargetProblem::BadCharacter},
        {"http://x/\n", TargetProblem::BadCharacter},
        {"http://x/\t", TargetProblem::BadCharacter},
        {std::string("http://x/\0", 10), TargetProblem::BadCharacter},
        {"http://x/\x7f", TargetProblem::BadCharacter},
        {"http://x/\x1b[0m", TargetProblem::BadCharacter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Each target is checked on its own. Nothing carries over between calls.
        EXPECT_EQ(CheckTarget(c.target), c.problem);
    }
}

TEST(CheckTarget, LengthLimitIs4096Bytes)
{
    std::string at = "http://x/" + std::string(kMaxTargetBytes - 9, 'a');
    ASSERT_EQ(at.size(), 4096u);
    EXPECT_EQ(CheckTarget(at), TargetProblem::None);
    EXPECT_EQ(CheckTarget(at + "a"), TargetProblem::TooLong);
    // Length is judged before anything else, so a huge bad target costs one look at its size.
    EXPECT_EQ(CheckTarget(std::string(100000, ' ')), TargetProblem::TooLong);
}

// Each byte from 0x80 up becomes %XX with upper-case hex digits. ASCII stays as it is, and
// existing escapes such as "%41" are neither decoded nor escaped again.
TEST(LocationFor, EncodesBytesAbove7fAndKeepsTheRest)
{
    EXPECT_EQ(LocationFor("http://x/a?b=c&d=%41#f"), "http://x/a?b=c&d=%41#f");
    EXPECT_EQ(LocationFor("http://x/\xe4\xb8\xad"), "http://x/%E4%B8%AD");
    EXPECT_EQ(LocationFor("http://x/\xff\x80"), "http://x/%FF%80");
}

// Codes are base 62, most significant digit first, with the digits 0-9, then A-Z, then a-z. So 10
// gives "A", 36 gives "a", 62 gives "10", and 3843 = 61*62+61 gives "zz". UINT64_MAX takes 11
// characters, the longest code.
TEST(Codes, Base62RoundTripAndOrder)
{
    struct Case {
        std::uint64_t number;
        const char* code;
    } cases[] = {
        {1, "1"},
        {9, "9"},
        {10, "A"},
        {35, "Z"},
        {36, "a"},
        {61, "z"},
        {62, "10"},
        {3843, "zz"},
        {3844, "100"},
        {1000000, "4C92"},
        {UINT64_MAX, "LygHa16AHYF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(EncodeCode(c.number), c.code);
        EXPECT_EQ(DecodeCode(c.code), c.number);
    }
}

// These rules make the decoding one-to-one. DecodeCode refuses the empty string, any leading '0',
// characters outside the 62 digits, any value above UINT64_MAX ("LygHa16AHYG" is one past the
// largest code, and "zzzzzzzzzzz" is far above it), any code longer than 11 characters and
// non-ASCII bytes.
TEST(Codes, DecodeRefusesWhatEncodeNeverMakes)
{
    for (const char* code :
         {"", "0", "01", "0z", "a-b", "a+", "a.b", "%41", "LygHa16AHYG", "zzzzzzzzzzz", "100000000000", "\xc3\xa9"}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(DecodeCode(code).has_value());
    }
}

TEST(JsonEscape, EscapesQuotesBackslashesAndControls)
{
    EXPECT_EQ(JsonEscape("http://127.0.0.1:47180/a1"), "http://127.0.0.1:47180/a1");
    EXPECT_EQ(JsonEscape("a\"b\\c"), "a\\\"b\\\\c");
    EXPECT_EQ(JsonEscape("\n\r\t\x01\x1f\x7f"), "\\n\\r\\t\\u0001\\u001f\\u007f");
    EXPECT_EQ(JsonEscape("\xe4\xb8\xad"), "\xe4\xb8\xad");
}

// The five markup characters become entities, with the apostrophe written as the number &#39;. A
// control byte such as 0x01 becomes the UTF-8 replacement character. Text of an address such as
// "?" and "=" is left alone.
TEST(HtmlEscape, EscapesMarkupAndQuotes)
{
    EXPECT_EQ(HtmlEscape("<script>alert('x')</script>&\"y\""),
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;y&quot;");
    EXPECT_EQ(HtmlEscape("a\x01z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(HtmlEscape("plain http://x/?a=1"), "plain http://x/?a=1");
}

// IsDomainName accepts an ASCII name, a dotted IPv4 address or a bracketed IPv6 address, each with
// an optional port from 1 to 65535. It refuses an empty host, a port that is empty, zero, too
// large or not all digits, and a name that starts with '-' or '.'. It also refuses unbalanced or
// empty brackets, anything but ":port" after ']', characters such as '/', '"', space, '<', '?',
// '#' and '@', and non-ASCII names.
TEST(IsDomainName, HostsWithOptionalPort)
{
    for (const char* ok :
         {"127.0.0.1:47180", "s.example", "a-b.example:80", "[::1]:47180", "[::1]", "localhost", "x:65535"}) {
        SCOPED_TRACE(ok);
        EXPECT_TRUE(IsDomainName(ok));
    }
    for (const char* bad :
         {"",     ":80", "x:",     "x:0",    "x:65536", "x:8a", "a/b", "a\"b", "a b",    "<x>",
          "[::1", "[]",  "[::1]x", "[::1]:", "-x",      ".x",   "x?y", "x#y",  "user@x", "\xe4\xb8\xad.cn"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(IsDomainName(bad));
    }
}

// Valid UTF-8 that shows as visible text stays readable. Characters that are invisible or change
// the reading direction are percent-encoded one by one. When the target is not valid UTF-8, every
// byte from 0x80 up in the whole target is encoded, so the readable parts are encoded too.
TEST(DisplayTarget, ShowsWhatIsFollowed)
{
    struct Case {
        std::string target;
        std::string shown;
    };
    const Case cases[] = {
        {"http://x.example/a?b=1", "http://x.example/a?b=1"},
        {"http://x.example/\xE4\xB8\xAD", "http://x.example/\xE4\xB8\xAD"},  // visible CJK stays
        // Right-to-left override: the address would read backwards.
        {"http://x.example/\xE2\x80\xAEgpj.exe", "http://x.example/%E2%80%AEgpj.exe"},
        {"http://x.\xE2\x80\x8B"
         "example/",
         "http://x.%E2%80%8Bexample/"},  // zero-width space
        {"http://x.example/\xEF\xBB\xBF", "http://x.example/%EF%BB%BF"},  // byte order mark
        {"http://x.example/\xC2\xAD", "http://x.example/%C2%AD"},  // soft hyphen
        {"http://x.example/\xE2\x81\xA6x", "http://x.example/%E2%81%A6x"},  // left-to-right isolate
        {"http://x.example/\xF3\xA0\x80\x81", "http://x.example/%F3%A0%80%81"},  // language tag
        // Not UTF-8: the whole target as the Location header writes it.
        {"http://x.example/\xD6\xD0\xCE\xC4?\xE2\x80\xAE", "http://x.example/%D6%D0%CE%C4?%E2%80%AE"},
        {"http://x.example/\xC0\xAF", "http://x.example/%C0%AF"},  // overlong "/"
        {"http://x.example/\xED\xA0\x80", "http://x.example/%ED%A0%80"},  // a surrogate
        {"http://x.example/\xE4\xB8", "http://x.example/%E4%B8"},  // cut short
    };
    for (const Case& c : cases) EXPECT_EQ(DisplayTarget(c.target), c.shown) << c.target;
}

}  // namespace
}  // namespace zv::shortlink
