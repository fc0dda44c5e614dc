// SPDX-License-Identifier: MIT
// A link store in memory for the service's tests, with switches for the failures a real store
// meets: writes that fail, reads that fail, and creations held back until the test lets them go.
#pragma once

#include "shortlink/store.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zv::shortlink::testing {

class FakeStore final : public LinkStore {
public:
    std::optional<FoundLink> FindNumber(std::string_view domain, std::string_view target) override
    {
        std::lock_guard lock(mutex_);
        auto it = numbers_.find({std::string(domain), std::string(target)});
        if (it == numbers_.end()) return std::nullopt;
        return Found(it->second);
    }

    void FindOrCreate(NewLink link, Done done) override
    {
        std::string domain = link.domain;
        std::string target = link.target;
        std::unique_lock lock(mutex_);
        if (closed_ || failWrites) {
            lock.unlock();
            done(std::nullopt);
            return;
        }
        if (holdCreations) {
            held_.push_back({std::move(domain), std::move(target), std::move(done)});
            return;
        }
        auto number = Create(domain, target, link.expires, link.now);
        FoundLink found = Found(number);
        lock.unlock();
        done(found);
    }

    LookupStatus Get(std::int64_t number, StoredLink& out) override
    {
        std::lock_guard lock(mutex_);
        ++reads;
        if (failReads) return LookupStatus::Failed;
        auto it = links_.find(number);
        if (it == links_.end()) return LookupStatus::Missing;
        out = it->second;
        out.visits = visits_[number];
        out.bots = bots_[number];
        return LookupStatus::Found;
    }

    bool AddVisits(const VisitBatch& batch) override
    {
        {
            // A server that takes its time: the write waits until the test lets it go.
            std::unique_lock lock(holdMutex_);
            ++visitWritesBegun;
            visitWritesHeld_.wait(lock, [this] { return !holdVisitWrites; });
        }
        std::lock_guard lock(mutex_);
        ++visitWrites;
        if (failWrites) return false;
        if (batches_.insert(batch.id).second) {
            for (const VisitCount& c : batch.counts) {
                if (c.link != 0) {
                    visits_[c.link] += c.people + c.bots;
                    bots_[c.link] += c.bots;
                }
                DayVisits& d = days_[{c.link, c.day}];
                d.day = c.day;
                d.people += c.people;
                d.bots += c.bots;
            }
            if (batch.dropDaysBefore) {
                std::erase_if(days_, [&](const auto& e) { return e.first.second < *batch.dropDaysBefore; });
            }
            batchesAdded.push_back(batch);
        }
        // A COMMIT whose answer was lost: written, and reported as failed.
        return !loseVisitAnswers;
    }

    std::optional<CodeKey> Key() override
    {
        if (!hasKey) return std::nullopt;
        return CodeKey{std::string(badKey ? kCodeSecretBytes - 1 : kCodeSecretBytes, 'k'), legacyUpTo};
    }

    bool KeyPending() override { return keyPending; }

    StoreHealth Health() override
    {
        StoreHealth h;
        h.reads = !failReads;
        h.writes = !failWrites;
        if (failWrites) h.problem = "cannot write: fake";
        return h;
    }

    StoreStats Stats() override { return {}; }

    std::optional<std::uint64_t> ChangeMark() override
    {
        if (failReads) return std::nullopt;
        return changeMark.load();
    }

    bool VisitsByDay(std::int64_t link, UtcDay from, std::vector<DayVisits>& out) override
    {
        std::lock_guard lock(mutex_);
        out.clear();
        if (failReads) return false;
        for (auto it = days_.lower_bound({link, from}); it != days_.end() && it->first.first == link; ++it) {
            out.push_back(it->second);
        }
        return true;
    }
    std::optional<std::int64_t> Apply(const LinkChange&, std::string& error) override
    {
        error = "not built yet";
        return std::nullopt;
    }
    bool List(const LinkQuery&, std::vector<StoredLink>&, std::string& error) override
    {
        error = "not built yet";
        return false;
    }
    bool Audit(int, std::optional<std::int64_t>, std::vector<AuditEntry>&, std::string& error) override
    {
        error = "not built yet";
        return false;
    }

    void Close() override
    {
        std::vector<HeldCreation> held;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            held.swap(held_);
        }
        for (HeldCreation& h : held) h.done(std::nullopt);
    }

    // An operator's change of a link's state, as another process makes it: the change mark grows.
    void SetState(std::int64_t number, LinkState state, std::optional<UnixSeconds> expires = std::nullopt)
    {
        std::lock_guard lock(mutex_);
        StoredLink& link = links_.at(number);
        link.state = state;
        if (expires) link.expires = expires;
        ++changeMark;
    }

    // Makes the held creations (or fails them) and answers them, on the calling thread.
    void Release(bool succeed = true)
    {
        std::vector<HeldCreation> held;
        std::vector<std::optional<FoundLink>> numbers;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
            for (HeldCreation& h : held) {
                numbers.push_back(succeed ? std::optional(Found(Create(h.domain, h.target, std::nullopt, 0)))
                                          : std::nullopt);
            }
        }
        for (std::size_t i = 0; i < held.size(); ++i) held[i].done(numbers[i]);
    }

    // Lets the visit writes held by holdVisitWrites go.
    void ReleaseVisitWrites()
    {
        std::lock_guard lock(holdMutex_);
        holdVisitWrites = false;
        visitWritesHeld_.notify_all();
    }

    std::size_t HeldCount() const
    {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

    std::int64_t StoredVisits(std::int64_t number)
    {
        std::lock_guard lock(mutex_);
        return visits_[number];
    }

    // Switches, set by the test.
    std::atomic<bool> failWrites = false;
    std::atomic<bool> failReads = false;
    std::atomic<bool> holdCreations = false;
    std::atomic<bool> loseVisitAnswers = false;  // visit batches are written but reported as failed
    std::atomic<bool> holdVisitWrites = false;  // released with ReleaseVisitWrites
    std::atomic<bool> hasKey = true;
    std::atomic<bool> keyPending = false;  // a database server not reached yet
    std::atomic<bool> badKey = false;  // a key of the wrong size; set before the service starts
    std::int64_t legacyUpTo = 0;  // set before the service starts
    // What happened.
    std::atomic<int> reads = 0;
    std::atomic<int> visitWrites = 0;
    std::atomic<int> visitWritesBegun = 0;
    std::atomic<std::uint64_t> changeMark = 1;
    std::vector<VisitBatch> batchesAdded;  // under the store's lock; read once the service stopped

private:
    struct HeldCreation {
        std::string domain;
        std::string target;
        Done done;
    };

    std::int64_t Create(const std::string& domain, const std::string& target, std::optional<UnixSeconds> expires,
                        UnixSeconds now)
    {
        auto [it, made] = numbers_.try_emplace({domain, target}, next_);
        if (made) {
            StoredLink& link = links_[next_];
            link.number = next_++;
            link.domain = domain;
            link.target = target;
            link.expires = expires;
            link.created = now;
            link.changed = now;
        }
        return it->second;
    }

    FoundLink Found(std::int64_t number)
    {
        const StoredLink& link = links_.at(number);
        FoundLink found;
        found.number = number;
        found.state = link.state;
        found.expires = link.expires;
        return found;
    }

    std::mutex holdMutex_;
    std::condition_variable visitWritesHeld_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::int64_t> numbers_;
    std::map<std::int64_t, StoredLink> links_;
    std::map<std::int64_t, std::int64_t> visits_;
    std::map<std::int64_t, std::int64_t> bots_;
    std::map<std::pair<std::int64_t, UtcDay>, DayVisits> days_;
    std::set<std::string> batches_;  // the ids of the visit batches added
    std::vector<HeldCreation> held_;
    std::int64_t next_ = 1;
    bool closed_ = false;
};

}  // namespace zv::shortlink::testing
