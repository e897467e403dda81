// The local API against the real store, a real redis-server, FakeBinance
// and stand-in adapters: query bounds, the candles chain and its hints, the
// bearer check, accepting and rejecting signals (once only, never live behind
// a paper agent), the boot snapshot without Redis, the live stream, and what
// a hostile page or request may not do (foreign Host or Origin, paths out of
// the static directory, reading the token).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "api/api_support.hpp"
#include "cache/cache.hpp"
#include "cloud/pending_signals.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "exchanges/base.hpp"
#include "fakes/fake_binance.hpp"
#include "llm/cost_tracker.hpp"
#include "market/binance_rest.hpp"
#include "market/binance_tools.hpp"
#include "market/state.hpp"
#include "net/ws_client.hpp"
#include "store/db.hpp"
#include "support/child_process.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"
#include "support/universe.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using core::Json;
using test::call;
using test::StubAdapter;
using ::testing::HasSubstr;
using ::testing::Not;
namespace ps = cloud::pending_signals;

// Builds n evenly spaced values from start, so ramp(3, 0.3, 0.001) gives 0.3, 0.301, 0.302; the
// tests feed these to the fake exchange as candle closes.
std::vector<double> ramp(int n, double start, double step) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(start + step * i);
    return out;
}

// Each test gets a fresh temporary agent directory and its own fake Binance. The constructor
// points every process-wide registry (settings, trading store, cache, market states, exchange
// adapters, Binance toolkit, pending-signal store, cost tracker) at them. The destructor puts
// those registries back, so one test's adapters or store never leak into the next.
class Api : public ::testing::Test {
  protected:
    // dir_ and binance_ are constructed before this body runs, so their path and base URL are
    // already usable here. The cache starts disabled; tests that want Redis configure it
    // themselves.
    Api() {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = binance_.base_url();
        core::install_settings(s);
        store::db::open_default_store(dir_ / "trading.db");
        cache::configure(cache::CacheOptions{.enabled = false});
        market::clear_registry_for_tests();
        exchanges::reset_registry();
        // XLMEUR on Binance is the only active pair, which is why endpoints without a symbol
        // answer for XLMEUR.
        test::install_pairs({"binance:XLMEUR"});
        market::BinanceRestOptions o;
        o.base_url = binance_.base_url();
        o.api_key = test::FakeBinance::kApiKey;
        o.api_secret = test::FakeBinance::kSecret;
        o.read_timeout = 2s;
        o.order_timeout = 2s;
        o.lookup_attempts = 1;
        // The toolkit talks to the fake exchange with two-second timeouts and a single lookup
        // attempt, so a failing fake makes a request fail at once instead of retrying.
        market::binance_tools::install_default_toolkit(
            std::make_shared<market::binance_tools::BinanceToolkit>(
                std::make_shared<market::BinanceRest>(o), market::binance_tools::ToolkitOptions{}));
        ps::open_store();
        llm::install_cost_tracker(std::make_shared<llm::CostTracker>(dir_ / "llm_cost.json"));
        // The static directory gets a page and a script for the serving tests. The .env holds a
        // secret that the path tests check never appears in any answer.
        dir_.write("srv/static/index.html", "<html>page</html>");
        dir_.write("srv/static/app.js", "console.log(1)");
        dir_.write(".env", "BINANCE_SECRET=top-secret-value\n");
        binance_.set_price("XLMEUR", 0.25);
    }
    // Undoes what the tests may have changed. Reopening the default pending store matters after a
    // test pointed it at a path that cannot be opened, and clearing the receiver hook drops any
    // status a test installed.
    ~Api() override {
        exchanges::reset_registry();
        market::binance_tools::install_default_toolkit(nullptr);
        market::clear_registry_for_tests();
        llm::install_cost_tracker(nullptr);
        ps::open_store();
        store::db::reset_default_store();
        set_receiver_status_hook(nullptr);
    }

    // Port 0 lets the server pick a free port, read back through served.port(). The trade mode
    // defaults to live; the paper tests pass "paper".
    AppOptions options(const std::string& mode = "live") const {
        AppOptions o;
        o.port = 0;
        o.agent_dir = dir_.path();
        o.static_dir = dir_ / "srv/static";
        o.agent_trade_mode = mode;
        o.cors_origins = parse_cors_origins("");
        return o;
    }
    // The server writes the token file when it starts, so this is only meaningful once a ServedApp
    // exists. Trailing newlines and spaces are stripped so the value can be put straight into a
    // header.
    std::string token() const {
        std::string t = dir_.read(".agent_api_token");
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        return t;
    }
    // Header list carrying the valid token, for calls that must pass the bearer check.
    std::vector<std::pair<std::string, std::string>> bearer() const {
        return {{"Authorization", "Bearer " + token()}};
    }
    // Registers a factory that hands back this same adapter for every request on that exchange, so
    // the test can inspect its orders, order_log and portfolio after the API used it.
    std::shared_ptr<StubAdapter> stub(const std::string& exchange) {
        auto a = std::make_shared<StubAdapter>(exchange);
        exchanges::set_exchange_factory(exchange, exchanges::ExchangeFactory{
                                                      [a](bool) { return a; }, false});
        return a;
    }
    // Adds a pending signal straight to the store, bypassing the API. A null allocation is kept
    // distinct from zero, which AnAllocationOfZeroMeansNothing relies on.
    static void add_signal(const std::string& id, const std::string& action, Json allocation,
                           const std::string& symbol = "XLMEUR", Json sl = nullptr,
                           Json tp = nullptr) {
        ASSERT_TRUE(ps::add_pending_signal(id, symbol, action, 8, allocation, 0.25, sl, tp,
                                           "test", nullptr));
    }

    // Members are destroyed after the destructor body, so the directory and the fake exchange
    // outlive the registry resets above.
    test::TempDir dir_{"orvane-api"};
    test::FakeBinance binance_;
};

// ------------------------------------------------------------ reads

TEST_F(Api, TradesAreBoundedAndLeaveHoldsOut) {
    // Five rows, two of them HOLD. The endpoint is expected to return the three others, newest
    // first: the BUY at 14:00, then the SELL, then the BUY at 10:00.
    const char* rows[][2] = {{"2026-01-01T10:00:00", "BUY"},
                             {"2026-01-01T11:00:00", "HOLD"},
                             {"2026-01-01T12:00:00", "SELL"},
                             {"2026-01-01T13:00:00", "HOLD"},
                             {"2026-01-01T14:00:00", "BUY"}};
    for (const auto& r : rows)
        store::db::append_trade(Json{{"timestamp", r[0]}, {"action", r[1]}, {"price", 0.25}});
    test::ServedApp served(options());

    // Each value is refused with 422 rather than clamped. 201 fails while 20 passes, which puts
    // the upper bound between them; 0 and -1 fall below, and text, a fraction and an empty value
    // are not integers.
    for (const char* bad : {"500", "0", "201", "-1", "abc", "2.5", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(call("GET", served.url(std::string("/api/trades?limit=") + bad)).status, 422);
    }
    const auto reply = call("GET", served.url("/api/trades?limit=20"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json trades = reply.json();
    ASSERT_EQ(trades.size(), 3u);
    EXPECT_EQ(trades[0]["timestamp"], "2026-01-01T14:00:00");
    EXPECT_EQ(trades[1]["action"], "SELL");
    EXPECT_EQ(trades[2]["timestamp"], "2026-01-01T10:00:00");
    // limit=1 shows that the limit cuts the list after the HOLD rows are dropped.
    EXPECT_EQ(call("GET", served.url("/api/trades?limit=1")).json().size(), 1u);
    // Candles carry their own bound: 501 is refused.
    EXPECT_EQ(call("GET", served.url("/api/klines/1h?limit=501")).status, 422);
    // A boolean query flag takes only boolean text; "maybe" is a 422, not false.
    EXPECT_EQ(call("GET", served.url("/api/signals/pending?include_resolved=maybe")).status, 422);
}

// Three closed 1h candles go into the in-memory state for XLMEUR. Symbols without live candles are
// then fetched from the exchange, and each way of failing has its own status and French message.
TEST_F(Api, CandlesComeFromTheLiveStateThenTheExchangesWithHints) {
    auto live = market::get_state("XLMEUR", "binance");
    for (int i = 0; i < 3; ++i)
        live->update_kline("1h",
                           Json{{"open_time", i * 3600000},
                                {"close_time", i * 3600000 + 3599999},
                                {"open", 0.25},
                                {"high", 0.26},
                                {"low", 0.24},
                                {"close", 0.255},
                                {"volume", 10},
                                {"trades", 3}},
                           true);
    // XLMUSDT has no live state, so its 4h candles can only come from the fake exchange's REST
    // endpoint: 30 closes rising from 0.3 by 0.001.
    binance_.set_klines_from_closes("XLMUSDT", "4h", ramp(30, 0.3, 0.001));
    test::ServedApp served(options());

    // Three live candles exist, limit=2 returns two, and source "ws" shows that the live state
    // answered.
    Json r = call("GET", served.url("/api/klines/1h?limit=2")).json();
    EXPECT_EQ(r["source"], "ws");
    EXPECT_EQ(r["symbol"], "XLMEUR");
    EXPECT_EQ(r["klines"].size(), 2u);

    // The source switches to "binance-rest" once the symbol is not held in the live state.
    r = call("GET", served.url("/api/klines/4h?symbol=XLMUSDT&limit=5")).json();
    EXPECT_EQ(r["source"], "binance-rest");
    EXPECT_EQ(r["klines"].size(), 5u);

    // Coinbase form, no Coinbase adapter on this agent (and no live candles).
    market::clear_registry_for_tests();
    // The dash form is taken as a Coinbase pair. With no Coinbase adapter registered, the answer
    // is 404 plus a hint on how to activate the pair.
    auto reply = call("GET", served.url("/api/klines/1h?symbol=XLM-EUR"));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.json()["error"], "Paire Coinbase 'XLM-EUR' non active sur cet agent.");
    EXPECT_EQ(reply.json()["hint"],
              "Configure-la via ORVANE_ACTIVE_PAIRS dans .env puis redémarre l'agent.");

    // A Coinbase adapter without candles, and Binance without XLMEUR candles.
    stub("coinbase");
    // Now an adapter exists but has no candles, and the fake exchange has no XLMEUR 1h candles
    // either, so the error names both sources and echoes symbol and timeframe.
    reply = call("GET", served.url("/api/klines/1h?symbol=XLM-EUR"));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.json()["error"],
              "Paire 'XLM-EUR' non disponible (ni Coinbase ni Binance pour ce TF).");
    EXPECT_EQ(reply.json()["symbol"], "XLM-EUR");
    EXPECT_EQ(reply.json()["tf"], "1h");

    // A Binance-form symbol the fake does not know gets its own 404 message.
    reply = call("GET", served.url("/api/klines/1h?symbol=XLMGBP"));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.json()["error"], "Paire Binance 'XLMGBP' invalide ou inactive.");

    // An exchange that fails is told apart from a pair that does not exist.
    binance_.fail_always("GET", "/api/v3/klines", test::BinanceFault::server_error(503));
    reply = call("GET", served.url("/api/klines/4h?symbol=XLMUSDT&limit=7"));
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.json()["hint"], "Erreur upstream exchange. Vérifier connexion réseau et clés API.");

    // Symbols and timeframes reach Redis keys and exchange URLs: checked first.
    for (const char* bad : {"/api/klines/1h?symbol=XLM%2FEUR", "/api/klines/1h?symbol=..%2F..",
                            "/api/klines/1h%3Bx", "/api/klines/1h?symbol=XLMEURXLMEURXLMEURXLMEUR",
                            "/api/state?symbol=a%20b", "/api/orderbook?symbol=%0d%0a"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(call("GET", served.url(bad)).status, 422);
    }
}

// Redis is configured but unreachable. /api/state must still answer 200 from the stored state,
// with null for the sections that only Redis holds.
TEST_F(Api, StateAnswersWithoutRedisAndCarriesTheLastScore) {
    cache::configure(cache::CacheOptions{.url = test::RedisServer::unreachable_url()});
    // The cycle stores the score as last_ml_score; the API exposes it as score.last_score in
    // /api/state and as final_score in /api/score.
    store::db::save_state(Json{{"last_ml_score", 3.5},
                               {"last_action", "BUY"},
                               {"last_rsi", 41.0},
                               {"total_cycles_all_sessions", 12}});
    test::ServedApp served(options());
    const auto reply = call("GET", served.url("/api/state"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json s = reply.json();
    EXPECT_EQ(s["symbol"], "XLMEUR");
    EXPECT_TRUE(s["portfolio"].is_null());
    EXPECT_TRUE(s["market"].is_null());
    EXPECT_TRUE(s["sentiment"].is_null());
    EXPECT_TRUE(s["ws"].is_null());
    // With no open position, position is an empty object, not null.
    EXPECT_EQ(s["position"], Json::object());
    EXPECT_EQ(s["score"]["last_score"], 3.5);  // the key the cycle writes
    EXPECT_EQ(s["score"]["last_action"], "BUY");
    EXPECT_EQ(s["cycles"]["total"], 12);
    const Json score = call("GET", served.url("/api/score")).json();
    EXPECT_EQ(score["final_score"], 3.5);
    EXPECT_EQ(score["action"], "BUY");
}

// A real redis-server holds the records that a running cycle would cache; /api/state and
// /api/portfolio read them back.
TEST_F(Api, StateReadsTheCachedRecordsOfAWarmRedis) {
    test::RedisServer redis;
    cache::configure(cache::CacheOptions{.url = redis.url()});
    // Keys use the lower-cased symbol after the record name.
    ASSERT_TRUE(cache::cache_set("portfolio:xlmeur", Json{{"total_quote", 42.0}}));
    ASSERT_TRUE(cache::cache_set("market:data:xlmeur", Json{{"price", 0.25}}));
    test::ServedApp served(options());
    const Json s = call("GET", served.url("/api/state")).json();
    EXPECT_EQ(s["portfolio"]["total_quote"], 42.0);
    EXPECT_EQ(s["market"]["price"], 0.25);
    EXPECT_TRUE(s["sentiment"].is_null());
    EXPECT_EQ(call("GET", served.url("/api/portfolio")).json()["total_quote"], 42.0);
    // The cache setting is process-wide and would outlive this test's Redis server, so it is
    // turned off before the server stops.
    cache::configure(cache::CacheOptions{.enabled = false});
}

// A live agent on the same Redis caches the real account's record: a paper
// agent's page must show its paper account and never read the real one.
TEST_F(Api, APaperAgentShowsItsPaperAccountNeverTheRealOne) {
    test::RedisServer redis;
    cache::configure(cache::CacheOptions{.url = redis.url()});
    // The record a live agent would have cached for the real account.
    ASSERT_TRUE(cache::cache_set("portfolio:xlmeur", Json{{"total_quote", 42.0}}));
    test::ServedApp served(options("paper"));
    // Under paper mode the portfolio section of /api/state stays null even though Redis holds a
    // record.
    EXPECT_TRUE(call("GET", served.url("/api/state")).json()["portfolio"].is_null());
    const auto reply = call("GET", served.url("/api/portfolio"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // /api/portfolio answers with the paper account's shape (quote_disponible) and not the cached
    // 42.0.
    EXPECT_NE(reply.json().value("total_quote", 0.0), 42.0) << reply.body;
    EXPECT_TRUE(reply.json().contains("quote_disponible")) << reply.body;
    // Not one account request reached the exchange, so the real balance was never fetched either.
    EXPECT_EQ(binance_.request_count("GET", "/api/v3/account"), 0u);
    cache::configure(cache::CacheOptions{.enabled = false});
}

// Endpoints whose data is missing on a fresh agent, each checked for its fallback answer instead
// of an error.
TEST_F(Api, OtherReadsAndTheirFallbacks) {
    test::ServedApp served(options());
    Json r = call("GET", served.url("/api/symbols")).json();
    EXPECT_EQ(r["primary"], "XLMEUR");
    r = call("GET", served.url("/api/cache-stats")).json();
    EXPECT_EQ(r["note"], "pas encore de données");
    r = call("GET", served.url("/api/projections")).json();
    EXPECT_EQ(r, Json::object());
    r = call("GET", served.url("/api/orderbook")).json();
    EXPECT_EQ(r["error"], "MarketState not available");
    r = call("GET", served.url("/api/llm-cost")).json();
    EXPECT_EQ(r["entries_count"], 0);
    r = call("GET", served.url("/api/signals/pending")).json();
    EXPECT_EQ(r["pending"], Json::array());
    r = call("GET", served.url("/api/network/status")).json();
    EXPECT_EQ(r["enabled"], false);
    EXPECT_EQ(r["risk_profile"], "balanced");
    EXPECT_EQ(r["min_confidence"], 6);
    EXPECT_EQ(r["connected"], false);
    EXPECT_EQ(r["stats"]["received"], 0);
    // Once the hook is installed, /api/network/status reports the receiver's values in place of
    // the disabled defaults. The destructor removes the hook again.
    set_receiver_status_hook([] { return ReceiverStatus{true, false, 5, 2, 3}; });
    r = call("GET", served.url("/api/network/status")).json();
    EXPECT_EQ(r["connected"], true);
    EXPECT_EQ(r["stats"]["executed"], 2);
    // With no web build in the agent directory, / serves index.html from the static directory.
    EXPECT_EQ(call("GET", served.url("/")).body, "<html>page</html>");
    EXPECT_EQ(call("GET", served.url("/favicon.ico")).json()["error"], "no favicon");
    EXPECT_EQ(call("GET", served.url("/api/nothing")).status, 404);
    // A known path with the wrong method gives 405, told apart from the 404 of an unknown path.
    EXPECT_EQ(call("POST", served.url("/api/state")).status, 405);
}

// ------------------------------------------------------------ signals

TEST_F(Api, AcceptAndRejectNeedTheBearerToken) {
    // s1 is never added, so a request that passes the bearer check ends at 404. That is how the
    // lower-case case below proves it was accepted.
    test::ServedApp served(options());
    const std::string url = served.url("/api/signals/s1/accept");
    // A missing header or a scheme other than Bearer is 401; a Bearer scheme with the wrong token
    // is 403.
    auto r = call("POST", url);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["detail"], "Bearer token requis");
    r = call("POST", url, {{"Authorization", "Basic " + token()}});
    EXPECT_EQ(r.status, 401);
    r = call("POST", url, {{"Authorization", "Bearer wrong-token"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json()["detail"], "Bearer token invalide");
    // The token followed by one extra character is refused, so the comparison is on the whole
    // value, not a prefix.
    r = call("POST", url, {{"Authorization", "Bearer " + token() + "x"}});
    EXPECT_EQ(r.status, 403);
    // Lower-case scheme and blanks around the token pass the check.
    r = call("POST", url, {{"Authorization", "bearer   " + token() + " "}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["error"], "signal introuvable ou expiré");
    // Reject goes through the same check as accept.
    r = call("POST", served.url("/api/signals/s1/reject"), {{"Authorization", "Bearer nope"}});
    EXPECT_EQ(r.status, 403);
}

// An allocation of 10 out of 40 available gives 4.0, which the API refuses as too little capital.
// The signal is rejected in the store and no order reaches the adapter.
TEST_F(Api, ABuyBelowTheMinimumIsRefusedAndTheSignalRejected) {
    auto binance = stub("binance");
    binance->portfolio = Json{{"quote_disponible", 40.0}};
    add_signal("s1", "BUY", 10);
    test::ServedApp served(options());
    const auto r = call("POST", served.url("/api/signals/s1/accept"), bearer());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "capital insuffisant (4.0)");
    EXPECT_EQ(ps::get_pending("s1")["status"], "rejected");
    EXPECT_EQ(binance->orders.load(), 0);
}

// The stub reports its balance as eur_disponible here, where the previous test used
// quote_disponible; the full-allocation buy below spends this 100.
TEST_F(Api, AnAllocationOfZeroMeansNothing) {
    auto binance = stub("binance");
    binance->portfolio = Json{{"eur_disponible", 100.0}};
    add_signal("buy0", "BUY", 0);
    add_signal("sell0", "SELL", 0);
    add_signal("buyall", "BUY", nullptr);
    test::ServedApp served(options());
    // An allocation of 0 yields 0.0 and is refused like any amount under the minimum, not read as
    // "everything".
    auto r = call("POST", served.url("/api/signals/buy0/accept"), bearer());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "capital insuffisant (0.0)");
    r = call("POST", served.url("/api/signals/sell0/accept"), bearer());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ps::get_pending("sell0")["status"], "rejected");
    EXPECT_EQ(binance->orders.load(), 0);
    // Only an absent allocation means all of it.
    r = call("POST", served.url("/api/signals/buyall/accept"), bearer());
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(binance->order_log.size(), 1u);
    // With no allocation, the whole available 100.0 is sent.
    EXPECT_EQ(binance->order_log[0]["amount"], 100.0);
}

TEST_F(Api, AnAcceptedSignalIsExecutedOnceAndAnsweredAsSuch) {
    auto binance = stub("binance");
    // s1 has both sl and tp set, so its buy goes out as buy_with_oco; s2 is a plain sell.
    add_signal("s1", "BUY", 50, "XLMEUR", 0.2, 0.3);
    add_signal("s2", "SELL", 25);
    add_signal("s3", "HOLD", 25);
    test::ServedApp served(options());
    auto r = call("POST", served.url("/api/signals/s1/accept"), bearer());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["status"], "accepted");
    EXPECT_EQ(r.json()["execution"]["status"], "success");
    EXPECT_EQ(binance->order_log[0]["kind"], "buy_with_oco");
    EXPECT_EQ(binance->order_log[0]["amount"], 50.0);
    EXPECT_EQ(ps::get_pending("s1")["status"], "accepted");
    // A resolved signal cannot be accepted again; the 409 message carries the status it already
    // has.
    r = call("POST", served.url("/api/signals/s1/accept"), bearer());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["error"], "signal déjà accepted");

    r = call("POST", served.url("/api/signals/s2/accept"), bearer());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(binance->order_log[1]["kind"], "sell");
    EXPECT_EQ(binance->order_log[1]["amount"], 25.0);

    // HOLD is not an order, so the signal is rejected and the adapter's count stays at two.
    r = call("POST", served.url("/api/signals/s3/accept"), bearer());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "HOLD non exécutable");
    EXPECT_EQ(ps::get_pending("s3")["status"], "rejected");
    EXPECT_EQ(binance->orders.load(), 2);

    // A refused order rejects the signal with the exchange's text.
    binance->order = [](const std::string&, double) { return Json{{"error", "solde insuffisant"}}; };
    add_signal("s4", "BUY", 50);
    r = call("POST", served.url("/api/signals/s4/accept"), bearer());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "solde insuffisant");
    EXPECT_EQ(ps::get_pending("s4")["status"], "rejected");
}

// Reject only applies to a pending signal. A second reject finds none and answers 404.
TEST_F(Api, RejectResolvesAPendingSignalOnce) {
    add_signal("s1", "BUY", 50);
    test::ServedApp served(options());
    auto r = call("POST", served.url("/api/signals/s1/reject"), bearer());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (Json{{"status", "rejected"}, {"signal_id", "s1"}}));
    r = call("POST", served.url("/api/signals/s1/reject"), bearer());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["error"], "signal introuvable ou déjà résolu");
}

// The adapter's order blocks until released, so a second request arrives while the first still
// holds the signal in "executing".
TEST_F(Api, ASecondAcceptDuringTheOrderFindsItExecuting) {
    auto binance = stub("binance");
    std::promise<void> release;
    // entered is set on the first call. A second call to order would throw when setting the
    // promise again, so the test also fails if the order ran twice.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    binance->order = [&, released](const std::string&, double amount) {
        entered.set_value();
        released.wait();
        return Json{{"status", "success"}, {"prix_limite", 0.25}, {"montant_quote", amount}};
    };
    add_signal("s1", "BUY", 50);
    test::ServedApp served(options());
    auto first = std::async(std::launch::async, [&] {
        return call("POST", served.url("/api/signals/s1/accept"), bearer());
    });
    // Waiting here guarantees that the first request has claimed the signal before the second one
    // is sent.
    entered.get_future().wait();
    const auto second = call("POST", served.url("/api/signals/s1/accept"), bearer());
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.json()["error"], "signal déjà executing");
    // Nor can it be rejected while it runs.
    EXPECT_EQ(call("POST", served.url("/api/signals/s1/reject"), bearer()).status, 404);
    // The first request can only finish after the checks on the second, so it must still succeed
    // with a single order.
    release.set_value();
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(binance->orders.load(), 1);
}

// The pending store is swapped out from inside the order, so the order succeeds but writing its
// result fails.
TEST_F(Api, AnOrderTheAdapterReturnedStaysAcceptedWhenRecordingItFails) {
    auto binance = stub("binance");
    // A regular file named not-a-dir makes not-a-dir/pending.db impossible to open, because its
    // parent is not a directory.
    dir_.write("not-a-dir", "x");
    binance->order = [this](const std::string&, double amount) {
        // The store becomes unreachable between the order and its record.
        ps::open_store(dir_ / "not-a-dir" / "pending.db");
        return Json{{"status", "success"}, {"prix_limite", 0.25}, {"montant_quote", amount}};
    };
    add_signal("s1", "BUY", 50);
    test::ServedApp served(options());
    const auto r = call("POST", served.url("/api/signals/s1/accept"), bearer());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["status"], "accepted");
    EXPECT_EQ(binance->orders.load(), 1);
    // Reopening the default store shows the state it kept: still executing, never reset to
    // pending, so the signal cannot be accepted and run a second time.
    ps::open_store();
    EXPECT_EQ(ps::get_pending("s1")["status"], "executing");  // never run again
}

// The network config asks for live trading while the agent itself runs in paper mode; the agent's
// mode must win.
TEST_F(Api, ASignalNeverTradesLiveBehindAPaperAgent) {
    auto binance = stub("binance");
    // This config sits in the agent directory where the API reads it; only its trade_mode
    // conflicts with the agent.
    dir_.write("cloud/network_config.json", R"({"enabled": true, "trade_mode": "live"})");
    add_signal("s1", "BUY", 50);
    test::ServedApp served(options("paper"));
    const auto r = call("POST", served.url("/api/signals/s1/accept"), bearer());
    // The paper ledger took it (or refused it), the real account never saw it.
    EXPECT_EQ(binance->orders.load(), 0) << r.body;
    // The paper ledger file shows the signal went down the paper path.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "paper_ledger.json")) << r.body;
}

// Two API processes share one agent directory, one token and one pending store. Only one of their
// concurrent accepts may trade, and the paper ledger must record a single trade.
TEST_F(Api, TwoProcessesAcceptingOneSignalPlaceOneOrder) {
    // Market data for the paper execution path, served by the fake exchange to both processes.
    binance_.set_ticker_24h("XLMEUR", test::FakeTicker24h{1.5, 0, 0, 400000, 123456.78});
    binance_.set_klines_from_closes("XLMEUR", "1h", ramp(60, 0.22, 0.0005));
    binance_.set_klines_from_closes("XLMEUR", "1d", ramp(7, 0.2, 0.007));
    binance_.set_trades("XLMEUR", {{0.25, 300, false}, {0.25, 100, true}});
    binance_.set_depth("XLMEUR", {{0.2499, 1000}}, {{0.2501, 800}});
    add_signal("race", "BUY", 50);
    test::ServedApp served(options("paper"));  // creates the token file first
    const int port = test::free_loopback_port();
    // The child gets no API keys and no Redis, and runs on a port of its own. The output file
    // keeps its logs for the failure messages.
    test::ChildProcess api({test::program_path("orvane-api").string()},
                           {{"ORVANE_AGENT_DIR", dir_.path().string()},
                            {"ORVANE_TRADE_MODE", "paper"},
                            {"DASHBOARD_PORT", std::to_string(port)},
                            {"DASHBOARD_HOST", "127.0.0.1"},
                            {"BINANCE_API_URL", binance_.base_url()},
                            {"BINANCE_API_KEY", std::nullopt},
                            {"BINANCE_SECRET", std::nullopt},
                            {"ORVANE_ACTIVE_PAIRS", "binance:XLMEUR"},
                            {"REDIS_ENABLED", "false"},
                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
                           dir_ / "api-stdout.txt");
    const std::string other = "http://127.0.0.1:" + std::to_string(port);
    // The child is polled for up to 30 seconds until it answers, so the race starts only once both
    // servers are up.
    ASSERT_TRUE(test::eventually([&] { return call("GET", other + "/api/symbols").status == 200; },
                                 30s))
        << api.output();
    auto a = std::async(std::launch::async, [&] {
        return call("POST", served.url("/api/signals/race/accept"), bearer());
    });
    auto b = std::async(std::launch::async, [&] {
        return call("POST", other + "/api/signals/race/accept", bearer());
    });
    const auto ra = a.get();
    const auto rb = b.get();
    // Either process may win, so the statuses are sorted before comparing them with one 200 and
    // one 409.
    std::vector<int> statuses{ra.status, rb.status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 409})) << ra.body << "\n" << rb.body;
    const Json ledger = Json::parse(dir_.read("paper_ledger.json"));
    EXPECT_EQ(ledger["trades"].size(), 1u) << ledger.dump();
    EXPECT_EQ(ps::get_pending("race")["status"], "accepted");
    // SIGTERM must stop the child with exit code 0 within 20 seconds.
    api.signal(SIGTERM);
    EXPECT_EQ(api.wait(20s), std::optional<int>(0)) << api.output();
}

// ------------------------------------------------------------ live stream

core::Task<std::optional<Json>> next_message(net::WsConnection& c) {
    auto read = c.read();
    auto limited = core::with_timeout(std::move(read), std::chrono::seconds(10));
    auto got = co_await std::move(limited);
    // Either the timeout fired or the read gave no message, as when the connection closed.
    if (!got || !*got) co_return std::nullopt;
    co_return Json::parse((*got)->data);
}

// A new stream client first receives the current tick, order book, score and state. Later tick
// updates follow as they happen.
TEST_F(Api, AStreamClientGetsScoreAndStateAtOnceThenTicks) {
    auto live = market::get_state("XLMEUR", "binance");
    live->update_tick(0.25, 0.249, 0.251, 1000.0);
    live->update_orderbook({{0.249, 100}, {0.248, 50}}, {{0.251, 70}}, 1000.0);
    store::db::save_state(Json{{"last_ml_score", 4.5}, {"last_action", "BUY"}, {"last_rsi", 33}});
    auto o = options();
    // Periodic messages far away: what arrives first is the greeting.
    o.score_period = std::chrono::hours(1);
    o.state_period = std::chrono::hours(1);
    test::ServedApp served(o);
    core::EventLoop loop;
    const std::string url = "ws://127.0.0.1:" + std::to_string(served.port()) + "/ws/stream";
    const auto messages = loop.run([&]() -> core::Task<std::vector<Json>> {
        auto connecting = net::WsConnection::connect(url);
        auto c = co_await std::move(connecting);
        std::vector<Json> got;
        const auto seen = [&](const std::string& type) {
            return std::any_of(got.begin(), got.end(), [&](const Json& m) { return m["type"] == type; });
        };
        // Messages are collected until both a score and a state have been seen. A read that
        // returns nothing stops the loop with what was collected.
        while (!(seen("score") && seen("state"))) {
            auto next = next_message(*c);
            auto m = co_await std::move(next);
            if (!m) co_return got;
            got.push_back(*m);
        }
        // This update comes after the greeting, so it has to reach the client as a fresh push.
        live->update_tick(0.26, 0.259, 0.261, 1001.0);
        live->update_orderbook({{0.259, 10}}, {{0.261, 20}}, 1001.0);
        // Stops only when the newest message is a tick at 0.26. An order-book message from the
        // update may come before or after it.
        while (!(seen("tick") && got.back()["type"] == "tick" && got.back()["data"]["price"] == 0.26)) {
            auto next = next_message(*c);
            auto m = co_await std::move(next);
            if (!m) co_return got;
            got.push_back(*m);
        }
        auto closing = c->close();
        co_await std::move(closing);
        co_return got;
    }());
    // The greeting is four messages in this order, followed by at least the new tick.
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages[0]["type"], "tick");
    EXPECT_EQ(messages[0]["data"]["price"], 0.25);
    EXPECT_EQ(messages[1]["type"], "orderbook");
    EXPECT_EQ(messages[1]["data"]["symbol"], "XLMEUR");
    EXPECT_EQ(messages[1]["data"]["bids"].size(), 2u);
    EXPECT_EQ(messages[2]["type"], "score");
    EXPECT_EQ(messages[2]["data"]["final_score"], 4.5);
    EXPECT_EQ(messages[3]["type"], "state");
    EXPECT_EQ(messages[3]["data"]["ws"]["symbol"], "XLMEUR");
    EXPECT_TRUE(messages[3]["data"]["portfolio"].is_null());
    EXPECT_EQ(messages[3]["data"]["position"], Json::object());
    EXPECT_TRUE(messages[3]["data"]["llm_cost"].is_object());
    EXPECT_EQ(messages.back()["data"]["price"], 0.26);
}

// ------------------------------------------------------------ hostile pages

TEST_F(Api, ForeignHostsAndOriginsAreRefused) {
    add_signal("s1", "BUY", 50);
    test::ServedApp served(options());
    const int port = served.port();
    const std::string p = std::to_string(port);
    // A raw request lets the test write any Host header it wants, including an empty one.
    const auto get_with_host = [&](const std::string& host) {
        return test::raw_status(test::raw_exchange(
            port, "GET /api/symbols HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
    };
    // A foreign name, the right address on the wrong port, a name that only starts with localhost,
    // the loopback address written in hex, and an empty Host are all refused.
    for (const std::string& host :
         std::vector<std::string>{"evil.example:" + p, "evil.example", "127.0.0.1:1",
                                  "localhost.evil.example:" + p, "0x7f.0.0.1:" + p, ""}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(get_with_host(host), 403);
    }
    // Only loopback names with the server's own port pass; the name is compared without regard to
    // case.
    for (const std::string& host :
         std::vector<std::string>{"127.0.0.1:" + p, "localhost:" + p, "LOCALHOST:" + p, "[::1]:" + p}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(get_with_host(host), 200);
    }

    // A POST from another site's page, even with the token.
    auto headers = bearer();
    // A valid token does not help a request whose Origin is a foreign site: it gets 403 and the
    // signal stays pending.
    headers.emplace_back("Origin", "http://evil.example");
    EXPECT_EQ(call("POST", served.url("/api/signals/s1/reject"), headers).status, 403);
    EXPECT_EQ(ps::get_pending("s1")["status"], "pending");
    // The page's own origin and the allowed ones pass.
    headers = bearer();
    // An allowed origin is echoed back in the CORS header; the 404 only means signal "nope" does
    // not exist.
    headers.emplace_back("Origin", "http://localhost:5173");
    auto r = call("POST", served.url("/api/signals/nope/reject"), headers);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost:5173");
    headers = bearer();
    // The server's own origin also passes, even though it is not in the configured list.
    headers.emplace_back("Origin", "http://127.0.0.1:" + p);
    EXPECT_EQ(call("POST", served.url("/api/signals/nope/reject"), headers).status, 404);

    // Preflight.
    r = call("OPTIONS", served.url("/api/signals/s1/accept"),
             {{"Origin", "http://127.0.0.1:3000"},
              {"Access-Control-Request-Method", "POST"},
              {"Access-Control-Request-Headers", "authorization, content-type"}});
    // A preflight from an allowed origin gets 200, its origin echoed, and credentials allowed.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin"), "http://127.0.0.1:3000");
    EXPECT_EQ(r.header("access-control-allow-credentials"), "true");
    r = call("OPTIONS", served.url("/api/signals/s1/accept"),
             {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
    // A preflight from a foreign origin gets 400 and no allow-origin header.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("access-control-allow-origin"), "");

    // WebSocket upgrades: CORS does not cover them.
    core::EventLoop loop;
    // Returns 101 when the upgrade succeeds, otherwise the HTTP status carried by the client's
    // WsError.
    const auto upgrade_status = [&](std::vector<std::pair<std::string, std::string>> h) {
        return loop.run([&]() -> core::Task<int> {
            net::WsOptions o;
            o.headers = h;
            try {
                auto connecting = net::WsConnection::connect(
                    "ws://127.0.0.1:" + p + "/ws/stream", o);
                auto c = co_await std::move(connecting);
                auto closing = c->close();
                co_await std::move(closing);
                co_return 101;
            } catch (const net::WsError& e) {
                co_return e.http_status();
            }
        }());
    };
    // Upgrades are checked for Origin as well: a foreign one gets 403, the server's own or an
    // allowed one passes, and a request without Origin passes too.
    EXPECT_EQ(upgrade_status({{"Origin", "http://evil.example"}}), 403);
    EXPECT_EQ(upgrade_status({{"Origin", "http://127.0.0.1:" + p}}), 101);
    EXPECT_EQ(upgrade_status({{"Origin", "http://localhost:3000"}}), 101);
    EXPECT_EQ(upgrade_status({}), 101);
    // A raw upgrade request with a foreign Host is refused before the switch to WebSocket.
    const std::string evil_host_upgrade = test::raw_exchange(
        port, "GET /ws/stream HTTP/1.1\r\nHost: evil.example:" + p +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_EQ(test::raw_status(evil_host_upgrade), 403);

    // Entries are trimmed and empty ones dropped.
    EXPECT_EQ(parse_cors_origins(" http://a:1 ,, http://b:2 "),
              (std::vector<std::string>{"http://a:1", "http://b:2"}));
    // A string with no usable entry yields four origins, not an empty list.
    EXPECT_EQ(parse_cors_origins(" , ").size(), 4u);
}

// A symlink inside the static directory points back to the agent directory, which holds .env,
// trading.db and the token file.
TEST_F(Api, StaticPathsStayInsideTheirDirectory) {
    std::filesystem::create_directory_symlink(dir_.path(), dir_ / "srv/static/link");
    test::ServedApp served(options());
    const int port = served.port();
    // Raw requests keep the path exactly as written; a client library could normalise dot segments
    // or encodings before sending.
    const auto fetch = [&](const std::string& target) {
        return test::raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                            std::to_string(port) + "\r\nConnection: close\r\n\r\n");
    };
    // A plain file in the directory is served, so the refusals below are not the whole /static
    // route failing.
    EXPECT_EQ(test::raw_status(fetch("/static/app.js")), 200);
    // Dot segments written plainly, percent-encoded, double-encoded, with backslashes, with NUL
    // and in overlong form, plus paths through the symlink, the directory itself and root-level
    // files. Each must give 404 and none may leak the .env secret.
    for (const std::string& target : std::vector<std::string>{"/static/../../.env", "/static/%2e%2e/%2e%2e/.env", "/static/%2E%2E/%2E%2E/.env",
          "/static/.%2e/.%2e/.env", "/static/..%2f..%2f.env", "/static/..%2F..%2F.env",
          "/static/%2e%2e%2f%2e%2e%2f.env", "/static/..%5c..%5c.env", "/static/..\\..\\.env",
          "/static/%252e%252e/%252e%252e/.env", "/static/./../../.env", "/static//../../.env",
          "/static/..%00/../.env", "/static/%00", "/static/link/.env", "/static/link/trading.db",
          "/static/link/.agent_api_token", "/static/.env", "/static/..", "/static/",
          "/static/%c0%ae%c0%ae/%c0%ae%c0%ae/.env", "/static/../static/../../.env",
          "/api/../.env", "/%2e%2e/.env", "/.env", "/.agent_api_token"}) {
        SCOPED_TRACE(target);
        const std::string answer = fetch(target);
        EXPECT_EQ(test::raw_status(answer), 404) << answer;
        EXPECT_THAT(answer, Not(HasSubstr("top-secret-value")));
    }
}

// Every answer, header and log line produced while the server runs is checked for the token.
TEST_F(Api, TheTokenFileIsPrivateAndNoAnswerCarriesTheToken) {
    core::LogCapture logs;
    {
        test::ServedApp served(options());
        const std::string t = token();
        // The token is 43 characters long.
        EXPECT_EQ(t.size(), 43u);
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / ".agent_api_token").c_str(), &st), 0);
        // Only the owner may read or write the token file.
        EXPECT_EQ(st.st_mode & 0777, 0600);
        for (const char* path : {"/", "/static/app.js", "/api/state", "/api/symbols", "/api/score",
                                 "/api/network/status", "/api/signals/pending?include_resolved=true",
                                 "/api/cache-stats", "/api/ws-stats", "/api/llm-cost",
                                 "/openapi.json", "/static/.agent_api_token"}) {
            const auto r = call("GET", served.url(path));
            EXPECT_THAT(r.body, Not(HasSubstr(t))) << path;
            for (const auto& [n, v] : r.headers) EXPECT_THAT(v, Not(HasSubstr(t))) << path;
        }
        // The log check must run inside this scope, where t is still the token the server just
        // used.
        for (const auto& rec : logs.records()) EXPECT_THAT(rec.message, Not(HasSubstr(t)));
    }
    // The next start keeps the token, and closes a file left open to others.
    const std::string t = token();
    ::chmod((dir_ / ".agent_api_token").c_str(), 0644);
    {
        test::ServedApp served(options());
        EXPECT_EQ(token(), t);
        struct stat st {};
        ::stat((dir_ / ".agent_api_token").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600);
    }
    // No web build exists in the agent directory, so the server logged that it falls back to the
    // static directory.
    EXPECT_TRUE(logs.contains("SvelteKit build absent: "));
}

// A directory sits where the token file should be written, so writing fails. The server logs this
// and keeps the token in memory.
TEST_F(Api, AnUnwritableTokenFileLeavesTheTokenInMemory) {
    core::LogCapture logs;
    std::filesystem::create_directory(dir_ / ".agent_api_token");  // cannot be replaced by a file
    auto o = options();
    test::ServedApp served(o);
    EXPECT_TRUE(logs.contains("Impossible d'écrire .agent_api_token: "));
    // The bearer check still runs with the token held in memory, so a wrong token gives 403.
    EXPECT_EQ(call("POST", served.url("/api/signals/s1/reject"),
                   {{"Authorization", "Bearer x"}}).status,
              403);
}

// A web build under web/build in the agent directory takes over /, its asset paths and the
// favicon, while /static keeps serving the static directory.
TEST_F(Api, ABuildInTheAgentDirectoryIsPreferred) {
    dir_.write("web/build/index.html", "<html>build</html>");
    dir_.write("web/build/_app/x.js", "x()");
    dir_.write("web/build/favicon.png", "png");
    core::LogCapture logs;
    test::ServedApp served(options());
    EXPECT_TRUE(logs.contains("SvelteKit build détecté: "));
    EXPECT_EQ(call("GET", served.url("/")).body, "<html>build</html>");
    EXPECT_EQ(call("GET", served.url("/_app/x.js")).body, "x()");
    // /favicon.ico is answered with the build's favicon.png.
    EXPECT_EQ(call("GET", served.url("/favicon.ico")).body, "png");
    EXPECT_EQ(call("GET", served.url("/static/app.js")).body, "console.log(1)");
}

}  // namespace
}  // namespace orvane::api
