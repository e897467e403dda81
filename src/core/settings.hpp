// Settings: the environment, with `.env` in the agent directory filling the
// gaps, read once into an immutable snapshot after start-up. Nothing reads
// settings from a static initialiser: those run before `.env` is loaded.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::core {

class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The agent directory: ORVANE_AGENT_DIR, else the current working directory;
// created when missing. Absolute. Throws ConfigError (check_agent_dir_allowed)
// for a directory the model's file tools must never be given.
std::filesystem::path resolve_agent_dir();

// The model reads, writes and lists files of the agent directory: the root,
// the home directory ($HOME and the account's own) or any parent of it would
// hand it ~/.ssh, shell start-up files and other programs' credentials.
// Throws ConfigError with a French message naming the fix.
void check_agent_dir_allowed(const std::filesystem::path& dir);

// Parses dotenv text the way common dotenv readers do: `KEY=value`,
// `export KEY=value`, full-line and trailing ` #` comments, single quotes
// (literal), double quotes (escapes \n \t \" \\, may span lines), and
// ${NAME} / ${NAME:-default} expansion outside single quotes (from earlier
// keys of the file, then the environment). Malformed lines are skipped.
std::map<std::string, std::string> parse_dotenv(std::string_view text);

// Loads `path` into the process environment; variables already set keep their
// value. A missing file changes nothing. Gives the number of variables set.
int load_dotenv(const std::filesystem::path& path);

// Environment readers (the live environment, not the snapshot).
std::optional<std::string> env(std::string_view name);
std::string env_or(std::string_view name, std::string_view fallback);
// "1", "true", "yes", "on" (any case) are true; "0", "false", "no", "off", ""
// are false; anything else gives `fallback`.
bool env_bool(std::string_view name, bool fallback);
long long env_int(std::string_view name, long long fallback);
double env_double(std::string_view name, double fallback);

// The read-once snapshot. Later subsystems add their fields here.
struct Settings {
    std::filesystem::path agent_dir;

    // ORVANE_USE_REGIME_ATR: the risk advice takes its stop distance from the
    // regime-adjusted ATR. On for "1", "true" or "yes" in any case.
    bool use_regime_atr = false;

    // Base addresses of outside services; tests point them at loopback.
    std::string binance_api_url = "https://api.binance.com";
    std::string binance_ws_url = "wss://stream.binance.com:9443";
    std::string binance_futures_url = "https://fapi.binance.com";
    std::string coinbase_exchange_url = "https://api.exchange.coinbase.com";
    std::string coinbase_ws_url = "wss://ws-feed.exchange.coinbase.com";
    std::string coinbase_api_url = "https://api.coinbase.com";
    std::string anthropic_base_url = "https://api.anthropic.com";
    std::string deepseek_base_url = "https://api.deepseek.com";
    std::string telegram_api_url = "https://api.telegram.org";
    std::string web_search_url = "https://html.duckduckgo.com";
    std::string coingecko_url = "https://api.coingecko.com";
    std::string fear_greed_url = "https://api.alternative.me";
    std::string cloud_url = "http://localhost:8000";

    // ORVANE_WEB_FETCH_ALLOW_LOOPBACK, for tests only: the model's web_fetch
    // may reach loopback addresses (the loopback fakes). Private, link-local
    // and other local addresses stay refused.
    bool web_fetch_allow_loopback = false;
    // Telegram alerts and the operator chat (both empty: not configured).
    // The token is a secret: it travels only in request paths, never in a
    // log line or an error text.
    std::string telegram_bot_token;
    std::string telegram_chat_id;
    // Comma-separated Telegram user ids allowed to place orders from a group
    // chat (TELEGRAM_CHAT_ID negative); empty: nobody.
    std::string telegram_allowed_user_ids;
    // LLM prices in US dollars per million tokens (the variables of the same
    // names, read once).
    struct LlmPrices {
        double deepseek_v4_pro_input = 0.435;         // DEEPSEEK_V4_PRO_INPUT_USD_PER_MTOK
        double deepseek_v4_pro_output = 0.870;        // DEEPSEEK_V4_PRO_OUTPUT_USD_PER_MTOK
        double deepseek_v4_pro_cache_hit = 0.003625;  // DEEPSEEK_V4_PRO_CACHE_HIT_USD_PER_MTOK
        double deepseek_v4_flash_input = 0.070;       // DEEPSEEK_V4_FLASH_INPUT_USD_PER_MTOK
        double deepseek_v4_flash_output = 0.200;      // DEEPSEEK_V4_FLASH_OUTPUT_USD_PER_MTOK
        double deepseek_v4_flash_cache_hit = 0.00056;  // DEEPSEEK_V4_FLASH_CACHE_HIT_USD_PER_MTOK
        double opus_input = 15.0;                     // OPUS_INPUT_USD_PER_MTOK
        double opus_output = 75.0;                    // OPUS_OUTPUT_USD_PER_MTOK
        double opus_cache_read = 1.5;                 // OPUS_CACHE_READ_USD_PER_MTOK
        double opus_cache_write = 18.75;              // OPUS_CACHE_WRITE_USD_PER_MTOK
    };
    LlmPrices llm_prices;
    // The local API: DASHBOARD_PORT (the agent always binds to loopback),
    // DASHBOARD_HOST (only the stand-alone server's address) and
    // ORVANE_AGENT_CORS_ORIGINS (comma-separated browser origins; empty: the
    // local development ones).
    int dashboard_port = 8765;
    std::string dashboard_host = "127.0.0.1";
    std::string cors_origins;

    // Reads every field from the environment. Throws ConfigError when a base
    // address is not http(s)/ws(s) or uses a plain scheme for a host that is
    // not loopback.
    static Settings from_environment(const std::filesystem::path& agent_dir);
};

// Loads `.env` from the agent directory, then takes the snapshot. Called once
// at start-up, before any thread starts; a later call replaces the snapshot
// (tests).
const Settings& init_settings();
// Installs a snapshot directly (tests).
void install_settings(Settings s);
// The snapshot. Throws std::logic_error before init_settings/install_settings.
const Settings& settings();

// Checks a service base address: http(s) or ws(s) with a host, and a plain
// (unencrypted) scheme only for loopback hosts. Throws ConfigError naming
// `setting`.
void check_base_url(std::string_view setting, std::string_view url);

}  // namespace orvane::core
