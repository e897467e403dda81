#include "agent/startup.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "agent/tool_server.hpp"
#include "analysis/run_cycle.hpp"
#include "core/settings.hpp"
#include "llm/router.hpp"
#include "store/db.hpp"
#include "universe/strategy.hpp"

namespace orvane::agent {

namespace {

std::string capitals(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

}  // namespace

void check_trade_mode(const std::filesystem::path& agent_dir, exchanges::TradeMode mode) {
    const std::string wanted(exchanges::trade_mode_name(mode));
    std::string recorded;
    try {
        store::db::update_state(kTradeModeKey, [&](core::Json& value) {
            if (value.is_string() && !value.get<std::string>().empty()) {
                recorded = value.get<std::string>();
                return;
            }
            // Directories from before the mode was recorded: a paper ledger
            // says paper trades were made here.
            std::error_code ec;
            if (mode != exchanges::TradeMode::Paper &&
                std::filesystem::exists(agent_dir / "paper_ledger.json", ec)) {
                recorded = "paper";
                value = recorded;
                return;
            }
            value = wanted;
            recorded = wanted;
        });
    } catch (const std::exception& e) {
        throw StartupRefused("Mode de trading du dossier " + agent_dir.string() +
                             " illisible (" + e.what() + "): demarrage refuse");
    }
    if (recorded == wanted) return;
    throw StartupRefused(
        "Le dossier d'agent " + agent_dir.string() + " sert au mode " + capitals(recorded) +
        ": demarrage en mode " + capitals(wanted) +
        " refuse (son journal, sa memoire et son etat ne doivent pas se meler a ceux du mode " +
        capitals(wanted) + "). Utiliser un autre dossier pour le mode " + capitals(wanted) +
        " (ORVANE_AGENT_DIR=...), ou relancer en mode " + capitals(recorded) +
        " (ORVANE_TRADE_MODE=" + recorded + ").");
}

void wire_modules(exchanges::TradeMode mode) {
    agent::tool_server::set_adapter_resolver(exchanges::adapter_resolver(mode), mode);
    // Light text chores (condensing a session, rewording a lesson) go to the
    // cheapest fitting model, on the calling worker.
    agent::tool_server::set_router_call(llm::route_text);
    analysis::run_cycle::update_sources([mode](analysis::run_cycle::CycleSources& s) {
        s.adapter = exchanges::adapter_resolver(mode);
    });
}

exchanges::TradeMode start_up(const std::function<void()>& after_settings) {
    core::init_settings();
    if (after_settings) after_settings();
    // The universe is fixed once .env is read, before any module uses it.
    universe::strategy::init_strategy();
    const auto mode = exchanges::trade_mode_from_environment();
    check_trade_mode(core::settings().agent_dir, mode);
    wire_modules(mode);
    return mode;
}

}  // namespace orvane::agent
