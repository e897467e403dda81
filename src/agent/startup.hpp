// The start-up step every program of the agent shares: the daemon,
// orvane-tool (which the model can start) and orvane-cycle. Settings and the
// traded universe are read, the trading mode is checked against the one the
// agent directory was used in, and the modules are wired for that mode: the
// tool server's exchange choice and the cycle's sources. Modules that plug
// into the cycle later (positions, intelligence, Telegram, the cloud) add
// their wiring to wire_modules(), so all three programs get it.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "exchanges/base.hpp"

namespace orvane::agent {

// The agent directory belongs to another trading mode (or the mode could not
// be checked): nothing may start. what() is the text to show the operator.
class StartupRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The agent state key holding the mode the directory was first started in.
inline constexpr const char* kTradeModeKey = "trade_mode";

// Paper and live never share a history: the journal, the memory document and
// the state feed adoption, sizing and the model's lessons. The first start
// records `mode` in the agent state; a later start in another mode throws
// StartupRefused naming both modes and the way out (another
// ORVANE_AGENT_DIR). A directory with no recorded mode but a paper ledger
// counts as a paper one. Blocking (the store).
void check_trade_mode(const std::filesystem::path& agent_dir, exchanges::TradeMode mode);

// Installs the tool server's exchange resolver and the cycle's sources for
// `mode`.
void wire_modules(exchanges::TradeMode mode);

// init_settings, then `after_settings` (a program sets up its logging
// there, before anything logs), init_strategy, the mode of ORVANE_TRADE_MODE
// checked (check_trade_mode) and wire_modules; returns the mode. Throws
// exchanges::AdapterError for an unknown mode and StartupRefused. Blocking.
exchanges::TradeMode start_up(const std::function<void()>& after_settings = {});

}  // namespace orvane::agent
