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

#include "shortlink/batch_writer.h"
#include "shortlink/link_text.h"
#include "shortlink/log.h"
#include "shortlink/store.h"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zv::shortlink {
namespace {

constexpr int kApplicationId = 0x5A56534C;  // "ZVSL"

const char* const kSchema =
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
    // The key of the codes and the last link that keeps its numbered code; the writer's probe.
    // The visit batches added (their ids), so that a batch sent again adds nothing; a week's worth.
    "CREATE TABLE IF NOT EXISTS visit_batches("
    "  id TEXT PRIMARY KEY,"
    "  written INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS settings("
    "  name TEXT PRIMARY KEY,"
    "  value NOT NULL);";

constexpr auto kRetryWriting = std::chrono::seconds(2);
constexpr std::int64_t kKeepBatchIdsSeconds = 7 * 24 * 3600;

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
    Connection conn;
    Statement find;
    Statement get;
};

class SqliteStore final : public BatchedStore {
public:
    explicit SqliteStore(std::string path) : BatchedStore(path, kRetryWriting), path_(std::move(path)) {}
    ~SqliteStore() override { Close(); }

    bool Open(std::string& error);

    std::optional<FoundLink> FindNumber(std::string_view domain, std::string_view target) override;
    LookupStatus Get(std::int64_t number, StoredLink& out) override;
    std::optional<std::uint64_t> ChangeMark() override { return 0; }
    bool VisitsByDay(std::int64_t, UtcDay, std::vector<DayVisits>& out) override
    {
        out.clear();
        return true;
    }
    std::optional<std::int64_t> Apply(const LinkChange&, std::string& error) override
    {
        error = "not built yet";
        return std::nullopt;
    }
    bool List(const LinkQuery&, std::vector<StoredLink>& out, std::string& error) override
    {
        out.clear();
        error = "not built yet";
        return false;
    }
    bool Audit(int, std::optional<std::int64_t>, std::vector<AuditEntry>& out, std::string& error) override
    {
        out.clear();
        error = "not built yet";
        return false;
    }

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
    Statement wFindDomain_, wAddDomain_, wFind_, wInsert_, wVisits_, wBatch_, wForgetBatches_;
    std::unordered_map<std::string, std::int64_t> domains_;
    std::int64_t batchesForgottenAt_ = 0;  // when old batch ids were last removed

    std::mutex readersMutex_;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::uint64_t readerGeneration_ = 0;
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
    sqlite3_busy_timeout(writer_.db, 10000);
    // The index of target hashes is written at random places: a larger page cache keeps the
    // writer off the disk on big databases.
    bool ok = writer_.Exec("PRAGMA journal_mode=WAL") && writer_.Exec("PRAGMA synchronous=FULL") &&
        writer_.Exec("PRAGMA cache_size=-32768") && writer_.Exec("BEGIN IMMEDIATE") && writer_.Exec(kSchema) &&
        writer_.Exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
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
    for (Statement* statement :
         {&wFindDomain_, &wAddDomain_, &wFind_, &wInsert_, &wVisits_, &wBatch_, &wForgetBatches_}) {
        sqlite3_finalize(statement->stmt);
        statement->stmt = nullptr;
    }
    if (!wFindDomain_.Prepare(writer_.db, "SELECT id FROM domains WHERE name=?1") ||
        !wAddDomain_.Prepare(writer_.db, "INSERT INTO domains(name) VALUES(?1)") ||
        !wFind_.Prepare(writer_.db, "SELECT id FROM links WHERE hash=?1 AND domain=?2 AND target=?3") ||
        !wInsert_.Prepare(writer_.db, "INSERT INTO links(domain, target, hash, created) VALUES(?1, ?2, ?3, ?4)") ||
        !wVisits_.Prepare(writer_.db,
                          "INSERT INTO visits(link, count) VALUES(?1, ?2)"
                          " ON CONFLICT(link) DO UPDATE SET count = count + excluded.count") ||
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
    sqlite3_busy_timeout(r->conn.db, 10000);
    r->conn.Exec("PRAGMA mmap_size=268435456");
    if (!r->find.Prepare(r->conn.db,
                         "SELECT l.id FROM links l JOIN domains d ON d.id = l.domain"
                         " WHERE l.hash=?1 AND d.name=?2 AND l.target=?3") ||
        !r->get.Prepare(r->conn.db,
                        "SELECT l.target, coalesce((SELECT count FROM visits WHERE link=?1), 0), d.name"
                        " FROM links l JOIN domains d ON d.id = l.domain WHERE l.id=?1")) {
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
    if (sqlite3_step(s.stmt) == SQLITE_ROW) out = FoundLink{.number = sqlite3_column_int64(s.stmt, 0)};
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
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0));
        out.target.assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s.stmt, 0)));
        out.visits = sqlite3_column_int64(s.stmt, 1);
        auto domain = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 2));
        out.domain = domain ? domain : "";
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
            for (const VisitCount& c : job.visits->counts) {
                if (c.link == 0) continue;
                wVisits_.Int(1, c.link);
                wVisits_.Int(2, c.people + c.bots);
                ok = sqlite3_step(wVisits_.stmt) == SQLITE_DONE;
                wVisits_.Reset();
                if (!ok) break;
            }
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
        if (rc == SQLITE_ROW) numbers[i] = FoundLink{.number = sqlite3_column_int64(wFind_.stmt, 0)};
        wFind_.Reset();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            ok = false;
            break;
        }
        if (numbers[i]) continue;
        wInsert_.Int(1, *domainId);
        wInsert_.Text(2, job.link.target);
        wInsert_.Int(3, hash);
        wInsert_.Int(4, now);
        rc = sqlite3_step(wInsert_.stmt);
        wInsert_.Reset();
        if (rc != SQLITE_DONE) {
            ok = false;
            break;
        }
        numbers[i] = FoundLink{.number = sqlite3_last_insert_rowid(writer_.db)};
    }
    if (ok && writer_.Exec("COMMIT")) {
        domains_.merge(added);
        return BatchOutcome::Committed;
    }
    return failed();
}

}  // namespace

std::unique_ptr<LinkStore> OpenSqliteStore(const std::string& path, std::string& error)
{
    auto store = std::make_unique<SqliteStore>(path);
    if (!store->Open(error)) return nullptr;
    return store;
}

}  // namespace zv::shortlink
