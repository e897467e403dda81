// Hot helpers of the shared runtime: the cloud event codec (every cycle and
// every trade goes through it) and the number texts the logs and tool
// results are made of.
#include <benchmark/benchmark.h>

#include "cloud/proto.hpp"
#include "core/numbers.hpp"

using namespace orvane;

static void BM_EncodeCycleSummary(benchmark::State& state) {
    cloud::CycleSummary e;
    e.cycle_num = 1234;
    e.duration_ms = 5321;
    e.score = 3.25;
    e.cost_usd = 12.5;
    e.cache_hit_rate = 0.93;
    e.summary = "in=10 out=200 cache_r=90000";
    cloud::AnyEvent any = e;
    for (auto _ : state)
        benchmark::DoNotOptimize(cloud::encode_event(any));
}
BENCHMARK(BM_EncodeCycleSummary);

static void BM_DecodeSignal(benchmark::State& state) {
    cloud::SignalEvent s;
    s.signal_id = "sig-1";
    s.symbol = "XLMEUR";
    s.profiles["moderate"] = cloud::ProfileDecision{"BUY", 7, 25, 0.52, 0.47, std::nullopt, "x"};
    s.profiles["aggressive"] = cloud::ProfileDecision{"BUY", 8, 50, 0.55, 0.46, 0.6, std::nullopt};
    auto bytes = cloud::encode_event(s);
    for (auto _ : state)
        benchmark::DoNotOptimize(cloud::decode_event(bytes));
}
BENCHMARK(BM_DecodeSignal);

static void BM_PyRepr(benchmark::State& state) {
    double v = 0.1305;
    for (auto _ : state) {
        benchmark::DoNotOptimize(core::py_repr(v));
        v += 1e-7;
    }
}
BENCHMARK(BM_PyRepr);

static void BM_PyRound(benchmark::State& state) {
    double v = 2.675;
    for (auto _ : state) {
        benchmark::DoNotOptimize(core::py_round(v, 2));
        v += 1e-9;
    }
}
BENCHMARK(BM_PyRound);
