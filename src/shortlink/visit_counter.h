// SPDX-License-Identifier: MIT
// The visit counter: visits of each link counted in memory until they are written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace zv::shortlink {

// Visits counted in memory and written to the store in batches: a redirect never waits for the
// disk. Counts of the last second before a crash of the process are lost. Counting a visit
// allocates nothing once the tables have grown to the number of links followed between writes.
class VisitCounter {
public:
    void Add(std::int64_t number);
    std::int64_t Pending(std::int64_t number);
    // Takes every pending count out.
    std::vector<std::pair<std::int64_t, std::int64_t>> TakeAll();

private:
    // Counts by link number, open addressing with linear probing; links are numbered from 1, so
    // number 0 marks a free slot.
    class Table {
    public:
        void Add(std::int64_t number, std::int64_t count);
        std::int64_t Find(std::int64_t number) const;
        // Moves every count into out and empties the table; it keeps its room unless it is mostly
        // empty.
        void TakeInto(std::vector<std::pair<std::int64_t, std::int64_t>>& out);

    private:
        std::size_t SlotOf(std::int64_t number) const;
        void Grow();
        std::vector<std::pair<std::int64_t, std::int64_t>> slots_;
        std::size_t used_ = 0;
    };
    // A shard each on its own cache line: threads counting different links do not meet.
    struct alignas(64) Shard {
        std::mutex mutex;
        Table counts;
    };
    Shard& ShardOf(std::int64_t number) { return shards_[static_cast<std::uint64_t>(number) % shards_.size()]; }
    std::array<Shard, 16> shards_;
};

}  // namespace zv::shortlink
