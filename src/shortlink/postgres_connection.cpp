// SPDX-License-Identifier: MIT
#include "shortlink/postgres_connection.h"

#include <poll.h>

#include <cerrno>

namespace zv::shortlink::pg {
namespace {

// Runs batches of SQL statements over one libpq connection and encodes PostgreSQL's binary array
// parameters. Open connects, then switches the connection to non-blocking pipeline mode, which Run
// needs. Run sends every step, then one sync, reads one result per step and then the sync marker,
// all against one deadline polled through Wait. Flush and AwaitResult loop on Wait. Any transport
// failure goes through Broke, which closes the connection, so a later Run fails with "not
// connected" until Open is called again. Integers are written most significant byte first, as the
// binary wire format requires.
void PutInt32(std::string& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void PutInt64(std::string& out, std::uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Whether a server's error means that the connection is gone (or going): the server shutting
// down, the connection's own failures.
bool ConnectionEnds(const std::string& sqlstate) { return sqlstate.starts_with("08") || sqlstate.starts_with("57"); }

}  // namespace

// Newlines, tabs and carriage returns become spaces, runs of spaces collapse and the ends are
// trimmed: "a\n\t b " gives "a b". A null or blank message gives "no message".
std::string OneLine(const char* message)
{
    std::string out;
    for (const char* p = message ? message : ""; *p; ++p) {
        char c = *p == '\n' || *p == '\t' || *p == '\r' ? ' ' : *p;
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out.empty() ? std::string("no message") : out;
}

// Reads length bytes as a big-endian unsigned number: bytes 01 00 give 256.
std::uint64_t GetInt(const char* data, int length)
{
    std::uint64_t v = 0;
    for (int i = 0; i < length; ++i) v = v << 8 | static_cast<unsigned char>(data[i]);
    return v;
}

// Each element is written as its byte length followed by its bytes.
void BinaryArray::Add(std::string_view bytes)
{
    PutInt32(elements_, static_cast<std::uint32_t>(bytes.size()));
    elements_.append(bytes);
    ++count_;
}

void BinaryArray::AddInt32(std::int32_t v)
{
    PutInt32(elements_, 4);
    PutInt32(elements_, static_cast<std::uint32_t>(v));
    ++count_;
}

void BinaryArray::AddInt64(std::int64_t v)
{
    PutInt32(elements_, 8);
    PutInt64(elements_, static_cast<std::uint64_t>(v));
    ++count_;
}

void BinaryArray::AddNull()
{
    PutInt32(elements_, 0xffffffff);  // the length -1: no value
    nulls_ = true;
    ++count_;
}

// The header holds the number of dimensions, the null flag and the element type, then the length
// and lower bound of the single dimension. An empty array has 0 dimensions and no dimension
// fields. Two int32 elements give 20 header bytes plus 2 × 8.
std::string BinaryArray::Finish() const
{
    std::string out;
    out.reserve(20 + elements_.size());
    PutInt32(out, count_ == 0 ? 0 : 1);  // dimensions
    PutInt32(out, nulls_ ? 1 : 0);  // whether an element is null
    PutInt32(out, elementType_);
    if (count_ > 0) {
        PutInt32(out, count_);
        PutInt32(out, 1);  // the lower bound
    }
    return out + elements_;
}

bool Connection::Open(const std::string& uri, std::string& error)
{
    Close();
    // The last argument of PQconnectdbParams, 1, makes libpq expand dbname as a full connection
    // string. Its own settings then override the 5-second connect timeout given before it.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {"5", "zorvane-shortlink", uri.c_str(), nullptr};
    pg_ = PQconnectdbParams(keywords, values, 1);
    if (!pg_ || PQstatus(pg_) != CONNECTION_OK) {
        error = pg_ ? OneLine(PQerrorMessage(pg_)) : "out of memory";
        Close();
        return false;
    }
    // The server's notices ("already exists, skipping") are not the operator's business.
    PQsetNoticeProcessor(
        pg_, [](void*, const char*) {}, nullptr);
    // Run queues every step before reading any answer, which needs both non-blocking mode and
    // pipeline mode.
    if (PQsetnonblocking(pg_, 1) != 0 || PQenterPipelineMode(pg_) != 1) {
        error = "cannot use pipeline mode: " + OneLine(PQerrorMessage(pg_));
        Close();
        return false;
    }
    return true;
}

void Connection::Close()
{
    if (pg_) PQfinish(pg_);
    pg_ = nullptr;
}

bool Connection::Run(const std::vector<Step>& steps, std::vector<Result>& results, Clock::time_point deadline,
                     Failure& failure, std::atomic<std::uint64_t>& roundTrips)
{
    results.clear();
    failure = Failure{};
    if (!pg_) return Broke(failure, "not connected");
    // What came while the connection was idle: a server that has gone away said so, or closed it.
    if (!PQconsumeInput(pg_) || PQstatus(pg_) != CONNECTION_OK) return Broke(failure, "connection lost");
    // From here on, failure records that the steps may have reached the server.
    failure.sent = true;
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const Step& s : steps) {
        values.clear();
        lengths.clear();
        for (const std::string& v : s.values) {
            values.push_back(v.data());
            lengths.push_back(static_cast<int>(v.size()));
        }
        int n = static_cast<int>(s.values.size());
        // A null formats array sends every value as text. The final 1 in each send call asks for
        // binary results.
        const int* formats = s.binary.empty() ? nullptr : s.binary.data();
        int sent;
        // A step with both a name and SQL prepares a statement. A step with only a name executes a
        // prepared statement. A step with only SQL runs it directly.
        if (s.prepared && s.sql) {
            sent = PQsendPrepare(pg_, s.prepared, s.sql, 0, nullptr);
        } else if (s.prepared) {
            sent = PQsendQueryPrepared(pg_, s.prepared, n, values.data(), lengths.data(), formats, 1);
        } else {
            sent = PQsendQueryParams(pg_, s.sql, n, nullptr, values.data(), lengths.data(), formats, 1);
        }
        if (!sent) return Broke(failure, OneLine(PQerrorMessage(pg_)));
    }
    if (!PQpipelineSync(pg_) || !Flush(deadline)) return Broke(failure, TimeOrMessage(deadline));
    roundTrips.fetch_add(1, std::memory_order_relaxed);
    bool ok = true;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Result first;
        // Each step's results end with a null. Only the first result is kept; any further ones are
        // freed.
        while (true) {
            if (!AwaitResult(deadline)) return Broke(failure, TimeOrMessage(deadline));
            PGresult* r = PQgetResult(pg_);
            if (!r) break;
            if (first) {
                PQclear(r);
            } else {
                first.reset(r);
            }
        }
        // A step that produced no result at all is treated as a fatal error.
        ExecStatusType status = first ? PQresultStatus(first.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
            const char* state = first ? PQresultErrorField(first.get(), PG_DIAG_SQLSTATE) : nullptr;
            // Only the first error's code and message are kept. After an error, the later steps
            // come back as PIPELINE_ABORTED.
            if (ok) {
                failure.sqlstate = state ? state : "";
                failure.message = OneLine(first ? PQresultErrorMessage(first.get()) : PQerrorMessage(pg_));
            }
            ok = false;
        } else if (status == PGRES_PIPELINE_ABORTED) {
            ok = false;
        }
        results.push_back(std::move(first));
    }
    if (!AwaitResult(deadline)) return Broke(failure, TimeOrMessage(deadline));
    Result sync(PQgetResult(pg_));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
        return Broke(failure, "the server's answers are out of step");
    }
    // Errors in classes 08 and 57 mean the connection is ending. They, and a bad connection
    // status, close it and clear the code, so callers see no server error.
    if (!ok && (failure.Broken() || ConnectionEnds(failure.sqlstate) || PQstatus(pg_) != CONNECTION_OK)) {
        failure.sqlstate.clear();
        Close();
        return false;
    }
    // A failed step inside a transaction leaves the transaction aborted. It is rolled back under
    // the same deadline, and the connection is closed if even that fails.
    if (!ok && PQtransactionStatus(pg_) == PQTRANS_INERROR) {
        std::vector<Result> ignored;
        Failure rollback;
        if (!Run({Step::Sql("ROLLBACK")}, ignored, deadline, rollback, roundTrips)) Close();
    }
    return ok;
}

// Always returns false, and clears sqlstate so the failure reads as a transport failure.
bool Connection::Broke(Failure& failure, std::string message)
{
    failure.message = std::move(message);
    failure.sqlstate.clear();
    Close();
    return false;
}

std::string Connection::TimeOrMessage(Clock::time_point deadline) const
{
    if (Clock::now() >= deadline) return "no answer in time";
    return pg_ ? OneLine(PQerrorMessage(pg_)) : "connection lost";
}

// Waits for the socket; false when the deadline passed or the socket failed.
bool Connection::Wait(short events, Clock::time_point deadline, short& got) const
{
    int fd = PQsocket(pg_);
    if (fd < 0) return false;
    while (true) {
        // Rounding up keeps a remaining fraction of a millisecond from becoming a zero timeout.
        // EINTR loops back and recomputes the time left.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc > 0) {
            got = p.revents;
            return true;
        }
        if (rc < 0 && errno != EINTR) return false;
    }
}

bool Connection::Flush(Clock::time_point deadline)
{
    while (true) {
        int rc = PQflush(pg_);
        if (rc == 0) return true;
        if (rc < 0) return false;
        short got = 0;
        // Input is consumed whenever it is readable, so that a server blocked on sending can go on
        // reading what is still queued.
        if (!Wait(POLLOUT | POLLIN, deadline, got)) return false;
        if ((got & POLLIN) != 0 && !PQconsumeInput(pg_)) return false;
    }
}

bool Connection::AwaitResult(Clock::time_point deadline)
{
    // PQisBusy stays true until a whole result has arrived.
    while (PQisBusy(pg_)) {
        short got = 0;
        if (!Wait(POLLIN, deadline, got) || !PQconsumeInput(pg_)) return false;
    }
    return true;
}

}  // namespace zv::shortlink::pg
