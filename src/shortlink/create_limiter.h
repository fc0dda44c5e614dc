// SPDX-License-Identifier: MIT
// Creations limited per client: a token bucket each, filled at a steady rate up to a burst.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zv::shortlink {

class CreateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // perMinute: creations a minute a client may make in the long run (0 or less: no limit);
    // burst: how many at once after a quiet time (0 or less: perMinute, so a client may make a
    // minute's creations at once).
    CreateLimiter(int perMinute, int burst);

    // Takes one creation for client (the address the proxy rules name, client_address.h) at now.
    // An IPv6 client is taken as its /64, which one subscriber usually has whole; text that is no
    // address is a client of its own. False when the client has none left, with the whole seconds
    // until it has one in retryAfterSeconds (at least 1). Safe on any thread; memory stays bounded
    // however many clients come (buckets that have filled up again are forgotten, and past
    // kMaxClients the fullest go first).
    bool Take(std::string_view client, Clock::time_point now, int& retryAfterSeconds);

    bool Limited() const { return interval_ != 0; }

    // The clients whose buckets are not full, as far as the last sweep knows.
    std::size_t Tracked() const;

    static constexpr std::size_t kMaxClients = 1 << 17;

private:
    // A bucket is one time: when it will be full again. It holds (full - now) / interval_ fewer
    // tokens than the burst; a client without one has a full bucket.
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, std::int64_t> fullAt;
    };
    static constexpr std::size_t kShards = 16;
    static constexpr std::size_t kMaxPerShard = kMaxClients / kShards;

    // Forgets the buckets that are full at now, every sweep interval.
    void MaybeSweep(std::int64_t now);
    // Over its share: the fullest quarter of a shard's buckets go (they lose what they took).
    static void Shrink(Shard& shard, std::int64_t now);

    std::int64_t interval_ = 0;  // nanoseconds a token takes to come back; 0: no limit
    std::int64_t tolerance_ = 0;  // (burst - 1) * interval_: how far ahead a bucket may run
    std::array<Shard, kShards> shards_;
    std::atomic<std::int64_t> nextSweep_{0};
};

}  // namespace zv::shortlink
