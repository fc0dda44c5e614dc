// SPDX-License-Identifier: MIT
// Connections to one PostgreSQL server for reading: made when needed, at most a given number of
// them, each used by one thread at a time and set up by its owner when it is made (its statements
// prepared, the database checked). After a failed connection attempt none is tried for a moment:
// requests fail at once instead of each waiting for the server.
#pragma once

#include "shortlink/postgres_connection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zv::shortlink::pg {

// How long an exchange on a reading connection may take.
constexpr auto kReadTimeout = std::chrono::seconds(5);

class Pool {
public:
    // Runs on each new connection before it is used; false with the reason when the connection
    // is not to be used (it is closed then).
    using Setup = std::function<bool(Connection& c, std::string& error)>;

    Pool(std::string uri, std::string name, int max, std::atomic<std::uint64_t>& roundTrips, Setup setup);

    const std::string& Name() const { return name_; }

    // A connection of the pool, or nullptr with the reason (none free in time, none can be made).
    std::unique_ptr<Connection> Take(std::string& error);
    // A connection back after use. One that broke is closed, and with it the idle ones, which
    // are likely gone too (a restart of the server).
    void Give(std::unique_ptr<Connection> c);
    void CloseAll();

    // Runs the steps on a connection of the pool, on a fresh one once more when the connection
    // failed (a server restarted since the connection was made).
    bool Run(const std::vector<Step>& steps, std::vector<Result>& results, Failure& failure);

private:
    std::string uri_;
    std::string name_;
    int max_;
    std::atomic<std::uint64_t>& roundTrips_;
    Setup setup_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<Connection>> idle_;
    int open_ = 0;  // idle and taken
    Clock::time_point retryAt_{};
    std::string lastError_;
};

}  // namespace zv::shortlink::pg
