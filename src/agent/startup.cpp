/*
 * Runs the start-up sequence that the agent's programs share. start_up reads the settings, runs
 * the caller's hook (logging), fixes the universe and reads the trade mode from the environment.
 * It then checks that mode against the one stored in the agent state and only then wires every
 * module for it. check_trade_mode reads and records the mode inside one update_state call, and a
 * refusal throws before wire_modules runs. wire_modules hands the same balances function and
 * account prefix to market intelligence, the analyses and positions. It also installs the
 * resolver, router and cycle hooks for that mode.
 */
#include "agent/startup.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "agent/tool_server.hpp"
#include "analysis/advanced_analysis.hpp"
#include "analysis/momentum_analyzer.hpp"
#include "analysis/multi_pair.hpp"
#include "analysis/price_projection.hpp"
#include "analysis/projection_tracker.hpp"
#include "analysis/run_cycle.hpp"
#include "exchanges/binance_adapter.hpp"
#include "market/liquidations.hpp"
#include "market/market_intel.hpp"
#include "positions/persistence.hpp"
#include "positions/position_manager.hpp"
#include "core/settings.hpp"
#include "llm/router.hpp"
#include "store/db.hpp"
#include "telegram/telegram_alerts.hpp"
#include "universe/strategy.hpp"

namespace orvane::agent {

namespace {

// Goes through unsigned char so std::toupper never gets a negative byte. It turns mode names into
// capitals for the refusal text.
std::string capitals(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// The account the analyses value: the agent's own in its mode. Paper and
// live never mix: a paper agent's risk check and rebalancing read the paper
// ledger, a test-network agent's its test account. Empty: the live toolkit.
std::function<market::binance_tools::BalanceSnapshot()> own_balances(exchanges::TradeMode mode) {
    using market::binance_tools::BalanceSnapshot;
    // Paper: each call reads the paper adapter's XLMEUR portfolio and maps its quote and base
    // amounts to EUR and XLM. A missing key throws from at().
    if (mode == exchanges::TradeMode::Paper) {
        return [] {
            const core::Json p = exchanges::get_adapter("binance", exchanges::TradeMode::Paper)
                                     ->get_portfolio("XLMEUR");
            BalanceSnapshot snap;
            snap.free["EUR"] = p.at("quote_disponible").get<double>();
            snap.free["XLM"] = p.at("base_quantity").get<double>();
            return snap;
        };
    }
    if (mode == exchanges::TradeMode::Testnet) {
        return [] {
            // Testnet: only a Binance adapter has the toolkit whose cached balances are read. Any
            // other adapter, or none, is an AdapterError, never a switch to another account.
            auto adapter = std::dynamic_pointer_cast<exchanges::BinanceAdapter>(
                exchanges::get_adapter("binance", exchanges::TradeMode::Testnet));
            if (!adapter) throw exchanges::AdapterError("Compte Binance de test indisponible");
            return adapter->toolkit()->get_balances_cached();
        };
    }
    // The same empty function is stored in every module option below, so all modes go through one
    // wiring path.
    return {};
}

}  // namespace

void check_trade_mode(const std::filesystem::path& agent_dir, exchanges::TradeMode mode) {
    const std::string wanted(exchanges::trade_mode_name(mode));
    std::string recorded;
    try {
        // The callback runs inside the store update. Whatever it assigns to value is written back,
        // and `recorded` carries the outcome out. A stored non-empty string wins, and nothing is
        // changed then.
        store::db::update_state(kTradeModeKey, [&](core::Json& value) {
            if (value.is_string() && !value.get<std::string>().empty()) {
                recorded = value.get<std::string>();
                return;
            }
            // Directories from before the mode was recorded: a paper ledger
            // says paper trades were made here.
            std::error_code ec;
            // Only a start in another mode than paper looks for the ledger; a paper start simply
            // records paper below. The error_code overload does not throw, so a filesystem failure
            // counts as no ledger.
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
    // Example: a directory recorded as "paper", started in live. "paper" differs from "live", so
    // the text names PAPER and LIVE and suggests ORVANE_TRADE_MODE=paper.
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
    // The mode goes along with the resolver, so the tool server lets reads fall back to the live
    // toolkit only when it is Live.
    agent::tool_server::set_adapter_resolver(exchanges::adapter_resolver(mode), mode);
    const auto balances = own_balances(mode);
    // Live gets an empty prefix. Any other mode gets its trade_mode_name followed by a colon, and
    // market intelligence and the advanced analyses both receive it.
    const std::string prefix =
        mode == exchanges::TradeMode::Live ? "" : std::string(exchanges::trade_mode_name(mode)) + ":";
    market::market_intel::update_options([&](market::market_intel::IntelOptions& o) {
        o.balances = balances;
        o.account_prefix = prefix;
    });
    analysis::advanced_analysis::update_options([&](analysis::advanced_analysis::AnalysisOptions& o) {
        o.balances = balances;
        o.account_prefix = prefix;
    });
    // Light text chores (condensing a session, rewording a lesson) go to the
    // cheapest fitting model, on the calling worker.
    agent::tool_server::set_router_call(llm::route_text);
    telegram::telegram_alerts::set_router_call(llm::route_text);
    // Positions: the account, prices and portfolio of the agent's own mode
    // (a paper agent's sync reads its ledger, never the live account).
    {
        positions::position_manager::PositionOptions po;
        po.balances = balances;
        // Only Testnet sets ticker_price. The test adapter's cached ticker gives the price as
        // text, and std::stod throws when that text is not a number. The other modes leave the
        // option unset.
        if (mode == exchanges::TradeMode::Testnet)
            po.ticker_price = [](const std::string& symbol) {
                auto adapter = std::dynamic_pointer_cast<exchanges::BinanceAdapter>(
                    exchanges::get_adapter("binance", exchanges::TradeMode::Testnet));
                if (!adapter) throw exchanges::AdapterError("Compte Binance de test indisponible");
                return std::stod(adapter->toolkit()->get_ticker_cached(symbol).at("price").get<std::string>());
            };
        // The adapter for this mode is looked up in the registry at each call, not captured once.
        po.primary_portfolio = [mode] {
            return exchanges::get_adapter("binance", mode)->get_portfolio("XLMEUR");
        };
        positions::position_manager::set_options(std::move(po));
        positions::position_manager::set_router_call(llm::route_text);
    }
    // Positions plug their own sources first. The lambdas set after that forward to the analysis,
    // market, projection and Telegram modules, and the adapter comes from this mode's resolver.
    analysis::run_cycle::update_sources([mode](analysis::run_cycle::CycleSources& s) {
        positions::position_manager::plug_sources(s);
        s.adapter = exchanges::adapter_resolver(mode);
        s.full_analysis = [](const std::string& symbol) {
            return analysis::advanced_analysis::full_analysis(symbol);
        };
        s.all_intel = [] { return market::market_intel::all_intel(); };
        s.prewarm_liquidations = [] { return market::liquidations::get_all_liquidation_data(); };
        s.multi_pair_analysis = [] { return analysis::multi_pair::all_analysis(); };
        s.momentum_text = [] { return analysis::momentum_analyzer::format_for_claude(); };
        s.run_projections = [] { return analysis::price_projection::run_all_projections(); };
        s.save_projection = [](const core::Json& p) {
            return analysis::projection_tracker::save_projection(p);
        };
        s.compare_projections = [] {
            return analysis::projection_tracker::compare_projections_with_reality();
        };
        s.projection_accuracy = [] { return analysis::projection_tracker::get_accuracy_summary(); };
        // The cycle's alerts and reports (and the basket reconcile's).
        s.telegram = telegram::telegram_alerts::cycle_sink();
    });
}

exchanges::TradeMode start_up(const std::function<void()>& after_settings) {
    // Settings come before after_settings because that hook reads them (orvane-tool takes its log
    // directory from settings().agent_dir).
    core::init_settings();
    if (after_settings) after_settings();
    // The universe is fixed once .env is read, before any module uses it.
    universe::strategy::init_strategy();
    // An unknown ORVANE_TRADE_MODE throws here, before anything is checked or wired.
    const auto mode = exchanges::trade_mode_from_environment();
    check_trade_mode(core::settings().agent_dir, mode);
    wire_modules(mode);
    return mode;
}

}  // namespace orvane::agent
