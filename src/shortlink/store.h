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

struct StoredLink {
    std::string domain;
    std::string target;
    std::int64_t visits = 0;  // as far as they were recorded with AddVisits
};

enum class LookupStatus { Found, Missing, Failed };

// Visit counts (link number, count) written as one batch. The id names the batch among every batch
// of every front end: a batch is added at most once, however often it is sent (its COMMIT may have
// reached the server while the answer was lost).
struct VisitBatch {
    std::string id;
    std::vector<std::pair<std::int64_t, std::int64_t>> counts;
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

class LinkStore {
public:
    virtual ~LinkStore() = default;

    // The number of the link for target on domain if it exists, read without writing.
    // Missing also when the store could not be read (the caller then goes the writing way).
    virtual std::optional<std::int64_t> FindNumber(std::string_view domain, std::string_view target) = 0;

    // Finds the link for target on domain or makes it. done gets the link's number once the link
    // is durable (it survives a crash of the process or of the machine from then on), or nullopt
    // when it could not be stored. done may run on another thread, and before this returns.
    using Done = std::function<void(std::optional<std::int64_t> number)>;
    virtual void FindOrCreate(std::string domain, std::string target, Done done) = 0;

    // The link with this number.
    virtual LookupStatus Get(std::int64_t number, StoredLink& out) = 0;

    // Adds a batch of visit counts to the stored links, in the transaction that records its id;
    // a batch whose id is recorded already adds nothing. True once the batch is durable (added now
    // or before).
    virtual bool AddVisits(const VisitBatch& batch) = 0;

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
