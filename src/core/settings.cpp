/*
 * Resolves and vets the agent directory, parses .env text into the process environment, reads
 * typed environment variables and builds the Settings snapshot. init_settings fixes the order:
 * resolve_agent_dir refuses the root, the home directory and its parents before creating anything,
 * load_dotenv fills only variables not already set, Settings::from_environment reads and
 * validates, and install_settings publishes the result. The snapshot is a shared_ptr behind a
 * mutex; settings() throws until one is installed, and replaced snapshots are kept so references
 * handed out earlier stay valid.
 */
#include "core/settings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "core/url.hpp"

namespace orvane::core {

namespace {

// Symbolic links resolved where the path exists, lexical beyond.
std::filesystem::path comparable(const std::filesystem::path& p) {
    std::error_code ec;
    // weakly_canonical resolves symbolic links along the existing prefix; if it fails, the plain
    // absolute path is used, normalised lexically either way.
    auto c = std::filesystem::weakly_canonical(std::filesystem::absolute(p), ec);
    return (ec ? std::filesystem::absolute(p) : c).lexically_normal();
}

// `dir` is `of` itself or one of its parents.
bool same_or_above(const std::filesystem::path& dir, const std::filesystem::path& of) {
    // Compared component by component rather than as strings, so /home/al is not taken as a parent
    // of /home/alice; empty components from a trailing slash are dropped.
    std::vector<std::string> a, b;
    for (const auto& c : dir)
        if (!c.empty()) a.push_back(c.string());
    for (const auto& c : of)
        if (!c.empty()) b.push_back(c.string());
    // Example: dir /home with of /home/alice gives [/, home] against [/, home, alice], so true;
    // equal lists mean the same directory.
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

void check_agent_dir_allowed(const std::filesystem::path& dir) {
    const auto d = comparable(dir);
    std::string what;
    // Only a path that is its own root, such as "/", matches here.
    if (d == d.root_path()) {
        what = "la racine du système";
    } else {
        std::vector<std::filesystem::path> homes;
        // Both $HOME and the passwd entry are checked, since the two may differ.
        if (auto h = env("HOME"); h && !h->empty()) homes.emplace_back(*h);
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
            homes.emplace_back(pw->pw_dir);
        for (const auto& h : homes) {
            const auto home = comparable(h);
            // Subdirectories of a home (such as ~/.orvane) have more components than the home and
            // pass.
            if (!same_or_above(d, home)) continue;
            what = d == home ? "le dossier personnel" : "un parent du dossier personnel";
            break;
        }
    }
    if (what.empty()) return;
    throw ConfigError("Dossier agent refusé: " + d.string() + " est " + what +
                      ". Les outils de fichiers du modèle y atteindraient ~/.ssh, les fichiers "
                      "de démarrage du shell et les identifiants d'autres programmes. Lancez "
                      "l'agent depuis un dossier dédié ou définissez ORVANE_AGENT_DIR (par "
                      "exemple ~/.orvane).");
}

std::filesystem::path resolve_agent_dir() {
    std::filesystem::path dir;
    // A set but empty ORVANE_AGENT_DIR falls back to the current directory.
    if (auto v = env("ORVANE_AGENT_DIR"); v && !v->empty())
        dir = *v;
    else
        dir = std::filesystem::current_path();
    // Before anything is created or read there (.env included).
    check_agent_dir_allowed(dir);
    std::filesystem::create_directories(dir);
    // The returned path is absolute and lexically normalised, without resolving links, unlike the
    // path checked above.
    return std::filesystem::absolute(dir).lexically_normal();
}

// ------------------------------------------------------------------ dotenv

namespace {

bool is_name_char(char c) {
    // Accepts '.' and '-' in names, beyond what a shell allows.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// `escaped_dollar`: a "\$" (kept by the double-quote reader) is a literal '$'.
std::string expand(std::string_view value, const std::map<std::string, std::string>& known,
                   bool escaped_dollar = false) {
    // Expands ${NAME} and ${NAME:-fallback}, looking first at keys parsed earlier in the same
    // file, then at the process environment; a bare $NAME and an unclosed "${" are copied
    // unchanged.
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // "\${HOME}" thus becomes the literal text ${HOME}, never an expansion.
        if (escaped_dollar && value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '$') {
            out.push_back('$');
            ++i;
            continue;
        }
        if (value[i] == '$' && i + 1 < value.size() && value[i + 1] == '{') {
            auto close = value.find('}', i + 2);
            if (close != std::string_view::npos) {
                std::string_view inner = value.substr(i + 2, close - i - 2);
                std::string_view name = inner, fallback;
                bool has_default = false;
                if (auto d = inner.find(":-"); d != std::string_view::npos) {
                    name = inner.substr(0, d);
                    fallback = inner.substr(d + 2);
                    has_default = true;
                }
                std::optional<std::string> v;
                if (auto it = known.find(std::string(name)); it != known.end())
                    v = it->second;
                else
                    v = env(name);
                // Traced: ${A:-x} gives x when A is unset or empty; ${A} gives nothing when A is
                // unset and the empty value when A is empty.
                if (v && !v->empty())
                    out += *v;
                else if (has_default)
                    out += fallback;
                else if (v)
                    out += *v;
                // Jumps to the closing brace; the loop's ++i then moves past it.
                i = close;
                continue;
            }
        }
        out.push_back(value[i]);
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> parse_dotenv(std::string_view text) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    const std::size_t n = text.size();
    auto skip_to_eol = [&] {
        while (pos < n && text[pos] != '\n')
            ++pos;
        // Consumes the line break too, so the next pass starts on the following line.
        if (pos < n) ++pos;
    };
    while (pos < n) {
        // Leading blanks.
        while (pos < n && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r'))
            ++pos;
        if (pos >= n) break;
        if (text[pos] == '\n') {
            ++pos;
            continue;
        }
        if (text[pos] == '#') {
            skip_to_eol();
            continue;
        }
        // A shell-style "export " prefix is dropped before the key.
        if (text.substr(pos, 7) == "export " || text.substr(pos, 7) == "export\t") {
            pos += 7;
            while (pos < n && (text[pos] == ' ' || text[pos] == '\t'))
                ++pos;
        }
        std::size_t key_start = pos;
        while (pos < n && is_name_char(text[pos]))
            ++pos;
        std::string key(text.substr(key_start, pos - key_start));
        while (pos < n && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        // Example: "FOO BAR=1" reads key FOO, then finds 'B' instead of '=', so the whole line is
        // skipped.
        if (key.empty() || pos >= n || text[pos] != '=') {
            skip_to_eol();  // malformed line
            continue;
        }
        ++pos;  // '='
        while (pos < n && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        std::string value;
        if (pos < n && (text[pos] == '\'' || text[pos] == '"')) {
            char quote = text[pos++];
            bool closed = false;
            while (pos < n) {
                char c = text[pos++];
                if (c == quote) {
                    closed = true;
                    break;
                }
                // Escapes are only read inside double quotes; "\$" is kept as two characters so
                // expand() treats it as a literal dollar, and unknown escapes keep their
                // backslash.
                if (quote == '"' && c == '\\' && pos < n) {
                    char e = text[pos++];
                    switch (e) {
                        case 'n':
                            value.push_back('\n');
                            break;
                        case 't':
                            value.push_back('\t');
                            break;
                        case 'r':
                            value.push_back('\r');
                            break;
                        case '"':
                            value.push_back('"');
                            break;
                        case '\\':
                            value.push_back('\\');
                            break;
                        case '$':
                            value += "\\$";
                            break;
                        default:
                            value.push_back('\\');
                            value.push_back(e);
                    }
                    continue;
                }
                // Inside single quotes only \' is an escape, and the value is never expanded.
                if (quote == '\'' && c == '\\' && pos < n && text[pos] == '\'') {
                    value.push_back('\'');
                    ++pos;
                    continue;
                }
                value.push_back(c);
            }
            if (!closed) {  // unterminated quote: the line is malformed
                // The scan may have run over several lines; restarting just after the key's own
                // line lets those following lines be parsed as entries of their own.
                pos = text.find('\n', key_start);
                pos = pos == std::string_view::npos ? n : pos + 1;
                continue;
            }
            // Only double-quoted values are expanded, and they see the keys already stored in out.
            if (quote == '"') value = expand(value, out, true);
            skip_to_eol();  // anything after the closing quote (a comment)
        } else {
            std::size_t start = pos;
            while (pos < n && text[pos] != '\n')
                ++pos;
            std::string_view raw = text.substr(start, pos - start);
            // A '#' preceded by a blank starts a comment.
            for (std::size_t i = 1; i < raw.size(); ++i) {
                // Starting at 1 and requiring a blank before '#' keeps "a#b" and "#x" intact,
                // while "abc # note" becomes "abc".
                if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
                    raw = raw.substr(0, i);
                    break;
                }
            }
            // Trimming also removes the '\r' that a CRLF file leaves before the line break.
            value = expand(trim(raw), out);
            if (pos < n) ++pos;
        }
        // A repeated key overwrites the earlier value; lines in between expanded the earlier one.
        out[key] = value;
    }
    return out;
}

int load_dotenv(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file sets nothing and returns 0.
    if (!in) return 0;
    std::stringstream ss;
    ss << in.rdbuf();
    int set = 0;
    for (const auto& [k, v] : parse_dotenv(ss.str())) {
        // Variables already in the environment win over the file; the count covers only variables
        // actually set.
        if (std::getenv(k.c_str()) != nullptr) continue;
        if (::setenv(k.c_str(), v.c_str(), 0) == 0) ++set;
    }
    return set;
}

std::optional<std::string> env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    // nullopt distinguishes an unset variable from an empty one.
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string env_or(std::string_view name, std::string_view fallback) {
    auto v = env(name);
    return v ? *v : std::string(fallback);
}

bool env_bool(std::string_view name, bool fallback) {
    auto v = env(name);
    if (!v) return fallback;
    std::string s(trim(*v));
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
    // Case-insensitive and trimmed: " Yes " is true, an empty value is false, an unrecognised word
    // such as "maybe" gives the fallback.
    if (s == "0" || s == "false" || s == "no" || s == "off" || s.empty()) return false;
    return fallback;
}

long long env_int(std::string_view name, long long fallback) {
    auto v = env(name);
    if (!v) return fallback;
    try {
        std::size_t used = 0;
        std::string s(trim(*v));
        long long r = std::stoll(s, &used);
        // The whole trimmed text must parse: "12abc" gives the fallback, as does an out-of-range
        // value, through the caught exception.
        return used == s.size() ? r : fallback;
    } catch (...) {
        return fallback;
    }
}

double env_double(std::string_view name, double fallback) {
    auto v = env(name);
    if (!v) return fallback;
    try {
        std::size_t used = 0;
        std::string s(trim(*v));
        double r = std::stod(s, &used);
        // Same rule as env_int: "1.5x" or an unparsable value gives the fallback.
        return used == s.size() ? r : fallback;
    } catch (...) {
        return fallback;
    }
}

// ---------------------------------------------------------------- snapshot

void check_base_url(std::string_view setting, std::string_view url) {
    auto u = parse_url(url);
    if (!u)
        throw ConfigError(std::string(setting) + ": adresse invalide '" + std::string(url) + "'");
    // A URL that is not secure is accepted only when its host is loopback.
    if (!u->secure() && !is_loopback_host(u->host))
        throw ConfigError(std::string(setting) +
                          ": http/ws sans chiffrement n'est accepte que pour une adresse locale "
                          "(loopback), pas pour '" +
                          u->host + "'");
}

Settings Settings::from_environment(const std::filesystem::path& agent_dir) {
    Settings s;
    s.agent_dir = agent_dir;
    {
        std::string flag = env_or("ORVANE_USE_REGIME_ATR", "0");
        std::transform(flag.begin(), flag.end(), flag.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // Stricter than env_bool: no trimming, and "on" counts as false.
        s.use_regime_atr = flag == "1" || flag == "true" || flag == "yes";
    }
    struct Entry {
        const char* name;
        std::string Settings::*field;
    };
    // Member pointers let every URL variable go through the same read-and-check loop.
    static const Entry entries[] = {
        {"BINANCE_API_URL", &Settings::binance_api_url},
        {"BINANCE_WS_URL", &Settings::binance_ws_url},
        {"BINANCE_FUTURES_URL", &Settings::binance_futures_url},
        {"COINBASE_EXCHANGE_URL", &Settings::coinbase_exchange_url},
        {"COINBASE_WS_URL", &Settings::coinbase_ws_url},
        {"COINBASE_API_URL", &Settings::coinbase_api_url},
        {"ANTHROPIC_BASE_URL", &Settings::anthropic_base_url},
        {"DEEPSEEK_BASE_URL", &Settings::deepseek_base_url},
        {"TELEGRAM_API_URL", &Settings::telegram_api_url},
        {"WEB_SEARCH_URL", &Settings::web_search_url},
        {"COINGECKO_URL", &Settings::coingecko_url},
        {"FEAR_GREED_URL", &Settings::fear_greed_url},
        {"CLOUD_URL", &Settings::cloud_url},
    };
    for (const auto& e : entries) {
        if (auto v = env(e.name); v && !trim(*v).empty()) s.*(e.field) = std::string(trim(*v));
        // The check runs even when the variable is unset or blank, so the default URL is validated
        // too.
        check_base_url(e.name, s.*(e.field));
    }
    s.web_fetch_allow_loopback = env_bool("ORVANE_WEB_FETCH_ALLOW_LOOPBACK", false);
    s.telegram_bot_token = std::string(trim(env("TELEGRAM_BOT_TOKEN").value_or("")));
    s.telegram_chat_id = std::string(trim(env("TELEGRAM_CHAT_ID").value_or("")));
    s.telegram_allowed_user_ids =
        std::string(trim(env("TELEGRAM_ALLOWED_USER_IDS").value_or("")));
    struct Price {
        const char* name;
        double LlmPrices::*field;
    };
    static const Price prices[] = {
        {"DEEPSEEK_V4_PRO_INPUT_USD_PER_MTOK", &LlmPrices::deepseek_v4_pro_input},
        {"DEEPSEEK_V4_PRO_OUTPUT_USD_PER_MTOK", &LlmPrices::deepseek_v4_pro_output},
        {"DEEPSEEK_V4_PRO_CACHE_HIT_USD_PER_MTOK", &LlmPrices::deepseek_v4_pro_cache_hit},
        {"DEEPSEEK_V4_FLASH_INPUT_USD_PER_MTOK", &LlmPrices::deepseek_v4_flash_input},
        {"DEEPSEEK_V4_FLASH_OUTPUT_USD_PER_MTOK", &LlmPrices::deepseek_v4_flash_output},
        {"DEEPSEEK_V4_FLASH_CACHE_HIT_USD_PER_MTOK", &LlmPrices::deepseek_v4_flash_cache_hit},
        {"OPUS_INPUT_USD_PER_MTOK", &LlmPrices::opus_input},
        {"OPUS_OUTPUT_USD_PER_MTOK", &LlmPrices::opus_output},
        {"OPUS_CACHE_READ_USD_PER_MTOK", &LlmPrices::opus_cache_read},
        {"OPUS_CACHE_WRITE_USD_PER_MTOK", &LlmPrices::opus_cache_write},
    };
    for (const auto& p : prices)
        s.llm_prices.*(p.field) = env_double(p.name, s.llm_prices.*(p.field));
    {
        const long long port = env_int("DASHBOARD_PORT", s.dashboard_port);
        // An unparsable port keeps the default, while a parsed one outside 0 to 65535, such as
        // 70000, throws.
        if (port < 0 || port > 65535)
            throw ConfigError("DASHBOARD_PORT: port invalide '" + std::to_string(port) + "'");
        s.dashboard_port = static_cast<int>(port);
        if (auto host = env("DASHBOARD_HOST"); host && !trim(*host).empty())
            s.dashboard_host = std::string(trim(*host));
        s.cors_origins = std::string(trim(env("ORVANE_AGENT_CORS_ORIGINS").value_or("")));
    }
    return s;
}

namespace {
std::mutex g_settings_mutex;
std::shared_ptr<const Settings> g_settings;
}  // namespace

const Settings& init_settings() {
    auto dir = resolve_agent_dir();
    // The .env file is loaded before the snapshot is built, so its values are read, but only where
    // the environment had none.
    load_dotenv(dir / ".env");
    install_settings(Settings::from_environment(dir));
    return settings();
}

void install_settings(Settings s) {
    std::lock_guard lock(g_settings_mutex);
    // Old snapshots stay alive: references handed out earlier remain valid.
    static std::vector<std::shared_ptr<const Settings>> retired;
    // retired only grows: every replaced snapshot lives until process exit.
    if (g_settings) retired.push_back(g_settings);
    g_settings = std::make_shared<const Settings>(std::move(s));
}

const Settings& settings() {
    std::lock_guard lock(g_settings_mutex);
    // Throws logic_error until a snapshot has been installed.
    if (!g_settings) throw std::logic_error("settings read before init_settings()");
    return *g_settings;
}

}  // namespace orvane::core
