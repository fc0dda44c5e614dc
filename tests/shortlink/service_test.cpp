// The service, the visit counter and the target cache over a store in memory.

#include "shortlink/service.h"
#include "fake_store.h"

#include <gtest/gtest.h>

namespace zv::shortlink {
namespace {

TEST(TargetCache, KeepsAtMostItsCapacity)
{
    TargetCache cache(64);
    for (int i = 1; i <= 1000; ++i) cache.Put(i, "t" + std::to_string(i));
    int kept = 0;
    std::string target;
    for (int i = 1; i <= 1000; ++i) {
        if (cache.Find(i, target)) {
            ++kept;
            EXPECT_EQ(target, "t" + std::to_string(i));
        }
    }
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept, 64);
}

}  // namespace
}  // namespace zv::shortlink
