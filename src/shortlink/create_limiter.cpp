// SPDX-License-Identifier: MIT
// Each bucket is kept as the one time at which it will be full again (the generic cell rate
// algorithm): a creation moves that time on by one interval, and is refused when it would move
// more than the burst's worth of intervals ahead of now. Integer nanoseconds, so that a long run
// gathers no rounding.
#include "shortlink/create_limiter.h"

#include "shortlink/client_address.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

namespace zv::shortlink {
namespace {

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kSweepEvery = 60 * kSecond;
// Beyond any burst that matters (about 30 years): keeps the arithmetic inside 64 bits.
constexpr std::int64_t kMaxTolerance = std::int64_t{1} << 60;
constexpr std::size_t kMaxTextKey = 64;

// The bucket's key: the address's bytes (an IPv6 address's first 64 bits) behind a tag, or the text.
std::string KeyOf(std::string_view client)
{
    IpAddress address;
    if (!ParseIpAddress(client, address)) return "t" + std::string(client.substr(0, kMaxTextKey));
    std::string key(address.v6 ? "6" : "4");
    key.append(reinterpret_cast<const char*>(address.bytes.data()), address.v6 ? 8 : 4);
    return key;
}

std::int64_t Nanoseconds(CreateLimiter::Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

CreateLimiter::CreateLimiter(int perMinute, int burst)
{
    if (perMinute <= 0) return;
    if (burst <= 0) burst = perMinute;
    interval_ = std::max<std::int64_t>(1, 60 * kSecond / perMinute);
    __int128 tolerance = static_cast<__int128>(burst - 1) * interval_;
    tolerance_ = static_cast<std::int64_t>(std::min<__int128>(tolerance, kMaxTolerance));
}

bool CreateLimiter::Take(std::string_view client, Clock::time_point when, int& retryAfterSeconds)
{
    retryAfterSeconds = 0;
    if (!Limited()) return true;
    const std::int64_t now = Nanoseconds(when);
    MaybeSweep(now);
    std::string key = KeyOf(client);
    Shard& shard = shards_[std::hash<std::string>()(key) % kShards];
    std::lock_guard lock(shard.mutex);
    auto it = shard.fullAt.find(key);
    const std::int64_t full = it == shard.fullAt.end() ? now : std::max(it->second, now);
    // In 128 bits: a clock that jumps from one end of its range to the other stays defined.
    const __int128 ahead = static_cast<__int128>(full) - now;
    if (ahead > tolerance_) {
        __int128 seconds = std::max<__int128>(1, (ahead - tolerance_ + kSecond - 1) / kSecond);
        retryAfterSeconds = static_cast<int>(std::min<__int128>(seconds, std::numeric_limits<int>::max()));
        return false;
    }
    const std::int64_t next = full > std::numeric_limits<std::int64_t>::max() - interval_
        ? std::numeric_limits<std::int64_t>::max()
        : full + interval_;
    if (it != shard.fullAt.end()) {
        it->second = next;
        return true;
    }
    if (shard.fullAt.size() >= kMaxPerShard) Shrink(shard, now);
    shard.fullAt.emplace(std::move(key), next);
    return true;
}

void CreateLimiter::MaybeSweep(std::int64_t now)
{
    std::int64_t due = nextSweep_.load(std::memory_order_relaxed);
    const std::int64_t next = now > std::numeric_limits<std::int64_t>::max() - kSweepEvery
        ? std::numeric_limits<std::int64_t>::max()
        : now + kSweepEvery;
    if (now < due || !nextSweep_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        std::erase_if(shard.fullAt, [now](const auto& entry) { return entry.second <= now; });
    }
}

void CreateLimiter::Shrink(Shard& shard, std::int64_t now)
{
    std::erase_if(shard.fullAt, [now](const auto& entry) { return entry.second <= now; });
    if (shard.fullAt.size() < kMaxPerShard) return;
    std::vector<std::int64_t> times;
    times.reserve(shard.fullAt.size());
    for (const auto& entry : shard.fullAt) times.push_back(entry.second);
    auto quarter = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 4);
    std::nth_element(times.begin(), quarter, times.end());
    const std::int64_t cut = *quarter;
    std::erase_if(shard.fullAt, [cut](const auto& entry) { return entry.second <= cut; });
}

std::size_t CreateLimiter::Tracked() const
{
    std::size_t n = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        n += shard.fullAt.size();
    }
    return n;
}

}  // namespace zv::shortlink
