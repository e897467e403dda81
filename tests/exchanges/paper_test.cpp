// The paper adapter over a stand-in market: the records and roundings of
// simulated fills, the balance and reserve rules, refusals that leave the
// ledger alone, and the ledger's own safety: damaged files moved aside,
// sells rounded down, unique order ids, no fill lost between threads, and
// every save made durable before it replaces the old ledger.
#include <dlfcn.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "exchanges/binance_adapter.hpp"
#include "exchanges/paper_adapter.hpp"
#include "market/state.hpp"
#include "support/temp_dir.hpp"

// ---- what reaches the disk ----------------------------------------------------------
// fsync and rename of this process, recorded while a test asks for it: the
// order "fsync the new ledger, then rename it over the old one" is what makes
// a crash leave a whole ledger, and no file content can show it afterwards.

namespace {

// One intercepted fsync or rename call, kept in call order so a test can check that the sync came
// before the rename.
struct DiskEvent {
    std::string call;  // "fsync" or "rename"
    std::string path;  // the synced file, or the rename's source
    std::string to;    // the rename's target
};

// Read outside the mutex by every intercepted call, so the interposers pay for locking only while
// a test records.
std::atomic<bool> g_recording{false};
std::mutex g_events_mutex;
std::vector<DiskEvent> g_events;

// Every write to g_events happens under the mutex, because the ledger may be saved from several
// threads.
void record(DiskEvent e) {
    if (!g_recording) return;
    std::lock_guard lock(g_events_mutex);
    g_events.push_back(std::move(e));
}

}  // namespace

// Defining fsync in the test executable overrides the C library's symbol for the whole process;
// RTLD_NEXT then finds the real function to forward to.
extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    // The real address is looked up once, on the first call; later calls reuse it.
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
    if (g_recording) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink on /proc/self/fd turns the descriptor into a path, so the sync can be matched
        // to a file name. It writes no terminating null, hence the explicit length n and the one
        // byte left spare.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // If readlink fails, an empty path is recorded, which matches no staged file.
        record({"fsync", n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "", ""});
    }
    return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    using Fn = int (*)(const char*, const char*);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
    // Every rename goes through record(), which drops the event unless recording is on.
    record({"rename", from, to});
    return real(from, to);
}

namespace orvane::exchanges {
namespace {

namespace fs = std::filesystem;
using ::testing::DoubleNear;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The real market the paper adapter reads: a price, or a failing read. It
// must never be asked to trade.
class StubMarket final : public ExchangeAdapter {
  public:
    // Fields are atomic because the concurrency test reads the price from several threads at once.
    std::atomic<double> price{0.25};
    std::atomic<bool> fail{false};
    // Counts market-data reads, so a test can prove that the fee info reads nothing.
    std::atomic<int> reads{0};
    std::string exchange_name = "binance";

    // The exchange name can be changed per test; the paper adapter's name follows it.
    std::string name() const override { return exchange_name; }
    std::vector<std::string> symbols() const override { return symbols_.symbols(); }
    std::string default_symbol() const override { return symbols_.default_symbol(); }
    std::string normalize_symbol(std::string_view s) const override {
        return symbols_.normalize_symbol(s);
    }
    std::pair<std::string, std::string> split_symbol(std::string_view s) const override {
        return symbols_.split_symbol(s);
    }
    Json get_market_data(std::string_view s) override {
        ++reads;
        if (fail) throw std::runtime_error("marche injoignable");
        return Json{{"prix", price.load()}, {"symbol", std::string(s)}};
    }
    Json get_advanced_data(std::string_view) override { return Json{{"real", "advanced"}}; }
    Json get_candles(std::string_view, int, std::string_view) override {
        return Json{{"real", "candles"}};
    }
    Json get_sentiment(std::string_view) override { return Json{{"real", "sentiment"}}; }
    // Account and trading methods throw, so any paper operation that reaches the real exchange
    // fails the test.
    Json get_portfolio(std::string_view) override { throw std::logic_error("real account read"); }
    Json get_fee_info(std::string_view) override { throw std::logic_error("real fee read"); }
    Json buy(double, std::optional<double>, std::string_view) override {
        throw std::logic_error("real order");
    }
    Json sell(double, std::optional<double>, std::string_view) override {
        throw std::logic_error("real order");
    }
    Json buy_with_oco(double, std::optional<double>, std::optional<double>, std::optional<double>,
                      std::string_view) override {
        throw std::logic_error("real order");
    }

  private:
    // A BinanceAdapter supplies only symbol normalisation and splitting here; data methods are
    // never forwarded to it.
    BinanceAdapter symbols_;  // symbol rules only, never called for data
};

class PaperTest : public ::testing::Test {
  protected:
    // Settings point agent_dir at the temp directory, so the adapter's default ledger lands there
    // as paper_ledger.json, the file that ledger() reads.
    PaperTest() {
        core::Settings s;
        s.agent_dir = dir_.path();
        core::install_settings(s);
    }

    // An empty path leaves the adapter on its default ledger, and several adapters made this way
    // share one file. The fixture's manual clock fixes trade timestamps and order-id times.
    std::unique_ptr<PaperAdapter> paper(double starting_quote = 100.0, fs::path path = {}) {
        return std::make_unique<PaperAdapter>(
            market_, PaperOptions{starting_quote, std::move(path), &clock_});
    }
    Json ledger() const { return Json::parse(dir_.read("paper_ledger.json")); }
    // Replaces the ledger file wholesale with a starting quote of 100, so a test can set balances
    // and positions between operations on the same adapter.
    void write_ledger(Json balances, Json positions = Json::object(),
                      Json trades = Json::array()) const {
        Json l = Json::object();
        l["starting_quote"] = 100.0;
        l["balances"] = std::move(balances);
        l["positions"] = std::move(positions);
        l["trades"] = std::move(trades);
        dir_.write("paper_ledger.json", l.dump(2));
    }
    double now_s() const { return core::epoch_seconds(clock_.now()); }

    test::TempDir dir_{"orvane-paper"};
    core::ManualClock clock_;
    std::shared_ptr<StubMarket> market_ = std::make_shared<StubMarket>();
};

// Every paper refusal has this exact shape, so comparing whole objects also proves that no other
// fields leak into the answer.
Json refusal(const std::string& text) {
    return Json{{"error", text}, {"paper", true}};
}

// ---- fills -----------------------------------------------------------------------------

TEST_F(PaperTest, BuysFillAtOnceWithTheFeeTakenFromTheXlmReceived) {
    auto p = paper();
    // 50 EUR at 0.25 buys 200 XLM. The 0.1 % fee comes off the XLM, leaving 199.8, and is also
    // reported in quote terms as 50 x 0.001 = 0.05.
    const Json first = p->buy(50, 0.25);
    Json expected = Json::object();
    expected["status"] = "success";
    expected["action"] = "BUY";
    expected["type"] = "LIMIT-PAPER";
    expected["symbol"] = "XLMEUR";
    expected["quote_asset"] = "EUR";
    expected["xlm_achete"] = 200;
    expected["xlm_after_fee"] = 199.8;
    expected["prix_limite"] = 0.25;
    expected["prix_marche"] = 0.25;
    expected["montant_quote"] = 50.0;
    expected["fee_quote"] = 0.05;
    expected["order_id"] = first["order_id"];
    expected["paper"] = true;
    expected["montant_eur"] = 50.0;
    EXPECT_EQ(first, expected);
    EXPECT_THAT(first["order_id"].get<std::string>(), StartsWith("paper-"));

    Json trade = Json::object();
    // The recorded trade is stamped with the manual clock's time, so an exact comparison is
    // possible.
    trade["ts"] = now_s();
    trade["side"] = "BUY";
    trade["symbol"] = "XLMEUR";
    // The trade records the gross 200 XLM, while the balance and position hold the 199.8 left
    // after the fee.
    trade["qty"] = 200;
    trade["price"] = 0.25;
    const Json after_first = ledger();
    EXPECT_EQ(after_first["starting_quote"], 100.0);
    EXPECT_EQ(after_first["balances"], (Json{{"EUR", 50.0}, {"XLM", 199.8}}));
    EXPECT_EQ(after_first["positions"],
              (Json{{"XLMEUR", Json{{"base_qty", 199.8}, {"avg_price", 0.25}}}}));
    EXPECT_EQ(after_first["trades"], Json::array({trade}));

    // A second buy at the current price averages the position.
    market_->price = 0.3;
    // With no limit, the market price is used, and "xlm-eur" is normalised to XLMEUR. 20 / 0.3
    // gives 66 XLM, which costs 66 x 0.3 = 19.8 and leaves 66 x 0.999 = 65.934 after the fee.
    const Json second = p->buy(20, std::nullopt, "xlm-eur");
    EXPECT_EQ(second["xlm_achete"], 66);
    EXPECT_EQ(second["xlm_after_fee"], 65.934);
    EXPECT_EQ(second["montant_quote"], 19.8);
    EXPECT_EQ(second["prix_marche"], 0.3);
    const Json after_second = ledger();
    // 50 - 19.8 = 30.2 EUR left.
    EXPECT_EQ(after_second["balances"]["EUR"], 30.2);
    // The average is weighted by the quantities after fee: (199.8 x 0.25 + 65.934 x 0.3) / 265.734
    // gives 0.26241 after rounding.
    EXPECT_EQ(after_second["positions"]["XLMEUR"],
              (Json{{"base_qty", 265.734}, {"avg_price", 0.26241}}));
    EXPECT_EQ(after_second["trades"].size(), 2u);
}

TEST_F(PaperTest, BuysKeepTheReserveAndRefusalsLeaveTheLedgerAsItWas) {
    auto p = paper();
    // 99 asked with 100 free: 2.0 stays.
    const Json capped = p->buy(99, 0.25);
    // 98 / 0.25 = 392 XLM.
    EXPECT_EQ(capped["montant_quote"], 98.0);
    EXPECT_EQ(capped["xlm_achete"], 392);
    // Only the 2 EUR reserve is left, so a further buy is refused and the message shows the free
    // balance.
    EXPECT_EQ(p->buy(5, 0.25), refusal("Solde paper insuffisant: 2.00 EUR"));

    // On a ledger holding only quote money:
    fs::remove(dir_ / "paper_ledger.json");
    (void)p->get_portfolio();
    // A byte snapshot of a fresh ledger holding only quote money; every refusal below must leave
    // the file identical.
    const std::string before = dir_.read("paper_ledger.json");
    struct Case {
        const char* what;
        std::function<Json(PaperAdapter&)> order;
        std::string error;
    };
    const Case cases[] = {
        {"no price",
         [&](PaperAdapter& a) {
             // A zero price counts as no price, the same as a failing read.
             market_->price = 0;
             return a.buy(10);
         },
         "Prix indisponible (paper)"},
        {"market read fails",
         [&](PaperAdapter& a) {
             market_->fail = true;
             return a.sell(50);
         },
         "Prix indisponible (paper)"},
        {"limit rounds to 0", [](PaperAdapter& a) { return a.buy(10, 0.000001); },
         "Prix indisponible (paper)"},
        {"below the minimum", [](PaperAdapter& a) { return a.buy(4.99, 0.25); },
         "Solde paper insuffisant: 100.00 EUR"},
        {"under one unit",
         [&](PaperAdapter& a) {
             // 10 EUR at a limit of 25 would buy 0.4 XLM, under one unit.
             market_->price = 20.0;
             return a.buy(10, 25.0);
         },
         "Quantité trop faible (paper)"},
        // A paper order does not rest on the book: a limit that does not
        // cross the market is refused, never filled at its own price.
        {"buy limit under the market", [](PaperAdapter& a) { return a.buy(50, 0.00001); },
         "Ordre paper non execute: limite 1e-05 sous le prix vendeur 0.25; un ordre paper ne "
         "reste pas dans le carnet (il s'execute au prix du marche quand sa limite le croise)"},
        {"sell limit over the market", [](PaperAdapter& a) { return a.sell(100, 0.3); },
         "Ordre paper non execute: limite 0.3 au-dessus du prix acheteur 0.25; un ordre paper ne "
         "reste pas dans le carnet (il s'execute au prix du marche quand sa limite le croise)"},
        {"nothing to sell", [](PaperAdapter& a) { return a.sell(100, 0.25); },
         "Aucune position paper à vendre"},
        {"bracket without money", [](PaperAdapter& a) { return a.buy_with_oco(4, 0.25, 0.3, 0.2); },
         "Solde paper insuffisant: 100.00 EUR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases change the stub's price and failure flag, so both are reset before each case to
        // keep it independent of the one before.
        market_->price = 0.25;
        market_->fail = false;
        EXPECT_EQ(c.order(*p), refusal(c.error));
        // Checked after every case, so a refusal that saved even an unchanged-looking ledger would
        // show up as a byte difference.
        EXPECT_EQ(dir_.read("paper_ledger.json"), before);
    }
}

// A limit that crosses the market fills at the market's price, as on the
// exchange: the best ask for a buy, the best bid for a sell when the live
// book is healthy, the last price otherwise. A buy limited far above the
// market must not pay its limit, nor one far below fill at all.
TEST_F(PaperTest, ACrossingLimitFillsAtTheMarketPrice) {
    auto p = paper();
    // With no live book the fill happens at the last price, so the 1.0 limit pays 0.25 and gets 50
    // / 0.25 = 200 XLM.
    const Json buy = p->buy(50, 1.0);
    EXPECT_EQ(buy.value("prix_limite", Json()), 0.25) << buy.dump();
    EXPECT_EQ(buy.value("xlm_achete", Json()), 200);
    EXPECT_EQ(p->sell(100, 0.01).value("prix_limite", Json()), 0.25);

    // The market state registry is global, so this live book is visible to the adapter without
    // being passed in.
    auto state = market::get_state("XLMEUR", "binance");
    state->set_ws_state(market::WSState::LIVE);
    // The tick sets last 0.25, bid 0.249, ask 0.251, and the book is LIVE, so crossing limits now
    // fill at ask or bid.
    state->update_tick(0.25, 0.249, 0.251);
    const Json at_ask = p->buy(50, 0.26);
    EXPECT_EQ(at_ask.value("prix_limite", Json()), 0.251) << at_ask.dump();
    EXPECT_EQ(p->sell(100, 0.249).value("prix_marche", Json()), 0.249);
    // 0.2505 is above the last price but below the ask, so it does not cross and is refused.
    EXPECT_TRUE(p->buy(50, 0.2505).contains("error"));  // between bid and ask
    // Clears the global registry so later tests price from the stub again; it is reached even when
    // an EXPECT above fails.
    market::clear_registry_for_tests();
}

TEST_F(PaperTest, SellsRoundDownAndNeverTakeMoreThanTheFreeBalance) {
    auto p = paper();
    (void)p->buy(50, 0.25);
    market_->price = 0.3;
    // Half of 199.8 is 99.9 XLM, worth 29.97 at 0.3; the 0.03 fee leaves 29.94 net, so EUR becomes
    // 50 + 29.94 = 79.94.
    const Json half = p->sell(50, 0.3);
    Json expected = Json::object();
    expected["status"] = "success";
    expected["action"] = "SELL";
    expected["type"] = "LIMIT-PAPER";
    expected["symbol"] = "XLMEUR";
    expected["quote_asset"] = "EUR";
    expected["xlm_vendu"] = 99.9;
    expected["prix_limite"] = 0.3;
    expected["prix_marche"] = 0.3;
    expected["montant_quote_net"] = 29.94;
    expected["fee_quote"] = 0.03;
    expected["order_id"] = half["order_id"];
    expected["paper"] = true;
    expected["montant_eur_net"] = 29.94;
    EXPECT_EQ(half, expected);
    EXPECT_EQ(ledger()["positions"]["XLMEUR"]["base_qty"], 99.9);
    EXPECT_EQ(ledger()["balances"], (Json{{"EUR", 79.94}, {"XLM", 99.9}}));

    // Selling 100 % empties the position: the key is removed and the XLM balance is set to 0.0.
    EXPECT_EQ(p->sell(100, 0.3)["xlm_vendu"], 99.9);
    EXPECT_FALSE(ledger()["positions"].contains("XLMEUR"));
    EXPECT_EQ(ledger()["balances"]["XLM"], 0.0);

    struct Case {
        double free;
        double percent;
        double sold;
    };
    const Case cases[] = {
        {10.0003, 33, 3.3},     // 3.300099 would round up to 3.3001
        {10.00006, 100, 10.0},  // all of it, to 4 decimals, is less than all
        {1000, 250, 1000},      // percent clamped to 100
        {1000, 0.4, 10},        // and to at least 1
        {1000, -5, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free);
        SCOPED_TRACE(c.percent);
        write_ledger(Json{{"EUR", 0.0}, {"XLM", c.free}},
                     Json{{"XLMEUR", Json{{"base_qty", c.free}, {"avg_price", 0.2}}}});
        // Each case starts from a ledger written just before, which works because the adapter
        // reads the file again for this sell.
        EXPECT_EQ(p->sell(c.percent, 0.3)["xlm_vendu"], c.sold);
        const double left = ledger()["balances"]["XLM"].get<double>();
        EXPECT_GE(left, 0.0);
        // The balance left must equal free minus sold to 1e-9 and never go below zero.
        EXPECT_THAT(left, DoubleNear(c.free - c.sold, 1e-9));
    }
}

TEST_F(PaperTest, BracketLevelsAreKeptOnThePositionAndNeverTriggered) {
    auto p = paper();
    // The bracket is stored as tp/sl on the position and nothing places or triggers it.
    const Json r = p->buy_with_oco(50, 0.25, 0.3, 0.2, "XLMEUR");
    EXPECT_EQ(r["action"], "BUY_OCO");
    EXPECT_EQ(r["oco_placed"], true);
    EXPECT_EQ(r["xlm_achete"], 200);
    EXPECT_EQ(ledger()["positions"]["XLMEUR"],
              (Json{{"base_qty", 199.8}, {"avg_price", 0.25}, {"tp", 0.3}, {"sl", 0.2}}));

    // The ledger is rewritten with only 3 EUR, which is less than the 10 EUR bracket asks for.
    write_ledger(Json{{"EUR", 3.0}});
    const Json poor = p->buy_with_oco(10, std::nullopt, 0.3, 0.2);
    EXPECT_EQ(poor, refusal("Solde paper insuffisant: 3.00 EUR"));
}

// ---- account ---------------------------------------------------------------------------

TEST_F(PaperTest, PortfolioValuesTheLedgerAtTheRealPriceAndEachQuoteStartsAtItsOwnHundred) {
    auto p = paper();
    (void)p->buy(50, 0.25);
    market_->price = 0.3;
    Json expected = Json::object();
    expected["symbol"] = "XLMEUR";
    expected["base_asset"] = "XLM";
    expected["quote_asset"] = "EUR";
    // 199.8 XLM at the live 0.3 is worth 59.94; with 50 EUR that makes 109.94, a gain of 9.94 on
    // the starting 100, which is also 9.94 %.
    expected["base_quantity"] = 199.8;
    expected["base_value_quote"] = 59.94;
    expected["quote_disponible"] = 50.0;
    expected["total_quote"] = 109.94;
    expected["price"] = 0.3;
    expected["pnl_quote"] = 9.94;
    expected["pnl_pct"] = 9.94;
    expected["paper"] = true;
    expected["exchange"] = "binance";
    expected["eur_disponible"] = 50.0;
    expected["xlm_quantite"] = 199.8;
    expected["xlm_prix"] = 0.3;
    expected["xlm_valeur_eur"] = 59.94;
    expected["total_eur"] = 109.94;
    expected["pnl_eur"] = 9.94;
    // Usable capital is the free 50 EUR less the 2 EUR reserve.
    expected["capital_utilisable_eur"] = 48.0;
    EXPECT_EQ(p->get_portfolio(), expected);

    // A new quote asset gets its own 100 of starting money, written into the ledger, and the
    // EUR-only fields are omitted.
    const Json usdt = p->get_portfolio("xlm-usdt");
    EXPECT_EQ(usdt["quote_asset"], "USDT");
    EXPECT_EQ(usdt["quote_disponible"], 100.0);
    EXPECT_FALSE(usdt.contains("eur_disponible"));
    EXPECT_EQ(ledger()["balances"]["USDT"], 100.0);

    // No real price: the XLM is worth nothing rather than an old value.
    market_->fail = true;
    const Json blind = p->get_portfolio();
    EXPECT_EQ(blind["price"], 0.0);
    // With the price read failing, only the 50 EUR counts towards the total.
    EXPECT_EQ(blind["total_quote"], 50.0);
}

TEST_F(PaperTest, FeesAreSimulatedAndMarketReadsGoToTheRealExchange) {
    auto p = paper();
    Json expected = Json::object();
    expected["fee_rate_pct"] = 0.1;
    expected["maker_rate_pct"] = 0.1;
    expected["taker_rate_pct"] = 0.1;
    expected["bnb_discount_active"] = false;
    expected["account_type"] = "PAPER";
    expected["fee_note"] = "Paper trading — frais simulés 0.1%";
    EXPECT_EQ(p->get_fee_info(), expected);
    // Fee info is simulated entirely, so the market was not read at all.
    EXPECT_EQ(market_->reads.load(), 0);

    EXPECT_EQ(p->get_market_data("XLMEUR")["prix"], 0.25);
    EXPECT_EQ(p->get_candles("4h", 3)["real"], "candles");
    EXPECT_EQ(p->get_sentiment()["real"], "sentiment");
    EXPECT_EQ(p->get_advanced_data()["real"], "advanced");
    EXPECT_EQ(p->normalize_symbol("xlm-usdc"), "XLMUSDC");

    EXPECT_EQ(p->name(), "binance");
    market_->exchange_name = "coinbase";
    EXPECT_EQ(p->name(), "coinbase");
    market_->exchange_name = "";
    // An empty exchange name falls back to "binance".
    EXPECT_EQ(p->name(), "binance");
}

// ---- the ledger file ---------------------------------------------------------------

TEST_F(PaperTest, LedgerKeepsTheLastTwoHundredTrades) {
    // 201 earlier trades, with qty 0 to 200, written before the buy adds one more.
    Json trades = Json::array();
    for (int i = 0; i < 201; ++i)
        trades.push_back(
            Json{{"ts", 1.0}, {"side", "BUY"}, {"symbol", "XLMEUR"}, {"qty", i}, {"price", 0.25}});
    write_ledger(Json{{"EUR", 100.0}}, Json::object(), trades);
    (void)paper()->buy(10, 0.25);
    const Json kept = ledger()["trades"];
    ASSERT_EQ(kept.size(), 200u);
    // After the buy there are 202 trades; the oldest two, qty 0 and 1, are dropped. The last entry
    // is the new buy of 10 / 0.25 = 40 XLM.
    EXPECT_EQ(kept.front()["qty"], 2);
    EXPECT_EQ(kept.back()["qty"], 40);
}

TEST_F(PaperTest, ADamagedLedgerIsMovedAsideBeforeAFreshOneIsWritten) {
    const std::string damaged[] = {
        "{\"balances\": {\"EUR\": 12",         // cut short
        "[1, 2, 3]",                           // not an object
        "{\"balances\": [], \"trades\": []}",  // a key of the wrong kind
        "",                                    // empty
    };
    int n = 0;
    for (const auto& content : damaged) {
        SCOPED_TRACE(content);
        // Each damaged case gets its own folder, so the one file set aside can be counted without
        // confusion.
        const fs::path folder = dir_ / ("case" + std::to_string(n++));
        fs::create_directories(folder);
        const fs::path path = folder / "paper_ledger.json";
        {
            std::FILE* f = std::fopen(path.c_str(), "w");
            std::fputs(content.c_str(), f);
            std::fclose(f);
        }
        core::LogCapture logs;
        // The explicit path puts this adapter on the damaged file instead of the default ledger.
        const Json r = paper(100.0, path)->buy(50, 0.25);
        EXPECT_EQ(r["status"], "success");
        EXPECT_TRUE(logs.contains("paper_ledger.json invalide ("));
        EXPECT_TRUE(logs.contains(") — réinitialisation"));

        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path() != path && entry.path().extension() != ".lock")
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_THAT(aside[0].filename().string(), StartsWith("paper_ledger.json.corrupt-"));
        std::FILE* f = std::fopen(aside[0].c_str(), "r");
        // The buffer is one byte longer than the content, so an extra byte read from the set-aside
        // copy would show as a mismatch.
        std::string kept(content.size() + 1, '\0');
        kept.resize(std::fread(kept.data(), 1, kept.size(), f));
        std::fclose(f);
        EXPECT_EQ(kept, content);
        // The fresh ledger starts at 100, so the buy leaves 50.
        EXPECT_EQ(Json::parse(*core::read_text(path))["balances"]["EUR"], 50.0);
    }

    // A ledger missing keys is completed, not replaced: its own start counts.
    dir_.write("paper_ledger.json", "{\"starting_quote\": 500}");
    EXPECT_EQ(paper()->buy(50, 0.25)["status"], "success");
    // The balances start from the file's own starting_quote of 500, so the buy leaves 450.
    EXPECT_EQ(ledger()["balances"]["EUR"], 450.0);
    EXPECT_EQ(ledger()["starting_quote"], 500);
}

TEST_F(PaperTest, OrderIdsStayUniqueWithinOneMillisecond) {
    auto p = paper(1000.0);
    std::set<std::string> ids;
    // The manual clock never advances, so all ten ids are made within one millisecond.
    const auto now_ms = core::epoch_ms(clock_.now());
    for (int i = 0; i < 5; ++i) {
        for (const Json& r : {p->buy(10, 0.25), p->sell(10, 0.25)}) {
            const std::string id = r["order_id"];
            ASSERT_THAT(id, StartsWith("paper-"));
            // The digits after the six-character "paper-" prefix are read as a number that is at
            // least the clock's millisecond time.
            EXPECT_GE(std::stoll(id.substr(6)), now_ms);
            ids.insert(id);
        }
    }
    EXPECT_EQ(ids.size(), 10u);  // the clock never moved
}

TEST_F(PaperTest, ConcurrentBuysOnOneLedgerLoseNoFill) {
    // Two adapters on one file, as the paper adapters of two exchanges are.
    auto a = paper(1000.0);
    auto b = paper(1000.0);
    constexpr int kThreads = 8, kEach = 10;
    std::mutex ids_mutex;
    std::set<std::string> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Threads alternate between the two adapters, so writes from both race on the shared
            // file.
            PaperAdapter& mine = t % 2 ? *a : *b;
            for (int i = 0; i < kEach; ++i) {
                const Json r = mine.buy(5, 0.25);
                std::lock_guard lock(ids_mutex);
                // A refused buy would add "refused", which collapses into one entry, so a set of
                // 80 proves that every buy succeeded with a distinct id.
                ids.insert(r.value("order_id", std::string("refused")));
            }
        });
    }
    for (auto& t : threads)
        t.join();

    const Json l = ledger();
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(l["trades"].size(), static_cast<std::size_t>(kThreads * kEach));
    // 80 buys of 5 EUR spend 400 of the 1000.
    EXPECT_THAT(l["balances"]["EUR"].get<double>(), DoubleNear(600.0, 1e-9));
    // Each buy gets 20 XLM less 0.1 %, which is 19.98, and 80 x 19.98 = 1598.4.
    EXPECT_THAT(l["balances"]["XLM"].get<double>(), DoubleNear(1598.4, 1e-6));
    EXPECT_THAT(l["positions"]["XLMEUR"]["base_qty"].get<double>(), DoubleNear(1598.4, 1e-6));
}

TEST_F(PaperTest, EverySaveIsMadeDurableBeforeItReplacesTheLedger) {
    auto p = paper();
    (void)p->get_portfolio();
    {
        std::lock_guard lock(g_events_mutex);
        g_events.clear();
    }
    g_recording = true;
    const Json r = p->buy(50, 0.25);
    g_recording = false;
    ASSERT_EQ(r["status"], "success");

    std::vector<DiskEvent> events;
    {
        std::lock_guard lock(g_events_mutex);
        events = g_events;
    }
    const std::string target = (dir_ / "paper_ledger.json").string();
    auto replaced = std::find_if(events.begin(), events.end(), [&](const DiskEvent& e) {
        return e.call == "rename" && e.to == target;
    });
    ASSERT_NE(replaced, events.end()) << "the ledger was not replaced by a rename";
    // The rename's source is the staged file; an fsync of that path must appear before the rename
    // in the recorded order.
    const std::string staged = replaced->path;
    EXPECT_NE(
        std::find_if(events.begin(), replaced,
                     [&](const DiskEvent& e) { return e.call == "fsync" && e.path == staged; }),
        replaced)
        << staged << " renamed over the ledger before it was synced";
    // Nothing staged is left behind.
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".tmp")));
}

}  // namespace
}  // namespace orvane::exchanges
