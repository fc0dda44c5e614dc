// In a 32-bit process a blank value of 2 GiB cannot be allocated: the result is the empty value.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "text/bytes.h"
#include "text/text.h"

namespace zv {
namespace {

TEST(Allocation, BlankValuesTooLargeForTheProcessAreEmpty)
{
    constexpr int32_t kMost = std::numeric_limits<int32_t>::max();
    EXPECT_TRUE(BlankText(kMost).Empty());
    EXPECT_TRUE(BlankBytes(kMost).Empty());
    // An ordinary size still works after the failed attempts.
    EXPECT_EQ(BlankBytes(4096).Count(), 4096);
    EXPECT_EQ(TextLength(BlankText(4096)), 4096);
}

}  // namespace
}  // namespace zv
