// SPDX-License-Identifier: MIT
// Which short-link services a settings file or the command line may name, and what the programs
// make of a settings file's values.
#include "convert/shortlink_service.h"

#include <gtest/gtest.h>

#include "convert/convert_command.h"

namespace zv {
namespace {

// Each row gives a text and whether it counts as an origin (a scheme, a host and an optional port)
// or as a bare domain (a host and an optional port). No row is both.
struct Case {
    const char* text;
    bool origin;  // IsServiceOrigin
    bool domain;  // IsServiceDomain
};

TEST(ShortLinkService, OriginsAndDomains)
{
    const Case cases[] = {
        {"http://links.example.org", true, false},
        {"https://links.example.org", true, false},
        {"http://127.0.0.1:47180", true, false},
        {"https://go.example:443", true, false},
        {"http://a", true, false},
        {"http://x-1.y-2.example:65535", true, false},
        {"links.example.org", false, true},
        {"127.0.0.1:47180", false, true},
        {"go.example:8080", false, true},
        {"localhost", false, true},
        // A path, even "/" alone, a query, a fragment or a user is no origin.
        {"http://links.example.org/", false, false},
        {"http://links.example.org/api", false, false},
        {"http://links.example.org?x=1", false, false},
        {"http://links.example.org#top", false, false},
        {"http://user@links.example.org", false, false},
        // Schemes the web request does not know, or not in its case.
        {"ftp://links.example.org", false, false},
        {"HTTP://links.example.org", false, false},
        {"//links.example.org", false, false},
        {"http://", false, false},
        {"", false, false},
        // Ports: 1 to 65535, digits only, no leading zero, not empty.
        {"http://links.example.org:", false, false},
        {"http://links.example.org:0", false, false},
        {"http://links.example.org:65536", false, false},
        {"http://links.example.org:080", false, false},
        {"http://links.example.org:+80", false, false},
        {"http://links.example.org:80:81", false, false},
        {"links.example.org:99999", false, false},
        // Hosts: labels of letters, digits and "-", joined by single dots.
        {"http://links..example.org", false, false},
        {"http://.links.example.org", false, false},
        {"links.example.org.", false, false},
        {"-links.example.org", false, false},
        {"links-.example.org", false, false},
        {"links example.org", false, false},
        {"links_example.org", false, false},
        {"http://[::1]:8080", false, false},
        {"l\xC3\xBCnks.example.org", false, false},
        {"links.example.org\n", false, false},
        {"links.example.org&type=x", false, false},
    };
    for (const Case& c : cases) {
        // Both checks run on every text, so each row fixes both answers, and an origin is never
        // taken as a domain.
        EXPECT_EQ(IsServiceOrigin(c.text), c.origin) << c.text;
        EXPECT_EQ(IsServiceDomain(c.text), c.domain) << c.text;
    }
}

TEST(ShortLinkService, LabelAndHostLengths)
{
    // A label of 63 characters is accepted and one of 64 is not, whatever the labels around it.
    const std::string label63(63, 'a');
    EXPECT_TRUE(IsServiceDomain(label63 + ".example"));
    EXPECT_FALSE(IsServiceDomain(label63 + "a.example"));
    std::string host253;
    while (host253.size() < 253) host253 += host253.empty() ? "a" : ".a";
    ASSERT_EQ(host253.size(), 253u);
    EXPECT_TRUE(IsServiceDomain(host253));
    // The same 253-character host is still accepted with a scheme and a port. The length limit
    // applies to the host, not to the whole origin.
    EXPECT_TRUE(IsServiceOrigin("http://" + host253 + ":1"));
    // One more character makes 254, and the host is rejected.
    EXPECT_FALSE(IsServiceDomain(host253 + "a"));
}

// This is the built-in service that ChooseShortLinkService falls back on for each value the file
// does not validly give.
const ShortLinkService kBuiltIn{"http://127.0.0.1:47180", "127.0.0.1:47180"};

TEST(ShortLinkService, ValidValuesOfTheFileReplaceTheBuiltInOnes)
{
    struct {
        // nullopt stands for a key the file does not have. A given, valid value replaces only its
        // own half of the built-in service.
        std::optional<std::string> endpoint, domain;
        ShortLinkService expected;
    } cases[] = {
        {"https://links.example.org", "links.example.org", {"https://links.example.org", "links.example.org"}},
        {"http://10.0.0.5:8080", std::nullopt, {"http://10.0.0.5:8080", kBuiltIn.domain}},
        {std::nullopt, "go.example", {kBuiltIn.endpoint, "go.example"}},
        {std::nullopt, std::nullopt, kBuiltIn},
    };
    for (const auto& c : cases) {
        // The settings are the file path, the endpoint, the domain and the read error. An empty
        // error means the file was read.
        const ServiceChoice choice =
            ChooseShortLinkService(kBuiltIn, {"/etc/xdg/zorvane/zorvane.ini", c.endpoint, c.domain, ""});
        EXPECT_EQ(choice.service.endpoint, c.expected.endpoint);
        EXPECT_EQ(choice.service.domain, c.expected.domain);
        // gtest builds the streamed message only when the expectation fails, so front() is reached
        // only when problems is not empty.
        EXPECT_TRUE(choice.problems.empty()) << choice.problems.front();
    }
}

TEST(ShortLinkService, NoFileIsNoProblem)
{
    // No path, no values and no error: the built-in service is kept, and nothing is reported.
    const ServiceChoice choice = ChooseShortLinkService(kBuiltIn, {});
    EXPECT_EQ(choice.service.endpoint, kBuiltIn.endpoint);
    EXPECT_EQ(choice.service.domain, kBuiltIn.domain);
    EXPECT_TRUE(choice.problems.empty());
}

TEST(ShortLinkService, EachInvalidValueIsReportedOnceAndTheBuiltInOneKept)
{
    // The endpoint has a path and the domain holds a newline. Both fail, and the problems come in
    // the order endpoint, then domain.
    const ServiceChoice choice =
        ChooseShortLinkService(kBuiltIn, {"C:\\zv\\zorvane.ini", "http://links.example.org/api", "bad\ndomain", ""});
    EXPECT_EQ(choice.service.endpoint, kBuiltIn.endpoint);
    EXPECT_EQ(choice.service.domain, kBuiltIn.domain);
    ASSERT_EQ(choice.problems.size(), 2u);
    EXPECT_EQ(choice.problems[0],
              "C:\\zv\\zorvane.ini: [shortlink] endpoint \"http://links.example.org/api\" is not an http:// or "
              "https:// origin without a path: the built-in http://127.0.0.1:47180 is used");
    // A control byte of the value shows as "?": the problem stays one line.
    EXPECT_EQ(choice.problems[1],
              "C:\\zv\\zorvane.ini: [shortlink] domain \"bad?domain\" is not a host name (with an optional :port): "
              "the built-in 127.0.0.1:47180 is used");

    // An empty value is a value, and not a valid one.
    const ServiceChoice empty = ChooseShortLinkService(kBuiltIn, {"zorvane.ini", "", "links.example.org", ""});
    // The empty endpoint is reported, and the built-in one is kept. The valid domain of the same
    // file is still taken, so the file is used value by value.
    EXPECT_EQ(empty.service.endpoint, kBuiltIn.endpoint);
    EXPECT_EQ(empty.service.domain, "links.example.org");
    EXPECT_EQ(empty.problems.size(), 1u);
}

TEST(ShortLinkService, AFileThatCannotBeReadIsReportedAndNothingOfItUsed)
{
    // A read error makes the file's values count for nothing, even an endpoint that would pass.
    // Only one problem is reported, and it names both halves of the built-in service.
    const ServiceChoice choice = ChooseShortLinkService(
        kBuiltIn, {"/home/u/.config/zorvane/zorvane.ini", "http://ignored.example", std::nullopt, "Permission denied"});
    EXPECT_EQ(choice.service.endpoint, kBuiltIn.endpoint);
    ASSERT_EQ(choice.problems.size(), 1u);
    EXPECT_EQ(choice.problems[0],
              "/home/u/.config/zorvane/zorvane.ini cannot be read (Permission denied): the built-in short-link "
              "service http://127.0.0.1:47180 (domain 127.0.0.1:47180) is asked");
}

TEST(ShortLinkService, TheCommandAsksTheServiceInUse)
{
    const ShortLinkService before = CurrentShortLinkService();
    EXPECT_EQ(before.endpoint, BuiltInShortLinkService().endpoint);
    UseShortLinkService({"https://links.example.org", "links.example.org"});
    // The request address is the endpoint, then "/app/urlzip/box/json.php?url=", the gateway
    // address as it stands, "&type=" and the domain.
    EXPECT_EQ(ShortLinkRequestAddress(Text("http://gw/v/1/")),
              Text("https://links.example.org/app/urlzip/box/json.php?url=http://gw/v/1/&type=links.example.org"));
    UseShortLinkService(before);
    // An empty gateway address leaves nothing between "url=" and "&type=".
    EXPECT_EQ(ShortLinkRequestAddress(Text("")),
              Text(before.endpoint + "/app/urlzip/box/json.php?url=&type=" + before.domain));
}

}  // namespace
}  // namespace zv
