// SPDX-License-Identifier: MIT
// The short-link service over a link store, free of the HTTP server it sits behind: one request
// (method and raw request target) in, one reply out.
#pragma once

#include "shortlink/codes.h"
#include "shortlink/log.h"
#include "shortlink/metrics.h"
#include "shortlink/pages.h"
#include "shortlink/protocol.h"
#include "shortlink/store.h"
#include "shortlink/target_cache.h"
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

class Service {
public:
    // domains: the domains served; defaultDomain is served too and answers every request
    // without a type. A link answers only under its own domain (the Host of the request; the
    // default domain for a request without Host). Visit counts go to the store every
    // flushMillis. cacheEntries: how many links to keep in memory for redirects (0: none).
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
    void Shorten(std::string_view query, Responder& respond);
    // The health and the metrics.
    Reply StatusPage(const Request& request, RequestKind kind);
    Reply Health();
    // The health for anybody: "ok" or "unavailable"; what fails goes to the log.
    Reply PublicHealth();
    // The number of a code; for a redirect, the link itself when it was followed before.
    Resolved Resolve(std::string_view code, bool forRedirect, Resolution& out);
    void Redirect(const Request& request, Resolution& found, Responder& respond);
    // Hands a preview to the previewers.
    void AskPreview(const Request& request, std::string_view code, std::int64_t number, Responder& respond);
    void PreviewLoop();
    Reply ReadPreview(const PreviewJob& job);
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
