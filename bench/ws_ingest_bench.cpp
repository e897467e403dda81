// Ingest rate of the Binance market streams into MarketState on one core:
// parse + update, no network. Book tickers arrive many times a second and
// kline updates every second or two per timeframe; the goal is at least
// 1 M messages per second (items_per_second below).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "market/state.hpp"
#include "market/ws_streams.hpp"

using namespace orvane;

namespace {

// Measures how many stream messages per second BinanceIngest can parse into a MarketState on one
// thread. The kinds measured are book tickers, open and closed 1m klines, a nine-to-one mix of
// tickers and klines, and a 40-level depth snapshot. All messages are generated as text before
// timing, kMessages distinct ones per kind, and each loop cycles through them by index modulo
// kMessages. Each benchmark builds its own MarketState and ingest and reports its iterations as
// items processed, so the items_per_second column counts messages per second.
constexpr std::size_t kMessages = 64;  // distinct messages, cycled

std::vector<std::string> book_tickers() {
    std::vector<std::string> out;
    char buf[256];
    for (std::size_t i = 0; i < kMessages; ++i) {
        // The bid rises by 0.0001 per message and the ask sits 0.0002 above it, while u increases
        // by one per message from its starting value.
        const double bid = 0.25 + 0.0001 * static_cast<double>(i);
        std::snprintf(buf, sizeof buf,
                      R"({"u":%zu,"s":"XLMEUR","b":"%.8f","B":"31.21000000","a":"%.8f",)"
                      R"("A":"40.66000000"})",
                      400900217 + i, bid, bid + 0.0002);
        out.emplace_back(buf);
    }
    return out;
}

std::vector<std::string> klines(bool closed) {
    std::vector<std::string> out;
    char buf[512];
    for (std::size_t i = 0; i < kMessages; ++i) {
        // Open times step by 60,000 ms, one minute per message to match the 1m interval. The event
        // time is 1,000 ms after the open and the close time 59,999 ms after it.
        const long long open = 1767225600000LL + 60000LL * static_cast<long long>(i);
        const double c = 0.25 + 0.0001 * static_cast<double>(i);
        // The prices are filled in order as open c, close c + 0.0001, high c + 0.0002 and low c -
        // 0.0001, and x carries the closed flag.
        std::snprintf(buf, sizeof buf,
                      R"({"e":"kline","E":%lld,"s":"XLMEUR","k":{"t":%lld,"T":%lld,)"
                      R"("s":"XLMEUR","i":"1m","f":100,"L":200,"o":"%.8f","c":"%.8f",)"
                      R"("h":"%.8f","l":"%.8f","v":"12345.00000000","n":101,"x":%s,)"
                      R"("q":"3086.25000000","V":"6000.00000000","Q":"1500.00000000","B":"0"}})",
                      open + 1000, open, open + 59999, c, c + 0.0001, c + 0.0002, c - 0.0001,
                      closed ? "true" : "false");
        out.emplace_back(buf);
    }
    return out;
}

std::string depth20() {
    std::string bids, asks;
    char buf[64];
    for (int i = 0; i < 20; ++i) {
        // Bid levels fall from 0.25 and ask levels rise from 0.2502 in steps of 0.0001, with sizes
        // 100 to 119. The leading comma is left out for i = 0.
        std::snprintf(buf, sizeof buf, R"(%s["%.8f","%d.00000000"])", i ? "," : "",
                      0.25 - 0.0001 * i, 100 + i);
        bids += buf;
        std::snprintf(buf, sizeof buf, R"(%s["%.8f","%d.00000000"])", i ? "," : "",
                      0.2502 + 0.0001 * i, 100 + i);
        asks += buf;
    }
    // The book is wrapped in a stream/data envelope that names the depth20 stream.
    return R"({"stream":"xlmeur@depth20@100ms","data":{"lastUpdateId":160,"bids":[)" + bids +
           R"(],"asks":[)" + asks + "]}}";
}

void BM_BookTicker(benchmark::State& st) {
    market::MarketState state("XLMEUR", "binance");
    market::BinanceIngest ingest(state);
    const auto messages = book_tickers();
    std::size_t i = 0;
    for (auto _ : st)
        benchmark::DoNotOptimize(ingest.book_ticker(messages[i++ % kMessages]));
    // Counting one item per iteration makes items_per_second the message rate, the figure the goal
    // is stated in.
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_BookTicker);

void BM_KlineUpdate(benchmark::State& st) {
    market::MarketState state("XLMEUR", "binance");
    market::BinanceIngest ingest(state);
    const auto messages = klines(false);
    std::size_t i = 0;
    for (auto _ : st)
        benchmark::DoNotOptimize(ingest.kline(messages[i++ % kMessages], "1m"));
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_KlineUpdate);

// Closed candles also archive into the bounded history.
void BM_KlineClosed(benchmark::State& st) {
    market::MarketState state("XLMEUR", "binance");
    market::BinanceIngest ingest(state);
    const auto messages = klines(true);
    std::size_t i = 0;
    for (auto _ : st)
        benchmark::DoNotOptimize(ingest.kline(messages[i++ % kMessages], "1m"));
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_KlineClosed);

// The realistic blend: nine book tickers for one kline update.
void BM_TickerKlineMix(benchmark::State& st) {
    market::MarketState state("XLMEUR", "binance");
    market::BinanceIngest ingest(state);
    const auto tickers = book_tickers();
    const auto candles = klines(false);
    std::size_t i = 0;
    for (auto _ : st) {
        const std::size_t n = i++;
        // n % 10 == 9 makes messages 9, 19, 29, ... klines. Those n are all odd, so only
        // odd-indexed klines from the set are ever used.
        if (n % 10 == 9)
            benchmark::DoNotOptimize(ingest.kline(candles[n % kMessages], "1m"));
        else
            benchmark::DoNotOptimize(ingest.book_ticker(tickers[n % kMessages]));
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_TickerKlineMix);

// For scale: the 100 ms depth snapshot (40 levels).
void BM_Depth20(benchmark::State& st) {
    market::MarketState state("XLMEUR", "binance");
    market::BinanceIngest ingest(state);
    const std::string message = depth20();
    for (auto _ : st)
        benchmark::DoNotOptimize(ingest.depth(message));
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_Depth20);

}  // namespace
