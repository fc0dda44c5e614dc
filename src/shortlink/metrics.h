// SPDX-License-Identifier: MIT
// Counters of the service for the metrics page, in the Prometheus text format.
#pragma once

#include "shortlink/histogram.h"
#include "shortlink/store.h"
#include "shortlink/target_policy.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace zv::shortlink {

enum class RequestKind { Shorten, Redirect, Preview, Health, Metrics, Other };
inline constexpr std::size_t kRequestKinds = 6;

class Metrics {
public:
    // One answered request: what it asked for, its status and how long it took.
    void CountRequest(RequestKind kind, unsigned status, double seconds);
    void CountLinkStored() { linksStored_.fetch_add(1, std::memory_order_relaxed); }
    void ConnectionOpened() { connections_.fetch_add(1, std::memory_order_relaxed); }
    void ConnectionClosed() { connections_.fetch_sub(1, std::memory_order_relaxed); }
    // A connection closed at once: over --max-connections or --per-client.
    void ConnectionRefused() { refused_.fetch_add(1, std::memory_order_relaxed); }
    // accept() failed (out of descriptors or memory): the connection waits in the queue.
    void AcceptFailed() { acceptFailures_.fetch_add(1, std::memory_order_relaxed); }
    // A target the policy refused: when a link was asked for, or when it was followed. An allowed
    // verdict is no refusal and is not counted.
    void CountPolicyRefusal(PolicyVerdict verdict, bool atRedirect);
    // A creation refused over the client's creation limit.
    void CountCreationLimited() { creationsLimited_.fetch_add(1, std::memory_order_relaxed); }
    // A link followed, by a person or a bot.
    void CountVisit(bool bot);
    // A link answered as gone, by its state; an active link is never gone and is not counted.
    void CountGone(LinkState state);

    std::string Render(const StoreStats& store) const;

private:
    static constexpr unsigned kStatuses[] = {200, 302, 400, 403, 404, 405, 410, 413, 414, 429, 431, 500, 503};
    static constexpr std::size_t kStatusSlots = std::size(kStatuses) + 1;  // the last for any other
    static constexpr double kLatencySeconds[] = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1};

    // The request counters, in a few copies that Render adds up: each thread counts into one of
    // its own, so that threads answering requests side by side do not share the cache lines.
    struct alignas(64) Shard {
        std::array<std::array<std::atomic<std::uint64_t>, kStatusSlots>, kRequestKinds> requests{};
        Histogram latency{kLatencySeconds};
        std::array<std::atomic<std::uint64_t>, 2> visits{};  // people, bots
    };
    static constexpr std::size_t kShards = 8;
    Shard& ShardOfThisThread();
    std::uint64_t Requests(std::size_t kind, std::size_t slot) const;

    std::array<Shard, kShards> shards_{};
    std::atomic<std::uint64_t> linksStored_{0};
    std::atomic<std::int64_t> connections_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> acceptFailures_{0};
    std::atomic<std::uint64_t> creationsLimited_{0};
    static constexpr std::size_t kVerdicts = 4;  // PolicyVerdict's values
    std::array<std::array<std::atomic<std::uint64_t>, kVerdicts>, 2> policyRefusals_{};  // creation, redirect
    static constexpr std::size_t kStates = 4;  // LinkState's values
    std::array<std::atomic<std::uint64_t>, kStates> gone_{};
};

}  // namespace zv::shortlink
