// SPDX-License-Identifier: MIT
// Reading a 256 MB answer from the loopback test server with 网页_访问, without and with GTK up
// (the reads then process the pending messages of a real display connection), against two
// anchors fetching the same address in the same run: a plain libcurl easy handle collecting the
// body into memory, and the curl program. Needs the services of scripts/test-services.sh
// (ZV_HTTP_PORT) and, for the GTK cases, a DISPLAY.
//
// BM_WebRequestVsCurl and BM_WebRequestGtkVsCurl run the request and the libcurl anchor in
// alternating rounds (the order swapped every round) and give, round by round, the request's
// wall time and its thread's processor time (user and system) over the anchor's: the median
// (wall_x, cpu_x) with the lowest and highest round (_min, _max). The processor time is the
// steadier figure on a loaded machine, where the wall time is mostly the server's and the
// scheduler's.
//
// Also the cost of one ProcessPendingMessages call when nothing waits, with GTK up, each way of
// learning that a descriptor became ready (pending_gtk.h), against one poll() of one descriptor
// (a system call that finds nothing), in the same run.
//
// BM_FetchTextVsCurl: FetchText (the Convert command's request) of a 100-byte answer against
// libcurl with a new easy handle for each request (as the request opens one), sending the same
// header lines as the request and collecting the body into a string, in alternating rounds of
// kFetchBatch requests each; wall_x and cpu_x as above.
//
// Counters of the single requests: bytes_per_second (throughput), and for 网页_访问
// peak_over_body, the growth of the process's peak resident memory during one request divided by
// the body size (the peak is reset through /proc/self/clear_refs before each request).
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_curl.h"
#include "bench_timing.h"
#include "convert/convert_command.h"
#include "text/pending.h"
#include "text/pending_gtk.h"
#include "web/web_request.h"

extern char** environ;

namespace {

using namespace zv::bench;

constexpr int64_t kBody = 256LL * 1024 * 1024;

// The address of the big answer on the loopback test server, without "http://"; the empty string,
// and the benchmark skipped with the reason, when the server's port is not known.
std::string BigAddress(benchmark::State& state)
{
    const char* port = std::getenv("ZV_HTTP_PORT");
    if (!port || !*port) {
        state.SkipWithError("ZV_HTTP_PORT is not set: eval \"$(scripts/test-services.sh start)\" first");
        return std::string();
    }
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

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// GTK with its display connection, once for the rest of the process.
bool GtkUp()
{
    static const bool up = gtk_init_check(nullptr, nullptr);
    return up;
}

// The big answer's address, and GTK up when withGtk; empty, and the benchmark skipped, when either
// cannot be had.
std::string BigAddressWith(benchmark::State& state, bool withGtk)
{
    std::string address = BigAddress(state);
    if (!address.empty() && withGtk && !GtkUp()) {
        state.SkipWithError("GTK cannot open the display (DISPLAY)");
        return std::string();
    }
    return address;
}

// The program around the request: with GTK up, the window's message pump between reads, as in
// the program; without, nothing.
class BenchHost final : public zv::WebRequestHost {
public:
    explicit BenchHost(bool pump) : pump_(pump) {}
    void BetweenReads() override
    {
        if (pump_) zv::ProcessPendingMessages();
    }
    void ShowNotice(const zv::Text&) override {}

private:
    bool pump_;
};

void WebRequest(benchmark::State& state, bool withGtk)
{
    const std::string address = BigAddressWith(state, withGtk);
    if (address.empty()) return;
    BenchHost host(withGtk);
    double worstPeak = 0;
    for (auto _ : state) {
        ResetPeak();
        const long before = StatusKb("VmRSS");
        zv::Text text(address);
        const zv::ByteSet body = zv::网页_访问(host, text);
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

void BM_WebRequest(benchmark::State& state) { WebRequest(state, false); }

void BM_WebRequestGtk(benchmark::State& state) { WebRequest(state, true); }

// Memory that grows by realloc, doubling, as in libcurl's own "get in memory" example (large
// blocks then move without being copied).
struct Memory {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    ~Memory() { std::free(data); }
};

size_t AppendBody(char* data, size_t size, size_t count, void* userdata)
{
    auto* m = static_cast<Memory*>(userdata);
    const std::size_t n = size * count;
    if (m->size + n > m->capacity) {
        const std::size_t capacity = std::max(m->size + n, m->capacity * 2);
        void* grown = std::realloc(m->data, capacity);
        if (!grown) return 0;
        m->data = static_cast<char*>(grown);
        m->capacity = capacity;
    }
    std::memcpy(m->data + m->size, data, n);
    m->size += n;
    return n;
}

// The anchor: libcurl's easy interface, the body appended to memory as it comes, with the same
// receive buffer as the HTTP layer (with curl's default of 16 kB it is slower than the layer).
// False when the answer came back short.
bool CurlIntoMemory(const std::string& address)
{
    const std::string url = "http://" + address;
    Memory body;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    benchmark::DoNotOptimize(body.data);
    return result == CURLE_OK && static_cast<int64_t>(body.size) == kBody;
}

// Calls once() in every iteration of the benchmark; the first failure ends it with the error.
template <typename Once>
void EveryIteration(benchmark::State& state, Once once, const char* error)
{
    for (auto _ : state) {
        if (!once()) {
            state.SkipWithError(error);
            return;
        }
    }
}

void BM_CurlIntoMemory(benchmark::State& state)
{
    const std::string address = BigAddress(state);
    if (address.empty()) return;
    EveryIteration(
        state, [&] { return CurlIntoMemory(address); }, "the anchor's answer came back short");
    state.SetBytesProcessed(state.iterations() * kBody);
}

// The request as the program makes it; false when the answer came back short.
bool WebRequestOnce(zv::WebRequestHost& host, const std::string& address)
{
    zv::Text text(address);
    const zv::ByteSet body = zv::网页_访问(host, text);
    benchmark::DoNotOptimize(body.Data());
    return body.Count() == kBody;
}

struct Cost {
    double wall = 0;
    double cpu = 0;
};

Cost Measure(const std::function<bool()>& run, bool& ok)
{
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadSeconds();
    ok = run() && ok;
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            ThreadSeconds() - cpuStart};
}

void SetSpread(benchmark::State& state, const std::string& name, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    state.counters[name] = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    state.counters[name + "_min"] = values.front();
    state.counters[name + "_max"] = values.back();
}

// ours against anchor (each gives false when its answer came back short) in state.range(0)
// rounds, taking turns at going first; the ratios of wall and processor time as medians with
// their spread.
template <class Ours, class Anchor>
void AlternatingRounds(benchmark::State& state, const Ours& ours, const Anchor& anchor)
{
    std::vector<double> wall;
    std::vector<double> cpu;
    bool ok = true;
    for (auto _ : state) {
        for (int64_t round = 0; round < state.range(0); ++round) {
            Cost a;
            Cost b;
            if (round % 2 == 0) {
                b = Measure(anchor, ok);
                a = Measure(ours, ok);
            } else {
                a = Measure(ours, ok);
                b = Measure(anchor, ok);
            }
            wall.push_back(a.wall / b.wall);
            cpu.push_back(a.cpu / b.cpu);
        }
    }
    if (!ok) {
        state.SkipWithError("an answer came back short");
        return;
    }
    SetSpread(state, "wall_x", wall);
    SetSpread(state, "cpu_x", cpu);
    state.counters["rounds"] = static_cast<double>(wall.size());
}

// The request against the anchor in state.range(0) alternating rounds.
void RequestVsCurl(benchmark::State& state, bool withGtk)
{
    const std::string address = BigAddressWith(state, withGtk);
    if (address.empty()) return;
    BenchHost host(withGtk);
    AlternatingRounds(
        state, [&] { return WebRequestOnce(host, address); }, [&] { return CurlIntoMemory(address); });
}

void BM_WebRequestVsCurl(benchmark::State& state) { RequestVsCurl(state, false); }

void BM_WebRequestGtkVsCurl(benchmark::State& state) { RequestVsCurl(state, true); }

// ---------------------------------------------------------------------------------------------
// A small answer, as the short-link service gives one.

constexpr int64_t kSmallBody = 100;
constexpr int kFetchBatch = 20;

std::string SmallAddress(benchmark::State& state)
{
    const char* port = std::getenv("ZV_HTTP_PORT");
    if (!port || !*port) {
        state.SkipWithError("ZV_HTTP_PORT is not set: eval \"$(scripts/test-services.sh start)\" first");
        return std::string();
    }
    // An answer of the short-link service's form, filled to kSmallBody bytes (none of them zero).
    std::string answer = R"(({"url":"http://example.com/Zx9aB3cD"}))";
    answer.insert(answer.size() - 3, static_cast<std::size_t>(kSmallBody) - answer.size(), 'x');
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : answer) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    return "127.0.0.1:" + std::string(port) + "/bytes/" + hex;
}

// The header lines the web request sends for a GET of address: its User-Agent and the header block
// that the request reports having sent. The anchor sends them too, so that the server reads the
// same request from both.
class RequestHeaders {
public:
    RequestHeaders(zv::WebRequestHost& host, const std::string& address)
    {
        Append(std::string("User-Agent: ") + zv::kWebUserAgent);
        zv::Text target(address);
        zv::Text block;
        zv::网页_访问(host, target, std::nullopt, zv::Text(), &block);
        for (std::string_view rest = block.View(); !rest.empty();) {
            const std::size_t end = std::min(rest.find("\r\n"), rest.size());
            if (end > 0) Append(std::string(rest.substr(0, end)));
            rest.remove_prefix(std::min(end + 2, rest.size()));
        }
    }
    ~RequestHeaders() { curl_slist_free_all(list_); }
    RequestHeaders(const RequestHeaders&) = delete;
    RequestHeaders& operator=(const RequestHeaders&) = delete;
    curl_slist* get() const { return list_; }

private:
    void Append(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
    curl_slist* list_ = nullptr;
};

// The anchor: a new easy handle sending the web request's header lines, the body collected into a
// string.
bool CurlFreshHandle(const std::string& url, const RequestHeaders& headers)
{
    std::string body;
    const bool got = CurlGetFresh(url, body, headers.get());
    benchmark::DoNotOptimize(body.data());
    return got && static_cast<int64_t>(body.size()) == kSmallBody;
}

bool FetchTextOnce(zv::WebRequestHost& host, const std::string& address)
{
    zv::Text text(address);
    const zv::Text answer = zv::FetchText(host, text);
    benchmark::DoNotOptimize(answer.View().data());
    return static_cast<int64_t>(answer.View().size()) == kSmallBody;
}

void BM_FetchText(benchmark::State& state)
{
    const std::string address = SmallAddress(state);
    if (address.empty()) return;
    BenchHost host(false);
    EveryIteration(
        state, [&] { return FetchTextOnce(host, address); }, "no answer");
}

void BM_CurlFreshHandle(benchmark::State& state)
{
    const std::string address = SmallAddress(state);
    if (address.empty()) return;
    const std::string url = "http://" + address;
    BenchHost host(false);
    const RequestHeaders headers(host, address);
    EveryIteration(
        state, [&] { return CurlFreshHandle(url, headers); }, "the anchor's answer came back short");
}

void BM_FetchTextVsCurl(benchmark::State& state)
{
    const std::string address = SmallAddress(state);
    if (address.empty()) return;
    const std::string url = "http://" + address;
    BenchHost host(false);
    // A batch of kFetchBatch requests, all made; true when every one was answered whole.
    const auto batch = [](auto once) {
        bool ok = true;
        for (int i = 0; i < kFetchBatch; ++i) ok = once() && ok;
        return ok;
    };
    const auto ours = [&] { return batch([&] { return FetchTextOnce(host, address); }); };
    const RequestHeaders headers(host, address);
    const auto anchor = [&] { return batch([&] { return CurlFreshHandle(url, headers); }); };
    AlternatingRounds(state, ours, anchor);
}

// One ProcessPendingMessages call with GTK up and nothing waiting, with the given way of learning
// that a descriptor became ready.
void PendingIdleGtk(benchmark::State& state, zv::ReadinessLook look)
{
    if (!GtkUp()) {
        state.SkipWithError("GTK cannot open the display (DISPLAY)");
        return;
    }
    const zv::ReadinessLook initial = zv::CurrentReadinessLook();
    if (!zv::UseReadinessLook(look)) {
        state.SkipWithError("the kernel gives this process no io_uring");
        return;
    }
    zv::ProcessPendingMessages();
    for (auto _ : state) zv::ProcessPendingMessages();
    zv::UseReadinessLook(initial);
}

void BM_PendingIdleGtkRing(benchmark::State& state) { PendingIdleGtk(state, zv::ReadinessLook::Ring); }

void BM_PendingIdleGtkPoll(benchmark::State& state) { PendingIdleGtk(state, zv::ReadinessLook::Poll); }

// Its anchor: one poll() of one descriptor that has nothing to read.
void BM_PollOneIdleFd(benchmark::State& state)
{
    int fds[2];
    if (pipe(fds) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    pollfd p{fds[0], POLLIN, 0};
    for (auto _ : state) benchmark::DoNotOptimize(poll(&p, 1, 0));
    close(fds[0]);
    close(fds[1]);
}

void BM_CurlProgram(benchmark::State& state)
{
    const std::string address = BigAddress(state);
    if (address.empty()) return;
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

// Registered in this order on purpose: GTK, once up, stays up for the benchmarks after it.
BENCHMARK(BM_CurlIntoMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WebRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WebRequestVsCurl)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CurlFreshHandle)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FetchText)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FetchTextVsCurl)->Arg(41)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PollOneIdleFd);
BENCHMARK(BM_PendingIdleGtkRing);
BENCHMARK(BM_PendingIdleGtkPoll);
BENCHMARK(BM_WebRequestGtk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WebRequestGtkVsCurl)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
