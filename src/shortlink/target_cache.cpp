// SPDX-License-Identifier: MIT
#include "shortlink/target_cache.h"

#include <algorithm>

namespace zv::shortlink {

TargetCache::TargetCache(std::size_t capacity)
{
    for (std::size_t i = 0; i < kShards; ++i) shards_[i].limit = capacity / kShards + (i < capacity % kShards ? 1 : 0);
}

std::uint64_t TargetCache::Mix(std::uint64_t key)
{
    // The finaliser of MurmurHash3: every bit of the key moves every bit of the hash.
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDULL;
    key ^= key >> 33;
    key *= 0xC4CEB9FE1A85EC53ULL;
    key ^= key >> 33;
    return key;
}

std::size_t TargetCache::Home(const Shard& s, std::uint64_t key)
{
    // The hash's high half (its low bits chose the shard), scaled to the table, whose size need
    // not be a power of two.
    return static_cast<std::size_t>(((Mix(key) >> 32) * s.slots.size()) >> 32);
}

std::uint64_t TargetCache::CacheKey(std::string_view code, bool withBook)
{
    if (code.empty() || code.size() > 8) return 0;
    std::uint64_t key = 0;
    for (char c : code) {
        bool letterOrDigit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letterOrDigit) return 0;
        key = key << 8 | static_cast<unsigned char>(c);
    }
    // Letters and digits leave each byte's high bit free: the top one tells the ways apart.
    return withBook ? key | (1ULL << 63) : key;
}

void TargetCache::Grow(Shard& s)
{
    // At most room for the shard's links at two thirds full.
    std::size_t most = std::max(kWindow, s.limit * 3 / 2);
    std::vector<Slot> old(std::min(most, std::max<std::size_t>(kWindow * 2, s.slots.size() * 2)));
    old.swap(s.slots);
    s.used = 0;
    for (Slot& slot : old) {
        if (slot.key == 0) continue;
        std::size_t home = Home(s, slot.key);
        for (std::size_t k = 0; k < kWindow; ++k) {
            Slot& into = s.slots[(home + k) % s.slots.size()];
            if (into.key == 0) {
                into = std::move(slot);
                ++s.used;
                break;
            }
        }
        // A link that finds no room in the larger table is dropped: it is read again when asked.
    }
}

bool TargetCache::Find(std::uint64_t key, CachedLink& out)
{
    if (key == 0) return false;
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mutex);
    if (s.slots.empty()) return false;
    std::size_t home = Home(s, key);
    for (std::size_t k = 0; k < kWindow; ++k) {
        const Slot& slot = s.slots[(home + k) % s.slots.size()];
        if (slot.key == key) {
            out = slot.link;
            return true;
        }
    }
    return false;
}

void TargetCache::Clear()
{
    // The generation first: a Put of a link read before now is refused from here on, and one
    // that came before is cleared below.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mutex);
        for (Slot& slot : s.slots) slot.key = 0;
        s.used = 0;
    }
}

void TargetCache::Put(std::uint64_t key, const CachedLink& link, std::uint64_t generation)
{
    if (key == 0) return;
    Shard& s = ShardOf(key);
    if (s.limit == 0) return;
    std::lock_guard lock(s.mutex);
    if (generation_.load(std::memory_order_acquire) != generation) return;
    if (s.slots.size() < std::max(kWindow, s.limit * 3 / 2) && (s.used + 1) * 3 > s.slots.size() * 2) Grow(s);
    std::size_t size = s.slots.size();
    std::size_t home = Home(s, key);
    Slot* free = nullptr;
    for (std::size_t k = 0; k < kWindow; ++k) {
        Slot& slot = s.slots[(home + k) % size];
        if (slot.key == key) return;
        if (slot.key == 0 && !free) free = &slot;
    }
    if (s.used >= s.limit) {
        // Full: the first link from the home slot on makes room.
        for (std::size_t k = 0; k < size; ++k) {
            Slot& slot = s.slots[(home + k) % size];
            if (slot.key != 0) {
                slot.key = 0;
                --s.used;
                if (!free && k < kWindow) free = &slot;
                break;
            }
        }
    }
    if (!free) {
        // No free slot near home: the home slot's link makes room.
        free = &s.slots[home];
        if (free->key != 0) --s.used;
    }
    free->key = key;
    free->link = link;
    ++s.used;
}

}  // namespace zv::shortlink
