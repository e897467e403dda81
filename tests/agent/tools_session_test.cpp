// The model driving the real tool server through the session: reads, the
// journal, a learning note and an order against FakeBinance come back as
// tool results; a failing tool becomes an error result and the session goes
// on to its next cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agent/agent.hpp"
#include "market/binance_tools.hpp"
#include "cache/cache.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "store/db.hpp"
#include "market/binance_rest.hpp"
#include "fakes/fake_anthropic.hpp"
#include "fakes/fake_binance.hpp"
#include "market/state.hpp"
#include "support/temp_dir.hpp"
#include "agent/tool_server.hpp"

namespace orvane::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::AnthropicReply;
using test::FakeToolCall;

// The tool_result blocks of a request's last user turn, by tool_use id.
std::map<std::string, Json> tool_results(const Json& request) {
    std::map<std::string, Json> out;
    for (const auto& b : request["messages"].back()["content"])
        if (b.value("type", "") == "tool_result") out[b["tool_use_id"].get<std::string>()] = b;
    return out;
}

std::string result_text(const Json& block) {
    const Json& c = block["content"];
    if (c.is_string()) return c.get<std::string>();
    std::string text;
    for (const auto& part : c) text += part.value("text", "");
    return text;
}

// Drives one whole session against the fakes: the first model reply asks for four tools in one
// turn, the second ends that turn, and the third asks for a sell that must fail without stopping
// the loop.
TEST(ToolsThroughTheSession, ModelCallsRealToolsAndAFailureDoesNotStopTheSession) {
    test::TempDir dir{"orvane-tools-session"};
    test::FakeBinance binance;
    test::FakeAnthropic anthropic;
    core::StopEvent stop;

    // Settings are installed before the store is opened and the cache is switched off, so every
    // read below goes to FakeBinance rather than to a stored copy.
    core::Settings s;
    s.agent_dir = dir.path();
    s.binance_api_url = binance.base_url();
    core::install_settings(s);
    store::db::open_default_store(dir / "trading.db");
    cache::configure(cache::CacheOptions{.enabled = false});
    market::clear_registry_for_tests();
    binance.set_price("XLMEUR", 0.13);
    binance.set_balance("EUR", 50);
    // Sixty hourly closes rising by 0.0002 from 0.12, so the last is 0.12 + 0.0002 × 59 = 0.1318.
    std::vector<double> closes;
    for (int i = 0; i < 60; ++i) closes.push_back(0.12 + 0.0002 * i);
    binance.set_klines_from_closes("XLMEUR", "1h", closes);
    market::BinanceRestOptions o;
    o.base_url = binance.base_url();
    o.api_key = test::FakeBinance::kApiKey;
    o.api_secret = test::FakeBinance::kSecret;
    // Installed as the process-wide default toolkit; it is cleared again with nullptr at the end
    // of the test, together with the store.
    market::binance_tools::install_default_toolkit(std::make_shared<market::binance_tools::BinanceToolkit>(
        std::make_shared<market::BinanceRest>(o), market::binance_tools::ToolkitOptions{}));

    // The FakeToolCall ids ("t_market", "t_buy", ...) are the tool_use ids that tool_results keys
    // the answers by.
    anthropic.push(AnthropicReply::tool_use(
        {FakeToolCall{"get_market_data", Json::object(), "t_market"},
         FakeToolCall{"buy_xlm", Json{{"amount_eur", 10}, {"limit_price", 0.13}}, "t_buy"},
         FakeToolCall{"save_trade",
                      Json{{"action", "BUY"}, {"price", 0.13}, {"confidence", 7},
                           {"reasoning", "rebond"}, {"amount_eur", 10}},
                      "t_trade"},
         FakeToolCall{"save_learning_note", Json{{"lesson", "Acheter les rebonds confirmes."}},
                      "t_note"}},
        "J'achete."));
    // A plain text reply with no tool_use closes the first cycle's turn.
    anthropic.push(AnthropicReply::text("BUY place."));
    // Next cycle: a tool whose handler fails (a required parameter missing).
    anthropic.push(AnthropicReply::tool_use(
        {FakeToolCall{"sell_xlm", Json::object(), "t_bad"}}, "Je vends."));
    // Once the queued replies are used up, every further request is answered with HOLD.
    anthropic.set_default(AnthropicReply::text("HOLD"));
    // Sets the stop event once six requests have arrived; returning nullopt leaves the reply
    // itself to the queue or the default.
    anthropic.set_responder([&](const Json&) -> std::optional<AnthropicReply> {
        if (anthropic.request_count() >= 6) stop.set();
        return std::nullopt;
    });

    AgentConfig c;
    c.agent_dir = dir.path();
    // Millisecond delays keep the cycles close together, so six requests arrive quickly.
    c.cycle_interval = 5ms;
    c.restart_delay = 5ms;
    c.snapshot_retry_delay = 1ms;
    c.system_prompt = "prompt de test";
    c.host_options.transport.base_url = anthropic.base_url();
    c.host_options.transport.api_key = test::FakeAnthropic::kApiKey;
    // No retries, so each model request is counted exactly once by the fake.
    c.host_options.transport.max_retries = 0;
    c.tool_server = agent::tool_server::build_tool_server();
    // The snapshot comes from the Binance toolkit, as the daemon wires it.
    const AgentConfig loaded = load_agent(dir.path());
    c.hooks.market = loaded.hooks.market;
    c.hooks.portfolio = loaded.hooks.portfolio;
    c.hooks.sentiment = loaded.hooks.sentiment;
    c.hooks.position = loaded.hooks.position;
    {
        // The loop lives in its own scope and is destroyed before the assertions read what the
        // fakes recorded.
        core::EventLoop loop;
        loop.run(run_session(std::move(c), stop));
    }

    const auto requests = anthropic.requests();
    ASSERT_GE(requests.size(), 5u);
    // The model sees the tools.
    std::vector<std::string> names;
    // The tool list is read from the first request; the check is a superset, so other tools may be
    // offered as well.
    for (const auto& t : requests[0]["tools"]) names.push_back(t["name"]);
    EXPECT_THAT(names, ::testing::IsSupersetOf({"get_market_data", "buy_xlm", "save_trade",
                                                "save_learning_note", "compute_score"}));

    // requests[1] is the request sent after the four-call reply, so its last user turn carries
    // those four results.
    auto first = tool_results(requests[1]);
    ASSERT_EQ(first.size(), 4u);
    // A result without an is_error field counts as a success.
    for (const auto& [id, block] : first) EXPECT_FALSE(block.value("is_error", false)) << id;
    EXPECT_THAT(result_text(first["t_market"]), HasSubstr("\"prix\": 0.13"));
    EXPECT_THAT(result_text(first["t_buy"]), HasSubstr("\"status\": \"success\""));
    EXPECT_THAT(result_text(first["t_trade"]), HasSubstr("\"status\": \"saved\""));
    EXPECT_THAT(result_text(first["t_note"]), HasSubstr("\"total_notes\": 1"));
    // The buy reached the exchange exactly once; this count is checked again after the failing
    // sell.
    EXPECT_EQ(binance.order_posts(), 1u);
    EXPECT_EQ(store::db::load_memory()["trades"].size(), 1u);

    // Cycle messages carry the live snapshot read from the exchange.
    bool snapshot_seen = false;
    // Only the last message of each request is searched, since that is where a new cycle puts its
    // snapshot text.
    for (const auto& r : requests) {
        const Json& content = r["messages"].back()["content"];
        for (const auto& b : content)
            if (b.value("type", "") == "text" &&
                b["text"].get<std::string>().find("Prix: 0.13 EUR") != std::string::npos)
                snapshot_seen = true;
    }
    EXPECT_TRUE(snapshot_seen);

    // The failing call is answered as an error and the next cycle still comes.
    std::size_t bad_at = 0;
    // Keeps the last request that answers t_bad; it must come after request 0, which carries no
    // tool results.
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (tool_results(requests[i]).count("t_bad")) bad_at = i;
    ASSERT_GT(bad_at, 0u);
    const Json bad = tool_results(requests[bad_at])["t_bad"];
    EXPECT_TRUE(bad.value("is_error", false));
    // The error names the parameter missing from the empty sell arguments.
    EXPECT_THAT(result_text(bad), HasSubstr("percentage"));
    ASSERT_GT(requests.size(), bad_at + 1);
    // The request straight after the error answer starts a new cycle, so the session went on.
    const Json next = requests[bad_at + 1]["messages"].back()["content"][0];
    EXPECT_THAT(next.value("text", ""), HasSubstr("Cycle #"));
    // Still one order: the failed sell posted nothing to the exchange.
    EXPECT_EQ(binance.order_posts(), 1u);

    // Resets the shared toolkit and store so later tests start clean.
    market::binance_tools::install_default_toolkit(nullptr);
    store::db::reset_default_store();
}

}  // namespace
}  // namespace orvane::agent
