// SPDX-License-Identifier: MIT
#include "shortlink/service.h"

#include "shortlink/link_text.h"
#include "shortlink/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace zv::shortlink {

Reply TextReply(unsigned status, std::string body)
{
    Reply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
}

namespace {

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

Reply CodeFailure() { return TextReply(503, "codes cannot be computed now; try again later\n"); }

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

}  // namespace

std::size_t VisitCounter::Table::SlotOf(std::int64_t number) const
{
    // Fibonacci hashing: numbers of one shard differ in their high bits too.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(number) * 0x9E3779B97F4A7C15ULL) >> 20) &
        (slots_.size() - 1);
}

void VisitCounter::Table::Grow()
{
    std::vector<std::pair<std::int64_t, std::int64_t>> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    used_ = 0;
    for (const auto& [number, count] : old) {
        if (number != 0) Add(number, count);
    }
}

void VisitCounter::Table::Add(std::int64_t number, std::int64_t count)
{
    if (number <= 0) return;  // no link has such a number
    // At most half full: probes stay short.
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    for (std::size_t i = SlotOf(number);; i = (i + 1) & (slots_.size() - 1)) {
        auto& slot = slots_[i];
        if (slot.first == number) {
            slot.second += count;
            return;
        }
        if (slot.first == 0) {
            slot = {number, count};
            ++used_;
            return;
        }
    }
}

std::int64_t VisitCounter::Table::Find(std::int64_t number) const
{
    if (slots_.empty() || number <= 0) return 0;
    for (std::size_t i = SlotOf(number);; i = (i + 1) & (slots_.size() - 1)) {
        const auto& slot = slots_[i];
        if (slot.first == number) return slot.second;
        if (slot.first == 0) return 0;
    }
}

void VisitCounter::Table::TakeInto(std::vector<std::pair<std::int64_t, std::int64_t>>& out)
{
    if (used_ == 0) return;
    for (auto& slot : slots_) {
        if (slot.first != 0) out.push_back(slot);
    }
    // A table much larger than the last interval needed shrinks; else it keeps its room.
    std::size_t size = slots_.size();
    if (size > 64 && used_ * 8 < size) size /= 2;
    slots_.assign(size, {0, 0});
    used_ = 0;
}

void VisitCounter::Add(std::int64_t number)
{
    Shard& s = ShardOf(number);
    std::lock_guard lock(s.mutex);
    s.counts.Add(number, 1);
}

std::int64_t VisitCounter::Pending(std::int64_t number)
{
    Shard& s = ShardOf(number);
    std::lock_guard lock(s.mutex);
    return s.counts.Find(number);
}

std::vector<std::pair<std::int64_t, std::int64_t>> VisitCounter::TakeAll()
{
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mutex);
        s.counts.TakeInto(out);
    }
    return out;
}

TargetCache::TargetCache(std::size_t capacity)
{
    for (std::size_t i = 0; i < kShards; ++i) shards_[i].limit = capacity / kShards + (i < capacity % kShards ? 1 : 0);
}

std::uint64_t TargetCache::Mix(std::uint64_t key)
{
    // The finaliser of MurmurHash3: every bit of the key moves every bit of the hash.
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDULL;
    key ^= key >> 33;
    key *= 0xC4CEB9FE1A85EC53ULL;
    key ^= key >> 33;
    return key;
}

std::size_t TargetCache::Home(const Shard& s, std::uint64_t key)
{
    // The hash's high half (its low bits chose the shard), scaled to the table, whose size need
    // not be a power of two.
    return static_cast<std::size_t>(((Mix(key) >> 32) * s.slots.size()) >> 32);
}

std::uint64_t TargetCache::CacheKey(std::string_view code, bool withBook)
{
    if (code.empty() || code.size() > 8) return 0;
    std::uint64_t key = 0;
    for (char c : code) {
        bool letterOrDigit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letterOrDigit) return 0;
        key = key << 8 | static_cast<unsigned char>(c);
    }
    // Letters and digits leave each byte's high bit free: the top one tells the ways apart.
    return withBook ? key | (1ULL << 63) : key;
}

void TargetCache::Grow(Shard& s)
{
    // At most room for the shard's links at two thirds full.
    std::size_t most = std::max(kWindow, s.limit * 3 / 2);
    std::vector<Slot> old(std::min(most, std::max<std::size_t>(kWindow * 2, s.slots.size() * 2)));
    old.swap(s.slots);
    s.used = 0;
    for (Slot& slot : old) {
        if (slot.key == 0) continue;
        std::size_t home = Home(s, slot.key);
        for (std::size_t k = 0; k < kWindow; ++k) {
            Slot& into = s.slots[(home + k) % s.slots.size()];
            if (into.key == 0) {
                into = std::move(slot);
                ++s.used;
                break;
            }
        }
        // A link that finds no room in the larger table is dropped: it is read again when asked.
    }
}

bool TargetCache::Find(std::uint64_t key, CachedLink& out)
{
    if (key == 0) return false;
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mutex);
    if (s.slots.empty()) return false;
    std::size_t home = Home(s, key);
    for (std::size_t k = 0; k < kWindow; ++k) {
        const Slot& slot = s.slots[(home + k) % s.slots.size()];
        if (slot.key == key) {
            out = slot.link;
            return true;
        }
    }
    return false;
}

void TargetCache::Put(std::uint64_t key, const CachedLink& link)
{
    if (key == 0) return;
    Shard& s = ShardOf(key);
    if (s.limit == 0) return;
    std::lock_guard lock(s.mutex);
    if (s.slots.size() < std::max(kWindow, s.limit * 3 / 2) && (s.used + 1) * 3 > s.slots.size() * 2) Grow(s);
    std::size_t size = s.slots.size();
    std::size_t home = Home(s, key);
    Slot* free = nullptr;
    for (std::size_t k = 0; k < kWindow; ++k) {
        Slot& slot = s.slots[(home + k) % size];
        if (slot.key == key) return;
        if (slot.key == 0 && !free) free = &slot;
    }
    if (s.used >= s.limit) {
        // Full: the first link from the home slot on makes room.
        for (std::size_t k = 0; k < size; ++k) {
            Slot& slot = s.slots[(home + k) % size];
            if (slot.key != 0) {
                slot.key = 0;
                --s.used;
                if (!free && k < kWindow) free = &slot;
                break;
            }
        }
    }
    if (!free) {
        // No free slot near home: the home slot's link makes room.
        free = &s.slots[home];
        if (free->key != 0) --s.used;
    }
    free->key = key;
    free->link = link;
    ++s.used;
}

void Service::Responder::operator()(Reply reply)
{
    if (shared_) {
        if (shared_->exchange(true)) return;
    } else {
        if (answered_) return;
        answered_ = true;
    }
    answer_(std::move(reply));
}

Service::Answer Service::Responder::Later()
{
    if (!shared_) shared_ = std::make_shared<std::atomic<bool>>(answered_);
    return [answered = shared_, answer = answer_](Reply reply) {
        if (!answered->exchange(true)) answer(std::move(reply));
    };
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

void Service::Handle(const Request& request, const Answer& answer) noexcept
{
    // answer runs once: a failure after it ran is logged only.
    Responder respond(answer);
    try {
        Route(request, respond);
    } catch (const std::exception& e) {
        Log(LogLevel::Error, std::string("a request failed: ") + e.what());
        if (!respond.Answered()) {
            try {
                respond(TextReply(500, "internal error\n"));
            } catch (...) {}
        }
    } catch (...) {
        Log(LogLevel::Error, "a request failed");
        if (!respond.Answered()) {
            try {
                respond(TextReply(500, "internal error\n"));
            } catch (...) {}
        }
    }
}

void Service::Route(const Request& request, Responder& respond)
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

    // The metrics are the administration listener's; its only other page is the health.
    if ((request.admin && path != kHealthPath && path != kMetricsPath) || (!request.admin && path == kMetricsPath)) {
        Reply r = NotFound();
        if (path == kMetricsPath) r.kind = RequestKind::Metrics;
        respond(std::move(r));
        return;
    }
    if (path == kShortenPath) {
        if (method != "GET") {
            Reply r = MethodNotAllowed("GET");
            r.kind = RequestKind::Shorten;
            respond(std::move(r));
            return;
        }
        Shorten(query, respond);
        return;
    }
    if (path == kHealthPath || path == kMetricsPath) {
        bool health = path == kHealthPath;
        Reply r;
        if (method != "GET" && method != "HEAD") {
            r = MethodNotAllowed("GET, HEAD");
        } else if (health) {
            r = request.admin ? Health() : PublicHealth();
        } else {
            r = TextReply(200, metrics_.Render(store_.Stats()));
            r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        }
        r.kind = health ? RequestKind::Health : RequestKind::Metrics;
        r.headers.emplace_back("Cache-Control", "no-store");
        respond(std::move(r));
        return;
    }
    if (path.size() >= 2 && path.front() == '/') {
        std::string_view code = path.substr(1);
        bool preview = code.back() == '+';
        if (preview) code.remove_suffix(1);
        Visit(request, code, preview, respond);
        return;
    }
    respond(NotFound());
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
    auto refuse = [&](unsigned status, std::string text) {
        Reply r = TextReply(status, std::move(text));
        r.kind = RequestKind::Shorten;
        respond(std::move(r));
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
    // An answer with the link's code, or 503 when the code cannot be computed.
    auto linkReply = [this, book, &domain](std::int64_t number) {
        auto code = book->Code(number);
        if (!code) {
            codeFailures_.Write(kCipherFailed);
            Reply r = CodeFailure();
            r.kind = RequestKind::Shorten;
            return r;
        }
        return LinkAnswer(domain, *code);
    };
    if (auto number = store_.FindNumber(domain, asked->target)) {
        respond(linkReply(*number));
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
                        [this, answer = respond.Later(), linkReply](std::optional<std::int64_t> number) {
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
                                answer(linkReply(*number));
                            } else {
                                Reply r = StoreFailure();
                                r.kind = RequestKind::Shorten;
                                answer(std::move(r));
                            }
                        });
}

void Service::Visit(const Request& request, std::string_view code, bool preview, Responder& respond)
{
    std::string_view method = request.method;
    // A store that has not said yet whether it has a key: the code cannot be read yet. Asked
    // before the key, so that a store that gets its key meanwhile is never read by old numbers.
    if (store_.KeyPending()) {
        Reply r = TextReply(503, "the link store cannot be read; try again later\n");
        r.kind = preview ? RequestKind::Preview : RequestKind::Redirect;
        respond(std::move(r));
        return;
    }
    const CodeBook* book = Book();
    // A link followed before needs no decoding of its code.
    CachedLink cached;
    std::uint64_t key = preview ? 0 : TargetCache::CacheKey(code, book != nullptr);
    bool hit = key != 0 && cache_.Find(key, cached);
    std::optional<std::int64_t> number;
    if (hit) {
        number = cached.number;
    } else if (book) {
        std::int64_t read = 0;
        CodeReading reading = book->Number(code, read);
        if (reading == CodeReading::CipherFailed) {
            codeFailures_.Write(kCipherFailed);
            Reply r = CodeFailure();
            r.kind = preview ? RequestKind::Preview : RequestKind::Redirect;
            respond(std::move(r));
            return;
        }
        if (reading == CodeReading::Number) number = read;
    } else if (auto legacy = DecodeCode(code); legacy && *legacy <= static_cast<std::uint64_t>(INT64_MAX)) {
        // A store without a key has only links from before keys: all are called by their numbers.
        number = static_cast<std::int64_t>(*legacy);
    }
    if (!number) {
        respond(NotFound());
        return;
    }
    RequestKind kind = preview ? RequestKind::Preview : RequestKind::Redirect;
    auto reply = [&](Reply r) {
        r.kind = kind;
        respond(std::move(r));
    };
    if (method != "GET" && method != "HEAD") {
        reply(MethodNotAllowed("GET, HEAD"));
        return;
    }
    std::int64_t id = *number;
    if (!preview) {
        if (!hit) {
            StoredLink link;
            LookupStatus status = store_.Get(id, link);
            if (status == LookupStatus::Failed) {
                reply(TextReply(503, "the link store cannot be read; try again later\n"));
                return;
            }
            if (status == LookupStatus::Missing) {
                reply(NotFound());
                return;
            }
            cached.number = id;
            cached.domain = std::move(link.domain);
            cached.location = LocationFor(link.target);
            cache_.Put(key, cached);
        }
        // A code made for one domain is nothing under another.
        if (!OnDomain(request.host, cached.domain)) {
            reply(NotFound());
            return;
        }
        // HEAD asks where the link goes without following it: not counted as a visit.
        if (method == "GET") visits_.Add(id);
        Reply r;
        r.status = 302;
        r.contentType = "text/plain; charset=utf-8";
        r.headers.emplace_back("Location", std::move(cached.location));
        reply(std::move(r));
        return;
    }
    PreviewJob job{id, std::string(code), request.host ? std::optional<std::string>(*request.host) : std::nullopt, {}};
    {
        std::lock_guard lock(previewMutex_);
        if (!stopPreviews_ && previews_.size() < kMaxPreviewsWaiting) {
            job.answer = respond.Later();
            previews_.push_back(std::move(job));
            previewReady_.notify_one();
            return;
        }
    }
    reply(TextReply(503, "too many previews asked at once; try again later\n"));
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
            Reply r = Preview(job);
            r.kind = RequestKind::Preview;
            job.answer(std::move(r));
        } catch (const std::exception& e) {
            Log(LogLevel::Error, std::string("a preview failed: ") + e.what());
            try {
                job.answer(TextReply(500, "internal error\n"));
            } catch (...) {}
        } catch (...) {
            try {
                job.answer(TextReply(500, "internal error\n"));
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
    std::int64_t count = visits_.Pending(number);
    if (flushEpoch_ == epochBefore && flushEpoch_ % 2 == 0) {
        const auto& counts = inFlight_.counts;
        auto it = std::lower_bound(counts.begin(), counts.end(), std::pair<std::int64_t, std::int64_t>(number, 0));
        if (it != counts.end() && it->first == number) count += it->second;
    }
    return count;
}

Reply Service::Preview(const PreviewJob& job)
{
    std::uint64_t epoch;
    {
        std::lock_guard lock(flushStateMutex_);
        epoch = flushEpoch_;
    }
    StoredLink link;
    LookupStatus status = store_.Get(job.number, link);
    if (status == LookupStatus::Failed) return TextReply(503, "the link store cannot be read; try again later\n");
    std::optional<std::string_view> host;
    if (job.host) host = *job.host;
    if (status == LookupStatus::Missing || !OnDomain(host, link.domain)) return NotFound();
    link.visits += UnwrittenVisits(job.number, epoch);
    // The address as it will be followed: invisible and direction-changing characters, and any
    // target that is not UTF-8, shown percent-encoded as the Location header writes them.
    std::string shown = HtmlEscape(DisplayTarget(link.target));
    std::string safeCode = HtmlEscape(job.code);
    std::string content;
    content.reserve(256 + 2 * shown.size());
    content += "<h1>Short link " + safeCode + "</h1>\n<p>Goes to <a href=\"" + HtmlEscape(LocationFor(link.target)) +
        "\" rel=\"noreferrer nofollow\">" + shown + "</a></p>\n<p>Followed " + std::to_string(link.visits) +
        (link.visits == 1 ? " time" : " times") + ".</p>\n";
    return HtmlReply(200, "Short link " + safeCode, content);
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
            std::sort(inFlight_.counts.begin(), inFlight_.counts.end());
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
