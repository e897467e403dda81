// What the local API's tests share: the server on its own loop thread, a
// plain client (our HttpClient) and a raw socket for requests a well-behaved
// client would never send, and a stand-in exchange adapter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "exchanges/base.hpp"
#include "net/http_client.hpp"
#include "support/raw_http.hpp"

namespace orvane::test {

using core::Json;

// The App served on a loop of its own until destroyed.
class ServedApp {
  public:
    explicit ServedApp(api::AppOptions options) {
        // app_ is set before the loop thread starts, so port() and url() can read it from the test
        // thread.
        app_ = api::App::start(loop_.executor(), std::move(options));
        // The loop thread runs serve() until stop_ is set.
        thread_ = std::thread([this] { loop_.run(serve()); });
    }
    ~ServedApp() {
        // Setting stop_ lets serve() finish and the loop thread end. The join then completes, so
        // no thread is using the members when they are destroyed.
        stop_.set();
        thread_.join();
    }
    int port() const { return app_->port(); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }

  private:
    core::Task<void> serve() {
        std::vector<core::Task<void>> tasks;
        tasks.push_back(app_->run());
        tasks.push_back(stop_.wait());
        // Finishes when either the app's run or the stop wait completes.
        auto first = core::first_of(std::move(tasks));
        co_await std::move(first);
    }
    // Declared first, so it is destroyed after app_, stop_ and thread_.
    core::EventLoop loop_;
    core::StopEvent stop_;
    std::shared_ptr<api::App> app_;
    std::thread thread_;
};

struct Reply {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Json json() const { return Json::parse(body); }
    // Names are compared exactly, so pass them in lowercase. Returns the first match, or an empty
    // string if none is found.
    std::string header(const std::string& lower) const {
        for (const auto& [n, v] : headers)
            if (n == lower) return v;
        return {};
    }
};

inline Reply call(const std::string& method, const std::string& url,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string body = {}) {
    net::HttpRequest r;
    r.method = method;
    r.url = url;
    r.headers = std::move(headers);
    r.body = std::move(body);
    // A new connection per call, so no test inherits another test's kept-alive socket. The 30 s
    // limit bounds the whole exchange.
    r.fresh_connection = true;
    r.total_timeout = std::chrono::seconds(30);
    const auto res = net::http_client().perform(r);
    return Reply{res.status, res.body, res.headers};
}

// An exchange adapter whose answers a test sets.
class StubAdapter final : public exchanges::ExchangeAdapter {
  public:
    explicit StubAdapter(std::string name) : name_(std::move(name)) {}

    // Public fields that a test may replace before the adapter is used.
    Json portfolio = Json{{"quote_disponible", 100.0}};
    Json candles = Json{{"candles", Json::array()}};
    // Result of buy / sell / buy_with_oco; the default is a filled order.
    std::function<Json(const std::string& kind, double amount)> order = [](const std::string&,
                                                                          double amount) {
        // prix_limite is fixed at 0.25, and the gross and net amounts both equal the requested
        // amount.
        return Json{{"status", "success"}, {"prix_limite", 0.25}, {"montant_quote", amount},
                    {"montant_quote_net", amount}};
    };
    // Incremented on each order, before the log entry is appended, so a reader may briefly see a
    // count ahead of order_log.
    std::atomic<int> orders{0};
    // Guards order_log only.
    std::mutex mutex;
    std::vector<Json> order_log;

    std::string name() const override { return name_; }
    std::vector<std::string> symbols() const override { return {"XLMEUR"}; }
    std::string default_symbol() const override { return "XLMEUR"; }
    std::string normalize_symbol(std::string_view s) const override { return std::string(s); }
    std::pair<std::string, std::string> split_symbol(std::string_view) const override {
        return {"XLM", "EUR"};
    }
    Json get_market_data(std::string_view) override { return Json::object(); }
    Json get_advanced_data(std::string_view) override { return Json::object(); }
    Json get_candles(std::string_view, int, std::string_view) override { return candles; }
    Json get_sentiment(std::string_view) override { return Json::object(); }
    Json get_portfolio(std::string_view) override { return portfolio; }
    Json get_fee_info(std::string_view) override { return Json::object(); }
    Json buy(double amount, std::optional<double> price, std::string_view symbol) override {
        return record("buy", amount, price, symbol);
    }
    Json sell(double percent, std::optional<double> price, std::string_view symbol) override {
        // Passes the sell percentage through record's amount parameter.
        return record("sell", percent, price, symbol);
    }
    Json buy_with_oco(double amount, std::optional<double> price, std::optional<double>,
                      std::optional<double>, std::string_view symbol) override {
        // The two extra limit prices are ignored; only amount, price and symbol are logged.
        return record("buy_with_oco", amount, price, symbol);
    }

  private:
    // Logs under the lock, then calls order outside it. An order callback may therefore lock mutex
    // itself without deadlocking, since std::mutex is not recursive.
    Json record(const std::string& kind, double amount, std::optional<double> price,
                std::string_view symbol) {
        ++orders;
        {
            std::lock_guard lock(mutex);
            // An absent price is logged as null.
            order_log.push_back(Json{{"kind", kind},
                                     {"amount", amount},
                                     {"price", price ? Json(*price) : Json(nullptr)},
                                     {"symbol", std::string(symbol)}});
        }
        return order(kind, amount);
    }
    std::string name_;
};

}  // namespace orvane::test
