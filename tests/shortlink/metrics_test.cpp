// SPDX-License-Identifier: MIT
#include "shortlink/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zv::shortlink {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Render gets an empty StoreStats, so only the counters set by the test change the text. The
// output is Prometheus text exposition: a "# TYPE" line and name{labels} value lines.
std::string Rendered(const Metrics& metrics) { return metrics.Render(StoreStats{}); }

// The second argument picks the "where" label: false counts as creation and true as redirect. Each
// refusing verdict renders both of its series even when they were never counted (value 0). Allowed
// is no refusal and gets no series at all.
TEST(Metrics, PolicyRefusalsByVerdictAndWhere)
{
    Metrics metrics;
    metrics.CountPolicyRefusal(PolicyVerdict::Blocked, false);
    metrics.CountPolicyRefusal(PolicyVerdict::Blocked, false);
    metrics.CountPolicyRefusal(PolicyVerdict::Blocked, true);
    metrics.CountPolicyRefusal(PolicyVerdict::NotAllowed, true);
    metrics.CountPolicyRefusal(PolicyVerdict::OwnDomain, false);
    metrics.CountPolicyRefusal(PolicyVerdict::Allowed, false);  // no refusal
    std::string text = Rendered(metrics);
    for (const char* line : {
             "zorvane_shortlink_policy_refusals_total{verdict=\"blocked\",where=\"creation\"} 2\n",
             "zorvane_shortlink_policy_refusals_total{verdict=\"blocked\",where=\"redirect\"} 1\n",
             "zorvane_shortlink_policy_refusals_total{verdict=\"not-allowed\",where=\"creation\"} 0\n",
             "zorvane_shortlink_policy_refusals_total{verdict=\"not-allowed\",where=\"redirect\"} 1\n",
             "zorvane_shortlink_policy_refusals_total{verdict=\"own-domain\",where=\"creation\"} 1\n",
             "zorvane_shortlink_policy_refusals_total{verdict=\"own-domain\",where=\"redirect\"} 0\n",
             "# TYPE zorvane_shortlink_policy_refusals_total counter\n",
         }) {
        EXPECT_THAT(text, HasSubstr(line));
    }
    EXPECT_THAT(text, Not(HasSubstr("verdict=\"allowed\"")));
}

// There are 12 threads of 1000 visits each. The four threads with t % 3 == 0 (0, 3, 6, 9) pass
// true and count as bots, giving 4000 bots and 8000 persons. The exact totals hold only if no
// increment is lost to concurrent calls.
TEST(Metrics, VisitsByKindAddUpOverThreads)
{
    Metrics metrics;
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&metrics, t] {
            for (int i = 0; i < 1000; ++i) metrics.CountVisit(t % 3 == 0);
        });
    }
    for (std::thread& t : threads) t.join();
    std::string text = Rendered(metrics);
    EXPECT_THAT(text, HasSubstr("zorvane_shortlink_visits_total{kind=\"person\"} 8000\n"));
    EXPECT_THAT(text, HasSubstr("zorvane_shortlink_visits_total{kind=\"bot\"} 4000\n"));
}

// Only states that are not Active have a gone series. Disabled renders 0 without ever being
// counted, and Active is dropped with no line. The creation-limited counter has no labels.
TEST(Metrics, GoneAnswersByStateAndLimitedCreations)
{
    Metrics metrics;
    metrics.CountGone(LinkState::Expired);
    metrics.CountGone(LinkState::Expired);
    metrics.CountGone(LinkState::Blocked);
    metrics.CountGone(LinkState::Active);  // never gone: not counted
    for (int i = 0; i < 3; ++i) metrics.CountCreationLimited();
    std::string text = Rendered(metrics);
    EXPECT_THAT(text, HasSubstr("zorvane_shortlink_gone_total{state=\"expired\"} 2\n"));
    EXPECT_THAT(text, HasSubstr("zorvane_shortlink_gone_total{state=\"blocked\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("zorvane_shortlink_gone_total{state=\"disabled\"} 0\n"));
    EXPECT_THAT(text, Not(HasSubstr("state=\"active\"")));
    EXPECT_THAT(text, HasSubstr("zorvane_shortlink_creations_limited_total 3\n"));
}

// Status codes 403 and 410 have labels of their own under each kind. A code without its own slot,
// such as 418, is counted under status "other".
TEST(Metrics, RefusalAndGoneStatusesHaveSlotsOfTheirOwn)
{
    Metrics metrics;
    metrics.CountRequest(RequestKind::Shorten, 403, 0.001);
    metrics.CountRequest(RequestKind::Redirect, 410, 0.001);
    metrics.CountRequest(RequestKind::Redirect, 410, 0.001);
    metrics.CountRequest(RequestKind::Redirect, 403, 0.001);
    metrics.CountRequest(RequestKind::Other, 418, 0.001);
    std::string text = Rendered(metrics);
    EXPECT_THAT(text, HasSubstr("zorvane_shortlink_requests_total{kind=\"shorten\",status=\"403\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("zorvane_shortlink_requests_total{kind=\"redirect\",status=\"410\"} 2\n"));
    EXPECT_THAT(text, HasSubstr("zorvane_shortlink_requests_total{kind=\"redirect\",status=\"403\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("zorvane_shortlink_requests_total{kind=\"other\",status=\"other\"} 1\n"));
    // Neither a refused redirect nor a gone link is a link followed.
    EXPECT_THAT(text, HasSubstr("zorvane_shortlink_redirects_total 0\n"));
}

}  // namespace
}  // namespace zv::shortlink
