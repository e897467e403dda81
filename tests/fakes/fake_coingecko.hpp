// Loopback stand-in for the CoinGecko public API v3 (api.coingecko.com):
// GET /api/v3/global and /api/v3/coins/<id> in CoinGecko's shapes (numbers
// as JSON numbers, null where CoinGecko has no value), unknown coins as 404
// {"error":"coin not found"}, and its outages: the rate-limit answer (429
// {"status":{"error_code":429,"error_message":"You've exceeded the Rate
// Limit. ..."}}), a 5xx page from the CDN, a request that never gets an
// answer, a body cut mid-JSON. COINGECKO_URL of tests is base_url().
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_server.hpp"

namespace orvane::test {

// What a public data API answers instead of its data.
enum class ApiOutage {
    None,
    RateLimited,  // 429 with the service's own body
    ServerError,  // 503 HTML page
    Hang,         // the request is read, never answered
    Garbled,      // 200 with a body cut mid-JSON
};

struct FakeCoinGeckoGlobal {
    double market_cap_change_24h_usd = 0.5;
    double total_market_cap_eur = 2.4e12;
    double btc_dominance = 54.2;
};

struct FakeCoin {
    std::string id = "stellar";
    std::string symbol = "xlm";
    std::string name = "Stellar";
    std::optional<double> votes_up_pct = 55.0;
    std::optional<double> votes_down_pct = 45.0;
    std::optional<int> market_cap_rank = 25;
};

class FakeCoinGecko {
  public:
    FakeCoinGecko();
    FakeCoinGecko(const FakeCoinGecko&) = delete;
    FakeCoinGecko& operator=(const FakeCoinGecko&) = delete;

    std::string base_url() const { return server_.http_url(); }
    FakeServer& server() { return server_; }

    void set_global(FakeCoinGeckoGlobal g);
    // Adds or replaces the coin of that id.
    void set_coin(FakeCoin c);
    // Every answer until set back to None.
    void set_outage(ApiOutage outage);
    void set_latency(std::chrono::milliseconds d);
    std::size_t request_count(const std::string& path) const { return server_.request_count(path); }

  private:
    struct State;
    std::shared_ptr<State> state_;
    FakeServer server_;
};

}  // namespace orvane::test
