// SPDX-License-Identifier: MIT
// The digit filter of the share-address rules (KeepDigits: the matches of "[0-9]" through the
// regular-expression object) against a plain loop that keeps the ASCII digits, on the same text
// in the same run. The ratio is the price of the regular-expression object, its budget callouts
// included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "convert/share_rules.h"
#include "regex/regexp.h"
#include "text/text.h"

namespace {

// A share-address piece as the rules see it.
const std::string kPiece = "id_12345678901234567.htm";

// Mixed text of n bytes: ASCII letters, digits and GBK double-byte characters.
std::string Mixed(std::size_t n)
{
    static const std::string block =
        "ab12\xB0\xA1"
        "c3\xD6\xD0"
        "45x";
    std::string s;
    s.reserve(n + block.size());
    while (s.size() < n) s += block;
    s.resize(n);
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0x80) s.back() = 'z';  // no lone lead byte
    return s;
}

// The anchor: keeps the ASCII digits with one pass over the bytes.
std::string PlainDigits(const std::string& s)
{
    std::string out;
    std::copy_if(s.begin(), s.end(), std::back_inserter(out), [](char c) { return c >= '0' && c <= '9'; });
    return out;
}

void BM_KeepDigits_Piece(benchmark::State& state)
{
    const zv::Text piece(kPiece);
    for (auto _ : state) benchmark::DoNotOptimize(zv::KeepDigits(piece));
}
void BM_Baseline_DigitLoop_Piece(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(PlainDigits(kPiece));
}
BENCHMARK(BM_KeepDigits_Piece)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline_DigitLoop_Piece)->Unit(benchmark::kMicrosecond);

void BM_KeepDigits_Mixed(benchmark::State& state)
{
    const zv::Text text(Mixed(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(zv::KeepDigits(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
void BM_Baseline_DigitLoop_Mixed(benchmark::State& state)
{
    const std::string text = Mixed(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(PlainDigits(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Linear in the text: the budget grows with the subject, so a long text is filtered whole.
BENCHMARK(BM_KeepDigits_Mixed)
    ->RangeMultiplier(8)
    ->Range(1 << 10, 1 << 19)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline_DigitLoop_Mixed)->Arg(1 << 16)->Unit(benchmark::kMicrosecond);

// The bound of work: how long a search that runs away takes to reach it, against a search the
// component finishes: ^(\w+\s?)*$ over "word " seven times and "!", which takes the component 0.7 s
// and a fifth of the bound. The ratio of each runaway to the anchor says how many such searches a
// runaway costs before it fails (one iteration each: they take seconds).
std::string Words()
{
    std::string words;
    for (int k = 0; k < 7; ++k) words += "word ";
    return words + "!";
}

void BM_Baseline_ComponentFinishes(benchmark::State& state)
{
    const zv::Text pattern("^(\\w+\\s?)*$"), subject(Words());
    for (auto _ : state) {
        zv::RegExpObject re;
        benchmark::DoNotOptimize(re.Create(pattern, subject));
    }
}
BENCHMARK(BM_Baseline_ComponentFinishes)->Unit(benchmark::kMillisecond)->Iterations(3);

void RunawayEnds(benchmark::State& state, const std::string& pattern, const std::string& subject)
{
    for (auto _ : state) {
        zv::RegExpObject re;
        if (re.Create(zv::Text(pattern), zv::Text(subject))) state.SkipWithError("the search did not reach its bound");
    }
}
BENCHMARK_CAPTURE(RunawayEnds, NestedRepeats, std::string("(a+)+b"), "ab" + std::string(64, 'a') + "cab")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(RunawayEnds, ExponentialAlternatives, std::string("(?:a|a){1,30}b|"), std::string(40, 'a'))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(RunawayEnds, QuadraticScan, std::string("[a-z]*\\d"), std::string(100000, 'a'))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
