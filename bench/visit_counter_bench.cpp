// SPDX-License-Identifier: MIT
// Counting one visit (VisitCounter::Add, by link and UTC day, people and bots apart) against the
// counter it replaced, which kept one count per link: the same links in the same order, in the
// same run. The ratio is the price of the day and of the kind in the key and the slot. The
// tables have grown before the timing starts, as they have in a service between two writes.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "shortlink/visit_counter.h"

namespace {

// The anchor: the counter by link only, as it was (16 shards of an open-addressing table of
// (number, count), number 0 free). Its Add is a call, as it was for the service, which reached it
// in another file.
class LinkOnlyCounter {
public:
    __attribute__((noinline)) void Add(std::int64_t number)
    {
        Shard& s = shards_[static_cast<std::uint64_t>(number) % shards_.size()];
        std::lock_guard lock(s.mutex);
        s.counts.Add(number, 1);
    }

private:
    class Table {
    public:
        void Add(std::int64_t number, std::int64_t count)
        {
            if (number <= 0) return;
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

    private:
        std::size_t SlotOf(std::int64_t number) const
        {
            return static_cast<std::size_t>((static_cast<std::uint64_t>(number) * 0x9E3779B97F4A7C15ULL) >> 20) &
                (slots_.size() - 1);
        }
        void Grow()
        {
            std::vector<std::pair<std::int64_t, std::int64_t>> old(slots_.empty() ? 64 : slots_.size() * 2);
            old.swap(slots_);
            used_ = 0;
            for (const auto& [number, count] : old) {
                if (number != 0) Add(number, count);
            }
        }
        std::vector<std::pair<std::int64_t, std::int64_t>> slots_;
        std::size_t used_ = 0;
    };
    struct alignas(64) Shard {
        std::mutex mutex;
        Table counts;
    };
    std::array<Shard, 16> shards_;
};

constexpr zv::shortlink::UtcDay kToday = 19723;

// The links followed, in a scattered order: a few hot ones among many.
std::vector<std::int64_t> Followed(std::int64_t links)
{
    std::vector<std::int64_t> out;
    out.reserve(4096);
    std::uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < 4096; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out.push_back(i % 4 == 0 ? 1 + static_cast<std::int64_t>(x % 8) : 1 + static_cast<std::int64_t>(x % links));
    }
    return out;
}

void BM_VisitCounterAdd(benchmark::State& state)
{
    static zv::shortlink::VisitCounter* counter = nullptr;
    if (state.thread_index() == 0) {
        counter = new zv::shortlink::VisitCounter;
        for (std::int64_t n = 1; n <= state.range(0); ++n) counter->Add(n, kToday, false);
    }
    std::vector<std::int64_t> links = Followed(state.range(0));
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        std::int64_t link = links[i++ & 4095];
        counter->Add(link, kToday, (link & 7) == 0);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        benchmark::DoNotOptimize(counter->PendingOf(1));
        delete counter;
        counter = nullptr;
    }
}

void BM_LinkOnlyCounterAdd(benchmark::State& state)
{
    static LinkOnlyCounter* counter = nullptr;
    if (state.thread_index() == 0) {
        counter = new LinkOnlyCounter;
        for (std::int64_t n = 1; n <= state.range(0); ++n) counter->Add(n);
    }
    std::vector<std::int64_t> links = Followed(state.range(0));
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
    for (auto _ : state) counter->Add(links[i++ & 4095]);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete counter;
        counter = nullptr;
    }
}

BENCHMARK(BM_LinkOnlyCounterAdd)->Arg(1000)->Arg(100000)->Threads(1)->Threads(2);
BENCHMARK(BM_VisitCounterAdd)->Arg(1000)->Arg(100000)->Threads(1)->Threads(2);

}  // namespace
