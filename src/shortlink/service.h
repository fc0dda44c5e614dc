// The short-link service over a link store, free of the HTTP server it sits behind: one request
// (method and raw request target) in, one reply out.
#pragma once

#include "shortlink/codes.h"
#include "shortlink/metrics.h"
#include "shortlink/protocol.h"
#include "shortlink/store.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zv::shortlink {

// The paths of the health check and of the metrics: shorter than any code, so never one.
inline constexpr std::string_view kHealthPath = "/healthz";
inline constexpr std::string_view kMetricsPath = "/metrics";

// One request as the HTTP server hands it over.
struct Request {
    std::string_view method;
    std::string_view rawTarget;  // as the client sent it
    std::optional<std::string_view> host;  // the Host header; none for an HTTP/1.0 request without it
};

struct Reply {
    RequestKind kind = RequestKind::Other;
    unsigned status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// Visits counted in memory and written to the store in batches: a redirect never waits for the
// disk. Counts of the last second before a crash of the process are lost.
class VisitCounter {
public:
    void Add(std::int64_t number);
    std::int64_t Pending(std::int64_t number);
    // Takes every pending count out.
    std::vector<std::pair<std::int64_t, std::int64_t>> TakeAll();
    // Puts counts back (after a failed write).
    void Restore(const std::vector<std::pair<std::int64_t, std::int64_t>>& counts);

private:
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::int64_t, std::int64_t> counts;
    };
    Shard& ShardOf(std::int64_t number) { return shards_[static_cast<std::uint64_t>(number) % shards_.size()]; }
    std::array<Shard, 16> shards_;
};

// Domains and targets of recently followed links by number. A link never changes, so a cached
// link is always right; the cache only saves the store a read. At most capacity entries:
// when a shard is full, an arbitrary entry of it makes room.
class TargetCache {
public:
    explicit TargetCache(std::size_t capacity) : perShard_((capacity + kShards - 1) / kShards) {}
    bool Find(std::int64_t number, StoredLink& link);
    void Put(std::int64_t number, const StoredLink& link);

private:
    static constexpr std::size_t kShards = 64;
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::int64_t, std::pair<std::string, std::string>> links;  // domain, target
    };
    Shard& ShardOf(std::int64_t number) { return shards_[static_cast<std::uint64_t>(number) % kShards]; }
    std::size_t perShard_;
    std::array<Shard, kShards> shards_;
};

class Service {
public:
    // domains: the domains served; defaultDomain is served too and answers every request
    // without a type. A link answers only under its own domain (the Host of the request; the
    // default domain for a request without Host). Visit counts go to the store every
    // flushMillis. cacheEntries: how many links to keep in memory for redirects (0: none).
    Service(LinkStore& store, std::string defaultDomain, const std::vector<std::string>& domains,
            std::size_t cacheEntries = 100000, int flushMillis = 1000);
    ~Service();

    using Answer = std::function<void(Reply)>;

    // Answers one request. answer runs exactly once: at once, or for a new link on the store's
    // writer thread once the link is durable. Whatever goes wrong inside, the request gets an
    // answer (500 at worst).
    void Handle(const Request& request, const Answer& answer) noexcept;

    class Metrics& Metrics() { return metrics_; }

    // Refuses new links from now on (503) and waits until every answer still owed for a link under
    // way has been given. Lookups and redirects go on.
    void StopCreating();

    // StopCreating, then writes the pending visit counts and closes the store.
    void Stop();

    const std::string& DefaultDomain() const { return domains_.front(); }

private:
    void Route(const Request& request, const Answer& answer);
    void Shorten(std::string_view query, const Answer& answer);
    void Visit(const Request& request, std::string_view code, bool preview, const Answer& answer);
    Reply Health();
    const std::string* DomainFor(bool hasType, std::string_view type) const;
    bool OnDomain(const Request& request, const std::string& domain) const;
    const CodeBook* Book();
    void FlushLoop(int flushMillis);
    void Flush();

    LinkStore& store_;
    std::vector<std::string> domains_;  // the default first
    class Metrics metrics_;
    std::mutex bookMutex_;
    std::unique_ptr<CodeBook> bookOwned_;
    std::atomic<const CodeBook*> book_{nullptr};  // set once the store has a key
    VisitCounter visits_;
    TargetCache cache_;
    std::shared_mutex flushMutex_;  // held shared to read consistent counts, exclusive to write them
    std::mutex createMutex_;
    std::condition_variable createsDone_;
    bool stopping_ = false;
    int outstanding_ = 0;  // links handed to the store and not yet answered

    std::mutex flushWaitMutex_;
    std::condition_variable flushWait_;
    bool stopFlusher_ = false;
    std::thread flusher_;
};

}  // namespace zv::shortlink
