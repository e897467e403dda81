// Trade statistics from the journal (pairing rules), the Kelly fraction and
// its log lines, ATR sizing and the combination of the two.
#include "risk/sizing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/logging.hpp"

namespace orvane::risk {
namespace {

// NaN stands in for statistics and prices that are not numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A null symbol leaves the key out entirely, so trades without a symbol can be built; price and
// amount are Json so that text and bad values can be passed.
Json buy(Json symbol, Json price, Json amount = 10.0) {
    Json t{{"action", "BUY"}, {"price", price}, {"amount_eur", amount}};
    if (!symbol.is_null()) t["symbol"] = symbol;
    return t;
}
Json sell(Json symbol, Json price) {
    Json t{{"action", "SELL"}, {"price", price}};
    if (!symbol.is_null()) t["symbol"] = symbol;
    return t;
}

// Six winners at +3 % and four losers at -2 %, closed one after the other.
Json ten_closed_trades() {
    Json trades = Json::array();
    for (int i = 0; i < 10; ++i) {
        trades.push_back(buy("XLMEUR", 100.0));
        trades.push_back(sell("XLMEUR", i < 6 ? 103.0 : 98.0));
    }
    return trades;
}

TEST(TradeStats, TenClosedTradesGiveTheKellyOfTheExample) {
    // The win rate is 6/10, and the averages come from (103 − 100)/100 = 0.03 and (100 − 98)/100 =
    // 0.02.
    const TradeStats s = compute_trade_stats(ten_closed_trades());
    EXPECT_EQ(s.n_trades, 10);
    EXPECT_DOUBLE_EQ(s.win_rate, 0.6);
    EXPECT_DOUBLE_EQ(s.avg_win_pct, 0.03);
    EXPECT_DOUBLE_EQ(s.avg_loss_pct, 0.02);
    // mean 0.01, sample deviation 0.0258199 -> 0.01 / 0.0258199 x sqrt(252)
    EXPECT_DOUBLE_EQ(s.sharpe, 6.1482);
    // A payoff of 0.03/0.02 = 1.5 gives a full Kelly of 0.6 − 0.4/1.5 = 0.3333; 0.166667 is half
    // of it.
    EXPECT_DOUBLE_EQ(kelly_fractional(s), 0.166667);
    EXPECT_EQ(
        s.to_json().dump(),
        R"({"n_trades":10,"win_rate":0.6,"avg_win_pct":0.03,"avg_loss_pct":0.02,"sharpe":6.1482})");
}

TEST(TradeStats, PairingRules) {
    struct Case {
        const char* what;
        Json trades;
        int returns;  // fewer than 10: reported as n_trades
    };
    // Shown rules: HOLDs are skipped, and a SELL with no open BUY is dropped. Symbols are
    // upper-cased and matched per market, and a BUY without a symbol pairs with a SELL without one
    // but not with one that has a symbol. A pair with an unreadable or non-finite price is dropped
    // and still uses up its BUY. A BUY with amount 0, price 0 or no amount gives no return.
    const Case cases[] = {
        {"nothing", Json::array(), 0},
        {"one BUY/SELL only", Json::array({buy("XLMEUR", 0.1)}), 0},
        {"HOLDs ignored",
         Json::array({Json{{"action", "HOLD"}, {"price", 0.1}}, buy("XLMEUR", 0.1),
                      Json{{"action", "HOLD"}}, sell("XLMEUR", 0.11)}),
         1},
        {"a SELL without an earlier BUY is ignored",
         Json::array({sell("XLMEUR", 0.13), buy("XLMEUR", 0.1), sell("XLMEUR", 0.11)}), 1},
        {"a BUY without symbol never pairs with a SELL that has one",
         Json::array({buy(nullptr, 0.1), sell("XLMEUR", 0.12)}), 0},
        {"trades without symbol pair with each other",
         Json::array({buy(nullptr, 0.1), sell(nullptr, 0.12)}), 1},
        {"symbols per market, upper-cased, numbers as text",
         Json::array({buy("xlmeur", "0.10", "10"), buy("XLMUSDT", 0.1), sell("XLMEUR", "0.12"),
                      sell("XLMUSDT", 0.09)}),
         2},
        {"an unreadable price drops the pair and consumes the BUY",
         Json::array({buy("XLMEUR", "abc"), buy("XLMEUR", 0.1), sell("XLMEUR", 0.12),
                      sell("XLMEUR", 0.11)}),
         1},
        {"a non-finite price is unreadable",
         Json::array({buy("XLMEUR", "nan"), sell("XLMEUR", 0.12), buy("XLMEUR", 0.1),
                      sell("XLMEUR", "inf")}),
         0},
        {"a BUY without amount or price above 0 gives no return",
         Json::array({buy("XLMEUR", 0.1, 0), sell("XLMEUR", 0.12), buy("XLMEUR", 0.0),
                      sell("XLMEUR", 0.12), Json{{"action", "BUY"}, {"price", 0.1}},
                      sell("XLMEUR", 0.12)}),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TradeStats s = compute_trade_stats(c.trades);
        EXPECT_EQ(s.n_trades, c.returns);
        EXPECT_DOUBLE_EQ(s.win_rate, 0.5);  // default statistics under 10 returns
        EXPECT_DOUBLE_EQ(s.avg_win_pct, 0.02);
        EXPECT_DOUBLE_EQ(s.avg_loss_pct, 0.02);
    }
    // A journal that is an object rather than an array gives no returns.
    EXPECT_EQ(compute_trade_stats(Json::object()).n_trades, 0);
}

TEST(TradeStats, OnlyTheLastLookbackReturnsCount) {
    Json trades = Json::array();
    for (int i = 0; i < 120; ++i) {
        trades.push_back(buy("XLMEUR", 100.0));
        // The 20 oldest lose; the last 100 all win.
        trades.push_back(sell("XLMEUR", i < 20 ? 90.0 : 101.0));
    }
    // The default window keeps the last 100 returns, so the 20 losses drop out: the win rate is 1,
    // the average loss is the 0.02 default, and with no spread the Sharpe is 0. A window of 30
    // keeps 30.
    const TradeStats s = compute_trade_stats(trades);
    EXPECT_EQ(s.n_trades, 100);
    EXPECT_DOUBLE_EQ(s.win_rate, 1.0);
    EXPECT_DOUBLE_EQ(s.avg_loss_pct, 0.02);  // no loser in the window
    EXPECT_DOUBLE_EQ(s.sharpe, 0.0);         // no deviation
    EXPECT_EQ(compute_trade_stats(trades, 30).n_trades, 30);
}

TEST(Kelly, NineTradesNegativeEdgeAndTheCapLogTheirLines) {
    core::LogCapture logs;
    Json nine = ten_closed_trades();
    // Removing the last SELL leaves 9 closed trades, one short of the 10 Kelly needs.
    nine.erase(nine.size() - 1);
    const TradeStats s9 = compute_trade_stats(nine);
    EXPECT_EQ(s9.n_trades, 9);
    EXPECT_DOUBLE_EQ(kelly_fractional(s9), 0.0);
    EXPECT_TRUE(
        logs.contains("Moins de 10 trades fermes, Kelly desactive (retourne 0)", "xlm.risk"));

    // 0.3 − 0.7/1 = −0.4, a negative edge, so no position.
    TradeStats losing{.n_trades = 20, .win_rate = 0.3, .avg_win_pct = 0.02, .avg_loss_pct = 0.02};
    EXPECT_DOUBLE_EQ(kelly_fractional(losing), 0.0);
    EXPECT_TRUE(logs.contains("Kelly: edge negatif (-0.4000), pas de position recommandee"));

    // 0.9 − 0.1/2 = 0.85 is logged as the full Kelly, and the result is capped at 0.25.
    TradeStats lucky{.n_trades = 20, .win_rate = 0.9, .avg_win_pct = 0.04, .avg_loss_pct = 0.02};
    EXPECT_DOUBLE_EQ(kelly_fractional(lucky), 0.25);
    EXPECT_TRUE(logs.contains("Kelly anormalement eleve (85.00%), cap a max_fraction=25%"));

    // No payoff, or figures that are not numbers: no position.
    EXPECT_DOUBLE_EQ(kelly_fractional({.n_trades = 20, .avg_win_pct = 0.0}), 0.0);
    EXPECT_DOUBLE_EQ(kelly_fractional({.n_trades = 20, .avg_loss_pct = 0.0}), 0.0);
    EXPECT_DOUBLE_EQ(kelly_fractional({.n_trades = 20, .win_rate = kNaN}), 0.0);
}

TEST(AtrSizing, RiskAShareOfEquityBetweenEntryAndStop) {
    // 1000 × 0.01 = 10 EUR at risk; 10/0.003 = 3333.33 units; 3333.33 × 0.15 = 500 EUR.
    const AtrSize s = atr_position_size(1000, 0.01, 0.15, 0.003);
    EXPECT_DOUBLE_EQ(s.effective_risk_eur, 10.0);
    EXPECT_DOUBLE_EQ(s.quantity_base, 3333.33);
    EXPECT_DOUBLE_EQ(s.position_eur, 500.0);
    EXPECT_DOUBLE_EQ(s.effective_risk_pct, 0.01);
    EXPECT_EQ(s.to_json().dump(),
              R"({"position_eur":500.0,"quantity_base":3333.33,"effective_risk_eur":10.0,)"
              R"("effective_risk_pct":0.01,"leverage":1.0})");
    // A zero, negative or NaN equity, entry or stop gives an all-zero size, with leverage still
    // 1.0.
    const struct {
        double equity, entry, stop;
    } nothing[] = {{0, 0.15, 0.003},    {1000, 0, 0.003},    {1000, 0.15, 0},   {-5, 0.15, 0.003},
                   {kNaN, 0.15, 0.003}, {1000, kNaN, 0.003}, {1000, 0.15, kNaN}};
    for (const auto& c : nothing) {
        const AtrSize z = atr_position_size(c.equity, 0.01, c.entry, c.stop);
        EXPECT_EQ(z.position_eur, 0.0);
        EXPECT_EQ(z.quantity_base, 0.0);
        EXPECT_EQ(z.effective_risk_eur, 0.0);
        EXPECT_EQ(z.leverage, 1.0);
    }
}

TEST(CombineSizing, SmallerAmountScaledByConfidence) {
    const AtrSize atr = atr_position_size(1000, 0.01, 0.15, 0.003);  // 500
    // A value-initialized size, standing for an ATR side of 0.
    const AtrSize none{};
    struct Case {
        double kelly;
        const AtrSize& atr;
        double multiplier;
        double recommended, kelly_eur, atr_eur;
        const char* factor;
    };
    // Kelly EUR is fraction × equity (0.6 × 1000 = 600), and both amounts are scaled by the
    // multiplier; the smaller is recommended. The factor reads "confidence" at 0.9444, otherwise
    // names the smaller side, reads "atr_only" or "kelly_only" when the other side is 0, and
    // "none" when both are.
    const Case cases[] = {
        {0.166667, atr, 0.9444, 157.4, 157.4, 472.2, "confidence"},
        {0.166667, atr, 1.0, 166.67, 166.67, 500.0, "kelly"},
        {0.6, atr, 1.0, 500.0, 600.0, 500.0, "atr"},
        {0.0, atr, 1.0, 500.0, 0.0, 500.0, "atr_only"},
        {0.1, none, 1.0, 100.0, 100.0, 0.0, "kelly_only"},
        {0.0, none, 0.5, 0.0, 0.0, 0.0, "none"},
        // An unreadable Kelly fraction counts as none.
        {kNaN, atr, 1.0, 500.0, 0.0, 500.0, "atr_only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        const CombinedSizing s = combine_sizing(c.kelly, c.atr, 1000, c.multiplier);
        EXPECT_DOUBLE_EQ(s.recommended_eur, c.recommended);
        EXPECT_DOUBLE_EQ(s.kelly_eur, c.kelly_eur);
        EXPECT_DOUBLE_EQ(s.atr_eur, c.atr_eur);
        EXPECT_EQ(s.limiting_factor, c.factor);
    }
}

}  // namespace
}  // namespace orvane::risk
