// Loopback stand-in for the Coinbase Exchange public WebSocket feed
// (ws-feed.exchange.coinbase.com), on FakeServer at "/": the client's first
// message must be a subscribe request ({"type":"subscribe","product_ids":
// [...],"channels":[...]}), answered with Coinbase's "subscriptions"
// message, or with its "error" message and a close when malformed. Then the
// session follows its FeedPlan (send N messages, then hold, close, drop or
// go silent) and forwards pushed messages while it holds.
//
// Messages are built in Coinbase's shapes: decimal texts, ISO 8601 times
// with microseconds and "Z".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/ws_feed.hpp"
#include "support/fake_server.hpp"

namespace orvane::test {

class FakeCoinbase {
  public:
    using Json = nlohmann::ordered_json;
    using Level = std::pair<std::string, std::string>;  // price, size
    struct Change {
        std::string side;  // "buy" or "sell"
        std::string price;
        std::string size;
    };

    FakeCoinbase();
    explicit FakeCoinbase(FakeServer::Options server_options);
    ~FakeCoinbase();
    FakeCoinbase(const FakeCoinbase&) = delete;
    FakeCoinbase& operator=(const FakeCoinbase&) = delete;

    // "ws://127.0.0.1:<port>": COINBASE_WS_URL.
    std::string ws_url() const;
    FakeServer& server();
    // Session plans and pushes.
    WsFeed feed() const;
    // Sessions upgraded so far (subscribed or not).
    std::size_t sessions() const;
    // Every subscribe request received, parsed (the raw text as a JSON string
    // when it was not JSON).
    std::vector<Json> subscriptions() const;
    // Upgrades refused with this HTTP status until accept().
    void refuse(int status = 503);
    void accept();

    // ---- messages. A field given as nullopt is left out.
    static std::string ticker(const std::string& product, std::optional<std::string> price,
                              std::optional<std::string> best_bid = std::nullopt,
                              std::optional<std::string> best_ask = std::nullopt);
    static std::string match(const std::string& product, const std::string& price,
                             const std::string& size, const std::string& time,
                             std::int64_t trade_id = 1);
    static std::string snapshot(const std::string& product, const std::vector<Level>& bids,
                                const std::vector<Level>& asks);
    static std::string l2update(const std::string& product, const std::vector<Change>& changes,
                                const std::string& time = "2026-01-01T00:00:00.000000Z");
    static std::string heartbeat(const std::string& product);
    // A ticker-shaped message of at least `bytes` bytes.
    static std::string oversized(const std::string& product, std::size_t bytes);

  private:
    struct State;
    std::shared_ptr<State> state_;
    FakeServer server_;
    void install();
};

}  // namespace orvane::test
