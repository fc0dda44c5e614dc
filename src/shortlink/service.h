// SPDX-License-Identifier: MIT
// The short-link service over a link store, free of the HTTP server it sits behind: one request
// (method and raw request target) in, one reply out.
#pragma once

#include "shortlink/bot_list.h"
#include "shortlink/codes.h"
#include "shortlink/create_limiter.h"
#include "shortlink/log.h"
#include "shortlink/metrics.h"
#include "shortlink/pages.h"
#include "shortlink/protocol.h"
#include "shortlink/store.h"
#include "shortlink/target_cache.h"
#include "shortlink/target_policy.h"
#include "shortlink/visit_counter.h"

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
    // The client as the proxy rules tell it (client_address.h): what creations are limited by.
    std::string_view client;
    std::string_view userAgent;  // the User-Agent header; empty when there is none
};

struct ServiceOptions {
    // The domains served; defaultDomain is served too and answers every request without a type.
    // A link answers only under its own domain (the Host of the request; the default domain for
    // a request without Host).
    std::string defaultDomain;
    std::vector<std::string> domains;
    std::size_t cacheEntries = 100000;  // links kept in memory for redirects (0: none)
    int flushMillis = 1000;  // how often visit counts go to the store
    int changeMillis = 1000;  // how often the store is asked whether an operator changed a link
    // The target policy in force (nullptr: every http(s) target but links to the service's own
    // domains); it outlives the service.
    const PolicyHolder* policy = nullptr;
    const BotList* bots = nullptr;  // nullptr: the list built into the program
    int expireAfterDays = 0;  // new links expire after this many days; 0: never
    int keepVisitDays = 0;  // visits by day older than this are dropped; 0: kept
    int createRate = 0;  // creations a minute from one client; 0: no limit
    int createBurst = 0;  // 0: createRate
    // The time (tests set it); nullptr: the system clock.
    std::function<UnixSeconds()> clock;
};

class Service {
public:
    explicit Service(LinkStore& store, ServiceOptions options);
    // The defaults but for the domains, the cache and the writes' period.
    Service(LinkStore& store, std::string defaultDomain, const std::vector<std::string>& domains,
            std::size_t cacheEntries = 100000, int flushMillis = 1000);
    ~Service();

    // Takes the reply of a request.
    using SendReply = std::function<void(Reply)>;

    // Handles one request. send runs exactly once: at once, or for a new link on the store's
    // writer thread once the link is durable, or for a preview on a previewer thread. Whatever
    // goes wrong inside, the request gets a reply (500 at worst).
    void Handle(const Request& request, const SendReply& send) noexcept;

    class Metrics& Metrics() { return metrics_; }

    // Refuses new links from now on (503) and waits until every answer still owed for a link under
    // way has been given. Lookups and redirects go on.
    void StopCreating();

    // StopCreating, then writes the pending visit counts and closes the store.
    void Stop();

    const std::string& DefaultDomain() const { return domains_.front(); }

private:
    class LateResponder;

    // Gives a request its reply exactly once, whatever goes wrong while it is handled, counted
    // under the kind of request its route set. Replies given while Handle runs cost no allocation;
    // Later makes the copy a reply from another thread needs.
    class Responder {
    public:
        explicit Responder(const SendReply& send) : send_(send) {}
        // Set by Route alone, before the first reply.
        void SetKind(RequestKind kind) { kind_ = kind; }
        void operator()(Reply reply);
        // 404 for a path that names nothing here after all (no code): counted among other requests.
        void NothingHere();
        // 500 after a failure inside: counted among other requests.
        void InternalError();
        bool Answered() const { return shared_ ? shared_->load() : answered_; }
        // The responder for a reply given after Handle has returned, on another thread.
        LateResponder Later();

    private:
        void Give(Reply reply);
        const SendReply& send_;
        RequestKind kind_ = RequestKind::Other;
        bool answered_ = false;
        std::shared_ptr<std::atomic<bool>> shared_;  // once Later was called
    };

    // A Responder's part that outlives Handle: copied into the store's callback or a preview job.
    class LateResponder {
    public:
        void operator()(Reply reply) const;
        void InternalError() const;

    private:
        friend class Responder;
        void Give(Reply reply) const;
        std::shared_ptr<std::atomic<bool>> answered_;
        SendReply send_;
        RequestKind kind_ = RequestKind::Other;
    };

    // A preview asked: read on a previewer thread, never on the thread that serves requests.
    struct PreviewJob {
        std::int64_t number = 0;
        std::string code;
        std::optional<std::string> host;
        LateResponder respond;
    };

    // What a code leads to.
    enum class Resolved { Link, NotACode, StoreUnreadable, CipherFailed };
    struct Resolution {
        std::int64_t number = 0;
        std::uint64_t cacheKey = 0;  // 0: not cached (a preview, or a code too long to be a key)
        bool cached = false;  // link holds the cached link
        CachedLink link;
    };

    // Reads the request's path once and sets the kind of request there, then hands it on.
    void Route(const Request& request, Responder& respond);
    void Shorten(const Request& request, std::string_view query, Responder& respond);
    // The health and the metrics.
    Reply StatusPage(const Request& request, RequestKind kind);
    Reply Health();
    // The health for anybody: "ok" or "unavailable"; what fails goes to the log.
    Reply PublicHealth();
    // The number of a code; for a redirect, the link itself when it was followed before.
    Resolved Resolve(std::string_view code, bool forRedirect, Resolution& out);
    void Redirect(const Request& request, std::string_view code, Resolution& found, Responder& respond);
    // A link's state for a visitor at now: its own, or blocked when the policy refuses its host.
    LinkState StateFor(LinkState state, const std::optional<UnixSeconds>& expires, std::string_view host,
                       UnixSeconds now, bool atRedirect);
    // The answer to a creation that found (or made) link.
    Reply Created(const std::string& domain, const FoundLink& link, const CodeBook& book);
    // Counts a visit to link (0: a code that names no link) on the day of now.
    void CountVisit(const Request& request, std::int64_t link, UnixSeconds now);
    UnixSeconds Now() const;
    void WatchLoop(int changeMillis);
    void WatchChanges();
    // Hands a preview to the previewers.
    void AskPreview(const Request& request, std::string_view code, std::int64_t number, Responder& respond);
    void PreviewLoop();
    Reply ReadPreview(const PreviewJob& job);
    // Adds the visits of link not written yet to its totals and days (from the day from on).
    void AddUnwritten(std::int64_t number, std::uint64_t epochBefore, UtcDay from, StoredLink& link,
                      std::vector<DayVisits>& days);
    const std::string* DomainFor(bool hasType, std::string_view type) const;
    bool OnDomain(std::optional<std::string_view> host, const std::string& domain) const;
    const CodeBook* Book();
    void FlushLoop(int flushMillis);
    bool Flush();

    LinkStore& store_;
    ServiceOptions options_;
    std::vector<std::string> domains_;  // the default first
    const BotList& bots_;
    CreateLimiter limiter_;
    std::unique_ptr<PolicyHolder> ownPolicy_;
    const PolicyHolder* policy_ = nullptr;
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
    std::optional<UtcDay> droppedBefore_;  // the retention's last cut, by the flusher
    bool batchOwed_ = false;  // inFlight_ holds a batch not written yet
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

    // The operator's changes: the store's change mark as last read, and the thread that reads it.
    ThrottledLog watchLog_{LogLevel::Warning};
    std::optional<std::uint64_t> changeMark_;
    std::thread watcher_;
};

}  // namespace zv::shortlink
