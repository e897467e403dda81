// The core tools as the model calls them: exchange routing (reads may fall
// back to Binance, orders never), the journal and learning-note rules, web
// fetch and search against loopback pages, and the tool list itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "market/binance_tools.hpp"
#include "cache/cache.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "store/db.hpp"
#include "market/binance_rest.hpp"
#include "fakes/fake_binance.hpp"
#include "fakes/fake_web.hpp"
#include "market/state.hpp"
#include "net/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/universe.hpp"
#include "agent/tool_server.hpp"

namespace orvane::agent::tool_server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::FakeBinance;

// Builds n closes in an arithmetic series; closes(60, 0.12, 0.0002) runs from 0.12 to 0.1318.
std::vector<double> closes(int n, double start, double step) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(start + step * i);
    return out;
}

// Installs settings that point at the fake exchange and fake web, opens a store in the temp
// directory, and installs a toolkit with short timeouts. The destructor clears the same globals,
// so later tests start with no resolver, router or toolkit.
class ToolServerTest : public ::testing::Test {
  protected:
    ToolServerTest() {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = binance_.base_url();
        s.web_search_url = web_.base_url();
        s.web_fetch_allow_loopback = true;  // the fake web is on loopback
        core::install_settings(s);
        store::db::open_default_store(dir_ / "trading.db");
        // With the cache off, each tool call reaches the fake, so the request counts checked below
        // are exact.
        cache::configure(cache::CacheOptions{.enabled = false});
        market::clear_registry_for_tests();

        binance_.set_price("XLMEUR", 0.13);
        binance_.set_balance("EUR", 50);
        binance_.set_balance("XLM", 100);
        binance_.set_klines_from_closes("XLMEUR", "1h", closes(60, 0.12, 0.0002));
        binance_.set_klines_from_closes("XLMEUR", "4h", closes(60, 0.11, 0.0004));
        binance_.set_klines_from_closes("XLMEUR", "1d", closes(7, 0.10, 0.005));

        market::BinanceRestOptions o;
        o.base_url = binance_.base_url();
        o.api_key = FakeBinance::kApiKey;
        o.api_secret = FakeBinance::kSecret;
        o.read_timeout = 2s;
        o.order_timeout = 1s;
        market::binance_tools::install_default_toolkit(std::make_shared<market::binance_tools::BinanceToolkit>(
            std::make_shared<market::BinanceRest>(o), market::binance_tools::ToolkitOptions{}));
        // Null hooks select the plain path, which reads and trades on the default toolkit
        // directly.
        set_adapter_resolver(nullptr);
        set_router_call(nullptr);
    }
    ~ToolServerTest() override {
        set_adapter_resolver(nullptr);
        set_router_call(nullptr);
        market::binance_tools::install_default_toolkit(nullptr);
        store::db::reset_default_store();
    }

    // The record inside the tool's envelope; a throwing handler gives
    // {"thrown": text}, as the host would report it.
    Json call(const std::string& name, Json args = Json::object()) {
        // Runs the named tool's coroutine on a fresh event loop and parses the text of its first
        // content item. A thrown exception becomes {"thrown": message}, which lets the tests tell
        // returned errors apart from thrown ones.
        for (const auto& t : all_tools()) {
            if (t.name != name) continue;
            core::EventLoop loop;
            try {
                Json envelope = loop.run(t(std::move(args)));
                return Json::parse(envelope["content"][0]["text"].get<std::string>());
            } catch (const std::exception& e) {
                return Json{{"thrown", e.what()}};
            }
        }
        // An unknown tool name fails the test and returns null.
        ADD_FAILURE() << "no tool " << name;
        return nullptr;
    }

    Json journal() { return store::db::load_memory()["trades"]; }

    test::TempDir dir_{"orvane-tools"};
    FakeBinance binance_;
    test::FakeWeb web_;
};

// The error must name the exchange in lowercase even though it was given as "KRAKEN".
TEST_F(ToolServerTest, ReadsFallBackToBinanceButOrdersNeverChangeExchange) {
    // No registry yet: an unknown exchange reads from Binance...
    const Json portfolio = call("get_portfolio", {{"exchange", "kraken"}});
    EXPECT_EQ(portfolio["symbol"], "XLMEUR");
    EXPECT_EQ(portfolio["base_quantity"], 100.0);
    // ...but a sell on "kraken" must never sell XLM on Binance.
    for (const char* tool : {"sell_xlm", "buy_xlm", "buy_xlm_oco"}) {
        const Json r = call(tool, {{"exchange", "KRAKEN"}, {"percentage", 50}, {"amount_eur", 10},
                                   {"take_profit", 0.2}, {"stop_loss", 0.1}});
        EXPECT_THAT(r.value("error", ""), HasSubstr("kraken")) << tool << r.dump();
    }
    EXPECT_EQ(binance_.order_posts(), 0u);

    // Once a registry answers, an exchange it cannot supply gets no order
    // either, not even "binance" (a paper agent must not reach the account).
    std::atomic<int> asked{0};
    // A resolver that returns null makes the order fail, while the market read falls back to the
    // default toolkit. The count of 2 shows one resolution per call.
    set_adapter_resolver([&](const std::string&) -> std::shared_ptr<exchanges::MarketAccess> {
        ++asked;
        return nullptr;
    });
    EXPECT_TRUE(call("buy_xlm", {{"amount_eur", 10}}).contains("error"));
    EXPECT_EQ(call("get_market_data")["prix"], 0.13);
    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(binance_.order_posts(), 0u);

    // A paper or test-network agent's reads never fall back to the live
    // account: the resolver's refusal is the answer.
    for (const auto mode : {exchanges::TradeMode::Paper, exchanges::TradeMode::Testnet}) {
        SCOPED_TRACE(std::string(exchanges::trade_mode_name(mode)));
        set_adapter_resolver(
            [](const std::string& exchange) -> std::shared_ptr<exchanges::MarketAccess> {
                throw exchanges::AdapterError("Exchange inconnu: '" + exchange + "'");
            },
            mode);
        const auto account_reads = binance_.request_count("GET", "/api/v3/account");
        const Json shown = call("get_portfolio", {{"exchange", "kraken"}});
        EXPECT_THAT(shown.value("error", ""), HasSubstr("Exchange inconnu: 'kraken'"))
            << shown.dump();
        EXPECT_FALSE(shown.contains("base_quantity"));
        EXPECT_EQ(binance_.request_count("GET", "/api/v3/account"), account_reads);
    }

    // And the plain path still trades on Binance.
    set_adapter_resolver(nullptr);
    const Json buy = call("buy_xlm", {{"amount_eur", 10}, {"limit_price", 0.13}});
    EXPECT_EQ(buy["status"], "success") << buy.dump();
    EXPECT_EQ(binance_.order_posts(), 1u);
}

// orvane-tool, or a daemon whose store cannot be read: an order the journal
// and positions cannot record never goes out.
TEST_F(ToolServerTest, NoOrderWhileTheStoreIsUnreadable) {
    // 8192 copies of one byte are not a readable database, so every order tool refuses and names
    // the file. Setting ORVANE_STORE_SET_ASIDE then blocks orders even on a readable store.
    dir_.write("damaged.db", std::string(8192, '\x5a'));
    store::db::open_default_store(dir_ / "damaged.db");
    for (const char* tool : {"buy_xlm", "sell_xlm", "buy_xlm_oco"}) {
        const Json r = call(tool, {{"percentage", 50}, {"amount_eur", 10}, {"limit_price", 0.13},
                                   {"take_profit", 0.2}, {"stop_loss", 0.1}});
        EXPECT_THAT(r.value("error", ""), HasSubstr("damaged.db illisible")) << tool << r.dump();
    }
    EXPECT_EQ(binance_.order_posts(), 0u);
    // Started by a daemon that set its store aside: the fresh file here is
    // readable, but orders wait like the daemon's.
    store::db::open_default_store(dir_ / "trading.db");
    ::setenv("ORVANE_STORE_SET_ASIDE", "trading.db illisible (x), base mise de cote", 1);
    EXPECT_THAT(call("buy_xlm", {{"amount_eur", 10}, {"limit_price", 0.13}}).value("error", ""),
                HasSubstr("base mise de cote"));
    EXPECT_EQ(binance_.order_posts(), 0u);
    store::db::open_default_store(dir_ / "trading.db");
    EXPECT_EQ(call("buy_xlm", {{"amount_eur", 10}, {"limit_price", 0.13}})["status"], "success");
    EXPECT_EQ(binance_.order_posts(), 1u);
}

// get_candles with limit 1e300 or "nan" once answered one candle (an
// undefined cast). Counts are checked before any cast; orders take finite
// numbers only.
TEST_F(ToolServerTest, OutOfRangeNumbersAreErrorsNeverCasts) {
    // Non-finite values, huge values, 0, 1001 and negative limits are all rejected; each such
    // result holds only the error key. A limit of 3.9 gives 3 candles, and the string "5" is
    // accepted as a number.
    for (const Json& limit : {Json(1e300), Json("nan"), Json("inf"), Json(0), Json(1001),
                              Json(-5), Json(-1e300)}) {
        const Json r = call("get_candles", {{"limit", limit}});
        EXPECT_THAT(r.value("error", ""), HasSubstr("'limit' hors limites")) << limit.dump();
        EXPECT_EQ(r.size(), 1u) << r.dump();
    }
    EXPECT_EQ(call("get_candles", {{"limit", 3.9}})["candles"].size(), 3u);
    EXPECT_EQ(call("get_candles", {{"limit", "5"}})["candles"].size(), 5u);
    EXPECT_THAT(call("web_search", {{"query", "xlm"}, {"max_results", 1e300}}).value("error", ""),
                HasSubstr("'max_results' hors limites"));
    // "1e400" overflows to infinity, so it is refused along with nan and inf. These order amounts
    // throw rather than return an error.
    for (const Json& amount : {Json("nan"), Json("inf"), Json("-inf"), Json("1e400")})
        EXPECT_THAT(call("buy_xlm", {{"amount_eur", amount}}).value("thrown", ""),
                    HasSubstr("non fini"))
            << amount.dump();
    EXPECT_THAT(call("sell_xlm", {{"percentage", "nan"}}).value("thrown", ""), HasSubstr("non fini"));
    EXPECT_EQ(binance_.order_posts(), 0u);
}

TEST_F(ToolServerTest, ExchangeFailuresLeaveTheHandlerAndMissingOrderParametersAreErrors) {
    // An exchange error leaves the handler as an exception that carries the exchange's message. A
    // buy without amount_eur throws and names the missing parameter.
    binance_.fail_always("GET", "/api/v3/ticker/price",
                         test::BinanceFault::error(400, -1121, "Invalid symbol."));
    EXPECT_THAT(call("get_market_data", {{"symbol", "XLMEUR"}}).value("thrown", ""),
                HasSubstr("Invalid symbol."));
    EXPECT_THAT(call("buy_xlm").value("thrown", ""), HasSubstr("amount_eur"));
    EXPECT_EQ(binance_.order_posts(), 0u);
}

TEST_F(ToolServerTest, CandlesDefaultToTwelveHourlyCandlesOfTheDefaultSymbol) {
    const Json r = call("get_candles");
    EXPECT_EQ(r["interval"], "1h");
    EXPECT_EQ(r["count"], 12);
    const auto req = binance_.requests("/api/v3/klines");
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req.front().params.at("symbol"), "XLMEUR");
    EXPECT_EQ(req.front().params.at("limit"), "12");
}

// After HOLD, BUY and HOLD, two trades remain: the BUY, then the latest HOLD. The earlier HOLD is
// dropped and the new one is added at the end. Numbers are stored as text, an absent amount
// becomes "0", and a missing price throws.
TEST_F(ToolServerTest, JournalKeepsOneHoldAndStoresNumbersAsText) {
    const Json hold = {{"action", "HOLD"}, {"price", 0.1305}, {"confidence", 5},
                       {"reasoning", "attente"}};
    EXPECT_EQ(call("save_trade", hold)["status"], "saved");
    Json buy = hold;
    buy["action"] = "BUY";
    buy["amount_eur"] = 20;
    buy["symbol"] = "XLMUSDT";
    call("save_trade", buy);
    Json second = hold;
    second["reasoning"] = "toujours rien";
    const Json saved = call("save_trade", second);
    EXPECT_EQ(saved["trade"], "HOLD");

    const Json trades = journal();
    ASSERT_EQ(trades.size(), 2u) << trades.dump();
    EXPECT_EQ(trades[0]["action"], "BUY");
    EXPECT_EQ(trades[0]["symbol"], "XLMUSDT");
    EXPECT_EQ(trades[0]["amount_eur"], "20");
    EXPECT_EQ(trades[1]["trade_context"]["reasoning"], "toujours rien");
    EXPECT_EQ(trades[1]["price"], "0.1305");
    EXPECT_EQ(trades[1]["symbol"], "XLMEUR");  // the default symbol
    EXPECT_EQ(trades[1]["confidence"], "5");
    EXPECT_EQ(trades[1]["amount_eur"], "0");

    EXPECT_THAT(call("save_trade", {{"action", "BUY"}}).value("thrown", ""), HasSubstr("price"));

    // A Coinbase-only agent journals its own market, never a Binance one.
    test::install_pairs({"coinbase:XLM-EUR"});
    call("save_trade", {{"action", "SELL"}, {"price", 0.14}, {"confidence", 6},
                        {"reasoning", "sortie"}});
    EXPECT_EQ(journal().back()["symbol"], "XLM-EUR");
    test::install_pairs({"binance:XLMEUR"});
}

TEST_F(ToolServerTest, LearningNotesAreRewordedWhenLongAndNeverDuplicated) {
    std::vector<std::string> asked;
    std::string reply = "Si le RSI 1h passe sous 30 alors attendre une bougie verte.";
    // Records each call as task/max_tokens/message. The reply is padded with spaces and a newline,
    // so the stored note shows that it was trimmed.
    set_router_call([&](const std::string& task, const std::string& msg, int max_tokens, double) {
        asked.push_back(task + "/" + std::to_string(max_tokens) + "/" + msg);
        return "  " + reply + "\n";
    });

    // A lesson under 60 characters is stored as given, with no router call. Sending the identical
    // text again gives "duplicate".
    const std::string short_lesson = "Ne pas acheter pendant une annonce Fed.";  // < 60 chars
    EXPECT_EQ(call("save_learning_note", {{"lesson", short_lesson}})["status"], "saved");
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(call("save_learning_note", {{"lesson", short_lesson}})["status"], "duplicate");

    const std::string long_lesson(80, 'x');
    const Json first = call("save_learning_note", {{"lesson", long_lesson}, {"applies_to", "RSI"}});
    EXPECT_EQ(first["status"], "saved");
    EXPECT_EQ(first["reformulated"], true);
    EXPECT_EQ(first["total_notes"], 2);
    ASSERT_EQ(asked.size(), 1u);
    // An 80-character lesson is reworded through the router, using the learning_note task and a
    // 150-token limit.
    EXPECT_THAT(asked[0], HasSubstr("learning_note/150/Reformule cette leçon"));
    // The same rewording again is a duplicate; a different one is not, since
    // only the stored lessons are compared, not the raw texts.
    EXPECT_EQ(call("save_learning_note", {{"lesson", long_lesson}})["status"], "duplicate");
    reply = "Si le RSI 1h est sous 30 alors patienter.";
    EXPECT_EQ(call("save_learning_note", {{"lesson", long_lesson}})["status"], "saved");

    const Json notes = store::db::load_memory()["learning_notes"];
    ASSERT_EQ(notes.size(), 3u);
    // A note that was not reworded has no raw text, and applies_to defaults to "General".
    EXPECT_TRUE(notes[0]["lesson_raw"].is_null());
    EXPECT_EQ(notes[0]["applies_to"], "General");
    EXPECT_EQ(notes[1]["lesson_raw"], long_lesson);
    EXPECT_EQ(notes[1]["applies_to"], "RSI");

    // A router failure keeps the raw text.
    set_router_call([](const std::string&, const std::string&, int, double) -> std::string {
        throw std::runtime_error("quota");
    });
    // A 70-character lesson needs rewording, but the router throws, so the raw text is stored and
    // reformulated is false.
    const Json raw = call("save_learning_note", {{"lesson", std::string(70, 'y')}});
    EXPECT_EQ(raw["reformulated"], false);
}

TEST_F(ToolServerTest, LearningNotesKeepPositionsWrittenMeanwhile) {
    // The note is written through the store's atomic update, so a position
    // saved by another writer survives.
    store::db::update_memory({"positions"}, [](Json& m) {
        // Only the "positions" key is written here. The note saved next must keep it.
        m["positions"] = Json{{"binance:XLMEUR", {{"active", true}}}};
    });
    call("save_learning_note", {{"lesson", "Toujours verifier le spread."}});
    const Json memory = store::db::load_memory();
    EXPECT_EQ(memory["positions"]["binance:XLMEUR"]["active"], true);
    EXPECT_EQ(memory["learning_notes"].size(), 1u);
}

TEST_F(ToolServerTest, SessionsAreSavedAndReadBack) {
    const Json saved = call("save_session", {{"summary", "Court."}, {"regime", "range"}});
    EXPECT_EQ(saved["status"], "saved");
    const Json history = call("get_session_history");
    ASSERT_EQ(history["sessions"].size(), 1u);
    EXPECT_EQ(history["sessions"][0]["summary"], "Court.");
}

// A page longer than 10000 characters is cut to 10000 and marked as cut. Without caller headers,
// the default User-Agent is sent.
TEST_F(ToolServerTest, WebFetchCutsLongPagesAndRefusesOtherSchemes) {
    web_.set_page("/long", std::string(25000, 'a'));
    const Json r = call("web_fetch", {{"url", web_.base_url() + "/long"}});
    EXPECT_EQ(r["status"], "ok");
    const std::string content = r["content"];
    EXPECT_EQ(content, std::string(10000, 'a') + "\n... (tronque)");
    const auto req = web_.server().last_request("/long");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->header("user-agent"), "Mozilla/5.0 ZAR-Eziro/1.0");

    // Accented pages keep whole characters; invalid bytes are replaced.
    web_.set_page("/fr", "Élan \xff fin");
    // A caller's "User-Agent" replaces the default even though the server reads it in lowercase.
    // The invalid byte is replaced by U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(call("web_fetch", {{"url", web_.base_url() + "/fr"},
                                 {"headers", {{"User-Agent", "moi"}}}})["content"],
              "Élan \xEF\xBF\xBD fin");
    EXPECT_EQ(web_.server().last_request("/fr")->header("user-agent"), "moi");

    web_.set_page("/gone", "absent", 404);
    // A 404 gives an error that carries the status and the requested URL.
    const Json gone = call("web_fetch", {{"url", web_.base_url() + "/gone"}});
    EXPECT_THAT(gone.value("error", ""), HasSubstr("404"));
    EXPECT_EQ(gone["url"], web_.base_url() + "/gone");

    for (const char* url : {"file:///etc/passwd", "ftp://example.com/x", "gopher://h/"})
        EXPECT_TRUE(call("web_fetch", {{"url", url}}).contains("error")) << url;
}

// The model chooses what web_fetch reaches, and web pages can steer it:
// nothing on this machine or its networks, on any hop. The loopback fakes
// pass only under the test setting; every other local address stays out.
TEST_F(ToolServerTest, WebFetchNeverReachesTheLocalNetwork) {
    web_.set_page("/admin", "interne");
    web_.server().route("GET", "/to-metadata", [](const test::FakeRequest&) {
        return test::FakeResponse::text("", 302).with_header(
            "Location", "http://169.254.169.254/latest/meta-data/");
    });
    web_.server().route("GET", "/to-private", [](const test::FakeRequest&) {
        return test::FakeResponse::text("", 302).with_header("Location", "http://10.0.0.1/");
    });

    // Without the setting the fake itself is out of reach, under any name.
    core::Settings strict = core::settings();
    strict.web_fetch_allow_loopback = false;
    core::install_settings(strict);
    // Takes ":port" from after the last colon, so every loopback spelling below targets the fake's
    // own port.
    const std::string port = web_.base_url().substr(web_.base_url().rfind(':'));
    for (const std::string host : {"127.0.0.1", "localhost", "127.1.2.3", "[::1]",
                                   "[::ffff:127.0.0.1]", "0.0.0.0"}) {
        const std::string url = "http://" + host + port + "/admin";
        const Json r = call("web_fetch", {{"url", url}});
        EXPECT_THAT(r.value("error", ""), HasSubstr("not public")) << url << " " << r.dump();
    }
    // No spelling of loopback got through: the fake never saw a request for /admin.
    EXPECT_EQ(web_.server().request_count("/admin"), 0u);

    // With it, loopback passes but each hop is checked again.
    core::Settings relaxed = strict;
    relaxed.web_fetch_allow_loopback = true;
    core::install_settings(relaxed);
    EXPECT_EQ(call("web_fetch", {{"url", web_.base_url() + "/admin"}})["content"], "interne");
    // Each redirect hop is checked again, so a public first URL cannot lead to a link-local or
    // private address.
    for (const char* path : {"/to-metadata", "/to-private"}) {
        const Json r = call("web_fetch", {{"url", web_.base_url() + path}});
        EXPECT_THAT(r.value("error", ""), HasSubstr("not public")) << path << " " << r.dump();
    }
    for (const char* url : {"http://169.254.169.254/latest/meta-data/", "http://192.168.1.1/",
                            "http://[fe80::1]/", "http://100.64.0.1/"})
        EXPECT_THAT(call("web_fetch", {{"url", url}}).value("error", ""), HasSubstr("not public"))
            << url;
}

TEST(AddressScope, OnlyPublicAddressesArePublic) {
    for (const char* ip : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255",
                           "192.168.0.1", "169.254.169.254", "100.64.0.1", "0.0.0.0",
                           "224.0.0.1", "255.255.255.255", "192.0.2.1", "198.18.0.1", "::",
                           "::1", "fe80::1", "fc00::1", "fd12::1", "ff02::1", "::ffff:10.0.0.1",
                           "::ffff:127.0.0.1", "64:ff9b::a9fe:a9fe", "2002:c0a8:0101::1",
                           "2001:db8::1", "2001::1", "::127.0.0.1", "not an ip"})
        EXPECT_FALSE(net::is_public_address(ip)) << ip;
    for (const char* ip : {"1.1.1.1", "8.8.8.8", "172.32.0.1", "100.128.0.1", "2606:4700::1111",
                           "::ffff:8.8.8.8", "64:ff9b::808:808", "2a00:1450:4007::1"})
        EXPECT_TRUE(net::is_public_address(ip)) << ip;
    EXPECT_TRUE(net::is_loopback_address("::ffff:127.0.0.1"));
    EXPECT_FALSE(net::is_loopback_address("10.0.0.1"));
}

// Only the host builtins WebFetch and WebSearch are served, in that order; other names such as
// Read are ignored. The prompt argument leaves the fetched content unchanged.
TEST_F(ToolServerTest, HostWebBuiltinsAreServedByTheWebTools) {
    web_.set_page("/page", "contenu");
    const auto tools = web_builtins({"Read", "WebFetch", "WebSearch"});
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].name, "WebFetch");
    EXPECT_EQ(tools[1].name, "WebSearch");
    core::EventLoop loop;
    const Json envelope = loop.run(tools[0](Json{{"url", web_.base_url() + "/page"},
                                                {"prompt", "resume"}}));
    EXPECT_EQ(Json::parse(envelope["content"][0]["text"].get<std::string>())["content"],
              "contenu");
    EXPECT_TRUE(web_builtins({"Read"}).empty());
}

TEST_F(ToolServerTest, WebSearchParsesTheResultPage) {
    // The second hit has an empty title, so it is dropped from the results.
    web_.set_search_hits({{"<b>Stellar</b> XLM rallye", "//duckduckgo.com/l/?uddg=a", "XLM <b>monte</b>"},
                          {"", "//duckduckgo.com/l/?uddg=empty", "skipped title"},
                          {"Sans extrait", "//duckduckgo.com/l/?uddg=b", ""},
                          {"Troisieme", "//duckduckgo.com/l/?uddg=c", "c"}});
    const Json r = call("web_search", {{"query", "stellar xlm news"}, {"max_results", 2}});
    EXPECT_EQ(web_.last_query(), "stellar xlm news");
    EXPECT_EQ(r["query"], "stellar xlm news");
    ASSERT_EQ(r["results"].size(), 2u) << r.dump();
    // HTML tags are stripped from titles and snippets, and max_results of 2 keeps the first two
    // titled hits.
    EXPECT_EQ(r["results"][0]["title"], "Stellar XLM rallye");
    EXPECT_EQ(r["results"][0]["url"], "//duckduckgo.com/l/?uddg=a");
    EXPECT_EQ(r["results"][0]["snippet"], "XLM monte");
    EXPECT_EQ(r["results"][1]["title"], "Sans extrait");
    // Snippets pair with results by position, as the page lists them.
    EXPECT_EQ(r["results"][1]["snippet"], "skipped title");
}

// run_command refuses while AGENT_DEV_SHELL is unset. The value "TRUE" in capitals turns it on.
TEST_F(ToolServerTest, RunCommandIsOffUnlessTheDeveloperShellIsOn) {
    test::ScopedEnv env("AGENT_DEV_SHELL", std::nullopt);
    EXPECT_EQ(call("run_command", {{"command", "ls -la"}})["error"],
              "Outil shell désactivé. Set AGENT_DEV_SHELL=true en dev.");
    test::ScopedEnv on("AGENT_DEV_SHELL", "TRUE");
    EXPECT_EQ(call("run_command", {{"command", "echo bonjour"}})["output"], "bonjour\n");
}

// The registered tools must appear in the master list's relative order. The master list holds 53
// names, and the tools registered here are a subset of it.
TEST(ToolList, RegistrationOrderFollowsTheMasterList) {
    const auto tools = all_tools();
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t.name);
    // Every registered tool, in the master list's order (later features
    // register theirs at their place).
    std::vector<std::string> expected;
    for (const auto& n : master_tool_order())
        if (std::find(names.begin(), names.end(), n) != names.end()) expected.push_back(n);
    EXPECT_EQ(names, expected);
    EXPECT_THAT(names, ::testing::IsSupersetOf(
                           {"get_portfolio", "get_market_data", "get_advanced_data", "get_sentiment",
                            "get_candles", "get_fees", "buy_xlm", "sell_xlm", "buy_xlm_oco",
                            "save_session", "get_session_history", "compute_score", "save_trade",
                            "save_learning_note", "web_fetch", "web_search", "run_command",
                            "full_analysis", "market_intel", "get_liquidations"}));
    EXPECT_EQ(master_tool_order().size(), 53u);
    EXPECT_EQ(EXCHANGE_PARAMS()["properties"]["exchange"]["description"],
              "binance (défaut) | coinbase");
    EXPECT_TRUE(NO_PARAMS()["properties"].empty());
    // Building the whole server from the registered tools must not throw.
    EXPECT_NO_THROW(build_tool_server());
}

}  // namespace
}  // namespace orvane::agent::tool_server
