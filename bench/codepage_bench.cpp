// SPDX-License-Identifier: MIT
// Code-page conversions of 10 MB and of 50 bytes against iconv(3) converting the same bytes in the
// same process with a descriptor kept open (the anchors, BM_Anchor_*), and their growth with the
// input.
//
// Each conversion's counter x_anchor is its processor time per call divided by that of its anchor
// in the same run (anchors run first). GBK to UTF-8 and Big5 to GBK go through UTF-16, as the system
// converts; iconv converts directly. Big5ToGbk also simplifies, which iconv cannot: its anchor is
// the conversion alone.
//
// The program converts once per answer, so the first call of a process counts as much as the
// steady state, and the two are measured apart, each in alternating rounds against iconv with the
// round-by-round ratio's median and spread (x_anchor, x_anchor_min, x_anchor_max):
//   BM_FirstCall_*  one 10 MB conversion as the first of a fresh process (codepage_first_call,
//                   started once per round for ours and once for iconv's, from iconv_open on),
//                   also as the ratio of the processes' processor times (cpu_x ...);
//   BM_Steady_*     one 10 MB conversion in this process once both have run before.
#include <benchmark/benchmark.h>

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_data.h"
#include "bench_growth.h"
#include "bench_timing.h"
#include "text/codepage.h"
#include "web/charset.h"

namespace {

using namespace zv::bench;

constexpr std::size_t kTenMb = 10u << 20;
constexpr std::size_t kSmall = 50;

// GB2312 characters (lead B0-D6, trail A1-FE: all in GBK) and ASCII.
std::string GbkData(std::size_t size)
{
    return MixedData(size, 2, 0xB0, 0x27, [](std::mt19937& rng) { return 0xA1 + rng() % 0x5E; });
}

// Big5 characters of the frequent area (lead A4-C5, trails 40-7E and A1-FE: all in GBK) and ASCII.
std::string Big5Data(std::size_t size)
{
    return MixedData(size, 3, 0xA4, 0x22, [](std::mt19937& rng) {
        const unsigned t = rng() % 157;
        return t < 63 ? 0x40 + t : 0xA1 + t - 63;
    });
}

// iconv(3) with its descriptor kept open, writing into a buffer kept between calls.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv()
    {
        if (Valid()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): (iconv_t)-1 is iconv's failure value
    bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // The converted bytes; empty when iconv stops before the end.
    std::string_view Convert(std::string_view in)
    {
        if (out_.size() < in.size() * 4) out_.resize(in.size() * 4);
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        std::size_t srcLeft = in.size();
        char* dst = out_.data();
        std::size_t dstLeft = out_.size();
        if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1) || srcLeft != 0) return {};
        return {out_.data(), out_.size() - dstLeft};
    }

private:
    iconv_t cd_;
    std::string out_;
};

struct Inputs {
    std::string gbk, utf8, big5;
};

// The inputs of one size; the UTF-8 text is the GBK text converted by iconv.
const Inputs& InputsOf(std::size_t size)
{
    static std::map<std::size_t, Inputs> inputs;
    auto it = inputs.find(size);
    if (it == inputs.end()) {
        Inputs in;
        in.gbk = GbkData(size);
        in.big5 = Big5Data(size);
        Iconv toUtf8("UTF-8", "CP936");
        in.utf8 = std::string(toUtf8.Convert(in.gbk));
        it = inputs.emplace(size, std::move(in)).first;
    }
    return it->second;
}

void Anchor(benchmark::State& state, const char* name, const char* to, const char* from, const std::string& input)
{
    Iconv cd(to, from);
    if (!cd.Valid() || cd.Convert(input).empty()) {
        state.SkipWithError("iconv cannot convert the input");
        return;
    }
    AnchorTimes()[name] = TimedLoop(state, [&] { benchmark::DoNotOptimize(cd.Convert(input).size()); });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

template <typename Convert>
void Ours(benchmark::State& state, const char* anchor, const std::string& input, Convert convert)
{
    const zv::Text text(input);
    SetRatio(state, anchor, TimedLoop(state, [&] { benchmark::DoNotOptimize(convert(text)); }));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

std::size_t GbkToUtf8Size(const zv::Text& gbk)
{
    return zv::UnicodeToMultiByte(zv::MultiByteToUnicode(gbk, 936), 65001).View().size();
}
std::size_t GbkToUtf8NlsSize(const zv::Text& gbk)
{
    return zv::nls::FromWide(zv::nls::kUtf8, zv::nls::ToWide(zv::nls::kGbk, gbk.View())).size();
}
std::size_t Utf8ToAnsiSize(const zv::Text& utf8) { return zv::Utf8ToAnsi(utf8).View().size(); }
std::size_t Big5CodePageToGbkSize(const zv::Text& big5) { return zv::Big5CodePageToGbk(big5).View().size(); }
std::size_t Big5ToGbkSize(const zv::Text& big5) { return zv::Big5ToGbk(big5).View().size(); }

// ---- 10 MB -----------------------------------------------------------------------------------

void BM_Anchor_Iconv_GbkToUtf8(benchmark::State& state)
{
    Anchor(state, "GbkToUtf8", "UTF-8", "CP936", InputsOf(kTenMb).gbk);
}
void BM_Anchor_Iconv_Utf8ToGbk(benchmark::State& state)
{
    Anchor(state, "Utf8ToGbk", "CP936", "UTF-8", InputsOf(kTenMb).utf8);
}
void BM_Anchor_Iconv_Big5ToGbk(benchmark::State& state)
{
    Anchor(state, "Big5ToGbk", "CP936", "CP950", InputsOf(kTenMb).big5);
}
void BM_GbkToUtf8(benchmark::State& state) { Ours(state, "GbkToUtf8", InputsOf(kTenMb).gbk, GbkToUtf8Size); }
void BM_GbkToUtf8_Nls(benchmark::State& state) { Ours(state, "GbkToUtf8", InputsOf(kTenMb).gbk, GbkToUtf8NlsSize); }
void BM_Utf8ToAnsi(benchmark::State& state) { Ours(state, "Utf8ToGbk", InputsOf(kTenMb).utf8, Utf8ToAnsiSize); }
void BM_Big5CodePageToGbk(benchmark::State& state)
{
    Ours(state, "Big5ToGbk", InputsOf(kTenMb).big5, Big5CodePageToGbkSize);
}
void BM_Big5ToGbk(benchmark::State& state) { Ours(state, "Big5ToGbk", InputsOf(kTenMb).big5, Big5ToGbkSize); }

BENCHMARK(BM_Anchor_Iconv_GbkToUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Anchor_Iconv_Utf8ToGbk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Anchor_Iconv_Big5ToGbk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GbkToUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GbkToUtf8_Nls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToAnsi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Big5CodePageToGbk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Big5ToGbk)->Unit(benchmark::kMillisecond);

// ---- 10 MB, first call of a process and steady state, in alternating rounds -------------------

void SetSpread(benchmark::State& state, std::vector<double> ratios, const std::string& name = "x_anchor")
{
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    state.counters[name] = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    state.counters[name + "_min"] = ratios.front();
    state.counters[name + "_max"] = ratios.back();
    state.counters["rounds"] = static_cast<double>(n);
}

struct FirstCallTime {
    double wall = -1;  // nanoseconds
    double cpu = -1;  // of the process
};

// The times that codepage_first_call reports for a case over a file; negative on failure.
FirstCallTime FirstCallNs(const std::string& which, const std::string& path)
{
    const std::string command = std::string(ZV_CODEPAGE_FIRST_CALL) + " " + which + " " + path;
    FILE* out = popen(command.c_str(), "r");
    if (!out) return {};
    long long wall = -1;
    long long cpu = -1;
    std::size_t size = 0;
    const bool read = std::fscanf(out, "%lld %lld %zu", &wall, &cpu, &size) == 3;
    if (pclose(out) != 0 || !read) return {};
    return {static_cast<double>(wall), static_cast<double>(cpu)};
}

// x_anchor: the ratio of the wall times; cpu_x: of the processor times, the steadier figure on a
// loaded machine.
void FirstCall(benchmark::State& state, const std::string& which, const std::string& input)
{
    const std::string path = "/tmp/zv-codepage-first-call-" + std::to_string(getpid()) + "-" + which;
    std::ofstream(path, std::ios::binary) << input;
    std::vector<double> wall;
    std::vector<double> cpu;
    for (auto _ : state) {
        for (int64_t round = 0; round < state.range(0); ++round) {
            FirstCallTime ours;
            FirstCallTime anchor;
            if (round % 2 == 0) {
                anchor = FirstCallNs("iconv-" + which, path);
                ours = FirstCallNs(which, path);
            } else {
                ours = FirstCallNs(which, path);
                anchor = FirstCallNs("iconv-" + which, path);
            }
            if (ours.wall <= 0 || anchor.wall <= 0 || ours.cpu <= 0 || anchor.cpu <= 0) {
                std::remove(path.c_str());
                state.SkipWithError("codepage_first_call failed");
                return;
            }
            wall.push_back(ours.wall / anchor.wall);
            cpu.push_back(ours.cpu / anchor.cpu);
        }
    }
    std::remove(path.c_str());
    SetSpread(state, wall);
    SetSpread(state, cpu, "cpu_x");
}

template <typename Convert>
void Steady(benchmark::State& state, const char* to, const char* from, const std::string& input, Convert convert)
{
    Iconv cd(to, from);
    const zv::Text text(input);
    if (!cd.Valid() || cd.Convert(input).empty() || convert(text) == 0) {
        state.SkipWithError("a conversion failed");
        return;
    }
    std::vector<double> ratios;
    for (auto _ : state) {
        for (int64_t round = 0; round < state.range(0); ++round) {
            double ours = 0;
            double anchor = 0;
            const auto timeOurs = [&] {
                const double start = ThreadSeconds();
                benchmark::DoNotOptimize(convert(text));
                ours = ThreadSeconds() - start;
            };
            const auto timeAnchor = [&] {
                const double start = ThreadSeconds();
                benchmark::DoNotOptimize(cd.Convert(input).size());
                anchor = ThreadSeconds() - start;
            };
            if (round % 2 == 0) {
                timeAnchor();
                timeOurs();
            } else {
                timeOurs();
                timeAnchor();
            }
            ratios.push_back(ours / anchor);
        }
    }
    SetSpread(state, ratios);
}

void BM_FirstCall_Utf8ToAnsi(benchmark::State& state) { FirstCall(state, "utf8-to-ansi", InputsOf(kTenMb).utf8); }
void BM_FirstCall_Big5CodePageToGbk(benchmark::State& state) { FirstCall(state, "big5-to-gbk", InputsOf(kTenMb).big5); }
void BM_FirstCall_GbkToUtf8(benchmark::State& state) { FirstCall(state, "gbk-to-utf8", InputsOf(kTenMb).gbk); }
void BM_Steady_Utf8ToAnsi(benchmark::State& state)
{
    Steady(state, "CP936", "UTF-8", InputsOf(kTenMb).utf8, Utf8ToAnsiSize);
}
void BM_Steady_Big5CodePageToGbk(benchmark::State& state)
{
    Steady(state, "CP936", "CP950", InputsOf(kTenMb).big5, Big5CodePageToGbkSize);
}
void BM_Steady_GbkToUtf8(benchmark::State& state)
{
    Steady(state, "UTF-8", "CP936", InputsOf(kTenMb).gbk, GbkToUtf8Size);
}

BENCHMARK(BM_FirstCall_Utf8ToAnsi)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstCall_Big5CodePageToGbk)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstCall_GbkToUtf8)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Steady_Utf8ToAnsi)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Steady_Big5CodePageToGbk)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Steady_GbkToUtf8)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- 50 bytes: the cost of one call ----------------------------------------------------------

void BM_Anchor_Iconv_GbkToUtf8_50(benchmark::State& state)
{
    Anchor(state, "GbkToUtf8_50", "UTF-8", "CP936", InputsOf(kSmall).gbk);
}
void BM_Anchor_Iconv_Utf8ToGbk_50(benchmark::State& state)
{
    Anchor(state, "Utf8ToGbk_50", "CP936", "UTF-8", InputsOf(kSmall).utf8);
}
void BM_Anchor_Iconv_Big5ToGbk_50(benchmark::State& state)
{
    Anchor(state, "Big5ToGbk_50", "CP936", "CP950", InputsOf(kSmall).big5);
}
void BM_GbkToUtf8_50(benchmark::State& state) { Ours(state, "GbkToUtf8_50", InputsOf(kSmall).gbk, GbkToUtf8Size); }
void BM_Utf8ToAnsi_50(benchmark::State& state) { Ours(state, "Utf8ToGbk_50", InputsOf(kSmall).utf8, Utf8ToAnsiSize); }
void BM_Big5CodePageToGbk_50(benchmark::State& state)
{
    Ours(state, "Big5ToGbk_50", InputsOf(kSmall).big5, Big5CodePageToGbkSize);
}
void BM_Big5ToGbk_50(benchmark::State& state) { Ours(state, "Big5ToGbk_50", InputsOf(kSmall).big5, Big5ToGbkSize); }

BENCHMARK(BM_Anchor_Iconv_GbkToUtf8_50);
BENCHMARK(BM_Anchor_Iconv_Utf8ToGbk_50);
BENCHMARK(BM_Anchor_Iconv_Big5ToGbk_50);
BENCHMARK(BM_GbkToUtf8_50);
BENCHMARK(BM_Utf8ToAnsi_50);
BENCHMARK(BM_Big5CodePageToGbk_50);
BENCHMARK(BM_Big5ToGbk_50);

// ---- Growth: 1, 4 and 16 MB, expected O(n) ---------------------------------------------------

void BM_Growth_Utf8ToAnsi(benchmark::State& state)
{
    const zv::Text text(InputsOf(static_cast<std::size_t>(state.range(0))).utf8);
    for (auto _ : state) benchmark::DoNotOptimize(Utf8ToAnsiSize(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.View().size()));
    state.SetComplexityN(static_cast<int64_t>(text.View().size()));
}

void BM_Growth_Big5ToGbk(benchmark::State& state)
{
    const zv::Text text(InputsOf(static_cast<std::size_t>(state.range(0))).big5);
    for (auto _ : state) benchmark::DoNotOptimize(Big5ToGbkSize(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.View().size()));
    state.SetComplexityN(static_cast<int64_t>(text.View().size()));
}

// Characters that GBK cannot hold, each looked up for a best fit and given the default character,
// and malformed UTF-8, each restarting the decoder.
void BM_Growth_Utf8ToAnsi_Unmappable(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    std::string utf8;
    utf8.reserve(n + 8);
    while (utf8.size() < n)
        utf8 +=
            "\xE0\xB8\x81\xC2\xB2\x80"
            "a";  // Thai ko kai, superscript two, a stray byte
    const zv::Text text(utf8);
    for (auto _ : state) benchmark::DoNotOptimize(Utf8ToAnsiSize(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utf8.size()));
    state.SetComplexityN(static_cast<int64_t>(utf8.size()));
}

ZV_GROWTH(BM_Growth_Utf8ToAnsi);
ZV_GROWTH(BM_Growth_Big5ToGbk);
ZV_GROWTH(BM_Growth_Utf8ToAnsi_Unmappable);

}  // namespace
