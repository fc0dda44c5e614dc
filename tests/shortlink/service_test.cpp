// SPDX-License-Identifier: MIT
// The service, the visit counter, the target cache and the codes, over a store in memory.

#include "shortlink/service.h"
#include "fake_store.h"
#include "shortlink/codes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace zv::shortlink {
namespace {

using testing::FakeStore;
using namespace std::chrono_literals;

constexpr const char* kDomain = "s.example";

// Handles one request and waits for its answer (given at once, or later from another thread).
Reply Ask(Service& service, std::string_view method, std::string_view target, std::string_view host = kDomain,
          bool admin = false)
{
    std::promise<Reply> promise;
    auto future = promise.get_future();
    service.Handle(Request{method, target, host, admin}, [&promise](Reply r) { promise.set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
}

std::string CodeOf(const Reply& r)
{
    std::string body = r.body;
    std::size_t slash = body.rfind('/');
    std::size_t end = body.find('"', slash);
    return body.substr(slash + 1, end - slash - 1);
}

// Polls until done() holds, for at most five seconds.
template <typename F>
bool Eventually(F done)
{
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

const std::string kShorten = std::string(kShortenPath) + "?url=";

TEST(Service, FailedVisitWritesAreKeptAndWrittenLater)
{
    FakeStore store;
    Service service(store, kDomain, {}, 1000, 20);
    std::string code = CodeOf(Ask(service, "GET", kShorten + "http://x.example/a"));
    store.failWrites = true;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(service, "GET", "/" + code).status, 302u);
    // Writes fail meanwhile; the counts stay pending and the page shows them.
    int attempts = store.visitWrites;
    ASSERT_TRUE(Eventually([&] { return store.visitWrites >= attempts + 2; }));
    EXPECT_EQ(store.StoredVisits(1), 0);
    EXPECT_THAT(Ask(service, "GET", "/" + code + "+").body, ::testing::HasSubstr("Followed 3 times."));
    // Once writing works again they are written once, not once per failed try.
    store.failWrites = false;
    ASSERT_TRUE(Eventually([&] { return store.StoredVisits(1) == 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(store.StoredVisits(1), 3);
    EXPECT_THAT(Ask(service, "GET", "/" + code + "+").body, ::testing::HasSubstr("Followed 3 times."));
}

TEST(Service, PreviewsAndRedirectsAnswerWhileAVisitWriteWaitsForTheStore)
{
    FakeStore store;
    Service service(store, kDomain, {}, 1000, 20);
    std::string code = CodeOf(Ask(service, "GET", kShorten + "http://x.example/slow"));
    store.holdVisitWrites = true;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(service, "GET", "/" + code).status, 302u);
    ASSERT_TRUE(Eventually([&] { return store.visitWritesBegun >= 1; }));
    // The write is held in the store: previews and redirects are answered all the same.
    std::vector<std::future<Reply>> asked;
    for (int i = 0; i < 4; ++i) {
        asked.push_back(std::async(std::launch::async, [&] { return Ask(service, "GET", "/" + code + "+"); }));
    }
    asked.push_back(std::async(std::launch::async, [&] { return Ask(service, "GET", "/" + code); }));
    bool answered = true;
    for (auto& f : asked) answered = answered && f.wait_for(5s) == std::future_status::ready;
    store.ReleaseVisitWrites();
    ASSERT_TRUE(answered) << "a preview or a redirect waited for the visit write";
    for (std::size_t i = 0; i + 1 < asked.size(); ++i) EXPECT_EQ(asked[i].get().status, 200u);
    EXPECT_EQ(asked.back().get().status, 302u);
    // Once written, every visit is counted once.
    ASSERT_TRUE(Eventually([&] { return store.StoredVisits(1) == 4; }));
    EXPECT_THAT(Ask(service, "GET", "/" + code + "+").body, ::testing::HasSubstr("Followed 4 times."));
}

TEST(Service, AVisitBatchWhoseAnswerWasLostIsAddedOnce)
{
    FakeStore store;
    Service service(store, kDomain, {}, 1000, 20);
    std::string code = CodeOf(Ask(service, "GET", kShorten + "http://x.example/once"));
    // Written, but every answer says it failed: the same batch is sent again and again.
    store.loseVisitAnswers = true;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(service, "GET", "/" + code).status, 302u);
    int writes = store.visitWrites;
    ASSERT_TRUE(Eventually([&] { return store.visitWrites >= writes + 3; }));
    EXPECT_EQ(store.StoredVisits(1), 3);
    // Visits meanwhile go into the next batch, once the first is known to be written.
    EXPECT_EQ(Ask(service, "GET", "/" + code).status, 302u);
    store.loseVisitAnswers = false;
    ASSERT_TRUE(Eventually([&] { return store.StoredVisits(1) == 4; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(store.StoredVisits(1), 4);
    EXPECT_THAT(Ask(service, "GET", "/" + code + "+").body, ::testing::HasSubstr("Followed 4 times."));
}

TEST(Service, StopWritesThePendingVisits)
{
    FakeStore store;
    auto service = std::make_unique<Service>(store, kDomain, std::vector<std::string>{}, 1000, 60000);
    std::string code = CodeOf(Ask(*service, "GET", kShorten + "http://x.example/a"));
    for (int i = 0; i < 5; ++i) Ask(*service, "GET", "/" + code);
    service->Stop();
    EXPECT_EQ(store.StoredVisits(1), 5);
}

TEST(Service, StopCreatingWaitsForTheAnswersOwed)
{
    FakeStore store;
    Service service(store, kDomain, {});
    store.holdCreations = true;
    std::promise<Reply> owed;
    service.Handle(Request{"GET", kShorten + "http://x.example/held", kDomain},
                   [&owed](Reply r) { owed.set_value(std::move(r)); });
    ASSERT_EQ(store.HeldCount(), 1u);
    auto stopped = std::async(std::launch::async, [&] { service.StopCreating(); });
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "returned with an answer still owed";
    store.Release();
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    Reply r = owed.get_future().get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_THAT(r.body, ::testing::StartsWith(std::string(kAnswerLeft) + "http://s.example/"));
    // From now on new links are refused; known ones are still answered, links still followed.
    store.holdCreations = false;
    EXPECT_EQ(Ask(service, "GET", kShorten + "http://x.example/new").status, 503u);
    EXPECT_EQ(Ask(service, "GET", kShorten + "http://x.example/held").status, 200u);
    EXPECT_EQ(Ask(service, "GET", "/" + CodeOf(r)).status, 302u);
}

TEST(Service, AFailedCreationIsA503WithoutMarker)
{
    FakeStore store;
    Service service(store, kDomain, {});
    store.holdCreations = true;
    std::promise<Reply> owed;
    service.Handle(Request{"GET", kShorten + "http://x.example/lost", kDomain},
                   [&owed](Reply r) { owed.set_value(std::move(r)); });
    store.Release(false);
    Reply r = owed.get_future().get();
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body.find(kAnswerLeft), std::string::npos);
    // Asked again, it is made.
    store.holdCreations = false;
    EXPECT_EQ(Ask(service, "GET", kShorten + "http://x.example/lost").status, 200u);
}

TEST(Service, AnAnswerThatThrowsEndsNeitherTheRequestNorTheProcess)
{
    FakeStore store;
    Service service(store, kDomain, {});
    int calls = 0;
    service.Handle(Request{"GET", kShorten + "http://x.example/t", kDomain}, [&calls](const Reply&) {
        ++calls;
        throw std::runtime_error("client gone");
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Ask(service, "GET", kShorten + "http://x.example/t").status, 200u);
}

TEST(Service, EvictedLinksAreReadAgainAndStillRight)
{
    FakeStore store;
    Service service(store, kDomain, {}, 64);
    std::vector<std::string> codes;
    codes.reserve(300);
    for (int i = 0; i < 300; ++i)
        codes.push_back(CodeOf(Ask(service, "GET", kShorten + "http://x.example/" + std::to_string(i))));
    // Every link followed twice: the cache cannot hold them all, so some are read again.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 300; ++i) {
            Reply r = Ask(service, "GET", "/" + codes[static_cast<std::size_t>(i)]);
            ASSERT_EQ(r.status, 302u);
            ASSERT_EQ(r.headers.at(0).second, "http://x.example/" + std::to_string(i));
        }
    }
    EXPECT_GT(store.reads, 300 + 64);
    // A cached link still answers only on its own domain.
    EXPECT_EQ(Ask(service, "GET", "/" + codes.back(), "other.example").status, 404u);
}

TEST(Service, HealthNamesWhatFailsOnTheAdministrationListenerOnly)
{
    FakeStore store;
    Service service(store, kDomain, {});
    Reply ok = Ask(service, "GET", "/healthz", kDomain, true);
    EXPECT_EQ(ok.status, 200u);
    EXPECT_THAT(ok.body, ::testing::StartsWith("zorvane-shortlink: ok"));
    EXPECT_EQ(Ask(service, "GET", "/healthz").body, "ok\n");
    store.failWrites = true;
    Reply failing = Ask(service, "GET", "/healthz", kDomain, true);
    EXPECT_EQ(failing.status, 503u);
    EXPECT_THAT(failing.body, ::testing::HasSubstr("cannot write: fake"));
    EXPECT_THAT(failing.body, ::testing::HasSubstr("zorvane-shortlink"));
    Reply told = Ask(service, "GET", "/healthz");
    EXPECT_EQ(told.status, 503u);
    EXPECT_EQ(told.body, "unavailable\n");
    // The metrics on the administration listener only; nothing else there.
    EXPECT_EQ(Ask(service, "GET", "/metrics").status, 404u);
    EXPECT_EQ(Ask(service, "GET", "/metrics", kDomain, true).status, 200u);
    EXPECT_EQ(Ask(service, "GET", kShorten + "http://x.example/a", kDomain, true).status, 404u);
}

// Each reply is counted under the kind of request its route is: a path that names no code (or no
// page of this listener), and an internal error, under "other".
TEST(Service, EveryReplyIsCountedUnderItsRoutesKind)
{
    FakeStore store;
    Service service(store, kDomain, {});
    std::string code = CodeOf(Ask(service, "GET", kShorten + "http://x.example/a"));
    struct Case {
        const char* method;
        std::string target;
        const char* host;
        bool admin;
        unsigned status;
        RequestKind kind;
    };
    const Case cases[] = {
        {"GET", kShorten + "http://x.example/a", kDomain, false, 200, RequestKind::Shorten},
        {"GET", std::string(kShortenPath), kDomain, false, 400, RequestKind::Shorten},
        {"GET", kShorten + "http://x.example/a&type=none.example", kDomain, false, 400, RequestKind::Shorten},
        {"POST", kShorten + "http://x.example/a", kDomain, false, 405, RequestKind::Shorten},
        {"GET", kShorten + "http://x.example/a", kDomain, true, 404, RequestKind::Other},
        {"GET", "/" + code, kDomain, false, 302, RequestKind::Redirect},
        {"HEAD", "/" + code, kDomain, false, 302, RequestKind::Redirect},
        {"POST", "/" + code, kDomain, false, 405, RequestKind::Redirect},
        {"GET", "/" + code, "other.example", false, 404, RequestKind::Redirect},
        {"GET", "/" + code + "+", kDomain, false, 200, RequestKind::Preview},
        {"POST", "/" + code + "+", kDomain, false, 405, RequestKind::Preview},
        {"GET", "/" + code + "+", "other.example", false, 404, RequestKind::Preview},
        {"GET", "/favicon.ico", kDomain, false, 404, RequestKind::Other},
        {"POST", "/x.y+", kDomain, false, 404, RequestKind::Other},
        {"GET", "/", kDomain, false, 404, RequestKind::Other},
        {"GET", "/healthz", kDomain, false, 200, RequestKind::Health},
        {"DELETE", "/healthz", kDomain, false, 405, RequestKind::Health},
        {"GET", "/healthz", kDomain, true, 200, RequestKind::Health},
        {"GET", "/metrics", kDomain, false, 404, RequestKind::Metrics},
        {"GET", "/metrics", kDomain, true, 200, RequestKind::Metrics},
        {"GET", "/" + code, kDomain, true, 404, RequestKind::Other},
    };
    for (const Case& c : cases) {
        Reply r = Ask(service, c.method, c.target, c.host, c.admin);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " admin " << c.admin;
        EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.target << " admin " << c.admin;
    }
    // Not readable, the store's answers keep their route's kind.
    store.keyPending = true;
    EXPECT_EQ(Ask(service, "GET", "/" + code + "x").kind, RequestKind::Redirect);
    EXPECT_EQ(Ask(service, "GET", "/" + code + "x+").kind, RequestKind::Preview);
    store.keyPending = false;
    store.failWrites = true;
    Reply failed = Ask(service, "GET", kShorten + "http://x.example/new");
    EXPECT_EQ(failed.status, 503u);
    EXPECT_EQ(failed.kind, RequestKind::Shorten);
}

TEST(Service, WithoutAKeyLinksAreFollowedByNumberAndNoneAreMade)
{
    // A store that has never been written by this version: every link it has keeps its number.
    FakeStore store;
    {
        Service writer(store, kDomain, {});
        Ask(writer, "GET", kShorten + "http://x.example/old");
    }
    store.hasKey = false;
    Service service(store, kDomain, {});
    EXPECT_EQ(Ask(service, "GET", "/1").status, 302u);
    EXPECT_EQ(Ask(service, "GET", kShorten + "http://x.example/new").status, 503u);
    EXPECT_EQ(Ask(service, "GET", "/healthz").status, 503u);
}

TEST(Service, WhileTheStoreCannotTellItsKeyNoCodeIsRead)
{
    // A database server not reached since the start: link 1 exists, but "1" must not be taken for
    // an old numbered code of it, nor any code for a link that does not exist.
    FakeStore store;
    std::string code;
    {
        Service writer(store, kDomain, {});
        code = CodeOf(Ask(writer, "GET", kShorten + "http://x.example/a"));
    }
    store.hasKey = false;
    store.keyPending = true;
    Service service(store, kDomain, {});
    for (const std::string& path : std::vector<std::string>{"/1", "/1+", "/" + code, "/" + code + "+", "/zzzzzzzz"}) {
        Reply r = Ask(service, "GET", path);
        EXPECT_EQ(r.status, 503u) << path;
        EXPECT_TRUE(r.headers.empty()) << path;
    }
    EXPECT_EQ(store.reads, 0);
    EXPECT_EQ(Ask(service, "GET", kShorten + "http://x.example/b").status, 503u);
    // Reached: the key is there, and the codes lead where they did.
    store.hasKey = true;
    store.keyPending = false;
    Reply r = Ask(service, "GET", "/" + code);
    EXPECT_EQ(r.status, 302u);
    EXPECT_EQ(r.headers.at(0).second, "http://x.example/a");
    EXPECT_EQ(Ask(service, "GET", "/1").status, 404u);
}

// The number a code reads as; nullopt for no link, and for a cipher that failed (checked apart).
std::optional<std::int64_t> NumberOf(const CodeBook& book, std::string_view code)
{
    std::int64_t number = 0;
    CodeReading reading = book.Number(code, number);
    EXPECT_NE(reading, CodeReading::CipherFailed) << code;
    if (reading != CodeReading::Number) return std::nullopt;
    return number;
}

TEST(CodeBook, CodesAreShortDistinctAndLeadBackToTheirNumbers)
{
    CodeBook book(CodeKey{std::string(kCodeSecretBytes, 'a'), 0});
    std::set<std::string> seen;
    for (std::int64_t n = 1; n <= 20000; ++n) {
        std::string code = book.Code(n).value();
        ASSERT_EQ(code.size(), kCodeLength);
        ASSERT_EQ(NumberOf(book, code), n) << code;
        seen.insert(code);
    }
    EXPECT_EQ(seen.size(), 20000u);
    // Neighbouring numbers do not give neighbouring codes: no shared first half.
    std::set<std::string> prefixes;
    for (std::int64_t n = 1; n <= 100; ++n) prefixes.insert(book.Code(n).value().substr(0, 4));
    EXPECT_GT(prefixes.size(), 95u);
}

TEST(CodeBook, AnotherKeyGivesOtherCodes)
{
    CodeBook a(CodeKey{std::string(kCodeSecretBytes, 'a'), 0});
    CodeBook b(CodeKey{std::string(kCodeSecretBytes, 'b'), 0});
    int same = 0;
    for (std::int64_t n = 1; n <= 1000; ++n) same += a.Code(n) == b.Code(n);
    EXPECT_EQ(same, 0);
}

TEST(CodeBook, OldLinksKeepTheirNumberedCodes)
{
    CodeBook book(CodeKey{std::string(kCodeSecretBytes, 'a'), 100});
    struct Case {
        std::string code;
        std::optional<std::int64_t> number;
    };
    const Case cases[] = {
        {"1", 1},
        {"1c", 100},  // the last old link
        {"1d", std::nullopt},  // 101 is called by its permuted code
        {"0", std::nullopt},
        {"01", std::nullopt},
        {"a-b", std::nullopt},
        {"", std::nullopt},
        {"healthz", std::nullopt},
        {"abcdefg!", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(NumberOf(book, c.code), c.number) << c.code;
    EXPECT_EQ(book.Code(100), "1c");
    EXPECT_EQ(book.Code(101).value().size(), kCodeLength);
    EXPECT_EQ(NumberOf(book, book.Code(101).value()), 101);
    // An eight-character code that stands for an old number is not a code.
    std::uint64_t value = book.Permute(50).value();
    std::string code(kCodeLength, '0');
    static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (std::size_t i = kCodeLength; i-- > 0; value /= 62) code[i] = kAlphabet[value % 62];
    EXPECT_EQ(NumberOf(book, code), std::nullopt);
}

TEST(CodeBook, PermutationIsInvertedExactly)
{
    CodeBook book(CodeKey{std::string(kCodeSecretBytes, 'z'), 0});
    const std::uint64_t space = 218340105584896ULL;
    for (std::uint64_t v : std::vector<std::uint64_t>{0, 1, 61, 1ULL << 30, space - 1, space / 2, 123456789012345ULL}) {
        std::uint64_t p = book.Permute(v).value();
        EXPECT_LT(p, space);
        EXPECT_EQ(book.Unpermute(p), v);
    }
}

TEST(CodeBook, ACipherThatCannotWorkMakesNoCodesAtAll)
{
    // Keys the cipher cannot take: no code comes out, keyed or otherwise, and no eight-character
    // code reads as a number; old numbered codes still read, they need no cipher.
    for (std::size_t size : {std::size_t{0}, kCodeSecretBytes - 1, kCodeSecretBytes + 1}) {
        CodeBook book(CodeKey{std::string(size, 'a'), 10});
        EXPECT_EQ(book.Code(11), std::nullopt) << size;
        EXPECT_EQ(book.Permute(5), std::nullopt) << size;
        EXPECT_EQ(book.Unpermute(5), std::nullopt) << size;
        std::int64_t number = 0;
        EXPECT_EQ(book.Number("abcdefgh", number), CodeReading::CipherFailed) << size;
        EXPECT_EQ(book.Code(10), "A") << size;
        EXPECT_EQ(book.Number("A", number), CodeReading::Number) << size;
        EXPECT_EQ(number, 10) << size;
    }
}

TEST(Service, CodesThatCannotBeComputedAnswer503)
{
    FakeStore store;
    store.badKey = true;  // a key the cipher cannot take
    Service service(store, kDomain, {});
    for (const std::string& path :
         {kShorten + "http://x.example/a", std::string("/abcdefgh"), std::string("/abcdefgh+")}) {
        Reply r = Ask(service, "GET", path);
        EXPECT_EQ(r.status, 503u) << path;
        EXPECT_EQ(r.body.find("url"), std::string::npos) << path;
    }
}

TEST(TargetCache, KeepsAtMostItsCapacityAndOnlyWhatWasPut)
{
    // Capacities below, at and above one slot window per shard, filled far beyond capacity.
    for (std::size_t capacity : {std::size_t{64}, std::size_t{1000}, std::size_t{20000}}) {
        TargetCache cache(capacity);
        const int links = static_cast<int>(capacity) * 4;
        for (int i = 1; i <= links; ++i)
            cache.Put(i, CachedLink{i, "d" + std::to_string(i % 7), "t" + std::to_string(i)});
        std::size_t kept = 0;
        CachedLink link;
        for (int i = 1; i <= links; ++i) {
            if (cache.Find(i, link)) {
                ++kept;
                ASSERT_EQ(link.number, i);
                ASSERT_EQ(link.location, "t" + std::to_string(i));
                ASSERT_EQ(link.domain, "d" + std::to_string(i % 7));
            }
        }
        EXPECT_LE(kept, capacity);
        // The most recent links are mostly there: a full shard evicts, it does not stop caching.
        std::size_t recent = 0;
        for (int i = links - static_cast<int>(capacity) / 4 + 1; i <= links; ++i) recent += cache.Find(i, link);
        EXPECT_GT(recent, capacity / 8) << capacity;
        EXPECT_FALSE(cache.Find(links + 1, link));
    }
}

TEST(TargetCache, EveryCodeHasItsOwnKeyAndOnlyCodesHaveKeys)
{
    // Codes that differ only in leading zeros or length, or in the way they are read, must not
    // share a key: one would answer with the other's link.
    const std::string_view codes[] = {"1", "01", "001", "00000001", "10", "Z", "z", "zzzzzzzz", "ZZZZZZZZ", "u80hYPqh"};
    std::set<std::uint64_t> keys;
    for (std::string_view code : codes) {
        for (bool withBook : {false, true}) {
            std::uint64_t key = TargetCache::CacheKey(code, withBook);
            EXPECT_NE(key, 0u) << code;
            EXPECT_TRUE(keys.insert(key).second) << code << " " << withBook;
        }
    }
    const std::string_view notCodes[] = {
        "", "123456789", "a-b", "a+", "a/b", "%41", std::string_view("a\0b", 3), "\xc3\xa9", "healthz!"};
    for (std::string_view text : notCodes) EXPECT_EQ(TargetCache::CacheKey(text, true), 0u) << text;
}

TEST(TargetCache, HoldsAWorkingSetAsLargeAsItsCapacity)
{
    // Links followed over and over, as many as the cache holds: after two rounds nearly all are
    // found without the store.
    const int links = 20000;
    TargetCache cache(links);
    CachedLink link;
    for (int round = 0; round < 2; ++round) {
        for (int i = 1; i <= links; ++i) {
            if (!cache.Find(i, link)) cache.Put(i, CachedLink{i, "d", "t" + std::to_string(i)});
        }
    }
    int found = 0;
    for (int i = 1; i <= links; ++i) found += cache.Find(i, link);
    EXPECT_GT(found, links * 95 / 100);
}

TEST(VisitCounter, CountsEveryVisitOnceAcrossGrowthAndTakes)
{
    VisitCounter visits;
    const UtcDay day = 20000;
    auto pending = [&](std::int64_t n) {
        std::int64_t count = 0;
        for (const VisitCount& c : visits.PendingOf(n)) count += c.people + c.bots;
        return count;
    };
    // Numbers that share their low bits land in one shard and near each other.
    std::vector<std::int64_t> numbers;
    for (std::int64_t i = 1; i <= 3000; ++i) numbers.push_back(i);
    for (std::int64_t i = 1; i <= 300; ++i) numbers.push_back(i << 20);
    std::map<std::int64_t, std::int64_t> expected;
    for (std::size_t k = 0; k < numbers.size(); ++k) {
        std::int64_t n = numbers[k];
        for (std::size_t times = 0; times < k % 3 + 1; ++times) visits.Add(n, day, false);
        expected[n] += static_cast<std::int64_t>(k % 3 + 1);
    }
    EXPECT_EQ(pending(2), expected[2]);
    EXPECT_EQ(pending(5 << 20), expected[5 << 20]);
    EXPECT_EQ(pending(999999), 0);
    using Counts = std::map<std::int64_t, std::int64_t>;
    auto taken = visits.TakeAll();
    Counts got;
    for (const VisitCount& c : taken) got[c.link] += c.people;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(taken.size(), expected.size());
    // Taken means gone; new visits count from nothing.
    EXPECT_EQ(pending(2), 0);
    EXPECT_TRUE(visits.TakeAll().empty());
    visits.Add(2, day, false);
    EXPECT_EQ(pending(2), 1);
    EXPECT_EQ(visits.TakeAll().size(), 1u);
    // After a large round the tables shrink again and still count right.
    for (int round = 0; round < 6; ++round) {
        visits.Add(7, day, false);
        visits.Add(7, day, false);
        taken = visits.TakeAll();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0], (VisitCount{7, day, 2, 0}));
    }
}

}  // namespace
}  // namespace zv::shortlink
