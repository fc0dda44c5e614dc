// SPDX-License-Identifier: MIT
// What the short-link service asks on every redirect besides the link itself: whether the agent
// is a bot's (BotList::IsBot over the built-in crawler-user-agents patterns) and whether the
// target's host is allowed (TargetPolicy::Check), against anchors run first in the same process:
//
//   BM_Anchor_HashAgent       std::hash of a browser's agent: what a repeated agent must cost
//                             about, since it is answered from memory by its hash;
//   BM_Anchor_Pcre2OnePattern one JIT-compiled PCRE2 match of one simple pattern ("Googlebot\/")
//                             over a browser's agent: what a single pattern costs;
//   BM_Anchor_SetFindHost     one look-up of a host in a hash set of 100000 hosts.
//
//   BM_IsBot_RepeatedBrowser  the same browser agent over and over (x_anchor: against the hash);
//   BM_IsBot_DistinctAgents   a stream of browsers' agents never seen before, more than are
//                             remembered (x_anchor: against the one-pattern match);
//   BM_PolicyCheck_Allowed    a host of four labels under none of 100000 blocked hosts, with an
//                             allow list of 1000 (x_anchor: against the one look-up);
//   BM_PolicyCheck_Blocked    a host under a blocked one.
//
// x_anchor is the processor time per call divided by its anchor's; ns is the time per call. A
// redirect costs the service about 18 microseconds of processor time: the repeated agent's and
// the policy's ns are what they add to it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bench_timing.h"
#include "shortlink/bot_list.h"
#include "shortlink/target_policy.h"

namespace {

using namespace zv::bench;

const std::string kBrowser =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";

void Report(benchmark::State& state, const std::string& anchor, double seconds)
{
    state.counters["ns"] = seconds * 1e9;
    SetRatio(state, anchor, seconds);
}

// Browsers' agents that differ in their versions, as a stream of real visitors' would.
const std::vector<std::string>& DistinctAgents()
{
    static const std::vector<std::string> agents = [] {
        std::vector<std::string> out;
        for (int i = 0; i < 100000; ++i) {
            switch (i % 3) {
            case 0:
                out.push_back(
                    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                    std::to_string(100 + i % 50) + ".0." + std::to_string(i) + ".0 Safari/537.36");
                break;
            case 1:
                out.push_back("Mozilla/5.0 (X11; Linux x86_64; rv:" + std::to_string(i) +
                              ".0) Gecko/20100101 Firefox/" + std::to_string(i) + ".0");
                break;
            default:
                out.push_back("Mozilla/5.0 (iPhone; CPU iPhone OS 17_" + std::to_string(i) +
                              " like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 "
                              "Safari/604.1");
            }
        }
        return out;
    }();
    return agents;
}

void BM_Anchor_HashAgent(benchmark::State& state)
{
    AnchorTimes()["hash"] =
        TimedLoop(state, [] { benchmark::DoNotOptimize(std::hash<std::string_view>()(std::string_view(kBrowser))); });
    state.counters["ns"] = AnchorTimes()["hash"] * 1e9;
}

void BM_Anchor_Pcre2OnePattern(benchmark::State& state)
{
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    const char pattern[] = "Googlebot\\/";
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &errorCode,
                                     &errorOffset, nullptr);
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    AnchorTimes()["pcre2"] = TimedLoop(state, [&] {
        benchmark::DoNotOptimize(
            pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(kBrowser.data()), kBrowser.size(), 0, 0, data, nullptr));
    });
    state.counters["ns"] = AnchorTimes()["pcre2"] * 1e9;
    pcre2_match_data_free(data);
    pcre2_code_free(code);
}

void BM_IsBot_RepeatedBrowser(benchmark::State& state)
{
    const zv::shortlink::BotList& bots = zv::shortlink::BotList::Builtin();
    bots.IsBot(kBrowser);
    Report(state, "hash", TimedLoop(state, [&] { benchmark::DoNotOptimize(bots.IsBot(kBrowser)); }));
}

void BM_IsBot_DistinctAgents(benchmark::State& state)
{
    const zv::shortlink::BotList& bots = zv::shortlink::BotList::Builtin();
    const std::vector<std::string>& agents = DistinctAgents();
    std::size_t next = 0;
    // Each agent once per round through the list, which is far larger than what is remembered.
    Report(state, "pcre2", TimedLoop(state, [&] {
               benchmark::DoNotOptimize(bots.IsBot(agents[next]));
               next = next + 1 == agents.size() ? 0 : next + 1;
           }));
}

// The numbered hosts of a list.
std::string Host(const char* kind, int i) { return std::string(kind) + std::to_string(i) + ".example"; }

void BM_Anchor_SetFindHost(benchmark::State& state)
{
    std::unordered_set<std::string> set;
    for (int i = 0; i < 100000; ++i) set.insert(Host("blocked", i));
    const std::string host = "www.shop.allowed7.example";
    AnchorTimes()["set"] = TimedLoop(state, [&] { benchmark::DoNotOptimize(set.find(host)); });
    state.counters["ns"] = AnchorTimes()["set"] * 1e9;
}

// A policy of 100000 blocked hosts and 1000 allowed ones, read from files as the service reads it.
const zv::shortlink::TargetPolicy& Policy()
{
    static const std::shared_ptr<const zv::shortlink::TargetPolicy> policy = [] {
        const std::string block = "/tmp/zv-rules-bench-block-" + std::to_string(getpid());
        const std::string allow = "/tmp/zv-rules-bench-allow-" + std::to_string(getpid());
        {
            std::ofstream b(block);
            for (int i = 0; i < 100000; ++i) b << Host("blocked", i) << "\n";
            std::ofstream a(allow);
            for (int i = 0; i < 1000; ++i) a << Host("allowed", i) << "\n";
        }
        std::string error;
        auto loaded = zv::shortlink::TargetPolicy::Load(block, allow, {"s.example"}, error);
        std::remove(block.c_str());
        std::remove(allow.c_str());
        return loaded;
    }();
    return *policy;
}

void PolicyCheck(benchmark::State& state, const std::string& host, zv::shortlink::PolicyVerdict expected)
{
    const zv::shortlink::TargetPolicy& policy = Policy();
    if (policy.Check(host) != expected) {
        state.SkipWithError("unexpected verdict");
        return;
    }
    Report(state, "set", TimedLoop(state, [&] { benchmark::DoNotOptimize(policy.Check(host)); }));
}

void BM_PolicyCheck_Allowed(benchmark::State& state)
{
    PolicyCheck(state, "www.shop.allowed7.example", zv::shortlink::PolicyVerdict::Allowed);
}

void BM_PolicyCheck_Blocked(benchmark::State& state)
{
    PolicyCheck(state, "www.shop.blocked7.example", zv::shortlink::PolicyVerdict::Blocked);
}

BENCHMARK(BM_Anchor_HashAgent);
BENCHMARK(BM_Anchor_Pcre2OnePattern);
BENCHMARK(BM_IsBot_RepeatedBrowser);
BENCHMARK(BM_IsBot_DistinctAgents);
BENCHMARK(BM_Anchor_SetFindHost);
BENCHMARK(BM_PolicyCheck_Allowed);
BENCHMARK(BM_PolicyCheck_Blocked);

}  // namespace
