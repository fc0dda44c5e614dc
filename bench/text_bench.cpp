// SPDX-License-Identifier: MIT
// Text searching, splitting and replacing over large inputs, against plain std::string_view /
// memmem loops over the same bytes, and the growth of a byte set read in 1024-byte blocks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_data.h"
#include "bench_growth.h"
#include "text/bytes.h"
#include "text/text.h"

namespace {

// 10 << 20 is 10,485,760 bytes, the size of both shared inputs, so each scan of them covers about
// ten megabytes.
constexpr std::size_t kTenMb = 10u << 20;

// Words of lower-case letters, separated by spaces, commas and line breaks.
std::string AsciiData(std::size_t size)
{
    // A fixed seed makes every run and every benchmark read the same bytes, so results can be
    // compared across runs.
    std::mt19937 rng(1);
    std::string s;
    // The loop can overshoot by at most one word of up to 9 letters plus its separator, so 16
    // spare bytes keep the string from ever reallocating.
    s.reserve(size + 16);
    while (s.size() < size) {
        // rng() % 8 gives 0 to 7, so words are 2 to 9 letters long.
        const std::size_t word = 2 + rng() % 8;
        for (std::size_t i = 0; i < word; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
        // r runs from 0 to 15: 0 gives a line break (1 in 16), 1 to 3 a comma (3 in 16), and the
        // rest a space (12 in 16), which gives the split benchmarks a comma after about one word
        // in five.
        const unsigned r = rng() % 16;
        s.push_back(r == 0 ? '\n' : r < 4 ? ',' : ' ');
    }
    // This trims the overshoot so the length is exactly size; the last word may be cut short.
    s.resize(size);
    return s;
}

// Half GBK characters (lead B0-F7, trail A1-FE), half ASCII words and separators.
std::string GbkData(std::size_t size)
{
    // The lambda makes the trail byte: rng() % 0x5E gives 0 to 93, so trail bytes fall in 0xA1 to
    // 0xFE.
    return MixedData(size, 2, 0xB0, 0x48, [](std::mt19937& rng) { return 0xA1 + rng() % 0x5E; });
}

// A function-local static is built on the first call only and then shared by every benchmark, and
// that first call comes before any timed loop.
const std::string& Ascii()
{
    static const std::string s = AsciiData(kTenMb);
    return s;
}
const std::string& Gbk()
{
    static const std::string s = GbkData(kTenMb);
    return s;
}

// A needle that occurs only at the very end, so that every search scans all of the input.
constexpr std::string_view kAsciiNeedle = "zqxjzqxj";
// Like the data around it, this needle mixes bytes above 0x7F with ASCII letters, making 7 bytes
// in all.
constexpr std::string_view kGbkNeedle = "\xD6\xD0\xCE\xC4zqx";

// Appending the needle puts its only hit at offset 10,485,760, just after the generated bytes.
const zv::Text& AsciiWithNeedle()
{
    static const zv::Text t(Ascii() + std::string(kAsciiNeedle));
    return t;
}
const zv::Text& GbkWithNeedle()
{
    static const zv::Text t(Gbk() + std::string(kGbkNeedle));
    return t;
}

// ---- Find ------------------------------------------------------------------------------------

void BM_TextFind_Ascii(benchmark::State& state)
{
    const zv::Text& t = AsciiWithNeedle();
    // The needle is built outside the loop, so only the search itself is timed.
    const zv::Text needle(kAsciiNeedle);
    for (auto _ : state) benchmark::DoNotOptimize(zv::TextFind(t, needle));
    // Throughput counts the whole text, including the needle (10,485,768 bytes for the ASCII
    // case), because the search reads all of it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.View().size()));
}

void BM_TextFind_AsciiIgnoreCase(benchmark::State& state)
{
    const zv::Text& t = AsciiWithNeedle();
    // The data is all lower case, so this half-upper-case needle can match the appended "zqxjzqxj"
    // only when the true fourth argument makes the search ignore case.
    const zv::Text needle("ZQXJzqxj");
    for (auto _ : state) benchmark::DoNotOptimize(zv::TextFind(t, needle, std::nullopt, true));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.View().size()));
}

void BM_TextFind_Gbk(benchmark::State& state)
{
    const zv::Text& t = GbkWithNeedle();
    const zv::Text needle(kGbkNeedle);
    for (auto _ : state) benchmark::DoNotOptimize(zv::TextFind(t, needle));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.View().size()));
}

// Both baselines share one loop and one byte count, so memmem and string_view::find differ only in
// the call made.
void BaselineFind(benchmark::State& state, std::string_view hay, std::string_view needle, bool useMemmem)
{
    for (auto _ : state) {
        if (useMemmem) {
            benchmark::DoNotOptimize(memmem(hay.data(), hay.size(), needle.data(), needle.size()));
        } else {
            benchmark::DoNotOptimize(hay.find(needle));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hay.size()));
}

void BM_Baseline_Memmem_Ascii(benchmark::State& state)
{
    BaselineFind(state, AsciiWithNeedle().View(), kAsciiNeedle, true);
}
void BM_Baseline_StringViewFind_Ascii(benchmark::State& state)
{
    BaselineFind(state, AsciiWithNeedle().View(), kAsciiNeedle, false);
}
void BM_Baseline_Memmem_Gbk(benchmark::State& state) { BaselineFind(state, GbkWithNeedle().View(), kGbkNeedle, true); }
void BM_Baseline_StringViewFind_Gbk(benchmark::State& state)
{
    BaselineFind(state, GbkWithNeedle().View(), kGbkNeedle, false);
}

// ---- Split -----------------------------------------------------------------------------------

void BM_TextSplit(benchmark::State& state, const std::string& data)
{
    // The copy into zv::Text happens once, outside the timed loop.
    const zv::Text t(data);
    const zv::Text sep(",");
    for (auto _ : state) {
        zv::TextArray a = zv::TextSplit(t, sep);
        benchmark::DoNotOptimize(a.Count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The same pieces with string_view::find, each copied into a std::string.
void BM_BaselineSplit(benchmark::State& state, const std::string& data)
{
    const std::string_view hay(data);
    for (auto _ : state) {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        // Each comma ends the piece that began at start, so adjacent commas give an empty piece:
        // "ab,,c" gives "ab" and "", then "c" as the tail.
        for (std::size_t p; (p = hay.find(',', start)) != std::string_view::npos; start = p + 1)
            pieces.emplace_back(hay.substr(start, p - start));
        // The tail is added only when it is non-empty, so "a," gives one piece, "a", and no
        // trailing empty piece.
        if (start < hay.size()) pieces.emplace_back(hay.substr(start));
        benchmark::DoNotOptimize(pieces.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_TextSplit_Ascii(benchmark::State& state) { BM_TextSplit(state, Ascii()); }
void BM_TextSplit_Gbk(benchmark::State& state) { BM_TextSplit(state, Gbk()); }
void BM_Baseline_Split_Ascii(benchmark::State& state) { BM_BaselineSplit(state, Ascii()); }
void BM_Baseline_Split_Gbk(benchmark::State& state) { BM_BaselineSplit(state, Gbk()); }

// ---- ReplaceAll ------------------------------------------------------------------------------

void BM_TextReplaceAll(benchmark::State& state, const std::string& data, std::string_view sub, bool caseSensitive)
{
    const zv::Text t(data);
    const zv::Text subtext(sub);
    const zv::Text replacement("<>");
    for (auto _ : state) {
        // "AB" with caseSensitive false finds matches in the lower-case ASCII data only when case
        // is folded, because a case-sensitive search would find none.
        zv::Text r = zv::TextReplaceAll(t, subtext, replacement, std::nullopt, std::nullopt, caseSensitive);
        benchmark::DoNotOptimize(r.View().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The same replacement with memmem and appends to one std::string.
void BM_BaselineReplaceAll(benchmark::State& state, const std::string& data, std::string_view sub)
{
    const std::string_view hay(data);
    for (auto _ : state) {
        std::string out;
        // "ab" and "<>" are both 2 bytes long, so the output is exactly as long as the input and
        // this reserve prevents any regrowth.
        out.reserve(hay.size());
        std::size_t start = 0;
        // Each search starts past the previous match, so matches never overlap: in "abab" the hits
        // are at 0 and 2.
        while (const void* hit = memmem(hay.data() + start, hay.size() - start, sub.data(), sub.size())) {
            const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
            out.append(hay, start, p - start);
            out.append("<>");
            start = p + sub.size();
        }
        // npos copies everything after the last match, or the whole input when nothing matched.
        out.append(hay, start, std::string_view::npos);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_TextReplaceAll_Ascii(benchmark::State& state) { BM_TextReplaceAll(state, Ascii(), "ab", true); }
void BM_TextReplaceAll_AsciiIgnoreCase(benchmark::State& state) { BM_TextReplaceAll(state, Ascii(), "AB", false); }
// GBK lead and trail bytes are all at or above 0xA1, while 'a' and 'b' are 0x61 and 0x62, so every
// match here lies in the ASCII half and never inside a double-byte character.
void BM_TextReplaceAll_Gbk(benchmark::State& state) { BM_TextReplaceAll(state, Gbk(), "ab", true); }
void BM_Baseline_ReplaceAll_Ascii(benchmark::State& state) { BM_BaselineReplaceAll(state, Ascii(), "ab"); }
void BM_Baseline_ReplaceAll_Gbk(benchmark::State& state) { BM_BaselineReplaceAll(state, Gbk(), "ab"); }

// Milliseconds suit the unit because each iteration reads ten megabytes.
BENCHMARK(BM_TextFind_Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextFind_AsciiIgnoreCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Memmem_Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_StringViewFind_Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextFind_Gbk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Memmem_Gbk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_StringViewFind_Gbk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSplit_Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Split_Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSplit_Gbk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Split_Gbk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextReplaceAll_Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextReplaceAll_AsciiIgnoreCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_ReplaceAll_Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextReplaceAll_Gbk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_ReplaceAll_Gbk)->Unit(benchmark::kMillisecond);

// ---- Growth: 1, 4 and 16 MB, expected O(n) ---------------------------------------------------

void BM_Growth_TextFind(benchmark::State& state)
{
    // state.range(0) is the input size in bytes, and SetComplexityN passes it on so the library
    // can fit time against size.
    const auto n = static_cast<std::size_t>(state.range(0));
    // The data is generated again for each size, outside the timed loop, with the 7-byte needle
    // placed at the end.
    const zv::Text t(GbkData(n) + std::string(kGbkNeedle));
    const zv::Text needle(kGbkNeedle);
    for (auto _ : state) benchmark::DoNotOptimize(zv::TextFind(t, needle));
    // The byte count uses n, so the 7 needle bytes are left out of the throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.SetComplexityN(static_cast<int64_t>(n));
}

void BM_Growth_TextSplit(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const zv::Text t(GbkData(n));
    for (auto _ : state) benchmark::DoNotOptimize(zv::TextSplit(t).Count());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.SetComplexityN(static_cast<int64_t>(n));
}

void BM_Growth_TextReplaceAll(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const zv::Text t(GbkData(n));
    const zv::Text sub("A");  // folds onto "a": many matches
    const zv::Text rep("<>");
    for (auto _ : state) benchmark::DoNotOptimize(zv::TextReplaceAll(t, sub, rep).View().size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.SetComplexityN(static_cast<int64_t>(n));
}

void BM_Growth_TextRemoveSpaces(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const zv::Text t(GbkData(n));
    for (auto _ : state) benchmark::DoNotOptimize(zv::TextRemoveSpaces(t).View().size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.SetComplexityN(static_cast<int64_t>(n));
}

// An answer body read as the web request reads it: 1024-byte blocks appended to the body.
void BM_Growth_BytesConcatBlocks(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    // A single 1024-byte block is reused for every append, so only the body's growth is measured.
    const zv::ByteSet block(std::string(1024, 'x'));
    for (auto _ : state) {
        // A fresh, empty body in each iteration means every iteration repeats the full growth from
        // zero.
        zv::ByteSet body;
        // The loop runs once for each started 1024 bytes (1,048,576 bytes gives 1024 appends), and
        // moving the body in leaves BytesConcat free to extend it rather than copy it; a copy on
        // every append would show as quadratic growth in the complexity fit.
        for (std::size_t read = 0; read < n; read += 1024) body = zv::BytesConcat(std::move(body), block);
        benchmark::DoNotOptimize(body.Data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.SetComplexityN(static_cast<int64_t>(n));
}

ZV_GROWTH(BM_Growth_TextFind);
ZV_GROWTH(BM_Growth_TextSplit);
ZV_GROWTH(BM_Growth_TextReplaceAll);
ZV_GROWTH(BM_Growth_TextRemoveSpaces);
ZV_GROWTH(BM_Growth_BytesConcatBlocks);

}  // namespace
