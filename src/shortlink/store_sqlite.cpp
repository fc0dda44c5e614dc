// SPDX-License-Identifier: MIT
// The link store over one SQLite file in WAL mode.
//
// Reads (lookups by number, by target) go through a small pool of read-only connections, so
// they run in parallel and never wait for a write. All writes go through one writer thread
// that takes every request waiting at that moment into one transaction and commits it with
// synchronous=FULL before it hands out any result: group commit, and nothing is answered before
// it is on disk.
//
// When the file cannot be written (read-only, full disk) the store serves reads alone: the writer
// thread answers creations with a failure at once and tries again every two seconds, until a
// write goes through. Every failure is logged with SQLite's words for its cause.
//
// The operator's changes (Apply) do not queue behind the visits: they run at once on a connection
// of their own, each in one transaction with its audit entry and a new change mark. The operator's
// command is a process of its own on the same file, so every connection waits for the others'
// writes (a busy timeout) instead of failing.
//
// The tables and their upgrades are in sqlite_schema.cpp. A file that cannot be written is read
// with the tables it has: one still of version 0 reads as links that are all active, without
// hosts, dates or counts by day.

#include "shortlink/batch_writer.h"
#include "shortlink/link_text.h"
#include "shortlink/log.h"
#include "shortlink/sqlite_schema.h"
#include "shortlink/store.h"
#include "shortlink/target_host.h"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zv::shortlink {
namespace {

using sqlite::kApplicationId;
using sqlite::kSchemaVersion;

constexpr auto kRetryWriting = std::chrono::seconds(2);
constexpr std::int64_t kKeepBatchIdsSeconds = 7 * 24 * 3600;
constexpr int kBusyMillis = 10000;

// The columns a StoredLink is read from (ReadLink), over links l, domains d and visits v.
const std::string kLinkColumns =
    "l.target, coalesce(v.count, 0), d.name, l.purged, l.host, l.state, l.reason, l.created, l.expires,"
    " CASE WHEN l.changed = 0 THEN l.created ELSE l.changed END, coalesce(v.bots, 0)";
// The same from tables of version 0, which know none of it.
const std::string kLinkColumnsV0 =
    "l.target, coalesce(v.count, 0), d.name, 0, '', 'active', '', l.created, NULL,"
    " l.created, 0";
const std::string kLinkTables = " FROM links l JOIN domains d ON d.id = l.domain LEFT JOIN visits v ON v.link = l.id";

std::string ColumnText(sqlite3_stmt* st, int i)
{
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

std::optional<std::int64_t> ColumnOptional(sqlite3_stmt* st, int i)
{
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(st, i);
}

// A stored state; what no release writes reads as disabled, which leads nowhere.
LinkState StoredState(const std::string& name)
{
    LinkState state = LinkState::Disabled;
    if (!ParseLinkState(name, state) || state == LinkState::Expired) return LinkState::Disabled;
    return state;
}

// The stored link in the columns ZV_LINK_COLUMNS from column first on.
void ReadLink(sqlite3_stmt* st, int first, StoredLink& out)
{
    out.target = ColumnText(st, first);
    out.visits = sqlite3_column_int64(st, first + 1);
    out.domain = ColumnText(st, first + 2);
    out.purged = sqlite3_column_int64(st, first + 3) != 0;
    out.host = ColumnText(st, first + 4);
    out.state = StoredState(ColumnText(st, first + 5));
    out.reason = ColumnText(st, first + 6);
    out.created = sqlite3_column_int64(st, first + 7);
    out.expires = ColumnOptional(st, first + 8);
    out.changed = sqlite3_column_int64(st, first + 9);
    out.bots = sqlite3_column_int64(st, first + 10);
}

std::int64_t LinkHash(std::string_view domain, std::string_view target)
{
    std::uint64_t h = TextHash(domain);
    h = TextHash(std::string_view("\0", 1), h);
    return static_cast<std::int64_t>(TextHash(target, h));
}

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt); }
    bool Prepare(sqlite3* db, const char* sql)
    {
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) == SQLITE_OK;
    }
    void Reset()
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    void Text(int i, std::string_view text)
    {
        sqlite3_bind_text(stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    void Int(int i, std::int64_t v) { sqlite3_bind_int64(stmt, i, v); }
    void Optional(int i, const std::optional<std::int64_t>& v)
    {
        if (v) {
            sqlite3_bind_int64(stmt, i, *v);
        } else {
            sqlite3_bind_null(stmt, i);
        }
    }
};

// A statement made for one call.
struct Query : Statement {
    bool Prepare(sqlite3* db, const std::string& sql)
    {
        return sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) == SQLITE_OK;
    }
};

struct Connection {
    sqlite3* db = nullptr;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { sqlite3_close_v2(db); }
    bool Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    std::string Error() const
    {
        if (!db) return "out of memory";
        std::string text =
            std::string(sqlite3_errmsg(db)) + " (SQLite code " + std::to_string(sqlite3_extended_errcode(db));
        if (int e = sqlite3_system_errno(db); e != 0) text += ": " + std::string(std::strerror(e));
        return text + ")";
    }
    void Close()
    {
        sqlite3_close_v2(db);
        db = nullptr;
    }
};

// Opens path for reading. A database in WAL mode on a file system that cannot be written (no
// shared-memory file can be made beside it) is opened as immutable: it cannot change meanwhile.
bool OpenForReading(const std::string& path, Connection& conn)
{
    conn.Close();
    if (sqlite3_open_v2(path.c_str(), &conn.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(conn.db, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc == SQLITE_ROW) return true;
        if ((rc & 0xff) != SQLITE_CANTOPEN && (rc & 0xff) != SQLITE_READONLY) return true;  // for the caller to see
    }
    conn.Close();
    std::string uri = "file:";
    for (char c : path) {
        if (c == '?' || c == '#' || c == '%') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[c & 15];
        } else {
            uri += c;
        }
    }
    uri += "?immutable=1";
    return sqlite3_open_v2(uri.c_str(), &conn.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                           nullptr) == SQLITE_OK;
}

// A read-only connection with its statements, used by one thread at a time.
struct Reader {
    std::uint64_t generation = 0;
    int version = 0;  // of the tables when it was opened
    Connection conn;
    Statement find;
    Statement get;
    Statement mark;
};

class SqliteStore final : public BatchedStore {
public:
    explicit SqliteStore(std::string path) : BatchedStore(path, kRetryWriting), path_(std::move(path)) {}
    ~SqliteStore() override { Close(); }

    bool Open(std::string& error);

    std::optional<FoundLink> FindNumber(std::string_view domain, std::string_view target) override;
    LookupStatus Get(std::int64_t number, StoredLink& out) override;
    std::optional<std::uint64_t> ChangeMark() override;
    bool VisitsByDay(std::int64_t link, UtcDay from, std::vector<DayVisits>& out) override;
    std::optional<std::int64_t> Apply(const LinkChange& change, std::string& error) override;
    bool List(const LinkQuery& query, std::vector<StoredLink>& out, std::string& error) override;
    bool Audit(int limit, std::optional<std::int64_t> before, std::vector<AuditEntry>& out,
               std::string& error) override;

    std::optional<CodeKey> Key() override;
    StoreHealth Health() override;
    StoreStats Stats() override;
    void Close() override;

private:
    std::unique_ptr<Reader> TakeReader();
    void GiveBack(std::unique_ptr<Reader> reader);
    bool OpenWriter(std::string& error);
    bool LoadKey(sqlite3* db);
    void CheckPages();
    BatchOutcome WriteBatch(std::deque<WriteJob>& jobs, std::vector<std::optional<FoundLink>>& numbers, int attempt,
                            std::string& cause) override;
    bool TryAgain(std::string& cause) override;
    void WritableChanged(bool writable) override;
    std::optional<std::int64_t> DomainNumber(const std::string& name,
                                             std::unordered_map<std::string, std::int64_t>& added);
    bool AddCounts(const VisitBatch& batch);
    bool OpenOperator(std::string& error);
    // A reader on tables of this version, for the operator's reads; nullptr with error when none.
    std::unique_ptr<Reader> CurrentReader(std::string& error);

    std::string path_;
    ThrottledLog readFailures_{LogLevel::Error};

    // What the health check shows.
    std::mutex healthMutex_;
    std::string pageProblem_;
    bool lastReadFailed_ = false;
    std::thread checker_;
    std::atomic<bool> stopChecking_{false};

    std::mutex keyMutex_;
    std::optional<CodeKey> key_;

    // Writer side: used only by the writer thread once it runs.
    Connection writer_;
    Statement wFindDomain_, wAddDomain_, wFind_, wInsert_, wVisits_, wDays_, wDropDays_, wBatch_, wForgetBatches_;
    std::unordered_map<std::string, std::int64_t> domains_;
    std::int64_t batchesForgottenAt_ = 0;  // when old batch ids were last removed

    std::mutex readersMutex_;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::uint64_t readerGeneration_ = 0;

    // The operator's side: a connection of its own, opened when first needed.
    std::mutex operatorMutex_;
    Connection operator_;
    bool closed_ = false;  // guarded by operatorMutex_
};

bool SqliteStore::Open(std::string& error)
{
    // Ours, or empty: anything else is left alone. Read without writing, so that a file that
    // cannot be written is still looked at.
    {
        Connection probe;
        if (std::filesystem::exists(path_) && OpenForReading(path_, probe)) {
            sqlite3_stmt* st = nullptr;
            int appId = -1;
            int tables = -1;
            if (sqlite3_prepare_v2(probe.db, "PRAGMA application_id", -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW) {
                appId = sqlite3_column_int(st, 0);
            }
            sqlite3_finalize(st);
            if (sqlite3_prepare_v2(probe.db, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW) {
                tables = sqlite3_column_int(st, 0);
            }
            sqlite3_finalize(st);
            if (appId < 0 || tables < 0) {
                error = path_ + " is not a readable SQLite database: " + probe.Error();
                return false;
            }
            if (appId != kApplicationId && tables != 0) {
                error = path_ + " is a database of another program";
                return false;
            }
            if (int version = sqlite::SchemaVersion(probe.db); version > kSchemaVersion) {
                error = sqlite::NewerSchemaMessage(path_, version);
                return false;
            }
        }
    }

    std::string writeError;
    if (OpenWriter(writeError)) {
        batchWriter_.SetWritable(true, {});
    } else {
        // Served read-only: worth starting only when there is something to read.
        auto reader = TakeReader();
        if (!reader) {
            error = "cannot open " + path_ + ": " + writeError;
            return false;
        }
        GiveBack(std::move(reader));
        LoadKey(nullptr);
        batchWriter_.SetWritable(false, writeError);
    }
    // A first reader checks that reading works too.
    auto reader = TakeReader();
    if (!reader) {
        error = "cannot open " + path_ + " for reading";
        return false;
    }
    GiveBack(std::move(reader));
    batchWriter_.Start();
    checker_ = std::thread([this] { CheckPages(); });
    return true;
}

// Why a file cannot be written, in the operator's words, when the file system or the file says.
std::string WhyNotWritable(const std::string& path)
{
    std::filesystem::path file(path);
    std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    struct statvfs fs {};
    if (statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return "the file system is read-only; ";
    if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0) return "the file is read-only; ";
    if (access(dir.c_str(), W_OK) != 0) return "its directory cannot be written; ";
    return {};
}

bool SqliteStore::OpenWriter(std::string& error)
{
    writer_.Close();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &writer_.db, flags, nullptr) != SQLITE_OK) {
        error = WhyNotWritable(path_) + writer_.Error();
        writer_.Close();
        return false;
    }
    sqlite3_busy_timeout(writer_.db, kBusyMillis);
    // The index of target hashes is written at random places: a larger page cache keeps the
    // writer off the disk on big databases.
    bool ok = writer_.Exec("PRAGMA journal_mode=WAL") && writer_.Exec("PRAGMA synchronous=FULL") &&
        writer_.Exec("PRAGMA cache_size=-32768") && writer_.Exec("BEGIN IMMEDIATE");
    std::string schemaError;
    int upgradedFrom = kSchemaVersion;
    if (ok && !sqlite::PrepareSchema(writer_.db, path_, upgradedFrom, schemaError)) {
        error = schemaError;
        writer_.Exec("ROLLBACK");
        writer_.Close();
        return false;
    }
    // The key is made with the first write: links made before it keep their numbered codes.
    if (ok) {
        sqlite3_stmt* st = nullptr;
        bool hasKey = false;
        if (sqlite3_prepare_v2(writer_.db, "SELECT 1 FROM settings WHERE name='code_key'", -1, &st, nullptr) ==
            SQLITE_OK) {
            hasKey = sqlite3_step(st) == SQLITE_ROW;
        }
        sqlite3_finalize(st);
        if (!hasKey) {
            std::string secret = MakeCodeSecret();
            ok = secret.size() == kCodeSecretBytes &&
                sqlite3_prepare_v2(writer_.db,
                                   "INSERT INTO settings(name, value) VALUES('code_key', ?1),"
                                   " ('legacy_codes_up_to', (SELECT coalesce(max(id), 0) FROM links))",
                                   -1, &st, nullptr) == SQLITE_OK;
            if (ok) {
                sqlite3_bind_blob(st, 1, secret.data(), static_cast<int>(secret.size()), SQLITE_TRANSIENT);
                ok = sqlite3_step(st) == SQLITE_DONE;
            }
            sqlite3_finalize(st);
        }
    }
    ok = ok && writer_.Exec("COMMIT");
    if (!ok) {
        error = WhyNotWritable(path_) + writer_.Error();
        writer_.Exec("ROLLBACK");
        writer_.Close();
        return false;
    }
    if (upgradedFrom != kSchemaVersion) {
        Log(LogLevel::Notice,
            path_ + ": tables upgraded from version " + std::to_string(upgradedFrom) + " to " +
                std::to_string(kSchemaVersion));
    }
    // WAL must really be on: an in-memory or read-only file would silently stay in another mode.
    std::string mode;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(writer_.db, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    if (mode != "wal") {
        error = "cannot use write-ahead logging";
        writer_.Close();
        return false;
    }
    for (Statement* statement : {&wFindDomain_, &wAddDomain_, &wFind_, &wInsert_, &wVisits_, &wDays_, &wDropDays_,
                                 &wBatch_, &wForgetBatches_}) {
        sqlite3_finalize(statement->stmt);
        statement->stmt = nullptr;
    }
    if (!wFindDomain_.Prepare(writer_.db, "SELECT id FROM domains WHERE name=?1") ||
        !wAddDomain_.Prepare(writer_.db, "INSERT INTO domains(name) VALUES(?1)") ||
        !wFind_.Prepare(writer_.db,
                        "SELECT id, state, expires FROM links"
                        " WHERE hash=?1 AND domain=?2 AND target=?3 AND purged=0") ||
        !wInsert_.Prepare(writer_.db,
                          "INSERT INTO links(domain, target, hash, created, changed, host, rhost, expires)"
                          " VALUES(?1, ?2, ?3, ?4, ?4, ?5, ?6, ?7)") ||
        !wVisits_.Prepare(
            writer_.db,
            "INSERT INTO visits(link, count, bots) VALUES(?1, ?2, ?3)"
            " ON CONFLICT(link) DO UPDATE SET count = count + excluded.count, bots = bots + excluded.bots") ||
        !wDays_.Prepare(writer_.db,
                        "INSERT INTO visit_days(link, day, people, bots) VALUES(?1, ?2, ?3, ?4)"
                        " ON CONFLICT(link, day) DO UPDATE SET people = people + excluded.people,"
                        " bots = bots + excluded.bots") ||
        !wDropDays_.Prepare(writer_.db, "DELETE FROM visit_days WHERE day < ?1") ||
        !wBatch_.Prepare(writer_.db, "INSERT OR IGNORE INTO visit_batches(id, written) VALUES(?1, ?2)") ||
        !wForgetBatches_.Prepare(writer_.db, "DELETE FROM visit_batches WHERE written < ?1")) {
        error = "cannot prepare statements: " + writer_.Error();
        writer_.Close();
        return false;
    }
    domains_.clear();
    return LoadKey(writer_.db) || (error = "cannot read the key of the codes: " + writer_.Error(), false);
}

bool SqliteStore::LoadKey(sqlite3* db)
{
    std::unique_ptr<Reader> reader;
    if (!db) {
        reader = TakeReader();
        if (!reader) return false;
        db = reader->conn.db;
    }
    sqlite3_stmt* st = nullptr;
    CodeKey key;
    int found = 0;
    if (sqlite3_prepare_v2(db, "SELECT name, value FROM settings WHERE name IN ('code_key', 'legacy_codes_up_to')", -1,
                           &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string_view name(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            if (name == "code_key") {
                const void* blob = sqlite3_column_blob(st, 1);
                key.secret.assign(static_cast<const char*>(blob),
                                  static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
                ++found;
            } else {
                key.legacyUpTo = sqlite3_column_int64(st, 1);
                ++found;
            }
        }
    }
    sqlite3_finalize(st);
    if (reader) GiveBack(std::move(reader));
    if (found != 2 || key.secret.size() != kCodeSecretBytes) return false;
    std::lock_guard lock(keyMutex_);
    if (!key_) key_ = std::move(key);
    return true;
}

// Readers opened while nothing could be written may be immutable: not kept once it can.
void SqliteStore::WritableChanged(bool writable)
{
    if (!writable) return;
    std::lock_guard lock(readersMutex_);
    ++readerGeneration_;
    readers_.clear();
}

void SqliteStore::CheckPages()
{
    // Reads the whole file once; stops at the first 20 problems.
    Connection check;
    if (!OpenForReading(path_, check)) return;
    sqlite3_progress_handler(
        check.db, 1000, [](void* stop) { return static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0; },
        &stopChecking_);
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> problems;
    int rc = sqlite3_prepare_v2(check.db, "PRAGMA quick_check(20)", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            std::string line = text ? text : "";
            if (line != "ok" && !line.starts_with("*** in database")) problems.push_back(line);
        }
    }
    sqlite3_finalize(st);
    if (stopChecking_) return;
    if (rc != SQLITE_DONE && rc != SQLITE_OK) problems.push_back(check.Error());
    if (problems.empty()) return;
    for (const std::string& p : problems) Log(LogLevel::Error, path_ + ": damaged: " + p);
    std::lock_guard lock(healthMutex_);
    pageProblem_ = "corrupt: " + problems.front() + (problems.size() > 1 ? " (and more, see the log)" : "");
}

std::optional<CodeKey> SqliteStore::Key()
{
    std::lock_guard lock(keyMutex_);
    return key_;
}

StoreHealth SqliteStore::Health()
{
    // A real read: the first link, if any.
    StoredLink link;
    bool reads = Get(1, link) != LookupStatus::Failed;
    StoreHealth h;
    BatchWriter::State writing = batchWriter_.Current();
    std::lock_guard lock(healthMutex_);
    h.reads = reads && !lastReadFailed_ && pageProblem_.empty();
    h.writes = writing.writable;
    if (!pageProblem_.empty()) {
        h.problem = pageProblem_;
    } else if (!reads || lastReadFailed_) {
        h.problem = "cannot read the database";
    } else if (!writing.writable) {
        h.problem = "cannot write: " + writing.problem;
    }
    return h;
}

StoreStats SqliteStore::Stats() { return batchWriter_.Stats(); }

std::unique_ptr<Reader> SqliteStore::TakeReader()
{
    std::uint64_t generation;
    {
        std::lock_guard lock(readersMutex_);
        generation = readerGeneration_;
        if (!readers_.empty()) {
            auto r = std::move(readers_.back());
            readers_.pop_back();
            return r;
        }
    }
    auto r = std::make_unique<Reader>();
    if (!OpenForReading(path_, r->conn)) return nullptr;
    r->generation = generation;
    sqlite3_busy_timeout(r->conn.db, kBusyMillis);
    r->conn.Exec("PRAGMA mmap_size=268435456");
    r->version = sqlite::SchemaVersion(r->conn.db);
    if (r->version < 0) return nullptr;
    // Tables not upgraded yet (a file that could not be written since): read as they are.
    const bool old = r->version < kSchemaVersion;
    const std::string find = old ? "SELECT l.id, 'active', NULL FROM links l JOIN domains d ON d.id = l.domain"
                                   " WHERE l.hash=?1 AND d.name=?2 AND l.target=?3"
                                 : "SELECT l.id, l.state, l.expires FROM links l JOIN domains d ON d.id = l.domain"
                                   " WHERE l.hash=?1 AND d.name=?2 AND l.target=?3 AND l.purged=0";
    const std::string get = "SELECT " + (old ? kLinkColumnsV0 : kLinkColumns) + kLinkTables + " WHERE l.id=?1";
    const char* mark = old ? "SELECT 0" : "SELECT value FROM settings WHERE name='change_mark'";
    if (!r->find.Prepare(r->conn.db, find.c_str()) || !r->get.Prepare(r->conn.db, get.c_str()) ||
        !r->mark.Prepare(r->conn.db, mark)) {
        return nullptr;
    }
    return r;
}

void SqliteStore::GiveBack(std::unique_ptr<Reader> reader)
{
    std::lock_guard lock(readersMutex_);
    // Readers opened while nothing could be written may be immutable: not kept once it can.
    if (reader->generation == readerGeneration_) readers_.push_back(std::move(reader));
}

std::optional<FoundLink> SqliteStore::FindNumber(std::string_view domain, std::string_view target)
{
    auto r = TakeReader();
    if (!r) return std::nullopt;
    Statement& s = r->find;
    s.Int(1, LinkHash(domain, target));
    s.Text(2, domain);
    s.Text(3, target);
    std::optional<FoundLink> out;
    if (sqlite3_step(s.stmt) == SQLITE_ROW) {
        out = FoundLink{.number = sqlite3_column_int64(s.stmt, 0),
                        .state = StoredState(ColumnText(s.stmt, 1)),
                        .expires = ColumnOptional(s.stmt, 2)};
    }
    s.Reset();
    GiveBack(std::move(r));
    return out;
}

LookupStatus SqliteStore::Get(std::int64_t number, StoredLink& out)
{
    auto r = TakeReader();
    if (!r) {
        readFailures_.Write(path_ + ": cannot open for reading");
        return LookupStatus::Failed;
    }
    Statement& s = r->get;
    s.Int(1, number);
    LookupStatus status;
    int rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_ROW) {
        out.number = number;
        ReadLink(s.stmt, 0, out);
        status = LookupStatus::Found;
    } else if (rc == SQLITE_DONE) {
        status = LookupStatus::Missing;
    } else {
        status = LookupStatus::Failed;
        readFailures_.Write(path_ + ": cannot read link " + std::to_string(number) + ": " + r->conn.Error());
    }
    s.Reset();
    GiveBack(std::move(r));
    {
        std::lock_guard lock(healthMutex_);
        lastReadFailed_ = status == LookupStatus::Failed;
    }
    return status;
}

void SqliteStore::Close()
{
    {
        std::lock_guard lock(operatorMutex_);
        closed_ = true;
        operator_.Close();
    }
    batchWriter_.Close();
    stopChecking_ = true;
    if (checker_.joinable()) checker_.join();
}

// While writing fails: a connection of its own when there was none, else a small write.
bool SqliteStore::TryAgain(std::string& cause)
{
    if (!writer_.db) return OpenWriter(cause);
    if (writer_.Exec("BEGIN IMMEDIATE") &&
        writer_.Exec("INSERT OR REPLACE INTO settings(name, value) VALUES('probe', unixepoch())") &&
        writer_.Exec("COMMIT")) {
        return true;
    }
    cause = WhyNotWritable(path_) + writer_.Error();
    writer_.Exec("ROLLBACK");
    return false;
}

std::optional<std::int64_t> SqliteStore::DomainNumber(const std::string& name,
                                                      std::unordered_map<std::string, std::int64_t>& added)
{
    if (auto it = domains_.find(name); it != domains_.end()) return it->second;
    if (auto it = added.find(name); it != added.end()) return it->second;
    std::optional<std::int64_t> id;
    wFindDomain_.Text(1, name);
    int rc = sqlite3_step(wFindDomain_.stmt);
    if (rc == SQLITE_ROW) id = sqlite3_column_int64(wFindDomain_.stmt, 0);
    wFindDomain_.Reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
    if (!id) {
        wAddDomain_.Text(1, name);
        rc = sqlite3_step(wAddDomain_.stmt);
        wAddDomain_.Reset();
        if (rc != SQLITE_DONE) return std::nullopt;
        id = sqlite3_last_insert_rowid(writer_.db);
    }
    added.emplace(name, *id);
    return id;
}

BatchOutcome SqliteStore::WriteBatch(std::deque<WriteJob>& jobs, std::vector<std::optional<FoundLink>>& numbers,
                                     int /*attempt*/, std::string& cause)
{
    if (!writer_.db) {
        cause = "the database is not open for writing";
        return BatchOutcome::NotSent;
    }
    auto failed = [&] {
        cause = writer_.Error();
        writer_.Exec("ROLLBACK");
        return BatchOutcome::Failed;
    };
    if (!writer_.Exec("BEGIN IMMEDIATE")) return failed();
    // Domains first seen in this transaction count only once it commits.
    std::unordered_map<std::string, std::int64_t> added;
    bool ok = true;
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (std::size_t i = 0; ok && i < jobs.size(); ++i) {
        WriteJob& job = jobs[i];
        if (job.visits) {
            // A batch added before adds nothing now.
            wBatch_.Text(1, job.visits->id);
            wBatch_.Int(2, now);
            ok = sqlite3_step(wBatch_.stmt) == SQLITE_DONE;
            wBatch_.Reset();
            if (!ok || sqlite3_changes(writer_.db) == 0) continue;
            if (now >= batchesForgottenAt_ + 3600) {
                wForgetBatches_.Int(1, now - kKeepBatchIdsSeconds);
                ok = sqlite3_step(wForgetBatches_.stmt) == SQLITE_DONE;
                wForgetBatches_.Reset();
                if (!ok) break;
                batchesForgottenAt_ = now;
            }
            ok = AddCounts(*job.visits);
            continue;
        }
        if (!job.done) continue;
        auto domainId = DomainNumber(job.link.domain, added);
        if (!domainId) {
            ok = false;
            break;
        }
        std::int64_t hash = LinkHash(job.link.domain, job.link.target);
        wFind_.Int(1, hash);
        wFind_.Int(2, *domainId);
        wFind_.Text(3, job.link.target);
        int rc = sqlite3_step(wFind_.stmt);
        if (rc == SQLITE_ROW) {
            numbers[i] = FoundLink{.number = sqlite3_column_int64(wFind_.stmt, 0),
                                   .state = StoredState(ColumnText(wFind_.stmt, 1)),
                                   .expires = ColumnOptional(wFind_.stmt, 2)};
        }
        wFind_.Reset();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            ok = false;
            break;
        }
        if (numbers[i]) continue;
        // The host as the upgrade gives the links of before, when the caller did not name it.
        std::string host = job.link.host.empty() ? TargetHostOf(job.link.target) : job.link.host;
        std::string reversed = sqlite::ReversedHost(host);
        wInsert_.Int(1, *domainId);
        wInsert_.Text(2, job.link.target);
        wInsert_.Int(3, hash);
        wInsert_.Int(4, job.link.now != 0 ? job.link.now : now);
        wInsert_.Text(5, host);
        wInsert_.Text(6, reversed);
        wInsert_.Optional(7, job.link.expires);
        rc = sqlite3_step(wInsert_.stmt);
        wInsert_.Reset();
        if (rc != SQLITE_DONE) {
            ok = false;
            break;
        }
        numbers[i] = FoundLink{.number = sqlite3_last_insert_rowid(writer_.db), .expires = job.link.expires};
    }
    if (ok && writer_.Exec("COMMIT")) {
        domains_.merge(added);
        return BatchOutcome::Committed;
    }
    return failed();
}

// The counts of a batch, into the totals and the days; on the writer, inside its transaction.
bool SqliteStore::AddCounts(const VisitBatch& batch)
{
    if (batch.dropDaysBefore) {
        wDropDays_.Int(1, *batch.dropDaysBefore);
        bool ok = sqlite3_step(wDropDays_.stmt) == SQLITE_DONE;
        wDropDays_.Reset();
        if (!ok) return false;
    }
    for (const VisitCount& c : batch.counts) {
        if (c.people == 0 && c.bots == 0) continue;
        // Link 0 has no total: it is no link.
        if (c.link != 0) {
            wVisits_.Int(1, c.link);
            wVisits_.Int(2, c.people + c.bots);
            wVisits_.Int(3, c.bots);
            bool ok = sqlite3_step(wVisits_.stmt) == SQLITE_DONE;
            wVisits_.Reset();
            if (!ok) return false;
        }
        wDays_.Int(1, c.link);
        wDays_.Int(2, c.day);
        wDays_.Int(3, c.people);
        wDays_.Int(4, c.bots);
        bool ok = sqlite3_step(wDays_.stmt) == SQLITE_DONE;
        wDays_.Reset();
        if (!ok) return false;
    }
    return true;
}

std::optional<std::uint64_t> SqliteStore::ChangeMark()
{
    auto r = TakeReader();
    if (!r) return std::nullopt;
    std::optional<std::uint64_t> mark;
    int rc = sqlite3_step(r->mark.stmt);
    if (rc == SQLITE_ROW) {
        mark = static_cast<std::uint64_t>(sqlite3_column_int64(r->mark.stmt, 0));
    } else if (rc == SQLITE_DONE) {
        mark = 0;  // never changed
    }
    r->mark.Reset();
    GiveBack(std::move(r));
    return mark;
}

std::unique_ptr<Reader> SqliteStore::CurrentReader(std::string& error)
{
    auto r = TakeReader();
    if (!r) {
        error = "cannot open " + path_ + " for reading";
        return nullptr;
    }
    // The version now: another process may have upgraded the tables since the reader was opened.
    int version = sqlite::SchemaVersion(r->conn.db);
    if (version != kSchemaVersion) {
        error = path_ + " holds tables of version " + std::to_string(version) + ", not " +
            std::to_string(kSchemaVersion) + ": they are upgraded once the file can be written";
        GiveBack(std::move(r));
        return nullptr;
    }
    return r;
}

bool SqliteStore::VisitsByDay(std::int64_t link, UtcDay from, std::vector<DayVisits>& out)
{
    out.clear();
    std::string error;
    auto r = CurrentReader(error);
    if (!r) return false;
    Query q;
    bool ok =
        q.Prepare(r->conn.db, "SELECT day, people, bots FROM visit_days WHERE link = ?1 AND day >= ?2 ORDER BY day");
    if (ok) {
        q.Int(1, link);
        q.Int(2, from);
        int rc;
        while ((rc = sqlite3_step(q.stmt)) == SQLITE_ROW) {
            out.push_back(DayVisits{.day = static_cast<UtcDay>(sqlite3_column_int64(q.stmt, 0)),
                                    .people = sqlite3_column_int64(q.stmt, 1),
                                    .bots = sqlite3_column_int64(q.stmt, 2)});
        }
        ok = rc == SQLITE_DONE;
    }
    if (!ok) readFailures_.Write(path_ + ": cannot read the visits by day: " + r->conn.Error());
    GiveBack(std::move(r));
    return ok;
}

bool SqliteStore::List(const LinkQuery& query, std::vector<StoredLink>& out, std::string& error)
{
    out.clear();
    auto r = CurrentReader(error);
    if (!r) return false;
    // Newest first: the links' own order backwards, through the index of the filter that has one.
    std::string sql = "SELECT l.id, " + kLinkColumns + kLinkTables + " WHERE 1";
    if (!query.domain.empty()) sql += " AND d.name = ?1";
    if (!query.host.empty()) sql += " AND (l.rhost = ?2 OR (l.rhost >= ?3 AND l.rhost < ?4))";
    if (query.state) {
        switch (*query.state) {
        case LinkState::Active: sql += " AND l.state = 'active' AND (l.expires IS NULL OR l.expires > ?5)"; break;
        case LinkState::Expired: sql += " AND l.state = 'active' AND l.expires <= ?5"; break;
        case LinkState::Disabled: sql += " AND l.state = 'disabled'"; break;
        case LinkState::Blocked: sql += " AND l.state = 'blocked'"; break;
        }
    }
    if (query.before) sql += " AND l.id < ?6";
    sql += " ORDER BY l.id DESC LIMIT ?7";
    sqlite::HostRange hosts = sqlite::HostRangeOf(query.host);
    Query q;
    bool ok = q.Prepare(r->conn.db, sql);
    if (ok) {
        // Parameters the filters leave out are not there to bind: their binding fails, harmlessly.
        q.Text(1, query.domain);
        q.Text(2, hosts.first);
        q.Text(3, hosts.under);
        q.Text(4, hosts.above);
        q.Int(5, query.now);
        if (query.before) q.Int(6, *query.before);
        q.Int(7, std::max(query.limit, 0));
        int rc;
        while ((rc = sqlite3_step(q.stmt)) == SQLITE_ROW) {
            StoredLink& link = out.emplace_back();
            link.number = sqlite3_column_int64(q.stmt, 0);
            ReadLink(q.stmt, 1, link);
        }
        ok = rc == SQLITE_DONE;
    }
    if (!ok) {
        error = "cannot list the links: " + r->conn.Error();
        out.clear();
    }
    GiveBack(std::move(r));
    return ok;
}

bool SqliteStore::Audit(int limit, std::optional<std::int64_t> before, std::vector<AuditEntry>& out, std::string& error)
{
    out.clear();
    auto r = CurrentReader(error);
    if (!r) return false;
    Query q;
    bool ok = q.Prepare(r->conn.db,
                        "SELECT id, at, actor, command, reason, links FROM audit"
                        " WHERE id < ?1 ORDER BY id DESC LIMIT ?2");
    if (ok) {
        q.Int(1, before.value_or(INT64_MAX));
        q.Int(2, std::max(limit, 0));
        int rc;
        while ((rc = sqlite3_step(q.stmt)) == SQLITE_ROW) {
            out.push_back(AuditEntry{.id = sqlite3_column_int64(q.stmt, 0),
                                     .at = sqlite3_column_int64(q.stmt, 1),
                                     .actor = ColumnText(q.stmt, 2),
                                     .command = ColumnText(q.stmt, 3),
                                     .reason = ColumnText(q.stmt, 4),
                                     .links = sqlite3_column_int64(q.stmt, 5)});
        }
        ok = rc == SQLITE_DONE;
    }
    if (!ok) {
        error = "cannot read the audit: " + r->conn.Error();
        out.clear();
    }
    GiveBack(std::move(r));
    return ok;
}

bool SqliteStore::OpenOperator(std::string& error)
{
    if (closed_) {
        error = "the store is closed";
        return false;
    }
    if (operator_.db) return true;
    if (sqlite3_open_v2(path_.c_str(), &operator_.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_busy_timeout(operator_.db, kBusyMillis) != SQLITE_OK || !operator_.Exec("PRAGMA synchronous=FULL")) {
        error = "cannot open " + path_ + " for writing: " + WhyNotWritable(path_) + operator_.Error();
        operator_.Close();
        return false;
    }
    int version = sqlite::SchemaVersion(operator_.db);
    if (version != kSchemaVersion) {
        error = path_ + " holds tables of version " + std::to_string(version) + ", not " +
            std::to_string(kSchemaVersion) + ": they are upgraded once the file can be written";
        operator_.Close();
        return false;
    }
    return true;
}

std::optional<std::int64_t> SqliteStore::Apply(const LinkChange& change, std::string& error)
{
    // Every change leaves purged links alone: no change may lead a link without a target anywhere.
    const char* sql = nullptr;
    switch (change.kind) {
    case LinkChange::Kind::Disable:
        sql =
            "UPDATE links SET state = 'disabled', reason = ?3, changed = ?1"
            " WHERE id = ?2 AND purged = 0 AND state = 'active'";
        break;
    case LinkChange::Kind::Enable:
        sql =
            "UPDATE links SET state = 'active', reason = '', expires = NULL, changed = ?1"
            " WHERE id = ?2 AND purged = 0 AND (state <> 'active' OR expires IS NOT NULL)";
        break;
    case LinkChange::Kind::Block:
        sql =
            "UPDATE links SET state = 'blocked', reason = ?3, changed = ?1"
            " WHERE id = ?2 AND purged = 0 AND state <> 'blocked'";
        break;
    case LinkChange::Kind::BlockHost:
        if (change.host.empty()) {
            error = "no host to block";
            return std::nullopt;
        }
        sql =
            "UPDATE links SET state = 'blocked', reason = ?3, changed = ?1"
            " WHERE (rhost = ?5 OR (rhost >= ?6 AND rhost < ?7)) AND purged = 0 AND state <> 'blocked'";
        break;
    case LinkChange::Kind::Expire:
        sql = "UPDATE links SET expires = ?4, changed = ?1 WHERE id = ?2 AND purged = 0 AND expires IS NOT ?4";
        break;
    case LinkChange::Kind::Purge:
        // Not active now, and so since before `before`: disabled or blocked then, or expired then.
        sql =
            "UPDATE links SET target = '', purged = 1, changed = ?1 WHERE purged = 0 AND ("
            " (state IN ('disabled', 'blocked') AND changed < ?8) OR"
            " (state = 'active' AND expires <= ?1 AND expires < ?8))";
        break;
    }
    if (!sql) {
        error = "unknown change";
        return std::nullopt;
    }
    std::lock_guard lock(operatorMutex_);
    if (!OpenOperator(error)) return std::nullopt;
    Connection& c = operator_;
    auto failed = [&] {
        error = c.Error();
        c.Exec("ROLLBACK");
        return std::nullopt;
    };
    if (!c.Exec("BEGIN IMMEDIATE")) return failed();
    sqlite::HostRange hosts = sqlite::HostRangeOf(change.host);
    Query update;
    if (!update.Prepare(c.db, sql)) return failed();
    update.Int(1, change.now);
    update.Int(2, change.number);
    update.Text(3, change.reason);
    update.Int(4, change.expires.value_or(change.now));
    update.Text(5, hosts.first);
    update.Text(6, hosts.under);
    update.Text(7, hosts.above);
    update.Int(8, change.before);
    if (sqlite3_step(update.stmt) != SQLITE_DONE) return failed();
    std::int64_t changed = sqlite3_changes64(c.db);
    if (change.dryRun) {
        // Counted, and undone: nothing of it stays, no entry in the audit.
        c.Exec("ROLLBACK");
        return changed;
    }
    Query audit;
    if (!audit.Prepare(c.db, "INSERT INTO audit(at, actor, command, reason, links) VALUES(?1, ?2, ?3, ?4, ?5)"))
        return failed();
    audit.Int(1, change.now);
    audit.Text(2, change.actor);
    audit.Text(3, change.command);
    audit.Text(4, change.reason);
    audit.Int(5, changed);
    if (sqlite3_step(audit.stmt) != SQLITE_DONE) return failed();
    if (changed > 0 &&
        !c.Exec("INSERT INTO settings(name, value) VALUES('change_mark', 1)"
                " ON CONFLICT(name) DO UPDATE SET value = value + 1")) {
        return failed();
    }
    if (!c.Exec("COMMIT")) return failed();
    return changed;
}

}  // namespace

std::unique_ptr<LinkStore> OpenSqliteStore(const std::string& path, std::string& error)
{
    auto store = std::make_unique<SqliteStore>(path);
    if (!store->Open(error)) return nullptr;
    return store;
}

}  // namespace zv::shortlink
