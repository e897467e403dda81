// The model reports one executed buy three ways in one turn (buy_xlm, then
// update_position and post_trade with the order id buy_xlm returned): the
// position and its shadow basket change once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "agent/agent.hpp"
#include "fakes/fake_anthropic.hpp"
#include "positions/positions_fixture.hpp"

namespace orvane::positions::test {
namespace {

using orvane::test::AnthropicReply;
using orvane::test::FakeAnthropic;
using orvane::test::FakeToolCall;

std::string tool_result_text(const Json& request, const std::string& id) {
    for (const auto& b : request["messages"].back()["content"]) {
        if (b.value("type", "") != "tool_result" || b.value("tool_use_id", "") != id) continue;
        const Json& c = b["content"];
        if (c.is_string()) return c.get<std::string>();
        std::string text;
        for (const auto& part : c) text += part.value("text", "");
        return text;
    }
    return "";
}

TEST_F(PositionsTest, ABuyReportedTwiceThroughTheSessionCountsOnce) {
    binance_.set_fill_mode(orvane::test::FillMode::Fill);
    FakeAnthropic anthropic;
    core::StopEvent stop;
    std::string order_id;

    anthropic.push(AnthropicReply::tool_use(
        {FakeToolCall{"buy_xlm", Json{{"amount_eur", 30}, {"limit_price", 0.15}}, "t_buy"}},
        "J'achete."));
    anthropic.set_default(AnthropicReply::text("HOLD"));
    anthropic.set_responder([&](const Json& request) -> std::optional<AnthropicReply> {
        const std::string buy = tool_result_text(request, "t_buy");
        if (!buy.empty() && order_id.empty()) {
            std::smatch m;
            if (std::regex_search(buy, m, std::regex("\"order_id\": ([0-9]+)"))) order_id = m[1];
            const Json trade{{"action", "BUY"}, {"price", 0.15}, {"amount_eur", 30},
                             {"order_id", order_id}};
            Json post = trade;
            post["confidence"] = 7;
            post["reason"] = "rebond";
            return AnthropicReply::tool_use({FakeToolCall{"update_position", trade, "t_up"},
                                             FakeToolCall{"post_trade", post, "t_post"}});
        }
        if (!tool_result_text(request, "t_post").empty()) stop.set();
        return std::nullopt;
    });

    agent::AgentConfig c;
    c.agent_dir = dir_.path();
    c.cycle_interval = 5ms;
    c.restart_delay = 5ms;
    c.snapshot_retry_delay = 1ms;
    c.system_prompt = "prompt de test";
    c.host_options.transport.base_url = anthropic.base_url();
    c.host_options.transport.api_key = FakeAnthropic::kApiKey;
    c.host_options.transport.max_retries = 0;
    c.tool_server = agent::tool_server::build_tool_server();
    {
        core::EventLoop loop;
        loop.run(agent::run_session(std::move(c), stop));
    }
    ASSERT_FALSE(order_id.empty());
    const Json rec = primary();
    EXPECT_DOUBLE_EQ(rec["total_xlm"].get<double>(), 200.0);
    EXPECT_EQ(rec["dca_level"], 1);
    EXPECT_EQ(memory()["baskets"]["binance:XLMEUR"]["lots"].size(), 1u);
    EXPECT_EQ(binance_.order_posts(), 1u);
}

}  // namespace
}  // namespace orvane::positions::test
