// The link store over one SQLite file in WAL mode.
//
// Reads (lookups by number, by target) go through a small pool of read-only connections, so
// they run in parallel and never wait for a write. All writes go through one writer thread
// that takes every request waiting at that moment into one transaction and commits it with
// synchronous=FULL before it hands out any result: group commit, and nothing is answered before
// it is on disk.

#include "shortlink/link_text.h"
#include "shortlink/store.h"

#include <sqlite3.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zv::shortlink {
namespace {

constexpr int kApplicationId = 0x5A56534C;  // "ZVSL"
constexpr std::size_t kMaxBatch = 4096;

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
    "  count INTEGER NOT NULL);";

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
    std::string Error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

// A read-only connection with its statements, used by one thread at a time.
struct Reader {
    Connection conn;
    Statement find;
    Statement get;
};

class SqliteStore final : public LinkStore {
public:
    explicit SqliteStore(std::string path) : path_(std::move(path)) {}
    ~SqliteStore() override { Close(); }

    bool Open(std::string& error);

    std::optional<std::int64_t> FindNumber(std::string_view domain, std::string_view target) override;
    void FindOrCreate(std::string domain, std::string target, Done done) override;
    LookupStatus Get(std::int64_t number, StoredLink& out) override;
    bool AddVisits(const std::vector<std::pair<std::int64_t, std::int64_t>>& counts) override;
    void Close() override;

private:
    struct Job {
        // A creation (done set) or visit counts (visitsDone set).
        std::string domain;
        std::string target;
        Done done;
        const std::vector<std::pair<std::int64_t, std::int64_t>>* counts = nullptr;
        std::function<void(bool)> visitsDone;
    };

    std::unique_ptr<Reader> TakeReader();
    void GiveBack(std::unique_ptr<Reader> reader);
    void WriterLoop();
    bool WriteBatch(std::deque<Job>& jobs, std::vector<std::optional<std::int64_t>>& numbers);
    std::optional<std::int64_t> DomainNumber(const std::string& name,
                                             std::unordered_map<std::string, std::int64_t>& added);

    std::string path_;

    // Writer side: used only by the writer thread once it runs.
    Connection writer_;
    Statement wFindDomain_, wAddDomain_, wFind_, wInsert_, wVisits_;
    std::unordered_map<std::string, std::int64_t> domains_;

    std::mutex queueMutex_;
    std::condition_variable queueReady_;
    std::deque<Job> queue_;
    bool closing_ = false;
    std::thread writerThread_;

    std::mutex readersMutex_;
    std::vector<std::unique_ptr<Reader>> readers_;
};

bool SqliteStore::Open(std::string& error)
{
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &writer_.db, flags, nullptr) != SQLITE_OK) {
        error = "cannot open " + path_ + ": " + writer_.Error();
        return false;
    }
    sqlite3_busy_timeout(writer_.db, 10000);

    // Ours, or empty: anything else is left alone.
    sqlite3_stmt* st = nullptr;
    int appId = -1;
    int tables = -1;
    if (sqlite3_prepare_v2(writer_.db, "PRAGMA application_id", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        appId = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(writer_.db, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        tables = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    if (appId < 0 || tables < 0) {
        error = path_ + " is not a readable SQLite database: " + writer_.Error();
        return false;
    }
    if (appId != kApplicationId && tables != 0) {
        error = path_ + " is a database of another program";
        return false;
    }

    // The index of target hashes is written at random places: a larger page cache keeps the
    // writer off the disk on big databases.
    if (!writer_.Exec("PRAGMA journal_mode=WAL") || !writer_.Exec("PRAGMA synchronous=FULL") ||
        !writer_.Exec("PRAGMA cache_size=-32768") || !writer_.Exec("BEGIN IMMEDIATE") || !writer_.Exec(kSchema) ||
        !writer_.Exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str()) || !writer_.Exec("COMMIT")) {
        error = "cannot set up " + path_ + ": " + writer_.Error();
        return false;
    }
    // WAL must really be on: an in-memory or read-only file would silently stay in another mode.
    std::string mode;
    if (sqlite3_prepare_v2(writer_.db, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    if (mode != "wal") {
        error = "cannot use write-ahead logging on " + path_;
        return false;
    }
    if (!wFindDomain_.Prepare(writer_.db, "SELECT id FROM domains WHERE name=?1") ||
        !wAddDomain_.Prepare(writer_.db, "INSERT INTO domains(name) VALUES(?1)") ||
        !wFind_.Prepare(writer_.db, "SELECT id FROM links WHERE hash=?1 AND domain=?2 AND target=?3") ||
        !wInsert_.Prepare(writer_.db, "INSERT INTO links(domain, target, hash, created) VALUES(?1, ?2, ?3, ?4)") ||
        !wVisits_.Prepare(writer_.db,
                          "INSERT INTO visits(link, count) VALUES(?1, ?2)"
                          " ON CONFLICT(link) DO UPDATE SET count = count + excluded.count")) {
        error = "cannot prepare statements: " + writer_.Error();
        return false;
    }
    // A first reader checks that reading works too.
    auto reader = TakeReader();
    if (!reader) {
        error = "cannot open " + path_ + " for reading";
        return false;
    }
    GiveBack(std::move(reader));
    writerThread_ = std::thread([this] { WriterLoop(); });
    return true;
}

std::unique_ptr<Reader> SqliteStore::TakeReader()
{
    {
        std::lock_guard lock(readersMutex_);
        if (!readers_.empty()) {
            auto r = std::move(readers_.back());
            readers_.pop_back();
            return r;
        }
    }
    auto r = std::make_unique<Reader>();
    if (sqlite3_open_v2(path_.c_str(), &r->conn.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        return nullptr;
    }
    sqlite3_busy_timeout(r->conn.db, 10000);
    r->conn.Exec("PRAGMA mmap_size=268435456");
    if (!r->find.Prepare(r->conn.db,
                         "SELECT l.id FROM links l JOIN domains d ON d.id = l.domain"
                         " WHERE l.hash=?1 AND d.name=?2 AND l.target=?3") ||
        !r->get.Prepare(
            r->conn.db,
            "SELECT target, coalesce((SELECT count FROM visits WHERE link=?1), 0) FROM links WHERE id=?1")) {
        return nullptr;
    }
    return r;
}

void SqliteStore::GiveBack(std::unique_ptr<Reader> reader)
{
    std::lock_guard lock(readersMutex_);
    readers_.push_back(std::move(reader));
}

std::optional<std::int64_t> SqliteStore::FindNumber(std::string_view domain, std::string_view target)
{
    auto r = TakeReader();
    if (!r) return std::nullopt;
    Statement& s = r->find;
    s.Int(1, LinkHash(domain, target));
    s.Text(2, domain);
    s.Text(3, target);
    std::optional<std::int64_t> out;
    if (sqlite3_step(s.stmt) == SQLITE_ROW) out = sqlite3_column_int64(s.stmt, 0);
    s.Reset();
    GiveBack(std::move(r));
    return out;
}

LookupStatus SqliteStore::Get(std::int64_t number, StoredLink& out)
{
    auto r = TakeReader();
    if (!r) return LookupStatus::Failed;
    Statement& s = r->get;
    s.Int(1, number);
    LookupStatus status;
    int rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_ROW) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0));
        out.target.assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s.stmt, 0)));
        out.visits = sqlite3_column_int64(s.stmt, 1);
        status = LookupStatus::Found;
    } else if (rc == SQLITE_DONE) {
        status = LookupStatus::Missing;
    } else {
        status = LookupStatus::Failed;
    }
    s.Reset();
    GiveBack(std::move(r));
    return status;
}

void SqliteStore::FindOrCreate(std::string domain, std::string target, Done done)
{
    {
        std::lock_guard lock(queueMutex_);
        if (!closing_) {
            queue_.push_back(Job{std::move(domain), std::move(target), std::move(done), nullptr, {}});
            queueReady_.notify_one();
            return;
        }
    }
    done(std::nullopt);
}

bool SqliteStore::AddVisits(const std::vector<std::pair<std::int64_t, std::int64_t>>& counts)
{
    if (counts.empty()) return true;
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    bool result = false;
    {
        std::lock_guard lock(queueMutex_);
        if (closing_) return false;
        Job job;
        job.counts = &counts;
        job.visitsDone = [&](bool ok) {
            std::lock_guard l(m);
            result = ok;
            finished = true;
            cv.notify_one();
        };
        queue_.push_back(std::move(job));
        queueReady_.notify_one();
    }
    std::unique_lock l(m);
    cv.wait(l, [&] { return finished; });
    return result;
}

void SqliteStore::Close()
{
    {
        std::lock_guard lock(queueMutex_);
        closing_ = true;
        queueReady_.notify_one();
    }
    if (writerThread_.joinable()) writerThread_.join();
}

void SqliteStore::WriterLoop()
{
    std::deque<Job> jobs;
    std::vector<std::optional<std::int64_t>> numbers;
    while (true) {
        {
            std::unique_lock lock(queueMutex_);
            queueReady_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;  // closing, and everything handed over is done
            while (!queue_.empty() && jobs.size() < kMaxBatch) {
                jobs.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        bool ok = WriteBatch(jobs, numbers);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (jobs[i].done) {
                jobs[i].done(ok ? numbers[i] : std::nullopt);
            } else if (jobs[i].visitsDone) {
                jobs[i].visitsDone(ok);
            }
        }
        jobs.clear();
    }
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

bool SqliteStore::WriteBatch(std::deque<Job>& jobs, std::vector<std::optional<std::int64_t>>& numbers)
{
    numbers.assign(jobs.size(), std::nullopt);
    if (!writer_.Exec("BEGIN IMMEDIATE")) return false;
    // Domains first seen in this transaction count only once it commits.
    std::unordered_map<std::string, std::int64_t> added;
    bool ok = true;
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (std::size_t i = 0; ok && i < jobs.size(); ++i) {
        Job& job = jobs[i];
        if (job.counts) {
            for (const auto& [number, count] : *job.counts) {
                wVisits_.Int(1, number);
                wVisits_.Int(2, count);
                ok = sqlite3_step(wVisits_.stmt) == SQLITE_DONE;
                wVisits_.Reset();
                if (!ok) break;
            }
            continue;
        }
        if (!job.done) continue;
        auto domainId = DomainNumber(job.domain, added);
        if (!domainId) {
            ok = false;
            break;
        }
        std::int64_t hash = LinkHash(job.domain, job.target);
        wFind_.Int(1, hash);
        wFind_.Int(2, *domainId);
        wFind_.Text(3, job.target);
        int rc = sqlite3_step(wFind_.stmt);
        if (rc == SQLITE_ROW) numbers[i] = sqlite3_column_int64(wFind_.stmt, 0);
        wFind_.Reset();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            ok = false;
            break;
        }
        if (numbers[i]) continue;
        wInsert_.Int(1, *domainId);
        wInsert_.Text(2, job.target);
        wInsert_.Int(3, hash);
        wInsert_.Int(4, now);
        rc = sqlite3_step(wInsert_.stmt);
        wInsert_.Reset();
        if (rc != SQLITE_DONE) {
            ok = false;
            break;
        }
        numbers[i] = sqlite3_last_insert_rowid(writer_.db);
    }
    if (ok && writer_.Exec("COMMIT")) {
        domains_.merge(added);
        return true;
    }
    writer_.Exec("ROLLBACK");
    return false;
}

}  // namespace

std::unique_ptr<LinkStore> OpenSqliteStore(const std::string& path, std::string& error)
{
    auto store = std::make_unique<SqliteStore>(path);
    if (!store->Open(error)) return nullptr;
    return store;
}

}  // namespace zv::shortlink
