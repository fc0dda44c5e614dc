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
        return FoundLink{.number = it->second};
    }

    void FindOrCreate(NewLink link, Done done) override
    {
        std::string domain = std::move(link.domain);
        std::string target = std::move(link.target);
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
        auto number = Create(domain, target);
        lock.unlock();
        done(FoundLink{.number = number});
    }

    LookupStatus Get(std::int64_t number, StoredLink& out) override
    {
        std::lock_guard lock(mutex_);
        ++reads;
        if (failReads) return LookupStatus::Failed;
        auto it = links_.find(number);
        if (it == links_.end()) return LookupStatus::Missing;
        out.domain = it->second.first;
        out.target = it->second.second;
        out.visits = visits_[number];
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
            for (const VisitCount& c : batch.counts) visits_[c.link] += c.people + c.bots;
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

    std::optional<std::uint64_t> ChangeMark() override { return 0; }
    bool VisitsByDay(std::int64_t, UtcDay, std::vector<DayVisits>& out) override
    {
        out.clear();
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

    // Makes the held creations (or fails them) and answers them, on the calling thread.
    void Release(bool succeed = true)
    {
        std::vector<HeldCreation> held;
        std::vector<std::optional<FoundLink>> numbers;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
            for (HeldCreation& h : held) {
                numbers.push_back(succeed ? std::optional(FoundLink{.number = Create(h.domain, h.target)})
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

private:
    struct HeldCreation {
        std::string domain;
        std::string target;
        Done done;
    };

    std::int64_t Create(const std::string& domain, const std::string& target)
    {
        auto [it, made] = numbers_.try_emplace({domain, target}, next_);
        if (made) links_[next_++] = {domain, target};
        return it->second;
    }

    std::mutex holdMutex_;
    std::condition_variable visitWritesHeld_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::int64_t> numbers_;
    std::map<std::int64_t, std::pair<std::string, std::string>> links_;
    std::map<std::int64_t, std::int64_t> visits_;
    std::set<std::string> batches_;  // the ids of the visit batches added
    std::vector<HeldCreation> held_;
    std::int64_t next_ = 1;
    bool closed_ = false;
};

}  // namespace zv::shortlink::testing
