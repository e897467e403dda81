// The model reports executed buys through the session (buy_xlm, then
// update_position and post_trade): one buy reported by both tools, with the
// order id buy_xlm returned or without it, changes the position and its
// shadow basket once; two equal buys reported by update_position, twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "positions/positions_fixture.hpp"

namespace orvane::positions::test {
namespace {

using orvane::test::AnthropicReply;
using orvane::test::FakeAnthropic;
using orvane::test::FakeToolCall;

// Scans only the last message's content for the tool_result with this id; the content may be a
// plain string or a list of parts whose texts are joined, and an absent result gives "", which the
// responder reads as "not answered yet".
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

TEST_F(PositionsTest, BuysReportedThroughTheSessionCountOncePerOrder) {
    // Every order fills at once, so each buy_xlm result carries an order id for the responder to
    // collect.
    binance_.set_fill_mode(orvane::test::FillMode::Fill);
    struct Case {
        const char* name;
        int buys;
        bool ids;
        std::vector<std::string> reports;  // tools, in the order the model calls them
        double xlm;
        std::size_t lots;
    };
    // Each buy is 30 EUR at 0.15, i.e. 200 XLM: one buy reported twice must still leave 200 XLM
    // and one lot, while two real buys leave 400 XLM and two lots.
    const Case cases[] = {
        {"one buy, both tools, with its id", 1, true, {"update_position", "post_trade"}, 200.0, 1},
        {"one buy, both tools, no id", 1, false, {"update_position", "post_trade"}, 200.0, 1},
        {"two equal buys, update_position each", 2, false, {"update_position", "update_position"},
         400.0, 2},
    };
    // The fake outlives the cases, so its order count is compared as a difference from the
    // previous case.
    std::size_t orders_before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Position, baskets and saved state are emptied so nothing recorded by a previous case
        // carries over.
        pm::reset_position();
        store::db::update_memory({"baskets"}, [](Json& d) { d["baskets"] = Json::object(); });
        store::db::save_state(Json{{"applied_orders", Json::array()}});

        FakeAnthropic anthropic;
        core::StopEvent stop;
        std::vector<std::string> order_ids;
        std::vector<FakeToolCall> buys;
        for (int i = 0; i < c.buys; ++i)
            buys.push_back(FakeToolCall{"buy_xlm", Json{{"amount_eur", 30}, {"limit_price", 0.15}},
                                        "t_buy" + std::to_string(i)});
        // All buys come in one model turn; later turns fall back to "HOLD" unless the responder
        // answers.
        anthropic.push(AnthropicReply::tool_use(buys, "J'achete."));
        anthropic.set_default(AnthropicReply::text("HOLD"));
        const std::string last_buy = "t_buy" + std::to_string(c.buys - 1);
        const std::string last_report = "t_report" + std::to_string(c.reports.size() - 1);
        // Runs on each model request: once the last buy's result is back it collects the order ids
        // and answers with the reports; once the last report's result is back it stops the
        // session. nullopt lets the queued or default reply go out.
        anthropic.set_responder([&](const Json& request) -> std::optional<AnthropicReply> {
            // Checking order_ids.empty() makes the reports go out only once, even if a later
            // request still carries that buy result.
            if (!tool_result_text(request, last_buy).empty() && order_ids.empty()) {
                for (int i = 0; i < c.buys; ++i) {
                    std::smatch m;
                    const std::string buy = tool_result_text(request, "t_buy" + std::to_string(i));
                    if (std::regex_search(buy, m, std::regex("\"order_id\": ([0-9]+)")))
                        order_ids.push_back(m[1]);
                }
                std::vector<FakeToolCall> reports;
                for (std::size_t i = 0; i < c.reports.size(); ++i) {
                    Json trade{{"action", "BUY"}, {"price", 0.15}, {"amount_eur", 30}};
                    // With one buy, i % 1 is 0, so both reports carry the same id, as a model
                    // repeating one trade would.
                    if (c.ids && !order_ids.empty())
                        trade["order_id"] = order_ids[i % order_ids.size()];
                    if (c.reports[i] == "post_trade") {
                        trade["confidence"] = 7;
                        trade["reason"] = "rebond";
                    }
                    reports.push_back(
                        FakeToolCall{c.reports[i], trade, "t_report" + std::to_string(i)});
                }
                return AnthropicReply::tool_use(reports);
            }
            if (!tool_result_text(request, last_report).empty()) stop.set();
            return std::nullopt;
        });

        agent::AgentConfig config = session_config(anthropic);
        {
            // The loop is scoped so the session has fully ended before the checks read the store.
            core::EventLoop loop;
            loop.run(agent::run_session(std::move(config), stop));
        }
        // ASSERT rather than EXPECT: without one id per buy the remaining figures say nothing.
        ASSERT_EQ(order_ids.size(), static_cast<std::size_t>(c.buys));
        const Json rec = primary();
        EXPECT_DOUBLE_EQ(rec["total_xlm"].get<double>(), c.xlm);
        EXPECT_EQ(memory()["baskets"]["binance:XLMEUR"]["lots"].size(), c.lots);
        // Counts orders actually posted, so the reports themselves must not place orders.
        EXPECT_EQ(binance_.order_posts() - orders_before, static_cast<std::size_t>(c.buys));
        orders_before = binance_.order_posts();
    }
}

}  // namespace
}  // namespace orvane::positions::test
