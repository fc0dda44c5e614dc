#include "shortlink/service.h"

#include "shortlink/link_text.h"
#include "shortlink/log.h"

#include <chrono>

namespace zv::shortlink {
namespace {

Reply TextReply(unsigned status, std::string body)
{
    Reply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
}

Reply HtmlReply(unsigned status, std::string_view title, std::string_view content)
{
    Reply r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body.reserve(200 + title.size() + content.size());
    r.body += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
    r.body += title;
    r.body += "</title></head>\n<body>\n";
    r.body += content;
    r.body += "</body></html>\n";
    return r;
}

Reply NotFound()
{
    return HtmlReply(404, "Not found", "<h1>Not found</h1>\n<p>There is no short link at this address.</p>\n");
}

Reply MethodNotAllowed(std::string_view allow)
{
    Reply r = TextReply(405, "method not allowed\n");
    r.headers.emplace_back("Allow", std::string(allow));
    return r;
}

Reply LinkAnswer(std::string_view domain, const std::string& code)
{
    std::string link = "http://" + std::string(domain) + "/" + code;
    Reply r;
    r.kind = RequestKind::Shorten;
    r.status = 200;
    r.contentType = "application/javascript; charset=utf-8";
    r.body = std::string(kAnswerLeft) + JsonEscape(link) + std::string(kAnswerRight);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

Reply StoreFailure() { return TextReply(503, "the link could not be stored; try again later\n"); }

// A domain as a Host header may name it: without the default port 80.
std::string_view WithoutDefaultPort(std::string_view host)
{
    if (host.ends_with(":80")) host.remove_suffix(3);
    return host;
}

}  // namespace

void VisitCounter::Add(std::int64_t number)
{
    Shard& s = ShardOf(number);
    std::lock_guard lock(s.mutex);
    ++s.counts[number];
}

std::int64_t VisitCounter::Pending(std::int64_t number)
{
    Shard& s = ShardOf(number);
    std::lock_guard lock(s.mutex);
    auto it = s.counts.find(number);
    return it == s.counts.end() ? 0 : it->second;
}

std::vector<std::pair<std::int64_t, std::int64_t>> VisitCounter::TakeAll()
{
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (Shard& s : shards_) {
        std::unordered_map<std::int64_t, std::int64_t> taken;
        {
            std::lock_guard lock(s.mutex);
            taken.swap(s.counts);
        }
        out.insert(out.end(), taken.begin(), taken.end());
    }
    return out;
}

void VisitCounter::Restore(const std::vector<std::pair<std::int64_t, std::int64_t>>& counts)
{
    for (const auto& [number, count] : counts) {
        Shard& s = ShardOf(number);
        std::lock_guard lock(s.mutex);
        s.counts[number] += count;
    }
}

bool TargetCache::Find(std::int64_t number, StoredLink& link)
{
    if (perShard_ == 0) return false;
    Shard& s = ShardOf(number);
    std::lock_guard lock(s.mutex);
    auto it = s.links.find(number);
    if (it == s.links.end()) return false;
    link.domain = it->second.first;
    link.target = it->second.second;
    return true;
}

void TargetCache::Put(std::int64_t number, const StoredLink& link)
{
    if (perShard_ == 0) return;
    Shard& s = ShardOf(number);
    std::lock_guard lock(s.mutex);
    if (s.links.size() >= perShard_ && !s.links.contains(number)) s.links.erase(s.links.begin());
    s.links.emplace(number, std::make_pair(link.domain, link.target));
}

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
    flusher_ = std::thread([this, flushMillis] { FlushLoop(flushMillis); });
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

bool Service::OnDomain(const Request& request, const std::string& domain) const
{
    if (!request.host) return SameLetters(domain, domains_.front());
    return SameLetters(WithoutDefaultPort(*request.host), WithoutDefaultPort(domain));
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

void Service::Handle(const Request& request, const Answer& answer) noexcept
{
    // answer runs once: a failure after it ran is logged only.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // A copy: for a new link it runs on the store's writer thread, after Handle has returned.
    Answer once = [answered, answer](Reply reply) {
        if (!answered->exchange(true)) answer(std::move(reply));
    };
    try {
        Route(request, once);
    } catch (const std::exception& e) {
        Log(LogLevel::Error, std::string("a request failed: ") + e.what());
        if (!answered->load()) {
            try {
                once(TextReply(500, "internal error\n"));
            } catch (...) {}
        }
    } catch (...) {
        Log(LogLevel::Error, "a request failed");
        if (!answered->load()) {
            try {
                once(TextReply(500, "internal error\n"));
            } catch (...) {}
        }
    }
}

void Service::Route(const Request& request, const Answer& answer)
{
    std::string_view rawTarget = request.rawTarget;
    // An absolute-form target ("http://host/path?...") is reduced to its path and query.
    if (rawTarget.starts_with("http://") || rawTarget.starts_with("https://")) {
        std::size_t slash = rawTarget.find('/', rawTarget.find("//") + 2);
        rawTarget = slash == std::string_view::npos ? std::string_view("/") : rawTarget.substr(slash);
    }
    std::size_t q = rawTarget.find('?');
    std::string_view path = rawTarget.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : rawTarget.substr(q + 1);
    std::string_view method = request.method;

    if (path == kShortenPath) {
        if (method != "GET") {
            Reply r = MethodNotAllowed("GET");
            r.kind = RequestKind::Shorten;
            answer(std::move(r));
            return;
        }
        Shorten(query, answer);
        return;
    }
    if (path == kHealthPath || path == kMetricsPath) {
        bool health = path == kHealthPath;
        Reply r;
        if (method != "GET" && method != "HEAD") {
            r = MethodNotAllowed("GET, HEAD");
        } else if (health) {
            r = Health();
        } else {
            r = TextReply(200, metrics_.Render(store_.Stats()));
            r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        }
        r.kind = health ? RequestKind::Health : RequestKind::Metrics;
        r.headers.emplace_back("Cache-Control", "no-store");
        answer(std::move(r));
        return;
    }
    if (path.size() >= 2 && path.front() == '/') {
        std::string_view code = path.substr(1);
        bool preview = code.back() == '+';
        if (preview) code.remove_suffix(1);
        Visit(request, code, preview, answer);
        return;
    }
    answer(NotFound());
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

void Service::Shorten(std::string_view query, const Answer& answer)
{
    auto refuse = [&](unsigned status, std::string text) {
        Reply r = TextReply(status, std::move(text));
        r.kind = RequestKind::Shorten;
        answer(std::move(r));
    };
    auto asked = ParseShortenQuery(query);
    if (!asked) {
        refuse(400, "bad request: the url parameter is missing\n");
        return;
    }
    TargetProblem problem = CheckTarget(asked->target);
    if (problem != TargetProblem::None) {
        refuse(400, "bad request: " + std::string(ProblemText(problem)) + "\n");
        return;
    }
    const std::string* found = DomainFor(asked->hasType, asked->type);
    if (!found) {
        refuse(400, "bad request: this service has no domain \"" + JsonEscape(asked->type) + "\"\n");
        return;
    }
    const std::string& domain = *found;
    const CodeBook* book = Book();
    if (!book) {
        refuse(503, "the link store cannot make links now; try again later\n");
        return;
    }
    if (auto number = store_.FindNumber(domain, asked->target)) {
        answer(LinkAnswer(domain, book->Code(*number)));
        return;
    }
    {
        std::lock_guard lock(createMutex_);
        if (stopping_) {
            refuse(503, "shutting down\n");
            return;
        }
        ++outstanding_;
    }
    store_.FindOrCreate(domain, std::move(asked->target),
                        [this, answer, &domain, book](std::optional<std::int64_t> number) {
                            // Owed no more, whatever happens to the answer.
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
                                answer(LinkAnswer(domain, book->Code(*number)));
                            } else {
                                Reply r = StoreFailure();
                                r.kind = RequestKind::Shorten;
                                answer(std::move(r));
                            }
                        });
}

void Service::Visit(const Request& request, std::string_view code, bool preview, const Answer& answer)
{
    std::string_view method = request.method;
    // A store that has not said yet whether it has a key: the code cannot be read yet. Asked
    // before the key, so that a store that gets its key meanwhile is never read by old numbers.
    if (store_.KeyPending()) {
        Reply r = TextReply(503, "the link store cannot be read; try again later\n");
        r.kind = preview ? RequestKind::Preview : RequestKind::Redirect;
        answer(std::move(r));
        return;
    }
    std::optional<std::int64_t> number;
    if (const CodeBook* book = Book()) {
        number = book->Number(code);
    } else if (auto legacy = DecodeCode(code); legacy && *legacy <= static_cast<std::uint64_t>(INT64_MAX)) {
        // A store without a key has only links from before keys: all are called by their numbers.
        number = static_cast<std::int64_t>(*legacy);
    }
    if (!number) {
        answer(NotFound());
        return;
    }
    RequestKind kind = preview ? RequestKind::Preview : RequestKind::Redirect;
    auto reply = [&](Reply r) {
        r.kind = kind;
        answer(std::move(r));
    };
    if (method != "GET" && method != "HEAD") {
        reply(MethodNotAllowed("GET, HEAD"));
        return;
    }
    std::int64_t id = *number;
    StoredLink link;
    LookupStatus status;
    if (preview) {
        std::shared_lock lock(flushMutex_);
        status = store_.Get(id, link);
        if (status == LookupStatus::Found) link.visits += visits_.Pending(id);
    } else if (cache_.Find(id, link)) {
        status = LookupStatus::Found;
    } else {
        status = store_.Get(id, link);
        if (status == LookupStatus::Found) cache_.Put(id, link);
    }
    if (status == LookupStatus::Failed) {
        reply(TextReply(503, "the link store cannot be read; try again later\n"));
        return;
    }
    // A code made for one domain is nothing under another.
    if (status == LookupStatus::Missing || !OnDomain(request, link.domain)) {
        reply(NotFound());
        return;
    }
    if (!preview) {
        // HEAD asks where the link goes without following it: not counted as a visit.
        if (method == "GET") visits_.Add(id);
        Reply r;
        r.status = 302;
        r.contentType = "text/plain; charset=utf-8";
        r.headers.emplace_back("Location", LocationFor(link.target));
        reply(std::move(r));
        return;
    }
    // The address as it will be followed: invisible and direction-changing characters, and any
    // target that is not UTF-8, shown percent-encoded as the Location header writes them.
    std::string shown = HtmlEscape(DisplayTarget(link.target));
    std::string safeCode = HtmlEscape(code);
    std::string content;
    content.reserve(256 + 2 * shown.size());
    content += "<h1>Short link " + safeCode + "</h1>\n<p>Goes to <a href=\"" + HtmlEscape(LocationFor(link.target)) +
        "\" rel=\"noreferrer nofollow\">" + shown + "</a></p>\n<p>Followed " + std::to_string(link.visits) +
        (link.visits == 1 ? " time" : " times") + ".</p>\n";
    reply(HtmlReply(200, "Short link " + safeCode, content));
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
    // Asked to stop before a round began: the counts of the last moments are written all the same.
    lock.unlock();
    Flush();
}

void Service::Flush()
{
    std::unique_lock lock(flushMutex_);
    auto counts = visits_.TakeAll();
    if (counts.empty()) return;
    if (!store_.AddVisits(counts)) visits_.Restore(counts);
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
        std::lock_guard lock(flushWaitMutex_);
        stopFlusher_ = true;
        flushWait_.notify_one();
    }
    if (flusher_.joinable()) flusher_.join();  // its last round writes the pending counts
    store_.Close();
}

}  // namespace zv::shortlink
