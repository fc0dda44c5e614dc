// SPDX-License-Identifier: MIT
#include "shortlink/sqlite_schema.h"

#include "shortlink/target_host.h"

#include <iterator>
#include <string_view>

namespace zv::shortlink::sqlite {
namespace {

// Version 0: the tables of the first releases, made by every release since when they are missing.
constexpr const char* kBaseTables =
    "CREATE TABLE IF NOT EXISTS domains("
    "  id INTEGER PRIMARY KEY,"
    "  name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS links("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  domain INTEGER NOT NULL REFERENCES domains(id),"
    "  target TEXT NOT NULL,"
    "  hash INTEGER NOT NULL,"
    "  created INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS links_by_hash ON links(hash);"
    // Counts live in a narrow table of their own: a second's worth of counts rewrites few pages.
    "CREATE TABLE IF NOT EXISTS visits("
    "  link INTEGER PRIMARY KEY,"
    "  count INTEGER NOT NULL);"
    // The visit batches added (their ids), so that a batch sent again adds nothing; a week's worth.
    "CREATE TABLE IF NOT EXISTS visit_batches("
    "  id TEXT PRIMARY KEY,"
    "  written INTEGER NOT NULL);"
    // The key of the codes and the last link that keeps its numbered code; the writer's probe; the
    // change mark.
    "CREATE TABLE IF NOT EXISTS settings("
    "  name TEXT PRIMARY KEY,"
    "  value NOT NULL);";

// Version 3 (1 and 2 were the PostgreSQL store's alone): the states of links and their dates,
// visits by day with people and bots apart, the operators' audit and the change mark.
constexpr const char* kVersion3 =
    // The target's host in normal form, and reversed for the index (ReversedHost).
    "ALTER TABLE links ADD COLUMN host TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE links ADD COLUMN rhost TEXT NOT NULL DEFAULT '';"
    // As stored: a link past its expiry time is expired whatever this says.
    "ALTER TABLE links ADD COLUMN state TEXT NOT NULL DEFAULT 'active'"
    "  CHECK(state IN ('active', 'disabled', 'blocked'));"
    "ALTER TABLE links ADD COLUMN reason TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE links ADD COLUMN expires INTEGER;"
    "ALTER TABLE links ADD COLUMN changed INTEGER NOT NULL DEFAULT 0;"
    // A purged link keeps its row (its code stays taken) without its target.
    "ALTER TABLE links ADD COLUMN purged INTEGER NOT NULL DEFAULT 0;"
    // The links of before get their hosts as new links do; the indexes are made after the rows.
    "UPDATE links SET changed = created, host = zv_target_host(target);"
    "UPDATE links SET rhost = zv_reversed_host(host);"
    "CREATE INDEX links_by_host ON links(rhost);"
    "CREATE INDEX links_by_state ON links(state);"
    "ALTER TABLE visits ADD COLUMN bots INTEGER NOT NULL DEFAULT 0;"
    // Link 0: the codes that name no link.
    "CREATE TABLE visit_days("
    "  link INTEGER NOT NULL,"
    "  day INTEGER NOT NULL,"
    "  people INTEGER NOT NULL DEFAULT 0,"
    "  bots INTEGER NOT NULL DEFAULT 0,"
    "  PRIMARY KEY(link, day)) WITHOUT ROWID;"
    // The retention drops the oldest days.
    "CREATE INDEX visit_days_by_day ON visit_days(day);"
    "CREATE TABLE audit("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  at INTEGER NOT NULL,"
    "  actor TEXT NOT NULL,"
    "  command TEXT NOT NULL,"
    "  reason TEXT NOT NULL,"
    "  links INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO settings(name, value) VALUES('change_mark', 0);";

struct Upgrade {
    int to;
    const char* sql;
};
constexpr Upgrade kUpgrades[] = {{3, kVersion3}};
static_assert(kUpgrades[std::size(kUpgrades) - 1].to == kSchemaVersion);

std::string_view ValueText(sqlite3_value* value)
{
    auto text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value))) : std::string_view();
}

void TargetHostFunction(sqlite3_context* context, int, sqlite3_value** args)
{
    std::string host = TargetHostOf(ValueText(args[0]));
    sqlite3_result_text(context, host.data(), static_cast<int>(host.size()), SQLITE_TRANSIENT);
}

void ReversedHostFunction(sqlite3_context* context, int, sqlite3_value** args)
{
    std::string reversed = ReversedHost(ValueText(args[0]));
    sqlite3_result_text(context, reversed.data(), static_cast<int>(reversed.size()), SQLITE_TRANSIENT);
}

std::string Error(sqlite3* db) { return std::string(sqlite3_errmsg(db)); }

}  // namespace

int SchemaVersion(sqlite3* db)
{
    sqlite3_stmt* st = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        version = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    return version;
}

std::string NewerSchemaMessage(const std::string& path, int version)
{
    return path + " holds the links of a newer zorvane-shortlink (its tables are of version " +
        std::to_string(version) + ", this program knows up to version " + std::to_string(kSchemaVersion) +
        "): run that release, or a newer one";
}

bool PrepareSchema(sqlite3* db, const std::string& path, int& from, std::string& error)
{
    // A new file is made as the first releases made it, and upgraded as theirs are.
    bool fresh = false;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='links'", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        fresh = sqlite3_column_int(st, 0) == 0;
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(db, kBaseTables, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = "cannot make the tables: " + Error(db);
        return false;
    }
    from = SchemaVersion(db);
    if (from < 0) {
        error = "cannot read the version of the tables: " + Error(db);
        return false;
    }
    if (from > kSchemaVersion) {
        error = NewerSchemaMessage(path, from);
        return false;
    }
    if (sqlite3_exec(db, ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str(), nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
        error = "cannot mark the file: " + Error(db);
        return false;
    }
    if (from == kSchemaVersion) return true;
    // The upgrades compute hosts with the functions the store uses: registered for them alone.
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    sqlite3_create_function_v2(db, "zv_target_host", 1, kFlags, nullptr, TargetHostFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "zv_reversed_host", 1, kFlags, nullptr, ReversedHostFunction, nullptr, nullptr,
                               nullptr);
    bool ok = true;
    for (const Upgrade& upgrade : kUpgrades) {
        if (upgrade.to <= from) continue;
        if (sqlite3_exec(db, upgrade.sql, nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(upgrade.to)).c_str(), nullptr, nullptr,
                         nullptr) != SQLITE_OK) {
            error = "cannot upgrade the tables to version " + std::to_string(upgrade.to) + ": " + Error(db);
            ok = false;
            break;
        }
    }
    sqlite3_create_function_v2(db, "zv_target_host", 1, kFlags, nullptr, nullptr, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "zv_reversed_host", 1, kFlags, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (fresh) from = kSchemaVersion;
    return ok;
}

std::string ReversedHost(std::string_view host) { return std::string(host.rbegin(), host.rend()); }

HostRange HostRangeOf(std::string_view host)
{
    // '/' follows '.' in every collation by bytes: [r + ".", r + "/") holds exactly the reversed
    // hosts that begin with r and a dot.
    HostRange range;
    range.first = ReversedHost(host);
    range.under = range.first + ".";
    range.above = range.first + "/";
    return range;
}

}  // namespace zv::shortlink::sqlite
