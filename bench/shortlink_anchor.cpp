// SPDX-License-Identifier: MIT
// Helper of bench/shortlink_bench.sh (not part of the bench program):
//
//   shortlink_anchor insert DB SECONDS   SQLite's own durable insert rate: one row per
//                                        transaction, WAL with synchronous=FULL, a table and index
//                                        like the service's; prints "inserts_per_second N".
//   shortlink_anchor fill DB FIRST COUNT DOMAIN
//                                        adds COUNT links (targets numbered from FIRST) through the
//                                        service's own store, the service's code path, batched.
//   shortlink_anchor codes DB COUNT      prints the codes of links 1 to COUNT, one a line, as the
//                                        service calls them (the database's key).
// For fill and codes, DB is an SQLite file or a postgresql:// URI (the PostgreSQL store).
#include "shortlink/codes.h"
#include "shortlink/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<zv::shortlink::LinkStore> OpenStore(const char* db, std::string& error)
{
    if (std::string_view(db).starts_with("postgresql://")) {
        zv::shortlink::PostgresStoreOptions options;
        options.uri = db;
        auto store = zv::shortlink::OpenPostgresStore(options, error);
        // The server is reached in the background: wait for the key.
        for (int i = 0; store && store->KeyPending() && i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return store;
    }
    return zv::shortlink::OpenSqliteStore(db, error);
}

int Insert(const char* path, double seconds)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK) return 1;
    const char* setup =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
        "CREATE TABLE IF NOT EXISTS links(id INTEGER PRIMARY KEY AUTOINCREMENT, domain INTEGER NOT NULL,"
        " target TEXT NOT NULL, hash INTEGER NOT NULL, created INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS links_by_hash ON links(hash);";
    if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO links(domain, target, hash, created) VALUES(1, ?1, ?2, 0)", -1, &ins, nullptr);
    long n = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        std::string target =
            "http://mp3.zorvane.net/bd/anchor" + std::to_string(n) + "/" + std::to_string(n * 7919) + "/";
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_text(ins, 1, target.data(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(n * 0x9E3779B97F4A7C15ULL));
        if (sqlite3_step(ins) != SQLITE_DONE) return 1;
        sqlite3_reset(ins);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
        ++n;
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("inserts_per_second %.0f\n", n / took);
    sqlite3_finalize(ins);
    sqlite3_close(db);
    return 0;
}

int Fill(const char* path, long first, long count, const char* domain)
{
    std::string error;
    auto store = OpenStore(path, error);
    if (!store) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::mutex m;
    std::condition_variable cv;
    long left = count;
    std::atomic<long> failed{0};
    auto start = Clock::now();
    // In rounds of 50,000 so that the queue stays small.
    for (long i = first; i < first + count;) {
        long round = std::min(50000L, first + count - i);
        {
            std::lock_guard lock(m);
            left = round;
        }
        for (long k = 0; k < round; ++k, ++i) {
            std::string target =
                "http://mp3.zorvane.net/bd/fill" + std::to_string(i) + "/" + std::to_string(i * 7919) + "/";
            store->FindOrCreate(zv::shortlink::NewLink{domain, std::move(target), {}, {}, 0},
                                [&](std::optional<zv::shortlink::FoundLink> number) {
                                    if (!number) ++failed;
                                    std::lock_guard lock(m);
                                    if (--left == 0) cv.notify_one();
                                });
        }
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return left == 0; });
    }
    store->Close();
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("filled %ld links in %.1f s (%ld failed)\n", count, took, failed.load());
    return failed ? 1 : 0;
}

int Codes(const char* path, long count)
{
    std::string error;
    auto store = OpenStore(path, error);
    auto key = store ? store->Key() : std::nullopt;
    if (!key) {
        std::fprintf(stderr, "no key of codes in %s %s\n", path, error.c_str());
        return 1;
    }
    zv::shortlink::CodeBook book(*key);
    for (long i = 1; i <= count; ++i) {
        auto code = book.Code(i);
        if (!code) {
            std::fprintf(stderr, "the cipher of the codes failed\n");
            return 1;
        }
        std::printf("%s\n", code->c_str());
    }
    store->Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "insert") return Insert(argv[2], std::atof(argv[3]));
    if (argc == 6 && std::string(argv[1]) == "fill") {
        return Fill(argv[2], std::atol(argv[3]), std::atol(argv[4]), argv[5]);
    }
    if (argc == 4 && std::string(argv[1]) == "codes") return Codes(argv[2], std::atol(argv[3]));
    std::fprintf(stderr, "usage: shortlink_anchor insert DB SECONDS | fill DB FIRST COUNT DOMAIN | codes DB COUNT\n");
    return 2;
}
