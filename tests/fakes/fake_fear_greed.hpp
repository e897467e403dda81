// Loopback stand-in for the Crypto Fear & Greed Index (api.alternative.me):
// GET /fng/?limit=N answering {"name": "Fear and Greed Index", "data":
// [{"value": "40", "value_classification": "Fear", "timestamp": ...,
// "time_until_update": ...}], "metadata": {"error": null}} with the values as
// texts, newest first, and the outages of ApiOutage (429 "Too Many
// Requests" from the proxy, a 5xx page, a hang, a body cut mid-JSON).
// FEAR_GREED_URL of tests is base_url().
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "fakes/fake_coingecko.hpp"
#include "support/fake_server.hpp"

namespace orvane::test {

class FakeFearGreed {
  public:
    FakeFearGreed();
    FakeFearGreed(const FakeFearGreed&) = delete;
    FakeFearGreed& operator=(const FakeFearGreed&) = delete;

    std::string base_url() const { return server_.http_url(); }
    FakeServer& server() { return server_; }

    // The index of today; `value` is sent as written (tests of bad answers
    // send "n/a").
    void set_index(std::string value, std::string classification);
    void set_outage(ApiOutage outage);
    void set_latency(std::chrono::milliseconds d);
    std::size_t request_count() const { return server_.request_count("/fng/"); }

  private:
    struct State;
    std::shared_ptr<State> state_;
    FakeServer server_;
};

}  // namespace orvane::test
