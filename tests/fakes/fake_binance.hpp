// Loopback stand-in for the Binance spot REST API (api.binance.com), on
// FakeServer. It answers with Binance's own shapes, codes and messages, so a
// client that passes against it does not meet its mistakes first in
// production: error bodies {"code":-1013,"msg":"Filter failure: LOT_SIZE"},
// statuses (400, 401, 429 and 418 with Retry-After, 5xx), numbers as texts
// with 8 decimals.
//
// Served:
//   public  GET /api/v3/ping, /api/v3/time, /api/v3/exchangeInfo (symbol=,
//           symbols=[...] or all), /api/v3/ticker/price, /api/v3/ticker/24hr,
//           /api/v3/klines, /api/v3/trades, /api/v3/depth
//   signed  GET /api/v3/account, GET /sapi/v1/asset/tradeFee,
//           POST /api/v3/order (LIMIT GTC), GET /api/v3/order,
//           DELETE /api/v3/order, GET /api/v3/openOrders,
//           POST /api/v3/order/oco (SELL), GET /api/v3/orderList
//
// Signed requests are checked the way Binance checks them, in this order:
//   X-MBX-APIKEY present (401 -2014 "API-key format invalid.") and known
//   (401 -2015 "Invalid API-key, IP, or permissions for action.");
//   timestamp and signature present (400 -1102 "Mandatory parameter ...");
//   recvWindow at most 60000 (400 -1131);
//   signature = hex HMAC-SHA256 with the secret over totalParams, the query
//   text concatenated with the body exactly as received, the signature pair
//   left out (400 -1022 "Signature for this request is not valid.");
//   timestamp within [serverTime - recvWindow, serverTime + 1000]
//   (400 -1021), recvWindow 5000 when not sent. Parameters may come in the
//   query, in an x-www-form-urlencoded body, or both.
//
// Orders (LIMIT, timeInForce GTC) are checked, in order: mandatory parameters
// (-1102), decimal texts without exponent (-1100 "Illegal characters found in
// parameter 'price'; ..."), at most 8 decimals (-1111), the symbol (-1121
// "Invalid symbol."), PRICE_FILTER, LOT_SIZE, NOTIONAL/MIN_NOTIONAL (-1013
// "Filter failure: <FILTER>"), a newClientOrderId already used by an open
// order (-2010 "Duplicate order sent."), the free balance (-2010 "Account has
// insufficient balance for requested action."). An accepted order locks its
// funds (quote for a buy, base for a sell) and, per the fill mode, rests as
// NEW or fills at once at its limit price. A fill takes the fee in BNB
// (75 % of the rate, valued at the BNB price of the quote) when free BNB
// covers it, else in the received asset: a buy of 100 XLM at 0.1 % credits
// 99.9 XLM. The answer is FULL by default (fills with commission and
// commissionAsset), or ACK / RESULT as newOrderRespType asks.
//
// OCO sell lists check price > last price > stopPrice (-2010 "The
// relationship of the prices for the orders is not correct."), the filters
// of both legs and the free base balance; they lock the quantity once and
// record two orders (STOP_LOSS_LIMIT, LIMIT_MAKER) that GET /api/v3/order also
// finds. GET /api/v3/orderList answers -2013 "Order list does not exist." and
// GET /api/v3/order -2013 "Order does not exist." for unknown ids.
//
// Faults: per method and path, one-shot (fail_next) or persistent
// (fail_always), answered before any check, or after the request was carried
// out (after_execution: "the order was placed but its answer was lost").
// Every request is logged by the FakeServer, refused ones included.
//
// USD-M futures public data, on the same server (BINANCE_FUTURES_URL of tests
// is base_url()), as fapi.binance.com serves it: GET /fapi/v1/openInterest,
// /fapi/v1/premiumIndex, /fapi/v1/fundingRate, /futures/data/
// globalLongShortAccountRatio, /futures/data/topLongShortPositionRatio,
// /futures/data/openInterestHist. No key; numbers as texts; lists oldest
// first, the last `limit` entries; an unknown contract is 400 -1121
// "Invalid symbol.", a bad period 400 -1120 "Invalid interval.". The faults
// and latencies above apply to these paths too.
//
// Market streams, on the same server (ws_url(), the BINANCE_WS_URL of
// tests): raw streams at /ws/<stream>, combined streams at
// /stream?streams=<a>/<b>/... whose messages come wrapped as
// {"stream":<name>,"data":<payload>}. Stream names are lower case
// ("xlmeur@bookTicker", "xlmeur@kline_1m", "xlmeur@depth20@100ms"); payloads
// have Binance's shapes (decimal texts with 8 decimals). Each stream is a
// scriptable WsFeed (session plans: send N messages then hold, close, drop or
// go silent; pushes to the open sessions), upgrades can be refused, and the
// sessions each stream carried are counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "fakes/ws_feed.hpp"
#include "support/fake_server.hpp"

namespace orvane::test {

using Json = nlohmann::ordered_json;

// One symbol of exchangeInfo with its filters, as decimal texts. The defaults
// are those of XLMEUR.
struct FakeSymbol {
    std::string symbol;       // "XLMEUR"
    std::string base_asset;   // "XLM"
    std::string quote_asset;  // "EUR"
    std::string status = "TRADING";
    std::string min_price = "0.00010000";
    std::string max_price = "1000.00000000";
    std::string tick_size = "0.00010000";
    std::string min_qty = "1.00000000";
    std::string max_qty = "9000000.00000000";
    std::string step_size = "1.00000000";
    std::string min_notional = "5.00000000";
    // "NOTIONAL" (current symbols) or "MIN_NOTIONAL" (the older filter).
    std::string notional_filter = "NOTIONAL";
};

struct FakeTicker24h {
    double price_change_percent = 0;
    double high = 0;          // 0: the last price
    double low = 0;           // 0: the last price
    double volume = 0;        // base asset
    double quote_volume = 0;  // quote asset
};

struct FakeTrade {
    double price = 0;
    double qty = 0;
    bool is_buyer_maker = false;
};

struct FakeLevel {
    double price = 0;
    double qty = 0;
};

struct FakeBalance {
    double free = 0;
    double locked = 0;
};

// An order as the fake holds it; numbers are texts with 8 decimals as
// Binance writes them.
struct FakeOrder {
    std::int64_t order_id = 0;
    std::int64_t order_list_id = -1;
    std::string client_order_id;
    std::string symbol;
    std::string side;           // "BUY", "SELL"
    std::string type;           // "LIMIT", "LIMIT_MAKER", "STOP_LOSS_LIMIT"
    std::string time_in_force;  // "GTC" ("" for LIMIT_MAKER)
    std::string status;         // "NEW", "FILLED", "CANCELED", "EXPIRED"
    std::string price;
    std::string orig_qty;
    std::string executed_qty;
    std::string cummulative_quote_qty;
    std::string stop_price = "0.00000000";
    std::int64_t time_ms = 0;
    std::string commission = "0.00000000";  // taken by the fill
    std::string commission_asset;           // "" until filled
};

struct FakeOrderList {
    std::int64_t order_list_id = 0;
    std::string list_client_order_id;
    std::string symbol;
    std::string list_order_status;        // "EXECUTING", "ALL_DONE"
    std::vector<std::int64_t> order_ids;  // the stop leg, then the limit maker
};

// One point of a futures long/short series (accounts or top-trader
// positions): fractions of 1, and long / short.
struct FakeLongShort {
    double long_account = 0.5;
    double short_account = 0.5;
    double ratio = 1.0;
};

struct FakePremiumIndex {
    double mark_price = 0;
    double index_price = 0;
    double last_funding_rate = 0;  // a fraction: 0.0001 is 0.01 %
};

// A scripted answer given instead of the normal one. Built by the named
// constructors, then adjusted.
struct BinanceFault {
    // 429 -1003 "Too much request weight used; ..." with Retry-After.
    static BinanceFault rate_limited(int retry_after_s = 30);
    // 418 -1003 "Way too much request weight used; IP banned until ..." with
    // Retry-After.
    static BinanceFault ip_banned(int retry_after_s = 120);
    // 400 -1021 "Timestamp for this request is outside of the recvWindow."
    static BinanceFault timestamp_outside();
    // 503 "Unknown error, please check your request or try again later.":
    // Binance sent it on but got no answer in time; execution status unknown.
    static BinanceFault unknown_status();
    // Any Binance error answer {"code":code,"msg":msg}, e.g. (408, -1007,
    // "Timeout waiting for response from backend server. Send status
    // unknown; execution status unknown.").
    static BinanceFault error(int status, int code, std::string msg);
    // A 5xx whose body is a proxy's HTML page, not Binance JSON.
    static BinanceFault server_error(int status = 502);
    // A connection-level failure (Hang, CloseWithoutAnswer, TruncatedBody).
    static BinanceFault transport(Fault f);
    // 200 with this body as it stands (a reply cut mid-JSON).
    static BinanceFault garbled(std::string body);

    // Carry the request out first (an order is placed, funds are locked),
    // then answer with this fault instead.
    BinanceFault& after_execution();
    BinanceFault& with_retry_after(std::optional<int> seconds);
    BinanceFault& with_delay(std::chrono::milliseconds d);
    // Carried out (as after_execution), but the order or list it made stays
    // invisible to lookups ("does not exist", -2013) until the fake's server
    // time has moved on by `d`: Binance answering an unknown outcome and not
    // showing the order yet.
    BinanceFault& visible_after(std::chrono::milliseconds d);

    int status = 0;
    int code = 0;
    std::string msg;
    std::string raw_body;  // answered as is when not empty (server_error)
    std::optional<int> retry_after_s;
    Fault fault = Fault::None;
    bool executed = false;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds hidden_for{0};
};

// One kline stream event's candle.
struct FakeKline {
    std::string interval = "1m";
    std::int64_t open_ms = 0;
    double open = 0, high = 0, low = 0, close = 0, volume = 0;
    std::int64_t trades = 0;
    bool closed = false;
};

enum class FillMode {
    Rest,  // orders stay NEW until fill_order()
    Fill,  // orders fill at once at their limit price (taker rate)
};

class FakeBinance {
  public:
    static constexpr const char* kApiKey =
        "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
    static constexpr const char* kSecret =
        "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";

    // Default market: XLMEUR 0.25, XLMUSDT 0.27, XLMUSDC 0.27, XLMBTC
    // 0.0000029, XLMETH 0.00008, BTCEUR 90000, BTCUSDT 95000, BTCUSDC 95000,
    // BNBEUR 600, BNBUSDT 650, BNBUSDC 650, with realistic filters (XLM
    // pairs: step 1, min 1; tick 0.0001 against fiat and stable coins,
    // 0.00000001 against BTC and ETH). Empty account, commissions 0.1 %,
    // fill mode Rest, kApiKey / kSecret accepted.
    FakeBinance();
    explicit FakeBinance(FakeServer::Options server_options);
    ~FakeBinance();
    FakeBinance(const FakeBinance&) = delete;
    FakeBinance& operator=(const FakeBinance&) = delete;

    // "http://127.0.0.1:<port>": BINANCE_API_URL / BinanceRestOptions::base_url.
    std::string base_url() const;
    std::string ws_url() const;
    // The server itself: its request log, or a route that overrides one of
    // the fake's (a later route for the same method and path wins).
    FakeServer& server();

    // ---- time ----
    // Server time = clock's wall time + skew. A null clock is the real one.
    void set_clock(core::Clock* clock);
    void set_time_skew(std::chrono::milliseconds skew);
    std::int64_t server_time_ms() const;

    // ---- credentials ----
    void set_credentials(std::string api_key, std::string secret);

    // ---- market data ----
    // Adds or replaces a symbol (its price, if any, is kept).
    void add_symbol(FakeSymbol s);
    std::optional<FakeSymbol> symbol(const std::string& symbol) const;
    // An unknown symbol is added with default filters, its assets split at a
    // known quote asset (EUR, USDT, USDC, BTC, ETH, BNB, FDUSD).
    void set_price(const std::string& symbol, double price);
    double price(const std::string& symbol) const;  // 0 when unknown
    void set_ticker_24h(const std::string& symbol, FakeTicker24h t);
    // Raw 12-field rows, oldest first.
    void set_klines(const std::string& symbol, const std::string& interval, Json rows);
    // Rows built by kline_rows, the last one closing now.
    void set_klines_from_closes(const std::string& symbol, const std::string& interval,
                                const std::vector<double>& closes,
                                const std::vector<double>& volumes = {});
    // Rows whose open is the previous close (the first opens at its close),
    // high/low 0.1 % beyond the body, volume from `volumes` (1000 when
    // missing), quote volume = volume x close, one open time per interval
    // from first_open_ms.
    static Json kline_rows(const std::vector<double>& closes, const std::string& interval,
                           std::int64_t first_open_ms, const std::vector<double>& volumes = {});
    // Milliseconds of a Binance interval text ("1m" ... "1M"); 0 when unknown.
    static std::int64_t interval_ms(const std::string& interval);
    void set_trades(const std::string& symbol, std::vector<FakeTrade> trades);  // oldest first
    void set_depth(const std::string& symbol, std::vector<FakeLevel> bids,
                   std::vector<FakeLevel> asks);  // best first

    // ---- USD-M futures (public) ----
    // A contract becomes known with its first datum.
    void set_open_interest(const std::string& symbol, double contracts);
    void set_long_short_accounts(const std::string& symbol, std::vector<FakeLongShort> points);
    void set_top_trader_positions(const std::string& symbol, std::vector<FakeLongShort> points);
    void set_premium_index(const std::string& symbol, FakePremiumIndex index);
    void set_open_interest_history(const std::string& symbol, std::vector<double> sums);
    void set_funding_history(const std::string& symbol, std::vector<double> rates);

    // ---- account ----
    void set_balance(const std::string& asset, double free, double locked = 0);
    FakeBalance balance(const std::string& asset) const;
    // Fractions: 0.001 is 0.1 % (the account answers makerCommission 10).
    void set_commission(double maker, double taker);
    // /sapi/v1/asset/tradeFee answers these rates instead of the account's.
    void set_trade_fee_rates(double maker, double taker);
    // /sapi/v1/asset/tradeFee answers [] (as for a symbol it does not list).
    void set_trade_fee_empty(bool empty);

    // ---- orders ----
    void set_fill_mode(FillMode mode);
    // Fills a NEW order at its price with the maker rate (an OCO leg also
    // expires its sibling). False when there is no such open order.
    bool fill_order(std::int64_t order_id);
    std::vector<FakeOrder> orders() const;
    std::optional<FakeOrder> order_by_client_id(const std::string& client_order_id) const;
    std::vector<FakeOrderList> order_lists() const;
    // POST /api/v3/order requests received, refused and faulted ones included.
    std::size_t order_posts() const;

    // ---- faults and latency ----
    // `method` and `path` may be "*". Faults for one request are taken from
    // the one-shot queue first, then the persistent one.
    void fail_next(const std::string& method, const std::string& path, BinanceFault f,
                   int times = 1);
    void fail_always(const std::string& method, const std::string& path, BinanceFault f);
    void clear_faults();
    // Delay before every answer of that method and path.
    void set_latency(const std::string& method, const std::string& path,
                     std::chrono::milliseconds d);

    // ---- what was received ----
    std::vector<FakeRequest> requests(const std::string& path) const;  // every method
    std::size_t request_count(const std::string& method, const std::string& path) const;
    void clear_log();

    // ---- market streams ----
    // The feed of one stream (created on first use, served raw and inside
    // combined sessions). A combined session takes its plan from its first
    // stream and receives the pushes of all its streams.
    WsFeed stream(const std::string& name);
    // The seven streams a market's manager reads: book ticker, the five
    // klines (1m 5m 15m 1h 4h), depth20@100ms.
    static std::vector<std::string> stream_names(const std::string& symbol);
    // Sessions that carried the stream, raw or combined.
    std::size_t stream_sessions(const std::string& name) const;
    // The same plan, or end, for all seven streams of a symbol.
    void plan_streams(const std::string& symbol, FeedPlan plan, int times = 1);
    void set_streams_default_plan(const std::string& symbol, FeedPlan plan);
    void end_streams(const std::string& symbol, FeedPlan::End how, int code = 1000,
                     std::string reason = {});
    // Every stream upgrade answered with this HTTP status, until
    // accept_streams().
    void refuse_streams(int status = 503);
    void accept_streams();

    // Pushed to the open sessions of the symbol's stream.
    void push_book_ticker(const std::string& symbol, double bid, double ask);
    void push_kline(const std::string& symbol, const FakeKline& kline);
    void push_depth(const std::string& symbol, const std::vector<FakeLevel>& bids,
                    const std::vector<FakeLevel>& asks);

    // Payloads as Binance sends them.
    static std::string book_ticker_event(const std::string& symbol, double bid, double ask,
                                         std::int64_t update_id = 1);
    static std::string kline_event(const std::string& symbol, const FakeKline& kline,
                                   std::int64_t event_ms = 0);
    static std::string depth_event(const std::vector<FakeLevel>& bids,
                                   const std::vector<FakeLevel>& asks,
                                   std::int64_t last_update_id = 1);
    static std::string server_shutdown_event(std::int64_t event_ms = 0);

  private:
    struct State;
    struct Streams;
    std::shared_ptr<State> state_;
    // Before server_: the stream scripts end with the server, before these.
    std::shared_ptr<Streams> streams_;
    FakeServer server_;
    void install_routes();
    void install_stream_routes();
    void serve_raw_stream(const std::string& name);
};

}  // namespace orvane::test
