// SPDX-License-Identifier: MIT
#include "shortlink/service.h"

#include "shortlink/link_text.h"
#include "shortlink/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

namespace zv::shortlink {

namespace {

constexpr const char* kCipherFailed = "the cipher of the codes failed on this thread: answered 503";

// Previews waiting for a previewer at most: beyond, a preview is refused at once.
constexpr std::size_t kMaxPreviewsWaiting = 256;
constexpr int kPreviewers = 2;

// A domain as a Host header may name it: without the default port 80.
std::string_view WithoutDefaultPort(std::string_view host)
{
    if (host.ends_with(":80")) host.remove_suffix(3);
    return host;
}

// The path and the query of a request target. An absolute-form target ("http://host/path?...")
// is reduced to its path and query.
std::pair<std::string_view, std::string_view> PathAndQuery(std::string_view rawTarget)
{
    if (rawTarget.starts_with("http://") || rawTarget.starts_with("https://")) {
        std::size_t slash = rawTarget.find('/', rawTarget.find("//") + 2);
        rawTarget = slash == std::string_view::npos ? std::string_view("/") : rawTarget.substr(slash);
    }
    std::size_t q = rawTarget.find('?');
    std::string_view path = rawTarget.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : rawTarget.substr(q + 1);
    return {path, query};
}

// The kind of request a path asks for: what its replies are counted under.
RequestKind KindOf(std::string_view path, bool admin)
{
    if (path == kHealthPath) return RequestKind::Health;
    if (path == kMetricsPath) return RequestKind::Metrics;
    // The administration listener serves the health and the metrics, nothing else.
    if (admin) return RequestKind::Other;
    if (path == kShortenPath) return RequestKind::Shorten;
    if (path.size() >= 2 && path.front() == '/')
        return path.back() == '+' ? RequestKind::Preview : RequestKind::Redirect;
    return RequestKind::Other;
}

}  // namespace

void Service::Responder::Give(Reply reply)
{
    if (shared_) {
        if (shared_->exchange(true)) return;
    } else {
        if (answered_) return;
        answered_ = true;
    }
    send_(std::move(reply));
}

void Service::Responder::operator()(Reply reply)
{
    reply.kind = kind_;
    Give(std::move(reply));
}

void Service::Responder::NothingHere() { Give(NotFoundPage()); }

void Service::Responder::InternalError() { Give(TextReply(500, "internal error\n")); }

Service::LateResponder Service::Responder::Later()
{
    if (!shared_) shared_ = std::make_shared<std::atomic<bool>>(answered_);
    LateResponder late;
    late.answered_ = shared_;
    late.send_ = send_;
    late.kind_ = kind_;
    return late;
}

void Service::LateResponder::Give(Reply reply) const
{
    if (!answered_->exchange(true)) send_(std::move(reply));
}

void Service::LateResponder::operator()(Reply reply) const
{
    reply.kind = kind_;
    Give(std::move(reply));
}

void Service::LateResponder::InternalError() const { Give(TextReply(500, "internal error\n")); }

Service::Service(LinkStore& store, std::string defaultDomain, const std::vector<std::string>& domains,
                 std::size_t cacheEntries, int flushMillis)
    : store_(store), cache_(cacheEntries)
{
    domains_.push_back(std::move(defaultDomain));
    for (const std::string& d : domains) {
        bool known = false;
        for (const std::string& have : domains_) known = known || SameLetters(have, d);
        if (!known) domains_.push_back(d);
    }
    std::random_device random;
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "%08x%08x%08x-", random(), random(), random());
    batchPrefix_ = prefix;
    flusher_ = std::thread([this, flushMillis] { FlushLoop(flushMillis); });
    for (int i = 0; i < kPreviewers; ++i) previewers_.emplace_back([this] { PreviewLoop(); });
}

Service::~Service() { Stop(); }

const std::string* Service::DomainFor(bool hasType, std::string_view type) const
{
    if (!hasType) return &domains_.front();
    for (const std::string& d : domains_) {
        if (SameLetters(d, type)) return &d;
    }
    return nullptr;
}

bool Service::OnDomain(std::optional<std::string_view> host, const std::string& domain) const
{
    if (!host) return SameLetters(domain, domains_.front());
    return SameLetters(WithoutDefaultPort(*host), WithoutDefaultPort(domain));
}

const CodeBook* Service::Book()
{
    const CodeBook* book = book_.load(std::memory_order_acquire);
    if (book) return book;
    std::lock_guard lock(bookMutex_);
    if (!bookOwned_) {
        auto key = store_.Key();
        if (!key) return nullptr;
        bookOwned_ = std::make_unique<CodeBook>(*key);
        book_.store(bookOwned_.get(), std::memory_order_release);
    }
    return bookOwned_.get();
}

void Service::Handle(const Request& request, const SendReply& send) noexcept
{
    // send runs once: a failure after it ran is logged only.
    Responder respond(send);
    try {
        Route(request, respond);
    } catch (const std::exception& e) {
        Log(LogLevel::Error, std::string("a request failed: ") + e.what());
        if (!respond.Answered()) {
            try {
                respond.InternalError();
            } catch (...) {}
        }
    } catch (...) {
        Log(LogLevel::Error, "a request failed");
        if (!respond.Answered()) {
            try {
                respond.InternalError();
            } catch (...) {}
        }
    }
}

void Service::Route(const Request& request, Responder& respond)
{
    auto [path, query] = PathAndQuery(request.rawTarget);
    RequestKind kind = KindOf(path, request.admin);
    respond.SetKind(kind);
    std::string_view method = request.method;
    switch (kind) {
    case RequestKind::Shorten:
        if (method != "GET") {
            respond(MethodNotAllowed("GET"));
            return;
        }
        Shorten(query, respond);
        return;
    case RequestKind::Health:
    case RequestKind::Metrics:
        // The metrics are the administration listener's.
        if (kind == RequestKind::Metrics && !request.admin) {
            respond(NotFoundPage());
            return;
        }
        respond(StatusPage(request, kind));
        return;
    case RequestKind::Redirect:
    case RequestKind::Preview: {
        bool preview = kind == RequestKind::Preview;
        std::string_view code = path.substr(1);
        if (preview) code.remove_suffix(1);
        Resolution found;
        switch (Resolve(code, !preview, found)) {
        case Resolved::StoreUnreadable: respond(StoreUnreadable()); return;
        case Resolved::CipherFailed:
            codeFailures_.Write(kCipherFailed);
            respond(CodeFailure());
            return;
        case Resolved::NotACode: respond.NothingHere(); return;
        case Resolved::Link: break;
        }
        if (method != "GET" && method != "HEAD") {
            respond(MethodNotAllowed("GET, HEAD"));
            return;
        }
        if (preview) {
            AskPreview(request, code, found.number, respond);
        } else {
            Redirect(request, found, respond);
        }
        return;
    }
    case RequestKind::Other: break;
    }
    respond(NotFoundPage());
}

Reply Service::StatusPage(const Request& request, RequestKind kind)
{
    Reply r;
    if (request.method != "GET" && request.method != "HEAD") {
        r = MethodNotAllowed("GET, HEAD");
    } else if (kind == RequestKind::Health) {
        r = request.admin ? Health() : PublicHealth();
        // The body tells nothing but ok or unavailable; the header tells a program that finds
        // something at an address (scripts/run.sh) that it is this service.
        r.headers.emplace_back("Server", "zorvane-shortlink");
    } else {
        r = TextReply(200, metrics_.Render(store_.Stats()));
        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
    }
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

Reply Service::Health()
{
    StoreHealth h = store_.Health();
    bool ok = h.reads && h.writes && Book() != nullptr;
    std::string body = "zorvane-shortlink: ";
    if (ok) {
        body += "ok\n";
    } else {
        body += "failing: ";
        body += h.problem.empty() ? std::string("the store has no key for codes yet") : h.problem;
        body += "\n";
    }
    body += std::string("reads: ") + (h.reads ? "ok" : "failing") + "\nwrites: " + (h.writes ? "ok" : "failing") + "\n";
    if (!h.detail.empty()) body += h.detail + "\n";
    return TextReply(ok ? 200 : 503, std::move(body));
}

Reply Service::PublicHealth()
{
    Reply detail = Health();
    if (detail.status == 200) return TextReply(200, "ok\n");
    // The detail names hosts, addresses and paths: for the log and the administration listener.
    std::string line = detail.body;
    for (char& c : line) {
        if (c == '\n') c = ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    healthLog_.Write("health check: unavailable: " + line);
    return TextReply(503, "unavailable\n");
}

void Service::Shorten(std::string_view query, Responder& respond)
{
    auto asked = ParseShortenQuery(query);
    if (!asked) {
        respond(TextReply(400, "bad request: the url parameter is missing\n"));
        return;
    }
    TargetProblem problem = CheckTarget(asked->target);
    if (problem != TargetProblem::None) {
        respond(TextReply(400, "bad request: " + std::string(ProblemText(problem)) + "\n"));
        return;
    }
    const std::string* found = DomainFor(asked->hasType, asked->type);
    if (!found) {
        respond(TextReply(400, "bad request: this service has no domain \"" + JsonEscape(asked->type) + "\"\n"));
        return;
    }
    const std::string& domain = *found;
    const CodeBook* book = Book();
    if (!book) {
        respond(TextReply(503, "the link store cannot make links now; try again later\n"));
        return;
    }
    // The page with the link's code, or 503 when the code cannot be computed.
    auto linkPage = [this, book, &domain](std::int64_t number) {
        auto code = book->Code(number);
        if (!code) {
            codeFailures_.Write(kCipherFailed);
            return CodeFailure();
        }
        return LinkPage(domain, *code);
    };
    if (auto found = store_.FindNumber(domain, asked->target)) {
        respond(linkPage(found->number));
        return;
    }
    {
        std::lock_guard lock(createMutex_);
        if (stopping_) {
            respond(TextReply(503, "shutting down\n"));
            return;
        }
        ++outstanding_;
    }
    store_.FindOrCreate(NewLink{domain, std::move(asked->target), {}, {}, 0},
                        [this, respond = respond.Later(), linkPage](std::optional<FoundLink> number) {
                            // Owed no more, whatever happens to the reply.
                            struct Settled {
                                Service* service;
                                ~Settled()
                                {
                                    std::lock_guard lock(service->createMutex_);
                                    if (--service->outstanding_ == 0) service->createsDone_.notify_all();
                                }
                            } settled{this};
                            if (number) {
                                metrics_.CountLinkStored();
                                respond(linkPage(number->number));
                            } else {
                                respond(StoreFailure());
                            }
                        });
}

Service::Resolved Service::Resolve(std::string_view code, bool forRedirect, Resolution& out)
{
    // A store that has not said yet whether it has a key: the code cannot be read yet. Asked
    // before the key, so that a store that gets its key meanwhile is never read by old numbers.
    if (store_.KeyPending()) return Resolved::StoreUnreadable;
    const CodeBook* book = Book();
    // A link followed before needs no decoding of its code.
    out.cacheKey = forRedirect ? TargetCache::CacheKey(code, book != nullptr) : 0;
    if (out.cacheKey != 0 && cache_.Find(out.cacheKey, out.link)) {
        out.cached = true;
        out.number = out.link.number;
        return Resolved::Link;
    }
    if (book) {
        CodeReading reading = book->Number(code, out.number);
        if (reading == CodeReading::CipherFailed) return Resolved::CipherFailed;
        return reading == CodeReading::Number ? Resolved::Link : Resolved::NotACode;
    }
    // A store without a key has only links from before keys: all are called by their numbers.
    if (auto legacy = DecodeCode(code); legacy && *legacy <= static_cast<std::uint64_t>(INT64_MAX)) {
        out.number = static_cast<std::int64_t>(*legacy);
        return Resolved::Link;
    }
    return Resolved::NotACode;
}

void Service::Redirect(const Request& request, Resolution& found, Responder& respond)
{
    if (!found.cached) {
        StoredLink link;
        LookupStatus status = store_.Get(found.number, link);
        if (status == LookupStatus::Failed) {
            respond(StoreUnreadable());
            return;
        }
        if (status == LookupStatus::Missing) {
            respond(NotFoundPage());
            return;
        }
        found.link.number = found.number;
        found.link.domain = std::move(link.domain);
        found.link.location = LocationFor(link.target);
        cache_.Put(found.cacheKey, found.link);
    }
    // A code made for one domain is nothing under another.
    if (!OnDomain(request.host, found.link.domain)) {
        respond(NotFoundPage());
        return;
    }
    // HEAD asks where the link goes without following it: not counted as a visit.
    if (request.method == "GET") visits_.Add(found.number, DayOf(std::time(nullptr)), false);
    respond(RedirectReply(std::move(found.link.location)));
}

void Service::AskPreview(const Request& request, std::string_view code, std::int64_t number, Responder& respond)
{
    PreviewJob job{
        number, std::string(code), request.host ? std::optional<std::string>(*request.host) : std::nullopt, {}};
    {
        std::lock_guard lock(previewMutex_);
        if (!stopPreviews_ && previews_.size() < kMaxPreviewsWaiting) {
            job.respond = respond.Later();
            previews_.push_back(std::move(job));
            previewReady_.notify_one();
            return;
        }
    }
    respond(TextReply(503, "too many previews asked at once; try again later\n"));
}

void Service::PreviewLoop()
{
    std::unique_lock lock(previewMutex_);
    while (true) {
        previewReady_.wait(lock, [this] { return stopPreviews_ || !previews_.empty(); });
        if (previews_.empty()) return;  // stopping, and every preview asked is answered
        PreviewJob job = std::move(previews_.front());
        previews_.pop_front();
        lock.unlock();
        try {
            job.respond(ReadPreview(job));
        } catch (const std::exception& e) {
            Log(LogLevel::Error, std::string("a preview failed: ") + e.what());
            try {
                job.respond.InternalError();
            } catch (...) {}
        } catch (...) {
            try {
                job.respond.InternalError();
            } catch (...) {}
        }
        lock.lock();
    }
}

// The visits of a link not written yet: pending in the counter, and those of a batch that failed
// and waits to be sent again, when no write began or ended since epochBefore (the store's count
// was read in between). A write under way may have committed already: its counts are shown once
// it has ended.
std::int64_t Service::UnwrittenVisits(std::int64_t number, std::uint64_t epochBefore)
{
    std::lock_guard lock(flushStateMutex_);
    std::int64_t count = 0;
    for (const VisitCount& c : visits_.PendingOf(number)) count += c.people + c.bots;
    if (flushEpoch_ == epochBefore && flushEpoch_ % 2 == 0) {
        const auto& counts = inFlight_.counts;
        auto it = std::lower_bound(counts.begin(), counts.end(), number,
                                   [](const VisitCount& c, std::int64_t n) { return c.link < n; });
        for (; it != counts.end() && it->link == number; ++it) count += it->people + it->bots;
    }
    return count;
}

Reply Service::ReadPreview(const PreviewJob& job)
{
    std::uint64_t epoch;
    {
        std::lock_guard lock(flushStateMutex_);
        epoch = flushEpoch_;
    }
    StoredLink link;
    LookupStatus status = store_.Get(job.number, link);
    if (status == LookupStatus::Failed) return StoreUnreadable();
    std::optional<std::string_view> host;
    if (job.host) host = *job.host;
    if (status == LookupStatus::Missing || !OnDomain(host, link.domain)) return NotFoundPage();
    link.visits += UnwrittenVisits(job.number, epoch);
    Preview preview;
    preview.code = job.code;
    preview.link = &link;
    return PreviewPage(preview);
}

void Service::FlushLoop(int flushMillis)
{
    std::unique_lock lock(flushWaitMutex_);
    while (!stopFlusher_) {
        flushWait_.wait_for(lock, std::chrono::milliseconds(flushMillis), [this] { return stopFlusher_; });
        lock.unlock();
        Flush();
        lock.lock();
    }
    // Asked to stop before a round began: the counts of the last moments are written all the same
    // (after a batch that failed before, if any).
    lock.unlock();
    if (Flush()) Flush();
}

bool Service::Flush()
{
    // The counts move from the counter to the batch under way in one step, so that a preview sees
    // each of them in one place; the store is written with no lock held.
    {
        std::lock_guard lock(flushStateMutex_);
        if (inFlight_.counts.empty()) {
            inFlight_.counts = visits_.TakeAll();
            if (inFlight_.counts.empty()) return false;
            inFlight_.id = batchPrefix_ + std::to_string(++batchesMade_);
        }
        ++flushEpoch_;
    }
    bool written = store_.AddVisits(inFlight_);
    std::lock_guard lock(flushStateMutex_);
    if (written) inFlight_.counts.clear();
    ++flushEpoch_;
    return written;
}

void Service::StopCreating()
{
    std::unique_lock lock(createMutex_);
    stopping_ = true;
    createsDone_.wait(lock, [this] { return outstanding_ == 0; });
}

void Service::Stop()
{
    StopCreating();
    {
        // Every preview asked is answered before the store closes.
        std::lock_guard lock(previewMutex_);
        stopPreviews_ = true;
        previewReady_.notify_all();
    }
    for (std::thread& t : previewers_) {
        if (t.joinable()) t.join();
    }
    {
        std::lock_guard lock(flushWaitMutex_);
        stopFlusher_ = true;
        flushWait_.notify_one();
    }
    if (flusher_.joinable()) flusher_.join();  // its last round writes the pending counts
    store_.Close();
}

}  // namespace zv::shortlink
