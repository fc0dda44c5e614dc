// SPDX-License-Identifier: MIT
#include "shortlink/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zv::shortlink {
namespace {

// With no arguments the parse succeeds with the defaults below. The database stays empty, and no
// domain is set.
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

// Every value option takes its value either from the next argument or after "=". --domain splits a
// comma list, and its repeats add up in order, as do those of --trusted-proxy. --log-level=debug
// maps to 7, the syslog number for debug. Port 0 is accepted.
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
                                          "--exit-idle=30",
                                          "--log-level=debug",
                                          "--trusted-proxy",
                                          "10.0.0.0/8",
                                          "--trusted-proxy=::1",
                                          "--proxy-protocol"};
    ASSERT_TRUE(ParseOptions(args, o, error)) << error;
    EXPECT_EQ(o.listen, "::1");
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.database, "/tmp/x.db");
    EXPECT_EQ(o.domains, (std::vector<std::string>{"a.example", "b.example:8080", "c.example"}));
    EXPECT_EQ(o.defaultDomain, "s.example");
    EXPECT_EQ(o.threads, 4);
    EXPECT_EQ(o.cache, 0);
    EXPECT_EQ(o.exitIdle, 30);
    EXPECT_EQ(o.logLevel, 7);
    EXPECT_EQ(o.trustedProxies, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
    EXPECT_TRUE(o.proxyProtocol);
}

// Each case must fail with an error message. Causes include numbers with trailing text or out of
// range, a missing value, empty values, and a comma list with an empty item. Others are a host
// with '/' or '"', unknown options, positional arguments, an IPv4 prefix above 32 and a name given
// as a trusted proxy. --proxy-protocol alone is refused, though it is accepted above next to
// --trusted-proxy values.
TEST(ParseOptions, RefusesMistakes)
{
    std::vector<std::vector<std::string_view>> cases = {
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "80x"},
        {"--port"},
        {"--db", ""},
        {"--domain", "a.example,"},
        {"--domain", "a/b"},
        {"--default-domain", "x\"y"},
        {"--threads", "0"},
        {"--cache", "-1"},
        {"--bogus"},
        {"positional"},
        {"--listen="},
        {"--exit-idle", "-1"},
        {"--exit-idle", "1s"},
        {"--log-level", "loud"},
        {"--trusted-proxy", "10.0.0.0/33"},
        {"--trusted-proxy", "proxy.example"},
        {"--proxy-protocol"},
    };
    for (const auto& args : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(ParseOptions(args, o, error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST(ParseOptions, DatabaseFileOrPostgresUri)
{
    struct Case {
        std::vector<std::string_view> args;
        bool ok;
        std::string database;
        std::string readDatabase;
    };
    const Case cases[] = {
        {{"--db", "/tmp/x.db"}, true, "/tmp/x.db", ""},
        {{"--store", "postgresql://u@db.example/links"}, true, "postgresql://u@db.example/links", ""},
        {{"--store=postgres://db.example/links"}, true, "postgres://db.example/links", ""},
        {{"--db", "postgresql:///links"}, true, "postgresql:///links", ""},
        {{"--store", "postgresql://p/l", "--read-store", "postgresql://r/l"},
         true,
         "postgresql://p/l",
         "postgresql://r/l"},
        // --store is for a server; a file goes with --db.
        {{"--store", "/tmp/x.db"}, false, "", ""},
        {{"--store", "mysql://db.example/links"}, false, "", ""},
        {{"--db", "/tmp/x.db", "--store", "postgresql://p/l"}, false, "", ""},
        // A replica reads for a PostgreSQL primary only.
        {{"--read-store", "postgresql://r/l"}, false, "", ""},
        {{"--db", "/tmp/x.db", "--read-store", "postgresql://r/l"}, false, "", ""},
        {{"--store", "postgresql://p/l", "--read-store", "/tmp/r.db"}, false, "", ""},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        // On failure the message names the first and last argument of the case.
        EXPECT_EQ(ParseOptions(c.args, o, error), c.ok) << c.args[0] << " " << c.args.back();
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(o.database, c.database);
        EXPECT_EQ(o.readDatabase, c.readDatabase);
    }
}

// Each span is an offset and length into the argument, in the order the passwords appear. The
// userinfo password runs from the first ':' to the '@' before the host and stays encoded
// ("s%40c:r"). Values of password= and sslpassword= in the query follow. An empty password gives
// no span, and an argument that is no URI gives none.
TEST(PasswordSpans, FindsEveryPasswordOfAUri)
{
    struct Case {
        std::string arg;
        std::vector<std::string> passwords;
    };
    const Case cases[] = {
        {"postgresql://u:secret@h/db", {"secret"}},
        {"--store=postgresql://u:s%40c:r@h:5432/db?sslmode=require", {"s%40c:r"}},
        {"postgres://u:pw@h1:5432,h2:5433/db", {"pw"}},
        {"postgresql://u@h/db?sslmode=verify-full&password=qq&user=x", {"qq"}},
        {"postgresql://u:one@h/db?password=two", {"one", "two"}},
        // The password of the client's TLS key.
        {"postgresql://u@h/db?sslkey=/k.pem&sslpassword=keypw&sslmode=verify-full", {"keypw"}},
        {"postgresql://u:pw@h/db?sslpassword=kp&password=p2", {"pw", "kp", "p2"}},
        {"postgresql://h/db?application_name=a@b:c", {}},  // an @ after the path is no user information
        {"postgresql://u@h/db", {}},
        {"postgresql://u:@h/db", {}},
        {"/var/lib/x.db", {}},
        {"--port", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> found;
        // Offsets count from the start of the whole argument, so substr finds the password even
        // behind a "--store=" prefix.
        for (auto [offset, length] : PasswordSpans(c.arg)) found.push_back(c.arg.substr(offset, length));
        EXPECT_EQ(found, c.passwords) << c.arg;
    }
}

// An option that takes one value is refused the second time it appears. This holds when the two
// forms ("--x v" and "--x=v") are mixed and for switches too. The error text must contain "twice".
TEST(ParseOptions, AnOptionWithOneValueGivenTwiceIsAMistake)
{
    const std::vector<std::string_view> cases[] = {
        {"--store", "postgresql://p/l", "--read-store", "postgresql://r/l", "--read-store", "postgresql://s/l"},
        {"--default-domain", "a.example", "--default-domain=b.example"},
        {"--db", "/tmp/a.db", "--db", "/tmp/b.db"},
        {"--port", "1", "--port", "2"},
        {"--access-log", "--access-log=no"},
    };
    for (const auto& args : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(ParseOptions(args, o, error)) << args[0];
        EXPECT_NE(error.find("twice"), std::string::npos) << args[0] << ": " << error;
    }
    // Repeatable ones add up.
    Options o;
    std::string error;
    // --domain may repeat, and so may help, even across its two spellings -h and --help.
    ASSERT_TRUE(ParseOptions({"--domain", "a.example", "--domain", "b.example", "-h", "--help"}, o, error)) << error;
    EXPECT_EQ(o.domains.size(), 2u);
}

// A switch is true when given bare or as "=yes", and false when absent or "=no". Any other text
// after "=", even empty, is an error. A following "no" is not taken as the value: it stays a
// positional argument, which is refused.
TEST(ParseOptions, SwitchesTakeYesOrNo)
{
    struct Case {
        std::vector<std::string_view> args;
        bool ok;
        bool accessLog;
    };
    const Case cases[] = {
        {{}, true, false},
        {{"--access-log"}, true, true},
        {{"--access-log=yes"}, true, true},
        {{"--access-log=no"}, true, false},
        {{"--access-log=maybe"}, false, false},
        {{"--access-log="}, false, false},
        // A switch never takes the next argument as its value.
        {{"--access-log", "no"}, false, false},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        EXPECT_EQ(ParseOptions(c.args, o, error), c.ok) << (c.args.empty() ? "" : c.args.back());
        if (c.ok) {
            EXPECT_EQ(o.accessLog, c.accessLog);
        }
    }
}

// Each bounded number is tried one below its minimum and one above its maximum, and the error must
// contain the range text. The 20-digit --per-client value exceeds any 64-bit integer, so an
// overflowing number must also produce the range error.
TEST(ParseOptions, RangeErrorsAndHelpComeFromOneTable)
{
    struct Case {
        std::string_view name;
        std::string_view tooLow;
        std::string_view tooHigh;
        std::string range;
    };
    const Case cases[] = {
        {"--port", "-1", "65536", "from 0 to 65535"},
        {"--head-timeout", "0", "3601", "from 1 to 3600"},
        {"--idle-timeout", "0", "3601", "from 1 to 3600"},
        {"--threads", "0", "257", "from 1 to 256"},
        {"--cache", "-1", "100000001", "from 0 to 100000000"},
        {"--exit-idle", "-1", "31536001", "from 0 to 31536000"},
        {"--max-connections", "0", "1000001", "from 1 to 1000000"},
        {"--per-client", "0", "99999999999999999999", "from 1 to 1000000"},
    };
    const std::string usage = UsageText();
    for (const Case& c : cases) {
        for (std::string_view bad : {c.tooLow, c.tooHigh}) {
            Options o;
            std::string error;
            EXPECT_FALSE(ParseOptions({c.name, bad}, o, error)) << c.name << " " << bad;
            EXPECT_NE(error.find(c.range), std::string::npos) << error;
        }
        // --help shows the option and the same range.
        std::size_t at = usage.find("  " + std::string(c.name) + " ");
        ASSERT_NE(at, std::string::npos) << c.name;
        std::size_t next = usage.find("\n  --", at + 1);
        EXPECT_NE(usage.substr(at, next - at).find(c.range), std::string::npos) << c.name;
    }
}

TEST(ParseOptions, Help)
{
    Options o;
    std::string error;
    // --help only sets o.help and the parse still succeeds.
    ASSERT_TRUE(ParseOptions({"--help"}, o, error));
    EXPECT_TRUE(o.help);
    EXPECT_NE(UsageText().find("--db"), std::string::npos);
}

// The first argument is the XDG data directory and the second the home directory. An absolute data
// directory is used with a trailing slash not doubled. Otherwise the path goes under
// <home>/.local/share. With neither, the result is empty.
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
    // An IPv6 address is bracketed so that the colon before the port cannot be read as part of the
    // address.
    EXPECT_EQ(HostAndPort("127.0.0.1", 47180), "127.0.0.1:47180");
    EXPECT_EQ(HostAndPort("::1", 8080), "[::1]:8080");
}

}  // namespace
}  // namespace zv::shortlink
