// Reading a 256 MB answer from the loopback test server: 网页_访问 against the curl program
// fetching the same address in the same run. Needs the services of scripts/test-services.sh
// (ZV_HTTP_PORT).
//
// Counters: bytes_per_second (throughput), and for 网页_访问 peak_over_body, the growth of the
// process's peak resident memory during one request divided by the body size (the peak is reset
// through /proc/self/clear_refs before each request).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "web/web_request.h"

extern char** environ;

namespace {

constexpr int64_t kBody = 256LL * 1024 * 1024;

std::string BigAddress()
{
    const char* port = std::getenv("ZV_HTTP_PORT");
    if (!port || !*port) return std::string();
    return "127.0.0.1:" + std::string(port) + "/big/" + std::to_string(kBody);
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    }
    return -1;
}

void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_WebRequest(benchmark::State& state)
{
    const std::string address = BigAddress();
    if (address.empty()) {
        state.SkipWithError("ZV_HTTP_PORT is not set: eval \"$(scripts/test-services.sh start)\" first");
        return;
    }
    double worstPeak = 0;
    for (auto _ : state) {
        ResetPeak();
        const long before = StatusKb("VmRSS");
        zv::Text text(address);
        const zv::ByteSet body = zv::网页_访问(text);
        const long peak = StatusKb("VmHWM");
        if (body.Count() != kBody) {
            state.SkipWithError("the answer came back short");
            return;
        }
        const double over = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(kBody);
        if (over > worstPeak) worstPeak = over;
        benchmark::DoNotOptimize(body.Data());
    }
    state.SetBytesProcessed(state.iterations() * kBody);
    state.counters["peak_over_body"] = worstPeak;
}

void BM_CurlProgram(benchmark::State& state)
{
    const std::string address = BigAddress();
    if (address.empty()) {
        state.SkipWithError("ZV_HTTP_PORT is not set: eval \"$(scripts/test-services.sh start)\" first");
        return;
    }
    const std::string url = "http://" + address;
    for (auto _ : state) {
        const char* argv[] = {"curl", "-s", "-o", "/dev/null", url.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("the curl program cannot be started");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBody);
}

}  // namespace

BENCHMARK(BM_WebRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
