// SPDX-License-Identifier: MIT
#include "shortlink/target_policy.h"

#include "shortlink/target_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace zv::shortlink {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory from mkdtemp, and TearDown deletes it with everything written
// into it. List files from one test therefore never reach another.
class TargetPolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer of a std::string
        // rather than a literal.
        std::string pattern = (fs::path(::testing::TempDir()) / "policy-XXXXXX").string();
        // An ASSERT that fails in SetUp stops the test before its body runs with no directory.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The file is truncated, so writing the same name again replaces the list, as the reload tests
    // need. The temporary stream is closed at the end of its statement, so the file is complete
    // before the path is returned for Load.
    std::string Write(const std::string& name, const std::string& text)
    {
        std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }

    // The verdict for a target, its host taken as the service takes it.
    static PolicyVerdict VerdictOf(const TargetPolicy& policy, const std::string& target)
    {
        // Check gets exactly what TargetHostOf yields, including the empty string for a refused
        // host. The cases therefore take the same path a real target would.
        return policy.Check(TargetHostOf(target));
    }

    fs::path dir_;
};

// The list mixes a comment line, a CRLF ending, padding with a trailing comment, blank and
// whitespace-only lines, an international name, IPv4 and IPv6 hosts, and a duplicate. Each line is
// normalised before it is stored.
TEST_F(TargetPolicyTest, BlockListCoversHostsUnderItsLinesAndNoLookAlikes)
{
    std::string block = Write("block",
                              "# hosts we do not link to\n"
                              "Example.com\r\n"
                              "  bad.test   # and all under it\n"
                              "\n"
                              "   \t\n"
                              "B\xc3\xbc"
                              "cher.example\n"
                              "10.0.0.1\n"
                              "[2001:db8::1]\n"
                              "example.com.\n");
    std::string error;
    // Load takes the block list path, the allow list path (an empty path means no list), the own
    // domains and an error string. Own domains may carry ports, but the OwnDomain rows below show
    // that the port is dropped.
    auto policy = TargetPolicy::Load(block, "", {"s.example:8080", "127.0.0.1:47180", "[::1]:47180"}, error);
    ASSERT_TRUE(policy) << error;
    EXPECT_FALSE(policy->HasAllowList());
    EXPECT_EQ(policy->BlockedHosts(), 5u);  // "example.com." is "Example.com" again
    struct Case {
        std::string target;
        PolicyVerdict verdict;
    } cases[] = {
        {"http://example.com/", PolicyVerdict::Blocked},
        {"https://WWW.EXAMPLE.COM./x", PolicyVerdict::Blocked},
        {"http://a.b.example.com:8443/", PolicyVerdict::Blocked},
        {"http://badexample.com/", PolicyVerdict::Allowed},
        {"http://example.com.evil/", PolicyVerdict::Allowed},
        {"http://com/", PolicyVerdict::Allowed},
        {"http://bad.test/", PolicyVerdict::Blocked},
        {"http://x.bad.test/", PolicyVerdict::Blocked},
        {"http://xn--bcher-kva.example/", PolicyVerdict::Blocked},
        {"http://shop.b%C3%BCcher.example/", PolicyVerdict::Blocked},
        {"http://10.0.0.1/", PolicyVerdict::Blocked},
        {"http://0x0a.0.0.1/", PolicyVerdict::Blocked},
        {"http://167772161/", PolicyVerdict::Blocked},
        {"http://110.0.0.1/", PolicyVerdict::Allowed},
        {"http://10.0.0.10/", PolicyVerdict::Allowed},
        {"http://[2001:db8:0::1]/", PolicyVerdict::Blocked},
        {"http://[2001:db8::2]/", PolicyVerdict::Allowed},
        // A link to a link: the own domains by host, whatever the port.
        {"http://s.example/abc", PolicyVerdict::OwnDomain},
        {"http://S.Example:8080/abc", PolicyVerdict::OwnDomain},
        {"http://s.example:9999/abc", PolicyVerdict::OwnDomain},
        {"http://www.s.example/", PolicyVerdict::Allowed},
        {"http://127.0.0.1:47180/abc", PolicyVerdict::OwnDomain},
        {"http://127.1/abc", PolicyVerdict::OwnDomain},
        {"http://[::1]:47180/abc", PolicyVerdict::OwnDomain},
        {"http://other.example/", PolicyVerdict::Allowed},
        // A target whose host is no host is refused.
        {"http://exa mple/", PolicyVerdict::Blocked},
        {"http://1.2.3.256/", PolicyVerdict::Blocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(VerdictOf(*policy, c.target), c.verdict);
    }
    // The empty host, which is what TargetHostOf returns for a refused target, is always Blocked.
    EXPECT_EQ(policy->Check(""), PolicyVerdict::Blocked);
}

// With an allow list, only hosts under one of its lines are Allowed and every other host is
// NotAllowed. The block list is checked first, so evil.friends.example is Blocked even though it
// lies under an allowed line. Own domains need no allow line.
TEST_F(TargetPolicyTest, AllowListLetsOnlyItsHostsThroughAndTheBlockListStillWins)
{
    std::string allow = Write("allow", "example.org\nfriends.example\n");
    std::string block = Write("block", "evil.friends.example\n");
    std::string error;
    auto policy = TargetPolicy::Load(block, allow, {"s.example"}, error);
    ASSERT_TRUE(policy) << error;
    EXPECT_TRUE(policy->HasAllowList());
    EXPECT_EQ(policy->AllowedHosts(), 2u);
    struct Case {
        std::string host;
        PolicyVerdict verdict;
    } cases[] = {
        {"example.org", PolicyVerdict::Allowed},          {"www.example.org", PolicyVerdict::Allowed},
        {"friends.example", PolicyVerdict::Allowed},      {"example.net", PolicyVerdict::NotAllowed},
        {"notexample.org", PolicyVerdict::NotAllowed},    {"org", PolicyVerdict::NotAllowed},
        {"evil.friends.example", PolicyVerdict::Blocked}, {"x.evil.friends.example", PolicyVerdict::Blocked},
        {"s.example", PolicyVerdict::OwnDomain},          {"", PolicyVerdict::Blocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(policy->Check(c.host), c.verdict);
    }
}

// A list made only of comments and blank lines still counts as an allow list. Every host is then
// NotAllowed instead of the list being ignored.
TEST_F(TargetPolicyTest, AnAllowListThatNamesNoHostAllowsNothing)
{
    std::string allow = Write("allow", "# nothing yet\n\n");
    std::string error;
    auto policy = TargetPolicy::Load("", allow, {}, error);
    ASSERT_TRUE(policy) << error;
    EXPECT_TRUE(policy->HasAllowList());
    EXPECT_EQ(policy->Check("example.org"), PolicyVerdict::NotAllowed);
}

// Without lists, every valid host that is not an own domain is Allowed. "links.example:80" matches
// "links.example" because the port is dropped.
TEST_F(TargetPolicyTest, NoListsAllowEverythingButTheOwnDomains)
{
    std::string error;
    auto policy = TargetPolicy::Load("", "", {"s.example", "links.example:80"}, error);
    ASSERT_TRUE(policy) << error;
    EXPECT_EQ(policy->Check("example.org"), PolicyVerdict::Allowed);
    EXPECT_EQ(policy->Check("s.example"), PolicyVerdict::OwnDomain);
    EXPECT_EQ(policy->Check("links.example"), PolicyVerdict::OwnDomain);
    EXPECT_EQ(policy->BlockedHosts(), 0u);
    EXPECT_FALSE(policy->HasAllowList());
}

// Each bad line is put fourth, after a host, a comment and a blank line, so the reported line
// number must count comment and blank lines too. One bad line refuses the whole file even with a
// good line after it, and Load returns nullptr with "path:4:" in the error.
TEST_F(TargetPolicyTest, ALineThatIsNoHostIsAnErrorNamingFileAndLine)
{
    for (const std::string& bad :
         std::vector<std::string>{"bad host", "a..b", "http://x.example/", "x.example:80", "*.example.com", "1.2.3.256",
                                  std::string(64, 'a') + ".example"}) {
        SCOPED_TRACE(bad);
        std::string path = Write("block", "good.example\n# a comment\n\n" + bad + "\nlater.example\n");
        std::string error;
        EXPECT_EQ(TargetPolicy::Load(path, "", {}, error), nullptr);
        EXPECT_NE(error.find(path + ":4:"), std::string::npos) << error;
        // The allow list is read the same way.
        error.clear();
        EXPECT_EQ(TargetPolicy::Load("", path, {}, error), nullptr);
        EXPECT_NE(error.find(path + ":4:"), std::string::npos) << error;
    }
}

// A missing file and a directory both make Load fail, and the error must name the path that could
// not be read.
TEST_F(TargetPolicyTest, AFileThatCannotBeReadIsAnError)
{
    std::string missing = (dir_ / "missing").string();
    std::string error;
    EXPECT_EQ(TargetPolicy::Load(missing, "", {}, error), nullptr);
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_EQ(TargetPolicy::Load("", dir_.string(), {}, error), nullptr);  // a directory
    EXPECT_NE(error.find(dir_.string()), std::string::npos) << error;
}

// Before its first Load, a PolicyHolder gives a policy of the own domains alone. A failed Load
// returns false and leaves the same policy object in force, as the address check shows. A
// successful Load replaces it, while a reference taken earlier must stay usable.
TEST_F(TargetPolicyTest, AReloadThatFailsKeepsThePolicyInForce)
{
    std::string block = Write("block", "a.example\n");
    PolicyHolder holder(block, "", {"s.example"});
    // Before the files are read: the own domains alone.
    EXPECT_EQ(holder.Current().Check("a.example"), PolicyVerdict::Allowed);
    EXPECT_EQ(holder.Current().Check("s.example"), PolicyVerdict::OwnDomain);
    std::string error;
    ASSERT_TRUE(holder.Load(error)) << error;
    const TargetPolicy& first = holder.Current();
    EXPECT_EQ(first.Check("a.example"), PolicyVerdict::Blocked);

    Write("block", "b.example\nnot a host\n");
    EXPECT_FALSE(holder.Load(error));
    EXPECT_NE(error.find(block + ":2:"), std::string::npos) << error;
    EXPECT_EQ(&holder.Current(), &first);
    EXPECT_EQ(holder.Current().Check("a.example"), PolicyVerdict::Blocked);
    EXPECT_EQ(holder.Current().Check("b.example"), PolicyVerdict::Allowed);

    // A block file that has been removed also fails the reload and keeps the old policy in force.
    fs::remove(block);
    EXPECT_FALSE(holder.Load(error));
    EXPECT_EQ(holder.Current().Check("a.example"), PolicyVerdict::Blocked);

    Write("block", "b.example\n");
    ASSERT_TRUE(holder.Load(error)) << error;
    EXPECT_EQ(holder.Current().Check("a.example"), PolicyVerdict::Allowed);
    EXPECT_EQ(holder.Current().Check("b.example"), PolicyVerdict::Blocked);
    EXPECT_EQ(holder.Current().Check("s.example"), PolicyVerdict::OwnDomain);
    // A reader that took the policy before the reload still reads it whole.
    EXPECT_EQ(first.Check("a.example"), PolicyVerdict::Blocked);
}

// Every file written blocks exactly one of a.example and b.example. If a reader's checks on a
// single policy reference ever blocked both hosts or neither, it would have seen two policies
// mixed or one half-built.
TEST_F(TargetPolicyTest, ReadersCheckWhileThePolicyIsReloaded)
{
    std::string block = Write("block", "a.example\n");
    PolicyHolder holder(block, "", {});
    std::string error;
    ASSERT_TRUE(holder.Load(error)) << error;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // Each policy blocks exactly one of the two hosts.
                const TargetPolicy& policy = holder.Current();
                bool a = policy.Check("www.a.example") == PolicyVerdict::Blocked;
                bool b = policy.Check("www.b.example") == PolicyVerdict::Blocked;
                if (a == b) wrong.fetch_add(1);
            }
        });
    }
    // Odd rounds write a.example and even rounds b.example, so over 40 reloads the blocked host
    // flips on every round while the readers run.
    for (int i = 0; i < 40; ++i) {
        Write("block", i % 2 ? "a.example\n" : "b.example\n");
        EXPECT_TRUE(holder.Load(error)) << error;
    }
    // The atomic flag ends the reader loops, and they are joined before the count of wrong results
    // is read.
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zv::shortlink
