// Where the links live. One implementation over an SQLite file (store_sqlite.cpp); a shared
// database server could stand behind the same interface.
//
// Links are numbered from 1 in the order they are made and never deleted or renumbered; a
// link's code is its number in base 62. A number is never given out twice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::shortlink {

struct StoredLink {
    std::string target;
    std::int64_t visits = 0;  // as far as they were recorded with AddVisits
};

enum class LookupStatus { Found, Missing, Failed };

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

    // Finishes the work handed over so far and refuses more (FindOrCreate then answers nullopt).
    virtual void Close() = 0;
};

// Opens (creating when needed) the SQLite database at path. nullptr with a message in error
// when it cannot be opened or is not a database of ours.
std::unique_ptr<LinkStore> OpenSqliteStore(const std::string& path, std::string& error);

}  // namespace zv::shortlink
