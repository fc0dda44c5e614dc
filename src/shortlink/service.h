// SPDX-License-Identifier: MIT
// The short-link service over a link store, free of the HTTP server it sits behind: one request
// (method and raw request target) in, one reply out.
#pragma once

#include "shortlink/codes.h"
#include "shortlink/log.h"
#include "shortlink/metrics.h"
#include "shortlink/protocol.h"
#include "shortlink/store.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    // Came to the administration listener: the detailed health and the metrics, nothing else.
    bool admin = false;
};

struct Reply {
    RequestKind kind = RequestKind::Other;
    unsigned status = 200;
    const char* contentType = nullptr;  // static text; nullptr: no Content-Type
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// A reply of plain text in UTF-8.
Reply TextReply(unsigned status, std::string body);

// Visits counted in memory and written to the store in batches: a redirect never waits for the
// disk. Counts of the last second before a crash of the process are lost. Counting a visit
// allocates nothing once the tables have grown to the number of links followed between writes.
class VisitCounter {
public:
    void Add(std::int64_t number);
    std::int64_t Pending(std::int64_t number);
    // Takes every pending count out.
    std::vector<std::pair<std::int64_t, std::int64_t>> TakeAll();

private:
    // Counts by link number, open addressing with linear probing; links are numbered from 1, so
    // number 0 marks a free slot.
    class Table {
    public:
        void Add(std::int64_t number, std::int64_t count);
        std::int64_t Find(std::int64_t number) const;
        // Moves every count into out and empties the table; it keeps its room unless it is mostly
        // empty.
        void TakeInto(std::vector<std::pair<std::int64_t, std::int64_t>>& out);

    private:
        std::size_t SlotOf(std::int64_t number) const;
        void Grow();
        std::vector<std::pair<std::int64_t, std::int64_t>> slots_;
        std::size_t used_ = 0;
    };
    // A shard each on its own cache line: threads counting different links do not meet.
    struct alignas(64) Shard {
        std::mutex mutex;
        Table counts;
    };
    Shard& ShardOf(std::int64_t number) { return shards_[static_cast<std::uint64_t>(number) % shards_.size()]; }
    std::array<Shard, 16> shards_;
};

// What a redirect needs of a link: its number, the domain it answers on and its Location
// header's value.
struct CachedLink {
    std::int64_t number = 0;
    std::string domain;
    std::string location;
};

// Recently followed links by their code (CacheKey). A link never changes, so a cached link is
// always right; the cache only saves the decoding of the code, the store's read and the
// Location's encoding. At most capacity entries: when a shard is full, an arbitrary entry of it
// makes room.
//
// Each shard is one flat table (open addressing, a link within a few slots of its home slot): a
// lookup touches one or two cache lines and no list of nodes, which matters once the links
// followed no longer fit in the processor's caches.
class TargetCache {
public:
    explicit TargetCache(std::size_t capacity);
    // key: not 0.
    bool Find(std::uint64_t key, CachedLink& out);
    void Put(std::uint64_t key, const CachedLink& link);

    // A code of up to eight letters and digits as a key, one per code and way of reading codes
    // (withBook: by the store's key, else as plain numbers); 0 for anything else.
    static std::uint64_t CacheKey(std::string_view code, bool withBook);

private:
    static constexpr std::size_t kShards = 64;
    static constexpr std::size_t kWindow = 8;  // the slots a link may sit in, from its home slot on
    struct Slot {
        std::uint64_t key = 0;  // 0: free
        CachedLink link;
    };
    struct alignas(64) Shard {
        std::mutex mutex;
        std::vector<Slot> slots;
        std::size_t used = 0;
        std::size_t limit = 0;  // its part of the capacity
    };
    static std::uint64_t Mix(std::uint64_t key);
    static std::size_t Home(const Shard& s, std::uint64_t key);
    static void Grow(Shard& s);
    Shard& ShardOf(std::uint64_t key) { return shards_[Mix(key) % kShards]; }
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
    // Gives a request its answer exactly once, whatever goes wrong while it is handled. Answers
    // given while Handle runs cost no allocation; Later makes the copy a store needs.
    class Responder {
    public:
        explicit Responder(const Answer& answer) : answer_(answer) {}
        void operator()(Reply reply);
        bool Answered() const { return shared_ ? shared_->load() : answered_; }
        // The answer for a reply given after Handle has returned, on another thread.
        Answer Later();

    private:
        const Answer& answer_;
        bool answered_ = false;
        std::shared_ptr<std::atomic<bool>> shared_;  // once Later was called
    };

    // A preview asked: read on a previewer thread, never on the thread that serves requests.
    struct PreviewJob {
        std::int64_t number = 0;
        std::string code;
        std::optional<std::string> host;
        Answer answer;
    };

    void Route(const Request& request, Responder& respond);
    void Shorten(std::string_view query, Responder& respond);
    void Visit(const Request& request, std::string_view code, bool preview, Responder& respond);
    Reply Health();
    // The health for anybody: "ok" or "unavailable"; what fails goes to the log.
    Reply PublicHealth();
    void PreviewLoop();
    Reply Preview(const PreviewJob& job);
    std::int64_t UnwrittenVisits(std::int64_t number, std::uint64_t epochBefore);
    const std::string* DomainFor(bool hasType, std::string_view type) const;
    bool OnDomain(std::optional<std::string_view> host, const std::string& domain) const;
    const CodeBook* Book();
    void FlushLoop(int flushMillis);
    bool Flush();

    LinkStore& store_;
    std::vector<std::string> domains_;  // the default first
    class Metrics metrics_;
    std::mutex bookMutex_;
    std::unique_ptr<CodeBook> bookOwned_;
    std::atomic<const CodeBook*> book_{nullptr};  // set once the store has a key
    ThrottledLog healthLog_{LogLevel::Warning};
    ThrottledLog codeFailures_{LogLevel::Error};
    VisitCounter visits_;
    TargetCache cache_;
    // The visit counts being written (sorted by link), and a counter of the writes begun and ended
    // (odd while one is under way): a preview adds counts under way only when no write began or
    // ended while it read the store, so that it never counts a visit twice. Held for no I/O.
    std::mutex flushStateMutex_;
    // A batch that failed stays here, with its id, and is sent again as it is until it is written:
    // the store adds a batch once, however often it comes.
    VisitBatch inFlight_;
    std::uint64_t flushEpoch_ = 0;
    std::string batchPrefix_;  // random: batch ids of other front ends and of other runs differ
    std::uint64_t batchesMade_ = 0;
    std::mutex createMutex_;
    std::condition_variable createsDone_;
    bool stopping_ = false;
    int outstanding_ = 0;  // links handed to the store and not yet answered

    std::mutex previewMutex_;
    std::condition_variable previewReady_;
    std::deque<PreviewJob> previews_;
    bool stopPreviews_ = false;
    std::vector<std::thread> previewers_;

    std::mutex flushWaitMutex_;
    std::condition_variable flushWait_;
    bool stopFlusher_ = false;
    std::thread flusher_;
};

}  // namespace zv::shortlink
