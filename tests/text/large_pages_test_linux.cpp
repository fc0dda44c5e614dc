// SPDX-License-Identifier: MIT
// Large buffers on large pages: the room a conversion takes for its result, as a text or a byte
// set, takes one page fault per 2 MB instead of one per 4 KB as it is filled.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "text/bytes.h"
#include "text/text.h"

namespace zv {
namespace {

// Whether the kernel gives transparent huge pages to memory advised so ("always" or "madvise").
bool HugePagesOffered()
{
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    return std::getline(mode, line) && line.find("[never]") == std::string::npos;
}

// The kilobytes of huge pages in the mapping of this process that holds address; -1 when no
// mapping holds it.
long HugeKilobytesAt(const void* address)
{
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= at && at < end;
        } else if (inside && line.rfind("AnonHugePages:", 0) == 0) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

constexpr std::size_t kBig = std::size_t{16} << 20;

class LargePages : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HugePagesOffered()) GTEST_SKIP() << "the kernel gives no transparent huge pages (mode never)";
    }
};

TEST_F(LargePages, RoomReservedForABigTextIsOnHugePages)
{
    // As a conversion builds its result: room for the most it can give, then the pieces.
    TextBuilder builder;
    builder.Reserve(kBig * 3 / 2);
    const std::string piece(4096, 'a');
    for (std::size_t i = 0; i < kBig / piece.size(); ++i) builder.Append(std::string_view(piece));
    const Text text = builder.Take();
    ASSERT_EQ(text.View().size(), kBig);
    EXPECT_GE(HugeKilobytesAt(text.View().data() + kBig / 2), 2048);
}

TEST_F(LargePages, RoomSparedInOnePieceIsOnHugePages)
{
    // As a conversion into a byte set takes room for the most its input can give, and fills it.
    ByteSet units;
    uint8_t* room = units.Spare(kBig);
    ASSERT_NE(room, nullptr);
    for (std::size_t i = 0; i < kBig; i += 4096) room[i] = 1;
    units.Extend(kBig);
    ASSERT_EQ(units.View().size(), kBig);
    EXPECT_GE(HugeKilobytesAt(units.Data() + kBig / 2), 2048);
}

}  // namespace
}  // namespace zv
