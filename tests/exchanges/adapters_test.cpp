// The adapter registry and the Binance adapter against FakeBinance: which
// (exchange, mode) gives which adapter and which ones are refused, market
// keys, the records the Binance adapter tags, the test network chosen per
// adapter (never moving the live toolkit), and the agent in paper mode
// trading through its own tools on the ledger without one order reaching
// the exchange.
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "market/binance_orders.hpp"
#include "market/binance_tools.hpp"
#include "cache/cache.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "store/db.hpp"
#include "exchanges/base.hpp"
#include "exchanges/binance_adapter.hpp"
#include "market/binance_rest.hpp"
#include "exchanges/paper_adapter.hpp"
#include "fakes/fake_binance.hpp"
#include "market/state.hpp"
#include "security/keystore.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "agent/tool_server.hpp"

namespace orvane::exchanges {
namespace {

using namespace std::chrono_literals;
using test::FakeBinance;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Same ramp as the e2e helpers: for price 0.25, the 1h call gives 60 closes from 0.225 in steps of
// 0.0005 up to 0.2545.
std::vector<double> ramp(int n, double start, double step) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i)
        out.push_back(start + step * i);
    return out;
}

// Scripts one symbol's whole market on a fake. The two trades, of quantity 300 and 100, are what
// the sentiment test's buy_ratio of 0.75 rests on (300 of 400). The fifth ticker field, 123456.78,
// is the quote volume that get_market_data reports.
void script_market(FakeBinance& fake, const std::string& symbol, double price) {
    fake.set_price(symbol, price);
    fake.set_ticker_24h(symbol, test::FakeTicker24h{1.5, 0, 0, 400000, 123456.78});
    fake.set_klines_from_closes(symbol, "1h", ramp(60, price * 0.9, price * 0.002));
    fake.set_klines_from_closes(symbol, "1d", ramp(7, price * 0.8, price * 0.03));
    fake.set_trades(symbol, {{price, 300, false}, {price, 100, true}});
    fake.set_depth(symbol, {{price * 0.999, 1000}}, {{price * 1.001, 800}});
}

// The fixture rebuilds the process-wide state each test relies on: settings pointing the live
// Binance URL at live_, a fresh store in the temp dir, the cache off, an empty market registry,
// and a default toolkit against live_. It also installs credential backends that always throw, an
// empty adapter registry and no tool-server resolver. The destructor puts the global hooks back,
// because they outlive the test.
class AdapterTest : public ::testing::Test {
  protected:
    AdapterTest() {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = live_.base_url();
        // Settings are installed before the store and toolkit are built, so everything that reads
        // them sees the temp dir and the fake's URL.
        core::install_settings(s);
        store::db::open_default_store(dir_ / "trading.db");
        cache::configure(cache::CacheOptions{.enabled = false});
        market::clear_registry_for_tests();
        script_market(live_, "XLMEUR", 0.25);
        script_market(live_, "XLMUSDC", 0.27);
        live_.set_balance("EUR", 50);
        live_.set_balance("XLM", 100);
        // With FillMode::Fill, orders the fake accepts are filled.
        live_.set_fill_mode(test::FillMode::Fill);

        // The live toolkit talks to live_, so the live adapter's reads and orders can be counted
        // on live_.
        market::binance_tools::install_default_toolkit(std::make_shared<market::binance_tools::BinanceToolkit>(
            std::make_shared<market::BinanceRest>(options(live_)), market::binance_tools::ToolkitOptions{}));
        // Credentials come from the environment alone, whatever this host's
        // credential store holds.
        security::BackendFactories none;
        // Both factories throw NoBackendAvailableError, so any credential lookup falls through to
        // the environment.
        none.keyring = []() -> std::unique_ptr<security::Backend> {
            throw security::NoBackendAvailableError("not in this test");
        };
        none.libsodium = none.keyring;
        security::install_backend_factories(none);
        // Adapters are cached in a global registry; clearing it keeps one test's adapters from
        // leaking into the next.
        reset_registry();
        agent::tool_server::set_adapter_resolver(nullptr);
    }
    ~AdapterTest() override {
        agent::tool_server::set_adapter_resolver(nullptr);
        reset_registry();
        security::install_backend_factories(security::os_backend_factories());
        market::binance_tools::install_default_toolkit(nullptr);
        store::db::reset_default_store();
    }

    // One lookup attempt and short timeouts, so a faulted fake fails the call within seconds
    // instead of retrying.
    static market::BinanceRestOptions options(FakeBinance& fake) {
        market::BinanceRestOptions o;
        o.base_url = fake.base_url();
        o.api_key = FakeBinance::kApiKey;
        o.api_secret = FakeBinance::kSecret;
        o.read_timeout = 2s;
        o.order_timeout = 1s;
        o.lookup_attempts = 1;
        return o;
    }

    // The record inside a tool's envelope; a throwing handler gives
    // {"thrown": text}.
    static Json call(const std::string& name, Json args = Json::object()) {
        // Finds the tool by name and runs its handler on a fresh EventLoop. It unwraps the JSON
        // text of the first content block, turns a thrown exception into {"thrown": what()}, and
        // returns JSON null after flagging a failure when no tool matches.
        for (const auto& t : agent::tool_server::all_tools()) {
            if (t.name != name) continue;
            core::EventLoop loop;
            try {
                Json envelope = loop.run(t(std::move(args)));
                return Json::parse(envelope["content"][0]["text"].get<std::string>());
            } catch (const std::exception& e) {
                return Json{{"thrown", e.what()}};
            }
        }
        ADD_FAILURE() << "no tool " << name;
        return nullptr;
    }

    // Declared before live_ and constructed first; the constructor body uses both.
    test::TempDir dir_{"orvane-adapters"};
    FakeBinance live_;
};

// ---- registry -----------------------------------------------------------------

TEST_F(AdapterTest, RegistryHandsOutOneAdapterPerExchangeAndModeAndRefusesTheRest) {
    const auto live = get_adapter("binance");
    ASSERT_NE(dynamic_cast<BinanceAdapter*>(live.get()), nullptr);
    const auto paper = get_adapter("binance", "paper");
    const auto* as_paper = dynamic_cast<PaperAdapter*>(paper.get());
    ASSERT_NE(as_paper, nullptr);
    // Real market reads through the live adapter, ledger in the agent directory.
    EXPECT_EQ(as_paper->wrapped(), live);
    EXPECT_EQ(as_paper->ledger_path(), dir_ / "paper_ledger.json");
    EXPECT_EQ(paper->name(), "binance");

    // Each row either expects the very adapter object in same_as, or a refusal whose message
    // contains error.
    struct Case {
        const char* exchange;
        const char* mode;
        std::shared_ptr<ExchangeAdapter> same_as;  // null: refused
        const char* error;
    };
    // Exchange names and modes are trimmed and case-folded, and an empty mode means live; that is
    // why "Binance ", "LIVE" and " BINANCE" with "" all yield the cached live adapter.
    const Case cases[] = {
        {"binance", "live", live, ""},
        {"Binance ", "LIVE", live, ""},
        {" BINANCE", "", live, ""},
        {"binance", " Paper ", paper, ""},
        {"kraken", "live", nullptr, "Exchange inconnu: 'kraken' (supportés: binance, coinbase)"},
        {"kraken", "paper", nullptr, "Exchange inconnu: 'kraken'"},
        {"binance", "demo", nullptr, "Mode de trading inconnu: 'demo' (live, paper ou testnet)"},
        {"binance", "real", nullptr, "Mode de trading inconnu: 'real'"},
        // Coinbase answers an error until its adapter exists: no fallback.
        {"coinbase", "live", nullptr, "Exchange 'coinbase' non disponible"},
        {"coinbase", "paper", nullptr, "Exchange 'coinbase' non disponible"},
        {"coinbase", "testnet", nullptr, "Pas de réseau de test pour l'exchange 'coinbase'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.exchange) + " / " + c.mode);
        // EXPECT_EQ on shared_ptr compares identity, so this checks the registry hands back the
        // cached instance rather than building a new one.
        if (c.same_as) {
            EXPECT_EQ(get_adapter(c.exchange, c.mode), c.same_as);
            continue;
        }
        try {
            get_adapter(c.exchange, c.mode);
            ADD_FAILURE() << "not refused";
        } catch (const AdapterError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.error));
        }
    }
    // The live key is the bare normalised exchange name; the other modes append ":paper" or
    // ":testnet".
    EXPECT_EQ(registry_key(" Binance", TradeMode::Live), "binance");
    EXPECT_EQ(registry_key("binance", TradeMode::Paper), "binance:paper");
    EXPECT_EQ(registry_key("binance", TradeMode::Testnet), "binance:testnet");
}

TEST_F(AdapterTest, AnAdapterPluggedInLaterNeverGetsATestNetworkItDoesNotHave) {
    // Coinbase (no test network) once its adapter exists: live yes, testnet
    // still refused, and its markets follow Binance's.
    auto coinbase = std::make_shared<BinanceAdapter>();
    int built = 0;
    // The false flag goes with the exchange having no test network. built stays at 1 after both
    // lookups, so the testnet refusal happens without calling the factory, and the live adapter is
    // built once.
    set_exchange_factory("coinbase", ExchangeFactory{[&](bool) {
                                                         ++built;
                                                         return coinbase;
                                                     },
                                                     false});
    EXPECT_EQ(get_adapter("coinbase"), coinbase);
    EXPECT_THROW(get_adapter("coinbase", "testnet"), AdapterError);
    EXPECT_EQ(built, 1);

    // Markets come grouped by exchange, eight each: indexes 0 to 7 are Binance's, ending with
    // XLMETH, and 8 to 15 come from the coinbase factory's adapter.
    EXPECT_EQ(list_exchanges(), (std::vector<std::string>{"binance", "coinbase"}));
    const auto markets = list_markets();
    ASSERT_EQ(markets.size(), 16u);
    EXPECT_EQ(markets.front(), "binance:XLMEUR");
    EXPECT_EQ(markets[7], "binance:XLMETH");
    EXPECT_EQ(markets[8], "binance:XLMEUR");  // the stand-in names itself binance

    // Without it the exchange is skipped, and an unknown name as well.
    reset_registry();
    EXPECT_THAT(list_markets({"coinbase", "kraken"}), ::testing::IsEmpty());
    EXPECT_EQ(list_markets().size(), 8u);
}

TEST_F(AdapterTest, TradeModeComesFromTheEnvironmentAndOnlyThreeModesExist) {
    struct Case {
        std::optional<std::string> env;
        std::optional<TradeMode> mode;  // nullopt: refused
    };
    // Unset and empty both mean Live; values are trimmed and case-insensitive; misspellings such
    // as "papper" throw AdapterError rather than falling back.
    const Case cases[] = {
        {std::nullopt, TradeMode::Live},   {"", TradeMode::Live},     {"paper", TradeMode::Paper},
        {" TESTNET ", TradeMode::Testnet}, {"Live", TradeMode::Live}, {"papper", std::nullopt},
        {"simulation", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.value_or("<unset>"));
        // ScopedEnv restores the variable at the end of each iteration; nullopt unsets it.
        test::ScopedEnv env("ORVANE_TRADE_MODE", c.env);
        if (c.mode) {
            EXPECT_EQ(trade_mode_from_environment(), *c.mode);
        } else {
            EXPECT_THROW(trade_mode_from_environment(), AdapterError);
        }
    }
}

TEST_F(AdapterTest, MarketKeys) {
    // With no colon the exchange defaults to binance. The exchange part is lower-cased, the symbol
    // keeps its case, and only the first colon splits, so "binance:xlm:eur" keeps "xlm:eur" as the
    // symbol.
    EXPECT_EQ(parse_market_key("XLMEUR"), (MarketKey{"binance", "XLMEUR"}));
    EXPECT_EQ(parse_market_key("Coinbase:XLM-USD"), (MarketKey{"coinbase", "XLM-USD"}));
    EXPECT_EQ(parse_market_key("binance:xlm:eur"), (MarketKey{"binance", "xlm:eur"}));
    EXPECT_EQ(make_market_key("BINANCE", "XLMusdc"), "binance:XLMusdc");
}

// ---- Binance adapter ------------------------------------------------------------

TEST_F(AdapterTest, BinanceAdapterNormalisesSymbolsAndTagsEveryRecord) {
    BinanceAdapter binance;
    // Upper-cases and strips the dash, and an empty symbol falls back to XLMEUR.
    EXPECT_EQ(binance.normalize_symbol("xlm-usdc"), "XLMUSDC");
    EXPECT_EQ(binance.normalize_symbol(""), "XLMEUR");
    EXPECT_EQ(binance.split_symbol("XLMBTC"), (std::pair<std::string, std::string>{"XLM", "BTC"}));
    EXPECT_EQ(binance.split_symbol("btc-eur"), (std::pair<std::string, std::string>{"BTC", "EUR"}));

    // 0.27 is the price scripted for XLMUSDC, which shows the lower-case dashed form reached the
    // right market.
    const Json market = binance.get_market_data("xlm-usdc");
    EXPECT_EQ(market["prix"], 0.27);
    EXPECT_EQ(market["exchange"], "binance");
    EXPECT_EQ(market["symbol"], "XLMUSDC");
    EXPECT_EQ(market["volume_24h_quote"], market["volume_24h_eur"]);
    EXPECT_EQ(market["volume_24h_quote"], 123456.78);

    const Json candles = binance.get_candles("1h", 5, "xlmeur");
    EXPECT_EQ(candles["exchange"], "binance");
    EXPECT_EQ(candles["symbol"], "XLMEUR");
    const Json sentiment = binance.get_sentiment();
    EXPECT_EQ(sentiment["exchange"], "binance");
    EXPECT_EQ(sentiment["symbol"], "XLMEUR");
    EXPECT_EQ(sentiment["buy_ratio"], 0.75);

    const Json portfolio = binance.get_portfolio();
    // 100 is live_'s scripted XLM balance, read through the live client.
    EXPECT_EQ(portfolio["base_quantity"], 100.0);
    EXPECT_EQ(portfolio["exchange"], "binance");
    EXPECT_EQ(binance.get_fee_info()["exchange"], "binance");

    // The first buy reaches live_ as exactly one order post.
    const Json buy = binance.buy(10, 0.25, "xlm-eur");
    EXPECT_EQ(buy["status"], "success") << buy.dump();
    EXPECT_EQ(buy["symbol"], "XLMEUR");
    EXPECT_EQ(buy["exchange"], "binance");
    EXPECT_EQ(live_.order_posts(), 1u);
    // A refusal of the exchange functions comes back as their record, tagged.
    const Json refused = binance.buy(1, 0.25);
    EXPECT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["exchange"], "binance");
}

// ---- test network -------------------------------------------------------------------

class TestnetTest : public AdapterTest {
  protected:
    // A second fake with its own credentials, a distinct price of 0.31 and 1000 EUR, so any
    // request that strays between networks shows up in the prices, keys or order counts.
    TestnetTest() {
        script_market(testnet_, "XLMEUR", 0.31);
        testnet_.set_credentials("testnet-key", "testnet-secret");
        testnet_.set_balance("EUR", 1000);
        testnet_.set_fill_mode(test::FillMode::Fill);
    }
    FakeBinance testnet_;
    // These members are declared after testnet_, so its URL exists when they are built. They set
    // the variables before the constructor body runs and restore them in reverse order. Live keys
    // are present in the environment so the test can show they never reach the test network.
    test::ScopedEnv url_{"BINANCE_TESTNET_API_URL", testnet_.base_url()};
    test::ScopedEnv key_{"BINANCE_TESTNET_API_KEY", "testnet-key"};
    test::ScopedEnv secret_{"BINANCE_TESTNET_SECRET", "testnet-secret"};
    test::ScopedEnv live_key_{"BINANCE_API_KEY", "live-key-from-env"};
    test::ScopedEnv live_secret_{"BINANCE_SECRET", "live-secret-from-env"};
    // nullopt unsets BINANCE_TESTNET for the test's duration.
    test::ScopedEnv flag_{"BINANCE_TESTNET", std::nullopt};
};

// Brackets still owed are worked off on every network that has some: a
// test-network entry is bracketed on the test network, never left forever.
TEST_F(TestnetTest, PendingBracketsOfBothNetworksAreWorkedOff) {
    live_.set_balance("EUR", 100);
    // Take-profits under each market: both exchanges refuse the brackets.
    const Json on_testnet = get_adapter("binance", "testnet")->buy_with_oco(25, std::nullopt, 0.30, 0.2);
    EXPECT_EQ(on_testnet.value("oco_pending", false), true) << on_testnet.dump();
    const Json on_live =
        market::binance_tools::default_toolkit()->buy_xlm_with_oco(25, std::nullopt, 0.24, 0.2);
    EXPECT_EQ(on_live.value("oco_pending", false), true) << on_live.dump();
    ASSERT_EQ(market::binance_tools::pending_brackets().size(), 2u);

    // After the drops, each take-profit (0.30 on testnet, 0.24 live) sits above its market, and
    // each 0.2 stop-loss below it. A single retry places one bracket per network, reported under
    // "live" and "testnet", and empties the pending list.
    testnet_.set_price("XLMEUR", 0.28);
    live_.set_price("XLMEUR", 0.22);
    const Json r = market::binance_tools::retry_all_pending_brackets();
    EXPECT_EQ(r["live"]["placed"].size(), 1u) << r.dump();
    EXPECT_EQ(r["testnet"]["placed"].size(), 1u) << r.dump();
    EXPECT_EQ(testnet_.order_lists().size(), 1u);
    EXPECT_EQ(live_.order_lists().size(), 1u);
    EXPECT_TRUE(market::binance_tools::pending_brackets().empty());
}

TEST_F(TestnetTest, EachTestnetAdapterOwnsItsClientAndTheLiveToolkitStaysLive) {
    const auto live_toolkit = market::binance_tools::default_toolkit();
    const auto adapter = get_adapter("binance", "testnet");
    const auto* testnet = dynamic_cast<BinanceAdapter*>(adapter.get());
    ASSERT_NE(testnet, nullptr);
    // The testnet adapter is a separate object from the live one, and it is cached under the
    // case-folded name.
    EXPECT_NE(adapter, get_adapter("binance"));
    EXPECT_EQ(get_adapter("BINANCE", "testnet"), adapter);

    // The adapter's own client carries the testnet URL, key and flag, while the process-wide
    // toolkit checked below keeps live_.
    const auto& own = testnet->toolkit()->client()->options();
    EXPECT_EQ(own.base_url, testnet_.base_url());
    EXPECT_EQ(own.api_key, "testnet-key");
    EXPECT_TRUE(own.testnet);

    // The agent's own tools keep the live network and keys.
    EXPECT_FALSE(market::binance_tools::is_testnet());
    EXPECT_EQ(market::binance_tools::default_toolkit(), live_toolkit);
    EXPECT_EQ(live_toolkit->client()->options().base_url, live_.base_url());
    EXPECT_EQ(live_toolkit->client()->options().api_key, FakeBinance::kApiKey);
    // Live reads 0.25 and testnet reads 0.31, the two scripted prices, so each adapter is reading
    // its own fake.
    EXPECT_EQ(get_adapter("binance")->get_market_data()["prix"], 0.25);

    EXPECT_EQ(adapter->get_market_data()["prix"], 0.31);
    const Json buy = adapter->buy(20, 0.31);
    EXPECT_EQ(buy["status"], "success") << buy.dump();
    EXPECT_EQ(testnet_.order_posts(), 1u);
    EXPECT_EQ(live_.order_posts(), 0u);
    // The live key pair never reached the test network.
    for (const auto& r : testnet_.requests("/api/v3/order"))
        EXPECT_EQ(r.header("x-mbx-apikey"), "testnet-key");
}

TEST_F(TestnetTest, AnUnreachableTestNetworkIsNeverReplacedByTheLiveOne) {
    // Closing the connection on the time endpoint makes the testnet adapter's creation probe fail,
    // and get_adapter raises instead of returning a live-backed adapter.
    testnet_.fail_always("GET", "/api/v3/time",
                         test::BinanceFault::transport(test::Fault::CloseWithoutAnswer));
    try {
        get_adapter("binance", "testnet");
        ADD_FAILURE() << "created";
    } catch (const AdapterError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Binance testnet injoignable"));
    }

    // The agent in testnet mode: the order is refused, nothing placed anywhere.
    agent::tool_server::set_adapter_resolver(adapter_resolver(TradeMode::Testnet));
    const Json order = call("buy_xlm", {{"amount_eur", 20}, {"limit_price", 0.25}});
    EXPECT_THAT(order.value("error", ""), HasSubstr("Aucun ordre passe")) << order.dump();
    EXPECT_EQ(live_.order_posts(), 0u);
    EXPECT_EQ(testnet_.order_posts(), 0u);

    // A failed creation is not remembered: the network is back, so is the adapter.
    testnet_.clear_faults();
    EXPECT_NO_THROW(get_adapter("binance", "testnet"));

    // A "test network" address that is the live one is refused outright.
    reset_registry();
    test::ScopedEnv same("BINANCE_TESTNET_API_URL", live_.base_url());
    EXPECT_THROW(get_adapter("binance", "testnet"), AdapterError);
}

// ---- the agent in paper mode --------------------------------------------------------

TEST_F(AdapterTest, AgentInPaperModeFillsItsOwnOrdersOnTheLedgerOnly) {
    // Captured before the agent loads, to show afterwards that paper trades left the live position
    // records untouched.
    const Json memory_before = store::db::load_memory();
    test::ScopedEnv mode("ORVANE_TRADE_MODE", "paper");
    core::LogCapture logs;
    const agent::AgentConfig config = agent::load_agent(dir_.path());
    EXPECT_TRUE(logs.contains("Mode de trading: PAPER"));
    // A paper agent places no real bracket, so it works off none.
    EXPECT_FALSE(static_cast<bool>(config.jobs.bracket_retry));

    // The snapshot shows the simulated account, valued at the real price.
    const Json snapshot_portfolio = config.hooks.portfolio();
    // 100 is not live_'s EUR balance of 50, so the snapshot comes from the paper account while the
    // price, 0.25, comes from the real market.
    EXPECT_EQ(snapshot_portfolio["paper"], true);
    EXPECT_EQ(snapshot_portfolio["quote_disponible"], 100.0);
    EXPECT_EQ(config.hooks.market()["prix"], 0.25);

    const Json buy = call("buy_xlm", {{"amount_eur", 20}});
    EXPECT_EQ(buy["status"], "success") << buy.dump();
    EXPECT_EQ(buy["type"], "LIMIT-PAPER");
    // 20 EUR at the market price of 0.25 gives 20 / 0.25 = 80 XLM.
    EXPECT_EQ(buy["xlm_achete"], 80);
    // A limit under the market crosses it: filled at the market's price.
    const Json sell = call("sell_xlm", {{"percentage", 100}, {"limit_price", 0.2}});
    // Selling 100% of the 80 bought yields 79.92 = 80 × 0.999, filled at 0.25 even though the
    // limit asked for 0.2.
    EXPECT_EQ(sell.value("xlm_vendu", Json()), 79.92) << sell.dump();
    EXPECT_EQ(sell.value("prix_limite", Json()), 0.25) << sell.dump();
    // A take-profit at 0.3 and a stop-loss at 0.2 around a 0.25 market are placed on the ledger as
    // a bracket.
    const Json oco =
        call("buy_xlm_oco", {{"amount_eur", 10}, {"take_profit", 0.3}, {"stop_loss", 0.2}});
    EXPECT_EQ(oco["oco_placed"], true) << oco.dump();
    // Reads stay real; the portfolio is the ledger's.
    EXPECT_EQ(call("get_market_data")["prix"], 0.25);
    EXPECT_EQ(call("get_portfolio")["paper"], true);
    EXPECT_EQ(call("get_fees")["account_type"], "PAPER");
    // An unknown exchange places nothing, not even on the ledger.
    EXPECT_TRUE(call("buy_xlm", {{"exchange", "kraken"}, {"amount_eur", 10}}).contains("error"));

    const Json ledger = Json::parse(dir_.read("paper_ledger.json"));
    // Three ledger trades: the buy, the sell and the bracket buy; the kraken call added none.
    EXPECT_EQ(ledger["trades"].size(), 3u);
    EXPECT_EQ(live_.order_posts(), 0u);
    EXPECT_EQ(live_.request_count("POST", "/api/v3/order"), 0u);
    EXPECT_EQ(live_.request_count("POST", "/api/v3/order/oco"), 0u);
    EXPECT_EQ(live_.request_count("GET", "/api/v3/account"), 0u);
    // The live position record is not the paper account's.
    const Json memory_after = store::db::load_memory();
    EXPECT_EQ(memory_after.value("position", Json()), memory_before.value("position", Json()));
    EXPECT_EQ(memory_after.value("positions", Json()), memory_before.value("positions", Json()));
}

// Building a test-network adapter asks the network; a slow answer must not
// hold every other lookup of the registry.
TEST_F(AdapterTest, ASlowTestNetworkProbeDoesNotHoldTheRegistry) {
    const auto live = get_adapter("binance");
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    // Set from inside the factory, so the paper lookup starts only once the slow thread is really
    // in the probe.
    std::atomic<bool> probing{false};
    set_exchange_factory(
        "binance", ExchangeFactory{[&, opened](bool testnet) -> std::shared_ptr<ExchangeAdapter> {
                                       if (!testnet) return live;
                                       probing = true;
                                       opened.wait();
                                       throw AdapterError("reseau de test injoignable");
                                   },
                                   true});
    std::thread slow([] { EXPECT_THROW(get_adapter("binance", "testnet"), AdapterError); });
    ASSERT_TRUE(test::eventually([&] { return probing.load(); }));
    auto paper = std::async(std::launch::async, [] { return get_adapter("binance", "paper"); });
    EXPECT_EQ(paper.wait_for(5s), std::future_status::ready);
    // Opening the gate lets the probe throw, so the slow thread's EXPECT_THROW holds and join
    // returns.
    gate->set_value();
    slow.join();
    EXPECT_NE(paper.get(), nullptr);
}

TEST_F(AdapterTest, AgentRefusesToStartInAModeThatDoesNotExist) {
    // A misspelled mode stops load_agent with AdapterError instead of starting in some default
    // mode.
    test::ScopedEnv mode("ORVANE_TRADE_MODE", "paperr");
    EXPECT_THROW(agent::load_agent(dir_.path()), AdapterError);
}

}  // namespace
}  // namespace orvane::exchanges
