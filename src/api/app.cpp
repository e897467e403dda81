/*
 * Serves the agent's local dashboard and JSON API through one HTTP server, plus a WebSocket live
 * stream. Each HTTP request goes through handle, which checks the Host header, answers CORS
 * preflights and refuses cross-origin POSTs, then route dispatches by path. Blocking endpoint work
 * runs on the worker pool through pooled or serve_file and comes back as an Answer that becomes a
 * JSON response. Stream clients join a per-symbol Channel, and four producer loops started by
 * App::run poll the market states and the store, then broadcast tick, orderbook, score and state
 * messages to those channels. The channels map and client_count are touched only on the loop
 * thread; pool jobs get copies of what they need or a shared_ptr to Impl.
 */
#include "api/app.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <unistd.h>

#include "cache/cache.hpp"
#include "cloud/network_config.hpp"
#include "cloud/pending_signals.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "exchanges/base.hpp"
#include "llm/cost_tracker.hpp"
#include "market/binance_rest.hpp"
#include "market/binance_tools.hpp"
#include "market/state.hpp"
#include "net/http_server.hpp"
#include "positions/position_manager.hpp"
#include "store/db.hpp"
#include "universe/strategy.hpp"

// g++ 12 inlines Asio's coroutine frame allocator into these handlers and
// then warns that the frame's delete does not match its new; Asio pairs them
// itself (see core/runtime.hpp).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::api {

namespace fs = std::filesystem;
using core::Task;
using net::ServerRequest;
using net::ServerResponse;

namespace {

// Every log line of the API goes to this one named logger; start lowers its level to warn when
// options.quiet is set.
constexpr const char* kLoggerName = "xlm.api";
auto log() { return core::get_logger(kLoggerName); }

// Guards g_receiver_status, because set_receiver_status_hook may replace the hook while
// network_status reads it from a pool thread.
std::mutex g_receiver_mutex;
// Stays empty until a hook is set; network_status then falls back to a default ReceiverStatus and
// reports connected and halted as false.
std::function<std::optional<ReceiverStatus>()> g_receiver_status;

// An empty or all-blank input gives an empty string. Example: " GET \r\n" gives "GET".
std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(first, last - first + 1));
}

// Each byte is cast through unsigned char so that bytes above 127 never reach std::tolower as
// negative values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Used for symbols, HTTP methods and signal actions, so "xlm-eur" and "XLM-EUR" compare equal
// afterwards.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Also works when p is longer than s: substr clamps to s's length and the comparison then fails.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Every JSON answer is serialized with dump_safe and sent as application/json.
ServerResponse json_response(int status, const Json& body) {
    return ServerResponse::text(status, core::dump_safe(body), "application/json");
}

// error_body is the shape for endpoint failures; detail_body is the shape for refusals made by the
// request checks and the routing.
Json error_body(const std::string& text) { return Json{{"error", text}}; }
Json detail_body(const std::string& text) { return Json{{"detail", text}}; }

// A symbol or timeframe reaches Redis keys and exchange URLs: only letters,
// digits and "-", and short.
bool valid_name(std::string_view s, std::size_t max) {
    // Fails on empty input and on input longer than max. Example: "XLM-EUR" with max 20 passes;
    // "XLM/EUR" fails on the slash.
    if (s.empty() || s.size() > max) return false;
    return std::all_of(s.begin(), s.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// Like the ids the cloud hands out: no separators that could mean a path.
bool valid_signal_id(std::string_view s) {
    // Accepts 1 to 128 characters drawn from letters, digits and "-", "_", "." and ":"; a slash, a
    // backslash or a percent sign fails.
    if (s.empty() || s.size() > 128) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':';
    });
}

std::string default_symbol() { return market::binance_tools::default_symbol(); }

// The live state a symbol's stream feeds: the Coinbase form on Coinbase,
// any other on Binance.
std::shared_ptr<market::MarketState> live_state_of(const std::string& symbol) {
    if (symbol.find('-') != std::string::npos) return market::find_state(symbol, "coinbase");
    return market::find_state(symbol, "binance");
}

// Drops every '-' and uppercases the rest: "xlm-usd" becomes "XLMUSD", the plain form used for
// cache keys and Binance calls.
std::string plain_of(const std::string& symbol) {
    std::string out;
    for (char c : symbol)
        if (c != '-') out.push_back(c);
    return upper(out);
}

// The key is family plus ":" plus the lowercased plain symbol, e.g. ("portfolio", "XLM-EUR") gives
// "portfolio:xlmeur". A miss or any non-object value comes back as null, so callers only need to
// test is_null.
Json cached(const std::string& family, const std::string& symbol) {
    Json v = cache::cache_get(family + ":" + lower(plain_of(symbol)));
    return v.is_object() ? v : Json(nullptr);
}

// Gives null when state is not an object or lacks the key. An error_body left by a failed load
// therefore yields null for every field it does not have.
Json state_field(const Json& state, const char* key) {
    if (!state.is_object()) return nullptr;
    const auto it = state.find(key);
    return it == state.end() ? Json(nullptr) : *it;
}

// Maps the stored last_* fields to the names the page uses. /api/score and the stream's score
// message both call this, so they carry the same shape.
Json score_data(const Json& state) {
    Json d = Json::object();
    d["final_score"] = state_field(state, "last_ml_score");
    d["action"] = state_field(state, "last_action");
    d["rsi"] = state_field(state, "last_rsi");
    d["fear_greed"] = state_field(state, "last_fear_greed");
    d["ts"] = state_field(state, "last_cycle_timestamp");
    return d;
}

// Returns the memory's position object, or an empty object when it is absent or not an object, so
// the page always receives an object.
Json legacy_position(const Json& memory) {
    const auto it = memory.find("position");
    if (it != memory.end() && it->is_object()) return *it;
    return Json::object();
}

// Any exception from the cost tracker becomes null, so the state message is still sent when the
// cost summary fails.
Json llm_cost_or_null() {
    try {
        return llm::get_cost_tracker()->monthly_summary();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The top `levels` of a book side as [price, quantity] items.
Json top_levels(const Json& side, std::size_t levels) {
    // A side that is not an array gives an empty array. The size check before each push stops at
    // exactly `levels` items, and 0 gives an empty array.
    Json out = Json::array();
    if (!side.is_array()) return out;
    for (const auto& level : side) {
        if (out.size() >= levels) break;
        out.push_back(level);
    }
    return out;
}

std::string content_type_of(const fs::path& p) {
    // Looked up by lowercased extension, so ".JS" maps like ".js"; an unknown or missing extension
    // falls back to application/octet-stream.
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
    };
    const auto it = types.find(lower(p.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// The file of `base` that `encoded` (a URL path below the mount point) names,
// or nullopt. Names never leave `base`: no "..", ".", empty or hidden
// segments (after decoding, so encoded dots count), no backslash or NUL, and
// the resolved file (links followed) must still lie inside.
std::optional<fs::path> confined_file(const fs::path& base, const std::string& encoded) {
    // Decoding comes first so the segment checks below see "%2e%2e" as ".."; a failed decode or an
    // empty name is refused.
    auto decoded = net::percent_decode(encoded);
    if (!decoded || decoded->empty()) return std::nullopt;
    const std::string& rel = *decoded;
    // A '%' still present after decoding is refused, so only singly encoded names are accepted.
    if (rel.find('\\') != std::string::npos || rel.find('\0') != std::string::npos ||
        rel.find('%') != std::string::npos)
        return std::nullopt;
    // The loop runs once more after the last slash. A trailing slash therefore yields an empty
    // final segment and is refused, like "a//b" and dot-leading names such as ".env".
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        const std::string segment = rel.substr(start, end - start);
        if (segment.empty() || segment[0] == '.') return std::nullopt;
        start = end + 1;
    }
    std::error_code ec;
    // Both root and target are made canonical, so links are resolved before the prefix test; a
    // target that does not exist fails canonical and is refused.
    const fs::path root = fs::canonical(base, ec);
    if (ec) return std::nullopt;
    const fs::path target = fs::canonical(root / rel, ec);
    if (ec) return std::nullopt;
    // The appended '/' keeps a sibling directory such as "static2" from passing a prefix test
    // against "static"; the root itself never matches.
    const std::string r = root.string() + "/";
    if (!starts_with(target.string(), r)) return std::nullopt;
    // Directories and other non-regular files are refused even when they lie inside base.
    if (!fs::is_regular_file(target, ec)) return std::nullopt;
    return target;
}

// Reads the whole file in binary mode; nullopt only when the open fails.
std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What blocking endpoint work hands back to pooled: an HTTP status, 200 unless set, and a JSON
// body.
struct Answer {
    int status = 200;
    Json body;
};

// The Host names a browser uses for this machine: localhost, 127.x.y.z and
// [::1].
bool is_loopback_name(const std::string& name) {
    if (name == "localhost" || name == "[::1]") return true;
    int parts = 0;
    std::size_t start = 0;
    if (!starts_with(name, "127.")) return false;
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        const std::string p = name.substr(start, end - start);
        if (p.empty() || p.size() > 3 ||
            !std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); }) ||
            std::stoi(p) > 255)
            return false;
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

}  // namespace

// Replaces the hook under the mutex; an empty function makes network_status fall back to its
// defaults again.
void set_receiver_status_hook(std::function<std::optional<ReceiverStatus>()> hook) {
    std::lock_guard lock(g_receiver_mutex);
    g_receiver_status = std::move(hook);
}

// Resolves the running binary through /proc/self/exe and falls back to the current directory when
// that link cannot be read. Either way the result ends in api/static.
fs::path static_dir_beside_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) exe = fs::current_path(ec) / "orvane";
    return exe.parent_path() / "api" / "static";
}

std::vector<std::string> parse_cors_origins(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = trim(std::string_view(text).substr(start, end - start));
        if (!item.empty()) out.push_back(std::move(item));
        start = end + 1;
    }
    if (out.empty())
        out = {"http://localhost:3000", "http://127.0.0.1:3000", "http://localhost:5173",
               "http://127.0.0.1:5173"};
    return out;
}

// ------------------------------------------------------------------ impl

struct App::Impl : std::enable_shared_from_this<App::Impl> {
    core::Executor executor;
    // A copy of the start options; check_host, address and the producer loops read the host and
    // the intervals from it.
    AppOptions options;
    fs::path agent_dir;
    fs::path static_dir;
    // Set to agent_dir/web/build. When it holds index.html (has_build), the page, the favicons and
    // /_app/ files come from here instead of static_dir.
    fs::path build_dir;
    bool has_build = false;
    // The bearer token that the signal POSTs must present; start loads or creates it once.
    std::string token;
    // Exact origin strings, used for CORS headers and for letting cross-origin POSTs and stream
    // upgrades through.
    std::vector<std::string> cors;
    // The agent's trade mode name. Only "live" exposes the cached real portfolio to pages, and
    // only then can an accepted signal update positions.
    std::string agent_mode;
    // Null means the real clock; the_clock resolves it on each use.
    core::Clock* clock = nullptr;
    std::shared_ptr<net::HttpServer> server;

    // ---- live stream (loop thread only)
    struct Channel {
        // Sockets of the clients watching this symbol; each stream_client adds its own socket and
        // removes it when done.
        std::vector<std::shared_ptr<net::ServerWebSocket>> clients;
        // Time of the last tick broadcast; tick_producer sends only ticks strictly newer than
        // this.
        double last_tick_ts = 0;
        // The last orderbook message text sent. It is compared whole, so an unchanged book is not
        // sent again.
        std::string last_book;
        std::string last_state;  // the last "state" message sent
    };
    // One Channel per uppercased symbol with at least one client: created on the first join and
    // erased when the last client leaves.
    std::map<std::string, Channel> channels;
    std::string last_score;  // the last "score" message sent
    // The total number of stream clients across all channels, used only in the log lines.
    std::size_t client_count = 0;

    // ---- requests
    Task<ServerResponse> handle(ServerRequest req);
    Task<ServerResponse> route(const ServerRequest& req);
    std::optional<ServerResponse> check_host(const ServerRequest& req) const;
    bool origin_allowed(const ServerRequest& req, const std::string& origin) const;
    // Exact string match only: a trailing slash, another scheme or another port makes a different
    // origin.
    bool cors_allowed(const std::string& origin) const {
        return std::find(cors.begin(), cors.end(), origin) != cors.end();
    }
    ServerResponse preflight(const ServerRequest& req) const;
    std::optional<ServerResponse> check_bearer(const ServerRequest& req) const;
    Task<ServerResponse> pooled(std::function<Answer()> work);
    Task<ServerResponse> serve_file(fs::path base, std::string encoded);

    // ---- endpoints (blocking, on the pool)
    Answer state(const std::string& symbol) const;
    Answer klines(const std::string& tf, int limit, const std::string& symbol) const;
    Answer accept(const std::string& signal_id) const;
    Answer reject(const std::string& signal_id) const;
    Answer network_status() const;
    std::string trade_mode_for_signals() const;

    // ---- stream
    std::optional<ServerResponse> check_upgrade(const ServerRequest& req) const;
    Task<void> stream_client(ServerRequest req, std::shared_ptr<net::ServerWebSocket> ws);
    void broadcast(Channel& channel, const std::string& text);
    Task<void> tick_producer();
    Task<void> orderbook_producer();
    Task<void> score_producer();
    Task<void> state_producer();
    std::optional<std::string> book_message(const std::string& symbol) const;
    static std::string state_message(const std::string& symbol, bool live);
    static std::string score_message();

    core::Clock& the_clock() const { return clock ? *clock : core::real_clock(); }
};

// Accepts only Host values that name this machine or the configured bind host, and only with the
// server's own port. Everything else gets a 403.
std::optional<ServerResponse> App::Impl::check_host(const ServerRequest& req) const {
    const std::string host = lower(req.header("host"));
    std::string name;
    std::string port;
    // For "[::1]:8000", name becomes "[::1]" and port becomes "8000"; anything after ']' other
    // than ":port" is refused.
    if (starts_with(host, "[")) {
        const auto close = host.find(']');
        if (close == std::string::npos) return json_response(403, detail_body("Host refusé"));
        name = host.substr(0, close + 1);
        const std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return json_response(403, detail_body("Host refusé"));
            port = rest.substr(1);
        }
    } else {
        // With no colon, rfind gives npos, substr keeps the whole host and the port stays empty.
        const auto colon = host.rfind(':');
        name = host.substr(0, colon);
        if (colon != std::string::npos) port = host.substr(colon + 1);
    }
    const std::string bound = lower(options.host);
    // The bind host is compared both bare and in brackets, because an IPv6 bind address appears in
    // Host inside brackets.
    const bool name_ok = is_loopback_name(name) || (!bound.empty() && name == bound) ||
                         (!bound.empty() && name == "[" + bound + "]");
    // A Host without a port matches only when the server listens on 80, the port a browser leaves
    // out for http.
    const bool port_ok = port.empty() ? server->port() == 80 : port == std::to_string(server->port());
    if (name_ok && port_ok) return std::nullopt;
    return json_response(403, detail_body("Host refusé"));
}

bool App::Impl::origin_allowed(const ServerRequest& req, const std::string& origin) const {
    if (origin == "http://" + req.header("host")) return true;  // the page's own
    return cors_allowed(origin);
}

// Approves a preflight only when the origin is listed, the method is GET, POST or OPTIONS, and
// every requested header is authorization or content-type. The answer echoes the origin, allows
// credentials and lets the browser cache it for 600 seconds.
ServerResponse App::Impl::preflight(const ServerRequest& req) const {
    const std::string origin = req.header("origin");
    const std::string method = upper(trim(req.header("access-control-request-method")));
    bool ok = !origin.empty() && cors_allowed(origin) &&
              (method == "GET" || method == "POST" || method == "OPTIONS");
    std::string headers = lower(req.header("access-control-request-headers"));
    // ok is part of the loop condition, so the scan stops at the first disallowed header; an empty
    // header list leaves ok unchanged.
    for (std::size_t start = 0; ok && start <= headers.size();) {
        std::size_t end = headers.find(',', start);
        if (end == std::string::npos) end = headers.size();
        const std::string h = trim(std::string_view(headers).substr(start, end - start));
        if (!h.empty() && h != "authorization" && h != "content-type") ok = false;
        start = end + 1;
    }
    // Vary: Origin is sent on refusals too, so caches keep the answers for different origins
    // apart.
    if (!ok) return ServerResponse::text(400, "Disallowed CORS request").with_header("Vary", "Origin");
    return ServerResponse::text(200, "OK")
        .with_header("Access-Control-Allow-Origin", origin)
        .with_header("Access-Control-Allow-Credentials", "true")
        .with_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        .with_header("Access-Control-Allow-Headers", "Authorization, Content-Type")
        .with_header("Access-Control-Max-Age", "600")
        .with_header("Vary", "Origin");
}

// The scheme word is compared case-insensitively. A missing or different scheme is a 401; a wrong
// token is a 403.
std::optional<ServerResponse> App::Impl::check_bearer(const ServerRequest& req) const {
    const std::string header = req.header("authorization");
    if (lower(header.substr(0, 7)) != "bearer ")
        return json_response(401, detail_body("Bearer token requis"));
    // The first seven characters are known to be "bearer ", so the first space sits at index 6.
    // Everything after it is trimmed, which also drops extra spaces.
    const std::string given = trim(std::string_view(header).substr(header.find(' ') + 1));
    if (!core::constant_time_equal(given, token))
        return json_response(403, detail_body("Bearer token invalide"));
    return std::nullopt;
}

// Runs work on the worker pool through run_sync and awaits it without blocking the loop. Any
// std::exception from work becomes a 500 carrying its message.
Task<ServerResponse> App::Impl::pooled(std::function<Answer()> work) {
    auto job = core::run_sync([work = std::move(work)]() -> Answer {
        try {
            return work();
        } catch (const std::exception& e) {
            return Answer{500, error_body(e.what())};
        }
    });
    Answer a = co_await std::move(job);
    co_return json_response(a.status, a.body);
}

// Confinement, reading and content type all run inside the pool job. Every failure (bad name,
// outside base, unreadable) gives the same 404.
Task<ServerResponse> App::Impl::serve_file(fs::path base, std::string encoded) {
    auto job = core::run_sync([base = std::move(base), encoded = std::move(encoded)]()
                                  -> std::optional<std::pair<std::string, std::string>> {
        const auto file = confined_file(base, encoded);
        if (!file) return std::nullopt;
        auto bytes = read_file(*file);
        if (!bytes) return std::nullopt;
        return std::make_pair(content_type_of(*file), std::move(*bytes));
    });
    auto found = co_await std::move(job);
    if (!found) co_return json_response(404, detail_body("Not Found"));
    // nosniff tells browsers to keep to the declared content type rather than guess one from the
    // bytes.
    co_return ServerResponse::text(200, std::move(found->second), found->first)
        .with_header("X-Content-Type-Options", "nosniff");
}

// The Host check comes first, so a foreign Host gets nothing, not even a preflight answer. Only an
// OPTIONS carrying Access-Control-Request-Method counts as a preflight; a plain OPTIONS goes to
// route.
Task<ServerResponse> App::Impl::handle(ServerRequest req) {
    if (auto refused = check_host(req)) co_return *refused;
    const std::string origin = req.header("origin");
    ServerResponse r;
    if (req.method == "OPTIONS" && !req.header("access-control-request-method").empty()) {
        co_return preflight(req);
    } else if (req.method == "POST" && !origin.empty() && !origin_allowed(req, origin)) {
        r = json_response(403, detail_body("Origine refusée"));
    } else {
        auto routed = route(req);
        r = co_await std::move(routed);
    }
    // Listed origins get the CORS headers on every answer that reaches this point, error answers
    // included.
    if (!origin.empty() && cors_allowed(origin)) {
        r.with_header("Access-Control-Allow-Origin", origin);
        r.with_header("Access-Control-Allow-Credentials", "true");
        r.with_header("Vary", "Origin");
    }
    co_return r;
}

// The query is parsed once. An invalid symbol parameter is refused for every path before dispatch,
// and an absent one means the default symbol.
Task<ServerResponse> App::Impl::route(const ServerRequest& req) {
    const std::string& path = req.path;
    const bool get = req.method == "GET";
    const auto not_allowed = [] { return json_response(405, detail_body("Method Not Allowed")); };
    const auto params = net::parse_query(req.query);
    const auto param = [&](const char* name) -> std::optional<std::string> {
        const auto it = params.find(name);
        if (it == params.end()) return std::nullopt;
        return it->second;
    };
    const auto invalid = [](const std::string& what) {
        return json_response(422, detail_body(what));
    };
    // `limit`-style integers: out of bounds or not a number is refused.
    const auto int_param = [&](const char* name, int def, int lo, int hi) -> std::optional<int> {
        const auto v = param(name);
        if (!v) return def;
        const std::string t = trim(*v);
        // Accepts an optional sign and at most nine characters, so stoi cannot overflow an int.
        // Example: " 50 " gives 50, while "5e2" or "600" with hi 500 is refused.
        if (t.empty() || t.size() > 9) return std::nullopt;
        std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
        if (i == t.size() || !std::all_of(t.begin() + static_cast<long>(i), t.end(),
                                          [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        const int n = std::stoi(t);
        if (n < lo || n > hi) return std::nullopt;
        return n;
    };
    std::optional<std::string> symbol_param = param("symbol");
    if (symbol_param && !valid_name(*symbol_param, 20))
        co_return invalid("symbol invalide (lettres, chiffres et '-', 20 caractères au plus)");
    // Uppercasing here makes "xlm-eur" and "XLM-EUR" select the same live state and the same cache
    // keys.
    const std::string symbol = symbol_param ? upper(*symbol_param) : default_symbol();

    // ---- the page
    if (path == "/") {
        if (!get) co_return not_allowed();
        // has_build is fixed at start; the built page wins whenever it was present then.
        fs::path page = has_build ? build_dir / "index.html" : static_dir / "index.html";
        auto job = core::run_sync([page]() { return read_file(page); });
        auto bytes = co_await std::move(job);
        if (!bytes)
            co_return json_response(404, Json{{"error", "Dashboard HTML not found"},
                                              {"static_dir", static_dir.string()}});
        co_return ServerResponse::text(200, std::move(*bytes), "text/html; charset=utf-8")
            .with_header("Cache-Control", "no-cache")
            .with_header("X-Content-Type-Options", "nosniff");
    }
    // Tries the build's favicon files in this order and serves the first that exists for either
    // requested path. Without a build the answer is a 404.
    if (path == "/favicon.svg" || path == "/favicon.ico") {
        if (!get) co_return not_allowed();
        if (has_build) {
            for (const char* name : {"favicon.svg", "favicon.ico", "favicon.png"}) {
                if (!fs::exists(build_dir / name)) continue;
                auto served = serve_file(build_dir, name);
                co_return co_await std::move(served);
            }
        }
        co_return json_response(404, error_body("no favicon"));
    }
    if (starts_with(path, "/static/")) {
        if (!get) co_return not_allowed();
        // Strips "/static/" (8 characters) and leaves it to confined_file to reject anything
        // outside static_dir.
        auto served = serve_file(static_dir, path.substr(8));
        co_return co_await std::move(served);
    }
    if (has_build && starts_with(path, "/_app/")) {
        if (!get) co_return not_allowed();
        // Strips "/_app/" (6 characters). Without a build, this prefix falls through to the 404
        // for paths outside /api/.
        auto served = serve_file(build_dir / "_app", path.substr(6));
        co_return co_await std::move(served);
    }
    if (path == "/openapi.json") {
        // Answered for any method; the document carries only the title and the version.
        co_return json_response(200, Json{{"openapi", "3.1.0"},
                                          {"info", {{"title", kTitle}, {"version", kVersion}}}});
    }

    // ---- POST: the two signal actions
    if (starts_with(path, "/api/signals/") && path != "/api/signals/pending") {
        const std::string rest = path.substr(13);
        const auto slash = rest.find('/');
        const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (action != "accept" && action != "reject")
            co_return json_response(404, detail_body("Not Found"));
        // Method and bearer are checked only after the action is known, so an unknown action stays
        // a 404 for every caller.
        if (req.method != "POST") co_return not_allowed();
        if (auto refused = check_bearer(req)) co_return *refused;
        // The id is percent-decoded, then restricted by valid_signal_id. An id that fails gets the
        // same 404 text as a missing signal.
        const auto id = net::percent_decode(rest.substr(0, slash));
        if (!id || !valid_signal_id(*id)) co_return json_response(404, error_body(
                                              action == "accept" ? "signal introuvable ou expiré"
                                                                 : "signal introuvable ou déjà résolu"));
        auto self = shared_from_this();
        // self comes from shared_from_this and keeps Impl alive while the pool job runs.
        auto answer = pooled([self, id = *id, accept = action == "accept"] {
            return accept ? self->accept(id) : self->reject(id);
        });
        co_return co_await std::move(answer);
    }

    // Paths outside /api/ are a 404 for any method. After that, any non-GET under /api/ is a 405,
    // even for an unknown path.
    if (!starts_with(path, "/api/")) co_return json_response(404, detail_body("Not Found"));
    if (!get) co_return not_allowed();
    auto self = shared_from_this();

    if (starts_with(path, "/api/klines/")) {
        // The timeframe is the decoded segment after "/api/klines/", limited to 8 allowed
        // characters; limit defaults to 120 within 1..500.
        const auto tf = net::percent_decode(path.substr(12));
        if (!tf || !valid_name(*tf, 8)) co_return invalid("tf invalide");
        const auto limit = int_param("limit", 120, 1, 500);
        if (!limit) co_return invalid("limit doit être un entier entre 1 et 500");
        auto answer = pooled([self, tf = *tf, limit = *limit, symbol] {
            return self->klines(tf, limit, symbol);
        });
        co_return co_await std::move(answer);
    }

    // Each remaining endpoint sets work and shares the single pooled call at the end; an unknown
    // path answers 404 without using the pool.
    std::function<Answer()> work;
    if (path == "/api/symbols") {
        // A failure to read the active list is swallowed; like an empty list, it gives ["XLMEUR"],
        // so the page always has a symbol.
        work = [] {
            Json active = Json::array();
            try {
                for (const auto& s : universe::strategy::ACTIVE_SYMBOLS()) active.push_back(s);
            } catch (const std::exception&) {
            }
            if (active.empty()) active.push_back("XLMEUR");
            return Answer{200, Json{{"active", active}, {"primary", default_symbol()}}};
        };
    } else if (path == "/api/state") {
        work = [self, symbol] { return self->state(symbol); };
    } else if (path == "/api/portfolio") {
        work = [self, symbol] {
            // A paper agent's page shows its paper account: the cached record
            // and the Binance toolkit are the real account's.
            if (self->agent_mode != "live") {
                const std::string exchange = symbol.find('-') != std::string::npos ? "coinbase" : "binance";
                return Answer{200, exchanges::get_adapter(exchange, self->agent_mode)->get_portfolio(symbol)};
            }
            // In live mode the cached portfolio record is used first; the toolkit is called only
            // on a cache miss.
            Json v = cached("portfolio", symbol);
            if (v.is_null()) v = market::binance_tools::default_toolkit()->get_portfolio(plain_of(symbol));
            return Answer{200, v};
        };
    } else if (path == "/api/market") {
        work = [symbol] {
            // Only a cache miss reaches the Binance toolkit, which is always called with the plain
            // symbol, Coinbase-form symbols included.
            Json v = cached("market:data", symbol);
            if (v.is_null())
                v = market::binance_tools::default_toolkit()->get_market_data(plain_of(symbol));
            return Answer{200, v};
        };
    } else if (path == "/api/position") {
        work = [] { return Answer{200, positions::position_manager::get_position()}; };
    } else if (path == "/api/score") {
        work = [] { return Answer{200, score_data(store::db::load_state())}; };
    } else if (path == "/api/trades") {
        // limit defaults to 20 and must lie in 1..200.
        const auto limit = int_param("limit", 20, 1, 200);
        if (!limit) co_return invalid("limit doit être un entier entre 1 et 200");
        work = [limit = *limit] {
            const Json memory = store::db::load_memory();
            Json out = Json::array();
            const auto it = memory.find("trades");
            if (it != memory.end() && it->is_array()) {
                // Walks the trades newest first and keeps only BUY and SELL entries until limit
                // are found; non-objects and other actions are skipped without counting.
                for (auto t = it->rbegin(); t != it->rend() && out.size() < std::size_t(limit); ++t) {
                    const std::string action = t->is_object() ? t->value("action", "") : "";
                    if (action == "BUY" || action == "SELL") out.push_back(*t);
                }
            }
            return Answer{200, out};
        };
    } else if (path == "/api/projections") {
        work = [] {
            Json p = store::db::load_projections_cache();
            // A null cache becomes an empty object, so the page always receives an object.
            return Answer{200, p.is_null() ? Json::object() : p};
        };
    } else if (path == "/api/orderbook") {
        work = [symbol] {
            const auto st = live_state_of(symbol);
            // A symbol without a live state is still a 200, with an error field in place of the
            // book.
            if (!st) return Answer{200, error_body("MarketState not available")};
            const Json book = st->get_orderbook();
            return Answer{200, Json{{"bids", book.value("bids", Json::array())},
                                    {"asks", book.value("asks", Json::array())},
                                    {"ts", book.value("ts", Json(nullptr))}}};
        };
    } else if (path == "/api/ws-stats") {
        work = [] {
            Json per = Json::object();
            // ws_count counts market states, not stream clients; it is read before per is moved
            // into the answer.
            for (const auto& [key, st] : market::list_states()) per[key] = st->snapshot();
            Json stats = cache::get_stats();
            const std::size_t count = per.size();
            return Answer{200, Json{{"ws_per_symbol", std::move(per)},
                                    {"ws_count", count},
                                    {"cache", stats.is_object() ? stats : Json::object()}}};
        };
    } else if (path == "/api/cache-stats") {
        work = [self] {
            try {
                // Reads agent_dir/cache_stats.json. A missing, unparsable or non-object file gives
                // the zeroed record with a note, still with status 200.
                const auto text = core::read_text(self->agent_dir / "cache_stats.json");
                if (text) {
                    auto parsed = core::parse_tolerant(*text);
                    if (parsed && parsed->is_object()) return Answer{200, *parsed};
                }
            } catch (const std::exception&) {
            }
            return Answer{200, Json{{"turns", 0},
                                    {"avg_hit_rate", 0.0},
                                    {"usd_saved", 0.0},
                                    {"note", "pas encore de données"}}};
        };
    } else if (path == "/api/llm-cost") {
        work = [] {
            try {
                // A cost tracker failure still answers 200, with month null and the message under
                // error.
                return Answer{200, llm::get_cost_tracker()->monthly_summary()};
            } catch (const std::exception& e) {
                return Answer{200, Json{{"month", nullptr}, {"entries_count", 0}, {"error", e.what()}}};
            }
        };
    } else if (path == "/api/signals/pending") {
        bool include = false;
        // true/1/yes/on and false/0/no/off are accepted in any case, and absence means false;
        // anything else is a 422.
        if (const auto v = param("include_resolved")) {
            const std::string t = lower(trim(*v));
            if (t == "true" || t == "1" || t == "yes" || t == "on") include = true;
            else if (t != "false" && t != "0" && t != "no" && t != "off")
                co_return invalid("include_resolved doit être un booléen");
        }
        work = [include] {
            try {
                return Answer{200, Json{{"pending", cloud::pending_signals::list_pending(include)}}};
            } catch (const std::exception& e) {
                return Answer{200, Json{{"pending", Json::array()}, {"error", e.what()}}};
            }
        };
    } else if (path == "/api/network/status") {
        work = [self] { return self->network_status(); };
    } else {
        co_return json_response(404, detail_body("Not Found"));
    }
    auto answer = pooled(std::move(work));
    co_return co_await std::move(answer);
}

// ------------------------------------------------------------- endpoints

Answer App::Impl::state(const std::string& symbol) const {
    // Gathers the whole page state in one answer: the stream snapshot for this symbol, the
    // connection state of every stream, the cached records, and the stored memory and state.
    Json out = Json::object();
    out["ts"] = core::epoch_seconds(the_clock().now());
    out["symbol"] = symbol;
    const auto st = live_state_of(symbol);
    out["ws"] = st ? st->snapshot() : Json(nullptr);
    Json all = Json::object();
    for (const auto& [key, s] : market::list_states()) all[key] = std::string(market::to_text(s->ws_state()));
    out["ws_all"] = std::move(all);
    // portfolio stays null unless agent_mode is live, matching what state_message sends to the
    // stream.
    out["portfolio"] = agent_mode == "live" ? cached("portfolio", symbol) : Json(nullptr);
    out["market"] = cached("market:data", symbol);
    out["sentiment"] = cached("market:sentiment", symbol);
    Json memory;
    Json state;
    // Store failures do not fail the answer. A load that throws leaves an error object, from which
    // legacy_position gives {} and state_field gives nulls.
    try {
        memory = store::db::load_memory();
    } catch (const std::exception& e) {
        memory = error_body(e.what());
    }
    try {
        state = store::db::load_state();
    } catch (const std::exception& e) {
        state = error_body(e.what());
    }
    out["position"] = legacy_position(memory);
    out["score"] = Json{{"last_score", state_field(state, "last_ml_score")},
                        {"last_action", state_field(state, "last_action")},
                        {"last_rsi", state_field(state, "last_rsi")},
                        {"last_fear_greed", state_field(state, "last_fear_greed")}};
    out["cycles"] = Json{{"total", state_field(state, "total_cycles_all_sessions")},
                         {"session", state_field(state, "session_cycles")},
                         {"last_ts", state_field(state, "last_cycle_timestamp")}};
    return Answer{200, out};
}

Answer App::Impl::klines(const std::string& tf, int limit, const std::string& symbol) const {
    // Sources in order: the Binance live stream for a known timeframe, then for Coinbase-form
    // symbols the Coinbase adapter followed by Binance REST, otherwise Binance REST alone. The
    // source field names whichever one served.
    const bool coinbase_form = symbol.find('-') != std::string::npos;
    const std::string plain = plain_of(symbol);
    // Accepts an object holding a candles array, or a bare array; anything else becomes an empty
    // array, which the callers treat as not available.
    const auto candles_of = [](const Json& record) {
        if (record.is_object()) {
            const auto it = record.find("candles");
            if (it != record.end() && it->is_array()) return *it;
        }
        if (record.is_array()) return record;
        return Json::array();
    };
    const auto answer = [&](const char* source, const std::string& sym, Json list) {
        return Answer{200, Json{{"source", source}, {"symbol", sym}, {"tf", tf}, {"klines", std::move(list)}}};
    };
    try {
        // Only a non-empty stream answer is used; an empty or missing one falls through to REST.
        if (market::is_timeframe(tf)) {
            if (const auto st = market::find_state(plain, "binance")) {
                Json k = st->get_klines(tf, static_cast<std::size_t>(limit));
                if (k.is_array() && !k.empty()) return answer("ws", plain, std::move(k));
            }
        }
        auto toolkit = market::binance_tools::default_toolkit();
        if (coinbase_form) {
            std::shared_ptr<exchanges::ExchangeAdapter> adapter;
            try {
                // Failing to get the Coinbase adapter means the pair is not active on this agent,
                // so it is answered as a 404, not as an upstream error.
                adapter = exchanges::get_adapter("coinbase", exchanges::TradeMode::Live);
            } catch (const std::exception&) {
            }
            if (!adapter)
                return Answer{404, Json{{"error", "Paire Coinbase '" + symbol + "' non active sur cet agent."},
                                        {"hint", "Configure-la via ORVANE_ACTIVE_PAIRS dans .env puis redémarre l'agent."},
                                        {"symbol", symbol},
                                        {"tf", tf}}};
            // A Coinbase failure is only logged; Binance is then tried with the plain symbol, e.g.
            // XLM-USD becomes XLMUSD.
            try {
                Json c = candles_of(adapter->get_candles(tf, limit, symbol));
                if (!c.empty()) return answer("coinbase-rest", symbol, std::move(c));
            } catch (const std::exception& e) {
                log()->warn("Bougies Coinbase {} {} indisponibles: {}", symbol, tf, e.what());
            }
            Json c = Json::array();
            try {
                c = candles_of(toolkit->get_candles(tf, limit, plain));
            } catch (const std::exception& e) {
                log()->warn("Bougies Binance {} {} indisponibles: {}", plain, tf, e.what());
            }
            if (c.empty())
                return Answer{404, Json{{"error", "Paire '" + symbol + "' non disponible (ni Coinbase ni Binance pour ce TF)."},
                                        {"hint", "Vérifier l'écriture (ex: 'XLMEUR', 'XLM-USD') et le TF. Configurer via ORVANE_ACTIVE_PAIRS si voulu actif WS."},
                                        {"symbol", symbol},
                                        {"tf", tf}}};
            return answer("binance-rest", plain, std::move(c));
        }
        Json c = Json::array();
        try {
            c = candles_of(toolkit->get_candles(tf, limit, plain));
        } catch (const market::BinanceError& e) {
            // Binance's "Invalid symbol." is an answer about the pair, not a
            // failure of the exchange.
            if (e.code() != -1121) throw;
        }
        if (c.empty())
            return Answer{404, Json{{"error", "Paire Binance '" + plain + "' invalide ou inactive."},
                                    {"hint", "Vérifier l'écriture (ex: 'XLMEUR', pas 'XLM-EUR'). Configurer via ORVANE_ACTIVE_PAIRS si voulu actif WS."},
                                    {"symbol", symbol},
                                    {"tf", tf}}};
        return answer("binance-rest", plain, std::move(c));
    } catch (const std::exception& e) {
        log()->warn("Bougies {} {}: {}", symbol, tf, e.what());
        return Answer{502, Json{{"error", e.what()},
                                {"symbol", symbol},
                                {"tf", tf},
                                {"hint", "Erreur upstream exchange. Vérifier connexion réseau et clés API."}}};
    }
}

std::string App::Impl::trade_mode_for_signals() const {
    // Example: agent paper with network live gives paper; agent live with network paper gives
    // paper; an empty or unreadable config gives the agent's own mode.
    std::string network;
    try {
        const Json config = cloud::load_network_config();
        const auto it = config.find("trade_mode");
        if (it != config.end() && it->is_string()) network = lower(trim(it->get<std::string>()));
    } catch (const std::exception&) {
    }
    // A paper (or test-network) agent never sends a signal to the real account.
    if (network.empty() || (network == "live" && agent_mode != "live")) return agent_mode;
    return network;
}

// Executes one pending signal: read it, claim it, place the order through the exchange adapter,
// record the outcome with finish, and in live mode update the tracked position.
Answer App::Impl::accept(const std::string& signal_id) const {
    namespace ps = cloud::pending_signals;
    Json row;
    try {
        // A store failure before the claim leaves the signal untouched and answers 500.
        row = ps::get_pending(signal_id);
    } catch (const std::exception& e) {
        return Answer{500, error_body(std::string("cloud module indispo: ") + e.what())};
    }
    if (row.is_null()) return Answer{404, error_body("signal introuvable ou expiré")};
    const auto already = [&](const Json& r) {
        return Answer{409, error_body("signal déjà " + r.value("status", std::string("?")))};
    };
    // A row no longer pending is a 409 naming its status, or "?" when the row has no status.
    if (row.value("status", "") != "pending") return already(row);
    // The claim is the one step that decides who executes: the loser of a
    // race (another request, another process, the receiver) stops here.
    if (!ps::claim_pending(signal_id)) {
        // After a lost claim, the row is read again to report its current status, or a 404 if it
        // has vanished.
        const Json now = ps::get_pending(signal_id);
        if (now.is_null()) return Answer{404, error_body("signal introuvable ou expiré")};
        return already(now);
    }
    // Records the final status of the claimed signal. A failure to record is only logged, so the
    // HTTP answer reflects the order, not the bookkeeping.
    const auto finish = [&](const std::string& status, const Json& result) {
        try {
            if (!ps::finish_claimed(signal_id, status, result))
                log()->warn("Signal {}: statut {} non enregistré", signal_id, status);
        } catch (const std::exception& e) {
            log()->warn("Signal {}: statut {} non enregistré: {}", signal_id, status, e.what());
        }
    };
    Json result;
    std::string mode;
    std::string symbol;
    std::string exchange;
    std::string action;
    try {
        mode = trade_mode_for_signals();
        symbol = row.value("symbol", "");
        action = upper(row.value("action", ""));
        exchange = symbol.find('-') != std::string::npos ? "coinbase" : "binance";
        // As elsewhere, a '-' in the symbol picks Coinbase and any other form picks Binance.
        auto adapter = exchanges::get_adapter(exchange, mode);
        const Json& pct = row["allocation_pct"];
        // Only an absent allocation means all of it; 0 means nothing.
        const double allocation = pct.is_number() ? pct.get<double>() / 100.0 : 1.0;
        const auto number = [&](const char* key) -> std::optional<double> {
            const Json& v = row[key];
            if (v.is_number()) return v.get<double>();
            return std::nullopt;
        };
        // An absent or non-number target_price gives nullopt, which is passed to the adapter as it
        // is.
        const auto target = number("target_price");
        if (action == "BUY") {
            const Json portfolio = adapter->get_portfolio(symbol);
            double free = 0;
            // The first numeric field among quote_disponible and eur_disponible is the free
            // capital; when neither is numeric it stays 0.
            for (const char* key : {"quote_disponible", "eur_disponible"}) {
                const auto it = portfolio.find(key);
                if (it != portfolio.end() && it->is_number()) {
                    free = it->get<double>();
                    break;
                }
            }
            // Example: free 120.456 with allocation 0.5 gives 60.228, rounded to 60.23. The
            // negated test also refuses NaN, so no order is placed below 5.
            const double amount = core::py_round(free * allocation, 2);
            if (!(amount >= 5)) {
                finish("rejected", error_body("capital insuffisant"));
                return Answer{400, error_body("capital insuffisant (" + core::py_repr(amount) + ")")};
            }
            const auto sl = number("stop_loss");
            const auto tp = number("take_profit");
            // The OCO buy needs both stop_loss and take_profit as numbers; with only one, a plain
            // buy is placed and that value is not used.
            result = sl && tp ? adapter->buy_with_oco(amount, target, tp, sl, symbol)
                              : adapter->buy(amount, target, symbol);
        } else if (action == "SELL") {
            // The sell size is a whole percentage, truncated rather than rounded: allocation 0.375
            // gives 37, values above 100 are capped at 100, and 0 or less is refused.
            const long long whole = static_cast<long long>(allocation * 100);
            if (whole <= 0) {
                finish("rejected", error_body("allocation nulle"));
                return Answer{400, error_body("allocation nulle (0 %)")};
            }
            result = adapter->sell(static_cast<double>(std::min<long long>(whole, 100)), target, symbol);
        } else {
            finish("rejected", error_body("action HOLD non exécutable"));
            return Answer{400, error_body("HOLD non exécutable")};
        }
    } catch (const std::exception& e) {
        finish("rejected", error_body(e.what()));
        return Answer{500, error_body(e.what())};
    }
    // From here an order exists (or the exchange refused it): whatever fails
    // afterwards is logged, never reported as a refusal.
    if (!result.is_object() || result.value("status", "") != "success") {
        finish("rejected", result);
        const std::string error = result.is_object() && result.contains("error") &&
                                          result["error"].is_string()
                                      ? result["error"].get<std::string>()
                                      : std::string("exécution échouée");
        return Answer{400, Json{{"error", error}, {"result", result}}};
    }
    finish("accepted", result);
    // Positions are updated only for live execution. Each amount is read from the first non-null
    // key listed, and 0 is used when none is present.
    if (mode == "live") {
        try {
            const auto num = [&](std::initializer_list<const char*> keys) -> Json {
                for (const char* k : keys) {
                    const auto it = result.find(k);
                    if (it != result.end() && !it->is_null()) return *it;
                }
                return 0;
            };
            const Json price = num({"prix_limite"});
            // BUY passes the gross quote amount spent; SELL passes the net quote amount received.
            const Json amount = action == "BUY" ? num({"montant_quote", "montant_eur"})
                                                : num({"montant_quote_net", "montant_eur_net"});
            const Json updated = positions::position_manager::update_position(
                action, price, amount, positions::position_manager::market_key(symbol, exchange));
            if (updated.is_object() && updated.contains("error"))
                log()->warn("Signal {}: position non mise à jour: {}", signal_id,
                            core::dump_safe(updated["error"]));
        } catch (const std::exception& e) {
            log()->warn("Signal {}: position non mise à jour: {}", signal_id, e.what());
        }
    }
    return Answer{200, Json{{"status", "accepted"}, {"execution", result}}};
}

Answer App::Impl::reject(const std::string& signal_id) const {
    // A false return covers both a missing signal and one already resolved, so both give one 404.
    if (!cloud::pending_signals::resolve_signal(signal_id, "rejected"))
        return Answer{404, error_body("signal introuvable ou déjà résolu")};
    return Answer{200, Json{{"status", "rejected"}, {"signal_id", signal_id}}};
}

Answer App::Impl::network_status() const {
    // Every config field has a default, so a partial config still gives a full record; a config
    // failure still answers 200, with enabled false and the error.
    try {
        const Json c = cloud::load_network_config();
        const auto get = [&](const char* key, Json def) {
            const auto it = c.find(key);
            return it == c.end() || it->is_null() ? def : *it;
        };
        std::optional<ReceiverStatus> receiver;
        {
            // The hook is copied under the lock and called outside it, so a slow hook does not
            // hold the mutex.
            std::function<std::optional<ReceiverStatus>()> hook;
            {
                std::lock_guard lock(g_receiver_mutex);
                hook = g_receiver_status;
            }
            if (hook) receiver = hook();
        }
        const ReceiverStatus r = receiver.value_or(ReceiverStatus{});
        Json out = Json::object();
        out["enabled"] = get("enabled", false);
        out["auto_trade"] = get("auto_trade", false);
        out["risk_profile"] = get("risk_profile", "balanced");
        out["symbols"] = get("symbols", Json::array());
        out["min_confidence"] = get("min_confidence", 6);
        out["capital_allocation_pct"] = get("capital_allocation_pct", 100);
        // connected and halted are false when no hook answered; the counters then come from a
        // default ReceiverStatus.
        out["connected"] = receiver ? r.connected : false;
        out["halted"] = receiver ? r.halted : false;
        out["pending_count"] = cloud::pending_signals::count_pending();
        out["stats"] = Json{{"received", r.received}, {"executed", r.executed}, {"skipped", r.skipped}};
        return Answer{200, out};
    } catch (const std::exception& e) {
        return Answer{200, Json{{"enabled", false}, {"error", e.what()}}};
    }
}

// ------------------------------------------------------------- live stream

std::optional<ServerResponse> App::Impl::check_upgrade(const ServerRequest& req) const {
    // Runs before the WebSocket handshake with the same Host check as HTTP, and only /ws/stream is
    // accepted. The symbol is validated here because stream_client reads it again without
    // checking.
    if (auto refused = check_host(req)) return refused;
    if (req.path != "/ws/stream") return json_response(404, detail_body("Not Found"));
    // Browsers send WebSocket upgrades across origins without asking: only
    // the page's own origin and the allowed ones may open the stream.
    const std::string origin = req.header("origin");
    // An upgrade with no Origin header is let through.
    if (!origin.empty() && !origin_allowed(req, origin))
        return json_response(403, detail_body("Origine refusée"));
    const auto params = net::parse_query(req.query);
    const auto it = params.find("symbol");
    if (it != params.end() && !valid_name(it->second, 20))
        return json_response(422, detail_body("symbol invalide"));
    return std::nullopt;
}

std::string App::Impl::score_message() {
    // Loads the stored state on the calling thread, so it is only called inside run_sync jobs.
    return core::dump_safe(Json{{"type", "score"}, {"data", score_data(store::db::load_state())}});
}

// Static, with live passed in, so pool jobs can build it without touching Impl; a memory load
// failure leaves position as an empty object.
std::string App::Impl::state_message(const std::string& symbol, bool live) {
    const auto st = live_state_of(symbol);
    Json data = Json::object();
    data["ws"] = st ? st->snapshot() : Json(nullptr);
    data["portfolio"] = live ? cached("portfolio", symbol) : Json(nullptr);
    Json position = Json::object();
    try {
        position = legacy_position(store::db::load_memory());
    } catch (const std::exception&) {
    }
    data["position"] = std::move(position);
    data["llm_cost"] = llm_cost_or_null();
    return core::dump_safe(Json{{"type", "state"}, {"data", std::move(data)}});
}

// Nullopt when there is no live state or both sides are empty, so nothing is sent rather than an
// empty book. Each side is cut to 20 levels.
std::optional<std::string> App::Impl::book_message(const std::string& symbol) const {
    const auto st = live_state_of(symbol);
    if (!st) return std::nullopt;
    const Json book = st->get_orderbook();
    Json bids = top_levels(book.value("bids", Json::array()), 20);
    Json asks = top_levels(book.value("asks", Json::array()), 20);
    if (bids.empty() && asks.empty()) return std::nullopt;
    return core::dump_safe(Json{{"type", "orderbook"},
                                {"data", Json{{"symbol", symbol},
                                              {"bids", std::move(bids)},
                                              {"asks", std::move(asks)},
                                              {"ts", book.value("ts", Json(nullptr))}}}});
}

void App::Impl::broadcast(Channel& channel, const std::string& text) {
    // Sends the same text to every client of the channel; called only on the loop thread, which
    // owns the clients vector.
    for (auto& c : channel.clients) c->post_text(text);
}

Task<void> App::Impl::stream_client(ServerRequest req, std::shared_ptr<net::ServerWebSocket> ws) {
    const auto params = net::parse_query(req.query);
    const auto it = params.find("symbol");
    // The symbol is uppercased as in HTTP, and is the default symbol when absent.
    const std::string symbol = it != params.end() ? upper(it->second) : default_symbol();
    // operator[] creates the channel on the first join. The socket is added before any await, so
    // the producers include it from the start.
    Channel& channel = channels[symbol];
    channel.clients.push_back(ws);
    ++client_count;
    log()->info("WS client connecté ({} actifs)", client_count);
    std::string failure;
    try {
        // What the page needs to draw at once: the tick and the book now,
        // the score and the state as soon as the store has answered.
        if (const auto st = live_state_of(symbol)) {
            const Json tick = st->get_tick();
            if (!tick.is_null()) ws->post_text(core::dump_safe(Json{{"type", "tick"}, {"data", tick}}));
        }
        if (auto book = book_message(symbol)) ws->post_text(*book);
        auto first = core::run_sync([symbol, live = agent_mode == "live"] {
            return std::make_pair(score_message(), state_message(symbol, live));
        });
        auto [score, state] = co_await std::move(first);
        ws->post_text(score);
        ws->post_text(state);
        while (true) {
            auto next = ws->read();
            auto message = co_await std::move(next);
            if (!message) break;  // the client left; what it sends is ignored
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // This cleanup runs after both a normal close and an exception: the socket is removed, an
    // emptied channel is erased and the count is lowered.
    auto& clients = channels[symbol].clients;
    clients.erase(std::remove(clients.begin(), clients.end(), ws), clients.end());
    if (clients.empty()) channels.erase(symbol);
    --client_count;
    // Cancellation is not logged as an error; any other failure message is logged as a warning.
    if (!failure.empty() && failure.find("Operation canceled") == std::string::npos &&
        failure.find("operation cancelled") == std::string::npos)
        log()->warn("WS client erreur: {}", failure);
    log()->info("WS client déconnecté ({} actifs)", client_count);
}

// Every tick_poll, each channel whose live state has a last tick time past last_tick_ts gets one
// tick message. A null tick leaves last_tick_ts unchanged, so it is tried again next round.
Task<void> App::Impl::tick_producer() {
    auto& clock = the_clock();
    while (true) {
        auto pause = clock.sleep_for(options.tick_poll);
        co_await std::move(pause);
        for (auto& [symbol, channel] : channels) {
            const auto st = live_state_of(symbol);
            if (!st) continue;
            const double ts = st->last_tick_time();
            if (ts <= channel.last_tick_ts) continue;
            const Json tick = st->get_tick();
            if (tick.is_null()) continue;
            channel.last_tick_ts = ts;
            broadcast(channel, core::dump_safe(Json{{"type", "tick"}, {"data", tick}}));
        }
    }
}

// Every orderbook_interval, builds each channel's book message and sends it only when its text
// differs from the last one sent.
Task<void> App::Impl::orderbook_producer() {
    auto& clock = the_clock();
    while (true) {
        auto pause = clock.sleep_for(options.orderbook_interval);
        co_await std::move(pause);
        for (auto& [symbol, channel] : channels) {
            auto message = book_message(symbol);
            if (!message || *message == channel.last_book) continue;
            channel.last_book = *message;
            broadcast(channel, *message);
        }
    }
}

// Every score_period, when any client is connected, loads the score once on the pool and sends the
// same message to every channel. Cancellation is rethrown so the loop ends; any other failure
// skips one round.
Task<void> App::Impl::score_producer() {
    auto& clock = the_clock();
    while (true) {
        auto pause = clock.sleep_for(options.score_period);
        co_await std::move(pause);
        if (channels.empty()) continue;
        std::string message;
        try {
            auto job = core::run_sync([] { return score_message(); });
            message = co_await std::move(job);
        } catch (const core::OperationCancelled&) {
            throw;
        } catch (const std::exception& e) {
            log()->warn("WS score indisponible: {}", e.what());
            continue;
        }
        for (auto& [symbol, channel] : channels) broadcast(channel, message);
    }
}

Task<void> App::Impl::state_producer() {
    auto& clock = the_clock();
    while (true) {
        auto pause = clock.sleep_for(options.state_period);
        co_await std::move(pause);
        // The symbols are copied before the await so the pool job never reads channels, which
        // belongs to the loop thread.
        std::vector<std::string> symbols;
        for (const auto& [symbol, channel] : channels) symbols.push_back(symbol);
        if (symbols.empty()) continue;
        std::map<std::string, std::string> messages;
        try {
            auto job = core::run_sync([symbols, live = agent_mode == "live"] {
                std::map<std::string, std::string> out;
                for (const auto& s : symbols) out[s] = state_message(s, live);
                return out;
            });
            messages = co_await std::move(job);
        } catch (const core::OperationCancelled&) {
            throw;
        } catch (const std::exception& e) {
            log()->warn("WS state indisponible: {}", e.what());
            continue;
        }
        // A channel may have closed while the job ran; its message is then dropped.
        for (auto& [symbol, text] : messages) {
            const auto it = channels.find(symbol);
            if (it != channels.end()) broadcast(it->second, text);
        }
    }
}

// ------------------------------------------------------------------ app

App::App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;

namespace {

// Reuses a non-empty token from agent_dir's token file; otherwise it makes a new token_urlsafe(32)
// value and writes it owner-only. When that write fails, the new token is only logged as unsaved
// and lasts for this run alone.
std::string load_or_create_token(const fs::path& dir) {
    const fs::path file = dir / kTokenFile;
    std::error_code ec;
    try {
        if (const auto text = core::read_text(file)) {
            std::string token = trim(*text);
            if (!token.empty()) {
                // A file left readable by others by an older run is closed now.
                fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                                fs::perm_options::replace, ec);
                return token;
            }
        }
    } catch (const std::exception&) {
    }
    std::string token = core::token_urlsafe(32);
    try {
        core::atomic_write(file, token + "\n", /*private_0600=*/true);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace, ec);
    } catch (const std::exception& e) {
        log()->warn("Impossible d'écrire .agent_api_token: {}", e.what());
    }
    return token;
}

}  // namespace

// Fills every Impl field before the routes are handed to the server. The routes hold only a
// weak_ptr: once Impl is gone, HTTP answers 503, upgrades are refused and stream handlers return
// at once.
std::shared_ptr<App> App::start(core::Executor executor, AppOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->executor = executor;
    impl->clock = options.clock;
    if (options.quiet) log()->set_level(spdlog::level::warn);
    impl->agent_dir = options.agent_dir.empty() ? core::settings().agent_dir : options.agent_dir;
    impl->static_dir = options.static_dir.empty() ? static_dir_beside_executable() : options.static_dir;
    {
        std::error_code ec;
        // A failure to create static_dir is ignored; the page route then answers 404 and names the
        // directory it looked in.
        fs::create_directories(impl->static_dir, ec);
    }
    impl->build_dir = impl->agent_dir / "web" / "build";
    {
        std::error_code ec;
        // has_build is decided once, here; a build made later is not noticed until the next start.
        impl->has_build = fs::is_regular_file(impl->build_dir / "index.html", ec);
    }
    if (impl->has_build)
        log()->info("SvelteKit build détecté: {}", impl->build_dir.string());
    else
        log()->info("SvelteKit build absent: {} — fallback HTML statique legacy",
                    impl->build_dir.string());
    impl->cors = options.cors_origins ? *options.cors_origins
                                      : parse_cors_origins(core::settings().cors_origins);
    {
        std::string mode = options.agent_trade_mode;
        if (mode.empty()) mode = core::env_or("ORVANE_TRADE_MODE", "live");
        // The mode passes through parse_trade_mode and trade_mode_name, so agent_mode holds the
        // name those produce, which the "live" comparisons rely on.
        impl->agent_mode = std::string(exchanges::trade_mode_name(exchanges::parse_trade_mode(mode)));
    }
    impl->token = load_or_create_token(impl->agent_dir);
    impl->options = options;

    net::ServerOptions server_options;
    server_options.host = options.host;
    server_options.port = options.port;
    std::weak_ptr<Impl> weak = impl;
    net::ServerRoutes routes;
    routes.http = [weak](ServerRequest req) -> Task<ServerResponse> {
        auto self = weak.lock();
        if (!self) co_return ServerResponse::text(503, "arret en cours");
        auto handled = self->handle(std::move(req));
        co_return co_await std::move(handled);
    };
    routes.check_upgrade = [weak](const ServerRequest& req) -> std::optional<ServerResponse> {
        auto self = weak.lock();
        if (!self) return ServerResponse::text(503, "arret en cours");
        return self->check_upgrade(req);
    };
    routes.websocket = [weak](ServerRequest req,
                              std::shared_ptr<net::ServerWebSocket> ws) -> Task<void> {
        auto self = weak.lock();
        if (!self) co_return;
        auto client = self->stream_client(std::move(req), std::move(ws));
        co_await std::move(client);
    };
    impl->server = net::HttpServer::start(executor, server_options, std::move(routes));
    return std::shared_ptr<App>(new App(std::move(impl)));
}

int App::port() const { return impl_->server->port(); }

std::string App::address() const {
    std::string host = impl_->options.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port());
}

Task<void> App::run() {
    // self keeps Impl alive for the whole coroutine, even if the App is destroyed while it runs.
    auto self = impl_;
    std::vector<Task<void>> tasks;
    tasks.push_back(self->server->run());
    tasks.push_back(self->tick_producer());
    tasks.push_back(self->orderbook_producer());
    tasks.push_back(self->score_producer());
    tasks.push_back(self->state_producer());
    std::exception_ptr failure;
    try {
        // Awaits first_of over the server and the four producers. Whether it returns or throws,
        // the server is stopped before any captured failure is rethrown.
        auto all = core::first_of(std::move(tasks));
        co_await std::move(all);
    } catch (...) {
        failure = std::current_exception();
    }
    self->server->stop();
    if (failure) std::rethrow_exception(failure);
}

void App::stop() { impl_->server->stop(); }

}  // namespace orvane::api
