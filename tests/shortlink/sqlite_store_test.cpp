// SPDX-License-Identifier: MIT
// The SQLite link store on real files: the operator's changes and their rules, lists, the visits
// by day, the upgrade of a file written by an earlier release, and the admin command's table of
// visits over counts put in through the store.

#include "shortlink/admin.h"
#include "shortlink/codes.h"
#include "shortlink/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace zv::shortlink {
namespace {

namespace fs = std::filesystem;

// Every link that Make creates lands on this domain unless a test passes another, and the purge
// test checks that a purged row still carries it.
constexpr const char* kDomain = "go.example";

// Each test gets a fresh directory and SQLite file; Open has to run before any helper, because
// Make, Apply, Link and AuditLog all go through store_ without checking it.
class SqliteStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::atomic<int> made{0};
        // The process id keeps parallel test processes apart and the counter, shared by every test
        // in the process, keeps successive tests apart, so no test opens a file left by another.
        dir_ = fs::temp_directory_path() /
            ("zv-sqlite-store-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
        fs::create_directories(dir_);
        path_ = (dir_ / "links.db").string();
    }
    void TearDown() override
    {
        // The store is released before the directory is removed, so the database is closed while
        // its files still exist.
        store_.reset();
        fs::remove_all(dir_);
    }

    // Creates the file on first use or reopens it later; each call replaces store_, so calling it
    // again after Close gives a fresh opening of the same file.
    LinkStore& Open()
    {
        std::string error;
        store_ = OpenSqliteStore(path_, error);
        EXPECT_NE(store_, nullptr) << error;
        return *store_;
    }

    // Makes a link and waits until it is stored.
    std::int64_t Make(const std::string& target, UnixSeconds now = 1000, std::optional<UnixSeconds> expires = {},
                      const std::string& domain = kDomain)
    {
        // FindOrCreate answers through a callback; the promise turns that into a blocking wait,
        // and since the callback holds done by reference the wait below has to finish before this
        // function returns.
        std::promise<std::optional<FoundLink>> done;
        // The host is left empty here; the tests below show the SQLite store works it out from the
        // target itself.
        store_->FindOrCreate(NewLink{domain, target, "", expires, now},
                             [&done](std::optional<FoundLink> link) { done.set_value(link); });
        auto link = done.get_future().get();
        EXPECT_TRUE(link.has_value()) << target;
        // Zero stands for a failed creation; no stored link has that number, as the visits test
        // shows with Get(0).
        return link ? link->number : 0;
    }

    std::optional<std::int64_t> Apply(LinkChange change)
    {
        // The audit keeps who and which command made each change, so cases that leave them empty
        // still get names.
        if (change.actor.empty()) change.actor = "tester";
        if (change.command.empty()) change.command = "test";
        std::string error;
        // The result is the number of links the change touched, which can be zero; nullopt means
        // the store refused the change and error says why.
        auto changed = store_->Apply(change, error);
        EXPECT_TRUE(changed.has_value()) << error;
        return changed;
    }

    StoredLink Link(std::int64_t number)
    {
        StoredLink link;
        // On a failed lookup the test is marked failed and a default link comes back, so the
        // checks after it fail rather than crash.
        EXPECT_EQ(store_->Get(number, link), LookupStatus::Found) << number;
        return link;
    }

    std::vector<AuditEntry> AuditLog()
    {
        std::vector<AuditEntry> entries;
        std::string error;
        // Up to 1000 entries from the newest; the tests use only the count and the front, which is
        // the newest entry.
        EXPECT_TRUE(store_->Audit(1000, std::nullopt, entries, error)) << error;
        return entries;
    }

    fs::path dir_;
    std::string path_;
    std::unique_ptr<LinkStore> store_;
};

using Kind = LinkChange::Kind;

// Number zero is for kinds that choose their links another way, such as BlockHost and Purge.
LinkChange Change(Kind kind, std::int64_t number, UnixSeconds now, std::string reason = {},
                  std::optional<UnixSeconds> expires = {})
{
    LinkChange change;
    change.kind = kind;
    change.number = number;
    change.now = now;
    change.reason = std::move(reason);
    change.expires = expires;
    return change;
}

// The id lets the store recognise a batch sent twice; dropDaysBefore, when set, makes the same
// write remove older day rows.
VisitBatch Batch(std::string id, std::vector<VisitCount> counts, std::optional<UtcDay> dropDaysBefore = {})
{
    VisitBatch batch;
    batch.id = std::move(id);
    batch.counts = std::move(counts);
    batch.dropDaysBefore = dropDaysBefore;
    return batch;
}

// A host-wide block names no link number; the store picks its links by the host field.
LinkChange HostChange(std::string host, std::string reason, UnixSeconds now)
{
    LinkChange change = Change(Kind::BlockHost, 0, now, std::move(reason));
    change.host = std::move(host);
    return change;
}

TEST_F(SqliteStoreTest, EachChangeFollowsItsRule)
{
    // Later than creation (1000) and the set-up changes (2000), so a link whose changed time reads
    // kNow was touched by the tested change and by nothing else.
    constexpr UnixSeconds kNow = 50000;
    using enum LinkState;
    struct Case {
        const char* name;
        // The link before: its state (set at 2000), reason and expiry.
        LinkState state;
        const char* reason;
        std::optional<UnixSeconds> expires;
        // The change, at kNow.
        Kind kind;
        const char* givenReason;
        std::optional<UnixSeconds> givenExpires;
        // What it did.
        std::int64_t changed;
        LinkState stateAfter;
        const char* reasonAfter;
        std::optional<UnixSeconds> expiresAfter;
    };
    // Each row reads: state before, the change, then its result. For example "disable past its
    // expiry" still counts 1 and keeps expiry 100, while "expire at its expiry" sets the same time
    // 70000 again and counts 0; enable clears both reason and expiry.
    const Case cases[] = {
        {"disable active", Active, "", {}, Kind::Disable, "asked", {}, 1, Disabled, "asked", {}},
        {"disable past its expiry", Active, "", 100, Kind::Disable, "", {}, 1, Disabled, "", 100},
        {"disable disabled", Disabled, "first", {}, Kind::Disable, "", {}, 0, Disabled, "first", {}},
        {"disable blocked", Blocked, "spam", {}, Kind::Disable, "", {}, 0, Blocked, "spam", {}},
        {"enable disabled", Disabled, "x", 90000, Kind::Enable, "", {}, 1, Active, "", {}},
        {"enable blocked", Blocked, "spam", {}, Kind::Enable, "", {}, 1, Active, "", {}},
        {"enable with an expiry", Active, "", 90000, Kind::Enable, "", {}, 1, Active, "", {}},
        {"enable expired", Active, "", 100, Kind::Enable, "", {}, 1, Active, "", {}},
        {"enable active", Active, "", {}, Kind::Enable, "", {}, 0, Active, "", {}},
        {"block active", Active, "", {}, Kind::Block, "phishing", {}, 1, Blocked, "phishing", {}},
        {"block disabled", Disabled, "asked", {}, Kind::Block, "malware", {}, 1, Blocked, "malware", {}},
        {"block blocked", Blocked, "phishing", {}, Kind::Block, "other", {}, 0, Blocked, "phishing", {}},
        {"expire at a time", Active, "", {}, Kind::Expire, "", 70000, 1, Active, "", 70000},
        {"expire now", Active, "", {}, Kind::Expire, "", {}, 1, Active, "", kNow},
        {"expire disabled", Disabled, "", {}, Kind::Expire, "", {}, 1, Disabled, "", kNow},
        {"expire at its expiry", Active, "", 70000, Kind::Expire, "", 70000, 0, Active, "", 70000},
    };
    Open();
    // Another opening of the file, as the service has while the admin command changes it.
    std::string error;
    // A second opening of the same file, used only to read the change mark, shows that a change
    // made through store_ is visible to another connection.
    auto watcher = OpenSqliteStore(path_, error);
    ASSERT_NE(watcher, nullptr) << error;
    std::vector<std::int64_t> numbers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name goes into the target so each case makes its own link instead of finding an
        // earlier case's one.
        std::int64_t number = Make(std::string("http://x.example/") + c.name, 1000, c.expires);
        numbers.push_back(number);
        if (c.state != Active) {
            // A starting state other than active is made at 2000 with the case's reason, so that
            // reason is what the tested change must keep or replace.
            Apply(Change(c.state == Blocked ? Kind::Block : Kind::Disable, number, 2000, c.reason));
        }
        // Mark and audit size are read after the set-up, so only the tested change is measured
        // against them.
        auto markBefore = watcher->ChangeMark();
        auto entriesBefore = AuditLog().size();
        EXPECT_EQ(Apply(Change(c.kind, number, kNow, c.givenReason, c.givenExpires)), c.changed);
        StoredLink link = Link(number);
        EXPECT_EQ(link.state, c.stateAfter);
        EXPECT_EQ(link.reason, c.reasonAfter);
        EXPECT_EQ(link.expires, c.expiresAfter);
        // With nothing changed the stored time stays at the last real change: for "disable
        // disabled" that is the set-up at 2000, for "enable active" the creation at 1000.
        EXPECT_EQ(link.changed, c.changed ? kNow : (c.state != Active ? 2000 : 1000));
        // The mark grows with every change that changed something, seen from the other opening too.
        ASSERT_TRUE(markBefore.has_value());
        EXPECT_EQ(watcher->ChangeMark(), *markBefore + (c.changed ? 1 : 0));
        auto entries = AuditLog();
        // Every call writes one audit entry, even one that changed nothing, and that entry records
        // the count, 0 or 1.
        ASSERT_EQ(entries.size(), entriesBefore + 1);
        EXPECT_EQ(entries.front().links, c.changed);
        EXPECT_EQ(entries.front().at, kNow);
    }
    // Each change touched its own link only.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        StoredLink link = Link(numbers[i]);
        EXPECT_EQ(link.state, cases[i].stateAfter);
        EXPECT_EQ(link.reason, cases[i].reasonAfter);
        EXPECT_EQ(link.expires, cases[i].expiresAfter);
    }
}

TEST_F(SqliteStoreTest, BlockHostTakesTheHostAndTheHostsUnderIt)
{
    Open();
    // The flag tells whether the block must take the link: a host matches itself or a name ending
    // in a dot and that host, so badexample.com and example.com.evil.net stay active.
    const std::pair<const char*, bool> links[] = {
        {"http://example.com/a", true},           {"https://A.Example.COM:8443/b", true},
        {"http://x.a.example.com/c", true},       {"http://badexample.com/d", false},
        {"http://example.com.evil.net/e", false}, {"http://example.org/f", false},
        {"http://[2001:db8::1]/g", false},
    };
    std::vector<std::int64_t> numbers;
    for (const auto& [target, _] : links) numbers.push_back(Make(target));
    // The stored host is lowercased and loses its port; an IPv6 literal keeps its brackets.
    EXPECT_EQ(Link(numbers[1]).host, "a.example.com");
    EXPECT_EQ(Link(numbers[6]).host, "[2001:db8::1]");
    // One of them blocked before: not counted again, and its reason stays.
    Apply(Change(Kind::Block, numbers[2], 3000, "first"));
    // Three links match but only two count, since the one blocked at 3000 was blocked already; its
    // reason "first" is not overwritten.
    EXPECT_EQ(Apply(HostChange("example.com", "phishing kit", 4000)), 2);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        SCOPED_TRACE(links[i].first);
        StoredLink link = Link(numbers[i]);
        EXPECT_EQ(link.state, links[i].second ? LinkState::Blocked : LinkState::Active);
        if (i < 3) {
            EXPECT_EQ(link.reason, i == 2 ? "first" : "phishing kit");
        }
    }
    // Everything under the host is blocked now, so a second host block finds nothing to change.
    EXPECT_EQ(Apply(HostChange("example.com", "again", 5000)), 0);
    EXPECT_EQ(Apply(HostChange("[2001:db8::1]", "v6", 5000)), 1);
    std::string error;
    // An empty host is refused outright rather than matched against links whose host is empty.
    EXPECT_FALSE(store_->Apply(HostChange("", "no host", 5000), error).has_value());
}

TEST_F(SqliteStoreTest, PurgeDropsTargetsOfLinksGoneBeforeTheDateAndKeepsTheirRows)
{
    Open();
    struct Case {
        const char* target;
        Kind kind;  // what was done to it (Enable: nothing)
        UnixSeconds at;  // when
        std::optional<UnixSeconds> expires;  // given at creation
        bool purged;
    };
    // Purged before 2000, at 5000: not active then, and so since before 2000.
    const Case cases[] = {
        {"http://x.example/disabled-early", Kind::Disable, 1500, {}, true},
        {"http://x.example/blocked-early", Kind::Block, 1999, {}, true},
        {"http://x.example/disabled-late", Kind::Disable, 2000, {}, false},
        {"http://x.example/blocked-late", Kind::Block, 3000, {}, false},
        {"http://x.example/expired-early", Kind::Enable, 0, 1800, true},
        {"http://x.example/expired-late", Kind::Enable, 0, 2500, false},
        {"http://x.example/expires-later", Kind::Enable, 0, 9000, false},
        {"http://x.example/active", Kind::Enable, 0, {}, false},
        {"http://x.example/expired-early-then-expiry-moved", Kind::Expire, 4000, 1800, false},
    };
    std::vector<std::int64_t> numbers;
    for (const Case& c : cases) {
        numbers.push_back(Make(c.target, 1000, c.expires));
        // Disable and Block happen at the case's time; the Expire case, made with expiry 1800,
        // gets its expiry moved to 4500 at 4000, so it is active past the cut-off and is kept.
        if (c.kind == Kind::Disable || c.kind == Kind::Block) {
            Apply(Change(c.kind, numbers.back(), c.at, "r"));
        } else if (c.kind == Kind::Expire) {
            Apply(Change(Kind::Expire, numbers.back(), c.at, "", 4500));
        }
    }
    // Visits stay with the purged rows.
    ASSERT_TRUE(store_->AddVisits(Batch("b1", {{numbers[0], 10, 12, 1}})));
    auto mark = store_->ChangeMark();
    auto entries = AuditLog().size();

    LinkChange purge = Change(Kind::Purge, 0, 5000);
    purge.before = 2000;
    purge.dryRun = true;
    // Three links qualify: disabled at 1500, blocked at 1999, expired at 1800. The one disabled at
    // exactly 2000 is not before the date and stays.
    EXPECT_EQ(Apply(purge), 3);
    // A dry run changes nothing and leaves no trace.
    EXPECT_EQ(store_->ChangeMark(), mark);
    EXPECT_EQ(AuditLog().size(), entries);
    EXPECT_EQ(Link(numbers[0]).target, cases[0].target);

    purge.dryRun = false;
    EXPECT_EQ(Apply(purge), 3);
    // The whole purge of three links moves the mark by one.
    EXPECT_EQ(store_->ChangeMark(), *mark + 1);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        SCOPED_TRACE(cases[i].target);
        StoredLink link = Link(numbers[i]);
        EXPECT_EQ(link.purged, cases[i].purged);
        // Only the target is emptied; the row, its domain, state and counts stay.
        EXPECT_EQ(link.target, cases[i].purged ? "" : cases[i].target);
        EXPECT_EQ(link.domain, kDomain);
        // A purged link is never found by its target again: the target makes a new link.
        auto found = store_->FindNumber(kDomain, cases[i].target);
        EXPECT_EQ(found.has_value(), !cases[i].purged);
        if (cases[i].purged) {
            // Creating a purged link's target again gives a number above every link made so far.
            EXPECT_GT(Make(cases[i].target, 6000), numbers.back());
        }
    }
    StoredLink first = Link(numbers[0]);
    EXPECT_EQ(first.state, LinkState::Disabled);
    // 13 = 12 people + 1 bot, from the batch added before the purge.
    EXPECT_EQ(first.visits, 13);
    EXPECT_EQ(first.bots, 1);
    // Nothing brings a purged link back.
    EXPECT_EQ(Apply(Change(Kind::Enable, numbers[0], 7000)), 0);
    EXPECT_EQ(Apply(Change(Kind::Expire, numbers[4], 7000, "", 99999)), 0);
    EXPECT_EQ(Link(numbers[4]).StateAt(7000), LinkState::Expired);
    // Links already purged are not counted again.
    EXPECT_EQ(Apply(purge), 0);
}

TEST_F(SqliteStoreTest, ListsNewestFirstWithFiltersAndPages)
{
    Open();
    // 1..6
    Make("http://example.com/1");
    Make("http://a.example.com/2", 1000, {}, "s.example");
    Make("http://badexample.com/3");
    Make("http://a.example.com/4", 1000, 3000);
    Make("http://other.example/5", 1000, {}, "s.example");
    Make("http://example.com/6");
    // After this, 6 is disabled, 1 blocked and 4 expires at 3000, which gives the state filters
    // one link each to tell apart.
    Apply(Change(Kind::Disable, 6, 2000));
    Apply(Change(Kind::Block, 1, 2000, "r"));
    using enum LinkState;
    // Named empty values so the table reads as "any state" and "from the newest".
    const std::optional<LinkState> any;
    const std::optional<std::int64_t> first;
    struct Case {
        const char* name;
        std::string domain;
        std::string host;
        std::optional<LinkState> state;
        UnixSeconds now;
        std::optional<std::int64_t> before;
        int limit;
        std::vector<std::int64_t> numbers;
    };
    // before is exclusive: before 5 gives 4 and 3. The host filter follows dot boundaries, so
    // xample.com matches nothing. At 2999 link 4 is still before its expiry and counts as active;
    // at 5000 it is expired.
    const Case cases[] = {
        {"all", "", "", any, 5000, first, 50, {6, 5, 4, 3, 2, 1}},
        {"first page", "", "", any, 5000, first, 2, {6, 5}},
        {"next page", "", "", any, 5000, 5, 2, {4, 3}},
        {"last page", "", "", any, 5000, 3, 2, {2, 1}},
        {"past the end", "", "", any, 5000, 1, 50, {}},
        {"domain", "s.example", "", any, 5000, first, 50, {5, 2}},
        {"host and under it", "", "example.com", any, 5000, first, 50, {6, 4, 2, 1}},
        {"host exactly", "", "a.example.com", any, 5000, first, 50, {4, 2}},
        {"a host no link has", "", "xample.com", any, 5000, first, 50, {}},
        {"host and domain", kDomain, "example.com", any, 5000, first, 50, {6, 4, 1}},
        {"active", "", "", Active, 5000, first, 50, {5, 3, 2}},
        {"active before its expiry", "", "", Active, 2999, first, 50, {5, 4, 3, 2}},
        {"expired", "", "", Expired, 5000, first, 50, {4}},
        {"disabled", "", "", Disabled, 5000, first, 50, {6}},
        {"blocked", "", "", Blocked, 5000, first, 50, {1}},
        {"state and page", "", "", Active, 5000, 5, 1, {3}},
        {"no rows asked", "", "", any, 5000, first, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<StoredLink> links;
        std::string error;
        LinkQuery query;
        query.domain = c.domain;
        query.host = c.host;
        query.state = c.state;
        query.now = c.now;
        query.before = c.before;
        query.limit = c.limit;
        ASSERT_TRUE(store_->List(query, links, error)) << error;
        std::vector<std::int64_t> numbers;
        numbers.reserve(links.size());
        for (const StoredLink& link : links) numbers.push_back(link.number);
        EXPECT_EQ(numbers, c.numbers);
    }
    // A listed row carries every field, not just the number: target, reason, host and both times.
    std::vector<StoredLink> links;
    std::string error;
    LinkQuery blocked;
    blocked.state = Blocked;
    blocked.now = 5000;
    ASSERT_TRUE(store_->List(blocked, links, error));
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].target, "http://example.com/1");
    EXPECT_EQ(links[0].reason, "r");
    EXPECT_EQ(links[0].host, "example.com");
    EXPECT_EQ(links[0].changed, 2000);
    EXPECT_EQ(links[0].created, 1000);
}

TEST_F(SqliteStoreTest, VisitBatchesAddTotalsAndDaysOnce)
{
    Open();
    std::int64_t a = Make("http://x.example/a");
    std::int64_t b = Make("http://x.example/b");
    // Link number 0 collects visits tied to no link: it gets day rows but no total. b's only count
    // has zero people and zero bots.
    VisitBatch first =
        Batch("front-1", {{0, 100, 4, 0}, {0, 101, 1, 0}, {a, 99, 1, 0}, {a, 100, 2, 1}, {b, 101, 0, 0}});
    ASSERT_TRUE(store_->AddVisits(first));
    // The same batch again (its answer was lost) adds nothing.
    ASSERT_TRUE(store_->AddVisits(first));
    ASSERT_TRUE(store_->AddVisits(Batch("front-2", {{0, 101, 2, 3}, {a, 100, 5, 0}})));
    // 9 = 1 + (2 + 1 bot) from front-1 + 5 from front-2; the total counts people and bots
    // together.
    EXPECT_EQ(Link(a).visits, 9);
    EXPECT_EQ(Link(a).bots, 1);
    EXPECT_EQ(Link(b).visits, 0);
    // Link 0 is no link: it has days, and no total.
    StoredLink none;
    EXPECT_EQ(store_->Get(0, none), LookupStatus::Missing);
    struct Case {
        std::int64_t link;
        UtcDay from;
        std::vector<DayVisits> days;
    };
    // from is inclusive. Day 100 of a sums 2 + 5 people and 1 bot across the two batches; day 101
    // of link 0 sums 1 + 2 people and 3 bots.
    const Case cases[] = {
        {a, 0, {{99, 1, 0}, {100, 7, 1}}},
        {a, 100, {{100, 7, 1}}},
        {a, 101, {}},
        {0, 0, {{100, 4, 0}, {101, 3, 3}}},
        {b, 0, {}},  // a count of nothing leaves no row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "link " << c.link << " from " << c.from);
        std::vector<DayVisits> days;
        ASSERT_TRUE(store_->VisitsByDay(c.link, c.from, days));
        EXPECT_EQ(days, c.days);
    }
    // The retention drops the days before its first, in the batch's transaction; totals stay.
    ASSERT_TRUE(store_->AddVisits(Batch("front-3", {{a, 101, 1, 0}}, 100)));
    std::vector<DayVisits> days;
    ASSERT_TRUE(store_->VisitsByDay(a, 0, days));
    EXPECT_EQ(days, (std::vector<DayVisits>{{100, 7, 1}, {101, 1, 0}}));
    ASSERT_TRUE(store_->VisitsByDay(0, 0, days));
    EXPECT_EQ(days, (std::vector<DayVisits>{{100, 4, 0}, {101, 3, 3}}));
    EXPECT_EQ(Link(a).visits, 10);
}

TEST_F(SqliteStoreTest, FindingATargetTellsItsStateAndExpiry)
{
    Open();
    std::int64_t number = Make("http://x.example/found", 1000, 8000);
    // Disabled at 2000 with expiry 8000, so the lookup must report a state and an expiry that both
    // differ from a fresh link.
    Apply(Change(Kind::Disable, number, 2000));
    auto found = store_->FindNumber(kDomain, "http://x.example/found");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->number, number);
    EXPECT_EQ(found->state, LinkState::Disabled);
    EXPECT_EQ(found->expires, 8000);
    // Creation finds it too, as it is: the service decides what to answer.
    std::promise<std::optional<FoundLink>> done;
    // No expiry and a later time are given, yet the found link keeps expiry 8000: creation on a
    // known target changes nothing.
    store_->FindOrCreate(NewLink{kDomain, "http://x.example/found", "", {}, 3000},
                         [&done](std::optional<FoundLink> link) { done.set_value(link); });
    auto again = done.get_future().get();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->number, number);
    EXPECT_EQ(again->state, LinkState::Disabled);
    EXPECT_EQ(again->expires, 8000);
    // A new link keeps its creation time, host and expiry.
    std::int64_t other = Make(
        "https://B\xC3\xBC"
        "cher.Example/x",
        4000, 9000);
    StoredLink link = Link(other);
    EXPECT_EQ(link.created, 4000);
    EXPECT_EQ(link.changed, 4000);
    EXPECT_EQ(link.expires, 9000);
    // The non-ASCII host is stored in the ASCII form shown.
    EXPECT_EQ(link.host, "xn--bcher-kva.example");
    // The expiry second itself already counts: at exactly 9000 the state is Expired.
    EXPECT_EQ(link.StateAt(9000), LinkState::Expired);
}

// Runs SQL text on the file at path.
void RunSql(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    // Goes to SQLite directly, not through the store, so it can write a file the store has never
    // seen or change one it has closed.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    // sqlite3_exec allocates the message; freeing a null pointer does nothing, so this runs on
    // success too.
    sqlite3_free(message);
    sqlite3_close(db);
}

// The store keeps its schema version in SQLite's user_version; -1 here means it could not be read.
int UserVersion(const std::string& path)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        version = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return version;
}

std::string FixtureSql()
{
    // ZV_SHORTLINK_FIXTURES is a directory given to the build; the file is SQL that writes a
    // database at schema version 0.
    std::ifstream file(std::string(ZV_SHORTLINK_FIXTURES) + "/shortlink-v0.sql");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST_F(SqliteStoreTest, UpgradesAFileOfTodaysReleaseAndKeepsItsLinks)
{
    // The fixture is written before any store opens the file, leaving it at version 0.
    RunSql(path_, FixtureSql());
    ASSERT_EQ(UserVersion(path_), 0);
    Open();
    // Opening upgrades the file in place, to version 3.
    EXPECT_EQ(UserVersion(path_), 3);
    struct Case {
        std::int64_t number;
        std::string target;
        std::string host;
        std::int64_t visits;
    };
    // Hosts are checked here for a version 0 file: the upgrade works them out from each target,
    // lowercased, without the port, in ASCII form, and the visit totals come through.
    const Case cases[] = {
        {1, "http://old.example.org/one", "old.example.org", 2},
        {2, "https://Sub.Old.Example.org:8443/two?x=1", "sub.old.example.org", 0},
        {3, "http://a.example.com/three", "a.example.com", 3},
        {4, "http://badexample.com/four", "badexample.com", 0},
        {5,
         "http://B\xC3\xBC"
         "cher.Example/b\xC3\xBC"
         "cher",
         "xn--bcher-kva.example", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        StoredLink link = Link(c.number);
        EXPECT_EQ(link.target, c.target);
        EXPECT_EQ(link.host, c.host);
        EXPECT_EQ(link.visits, c.visits);
        EXPECT_EQ(link.state, LinkState::Active);
        EXPECT_FALSE(link.expires.has_value());
        EXPECT_GT(link.created, 0);
        EXPECT_EQ(link.changed, link.created);
        // Found by target as before: the same link for the same target.
        auto found = store_->FindNumber(c.number == 4 ? "s.example" : kDomain, c.target);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->number, c.number);
    }
    // The key of the codes is the file's: the same codes as before.
    auto key = store_->Key();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->legacyUpTo, 2);
    CodeBook book(*key);
    std::int64_t number = 0;
    ASSERT_EQ(book.Number("aGPq4A1W", number), CodeReading::Number);
    EXPECT_EQ(number, 3);
    // The new calls work on it.
    EXPECT_EQ(store_->ChangeMark(), 0u);
    // Only link 3, on a.example.com, is under example.com; link 4's badexample.com is not.
    EXPECT_EQ(Apply(HostChange("example.com", "kit", 2000000000)), 1);
    EXPECT_EQ(Link(3).state, LinkState::Blocked);
    EXPECT_EQ(Link(4).state, LinkState::Active);
    EXPECT_EQ(store_->ChangeMark(), 1u);
    // The five kept links hold numbers 1 to 5, so the first new one is 6.
    EXPECT_EQ(Make("http://x.example/new"), 6);
    // Opened again: nothing is upgraded twice.
    store_->Close();
    Open();
    EXPECT_EQ(Link(3).state, LinkState::Blocked);
    EXPECT_EQ(Link(6).target, "http://x.example/new");
}

TEST_F(SqliteStoreTest, RefusesAFileOfANewerRelease)
{
    Open();
    Make("http://x.example/kept");
    // Closed and released first, so the version is rewritten while no store has the file open.
    store_->Close();
    store_.reset();
    // One above the version this release writes (3).
    RunSql(path_, "PRAGMA user_version=4");
    std::string error;
    EXPECT_EQ(OpenSqliteStore(path_, error), nullptr);
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
    // The refusal leaves the file's version as it was.
    EXPECT_EQ(UserVersion(path_), 4);
}

TEST_F(SqliteStoreTest, AdminShowsEveryDayOfTheRangeOldestFirst)
{
    Open();
    std::int64_t number = Make("http://x.example/counted");
    // Days come from the real clock, since the admin command counts its range back from today.
    UtcDay today = DayOf(static_cast<UnixSeconds>(std::time(nullptr)));
    // The visit 40 days back lies outside both ranges asked below, and the day two back gets no
    // visits at all.
    ASSERT_TRUE(store_->AddVisits(Batch(
        "v1",
        {{number, today - 40, 9, 9}, {number, today - 3, 2, 0}, {number, today - 1, 5, 1}, {number, today, 1, 2}})));
    auto key = store_->Key();
    ASSERT_TRUE(key.has_value());
    // The code is worked out while the store is open; the store is then closed so the admin
    // command opens the file on its own.
    std::string code = *CodeBook(*key).Code(number);
    store_->Close();
    store_.reset();

    // Treats a day number as days since the Unix epoch on std::chrono's system clock and writes it
    // as year-month-day with zero padding; back 0 is today.
    auto day = [today](int back) {
        std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(today - back))};
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
        return std::string(text);
    };
    std::ostringstream out, err;
    // Four days end with today, so the rows run from three days back to today, oldest first; the
    // day with no row shows 0 people and 0 bots, and the day 40 back is left out.
    ASSERT_EQ(RunAdmin({"visits", code, "--days", "4", "--db", path_}, out, err), 0) << err.str();
    EXPECT_EQ(out.str(),
              "DAY         PEOPLE  BOTS\n" + day(3) + "  2       0\n" + day(2) + "  0       0\n" + day(1) +
                  "  5       1\n" + day(0) + "  1       2\n");
    std::ostringstream json;
    // The --days=2 spelling works too; JSON keeps only the last two days, each object on its own
    // line, with the code echoed.
    ASSERT_EQ(RunAdmin({"visits", code, "--days=2", "--json", "--db", path_}, json, err), 0) << err.str();
    EXPECT_EQ(json.str(),
              "{\"code\":\"" + code + "\",\"days\":[\n{\"day\":\"" + day(1) +
                  "\",\"people\":5,\"bots\":1},\n{\"day\":\"" + day(0) + "\",\"people\":1,\"bots\":2}\n]}\n");
}

}  // namespace
}  // namespace zv::shortlink
