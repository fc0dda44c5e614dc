// SPDX-License-Identifier: MIT
#include "shortlink/histogram.h"

#include <cstdio>

namespace zv::shortlink {
namespace {

constexpr double kLongest = 1e9;  // seconds: what is longer is counted as this long

std::string Number(double value)
{
    char text[64];
    // %.9g keeps up to nine significant digits, e.g. 0.25 prints as 0.25.
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

}  // namespace

// Bounds past kMaxBounds are dropped; the span refers to the caller's array, which must outlive
// the histogram.
Histogram::Histogram(std::span<const double> bounds) : bounds_(bounds.first(std::min(bounds.size(), kMaxBounds))) {}

// Counts start at zero and Merge adds the other's, so the copy holds what other had when read.
Histogram::Histogram(const Histogram& other) : bounds_(other.bounds_) { Merge(other); }

Histogram& Histogram::operator=(const Histogram& other)
{
    // Without this, clearing the counts below would also clear other's before Merge reads them.
    if (this == &other) return *this;
    bounds_ = other.bounds_;
    for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
    nanos_.store(0, std::memory_order_relaxed);
    Merge(other);
    return *this;
}

void Histogram::Add(double seconds)
{
    if (!(seconds > 0)) seconds = 0;
    if (seconds > kLongest) seconds = kLongest;
    std::size_t b = 0;
    while (b < bounds_.size() && seconds > bounds_[b]) ++b;
    counts_[b].fetch_add(1, std::memory_order_relaxed);
    // Capped at 1e9 seconds, one add contributes at most 1e18 nanoseconds.
    nanos_.fetch_add(static_cast<std::uint64_t>(seconds * 1e9), std::memory_order_relaxed);
}

void Histogram::Merge(const Histogram& other)
{
    for (std::size_t b = 0; b < counts_.size(); ++b) {
        counts_[b].fetch_add(other.counts_[b].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    nanos_.fetch_add(other.nanos_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

std::uint64_t Histogram::Count() const
{
    std::uint64_t n = 0;
    for (const auto& c : counts_) n += c.load(std::memory_order_relaxed);
    return n;
}

double Histogram::Sum() const { return static_cast<double>(nanos_.load(std::memory_order_relaxed)) / 1e9; }

std::string Histogram::Render(std::string_view name) const
{
    std::string prefix(name);
    std::string out;
    std::uint64_t cumulative = 0;
    // One more pass than there are bounds, for +Inf; the final cumulative is also the _count.
    for (std::size_t b = 0; b <= bounds_.size(); ++b) {
        cumulative += counts_[b].load(std::memory_order_relaxed);
        std::string le = b < bounds_.size() ? Number(bounds_[b]) : "+Inf";
        out += prefix + "_bucket{le=\"" + le + "\"} " + std::to_string(cumulative) + "\n";
    }
    out += prefix + "_sum " + Number(Sum()) + "\n" + prefix + "_count " + std::to_string(cumulative) + "\n";
    return out;
}

}  // namespace zv::shortlink
