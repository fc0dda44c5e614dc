// The service, the visit counter, the target cache and the codes, over a store in memory.

#include "shortlink/service.h"
#include "fake_store.h"
#include "shortlink/codes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace zv::shortlink {
namespace {

using testing::FakeStore;
using namespace std::chrono_literals;

constexpr const char* kDomain = "s.example";

// Handles one request and waits for its answer (given at once, or later from another thread).
Reply Ask(Service& service, std::string_view method, std::string_view target, std::string_view host = kDomain)
{
    std::promise<Reply> promise;
    auto future = promise.get_future();
    service.Handle(Request{method, target, host}, [&promise](Reply r) { promise.set_value(std::move(r)); });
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

TEST(Service, HealthNamesTheServiceAndWhatFails)
{
    FakeStore store;
    Service service(store, kDomain, {});
    Reply ok = Ask(service, "GET", "/healthz");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_THAT(ok.body, ::testing::StartsWith("zorvane-shortlink: ok"));
    store.failWrites = true;
    Reply failing = Ask(service, "GET", "/healthz");
    EXPECT_EQ(failing.status, 503u);
    EXPECT_THAT(failing.body, ::testing::HasSubstr("cannot write: fake"));
    EXPECT_THAT(failing.body, ::testing::HasSubstr("zorvane-shortlink"));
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

TEST(CodeBook, CodesAreShortDistinctAndLeadBackToTheirNumbers)
{
    CodeBook book(CodeKey{std::string(kCodeSecretBytes, 'a'), 0});
    std::set<std::string> seen;
    for (std::int64_t n = 1; n <= 20000; ++n) {
        std::string code = book.Code(n);
        ASSERT_EQ(code.size(), kCodeLength);
        ASSERT_EQ(book.Number(code), n) << code;
        seen.insert(code);
    }
    EXPECT_EQ(seen.size(), 20000u);
    // Neighbouring numbers do not give neighbouring codes: no shared first half.
    std::set<std::string> prefixes;
    for (std::int64_t n = 1; n <= 100; ++n) prefixes.insert(book.Code(n).substr(0, 4));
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
    for (const Case& c : cases) EXPECT_EQ(book.Number(c.code), c.number) << c.code;
    EXPECT_EQ(book.Code(100), "1c");
    EXPECT_EQ(book.Code(101).size(), kCodeLength);
    EXPECT_EQ(book.Number(book.Code(101)), 101);
    // An eight-character code that stands for an old number is not a code.
    std::uint64_t value = book.Permute(50);
    std::string code(kCodeLength, '0');
    static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (std::size_t i = kCodeLength; i-- > 0; value /= 62) code[i] = kAlphabet[value % 62];
    EXPECT_EQ(book.Number(code), std::nullopt);
}

TEST(CodeBook, PermutationIsInvertedExactly)
{
    CodeBook book(CodeKey{std::string(kCodeSecretBytes, 'z'), 0});
    const std::uint64_t space = 218340105584896ULL;
    for (std::uint64_t v : std::vector<std::uint64_t>{0, 1, 61, 1ULL << 30, space - 1, space / 2, 123456789012345ULL}) {
        std::uint64_t p = book.Permute(v);
        EXPECT_LT(p, space);
        EXPECT_EQ(book.Unpermute(p), v);
    }
}

TEST(TargetCache, KeepsAtMostItsCapacity)
{
    TargetCache cache(64);
    for (int i = 1; i <= 1000; ++i) cache.Put(i, StoredLink{"d", "t" + std::to_string(i), 0});
    int kept = 0;
    StoredLink link;
    for (int i = 1; i <= 1000; ++i) {
        if (cache.Find(i, link)) {
            ++kept;
            EXPECT_EQ(link.target, "t" + std::to_string(i));
            EXPECT_EQ(link.domain, "d");
        }
    }
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept, 64);
}

}  // namespace
}  // namespace zv::shortlink
