// SPDX-License-Identifier: MIT
// The store's tables in a PostgreSQL database: the schema zorvane_shortlink, made and upgraded
// by the store itself under an advisory lock (front ends that start at once on an empty database
// do not race), its version in zorvane_shortlink.schema_version, and the key of the codes in
// zorvane_shortlink.settings, made once in the database so that every front end makes the same
// codes. A database of a newer version, or whose schema holds another program's tables, is
// refused. An upgrade is one transaction, work done in C++ included (the hosts of the links that
// version 3 adds, read and written back a chunk at a time): a failed one leaves the version before.
#pragma once

#include "shortlink/codes.h"
#include "shortlink/postgres_connection.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace zv::shortlink::pg {

// The version of the schema this program makes and uses.
extern const int kSchemaVersion;

// The schema's version (one row of one int4), for a connection that only reads.
inline constexpr const char* kReadVersion = "SELECT version FROM zorvane_shortlink.schema_version";

// The rows of the settings that make a database the store's: the key of the codes.
inline constexpr const char* kReadKey =
    "SELECT name, value FROM zorvane_shortlink.settings WHERE name IN ('code_key', 'legacy_codes_up_to')";

// The key in the rows that kReadKey reads; nullopt when it is missing or damaged.
std::optional<CodeKey> KeyOf(PGresult* settings);

enum class SchemaStatus {
    Ready,  // the schema is there, of this version, and key holds its key of the codes
    Failed,  // it could not be looked at or made now (the connection, the server): try again later
    Refused,  // the database is not one this store can use; not tried again
};

struct SchemaResult {
    SchemaStatus status = SchemaStatus::Failed;
    std::string message;  // why, unless Ready
    CodeKey key = {};
};

// Makes or upgrades the schema on the connection, makes the key of the codes when there is none,
// and reads the key. name is the database's name for the log, which says when the schema was made
// or upgraded.
SchemaResult PrepareSchema(Connection& c, const std::string& name, std::atomic<std::uint64_t>& roundTrips);

}  // namespace zv::shortlink::pg
