// SPDX-License-Identifier: MIT
// The link store in a PostgreSQL database, shared by every front end that names it. Its rooms:
// postgres_connection (a connection and its pipelines), postgres_pool (the reading connections),
// postgres_schema (the tables, their migrations and the key of the codes), postgres_address (the
// database's address as the log shows it); here the store itself and its writer.
//
// Creations: one writer thread per front end takes every creation waiting at that moment and
// stores them in one transaction, sent as one pipeline (BEGIN, one INSERT ... ON CONFLICT DO
// NOTHING for all their targets, the SELECT of their numbers, COMMIT): one round trip for the
// whole batch, and an answer only once COMMIT has come back. A link is unique by its domain and
// the SHA-256 of its target (a unique index), so the same target on the same domain gets the same
// number from any front end at any moment, with no read-then-write race; a batch inserts its rows
// in the order of that key, so two front ends' batches never wait for each other in a cycle.
// Numbers come from an identity sequence and are never given out twice. Visit counts come in
// batches and are added in the order of their links.
//
// Reads go through a small pool of connections, each used by one thread at a time: to the
// replica when there is one, and to the primary for what the replica does not have yet, or when
// it fails.
//
// Every exchange has a deadline. A connection that breaks or misses it is closed and made again:
// after a restart of the server the first request finds its connection gone and takes a new one.
// While the primary cannot be reached, creations fail at once and the writer tries again every
// half second. A batch that was under way when its connection broke is sent again on the next one:
// it finds the links it had made, if they were committed after all, and makes the others.

#include "shortlink/batch_writer.h"
#include "shortlink/log.h"
#include "shortlink/postgres_address.h"
#include "shortlink/postgres_connection.h"
#include "shortlink/postgres_pool.h"
#include "shortlink/postgres_schema.h"
#include "shortlink/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zv::shortlink {
namespace {

using pg::BinaryArray;
using pg::Clock;
using pg::Connection;
using pg::Failure;
using pg::GetInt;
using pg::kByteaOid;
using pg::kInt4Oid;
using pg::kInt8Oid;
using pg::Pool;
using pg::Result;
using pg::SchemaStatus;
using pg::Step;

constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kRetryWriting = std::chrono::milliseconds(500);

// The statements of the reading connections.
const std::pair<const char*, const char*> kReadStatements[] = {
    {"get",
     "SELECT l.target, coalesce(v.count, 0)::int8, d.name FROM zorvane_shortlink.links l"
     " JOIN zorvane_shortlink.domains d ON d.id = l.domain"
     " LEFT JOIN zorvane_shortlink.visits v ON v.link = l.id WHERE l.id = $1::int8"},
    {"find",
     "SELECT l.id FROM zorvane_shortlink.links l JOIN zorvane_shortlink.domains d ON d.id = l.domain"
     " WHERE d.name = $1::text AND sha256(l.target) = sha256($2::bytea) AND l.target = $2::bytea"},
};

// The statements of the writer.
const std::pair<const char*, const char*> kWriteStatements[] = {
    {"create",
     "INSERT INTO zorvane_shortlink.links(domain, target)"
     " SELECT u.domain, u.target FROM unnest($1::int4[], $2::bytea[]) AS u(domain, target)"
     " ORDER BY u.domain, sha256(u.target)"
     " ON CONFLICT (domain, sha256(target)) DO NOTHING"},
    // One look into the index for each target (a join may be planned as a scan of the whole table).
    {"numbers",
     "SELECT u.i::int4, (SELECT l.id FROM zorvane_shortlink.links l"
     "  WHERE l.domain = u.domain AND sha256(l.target) = sha256(u.target) AND l.target = u.target)"
     " FROM unnest($1::int4[], $2::bytea[]) WITH ORDINALITY AS u(domain, target, i)"},
    // A batch's counts, added only when its id is recorded now, in the same statement.
    {"visits",
     "WITH batch AS (INSERT INTO zorvane_shortlink.visit_batches(id) VALUES ($3::text)"
     "  ON CONFLICT (id) DO NOTHING RETURNING 1)"
     " INSERT INTO zorvane_shortlink.visits(link, count)"
     " SELECT u.link, u.count FROM unnest($1::int8[], $2::int8[]) AS u(link, count)"
     " WHERE EXISTS (SELECT 1 FROM batch) ORDER BY u.link"
     " ON CONFLICT (link) DO UPDATE SET count = zorvane_shortlink.visits.count + excluded.count"},
    {"forget_batches", "DELETE FROM zorvane_shortlink.visit_batches WHERE written < now() - interval '7 days'"},
    {"add_domain", "INSERT INTO zorvane_shortlink.domains(name) VALUES($1::text) ON CONFLICT (name) DO NOTHING"},
    {"domains", "SELECT id, name FROM zorvane_shortlink.domains"},
};

class PostgresStore final : public BatchedStore {
public:
    explicit PostgresStore(const PostgresStoreOptions& options)
        : BatchedStore(PostgresStoreName(options.uri), kRetryWriting),
          name_(PostgresStoreName(options.uri)),
          uri_(options.uri),
          primary_(options.uri, "database", options.connections, roundTrips_,
                   [this](Connection& c, std::string& error) { return SetUpReader(c, error); })
    {
        if (!options.readUri.empty()) {
            replica_ =
                std::make_unique<Pool>(options.readUri, "replica", options.connections, roundTrips_,
                                       [this](Connection& c, std::string& error) { return SetUpReader(c, error); });
        }
    }
    ~PostgresStore() override { Close(); }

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
    bool KeyPending() override { return !ready_.load(std::memory_order_acquire); }
    StoreHealth Health() override;
    StoreStats Stats() override;
    void Close() override;

private:
    SchemaStatus OpenWriter(std::string& error);
    bool AdoptKey(CodeKey key, std::string& error);
    bool SetUpReader(Connection& c, std::string& error);
    void KeyFromReplica();
    bool LoadDomains(const std::vector<std::string>& missing, Failure& failure);
    BatchOutcome WriteBatch(std::deque<WriteJob>& jobs, std::vector<std::optional<FoundLink>>& numbers, int attempt,
                            std::string& cause) override;
    bool TryAgain(std::string& cause) override;
    std::string Refused();
    bool SendBatch(std::deque<WriteJob>& jobs, std::vector<std::optional<FoundLink>>& numbers, Failure& failure);
    LookupStatus GetFrom(Pool& pool, std::int64_t number, StoredLink& out, std::string& error);
    bool Probe(Pool& pool, std::string& error);

    std::string name_;
    std::string uri_;
    std::atomic<std::uint64_t> roundTrips_{0};
    Pool primary_;
    std::unique_ptr<Pool> replica_;
    ThrottledLog readFailures_{LogLevel::Error};
    ThrottledLog replicaFailures_{LogLevel::Warning};

    // Set once the schema was found or made and the key read; never unset.
    std::atomic<bool> ready_{false};
    std::mutex keyMutex_;
    std::optional<CodeKey> key_;

    std::mutex refusedMutex_;
    std::string refused_;  // why the database was refused while running; then never written again

    // Writer side: used by the writer thread only once it runs.
    Connection writer_;
    std::unordered_map<std::string, std::int32_t> domains_;
    Clock::time_point batchesForgottenAt_{};  // when old batch ids were last removed
};

bool PostgresStore::Open(std::string& error)
{
    std::string writeError;
    switch (OpenWriter(writeError)) {
    case SchemaStatus::Ready: batchWriter_.SetWritable(true, {}); break;
    case SchemaStatus::Failed:
        batchWriter_.SetWritable(false, writeError);
        KeyFromReplica();
        break;
    case SchemaStatus::Refused: error = name_ + ": " + writeError; return false;
    }
    batchWriter_.Start();
    return true;
}

// Connects the writer, makes or upgrades the schema, reads the key and the domains, prepares
// the writer's statements. Refused when the database is not one this store can use: the
// connection goes, and the store reads only from then on.
SchemaStatus PostgresStore::OpenWriter(std::string& error)
{
    if (!writer_.Open(uri_, error)) {
        error = "cannot reach the database: " + error;
        return SchemaStatus::Failed;
    }
    pg::SchemaResult schema = pg::PrepareSchema(writer_, name_, roundTrips_);
    if (schema.status == SchemaStatus::Ready && !AdoptKey(std::move(schema.key), schema.message)) {
        schema.status = SchemaStatus::Refused;
    }
    if (schema.status != SchemaStatus::Ready) {
        writer_.Close();
        error = schema.message;
        if (schema.status == SchemaStatus::Refused) {
            std::lock_guard lock(refusedMutex_);
            refused_ = schema.message;
        }
        return schema.status;
    }
    std::vector<Step> steps;
    for (const auto& [name, sql] : kWriteStatements) steps.push_back(Step::Prepare(name, sql));
    std::vector<Result> results;
    Failure failure;
    if (!writer_.Run(steps, results, Clock::now() + kWriteTimeout, failure, roundTrips_)) {
        error = "cannot prepare the statements: " + failure.message;
        writer_.Close();
        return SchemaStatus::Failed;
    }
    domains_.clear();
    if (!LoadDomains({}, failure)) {
        error = "cannot read the domains: " + failure.message;
        writer_.Close();
        return SchemaStatus::Failed;
    }
    return SchemaStatus::Ready;
}

// Takes the key of the database; from then on the store is ready. False when it is not the one
// taken before: another database answers behind the same address, and its codes would lead
// elsewhere.
bool PostgresStore::AdoptKey(CodeKey key, std::string& error)
{
    {
        std::lock_guard lock(keyMutex_);
        if (!key_) {
            key_ = std::move(key);
        } else if (key_->secret != key.secret || key_->legacyUpTo != key.legacyUpTo) {
            error = "the key of the codes changed while running: another database answers now";
            return false;
        }
    }
    ready_.store(true, std::memory_order_release);
    return true;
}

// A new reading connection: its statements prepared, and its database checked to be the store's
// (the same key of the codes; any, before the store has one). No link is ever read from a
// database that is not the store's.
bool PostgresStore::SetUpReader(Connection& c, std::string& error)
{
    std::vector<Step> steps;
    for (const auto& [name, sql] : kReadStatements) steps.push_back(Step::Prepare(name, sql));
    steps.push_back(Step::Sql(pg::kReadKey));
    std::vector<Result> results;
    Failure failure;
    if (!c.Run(steps, results, Clock::now() + pg::kReadTimeout, failure, roundTrips_)) {
        error = failure.message;
        return false;
    }
    auto key = pg::KeyOf(results.back().get());
    std::lock_guard lock(keyMutex_);
    if (!key_) return true;
    if (key && key->secret == key_->secret && key->legacyUpTo == key_->legacyUpTo) return true;
    error = "another database answers: its key of the codes is not this store's";
    return false;
}

// While the primary cannot be reached at the start: the key from the replica, so that links are
// followed meanwhile.
void PostgresStore::KeyFromReplica()
{
    if (!replica_ || ready_.load(std::memory_order_acquire)) return;
    std::vector<Result> results;
    Failure failure;
    if (!replica_->Run({Step::Sql(pg::kReadVersion), Step::Sql(pg::kReadKey)}, results, failure) ||
        PQntuples(results[0].get()) != 1 ||
        GetInt(PQgetvalue(results[0].get(), 0, 0), 4) != static_cast<std::uint64_t>(pg::kSchemaVersion)) {
        return;
    }
    auto key = pg::KeyOf(results[1].get());
    std::string error = "the key of the codes in zorvane_shortlink.settings is damaged";
    if (key && AdoptKey(std::move(*key), error)) {
        Log(LogLevel::Notice, name_ + ": following links from the replica while the primary cannot be reached");
    } else {
        replicaFailures_.Write(name_ + ": the replica: " + error);
    }
}

// Adds the domains missing (if any) and reads them all; in one round trip.
bool PostgresStore::LoadDomains(const std::vector<std::string>& missing, Failure& failure)
{
    std::vector<Step> steps;
    steps.reserve(missing.size() + 1);
    for (const std::string& name : missing) steps.push_back(Step::Prepared("add_domain", {name}));
    steps.push_back(Step::Prepared("domains"));
    std::vector<Result> results;
    if (!writer_.Run(steps, results, Clock::now() + kWriteTimeout, failure, roundTrips_)) return false;
    PGresult* r = results.back().get();
    for (int row = 0; row < PQntuples(r); ++row) {
        domains_[std::string(PQgetvalue(r, row, 1), static_cast<std::size_t>(PQgetlength(r, row, 1)))] =
            static_cast<std::int32_t>(GetInt(PQgetvalue(r, row, 0), 4));
    }
    return true;
}

std::optional<CodeKey> PostgresStore::Key()
{
    std::lock_guard lock(keyMutex_);
    return key_;
}

LookupStatus PostgresStore::GetFrom(Pool& pool, std::int64_t number, StoredLink& out, std::string& error)
{
    std::vector<Result> results;
    Failure failure;
    if (!pool.Run({Step::Prepared("get", {std::to_string(number)})}, results, failure)) {
        error = failure.message;
        return LookupStatus::Failed;
    }
    PGresult* r = results[0].get();
    if (PQntuples(r) == 0) return LookupStatus::Missing;
    out.target.assign(PQgetvalue(r, 0, 0), static_cast<std::size_t>(PQgetlength(r, 0, 0)));
    out.visits = static_cast<std::int64_t>(GetInt(PQgetvalue(r, 0, 1), 8));
    out.domain.assign(PQgetvalue(r, 0, 2), static_cast<std::size_t>(PQgetlength(r, 0, 2)));
    return LookupStatus::Found;
}

LookupStatus PostgresStore::Get(std::int64_t number, StoredLink& out)
{
    if (!ready_.load(std::memory_order_acquire)) return LookupStatus::Failed;
    std::string error;
    if (replica_) {
        LookupStatus status = GetFrom(*replica_, number, out, error);
        if (status == LookupStatus::Found) return status;
        // Missing: perhaps made a moment ago and not replayed yet; the primary knows.
        if (status == LookupStatus::Failed)
            replicaFailures_.Write(name_ + ": reading from the replica failed: " + error);
    }
    LookupStatus status = GetFrom(primary_, number, out, error);
    if (status == LookupStatus::Failed) {
        readFailures_.Write(name_ + ": cannot read link " + std::to_string(number) + ": " + error);
    }
    return status;
}

std::optional<FoundLink> PostgresStore::FindNumber(std::string_view domain, std::string_view target)
{
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    // Missing on the replica goes the writing way, which finds the link if it exists.
    Step find = Step::Prepared("find", {std::string(domain), std::string(target)}, {0, 1});
    std::vector<Result> results;
    Failure failure;
    if (!(replica_ && replica_->Run({find}, results, failure)) && !primary_.Run({find}, results, failure)) {
        return std::nullopt;
    }
    PGresult* r = results[0].get();
    if (PQntuples(r) == 0) return std::nullopt;
    return FoundLink{.number = static_cast<std::int64_t>(GetInt(PQgetvalue(r, 0, 0), 8))};
}

bool PostgresStore::Probe(Pool& pool, std::string& error)
{
    StoredLink link;
    return GetFrom(pool, 1, link, error) != LookupStatus::Failed;
}

StoreHealth PostgresStore::Health()
{
    StoreHealth h;
    bool ready = ready_.load(std::memory_order_acquire);
    std::string primaryError;
    std::string replicaError;
    bool primaryReads = ready && Probe(primary_, primaryError);
    bool replicaReads = ready && replica_ && Probe(*replica_, replicaError);
    // Links are followed while either server answers.
    h.reads = primaryReads || replicaReads;
    BatchWriter::State writing = batchWriter_.Current();
    h.writes = writing.writable;
    if (!ready) {
        h.problem = writing.problem.empty() ? std::string("cannot reach the database") : writing.problem;
    } else if (!h.reads) {
        h.problem = "cannot read the database: " + primaryError;
    } else if (!writing.writable) {
        h.problem = "cannot write: " + writing.problem;
    }
    if (replica_) {
        if (replicaReads) {
            h.detail = "replica: ok";
        } else {
            h.detail = "replica: failing, reads go to the primary: " + (ready ? replicaError : "not tried yet");
        }
    }
    return h;
}

StoreStats PostgresStore::Stats()
{
    StoreStats s = batchWriter_.Stats();
    s.roundTrips = roundTrips_.load(std::memory_order_relaxed);
    return s;
}

void PostgresStore::Close()
{
    batchWriter_.Close();
    writer_.Close();
    primary_.CloseAll();
    if (replica_) replica_->CloseAll();
}

std::string PostgresStore::Refused()
{
    std::lock_guard lock(refusedMutex_);
    return refused_;
}

// On the writer's connection, made again first when there is none. Sent once more on a new
// connection when the connection failed, a few times when the server chose this transaction to
// give way to another.
BatchOutcome PostgresStore::WriteBatch(std::deque<WriteJob>& jobs, std::vector<std::optional<FoundLink>>& numbers,
                                       int attempt, std::string& cause)
{
    if (!writer_.IsOpen()) {
        cause = Refused();
        if (!cause.empty() || OpenWriter(cause) != SchemaStatus::Ready) return BatchOutcome::NotSent;
    }
    Failure failure;
    if (SendBatch(jobs, numbers, failure)) return BatchOutcome::Committed;
    cause = failure.message;
    if ((failure.Broken() && attempt == 0) || failure.sqlstate == "40P01" || failure.sqlstate == "40001") {
        return BatchOutcome::FailedTryAgain;
    }
    // A server that only reads now (a standby after a failover): the next connection may find the
    // new primary among the URI's hosts.
    if (failure.sqlstate == "25006") writer_.Close();
    return BatchOutcome::Failed;
}

// While writing fails: a connection of its own when there is none, else a small write.
bool PostgresStore::TryAgain(std::string& cause)
{
    cause = Refused();
    if (!cause.empty()) return false;
    if (!writer_.IsOpen()) {
        SchemaStatus opened = OpenWriter(cause);
        if (opened == SchemaStatus::Failed) KeyFromReplica();
        return opened == SchemaStatus::Ready;
    }
    std::vector<Result> results;
    Failure failure;
    if (writer_.Run({Step::Sql("INSERT INTO zorvane_shortlink.settings(name, value) VALUES ('probe', '')"
                               " ON CONFLICT (name) DO UPDATE SET value = excluded.value")},
                    results, Clock::now() + kWriteTimeout, failure, roundTrips_)) {
        return true;
    }
    if (failure.sqlstate == "25006") writer_.Close();
    cause = failure.message;
    return false;
}

bool PostgresStore::SendBatch(std::deque<WriteJob>& jobs, std::vector<std::optional<FoundLink>>& numbers,
                              Failure& failure)
{
    numbers.assign(jobs.size(), std::nullopt);
    // Domains first seen: added (committed on their own; a domain without links is harmless).
    std::vector<std::string> missing;
    for (const WriteJob& job : jobs) {
        if (job.done && !domains_.contains(job.link.domain) &&
            std::find(missing.begin(), missing.end(), job.link.domain) == missing.end()) {
            missing.push_back(job.link.domain);
        }
    }
    if (!missing.empty() && !LoadDomains(missing, failure)) return false;

    BinaryArray domainIds(kInt4Oid);
    BinaryArray targets(kByteaOid);
    std::vector<std::size_t> creations;  // the job of each row, in order
    std::vector<const VisitBatch*> batches;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const WriteJob& job = jobs[i];
        if (job.visits) {
            batches.push_back(job.visits);
        } else if (job.done) {
            auto it = domains_.find(job.link.domain);
            if (it == domains_.end()) continue;  // answered as not stored
            domainIds.AddInt32(it->second);
            targets.Add(job.link.target);
            creations.push_back(i);
        }
    }
    std::vector<Step> steps;
    steps.push_back(Step::Sql("BEGIN"));
    if (!creations.empty()) {
        std::string ids = domainIds.Finish();
        std::string texts = targets.Finish();
        steps.push_back(Step::Prepared("create", {ids, texts}, {1, 1}));
        steps.push_back(Step::Prepared("numbers", {std::move(ids), std::move(texts)}, {1, 1}));
    }
    for (const VisitBatch* batch : batches) {
        std::map<std::int64_t, std::int64_t> counts;  // in the order of the links
        for (const VisitCount& c : batch->counts) {
            if (c.link != 0) counts[c.link] += c.people + c.bots;
        }
        BinaryArray links(kInt8Oid);
        BinaryArray added(kInt8Oid);
        for (const auto& [number, count] : counts) {
            links.AddInt64(number);
            added.AddInt64(count);
        }
        steps.push_back(Step::Prepared("visits", {links.Finish(), added.Finish(), batch->id}, {1, 1, 0}));
    }
    if (!batches.empty() && Clock::now() >= batchesForgottenAt_ + std::chrono::hours(1)) {
        steps.push_back(Step::Prepared("forget_batches"));
        batchesForgottenAt_ = Clock::now();
    }
    steps.push_back(Step::Sql("COMMIT"));
    std::vector<Result> results;
    if (!writer_.Run(steps, results, Clock::now() + kWriteTimeout, failure, roundTrips_)) return false;
    if (std::strcmp(PQcmdStatus(results.back().get()), "COMMIT") != 0) {
        failure = Failure{"the transaction was not committed", "XX000", true};
        return false;
    }
    if (!creations.empty()) {
        PGresult* r = results[2].get();
        for (int row = 0; row < PQntuples(r); ++row) {
            if (PQgetisnull(r, row, 1)) continue;
            auto ordinal = static_cast<std::size_t>(GetInt(PQgetvalue(r, row, 0), 4));
            if (ordinal < 1 || ordinal > creations.size()) continue;
            numbers[creations[ordinal - 1]] =
                FoundLink{.number = static_cast<std::int64_t>(GetInt(PQgetvalue(r, row, 1), 8))};
        }
        for (std::size_t job : creations) {
            // Another target with the same digest: never seen, and never answered with its code.
            if (!numbers[job]) Log(LogLevel::Error, name_ + ": a target's digest is taken by another target");
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<LinkStore> OpenPostgresStore(const PostgresStoreOptions& options, std::string& error)
{
    for (const std::string* uri : {&options.uri, &options.readUri}) {
        if (uri->empty() && uri == &options.readUri) continue;
        if (!pg::CheckAddress(*uri, error)) return nullptr;
    }
    auto store = std::make_unique<PostgresStore>(options);
    if (!store->Open(error)) return nullptr;
    return store;
}

}  // namespace zv::shortlink
