// SPDX-License-Identifier: MIT
// Where the links live: an SQLite file for one host (store_sqlite.cpp), or a PostgreSQL database
// that several front ends on several hosts share (store_postgres.cpp).
//
// Links are numbered from 1 in the order they are made and never deleted or renumbered; a
// number is never given out twice. The store also keeps the key its links' codes are made with
// (codes.h).
//
// A store that cannot write (a read-only file, a full disk) still serves reads: creations fail,
// and the store tries writing again by itself from time to time. Failures are logged by the
// store with their cause.
#pragma once

#include "shortlink/codes.h"
#include "shortlink/histogram.h"

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::shortlink {

// What a link does. Only an active link leads to its target; the others answer 410 Gone. A link's
// row is never deleted, so its code is never given out again.
enum class LinkState {
    Active,
    Disabled,  // by its operator, until enabled again
    Blocked,  // for abuse, with a reason; only an operator enables it again
    Expired,  // its expiry time has passed (or an operator expired it)
};

// "active", "disabled", "blocked", "expired"; ParseLinkState takes the same names.
std::string_view LinkStateName(LinkState state);
bool ParseLinkState(std::string_view name, LinkState& out);

// Times are seconds since 1970 (UTC); days are days since 1970-01-01 (UTC).
using UnixSeconds = std::int64_t;
using UtcDay = std::int32_t;
inline UtcDay DayOf(UnixSeconds t) { return static_cast<UtcDay>((t >= 0 ? t : t - 86399) / 86400); }

// The state of a link at time now, from its stored state and expiry: an active link whose expiry
// time has come is expired.
inline LinkState StateAt(LinkState stored, const std::optional<UnixSeconds>& expires, UnixSeconds now)
{
    if (stored == LinkState::Active && expires && *expires <= now) return LinkState::Expired;
    return stored;
}

struct StoredLink {
    std::int64_t number = 0;
    std::string domain;
    std::string target;  // empty once purged
    bool purged = false;  // the target was dropped (purge): the row stays so that the code stays taken
    std::string host;  // the target's host in its normal form (target_policy.h); empty when it has none
    LinkState state = LinkState::Active;  // as stored; an active link whose expiry passed is expired
    std::string reason;  // why it was blocked or disabled; empty when none was given
    UnixSeconds created = 0;
    std::optional<UnixSeconds> expires;  // when it expires; none: never
    UnixSeconds changed = 0;  // the last change of its state (created, when never changed)
    std::int64_t visits = 0;  // every visit recorded with AddVisits, by people and bots
    std::int64_t bots = 0;  // of them, by bots (counted since the store knows bots)

    LinkState StateAt(UnixSeconds now) const { return shortlink::StateAt(state, expires, now); }
};

enum class LookupStatus { Found, Missing, Failed };

// The visits of one link on one day (UTC), people and bots apart. Link 0 stands for every code
// that names no link: one count a day, not a row for each code.
struct VisitCount {
    std::int64_t link = 0;
    UtcDay day = 0;
    std::int64_t people = 0;
    std::int64_t bots = 0;
    friend bool operator==(const VisitCount&, const VisitCount&) = default;
};

// Visit counts written as one batch. The id names the batch among every batch of every front
// end: a batch is added at most once, however often it is sent (its COMMIT may have reached the
// server while the answer was lost). The counts of a link are added to its total (visits, bots)
// and to its row of that day.
struct VisitBatch {
    std::string id;
    std::vector<VisitCount> counts;  // sorted by (link, day), each pair once
    // When set, the rows of days before this one are dropped in the same transaction (the totals
    // stay): the retention of the counts by day.
    std::optional<UtcDay> dropDaysBefore;
};

// The visits of one link (or of link 0) on one day.
struct DayVisits {
    UtcDay day = 0;
    std::int64_t people = 0;
    std::int64_t bots = 0;
    friend bool operator==(const DayVisits&, const DayVisits&) = default;
};

// Which links an operator lists, newest first.
struct LinkQuery {
    std::string domain;  // empty: every domain
    std::string host;  // empty, or a host in normal form: links to it and to hosts under it
    std::optional<LinkState> state;  // as StateAt(now) tells
    UnixSeconds now = 0;
    std::optional<std::int64_t> before;  // only links numbered below this (the next page)
    int limit = 50;
};

// A change an operator makes, kept in the audit with who made it and why.
struct LinkChange {
    enum class Kind {
        Disable,  // number: active -> disabled
        Enable,  // number: disabled, blocked or expired -> active; the expiry is cleared
        Block,  // number: -> blocked, with reason
        BlockHost,  // every link whose host is host or under it -> blocked, with reason
        Expire,  // number: expires at expires (now when not given)
        Purge,  // drops the targets of links expired, disabled or blocked before `before`
    };
    Kind kind = Kind::Disable;
    std::int64_t number = 0;
    std::string host;  // BlockHost: in normal form
    std::string reason;
    std::optional<UnixSeconds> expires;
    UnixSeconds before = 0;  // Purge
    bool dryRun = false;  // Purge: counts the links, changes nothing and writes no audit entry
    UnixSeconds now = 0;
    std::string actor;  // who: the user name of the operator's account
    std::string command;  // what, as given: "block 3fQx9 --reason phishing"
};

struct AuditEntry {
    std::int64_t id = 0;
    UnixSeconds at = 0;
    std::string actor;
    std::string command;
    std::string reason;
    std::int64_t links = 0;  // how many links it changed
};

// What the store can do now, for the health check.
struct StoreHealth {
    bool reads = true;
    bool writes = true;
    std::string problem;  // empty, or what fails and why ("read-only: ...", "corrupt: ...")
    std::string detail;  // empty, or more lines for the operator (a replica that fails, served around)
};

// Counts since the store was opened, for the metrics.
struct StoreStats {
    // Commits by how long they took: up to 1, 2, 5, 10, 20, 50, 100, 200, 500 ms, and longer.
    static constexpr double kCommitSeconds[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5};
    Histogram commits{kCommitSeconds};  // write transactions committed, by how long they took
    std::uint64_t failedCommits = 0;
    std::uint64_t committedJobs = 0;  // creations and visit batches in them
    std::uint64_t roundTrips = 0;  // exchanges with a database server (0 for a store in a file)
};

// A link to make.
struct NewLink {
    std::string domain;
    std::string target;
    std::string host;  // the target's host in normal form
    std::optional<UnixSeconds> expires;
    UnixSeconds now = 0;  // its creation time
};

// An existing link as creation finds it: the same target on the same domain gets the same link
// while it is active; the service refuses to hand out a link that is not.
struct FoundLink {
    std::int64_t number = 0;
    LinkState state = LinkState::Active;
    std::optional<UnixSeconds> expires;
    LinkState StateAt(UnixSeconds now) const { return shortlink::StateAt(state, expires, now); }
};

class LinkStore {
public:
    virtual ~LinkStore() = default;

    // The link for target on domain if it exists, read without writing.
    // Missing also when the store could not be read (the caller then goes the writing way).
    virtual std::optional<FoundLink> FindNumber(std::string_view domain, std::string_view target) = 0;

    // Finds the link for target on domain or makes it; a new link is active, with host (the
    // target's host in normal form) and the expiry time given. done gets the link's number once the link
    // is durable (it survives a crash of the process or of the machine from then on), or nullopt
    // when it could not be stored. done may run on another thread, and before this returns.
    using Done = std::function<void(std::optional<FoundLink> link)>;
    virtual void FindOrCreate(NewLink link, Done done) = 0;

    // The link with this number, with its state, dates and visit totals.
    virtual LookupStatus Get(std::int64_t number, StoredLink& out) = 0;

    // Adds a batch of visit counts to the stored links, in the transaction that records its id;
    // a batch whose id is recorded already adds nothing. True once the batch is durable (added now
    // or before).
    virtual bool AddVisits(const VisitBatch& batch) = 0;

    // A number that grows whenever an operator changes the state of a link (LinkChange, from any
    // process on the same database); nullopt when it cannot be read now. The service reads it
    // about once a second and forgets the links it keeps in memory when it changed.
    virtual std::optional<std::uint64_t> ChangeMark() = 0;

    // The visits by day of link (0: of codes that name no link) from day from on, oldest first;
    // days without visits are left out. False when the store cannot be read.
    virtual bool VisitsByDay(std::int64_t link, UtcDay from, std::vector<DayVisits>& out) = 0;

    // The operator's side: synchronous, on the primary, each change in one transaction with its
    // audit entry and a new ChangeMark. Apply returns how many links were changed (or, for a dry
    // run, would be), nullopt with the cause in error when the store failed. Changing a link to
    // the state it has already changes nothing and counts 0.
    virtual std::optional<std::int64_t> Apply(const LinkChange& change, std::string& error) = 0;
    virtual bool List(const LinkQuery& query, std::vector<StoredLink>& out, std::string& error) = 0;
    // The audit, newest first: at most limit entries, numbered below before when given.
    virtual bool Audit(int limit, std::optional<std::int64_t> before, std::vector<AuditEntry>& out,
                       std::string& error) = 0;

    // The key of the codes, made when the store was first written; nullopt while it has none
    // (a store that has not been writable since it was made).
    virtual std::optional<CodeKey> Key() = 0;

    // True while the store cannot tell yet whether it has a key (a database server not reached
    // since the start): a code means nothing until then, not even an old numbered one. Once false
    // it stays false, and Key() answers from then on.
    virtual bool KeyPending() { return false; }

    virtual StoreHealth Health() = 0;
    virtual StoreStats Stats() = 0;

    // Finishes the work handed over so far and refuses more (FindOrCreate then answers nullopt).
    virtual void Close() = 0;
};

// Opens (creating when needed) the SQLite database at path; read-only when it cannot be written.
// nullptr with a message in error when it cannot be read at all or is not a database of ours.
// The database's pages are checked in the background after opening (PRAGMA quick_check); what
// is found is logged and shown by Health.
std::unique_ptr<LinkStore> OpenSqliteStore(const std::string& path, std::string& error);

struct PostgresStoreOptions {
    std::string uri;  // the primary: every write, and the reads the replica cannot answer
    std::string readUri;  // empty, or a streaming replica of the primary for reads
    int connections = 4;  // reading connections at most, to each server
};

// Opens the link store in the PostgreSQL database that options.uri names (a libpq connection
// URI; what it leaves out comes from the PG* environment variables, a password also from the
// password file). The store keeps its tables in the schema "zorvane_shortlink", which it makes and
// upgrades itself. A server that cannot be reached is tried again in the background meanwhile
// (everything fails until then); nullptr with a message in error when a URI is not one, or
// when the database holds a schema of a newer version or of another program.
std::unique_ptr<LinkStore> OpenPostgresStore(const PostgresStoreOptions& options, std::string& error);

// The database a PostgreSQL URI names, for the log: user, hosts, ports, database and TLS mode,
// never a password; empty when uri is not a libpq connection string.
std::string PostgresStoreName(const std::string& uri);

}  // namespace zv::shortlink
