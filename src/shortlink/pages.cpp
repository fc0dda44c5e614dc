// SPDX-License-Identifier: MIT
#include "shortlink/pages.h"

#include "shortlink/link_text.h"
#include "shortlink/protocol.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zv::shortlink {

namespace {

Reply HtmlPage(unsigned status, std::string_view title, std::string_view content)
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

// What a page says of a link in each state.
std::string_view StateSentence(LinkState state)
{
    switch (state) {
    case LinkState::Active: return "This link is active.";
    case LinkState::Disabled: return "This link has been disabled by its operator.";
    case LinkState::Blocked: return "This link has been blocked for abuse.";
    case LinkState::Expired: return "This link has expired.";
    }
    return "This link is not available.";
}

std::int64_t AddCounts(std::int64_t a, std::int64_t b)
{
    a = std::max<std::int64_t>(a, 0);
    b = std::max<std::int64_t>(b, 0);
    return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

// A day as YYYY-MM-DD (the proleptic Gregorian calendar, for any day a count can name).
std::string DateText(std::int64_t day)
{
    // Days since 1970-01-01 to year, month and day, over eras of 400 years (146097 days).
    std::int64_t z = day + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t dayOfEra = z - era * 146097;
    std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    std::int64_t d = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    std::int64_t m = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    std::int64_t y = yearOfEra + era * 400 + (m <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                  static_cast<long long>(d));
    return text;
}

using ChartDays = std::array<DayVisits, kPreviewDays>;

// The counts of the kPreviewDays days up to preview.today, oldest first: days not given are 0,
// days outside the span are left out, a day given twice counts twice.
ChartDays LastDays(const Preview& preview)
{
    ChartDays days{};
    std::int64_t first = static_cast<std::int64_t>(preview.today) - (kPreviewDays - 1);
    for (int i = 0; i < kPreviewDays; ++i) days[i].day = static_cast<UtcDay>(first + i);
    for (const DayVisits& given : preview.days) {
        std::int64_t index = given.day - first;
        if (index < 0 || index >= kPreviewDays) continue;
        DayVisits& day = days[static_cast<std::size_t>(index)];
        day.people = AddCounts(day.people, given.people);
        day.bots = AddCounts(day.bots, given.bots);
    }
    return days;
}

// The chart's layout, in pixels: a fixed size whatever the counts. One slot a day along the
// axis, the bar in its middle; the tallest bar is kPlotHeight high.
constexpr int kChartWidth = 640;
constexpr int kChartHeight = 220;
constexpr int kAxisLeft = 48;
constexpr int kPlotTop = 30;
constexpr int kPlotHeight = 160;
constexpr int kBaseline = kPlotTop + kPlotHeight;
constexpr int kSlot = 19;
constexpr int kBarWidth = 13;
constexpr int kAxisWidth = kSlot * kPreviewDays;

// The height of count on a scale where top is kPlotHeight: at least 1 for a count above 0.
int BarHeight(std::int64_t count, std::int64_t top)
{
    if (count <= 0 || top <= 0) return 0;
    auto height = static_cast<int>(std::llround(static_cast<double>(count) * kPlotHeight / static_cast<double>(top)));
    return std::clamp(height, 1, kPlotHeight);
}

// The last days as a bar chart in SVG, people at the foot of each bar in a dark fill and bots
// above them hatched, so that it reads without colour; then the same numbers in words and in a
// table for those who do not see it.
std::string VisitChart(const ChartDays& days, std::int64_t firstDay)
{
    std::int64_t people = 0;
    std::int64_t bots = 0;
    std::int64_t top = 0;
    std::size_t topIndex = 0;
    int daysVisited = 0;
    for (std::size_t i = 0; i < days.size(); ++i) {
        people = AddCounts(people, days[i].people);
        bots = AddCounts(bots, days[i].bots);
        std::int64_t total = AddCounts(days[i].people, days[i].bots);
        if (total > top) {
            top = total;
            topIndex = i;
        }
        daysVisited += total > 0;
    }
    std::string from = DateText(firstDay);
    std::string to = DateText(firstDay + kPreviewDays - 1);
    std::string summary = "From " + from + " to " + to + ": ";
    if (top == 0) {
        summary += "no visits.";
    } else {
        summary += std::to_string(people) + (people == 1 ? " visit" : " visits") + " by people and " +
            std::to_string(bots) + " by bots; the most in one day: " + std::to_string(top) + ", on " +
            DateText(firstDay + static_cast<std::int64_t>(topIndex)) + ".";
    }

    std::string out;
    out.reserve(2048 + static_cast<std::size_t>(daysVisited) * 160);
    auto rect = [](std::string& to, int x, int y, int width, int height) {
        to += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" + std::to_string(width) +
            "\" height=\"" + std::to_string(height) + "\"/>";
    };
    auto text = [&out](int x, int y, const char* anchor, std::string_view words) {
        out += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" text-anchor=\"" + anchor + "\">";
        out += words;
        out += "</text>";
    };

    out += "<h2>The last " + std::to_string(kPreviewDays) + " days</h2>\n<figure>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kChartWidth) + "\" height=\"" +
        std::to_string(kChartHeight) + "\" viewBox=\"0 0 " + std::to_string(kChartWidth) + " " +
        std::to_string(kChartHeight) + "\" role=\"img\" aria-label=\"Visits per day from " + from + " to " + to +
        ", by people and by bots\" aria-describedby=\"visits-desc\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out += "<title>Visits per day from " + from + " to " + to + "</title>\n";
    out += "<desc id=\"visits-desc\">" + summary + "</desc>\n";
    out +=
        "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
        "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#e4e4e4\"/>"
        "<rect width=\"3\" height=\"6\" fill=\"#8a8a8a\"/></pattern></defs>\n";
    // The legend: a swatch of each kind with its name.
    out += "<g shape-rendering=\"crispEdges\"><rect x=\"48\" y=\"6\" width=\"12\" height=\"12\" fill=\"#1d3557\"/>";
    out += "<rect x=\"118\" y=\"6\" width=\"12\" height=\"12\" fill=\"url(#hatch)\"/></g>";
    text(64, 16, "start", "people");
    text(134, 16, "start", "bots");
    out += "\n";
    // The axes, the maximum at the top of the scale, 0 at its foot, the first and last day below.
    out += "<g fill=\"#333\" shape-rendering=\"crispEdges\">";
    rect(out, kAxisLeft - 1, kPlotTop, 1, kPlotHeight + 1);
    rect(out, kAxisLeft, kBaseline, kAxisWidth, 1);
    out += "</g>";
    if (top > 0) text(kAxisLeft - 6, kPlotTop + 4, "end", std::to_string(top));
    text(kAxisLeft - 6, kBaseline + 4, "end", "0");
    text(kAxisLeft + (kSlot - kBarWidth) / 2, kBaseline + 18, "start", from);
    text(kAxisLeft + kAxisWidth - (kSlot - kBarWidth) / 2, kBaseline + 18, "end", to);
    out += "\n";
    // The bars: people from the axis up, bots on top of them; a day without visits has none.
    std::string botBars;
    out += "<g class=\"people\" fill=\"#1d3557\" shape-rendering=\"crispEdges\">";
    for (std::size_t i = 0; i < days.size(); ++i) {
        std::int64_t total = AddCounts(days[i].people, days[i].bots);
        if (total == 0) continue;
        int whole = BarHeight(total, top);
        int ofPeople = std::min(BarHeight(days[i].people, top), whole);
        // Both kinds stay visible when both are there.
        if (days[i].bots > 0 && ofPeople == whole) {
            if (whole < kPlotHeight) {
                ++whole;
            } else {
                --ofPeople;
            }
        }
        int x = kAxisLeft + static_cast<int>(i) * kSlot + (kSlot - kBarWidth) / 2;
        if (ofPeople > 0) rect(out, x, kBaseline - ofPeople, kBarWidth, ofPeople);
        if (whole > ofPeople) rect(botBars, x, kBaseline - whole, kBarWidth, whole - ofPeople);
    }
    out += "</g>\n<g class=\"bots\" fill=\"url(#hatch)\" shape-rendering=\"crispEdges\">";
    out += botBars;
    out += "</g>\n</svg>\n<figcaption>" + summary + "</figcaption>\n</figure>\n";
    if (daysVisited > 0) {
        out +=
            "<table>\n<caption>Days with visits</caption>\n<tr><th scope=\"col\">Day</th><th scope=\"col\">People</th>"
            "<th scope=\"col\">Bots</th></tr>\n";
        for (std::size_t i = 0; i < days.size(); ++i) {
            if (AddCounts(days[i].people, days[i].bots) == 0) continue;
            out += "<tr><td>" + DateText(firstDay + static_cast<std::int64_t>(i)) + "</td><td>" +
                std::to_string(days[i].people) + "</td><td>" + std::to_string(days[i].bots) + "</td></tr>\n";
        }
        out += "</table>\n";
    }
    return out;
}

}  // namespace

Reply TextReply(unsigned status, std::string body)
{
    Reply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
}

Reply MethodNotAllowed(std::string_view allow)
{
    Reply r = TextReply(405, "method not allowed\n");
    r.headers.emplace_back("Allow", std::string(allow));
    return r;
}

Reply NotFoundPage()
{
    return HtmlPage(404, "Not found", "<h1>Not found</h1>\n<p>There is no short link at this address.</p>\n");
}

Reply LinkPage(std::string_view domain, std::string_view code)
{
    std::string link = "http://" + std::string(domain) + "/" + std::string(code);
    Reply r;
    r.status = 200;
    r.contentType = "application/javascript; charset=utf-8";
    r.body = std::string(kAnswerLeft) + JsonEscape(link) + std::string(kAnswerRight);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

Reply GonePage(std::string_view code, LinkState state)
{
    std::string safeCode = HtmlEscape(code);
    Reply r = HtmlPage(410, "Short link " + safeCode,
                       "<h1>Short link " + safeCode + "</h1>\n<p>" + std::string(StateSentence(state)) + "</p>\n");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

Reply TargetRefused(std::string_view why) { return TextReply(403, "forbidden: " + std::string(why) + "\n"); }

Reply TooManyCreations(int retryAfterSeconds)
{
    Reply r = TextReply(429, "too many links made from this address; try again later\n");
    r.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
    return r;
}

Reply PreviewPage(const Preview& preview)
{
    static const StoredLink kNoLink;
    const StoredLink& link = preview.link ? *preview.link : kNoLink;
    std::string safeCode = HtmlEscape(preview.code);
    std::string content;
    content.reserve(4096 + 2 * link.target.size());
    content += "<h1>Short link " + safeCode + "</h1>\n<p>" + std::string(StateSentence(preview.state)) + "</p>\n";
    if (link.purged || link.target.empty()) {
        content += "<p>Its address has been removed.</p>\n";
    } else if (preview.state == LinkState::Blocked) {
        content += "<p>Its address is not shown.</p>\n";
    } else {
        // The address as it will be followed: invisible and direction-changing characters, and any
        // target that is not UTF-8, shown percent-encoded as the Location header writes them.
        content += preview.state == LinkState::Active ? "<p>Goes to <a href=\"" : "<p>It went to <a href=\"";
        content += HtmlEscape(LocationFor(link.target));
        content += "\" rel=\"noreferrer nofollow\">";
        content += HtmlEscape(DisplayTarget(link.target));
        content += "</a></p>\n";
    }
    std::int64_t visits = std::max<std::int64_t>(link.visits, 0);
    std::int64_t bots = std::clamp<std::int64_t>(link.bots, 0, visits);
    content += "<p>Followed " + std::to_string(visits) + (visits == 1 ? " time." : " times.");
    if (visits > 0) {
        if (bots == 0) {
            content += " None of them by bots.";
        } else if (bots == 1) {
            content += " Of these, 1 was by a bot.";
        } else {
            content += " Of these, " + std::to_string(bots) + " were by bots.";
        }
    }
    content += "</p>\n";
    content += VisitChart(LastDays(preview), static_cast<std::int64_t>(preview.today) - (kPreviewDays - 1));
    Reply r = HtmlPage(200, "Short link " + safeCode, content);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

Reply RedirectReply(std::string location)
{
    Reply r;
    r.status = 302;
    r.contentType = "text/plain; charset=utf-8";
    r.headers.emplace_back("Location", std::move(location));
    // Never kept by a shared cache, and asked again each time: a link disabled or blocked stops
    // leading anywhere at once.
    r.headers.emplace_back("Cache-Control", "private, max-age=0");
    return r;
}

Reply StoreUnreadable() { return TextReply(503, "the link store cannot be read; try again later\n"); }

Reply StoreFailure() { return TextReply(503, "the link could not be stored; try again later\n"); }

Reply CodeFailure() { return TextReply(503, "codes cannot be computed now; try again later\n"); }

}  // namespace zv::shortlink
