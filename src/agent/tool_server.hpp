// The tool server the model acts through: the core tools (market and account
// reads, the three order tools, session continuity, trade journal, learning
// notes, web fetch and search, the restricted shell) and the assembly of every
// tool of the system in its fixed registration order.
//
// Exchange choice: once an adapter resolver is installed (the adapter
// registry), market, account and order tools go through it. A read asked for
// an exchange the resolver cannot supply falls back to the Binance toolkit
// in live mode only; an order never does — asking for "kraken" must not sell XLM on Binance, and
// a paper-mode agent must not reach the live account. Before any resolver
// exists, "binance" orders go to the toolkit and every other exchange is
// refused.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/tools.hpp"
#include "core/json.hpp"
#include "exchanges/base.hpp"

namespace orvane::agent::tool_server {

using Json = core::Json;

// Shared parameter schemas (core/tool).
using core::EXCHANGE_PARAMS;
using core::NO_PARAMS;

// Lower-cased exchange name -> its access for the agent's trading mode, or
// null when it cannot be supplied. Runs on a worker thread.
using AdapterResolver =
    std::function<std::shared_ptr<exchanges::MarketAccess>(const std::string& exchange)>;
// `mode`: the agent's trading mode. Reads the resolver cannot supply fall
// back to the live Binance toolkit in live mode only; otherwise they answer
// an error record.
void set_adapter_resolver(AdapterResolver resolver,
                          exchanges::TradeMode mode = exchanges::TradeMode::Live);

// The cheap-model call used to condense and reword texts: (task type, user
// message, max tokens, temperature) -> reply text. Absent until the router
// exists; the tools then keep the raw text.
using RouterCall = std::function<std::string(const std::string& task_type,
                                             const std::string& message, int max_tokens,
                                             double temperature)>;
void set_router_call(RouterCall call);

// The host's built-in WebFetch and WebSearch, served by web_fetch and
// web_search (WebFetch's `prompt` is ignored: the page itself is returned),
// for the names among `allowed` only.
std::vector<agent::host::SdkTool> web_builtins(const std::vector<std::string>& allowed);

// The tools specified here, in registration order.
std::vector<agent::host::SdkTool> core_tools();

// Every tool of the system, in the master registration order.
std::vector<agent::host::SdkTool> all_tools();

// The server "xlm-trading-tools" holding all_tools().
std::shared_ptr<const agent::host::McpServer> build_tool_server();

// The master list of tool names in registration order (53 names).
const std::vector<std::string>& master_tool_order();

// Pieces exposed for tests.
Json parse_search_results(const std::string& html, int max_results);

}  // namespace orvane::agent::tool_server
