// orvane-tool by hand and as an MCP server: the protocol in-process with a
// small tool set, then the real program against FakeBinance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/host/tools.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "fakes/fake_binance.hpp"
#include "fakes/fake_deepseek.hpp"
#include "store/db.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "agent/tool_cli.hpp"

namespace orvane::agent::tool_cli {
namespace {

using namespace std::chrono_literals;
using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A server with two tools: "echo" returns its arguments under "recu", and "casse" always throws.
// Together they cover a tool call that succeeds and one that fails. The server name appears again
// as serverInfo.name in the initialize reply.
std::shared_ptr<const agent::host::McpServer> small_server() {
    return agent::host::create_sdk_mcp_server(
        "xlm-trading-tools",
        {agent::host::tool("echo", "Renvoie ses parametres", Json{{"type", "object"}},
                         [](Json args) -> core::Task<Json> {
                             co_return agent::host::mcp_result(Json{{"recu", args}});
                         }),
         agent::host::tool("casse", "Echoue toujours", Json{{"type", "object"}},
                         [](Json) -> core::Task<Json> {
                             // The co_return after the throw never runs. It is there because only
                             // a body with a co_ keyword makes the lambda a coroutine that returns
                             // Task<Json>.
                             throw std::runtime_error("Solde illisible");
                             co_return Json();
                         })});
}

// Writes each request as one input line and runs serve_mcp until the input ends. Each output line
// is then parsed as one JSON answer, so answers come in reply order and a line that gets no reply
// leaves no entry.
std::vector<Json> converse(const std::vector<std::string>& lines) {
    std::stringstream in, out;
    for (const auto& l : lines) in << l << "\n";
    serve_mcp(*small_server(), in, out);
    std::vector<Json> answers;
    std::string line;
    while (std::getline(out, line)) answers.push_back(Json::parse(line));
    return answers;
}

// Nine input lines give seven answers. The error codes are the JSON-RPC ones: -32602 (invalid
// params) for an unknown tool name, -32601 (method not found) for resources/list, and -32700
// (parse error) for the non-JSON line, whose id is null because no id could be read.
TEST(McpServer, InitializeListAndCallOverJsonRpc) {
    const auto a = converse({
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
        R"({"jsonrpc":"2.0","id":"c3","method":"tools/call","params":{"name":"echo","arguments":{"symbol":"XLMEUR"}}})",
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"casse","arguments":{}}})",
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"inconnu"}})",
        R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})",
        R"(pas du json)",
        "",
    });
    // The notification and the blank line get no answer.
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(a[0]["id"], 1);
    // The server echoes back the protocol version the client asked for.
    EXPECT_EQ(a[0]["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(a[0]["result"]["serverInfo"]["name"], "xlm-trading-tools");
    EXPECT_TRUE(a[0]["result"]["capabilities"].contains("tools"));

    ASSERT_EQ(a[1]["result"]["tools"].size(), 2u);
    EXPECT_EQ(a[1]["result"]["tools"][0]["name"], "echo");
    EXPECT_EQ(a[1]["result"]["tools"][0]["inputSchema"]["type"], "object");

    // A string id is returned as a string, unchanged.
    EXPECT_EQ(a[2]["id"], "c3");
    EXPECT_EQ(a[2]["result"]["isError"], false);
    // The echoed arguments are printed as indented JSON, hence the ": " separator in the match.
    EXPECT_THAT(a[2]["result"]["content"][0]["text"].get<std::string>(),
                HasSubstr("\"symbol\": \"XLMEUR\""));

    // A failing tool is a result the model can read, not a protocol error.
    EXPECT_EQ(a[3]["result"]["isError"], true);
    EXPECT_THAT(a[3]["result"]["content"][0]["text"].get<std::string>(),
                HasSubstr("Solde illisible"));

    EXPECT_EQ(a[4]["error"]["code"], -32602);
    EXPECT_EQ(a[5]["error"]["code"], -32601);
    EXPECT_EQ(a[6]["error"]["code"], -32700);
    EXPECT_TRUE(a[6]["id"].is_null());
}

// Runs the built orvane-tool binary as a child process. Its environment points the agent
// directory, the exchange URL and the credentials at this test's temp directory and fake exchange.
class ToolProgramTest : public ::testing::Test {
  protected:
    core::ProcessResult run(std::vector<std::string> args, std::optional<std::string> in = {},
                            std::map<std::string, std::string> env = {}) {
        core::ProcessOptions p;
        p.argv = {test::program_path("orvane-tool").string()};
        for (auto& a : args) p.argv.push_back(std::move(a));
        // The keystore backend and passphrase, and REDIS_ENABLED=false, are given here so the
        // child needs nothing configured on the machine.
        p.extra_env = {{"ORVANE_AGENT_DIR", dir_.path().string()},
                       {"BINANCE_API_URL", binance_.base_url()},
                       {"BINANCE_API_KEY", test::FakeBinance::kApiKey},
                       {"BINANCE_SECRET", test::FakeBinance::kSecret},
                       {"ORVANE_KEYSTORE_BACKEND", "libsodium"},
                       {"ORVANE_KEYSTORE_PASSPHRASE", "test-pass"},
                       {"REDIS_ENABLED", "false"}};
        // Per-call variables are applied after the defaults, so they can override them.
        for (auto& [k, v] : env) p.extra_env[k] = v;
        p.stdin_text = std::move(in);
        // A hung child fails the test after 60 s instead of blocking it.
        p.timeout = 60s;
        return core::run_process(p);
    }
    // Seeds the fake exchange with a spot price of 0.13, 30 hourly closes rising by 0.0005 from
    // 0.12 to 0.1345, and 7 daily closes.
    void SetUp() override {
        binance_.set_price("XLMEUR", 0.13);
        std::vector<double> closes;
        for (int i = 0; i < 30; ++i) closes.push_back(0.12 + 0.0005 * i);
        binance_.set_klines_from_closes("XLMEUR", "1h", closes);
        binance_.set_klines_from_closes("XLMEUR", "1d", {0.11, 0.12, 0.13, 0.12, 0.14, 0.13, 0.13});
    }

    test::TempDir dir_{"orvane-tool-cli"};
    test::FakeBinance binance_;
};

// --list prints each name with its description indented below it. get_candles with {} returns 12
// hourly candles. An unknown tool or arguments that are not an object ("[1]") exit with code 2; no
// arguments at all exits with code 1.
TEST_F(ToolProgramTest, ListsToolsAndRunsOneFromTheShell) {
    const auto list = run({"--list"});
    ASSERT_EQ(list.exit_code, 0) << list.stderr_text;
    EXPECT_THAT(list.stdout_text, StartsWith("get_portfolio\n    Lit l'etat du portefeuille"));
    EXPECT_THAT(list.stdout_text, HasSubstr("\ncompute_score\n"));

    const auto candles = run({"get_candles", "{}"});
    ASSERT_EQ(candles.exit_code, 0) << candles.stdout_text << candles.stderr_text;
    const Json record = Json::parse(candles.stdout_text);
    EXPECT_EQ(record["interval"], "1h");
    EXPECT_EQ(record["count"], 12);
    // Logs stay out of the output; they go to agent.log.
    EXPECT_THAT(candles.stdout_text, StartsWith("{\n  \"candles\""));

    const auto unknown = run({"vendre_tout"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_THAT(unknown.stderr_text, HasSubstr("outil inconnu: vendre_tout"));
    EXPECT_EQ(run({"get_candles", "[1]"}).exit_code, 2);
    EXPECT_EQ(run({}).exit_code, 1);
}

// In paper mode the buy reports success without any order reaching the fake exchange, and the
// paper ledger file is created. A misspelled mode makes even --list exit with code 1.
TEST_F(ToolProgramTest, TradesInTheAgentsOwnModeSoAPaperAgentPlacesNothingLive) {
    binance_.set_balance("EUR", 500);
    const auto paper = run({"buy_xlm", R"({"amount_eur": 20})"}, {},
                           {{"ORVANE_TRADE_MODE", "paper"}});
    ASSERT_EQ(paper.exit_code, 0) << paper.stdout_text << paper.stderr_text;
    EXPECT_THAT(paper.stdout_text, HasSubstr("\"status\": \"success\""));
    EXPECT_EQ(binance_.order_posts(), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "paper_ledger.json"));

    EXPECT_EQ(run({"--list"}, {}, {{"ORVANE_TRADE_MODE", "papper"}}).exit_code, 1);
}

// The edge pipeline from the shell: counts, verdicts and the top concepts
// on standard output, its progress on standard error.
TEST_F(ToolProgramTest, RunsTheEdgePipelineWithProgressOnStderr) {
    {
        // The block closes the store before the child opens the same trading.db. Five BUY/SELL
        // pairs make the 10 trades that the progress line reports.
        store::db::TradingStore store(dir_ / "trading.db");
        for (int i = 0; i < 5; ++i) {
            store.append_trade(Json{{"timestamp", "2026-01-01T10:0" + std::to_string(i) + ":00"},
                                    {"action", "BUY"}, {"price", "0.1"}, {"symbol", "XLMEUR"},
                                    {"trade_context", {{"reasoning", "RSI(14): 28 et MACD bullish"}}}});
            store.append_trade(Json{{"timestamp", "2026-01-01T11:0" + std::to_string(i) + ":00"},
                                    {"action", "SELL"}, {"price", "0.11"}, {"symbol", "XLMEUR"},
                                    {"pnl_pct", 10.0},
                                    {"trade_context", {{"reasoning", "Sortie MACD"}}}});
        }
    }
    std::vector<double> closes;
    // 2000 hourly closes swing by 0.004 around 0.10, with a period of about 38 hours (2π × 6), so
    // a backtest sees many rises and falls.
    for (int i = 0; i < 2000; ++i) closes.push_back(0.10 + 0.004 * std::sin(i / 6.0));
    binance_.set_klines_from_closes("XLMEUR", "1h", closes);
    test::FakeDeepSeek deepseek;
    // Every request to the fake model service gets this concept. A single request for a single
    // concept is then checked at the end.
    deepseek.set_default(test::DeepSeekReply::text(
        R"({"name": "Rebond RSI MACD", "rule": "Si rsi < 30 et macd_cross_bullish alors acheter"})"));
    const auto r = run({"run_edge_pipeline", "{}"}, {},
                       {{"DEEPSEEK_API_KEY", test::FakeDeepSeek::kApiKey},
                        {"DEEPSEEK_BASE_URL", deepseek.base_url()}});
    ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    const Json record = Json::parse(r.stdout_text);
    EXPECT_EQ(record["hints"], 1);
    EXPECT_EQ(record["concepts"], 1);
    EXPECT_EQ(record["strategies"], 1);
    ASSERT_EQ(record["verdicts"].size(), 1u);
    EXPECT_TRUE(record["verdicts"][0].contains("verdict"));
    // Support 5 matches the five BUY trades whose reasoning cites RSI and MACD.
    EXPECT_EQ(record["concepts_top5"][0]["label"], "Rebond RSI MACD");
    EXPECT_EQ(record["concepts_top5"][0]["support"], 5);
    EXPECT_THAT(r.stderr_text, HasSubstr("Edge pipeline: debut (10 trades)"));
    EXPECT_THAT(r.stderr_text, HasSubstr("Edge pipeline: revue 1/1 "));
    EXPECT_THAT(r.stderr_text, HasSubstr("Edge pipeline: termine en "));
    EXPECT_EQ(deepseek.requests(), 1u);
}

// The model can start orvane-tool while the agent trades: every program
// changes the paper ledger under a lock shared between processes, so twelve
// buys at once are twelve fills and not one less.
TEST_F(ToolProgramTest, TwelveProcessesBuyingAtOnceLoseNoPaperFill) {
    // One paper run first sets up the directory in paper mode, before twelve processes start at
    // the same moment.
    ASSERT_EQ(run({"get_portfolio", "{}"}, {}, {{"ORVANE_TRADE_MODE", "paper"}}).exit_code, 0);
    std::vector<std::thread> buyers;
    // Sized in advance so each thread writes only its own slot and the vector is never resized
    // while the threads run.
    std::vector<core::ProcessResult> results(12);
    for (std::size_t i = 0; i < results.size(); ++i)
        buyers.emplace_back([&, i] {
            results[i] = run({"buy_xlm", R"({"amount_eur": 5})"}, {},
                             {{"ORVANE_TRADE_MODE", "paper"}});
        });
    for (auto& t : buyers) t.join();
    for (const auto& r : results)
        EXPECT_THAT(r.stdout_text, HasSubstr("\"status\": \"success\"")) << r.stderr_text;

    std::ifstream file(dir_ / "paper_ledger.json");
    const Json ledger = Json::parse(file);
    EXPECT_EQ(ledger["trades"].size(), 12u);
    // Each buy: 38 XLM at 0.13 = 4.94 EUR.
    EXPECT_NEAR(ledger["balances"]["EUR"].get<double>(), 100.0 - 12 * 4.94, 1e-9);
    EXPECT_NEAR(ledger["balances"]["XLM"].get<double>(), 12 * 37.962, 1e-9);
    EXPECT_EQ(binance_.order_posts(), 0u);
}

// The first run, in paper mode, sets the directory's mode. The live sell is then refused with exit
// code 1 before any order is sent.
TEST_F(ToolProgramTest, ADirectoryServesOneTradingMode) {
    ASSERT_EQ(run({"get_fees", "{}"}, {}, {{"ORVANE_TRADE_MODE", "paper"}}).exit_code, 0);
    const auto live = run({"sell_xlm", R"({"percentage": 100})"}, {},
                          {{"ORVANE_TRADE_MODE", "live"}});
    EXPECT_EQ(live.exit_code, 1);
    EXPECT_THAT(live.stderr_text, HasSubstr("sert au mode PAPER"));
    EXPECT_THAT(live.stderr_text, HasSubstr("LIVE refuse"));
    EXPECT_EQ(binance_.order_posts(), 0u);
}

// The position and basket tools as programs the model may start while the
// agent runs, all on one trading.db: an order reported again by another
// process changes nothing, processes writing at once lose nothing, a model
// price far from the market moves no stored stop, and the sync counts the
// coins an OCO holds.
TEST_F(ToolProgramTest, PositionToolsKeepOneRecordAcrossProcesses) {
    // At 0.15, 30 EUR buys 200 XLM. A second report of order 7001 is flagged as a duplicate and
    // adds nothing.
    binance_.set_price("XLMEUR", 0.15);
    const auto tool = [&](const std::string& name, const Json& args) {
        const auto r = run({name, args.dump()});
        EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.stdout_text << r.stderr_text;
        // Empty output parses as null rather than throwing, so a failed child fails only its own
        // checks.
        return Json::parse(r.stdout_text.empty() ? "null" : r.stdout_text);
    };
    const auto buy = [](const std::string& order_id, double amount) {
        return Json{{"action", "BUY"}, {"price", 0.15}, {"amount_eur", amount}, {"order_id", order_id}};
    };

    EXPECT_DOUBLE_EQ(tool("update_position", buy("7001", 30))["total_xlm"].get<double>(), 200.0);
    const Json again = tool("update_position", buy("7001", 30));
    EXPECT_EQ(again["duplicate"], true) << again.dump();

    // Six buys and six lots of another market, each its own process, at once.
    std::vector<std::thread> writers;
    for (int i = 0; i < 6; ++i) {
        writers.emplace_back([&, i] { tool("update_position", buy("71" + std::to_string(i), 1.5)); });
        writers.emplace_back([&] {
            tool("basket_open_lot", Json{{"symbol", "XLMUSDT"}, {"entry_price", 0.16},
                                         {"amount_base", 10}});
        });
    }
    for (auto& w : writers) w.join();
    const Json position = tool("get_position", Json::object());
    // Six buys of 1.5 EUR add 10 XLM each, so 200 + 60 = 260. The seven buys on the default market
    // give 7 open lots, and the six lots on the other market give 6.
    EXPECT_DOUBLE_EQ(position["total_xlm"].get<double>(), 260.0) << position.dump();
    EXPECT_EQ(position["dca_level"], 3);  // capped
    const Json status = tool("basket_status", Json::object());
    EXPECT_EQ(status["baskets"]["binance:XLMEUR"]["open_count"], 7) << status.dump();
    EXPECT_EQ(status["baskets"]["binance:XLMUSDT"]["open_count"], 6);

    // 0.2 is a third over the market: evaluated, nothing stored.
    const Json far = tool("check_position_signals", Json{{"price", 0.2}});
    EXPECT_EQ(far["saved"], false) << far.dump();
    EXPECT_DOUBLE_EQ(tool("get_position", Json::object())["highest_price_since_entry"].get<double>(),
                     0.15);

    // 100 free and 160 under an OCO: the account holds what the record says.
    binance_.set_balance("XLM", 100, 160);
    const Json sync = tool("sync_position", Json::object());
    EXPECT_EQ(sync["synced"], false) << sync.dump();
    EXPECT_DOUBLE_EQ(sync["real_xlm"].get<double>(), 260.0);

    const Json pm = tool("write_post_mortem", Json{{"exit_price", 0.16}, {"exit_reason", "TP1"}});
    // The PnL is (0.16 - 0.15) / 0.15 = 6.666…%, rounded to 6.67.
    EXPECT_DOUBLE_EQ(pm["pnl_pct"].get<double>(), 6.67) << pm.dump();
}

// In --mcp mode the real program reads JSON-RPC lines on stdin. Three requests give three answers:
// the full tool list (at least 17 tools) and the market price of 0.13 seeded in SetUp.
TEST_F(ToolProgramTest, ServesTheToolkitOverMcp) {
    const auto r = run({"--mcp"}, std::string(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_market_data","arguments":{}}})"
        "\n"));
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    std::vector<Json> answers;
    std::istringstream lines(r.stdout_text);
    for (std::string l; std::getline(lines, l);) answers.push_back(Json::parse(l));
    ASSERT_EQ(answers.size(), 3u) << r.stdout_text;
    EXPECT_GE(answers[1]["result"]["tools"].size(), 17u);
    EXPECT_EQ(answers[2]["result"]["isError"], false);
    const Json market =
        Json::parse(answers[2]["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(market["prix"], 0.13);
}

}  // namespace
}  // namespace orvane::agent::tool_cli
