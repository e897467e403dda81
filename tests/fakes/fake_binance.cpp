/*
 * Fakes the Binance spot REST API, a few futures data endpoints and the market WebSocket streams
 * on a FakeServer, for tests. HTTP requests reach State::handle through one prefix route: handle
 * applies scripted latency and faults under State's mutex, then dispatch serves public GET paths
 * directly and sends the signed paths through check_signed before the account, order and
 * order-list handlers. Amounts are held as integer units with 8 decimals, and placing, filling or
 * cancelling an order moves balances between free and locked. The FakeBinance setters write the
 * same State that the handlers read. Streams are a separate registry of named WsFeeds: each raw
 * /ws/<name> path is registered once, and one combined /stream path serves several feeds.
 */
#include "fakes/fake_binance.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "core/crypto.hpp"
#include "core/numbers.hpp"

namespace orvane::test {

namespace {

// Binance keeps every amount to 8 decimals; so does the fake, as integers,
// so that balances and filter checks never drift through doubles.
using Units = std::int64_t;
// The fixed scale: 1.0 is 100'000'000 units, so a price of 0.25 is held as 25'000'000 and the
// smallest step is 0.00000001.
constexpr Units kOne = 100'000'000;

// Rounds to the nearest unit with llround rather than truncating, so a double such as 0.27 that is
// not exact in binary still lands on 27'000'000.
Units to_units(double x) {
    return static_cast<Units>(std::llround(x * static_cast<double>(kOne)));
}
// Only used for answers and setters that speak doubles; arithmetic on balances and filters stays
// in units.
double to_double(Units u) {
    return static_cast<double>(u) / static_cast<double>(kOne);
}

// Always writes exactly 8 decimals with the sign in front, e.g. 25'000'000 gives "0.25000000", 5
// gives "0.00000005" and -150'000'000 gives "-1.50000000".
std::string text8(Units u) {
    std::string sign = u < 0 ? "-" : "";
    auto a = static_cast<unsigned long long>(u < 0 ? -u : u);
    std::string frac = std::to_string(a % kOne);
    // Left-pads the fractional digits so that 5'000'000 prints as "05000000" rather than
    // "5000000".
    frac.insert(0, 8 - frac.size(), '0');
    return sign + std::to_string(a / kOne) + "." + frac;
}

// price x quantity, both in units, back in units.
Units notional_floor(Units price, Units qty) {
    // The product is taken in 128 bits because two unit values can each approach 1e18, then
    // truncated back to units; e.g. price 0.25 (25'000'000) times qty 21 (2'100'000'000) gives
    // 525'000'000, i.e. 5.25.
    return static_cast<Units>(static_cast<__int128>(price) * qty / kOne);
}
Units notional_ceil(Units price, Units qty) {
    // Rounds up instead: adding kOne - 1 before dividing makes any remainder count, so price 1
    // unit times qty 1 unit gives 1 here but 0 from notional_floor. new_order locks this amount
    // for buys.
    __int128 p = static_cast<__int128>(price) * qty;
    return static_cast<Units>((p + kOne - 1) / kOne);
}

// Units of a decimal text; the filter strings of FakeSymbol are trusted.
Units units_of(const std::string& text) {
    // Turns parse_decimal's digits and scale into units: missing decimals multiply by 10 each,
    // extra ones beyond 8 are cut off. Text that does not parse yields 0, which the filter checks
    // read as a bound that is not set.
    auto d = core::parse_decimal(text);
    if (!d) return 0;
    auto [units, scale] = *d;
    __int128 v = units;
    for (int s = scale; s < 8; ++s)
        v *= 10;
    // Decimals past the eighth are truncated, not rounded.
    for (int s = 8; s < scale; ++s)
        v /= 10;
    return static_cast<Units>(v);
}

// Suffixes tried in this order by market_for to split an unlisted symbol into base and quote; the
// first match wins, so "SOLUSDT" becomes SOL/USDT and "ETHBNB" becomes ETH/BNB.
const std::vector<std::string> kQuoteAssets = {"FDUSD", "USDT", "USDC", "EUR", "BTC", "ETH", "BNB"};

// The setters store symbols and assets upper-cased through this, so a test may pass "xlmeur".
std::string upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Writes n right-aligned in a fixed width, padding with '0' on the left, e.g. base62(62, 3) is
// "010". When n needs more digits than width, the loop stops at width and the high digits are
// dropped.
std::string base62(std::uint64_t n, std::size_t width) {
    static constexpr char digits[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out(width, '0');
    for (std::size_t i = width; i-- > 0 && n > 0; n /= 62)
        out[i] = digits[n % 62];
    return out;
}

// Accepts 1 to 36 characters from letters, digits and . : / _ -, the same set named in the -1100
// messages of new_order and new_oco.
bool valid_client_id(const std::string& id) {
    if (id.empty() || id.size() > 36) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == ':' || c == '/' || c == '_' || c == '-';
    });
}

// Builds Binance's error body, a JSON object with "code" and "msg", under the given HTTP status.
FakeResponse api_error(int status, int code, const std::string& msg) {
    return FakeResponse::json(Json{{"code", code}, {"msg", msg}}, status);
}

// The -1102 answer for a missing, empty or malformed parameter, with the parameter's name placed
// in the message.
FakeResponse mandatory(const std::string& name) {
    return api_error(
        400, -1102,
        "Mandatory parameter '" + name + "' was not sent, was empty/null, or malformed.");
}

// The query or body text without its signature pair(s), as Binance takes
// totalParams: everything else stays byte for byte.
std::string without_signature(const std::string& text) {
    // Splits on '&', drops each "signature=..." pair and any bare "signature", and rejoins the
    // rest in order, so "a=1&signature=ab&b=2" gives "a=1&b=2". Empty pairs are kept, and empty
    // text gives empty text.
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (true) {
        auto amp = text.find('&', start);
        auto pair = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!pair.starts_with("signature=") && pair != "signature") kept.push_back(pair);
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i)
        out += (i > 0 ? "&" : "") + kept[i];
    return out;
}

using Params = std::map<std::string, std::string>;

// An empty value counts as not sent, so "symbol=" takes the same path as a request with no symbol
// at all.
std::optional<std::string> param(const Params& p, const std::string& name) {
    auto it = p.find(name);
    if (it == p.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Accepts an optional leading '-' followed by digits only, at most 19 characters in all; "+5", "
// 5", "-" and "1e3" all give nullopt.
std::optional<long long> parse_int(const std::string& s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
    return std::stoll(s);
}

// A fault bound to a method and path; "*" in either field matches anything, and latencies reuse
// this type for their delay only.
struct ScriptedFault {
    std::string method;
    std::string path;
    BinanceFault fault;
    // Both parts must match, e.g. {"*", "/api/v3/order"} catches POST, GET and DELETE on that path
    // but no other path.
    bool matches(const std::string& m, const std::string& p) const {
        return (method == "*" || method == m) && (path == "*" || path == p);
    }
};

}  // namespace

// ----------------------------------------------------------------- BinanceFault

BinanceFault BinanceFault::rate_limited(int retry_after_s) {
    // A 429 with code -1003 and an optional Retry-After header, which render adds when
    // retry_after_s is set.
    BinanceFault f;
    f.status = 429;
    f.code = -1003;
    f.msg =
        "Too much request weight used; current limit is 6000 request weight per 1 MINUTE. "
        "Please use WebSocket Streams for live updates to avoid polling the API.";
    f.retry_after_s = retry_after_s;
    return f;
}

// The same -1003 code under status 418; only the status and the message differ from rate_limited.
BinanceFault BinanceFault::ip_banned(int retry_after_s) {
    BinanceFault f;
    f.status = 418;
    f.code = -1003;
    f.msg =
        "Way too much request weight used; IP banned until 1767225720000. "
        "Please use WebSocket Streams for live updates to avoid bans.";
    f.retry_after_s = retry_after_s;
    return f;
}

// A ready -1021 fault, for tests that need the clock refusal without skewing the fake's time.
BinanceFault BinanceFault::timestamp_outside() {
    return error(400, -1021, "Timestamp for this request is outside of the recvWindow.");
}

BinanceFault BinanceFault::unknown_status() {
    return error(503, -1000, "Unknown error, please check your request or try again later.");
}

// A plain JSON error fault with no raw body, so render builds it through api_error.
BinanceFault BinanceFault::error(int status, int code, std::string msg) {
    BinanceFault f;
    f.status = status;
    f.code = code;
    f.msg = std::move(msg);
    return f;
}

// An HTML page instead of JSON, with the status number placed in the title and the heading; render
// serves it as text/html because it does not start with '{'.
BinanceFault BinanceFault::server_error(int status) {
    BinanceFault f;
    f.status = status;
    f.raw_body = "<html><head><title>" + std::to_string(status) +
                 " Bad Gateway</title></head><body><center><h1>" + std::to_string(status) +
                 " Bad Gateway</h1></center></body></html>";
    return f;
}

// Only the transport fault is set; render answers FakeResponse::fault_only for it before looking
// at any status or body.
BinanceFault BinanceFault::transport(Fault f) {
    BinanceFault b;
    b.fault = f;
    return b;
}

// An HTTP 200 whose body the client must fail to parse; render labels it application/json when it
// starts with '{' and text/html otherwise.
BinanceFault BinanceFault::garbled(std::string body) {
    BinanceFault b;
    b.status = 200;
    b.raw_body = std::move(body);
    return b;
}

// Makes handle run the request for real, so orders and balances change, and then still answer with
// this fault, as when a reply is lost after the exchange acted.
BinanceFault& BinanceFault::after_execution() {
    executed = true;
    return *this;
}

// Also runs the request, and hides the orders and lists it creates for d: query_order and
// query_list answer -2013 for them until that time has passed.
BinanceFault& BinanceFault::visible_after(std::chrono::milliseconds d) {
    executed = true;
    hidden_for = d;
    return *this;
}

BinanceFault& BinanceFault::with_retry_after(std::optional<int> seconds) {
    retry_after_s = seconds;
    return *this;
}

BinanceFault& BinanceFault::with_delay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
}

// ------------------------------------------------------------------ FakeBinance

struct FakeBinance::State {
    // One symbol's data. price is in units, and 0 means no price is set: new_oco then skips its
    // price-relationship check and fill cannot use a BNB pair quoted at 0. klines is keyed by
    // interval name.
    struct Market {
        FakeSymbol info;
        Units price = 0;
        std::optional<FakeTicker24h> stats;
        std::map<std::string, Json> klines;
        std::vector<FakeTrade> trades;
        std::vector<FakeLevel> bids, asks;
    };
    // Both amounts in units. new_order and new_oco move funds from free to locked; fill and
    // cancel_order release them.
    struct Balance {
        Units free = 0;
        Units locked = 0;
    };
    // Futures data is kept apart from the spot markets, so a symbol can be served on fapi paths
    // without a spot market and the reverse.
    struct Futures {
        std::optional<double> open_interest;
        std::vector<FakeLongShort> accounts, top_positions;
        std::optional<FakePremiumIndex> premium;
        std::vector<double> oi_history;
        std::vector<double> funding;
    };
    // list_id is -1 for a standalone order and the owning List's id for an OCO leg. Legs keep
    // locked at 0 because their List holds the funds.
    struct Order {
        std::int64_t id = 0;
        std::int64_t list_id = -1;
        std::string cid, symbol, side, type, tif, status;
        Units price = 0, qty = 0, executed = 0, quote = 0, stop = 0;
        Units commission = 0;
        std::string commission_asset;
        std::string lock_asset;
        Units locked = 0;  // still held for this order (lists hold theirs)
        std::int64_t time_ms = 0, update_ms = 0;
        std::int64_t trade_id = 0;
        std::int64_t hidden_until_ms = 0;  // lookups answer -2013 before
    };
    // status and list_status start as executing and both become "ALL_DONE" once a leg fills or any
    // leg is cancelled.
    struct List {
        std::int64_t id = 0;
        std::string cid, symbol, status = "EXECUTING", list_status = "EXEC_STARTED";
        std::vector<std::int64_t> order_ids;
        std::string lock_asset;
        Units locked = 0;
        std::int64_t time_ms = 0;
        std::int64_t hidden_until_ms = 0;
    };

    // Guards every field of State. handle holds it for a whole request; each FakeBinance setter
    // and getter takes it for one call.
    mutable std::mutex mutex;
    // Not owned: when it is null, now_ms reads core::real_clock instead.
    core::Clock* clock = nullptr;
    // Added to every time the fake reports or compares, so a test can put the server ahead of or
    // behind the client.
    std::chrono::milliseconds skew{0};
    std::string api_key = FakeBinance::kApiKey;
    std::string secret = FakeBinance::kSecret;
    std::map<std::string, Market> markets;
    std::map<std::string, Balance> balances;
    std::map<std::string, Futures> futures;
    // Fee rates as fractions: 0.001 is 0.1 %, which /api/v3/account reports as a commission of 10
    // after multiplying by 10000.
    double maker = 0.001, taker = 0.001;
    // When set, overrides maker and taker only in the tradeFee answer; fills keep using maker and
    // taker.
    std::optional<std::pair<double, double>> trade_fee_rates;
    // Makes tradeFee answer an empty array whatever the symbol.
    bool trade_fee_empty = false;
    // Rest leaves new LIMIT orders NEW until fill_order is called; Fill fills them inside
    // new_order at the taker rate.
    FillMode fill_mode = FillMode::Rest;
    // Kept in creation order and never shrunk. A pointer from find_order is only good until the
    // next push_back into this vector.
    std::vector<Order> orders;
    std::vector<List> lists;
    std::int64_t next_order_id = 4'100'001;
    std::int64_t next_list_id = 1;
    std::int64_t next_trade_id = 900'001;
    std::uint64_t next_cid = 1;
    // one_shot entries are removed when they fire; persistent ones stay until clear_faults.
    std::vector<ScriptedFault> one_shot, persistent;
    std::vector<ScriptedFault> latencies;  // fault.delay only

    // Milliseconds since the epoch from the injected or the real clock, plus skew; every timestamp
    // the fake writes or compares comes from here.
    std::int64_t now_ms() const {
        auto& c = clock != nullptr ? *clock : core::real_clock();
        return std::chrono::duration_cast<std::chrono::milliseconds>(c.now().time_since_epoch())
                   .count() +
               skew.count();
    }

    // Returns the market, creating it on a miss. A new symbol is split by the first quote suffix
    // it ends with; one that matches none keeps the whole symbol as base_asset and leaves
    // quote_asset as FakeSymbol set it.
    Market& market_for(const std::string& symbol) {
        auto it = markets.find(symbol);
        if (it != markets.end()) return it->second;
        FakeSymbol s;
        s.symbol = symbol;
        s.base_asset = symbol;
        for (const auto& q : kQuoteAssets) {
            // The length test keeps a symbol that is only a quote name, such as "USDT", from
            // splitting into an empty base.
            if (symbol.size() > q.size() && symbol.ends_with(q)) {
                s.base_asset = symbol.substr(0, symbol.size() - q.size());
                s.quote_asset = q;
                break;
            }
        }
        Market m;
        m.info = s;
        return markets.emplace(symbol, std::move(m)).first->second;
    }
    // Unlike market_for this never creates, so the request handlers use it and answer -1121 for
    // symbols nobody set up.
    Market* find_market(const std::string& symbol) {
        auto it = markets.find(symbol);
        return it == markets.end() ? nullptr : &it->second;
    }

    Order* find_order(std::int64_t id) {
        for (auto& o : orders)
            if (o.id == id) return &o;
        return nullptr;
    }
    // orderId takes precedence: when it is sent, origClientOrderId is ignored. A non-numeric id or
    // an order on another symbol gives null.
    Order* find_order(const std::string& symbol, const Params& p) {
        if (auto id = param(p, "orderId")) {
            auto n = parse_int(*id);
            Order* o = n ? find_order(*n) : nullptr;
            return o != nullptr && o->symbol == symbol ? o : nullptr;
        }
        if (auto cid = param(p, "origClientOrderId")) {
            // Searches newest first, so a client id reused after its first order closed finds the
            // latest order.
            for (auto it = orders.rbegin(); it != orders.rend(); ++it)
                if (it->cid == *cid && it->symbol == symbol) return &*it;
        }
        return nullptr;
    }
    List* find_list(std::int64_t id) {
        for (auto& l : lists)
            if (l.id == id) return &l;
        return nullptr;
    }

    // Each call advances the counter, so cancel answers and OCO legs use up ids even when the id
    // is then thrown away. The result is "fk" followed by 20 base62 characters.
    std::string new_client_id() { return "fk" + base62(next_cid++ * 7919 + 1000003, 20); }

    // One-shot faults are checked first, in the order they were added, and the first match is
    // consumed; then the first matching persistent fault is returned without removing it.
    std::optional<BinanceFault> take_fault(const std::string& m, const std::string& p) {
        for (auto it = one_shot.begin(); it != one_shot.end(); ++it) {
            if (it->matches(m, p)) {
                auto f = it->fault;
                one_shot.erase(it);
                return f;
            }
        }
        for (const auto& f : persistent)
            if (f.matches(m, p)) return f.fault;
        return std::nullopt;
    }

    // Only the first matching entry's delay counts; set_latency removes an entry with the same
    // method and path before adding its new one.
    std::chrono::milliseconds latency(const std::string& m, const std::string& p) const {
        for (const auto& l : latencies)
            if (l.matches(m, p)) return l.fault.delay;
        return std::chrono::milliseconds{0};
    }

    // Precedence is transport fault, then raw body, then the JSON error built from status, code
    // and msg; Retry-After is added to either of the last two.
    static FakeResponse render(const BinanceFault& f) {
        if (f.fault != Fault::None) return FakeResponse::fault_only(f.fault);
        FakeResponse r =
            !f.raw_body.empty()
                ? FakeResponse::text(f.raw_body, f.status,
                                     f.raw_body.starts_with("{") ? "application/json" : "text/html")
                : api_error(f.status, f.code, f.msg);
        if (f.retry_after_s) r.with_header("Retry-After", std::to_string(*f.retry_after_s));
        return r;
    }

    FakeResponse handle(const FakeRequest& req);
    FakeResponse dispatch(const FakeRequest& req);
    std::optional<FakeResponse> check_signed(const FakeRequest& req, const Params& p) const;

    // Public.
    FakeResponse exchange_info(const Params& p);
    FakeResponse ticker_price(const Params& p);
    FakeResponse ticker_24h(const Params& p);
    FakeResponse klines(const Params& p);
    FakeResponse trades(const Params& p);
    FakeResponse depth(const Params& p);
    Json symbol_json(const Market& m) const;
    FakeResponse futures_data(const std::string& path, const Params& p);
    Json ticker_24h_json(const Market& m) const;

    // Signed.
    FakeResponse account();
    FakeResponse trade_fee(const Params& p);
    FakeResponse new_order(const Params& p);
    FakeResponse query_order(const Params& p);
    FakeResponse cancel_order(const Params& p);
    FakeResponse open_orders(const Params& p);
    FakeResponse new_oco(const Params& p);
    FakeResponse query_list(const Params& p);

    // A decimal parameter in units; an error answer when malformed.
    std::optional<FakeResponse> decimal_param(const Params& p, const std::string& name,
                                              Units& out) const;
    std::optional<FakeResponse> check_price(const FakeSymbol& s, Units price) const;
    std::optional<FakeResponse> check_qty(const FakeSymbol& s, Units qty) const;
    std::optional<FakeResponse> check_notional(const FakeSymbol& s, Units price, Units qty) const;

    void fill(Order& o, double rate);
    Json order_json(const Order& o) const;    // GET /api/v3/order
    Json order_report(const Order& o) const;  // RESULT answers and orderReports
    Json list_json(const List& l) const;
    FakeOrder public_order(const Order& o) const;
};

// ------------------------------------------------------------ request handling

FakeResponse FakeBinance::State::handle(const FakeRequest& req) {
    // The lock covers dispatch too, so a test's setters called from another thread wait until the
    // whole request has been answered.
    std::lock_guard lock(mutex);
    // The latency is read before take_fault, so scripted latency and a fault's own delay add up in
    // res.delay below.
    auto delay = latency(req.method, req.path);
    auto fault = take_fault(req.method, req.path);
    FakeResponse res;
    // A fault not marked executed answers without calling dispatch, so the request leaves no trace
    // in orders or balances.
    if (fault && !fault->executed) {
        res = render(*fault);
    } else {
        // Handlers only append to orders and lists, so the entries this request created are
        // exactly those from these indices onward.
        const std::size_t orders_before = orders.size(), lists_before = lists.size();
        res = dispatch(req);
        // Hidden entries exist at once and count for fills, open orders and duplicate checks; only
        // query_order and query_list refuse to show them before the deadline.
        if (fault && fault->hidden_for.count() > 0) {
            const std::int64_t until = now_ms() + fault->hidden_for.count();
            for (std::size_t i = orders_before; i < orders.size(); ++i)
                orders[i].hidden_until_ms = until;
            for (std::size_t i = lists_before; i < lists.size(); ++i)
                lists[i].hidden_until_ms = until;
        }
        // An executed fault still replaces the real answer, so the client sees an error although
        // the order now exists.
        if (fault) res = render(*fault);
    }
    res.delay = delay + (fault ? fault->delay : std::chrono::milliseconds{0});
    return res;
}

// Checks run in a fixed order, each answering with its own error: API key missing (-2014) or wrong
// (-2015), timestamp, signature present, recvWindow, signature value, then time.
std::optional<FakeResponse> FakeBinance::State::check_signed(const FakeRequest& req,
                                                             const Params& p) const {
    auto key = req.header("x-mbx-apikey");
    if (key.empty()) return api_error(401, -2014, "API-key format invalid.");
    if (key != api_key)
        return api_error(401, -2015, "Invalid API-key, IP, or permissions for action.");
    auto ts_text = param(p, "timestamp");
    auto ts = ts_text ? parse_int(*ts_text) : std::nullopt;
    if (!ts) return mandatory("timestamp");
    auto sig = param(p, "signature");
    if (!sig) return mandatory("signature");
    // The recvWindow used when the request sends none.
    double window = 5000;
    if (auto rw = param(p, "recvWindow")) {
        auto v = core::parse_number(*rw);
        // A recvWindow that does not parse, is not finite or is not positive gets -1102; above
        // 60000 gets -1131, and exactly 60000 is accepted.
        if (!v || !std::isfinite(*v) || *v <= 0) return mandatory("recvWindow");
        if (*v > 60000) return api_error(400, -1131, "recvWindow must be less than 60000");
        window = *v;
    }
    // The signed text is the query and then the body, each without its signature, joined with
    // nothing between them: query "a=1" and body "b=2" give "a=1b=2".
    const std::string total = without_signature(req.query) + without_signature(req.body);
    auto expected = core::hmac_sha256_hex(secret, total);
    std::string given = *sig;
    // The given signature is lower-cased before the comparison, so upper-case hex is accepted as
    // well.
    for (auto& c : given)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!core::constant_time_equal(expected, given))
        return api_error(400, -1022, "Signature for this request is not valid.");
    const auto now = now_ms();
    // A timestamp 1000 ms or more ahead is refused: with now at 10'000, 10'999 passes and 11'000
    // fails.
    if (*ts >= now + 1000)
        return api_error(400, -1021,
                         "Timestamp for this request was 1000ms ahead of the server's time.");
    // With the default window, a timestamp exactly 5000 ms old passes and one 5001 ms old fails.
    if (static_cast<double>(now - *ts) > window)
        return api_error(400, -1021, "Timestamp for this request is outside of the recvWindow.");
    return std::nullopt;
}

FakeResponse FakeBinance::State::dispatch(const FakeRequest& req) {
    const auto& m = req.method;
    const auto& path = req.path;

    // Public GET paths need no key or signature. A GET path listed neither here nor in kSigned
    // falls through to the 404 below.
    if (m == "GET") {
        const Params& q = req.params;
        if (path == "/api/v3/ping") return FakeResponse::json(Json::object());
        if (path == "/api/v3/time") return FakeResponse::json(Json{{"serverTime", now_ms()}});
        if (path == "/api/v3/exchangeInfo") return exchange_info(q);
        if (path == "/api/v3/ticker/price") return ticker_price(q);
        if (path == "/api/v3/ticker/24hr") return ticker_24h(q);
        if (path == "/api/v3/klines") return klines(q);
        if (path == "/api/v3/trades") return trades(q);
        if (path == "/api/v3/depth") return depth(q);
        if (path.starts_with("/fapi/v1/") || path.starts_with("/futures/data/"))
            return futures_data(path, q);
    }

    // Every signed route as a (method, path) pair; any other request, public or not, gets an empty
    // 404.
    static const std::set<std::pair<std::string, std::string>> kSigned = {
        {"GET", "/api/v3/account"},    {"GET", "/sapi/v1/asset/tradeFee"},
        {"POST", "/api/v3/order"},     {"GET", "/api/v3/order"},
        {"DELETE", "/api/v3/order"},   {"GET", "/api/v3/openOrders"},
        {"POST", "/api/v3/order/oco"}, {"GET", "/api/v3/orderList"},
    };
    if (!kSigned.contains({m, path})) return FakeResponse::text("", 404, "text/html");

    // Query parameters win over body ones of the same name, as on Binance.
    Params p = req.params;
    if (!req.body.empty())
        for (auto& [k, v] : req.form())
            p.emplace(k, v);
    // The signature is checked before any handler runs, so even the read-only account and order
    // queries need a valid one.
    if (auto refused = check_signed(req, p)) return *refused;

    if (path == "/api/v3/account") return account();
    if (path == "/sapi/v1/asset/tradeFee") return trade_fee(p);
    if (path == "/api/v3/order") {
        if (m == "POST") return new_order(p);
        if (m == "GET") return query_order(p);
        // kSigned only lets DELETE through besides POST and GET on this path.
        return cancel_order(p);
    }
    if (path == "/api/v3/openOrders") return open_orders(p);
    if (path == "/api/v3/order/oco") return new_oco(p);
    // Only GET /api/v3/orderList is left in kSigned at this point.
    return query_list(p);
}

// ------------------------------------------------------------------ market data

Json FakeBinance::State::symbol_json(const Market& mk) const {
    // Exchange-info entry for one market. The filter values are passed on as the FakeSymbol
    // strings, so the limits shown here are the same ones that check_price, check_qty and
    // check_notional apply.
    const auto& s = mk.info;
    Json filters = Json::array();
    filters.push_back({{"filterType", "PRICE_FILTER"},
                       {"minPrice", s.min_price},
                       {"maxPrice", s.max_price},
                       {"tickSize", s.tick_size}});
    filters.push_back({{"filterType", "LOT_SIZE"},
                       {"minQty", s.min_qty},
                       {"maxQty", s.max_qty},
                       {"stepSize", s.step_size}});
    // notional_filter picks the filter shape; its name is also the text check_notional puts in its
    // "Filter failure" message.
    if (s.notional_filter == "MIN_NOTIONAL") {
        filters.push_back({{"filterType", "MIN_NOTIONAL"},
                           {"minNotional", s.min_notional},
                           {"applyToMarket", true},
                           {"avgPriceMins", 5}});
    } else {
        filters.push_back({{"filterType", "NOTIONAL"},
                           {"minNotional", s.min_notional},
                           {"applyMinToMarket", true},
                           {"maxNotional", "9000000.00000000"},
                           {"applyMaxToMarket", false},
                           {"avgPriceMins", 5}});
    }
    filters.push_back({{"filterType", "MAX_NUM_ORDERS"}, {"maxNumOrders", 200}});
    // Precisions, order types and permission flags are fixed; new_order still accepts only LIMIT
    // GTC orders whatever is listed here.
    return {{"symbol", s.symbol},
            {"status", s.status},
            {"baseAsset", s.base_asset},
            {"baseAssetPrecision", 8},
            {"quoteAsset", s.quote_asset},
            {"quotePrecision", 8},
            {"quoteAssetPrecision", 8},
            {"baseCommissionPrecision", 8},
            {"quoteCommissionPrecision", 8},
            {"orderTypes",
             {"LIMIT", "LIMIT_MAKER", "MARKET", "STOP_LOSS", "STOP_LOSS_LIMIT", "TAKE_PROFIT",
              "TAKE_PROFIT_LIMIT"}},
            {"icebergAllowed", true},
            {"ocoAllowed", true},
            {"otoAllowed", true},
            {"quoteOrderQtyMarketAllowed", true},
            {"allowTrailingStop", true},
            {"cancelReplaceAllowed", true},
            {"isSpotTradingAllowed", true},
            {"isMarginTradingAllowed", false},
            {"filters", std::move(filters)},
            {"permissions", Json::array()},
            {"permissionSets", Json::array({Json::array({"SPOT"})})},
            {"defaultSelfTradePreventionMode", "EXPIRE_MAKER"},
            {"allowedSelfTradePreventionModes", {"EXPIRE_TAKER", "EXPIRE_MAKER", "EXPIRE_BOTH"}}};
}

// symbol wins over symbols, and with neither every market is listed. symbols must be a JSON array
// of strings; a parse failure or a non-string entry gives -1100.
FakeResponse FakeBinance::State::exchange_info(const Params& p) {
    std::vector<std::string> wanted;
    if (auto s = param(p, "symbol")) {
        wanted.push_back(*s);
    } else if (auto list = param(p, "symbols")) {
        try {
            for (const auto& v : Json::parse(*list))
                wanted.push_back(v.get<std::string>());
        } catch (const std::exception&) {
            return api_error(400, -1100,
                             "Illegal characters found in parameter 'symbols'; legal range is "
                             "'^\\[(\"[A-Z0-9-_.]{1,20}\"(,\"[A-Z0-9-_.]{1,20}\"){0,}){0,1}\\]$'.");
        }
    } else {
        // markets is a std::map, so the full list comes out sorted by symbol name.
        for (const auto& [name, _] : markets)
            wanted.push_back(name);
    }
    Json symbols = Json::array();
    for (const auto& name : wanted) {
        auto* mk = find_market(name);
        // One unknown name fails the whole request with -1121 instead of being left out.
        if (mk == nullptr) return api_error(400, -1121, "Invalid symbol.");
        symbols.push_back(symbol_json(*mk));
    }
    // rateLimits is a fixed description; the fake does not count weight and refuses requests only
    // through scripted faults.
    return FakeResponse::json({{"timezone", "UTC"},
                               {"serverTime", now_ms()},
                               {"rateLimits", Json::array({Json{{"rateLimitType", "REQUEST_WEIGHT"},
                                                                {"interval", "MINUTE"},
                                                                {"intervalNum", 1},
                                                                {"limit", 6000}},
                                                           Json{{"rateLimitType", "ORDERS"},
                                                                {"interval", "SECOND"},
                                                                {"intervalNum", 10},
                                                                {"limit", 100}}})},
                               {"exchangeFilters", Json::array()},
                               {"symbols", std::move(symbols)}});
}

// A market whose price was never set answers "0.00000000".
FakeResponse FakeBinance::State::ticker_price(const Params& p) {
    if (auto s = param(p, "symbol")) {
        auto* mk = find_market(*s);
        if (mk == nullptr) return api_error(400, -1121, "Invalid symbol.");
        return FakeResponse::json({{"symbol", *s}, {"price", text8(mk->price)}});
    }
    Json all = Json::array();
    for (const auto& [name, mk] : markets)
        all.push_back({{"symbol", name}, {"price", text8(mk.price)}});
    return FakeResponse::json(all);
}

Json FakeBinance::State::ticker_24h_json(const Market& mk) const {
    // Rebuilds a day's figures from the current price and the optional stats. A market without
    // stats uses a default FakeTicker24h.
    FakeTicker24h t = mk.stats.value_or(FakeTicker24h{});
    const double last = to_double(mk.price);
    // The open is derived from the last price and the change: last 0.27 with +8 % gives 0.27 /
    // 1.08 = 0.25.
    const double open = last / (1 + t.price_change_percent / 100);
    // A high or low of 0 or less in the stats falls back to the larger or smaller of last and
    // open.
    const double high = t.high > 0 ? t.high : std::max(last, open);
    const double low = t.low > 0 ? t.low : std::min(last, open);
    const auto now = now_ms();
    const Units vol = to_units(t.volume);
    const Units qvol = to_units(t.quote_volume);
    return {{"symbol", mk.info.symbol},
            {"priceChange", text8(mk.price - to_units(open))},
            {"priceChangePercent", core::fixed(t.price_change_percent, 3)},
            {"weightedAvgPrice", text8(vol > 0 ? to_units(t.quote_volume / t.volume) : mk.price)},
            {"prevClosePrice", text8(to_units(open))},
            {"lastPrice", text8(mk.price)},
            {"lastQty", "12.00000000"},
            {"bidPrice", text8(mk.price)},
            {"bidQty", "1500.00000000"},
            {"askPrice", text8(mk.price + 1)},
            {"askQty", "1500.00000000"},
            {"openPrice", text8(to_units(open))},
            {"highPrice", text8(to_units(high))},
            {"lowPrice", text8(to_units(low))},
            {"volume", text8(vol)},
            {"quoteVolume", text8(qvol)},
            {"openTime", now - 86'400'000},
            {"closeTime", now},
            {"firstId", 1000},
            {"lastId", 1000 + static_cast<std::int64_t>(mk.trades.size())},
            {"count", static_cast<std::int64_t>(mk.trades.size()) + 1}};
}

FakeResponse FakeBinance::State::ticker_24h(const Params& p) {
    if (auto s = param(p, "symbol")) {
        auto* mk = find_market(*s);
        if (mk == nullptr) return api_error(400, -1121, "Invalid symbol.");
        return FakeResponse::json(ticker_24h_json(*mk));
    }
    Json all = Json::array();
    for (const auto& [_, mk] : markets)
        all.push_back(ticker_24h_json(mk));
    return FakeResponse::json(all);
}

// Checks run in order: symbol, interval, a known symbol (-1121) and a known interval (-1120). A
// limit that is not an integer gives -1102, otherwise it is clamped to 1..1000 with 500 as
// default.
FakeResponse FakeBinance::State::klines(const Params& p) {
    auto s = param(p, "symbol");
    if (!s) return mandatory("symbol");
    auto interval = param(p, "interval");
    if (!interval) return mandatory("interval");
    auto* mk = find_market(*s);
    if (mk == nullptr) return api_error(400, -1121, "Invalid symbol.");
    if (FakeBinance::interval_ms(*interval) == 0) return api_error(400, -1120, "Invalid interval.");
    long long limit = 500;
    if (auto l = param(p, "limit")) {
        auto n = parse_int(*l);
        if (!n) return mandatory("limit");
        limit = std::clamp<long long>(*n, 1, 1000);
    }
    std::optional<long long> start, end;
    // Unlike limit, a startTime or endTime that is not an integer is ignored rather than refused.
    if (auto v = param(p, "startTime")) start = parse_int(*v);
    if (auto v = param(p, "endTime")) end = parse_int(*v);

    Json rows = Json::array();
    auto it = mk->klines.find(*interval);
    if (it != mk->klines.end()) {
        for (const auto& row : it->second) {
            // Column 0 of each row must hold the open time in milliseconds; the bounds below keep
            // rows whose open time lies within them, both ends included.
            auto open = row.at(0).get<long long>();
            if (start && open < *start) continue;
            if (end && open > *end) continue;
            rows.push_back(row);
        }
    }
    Json out = Json::array();
    const auto n = static_cast<long long>(rows.size());
    // From startTime onwards the first rows count, otherwise the latest.
    long long from = start ? 0 : std::max<long long>(0, n - limit);
    // With 10 matching rows and limit 3, no startTime returns rows 7 to 9, the latest three; with
    // a startTime it returns rows 0 to 2.
    for (long long i = from; i < n && i < from + limit; ++i)
        out.push_back(rows[i]);
    return FakeResponse::json(out);
}

// A limit that is not an integer falls back to 500 here, then is clamped to 1..1000, and the
// latest trades are returned oldest first.
FakeResponse FakeBinance::State::trades(const Params& p) {
    auto s = param(p, "symbol");
    if (!s) return mandatory("symbol");
    auto* mk = find_market(*s);
    if (mk == nullptr) return api_error(400, -1121, "Invalid symbol.");
    long long limit = 500;
    if (auto l = param(p, "limit"))
        limit = std::clamp<long long>(parse_int(*l).value_or(500), 1, 1000);
    Json out = Json::array();
    const auto n = static_cast<long long>(mk->trades.size());
    const auto now = now_ms();
    for (long long i = std::max<long long>(0, n - limit); i < n; ++i) {
        const auto& t = mk->trades[i];
        const Units price = to_units(t.price), qty = to_units(t.qty);
        // Ids start at 28'000 by index, and times step back 100 ms per trade from now, so the
        // newest trade is stamped now - 100.
        out.push_back({{"id", 28'000 + i},
                       {"price", text8(price)},
                       {"qty", text8(qty)},
                       {"quoteQty", text8(notional_floor(price, qty))},
                       {"time", now - (n - i) * 100},
                       {"isBuyerMaker", t.is_buyer_maker},
                       {"isBestMatch", true}});
    }
    return FakeResponse::json(out);
}

// Futures numbers: the shortest decimal text, as fapi writes them.
static std::string futures_text(double x) {
    // Used for values that fapi writes in their shortest form, unlike the fixed 8 decimals of
    // text8.
    return core::plain_decimal(x);
}

// Paths outside kPaths get an empty 404. A symbol counts as valid once any futures setter has
// created its entry; each endpoint then checks for its own data.
FakeResponse FakeBinance::State::futures_data(const std::string& path, const Params& p) {
    static const std::set<std::string> kPaths = {
        "/fapi/v1/openInterest", "/fapi/v1/premiumIndex", "/fapi/v1/fundingRate",
        "/futures/data/globalLongShortAccountRatio", "/futures/data/topLongShortPositionRatio",
        "/futures/data/openInterestHist"};
    if (!kPaths.contains(path)) return FakeResponse::text("", 404, "text/html");
    auto s = param(p, "symbol");
    if (!s) return mandatory("symbol");
    auto it = futures.find(*s);
    if (it == futures.end()) return api_error(400, -1121, "Invalid symbol.");
    const Futures& f = it->second;
    // The /futures/data/ paths need a period and allow limit 1..500 (default 30); the /fapi/v1/
    // paths have no period, allow up to 1000 (default 100) and are spaced 8 h apart.
    const bool data_path = path.starts_with("/futures/data/");
    static const std::set<std::string> kPeriods = {"5m", "15m", "30m", "1h", "2h",
                                                   "4h", "6h", "12h", "1d"};
    auto period = param(p, "period");
    if (data_path && !period) return mandatory("period");
    // *period is only read when data_path is true, and in that case the line above has already
    // returned if it was missing.
    if (data_path && !kPeriods.contains(*period)) return api_error(400, -1120, "Invalid interval.");
    long long limit = data_path ? 30 : 100;
    if (auto l = param(p, "limit")) {
        auto n = parse_int(*l);
        if (!n) return mandatory("limit");
        limit = std::clamp<long long>(*n, 1, data_path ? 500 : 1000);
    }
    const auto now = now_ms();
    const std::int64_t step = data_path ? FakeBinance::interval_ms(*period) : 8 * 3'600'000;
    // The last `limit` of `n` points, oldest first, the newest stamped now.
    auto last = [&](std::size_t n, auto point) {
        // Returns the last limit points: with 5 points, limit 3 and a 300'000 ms step it yields
        // indices 2, 3 and 4 stamped now - 600'000, now - 300'000 and now.
        Json out = Json::array();
        const auto count = static_cast<long long>(n);
        for (long long i = std::max<long long>(0, count - limit); i < count; ++i)
            out.push_back(point(static_cast<std::size_t>(i), now - (count - 1 - i) * step));
        return out;
    };
    auto ratios = [&](const std::vector<FakeLongShort>& points) {
        // Both long/short paths share this shape; only the series differs, accounts or top
        // positions.
        return FakeResponse::json(last(points.size(), [&](std::size_t i, std::int64_t ts) {
            return Json{{"symbol", *s},
                        {"longShortRatio", futures_text(points[i].ratio)},
                        {"longAccount", futures_text(points[i].long_account)},
                        {"shortAccount", futures_text(points[i].short_account)},
                        {"timestamp", ts}};
        }));
    };

    if (path == "/fapi/v1/openInterest") {
        // The endpoint needs set_open_interest itself; other futures data for the symbol is not
        // enough.
        if (!f.open_interest) return api_error(400, -1121, "Invalid symbol.");
        return FakeResponse::json(Json{{"openInterest", futures_text(*f.open_interest)},
                                       {"symbol", *s},
                                       {"time", now}});
    }
    if (path == "/fapi/v1/premiumIndex") {
        if (!f.premium) return api_error(400, -1121, "Invalid symbol.");
        // The next multiple of 8 h strictly after now: at now = 10 h in ms, 10 / 8 = 1, plus 1
        // gives 16 h. An exact multiple moves on to the following one.
        const auto next_funding = (now / (8 * 3'600'000) + 1) * 8 * 3'600'000;
        return FakeResponse::json(Json{{"symbol", *s},
                                       {"markPrice", text8(to_units(f.premium->mark_price))},
                                       {"indexPrice", text8(to_units(f.premium->index_price))},
                                       {"estimatedSettlePrice", text8(to_units(f.premium->index_price))},
                                       {"lastFundingRate", futures_text(f.premium->last_funding_rate)},
                                       {"interestRate", "0.00010000"},
                                       {"nextFundingTime", next_funding},
                                       {"time", now}});
    }
    if (path == "/fapi/v1/fundingRate") {
        // Without a premium index the mark price is written as 0.
        const double mark = f.premium ? f.premium->mark_price : 0.0;
        return FakeResponse::json(last(f.funding.size(), [&](std::size_t i, std::int64_t ts) {
            return Json{{"symbol", *s},
                        {"fundingRate", futures_text(f.funding[i])},
                        {"fundingTime", ts},
                        {"markPrice", text8(to_units(mark))}};
        }));
    }
    if (path == "/futures/data/globalLongShortAccountRatio") return ratios(f.accounts);
    if (path == "/futures/data/topLongShortPositionRatio") return ratios(f.top_positions);
    // openInterestHist is the only path left in kPaths here; each point's value is the sum times
    // the mark price.
    const double mark = f.premium ? f.premium->mark_price : 0.0;
    return FakeResponse::json(last(f.oi_history.size(), [&](std::size_t i, std::int64_t ts) {
        return Json{{"symbol", *s},
                    {"sumOpenInterest", futures_text(f.oi_history[i])},
                    {"sumOpenInterestValue", futures_text(f.oi_history[i] * mark)},
                    {"timestamp", ts}};
    }));
}

// A limit that is not an integer falls back to 100, then is clamped to 1..5000; levels are
// returned in the order they were set, cut to the limit on each side.
FakeResponse FakeBinance::State::depth(const Params& p) {
    auto s = param(p, "symbol");
    if (!s) return mandatory("symbol");
    auto* mk = find_market(*s);
    if (mk == nullptr) return api_error(400, -1121, "Invalid symbol.");
    long long limit = 100;
    if (auto l = param(p, "limit"))
        limit = std::clamp<long long>(parse_int(*l).value_or(100), 1, 5000);
    auto side = [&](const std::vector<FakeLevel>& levels) {
        Json out = Json::array();
        for (std::size_t i = 0; i < levels.size() && static_cast<long long>(i) < limit; ++i)
            out.push_back(
                Json::array({text8(to_units(levels[i].price)), text8(to_units(levels[i].qty))}));
        return out;
    };
    return FakeResponse::json(
        {{"lastUpdateId", 1'027'024}, {"bids", side(mk->bids)}, {"asks", side(mk->asks)}});
}

// --------------------------------------------------------------------- account

FakeResponse FakeBinance::State::account() {
    // Balances are listed in asset order from the map, including assets that were created with
    // zero by a refused order.
    Json list = Json::array();
    for (const auto& [asset, b] : balances)
        list.push_back({{"asset", asset}, {"free", text8(b.free)}, {"locked", text8(b.locked)}});
    auto rate_text = [](double r) { return text8(to_units(r)); };
    // Rates become integers by multiplying by 10000, so 0.001 reports 10.
    return FakeResponse::json({{"makerCommission", std::llround(maker * 10000)},
                               {"takerCommission", std::llround(taker * 10000)},
                               {"buyerCommission", 0},
                               {"sellerCommission", 0},
                               {"commissionRates",
                                {{"maker", rate_text(maker)},
                                 {"taker", rate_text(taker)},
                                 {"buyer", "0.00000000"},
                                 {"seller", "0.00000000"}}},
                               {"canTrade", true},
                               {"canWithdraw", true},
                               {"canDeposit", true},
                               {"brokered", false},
                               {"requireSelfTradePrevention", false},
                               {"preventSor", false},
                               {"updateTime", now_ms()},
                               {"accountType", "SPOT"},
                               {"balances", std::move(list)},
                               {"permissions", {"SPOT"}},
                               {"uid", 354'937'868}});
}

// The empty flag wins over everything. A known symbol gives one entry; an unknown one gives an
// empty array rather than an error.
FakeResponse FakeBinance::State::trade_fee(const Params& p) {
    Json out = Json::array();
    if (trade_fee_empty) return FakeResponse::json(out);
    auto [m, t] = trade_fee_rates.value_or(std::make_pair(maker, taker));
    auto entry = [&](const std::string& symbol) {
        return Json{{"symbol", symbol},
                    {"makerCommission", core::plain_decimal(m)},
                    {"takerCommission", core::plain_decimal(t)}};
    };
    if (auto s = param(p, "symbol")) {
        if (find_market(*s) != nullptr) out.push_back(entry(*s));
    } else {
        for (const auto& [name, _] : markets)
            out.push_back(entry(name));
    }
    return FakeResponse::json(out);
}

// ---------------------------------------------------------------------- orders

std::optional<FakeResponse> FakeBinance::State::decimal_param(const Params& p,
                                                              const std::string& name,
                                                              Units& out) const {
    // Only digits with an optional fraction, each part 1 to 20 digits, are accepted. Trailing
    // zeros do not count toward the 8-decimal limit, so "1.500000000" passes and "0.000000001"
    // gets -1111.
    auto v = param(p, name);
    if (!v) return mandatory(name);
    // Binance's own pattern for decimals: no sign, no exponent.
    const auto& s = *v;
    auto dot = s.find('.');
    auto int_part = s.substr(0, dot);
    auto frac = dot == std::string::npos ? std::string() : s.substr(dot + 1);
    auto digits = [](const std::string& t) {
        return std::all_of(t.begin(), t.end(),
                           [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    if (int_part.empty() || int_part.size() > 20 || !digits(int_part) ||
        (dot != std::string::npos && (frac.empty() || frac.size() > 20 || !digits(frac))))
        return api_error(400, -1100,
                         "Illegal characters found in parameter '" + name +
                             "'; legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
    auto trimmed = frac;
    while (!trimmed.empty() && trimmed.back() == '0')
        trimmed.pop_back();
    if (trimmed.size() > 8)
        return api_error(400, -1111, "Precision is over the maximum defined for this asset.");
    // An integer part over 10 digits is refused as a lot-size failure; 10 digits times kOne still
    // fits in int64.
    if (int_part.size() > 10) return api_error(400, -1013, "Filter failure: LOT_SIZE");
    // Pads the kept digits to 8 places: "1.5" becomes 1 * kOne + 50'000'000 = 150'000'000.
    trimmed.resize(8, '0');
    out = std::stoll(int_part) * kOne + std::stoll(trimmed);
    return std::nullopt;
}

// A price must be positive, within min and max where they are set, and a whole number of ticks
// above min. With tick and min both 0.0001, 0.2501 passes and 0.25015 is refused.
std::optional<FakeResponse> FakeBinance::State::check_price(const FakeSymbol& s,
                                                            Units price) const {
    const Units min = units_of(s.min_price), max = units_of(s.max_price),
                tick = units_of(s.tick_size);
    if (price <= 0 || (min > 0 && price < min) || (max > 0 && price > max) ||
        (tick > 0 && (price - min) % tick != 0))
        return api_error(400, -1013, "Filter failure: PRICE_FILTER");
    return std::nullopt;
}

// The same rules as check_price, for quantity against the lot size, failing with LOT_SIZE.
std::optional<FakeResponse> FakeBinance::State::check_qty(const FakeSymbol& s, Units qty) const {
    const Units min = units_of(s.min_qty), max = units_of(s.max_qty), step = units_of(s.step_size);
    if (qty <= 0 || (min > 0 && qty < min) || (max > 0 && qty > max) ||
        (step > 0 && (qty - min) % step != 0))
        return api_error(400, -1013, "Filter failure: LOT_SIZE");
    return std::nullopt;
}

// Compares the truncated notional with the minimum: on XLMEUR with min 5, price 0.25 times 20
// gives 5.00 and passes, while 19 gives 4.75 and fails.
std::optional<FakeResponse> FakeBinance::State::check_notional(const FakeSymbol& s, Units price,
                                                               Units qty) const {
    if (notional_floor(price, qty) < units_of(s.min_notional))
        return api_error(400, -1013, "Filter failure: " + s.notional_filter);
    return std::nullopt;
}

// Fills the whole quantity in one trade at the order's own price. The order is marked FILLED, the
// fee is charged, the funds held for the order are released and the received asset is credited.
void FakeBinance::State::fill(Order& o, double rate) {
    auto& mk = market_for(o.symbol);
    const auto& base = mk.info.base_asset;
    const auto& quote = mk.info.quote_asset;
    const Units gross_quote = notional_floor(o.price, o.qty);
    const bool buy = o.side == "BUY";
    const std::string& received = buy ? base : quote;
    const Units received_amount = buy ? o.qty : gross_quote;

    // BNB pays the fee at a quarter off when there is enough of it and a BNB
    // price in the quote asset to value it.
    Units fee = std::llround(static_cast<double>(received_amount) * rate);
    // The fee is taken from what is received: buying 100 XLM at rate 0.001 costs 0.1 XLM and
    // credits 99.9.
    std::string fee_asset = received;
    // Selling 100 XLM at 0.25 EUR grosses 25 EUR (2'500'000'000 units); with BNBEUR at 600 the BNB
    // fee is 2.5e9 * 0.001 * 0.75 / 600 = 3125 units, taken only if free BNB covers it.
    if (auto* bnb = find_market("BNB" + quote); bnb != nullptr && bnb->price > 0) {
        const Units fee_bnb =
            std::llround(static_cast<double>(gross_quote) * rate * 0.75 / to_double(bnb->price));
        auto it = balances.find("BNB");
        if (fee_bnb > 0 && it != balances.end() && it->second.free >= fee_bnb) {
            it->second.free -= fee_bnb;
            fee = fee_bnb;
            fee_asset = "BNB";
        }
    }
    // When BNB paid the fee, the received amount is credited in full.
    const Units net = fee_asset == received ? received_amount - fee : received_amount;

    // A leg's fill releases the whole list's lock and expires the other legs still NEW. The sold
    // base leaves the account, so locked only goes down.
    if (o.list_id >= 0) {
        if (auto* l = find_list(o.list_id)) {
            balances[l->lock_asset].locked -= l->locked;
            l->locked = 0;
            l->status = "ALL_DONE";
            l->list_status = "ALL_DONE";
            for (auto id : l->order_ids) {
                auto* sibling = find_order(id);
                if (sibling != nullptr && sibling->id != o.id && sibling->status == "NEW") {
                    sibling->status = "EXPIRED";
                    sibling->update_ms = now_ms();
                }
            }
        }
    } else {
        // A standalone order releases its own lock. Locked base for a sell is consumed by the
        // sale.
        balances[o.lock_asset].locked -= o.locked;
        // A buy locked the rounded-up notional: the rounding comes back.
        if (buy) balances[quote].free += o.locked - gross_quote;
        o.locked = 0;
    }
    balances[received].free += net;

    o.status = "FILLED";
    o.executed = o.qty;
    o.quote = gross_quote;
    o.commission = fee;
    o.commission_asset = fee_asset;
    o.trade_id = next_trade_id++;
    o.update_ms = now_ms();
}

// The body used for RESULT and FULL answers and for OCO orderReports; unlike order_json it carries
// transactTime and has no updateTime.
Json FakeBinance::State::order_report(const Order& o) const {
    Json j = {{"symbol", o.symbol},
              {"orderId", o.id},
              {"orderListId", o.list_id},
              {"clientOrderId", o.cid},
              {"transactTime", o.time_ms},
              {"price", text8(o.price)},
              {"origQty", text8(o.qty)},
              {"executedQty", text8(o.executed)},
              {"origQuoteOrderQty", "0.00000000"},
              {"cummulativeQuoteQty", text8(o.quote)},
              {"status", o.status},
              {"timeInForce", o.tif},
              {"type", o.type},
              {"side", o.side}};
    if (o.type == "STOP_LOSS_LIMIT") j["stopPrice"] = text8(o.stop);
    // STOP_LOSS_LIMIT legs report -1 because they are not yet working; every other type reports
    // its creation time.
    j["workingTime"] = o.type == "STOP_LOSS_LIMIT" ? -1 : o.time_ms;
    j["selfTradePreventionMode"] = "EXPIRE_MAKER";
    return j;
}

// The body used for GET /api/v3/order and openOrders; stopPrice is always present, and isWorking
// is false only for stop-loss-limit legs.
Json FakeBinance::State::order_json(const Order& o) const {
    const bool working = o.type != "STOP_LOSS_LIMIT";
    return {{"symbol", o.symbol},
            {"orderId", o.id},
            {"orderListId", o.list_id},
            {"clientOrderId", o.cid},
            {"price", text8(o.price)},
            {"origQty", text8(o.qty)},
            {"executedQty", text8(o.executed)},
            {"cummulativeQuoteQty", text8(o.quote)},
            {"status", o.status},
            {"timeInForce", o.tif},
            {"type", o.type},
            {"side", o.side},
            {"stopPrice", text8(o.stop)},
            {"icebergQty", "0.00000000"},
            {"time", o.time_ms},
            {"updateTime", o.update_ms},
            {"isWorking", working},
            {"workingTime", working ? o.time_ms : -1},
            {"origQuoteOrderQty", "0.00000000"},
            {"selfTradePreventionMode", "EXPIRE_MAKER"}};
}

// Leg entries are looked up in orders by id, in the list's order of order_ids.
Json FakeBinance::State::list_json(const List& l) const {
    Json ids = Json::array();
    for (auto id : l.order_ids) {
        for (const auto& o : orders)
            if (o.id == id)
                ids.push_back({{"symbol", o.symbol}, {"orderId", o.id}, {"clientOrderId", o.cid}});
    }
    return {{"orderListId", l.id},
            {"contingencyType", "OCO"},
            {"listStatusType", l.list_status},
            {"listOrderStatus", l.status},
            {"listClientOrderId", l.cid},
            {"transactionTime", l.time_ms},
            {"symbol", l.symbol},
            {"orders", std::move(ids)}};
}

// Checks run in a fixed order, each with its own error: required fields, a known symbol, side,
// LIMIT only, GTC only, quantity then price, TRADING status, price, lot and notional filters,
// client id, then response type and balance.
FakeResponse FakeBinance::State::new_order(const Params& p) {
    for (const char* name : {"symbol", "side", "type"})
        if (!param(p, name)) return mandatory(name);
    auto* mk = find_market(*param(p, "symbol"));
    if (mk == nullptr) return api_error(400, -1121, "Invalid symbol.");
    const auto side = *param(p, "side");
    if (side != "BUY" && side != "SELL") return api_error(400, -1117, "Invalid side.");
    if (*param(p, "type") != "LIMIT") return api_error(400, -1116, "Invalid orderType.");
    auto tif = param(p, "timeInForce");
    if (!tif) return mandatory("timeInForce");
    if (*tif != "GTC") return api_error(400, -1115, "Invalid timeInForce.");
    Units qty = 0, price = 0;
    if (auto bad = decimal_param(p, "quantity", qty)) return *bad;
    if (auto bad = decimal_param(p, "price", price)) return *bad;
    // Status is checked after the numbers parse, so malformed input on a closed market still gets
    // the parse error.
    if (mk->info.status != "TRADING") return api_error(400, -1013, "Market is closed.");
    if (auto bad = check_price(mk->info, price)) return *bad;
    if (auto bad = check_qty(mk->info, qty)) return *bad;
    if (auto bad = check_notional(mk->info, price, qty)) return *bad;

    std::string cid = param(p, "newClientOrderId").value_or("");
    // A newClientOrderId sent empty is refused here, because "" fails valid_client_id; only an
    // absent one gets a generated id.
    if (p.contains("newClientOrderId") && !valid_client_id(cid))
        return api_error(400, -1100,
                         "Illegal characters found in parameter 'newClientOrderId'; legal range "
                         "is '^[\\.A-Z\\:/a-z0-9_-]{1,36}$'.");
    // The duplicate check below also counts OCO legs that are still NEW, and a generated id can
    // never collide with one the client chose unless it starts with "fk".
    if (cid.empty()) cid = new_client_id();
    // Binance refuses a client id only while an order carrying it is open.
    for (const auto& o : orders)
        if (o.cid == cid && o.status == "NEW")
            return api_error(400, -2010, "Duplicate order sent.");

    // Without newOrderRespType the answer is FULL; anything other than ACK, RESULT or FULL gives
    // -1100.
    const std::string resp_type = param(p, "newOrderRespType").value_or("FULL");
    if (resp_type != "ACK" && resp_type != "RESULT" && resp_type != "FULL")
        return api_error(400, -1100,
                         "Illegal characters found in parameter 'newOrderRespType'; legal range "
                         "is 'ACK, RESULT, FULL'.");

    const bool buy = side == "BUY";
    const std::string lock_asset = buy ? mk->info.quote_asset : mk->info.base_asset;
    // A buy holds the notional rounded up in the quote asset, a sell holds the quantity in the
    // base: buying 20 XLM at 0.25 EUR holds 5 EUR.
    const Units need = buy ? notional_ceil(price, qty) : qty;
    // operator[] creates a zero balance for an asset never set, so even a refused order makes that
    // asset show in /api/v3/account.
    auto& bal = balances[lock_asset];
    if (bal.free < need)
        return api_error(400, -2010, "Account has insufficient balance for requested action.");
    bal.free -= need;
    bal.locked += need;

    Order o;
    o.id = next_order_id++;
    o.cid = cid;
    o.symbol = mk->info.symbol;
    o.side = side;
    o.type = "LIMIT";
    o.tif = "GTC";
    o.status = "NEW";
    o.price = price;
    o.qty = qty;
    o.lock_asset = lock_asset;
    o.locked = need;
    o.time_ms = o.update_ms = now_ms();
    // The fill runs on the local copy before it is stored, so the stored order and the answer both
    // show its filled state.
    if (fill_mode == FillMode::Fill) fill(o, taker);
    orders.push_back(o);

    // The ACK answer carries only ids and time, never the status, even when Fill mode has already
    // filled the order.
    if (resp_type == "ACK")
        return FakeResponse::json({{"symbol", o.symbol},
                                   {"orderId", o.id},
                                   {"orderListId", -1},
                                   {"clientOrderId", o.cid},
                                   {"transactTime", o.time_ms}});
    Json answer = order_report(o);
    // In FULL answers an order still NEW gets an empty fills array; a filled one gets a single
    // fill at the order price.
    if (resp_type == "FULL") {
        Json fills = Json::array();
        if (o.status == "FILLED")
            fills.push_back({{"price", text8(o.price)},
                             {"qty", text8(o.qty)},
                             {"commission", text8(o.commission)},
                             {"commissionAsset", o.commission_asset},
                             {"tradeId", o.trade_id}});
        answer["fills"] = std::move(fills);
    }
    return FakeResponse::json(answer);
}

// Orders hidden by visible_after answer -2013 until their deadline, exactly like orders that do
// not exist.
FakeResponse FakeBinance::State::query_order(const Params& p) {
    auto s = param(p, "symbol");
    if (!s) return mandatory("symbol");
    if (find_market(*s) == nullptr) return api_error(400, -1121, "Invalid symbol.");
    if (!param(p, "orderId") && !param(p, "origClientOrderId"))
        return api_error(400, -1102,
                         "Param 'origClientOrderId' or 'orderId' must be sent, but both were "
                         "empty/null!");
    auto* o = find_order(*s, p);
    if (o == nullptr || o->hidden_until_ms > now_ms())
        return api_error(400, -2013, "Order does not exist.");
    return FakeResponse::json(order_json(*o));
}

// Only a NEW order can be cancelled; anything else, including one already filled or cancelled,
// gets -2011.
FakeResponse FakeBinance::State::cancel_order(const Params& p) {
    auto s = param(p, "symbol");
    if (!s) return mandatory("symbol");
    if (find_market(*s) == nullptr) return api_error(400, -1121, "Invalid symbol.");
    if (!param(p, "orderId") && !param(p, "origClientOrderId"))
        return api_error(400, -1102,
                         "Param 'origClientOrderId' or 'orderId' must be sent, but both were "
                         "empty/null!");
    auto* o = find_order(*s, p);
    if (o == nullptr || o->status != "NEW") return api_error(400, -2011, "Unknown order sent.");
    const auto now = now_ms();
    // The list's whole lock returns to free, since legs hold nothing of their own.
    if (o->list_id >= 0) {
        // Cancelling one leg cancels the whole list.
        if (auto* l = find_list(o->list_id)) {
            balances[l->lock_asset].locked -= l->locked;
            balances[l->lock_asset].free += l->locked;
            l->locked = 0;
            l->status = "ALL_DONE";
            l->list_status = "ALL_DONE";
            for (auto id : l->order_ids)
                if (auto* leg = find_order(id); leg != nullptr && leg->status == "NEW") {
                    leg->status = "CANCELED";
                    leg->update_ms = now;
                }
        }
    } else {
        // The full amount held for the order returns to free, including any rounding unit of a
        // buy.
        balances[o->lock_asset].locked -= o->locked;
        balances[o->lock_asset].free += o->locked;
        o->locked = 0;
        o->status = "CANCELED";
        o->update_ms = now;
    }
    // The answer's clientOrderId is a new generated id for the cancel, while origClientOrderId
    // carries the order's own; workingTime is left out.
    Json j = order_report(*o);
    j.erase("workingTime");
    j["origClientOrderId"] = o->cid;
    j["clientOrderId"] = new_client_id();
    j["transactTime"] = now;
    return FakeResponse::json(j);
}

// Lists every NEW order, legs included, optionally for one symbol; orders hidden by visible_after
// are listed as well.
FakeResponse FakeBinance::State::open_orders(const Params& p) {
    auto s = param(p, "symbol");
    if (s && find_market(*s) == nullptr) return api_error(400, -1121, "Invalid symbol.");
    Json out = Json::array();
    for (const auto& o : orders)
        if (o.status == "NEW" && (!s || o.symbol == *s)) out.push_back(order_json(o));
    return FakeResponse::json(out);
}

// Only SELL brackets are accepted. stopLimitPrice is required (-1014 without it) and
// stopLimitTimeInForce may be GTC, IOC or FOK.
FakeResponse FakeBinance::State::new_oco(const Params& p) {
    for (const char* name : {"symbol", "side"})
        if (!param(p, name)) return mandatory(name);
    auto* mk = find_market(*param(p, "symbol"));
    if (mk == nullptr) return api_error(400, -1121, "Invalid symbol.");
    const auto side = *param(p, "side");
    if (side != "BUY" && side != "SELL") return api_error(400, -1117, "Invalid side.");
    // Only the sell bracket is modelled.
    if (side != "SELL") return api_error(400, -1014, "Unsupported order combination.");
    Units qty = 0, price = 0, stop = 0, stop_limit = 0;
    if (auto bad = decimal_param(p, "quantity", qty)) return *bad;
    if (auto bad = decimal_param(p, "price", price)) return *bad;
    if (auto bad = decimal_param(p, "stopPrice", stop)) return *bad;
    if (!param(p, "stopLimitPrice")) return api_error(400, -1014, "Unsupported order combination.");
    if (auto bad = decimal_param(p, "stopLimitPrice", stop_limit)) return *bad;
    auto tif = param(p, "stopLimitTimeInForce");
    if (!tif) return mandatory("stopLimitTimeInForce");
    if (*tif != "GTC" && *tif != "IOC" && *tif != "FOK")
        return api_error(400, -1115, "Invalid timeInForce.");

    const auto& info = mk->info;
    // All three price levels must pass the price filter, and both the limit price and the
    // stop-limit price must meet the minimum notional.
    for (Units level : {price, stop, stop_limit})
        if (auto bad = check_price(info, level)) return *bad;
    if (auto bad = check_qty(info, qty)) return *bad;
    if (auto bad = check_notional(info, price, qty)) return *bad;
    if (auto bad = check_notional(info, stop_limit, qty)) return *bad;
    // With a market price set, limit > market > stop must hold: at 0.25, a price of 0.30 with a
    // stop of 0.22 passes and a price of 0.25 is refused.
    if (mk->price > 0 && !(price > mk->price && mk->price > stop))
        return api_error(400, -2010,
                         "The relationship of the prices for the orders is not correct.");

    std::string list_cid = param(p, "listClientOrderId").value_or("");
    // Each of the three ids is checked only when sent, and sending one empty fails here.
    for (const char* name : {"listClientOrderId", "limitClientOrderId", "stopClientOrderId"}) {
        auto v = p.find(name);
        if (v != p.end() && !valid_client_id(v->second))
            return api_error(400, -1100,
                             std::string("Illegal characters found in parameter '") + name +
                                 "'; legal range is '^[\\.A-Z\\:/a-z0-9_-]{1,36}$'.");
    }
    if (list_cid.empty()) list_cid = new_client_id();
    // A list client id can be reused once its earlier list is no longer EXECUTING.
    for (const auto& l : lists)
        if (l.cid == list_cid && l.status == "EXECUTING")
            return api_error(400, -2010, "Duplicate order sent.");

    // The list holds the quantity in base once for both legs; the legs themselves keep locked at
    // 0.
    auto& bal = balances[info.base_asset];
    if (bal.free < qty)
        return api_error(400, -2010, "Account has insufficient balance for requested action.");
    bal.free -= qty;
    bal.locked += qty;

    const auto now = now_ms();
    List l;
    l.id = next_list_id++;
    l.cid = list_cid;
    l.symbol = info.symbol;
    l.lock_asset = info.base_asset;
    l.locked = qty;
    l.time_ms = now;
    auto leg = [&](const std::string& type, Units leg_price, Units stop_price,
                   const std::string& cid_param) {
        Order o;
        o.id = next_order_id++;
        o.list_id = l.id;
        // The argument of value_or is evaluated first, so each leg uses up a generated id even
        // when the client sent one.
        o.cid = param(p, cid_param).value_or(new_client_id());
        o.symbol = info.symbol;
        o.side = "SELL";
        o.type = type;
        o.tif = "GTC";
        o.status = "NEW";
        o.price = leg_price;
        o.qty = qty;
        o.stop = stop_price;
        o.lock_asset = info.base_asset;
        o.time_ms = o.update_ms = now;
        l.order_ids.push_back(o.id);
        orders.push_back(o);
        return o;
    };
    // The stop leg is created first, so it gets the lower order id and comes first in
    // orderReports.
    auto stop_leg = leg("STOP_LOSS_LIMIT", stop_limit, stop, "stopClientOrderId");
    stop_leg.tif = *tif;
    // The lambda returned a copy; both the copy used for the answer and the stored order need the
    // chosen time in force.
    orders.back().tif = *tif;
    auto limit_leg = leg("LIMIT_MAKER", price, 0, "limitClientOrderId");
    // Stored after the legs so that list_json below finds every leg id in orders.
    lists.push_back(l);

    Json answer = list_json(l);
    answer["orderReports"] = Json::array({order_report(stop_leg), order_report(limit_leg)});
    return FakeResponse::json(answer);
}

// orderListId wins over origClientOrderId; a non-numeric id is reported as -2013 not found, and a
// client id finds the newest list that carries it.
FakeResponse FakeBinance::State::query_list(const Params& p) {
    const List* found = nullptr;
    if (auto id = param(p, "orderListId")) {
        if (auto n = parse_int(*id)) found = find_list(*n);
    } else if (auto cid = param(p, "origClientOrderId")) {
        for (auto it = lists.rbegin(); it != lists.rend() && found == nullptr; ++it)
            if (it->cid == *cid) found = &*it;
    } else {
        return api_error(400, -1102,
                         "Param 'origClientOrderId' or 'orderListId' must be sent, but both "
                         "were empty/null!");
    }
    if (found == nullptr || found->hidden_until_ms > now_ms())
        return api_error(400, -2013, "Order list does not exist.");
    return FakeResponse::json(list_json(*found));
}

// The test-facing view of an order, with amounts as 8-decimal text.
FakeOrder FakeBinance::State::public_order(const Order& o) const {
    FakeOrder f;
    f.order_id = o.id;
    f.order_list_id = o.list_id;
    f.client_order_id = o.cid;
    f.symbol = o.symbol;
    f.side = o.side;
    f.type = o.type;
    f.time_in_force = o.tif;
    f.status = o.status;
    f.price = text8(o.price);
    f.orig_qty = text8(o.qty);
    f.executed_qty = text8(o.executed);
    f.cummulative_quote_qty = text8(o.quote);
    f.stop_price = text8(o.stop);
    f.time_ms = o.time_ms;
    f.commission = text8(o.commission);
    f.commission_asset = o.commission_asset;
    return f;
}

// ---------------------------------------------------------------- FakeBinance

namespace {

// Fills only the symbol, its assets, tick, min price, step, min quantity and min notional; every
// other FakeSymbol field keeps its default.
FakeSymbol make_symbol(std::string symbol, std::string base, std::string quote, std::string tick,
                       std::string min_price, std::string step, std::string min_qty,
                       std::string min_notional) {
    FakeSymbol s;
    s.symbol = std::move(symbol);
    s.base_asset = std::move(base);
    s.quote_asset = std::move(quote);
    s.tick_size = std::move(tick);
    s.min_price = std::move(min_price);
    s.step_size = std::move(step);
    s.min_qty = std::move(min_qty);
    s.min_notional = std::move(min_notional);
    return s;
}

}  // namespace

// The stream feeds by name, and whether upgrades are refused.
struct FakeBinance::Streams {
    // Guards feeds, raw_paths and refused_status; it is never held together with State's mutex.
    mutable std::mutex mutex;
    // An entry is created on first lookup by name.
    std::map<std::string, WsFeed> feeds;
    // Also holds paths that were registered as refused, so accept_streams can serve them again.
    std::set<std::string> raw_paths;  // served so far
    // 0 means upgrades are accepted; any other value is the HTTP status used to refuse new raw
    // paths.
    int refused_status = 0;

    // operator[] creates an empty feed for an unknown name, so asking about a stream brings it
    // into being.
    WsFeed feed(const std::string& name) {
        std::lock_guard lock(mutex);
        return feeds[name];
    }
};

FakeBinance::FakeBinance() : FakeBinance(FakeServer::Options{}) {}

// State and Streams are held by shared_ptr because the route handlers capture them and may run
// while this object is still being used.
FakeBinance::FakeBinance(FakeServer::Options server_options)
    : state_(std::make_shared<State>()),
      streams_(std::make_shared<Streams>()),
      server_(server_options) {
    // A symbol with its starting price, used only to seed the default markets below.
    struct Default {
        FakeSymbol symbol;
        double price;
    };
    // Fiat pairs tick at 0.0001 and crypto-quoted pairs at 0.00000001; in each case the min price
    // equals the tick.
    const std::string fiat_tick = "0.00010000", crypto_tick = "0.00000001";
    const std::vector<Default> defaults = {
        {make_symbol("XLMEUR", "XLM", "EUR", fiat_tick, fiat_tick, "1.00000000", "1.00000000",
                     "5.00000000"),
         0.25},
        {make_symbol("XLMUSDT", "XLM", "USDT", fiat_tick, fiat_tick, "1.00000000", "1.00000000",
                     "5.00000000"),
         0.27},
        {make_symbol("XLMUSDC", "XLM", "USDC", fiat_tick, fiat_tick, "1.00000000", "1.00000000",
                     "5.00000000"),
         0.27},
        {make_symbol("XLMBTC", "XLM", "BTC", crypto_tick, crypto_tick, "1.00000000", "1.00000000",
                     "0.00010000"),
         0.0000029},
        {make_symbol("XLMETH", "XLM", "ETH", crypto_tick, crypto_tick, "1.00000000", "1.00000000",
                     "0.00100000"),
         0.00008},
        {make_symbol("BTCEUR", "BTC", "EUR", "0.01000000", "0.01000000", "0.00001000", "0.00001000",
                     "5.00000000"),
         90000},
        {make_symbol("BTCUSDT", "BTC", "USDT", "0.01000000", "0.01000000", "0.00001000",
                     "0.00001000", "5.00000000"),
         95000},
        {make_symbol("BTCUSDC", "BTC", "USDC", "0.01000000", "0.01000000", "0.00001000",
                     "0.00001000", "5.00000000"),
         95000},
        {make_symbol("BNBEUR", "BNB", "EUR", "0.10000000", "0.10000000", "0.00100000", "0.00100000",
                     "5.00000000"),
         600},
        {make_symbol("BNBUSDT", "BNB", "USDT", "0.10000000", "0.10000000", "0.00100000",
                     "0.00100000", "5.00000000"),
         650},
        {make_symbol("BNBUSDC", "BNB", "USDC", "0.10000000", "0.10000000", "0.00100000",
                     "0.00100000", "5.00000000"),
         650},
    };
    // market_for creates each market with a suffix split, and the full FakeSymbol then replaces
    // that info.
    for (auto& d : defaults) {
        auto& m = state_->market_for(d.symbol.symbol);
        m.info = d.symbol;
        m.price = to_units(d.price);
    }
    // Stream routes are installed after the markets are seeded, so the raw stream paths cover
    // exactly these default symbols; later symbols get raw paths through stream().
    install_routes();
    install_stream_routes();
}

FakeBinance::~FakeBinance() {
    // The server is stopped first, so no handler is still running on the state while members are
    // destroyed.
    server_.stop();
}

void FakeBinance::install_routes() {
    // Every method and every path goes to handle; the capture keeps the State alive for as long as
    // the route lives.
    server_.route_prefix("*", "/",
                         [state = state_](const FakeRequest& req) { return state->handle(req); });
}

std::string FakeBinance::base_url() const {
    return server_.http_url();
}
std::string FakeBinance::ws_url() const {
    return server_.ws_url();
}
FakeServer& FakeBinance::server() {
    return server_;
}

// The clock is not owned and must outlive every request and call that reads the time.
void FakeBinance::set_clock(core::Clock* clock) {
    std::lock_guard lock(state_->mutex);
    state_->clock = clock;
}

void FakeBinance::set_time_skew(std::chrono::milliseconds skew) {
    std::lock_guard lock(state_->mutex);
    state_->skew = skew;
}

std::int64_t FakeBinance::server_time_ms() const {
    std::lock_guard lock(state_->mutex);
    return state_->now_ms();
}

void FakeBinance::set_credentials(std::string api_key, std::string secret) {
    std::lock_guard lock(state_->mutex);
    state_->api_key = std::move(api_key);
    state_->secret = std::move(secret);
}

// Replaces only info, keeping the price and data of an existing market.
void FakeBinance::add_symbol(FakeSymbol s) {
    std::lock_guard lock(state_->mutex);
    s.symbol = upper(s.symbol);
    state_->market_for(s.symbol).info = std::move(s);
}

// The lookup uses the name exactly as given, unlike the setters, so a lower-case name finds
// nothing.
std::optional<FakeSymbol> FakeBinance::symbol(const std::string& symbol) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->markets.find(symbol);
    if (it == state_->markets.end()) return std::nullopt;
    return it->second.info;
}

// Creates the market on demand, with a suffix split when it was never added.
void FakeBinance::set_price(const std::string& symbol, double price) {
    std::lock_guard lock(state_->mutex);
    state_->market_for(upper(symbol)).price = to_units(price);
}

// Returns 0.0 for an unknown symbol; like symbol(), the name is not upper-cased.
double FakeBinance::price(const std::string& symbol) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->markets.find(symbol);
    return it == state_->markets.end() ? 0.0 : to_double(it->second.price);
}

void FakeBinance::set_ticker_24h(const std::string& symbol, FakeTicker24h t) {
    std::lock_guard lock(state_->mutex);
    state_->market_for(upper(symbol)).stats = t;
}

void FakeBinance::set_klines(const std::string& symbol, const std::string& interval, Json rows) {
    std::lock_guard lock(state_->mutex);
    state_->market_for(upper(symbol)).klines[interval] = std::move(rows);
}

// Lines the rows up so the last candle ends just before the current interval starts: with a 60'000
// ms interval, now at 1'000'000 and 3 closes, the opens are 780'000, 840'000 and 900'000. An
// unknown interval starts at now.
void FakeBinance::set_klines_from_closes(const std::string& symbol, const std::string& interval,
                                         const std::vector<double>& closes,
                                         const std::vector<double>& volumes) {
    const auto iv = interval_ms(interval);
    const auto now = server_time_ms();
    const auto n = static_cast<std::int64_t>(closes.size());
    const std::int64_t first = iv > 0 ? now / iv * iv - n * iv : now;
    set_klines(symbol, interval, kline_rows(closes, interval, first, volumes));
}

// Each candle opens at the previous close (the first opens at its own close), with high and low
// 0.1 % outside: closes {1.0, 1.1} give a second candle with high 1.1011 and low 0.999. Missing
// volumes default to 1000.
Json FakeBinance::kline_rows(const std::vector<double>& closes, const std::string& interval,
                             std::int64_t first_open_ms, const std::vector<double>& volumes) {
    // An unknown interval still advances open times by 1 ms per row instead of stacking them.
    const auto iv = std::max<std::int64_t>(interval_ms(interval), 1);
    Json rows = Json::array();
    for (std::size_t i = 0; i < closes.size(); ++i) {
        const double close = closes[i];
        const double open = i == 0 ? close : closes[i - 1];
        const double high = std::max(open, close) * 1.001;
        const double low = std::min(open, close) * 0.999;
        const double volume = i < volumes.size() ? volumes[i] : 1000.0;
        const auto open_ms = first_open_ms + static_cast<std::int64_t>(i) * iv;
        rows.push_back({open_ms, text8(to_units(open)), text8(to_units(high)), text8(to_units(low)),
                        text8(to_units(close)), text8(to_units(volume)), open_ms + iv - 1,
                        text8(to_units(volume * close)), 10, text8(to_units(volume / 2)),
                        text8(to_units(volume * close / 2)), "0"});
    }
    return rows;
}

// Returns 0 for an unknown interval, which klines reports as -1120; "1M" is a fixed 30 days.
std::int64_t FakeBinance::interval_ms(const std::string& interval) {
    static const std::map<std::string, std::int64_t> kIntervals = {
        {"1s", 1'000},      {"1m", 60'000},      {"3m", 180'000},     {"5m", 300'000},
        {"15m", 900'000},   {"30m", 1'800'000},  {"1h", 3'600'000},   {"2h", 7'200'000},
        {"4h", 14'400'000}, {"6h", 21'600'000},  {"8h", 28'800'000},  {"12h", 43'200'000},
        {"1d", 86'400'000}, {"3d", 259'200'000}, {"1w", 604'800'000}, {"1M", 2'592'000'000},
    };
    auto it = kIntervals.find(interval);
    return it == kIntervals.end() ? 0 : it->second;
}

void FakeBinance::set_trades(const std::string& symbol, std::vector<FakeTrade> trades) {
    std::lock_guard lock(state_->mutex);
    state_->market_for(upper(symbol)).trades = std::move(trades);
}

void FakeBinance::set_depth(const std::string& symbol, std::vector<FakeLevel> bids,
                            std::vector<FakeLevel> asks) {
    std::lock_guard lock(state_->mutex);
    auto& m = state_->market_for(upper(symbol));
    m.bids = std::move(bids);
    m.asks = std::move(asks);
}

// Any futures setter creates the symbol's futures entry, which makes the symbol valid on all
// futures paths.
void FakeBinance::set_open_interest(const std::string& symbol, double contracts) {
    std::lock_guard lock(state_->mutex);
    state_->futures[upper(symbol)].open_interest = contracts;
}

void FakeBinance::set_long_short_accounts(const std::string& symbol,
                                          std::vector<FakeLongShort> points) {
    std::lock_guard lock(state_->mutex);
    state_->futures[upper(symbol)].accounts = std::move(points);
}

void FakeBinance::set_top_trader_positions(const std::string& symbol,
                                           std::vector<FakeLongShort> points) {
    std::lock_guard lock(state_->mutex);
    state_->futures[upper(symbol)].top_positions = std::move(points);
}

void FakeBinance::set_premium_index(const std::string& symbol, FakePremiumIndex index) {
    std::lock_guard lock(state_->mutex);
    state_->futures[upper(symbol)].premium = index;
}

void FakeBinance::set_open_interest_history(const std::string& symbol, std::vector<double> sums) {
    std::lock_guard lock(state_->mutex);
    state_->futures[upper(symbol)].oi_history = std::move(sums);
}

void FakeBinance::set_funding_history(const std::string& symbol, std::vector<double> rates) {
    std::lock_guard lock(state_->mutex);
    state_->futures[upper(symbol)].funding = std::move(rates);
}

// Replaces both amounts, and any locks on the asset, outright.
void FakeBinance::set_balance(const std::string& asset, double free, double locked) {
    std::lock_guard lock(state_->mutex);
    state_->balances[upper(asset)] = {to_units(free), to_units(locked)};
}

// An asset never seen gives a default FakeBalance.
FakeBalance FakeBinance::balance(const std::string& asset) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->balances.find(upper(asset));
    if (it == state_->balances.end()) return {};
    return {to_double(it->second.free), to_double(it->second.locked)};
}

// These rates drive fills and /api/v3/account, and tradeFee too unless set_trade_fee_rates
// overrode it.
void FakeBinance::set_commission(double maker, double taker) {
    std::lock_guard lock(state_->mutex);
    state_->maker = maker;
    state_->taker = taker;
}

void FakeBinance::set_trade_fee_rates(double maker, double taker) {
    std::lock_guard lock(state_->mutex);
    state_->trade_fee_rates = std::make_pair(maker, taker);
}

void FakeBinance::set_trade_fee_empty(bool empty) {
    std::lock_guard lock(state_->mutex);
    state_->trade_fee_empty = empty;
}

void FakeBinance::set_fill_mode(FillMode mode) {
    std::lock_guard lock(state_->mutex);
    state_->fill_mode = mode;
}

// Fills at the maker rate, as a resting order would; it also works on OCO legs, ending their list.
// It returns false for an unknown order or one not NEW.
bool FakeBinance::fill_order(std::int64_t order_id) {
    std::lock_guard lock(state_->mutex);
    auto* o = state_->find_order(order_id);
    if (o == nullptr || o->status != "NEW") return false;
    state_->fill(*o, state_->maker);
    return true;
}

std::vector<FakeOrder> FakeBinance::orders() const {
    std::lock_guard lock(state_->mutex);
    std::vector<FakeOrder> out;
    for (const auto& o : state_->orders)
        out.push_back(state_->public_order(o));
    return out;
}

// Newest order first; orders hidden by visible_after are returned as well.
std::optional<FakeOrder> FakeBinance::order_by_client_id(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->orders.rbegin(); it != state_->orders.rend(); ++it)
        if (it->cid == id) return state_->public_order(*it);
    return std::nullopt;
}

std::vector<FakeOrderList> FakeBinance::order_lists() const {
    std::lock_guard lock(state_->mutex);
    std::vector<FakeOrderList> out;
    for (const auto& l : state_->lists)
        out.push_back({l.id, l.cid, l.symbol, l.status, l.order_ids});
    return out;
}

// Counts from the server log, so posts answered by scripted faults are counted too.
std::size_t FakeBinance::order_posts() const {
    return request_count("POST", "/api/v3/order");
}

// Adds times separate one-shot entries; a times of 0 or less adds none.
void FakeBinance::fail_next(const std::string& method, const std::string& path, BinanceFault f,
                            int times) {
    std::lock_guard lock(state_->mutex);
    for (int i = 0; i < times; ++i)
        state_->one_shot.push_back({method, path, f});
}

void FakeBinance::fail_always(const std::string& method, const std::string& path, BinanceFault f) {
    std::lock_guard lock(state_->mutex);
    state_->persistent.push_back({method, path, std::move(f)});
}

// Latencies set by set_latency are not cleared.
void FakeBinance::clear_faults() {
    std::lock_guard lock(state_->mutex);
    state_->one_shot.clear();
    state_->persistent.clear();
}

// An entry with the same method and path is replaced; a delay of 0 stays stored as an entry and
// still matches first.
void FakeBinance::set_latency(const std::string& method, const std::string& path,
                              std::chrono::milliseconds d) {
    std::lock_guard lock(state_->mutex);
    auto& l = state_->latencies;
    std::erase_if(l, [&](const ScriptedFault& f) { return f.method == method && f.path == path; });
    BinanceFault f;
    f.delay = d;
    l.push_back({method, path, f});
}

// Matches the path exactly, for any method.
std::vector<FakeRequest> FakeBinance::requests(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : server_.requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

// "*" matches any method or any path, as in fault scripting.
std::size_t FakeBinance::request_count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests())
        if ((method == "*" || r.method == method) && (path == "*" || r.path == path)) ++n;
    return n;
}

void FakeBinance::clear_log() {
    server_.clear_log();
}

// ------------------------------------------------------------ market streams

namespace {

std::string lower_text(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Each level becomes a [price, qty] pair of 8-decimal strings.
Json levels_json(const std::vector<FakeLevel>& levels) {
    Json out = Json::array();
    for (const auto& l : levels)
        out.push_back(Json::array({text8(to_units(l.price)), text8(to_units(l.qty))}));
    return out;
}

// "a/b/c" of a combined stream's query.
std::vector<std::string> combined_streams(const FakeRequest& req) {
    // Splits the "streams" query on '/' and skips empty names: "a@x//b@y" gives two names and an
    // empty value gives none.
    std::vector<std::string> names;
    auto it = req.params.find("streams");
    if (it == req.params.end()) return names;
    const std::string& list = it->second;
    std::size_t start = 0;
    while (start <= list.size()) {
        auto slash = list.find('/', start);
        auto name =
            list.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!name.empty()) names.push_back(name);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return names;
}

}  // namespace

// The seven stream names served per symbol, always lower-cased.
std::vector<std::string> FakeBinance::stream_names(const std::string& symbol) {
    const std::string s = lower_text(symbol);
    return {s + "@bookTicker", s + "@kline_1m", s + "@kline_5m",     s + "@kline_15m",
            s + "@kline_1h",   s + "@kline_4h", s + "@depth20@100ms"};
}

// Registers /ws/<name> at most once per path, either serving its feed or refusing upgrades with
// the current refused status.
void FakeBinance::serve_raw_stream(const std::string& name) {
    const std::string path = "/ws/" + name;
    int refused;
    {
        std::lock_guard lock(streams_->mutex);
        // The path is recorded before the refusal check, so a refused path is remembered too.
        if (!streams_->raw_paths.insert(path).second) return;
        refused = streams_->refused_status;
    }
    if (refused != 0) {
        server_.refuse_websocket(path, refused);
        return;
    }
    server_.websocket(path, [streams = streams_, name](FakeWsSession& s) -> Task<void> {
        // The feed is looked up when a session connects, not when the route is registered.
        const WsFeed feed = streams->feed(name);
        auto serving = feed.serve(s);
        co_await std::move(serving);
    });
}

void FakeBinance::install_stream_routes() {
    // Each named feed is wrapped as {"stream", "data"}; a payload that does not parse as JSON is
    // sent as a string in data.
    server_.websocket("/stream", [streams = streams_](FakeWsSession& s) -> Task<void> {
        std::vector<FeedSubscription> subs;
        for (const auto& name : combined_streams(s.upgrade_request())) {
            subs.push_back(
                FeedSubscription{streams->feed(name), [name](const std::string& payload) {
                                     Json wrapped = Json::object();
                                     wrapped["stream"] = name;
                                     auto data = Json::parse(payload, nullptr, false);
                                     wrapped["data"] = data.is_discarded() ? Json(payload) : data;
                                     return wrapped.dump();
                                 }});
        }
        // A request naming no streams is closed with 1008.
        if (subs.empty()) {
            auto closing = s.close(1008, "no streams");
            co_await std::move(closing);
            co_return;
        }
        auto serving = WsFeed::serve(s, std::move(subs));
        co_await std::move(serving);
    });
    // Symbols are copied under State's mutex and registered after releasing it, so the two mutexes
    // are never held together.
    std::vector<std::string> symbols;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [symbol, market] : state_->markets)
            symbols.push_back(symbol);
    }
    for (const auto& symbol : symbols)
        for (const auto& name : stream_names(symbol))
            serve_raw_stream(name);
}

// Registers the raw path if needed, then returns the feed a test can push into.
WsFeed FakeBinance::stream(const std::string& name) {
    serve_raw_stream(name);
    return streams_->feed(name);
}

// feed() creates an empty feed when none exists, so an unknown name reports that feed's count, not
// an error.
std::size_t FakeBinance::stream_sessions(const std::string& name) const {
    return streams_->feed(name).sessions();
}

// The plan goes to all seven streams of the symbol.
void FakeBinance::plan_streams(const std::string& symbol, FeedPlan plan, int times) {
    for (const auto& name : stream_names(symbol))
        stream(name).plan_next(plan, times);
}

void FakeBinance::set_streams_default_plan(const std::string& symbol, FeedPlan plan) {
    for (const auto& name : stream_names(symbol))
        stream(name).set_default_plan(plan);
}

void FakeBinance::end_streams(const std::string& symbol, FeedPlan::End how, int code,
                              std::string reason) {
    for (const auto& name : stream_names(symbol))
        stream(name).end_open_sessions(how, code, reason);
}

// Refuses every raw path served so far and /stream; paths registered later are refused in
// serve_raw_stream.
void FakeBinance::refuse_streams(int status) {
    std::vector<std::string> paths;
    {
        std::lock_guard lock(streams_->mutex);
        streams_->refused_status = status;
        paths.assign(streams_->raw_paths.begin(), streams_->raw_paths.end());
    }
    paths.push_back("/stream");
    for (const auto& p : paths)
        server_.refuse_websocket(p, status);
}

// Clears the recorded paths so that serve_raw_stream does not skip them, then serves each again.
void FakeBinance::accept_streams() {
    std::vector<std::string> paths;
    {
        std::lock_guard lock(streams_->mutex);
        streams_->refused_status = 0;
        paths.assign(streams_->raw_paths.begin(), streams_->raw_paths.end());
        streams_->raw_paths.clear();
    }
    for (const auto& p : paths)
        serve_raw_stream(p.substr(4));  // after "/ws/"
    // Installs /stream again and the raw paths of every current market, including markets added
    // after construction.
    install_stream_routes();
}

// Events go to the lower-cased stream name, which is also where the route is registered.
void FakeBinance::push_book_ticker(const std::string& symbol, double bid, double ask) {
    stream(lower_text(symbol) + "@bookTicker").push(book_ticker_event(symbol, bid, ask));
}

void FakeBinance::push_kline(const std::string& symbol, const FakeKline& kline) {
    stream(lower_text(symbol) + "@kline_" + kline.interval)
        .push(kline_event(symbol, kline, kline.open_ms));
}

void FakeBinance::push_depth(const std::string& symbol, const std::vector<FakeLevel>& bids,
                             const std::vector<FakeLevel>& asks) {
    stream(lower_text(symbol) + "@depth20@100ms").push(depth_event(bids, asks));
}

// Bid and ask quantities are fixed at 1000.
std::string FakeBinance::book_ticker_event(const std::string& symbol, double bid, double ask,
                                           std::int64_t update_id) {
    Json e = Json::object();
    e["u"] = update_id;
    e["s"] = upper(symbol);
    e["b"] = text8(to_units(bid));
    e["B"] = "1000.00000000";
    e["a"] = text8(to_units(ask));
    e["A"] = "1000.00000000";
    return e.dump();
}

std::string FakeBinance::kline_event(const std::string& symbol, const FakeKline& k,
                                     std::int64_t event_ms) {
    // An unknown interval closes 60'000 ms after open; first and last trade ids come from trades,
    // so 5 trades give f 100 and L 104, and 0 trades give L 100.
    const std::int64_t span = interval_ms(k.interval);
    Json c = Json::object();
    c["t"] = k.open_ms;
    c["T"] = k.open_ms + (span > 0 ? span : 60000) - 1;
    c["s"] = upper(symbol);
    c["i"] = k.interval;
    c["f"] = 100;
    c["L"] = 100 + std::max<std::int64_t>(k.trades, 1) - 1;
    c["o"] = text8(to_units(k.open));
    c["c"] = text8(to_units(k.close));
    c["h"] = text8(to_units(k.high));
    c["l"] = text8(to_units(k.low));
    c["v"] = text8(to_units(k.volume));
    c["n"] = k.trades;
    c["x"] = k.closed;
    c["q"] = text8(to_units(k.volume * k.close));
    c["V"] = text8(to_units(k.volume / 2));
    c["Q"] = text8(to_units(k.volume * k.close / 2));
    c["B"] = "0";
    Json e = Json::object();
    e["e"] = "kline";
    e["E"] = event_ms;
    e["s"] = upper(symbol);
    e["k"] = std::move(c);
    return e.dump();
}

// The same shape as the depth REST answer, without bids or asks being cut to a limit.
std::string FakeBinance::depth_event(const std::vector<FakeLevel>& bids,
                                     const std::vector<FakeLevel>& asks,
                                     std::int64_t last_update_id) {
    Json e = Json::object();
    e["lastUpdateId"] = last_update_id;
    e["bids"] = levels_json(bids);
    e["asks"] = levels_json(asks);
    return e.dump();
}

// A bare event with a type and a time, built from the given time only.
std::string FakeBinance::server_shutdown_event(std::int64_t event_ms) {
    return Json{{"e", "serverShutdown"}, {"E", event_ms}}.dump();
}

}  // namespace orvane::test
