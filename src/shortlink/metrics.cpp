// SPDX-License-Identifier: MIT
#include "shortlink/metrics.h"

namespace zv::shortlink {
namespace {

// Indexed by RequestKind's value, so the order must follow that enum: Shorten, Redirect, Preview,
// Health, Metrics, Other. Render takes the kind label of each request series from here.
constexpr const char* kKindNames[kRequestKinds] = {"shorten", "redirect", "preview", "health", "metrics", "other"};

}  // namespace

// Gives a thread the same shard on every call. A shared counter numbers threads 0, 1, 2, … on
// their first call, and the remainder by kShards picks the shard. With kShards 8, the first and
// ninth threads both land on shard 0, so shards can be shared and must stay atomic.
Metrics::Shard& Metrics::ShardOfThisThread()
{
    static std::atomic<std::size_t> threads{0};
    // thread_local means the fetch_add runs once per thread. Relaxed order is enough because the
    // value only has to differ between threads, not order anything.
    thread_local const std::size_t mine = threads.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shards_[mine];
}

// Adds one counter across every shard. The loads are relaxed, so while other threads count, the
// sum may lag a moment behind, but each shard's value is read whole.
std::uint64_t Metrics::Requests(std::size_t kind, std::size_t slot) const
{
    std::uint64_t n = 0;
    for (const Shard& s : shards_) n += s.requests[kind][slot].load(std::memory_order_relaxed);
    return n;
}

// Refusals are not sharded: row 0 is creation and row 1 is redirect, matching the where loop in
// Render. Allowed and any value at or above kVerdicts return uncounted, which keeps the index
// inside the array.
void Metrics::CountPolicyRefusal(PolicyVerdict verdict, bool atRedirect)
{
    auto v = static_cast<std::size_t>(verdict);
    if (verdict == PolicyVerdict::Allowed || v >= kVerdicts) return;
    policyRefusals_[atRedirect ? 1 : 0][v].fetch_add(1, std::memory_order_relaxed);
}

// Index 0 counts people and 1 counts bots, in this thread's shard. Render sums them over all
// shards.
void Metrics::CountVisit(bool bot) { ShardOfThisThread().visits[bot ? 1 : 0].fetch_add(1, std::memory_order_relaxed); }

// Like CountPolicyRefusal, Active and any value at or above kStates are dropped before indexing
// gone_.
void Metrics::CountGone(LinkState state)
{
    auto s = static_cast<std::size_t>(state);
    if (state == LinkState::Active || s >= kStates) return;
    gone_[s].fetch_add(1, std::memory_order_relaxed);
}

// The linear search finds the status's slot. If no listed status matches, slot ends at
// std::size(kStatuses), the extra last slot that Render labels "other". For example, 302 gives
// slot 1, and 418 gives slot 13.
void Metrics::CountRequest(RequestKind kind, unsigned status, double seconds)
{
    std::size_t slot = 0;
    while (slot < std::size(kStatuses) && kStatuses[slot] != status) ++slot;
    Shard& shard = ShardOfThisThread();
    shard.requests[static_cast<std::size_t>(kind)][slot].fetch_add(1, std::memory_order_relaxed);
    // Latency goes into the same per-thread shard, so Render must merge every shard's histogram to
    // get the whole.
    shard.latency.Add(seconds);
}

// Each counter is read on its own with relaxed loads, so the page is not one consistent snapshot:
// totals may disagree slightly while requests are being counted. The 4096-byte reserve only avoids
// regrowing the string for a typical page.
std::string Metrics::Render(const StoreStats& store) const
{
    std::string out;
    out.reserve(4096);
    out +=
        "# HELP zorvane_shortlink_requests_total Requests answered, by what they asked for and status.\n"
        "# TYPE zorvane_shortlink_requests_total counter\n";
    for (std::size_t k = 0; k < kRequestKinds; ++k) {
        for (std::size_t s = 0; s < kStatusSlots; ++s) {
            std::uint64_t n = Requests(k, s);
            // A kind and status pair that was never counted is left out, so a request series
            // appears only after its first request.
            if (n == 0) continue;
            std::string status = s < std::size(kStatuses) ? std::to_string(kStatuses[s]) : "other";
            out += "zorvane_shortlink_requests_total{kind=\"" + std::string(kKindNames[k]) + "\",status=\"" + status +
                "\"} " + std::to_string(n) + "\n";
        }
    }
    out +=
        "# HELP zorvane_shortlink_request_duration_seconds Time from a request's head to its answer.\n"
        "# TYPE zorvane_shortlink_request_duration_seconds histogram\n";
    // The histogram is built with the same bounds the shards use, and each shard's counts are
    // merged into it.
    Histogram latency(kLatencySeconds);
    for (const Shard& shard : shards_) latency.Merge(shard.latency);
    out += latency.Render("zorvane_shortlink_request_duration_seconds");

    // Only the Redirect kind answered 302 is counted here. The loop finds the slot of 302 (slot 1
    // in kStatuses), so a 302 under any other kind is not a redirect.
    std::uint64_t redirects = 0;
    for (std::size_t s = 0; s < kStatusSlots; ++s) {
        if (s < std::size(kStatuses) && kStatuses[s] == 302) {
            redirects = Requests(static_cast<std::size_t>(RequestKind::Redirect), s);
        }
    }
    out +=
        "# HELP zorvane_shortlink_redirects_total Links followed (302 answers).\n"
        "# TYPE zorvane_shortlink_redirects_total counter\n"
        "zorvane_shortlink_redirects_total " +
        std::to_string(redirects) +
        "\n"
        "# HELP zorvane_shortlink_creations_total Link requests answered through the store's writer.\n"
        "# TYPE zorvane_shortlink_creations_total counter\n"
        "zorvane_shortlink_creations_total " +
        std::to_string(linksStored_.load(std::memory_order_relaxed)) +
        "\n"
        "# HELP zorvane_shortlink_open_connections Connections open now.\n"
        "# TYPE zorvane_shortlink_open_connections gauge\n"
        "zorvane_shortlink_open_connections " +
        std::to_string(connections_.load(std::memory_order_relaxed)) +
        "\n"
        "# HELP zorvane_shortlink_connections_refused_total Connections closed at once: over --per-client.\n"
        "# TYPE zorvane_shortlink_connections_refused_total counter\n"
        "zorvane_shortlink_connections_refused_total " +
        std::to_string(refused_.load(std::memory_order_relaxed)) +
        "\n"
        "# HELP zorvane_shortlink_accept_failures_total Failed accepts (out of file descriptors or memory);\n"
        "# the connection waits in the listening queue meanwhile.\n"
        "# TYPE zorvane_shortlink_accept_failures_total counter\n"
        "zorvane_shortlink_accept_failures_total " +
        std::to_string(acceptFailures_.load(std::memory_order_relaxed)) + "\n";
    out +=
        "# HELP zorvane_shortlink_policy_refusals_total Targets refused by the target policy, by verdict and\n"
        "# where: when a link was asked for (creation) or followed (redirect).\n"
        "# TYPE zorvane_shortlink_policy_refusals_total counter\n";
    // where 0 is creation and 1 is redirect, as in CountPolicyRefusal. Unlike the request series,
    // all six verdict and where pairs are printed, zeros included.
    for (std::size_t where = 0; where < 2; ++where) {
        for (PolicyVerdict verdict : {PolicyVerdict::Blocked, PolicyVerdict::NotAllowed, PolicyVerdict::OwnDomain}) {
            out += "zorvane_shortlink_policy_refusals_total{verdict=\"" + std::string(VerdictName(verdict)) +
                "\",where=\"" + (where ? "redirect" : "creation") + "\"} " +
                std::to_string(
                       policyRefusals_[where][static_cast<std::size_t>(verdict)].load(std::memory_order_relaxed)) +
                "\n";
        }
    }
    // Visits are sharded like requests, so both kinds are summed over every shard before printing.
    std::uint64_t visits[2] = {0, 0};
    for (const Shard& shard : shards_) {
        for (std::size_t k = 0; k < 2; ++k) visits[k] += shard.visits[k].load(std::memory_order_relaxed);
    }
    out +=
        "# HELP zorvane_shortlink_creations_limited_total Creations refused over a client's creation limit.\n"
        "# TYPE zorvane_shortlink_creations_limited_total counter\n"
        "zorvane_shortlink_creations_limited_total " +
        std::to_string(creationsLimited_.load(std::memory_order_relaxed)) +
        "\n"
        "# HELP zorvane_shortlink_visits_total Links followed, by people and by bots (their User-Agent).\n"
        "# TYPE zorvane_shortlink_visits_total counter\n"
        "zorvane_shortlink_visits_total{kind=\"person\"} " +
        std::to_string(visits[0]) + "\nzorvane_shortlink_visits_total{kind=\"bot\"} " + std::to_string(visits[1]) +
        "\n"
        "# HELP zorvane_shortlink_gone_total Links answered as gone (410), by their state.\n"
        "# TYPE zorvane_shortlink_gone_total counter\n";
    // All three non-active states are always printed, even at zero.
    for (LinkState state : {LinkState::Disabled, LinkState::Blocked, LinkState::Expired}) {
        out += "zorvane_shortlink_gone_total{state=\"" + std::string(LinkStateName(state)) + "\"} " +
            std::to_string(gone_[static_cast<std::size_t>(state)].load(std::memory_order_relaxed)) + "\n";
    }
    // Store figures come from the caller's StoreStats, not from this object. The committed count
    // is taken from the commit-time histogram's Count.
    out +=
        "# HELP zorvane_shortlink_store_commits_total Write transactions of the store, by outcome.\n"
        "# TYPE zorvane_shortlink_store_commits_total counter\n"
        "zorvane_shortlink_store_commits_total{outcome=\"committed\"} " +
        std::to_string(store.commits.Count()) + "\nzorvane_shortlink_store_commits_total{outcome=\"failed\"} " +
        std::to_string(store.failedCommits) +
        "\n"
        "# HELP zorvane_shortlink_store_batch_jobs_total Creations and visit batches in committed transactions.\n"
        "# TYPE zorvane_shortlink_store_batch_jobs_total counter\n"
        "zorvane_shortlink_store_batch_jobs_total " +
        std::to_string(store.committedJobs) +
        "\n"
        "# HELP zorvane_shortlink_store_round_trips_total Exchanges with the database server (0: a file).\n"
        "# TYPE zorvane_shortlink_store_round_trips_total counter\n"
        "zorvane_shortlink_store_round_trips_total " +
        std::to_string(store.roundTrips) +
        "\n"
        "# HELP zorvane_shortlink_store_commit_seconds Time of a committed write transaction, fsync included.\n"
        "# TYPE zorvane_shortlink_store_commit_seconds histogram\n";
    out += store.commits.Render("zorvane_shortlink_store_commit_seconds");
    return out;
}

}  // namespace zv::shortlink
