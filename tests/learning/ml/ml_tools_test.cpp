// ml_retrain and ml_score against FakeBinance and a seeded journal: candles
// paged back past Binance's 1000-row cap, trades labelled from their own
// candle by time (local stamps), 49 vs 50 aligned trades, parameters refused
// before any work, a walk-forward retrain followed by a score, racing
// retrains that leave a matching pair of files, the walk-forward strategy's
// trading rule, and orvane-tool showing progress on stderr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.hpp"
#include "core/clock.hpp"
#include "core/process.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "fakes/fake_binance.hpp"
#include "learning/ml/dataset.hpp"
#include "learning/ml/explainer.hpp"
#include "learning/ml/walk_forward_ml.hpp"
#include "market/binance_rest.hpp"
#include "market/binance_tools.hpp"
#include "store/db.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace orvane::learning::ml {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::FakeBinance;

constexpr std::int64_t kHourMs = 3'600'000;

std::vector<double> walk(std::size_t n, std::uint64_t seed = 21) {
    core::SeededRandom rng(seed);
    std::vector<double> out;
    double c = 0.12;
    for (std::size_t i = 0; i < n; ++i) {
        c *= 1 + rng.uniform(-0.008, 0.0082);
        out.push_back(c);
    }
    return out;
}

class MlTools : public ::testing::Test {
  protected:
    MlTools() {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = binance_.base_url();
        core::install_settings(s);
        store::db::open_default_store(dir_ / "trading.db");
        cache::configure(cache::CacheOptions{.enabled = false});
        market::BinanceRestOptions o;
        o.base_url = binance_.base_url();
        market::binance_tools::install_default_toolkit(
            std::make_shared<market::binance_tools::BinanceToolkit>(
                std::make_shared<market::BinanceRest>(o), market::binance_tools::ToolkitOptions{}));
    }
    ~MlTools() override {
        market::binance_tools::install_default_toolkit(nullptr);
        store::db::reset_default_store();
    }

    // `n` hourly candles, the last one open now; their open times.
    std::vector<std::int64_t> candles(std::size_t n, std::uint64_t seed = 21) {
        closes_ = walk(n, seed);
        binance_.set_klines_from_closes("XLMEUR", "1h", closes_);
        std::vector<std::int64_t> times;
        const auto now = core::epoch_ms(std::chrono::system_clock::now());
        const std::int64_t first = now / kHourMs * kHourMs - static_cast<std::int64_t>(n) * kHourMs;
        for (std::size_t i = 0; i < n; ++i) times.push_back(first + static_cast<std::int64_t>(i) * kHourMs);
        return times;
    }

    // BUY trades 20 minutes into every `step`-th candle, stamped in local
    // time as the journal writes them.
    void journal(const std::vector<std::int64_t>& times, std::size_t count, std::size_t step = 3) {
        Json trades = Json::array();
        for (std::size_t k = 0; k < count; ++k) {
            const auto t = times.at(10 + k * step) + 20 * 60'000;
            trades.push_back(Json{{"timestamp", core::iso_local(core::from_epoch_ms(t))},
                                  {"action", k % 7 == 3 ? "buy" : "BUY"},
                                  {"price", 0.12}});
            trades.push_back(Json{{"timestamp", core::iso_local(core::from_epoch_ms(t + 600'000))},
                                  {"action", "SELL"},
                                  {"price", 0.12}});
        }
        store::db::replace_journal(trades);
    }

    std::size_t klines_requests() {
        std::size_t n = 0;
        for (const auto& r : binance_.server().requests())
            if (r.path == "/api/v3/klines") ++n;
        return n;
    }

    test::TempDir dir_{"orvane-ml-tools"};
    FakeBinance binance_;
    std::vector<double> closes_;
};

TEST_F(MlTools, LoaderPagesBackPastTheThousandRowCap) {
    const auto times = candles(2500);
    const auto h = load_candles("XLMEUR", "1h", 2000);
    ASSERT_EQ(h.size(), 2000u);
    EXPECT_EQ(klines_requests(), 2u);
    EXPECT_TRUE(h.time_indexed);
    EXPECT_EQ(h.index.front(), times[500]);
    EXPECT_EQ(h.index.back(), times.back());
    for (std::size_t i = 1; i < h.size(); ++i) ASSERT_EQ(h.index[i] - h.index[i - 1], kHourMs) << i;
    EXPECT_NEAR(h.close.back(), closes_.back(), 1e-8);

    // Fewer on the exchange than asked: all of them, then no more pages.
    const auto few = load_candles("XLMEUR", "1h", 3000);
    EXPECT_EQ(few.size(), 2500u);
}

// With the zone off UTC, a trade stamped 14:20 local is labelled from the
// candle that opened at 14:00 local, not from one of similar price.
TEST_F(MlTools, TradesAreLabelledFromTheirOwnCandleByLocalTime) {
    const char* old_tz = std::getenv("TZ");
    const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    backtest::PriceHistory h;
    // 2026-01-05 00:00 UTC onwards; 14:00 New York is 19:00 UTC.
    const std::int64_t start = 1'767'571'200'000;
    for (int i = 0; i < 100; ++i) {
        // Candle 19 (19:00 UTC) closes at 0.10 then rises; candle 14 (14:00
        // UTC) has the trade's price and falls after.
        double c = 0.2 + 0.001 * i;
        if (i == 14) c = 0.12;
        if (i == 15) c = 0.11;
        if (i == 19) c = 0.10;
        if (i == 20) c = 0.13;
        h.push_back(start + i * kHourMs, c, c * 1.01, c * 0.99, c, 1000);
    }
    const Json trades = Json::array({Json{{"timestamp", "2026-01-05T14:20:00"}, {"action", "BUY"}, {"price", 0.12}},
                                     Json{{"executed_at", "2026-01-05T19:20:00Z"}, {"action", "Buy"}, {"price", 0.10}},
                                     Json{{"time", "pas une date"}, {"action", "BUY"}, {"price", 0.1}},
                                     Json{{"timestamp", "2026-01-05T14:20:00"}, {"action", "SELL"}, {"price", 0.1}}});
    const auto ds = build_training_dataset(trades, h, 1, 0.0);
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    ASSERT_EQ(ds.size(), 2u);
    EXPECT_EQ(ds.indices[0], 19u);
    EXPECT_EQ(ds.y[0], 1);
    EXPECT_NEAR(ds.forward_returns[0], 0.3, 1e-12);
    EXPECT_EQ(ds.timestamps[0], "2026-01-05 19:00:00+00:00");
    EXPECT_EQ(ds.indices[1], 19u);
    EXPECT_EQ(ds.X[0].size(), ds.feature_names.size());

    // A table without times falls back on the nearest close.
    auto by_position = h;
    by_position.time_indexed = false;
    for (std::size_t i = 0; i < by_position.size(); ++i) by_position.index[i] = static_cast<std::int64_t>(i);
    const auto near = build_training_dataset(
        Json::array({Json{{"action", "BUY"}, {"price", 0.12}, {"timestamp", "x"}}}), by_position);
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near.indices[0], 13u);  // the predecessor of the nearest close

    const auto labels = make_labels(h, 2, 0.0);
    EXPECT_EQ(labels[19], 1);  // 0.10 -> 0.221 two rows later
    EXPECT_EQ(labels[17], 0);
    EXPECT_FALSE(labels[98].has_value());
    EXPECT_FALSE(labels[99].has_value());
}

TEST_F(MlTools, QuickRetrainValidatesFromFiftyAlignedTrades) {
    const auto times = candles(400);
    for (const auto& [count, train_n, val_n] :
         {std::tuple{49u, 49, 0}, std::tuple{50u, 40, 10}}) {
        journal(times, count);
        const Json out = retrain(Json::object());
        ASSERT_EQ(out.value("trained", false), true) << out.dump();
        EXPECT_EQ(out["mode"], "quick");
        EXPECT_EQ(out["samples"], count);
        EXPECT_EQ(out["features"], 39);
        EXPECT_EQ(out["metrics"]["train_n"], train_n);
        EXPECT_EQ(out["metrics"]["val_n"], val_n);
        EXPECT_EQ(out["metrics"].contains("roc_auc"), val_n > 0);
    }
    EXPECT_TRUE(std::filesystem::exists(dir_ / "ml_model.json"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "ml_model.json.meta.json"));

    journal(times, 19);
    const Json few = retrain(Json::object());
    EXPECT_EQ(few["error"], "Pas assez de trades alignes (19, min 20)");
    EXPECT_EQ(few["trades_total"], 38);
    store::db::replace_journal(Json::array());
    EXPECT_EQ(retrain(Json::object())["error"],
              "Aucun trade dans memory.json — impossible d'entrainer");
}

TEST_F(MlTools, ParametersOutOfRangeAreRefusedBeforeAnyWork) {
    const auto times = candles(300);
    journal(times, 30);
    for (const Json& bad : {Json{{"limit", 0}}, Json{{"limit", -5}}, Json{{"horizon", 0}},
                            Json{{"n_splits", 0}}, Json{{"train_pct", 1.0}}, Json{{"train_pct", 0}},
                            Json{{"train_pct", "0.5"}}, Json{{"quick", "non"}}, Json{{"limit", 2.5}}}) {
        const Json out = retrain(bad);
        EXPECT_THAT(out.value("error", ""), HasSubstr("invalide")) << bad.dump();
    }
    EXPECT_EQ(klines_requests(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ml_model.json"));
}

TEST_F(MlTools, ScoreWithoutModelAndWithTooFewCandles) {
    candles(59);
    const Json none = score(Json::object());
    EXPECT_EQ(none["error"], "Modele ML non entraine. Lance ml_retrain d'abord.");
    EXPECT_EQ(none["model_path"], (dir_ / "ml_model.json").string());

    // A model present, 59 candles on the exchange.
    const auto times = candles(300);
    journal(times, 30);
    ASSERT_TRUE(retrain(Json::object()).value("trained", false));
    candles(59);
    EXPECT_EQ(score(Json::object())["error"], "Pas assez de donnees (59 bougies, min 60)");
    candles(60);
    const Json ok = score(Json::object());
    ASSERT_TRUE(ok.contains("win_prob")) << ok.dump();
    // At 60 rows the 60-row changes and volatilities have no value yet, and
    // the fake's constant volume has no z-score.
    EXPECT_EQ(ok["snapshot_size"], 33);
}

TEST_F(MlTools, WalkForwardRetrainThenScore) {
    const auto times = candles(1000);
    journal(times, 40, 20);
    const Json out = retrain(Json{{"quick", false}, {"limit", 1000}, {"n_splits", 10}});
    ASSERT_EQ(out.value("trained", false), true) << out.dump();
    EXPECT_EQ(out["mode"], "walk_forward");
    EXPECT_EQ(out["n_bars"], 1000);
    EXPECT_EQ(out["fold_count"], 10);
    EXPECT_EQ(out["samples"], 40);
    EXPECT_TRUE(out["report"]["overfit_warning"].is_number());
    EXPECT_TRUE(out["report"]["windows"].is_array());

    // One bad candle (a zero low) on the latest row: the score still comes.
    Json rows = FakeBinance::kline_rows(closes_, "1h", times.front());
    rows.back()[3] = "0.00000000";
    binance_.set_klines("XLMEUR", "1h", rows);
    const Json s = score(Json::object());
    ASSERT_TRUE(s.contains("win_prob")) << s.dump();
    const double p = s["win_prob"].get<double>();
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
    EXPECT_EQ(s["signal"], signal_for(p));
    EXPECT_LE(s["top_features"].size(), 5u);
    EXPECT_EQ(s["symbol"], "XLMEUR");
}

TEST_F(MlTools, RacingRetrainsLeaveAMatchingPairWhileScoring) {
    const auto times = candles(400);
    journal(times, 60);
    ASSERT_TRUE(retrain(Json::object()).value("trained", false));
    auto a = std::async(std::launch::async, [] { return retrain(Json::object()); });
    auto b = std::async(std::launch::async, [] { return retrain(Json{{"horizon", 2}}); });
    std::vector<Json> scores;
    for (int i = 0; i < 5; ++i) scores.push_back(score(Json::object()));
    EXPECT_TRUE(a.get().value("trained", false));
    EXPECT_TRUE(b.get().value("trained", false));
    for (const auto& s : scores) EXPECT_TRUE(s.contains("win_prob")) << s.dump();

    WinProbClassifier back;
    back.load(dir_ / "ml_model.json");
    const Json meta = Json::parse(dir_.read("ml_model.json.meta.json"));
    EXPECT_EQ(meta["feature_names"], Json(back.feature_names()));
    EXPECT_EQ(meta["metrics"], back.metrics());
}

TEST(WalkForwardMlStrategy, TradesFromTheThresholdAndSkipsTheExitRow) {
    backtest::PriceHistory h;
    for (int i = 0; i < 8; ++i) h.push_back(i, 1, 1, 1, 1.0 + 0.1 * i, 1);
    // Rows 1 and 2 signal back to back: one trade, row 2 is its exit.
    const auto r = trade_on_probabilities(h, {0.1, 0.55, 0.9, 0.2, 0.5499, 0.55, 0.1, 0.99}, 0.55);
    ASSERT_EQ(r.n_trades, 2);
    EXPECT_EQ(r.trades[0]["entry_bar"], 1);
    EXPECT_EQ(r.trades[0]["exit_bar"], 2);
    EXPECT_EQ(r.trades[1]["entry_bar"], 5);
    EXPECT_EQ(r.trades[1]["side"], "LONG");
    EXPECT_EQ(r.equity_curve.size(), 3u);
    EXPECT_EQ(r.equity_curve.front(), 1.0);
    EXPECT_DOUBLE_EQ(r.win_rate, 1.0);
    EXPECT_GT(r.profit_factor, 1e6);  // no loss: divided by 1e-8

    const auto none = trade_on_probabilities(h, std::vector<double>(8, 0.1), 0.55);
    EXPECT_EQ(none.n_trades, 0);
    EXPECT_EQ(none.sharpe_ratio, 0.0);
    EXPECT_EQ(none.equity_curve, std::vector<double>{1.0});
}

// The classifier's walk-forward reports Sharpe ratios per trade, annualised
// as if each trade were a trading day (x sqrt(252)); its Deflated Sharpe
// Ratio counts test bars, so the median out-of-sample Sharpe must come back
// to one trade (/ sqrt(252)) before it is deflated. Every expected value
// below is worked by hand from the trades, so the table fails if either
// factor is dropped (the DSR of an annualised Sharpe: 1.0000 or 0.0000) or
// applied twice (a Sharpe 252 times too small: near 0.5), and also if the
// report deflated on the hourly basis (sqrt(8760)) instead.
//
// Prices repeat every 4 bars: 100, 100 + a, 100, 100 - b. The strategy signals
// on rows 0 to 7 of each slice only, so each slice makes 4 trades (rows 0, 2,
// 4, 6; the odd rows are exits). Every slice starts on an even bar, so its
// trade returns are +a %, -b %, +a %, -b % in some order:
//   mean  m  = (a - b) / 2 %
//   sample deviation s = sqrt(4 ((a + b) / 2)^2 / 3) = (a + b) / sqrt(3) %
//   per-trade Sharpe SR = m / s = sqrt(3) (a - b) / (2 (a + b))
//   reported Sharpe     = SR * sqrt(252)
// Each split covers 200 bars at train_pct 0.5: 100 bars of training, T = 100
// bars of test (with embargo and purge of 2 bars each, the test slice starts
// on bar 102 of the split: even). The DSR with skew 0, kurtosis 3 and N splits
// as trials:
//   sigma = sqrt((1 - 0 * SR + (3 - 1) / 4 * SR^2) / (T - 1)) = sqrt((1 + SR^2 / 2) / 99)
//   expected maximum of N trials, in units of sigma:
//     N = 1: 0 (one trial is its own maximum)
//     N = 2: (1 - g) Phi^-1(1 - 1/2) + g Phi^-1(1 - 1/(2e)), g = 0.5772157
//            = 0.4227843 * 0 + 0.5772157 * Phi^-1(0.8160603)
//            = 0.5772157 * 0.9004526 = 0.5197553
//   DSR = Phi(SR / sigma - that maximum)
//
//   a = 2, b = 1: SR = sqrt(3) / 6 = 0.2886751, reported sqrt(21) = 4.5825757
//                 sigma = sqrt((1 + 1/24) / 99) = sqrt(25 / 2376) = 0.1025755
//                 SR / sigma = sqrt(198) / 5 = 2.8142495
//     N = 1: Phi(2.8142495) = 0.99756 -> 0.9976
//     N = 2: Phi(2.8142495 - 0.5197553) = Phi(2.2944942) = 0.98912 -> 0.9891
//   a = 1, b = 2: SR = -0.2886751, reported -sqrt(21); SR / sigma = -2.8142495
//     N = 1: Phi(-2.8142495) = 0.00244 -> 0.0024
//   a = 3, b = 2: SR = sqrt(3) / 10 = 0.1732051, reported sqrt(7.56) = 2.7495454
//                 sigma = sqrt(1.015 / 99) = 0.1012547; SR / sigma = 1.7105871
//     N = 1: Phi(1.7105871) = 0.95642 -> 0.9564
TEST(WalkForwardMlStrategy, DeflatedSharpeBringsPerTradeSharpesBackFromSqrt252) {
    struct Case {
        double a, b;
        long long splits;
        double reported_sharpe, dsr;
    };
    const std::vector<Case> cases = {
        {2, 1, 1, 4.5825757, 0.9976},
        {2, 1, 2, 4.5825757, 0.9891},
        {1, 2, 1, -4.5825757, 0.0024},
        {3, 2, 1, 2.7495454, 0.9564},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("a=" + std::to_string(c.a) + " b=" + std::to_string(c.b) +
                     " splits=" + std::to_string(c.splits));
        backtest::PriceHistory h;
        h.time_indexed = true;
        const double cycle[4] = {100, 100 + c.a, 100, 100 - c.b};
        for (long long i = 0; i < 200 * c.splits; ++i) {
            const double p = cycle[i % 4];
            h.push_back(1'767'225'600'000 + i * kHourMs, p, p, p, p, 1);
        }
        std::vector<double> seen_sharpes;
        auto strategy = [&](const backtest::PriceHistory& slice) {
            std::vector<double> probs(slice.size(), 0.0);
            for (std::size_t i = 0; i < 8 && i < probs.size(); ++i) probs[i] = 1.0;
            auto r = trade_on_probabilities(slice, probs, 0.55);
            seen_sharpes.push_back(r.sharpe_ratio);
            return r;
        };
        const auto run = backtest::walk_forward(strategy, h, walk_forward_ml_options(c.splits, 0.5));
        ASSERT_EQ(run.report.windows.size(), static_cast<std::size_t>(c.splits));
        ASSERT_EQ(run.report.test_size, 98);  // T = 100 less the 2-bar embargo
        for (double sharpe : seen_sharpes) EXPECT_NEAR(sharpe, c.reported_sharpe, 1e-6);
        EXPECT_NEAR(run.report.dsr, c.dsr, 1e-9);
    }
}

TEST_F(MlTools, OrvaneToolRetrainsWithProgressThenScores) {
    const auto times = candles(2500);
    journal(times, 120, 15);
    store::db::reset_default_store();
    auto run = [&](const std::string& tool, const std::string& params) {
        core::ProcessOptions p;
        p.argv = {test::program_path("orvane-tool").string(), tool, params};
        p.extra_env = {{"ORVANE_AGENT_DIR", dir_.path().string()},
                       {"ORVANE_TRADE_MODE", "paper"},
                       {"BINANCE_API_URL", binance_.base_url()},
                       {"ORVANE_KEYSTORE_BACKEND", "libsodium"},
                       {"ORVANE_KEYSTORE_PASSPHRASE", "test-pass"},
                       {"REDIS_ENABLED", "false"}};
        p.timeout = 120s;
        return core::run_process(p);
    };
    const auto none = run("ml_score", "{}");
    ASSERT_EQ(none.exit_code, 0) << none.stderr_text;
    EXPECT_EQ(Json::parse(none.stdout_text)["error"], "Modele ML non entraine. Lance ml_retrain d'abord.");

    const auto before = klines_requests();
    const auto trained = run("ml_retrain", "{}");
    ASSERT_EQ(trained.exit_code, 0) << trained.stderr_text;
    const Json out = Json::parse(trained.stdout_text);
    ASSERT_EQ(out.value("trained", false), true) << out.dump();
    EXPECT_EQ(klines_requests() - before, 2u);
    EXPECT_THAT(trained.stderr_text, HasSubstr("Bougies XLMEUR 1h: page 2/2 1000 bougies"));
    EXPECT_THAT(trained.stderr_text, HasSubstr("Re-entrainement ML: dataset 1/1 "));
    EXPECT_THAT(trained.stderr_text, HasSubstr("Re-entrainement ML: sauvegarde 1/1 "));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "ml_model.json"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "ml_model.json.meta.json"));

    const auto scored = run("ml_score", "{}");
    ASSERT_EQ(scored.exit_code, 0) << scored.stderr_text;
    const Json s = Json::parse(scored.stdout_text);
    EXPECT_TRUE(s.contains("win_prob")) << s.dump();
    EXPECT_TRUE(s.contains("signal"));
    EXPECT_TRUE(s["top_features"].is_object());
    store::db::open_default_store(dir_ / "trading.db");
}

}  // namespace
}  // namespace orvane::learning::ml
