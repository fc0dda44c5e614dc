// SPDX-License-Identifier: MIT
// One conversion of a typical share address to its gateway address, per rule kind: Baidu Pan
// (through integers) and Kuaipan (digits through the regular-expression object); and a whole
// conversion against a loopback short-link answer, with libcurl's fetch of it as the anchor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_curl.h"
#include "convert/build_constants.h"
#include "convert/convert_command.h"
#include "convert/share_rules.h"
#include "convert/shortlink_endpoint.h"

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

namespace {

// A whole conversion against the loopback test server (eval "$(scripts/test-services.sh start)"):
// the Convert command's steps between reading 编辑框1 and writing 编辑框2, with the short-link
// request sent to the test server, which answers ({"url":"..."}). The anchor, in the same run, is
// libcurl fetching the same address with a fresh handle, as the web request opens a fresh
// connection for every conversion.
std::string ServiceAddress(benchmark::State& state, const zv::Text& gateway)
{
    const char* port = std::getenv("ZV_HTTP_PORT");
    if (!port || !*port) {
        state.SkipWithError("ZV_HTTP_PORT is not set: eval \"$(scripts/test-services.sh start)\" first");
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : std::string(R"(({"url":"http://127.0.0.1:47180/Zx9"}))")) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    return "http://127.0.0.1:" + std::string(port) + "/bytes/" + hex + "?url=" + gateway.Str() +
        "&type=" + zv::build::kShortLinkDomain;
}

const zv::Text& WeiboAddress()
{
    static const zv::Text address(std::string(zv::build::kOriginWeiboVdisk) + "/s/aBc_9?from=x&y=z");
    return address;
}

// No window around the request.
class NoWindow final : public zv::WebRequestHost {
public:
    void BetweenReads() override {}
    void ShowNotice(const zv::Text&) override {}
};

void ConvertAgainstLoopbackService(benchmark::State& state)
{
    NoWindow host;
    const std::string base = ServiceAddress(state, zv::Text());
    if (base.empty()) return;
    for (auto _ : state) {
        const zv::Text gateway = zv::ConvertShareAddress(WeiboAddress());
        zv::Text request(ServiceAddress(state, gateway));
        const zv::Text answer = zv::FetchText(host, request);
        zv::Text link = zv::TextConcat(zv::TextBetween(answer, "({\"url\":\"", "\"})"), zv::Text("?.mp3"));
        if (link.View().size() <= 5) {
            state.SkipWithError("no short link in the answer");
            return;
        }
        benchmark::DoNotOptimize(link);
    }
}
BENCHMARK(ConvertAgainstLoopbackService)->Unit(benchmark::kMicrosecond)->UseRealTime();

void Anchor_CurlFetchOfTheSameAddress(benchmark::State& state)
{
    const std::string url = ServiceAddress(state, zv::ConvertShareAddress(WeiboAddress()));
    if (url.empty()) return;
    for (auto _ : state) {
        std::string body;
        if (!CurlGetFresh(url, body) || body.empty()) {
            state.SkipWithError("the anchor's request failed");
            return;
        }
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(Anchor_CurlFetchOfTheSameAddress)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
