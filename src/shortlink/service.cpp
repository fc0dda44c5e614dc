// SPDX-License-Identifier: MIT
#include "shortlink/service.h"

#include "shortlink/link_text.h"
#include "shortlink/log.h"
#include "shortlink/target_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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

namespace {

ServiceOptions OptionsOf(std::string defaultDomain, const std::vector<std::string>& domains, std::size_t cacheEntries,
                         int flushMillis)
{
    ServiceOptions o;
    o.defaultDomain = std::move(defaultDomain);
    o.domains = domains;
    o.cacheEntries = cacheEntries;
    o.flushMillis = flushMillis;
    return o;
}

// What a creation is told when the policy refuses its target.
std::string_view RefusalText(PolicyVerdict verdict)
{
    switch (verdict) {
    case PolicyVerdict::Blocked: return "links to this host are blocked here";
    case PolicyVerdict::NotAllowed: return "this service makes links to a few hosts only, and not to this one";
    case PolicyVerdict::OwnDomain: return "the url is a link of this service already";
    case PolicyVerdict::Allowed: break;
    }
    return "the url is refused";
}

// A row without its host (read from a database of the last release that cannot be written, and
// so not upgraded yet) is judged by its target's.
void FillHost(StoredLink& link)
{
    if (link.host.empty() && !link.purged) link.host = TargetHostOf(link.target);
}

}  // namespace

Service::Service(LinkStore& store, std::string defaultDomain, const std::vector<std::string>& domains,
                 std::size_t cacheEntries, int flushMillis)
    : Service(store, OptionsOf(std::move(defaultDomain), domains, cacheEntries, flushMillis))
{}

Service::Service(LinkStore& store, ServiceOptions options)
    : store_(store),
      options_(std::move(options)),
      bots_(options_.bots ? *options_.bots : BotList::Builtin()),
      limiter_(options_.createRate, options_.createBurst > 0 ? options_.createBurst : options_.createRate),
      cache_(options_.cacheEntries)
{
    domains_.push_back(options_.defaultDomain);
    for (const std::string& d : options_.domains) {
        bool known = false;
        for (const std::string& have : domains_) known = known || SameLetters(have, d);
        if (!known) domains_.push_back(d);
    }
    std::random_device random;
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "%08x%08x%08x-", random(), random(), random());
    batchPrefix_ = prefix;
    if (options_.policy) {
        policy_ = options_.policy;
    } else {
        // No lists: only links to links are refused.
        ownPolicy_ = std::make_unique<PolicyHolder>("", "", domains_);
        std::string error;
        ownPolicy_->Load(error);
        policy_ = ownPolicy_.get();
    }
    changeMark_ = store_.ChangeMark();
    flusher_ = std::thread([this, millis = options_.flushMillis] { FlushLoop(millis); });
    watcher_ = std::thread([this, millis = options_.changeMillis] { WatchLoop(millis); });
    for (int i = 0; i < kPreviewers; ++i) previewers_.emplace_back([this] { PreviewLoop(); });
}

UnixSeconds Service::Now() const
{
    if (options_.clock) return options_.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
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
        Shorten(request, query, respond);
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
        case Resolved::NotACode:
            if (!preview) CountVisit(request, 0, Now());
            respond.NothingHere();
            return;
        case Resolved::Link: break;
        }
        if (method != "GET" && method != "HEAD") {
            respond(MethodNotAllowed("GET, HEAD"));
            return;
        }
        if (preview) {
            AskPreview(request, code, found.number, respond);
        } else {
            Redirect(request, code, found, respond);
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

void Service::Shorten(const Request& request, std::string_view query, Responder& respond)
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
    std::string host = TargetHostOf(asked->target);
    PolicyVerdict verdict = policy_->Current().Check(host);
    if (verdict != PolicyVerdict::Allowed) {
        metrics_.CountPolicyRefusal(verdict, false);
        respond(TargetRefused(RefusalText(verdict)));
        return;
    }
    int retryAfter = 0;
    if (!limiter_.Take(request.client, CreateLimiter::Clock::now(), retryAfter)) {
        metrics_.CountCreationLimited();
        respond(TooManyCreations(retryAfter));
        return;
    }
    const CodeBook* book = Book();
    if (!book) {
        respond(TextReply(503, "the link store cannot make links now; try again later\n"));
        return;
    }
    if (auto link = store_.FindNumber(domain, asked->target)) {
        respond(Created(domain, *link, *book));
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
    UnixSeconds now = Now();
    NewLink link{domain, std::move(asked->target), std::move(host), std::nullopt, now};
    if (options_.expireAfterDays > 0) link.expires = now + static_cast<UnixSeconds>(options_.expireAfterDays) * 86400;
    store_.FindOrCreate(std::move(link),
                        [this, respond = respond.Later(), &domain, book](std::optional<FoundLink> made) {
                            // Owed no more, whatever happens to the reply.
                            struct Settled {
                                Service* service;
                                ~Settled()
                                {
                                    std::lock_guard lock(service->createMutex_);
                                    if (--service->outstanding_ == 0) service->createsDone_.notify_all();
                                }
                            } settled{this};
                            if (made) {
                                metrics_.CountLinkStored();
                                respond(Created(domain, *made, *book));
                            } else {
                                respond(StoreFailure());
                            }
                        });
}

Reply Service::Created(const std::string& domain, const FoundLink& link, const CodeBook& book)
{
    // The same target gets the same link, but never one that was taken down: a blocked link's
    // target is refused, and a disabled or expired link is not handed out again.
    switch (link.StateAt(Now())) {
    case LinkState::Active: break;
    case LinkState::Blocked: return TargetRefused("the link for this url is blocked");
    case LinkState::Disabled: return TextReply(410, "gone: the link for this url is disabled\n");
    case LinkState::Expired: return TextReply(410, "gone: the link for this url has expired\n");
    }
    auto code = book.Code(link.number);
    if (!code) {
        codeFailures_.Write(kCipherFailed);
        return CodeFailure();
    }
    return LinkPage(domain, *code);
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

void Service::Redirect(const Request& request, std::string_view code, Resolution& found, Responder& respond)
{
    const UnixSeconds now = Now();
    if (!found.cached) {
        std::uint64_t generation = cache_.Generation();
        StoredLink link;
        LookupStatus status = store_.Get(found.number, link);
        if (status == LookupStatus::Failed) {
            respond(StoreUnreadable());
            return;
        }
        if (status == LookupStatus::Missing) {
            CountVisit(request, 0, now);
            respond(NotFoundPage());
            return;
        }
        found.link.number = found.number;
        found.link.domain = std::move(link.domain);
        found.link.state = link.state;
        found.link.expires = link.expires;
        FillHost(link);
        found.link.host = std::move(link.host);
        if (link.state == LinkState::Active && !link.purged) found.link.location = LocationFor(link.target);
        cache_.Put(found.cacheKey, found.link, generation);
    }
    // A code made for one domain is nothing under another.
    if (!OnDomain(request.host, found.link.domain)) {
        CountVisit(request, 0, now);
        respond(NotFoundPage());
        return;
    }
    LinkState state = StateFor(found.link.state, found.link.expires, found.link.host, now, true);
    if (state == LinkState::Active && found.link.location.empty()) {
        // Enabled again after its target was purged: there is nowhere to go.
        state = LinkState::Disabled;
    }
    if (state != LinkState::Active) {
        metrics_.CountGone(state);
        respond(GonePage(code, state));
        return;
    }
    CountVisit(request, found.number, now);
    respond(RedirectReply(std::move(found.link.location)));
}

LinkState Service::StateFor(LinkState state, const std::optional<UnixSeconds>& expires, std::string_view host,
                            UnixSeconds now, bool atRedirect)
{
    state = StateAt(state, expires, now);
    if (state != LinkState::Active) return state;
    // The policy of now, not of the link's making: a host blocked since stops the links made before.
    PolicyVerdict verdict = policy_->Current().Check(host);
    if (verdict == PolicyVerdict::Allowed) return LinkState::Active;
    if (atRedirect) metrics_.CountPolicyRefusal(verdict, true);
    return LinkState::Blocked;
}

void Service::CountVisit(const Request& request, std::int64_t link, UnixSeconds now)
{
    // HEAD asks where a link goes without following it: a program's, counted with the bots.
    bool bot = request.method == "HEAD" || bots_.IsBot(request.userAgent);
    metrics_.CountVisit(bot);
    visits_.Add(link, DayOf(now), bot);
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
// and waits to be sent again, when no write began or ended since epochBefore (the store's counts
// were read in between). A write under way may have committed already: its counts are shown once
// it has ended.
void Service::AddUnwritten(std::int64_t number, std::uint64_t epochBefore, UtcDay from, StoredLink& link,
                           std::vector<DayVisits>& days)
{
    std::vector<VisitCount> unwritten;
    {
        std::lock_guard lock(flushStateMutex_);
        unwritten = visits_.PendingOf(number);
        if (flushEpoch_ == epochBefore && flushEpoch_ % 2 == 0) {
            const auto& counts = inFlight_.counts;
            auto it = std::lower_bound(counts.begin(), counts.end(), number,
                                       [](const VisitCount& c, std::int64_t n) { return c.link < n; });
            for (; it != counts.end() && it->link == number; ++it) unwritten.push_back(*it);
        }
    }
    for (const VisitCount& c : unwritten) {
        link.visits += c.people + c.bots;
        link.bots += c.bots;
        if (c.day < from) continue;
        auto at = std::lower_bound(days.begin(), days.end(), c.day,
                                   [](const DayVisits& d, UtcDay day) { return d.day < day; });
        if (at == days.end() || at->day != c.day) at = days.insert(at, DayVisits{c.day, 0, 0});
        at->people += c.people;
        at->bots += c.bots;
    }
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
    UnixSeconds now = Now();
    UtcDay today = DayOf(now);
    UtcDay from = today - (kPreviewDays - 1);
    std::vector<DayVisits> days;
    if (!store_.VisitsByDay(job.number, from, days)) return StoreUnreadable();
    AddUnwritten(job.number, epoch, from, link, days);
    Preview preview;
    preview.code = job.code;
    preview.link = &link;
    FillHost(link);
    preview.state = StateFor(link.state, link.expires, link.host, now, false);
    preview.today = today;
    preview.days = std::move(days);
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
        if (!batchOwed_) {
            inFlight_.counts = visits_.TakeAll();
            // The retention: the day rows before the first day kept go with the first batch of
            // each day (and of this run), a batch of its own when nobody visited.
            inFlight_.dropDaysBefore.reset();
            if (options_.keepVisitDays > 0) {
                UtcDay cut = DayOf(Now()) - options_.keepVisitDays + 1;
                if (droppedBefore_ != cut) {
                    inFlight_.dropDaysBefore = cut;
                    droppedBefore_ = cut;
                }
            }
            if (inFlight_.counts.empty() && !inFlight_.dropDaysBefore) return false;
            inFlight_.id = batchPrefix_ + std::to_string(++batchesMade_);
            batchOwed_ = true;
        }
        ++flushEpoch_;
    }
    bool written = store_.AddVisits(inFlight_);
    std::lock_guard lock(flushStateMutex_);
    if (written) {
        inFlight_.counts.clear();
        inFlight_.dropDaysBefore.reset();
        batchOwed_ = false;
    }
    ++flushEpoch_;
    return written;
}

void Service::WatchLoop(int changeMillis)
{
    std::unique_lock lock(flushWaitMutex_);
    while (!stopFlusher_) {
        flushWait_.wait_for(lock, std::chrono::milliseconds(changeMillis), [this] { return stopFlusher_; });
        if (stopFlusher_) break;
        lock.unlock();
        WatchChanges();
        lock.lock();
    }
}

void Service::WatchChanges()
{
    std::optional<std::uint64_t> mark = store_.ChangeMark();
    if (!mark) {
        // The store cannot be reached: nobody can change a link meanwhile either, so the links
        // kept go on serving; the mark is compared again once the store answers.
        watchLog_.Write("cannot read whether links were changed; asking again");
        return;
    }
    if (mark != changeMark_) {
        if (changeMark_) Log(LogLevel::Info, "links were changed by an operator: the links kept in memory are dropped");
        cache_.Clear();
        changeMark_ = mark;
    }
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
        flushWait_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
    if (flusher_.joinable()) flusher_.join();  // its last round writes the pending counts
    store_.Close();
}

}  // namespace zv::shortlink
