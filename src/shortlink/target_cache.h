// SPDX-License-Identifier: MIT
// The target cache: what a redirect needs of the links followed recently, by their codes.
#pragma once

#include "shortlink/store.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::shortlink {

// What a redirect needs of a link: its number, the domain it answers on, its state and expiry,
// its target's host (for the target policy) and its Location header's value.
struct CachedLink {
    std::int64_t number = 0;
    std::string domain;
    LinkState state = LinkState::Active;
    std::optional<UnixSeconds> expires;
    std::string host;
    std::string location;  // empty unless the link is active
};

// Recently followed links by their code (CacheKey). A link's target never changes, but its state
// may (an operator takes it down): the service empties the cache when the store says a state
// changed, and a link read before that is not put in afterwards (Generation). The cache saves
// the decoding of the code, the store's read and the Location's encoding. At most capacity
// entries: when a shard is full, an arbitrary entry of it makes room.
//
// Each shard is one flat table (open addressing, a link within a few slots of its home slot): a
// lookup touches one or two cache lines and no list of nodes, which matters once the links
// followed no longer fit in the processor's caches.
class TargetCache {
public:
    explicit TargetCache(std::size_t capacity);
    // key: not 0.
    bool Find(std::uint64_t key, CachedLink& out);
    // Puts a link read from the store; generation: Generation() read before the store was, so
    // that a link read before a Clear is never kept after it.
    void Put(std::uint64_t key, const CachedLink& link, std::uint64_t generation);
    std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
    // Forgets every link.
    void Clear();

    // A code of up to eight letters and digits as a key, one per code and way of reading codes
    // (withBook: by the store's key, else as plain numbers); 0 for anything else.
    static std::uint64_t CacheKey(std::string_view code, bool withBook);

private:
    static constexpr std::size_t kShards = 64;
    static constexpr std::size_t kWindow = 8;  // the slots a link may sit in, from its home slot on
    struct Slot {
        std::uint64_t key = 0;  // 0: free
        CachedLink link;
    };
    struct alignas(64) Shard {
        std::mutex mutex;
        std::vector<Slot> slots;
        std::size_t used = 0;
        std::size_t limit = 0;  // its part of the capacity
    };
    static std::uint64_t Mix(std::uint64_t key);
    static std::size_t Home(const Shard& s, std::uint64_t key);
    static void Grow(Shard& s);
    Shard& ShardOf(std::uint64_t key) { return shards_[Mix(key) % kShards]; }
    std::array<Shard, kShards> shards_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace zv::shortlink
