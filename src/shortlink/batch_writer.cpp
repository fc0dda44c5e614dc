// SPDX-License-Identifier: MIT
#include "shortlink/batch_writer.h"

#include "shortlink/log.h"

namespace zv::shortlink {
namespace {

// Upper bound on the jobs taken from the queue into one batch, so one transaction covers at most
// 4096 creations or visit counts.
constexpr std::size_t kMaxBatch = 4096;
// How often a batch is sent at most, when the store says that it is worth sending again.
constexpr int kAttempts = 4;

}  // namespace

BatchWriter::BatchWriter(std::string name, std::chrono::milliseconds retryAfter, BatchStore& store)
    : name_(std::move(name)), retryAfter_(retryAfter), store_(store)
{}

void BatchWriter::Start()
{
    // The thread captures this, so the writer must outlive it; the destructor's Close joins it.
    thread_ = std::thread([this] { Loop(); });
}

void BatchWriter::Close()
{
    // The queue is closed before the join so the loop can finish the work it was handed and end,
    // letting the join return.
    queue_.Close();
    // The joinable check makes a second Close, or a Close without Start, skip the join.
    if (thread_.joinable()) thread_.join();
}

void BatchWriter::FindOrCreate(NewLink link, LinkStore::Done done)
{
    // While writing fails, or when the queue refuses the creation, done is answered with nullopt
    // at once instead of waiting.
    if (Writable() && queue_.AddCreation(std::move(link), done)) return;
    done(std::nullopt);
}

bool BatchWriter::AddVisits(const VisitBatch& batch)
{
    // A batch with no counts and nothing to drop counts as stored, even while writing fails.
    if (batch.counts.empty() && !batch.dropDaysBefore) return true;
    if (!Writable()) return false;
    return queue_.WriteVisits(batch);
}

bool BatchWriter::Writable()
{
    std::lock_guard lock(stateMutex_);
    return state_.writable;
}

BatchWriter::State BatchWriter::Current()
{
    std::lock_guard lock(stateMutex_);
    return state_;
}

void BatchWriter::SetWritable(bool writable, const std::string& cause)
{
    bool changed;
    {
        std::lock_guard lock(stateMutex_);
        // On the first call only failing counts as a change, so a writable start goes unlogged.
        // Later, a flip counts, and so does a new cause while still failing: failing "timeout"
        // then failing "refused" logs twice.
        changed = stateSet_ ? writable != state_.writable || (!writable && cause != state_.problem) : !writable;
        stateSet_ = true;
        state_.writable = writable;
        state_.problem = writable ? std::string() : cause;
    }
    if (!changed) return;
    // Called after the lock is released, as BatchStore expects.
    store_.WritableChanged(writable);
    if (writable) {
        Log(LogLevel::Notice, name_ + ": writing");
    } else {
        Log(LogLevel::Error, name_ + ": cannot write, serving what can be read without making new links: " + cause);
    }
}

StoreStats BatchWriter::Stats()
{
    std::lock_guard lock(statsMutex_);
    return stats_;
}

void BatchWriter::CountCommit(bool committed, std::size_t jobs, std::chrono::steady_clock::time_point started)
{
    // The time is taken before locking, so waiting for the lock is not counted.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::lock_guard lock(statsMutex_);
    if (!committed) {
        ++stats_.failedCommits;
        return;
    }
    stats_.commits.Add(seconds);
    stats_.committedJobs += jobs;
}

void BatchWriter::Loop()
{
    std::deque<WriteJob> jobs;
    std::vector<std::optional<FoundLink>> numbers;
    auto failing = [this] { return !Writable(); };
    while (queue_.Take(jobs, kMaxBatch, retryAfter_, failing)) {
        std::string cause;
        if (jobs.empty()) {
            // The time to try writing again has come.
            bool ok = store_.TryAgain(cause);
            SetWritable(ok, cause);
            continue;
        }
        BatchOutcome outcome = BatchOutcome::NotSent;
        // Only FailedTryAgain sends the batch again, at most four times, with numbers reset before
        // each send.
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            auto started = std::chrono::steady_clock::now();
            numbers.assign(jobs.size(), std::nullopt);
            outcome = store_.WriteBatch(jobs, numbers, attempt, cause);
            // A NotSent batch counts neither as a commit nor as a failed commit.
            if (outcome != BatchOutcome::NotSent) CountCommit(outcome == BatchOutcome::Committed, jobs.size(), started);
            if (outcome != BatchOutcome::FailedTryAgain) break;
        }
        bool ok = outcome == BatchOutcome::Committed;
        if (ok) {
            SetWritable(true, {});
        } else {
            Log(LogLevel::Error,
                name_ + ": cannot store " + std::to_string(jobs.size()) + " creations or visit counts: " + cause);
            SetWritable(false, cause);
        }
        // Every job in the batch is answered before the deque is cleared for the next Take.
        WriteQueue::Settle(jobs, ok, numbers);
        jobs.clear();
    }
}

}  // namespace zv::shortlink
