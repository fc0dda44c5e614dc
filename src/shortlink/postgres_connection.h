// SPDX-License-Identifier: MIT
// One connection to a PostgreSQL server in pipeline mode, and what goes over it: the steps of a
// pipeline, their results, why an exchange failed, and arrays in PostgreSQL's binary form.
//
// Every exchange has a deadline. A connection that breaks or misses it is closed; its owner makes
// it again.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::shortlink::pg {

using Clock = std::chrono::steady_clock;

// PostgreSQL's type numbers of the array elements sent in binary.
constexpr std::uint32_t kByteaOid = 17;
constexpr std::uint32_t kInt8Oid = 20;
constexpr std::uint32_t kInt4Oid = 23;
constexpr std::uint32_t kTextOid = 25;

// libpq's messages in one line.
std::string OneLine(const char* message);

// A big-endian integer of length bytes, as the server sends int4 and int8 in binary.
std::uint64_t GetInt(const char* data, int length);

// A one-dimensional array in PostgreSQL's binary form: a header, then each element as its length
// and its bytes.
class BinaryArray {
public:
    explicit BinaryArray(std::uint32_t elementType) : elementType_(elementType) {}
    void Add(std::string_view bytes);
    void AddInt32(std::int32_t v);
    void AddInt64(std::int64_t v);
    void AddNull();
    std::string Finish() const;

private:
    std::uint32_t elementType_;
    std::string elements_;
    std::uint32_t count_ = 0;
    bool nulls_ = false;
};

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// One statement of a pipeline: a prepared statement, a statement of its own, or the preparation
// of a statement (name and sql). Parameters are text, or binary where binary is set.
struct Step {
    const char* prepared = nullptr;
    const char* sql = nullptr;
    std::vector<std::string> values;
    std::vector<int> binary;  // empty: every parameter is text

    static Step Prepared(const char* name, std::vector<std::string> values = {}, std::vector<int> binary = {})
    {
        return Step{name, nullptr, std::move(values), std::move(binary)};
    }
    static Step Sql(const char* sql, std::vector<std::string> values = {}, std::vector<int> binary = {})
    {
        return Step{nullptr, sql, std::move(values), std::move(binary)};
    }
    static Step Prepare(const char* name, const char* sql) { return Step{name, sql, {}, {}}; }
};

// Why an exchange failed.
struct Failure {
    std::string message;
    std::string sqlstate;  // the server's code when it refused a statement; empty when the connection failed
    bool sent = false;  // whether anything may have reached the server
    bool Broken() const { return sqlstate.empty(); }
};

// One connection, in pipeline mode, used by one thread at a time.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { Close(); }

    // Connects; what the URI leaves out comes from libpq's defaults (PG* variables, the password
    // file), and the connection's own time-out is 5 s unless the URI sets one.
    bool Open(const std::string& uri, std::string& error);
    void Close();
    bool IsOpen() const { return pg_ != nullptr; }

    // Sends the steps as one pipeline and reads their results: one round trip, counted in
    // roundTrips. True when every step succeeded. Otherwise failure says why; a connection that
    // broke or missed the deadline is closed, and a transaction that a failed step left open is
    // rolled back.
    bool Run(const std::vector<Step>& steps, std::vector<Result>& results, Clock::time_point deadline, Failure& failure,
             std::atomic<std::uint64_t>& roundTrips);

private:
    bool Broke(Failure& failure, std::string message);
    std::string TimeOrMessage(Clock::time_point deadline) const;
    bool Wait(short events, Clock::time_point deadline, short& got) const;
    bool Flush(Clock::time_point deadline);
    bool AwaitResult(Clock::time_point deadline);

    PGconn* pg_ = nullptr;
};

}  // namespace zv::shortlink::pg
