// SPDX-License-Identifier: MIT
// A histogram of durations in seconds over fixed bounds, as the metrics page shows it: how many
// took at most each bound, how many took longer than the last, and how long they took in total.
// Counted from any thread without a lock; a copy is a snapshot.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zv::shortlink {

class Histogram {
public:
    static constexpr std::size_t kMaxBounds = 12;

    // bounds: ascending, in seconds, kept (not copied: a static array); beyond kMaxBounds they
    // are not used.
    explicit Histogram(std::span<const double> bounds);
    Histogram(const Histogram& other);
    Histogram& operator=(const Histogram& other);

    // One duration; below zero (or not a number) counts as zero.
    void Add(double seconds);
    // Adds the counts of another histogram of the same bounds.
    void Merge(const Histogram& other);

    std::uint64_t Count() const;
    double Sum() const;

    // The Prometheus text lines of the metric name: name_bucket{le="..."} for each bound and +Inf
    // (each counting everything up to it), name_sum and name_count.
    std::string Render(std::string_view name) const;

private:
    std::span<const double> bounds_;
    std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> counts_{};  // the last: longer than every bound
    std::atomic<std::uint64_t> nanos_{0};
};

}  // namespace zv::shortlink
