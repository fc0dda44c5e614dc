// SPDX-License-Identifier: MIT
// The writer thread of a store, the same for every store: it owns the queue of creations and
// visit counts (write_queue.h), takes every job waiting at that moment into one batch, has the
// store write it, answers the jobs, and keeps the state of writing (writable or not, and why;
// one log line when it changes) and the counts of commits. While writing fails, creations are
// answered with a failure at once and the store is asked to try again now and then.
//
// A store supplies only two things (BatchStore): writing a batch, and trying again; BatchedStore
// joins the two.
#pragma once

#include "shortlink/store.h"
#include "shortlink/write_queue.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::shortlink {

enum class BatchOutcome {
    Committed,
    Failed,  // written and not committed
    FailedTryAgain,  // not committed, and worth sending again at once (a lost connection, a deadlock)
    NotSent,  // not written at all (no connection to write on): not a commit
};

class BatchStore {
public:
    virtual ~BatchStore() = default;
    // Writes the jobs in one transaction, with the link of each creation (new or found) in numbers (as many
    // as jobs; nullopt for the other jobs). attempt counts the times the same batch was sent
    // before. Unless Committed, cause says why.
    virtual BatchOutcome WriteBatch(std::deque<WriteJob>& jobs, std::vector<std::optional<FoundLink>>& numbers,
                                    int attempt, std::string& cause) = 0;
    // While writing fails, now and then: true once writing works again, else false with the cause.
    virtual bool TryAgain(std::string& cause) = 0;
    // After the state of writing changed (called on the thread that changed it, with no lock held).
    virtual void WritableChanged(bool /*writable*/) {}
};

class BatchWriter {
public:
    // name: the store's name in the log lines; retryAfter: how often writing is tried again
    // while it fails.
    BatchWriter(std::string name, std::chrono::milliseconds retryAfter, BatchStore& store);
    ~BatchWriter() { Close(); }

    // Starts the writer thread.
    void Start();
    // Finishes the work handed over so far and refuses more; waits for the writer thread.
    void Close();

    // As LinkStore::FindOrCreate and LinkStore::AddVisits.
    void FindOrCreate(NewLink link, LinkStore::Done done);
    bool AddVisits(const VisitBatch& batch);

    // Sets the state of writing; logged when it changes (writable from the start goes without
    // saying, failing from the start does not).
    void SetWritable(bool writable, const std::string& cause);
    struct State {
        bool writable = false;
        std::string problem;  // why not, while not writable
    };
    State Current();

    // The counts of commits (roundTrips left to the store).
    StoreStats Stats();

private:
    void Loop();
    bool Writable();
    void CountCommit(bool committed, std::size_t jobs, std::chrono::steady_clock::time_point started);

    std::string name_;
    std::chrono::milliseconds retryAfter_;
    BatchStore& store_;

    std::mutex stateMutex_;
    State state_;
    bool stateSet_ = false;  // whether the state was set once

    std::mutex statsMutex_;
    StoreStats stats_;

    WriteQueue queue_;
    std::thread thread_;
};

// A store whose writes go through a batch writer: creations and visit counts are the writer's,
// the state of writing and the counts of commits are read from it, and the store implements
// BatchStore. The store starts the writer once it is open, and closes it first when it closes.
class BatchedStore : public LinkStore, protected BatchStore {
public:
    void FindOrCreate(NewLink link, Done done) final { batchWriter_.FindOrCreate(std::move(link), std::move(done)); }
    bool AddVisits(const VisitBatch& batch) final { return batchWriter_.AddVisits(batch); }

protected:
    BatchedStore(std::string name, std::chrono::milliseconds retryAfter)
        : batchWriter_(std::move(name), retryAfter, *this)
    {}

    BatchWriter batchWriter_;
};

}  // namespace zv::shortlink
