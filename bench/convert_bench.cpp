// One conversion of a typical share address to its gateway address, per rule kind: Baidu Pan
// (through integers) and Kuaipan (digits through the regular-expression object).
#include <benchmark/benchmark.h>

#include <string>

#include "convert/build_constants.h"
#include "convert/share_rules.h"

namespace {

void ConvertBaiduPan(benchmark::State& state)
{
    const zv::Text address(std::string(zv::build::kOriginBaiduPan) + "/share/link?shareid=3170487321&uk=1084201577");
    for (auto _ : state) benchmark::DoNotOptimize(zv::ConvertShareAddress(address));
}
BENCHMARK(ConvertBaiduPan)->Unit(benchmark::kMicrosecond);

void ConvertKuaipan(benchmark::State& state)
{
    const zv::Text address(std::string(zv::build::kOriginKuaipan) + "/file/id_12345678901234567.htm");
    for (auto _ : state) benchmark::DoNotOptimize(zv::ConvertShareAddress(address));
}
BENCHMARK(ConvertKuaipan)->Unit(benchmark::kMicrosecond);

// Linear in the address: a long label before a 9ku address with a long identifier.
void ConvertLongAddress(benchmark::State& state)
{
    const std::string label(static_cast<std::size_t>(state.range(0)), 'x');
    const zv::Text address(label + " " + zv::build::kOrigin9ku + "/play/" + label + "123.htm");
    for (auto _ : state) benchmark::DoNotOptimize(zv::ConvertShareAddress(address));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * label.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(ConvertLongAddress)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
