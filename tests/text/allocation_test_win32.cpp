// SPDX-License-Identifier: MIT
// In a 32-bit process a blank value of 2 GiB cannot be allocated: the result is the empty value.
// A 64-bit process (the win64 stand-in build) can hold it, so there the case does not arise.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "text/bytes.h"
#include "text/text.h"

namespace zv {
namespace {

TEST(Allocation, BlankValuesTooLargeForTheProcessAreEmpty)
{
    if (sizeof(void*) > 4) GTEST_SKIP() << "a 64-bit process can allocate 2 GiB";
    constexpr int32_t kMost = std::numeric_limits<int32_t>::max();
    EXPECT_TRUE(BlankText(kMost).Empty());
    EXPECT_TRUE(BlankBytes(kMost).Empty());
    // An ordinary size still works after the failed attempts.
    EXPECT_EQ(BlankBytes(4096).Count(), 4096);
    EXPECT_EQ(TextLength(BlankText(4096)), 4096);
}

}  // namespace
}  // namespace zv
