// SPDX-License-Identifier: MIT
// The work a store hands to its writer thread: creations, answered through their callbacks once
// the batch that holds them is committed (or has failed), and visit counts, whose caller waits for
// the verdict. The stores batch it alike; only how a batch is written is theirs.
#pragma once

#include "shortlink/store.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::shortlink {

struct WriteJob {
    // A creation (done set) or visit counts (visitsDone set).
    NewLink link;
    LinkStore::Done done;
    const VisitBatch* visits = nullptr;
    std::function<void(bool)> visitsDone;
};

class WriteQueue {
public:
    // Queues a creation; false, with done left to the caller, once the queue is closed.
    bool AddCreation(NewLink link, LinkStore::Done& done);
    // Hands the counts to the writer and waits until it has written them or failed; false also
    // once the queue is closed.
    bool WriteVisits(const VisitBatch& batch);
    // For the writer: waits for work, or at most retryAfter while failing() says writing fails,
    // and moves up to maxBatch jobs into jobs (none: the time to try writing again has come).
    // False once the queue is closed and everything handed over has been taken.
    bool Take(std::deque<WriteJob>& jobs, std::size_t maxBatch, std::chrono::milliseconds retryAfter,
              const std::function<bool()>& failing);
    // No more work is taken; what is queued is still handed to the writer.
    void Close();

    // Settles the jobs of a batch: creations with their links (none when the batch failed),
    // visit counts with ok. A callback that throws takes neither the writer down nor the callbacks
    // after it.
    static void Settle(std::deque<WriteJob>& jobs, bool ok, const std::vector<std::optional<FoundLink>>& links);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<WriteJob> queue_;
    bool closing_ = false;
};

}  // namespace zv::shortlink
