// Binance spot REST client: public market reads, signed account reads and
// orders, over the process HTTP client.
//
// Wire rules kept here so no caller has to know them:
// - A signed request carries timestamp and recvWindow; the signature is
//   HMAC-SHA256 (hex) over the exact percent-encoded query text that is sent.
// - The server-time offset is learnt from /api/v3/time on first signed use and
//   re-learnt once when the server answers -1021 (timestamp outside window).
// - 429 and 418 answers (and code -1003) put the whole client on hold until
//   Retry-After has passed; calls made meanwhile fail at once with
//   BinanceError::Kind::RateLimited instead of hammering the server.
// - Orders go out on a fresh connection and are never sent twice. When their
//   outcome is unknown (time-out, dropped connection, 5xx, -1006, -1007) the
//   order is looked up by its client order id before anything is answered.
// - Quantities and prices are written as plain decimals, never with exponent.
//
// Thread-safe: one instance is shared by every worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::market {

using Json = core::Json;

// A failure of a Binance call. what() is the text callers show (tools pass it
// on to the model): "Binance API error {status} {code}: {msg}" for an answered
// error, the transport's reason otherwise.
class BinanceError : public std::runtime_error {
  public:
    enum class Kind {
        Rejected,     // Binance answered with an error: nothing happened
        RateLimited,  // 429/418/-1003, or the client is on hold after one
        NotSent,      // the request never left (connection refused, DNS, TLS)
        Unknown,      // sent, no usable answer: it may have taken effect
        BadAnswer,    // 2xx whose body is not what the operation returns
        NoCredentials,
    };
    BinanceError(Kind kind, int http_status, int code, const std::string& what)
        : std::runtime_error(what), kind_(kind), http_status_(http_status), code_(code) {}
    Kind kind() const { return kind_; }
    int http_status() const { return http_status_; }
    int code() const { return code_; }  // Binance's error code, 0 when none

  private:
    Kind kind_;
    int http_status_;
    int code_;
};

struct BinanceRestOptions {
    std::string base_url;  // no trailing slash
    std::string api_key;
    std::string api_secret;
    bool testnet = false;
    std::int64_t recv_window_ms = 5000;
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds read_timeout{10000};   // public and account reads
    std::chrono::milliseconds order_timeout{10000};  // each order request
    // Retry-After missing from a 429/418: hold this long.
    std::chrono::seconds default_hold{60};
    // Looking up an order whose outcome is unknown: attempts, and the pause
    // between two lookups (on the clock below).
    int lookup_attempts = 3;
    std::chrono::milliseconds lookup_pause{500};
    // "Order does not exist" (-2013) right after an unknown outcome only
    // means "not visible yet": Binance may still be carrying the order out.
    // It proves the order was not placed once the request's time stamp plus
    // recvWindow (after which Binance refuses the request) plus this margin
    // has passed on the server's clock.
    std::chrono::milliseconds unknown_outcome_margin{5000};
    std::string ca_file;           // tests' self-signed servers
    core::Clock* clock = nullptr;  // null: the real clock
};

// Base address: BINANCE_API_URL (settings) for live, BINANCE_TESTNET_API_URL
// (default "https://testnet.binance.vision") for the test network. The key
// pair comes from get_credential (keystore, then environment); for the test
// network BINANCE_TESTNET_API_KEY / BINANCE_TESTNET_SECRET; the main pair
// (BINANCE_API_KEY / BINANCE_SECRET) only when BINANCE_TESTNET is "true" (any
// case), i.e. when the user declared the main pair a test-network pair. Live
// keys are never sent to the test network.
BinanceRestOptions binance_options_from_environment(bool testnet);

// PRICE_FILTER / LOT_SIZE / NOTIONAL (or MIN_NOTIONAL) of one symbol, as exact
// decimals (units, scale) parsed from the exchange's strings.
struct Decimal {
    long long units = 0;
    int scale = 0;
    double to_double() const;
    std::string text() const;  // plain, no exponent, trailing zeros dropped
};

struct SymbolFilters {
    std::string symbol;
    std::string base_asset;
    std::string quote_asset;
    Decimal tick_size{1, 5};  // defaults when a filter is missing
    Decimal min_price{0, 0};
    Decimal step_size{1, 0};
    Decimal min_qty{0, 0};
    Decimal min_notional{0, 0};

    // Price rounded to the nearest tick (half away from zero); nullopt when
    // the price is not finite or <= 0, or rounds to 0 ticks.
    std::optional<Decimal> price_to_tick(double price) const;
    // Quantity floored to the step size; nullopt when not finite or < 0.
    std::optional<Decimal> floor_to_step(double quantity) const;
};

// Order request as sent: one logical order has one client order id for its
// whole life, made by new_client_order_id().
struct LimitOrderRequest {
    std::string symbol;
    std::string side;  // "BUY" or "SELL"
    Decimal quantity;
    Decimal price;
    std::string client_order_id;
};

struct OcoSellRequest {
    std::string symbol;
    Decimal quantity;
    Decimal price;  // take-profit limit
    Decimal stop_price;
    Decimal stop_limit_price;
    std::string list_client_order_id;
};

class BinanceRest {
  public:
    using Params = std::vector<std::pair<std::string, std::string>>;

    explicit BinanceRest(BinanceRestOptions options);
    ~BinanceRest();
    BinanceRest(const BinanceRest&) = delete;
    BinanceRest& operator=(const BinanceRest&) = delete;

    const BinanceRestOptions& options() const { return options_; }
    bool has_credentials() const;

    // ---- public market data (each throws BinanceError) ----
    Json ticker_price(const std::string& symbol);  // {"symbol","price"}
    Json ticker_24h(const std::string& symbol);    // the 24hr statistics object
    // Candles whose open time lies in [start_ms, end_ms] when given (the
    // first `limit` of them from start_ms on), else the latest `limit`.
    Json klines(const std::string& symbol, const std::string& interval, int limit,
                std::optional<std::int64_t> start_ms = std::nullopt,
                std::optional<std::int64_t> end_ms = std::nullopt);
    Json trades(const std::string& symbol, int limit);
    Json depth(const std::string& symbol, int limit);
    std::int64_t server_time_ms();
    // exchangeInfo of the symbol, cached for the client's life (an hour at
    // most, so filter changes are picked up).
    SymbolFilters filters(const std::string& symbol);

    // ---- signed ----
    Json account();
    Json trade_fee(const std::string& symbol);  // array from /sapi/v1/asset/tradeFee

    // Places a LIMIT GTC order (newOrderRespType FULL); returns Binance's
    // answer (orderId, status, clientOrderId, executedQty, fills with their
    // commission, ...). An empty client_order_id gets a fresh one. An unknown
    // outcome (a 2xx whose body cannot be read included) is resolved by
    // lookups spaced by lookup_pause: the found order is returned in the GET
    // /api/v3/order shape, which has executedQty but no fills. "Does not
    // exist" (-2013) proves nothing until placement_settled(); after that it
    // means the order was not placed and BinanceError Rejected is thrown.
    // When the lookups cannot conclude, BinanceError Unknown is thrown (its
    // text says not to re-send) and the order is never re-sent. A -1021
    // refusal (nothing done) is sent again once, after the server time was
    // re-learnt.
    Json new_limit_order(const LimitOrderRequest& order);
    // POST /api/v3/order/oco (SELL, stopLimitTimeInForce GTC); same unknown-
    // outcome rule, resolved through GET /api/v3/orderList?origClientOrderId.
    Json new_oco_sell(const OcoSellRequest& order);
    // GET /api/v3/order?symbol=&origClientOrderId=
    Json query_order(const std::string& symbol, const std::string& client_order_id);
    // GET /api/v3/orderList?origClientOrderId= (the list client order id)
    Json query_order_list(const std::string& list_client_order_id);

    // The server's time as this client reckons it (local clock + learnt
    // offset), without asking. Stamp for placement_settled().
    std::int64_t server_now_ms() const;
    // True once an order sent at or before `sent_server_ms` can no longer
    // appear: its recvWindow and the margin have passed. Until then a -2013
    // lookup only means "not visible yet".
    bool placement_settled(std::int64_t sent_server_ms) const;

    // Unique per process and time: "orv" + 29 chars [A-Za-z0-9] at most 36
    // (Binance's limit), matching ^[\.A-Z\:/a-z0-9_-]{1,36}$.
    static std::string new_client_order_id();

    // Generic calls (other Parts' endpoints).
    Json get_public(const std::string& path, const Params& params);
    Json send_signed(const std::string& method, const std::string& path, Params params);

  private:
    struct Impl;
    BinanceRestOptions options_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::market
