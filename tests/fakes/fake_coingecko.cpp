/*
 * Answers every GET on the fake server from one locked State. When the outage setting is not None,
 * it replaces every answer. Otherwise /api/v3/global is built from the global figures and
 * /api/v3/coins/<id> from the coin table, and any other path gets a 404. Setters change the State
 * under the same mutex, so later requests see the new values. The configured latency is attached
 * to each answer, outage answers included.
 */
#include "fakes/fake_coingecko.hpp"

#include <map>
#include <mutex>

namespace orvane::test {

using Json = nlohmann::ordered_json;

struct FakeCoinGecko::State {
    std::mutex mutex;
    FakeCoinGeckoGlobal global;
    std::map<std::string, FakeCoin> coins;
    ApiOutage outage = ApiOutage::None;
    std::chrono::milliseconds latency{0};

    // An unset value becomes JSON null rather than being left out.
    static Json optional(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

    FakeResponse outage_answer() const {
        switch (outage) {
            case ApiOutage::RateLimited:
                return FakeResponse::json(
                    Json{{"status",
                          {{"error_code", 429},
                           {"error_message",
                            "You've exceeded the Rate Limit. Please visit "
                            "https://www.coingecko.com/en/api/pricing to subscribe to our API "
                            "plans for higher rate limits."}}}},
                    429);
            case ApiOutage::ServerError:
                return FakeResponse::text(
                    "<html><head><title>503 Service Temporarily Unavailable</title></head>"
                    "<body><center><h1>503 Service Temporarily Unavailable</h1></center>"
                    "<hr><center>cloudflare</center></body></html>",
                    503, "text/html");
            case ApiOutage::Hang:
                return FakeResponse::fault_only(Fault::Hang);
            case ApiOutage::Garbled:
                // Status 200 with a body that stops mid-object, so a JSON parse fails although the
                // status looks fine.
                return FakeResponse::text("{\"data\": {\"active_cryptocurrencies\": 1", 200,
                                          "application/json; charset=utf-8");
            case ApiOutage::None:
                break;
        }
        return FakeResponse::json(Json::object());
    }

    FakeResponse global_answer() const {
        Json data = Json::object();
        data["active_cryptocurrencies"] = 17000;
        data["markets"] = 1200;
        // Other figures are fixed multiples of total_market_cap_eur; with the default 2.4e12 the
        // btc entry is about 2.67e7, usd is 2.592e12 and the eur volume below is 9.6e10.
        data["total_market_cap"] = {{"btc", global.total_market_cap_eur / 90000.0},
                                    {"eur", global.total_market_cap_eur},
                                    {"usd", global.total_market_cap_eur * 1.08}};
        data["total_volume"] = {{"eur", global.total_market_cap_eur * 0.04}};
        data["market_cap_percentage"] = {{"btc", global.btc_dominance}, {"eth", 12.1}};
        data["market_cap_change_percentage_24h_usd"] = global.market_cap_change_24h_usd;
        data["updated_at"] = 1767225600;
        return FakeResponse::json(Json{{"data", data}});
    }

    // Receives everything after /api/v3/coins/, e.g. stellar, while /api/v3/coins/stellar/tickers
    // arrives as stellar/tickers; ids must match a table key exactly, so that one misses and gets
    // 404.
    FakeResponse coin_answer(const std::string& id) const {
        const auto it = coins.find(id);
        if (it == coins.end()) return FakeResponse::json(Json{{"error", "coin not found"}}, 404);
        const FakeCoin& c = it->second;
        Json r = Json::object();
        r["id"] = c.id;
        r["symbol"] = c.symbol;
        r["name"] = c.name;
        r["sentiment_votes_up_percentage"] = optional(c.votes_up_pct);
        r["sentiment_votes_down_percentage"] = optional(c.votes_down_pct);
        r["market_cap_rank"] = c.market_cap_rank ? Json(*c.market_cap_rank) : Json(nullptr);
        r["community_data"] = {{"twitter_followers", 800000}, {"reddit_subscribers", 300000}};
        r["market_data"] = {{"current_price", {{"eur", 0.25}, {"usd", 0.27}}}};
        r["last_updated"] = "2026-01-01T00:00:00.000Z";
        return FakeResponse::json(r);
    }

    FakeResponse handle(const FakeRequest& req) {
        std::lock_guard lock(mutex);
        FakeResponse res;
        // The outage is checked first, so it overrides every path, unknown ones included.
        if (outage != ApiOutage::None)
            res = outage_answer();
        else if (req.path == "/api/v3/global")
            res = global_answer();
        else if (req.path.starts_with("/api/v3/coins/"))
            res = coin_answer(req.path.substr(std::string("/api/v3/coins/").size()));
        else
            res = FakeResponse::json(Json{{"error", "Incorrect path. Please check https://www.coingecko.com/api/"}}, 404);
        res.delay = latency;
        return res;
    }
};

FakeCoinGecko::FakeCoinGecko() : state_(std::make_shared<State>()) {
    // A fresh fake already knows the default coin, so /api/v3/coins/stellar answers without setup.
    state_->coins["stellar"] = FakeCoin{};
    // The prefix "/" makes this one handler receive every GET path.
    server_.route_prefix("GET", "/", [state = state_](const FakeRequest& req) {
        return state->handle(req);
    });
}

void FakeCoinGecko::set_global(FakeCoinGeckoGlobal g) {
    std::lock_guard lock(state_->mutex);
    state_->global = g;
}

void FakeCoinGecko::set_coin(FakeCoin c) {
    std::lock_guard lock(state_->mutex);
    // Keyed by id, so a coin with an existing id replaces the old entry.
    state_->coins[c.id] = std::move(c);
}

void FakeCoinGecko::set_outage(ApiOutage outage) {
    std::lock_guard lock(state_->mutex);
    state_->outage = outage;
}

void FakeCoinGecko::set_latency(std::chrono::milliseconds d) {
    std::lock_guard lock(state_->mutex);
    state_->latency = d;
}

}  // namespace orvane::test
