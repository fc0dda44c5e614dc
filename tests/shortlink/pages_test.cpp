// SPDX-License-Identifier: MIT
// The pages a person sees of a link: the preview with its chart of the last days, the page of a
// link that no longer leads anywhere, and the redirect's headers.
#include "shortlink/pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace zv::shortlink {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// 2024-01-01.
constexpr UtcDay kNewYear = 19723;

// Gives the value of the first header whose name matches exactly, case included, or nullopt.
std::optional<std::string> Header(const Reply& r, const std::string& name)
{
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// The reason is filled in so tests can check that it never reaches a page.
StoredLink Link(std::string target, LinkState state = LinkState::Active)
{
    StoredLink link;
    link.number = 42;
    link.domain = "go.example";
    link.target = std::move(target);
    link.state = state;
    link.reason = "phishing kit reported by a bank";
    return link;
}

// One parsed <rect>. SVG's y grows downward, so y + height is the bar's foot on the axis.
struct Bar {
    int x = 0;
    int y = 0;
    int height = 0;
};

// The rects of one group of the chart (class people or bots), by x.
std::map<int, Bar> BarsOf(const std::string& page, const std::string& kind)
{
    // The map is keyed by x, so a second rect at the same x replaces the first. The regex needs
    // the attributes in the order x, y, width, height, all in whole numbers. A rect written any
    // other way is not found.
    std::map<int, Bar> bars;
    std::string open = "<g class=\"" + kind + "\"";
    auto from = page.find(open);
    if (from == std::string::npos) return bars;
    auto to = page.find("</g>", from);
    std::string group = page.substr(from, to - from);
    static const std::regex rect(R"re(<rect x="(\d+)" y="(\d+)" width="\d+" height="(\d+)"/>)re");
    for (std::sregex_iterator it(group.begin(), group.end(), rect), end; it != end; ++it) {
        Bar bar{std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3])};
        bars[bar.x] = bar;
    }
    return bars;
}

// The <svg> element of a page.
std::string ChartOf(const std::string& page)
{
    auto from = page.find("<svg");
    auto to = page.find("</svg>");
    if (from == std::string::npos || to == std::string::npos) return {};
    // Adding 6 keeps the closing "</svg>". If either tag is missing, the result is empty.
    return page.substr(from, to + 6 - from);
}

// The preview is always 200 and no-store, and it shows the state's sentence and the code. The
// target appears, as a noreferrer nofollow link, only for unpurged links that are not blocked. A
// purged link says its address was removed. The reason never appears. For every state but Active,
// GonePage answers 410 with no Location header.
TEST(Pages, EachStateAnswersWithItsStatusAndShowsTheTargetOnlyWhereItMay)
{
    const std::string target = "http://x.example/landing?id=7";
    struct Case {
        LinkState state;
        bool purged;
        const char* sentence;
        bool previewShowsTarget;
    };
    const Case cases[] = {
        {LinkState::Active, false, "This link is active.", true},
        {LinkState::Disabled, false, "This link has been disabled by its operator.", true},
        {LinkState::Expired, false, "This link has expired.", true},
        {LinkState::Blocked, false, "This link has been blocked for abuse.", false},
        {LinkState::Disabled, true, "This link has been disabled by its operator.", false},
        {LinkState::Expired, true, "This link has expired.", false},
        {LinkState::Blocked, true, "This link has been blocked for abuse.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(LinkStateName(c.state)) + (c.purged ? " purged" : ""));
        StoredLink link = Link(c.purged ? "" : target, c.state);
        link.purged = c.purged;
        Preview preview;
        preview.code = "3fQx9";
        preview.link = &link;
        preview.state = c.state;
        preview.today = kNewYear;
        Reply shown = PreviewPage(preview);
        EXPECT_EQ(shown.status, 200u);
        EXPECT_STREQ(shown.contentType, "text/html; charset=utf-8");
        EXPECT_EQ(Header(shown, "Cache-Control"), "no-store");
        EXPECT_THAT(shown.body, HasSubstr(c.sentence));
        EXPECT_THAT(shown.body, HasSubstr("3fQx9"));
        // The host is searched in the whole body, so the target leaking in any form fails the
        // check, not only as a link.
        EXPECT_EQ(shown.body.find("x.example") != std::string::npos, c.previewShowsTarget);
        if (c.previewShowsTarget) {
            EXPECT_THAT(shown.body, HasSubstr("<a href=\"" + target + "\" rel=\"noreferrer nofollow\">" + target));
        }
        if (c.purged) {
            EXPECT_THAT(shown.body, HasSubstr("Its address has been removed."));
        }
        EXPECT_THAT(shown.body, Not(HasSubstr("phishing")));

        if (c.state == LinkState::Active) continue;
        Reply gone = GonePage("3fQx9", c.state);
        EXPECT_EQ(gone.status, 410u);
        EXPECT_STREQ(gone.contentType, "text/html; charset=utf-8");
        EXPECT_EQ(Header(gone, "Cache-Control"), "no-store");
        EXPECT_EQ(Header(gone, "Location"), std::nullopt);
        EXPECT_THAT(gone.body, HasSubstr(c.sentence));
        EXPECT_THAT(gone.body, HasSubstr("3fQx9"));
    }
}

// A 302 carries the target unchanged. "private" keeps shared caches from storing it, and max-age=0
// makes a browser's own copy stale at once.
TEST(Pages, ARedirectIsNeverKeptByASharedCache)
{
    Reply r = RedirectReply("http://x.example/a");
    EXPECT_EQ(r.status, 302u);
    EXPECT_EQ(Header(r, "Location"), "http://x.example/a");
    EXPECT_EQ(Header(r, "Cache-Control"), "private, max-age=0");
}

// The verb agrees in number, and "bots" is clamped to no more than the visits. Negative counts
// become 0. With 0 visits the sentence about bots is left out.
TEST(Pages, TotalsNameTheVisitsAndThoseOfBots)
{
    struct Case {
        std::int64_t visits;
        std::int64_t bots;
        const char* said;
    };
    const Case cases[] = {
        {0, 0, "<p>Followed 0 times.</p>"},
        {1, 0, "<p>Followed 1 time. None of them by bots.</p>"},
        {1, 1, "<p>Followed 1 time. Of these, 1 was by a bot.</p>"},
        {5, 2, "<p>Followed 5 times. Of these, 2 were by bots.</p>"},
        {9000000000, 8999999999, "<p>Followed 9000000000 times. Of these, 8999999999 were by bots.</p>"},
        // Counts that cannot be: no more bots than visits, nothing below 0.
        {3, 7, "<p>Followed 3 times. Of these, 3 were by bots.</p>"},
        {-4, -1, "<p>Followed 0 times.</p>"},
    };
    for (const Case& c : cases) {
        StoredLink link = Link("http://x.example/");
        link.visits = c.visits;
        link.bots = c.bots;
        Preview preview;
        preview.code = "a";
        preview.link = &link;
        EXPECT_THAT(PreviewPage(preview).body, HasSubstr(c.said)) << c.visits << " " << c.bots;
    }
}

// Each DayVisits is {day, people, bots}. The span is kPreviewDays days ending with today (index 29
// is today, so 30 days). Entries before or after it are ignored, and entries for the same day add
// up. The tallest day is day 5 with 20 + 20 = 40.
TEST(Pages, TheChartDrawsEachDayInProportionWithTheMaximumLabelled)
{
    StoredLink link = Link("http://x.example/");
    Preview preview;
    preview.code = "a";
    preview.link = &link;
    preview.today = kNewYear;
    // 2024-01-01 minus 29 days is 2023-12-03, the first date label checked below.
    const UtcDay first = kNewYear - (kPreviewDays - 1);
    preview.days = {
        {first - 1, 500, 500},  // before the span: not drawn
        {first, 10, 0},        {first + 5, 20, 20},  // the most: 40
        {first + 10, 0, 5},    {first + 20, 3, 0},     {first + 20, 2, 0},  // the same day again adds
        {kNewYear, 15, 5},     {kNewYear + 1, 900, 0},  // after today: not drawn
    };
    std::string page = PreviewPage(preview).body;
    auto people = BarsOf(page, "people");
    auto bots = BarsOf(page, "bots");
    // The first and the last day both have visits: their bars give the slots' places.
    ASSERT_FALSE(people.empty());
    // Days 0 and 29 both have people, so their bars give the x of the first and last slot.
    int x0 = people.begin()->first;
    int x29 = people.rbegin()->first;
    ASSERT_GT(x29, x0);
    ASSERT_EQ((x29 - x0) % (kPreviewDays - 1), 0);
    // The slot is the pixel distance between neighbouring days, and dayOf turns an x back into a
    // day index.
    int slot = (x29 - x0) / (kPreviewDays - 1);
    auto dayOf = [&](int x) { return (x - x0) / slot; };

    // Day index -> people, bots (the expected series in the span).
    std::map<int, std::pair<int, int>> expected = {
        {0, {10, 0}}, {5, {20, 20}}, {10, {0, 5}}, {20, {5, 0}}, {29, {15, 5}}};
    std::map<int, int> peopleHeight, botsHeight;
    auto heightOf = [](const std::map<int, int>& heights, int day) {
        auto it = heights.find(day);
        return it == heights.end() ? 0 : it->second;
    };
    int baseline = 0;
    for (const auto& [x, bar] : people) {
        ASSERT_EQ((x - x0) % slot, 0);
        peopleHeight[dayOf(x)] = bar.height;
        // The first people bar sets the baseline, and every other people bar must end on it.
        if (baseline == 0) baseline = bar.y + bar.height;
        EXPECT_EQ(bar.y + bar.height, baseline) << "every bar stands on the axis";
    }
    for (const auto& [x, bar] : bots) {
        ASSERT_EQ((x - x0) % slot, 0);
        int day = dayOf(x);
        botsHeight[day] = bar.height;
        // Bots are stacked on the people of their day.
        EXPECT_EQ(bar.y + bar.height, baseline - heightOf(peopleHeight, day)) << "day " << day;
    }
    std::map<int, int> drawn;
    for (auto& [day, h] : peopleHeight) drawn[day] += h;
    for (auto& [day, h] : botsHeight) drawn[day] += h;
    std::map<int, int> visited;
    for (auto& [day, counts] : expected) visited[day] = counts.first + counts.second;
    // Only the days with visits have a bar, and its height is its share of the tallest.
    ASSERT_EQ(drawn.size(), visited.size());
    // Day 5 holds the maximum, 40, and must be drawn taller than 100 px.
    const int tallest = drawn[5];
    EXPECT_GT(tallest, 100);
    for (const auto& [day, total] : visited) {
        ASSERT_TRUE(drawn.count(day)) << "day " << day;
        // Each day's stack must be within 1 px of tallest * total / 40. Day 29, with 15 + 5 = 20,
        // is half as tall as day 5, and its people part is 15/40 of the tallest.
        EXPECT_NEAR(drawn[day], tallest * total / 40.0, 1.0) << "day " << day;
        EXPECT_NEAR(heightOf(peopleHeight, day), tallest * expected[day].first / 40.0, 1.0) << "day " << day;
    }
    EXPECT_EQ(peopleHeight.count(10), 0u) << "a day of bots only has no bar of people";
    // The scale's top is labelled with the maximum, its foot with 0, the span with its dates.
    std::string chart = ChartOf(page);
    // The top label is the maximum, 40, and the foot is 0. The out-of-span counts 500 and 900 must
    // not appear.
    EXPECT_THAT(chart, HasSubstr(">40</text>"));
    EXPECT_THAT(chart, HasSubstr(">0</text>"));
    EXPECT_THAT(chart, HasSubstr(">2023-12-03</text>"));
    EXPECT_THAT(chart, HasSubstr(">2024-01-01</text>"));
    EXPECT_THAT(chart, Not(HasSubstr(">500<")));
    EXPECT_THAT(chart, Not(HasSubstr(">900<")));
    // The same numbers in words and a table, for whoever does not see the chart.
    EXPECT_THAT(page,
                HasSubstr("From 2023-12-03 to 2024-01-01: 50 visits by people and 30 by bots; "
                          "the most in one day: 40, on 2023-12-08."));
    EXPECT_THAT(page, HasSubstr("<tr><td>2023-12-08</td><td>20</td><td>20</td></tr>"));
    EXPECT_THAT(page, HasSubstr("<tr><td>2023-12-23</td><td>5</td><td>0</td></tr>"));
    EXPECT_THAT(page, Not(HasSubstr("<td>2023-12-04</td>")));
}

TEST(Pages, ASmallDayNextToALargeOneStillHasABar)
{
    StoredLink link = Link("http://x.example/");
    Preview preview;
    preview.link = &link;
    preview.today = kNewYear;
    // The maximum is 1,000,000, so a single visit would scale to about 0.00016 px. Any count above
    // 0 is raised to a 1 px bar.
    preview.days = {{kNewYear - 29, 1, 0}, {kNewYear - 1, 0, 1}, {kNewYear, 1000000, 0}};
    std::string page = PreviewPage(preview).body;
    auto people = BarsOf(page, "people");
    auto bots = BarsOf(page, "bots");
    ASSERT_EQ(people.size(), 2u);
    ASSERT_EQ(bots.size(), 1u);
    EXPECT_EQ(people.begin()->second.height, 1);
    EXPECT_EQ(bots.begin()->second.height, 1);
    // 160 px is the height of the maximum.
    EXPECT_EQ(people.rbegin()->second.height, 160);
    // Both kinds of one day stay visible, however far apart their counts.
    preview.days = {{kNewYear, 1000000, 1}};
    page = PreviewPage(preview).body;
    ASSERT_EQ(BarsOf(page, "bots").size(), 1u);
    // With one bot beside a million people on the same day, the bot still gets a bar and the
    // people bar stays at least 100 px.
    EXPECT_GE(BarsOf(page, "people").begin()->second.height, 100);
}

TEST(Pages, AnEmptySeriesDrawsTheAxisButNoBars)
{
    StoredLink link = Link("http://x.example/");
    Preview preview;
    preview.link = &link;
    preview.today = kNewYear;
    // One series is empty. The other has only a zero day in the span and a day after today. Both
    // draw no bars.
    for (const std::vector<DayVisits>& days :
         {std::vector<DayVisits>{}, std::vector<DayVisits>{{kNewYear - 5, 0, 0}, {kNewYear + 3, 4, 4}}}) {
        preview.days = days;
        std::string page = PreviewPage(preview).body;
        std::string chart = ChartOf(page);
        ASSERT_FALSE(chart.empty());
        EXPECT_TRUE(BarsOf(page, "people").empty());
        EXPECT_TRUE(BarsOf(page, "bots").empty());
        // The axes are there, with 0 at the foot and the dates; no maximum, no table.
        EXPECT_THAT(chart, HasSubstr("<g fill=\"#333\""));
        EXPECT_THAT(chart, HasSubstr(">0</text>"));
        EXPECT_THAT(chart, HasSubstr(">2024-01-01</text>"));
        EXPECT_THAT(page, HasSubstr("From 2023-12-03 to 2024-01-01: no visits."));
        EXPECT_THAT(page, Not(HasSubstr("<table")));
    }
}

// The chart is named for screen readers through role, aria-label, title and desc. Bots are hatched
// and people are not, so the kinds differ without colour, and the legend names both.
TEST(Pages, TheChartNamesItselfAndItsKindsWithoutColour)
{
    StoredLink link = Link("http://x.example/");
    Preview preview;
    preview.link = &link;
    preview.today = kNewYear;
    preview.days = {{kNewYear, 3, 1}};
    std::string page = PreviewPage(preview).body;
    std::string chart = ChartOf(page);
    EXPECT_THAT(chart, HasSubstr("role=\"img\""));
    EXPECT_THAT(chart, HasSubstr("aria-label=\"Visits per day from 2023-12-03 to 2024-01-01"));
    EXPECT_THAT(chart, HasSubstr("<title>Visits per day from 2023-12-03 to 2024-01-01</title>"));
    EXPECT_THAT(chart, HasSubstr("<desc id=\"visits-desc\">From 2023-12-03 to 2024-01-01: 3 visits by people"));
    // The two kinds differ by pattern, and the legend names them.
    EXPECT_THAT(chart, HasSubstr("<pattern id=\"hatch\""));
    EXPECT_THAT(chart, HasSubstr("<g class=\"bots\" fill=\"url(#hatch)\""));
    EXPECT_THAT(chart, HasSubstr(">people</text>"));
    EXPECT_THAT(chart, HasSubstr(">bots</text>"));
    // Nothing runs and nothing is fetched: the one address in the page is the link's target.
    for (const char* never : {"<script", "javascript:", " src=", "<link", "<img", "<iframe", "url(http", "@import",
                              "onload", "<foreignObject"}) {
        EXPECT_THAT(page, Not(HasSubstr(never))) << never;
    }
    EXPECT_THAT(chart, Not(HasSubstr("href")));
}

// The target is 300 characters long and the totals are INT64_MAX. Every day is given 50 times with
// huge counts. The page must stay under 8 KiB, with exactly one bar per kind per day, and the
// opening svg tag must be unchanged at 640 by 220.
TEST(Pages, TheChartKeepsItsSizeAndThePageStaysSmall)
{
    StoredLink link = Link("http://x.example/" + std::string(300, 'p'));
    link.visits = INT64_MAX;
    link.bots = INT64_MAX;
    Preview preview;
    preview.code = "zzzzzzzzzzz";
    preview.link = &link;
    preview.today = kNewYear;
    std::string small;
    {
        preview.days = {{kNewYear, 1, 0}};
        small = ChartOf(PreviewPage(preview).body);
    }
    // Every day, with the largest counts, and each day given many times over.
    preview.days.clear();
    for (int repeat = 0; repeat < 50; ++repeat) {
        for (UtcDay d = kNewYear - 29; d <= kNewYear; ++d) {
            preview.days.push_back({d, INT64_MAX / 3 + d, INT64_MAX / 5});
        }
    }
    Reply full = PreviewPage(preview);
    EXPECT_LT(full.body.size(), 8 * 1024u);
    std::string chart = ChartOf(full.body);
    EXPECT_EQ(BarsOf(full.body, "people").size(), static_cast<std::size_t>(kPreviewDays));
    EXPECT_EQ(BarsOf(full.body, "bots").size(), static_cast<std::size_t>(kPreviewDays));
    // The opening <svg ...> tag, which carries the width and height.
    auto size = [](const std::string& svg) { return svg.substr(0, svg.find('>')); };
    EXPECT_EQ(size(chart), size(small));
    EXPECT_THAT(size(chart), HasSubstr("width=\"640\" height=\"220\""));
    // Counts that overflow when added stay at the largest count.
    EXPECT_THAT(chart, HasSubstr(">9223372036854775807</text>"));
}

// today counts days from 1970-01-01 (day 0), and dates follow the Gregorian calendar. 2024 and
// 2000 have February 29. 1900 does not, so 29 days before 1900-03-01 is 1900-01-31.
TEST(Pages, DatesAreRightAcrossMonthsYearsAndLeapDays)
{
    struct Case {
        UtcDay today;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {0, "1969-12-03", "1970-01-01"},     {19782, "2024-01-31", "2024-02-29"},
        {11016, "2000-01-31", "2000-02-29"}, {-25508, "1900-01-31", "1900-03-01"},  // 1900 has no leap day
        {30681, "2053-12-03", "2054-01-01"},
    };
    for (const Case& c : cases) {
        StoredLink link = Link("http://x.example/");
        Preview preview;
        preview.link = &link;
        preview.today = c.today;
        std::string chart = ChartOf(PreviewPage(preview).body);
        EXPECT_THAT(chart, HasSubstr(std::string(">") + c.first + "</text>")) << c.today;
        EXPECT_THAT(chart, HasSubstr(std::string(">") + c.last + "</text>")) << c.today;
    }
    // Any day at all gives a page, with the days of its span drawn.
    const std::pair<UtcDay, std::size_t> ends[] = {{INT_MIN, 1}, {INT_MIN + 3, 2}, {INT_MAX, 1}};
    for (const auto& [today, peopleBars] : ends) {
        StoredLink link = Link("http://x.example/");
        Preview preview;
        preview.link = &link;
        preview.today = today;
        preview.days = {{today, 1, 1}, {INT_MIN, 2, 0}, {INT_MAX, 0, 2}};
        Reply r = PreviewPage(preview);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(BarsOf(r.body, "people").size(), peopleBars) << today;
    }
}

// The code is HTML-escaped both in text and in GonePage. The target is escaped inside href, so its
// quote cannot close the attribute and its tags stay text.
TEST(Pages, HostileCodesAndTargetsAreEscaped)
{
    const std::string code = "<script>alert('c')</script>\"&";
    StoredLink link = Link("http://x.example/\"><script>alert(1)</script><img src=x onerror=alert(2)>");
    Preview preview;
    preview.code = code;
    preview.link = &link;
    preview.today = kNewYear;
    Reply shown = PreviewPage(preview);
    EXPECT_THAT(shown.body, Not(HasSubstr("<script")));
    EXPECT_THAT(shown.body, Not(HasSubstr("<img")));
    EXPECT_THAT(shown.body, HasSubstr("&lt;script&gt;alert(&#39;c&#39;)&lt;/script&gt;&quot;&amp;"));
    EXPECT_THAT(shown.body, HasSubstr("href=\"http://x.example/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
    for (LinkState state : {LinkState::Disabled, LinkState::Blocked, LinkState::Expired}) {
        Reply gone = GonePage(code, state);
        EXPECT_THAT(gone.body, Not(HasSubstr("<script")));
        EXPECT_THAT(gone.body, HasSubstr("&lt;script&gt;alert(&#39;c&#39;)&lt;/script&gt;&quot;&amp;"));
    }
}

// link is left unset, yet the page is still 200: it says the address was removed and counts 0
// visits.
TEST(Pages, APreviewWithoutItsLinkShowsNoAddress)
{
    Preview preview;
    preview.code = "a";
    preview.today = kNewYear;
    Reply r = PreviewPage(preview);
    EXPECT_EQ(r.status, 200u);
    EXPECT_THAT(r.body, HasSubstr("Its address has been removed."));
    EXPECT_THAT(r.body, HasSubstr("Followed 0 times."));
}

}  // namespace
}  // namespace zv::shortlink
