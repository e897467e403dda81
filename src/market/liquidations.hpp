// Futures positioning of the XLMUSDT perpetual contract, from Binance's
// public USD-M futures API (no key): open interest and its last hour,
// long/short accounts, top-trader positioning and funding, turned into short
// signals that warn of liquidation cascades and short squeezes. Read-only
// context for the model, the cycle and the dashboard.
//
// Nothing here fails outward: each of the five sub-records degrades to
// {"error": "unavailable"} (no answer, an error status, nothing usable) or
// {"error": "parse_error"} (an answer that cannot be read), and the signals
// skip it. Binance writes numbers as text; a field that is there but is not
// a number is a parse error, never a zero.
//
// Thread-safe; blocking (call from worker threads). The five requests of one
// collection run side by side on threads of their own under one wait.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"

namespace orvane::market::liquidations {

using Json = core::Json;

inline constexpr const char* kFuturesSymbol = "XLMUSDT";
inline constexpr const char* kCacheKey = "liq:all";
inline constexpr double kCacheLifetimeS = 60;
inline constexpr const char* kNoSignalSummary = "Marché futures equilibre";

struct LiquidationOptions {
    // Empty: settings().binance_futures_url.
    std::string base_url;
    std::chrono::milliseconds request_timeout{8000};
    // How long a collection waits for its five requests.
    std::chrono::milliseconds wait{12000};
    // Time stamp of the record. Null: the real clock.
    core::Clock* clock = nullptr;
};

// Replaces the options (tests); current_options() is a copy.
void set_options(LiquidationOptions options);
LiquidationOptions current_options();

// ---- the five sub-records
Json get_open_interest();
Json get_long_short_ratio(std::string_view period = "5m", int limit = 5);
Json get_top_trader_ratio(std::string_view period = "5m", int limit = 3);
Json get_funding_rate();
Json get_open_interest_history(std::string_view period = "5m", int limit = 12);

// The futures record, cached under liq:all for 60 s.
Json get_all_liquidation_data();

// Tool get_liquidations (no parameters).
core::SdkTool get_liquidations_tool();

// orvane-liquidations: the futures record as JSON indented by 2.
int liquidations_cli(std::ostream& out);

// ------------------------------------------- pieces shared with market_intel

// One GET of a public JSON service, with the User-Agent those services are
// asked with. Never throws.
struct Fetched {
    enum class Status { Ok, Unavailable, ParseError };
    Status status = Status::Unavailable;
    Json body;
    // Why it is not Ok: "HTTP 429", the transport failure, "JSON illisible".
    std::string error;
    bool ok() const { return status == Status::Ok; }
};
Fetched fetch_json(const std::string& url, std::chrono::milliseconds timeout);

// An answer field that is there but cannot be read.
class BadField : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A number as Binance (text) or CoinGecko (number) writes it: nullopt when
// the key is absent or null; BadField when it is anything but a finite
// number, or `obj` is not an object.
std::optional<double> read_number(const Json& obj, std::string_view key);
// The same, BadField when absent too.
double need_number(const Json& obj, std::string_view key);
// A count of units as a whole number, as the records show contracts.
long long whole_units(double x);

}  // namespace orvane::market::liquidations
