// SPDX-License-Identifier: MIT
#include "shortlink/write_queue.h"

#include "shortlink/log.h"

namespace zv::shortlink {

bool WriteQueue::AddCreation(NewLink link, LinkStore::Done& done)
{
    std::lock_guard lock(mutex_);
    // Returning before the move leaves done with the caller, who still owns answering it.
    if (closing_) return false;
    queue_.push_back(WriteJob{std::move(link), std::move(done), nullptr, {}});
    ready_.notify_one();
    return true;
}

bool WriteQueue::WriteVisits(const VisitBatch& batch)
{
    // The callback captures these locals by reference, so the wait below must outlast its call.
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    bool result = false;
    {
        std::lock_guard lock(mutex_);
        if (closing_) return false;
        WriteJob job;
        job.visits = &batch;
        job.visitsDone = [&](bool ok) {
            std::lock_guard l(m);
            result = ok;
            finished = true;
            cv.notify_one();
        };
        queue_.push_back(std::move(job));
        ready_.notify_one();
    }
    // Waits on its own mutex rather than mutex_, so the writer can settle the job without holding
    // the queue lock.
    std::unique_lock l(m);
    cv.wait(l, [&] { return finished; });
    return result;
}

bool WriteQueue::Take(std::deque<WriteJob>& jobs, std::size_t maxBatch, std::chrono::milliseconds retryAfter,
                      const std::function<bool()>& failing)
{
    std::unique_lock lock(mutex_);
    // failing() is called while mutex_ is held.
    if (failing()) {
        // Nothing is queued while writing fails: try again now and then.
        ready_.wait_for(lock, retryAfter, [&] { return closing_ || !queue_.empty(); });
    } else {
        ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    }
    // While closing with jobs still queued, this returns true, so the writer drains them first.
    if (closing_ && queue_.empty()) return false;  // everything handed over is done
    // The maxBatch limit counts jobs already in jobs. A timed-out wait returns true with nothing
    // moved.
    while (!queue_.empty() && jobs.size() < maxBatch) {
        jobs.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    return true;
}

void WriteQueue::Close()
{
    std::lock_guard lock(mutex_);
    closing_ = true;
    ready_.notify_one();
}

void WriteQueue::Settle(std::deque<WriteJob>& jobs, bool ok, const std::vector<std::optional<FoundLink>>& links)
{
    // links is read by job position only when ok, so it then needs an entry for every job.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        try {
            if (jobs[i].done) {
                jobs[i].done(ok ? links[i] : std::nullopt);
            } else if (jobs[i].visitsDone) {
                jobs[i].visitsDone(ok);
            }
        } catch (...) {
            Log(LogLevel::Error, "a callback of the store failed");
        }
    }
}

}  // namespace zv::shortlink
