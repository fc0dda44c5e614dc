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
// The operator's changes (Apply) go to the primary on a connection of the pool, each in one
// statement: the links' update, the audit entry and the bump of the change mark, one transaction.
// The change mark is read from the primary (one row of one table), so that a change is seen by
// every front end at its next look. A replica that has not replayed the latest change mark seen
// here is behind on some link's state: a link read from it then is read from the primary again.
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
using pg::kTextOid;
using pg::Pool;
using pg::Result;
using pg::SchemaStatus;
using pg::Step;

constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kRetryWriting = std::chrono::milliseconds(500);

constexpr auto kApplyTimeout = std::chrono::seconds(30);

// The columns of a stored link (ReadLink), times in seconds since 1970, and the tables they come
// from.
#define ZV_LINK_COLUMNS                                                                        \
    "l.id, d.name, l.target, l.purged, l.host, l.state, l.reason,"                             \
    " floor(extract(epoch FROM l.created))::int8, floor(extract(epoch FROM l.expires))::int8," \
    " floor(extract(epoch FROM coalesce(l.changed, l.created)))::int8,"                        \
    " coalesce(v.count, 0)::int8, coalesce(v.bots, 0)::int8"
#define ZV_LINK_TABLES                                                                    \
    " FROM zorvane_shortlink.links l JOIN zorvane_shortlink.domains d ON d.id = l.domain" \
    " LEFT JOIN zorvane_shortlink.visits v ON v.link = l.id"

// The statements of the reading connections. get and find also tell the change mark the server
// has (a replica's may be behind).
const std::pair<const char*, const char*> kReadStatements[] = {
    {"get",
     "SELECT " ZV_LINK_COLUMNS ", (SELECT mark FROM zorvane_shortlink.change_mark)" ZV_LINK_TABLES
     " WHERE l.id = $1::int8"},
    {"find",
     "SELECT l.id, l.state, floor(extract(epoch FROM l.expires))::int8,"
     " (SELECT mark FROM zorvane_shortlink.change_mark)"
     " FROM zorvane_shortlink.links l JOIN zorvane_shortlink.domains d ON d.id = l.domain"
     " WHERE d.name = $1::text AND NOT l.purged AND sha256(l.target) = sha256($2::bytea) AND l.target = $2::bytea"},
    {"mark", "SELECT mark FROM zorvane_shortlink.change_mark"},
    {"days",
     "SELECT day, people, bots FROM zorvane_shortlink.visit_days WHERE link = $1::int8 AND day >= $2::int4"
     " ORDER BY day"},
};

// The statements of the writer.
const std::pair<const char*, const char*> kWriteStatements[] = {
    {"create",
     "INSERT INTO zorvane_shortlink.links(domain, target, host, expires, created)"
     " SELECT u.domain, u.target, u.host, to_timestamp(u.expires),"
     "  CASE WHEN u.created = 0 THEN now() ELSE to_timestamp(u.created) END"
     " FROM unnest($1::int4[], $2::bytea[], $3::text[], $4::int8[], $5::int8[])"
     "  AS u(domain, target, host, expires, created)"
     " ORDER BY u.domain, sha256(u.target)"
     " ON CONFLICT (domain, sha256(target)) WHERE NOT purged DO NOTHING"},
    // One look into the index for each target (a join may be planned as a scan of the whole table).
    {"numbers",
     "SELECT u.i::int4, l.id, l.state, floor(extract(epoch FROM l.expires))::int8"
     " FROM unnest($1::int4[], $2::bytea[]) WITH ORDINALITY AS u(domain, target, i)"
     " LEFT JOIN LATERAL (SELECT l.id, l.state, l.expires FROM zorvane_shortlink.links l"
     "  WHERE l.domain = u.domain AND NOT l.purged AND sha256(l.target) = sha256(u.target)"
     "  AND l.target = u.target) l ON true"},
    // A batch's counts, added only when its id is recorded now, in the same statement: the totals
    // of the links, and their rows of the day (link 0 has those only).
    {"visits",
     "WITH batch AS (INSERT INTO zorvane_shortlink.visit_batches(id) VALUES ($1::text)"
     "  ON CONFLICT (id) DO NOTHING RETURNING 1),"
     " totals AS (INSERT INTO zorvane_shortlink.visits(link, count, bots)"
     "  SELECT u.link, u.count, u.bots FROM unnest($2::int8[], $3::int8[], $4::int8[]) AS u(link, count, bots)"
     "  WHERE EXISTS (SELECT 1 FROM batch) ORDER BY u.link"
     "  ON CONFLICT (link) DO UPDATE SET count = zorvane_shortlink.visits.count + excluded.count,"
     "   bots = zorvane_shortlink.visits.bots + excluded.bots)"
     " INSERT INTO zorvane_shortlink.visit_days(link, day, people, bots)"
     " SELECT u.link, u.day, u.people, u.bots"
     " FROM unnest($5::int8[], $6::int4[], $7::int8[], $8::int8[]) AS u(link, day, people, bots)"
     " WHERE EXISTS (SELECT 1 FROM batch) ORDER BY u.link, u.day"
     " ON CONFLICT (link, day) DO UPDATE SET people = zorvane_shortlink.visit_days.people + excluded.people,"
     "  bots = zorvane_shortlink.visit_days.bots + excluded.bots"},
    {"drop_days", "DELETE FROM zorvane_shortlink.visit_days WHERE day < $1::int4"},
    {"forget_batches", "DELETE FROM zorvane_shortlink.visit_batches WHERE written < now() - interval '7 days'"},
    {"add_domain", "INSERT INTO zorvane_shortlink.domains(name) VALUES($1::text) ON CONFLICT (name) DO NOTHING"},
    {"domains", "SELECT id, name FROM zorvane_shortlink.domains"},
};

std::string_view Bytes(PGresult* r, int row, int column)
{
    return {PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column))};
}

std::int64_t Int8(PGresult* r, int row, int column)
{
    return static_cast<std::int64_t>(GetInt(PQgetvalue(r, row, column), 8));
}

std::optional<std::int64_t> OptionalInt8(PGresult* r, int row, int column)
{
    if (PQgetisnull(r, row, column)) return std::nullopt;
    return Int8(r, row, column);
}

LinkState StateOf(std::string_view name)
{
    LinkState state = LinkState::Active;
    ParseLinkState(name, state);
    return state;
}

// A row of ZV_LINK_COLUMNS, from its first column on.
void ReadLink(PGresult* r, int row, StoredLink& out)
{
    out.number = Int8(r, row, 0);
    out.domain.assign(Bytes(r, row, 1));
    out.target.assign(Bytes(r, row, 2));
    out.purged = PQgetvalue(r, row, 3)[0] != 0;
    out.host.assign(Bytes(r, row, 4));
    out.state = StateOf(Bytes(r, row, 5));
    out.reason.assign(Bytes(r, row, 6));
    out.created = Int8(r, row, 7);
    out.expires = OptionalInt8(r, row, 8);
    out.changed = Int8(r, row, 9);
    out.visits = Int8(r, row, 10);
    out.bots = Int8(r, row, 11);
}

// A statement made up here, with its parameters as text: Param adds one and gives the place
// holder to write ("$3::int8").
struct Statement {
    std::string sql;
    std::vector<std::string> values;

    std::string Param(std::string value, const char* type)
    {
        values.push_back(std::move(value));
        return "$" + std::to_string(values.size()) + "::" + type;
    }
    Step ToStep() const { return Step::Sql(sql.c_str(), values); }
};

// The condition of a link's state at the time that now (an SQL expression) stands for.
std::string StateCondition(LinkState state, const std::string& now)
{
    switch (state) {
    case LinkState::Active: return "l.state = 'active' AND (l.expires IS NULL OR l.expires > " + now + ")";
    case LinkState::Expired: return "(l.state = 'expired' OR (l.state = 'active' AND l.expires <= " + now + "))";
    case LinkState::Disabled: return "l.state = 'disabled'";
    case LinkState::Blocked: return "l.state = 'blocked'";
    }
    return "false";
}

// The condition of a link whose host is host or a host under it, by the index of reversed hosts.
std::string HostCondition(Statement& s, std::string_view host)
{
    std::string reversed(host.rbegin(), host.rend());
    std::string key = "(reverse(l.host) COLLATE \"C\")";
    return "(" + key + " = " + s.Param(reversed, "text") + " OR (" + key + " >= " + s.Param(reversed + ".", "text") +
        " AND " + key + " < " + s.Param(reversed + "/", "text") + "))";
}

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
    std::optional<std::uint64_t> ChangeMark() override;
    bool VisitsByDay(std::int64_t link, UtcDay from, std::vector<DayVisits>& out) override;
    std::optional<std::int64_t> Apply(const LinkChange& change, std::string& error) override;
    bool List(const LinkQuery& query, std::vector<StoredLink>& out, std::string& error) override;
    bool Audit(int limit, std::optional<std::int64_t> before, std::vector<AuditEntry>& out,
               std::string& error) override;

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
    // replica: a link is taken from it only when it has replayed the changes seen here.
    LookupStatus GetFrom(Pool& pool, bool replica, std::int64_t number, StoredLink& out, std::string& error);
    bool Probe(Pool& pool, std::string& error);
    // Whether a server that has change mark is behind the changes seen here (a replica).
    bool Behind(PGresult* r, int column) const;
    void SawMark(std::uint64_t mark);
    // Runs one statement of the operator on the primary; sent once only, unless the connection
    // was found gone before anything was sent.
    bool RunOnPrimary(const Step& step, std::vector<Result>& results, Failure& failure);

    std::string name_;
    std::string uri_;
    std::atomic<std::uint64_t> roundTrips_{0};
    Pool primary_;
    std::unique_ptr<Pool> replica_;
    ThrottledLog readFailures_{LogLevel::Error};
    ThrottledLog replicaFailures_{LogLevel::Warning};

    // Set once the schema was found or made and the key read; never unset.
    std::atomic<bool> ready_{false};
    // The highest change mark read from the primary.
    std::atomic<std::uint64_t> seenMark_{0};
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

LookupStatus PostgresStore::GetFrom(Pool& pool, bool replica, std::int64_t number, StoredLink& out, std::string& error)
{
    std::vector<Result> results;
    Failure failure;
    if (!pool.Run({Step::Prepared("get", {std::to_string(number)})}, results, failure)) {
        error = failure.message;
        return LookupStatus::Failed;
    }
    PGresult* r = results[0].get();
    // A replica behind on the changes may hold a state that is no more: as if it had not the link.
    if (PQntuples(r) == 0 || (replica && Behind(r, 12))) return LookupStatus::Missing;
    ReadLink(r, 0, out);
    return LookupStatus::Found;
}

bool PostgresStore::Behind(PGresult* r, int column) const
{
    return GetInt(PQgetvalue(r, 0, column), 8) < seenMark_.load(std::memory_order_acquire);
}

void PostgresStore::SawMark(std::uint64_t mark)
{
    std::uint64_t seen = seenMark_.load(std::memory_order_relaxed);
    while (mark > seen && !seenMark_.compare_exchange_weak(seen, mark, std::memory_order_acq_rel)) {}
}

LookupStatus PostgresStore::Get(std::int64_t number, StoredLink& out)
{
    if (!ready_.load(std::memory_order_acquire)) return LookupStatus::Failed;
    std::string error;
    if (replica_) {
        LookupStatus status = GetFrom(*replica_, true, number, out, error);
        if (status == LookupStatus::Found) return status;
        // Missing: perhaps made a moment ago and not replayed yet; the primary knows.
        if (status == LookupStatus::Failed)
            replicaFailures_.Write(name_ + ": reading from the replica failed: " + error);
    }
    LookupStatus status = GetFrom(primary_, false, number, out, error);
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
    // A replica behind on the changes may tell a state that is no more: the primary is asked then.
    bool fromReplica = replica_ && replica_->Run({find}, results, failure);
    if (fromReplica && PQntuples(results[0].get()) > 0 && Behind(results[0].get(), 3)) fromReplica = false;
    if (!fromReplica && !primary_.Run({find}, results, failure)) return std::nullopt;
    PGresult* r = results[0].get();
    if (PQntuples(r) == 0) return std::nullopt;
    return FoundLink{.number = Int8(r, 0, 0), .state = StateOf(Bytes(r, 0, 1)), .expires = OptionalInt8(r, 0, 2)};
}

std::optional<std::uint64_t> PostgresStore::ChangeMark()
{
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    std::vector<Result> results;
    Failure failure;
    if (!primary_.Run({Step::Prepared("mark")}, results, failure) || PQntuples(results[0].get()) != 1) {
        readFailures_.Write(name_ + ": cannot read the change mark: " + failure.message);
        return std::nullopt;
    }
    std::uint64_t mark = GetInt(PQgetvalue(results[0].get(), 0, 0), 8);
    SawMark(mark);
    return mark;
}

bool PostgresStore::VisitsByDay(std::int64_t link, UtcDay from, std::vector<DayVisits>& out)
{
    out.clear();
    if (!ready_.load(std::memory_order_acquire)) return false;
    Step days = Step::Prepared("days", {std::to_string(link), std::to_string(from)});
    std::vector<Result> results;
    Failure failure;
    if (!(replica_ && replica_->Run({days}, results, failure)) && !primary_.Run({days}, results, failure)) {
        readFailures_.Write(name_ + ": cannot read the visits by day: " + failure.message);
        return false;
    }
    PGresult* r = results[0].get();
    for (int row = 0; row < PQntuples(r); ++row) {
        out.push_back(DayVisits{.day = static_cast<UtcDay>(static_cast<std::int32_t>(GetInt(PQgetvalue(r, row, 0), 4))),
                                .people = Int8(r, row, 1),
                                .bots = Int8(r, row, 2)});
    }
    return true;
}

bool PostgresStore::RunOnPrimary(const Step& step, std::vector<Result>& results, Failure& failure)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string error;
        auto c = primary_.Take(error);
        if (!c) {
            failure = Failure{error, {}, false};
            return false;
        }
        bool ok = c->Run({step}, results, Clock::now() + kApplyTimeout, failure, roundTrips_);
        primary_.Give(std::move(c));
        if (ok || failure.sent || !failure.Broken()) return ok;
    }
    return false;
}

std::optional<std::int64_t> PostgresStore::Apply(const LinkChange& change, std::string& error)
{
    if (!ready_.load(std::memory_order_acquire)) {
        error = "cannot reach the database";
        return std::nullopt;
    }
    Statement s;
    // Every parameter is used by the statement (the server tells their types from it): now is
    // added where it is used first.
    std::string nowParam;
    auto now = [&] {
        if (nowParam.empty()) nowParam = "to_timestamp(" + s.Param(std::to_string(change.now), "int8") + ")";
        return nowParam;
    };
    std::string where;
    std::string set;
    auto number = [&] { return "l.id = " + s.Param(std::to_string(change.number), "int8"); };
    switch (change.kind) {
    case LinkChange::Kind::Disable:
        where = number() + " AND l.state = 'active'";
        set = "state = 'disabled', reason = " + s.Param(change.reason, "text");
        break;
    case LinkChange::Kind::Enable:
        // A purged link has no target to lead to any more.
        where = number() + " AND NOT l.purged AND (l.state <> 'active' OR l.expires IS NOT NULL)";
        set = "state = 'active', reason = '', expires = NULL";
        break;
    case LinkChange::Kind::Block:
        where = number() + " AND l.state <> 'blocked'";
        set = "state = 'blocked', reason = " + s.Param(change.reason, "text");
        break;
    case LinkChange::Kind::BlockHost:
        if (change.host.empty()) {
            error = "no host to block";
            return std::nullopt;
        }
        where = "l.state <> 'blocked' AND " + HostCondition(s, change.host);
        set = "state = 'blocked', reason = " + s.Param(change.reason, "text");
        break;
    case LinkChange::Kind::Expire: {
        std::string expires =
            "to_timestamp(" + s.Param(std::to_string(change.expires.value_or(change.now)), "int8") + ")";
        where = number() + " AND l.expires IS DISTINCT FROM " + expires;
        set = "expires = " + expires;
        break;
    }
    case LinkChange::Kind::Purge: {
        // Not active at now, and so since before: disabled or blocked by a change before it, or
        // expired before it.
        std::string before = "to_timestamp(" + s.Param(std::to_string(change.before), "int8") + ")";
        where = "NOT l.purged AND ((l.state IN ('disabled', 'blocked') AND coalesce(l.changed, l.created) < " + before +
            ") OR (l.state = 'expired' AND coalesce(l.expires, l.changed, l.created) < " + before +
            ") OR (l.state = 'active' AND l.expires <= " + now() + " AND l.expires < " + before + "))";
        set = "target = '', purged = true";
        break;
    }
    }
    if (change.dryRun) {
        s.sql = "SELECT count(*)::int8, 0::int8 FROM zorvane_shortlink.links l WHERE " + where;
    } else {
        s.sql = "WITH changed AS (UPDATE zorvane_shortlink.links l SET " + set + ", changed = " + now() + " WHERE " +
            where +
            " RETURNING 1),"
            " n AS (SELECT count(*)::int8 AS links FROM changed),"
            " entry AS (INSERT INTO zorvane_shortlink.audit(at, actor, command, reason, links)"
            "  SELECT " +
            now() + ", " + s.Param(change.actor, "text") + ", " + s.Param(change.command, "text") + ", " +
            s.Param(change.reason, "text") +
            ", n.links FROM n),"
            " mark AS (UPDATE zorvane_shortlink.change_mark SET mark = mark + 1"
            "  WHERE (SELECT links FROM n) > 0 RETURNING mark)"
            " SELECT n.links, coalesce((SELECT mark FROM mark), 0) FROM n";
    }
    std::vector<Result> results;
    Failure failure;
    // A change that the server chose to give way to another is made again.
    for (int attempt = 0;; ++attempt) {
        if (RunOnPrimary(s.ToStep(), results, failure)) break;
        if (attempt < 3 && (failure.sqlstate == "40P01" || failure.sqlstate == "40001")) continue;
        error = failure.message;
        return std::nullopt;
    }
    PGresult* r = results[0].get();
    SawMark(GetInt(PQgetvalue(r, 0, 1), 8));
    return Int8(r, 0, 0);
}

bool PostgresStore::List(const LinkQuery& query, std::vector<StoredLink>& out, std::string& error)
{
    out.clear();
    if (!ready_.load(std::memory_order_acquire)) {
        error = "cannot reach the database";
        return false;
    }
    if (query.limit <= 0) return true;
    Statement s;
    s.sql = "SELECT " ZV_LINK_COLUMNS ZV_LINK_TABLES " WHERE true";
    if (!query.domain.empty()) s.sql += " AND d.name = " + s.Param(query.domain, "text");
    if (!query.host.empty()) s.sql += " AND " + HostCondition(s, query.host);
    if (query.state) {
        bool timed = *query.state == LinkState::Active || *query.state == LinkState::Expired;
        std::string now = timed ? "to_timestamp(" + s.Param(std::to_string(query.now), "int8") + ")" : "";
        s.sql += " AND " + StateCondition(*query.state, now);
    }
    if (query.before) s.sql += " AND l.id < " + s.Param(std::to_string(*query.before), "int8");
    s.sql += " ORDER BY l.id DESC LIMIT " + s.Param(std::to_string(query.limit), "int8");
    std::vector<Result> results;
    Failure failure;
    if (!primary_.Run({s.ToStep()}, results, failure)) {
        error = failure.message;
        return false;
    }
    PGresult* r = results[0].get();
    out.resize(static_cast<std::size_t>(PQntuples(r)));
    for (int row = 0; row < PQntuples(r); ++row) ReadLink(r, row, out[static_cast<std::size_t>(row)]);
    return true;
}

bool PostgresStore::Audit(int limit, std::optional<std::int64_t> before, std::vector<AuditEntry>& out,
                          std::string& error)
{
    out.clear();
    if (!ready_.load(std::memory_order_acquire)) {
        error = "cannot reach the database";
        return false;
    }
    if (limit <= 0) return true;
    Statement s;
    s.sql =
        "SELECT id, floor(extract(epoch FROM at))::int8, actor, command, reason, links"
        " FROM zorvane_shortlink.audit";
    if (before) s.sql += " WHERE id < " + s.Param(std::to_string(*before), "int8");
    s.sql += " ORDER BY id DESC LIMIT " + s.Param(std::to_string(limit), "int8");
    std::vector<Result> results;
    Failure failure;
    if (!primary_.Run({s.ToStep()}, results, failure)) {
        error = failure.message;
        return false;
    }
    PGresult* r = results[0].get();
    for (int row = 0; row < PQntuples(r); ++row) {
        out.push_back(AuditEntry{.id = Int8(r, row, 0),
                                 .at = Int8(r, row, 1),
                                 .actor = std::string(Bytes(r, row, 2)),
                                 .command = std::string(Bytes(r, row, 3)),
                                 .reason = std::string(Bytes(r, row, 4)),
                                 .links = Int8(r, row, 5)});
    }
    return true;
}

bool PostgresStore::Probe(Pool& pool, std::string& error)
{
    StoredLink link;
    return GetFrom(pool, false, 1, link, error) != LookupStatus::Failed;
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
    std::string refusal = Refused();
    if (!refusal.empty()) {
        // Another database answers, or one of a newer version: that is the cause, whatever a
        // reading connection met on the way (an empty database before its tables were made).
        h.problem = refusal;
    } else if (!ready) {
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
    BinaryArray hosts(kTextOid);
    BinaryArray expiries(kInt8Oid);
    BinaryArray times(kInt8Oid);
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
            hosts.Add(job.link.host);
            if (job.link.expires) {
                expiries.AddInt64(*job.link.expires);
            } else {
                expiries.AddNull();
            }
            times.AddInt64(job.link.now);
            creations.push_back(i);
        }
    }
    std::vector<Step> steps;
    steps.push_back(Step::Sql("BEGIN"));
    if (!creations.empty()) {
        std::string ids = domainIds.Finish();
        std::string texts = targets.Finish();
        steps.push_back(
            Step::Prepared("create", {ids, texts, hosts.Finish(), expiries.Finish(), times.Finish()}, {1, 1, 1, 1, 1}));
        steps.push_back(Step::Prepared("numbers", {std::move(ids), std::move(texts)}, {1, 1}));
    }
    std::optional<UtcDay> dropDaysBefore;
    for (const VisitBatch* batch : batches) {
        // In the order of the links (and days), each once, however the batch came.
        std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> totals;  // link: visits, bots
        std::map<std::pair<std::int64_t, UtcDay>, std::pair<std::int64_t, std::int64_t>> days;  // people, bots
        for (const VisitCount& c : batch->counts) {
            if (c.link != 0) {
                auto& total = totals[c.link];
                total.first += c.people + c.bots;
                total.second += c.bots;
            }
            auto& day = days[{c.link, c.day}];
            day.first += c.people;
            day.second += c.bots;
        }
        BinaryArray links(kInt8Oid);
        BinaryArray added(kInt8Oid);
        BinaryArray addedBots(kInt8Oid);
        for (const auto& [number, count] : totals) {
            links.AddInt64(number);
            added.AddInt64(count.first);
            addedBots.AddInt64(count.second);
        }
        BinaryArray dayLinks(kInt8Oid);
        BinaryArray dayNumbers(kInt4Oid);
        BinaryArray people(kInt8Oid);
        BinaryArray bots(kInt8Oid);
        for (const auto& [key, count] : days) {
            dayLinks.AddInt64(key.first);
            dayNumbers.AddInt32(key.second);
            people.AddInt64(count.first);
            bots.AddInt64(count.second);
        }
        steps.push_back(Step::Prepared("visits",
                                       {batch->id, links.Finish(), added.Finish(), addedBots.Finish(),
                                        dayLinks.Finish(), dayNumbers.Finish(), people.Finish(), bots.Finish()},
                                       {0, 1, 1, 1, 1, 1, 1, 1}));
        if (batch->dropDaysBefore)
            dropDaysBefore = std::max(dropDaysBefore.value_or(*batch->dropDaysBefore), *batch->dropDaysBefore);
    }
    // After the counts, so that rows of days this drops are not made again by them.
    if (dropDaysBefore) steps.push_back(Step::Prepared("drop_days", {std::to_string(*dropDaysBefore)}));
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
            numbers[creations[ordinal - 1]] = FoundLink{
                .number = Int8(r, row, 1), .state = StateOf(Bytes(r, row, 2)), .expires = OptionalInt8(r, row, 3)};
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
