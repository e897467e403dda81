// The cycle orchestrator as the model and the shell reach it: its four tools
// and the stand-alone command line (orvane-cycle).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "core/tool.hpp"

namespace orvane::analysis::run_cycle {

// run_full_cycle, run_startup, run_quick_cycle, post_trade.
std::vector<core::SdkTool> cycle_tools();

// The stand-alone command line: full (default), startup, quick, post_trade
// <action> <price> <amount> <confidence> [reason], save_session <json>,
// get_session_history. Prints the result as JSON indented by 2. Always 0
// once started (failures are printed as {"error": ...}).
int cycle_cli(const std::vector<std::string>& args, std::ostream& out);

}  // namespace orvane::analysis::run_cycle
