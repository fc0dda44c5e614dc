// SPDX-License-Identifier: MIT
// The link store's tables in an SQLite file, and their versions.
//
// The file says it is ours by its application id ("ZVSL") and tells the version of its tables in
// PRAGMA user_version. Version 0 is the store of the first releases: domains, links, the visit
// totals, the visit batches and the settings, as kBaseTables makes them. Each later version is
// reached from the one before by an upgrade that runs inside the transaction that opens the file
// for writing, so that a file is either upgraded whole or left as it was. A file of a newer
// version than this program knows is refused.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace zv::shortlink::sqlite {

inline constexpr int kApplicationId = 0x5A56534C;  // "ZVSL"

// The version of the tables this program makes and uses.
inline constexpr int kSchemaVersion = 3;

// The version of the tables in the database db has open; -1 when it cannot be read.
int SchemaVersion(sqlite3* db);

// The refusal of a file whose tables are of a newer version than this program knows.
std::string NewerSchemaMessage(const std::string& path, int version);

// Makes the tables, or upgrades them to kSchemaVersion, and marks the file as ours; inside a write
// transaction the caller has begun (BEGIN IMMEDIATE) and commits. from is the version found, or
// kSchemaVersion for a new file (nothing was upgraded). False with the cause in error, the
// transaction then to be rolled back.
bool PrepareSchema(sqlite3* db, const std::string& path, int& from, std::string& error);

// A host's characters in reverse order ("a.example.com" -> "moc.elpmaxe.a"), as the links keep it
// beside the host: the hosts under a host then share a prefix, and are found in the index by a
// range of it (see HostRange).
std::string ReversedHost(std::string_view host);

// The range of reversed hosts that are host's own or those of hosts under it: equal to first, or
// from under (inclusive) to above (exclusive).
struct HostRange {
    std::string first;
    std::string under;
    std::string above;
};
HostRange HostRangeOf(std::string_view host);

}  // namespace zv::shortlink::sqlite
