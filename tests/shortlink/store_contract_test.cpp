// SPDX-License-Identifier: MIT
// What every link store does, the same on each: the operator's changes and their counts, the
// audit and the change mark, listing, purging, visits by day, and what creation finds. Each test
// runs on a new store of each kind: a new database on the PostgreSQL server that the file named by
// ZV_SHORTLINK_PG_ENV describes (tests/shortlink/postgres.sh writes it; ZV_PG_URI), and a new
// SQLite file.

#include "shortlink/store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace zv::shortlink {

// States by name in the failures' messages.
void PrintTo(LinkState state, std::ostream* out) { *out << LinkStateName(state); }

namespace {

using namespace std::chrono_literals;
using Kind = LinkChange::Kind;

// A fixed time in the past so every store sees the same creation times; the tests count forward
// from it.
constexpr UnixSeconds kT0 = 1'700'000'000;  // when the tests' links are made
constexpr const char* kDomain = "go.example";

// The two stores each contract test runs on.
enum class Backend { Postgres, Sqlite };

// Becomes the suffix of each test's name, e.g. .../postgres and .../sqlite.
std::string BackendName(const ::testing::TestParamInfo<Backend>& info)
{
    return info.param == Backend::Postgres ? "postgres" : "sqlite";
}

// Lets failure messages name the store.
void PrintTo(Backend backend, std::ostream* out) { *out << (backend == Backend::Postgres ? "PostgreSQL" : "SQLite"); }

// The fixture's PostgreSQL server, from its env file: its URI (no database) and where its
// programs are. An empty uri, and why, when there is none.
struct PostgresServer {
    // The server's address without a database; a database name is appended after a slash.
    std::string uri;
    std::string bindir;
    std::string templateDir;  // the cluster that servers of a test's own are copied from
};

// Reads KEY=VALUE lines; each substr skips exactly its prefix (10 characters for ZV_PG_URI=), and
// a later line overwrites an earlier one. why is set only when no URI turns up, so callers test
// uri, not why.
PostgresServer FindPostgresServer(std::string& why)
{
    PostgresServer server;
    const char* path = std::getenv("ZV_SHORTLINK_PG_ENV");
    if (!path || !*path) {
        why = "ZV_SHORTLINK_PG_ENV names no env file of a PostgreSQL server (tests/shortlink/postgres.sh)";
        return server;
    }
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("ZV_PG_URI=")) server.uri = line.substr(10);
        if (line.starts_with("ZV_PG_BINDIR=")) server.bindir = line.substr(13);
        if (line.starts_with("ZV_PG_TEMPLATE=")) server.templateDir = line.substr(15);
    }
    if (server.uri.empty()) why = std::string("no ZV_PG_URI in ") + path;
    return server;
}

// Runs sql on the server's database "postgres".
bool ServerCommand(const std::string& server, const std::string& sql, std::string& error)
{
    // CREATE and DROP DATABASE run from the server's postgres database, since PostgreSQL cannot
    // drop the database a session is connected to.
    PGconn* c = PQconnectdb((server + "/postgres").c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
        PGresult* r = PQexec(c, sql.c_str());
        // Only a command status counts as success; a statement that returns rows is treated as a
        // failure.
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) error = PQresultErrorMessage(r);
        PQclear(r);
    } else {
        error = PQerrorMessage(c);
    }
    // PQfinish runs on a failed connection too, freeing what PQconnectdb allocated.
    PQfinish(c);
    return ok;
}

// The first value of the first row that sql gives on the database at uri; empty on a failure.
std::string QueryValue(const std::string& uri, const std::string& sql)
{
    PGconn* c = PQconnectdb(uri.c_str());
    std::string value;
    if (PQstatus(c) == CONNECTION_OK) {
        PGresult* r = PQexec(c, sql.c_str());
        // A failed connection, a failed query and a query with no rows all give the empty string.
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) value = PQgetvalue(r, 0, 0);
        PQclear(r);
    }
    PQfinish(c);
    return value;
}

// A new database on the fixture's server, dropped at the end.
class TestDatabase {
public:
    // Names the database by process id and a counter shared across tests, so parallel processes
    // and successive tests each get their own.
    bool Make(std::string& error)
    {
        static std::atomic<int> made{0};
        server_ = FindPostgresServer(error);
        if (server_.uri.empty()) return false;
        std::string name = "zv_contract_" + std::to_string(getpid()) + "_" + std::to_string(made++);
        if (!ServerCommand(server_.uri, "CREATE DATABASE " + name, error)) return false;
        // name_ is set only once the database exists, so the destructor drops only a database this
        // object made.
        name_ = name;
        return true;
    }
    ~TestDatabase()
    {
        std::string error;
        if (!name_.empty()) {
            // WITH (FORCE) ends connections still open to the database, such as those of a store
            // not yet closed.
            EXPECT_TRUE(ServerCommand(server_.uri, "DROP DATABASE " + name_ + " WITH (FORCE)", error)) << error;
        }
    }
    // The server's URI with this test's database appended.
    std::string Uri() const { return server_.uri + "/" + name_; }
    // Runs the SQL file on the database with psql.
    bool Restore(const std::string& file)
    {
        // psql from the server's own bindir; -X skips the user's startup file and ON_ERROR_STOP
        // turns the first SQL error into a non-zero exit, which std::system reports here.
        std::string command =
            "'" + server_.bindir + "/psql' -X -q -v ON_ERROR_STOP=1 -d '" + Uri() + "' -f '" + file + "' >/dev/null";
        return std::system(command.c_str()) == 0;
    }

private:
    PostgresServer server_;
    std::string name_;
};

// A change of the operator at time now; the tests name its number, host, reason, times.
LinkChange Change(Kind kind, UnixSeconds now, std::string reason = {})
{
    LinkChange c;
    c.kind = kind;
    c.now = now;
    c.reason = std::move(reason);
    // Every change carries an actor and a command, since the audit records them; tests that check
    // the audit overwrite them.
    c.actor = "alice";
    c.command = "test";
    return c;
}

// The links at now that the filters given let through, newest first.
LinkQuery Query(UnixSeconds now, std::string domain = {}, std::string host = {}, std::optional<LinkState> state = {},
                std::optional<std::int64_t> before = {}, int limit = 50)
{
    LinkQuery q;
    q.now = now;
    q.domain = std::move(domain);
    q.host = std::move(host);
    q.state = state;
    q.before = before;
    // 50 is above the number of links any of these tests makes, so it lists all of them unless a
    // test asks for less.
    q.limit = limit;
    return q;
}

LinkChange Expire(UnixSeconds now, std::optional<UnixSeconds> at)
{
    LinkChange c = Change(Kind::Expire, now);
    // Without a time the change expires the link at its now, as the case "expire now" shows.
    c.expires = at;
    return c;
}

// The calls of a store, answered or failed in the test.
class StoreCalls {
protected:
    // Finds or makes the link; nullopt (and a failure) when the store did not answer with one.
    std::optional<FoundLink> Create(const std::string& target, const std::string& host = {},
                                    std::optional<UnixSeconds> expires = {}, UnixSeconds now = kT0,
                                    const std::string& domain = kDomain)
    {
        // The promise is shared and the callback holds its own copy, so a callback that comes
        // after the 30-second wait gave up still sets a live promise.
        auto promise = std::make_shared<std::promise<std::optional<FoundLink>>>();
        auto future = promise->get_future();
        store_->FindOrCreate(NewLink{domain, target, host, expires, now},
                             [promise](std::optional<FoundLink> link) { promise->set_value(link); });
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer to the creation of " << target;
            return std::nullopt;
        }
        auto link = future.get();
        if (!link) ADD_FAILURE() << "the creation of " << target << " failed";
        return link;
    }

    std::int64_t Make(const std::string& target, const std::string& host = {}, std::optional<UnixSeconds> expires = {},
                      UnixSeconds now = kT0, const std::string& domain = kDomain)
    {
        auto link = Create(target, host, expires, now, domain);
        // 0 when creation failed, which the tests guard with ASSERT_NE.
        return link ? link->number : 0;
    }

    StoredLink Read(std::int64_t number)
    {
        StoredLink link;
        EXPECT_EQ(store_->Get(number, link), LookupStatus::Found) << "link " << number;
        return link;
    }

    std::optional<std::int64_t> Apply(LinkChange change)
    {
        std::string error;
        auto changed = store_->Apply(change, error);
        EXPECT_TRUE(changed.has_value()) << error;
        return changed;
    }

    std::uint64_t Mark()
    {
        auto mark = store_->ChangeMark();
        EXPECT_TRUE(mark.has_value());
        // 0 when the store gave no mark; the failure is already recorded.
        return mark.value_or(0);
    }

    // before is the audit id to page from, exclusive, as the audit test shows.
    std::vector<AuditEntry> AuditEntries(int limit = 100, std::optional<std::int64_t> before = {})
    {
        std::vector<AuditEntry> entries;
        std::string error;
        EXPECT_TRUE(store_->Audit(limit, before, entries, error)) << error;
        return entries;
    }

    // Keeps only the numbers, in the store's order, so a case compares against a plain list.
    std::vector<std::int64_t> Listed(const LinkQuery& query)
    {
        std::vector<StoredLink> links;
        std::string error;
        EXPECT_TRUE(store_->List(query, links, error)) << error;
        std::vector<std::int64_t> numbers;
        for (const StoredLink& l : links) numbers.push_back(l.number);
        return numbers;
    }

    // from is the first day included.
    std::vector<DayVisits> Days(std::int64_t link, UtcDay from = 0)
    {
        std::vector<DayVisits> days;
        EXPECT_TRUE(store_->VisitsByDay(link, from, days));
        return days;
    }

    // Set by the fixture that derives from this class, in its SetUp.
    std::unique_ptr<LinkStore> store_;
};

class StoreContract : public ::testing::TestWithParam<Backend>, protected StoreCalls {
protected:
    void SetUp() override
    {
        std::string error;
        // A new PostgreSQL database for each test, so numbering starts afresh in both stores and
        // tests can read link 1 by number.
        if (GetParam() == Backend::Postgres) {
            database_ = std::make_unique<TestDatabase>();
            // Without the env file this fails rather than skipping, so every PostgreSQL case fails
            // where no server was set up.
            ASSERT_TRUE(database_->Make(error)) << error;
            PostgresStoreOptions options;
            options.uri = database_->Uri();
            store_ = OpenPostgresStore(options, error);
        } else {
            // The directory name carries only the process id, so it is cleared first and no file
            // left there earlier carries over.
            directory_ = std::filesystem::temp_directory_path() / ("zv_contract_" + std::to_string(getpid()));
            std::filesystem::remove_all(directory_);
            std::filesystem::create_directories(directory_);
            store_ = OpenSqliteStore((directory_ / "links.db").string(), error);
        }
        ASSERT_NE(store_, nullptr) << error;
    }

    void TearDown() override
    {
        // The store is closed before the database is dropped and the directory removed.
        if (store_) store_->Close();
        store_.reset();
        database_.reset();
        if (!directory_.empty()) std::filesystem::remove_all(directory_);
    }

private:
    std::unique_ptr<TestDatabase> database_;
    std::filesystem::path directory_;
};

TEST_P(StoreContract, ANewLinkKeepsItsHostExpiryAndTimes)
{
    struct Case {
        const char* target;
        const char* host;
        std::optional<UnixSeconds> expires;
    };
    const Case cases[] = {
        {"https://a.example.com/never", "a.example.com", std::nullopt},
        {"https://b.example.com/expires", "b.example.com", kT0 + 3600},
        {"mailto:nobody", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto found = Create(c.target, c.host, c.expires, kT0);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->state, LinkState::Active);
        EXPECT_EQ(found->expires, c.expires);
        StoredLink link = Read(found->number);
        EXPECT_EQ(link.number, found->number);
        EXPECT_EQ(link.domain, kDomain);
        EXPECT_EQ(link.target, c.target);
        EXPECT_EQ(link.host, c.host);
        EXPECT_FALSE(link.purged);
        EXPECT_EQ(link.state, LinkState::Active);
        EXPECT_EQ(link.reason, "");
        EXPECT_EQ(link.created, kT0);
        EXPECT_EQ(link.changed, kT0);
        EXPECT_EQ(link.expires, c.expires);
        EXPECT_EQ(link.visits, 0);
        EXPECT_EQ(link.bots, 0);
    }
    // Made without a time: the store's clock.
    auto now = static_cast<UnixSeconds>(std::time(nullptr));
    StoredLink link = Read(Make("https://c.example.com/now", "c.example.com", std::nullopt, 0));
    EXPECT_LE(std::abs(link.created - now), 60);
}

TEST_P(StoreContract, StateAtTellsExpiredFromTheExpiryOn)
{
    StoredLink link = Read(Make("https://example.com/e", "example.com", kT0 + 100));
    EXPECT_EQ(link.state, LinkState::Active);
    EXPECT_EQ(link.StateAt(kT0 + 99), LinkState::Active);
    // The expiry is the first expired second: kT0+99 is active, kT0+100 expired.
    EXPECT_EQ(link.StateAt(kT0 + 100), LinkState::Expired);
    // A stored state other than active is what it is, expiry or not.
    LinkChange disable = Change(Kind::Disable, kT0 + 1);
    disable.number = link.number;
    ASSERT_EQ(Apply(disable), 1);
    link = Read(link.number);
    // By kT0+200 the expiry has passed, yet StateAt reports the stored Disabled.
    EXPECT_EQ(link.StateAt(kT0 + 200), LinkState::Disabled);
}

// Each case on a link of its own: the changes that make its state first, then the change tested.
TEST_P(StoreContract, EachChangeChangesWhatItShouldAndCountsIt)
{
    constexpr UnixSeconds kBefore = kT0 + 10;  // the set-up changes
    constexpr UnixSeconds kNow = kT0 + 100;  // the change tested
    struct Case {
        const char* name;
        std::vector<LinkChange> setup;
        LinkChange change;
        std::int64_t count;
        LinkState stored;
        const char* reason;
        std::optional<UnixSeconds> expires;
        LinkState at;  // StateAt(kNow)
    };
    // For example "enable an active link with an expiry to come" counts 1 because enable clears
    // the expiry, and "expire now" sets the expiry to kNow, so StateAt(kNow) is already Expired
    // while the stored state stays Active.
    const Case cases[] = {
        {"disable an active link",
         {},
         Change(Kind::Disable, kNow, "spam"),
         1,
         LinkState::Disabled,
         "spam",
         std::nullopt,
         LinkState::Disabled},
        {"disable a disabled link",
         {Change(Kind::Disable, kBefore, "first")},
         Change(Kind::Disable, kNow, "again"),
         0,
         LinkState::Disabled,
         "first",
         std::nullopt,
         LinkState::Disabled},
        {"disable a blocked link",
         {Change(Kind::Block, kBefore, "abuse")},
         Change(Kind::Disable, kNow, "d"),
         0,
         LinkState::Blocked,
         "abuse",
         std::nullopt,
         LinkState::Blocked},
        {"disable a link whose expiry passed",
         {Expire(kBefore, kT0 + 50)},
         Change(Kind::Disable, kNow, "d"),
         1,
         LinkState::Disabled,
         "d",
         kT0 + 50,
         LinkState::Disabled},
        {"enable a disabled link",
         {Change(Kind::Disable, kBefore, "d")},
         Change(Kind::Enable, kNow),
         1,
         LinkState::Active,
         "",
         std::nullopt,
         LinkState::Active},
        {"enable a blocked link with an expiry",
         {Expire(kBefore, kT0 + 1000), Change(Kind::Block, kBefore, "b")},
         Change(Kind::Enable, kNow),
         1,
         LinkState::Active,
         "",
         std::nullopt,
         LinkState::Active},
        {"enable an active link",
         {},
         Change(Kind::Enable, kNow),
         0,
         LinkState::Active,
         "",
         std::nullopt,
         LinkState::Active},
        {"enable an active link with an expiry to come",
         {Expire(kBefore, kT0 + 1000)},
         Change(Kind::Enable, kNow),
         1,
         LinkState::Active,
         "",
         std::nullopt,
         LinkState::Active},
        {"enable an expired link",
         {Expire(kBefore, kT0 + 50)},
         Change(Kind::Enable, kNow),
         1,
         LinkState::Active,
         "",
         std::nullopt,
         LinkState::Active},
        {"block an active link",
         {},
         Change(Kind::Block, kNow, "phishing"),
         1,
         LinkState::Blocked,
         "phishing",
         std::nullopt,
         LinkState::Blocked},
        {"block a disabled link",
         {Change(Kind::Disable, kBefore, "d")},
         Change(Kind::Block, kNow, "phishing"),
         1,
         LinkState::Blocked,
         "phishing",
         std::nullopt,
         LinkState::Blocked},
        {"block a blocked link",
         {Change(Kind::Block, kBefore, "first")},
         Change(Kind::Block, kNow, "second"),
         0,
         LinkState::Blocked,
         "first",
         std::nullopt,
         LinkState::Blocked},
        {"expire at a time to come",
         {},
         Expire(kNow, kT0 + 500),
         1,
         LinkState::Active,
         "",
         kT0 + 500,
         LinkState::Active},
        {"expire now", {}, Expire(kNow, std::nullopt), 1, LinkState::Active, "", kNow, LinkState::Expired},
        {"expire at the time set already",
         {Expire(kBefore, kT0 + 500)},
         Expire(kNow, kT0 + 500),
         0,
         LinkState::Active,
         "",
         kT0 + 500,
         LinkState::Active},
        {"expire a disabled link",
         {Change(Kind::Disable, kBefore, "d")},
         Expire(kNow, kT0 + 50),
         1,
         LinkState::Disabled,
         "d",
         kT0 + 50,
         LinkState::Disabled},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A counter in each target keeps the cases' links apart.
        std::int64_t number = Make("https://example.com/change/" + std::to_string(++made), "example.com");
        ASSERT_NE(number, 0);
        for (LinkChange setup : c.setup) {
            setup.number = number;
            // Each set-up change must itself count 1, or the starting state is not the one the
            // case names.
            ASSERT_EQ(Apply(setup), 1);
        }
        // Read after the set-up, so a change that counts 0 must leave exactly this time.
        UnixSeconds changedBefore = Read(number).changed;
        std::uint64_t markBefore = Mark();
        LinkChange change = c.change;
        change.number = number;
        // An actor and command unique to the case let the newest audit entry be matched to this
        // change.
        change.actor = "bob";
        change.command = std::string("cmd ") + c.name;
        EXPECT_EQ(Apply(change), c.count);

        StoredLink link = Read(number);
        EXPECT_EQ(link.state, c.stored);
        EXPECT_EQ(link.reason, c.reason);
        EXPECT_EQ(link.expires, c.expires);
        EXPECT_EQ(link.StateAt(kNow), c.at);
        // A change that counts moves the time to kNow; one that counts 0 leaves it where the
        // set-up or creation put it.
        EXPECT_EQ(link.changed, c.count > 0 ? kNow : changedBefore);
        EXPECT_EQ(link.target, "https://example.com/change/" + std::to_string(made));
        if (c.count > 0) {
            // The contract asks only that the mark grows, not by how much.
            EXPECT_GT(Mark(), markBefore);
        } else {
            EXPECT_EQ(Mark(), markBefore);
        }
        // The newest entry belongs to this change even when it counted 0.
        auto entries = AuditEntries(1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].at, kNow);
        EXPECT_EQ(entries[0].actor, "bob");
        EXPECT_EQ(entries[0].command, change.command);
        EXPECT_EQ(entries[0].reason, change.reason);
        EXPECT_EQ(entries[0].links, c.count);
    }
}

TEST_P(StoreContract, AChangeOfALinkThatIsNotThereChangesNothing)
{
    Make("https://example.com/only", "example.com");
    std::uint64_t mark = Mark();
    // Purge and BlockHost pick their links without a number, so only the four kinds that name one
    // are tried.
    for (Kind kind : {Kind::Disable, Kind::Enable, Kind::Block, Kind::Expire}) {
        LinkChange change = Change(kind, kT0 + 5, "r");
        // No test makes that many links, so the number names nothing.
        change.number = 999999;
        EXPECT_EQ(Apply(change), 0);
    }
    EXPECT_EQ(Mark(), mark);
    // The only link made here is number 1, and it stays active.
    EXPECT_EQ(Read(1).state, LinkState::Active);
}

TEST_P(StoreContract, BlockHostBlocksTheHostAndTheHostsUnderIt)
{
    struct Case {
        const char* host;  // of the link
        bool blockedBefore;
        LinkState after;
        const char* reason;
    };
    const Case cases[] = {
        {"example.com", false, LinkState::Blocked, "malware"},
        {"a.example.com", false, LinkState::Blocked, "malware"},
        {"b.a.example.com", false, LinkState::Blocked, "malware"},
        {"x.example.com", true, LinkState::Blocked, "earlier"},  // blocked already: kept, not counted
        {"badexample.com", false, LinkState::Active, ""},
        {"my-example.com", false, LinkState::Active, ""},
        {"example.com.evil.org", false, LinkState::Active, ""},
        {"example.co", false, LinkState::Active, ""},
        {"", false, LinkState::Active, ""},
    };
    std::vector<std::int64_t> numbers;
    for (const Case& c : cases) {
        // The host is passed explicitly; a link with no host gets a placeholder in its target and
        // an empty host.
        numbers.push_back(Make(std::string("https://") + (*c.host ? c.host : "nohost") + "/page", c.host));
        if (c.blockedBefore) {
            LinkChange block = Change(Kind::Block, kT0 + 1, "earlier");
            block.number = numbers.back();
            ASSERT_EQ(Apply(block), 1);
        }
    }
    LinkChange change = Change(Kind::BlockHost, kT0 + 10, "malware");
    change.host = "example.com";
    std::uint64_t mark = Mark();
    // Three: example.com, a.example.com and b.a.example.com. x.example.com was blocked already,
    // and names that only end in the same letters or start with the host do not match.
    EXPECT_EQ(Apply(change), 3);
    EXPECT_GT(Mark(), mark);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].host);
        StoredLink link = Read(numbers[i]);
        EXPECT_EQ(link.state, cases[i].after);
        EXPECT_EQ(link.reason, cases[i].reason);
    }
    // Again: nothing left to block.
    mark = Mark();
    EXPECT_EQ(Apply(change), 0);
    EXPECT_EQ(Mark(), mark);
    // No host: refused, not every link without one.
    change.host.clear();
    std::string error;
    // An empty host is refused with an error rather than taken as every link without a host; the
    // last case, the link with no host, stays active.
    EXPECT_FALSE(store_->Apply(change, error).has_value());
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Read(numbers.back()).state, LinkState::Active);
}

TEST_P(StoreContract, PurgeDropsTheTargetsOfLinksInactiveSinceBefore)
{
    // The cases fall on both sides of kT0+350; kNow is later than all of them.
    constexpr UnixSeconds kPurgeBefore = kT0 + 350;
    constexpr UnixSeconds kNow = kT0 + 1000;
    struct Case {
        const char* name;
        std::vector<LinkChange> setup;
        std::optional<UnixSeconds> expires;  // made with
        bool purged;
    };
    const Case cases[] = {
        {"disabled before", {Change(Kind::Disable, kT0 + 100)}, std::nullopt, true},
        {"blocked before", {Change(Kind::Block, kT0 + 300)}, std::nullopt, true},
        {"disabled after", {Change(Kind::Disable, kT0 + 400)}, std::nullopt, false},
        {"expired before", {}, kT0 + 150, true},
        {"expired by the operator before", {Expire(kT0 + 200, std::nullopt)}, std::nullopt, true},
        {"expired after", {}, kT0 + 400, false},
        {"expiring later", {}, kT0 + 2000, false},
        {"active", {}, std::nullopt, false},
        {"disabled, then enabled",
         {Change(Kind::Disable, kT0 + 100), Change(Kind::Enable, kT0 + 120)},
         std::nullopt,
         false},
        // Disabled since after, though its expiry passed before: disabled is what it is.
        {"expired before, disabled after", {Change(Kind::Disable, kT0 + 500)}, kT0 + 150, false},
    };
    std::vector<std::int64_t> numbers;
    for (const Case& c : cases) {
        numbers.push_back(Make(std::string("https://example.com/") + c.name, "example.com", c.expires));
        for (LinkChange setup : c.setup) {
            setup.number = numbers.back();
            ASSERT_EQ(Apply(setup), 1) << c.name;
        }
    }
    // Visits of a link to purge stay with it.
    ASSERT_TRUE(store_->AddVisits(VisitBatch{"purge-visits", {{numbers[0], DayOf(kT0), 2, 1}}, std::nullopt}));

    LinkChange purge = Change(Kind::Purge, kNow, "retention");
    purge.before = kPurgeBefore;
    purge.dryRun = true;
    std::uint64_t mark = Mark();
    std::size_t audited = AuditEntries().size();
    // Four qualify: disabled at +100, blocked at +300, expired at +150 and expired by the operator
    // at +200. The dry run counts them but purges none, leaves the mark and writes no audit entry.
    EXPECT_EQ(Apply(purge), 4);
    EXPECT_EQ(Mark(), mark);
    EXPECT_EQ(AuditEntries().size(), audited);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_FALSE(Read(numbers[i]).purged) << cases[i].name << " purged by a dry run";
    }

    purge.dryRun = false;
    EXPECT_EQ(Apply(purge), 4);
    EXPECT_GT(Mark(), mark);
    ASSERT_EQ(AuditEntries().size(), audited + 1);
    // One audit entry covers the whole purge and records its 4 links.
    EXPECT_EQ(AuditEntries(1)[0].links, 4);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::string target = std::string("https://example.com/") + cases[i].name;
        StoredLink link = Read(numbers[i]);
        EXPECT_EQ(link.purged, cases[i].purged);
        EXPECT_EQ(link.target, cases[i].purged ? "" : target);
        EXPECT_EQ(link.domain, kDomain);
        auto found = store_->FindNumber(kDomain, target);
        if (cases[i].purged) {
            // Purging counts as a change, so the changed time moves to the purge's now.
            EXPECT_EQ(link.changed, kNow);
            // A purged link is never found by its target: the target gets a new link.
            EXPECT_FALSE(found.has_value());
            auto made = Create(target, "example.com", std::nullopt, kNow);
            ASSERT_TRUE(made);
            // The target is free again, and making it gives a new, active number.
            EXPECT_NE(made->number, numbers[i]);
            EXPECT_EQ(made->state, LinkState::Active);
            // Nor made to lead anywhere again.
            LinkChange enable = Change(Kind::Enable, kNow + 1);
            enable.number = numbers[i];
            // Enabling a purged link changes nothing, and the next line shows it still cannot read
            // as active.
            EXPECT_EQ(Apply(enable), 0);
            EXPECT_NE(Read(numbers[i]).StateAt(kNow + 1), LinkState::Active);
        } else {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->number, numbers[i]);
        }
    }
    StoredLink visited = Read(numbers[0]);
    // 3 = 2 people + 1 bot, kept along with the day row after the purge.
    EXPECT_EQ(visited.visits, 3);
    EXPECT_EQ(visited.bots, 1);
    EXPECT_EQ(Days(numbers[0]), (std::vector<DayVisits>{{DayOf(kT0), 2, 1}}));

    // Purged once: not again.
    mark = Mark();
    // Purged links are not counted again, so nothing changes and the mark stays.
    EXPECT_EQ(Apply(purge), 0);
    EXPECT_EQ(Mark(), mark);
}

TEST_P(StoreContract, CreationFindsALinkWithItsStateAndExpiry)
{
    std::int64_t blocked = Make("https://example.com/blocked", "example.com");
    LinkChange block = Change(Kind::Block, kT0 + 10, "phishing");
    block.number = blocked;
    ASSERT_EQ(Apply(block), 1);
    // Made with expiry kT0+50, so at kT0+100 it reads Expired while its stored state is Active.
    std::int64_t expiring = Make("https://example.com/expiring", "example.com", kT0 + 50);

    struct Case {
        const char* target;
        std::int64_t number;
        LinkState state;
        std::optional<UnixSeconds> expires;
        LinkState at;  // StateAt(kT0 + 100)
    };
    const Case cases[] = {
        {"https://example.com/blocked", blocked, LinkState::Blocked, std::nullopt, LinkState::Blocked},
        {"https://example.com/expiring", expiring, LinkState::Active, kT0 + 50, LinkState::Expired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto found = store_->FindNumber(kDomain, c.target);
        ASSERT_TRUE(found.has_value());
        // Creating with no expiry and a later time returns the same link unchanged, just as the
        // plain lookup does.
        auto made = Create(c.target, "example.com", std::nullopt, kT0 + 100);
        ASSERT_TRUE(made.has_value());
        // Lookup and creation must agree field by field.
        for (const FoundLink& link : {*found, *made}) {
            EXPECT_EQ(link.number, c.number);
            EXPECT_EQ(link.state, c.state);
            EXPECT_EQ(link.expires, c.expires);
            EXPECT_EQ(link.StateAt(kT0 + 100), c.at);
        }
    }
    // The same target on another domain is another link.
    EXPECT_FALSE(store_->FindNumber("other.example", "https://example.com/blocked").has_value());
}

TEST_P(StoreContract, ListFiltersPagesAndGoesNewestFirst)
{
    constexpr UnixSeconds kNow = kT0 + 100;
    // 1..7, in this order.
    std::int64_t n1 = Make("https://example.com/1", "example.com");
    std::int64_t n2 = Make("https://a.example.com/2", "a.example.com", kT0 + 50);  // expired at kNow
    std::int64_t n3 = Make("https://badexample.com/3", "badexample.com");
    std::int64_t n4 = Make("https://example.com/4", "example.com", std::nullopt, kT0, "other.example");
    std::int64_t n5 = Make("https://b.example.com/5", "b.example.com", kT0 + 500);  // expires later
    std::int64_t n6 = Make("https://example.org/6", "example.org");
    std::int64_t n7 = Make("https://example.com/7", "example.com");
    // After this, n3 is disabled and n6 and n7 blocked; n2 is expired by kNow and n5 expires at
    // kT0+500.
    for (auto [kind, number] : {std::pair{Kind::Disable, n3}, {Kind::Block, n6}, {Kind::Block, n7}}) {
        LinkChange change = Change(kind, kT0 + 10, "r");
        change.number = number;
        ASSERT_EQ(Apply(change), 1);
    }
    struct Case {
        const char* name;
        LinkQuery query;
        std::vector<std::int64_t> numbers;
    };
    // Host example.com takes n7, n5, n4, n2 and n1 but not n3 (badexample.com) or n6
    // (example.org), and it crosses domains, so n4 on other.example is in. At kT0+500 n5 reaches
    // its expiry and drops out of active. before is exclusive.
    const Case cases[] = {
        {"all", Query(kNow), {n7, n6, n5, n4, n3, n2, n1}},
        {"one domain", Query(kNow, "other.example"), {n4}},
        {"a host and the hosts under it", Query(kNow, "", "example.com"), {n7, n5, n4, n2, n1}},
        {"a host under another", Query(kNow, "", "a.example.com"), {n2}},
        {"active", Query(kNow, "", "", LinkState::Active), {n5, n4, n1}},
        {"active after an expiry", Query(kT0 + 500, "", "", LinkState::Active), {n4, n1}},
        {"expired", Query(kNow, "", "", LinkState::Expired), {n2}},
        {"disabled", Query(kNow, "", "", LinkState::Disabled), {n3}},
        {"blocked", Query(kNow, "", "", LinkState::Blocked), {n7, n6}},
        {"before", Query(kNow, "", "", std::nullopt, n4), {n3, n2, n1}},
        {"limit", Query(kNow, "", "", std::nullopt, std::nullopt, 2), {n7, n6}},
        {"domain, host and state", Query(kNow, kDomain, "example.com", LinkState::Active), {n5, n1}},
        {"nothing matches", Query(kNow, "", "example.net"), {}},
        {"no room", Query(kNow, "", "", std::nullopt, std::nullopt, 0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Listed(c.query), c.numbers);
    }
    // Page by page, each from below the last of the one before: every link once, in order.
    std::vector<std::int64_t> paged;
    LinkQuery page = Query(kNow, "", "", std::nullopt, std::nullopt, 3);
    // Limit 3 gives [n7, n6, n5], [n4, n3, n2], [n1], then an empty page ends it; the cap of 10
    // pages stops a store that never runs out.
    for (int pages = 0; pages < 10; ++pages) {
        auto numbers = Listed(page);
        if (numbers.empty()) break;
        paged.insert(paged.end(), numbers.begin(), numbers.end());
        // The next page starts below the last number seen.
        page.before = numbers.back();
    }
    EXPECT_EQ(paged, (std::vector<std::int64_t>{n7, n6, n5, n4, n3, n2, n1}));
    // A listed link is the stored one.
    std::vector<StoredLink> links;
    std::string error;
    ASSERT_TRUE(store_->List(Query(kNow, "", "", LinkState::Blocked, std::nullopt, 1), links, error)) << error;
    ASSERT_EQ(links.size(), 1u);
    StoredLink read = Read(n7);
    EXPECT_EQ(links[0].target, read.target);
    EXPECT_EQ(links[0].domain, read.domain);
    EXPECT_EQ(links[0].host, read.host);
    EXPECT_EQ(links[0].state, LinkState::Blocked);
    EXPECT_EQ(links[0].reason, "r");
    EXPECT_EQ(links[0].created, kT0);
    // changed is the block at kT0+10, while created stays at kT0.
    EXPECT_EQ(links[0].changed, kT0 + 10);
}

TEST_P(StoreContract, TheAuditGoesNewestFirstWithWhoWhatAndWhy)
{
    std::int64_t number = Make("https://example.com/audited", "example.com");
    struct Step {
        Kind kind;
        UnixSeconds at;
        const char* actor;
        const char* command;
        const char* reason;
        bool dryRun;
    };
    // The dry-run purge writes no entry, so three entries remain, newest first.
    const Step steps[] = {
        {Kind::Disable, kT0 + 1, "alice", "disable x --reason first", "first", false},
        {Kind::Purge, kT0 + 2, "carol", "purge --dry-run", "", true},  // no entry
        {Kind::Enable, kT0 + 3, "bob", "enable x", "", false},
        {Kind::Block, kT0 + 4, "carol", "block x --reason spam", "spam", false},
    };
    for (const Step& s : steps) {
        LinkChange change = Change(s.kind, s.at, s.reason);
        change.number = number;
        change.actor = s.actor;
        change.command = s.command;
        change.dryRun = s.dryRun;
        // before is set on every step, but only the purge uses it.
        change.before = s.at;
        ASSERT_TRUE(Apply(change).has_value());
    }
    auto entries = AuditEntries();
    ASSERT_EQ(entries.size(), 3u);
    const Step* expected[] = {&steps[3], &steps[2], &steps[0]};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i]->command);
        EXPECT_EQ(entries[i].at, expected[i]->at);
        EXPECT_EQ(entries[i].actor, expected[i]->actor);
        EXPECT_EQ(entries[i].command, expected[i]->command);
        EXPECT_EQ(entries[i].reason, expected[i]->reason);
        EXPECT_EQ(entries[i].links, 1);
        if (i > 0) {
            // A newer entry has a higher id.
            EXPECT_LT(entries[i].id, entries[i - 1].id);
        }
    }
    // Pages.
    auto first = AuditEntries(2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].id, entries[1].id);
    // before is an id and exclusive: from the second entry's id, the next page holds only the
    // oldest.
    auto rest = AuditEntries(2, first[1].id);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].id, entries[2].id);
    // A limit of 0 returns nothing.
    EXPECT_TRUE(AuditEntries(0).empty());
}

TEST_P(StoreContract, VisitsGoToTotalsAndDaysOnceABatch)
{
    std::int64_t a = Make("https://example.com/a", "example.com");
    std::int64_t b = Make("https://example.com/b", "example.com");
    // Link 0 takes visits tied to no link. b's count has 0 people and 4 bots, and with bots it
    // does get a day row.
    VisitBatch first{
        "batch-1", {{0, 10, 5, 2}, {0, 11, 1, 0}, {a, 10, 3, 1}, {a, 11, 2, 0}, {b, 10, 0, 4}}, std::nullopt};
    struct Expected {
        std::int64_t link;
        std::int64_t visits;
        std::int64_t bots;
        std::vector<DayVisits> days;
    };
    auto check = [&](const char* when, const std::vector<Expected>& expected) {
        SCOPED_TRACE(when);
        for (const Expected& e : expected) {
            SCOPED_TRACE("link " + std::to_string(e.link));
            // Link 0 has no row to read, only days.
            if (e.link != 0) {
                StoredLink link = Read(e.link);
                EXPECT_EQ(link.visits, e.visits);
                EXPECT_EQ(link.bots, e.bots);
            }
            EXPECT_EQ(Days(e.link), e.days);
        }
    };
    ASSERT_TRUE(store_->AddVisits(first));
    // a: 6 = 3 + 1 + 2 visits, 1 bot; b: 4 = 0 + 4, bots 4.
    const std::vector<Expected> afterFirst = {
        {0, 0, 0, {{10, 5, 2}, {11, 1, 0}}},
        {a, 6, 1, {{10, 3, 1}, {11, 2, 0}}},
        {b, 4, 4, {{10, 0, 4}}},
    };
    check("the first batch", afterFirst);
    EXPECT_EQ(Days(a, 11), (std::vector<DayVisits>{{11, 2, 0}}));
    // Sent again (its answer was lost): added once.
    ASSERT_TRUE(store_->AddVisits(first));
    check("the first batch again", afterFirst);
    // The next, which drops the days before day 11; the totals stay.
    ASSERT_TRUE(store_->AddVisits(VisitBatch{"batch-2", {{0, 11, 2, 0}, {a, 11, 1, 1}}, UtcDay{11}}));
    check("the second batch",
          {
              {0, 0, 0, {{11, 3, 0}}},
              {a, 8, 2, {{11, 3, 1}}},
              {b, 4, 4, {}},
          });
}

// A database of schema version 2, as an earlier release made it (fixtures/shortlink-pg-v2.sql:
// eight links, visits to links 1, 2 and 7), upgraded when the store opens it.
class PostgresUpgrade : public ::testing::Test, protected StoreCalls {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(database_.Make(error)) << error;
        // The fixture is loaded before the store opens the database, so OpenPostgresStore does the
        // upgrade.
        ASSERT_TRUE(database_.Restore(ZV_SHORTLINK_FIXTURES "/shortlink-pg-v2.sql"));
        PostgresStoreOptions options;
        options.uri = database_.Uri();
        store_ = OpenPostgresStore(options, error);
        ASSERT_NE(store_, nullptr) << error;
    }
    void TearDown() override
    {
        // database_ is a member and drops its database after this, when the fixture is destroyed.
        if (store_) store_->Close();
        store_.reset();
    }

private:
    TestDatabase database_;
};

TEST_F(PostgresUpgrade, TheLinksOfTheReleaseBeforeTakeEveryCall)
{
    constexpr UnixSeconds kMade = 1797208185;  // link 1, 2026-12-14 00:29:45.8 UTC
    // One day after link 1 was made.
    constexpr UnixSeconds kNow = kMade + 86400;
    StoredLink first = Read(1);
    EXPECT_EQ(first.target, "http://www.example.com/a");
    EXPECT_EQ(first.domain, "go.example");
    EXPECT_EQ(first.host, "www.example.com");
    EXPECT_EQ(first.state, LinkState::Active);
    EXPECT_EQ(first.reason, "");
    EXPECT_FALSE(first.expires.has_value());
    EXPECT_FALSE(first.purged);
    EXPECT_EQ(first.created, kMade);
    EXPECT_EQ(first.changed, kMade);
    // The fixture's 3 visits to link 1 show in its total.
    EXPECT_EQ(first.visits, 3);
    EXPECT_EQ(first.bots, 0);
    auto found = store_->FindNumber("go.example", "http://www.example.com/a");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->number, 1);

    // Links 1, 2 and 7 of the fixture lie under example.com, and 7 is also the only one on
    // other.example.
    EXPECT_EQ(Listed(Query(kNow, "", "example.com")), (std::vector<std::int64_t>{7, 2, 1}));
    EXPECT_EQ(Listed(Query(kNow, "other.example")), (std::vector<std::int64_t>{7}));
    // The fixture has no audit entries.
    EXPECT_TRUE(AuditEntries().empty());

    std::uint64_t mark = Mark();
    LinkChange block = Change(Kind::BlockHost, kNow, "phishing");
    block.host = "example.com";
    // The block takes all three of those links.
    EXPECT_EQ(Apply(block), 3);
    EXPECT_GT(Mark(), mark);
    auto entries = AuditEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].links, 3);
    EXPECT_EQ(Listed(Query(kNow, "", "", LinkState::Blocked)), (std::vector<std::int64_t>{7, 2, 1}));

    ASSERT_TRUE(store_->AddVisits(VisitBatch{"after-upgrade", {{0, DayOf(kNow), 4, 0}, {1, DayOf(kNow), 1, 1}}, {}}));
    first = Read(1);
    // 5 = 3 from the fixture + 1 person + 1 bot; the day rows below show only the new day.
    EXPECT_EQ(first.visits, 5);
    EXPECT_EQ(first.bots, 1);
    EXPECT_EQ(Days(1), (std::vector<DayVisits>{{DayOf(kNow), 1, 1}}));
    EXPECT_EQ(Days(0), (std::vector<DayVisits>{{DayOf(kNow), 4, 0}}));

    LinkChange purge = Change(Kind::Purge, kNow + 10);
    purge.before = kNow + 1;
    // All three were blocked at kNow, before kNow+1, so all three are purged.
    EXPECT_EQ(Apply(purge), 3);
    EXPECT_TRUE(Read(1).purged);
    EXPECT_FALSE(store_->FindNumber("go.example", "http://www.example.com/a").has_value());
    auto again = Create("http://www.example.com/a", "www.example.com", std::nullopt, kNow + 20, "go.example");
    ASSERT_TRUE(again.has_value());
    // The fixture holds eight links, so the new one is numbered after them.
    EXPECT_GT(again->number, 8);
}

// A primary and its streaming replica of the test's own (tests/shortlink/postgres.sh), made
// from the fixture's template cluster beside it; stopped at the end.
class PostgresReplica : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        fixture_ = FindPostgresServer(error);
        // The test's own servers are made from the template cluster, so without one there is
        // nothing to start.
        ASSERT_FALSE(fixture_.templateDir.empty()) << error;
        std::string parent = std::filesystem::path(fixture_.templateDir).parent_path().string();
        for (std::string* dir : {&primaryDir_, &replicaDir_}) {
            std::string pattern = parent + "/own-XXXXXX";
            // mkdtemp replaces the X's in place, which is why it writes through data() before the
            // name is copied out.
            ASSERT_NE(mkdtemp(pattern.data()), nullptr);
            *dir = pattern;
        }
        ASSERT_TRUE(Script("start '" + primaryDir_ + "'"));
        primary_ = EnvUri(primaryDir_);
        ASSERT_FALSE(primary_.empty());
        // The database is made on the primary before the replica is made from it.
        ASSERT_TRUE(ServerCommand(primary_, "CREATE DATABASE links", error)) << error;
        ASSERT_TRUE(Script("replica '" + replicaDir_ + "' '" + primaryDir_ + "'"));
        replica_ = EnvUri(replicaDir_);
        ASSERT_FALSE(replica_.empty());
    }

    void TearDown() override
    {
        // The replica is stopped before its primary; an empty directory means SetUp failed before
        // making it.
        for (const std::string* dir : {&replicaDir_, &primaryDir_}) {
            if (dir->empty()) continue;
            Script("stop '" + *dir + "'");
            std::filesystem::remove_all(*dir);
        }
    }

    bool Script(const std::string& args)
    {
        // The template goes to the script in the environment; its output is dropped and only the
        // exit status counts.
        std::string command = "ZV_PG_TEMPLATE='" + fixture_.templateDir + "' bash '" ZV_SHORTLINK_POSTGRES_SCRIPT "' " +
            args + " >/dev/null";
        return std::system(command.c_str()) == 0;
    }

    // The script writes each server's URI into the env file in its directory.
    static std::string EnvUri(const std::string& dir)
    {
        std::ifstream in(dir + "/env");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("ZV_PG_URI=")) return line.substr(10);
        }
        return {};
    }

    static bool Eventually(const std::function<bool()>& done)
    {
        // Up to 300 polls 100 ms apart, about 30 seconds, then one last check whose answer is
        // returned.
        for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(100ms);
        return done();
    }

    PostgresServer fixture_;
    std::string primaryDir_;
    std::string replicaDir_;
    std::string primary_;  // URIs, without the database
    std::string replica_;
};

// A front end that has read the change mark never takes from the replica a link whose state is
// older than that mark: it reads the link from the primary while the replica has not replayed it.
TEST_F(PostgresReplica, ALinkIsReadFromThePrimaryWhileTheReplicaIsBehindOnTheChanges)
{
    PostgresStoreOptions options;
    options.uri = primary_ + "/links";
    // Writes go to the primary; reads may go to the replica.
    options.readUri = replica_ + "/links";
    std::string error;
    auto store = OpenPostgresStore(options, error);
    ASSERT_NE(store, nullptr) << error;
    auto promise = std::make_shared<std::promise<std::optional<FoundLink>>>();
    store->FindOrCreate(NewLink{kDomain, "https://example.com/r", "example.com", std::nullopt, kT0},
                        [promise](std::optional<FoundLink> link) { promise->set_value(link); });
    auto made = promise->get_future().get();
    ASSERT_TRUE(made.has_value());
    std::string onReplica = "SELECT state FROM zorvane_shortlink.links WHERE id = " + std::to_string(made->number);
    // The link must reach the replica before replay is paused, or the stale read below would find
    // no link at all.
    ASSERT_TRUE(Eventually([&] { return QueryValue(replica_ + "/links", onReplica) == "active"; }));

    // The replica stops replaying; the link is blocked on the primary.
    QueryValue(replica_ + "/links", "SELECT pg_wal_replay_pause()::text");
    ASSERT_TRUE(Eventually(
        [&] { return QueryValue(replica_ + "/links", "SELECT pg_get_wal_replay_pause_state()") == "paused"; }));
    LinkChange block = Change(Kind::Block, kT0 + 10, "phishing");
    block.number = made->number;
    ASSERT_EQ(store->Apply(block, error), 1) << error;
    // The block exists on the primary only.
    ASSERT_EQ(QueryValue(replica_ + "/links", onReplica), "active");

    // Another front end: it reads from the replica until it has seen the change mark.
    auto other = OpenPostgresStore(options, error);
    ASSERT_NE(other, nullptr) << error;
    StoredLink link;
    ASSERT_EQ(other->Get(made->number, link), LookupStatus::Found);
    // The new store has not read the mark, so it reads from the replica and sees the link as it
    // was.
    EXPECT_EQ(link.state, LinkState::Active) << "read from the replica before the mark was seen";
    for (LinkStore* s : {store.get(), other.get()}) {
        // Reading the mark makes each store read this link from the primary while the replica is
        // behind it, so both see the block and its reason, by number and by target.
        ASSERT_TRUE(s->ChangeMark().has_value());
        ASSERT_EQ(s->Get(made->number, link), LookupStatus::Found);
        EXPECT_EQ(link.state, LinkState::Blocked);
        EXPECT_EQ(link.reason, "phishing");
        auto found = s->FindNumber(kDomain, "https://example.com/r");
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->state, LinkState::Blocked);
    }
    // Replay resumes so the replica can be stopped cleanly.
    QueryValue(replica_ + "/links", "SELECT pg_wal_replay_resume()::text");
    other->Close();
    store->Close();
}

// Each TEST_P runs once per store, named with the suffix from BackendName.
INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values(Backend::Postgres, Backend::Sqlite), BackendName);

}  // namespace
}  // namespace zv::shortlink
