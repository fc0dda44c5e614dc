#include "shortlink/service.h"

#include "shortlink/link_text.h"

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

Reply LinkAnswer(std::string_view domain, std::int64_t number)
{
    std::string link = "http://" + std::string(domain) + "/" + EncodeCode(static_cast<std::uint64_t>(number));
    Reply r;
    r.status = 200;
    r.contentType = "application/javascript; charset=utf-8";
    r.body = std::string(kAnswerLeft) + JsonEscape(link) + std::string(kAnswerRight);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

Reply StoreFailure() { return TextReply(503, "the link could not be stored; try again later\n"); }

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

bool TargetCache::Find(std::int64_t number, std::string& target)
{
    if (perShard_ == 0) return false;
    Shard& s = ShardOf(number);
    std::lock_guard lock(s.mutex);
    auto it = s.targets.find(number);
    if (it == s.targets.end()) return false;
    target = it->second;
    return true;
}

void TargetCache::Put(std::int64_t number, const std::string& target)
{
    if (perShard_ == 0) return;
    Shard& s = ShardOf(number);
    std::lock_guard lock(s.mutex);
    if (s.targets.size() >= perShard_) s.targets.erase(s.targets.begin());
    s.targets.emplace(number, target);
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

const std::string& Service::DomainFor(bool hasType, std::string_view type) const
{
    if (hasType && !type.empty()) {
        for (const std::string& d : domains_) {
            if (SameLetters(d, type)) return d;
        }
    }
    return domains_.front();
}

void Service::Handle(std::string_view method, std::string_view rawTarget, const Answer& answer)
{
    // An absolute-form target ("http://host/path?...") is reduced to its path and query.
    if (rawTarget.starts_with("http://") || rawTarget.starts_with("https://")) {
        std::size_t slash = rawTarget.find('/', rawTarget.find("//") + 2);
        rawTarget = slash == std::string_view::npos ? std::string_view("/") : rawTarget.substr(slash);
    }
    std::size_t q = rawTarget.find('?');
    std::string_view path = rawTarget.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : rawTarget.substr(q + 1);

    if (path == kShortenPath) {
        if (method != "GET") {
            answer(MethodNotAllowed("GET"));
            return;
        }
        Shorten(query, answer);
        return;
    }
    if (path.size() >= 2 && path.front() == '/') {
        std::string_view code = path.substr(1);
        bool preview = code.back() == '+';
        if (preview) code.remove_suffix(1);
        if (DecodeCode(code)) {
            Visit(method, code, preview, answer);
            return;
        }
    }
    answer(NotFound());
}

void Service::Shorten(std::string_view query, const Answer& answer)
{
    auto asked = ParseShortenQuery(query);
    if (!asked) {
        answer(TextReply(400, "bad request: the url parameter is missing\n"));
        return;
    }
    TargetProblem problem = CheckTarget(asked->target);
    if (problem != TargetProblem::None) {
        answer(TextReply(400, "bad request: " + std::string(ProblemText(problem)) + "\n"));
        return;
    }
    const std::string& domain = DomainFor(asked->hasType, asked->type);
    if (auto number = store_.FindNumber(domain, asked->target)) {
        answer(LinkAnswer(domain, *number));
        return;
    }
    {
        std::lock_guard lock(createMutex_);
        if (stopping_) {
            answer(TextReply(503, "shutting down\n"));
            return;
        }
        ++outstanding_;
    }
    store_.FindOrCreate(domain, std::move(asked->target), [this, answer, &domain](std::optional<std::int64_t> number) {
        answer(number ? LinkAnswer(domain, *number) : StoreFailure());
        std::lock_guard lock(createMutex_);
        if (--outstanding_ == 0) createsDone_.notify_all();
    });
}

void Service::Visit(std::string_view method, std::string_view code, bool preview, const Answer& answer)
{
    if (method != "GET" && method != "HEAD") {
        answer(MethodNotAllowed("GET, HEAD"));
        return;
    }
    auto number = DecodeCode(code);
    if (!number || *number > static_cast<std::uint64_t>(INT64_MAX)) {
        answer(NotFound());
        return;
    }
    auto id = static_cast<std::int64_t>(*number);
    StoredLink link;
    LookupStatus status;
    if (preview) {
        std::shared_lock lock(flushMutex_);
        status = store_.Get(id, link);
        if (status == LookupStatus::Found) link.visits += visits_.Pending(id);
    } else if (cache_.Find(id, link.target)) {
        status = LookupStatus::Found;
    } else {
        status = store_.Get(id, link);
        if (status == LookupStatus::Found) cache_.Put(id, link.target);
    }
    if (status == LookupStatus::Missing) {
        answer(NotFound());
        return;
    }
    if (status == LookupStatus::Failed) {
        answer(TextReply(503, "the link store cannot be read; try again later\n"));
        return;
    }
    if (!preview) {
        // HEAD asks where the link goes without following it: not counted as a visit.
        if (method == "GET") visits_.Add(id);
        Reply r;
        r.status = 302;
        r.contentType = "text/plain; charset=utf-8";
        r.headers.emplace_back("Location", LocationFor(link.target));
        answer(std::move(r));
        return;
    }
    std::string shown = HtmlEscape(link.target);
    std::string safeCode = HtmlEscape(code);
    std::string content;
    content.reserve(256 + 2 * shown.size());
    content += "<h1>Short link " + safeCode + "</h1>\n<p>Goes to <a href=\"" + HtmlEscape(LocationFor(link.target)) +
        "\" rel=\"noreferrer nofollow\">" + shown + "</a></p>\n<p>Followed " + std::to_string(link.visits) +
        (link.visits == 1 ? " time" : " times") + ".</p>\n";
    answer(HtmlReply(200, "Short link " + safeCode, content));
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
