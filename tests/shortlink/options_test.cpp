#include "shortlink/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zv::shortlink {
namespace {

TEST(ParseOptions, DefaultsListenOnLoopback47180)
{
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({}, o, error)) << error;
    EXPECT_EQ(o.listen, "127.0.0.1");
    EXPECT_EQ(o.port, 47180);
    EXPECT_EQ(o.database, "");
    EXPECT_TRUE(o.domains.empty());
    EXPECT_EQ(o.defaultDomain, "");
    EXPECT_FALSE(o.help);
}

TEST(ParseOptions, TakesEveryOptionInBothForms)
{
    Options o;
    std::string error;
    std::vector<std::string_view> args = {"--listen",
                                          "::1",
                                          "--port=0",
                                          "--db",
                                          "/tmp/x.db",
                                          "--domain",
                                          "a.example,b.example:8080",
                                          "--domain=c.example",
                                          "--default-domain",
                                          "s.example",
                                          "--threads=4",
                                          "--cache",
                                          "0",
                                          "--exit-idle=30"};
    ASSERT_TRUE(ParseOptions(args, o, error)) << error;
    EXPECT_EQ(o.listen, "::1");
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.database, "/tmp/x.db");
    EXPECT_EQ(o.domains, (std::vector<std::string>{"a.example", "b.example:8080", "c.example"}));
    EXPECT_EQ(o.defaultDomain, "s.example");
    EXPECT_EQ(o.threads, 4);
    EXPECT_EQ(o.cache, 0);
    EXPECT_EQ(o.exitIdle, 30);
}

TEST(ParseOptions, RefusesMistakes)
{
    std::vector<std::vector<std::string_view>> cases = {
        {"--port", "65536"}, {"--port", "-1"},           {"--port", "80x"},     {"--port"},
        {"--db", ""},        {"--domain", "a.example,"}, {"--domain", "a/b"},   {"--default-domain", "x\"y"},
        {"--threads", "0"},  {"--cache", "-1"},          {"--bogus"},           {"positional"},
        {"--listen="},       {"--exit-idle", "-1"},      {"--exit-idle", "1s"},
    };
    for (const auto& args : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(ParseOptions(args, o, error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST(ParseOptions, Help)
{
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({"--help"}, o, error));
    EXPECT_TRUE(o.help);
    EXPECT_NE(UsageText().find("--db"), std::string::npos);
}

TEST(DefaultDatabasePath, XdgDataHomeThenHome)
{
    EXPECT_EQ(DefaultDatabasePath("/data", "/home/u"), "/data/zorvane/shortlink.db");
    EXPECT_EQ(DefaultDatabasePath("/data/", "/home/u"), "/data/zorvane/shortlink.db");
    // A relative XDG_DATA_HOME is invalid and ignored.
    EXPECT_EQ(DefaultDatabasePath("data", "/home/u"), "/home/u/.local/share/zorvane/shortlink.db");
    EXPECT_EQ(DefaultDatabasePath("", "/home/u"), "/home/u/.local/share/zorvane/shortlink.db");
    EXPECT_EQ(DefaultDatabasePath("", ""), "");
}

TEST(HostAndPort, BracketsIpv6)
{
    EXPECT_EQ(HostAndPort("127.0.0.1", 47180), "127.0.0.1:47180");
    EXPECT_EQ(HostAndPort("::1", 8080), "[::1]:8080");
}

}  // namespace
}  // namespace zv::shortlink
