// SPDX-License-Identifier: MIT
#include "shortlink/postgres_pool.h"

#include <algorithm>

namespace zv::shortlink::pg {
namespace {

constexpr auto kRetryConnecting = std::chrono::milliseconds(500);
constexpr auto kWaitForConnection = std::chrono::seconds(2);

}  // namespace

Pool::Pool(std::string uri, std::string name, int max, std::atomic<std::uint64_t>& roundTrips, Setup setup)
    : uri_(std::move(uri)),
      name_(std::move(name)),
      max_(std::max(1, max)),
      roundTrips_(roundTrips),
      setup_(std::move(setup))
{}

std::unique_ptr<Connection> Pool::Take(std::string& error)
{
    std::unique_lock lock(mutex_);
    if (!available_.wait_for(lock, kWaitForConnection, [&] { return !idle_.empty() || open_ < max_; })) {
        error = "every connection to the " + name_ + " is busy";
        return nullptr;
    }
    if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
    }
    if (Clock::now() < retryAt_) {
        error = lastError_;
        return nullptr;
    }
    ++open_;
    lock.unlock();
    auto c = std::make_unique<Connection>();
    std::string why;
    bool ok = c->Open(uri_, why) && (!setup_ || setup_(*c, why));
    lock.lock();
    if (!ok) {
        --open_;
        retryAt_ = Clock::now() + kRetryConnecting;
        lastError_ = "cannot reach the " + name_ + ": " + why;
        error = lastError_;
        available_.notify_one();
        return nullptr;
    }
    return c;
}

void Pool::Give(std::unique_ptr<Connection> c)
{
    // Closed connections land in dropped, which is destroyed only after the lock is released, so
    // closing them never holds up other threads.
    std::vector<std::unique_ptr<Connection>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (c->IsOpen()) {
            idle_.push_back(std::move(c));
        } else {
            // A closed connection frees its own slot, and every idle one is dropped with it and
            // frees its slot too: with two idle, open_ falls by three.
            --open_;
            dropped.swap(idle_);
            open_ -= static_cast<int>(dropped.size());
        }
        available_.notify_all();
    }
}

// As in Give, dropped is declared before the lock, so the connections close after the mutex is
// released.
void Pool::CloseAll()
{
    std::vector<std::unique_ptr<Connection>> dropped;
    std::lock_guard lock(mutex_);
    open_ -= static_cast<int>(idle_.size());
    dropped.swap(idle_);
}

bool Pool::Run(const std::vector<Step>& steps, std::vector<Result>& results, Failure& failure)
{
    // Only a broken connection earns the second attempt; because Give then dropped the idle ones,
    // it runs on a newly made connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string error;
        auto c = Take(error);
        if (!c) {
            failure = Failure{error, {}, false};
            return false;
        }
        bool ok = c->Run(steps, results, Clock::now() + kReadTimeout, failure, roundTrips_);
        Give(std::move(c));
        // A statement the server refused has a sqlstate, so it is returned at once rather than run
        // again.
        if (ok || !failure.Broken()) return ok;
    }
    return false;
}

}  // namespace zv::shortlink::pg
