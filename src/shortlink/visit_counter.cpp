// SPDX-License-Identifier: MIT
#include "shortlink/visit_counter.h"

namespace zv::shortlink {

std::size_t VisitCounter::Table::SlotOf(std::int64_t number) const
{
    // Fibonacci hashing: numbers of one shard differ in their high bits too.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(number) * 0x9E3779B97F4A7C15ULL) >> 20) &
        (slots_.size() - 1);
}

void VisitCounter::Table::Grow()
{
    std::vector<std::pair<std::int64_t, std::int64_t>> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    used_ = 0;
    for (const auto& [number, count] : old) {
        if (number != 0) Add(number, count);
    }
}

void VisitCounter::Table::Add(std::int64_t number, std::int64_t count)
{
    if (number <= 0) return;  // no link has such a number
    // At most half full: probes stay short.
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    for (std::size_t i = SlotOf(number);; i = (i + 1) & (slots_.size() - 1)) {
        auto& slot = slots_[i];
        if (slot.first == number) {
            slot.second += count;
            return;
        }
        if (slot.first == 0) {
            slot = {number, count};
            ++used_;
            return;
        }
    }
}

std::int64_t VisitCounter::Table::Find(std::int64_t number) const
{
    if (slots_.empty() || number <= 0) return 0;
    for (std::size_t i = SlotOf(number);; i = (i + 1) & (slots_.size() - 1)) {
        const auto& slot = slots_[i];
        if (slot.first == number) return slot.second;
        if (slot.first == 0) return 0;
    }
}

void VisitCounter::Table::TakeInto(std::vector<std::pair<std::int64_t, std::int64_t>>& out)
{
    if (used_ == 0) return;
    for (auto& slot : slots_) {
        if (slot.first != 0) out.push_back(slot);
    }
    // A table much larger than the last interval needed shrinks; else it keeps its room.
    std::size_t size = slots_.size();
    if (size > 64 && used_ * 8 < size) size /= 2;
    slots_.assign(size, {0, 0});
    used_ = 0;
}

void VisitCounter::Add(std::int64_t number)
{
    Shard& s = ShardOf(number);
    std::lock_guard lock(s.mutex);
    s.counts.Add(number, 1);
}

std::int64_t VisitCounter::Pending(std::int64_t number)
{
    Shard& s = ShardOf(number);
    std::lock_guard lock(s.mutex);
    return s.counts.Find(number);
}

std::vector<std::pair<std::int64_t, std::int64_t>> VisitCounter::TakeAll()
{
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mutex);
        s.counts.TakeInto(out);
    }
    return out;
}

}  // namespace zv::shortlink
