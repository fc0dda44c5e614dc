// SPDX-License-Identifier: MIT
// The visit counter: visits of each link on each day counted in memory until they are written.
#pragma once

#include "shortlink/store.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zv::shortlink {

// Visits counted in memory and written to the store in batches: a redirect never waits for the
// disk. Counts of the last second before a crash of the process are lost. Counting a visit
// allocates nothing once the tables have grown to the number of (link, day) pairs followed between
// writes.
class VisitCounter {
public:
    // One visit of link (link 0: a code that names no link) on day, by a person or a bot. A
    // negative link number names nothing and is not counted.
    void Add(std::int64_t link, UtcDay day, bool bot);
    // The counts of link not taken yet, one for each day it was visited on, oldest day first.
    std::vector<VisitCount> PendingOf(std::int64_t link);
    // Takes every pending count out, sorted by (link, day).
    std::vector<VisitCount> TakeAll();

private:
    // Counts by (link, day), open addressing with linear probing; link numbers are never
    // negative, so link -1 marks a free slot.
    struct alignas(32) Slot {
        std::int64_t link = -1;
        std::int64_t people = 0;
        std::int64_t bots = 0;
        UtcDay day = 0;
    };
    class Table {
    public:
        // One visit: the slot of (link, day) is found by one probe sequence; only a pair new since
        // the last take goes on to Insert.
        void Add(std::int64_t link, UtcDay day, bool bot)
        {
            if (!slots_.empty()) {
                std::size_t mask = slots_.size() - 1;
                for (std::size_t i = SlotOf(link, day);; i = (i + 1) & mask) {
                    Slot& slot = slots_[i];
                    if (slot.link == link && slot.day == day) {
                        ++(bot ? slot.bots : slot.people);
                        return;
                    }
                    if (slot.link < 0) break;
                }
            }
            Insert(link, day, bot ? 0 : 1, bot ? 1 : 0);
        }
        // Appends the counts of link to out, in no particular order.
        void FindLink(std::int64_t link, std::vector<VisitCount>& out) const;
        // Moves every count into out and empties the table; it keeps its room unless it is mostly
        // empty.
        void TakeInto(std::vector<VisitCount>& out);

    private:
        std::size_t SlotOf(std::int64_t link, UtcDay day) const
        {
            // Fibonacci hashing of the link, its top bits stirred by the day's own product: the
            // links of one shard share their low bits, and one link has several days; the top
            // bits differ for all of them. The two products do not wait for each other.
            std::uint64_t key = (static_cast<std::uint64_t>(link) * 0x9E3779B97F4A7C15ULL) ^
                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(day)) * 0xC2B2AE3D27D4EB4FULL);
            return static_cast<std::size_t>(key >> shift_);
        }
        void Insert(std::int64_t link, UtcDay day, std::int64_t people, std::int64_t bots);
        const Slot* Find(std::int64_t link, UtcDay day) const;
        void Grow();
        std::vector<Slot> slots_;
        int shift_ = 64;  // 64 - log2(slots_.size()): the hash's top bits pick the slot
        std::size_t used_ = 0;
        // The days counted since the table was last emptied (valid when used_ > 0): the counts of
        // one link are found by probing each of them, not by reading the whole table.
        UtcDay firstDay_ = 0;
        UtcDay lastDay_ = 0;
    };
    // A shard each on its own cache line: threads counting different links do not meet. Every
    // day of one link is in the same shard.
    struct alignas(64) Shard {
        std::mutex mutex;
        Table counts;
    };
    Shard& ShardOf(std::int64_t link) { return shards_[static_cast<std::uint64_t>(link) % shards_.size()]; }
    std::array<Shard, 16> shards_;
};

}  // namespace zv::shortlink
