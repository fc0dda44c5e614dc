// Where the links live. One implementation over an SQLite file (store_sqlite.cpp); a shared
// database server could stand behind the same interface.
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

// What the store can do now, for the health check.
struct StoreHealth {
    bool reads = true;
    bool writes = true;
    std::string problem;  // empty, or what fails and why ("read-only: ...", "corrupt: ...")
};

// Counts since the store was opened, for the metrics.
struct StoreStats {
    std::uint64_t commits = 0;  // write transactions committed
    std::uint64_t failedCommits = 0;
    std::uint64_t committedJobs = 0;  // creations and visit batches in them
    double commitSeconds = 0;  // time spent in committed transactions, in total
    // Commits by how long they took: up to 1, 2, 5, 10, 20, 50, 100, 200, 500 ms, and longer.
    static constexpr double kBucketSeconds[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5};
    std::uint64_t commitBuckets[std::size(kBucketSeconds) + 1] = {};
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

    // Adds counts of visits (number, count) to the stored links; true once they are durable.
    virtual bool AddVisits(const std::vector<std::pair<std::int64_t, std::int64_t>>& counts) = 0;

    // The key of the codes, made when the store was first written; nullopt while it has none
    // (a store that has not been writable since it was made).
    virtual std::optional<CodeKey> Key() = 0;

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

}  // namespace zv::shortlink
