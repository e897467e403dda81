/*
 * Runs a fake WebSocket feed on "/". Its handler reads the client's first message, records it and
 * checks it as a subscribe request. It then answers either with an error and a close, or with a
 * subscriptions acknowledgement followed by the WsFeed. The handler and the accessors share one
 * State through a shared_ptr, guarded by its mutex. The static builders touch no session and only
 * return serialized message texts for tests to plan or push.
 */
#include "fakes/fake_coinbase.hpp"

#include <mutex>

namespace orvane::test {

// Shared by the socket handler and the accessors; the mutex guards both the feed and the recorded
// requests.
struct FakeCoinbase::State {
    mutable std::mutex mutex;
    WsFeed feed;
    std::vector<Json> subscriptions;
};

namespace {

using Json = FakeCoinbase::Json;

// The reason Coinbase gives for a subscribe request it cannot take, or empty.
std::string subscribe_problem(const Json& m) {
    // Checks run in order and the first failure wins, e.g. {"type":"subscribe"} with no
    // product_ids yields "No product ids provided" before channels are looked at.
    if (!m.is_object()) return "malformed JSON";
    if (m.value("type", "") != "subscribe") return "Type has to be either subscribe or unsubscribe";
    if (!m.contains("product_ids") || !m["product_ids"].is_array() || m["product_ids"].empty())
        return "No product ids provided";
    // One non-string entry rejects the whole request; channel entries get no such check and are
    // echoed back as given.
    for (const auto& p : m["product_ids"])
        if (!p.is_string()) return "product_ids must be strings";
    if (!m.contains("channels") || !m["channels"].is_array() || m["channels"].empty())
        return "No channels provided";
    return {};
}

// Turns (price, size) pairs into [[price, size], ...]; an empty side gives [].
Json levels(const std::vector<FakeCoinbase::Level>& side) {
    Json out = Json::array();
    for (const auto& [price, size] : side)
        out.push_back(Json::array({price, size}));
    return out;
}

}  // namespace

FakeCoinbase::FakeCoinbase() : FakeCoinbase(FakeServer::Options{}) {}

FakeCoinbase::FakeCoinbase(FakeServer::Options server_options)
    : state_(std::make_shared<State>()), server_(server_options) {
    install();
}

// Stops the server first; a handler still running keeps State alive through its own shared_ptr
// copy.
FakeCoinbase::~FakeCoinbase() {
    server_.stop();
}

void FakeCoinbase::install() {
    server_.websocket("/", [state = state_](FakeWsSession& s) -> Task<void> {
        auto reading = s.read();
        auto first = co_await std::move(reading);
        // The client closed or failed before sending anything, so nothing is recorded.
        if (!first) co_return;
        // Non-JSON text becomes a JSON string, which is not an object, so it is recorded and then
        // rejected as "malformed JSON".
        Json request = Json::parse(*first, nullptr, false);
        if (request.is_discarded()) request = Json(*first);
        {
            // Recorded before validation, so rejected requests also show in subscriptions().
            std::lock_guard lock(state->mutex);
            state->subscriptions.push_back(request);
        }
        if (const std::string problem = subscribe_problem(request); !problem.empty()) {
            Json error{{"type", "error"}, {"message", "Failed to subscribe"}, {"reason", problem}};
            auto sending = s.send_text(error.dump());
            co_await std::move(sending);
            // Close code 1000 with an empty reason ends the session right after the error.
            auto closing = s.close(1000, {});
            co_await std::move(closing);
            co_return;
        }
        Json channels = Json::array();
        // One entry per requested channel, each with the full product list: channels
        // ["ticker","matches"] and product_ids ["XLM-EUR"] give two entries, both listing XLM-EUR.
        for (const auto& name : request["channels"])
            channels.push_back(Json{{"name", name}, {"product_ids", request["product_ids"]}});
        Json answer{{"type", "subscriptions"}, {"channels", std::move(channels)}};
        auto answering = s.send_text(answer.dump());
        co_await std::move(answering);
        WsFeed feed;
        {
            // The feed is copied under the lock and served after it is released, so the mutex is
            // never held across the awaited serve.
            std::lock_guard lock(state->mutex);
            feed = state->feed;
        }
        auto serving = feed.serve(s);
        co_await std::move(serving);
    });
}

std::string FakeCoinbase::ws_url() const {
    return server_.ws_url();
}

FakeServer& FakeCoinbase::server() {
    return server_;
}

WsFeed FakeCoinbase::feed() const {
    std::lock_guard lock(state_->mutex);
    return state_->feed;
}

std::size_t FakeCoinbase::sessions() const {
    return server_.ws_sessions("/");
}

std::vector<FakeCoinbase::Json> FakeCoinbase::subscriptions() const {
    std::lock_guard lock(state_->mutex);
    return state_->subscriptions;
}

void FakeCoinbase::refuse(int status) {
    server_.refuse_websocket("/", status);
}

void FakeCoinbase::accept() {
    // Registers the same handler on "/" again through install().
    install();
}

std::string FakeCoinbase::ticker(const std::string& product, std::optional<std::string> price,
                                 std::optional<std::string> best_bid,
                                 std::optional<std::string> best_ask) {
    Json m = Json::object();
    m["type"] = "ticker";
    // sequence and trade_id are fixed at 1 for every ticker.
    m["sequence"] = 1;
    m["product_id"] = product;
    if (price) m["price"] = *price;
    m["open_24h"] = "0.25000000";
    m["volume_24h"] = "1000000.00000000";
    m["low_24h"] = "0.24000000";
    m["high_24h"] = "0.26000000";
    m["volume_30d"] = "30000000.00000000";
    if (best_bid) m["best_bid"] = *best_bid;
    m["best_bid_size"] = "100.00000000";
    if (best_ask) m["best_ask"] = *best_ask;
    m["best_ask_size"] = "100.00000000";
    m["side"] = "buy";
    m["time"] = "2026-01-01T00:00:00.000000Z";
    m["trade_id"] = 1;
    m["last_size"] = "10.00000000";
    return m.dump();
}

std::string FakeCoinbase::match(const std::string& product, const std::string& price,
                                const std::string& size, const std::string& time,
                                std::int64_t trade_id) {
    Json m = Json::object();
    m["type"] = "match";
    m["trade_id"] = trade_id;
    m["maker_order_id"] = "ac928c66-ca53-498f-9c13-a110027a60e8";
    m["taker_order_id"] = "132fb6ae-456b-4654-b4e0-d681ac05cea1";
    m["side"] = "buy";
    m["size"] = size;
    m["price"] = price;
    m["product_id"] = product;
    // The sequence follows the trade id, e.g. trade_id 3 gives sequence 53.
    m["sequence"] = 50 + trade_id;
    m["time"] = time;
    return m.dump();
}

std::string FakeCoinbase::snapshot(const std::string& product, const std::vector<Level>& bids,
                                   const std::vector<Level>& asks) {
    Json m = Json::object();
    m["type"] = "snapshot";
    m["product_id"] = product;
    m["bids"] = levels(bids);
    m["asks"] = levels(asks);
    return m.dump();
}

std::string FakeCoinbase::l2update(const std::string& product, const std::vector<Change>& changes,
                                   const std::string& time) {
    Json list = Json::array();
    for (const auto& c : changes)
        list.push_back(Json::array({c.side, c.price, c.size}));
    Json m = Json::object();
    m["type"] = "l2update";
    m["product_id"] = product;
    m["changes"] = std::move(list);
    m["time"] = time;
    return m.dump();
}

std::string FakeCoinbase::heartbeat(const std::string& product) {
    return Json{{"type", "heartbeat"},
                {"last_trade_id", 1},
                {"product_id", product},
                {"sequence", 1},
                {"time", "2026-01-01T00:00:00.000000Z"}}
        .dump();
}

std::string FakeCoinbase::oversized(const std::string& product, std::size_t bytes) {
    Json m = Json::object();
    m["type"] = "ticker";
    m["product_id"] = product;
    m["price"] = "0.25";
    // The padding alone is `bytes` characters, so the dumped text is longer than `bytes` by the
    // other fields.
    m["padding"] = std::string(bytes, 'x');
    return m.dump();
}

}  // namespace orvane::test
