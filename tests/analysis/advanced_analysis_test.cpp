// The four diagnostics against FakeBinance and a private store, on a fixed
// clock: ATR classes and the size cap, candle patterns and their near
// misses, the risk check's rules, whales, and the combined record with its
// cache and its failures.
#include "analysis/advanced_analysis.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "fakes/fake_binance.hpp"
#include "market/binance_rest.hpp"
#include "market/state.hpp"
#include "store/db.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace orvane::analysis::advanced_analysis {
namespace {

using namespace std::chrono_literals;
using orvane::test::BinanceFault;
using orvane::test::FakeBinance;
using orvane::test::FakeLevel;
using orvane::test::FakeTrade;
using orvane::test::Fault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One candle as open, high, low and close; volume and the other kline fields are filled in by
// rows.
struct C {
    double open, high, low, close;
};

// Builds kline rows in the exchange's array layout: open time, prices as decimal strings, a volume
// of "1000", a close time one millisecond before the next hour, then fixed trade fields; each row
// starts 3 600 000 ms (one hour) after the last.
Json rows(const std::vector<C>& candles) {
    Json out = Json::array();
    long long t = 1'767'225'600'000;
    for (const C& c : candles) {
        const auto text = [](double x) { return core::plain_decimal(x); };
        out.push_back(Json::array({t, text(c.open), text(c.high), text(c.low), text(c.close),
                                   "1000", t + 3'599'999, "250", 10, "500", "125", "0"}));
        t += 3'600'000;
    }
    return out;
}

// A rising candle with a large body that sets off nothing by itself or
// with a small candle after it.
constexpr C kRise{90, 101, 89, 100};
// No range: skipped.
constexpr C kFlat{100, 100, 100, 100};

// Pattern names in the order the record lists them, for exact comparison with a table case.
std::vector<std::string> names(const Json& record) {
    std::vector<std::string> out;
    for (const Json& p : record["patterns"]) out.push_back(p["pattern"].get<std::string>());
    return out;
}

// Members are public: the table cases set the scene through the fixture.
class Analysis : public ::testing::Test {
  public:
    // Every test starts from 100 EUR, a price of 0.25, a book of 0.25 / 0.2502 (a spread of 0.08
    // %) and steady candles 0.002 wide, with no cache and no live stream state.
    Analysis() {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = fake_.base_url();
        core::install_settings(s);
        store::db::open_default_store(dir_ / "trading.db");
        cache::configure(cache::CacheOptions{.enabled = false});
        market::clear_registry_for_tests();
        toolkit_ = toolkit(false);
        set_options(options(5s, toolkit_));

        fake_.set_price("XLMEUR", 0.25);
        fake_.set_balance("EUR", 100);
        fake_.set_depth("XLMEUR", {{0.25, 1000}}, {{0.2502, 1000}});
        atr_candles(0.25, 0.002);
    }
    // Undoes the globals the constructor set, so the next fixture opens a fresh store and
    // registry.
    ~Analysis() override {
        set_options({});
        cache::configure(cache::CacheOptions{.enabled = false});
        market::clear_registry_for_tests();
        store::db::reset_default_store();
    }

    // live_state chooses whether the toolkit reads the stream's market state; read_timeout bounds
    // each REST call, and the hang test sets it far above the part wait.
    std::shared_ptr<market::binance_tools::BinanceToolkit> toolkit(
        bool live_state, std::chrono::milliseconds read_timeout = 2s) {
        market::BinanceRestOptions o;
        o.base_url = fake_.base_url();
        o.api_key = FakeBinance::kApiKey;
        o.api_secret = FakeBinance::kSecret;
        o.read_timeout = read_timeout;
        market::binance_tools::ToolkitOptions t;
        t.use_live_state = live_state;
        return std::make_shared<market::binance_tools::BinanceToolkit>(
            std::make_shared<market::BinanceRest>(o), t);
    }

    // The manual clock fixes "today" for the daily rules; part_wait bounds how long full_analysis
    // waits for each part.
    AnalysisOptions options(std::chrono::milliseconds part_wait,
                            std::shared_ptr<market::binance_tools::BinanceToolkit> toolkit) {
        AnalysisOptions o;
        o.clock = &clock_;
        o.part_wait = part_wait;
        o.toolkit = std::move(toolkit);
        return o;
    }

    // 19 hourly candles closing at `price`, each `range` high to low.
    void atr_candles(double price, double range, int count = 19) {
        // Open and close both equal price and each candle spans the same range around it, so every
        // true range, and therefore the ATR, equals range.
        std::vector<C> cs;
        for (int i = 0; i < count; ++i) cs.push_back({price, price + range / 2, price - range / 2, price});
        fake_.set_klines("XLMEUR", "1h", rows(cs));
    }

    // XLM may be locked in orders; forget_local_copies makes the next read fetch the new balances
    // instead of a held copy.
    void balances(double eur, double xlm, double xlm_locked = 0) {
        fake_.set_balance("EUR", eur);
        fake_.set_balance("XLM", xlm, xlm_locked);
        toolkit_->forget_local_copies();
    }

    // Appends a journal entry; symbol is set only when given, so most entries carry none.
    void trade(const std::string& timestamp, const char* action, double price, double amount = 50,
               const char* symbol = nullptr) {
        Json t{{"timestamp", timestamp}, {"action", action}, {"price", price},
               {"amount_eur", amount},   {"confidence", 5}};
        if (symbol) t["symbol"] = symbol;
        store::db::append_trade(t);
    }

    test::TempDir dir_{"orvane-analysis"};
    // Trades stamped on this clock's day count as today for the daily loss and trade-count rules.
    core::ManualClock clock_{core::parse_iso("2026-03-10T12:00:00").value()};
    FakeBinance fake_;
    std::shared_ptr<market::binance_tools::BinanceToolkit> toolkit_;
};

// ---------------------------------------------------------------------- ATR

TEST_F(Analysis, AtrClassesAndTheSizeCap) {
    struct Case {
        double price, range, capital;
        double atr_pct;
        const char* regime;
        double modifier, recommended;
    };
    // Position size is risk (2 % of capital) over the ATR, times the price and the modifier,
    // capped at 95 % of capital: 4 / 0.0045 × 0.15 × 0.5 = 66.67, and 4 / 0.00225 × 0.15 × 0.7 =
    // 186.67, which stays under the 190 cap.
    const Case cases[] = {
        // 1.0 is not above 1.0; risk 4 over 0.0015 at 0.15 is 400, capped at 95 %.
        {0.15, 0.0015, 200, 1.0, "MOYENNE", 1.0, 190.0},
        {0.15, 0.0045, 200, 3.0, "TRES_HAUTE", 0.5, 66.67},
        {0.15, 0.00225, 200, 1.5, "HAUTE", 0.7, 186.67},
        {0.15, 0.0006, 1000, 0.4, "BASSE", 1.2, 950.0},
        // Very calm market, small account: 95 % of the capital, never 1.5 times it.
        {0.15, 0.0003, 100, 0.2, "TRES_BASSE", 1.5, 95.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.regime);
        atr_candles(c.price, c.range);
        fake_.set_price("XLMEUR", c.price);
        balances(c.capital, 0);
        const Json r = calc_atr();
        EXPECT_EQ(r["atr_14"], core::py_round(c.range, 6));
        EXPECT_EQ(r["atr_pct"], c.atr_pct);
        EXPECT_EQ(r["volatility_regime"], c.regime);
        EXPECT_EQ(r["size_modifier"], c.modifier);
        EXPECT_EQ(r["recommended_position_eur"], c.recommended);
        EXPECT_EQ(r["capital_total"], c.capital);
        EXPECT_EQ(r["risk_per_trade_eur"], c.capital * 0.02);
    }
    // The ATR read asks for exactly 19 hourly candles.
    EXPECT_EQ(fake_.requests("/api/v3/klines").back().query, "symbol=XLMEUR&interval=1h&limit=19");
}

// Wilder smoothing from an average of 0.001 over four ranges of 0.003 gives 0.001143, 0.001276,
// 0.001399, then 0.001513.
TEST_F(Analysis, AtrSmoothingCapitalAndTooFewCandles) {
    // 14 true ranges of 0.001, then four of 0.003: Wilder's smoothing.
    std::vector<C> cs;
    for (int i = 0; i < 15; ++i) cs.push_back({0.15, 0.1505, 0.1495, 0.15});
    for (int i = 0; i < 4; ++i) cs.push_back({0.15, 0.1515, 0.1485, 0.15});
    fake_.set_klines("XLMEUR", "1h", rows(cs));
    // XLM in a take-profit or stop counts in the capital.
    balances(50, 100, 900);
    const Json r = calc_atr();
    // The ATR percentage is taken against the last close of 0.15, not the ticker's 0.25: 0.001513
    // / 0.15 is 1.009 %.
    EXPECT_EQ(r["atr_14"], 0.001513);
    EXPECT_EQ(r["atr_pct"], 1.009);
    // Capital is 50 EUR plus all 1000 XLM, free and locked, at the close of 0.15: 50 + 150 = 200.
    EXPECT_EQ(r["capital_total"], 200.0);

    // Balances that cannot be read: a capital of 100.
    fake_.fail_always("GET", "/api/v3/account", BinanceFault::server_error(502));
    toolkit_->forget_local_copies();
    EXPECT_EQ(calc_atr()["capital_total"], 100.0);

    // Fourteen candles are too few, and the whole result is just the error message.
    atr_candles(0.25, 0.002, 14);
    EXPECT_EQ(calc_atr(), Json({{"error", "Pas assez de donnees pour calculer ATR"}}));
}

// ----------------------------------------------------------------- patterns

TEST(NetSignal, MoreThanThreePointsApart) {
    // Needs a gap of more than three: 11 against 7 is bullish, while 10 against 7 and 0 against 0
    // stay neutral.
    const std::tuple<long long, long long, const char*> cases[] = {
        {10, 7, "NEUTRAL"}, {11, 7, "BULLISH"}, {7, 10, "NEUTRAL"},
        {7, 11, "BEARISH"}, {0, 0, "NEUTRAL"},  {4, 0, "BULLISH"}};
    for (const auto& [bull, bear, expected] : cases)
        EXPECT_EQ(net_signal(bull, bear), expected) << bull << " / " << bear;
}

TEST(Patterns, Table) {
    struct Case {
        const char* name;
        std::vector<C> candles;
        std::vector<std::string> patterns;
        long long bullish, bearish;
        const char* net;
    };
    // Body 0 over a range of 2, a doji; the ratio has to be under 0.1, as the 1 over 10 case
    // shows.
    const C doji{100, 101, 99, 100};
    // Only the last two candles are recent; strengths are 7 for a hammer, 8 for an engulfing, 9
    // for a star and 5 for an inverted hammer, and the hammer-plus-engulfing case adds up to 15.
    const Case cases[] = {
        {"doji on the last candle", {kRise, doji}, {"DOJI"}, 0, 0, "NEUTRAL"},
        {"doji one before", {kRise, doji, kFlat}, {"DOJI"}, 0, 0, "NEUTRAL"},
        {"doji two before is not recent", {kRise, doji, kFlat, kFlat}, {}, 0, 0, "NEUTRAL"},
        {"ratio exactly 0.1 is no doji", {kRise, {100, 109, 99, 101}}, {}, 0, 0, "NEUTRAL"},
        {"hammer and bullish engulfing on the last candle",
         {kFlat, {100, 100.2, 98.8, 99}, {98.9, 100.5, 95.5, 100.4}},
         {"HAMMER", "BULLISH_ENGULFING"}, 15, 0, "BULLISH"},
        {"ratio exactly 0.35 is no hammer", {kRise, {100, 107.5, 87, 107}}, {}, 0, 0, "NEUTRAL"},
        {"inverted hammer closing up", {kRise, {100, 102, 99.9, 100.5}}, {"INVERTED_HAMMER"}, 5, 0,
         "BULLISH"},
        {"inverted hammer closing down", {kRise, {100.5, 102, 99.9, 100}}, {"INVERTED_HAMMER"}, 0, 5,
         "BEARISH"},
        {"body exactly 1.2 times is no engulfing", {{110, 111, 99, 100}, {98, 111, 97, 110}}, {}, 0,
         0, "NEUTRAL"},
        {"bullish engulfing", {{110, 111, 99, 100}, {98, 111, 97, 110.01}}, {"BULLISH_ENGULFING"}, 8,
         0, "BULLISH"},
        {"bearish engulfing", {{100, 111, 99, 110}, {111, 112, 97, 98}}, {"BEARISH_ENGULFING"}, 0, 8,
         "BEARISH"},
        {"morning star",
         {{110, 111, 99, 100}, {99.5, 100, 98.5, 99}, {99.5, 106.5, 99, 106}},
         {"MORNING_STAR"}, 9, 0, "BULLISH"},
        {"evening star",
         {{100, 111, 99, 110}, {110.5, 111.5, 110, 111}, {110.5, 111, 103.5, 104}},
         {"EVENING_STAR"}, 0, 9, "BEARISH"},
        {"a candle without range is skipped", {kRise, kFlat}, {}, 0, 0, "NEUTRAL"},
        {"a hammer four candles back is not recent",
         {kFlat, {98.9, 100.5, 95.5, 100.4}, kFlat, kFlat, kFlat}, {}, 0, 0, "NEUTRAL"},
    };
    // Every pattern found is tagged "recent", because patterns further back are not reported at
    // all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json r = patterns_of(rows(c.candles));
        EXPECT_EQ(names(r), c.patterns);
        EXPECT_EQ(r["bullish_score"], c.bullish);
        EXPECT_EQ(r["bearish_score"], c.bearish);
        EXPECT_EQ(r["net_signal"], c.net);
        for (const Json& p : r["patterns"]) EXPECT_EQ(p["position"], "recent");
    }
}

// Twelve rising candles set off nothing, and the hammer at index 0 lies outside the last ten that
// are scanned.
TEST(Patterns, RecordShapeAndTheLastTenCandles) {
    // Rising candles one after another set off nothing.
    std::vector<C> cs(12, kRise);
    cs[0] = {98.9, 100.5, 95.5, 100.4};  // a hammer, but outside the last ten
    cs.back() = {100, 100.2, 99.8, 100.1};
    const Json r = patterns_of(rows(cs));
    EXPECT_EQ(r["patterns"], Json::array());
    // last_candle comes from the final row, with the volume of 1000 that rows writes.
    EXPECT_EQ(r["last_candle"], Json({{"open", 100.0}, {"high", 100.2}, {"low", 99.8},
                                      {"close", 100.1}, {"volume", 1000.0}}));
    const Json hammer = patterns_of(rows({kFlat, {100, 100.2, 98.8, 99}, {98.9, 100.5, 95.5, 100.4}}));
    EXPECT_EQ(hammer["patterns"][0],
              Json({{"pattern", "HAMMER"}, {"position", "recent"}, {"signal", "BULLISH"},
                    {"strength", 7},
                    {"description", "Hammer: rejet du prix bas. Signal d'achat si en bas de range."}}));
    // No candles at all throws instead of returning an empty record.
    EXPECT_THROW(patterns_of(Json::array()), std::runtime_error);
}

// --------------------------------------------------------------- risk check

TEST_F(Analysis, RiskRules) {
    struct Case {
        const char* name;
        std::function<void(Analysis&)> setup;
        bool allowed;
        std::vector<std::string> rules;
        double size_reduction;
    };
    // With a reference capital of 100: 90 EUR is a 10 % drawdown, past the 8 % limit; a 100 EUR
    // buy at 0.25 sold today at 0.24 loses 4 EUR, 4 % of the capital and past 3 %; and 396 XLM at
    // 0.25 is 99 % of the account with a reserve of 1 EUR.
    const Case cases[] = {
        {"a calm account", [](Analysis&) {}, true, {}, 1.0},
        {"three losing sells in a row: smaller size, still allowed",
         [](Analysis& a) {
             for (const char* day : {"2026-03-01", "2026-03-02", "2026-03-03"}) {
                 a.trade(std::string(day) + "T10:00:00", "BUY", 0.26);
                 a.trade(std::string(day) + "T11:00:00", "SELL", 0.25);
             }
         },
         true, {"CONSECUTIVE_LOSSES"}, 0.5},
        {"a win ends the streak",
         [](Analysis& a) {
             for (const char* day : {"2026-03-01", "2026-03-02", "2026-03-03"}) {
                 a.trade(std::string(day) + "T10:00:00", "BUY", 0.26);
                 a.trade(std::string(day) + "T11:00:00", "SELL", 0.25);
             }
             a.trade("2026-03-04T10:00:00", "BUY", 0.24);
             a.trade("2026-03-04T11:00:00", "SELL", 0.25);
         },
         true, {}, 1.0},
        {"ten trades today: not allowed",
         [](Analysis& a) {
             for (int i = 0; i < 5; ++i) {
                 a.trade("2026-03-10T0" + std::to_string(i) + ":00:00", "BUY", 0.25, 5);
                 a.trade("2026-03-10T0" + std::to_string(i) + ":30:00", "SELL", 0.25, 5);
             }
         },
         false, {"MAX_TRADES_DAY"}, 1.0},
        {"nine trades today, one yesterday: allowed",
         [](Analysis& a) {
             a.trade("2026-03-09T23:00:00", "BUY", 0.25, 5);
             for (int i = 0; i < 9; ++i)
                 a.trade("2026-03-10T0" + std::to_string(i) + ":00:00", i % 2 ? "BUY" : "SELL", 0.25, 5);
         },
         true, {}, 1.0},
        {"drawdown of 10 %", [](Analysis& a) { a.balances(90, 0); }, false, {"MAX_DRAWDOWN"}, 1.0},
        {"today's realised loss over 3 %",
         [](Analysis& a) {
             a.trade("2026-03-09T10:00:00", "BUY", 0.25, 100);
             a.trade("2026-03-10T09:00:00", "SELL", 0.24, 100);
         },
         false, {"DAILY_LOSS_LIMIT"}, 1.0},
        {"yesterday's loss does not count today",
         [](Analysis& a) {
             a.trade("2026-03-08T10:00:00", "BUY", 0.25, 100);
             a.trade("2026-03-09T09:00:00", "SELL", 0.24, 100);
         },
         true, {}, 1.0},
        {"almost all in XLM, no EUR left",
         [](Analysis& a) { a.balances(1, 396); }, true, {"MAX_POSITION", "MIN_RESERVE"}, 1.0},
        {"a wide spread", [](Analysis& a) { a.fake_.set_depth("XLMEUR", {{0.25, 10}}, {{0.2515, 10}}); },
         true, {"HIGH_SPREAD"}, 1.0},
    };
    // Each case clears the journal and restores the balances and the book, so no case sees
    // another's trades.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store::db::replace_journal(Json::array());
        balances(100, 0);
        fake_.set_depth("XLMEUR", {{0.25, 1000}}, {{0.2502, 1000}});
        c.setup(*this);
        const Json r = check_risk();
        EXPECT_EQ(r["trading_allowed"], c.allowed);
        std::vector<std::string> rules;
        for (const Json& a : r["alerts"]) rules.push_back(a["rule"].get<std::string>());
        EXPECT_EQ(rules, c.rules);
        EXPECT_EQ(r["risk_metrics"]["size_reduction"], c.size_reduction);
    }
}

// Several rules fire at once, and the alerts follow a fixed order: position, reserve, trades
// today, losses, spread.
TEST_F(Analysis, RiskRecordMessagesAndMetrics) {
    balances(1, 396);
    fake_.set_depth("XLMEUR", {{0.25, 10}}, {{0.2515, 10}});
    for (int i = 0; i < 5; ++i) {
        trade("2026-03-10T0" + std::to_string(i) + ":00:00", "BUY", 0.26, 5);
        trade("2026-03-10T0" + std::to_string(i) + ":30:00", "SELL", 0.25, 5);
    }
    // The symbol is given in lower case.
    const Json r = check_risk("xlmeur");
    EXPECT_EQ(r["alerts"],
              Json::array({
                  {{"level", "WARNING"}, {"rule", "MAX_POSITION"},
                   {"message", "Position XLM 99.0% depasse 95.0%. Reduire."},
                   {"action", "REDUCE_POSITION"}},
                  {{"level", "WARNING"}, {"rule", "MIN_RESERVE"},
                   {"message", "Reserve EUR 1.00 sous minimum 2.0. Pas d'achat possible."},
                   {"action", "NO_BUY"}},
                  {{"level", "WARNING"}, {"rule", "MAX_TRADES_DAY"},
                   {"message", "10 trades aujourd'hui. Limite 10 atteinte."}, {"action", "STOP_TODAY"}},
                  {{"level", "WARNING"}, {"rule", "CONSECUTIVE_LOSSES"},
                   {"message", "5 pertes consecutives. Taille reduite a 50%."},
                   {"action", "REDUCE_SIZE"}},
                  {{"level", "WARNING"}, {"rule", "HIGH_SPREAD"},
                   {"message", "Spread 0.6% trop eleve. Risque de slippage."}, {"action", "WAIT"}},
              }));
    // pnl_pct is 0 because 1 EUR plus 396 XLM at 0.25 is exactly the reference 100; the five
    // losing pairs make five consecutive losses, which halves the size.
    EXPECT_EQ(r["risk_metrics"], Json({{"capital_total", 100.0},
                                       {"pnl_pct", 0.0},
                                       {"drawdown_pct", 0.0},
                                       {"position_pct", 99.0},
                                       {"eur_reserve", 1.0},
                                       {"trades_today", 10},
                                       {"spread_pct", 0.6},
                                       {"best_bid", 0.25},
                                       {"best_ask", 0.2515},
                                       {"size_reduction", 0.5}}));
    EXPECT_EQ(r["limits"], Json({{"max_drawdown_pct", 8.0},
                                 {"daily_loss_limit_pct", 3.0},
                                 {"max_position_pct", 95.0},
                                 {"min_reserve_eur", 2.0},
                                 {"max_consecutive_losses", 3},
                                 {"max_trades_per_day", 10}}));
    // The cache was configured without a server, so the order book was never stored.
    EXPECT_TRUE(cache::cache_get("orderbook:xlmeur:5").is_null());  // no Redis here

    // 85 EUR against 100 is a 15 % drawdown; the critical alert comes first and stops trading.
    balances(85, 0);
    const Json dd = check_risk();
    EXPECT_EQ(dd["alerts"][0], Json({{"level", "CRITICAL"}, {"rule", "MAX_DRAWDOWN"},
                                     {"message", "Drawdown 15.0% depasse limite 8.0%! STOP TRADING."},
                                     {"action", "STOP"}}));
}

// XLM held by a take-profit or stop is the account's: no phantom drawdown.
TEST_F(Analysis, XlmLockedInAnOcoIsNotALoss) {
    // 360 locked XLM at 0.25 is 90 EUR, so the capital stays 100 with no drawdown, and the
    // position is 90 %.
    balances(10, 0, 360);
    const Json r = check_risk();
    EXPECT_TRUE(r["trading_allowed"].get<bool>());
    EXPECT_EQ(r["risk_metrics"]["capital_total"], 100.0);
    EXPECT_EQ(r["risk_metrics"]["drawdown_pct"], 0.0);
    EXPECT_EQ(r["risk_metrics"]["position_pct"], 90.0);
    EXPECT_EQ(r["risk_metrics"]["eur_reserve"], 10.0);
}

// A starting capital of 0 (or not a number) reads as 100, never a division by zero.
TEST_F(Analysis, AStartingCapitalThatIsNotAboveZeroReadsAsOneHundred) {
    // Each stored value, zero, negative or not a number, gives the same results as a starting
    // capital of 100.
    for (const Json& stored : {Json(0), Json(-50.0), Json("beaucoup")}) {
        SCOPED_TRACE(stored.dump());
        store::db::save_memory(Json{{"capital_initial", stored}});
        trade("2026-03-09T10:00:00", "BUY", 0.25, 100);
        trade("2026-03-10T09:00:00", "SELL", 0.24, 100);
        balances(96, 0);
        const Json r = check_risk();
        // 96 EUR against 100 gives -4 % P&L and a 4 % drawdown, under the 8 % limit, so only the
        // daily loss fires.
        EXPECT_EQ(r["risk_metrics"]["pnl_pct"], -4.0);
        EXPECT_EQ(r["risk_metrics"]["drawdown_pct"], 4.0);
        std::vector<std::string> rules;
        for (const Json& a : r["alerts"]) rules.push_back(a["rule"].get<std::string>());
        EXPECT_THAT(rules, ElementsAre("DAILY_LOSS_LIMIT"));
        // The whale threshold stays at 500 whatever the stored starting capital is.
        EXPECT_EQ(detect_whales()["threshold_eur"], 500.0);
        // The journal is cleared at the end of each pass, so the next pass again has just its two
        // trades.
        store::db::replace_journal(Json::array());
    }
}

TEST_F(Analysis, TheSpreadComesFromTheLiveBookWhenThereIsOne) {
    // A toolkit that reads live state, so the stream's book can stand in for the REST depth.
    set_options(options(5s, toolkit(true)));
    auto state = market::get_state("XLMEUR");
    // Bid 0.2, ask 0.2012: a spread of 0.0012 / 0.2 = 0.6 %.
    state->update_orderbook({{0.2, 5}}, {{0.2012, 5}});
    state->set_ws_state(market::WSState::LIVE);
    fake_.clear_log();
    const Json r = check_risk();
    EXPECT_EQ(r["risk_metrics"]["spread_pct"], 0.6);
    EXPECT_EQ(r["risk_metrics"]["best_bid"], 0.2);
    // With a live stream the book comes from the state and no depth request is sent.
    EXPECT_EQ(fake_.request_count("GET", "/api/v3/depth"), 0u);

    // A dead stream's book is not used: the REST depth is.
    state->set_ws_state(market::WSState::DEAD);
    // Once the stream is dead, the fixture's REST book gives 0.0002 / 0.25 = 0.08 %.
    EXPECT_EQ(check_risk()["risk_metrics"]["spread_pct"], 0.08);
    EXPECT_EQ(fake_.requests("/api/v3/depth").back().query, "symbol=XLMEUR&limit=5");
}

// ------------------------------------------------------------------- whales

TEST_F(Analysis, Whales) {
    struct Case {
        const char* name;
        std::vector<FakeTrade> trades;
        const char* signal;
        int boost;
        long long count;
    };
    // At 0.25: 2400 XLM is 600 EUR, 2800 is 700, 400 is 100.
    const Case cases[] = {
        {"two buys of 600 against a sell of 700: buy pressure",
         {{0.25, 2400, false}, {0.25, 400, true}, {0.25, 2800, true}, {0.25, 2400, false}},
         "WHALE_BUY_PRESSURE \u2014 Whales achetent massivement", 3, 3},
        {"sells outweigh buys", {{0.25, 2800, true}, {0.25, 2400, true}, {0.25, 2000, false}},
         "WHALE_SELL_PRESSURE \u2014 Whales vendent massivement", 3, 3},
        {"one whale", {{0.25, 400, false}, {0.25, 2000.04, true}},
         "WHALE_DETECTED \u2014 Dernier gros trade: SELL 500.01 EUR", 1, 1},
        {"balanced whales", {{0.25, 2400, true}, {0.25, 2400, false}},
         "WHALE_DETECTED \u2014 Dernier gros trade: BUY 600.0 EUR", 1, 2},
        {"no whale under 500", {{0.25, 1996, false}, {0.25, 400, true}},
         "NO_WHALES \u2014 Pas de gros trades detectes", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.set_trades("XLMEUR", c.trades);
        const Json r = detect_whales();
        EXPECT_EQ(r["signal"], c.signal);
        EXPECT_EQ(r["confidence_boost"], c.boost);
        EXPECT_EQ(r["total_whale_count"], c.count);
        EXPECT_EQ(r["threshold_eur"], 500.0);
    }
    // Case one again: whale buys 1200 and sells 700 out of 2000 EUR in all, so whales make 1900 /
    // 2000 = 95 %, and the 100 EUR trade stays out of the list.
    fake_.set_trades("XLMEUR", cases[0].trades);
    const Json r = detect_whales();
    EXPECT_EQ(r["whale_buy_eur"], 1200.0);
    EXPECT_EQ(r["whale_sell_eur"], 700.0);
    EXPECT_EQ(r["total_volume_eur"], 2000.0);
    EXPECT_EQ(r["whale_pct_of_volume"], 95.0);
    ASSERT_EQ(r["whale_trades"].size(), 3u);
    EXPECT_EQ(r["whale_trades"][1]["side"], "SELL");
    EXPECT_EQ(r["whale_trades"][1]["value_eur"], 700.0);
    EXPECT_EQ(r["whale_trades"][1]["qty_xlm"], 2800.0);
    EXPECT_TRUE(r["whale_trades"][1]["time"].is_number());
    EXPECT_EQ(fake_.requests("/api/v3/trades").back().query, "symbol=XLMEUR&limit=1000");
    // Its share of the combined score.
    EXPECT_EQ(advanced_score(Json::object(), Json::object(), r), 3);

    // A given threshold, and a larger account's: five times its capital.
    EXPECT_EQ(detect_whales(650.0)["total_whale_count"], 1);
    // Above a capital of 100 the threshold is five times the capital: 400 EUR gives 2000.
    balances(400, 0);
    EXPECT_EQ(detect_whales()["threshold_eur"], 2000.0);
    // XLM under a take-profit or stop counts in that capital.
    balances(0, 0, 1600);
    EXPECT_EQ(detect_whales()["threshold_eur"], 2000.0);
}

// The terms are symmetric: a calm market, bullish patterns and buy pressure give +6, the opposites
// give -6, a single whale selling counts -1, and a missing regime adds nothing.
TEST(AdvancedScore, Terms) {
    const auto patterns = [](const char* net) { return Json{{"net_signal", net}}; };
    const auto whales = [](const char* signal, int boost) {
        return Json{{"signal", signal}, {"confidence_boost", boost}};
    };
    const auto atr = [](const char* regime) { return Json{{"volatility_regime", regime}}; };
    EXPECT_EQ(advanced_score(atr("TRES_BASSE"), patterns("BULLISH"),
                             whales("WHALE_BUY_PRESSURE \u2014 Whales achetent massivement", 3)),
              6);
    EXPECT_EQ(advanced_score(atr("TRES_HAUTE"), patterns("BEARISH"),
                             whales("WHALE_SELL_PRESSURE \u2014 Whales vendent massivement", 3)),
              -6);
    EXPECT_EQ(advanced_score(atr("MOYENNE"), patterns("NEUTRAL"),
                             whales("WHALE_DETECTED \u2014 Dernier gros trade: SELL 600.0 EUR", 1)),
              -1);
    EXPECT_EQ(advanced_score(Json::object(), patterns("NEUTRAL"),
                             whales("NO_WHALES \u2014 Pas de gros trades detectes", 0)),
              0);
}

// ----------------------------------------------------------------- combined

TEST_F(Analysis, FullAnalysisRecordAndItsCache) {
    // A real Redis server, so the combined record and the raw reads it used can be checked in the
    // cache.
    test::RedisServer redis;
    cache::configure(cache::CacheOptions{.url = redis.url()});
    fake_.set_trades("XLMEUR", {{0.25, 2400, false}, {0.25, 2400, false}});
    const Json r = full_analysis();
    std::vector<std::string> keys;
    for (const auto& item : r.items()) keys.push_back(item.key());
    // The record's keys come in a fixed order, ending with the score and the summary.
    EXPECT_THAT(keys, ElementsAre("symbol", "atr", "candlestick_patterns", "risk_check",
                                  "whale_detection", "advanced_score", "summary"));
    EXPECT_EQ(r["symbol"], "XLMEUR");
    EXPECT_EQ(r["atr"]["volatility_regime"], "MOYENNE");  // 0.002 at 0.25: 0.8 %
    // Medium volatility and neutral patterns add nothing here, so the 3 comes from the buy
    // pressure of the two 600 EUR whale trades.
    EXPECT_EQ(r["advanced_score"], 3);
    EXPECT_EQ(r["summary"], Json({{"volatility", "MOYENNE"},
                                  {"patterns_signal", "NEUTRAL"},
                                  {"risk_ok", true},
                                  {"whale_signal", "WHALE_BUY_PRESSURE \u2014 Whales achetent massivement"},
                                  {"recommended_position_eur", r["atr"]["recommended_position_eur"]}}));

    // Within 30 s the same record, without a single outside call.
    const auto calls = fake_.server().requests().size();
    EXPECT_EQ(full_analysis("xlmeur"), r);
    EXPECT_EQ(fake_.server().requests().size(), calls);
    EXPECT_EQ(cache::cache_get("analysis:full:xlmeur"), r);
    EXPECT_TRUE(cache::cache_get("trades:recent:xlmeur:1000").is_array());
    EXPECT_TRUE(cache::cache_get("orderbook:xlmeur:5").is_object());

    // Another account (paper) never reads this one's record.
    update_options([](AnalysisOptions& o) { o.account_prefix = "paper:"; });
    full_analysis();
    EXPECT_TRUE(cache::cache_get("paper:analysis:full:xlmeur").is_object());
}

TEST_F(Analysis, TooFewCandlesLeaveTheVolatilityOut) {
    // Ten candles: the ATR part returns its error, yet the combined record is still built.
    atr_candles(0.25, 0.002, 10);
    const Json r = full_analysis();
    EXPECT_EQ(r["atr"]["error"], "Pas assez de donnees pour calculer ATR");
    EXPECT_EQ(r["summary"]["volatility"], "?");
    // Without an ATR the summary shows "?" and a position of 0, and the score stays 0.
    EXPECT_EQ(r["summary"]["recommended_position_eur"], 0);
    EXPECT_EQ(r["advanced_score"], 0);
}

TEST_F(Analysis, APartThatFailsOrHangsFailsTheCall) {
    // A failing part makes the whole call throw, and the message names the part that failed.
    fake_.fail_always("GET", "/api/v3/account", BinanceFault::error(500, -1000, "Internal error"));
    try {
        full_analysis();
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("check_risk"));
    }
    fake_.clear_faults();

    // Each part is waited for at most 1.5 s, while the REST read timeout is 30 s, so a hung trades
    // request is given up by the wait long before the request's own timeout.
    set_options(options(1500ms, toolkit(false, 30s)));
    fake_.fail_always("GET", "/api/v3/trades", BinanceFault::transport(Fault::Hang));
    const auto start = std::chrono::steady_clock::now();
    try {
        full_analysis();
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("detect_whales: pas de reponse"));
    }
    // Far below the request's own 30 s: the call did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The tool takes no input parameters, so its schema lists no properties.
TEST_F(Analysis, Tool) {
    const core::SdkTool tool = full_analysis_tool();
    EXPECT_EQ(tool.name, "full_analysis");
    EXPECT_EQ(tool.description, "Analyse avancee: ATR, patterns, risk check, whales");
    EXPECT_TRUE(tool.input_schema["properties"].empty());
}

}  // namespace
}  // namespace orvane::analysis::advanced_analysis
