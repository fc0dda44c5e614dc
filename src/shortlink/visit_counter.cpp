// SPDX-License-Identifier: MIT
#include "shortlink/visit_counter.h"

#include <algorithm>
#include <tuple>

namespace zv::shortlink {

namespace {

// shift_ starts at 64 - 6 for 64 = 2^6 slots, goes down by one each time Grow doubles the table
// and up by one each time TakeInto halves it.
constexpr std::size_t kFirstSize = 64;
constexpr int kFirstShift = 64 - 6;

}  // namespace

void VisitCounter::Table::Grow()
{
    // An empty table starts at 64 slots, else it doubles; sizes stay powers of two, so the masks
    // below wrap probes.
    std::vector<Slot> old(slots_.empty() ? kFirstSize : slots_.size() * 2);
    old.swap(slots_);
    shift_ = slots_.size() == kFirstSize ? kFirstShift : shift_ - 1;
    std::size_t mask = slots_.size() - 1;
    for (const Slot& from : old) {
        // A negative link marks a free slot, here and in every probe.
        if (from.link < 0) continue;
        std::size_t i = SlotOf(from.link, from.day);
        while (slots_[i].link >= 0) i = (i + 1) & mask;
        slots_[i] = from;
    }
}

// Places a new entry without looking for one of the same link and day; Find returns the first one
// met.
void VisitCounter::Table::Insert(std::int64_t link, UtcDay day, std::int64_t people, std::int64_t bots)
{
    // At most half full: probes stay short.
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    std::size_t mask = slots_.size() - 1;
    std::size_t i = SlotOf(link, day);
    while (slots_[i].link >= 0) i = (i + 1) & mask;
    slots_[i] = Slot{link, people, bots, day};
    // The range of days kept here lets FindLink probe each day instead of scanning.
    if (used_ == 0) {
        firstDay_ = lastDay_ = day;
    } else {
        firstDay_ = std::min(firstDay_, day);
        lastDay_ = std::max(lastDay_, day);
    }
    ++used_;
}

const VisitCounter::Slot* VisitCounter::Table::Find(std::int64_t link, UtcDay day) const
{
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = SlotOf(link, day);; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.link == link && slot.day == day) return &slot;
        if (slot.link < 0) return nullptr;
    }
}

void VisitCounter::Table::FindLink(std::int64_t link, std::vector<VisitCount>& out) const
{
    if (used_ == 0) return;
    // Visits come in on today's date, so the days counted between two writes are one or two:
    // one probe each. Days far apart are found by reading the table once instead.
    std::int64_t days = static_cast<std::int64_t>(lastDay_) - firstDay_ + 1;
    // For example, 256 slots allow up to 32 days to be probed one by one; a wider range reads
    // every slot.
    if (days <= static_cast<std::int64_t>(slots_.size() / 8)) {
        for (std::int64_t d = firstDay_; d <= lastDay_; ++d) {
            if (const Slot* slot = Find(link, static_cast<UtcDay>(d))) {
                out.push_back(VisitCount{link, slot->day, slot->people, slot->bots});
            }
        }
        return;
    }
    for (const Slot& slot : slots_) {
        if (slot.link == link) out.push_back(VisitCount{link, slot.day, slot.people, slot.bots});
    }
}

void VisitCounter::Table::TakeInto(std::vector<VisitCount>& out)
{
    if (used_ == 0) return;
    for (const Slot& slot : slots_) {
        if (slot.link >= 0) out.push_back(VisitCount{slot.link, slot.day, slot.people, slot.bots});
    }
    // A table much larger than the last interval needed shrinks; else it keeps its room.
    std::size_t size = slots_.size();
    // For example, 1024 slots holding 100 entries: 800 < 1024, so the table halves to 512; one
    // halving per take at most.
    if (size > kFirstSize && used_ * 8 < size) {
        size /= 2;
        ++shift_;
    }
    slots_.assign(size, Slot{});
    used_ = 0;
}

void VisitCounter::Add(std::int64_t link, UtcDay day, bool bot)
{
    // Negative numbers mark free slots, so they cannot be counted.
    if (link < 0) return;  // no link has such a number
    Shard& s = ShardOf(link);
    std::lock_guard lock(s.mutex);
    s.counts.Add(link, day, bot);
}

std::vector<VisitCount> VisitCounter::PendingOf(std::int64_t link)
{
    std::vector<VisitCount> out;
    if (link < 0) return out;
    {
        Shard& s = ShardOf(link);
        std::lock_guard lock(s.mutex);
        s.counts.FindLink(link, out);
    }
    std::sort(out.begin(), out.end(), [](const VisitCount& a, const VisitCount& b) { return a.day < b.day; });
    return out;
}

std::vector<VisitCount> VisitCounter::TakeAll()
{
    std::vector<VisitCount> out;
    // Shards are taken one after another, so a visit added to a shard already taken waits for the
    // next TakeAll.
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mutex);
        s.counts.TakeInto(out);
    }
    // Ordered by link, then by day, across all shards.
    std::sort(out.begin(), out.end(), [](const VisitCount& a, const VisitCount& b) {
        return std::tie(a.link, a.day) < std::tie(b.link, b.day);
    });
    return out;
}

}  // namespace zv::shortlink
