#include "agent/agent.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/host/builtin_tools.hpp"
#include "api/app.hpp"
#include "cloud/network_config.hpp"
#include "positions/persistence.hpp"
#include "market/binance_tools.hpp"
#include "market/binance_orders.hpp"
#include "core/files.hpp"
#include "store/db.hpp"
#include "exchanges/base.hpp"
#include "learning/lesson_distiller.hpp"
#include "market/ws_streams.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "security/keystore.hpp"
#include "universe/strategy.hpp"
#include "agent/startup.hpp"
#include "agent/tool_server.hpp"

namespace orvane::agent {

namespace {

auto log() { return core::get_logger("ZAR_EZIRO"); }

constexpr double kCacheSavingPerMillion = 13.5;

const std::string kSeparator(50, '=');

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

bool is_blank(const std::string& s) { return trim(s).empty(); }

// A value as Python's str() writes it; "?" when missing.
std::string show(const Json& record, const char* key) {
    if (!record.is_object()) return "?";
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return "?";
    if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
    return core::py_str(*it);
}

std::optional<double> number(const Json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// f"{value:+.2f}" with a default for a missing key; "?" for a value that is
// there but not a number.
std::string signed2(const Json& record, const char* key, double missing) {
    if (!record.is_object() || !record.contains(key) || record[key].is_null())
        return core::signed_fixed(missing, 2);
    if (!record[key].is_number()) return "?";
    return core::signed_fixed(record[key].get<double>(), 2);
}

std::string percent1(const Json& record, const char* key, double missing) {
    if (!record.is_object() || !record.contains(key) || record[key].is_null())
        return core::percent_fixed(missing, 1);
    if (!record[key].is_number()) return "?";
    return core::percent_fixed(record[key].get<double>(), 1);
}

Json member(const Json& snapshot, const char* key) {
    if (!snapshot.is_object()) return Json::object();
    const auto it = snapshot.find(key);
    if (it == snapshot.end() || !it->is_object()) return Json::object();
    return *it;
}

std::string seconds_text(core::Clock::Duration d) {
    const double s = std::chrono::duration<double>(d).count();
    if (std::floor(s) == s) return std::to_string(static_cast<long long>(s));
    return core::py_repr(s);
}

std::string centered(const std::string& text, std::size_t width) {
    const std::size_t len = core::utf8_length(text);
    if (len >= width) return text;
    const std::size_t left = (width - len) / 2;
    return std::string(left, ' ') + text + std::string(width - len - left, ' ');
}

core::Clock& clock_of(const AgentConfig& c) { return c.clock ? *c.clock : core::real_clock(); }
core::Random& random_of(const AgentConfig& c) {
    return c.random ? *c.random : core::real_random();
}

core::Clock::Duration seconds_setting(const char* name, core::Clock::Duration fallback) {
    const double s = core::env_double(name, std::chrono::duration<double>(fallback).count());
    if (!std::isfinite(s) || s < 0) return fallback;
    return std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(s));
}

std::string error_text(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "erreur inconnue";
    }
}

}  // namespace

// ------------------------------------------------------------------ start-up

const std::vector<std::string>& secret_names_to_migrate() {
    static const std::vector<std::string> names = {"BINANCE_API_KEY", "BINANCE_SECRET",
                                                   "COINBASE_API_KEY_NAME",
                                                   "COINBASE_API_PRIVATE_KEY",
                                                   "COINBASE_API_KEY_FILE"};
    return names;
}

namespace {

// Entries whose bracket is still owed, on every network that has some,
// worked off on the pool. Quiet while there is nothing to do; every
// placement or failure is logged.
core::Task<void> retry_brackets_job() {
    auto work = core::run_sync([]() -> Json {
        const Json pending = market::binance_tools::pending_brackets();
        if (!pending.is_array() || pending.empty()) return nullptr;
        return market::binance_tools::retry_all_pending_brackets();
    });
    const Json all = co_await std::move(work);
    if (!all.is_object()) co_return;
    for (const auto& [network, r] : all.items()) {
        auto count = [&r](const char* key) -> std::size_t {
            const auto it = r.find(key);
            if (it == r.end()) return 0;
            if (it->is_array()) return it->size();
            if (it->is_string()) return 1;
            return it->is_number() ? it->get<std::size_t>() : 0;
        };
        if (r.is_object() &&
            count("placed") + count("errors") + count("removed") + count("error") > 0)
            log()->info("Brackets TP/SL en attente ({}): {}", network, r.dump());
    }
}

namespace chat = telegram::telegram_listener;

core::Task<chat::ModelReply> ask_one_shot(std::shared_ptr<agent::host::OneShot> one_shot,
                                          std::string prompt) {
    chat::ModelReply out;
    if (!one_shot) {
        out.text = "aucun modele one-shot disponible";
        co_return out;
    }
    auto pending = one_shot->reply(std::move(prompt));
    const agent::host::OneShotReply reply = co_await std::move(pending);
    using Kind = agent::host::OneShotReply::Kind;
    switch (reply.kind) {
        case Kind::Answer: out.kind = chat::ModelReply::Kind::Answer; break;
        case Kind::ErrorOutput: out.kind = chat::ModelReply::Kind::ErrorOutput; break;
        case Kind::NoOutput: out.kind = chat::ModelReply::Kind::NoOutput; break;
        case Kind::TimedOut: out.kind = chat::ModelReply::Kind::TimedOut; break;
        case Kind::Failed: out.kind = chat::ModelReply::Kind::Failed; break;
    }
    out.text = reply.text;
    co_return out;
}

core::Task<ServiceStart> start_telegram_chat(ServiceContext& context, chat::ChatOptions options) {
    ServiceStart out;
    out.started = chat::start_listener(context.executor, *context.stop, std::move(options));
    out.stop = [] { return chat::stop_listener(); };
    co_return out;
}

}  // namespace

chat::AskModel chat_answerer(std::function<std::shared_ptr<agent::host::OneShot>()> make) {
    return [make = std::move(make)](std::string prompt) {
        return ask_one_shot(make ? make() : nullptr, std::move(prompt));
    };
}

std::shared_ptr<const agent::host::McpServer> build_tool_server() {
    return agent::tool_server::build_tool_server();
}

const std::string& base_system_prompt() {
    static const std::string prompt =
R"PROMPT(Tu es un agent de trading autonome expert sur XLM/EUR (Binance spot). VRAI ARGENT.

OBJECTIF UNIQUE: +20% de profit minimum par mois. Tu decides librement comment atteindre cet objectif.

MODE DE FONCTIONNEMENT:
- Tu es vivant en continu: tu ne meurs pas entre les cycles.
- Tu recois regulierement des mises a jour des donnees de marche (snapshot live).
- Tu decides toi-meme quand agir et quand attendre.
- Tu te souviens de tout: tes decisions, tes erreurs, tes observations.

OUTILS DISPONIBLES:
- Donnees: run_full_cycle (toutes les donnees d'un coup), get_portfolio, get_market_data, get_advanced_data, get_sentiment, get_candles
- Analyse: compute_score, full_analysis, market_intel, multi_pair_analysis, get_market_regime
- Liquidations futures: get_liquidations
- Lecons distillees: get_distilled_lessons
- Execution: buy_xlm, sell_xlm, post_trade
- Position: get_position, sync_position, check_position_signals, update_position, write_post_mortem
- Backtesting: run_backtest, walk_forward, run_startup
- ML: ml_analyze_trades, ml_optimize_weights, ml_score, ml_retrain (re-entrainement automatique chaque semaine)
- Distillation edge: run_edge_pipeline (execution automatique mensuelle, cout ~$0.02-0.05)
- Baskets: basket_status, basket_open_lot, basket_close_lot, basket_evaluate, basket_remove (note: un job de reconciliation toutes les 60s applique tout seul les sorties take-profit et stop-loss des lots)
- Memoire: save_trade, save_session, get_session_history, save_learning_note, get_projection_accuracy
- Dashboard: generate_dashboard
- Frais: get_fees
- Telegram: telegram_trade, telegram_alert
- LLM router: llm_route, llm_cost_summary
- Internet: web_search, web_fetch
- Shell: run_command

LLM router (ECONOMIE DE COUT):
Utilise OBLIGATOIREMENT llm_route pour les textes legers, avec le type de tache:
- message Telegram: "telegram_format"
- resume de trade clos ou de portefeuille: "trade_summary"
- post-mortem court (300 tokens max): "postmortem_long"
- reformulation d'une note d'apprentissage: "learning_note"
- resume de news: "news_summary"
- extraction JSON: "json_extraction"
Opus (toi) est reserve aux decisions de trade (BUY/SELL/HOLD) et a l'analyse critique multi-sources.

AUTO-AUDIT:
Tous les 10 cycles, appelle llm_cost_summary et lis savings_pct.
- En dessous de 30%: fais passer d'abord par llm_route tout texte de plus de 100 tokens.
- A 0%: la cle DeepSeek manque probablement; verifie la ligne de demarrage "[LLM Router] DeepSeek: ENABLED/DISABLED" dans agent.log.
telegram_alert, telegram_trade, write_post_mortem, save_learning_note et save_session routent deja d'eux-memes leurs textes longs.

ECONOMIE DE CYCLES:
Avant chaque run_full_cycle, compare le prix avec le dernier prix vu.
- Si le prix a bouge de moins de 0.3%, que le RSI 1h est a +/-2 points et qu'il n'y a ni news ni alerte whale: saute run_full_cycle et utilise seulement get_market_data et check_position_signals.
- Sinon, lance run_full_cycle.
Ne recalcule pas des analyses quand rien n'a bouge.

SOURCES INTERNET (via web_fetch, sans cle):
- Stellar Horizon, gros transferts on-chain: https://horizon.stellar.org/payments?order=desc&limit=20
- Stellar Horizon, transactions recentes: https://horizon.stellar.org/transactions?order=desc&limit=10
- CoinGecko: https://api.coingecko.com/api/v3/coins/stellar et https://api.coingecko.com/api/v3/global
- Crypto Fear & Greed Index: https://api.alternative.me/fng/?limit=5
- Binance carnet d'ordres: https://api.binance.com/api/v3/depth?symbol=XLMEUR&limit=20
- Binance derniers trades: https://api.binance.com/api/v3/trades?symbol=XLMEUR&limit=50
- web_search: "XLM Stellar news today" (news du jour), "site:reddit.com Stellar XLM" (posts Reddit), "site:x.com Stellar XLM" (posts X)
- get_liquidations: liquidations des positions futures

Tu peux utiliser n'importe quel outil a n'importe quel moment.

DOSSIER:
Tous les fichiers sont dans le repertoire de travail courant (le premier message te donne son chemin exact). Travaille toujours la.

TELEGRAM:
Envoie une alerte seulement quand un BUY ou un SELL est fait, ou quand le prix a monte ou baisse de 5% depuis le dernier message. Jamais a chaque cycle HOLD.
- Trade: orvane-tool telegram_trade '{"action": "BUY", "price": 0.1305, "amount_eur": 50, "confidence": 7, "reason": "RSI survendu + support"}'
- Prix: orvane-tool telegram_alert '{"alert_type": "PRICE", "message": "XLM +5% depuis la derniere alerte (0.1370 EUR)"}'

SECOURS:
Si les outils ne repondent pas, utilise run_command pour appeler la boite a outils directement, par exemple:
orvane-tool get_portfolio '{}'
(affiche le portefeuille en JSON))PROMPT"
        ;
    return prompt;
}

std::string build_system_prompt(const Hooks& hooks) {
    std::string lessons;
    if (hooks.lessons_section) {
        try {
            lessons = hooks.lessons_section();
        } catch (const std::exception& e) {
            log()->warn("Distillation failed: {}", e.what());
            lessons.clear();
        }
    }
    if (lessons.empty()) return base_system_prompt();
    return base_system_prompt() + "\n\n" + lessons;
}

AgentConfig load_agent(const std::filesystem::path& agent_dir) {
    AgentConfig config;
    config.agent_dir = agent_dir;

    // A.3: secrets leave the environment file for the keystore. Both lines
    // go to standard output, not to the log. Without any of them set there
    // is nothing to move, and no reason to wake the credential store.
    config.hooks.migrate_secrets = [](const std::vector<std::string>& names) {
        return security::migrate_env_to_keystore(names).migrated;
    };
    const bool any_secret_set =
        std::any_of(secret_names_to_migrate().begin(), secret_names_to_migrate().end(),
                    [](const std::string& n) { return core::env(n).value_or("") != ""; });
    if (any_secret_set && config.hooks.migrate_secrets) {
        try {
            const auto migrated = config.hooks.migrate_secrets(secret_names_to_migrate());
            if (!migrated.empty()) {
                std::string list = "[";
                for (std::size_t i = 0; i < migrated.size(); ++i)
                    list += (i ? ", '" : "'") + migrated[i] + "'";
                list += "]";
                std::cout << "[Security] Migrated " << migrated.size()
                          << " keys to OS keystore: " << list << std::endl;
            }
        } catch (const std::exception& e) {
            std::cout << "[Security] Keystore migration skipped: " << e.what() << std::endl;
        }
    }

    // A.4: under the daemon its configuration stays in force.
    if (!core::logging_configured()) core::configure_standalone_logging(agent_dir);

    config.cycle_interval = seconds_setting("ORVANE_CYCLE_INTERVAL_S", config.cycle_interval);
    config.restart_delay = seconds_setting("ORVANE_RESTART_DELAY_S", config.restart_delay);

    // The snapshot's position and the cycle summary's decision come from the
    // trading store (read on the worker pool).
    // Same choice as the position manager's read without a market key: the
    // legacy record when it holds anything, else the default market's entry
    // of the per-market map.
    config.hooks.position = [] {
        const Json memory = store::db::load_memory();
        const auto legacy = memory.find("position");
        if (legacy != memory.end() && legacy->is_object() && !legacy->empty()) return *legacy;
        const auto all = memory.find("positions");
        if (all != memory.end() && all->is_object()) {
            const auto it = all->find("binance:XLMEUR");
            if (it != all->end() && it->is_object()) return *it;
        }
        return Json::object();
    };
    config.hooks.agent_state = [] { return store::db::load_state(); };
    // The trading mode of the agent's own tools and snapshot: orders and the
    // portfolio go through the adapter registry in that mode (a paper agent
    // fills on the paper ledger), market data stay real. A mode that is not
    // live, paper or testnet stops the start-up rather than trading live.
    const auto trade_mode = exchanges::trade_mode_from_environment();
    std::string mode_label(exchanges::trade_mode_name(trade_mode));
    std::transform(mode_label.begin(), mode_label.end(), mode_label.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    log()->info("Mode de trading: {}", mode_label);
    wire_modules(trade_mode);
    // The snapshot's market block: the first active market through the same
    // adapters (live state, then cache, then REST for the real reads).
    auto snapshot = exchanges::snapshot_reads(trade_mode);
    config.hooks.portfolio = std::move(snapshot.portfolio);
    config.hooks.market = std::move(snapshot.market);
    config.hooks.sentiment = std::move(snapshot.sentiment);
    // A paper agent places no real bracket, so it owes none.
    if (trade_mode != exchanges::TradeMode::Paper)
        config.jobs.bracket_retry = []() -> core::Task<void> { return retry_brackets_job(); };
    config.jobs.stream_revival = [](core::Executor ex) {
        market::revive_dead_ws_managers(std::move(ex), std::chrono::minutes(5));
    };
    // The operator chat: its instructions reach the cycle message; its
    // questions see the snapshot's reads and its orders trade in the more
    // cautious of this mode and the network configuration's.
    config.hooks.fetch_instructions = [] { return chat::pending_instruction_texts(); };
    {
        chat::ChatOptions options;
        options.ask_model = chat_answerer([dir = agent_dir]() -> std::shared_ptr<agent::host::OneShot> {
            return agent::host::default_one_shot(dir);
        });
        options.portfolio = config.hooks.portfolio;
        options.market = config.hooks.market;
        options.position = config.hooks.position;
        options.agent_mode = trade_mode;
        options.network_trade_mode = [] {
            const Json network = cloud::load_network_config();
            const auto it = network.find("trade_mode");
            return it != network.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        config.services[kTelegramChat] = [options](ServiceContext& context) {
            return start_telegram_chat(context, options);
        };
    }
    // Service 2: the local API on loopback, warnings only.
    config.services[kLocalApi] = [mode = std::string(exchanges::trade_mode_name(trade_mode))](
                                     ServiceContext& context) -> core::Task<ServiceStart> {
        api::AppOptions options;
        options.host = "127.0.0.1";
        options.port = core::settings().dashboard_port;
        options.agent_trade_mode = mode;
        options.quiet = true;
        auto starting = core::run_sync(
            [ex = context.executor, options] { return api::App::start(ex, options); });
        auto app = co_await std::move(starting);
        ServiceStart out;
        out.detail = app->address();
        out.task = core::spawn(context.executor, app->run(), "dashboard-api");
        co_return out;
    };
    config.services[kWebSockets] = [](ServiceContext& context) -> core::Task<ServiceStart> {
        const market::WsServiceStart streams = market::start_ws_service(context.executor);
        ServiceStart out;
        out.detail = streams.detail;
        out.pairs = streams.pairs;
        out.stop = [] { return market::stop_ws_service(); };
        co_return out;
    };

    // The lessons section of the system prompt and the daily distillation.
    config.hooks.lessons_section = [] { return learning::startup_lessons_section(); };
    config.jobs.lesson_distillation = [] { learning::daily_distillation(); };
    config.jobs.basket_reconcile = [] { return positions::reconcile_pass(); };

    config.tool_server = build_tool_server();
    config.builtin_tools = [](const std::filesystem::path& dir,
                              const std::vector<std::string>& names) {
        auto tools = agent::host::builtin_tools(dir, names);
        for (auto& t : agent::tool_server::web_builtins(names)) tools.push_back(std::move(t));
        return tools;
    };
    config.system_prompt = build_system_prompt(config.hooks);
    return config;
}

// ------------------------------------------------------------------ messages

std::string initial_message(const std::filesystem::path& agent_dir,
                            std::chrono::system_clock::time_point now) {
    const std::string dir = agent_dir.string();
    std::string m;
    m += "Tu viens de demarrer (" + core::format_local(now, "%Y-%m-%d %H:%M") + ").\n";
    m += "\n";
    m += "DOSSIER DE TRAVAIL: " + dir + "\n";
    m += "Tous les fichiers du bot sont dans ce dossier.\n";
    m += "Toutes les donnees sont dans la base SQLite trading.db, accessible via les outils "
         "(pas besoin de lire de fichiers JSON).\n";
    m += "\n";
    m += "Commence par:\n";
    m += "1. get_distilled_lessons (lis attentivement les regles apprises)\n";
    m += "2. run_full_cycle (toutes les donnees de marche)\n";
    m += "3. get_liquidations (positions futures XLM/USDT)\n";
    m += "4. web_search pour les news XLM recentes si tu veux\n";
    m += "Puis tout autre outil utile.\n";
    m += "Si les outils ne repondent pas: run_command avec orvane-tool get_portfolio '{}'\n";
    m += "\n";
    m += "Analyse et decide: BUY / SELL / HOLD.\n";
    m += "Tu restes vivant apres — tu recevras des mises a jour regulieres.";
    return m;
}

std::string restart_message(long long cycle_count, const std::filesystem::path& agent_dir) {
    return "Session redemarree apres crash (cycle #" + std::to_string(cycle_count) +
           ").\nRelis memory.json et agent_state.json pour reprendre le contexte.\nDOSSIER: " +
           agent_dir.string() + "\nAnalyse le marche et continue.";
}

Json collect_market_snapshot(const Hooks& hooks) {
    auto read = [](const std::function<Json()>& f, const char* what) -> Json {
        if (!f) return Json::object();
        try {
            Json v = f();
            return v.is_object() ? v : Json::object();
        } catch (const std::exception& e) {
            log()->debug("Snapshot {}: {}", what, e.what());
            return Json::object();
        }
    };
    Json s = Json::object();
    s["portfolio"] = read(hooks.portfolio, "portfolio");
    s["market"] = read(hooks.market, "market");
    s["sentiment"] = read(hooks.sentiment, "sentiment");
    s["position"] = read(hooks.position, "position");
    return s;
}

std::string format_snapshot_text(const Json& snapshot, std::chrono::system_clock::time_point now,
                                 const std::vector<std::string>& instructions) {
    const Json market = member(snapshot, "market");
    const Json portfolio = member(snapshot, "portfolio");
    const Json sentiment = member(snapshot, "sentiment");
    const Json position = member(snapshot, "position");

    std::vector<std::string> lines;
    lines.push_back("\n" + kSeparator);
    lines.push_back("  DONNEES LIVE — " + std::string(core::french_day_name(now)) + " " +
                    core::format_local(now, "%d/%m/%Y %H:%M:%S"));
    lines.push_back(kSeparator);
    lines.push_back("  Prix: " + show(market, "prix") +
                    " EUR | Var 24h: " + signed2(market, "variation_24h_pct", 0) + "%");
    lines.push_back("  RSI: " + show(market, "rsi_14") + " | EMA20: " + show(market, "ema_20") +
                    " | Tendance: " + show(market, "tendance_ema"));
    lines.push_back("  Portfolio: " + show(portfolio, "total_eur") +
                    " EUR | PnL: " + signed2(portfolio, "pnl_pct", 0) + "%");
    lines.push_back("  EUR libre: " + show(portfolio, "eur_disponible") +
                    " | XLM: " + show(portfolio, "xlm_quantite"));
    lines.push_back("  Sentiment: buy=" + percent1(sentiment, "buy_ratio", 0.5) +
                    " sell=" + percent1(sentiment, "sell_ratio", 0.5));
    if (position.contains("active") && position["active"].is_boolean() &&
        position["active"].get<bool>()) {
        double pnl = 0;
        const auto avg = number(position, "avg_price");
        const auto price = number(market, "prix");
        if (avg && price && *avg > 0) pnl = (*price - *avg) / *avg * 100.0;
        lines.push_back("  Position: avg=" + show(position, "avg_price") +
                        " | PnL position: " + core::signed_fixed(pnl, 2) +
                        "% | XLM: " + show(position, "total_xlm"));
    }
    if (!instructions.empty()) {
        lines.push_back("\n  --- MESSAGE DE L'OPERATEUR ---");
        for (const auto& i : instructions) lines.push_back("  \"" + i + "\"");
    }
    lines.push_back(kSeparator);
    lines.push_back("  Analyse et decide. Tu as tous les outils disponibles.");
    lines.push_back("  Si tu veux plus de details, utilise run_full_cycle ou les outils individuels.");
    lines.push_back(kSeparator);

    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\n";
        text += lines[i];
    }
    return text;
}

std::string format_snapshot(const Json& snapshot, const Hooks& hooks,
                            std::chrono::system_clock::time_point now) {
    std::vector<std::string> instructions;
    if (hooks.fetch_instructions) {
        try {
            instructions = hooks.fetch_instructions();
        } catch (const std::exception& e) {
            log()->debug("Instructions operateur illisibles: {}", e.what());
        }
    }
    return core::sanitize_text(format_snapshot_text(snapshot, now, instructions));
}

// ---------------------------------------------------------------- accounting

TurnUsage usage_of(const agent::host::ResultMessage& r) {
    TurnUsage u;
    if (!r.usage || !r.usage->is_object()) return u;
    auto get = [&](const char* key) -> long long {
        const auto it = r.usage->find(key);
        if (it == r.usage->end() || !it->is_number()) return 0;
        return it->get<long long>();
    };
    u.input = get("input_tokens");
    u.output = get("output_tokens");
    u.cache_write = get("cache_creation_input_tokens");
    u.cache_read = get("cache_read_input_tokens");
    return u;
}

Json update_cache_stats(const std::filesystem::path& agent_dir, const TurnUsage& u,
                        std::chrono::system_clock::time_point now) {
    const auto path = agent_dir / "cache_stats.json";
    Json stats = Json::object();
    if (auto text = core::read_text(path)) {
        auto parsed = core::parse_tolerant(*text);
        if (parsed && parsed->is_object()) stats = std::move(*parsed);
    }
    auto count = [&](const char* key) -> long long {
        const auto it = stats.find(key);
        return it != stats.end() && it->is_number() ? it->get<long long>() : 0;
    };
    auto real = [&](const char* key) -> double {
        const auto it = stats.find(key);
        return it != stats.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    stats["turns"] = count("turns") + 1;
    stats["cache_read_tokens"] = count("cache_read_tokens") + u.cache_read;
    stats["cache_write_tokens"] = count("cache_write_tokens") + u.cache_write;
    stats["uncached_input_tokens"] = count("uncached_input_tokens") + u.input;
    stats["output_tokens"] = count("output_tokens") + u.output;
    stats["usd_saved"] = core::py_round(
        real("usd_saved") + double(u.cache_read) * kCacheSavingPerMillion / 1'000'000.0, 4);
    const long long cr = stats["cache_read_tokens"].get<long long>();
    const long long denominator = cr + stats["uncached_input_tokens"].get<long long>() +
                                  stats["cache_write_tokens"].get<long long>();
    stats["avg_hit_rate"] =
        denominator > 0 ? core::py_round(double(cr) / double(denominator) * 100.0, 1) : 0.0;
    stats["last_update"] = core::iso_local_py(now);
    // Atomically and never through a link: the local API reads it meanwhile.
    core::atomic_write(path, core::dumps_py(stats, 2, /*ensure_ascii=*/false));
    return stats;
}

bool is_auth_like_failure(const std::string& text) {
    const std::string t = lower(text);
    for (const char* word : {"429", "rate", "quota", "unauthorized", "credit", "exhaust", "auth"})
        if (t.find(word) != std::string::npos) return true;
    return false;
}

// ------------------------------------------------------------------ running

namespace {

struct StartedServices {
    std::optional<ServiceStart> websockets;
    std::optional<ServiceStart> local_api;
    std::optional<ServiceStart> cloud_sync;
    std::optional<ServiceStart> signal_receiver;
};

struct StepText {
    int step;
    const char* success;  // "{}" takes the detail
    const char* off;      // when the service answers that it is off; null: no line
    const char* failure;  // "{}" takes the error
};

constexpr StepText kSteps[] = {
    {kWebSockets, "WebSockets demarres: {}", nullptr, "WebSocket erreur (fallback REST): {}"},
    {kLocalApi, "Dashboard live demarre: {}", nullptr,
     "Dashboard live erreur: {} (le dashboard statique dashboard.html reste disponible)"},
    {kCloudSync, "Cloud sync demarre (events agent -> cloud)",
     "Cloud sync desactive: cloud/device.json absent (appairer l'agent avec: orvane-pair "
     "<CODE>)",
     "Cloud sync erreur: {}"},
    {kCloudControl, "Cloud control demarre (subscriber Redis orvane:control)", nullptr,
     "Cloud control erreur: {}"},
    {kOcoMonitor, "OCO monitor demarre (polling REST 3s)", nullptr, "OCO monitor erreur: {}"},
    {kCoinbaseOcoMonitor, "Coinbase OCO bracket monitor demarre (polling REST 5s)", nullptr,
     "Coinbase OCO bracket monitor erreur: {}"},
    {kMlBaselineSync, "ML baseline sync loop demarre (intervalle 6h +/- 10min, jitter au boot)",
     nullptr, "ML baseline sync loop erreur: {}"},
    {kSignalReceiver, "Signal receiver demarre (mode reseau actif)",
     "Signal receiver desactive (mode BYOC ou network_config.enabled=false)",
     "Signal receiver erreur: {}"},
    {kTelegramChat, "Telegram listener demarre", nullptr, "Telegram listener erreur: {}"},
};

const char* kUnavailable = "module non disponible";

// The lesson distiller's own thread sleeps on this so that the process (and
// tests) can end it.
struct ThreadStop {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    // True when the full time passed.
    bool wait(core::Clock::Duration d) {
        std::unique_lock lock(mutex);
        return !cv.wait_for(lock, d, [&] { return stopped; });
    }
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        cv.notify_all();
    }
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(AgentConfig config, core::StopEvent& stop)
        : config_(std::move(config)), stop_(stop), clock_(clock_of(config_)) {}
    ~Session() {
        distiller_stop_->stop();
        if (distiller_ && distiller_->joinable()) distiller_->join();
    }

    core::Task<void> run();

  private:
    // C
    void install_error_filter();
    void log_diagnostics();
    void print_banner();
    core::Task<void> start_services();
    core::Task<void> start_jobs();
    // D-G
    core::Task<void> session_loop();
    core::Task<void> read_reply(agent::host::ClaudeSDKClient& client);
    core::Task<void> account_turn(const agent::host::ResultMessage& r);
    core::Task<std::string> cycle_message();
    core::Task<void> record_failure(std::string text);
    // H
    core::Task<void> shutdown();

    core::Task<void> periodic(std::string name, core::Clock::Duration first,
                              std::function<core::Clock::Duration()> then,
                              std::function<core::Task<void>()> work);
    core::Task<void> call_tool_job(std::string tool, Json args);
    core::Task<void> weekly_ml_retrain();
    // Background jobs keep the session alive until their frames are gone.
    core::TaskHandle spawn_job(core::Task<void> job, std::string name);
    static core::Task<void> hold(std::shared_ptr<Session> self, core::Task<void> job) {
        auto keep = std::move(self);
        co_await std::move(job);
    }

    agent::host::ClaudeAgentOptions host_options() const;

    AgentConfig config_;
    core::StopEvent& stop_;
    core::Clock& clock_;
    core::Executor executor_;
    StartedServices started_;
    std::vector<core::TaskHandle> jobs_;
    std::shared_ptr<ThreadStop> distiller_stop_ = std::make_shared<ThreadStop>();
    // Joined at shutdown, so that no distillation touches the store while
    // the process exits.
    std::shared_ptr<std::thread> distiller_;

    long long cycle_count_ = 0;
    long long restart_count_ = 0;
    double last_cost_ = 0.0;
};

void Session::install_error_filter() {
    try {
        core::set_task_error_filter([](const std::string& text) {
            const std::string t = lower(text);
            return t.find("10054") != std::string::npos ||
                   t.find("connection reset") != std::string::npos;
        });
    } catch (...) {
    }
}

void Session::log_diagnostics() {
    if (core::env("DEEPSEEK_API_KEY").value_or("") != "") {
        log()->info(
            "[LLM Router] DeepSeek: ENABLED (V4-Pro + V4-Flash routing actif, économie -85 à "
            "-95% vs all-Opus)");
    } else {
        log()->warn(
            "[LLM Router] DeepSeek: DISABLED (DEEPSEEK_API_KEY env manquante). Le router "
            "fallback sur Opus pour TOUTES les tâches.");
        log()->warn(
            "[LLM Router] Ajoute DEEPSEEK_API_KEY=sk-... dans {} (cle a creer sur "
            "https://platform.deepseek.com/api_keys)",
            (config_.agent_dir / ".env").string());
    }
}

void Session::print_banner() {
    const std::string rule = "+" + std::string(62, '=') + "+";
    std::ostringstream out;
    out << rule << "\n";
    for (const char* line :
         {"XLM/EUR TRADING AGENT v6 — CYCLE PERMANENT", "", "Claude Opus vivant en continu",
          "Recoit les donnees en temps reel", "Se souvient de tout — apprend en direct",
          "Acces complet: internet, shell, tous les outils", "Objectif: +20%/mois", "",
          "Ctrl+C pour arreter"})
        out << "|" << centered(line, 62) << "|\n";
    out << rule << "\n";
    std::cout << out.str() << std::flush;
}

core::Task<void> Session::start_services() {
    ServiceContext ctx{executor_, &stop_};
    for (const auto& text : kSteps) {
        std::optional<ServiceStart> result;
        std::string failure;
        if (text.step == kMlBaselineSync) {
            // The schedule is ours; the work belongs to the pairing module.
            if (!config_.jobs.ml_baseline_sync) {
                failure = kUnavailable;
            } else {
                auto& random = random_of(config_);
                auto work = config_.jobs.ml_baseline_sync;
                const auto first = std::chrono::duration_cast<core::Clock::Duration>(
                    std::chrono::duration<double>(random.uniform(0, 1800)));
                auto then = [&random]() {
                    return std::chrono::duration_cast<core::Clock::Duration>(
                        std::chrono::duration<double>(21600 + random.uniform(-600, 600)));
                };
                jobs_.push_back(
                    spawn_job(periodic("ml-baseline-sync", first, then, work), "ml-baseline-sync"));
                result = ServiceStart{};
            }
        } else {
            const auto it = config_.services.find(text.step);
            if (it == config_.services.end() || !it->second) {
                failure = kUnavailable;
            } else {
                std::exception_ptr error;
                try {
                    auto start = it->second(ctx);
                    result = co_await std::move(start);
                } catch (...) {
                    error = std::current_exception();
                }
                if (error) {
                    if (stop_.is_set()) std::rethrow_exception(error);
                    failure = error_text(error);
                }
            }
        }
        if (!result) {
            log()->warn(fmt::runtime(text.failure), failure);
            continue;
        }
        if (!result->started) {
            if (text.off) log()->info(text.off);
            continue;
        }
        log()->info(fmt::runtime(text.success), result->detail);
        switch (text.step) {
            case kWebSockets: started_.websockets = std::move(result); break;
            case kLocalApi: started_.local_api = std::move(result); break;
            case kCloudSync: started_.cloud_sync = std::move(result); break;
            case kSignalReceiver: started_.signal_receiver = std::move(result); break;
            default: break;
        }
    }
}

core::Task<void> Session::periodic(std::string name, core::Clock::Duration first,
                                   std::function<core::Clock::Duration()> then,
                                   std::function<core::Task<void>()> work) {
    auto pause = core::sleep_or_stop(clock_, first, stop_);
    if (!co_await std::move(pause)) co_return;
    while (true) {
        std::string failure;
        try {
            auto run = work();
            co_await std::move(run);
        } catch (const core::OperationCancelled&) {
            throw;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) log()->warn("Job {} erreur: {}", name, failure);
        auto next = core::sleep_or_stop(clock_, then(), stop_);
        if (!co_await std::move(next)) co_return;
    }
}

core::Task<void> Session::call_tool_job(std::string tool, Json args) {
    const auto* t = config_.tool_server ? config_.tool_server->find(tool) : nullptr;
    if (!t) co_return;
    auto call = (*t)(std::move(args));
    co_await std::move(call);
}

core::Task<void> Session::weekly_ml_retrain() {
    std::string failure;
    try {
        const auto* t = config_.tool_server ? config_.tool_server->find("ml_retrain") : nullptr;
        if (!t) co_return;
        auto call = (*t)(Json::object());
        const Json out = co_await std::move(call);
        log()->info("[ML retrain hebdo] {}", core::utf8_prefix(core::envelope_text(out), 300));
    } catch (const core::OperationCancelled&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) log()->warn("[ML retrain hebdo] erreur: {}", failure);
}

core::TaskHandle Session::spawn_job(core::Task<void> job, std::string name) {
    return core::spawn(executor_, hold(shared_from_this(), std::move(job)), std::move(name));
}

core::Task<void> Session::start_jobs() {
    using std::chrono::seconds;
    auto every = [](seconds s) {
        return [s]() -> core::Clock::Duration { return s; };
    };
    if (config_.jobs.lesson_distillation) {
        auto work = config_.jobs.lesson_distillation;
        auto stop = distiller_stop_;
        const auto period = config_.distillation_period;
        distiller_ = std::make_shared<std::thread>([work, stop, period] {
            pthread_setname_np(pthread_self(), "lesson-distiller");
            while (stop->wait(period)) {
                try {
                    work();
                } catch (const std::exception& e) {
                    log()->warn("[Distillation 24h] erreur: {}", e.what());
                }
            }
        });
        log()->info("Thread distillation 24h demarre");
    } else {
        log()->debug("Distillation 24h: {}", kUnavailable);
    }
    if (config_.jobs.weekly_postmortem_check) {
        jobs_.push_back(spawn_job(periodic("weekly-postmortem", seconds(3600),
                                           every(seconds(3600)),
                                           config_.jobs.weekly_postmortem_check),
                                  "weekly-postmortem"));
        log()->info("Thread postmortem hebdo demarre (DeepSeek V4-Pro)");
    } else {
        log()->debug("Postmortem hebdo: {}", kUnavailable);
    }
    auto has_tool = [&](const char* name) {
        return config_.tool_server && config_.tool_server->find(name) != nullptr;
    };
    if (has_tool("ml_retrain")) {
        auto work = [this]() { return weekly_ml_retrain(); };
        jobs_.push_back(spawn_job(
            periodic("ml-retrain", seconds(600), every(seconds(604800)), work), "ml-retrain"));
        log()->info("Thread ML retrain hebdo demarre (XGBoost M6)");
    } else {
        log()->debug("ML retrain hebdo: {}", kUnavailable);
    }
    if (has_tool("run_edge_pipeline")) {
        auto work = [this]() {
            Json args = Json::object();
            args["window_days"] = 30;
            return call_tool_job("run_edge_pipeline", std::move(args));
        };
        jobs_.push_back(spawn_job(
            periodic("edge-pipeline", seconds(900), every(seconds(2592000)), work),
            "edge-pipeline"));
        log()->info("Thread Edge pipeline mensuel demarre (DeepSeek V4-Pro M5)");
    } else {
        log()->debug("Edge pipeline mensuel: {}", kUnavailable);
    }
    if (config_.jobs.basket_reconcile) {
        jobs_.push_back(spawn_job(periodic("basket-reconcile", seconds(60), every(seconds(60)),
                                           config_.jobs.basket_reconcile),
                                  "basket-reconcile"));
        log()->info("Thread basket reconcile 60s demarre (V7-A1: evaluate_basket cable)");
    } else {
        log()->debug("Basket reconcile: {}", kUnavailable);
    }
    if (config_.jobs.bracket_retry) {
        jobs_.push_back(spawn_job(periodic("bracket-retry", seconds(5), every(seconds(60)),
                                           config_.jobs.bracket_retry),
                                  "bracket-retry"));
    }
    if (config_.jobs.stream_revival) {
        auto revive = config_.jobs.stream_revival;
        auto ex = executor_;
        jobs_.push_back(spawn_job(periodic("ws-revival", seconds(60), every(seconds(60)),
                                           [revive, ex]() -> core::Task<void> {
                                               revive(ex);
                                               co_return;
                                           }),
                                  "ws-revival"));
    }
    co_return;
}

agent::host::ClaudeAgentOptions Session::host_options() const {
    agent::host::ClaudeAgentOptions o = config_.host_options;
    o.cwd = config_.agent_dir;
    o.system_prompt = config_.system_prompt;
    o.model = "claude-opus-4-7";
    o.mcp_servers.clear();
    if (config_.tool_server) o.mcp_servers["trading"] = config_.tool_server;
    o.allowed_tools = {"Edit", "Bash", "Read", "Write", "WebFetch", "WebSearch"};
    o.permission_mode = "bypassPermissions";
    o.max_turns = 500;
    if (config_.builtin_tools) o.builtin_tools = config_.builtin_tools(o.cwd, o.allowed_tools);
    if (!o.clock) o.clock = config_.clock;
    return o;
}

core::Task<void> Session::read_reply(agent::host::ClaudeSDKClient& client) {
    while (true) {
        auto next = client.receive_message();
        auto message = co_await std::move(next);
        if (!message) co_return;
        if (auto* a = std::get_if<agent::host::AssistantMessage>(&*message)) {
            for (const auto& block : a->content) {
                const auto* t = std::get_if<agent::host::TextBlock>(&block);
                if (!t || t->text.empty()) continue;
                std::istringstream lines(trim(t->text));
                std::string line;
                while (std::getline(lines, line)) {
                    if (is_blank(line)) continue;
                    log()->info("Opus: {}", core::utf8_prefix(line, 300));
                }
            }
        } else if (auto* r = std::get_if<agent::host::ResultMessage>(&*message)) {
            auto account = account_turn(*r);
            co_await std::move(account);
        }
    }
}

core::Task<void> Session::account_turn(const agent::host::ResultMessage& r) {
    ++cycle_count_;
    const TurnUsage u = usage_of(r);
    const double cumulative = r.total_cost_usd.value_or(0.0);
    const double turn_cost = std::max(0.0, cumulative - last_cost_);
    last_cost_ = cumulative;
    const double hit = (u.cache_write + u.cache_read) > 0
                           ? double(u.cache_read) / double(u.cache_write + u.cache_read) * 100.0
                           : 0.0;
    log()->info("Tour #{} | in={} out={} cache_w={} cache_r={} hit={}% | ${}/tour (cumul ${}) | {}",
                cycle_count_, core::thousands(u.input), core::thousands(u.output),
                core::thousands(u.cache_write), core::thousands(u.cache_read),
                core::fixed(hit, 0), core::fixed(turn_cost, 4), core::fixed(cumulative, 4),
                r.stop_reason);

    // cache_stats.json is written for this loop only, on the worker pool.
    try {
        auto write = core::run_sync(
            [](std::filesystem::path dir, TurnUsage usage, std::chrono::system_clock::time_point t) {
                return update_cache_stats(dir, usage, t);
            },
            config_.agent_dir, u, clock_.now());
        const Json stats = co_await std::move(write);
        const long long turns = stats["turns"].get<long long>();
        if (turns % 20 == 0) {
            log()->info("[Cache] {} tours | hit moyen {}% | {} tok servis du cache | ~${} "
                        "economises (Opus 4.x)",
                        turns, core::fixed(stats["avg_hit_rate"].get<double>(), 0),
                        core::thousands(stats["cache_read_tokens"].get<long long>()),
                        core::fixed(stats["usd_saved"].get<double>(), 2));
        }
    } catch (const core::OperationCancelled&) {
        throw;
    } catch (const std::exception& e) {
        log()->debug("Cache stats erreur: {}", e.what());
    }

    std::string failure;
    try {
        if (!config_.hooks.enqueue_event) throw std::runtime_error("cloud sync non demarre");
        Json state = Json::object();
        if (config_.hooks.agent_state) {
            auto read = core::run_sync(config_.hooks.agent_state);
            state = co_await std::move(read);
        }
        cloud::CycleSummary event;
        event.cycle_num = cycle_count_;
        event.duration_ms = r.duration_ms.value_or(0);
        const std::string last = state.is_object() ? state.value("last_action", "") : "";
        event.decision = (last == "BUY" || last == "SELL" || last == "HOLD") ? last : "HOLD";
        if (state.is_object() && state.contains("last_ml_score") &&
            state["last_ml_score"].is_number())
            event.score = state["last_ml_score"].get<double>();
        event.cost_usd = cumulative;
        event.cache_hit_rate = hit / 100.0;
        event.summary = "in=" + std::to_string(u.input) + " out=" + std::to_string(u.output) +
                        " cache_r=" + std::to_string(u.cache_read);
        config_.hooks.enqueue_event(cloud::AnyEvent(std::move(event)));
        if (config_.hooks.increment_cycles) config_.hooks.increment_cycles();
    } catch (const core::OperationCancelled&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) log()->debug("Cloud enqueue cycle erreur: {}", failure);
}

core::Task<std::string> Session::cycle_message() {
    // F.1: three attempts; each member already falls back on its own.
    Json snapshot = Json::object();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::string failure;
        try {
            auto collect = core::run_sync(
                [](Hooks hooks) { return core::json_safe(collect_market_snapshot(hooks)); },
                config_.hooks);
            snapshot = co_await std::move(collect);
            break;
        } catch (const core::OperationCancelled&) {
            throw;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        log()->warn("Snapshot erreur (tentative {}/3): {}", attempt, failure);
        snapshot = Json::object();
        if (attempt < 3) {
            auto pause = clock_.sleep_for(config_.snapshot_retry_delay);
            co_await std::move(pause);
        }
    }

    const auto now = clock_.now();
    auto format = core::run_sync(
        [](Json s, Hooks hooks, std::chrono::system_clock::time_point t) {
            return format_snapshot(s, hooks, t);
        },
        snapshot, config_.hooks, now);
    const std::string text = co_await std::move(format);

    // F.3: instructions that arrived after the snapshot took the earlier
    // ones; not sanitised.
    std::string late;
    if (config_.hooks.fetch_instructions) {
        try {
            auto fetch = core::run_sync(config_.hooks.fetch_instructions);
            const auto instructions = co_await std::move(fetch);
            if (!instructions.empty()) {
                late = "\n\nMESSAGE DE L'OPERATEUR:\n";
                for (const auto& i : instructions) late += "  \"" + i + "\"\n";
            }
        } catch (const core::OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            late.clear();
        }
    }

    std::string reminder;
    if ((cycle_count_ + 1) % 10 == 0)
        reminder =
            "\n\nRappel: get_liquidations et get_distilled_lessons sont disponibles si tu veux "
            "approfondir l'analyse.";

    co_return "Cycle #" + std::to_string(cycle_count_ + 1) + " (" +
        core::format_local(now, "%H:%M:%S") + "):\n\n" + text + late + reminder +
        "\n\nAnalyse les changements et decide.";
}

core::Task<void> Session::record_failure(std::string text) {
    if (!is_auth_like_failure(text)) {
        log()->error("ERREUR session: {}", text);
        co_return;
    }
    log()->error(
        "ERREUR ABONNEMENT CLAUDE epuise ou non-authentifie : {}\n  -> Lance 'claude login' "
        "OU pose une cle API perso dans le dashboard (Reglages -> Integrations -> "
        "Anthropic) puis relance l'agent.",
        text);
    // The line above is the one operators know; without a key, it must not
    // send them to a login this build cannot use.
    if (config_.host_options.transport.api_key.empty())
        log()->error("  -> Cette version n'utilise pas le login 'claude': ajoute "
                     "ANTHROPIC_API_KEY=sk-ant-... dans {} puis relance l'agent.",
                     (config_.agent_dir / ".env").string());
    Json status = Json::object();
    status["status"] = "auth_error";
    status["error"] = core::utf8_prefix(text, 500);
    status["ts"] = core::iso_local_py(clock_.now());
    // Atomically, never through a link, and off the loop: the heartbeat reads
    // it meanwhile.
    auto write = core::run_sync(
        [](std::filesystem::path path, std::string bytes) {
            try {
                core::atomic_write(path, bytes);
            } catch (const std::exception& e) {
                log()->debug("llm_status.json: {}", e.what());
            }
        },
        config_.agent_dir / "llm_status.json", core::dumps_py(status, 2, /*ensure_ascii=*/false));
    co_await std::move(write);
}

core::Task<void> Session::session_loop() {
    const std::string first_message = initial_message(config_.agent_dir, clock_.now());
    while (true) {
        std::string message;
        if (restart_count_ == 0) {
            message = first_message;
        } else {
            log()->info("Redemarrage session #{} (cycle {})...", restart_count_, cycle_count_);
            message = restart_message(cycle_count_, config_.agent_dir);
        }

        auto client = std::make_unique<agent::host::ClaudeSDKClient>(host_options());
        std::exception_ptr failure;
        try {
            auto send = client->query(message);
            co_await std::move(send);
            while (true) {
                auto reply = read_reply(*client);
                co_await std::move(reply);
                log()->info("Prochain refresh dans {}s...", seconds_text(config_.cycle_interval));
                auto pause = clock_.sleep_for(config_.cycle_interval);
                co_await std::move(pause);
                auto build = cycle_message();
                std::string next = co_await std::move(build);
                auto send_next = client->query(std::move(next));
                co_await std::move(send_next);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        client->close();
        if (stop_.is_set()) std::rethrow_exception(failure);
        auto record = record_failure(error_text(failure));
        co_await std::move(record);

        ++restart_count_;
        log()->info("Redemarrage dans {}s...", seconds_text(config_.restart_delay));
        auto pause = clock_.sleep_for(config_.restart_delay);
        co_await std::move(pause);
    }
}

core::Task<void> Session::shutdown() {
    using std::chrono::seconds;
    log()->info("Cleanup en cours...");
    auto bounded = [this](std::function<core::Task<void>()> stop,
                          seconds limit) -> core::Task<bool> {
        try {
            auto run = stop();
            auto limited = core::with_timeout(std::move(run), limit, core::real_clock());
            auto done = co_await std::move(limited);
            co_return done.has_value();
        } catch (const std::exception& e) {
            log()->debug("Arret: {}", e.what());
            co_return false;
        }
    };
    if (started_.signal_receiver && started_.signal_receiver->stop) {
        auto s = bounded(started_.signal_receiver->stop, seconds(5));
        co_await std::move(s);
        log()->info("Signal receiver arrete");
    }
    if (started_.cloud_sync && started_.cloud_sync->stop) {
        auto s = bounded(started_.cloud_sync->stop, seconds(5));
        co_await std::move(s);
        log()->info("Cloud sync arrete");
    }
    if (started_.local_api && started_.local_api->task.valid() &&
        !started_.local_api->task.done()) {
        started_.local_api->task.cancel();
        auto join = started_.local_api->task.join();
        co_await std::move(join);
    }
    if (started_.websockets) {
        std::string failure;
        if (started_.websockets->stop) {
            try {
                auto run = started_.websockets->stop();
                auto limited = core::with_timeout(std::move(run), seconds(8), core::real_clock());
                auto done = co_await std::move(limited);
                if (!done) failure = "timeout 8s";
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        if (failure.empty())
            log()->info("WebSockets arretes ({} paires)", started_.websockets->pairs);
        else
            log()->warn("WS cleanup timeout/erreur: {}", failure);
    }
    for (auto& job : jobs_) job.cancel();
    distiller_stop_->stop();
    if (distiller_ && distiller_->joinable()) {
        // A distillation under way finishes first (well under a second).
        auto join = core::run_sync([thread = distiller_] { thread->join(); });
        co_await std::move(join);
    }
}

core::Task<void> Session::run() {
    executor_ = co_await boost::asio::this_coro::executor;
    install_error_filter();
    log_diagnostics();
    print_banner();

    // Services and the session both end early when the stop comes.
    std::vector<core::Task<void>> startup;
    startup.push_back(start_services());
    startup.push_back(stop_.wait());
    auto race = core::first_of(std::move(startup));
    try {
        co_await std::move(race);
    } catch (const std::exception& e) {
        log()->warn("Demarrage des services interrompu: {}", e.what());
    }
    if (!stop_.is_set()) {
        auto jobs = start_jobs();
        co_await std::move(jobs);
        log()->info("Demarrage Opus — session permanente avec MCP...");
        std::vector<core::Task<void>> running;
        running.push_back(session_loop());
        running.push_back(stop_.wait());
        auto until_stop = core::first_of(std::move(running));
        try {
            co_await std::move(until_stop);
        } catch (const std::exception& e) {
            log()->error("ERREUR session: {}", e.what());
        }
        if (stop_.is_set()) log()->info("Arret demande (Ctrl+C)");
    }
    auto cleanup = shutdown();
    co_await std::move(cleanup);
}

}  // namespace

core::Task<void> run_session(AgentConfig config, core::StopEvent& stop) {
    auto session = std::make_shared<Session>(std::move(config), stop);
    auto run = session->run();
    co_await std::move(run);
}

core::Task<void> main(core::StopEvent& stop) {
    // Start-up reads files and the keystore: off the loop thread.
    // Store calls made by mistake on this thread fail at once instead of
    // stalling every coroutine behind a busy database.
    store::db::set_event_loop_thread(std::this_thread::get_id());
    auto load = core::run_sync([] {
        // Settings, universe, the trading mode checked against the agent
        // directory's, the modules wired: before any service starts. The
        // daemon alone checks the store (orvane-tool must never move the
        // daemon's open file): a damaged file is set aside and blocks
        // orders, loudly, rather than reading as empty.
        start_up([] {
            store::db::check_store_at_start(core::settings().agent_dir / "trading.db",
                                            std::chrono::system_clock::now());
        });
        return load_agent(core::settings().agent_dir);
    });
    AgentConfig config = co_await std::move(load);
    auto run = run_session(std::move(config), stop);
    co_await std::move(run);
}

}  // namespace orvane::agent
