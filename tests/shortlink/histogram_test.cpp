// SPDX-License-Identifier: MIT
#include "shortlink/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zv::shortlink {
namespace {

// Three bounds give four cumulative buckets once +Inf is added.
constexpr double kBounds[] = {0.001, 0.01, 0.1};

// Where single durations are counted, as the cumulative counts of le 0.001, 0.01, 0.1, +Inf.
TEST(Histogram, EachDurationCountsAtTheFirstBoundItDoesNotExceed)
{
    struct Case {
        double seconds;
        std::string buckets;
    };
    // A bound holds what equals it (0.001).
    const Case cases[] = {
        {0.0005, "1 1 1 1"},       {0.001, "1 1 1 1"},
        {0.0010001, "0 1 1 1"},    {0.1, "0 0 1 1"},
        {0.5, "0 0 0 1"},          {-1, "1 1 1 1"},
        {std::nan(""), "1 1 1 1"}, {std::numeric_limits<double>::infinity(), "0 0 0 1"},
    };
    for (const Case& c : cases) {
        Histogram h(kBounds);
        h.Add(c.seconds);
        std::string text = h.Render("t");
        std::string got;
        for (const char* le : {"0.001", "0.01", "0.1", "+Inf"}) {
            std::string key = std::string("t_bucket{le=\"") + le + "\"} ";
            auto at = text.find(key);
            ASSERT_NE(at, std::string::npos) << text;
            got += (got.empty() ? "" : " ") + text.substr(at + key.size(), text.find('\n', at) - at - key.size());
        }
        EXPECT_EQ(got, c.buckets) << "seconds " << c.seconds;
        EXPECT_EQ(h.Count(), 1u);
        // The sum must stay finite and non-negative even for the -1, NaN and infinity cases.
        EXPECT_TRUE(std::isfinite(h.Sum()) && h.Sum() >= 0) << "seconds " << c.seconds;
    }
}

TEST(Histogram, RendersCumulativeBucketsSumAndCount)
{
    Histogram h(kBounds);
    for (double s : {0.0005, 0.002, 0.003, 0.05, 2.0}) h.Add(s);
    // Counts are cumulative. 0.0005 is at most 0.001 (1). 0.002 and 0.003 add under 0.01 (3). 0.05
    // adds under 0.1 (4). 2.0 only reaches +Inf (5). The sum is 0.0005 + 0.002 + 0.003 + 0.05 +
    // 2.0 = 2.0555.
    EXPECT_EQ(h.Render("zv_x_seconds"),
              "zv_x_seconds_bucket{le=\"0.001\"} 1\n"
              "zv_x_seconds_bucket{le=\"0.01\"} 3\n"
              "zv_x_seconds_bucket{le=\"0.1\"} 4\n"
              "zv_x_seconds_bucket{le=\"+Inf\"} 5\n"
              "zv_x_seconds_sum 2.0555\n"
              "zv_x_seconds_count 5\n");
}

TEST(Histogram, MergeAddsAndACopyIsASnapshot)
{
    Histogram a(kBounds);
    Histogram b(kBounds);
    a.Add(0.0005);
    b.Add(0.05);
    b.Add(0.05);
    Histogram copy = a;
    a.Merge(b);
    EXPECT_EQ(a.Count(), 3u);
    EXPECT_NEAR(a.Sum(), 0.1005, 1e-9);
    EXPECT_EQ(copy.Count(), 1u);
    copy = a;
    a.Add(1);
    EXPECT_EQ(copy.Count(), 3u);
    EXPECT_NE(copy.Render("c").find("c_bucket{le=\"0.1\"} 3\n"), std::string::npos);
}

}  // namespace
}  // namespace zv::shortlink
