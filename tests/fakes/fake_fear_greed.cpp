/*
 * Serves GET /fng/ from one locked State holding the current reading, an outage setting and a
 * latency. With no outage, the limit query parameter decides how many daily entries come back, all
 * carrying the set value and classification with timestamps one day apart. Each outage kind
 * replaces that with its own canned answer. The latency is attached to every answer.
 */
#include "fakes/fake_fear_greed.hpp"

#include <algorithm>
#include <mutex>

namespace orvane::test {

using Json = nlohmann::ordered_json;

struct FakeFearGreed::State {
    std::mutex mutex;
    std::string value = "50";
    std::string classification = "Neutral";
    ApiOutage outage = ApiOutage::None;
    std::chrono::milliseconds latency{0};

    FakeResponse handle(const FakeRequest& req) {
        std::lock_guard lock(mutex);
        FakeResponse res;
        switch (outage) {
            case ApiOutage::RateLimited:
                res = FakeResponse::text(
                    "<html><head><title>429 Too Many Requests</title></head><body><center><h1>"
                    "429 Too Many Requests</h1></center><hr><center>nginx</center></body></html>",
                    429, "text/html");
                break;
            case ApiOutage::ServerError:
                res = FakeResponse::text(
                    "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad "
                    "Gateway</h1></center><hr><center>nginx</center></body></html>",
                    502, "text/html");
                break;
            case ApiOutage::Hang:
                res = FakeResponse::fault_only(Fault::Hang);
                break;
            case ApiOutage::Garbled:
                // 200 with JSON cut off inside the first entry, so parsing fails.
                res = FakeResponse::text("{\"name\": \"Fear and Greed Index\", \"data\": [{\"val",
                                         200, "application/json");
                break;
            case ApiOutage::None: {
                // Without a limit parameter exactly one entry is returned.
                long long limit = 1;
                if (auto it = req.params.find("limit"); it != req.params.end()) {
                    try {
                        // std::stoll reads a leading integer, so "5abc" gives 5; text with no
                        // leading number throws and becomes -1, taking the error answer below.
                        limit = std::stoll(it->second);
                    } catch (const std::exception&) {
                        limit = -1;
                    }
                }
                Json data = Json::array();
                // Negative limits, whether given or from a failed parse, get empty data and an
                // error message in metadata.
                if (limit < 0) {
                    res = FakeResponse::json(Json{{"name", "Fear and Greed Index"},
                                                  {"data", data},
                                                  {"metadata", {{"error", "Limit must be an integer"}}}});
                    break;
                }
                // Older days repeat today's reading; only the first one matters here.
                for (long long i = 0; i < std::max<long long>(1, limit == 0 ? 31 : limit); ++i)
                    data.push_back(Json{{"value", value},
                                        {"value_classification", classification},
                                        {"timestamp", std::to_string(1767225600 - i * 86400)},
                                        {"time_until_update", "43210"}});
                // With limit 0 the loop above built 31 entries and with limit 3 three, their
                // timestamps stepping back 86400 seconds each.
                res = FakeResponse::json(Json{{"name", "Fear and Greed Index"},
                                              {"data", data},
                                              {"metadata", {{"error", nullptr}}}});
                break;
            }
        }
        // Latency applies to outage answers too, Hang included.
        res.delay = latency;
        return res;
    }
};

FakeFearGreed::FakeFearGreed() : state_(std::make_shared<State>()) {
    server_.route("GET", "/fng/", [state = state_](const FakeRequest& req) {
        return state->handle(req);
    });
}

// Both strings are served verbatim; the value is not checked against the classification.
void FakeFearGreed::set_index(std::string value, std::string classification) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    state_->classification = std::move(classification);
}

void FakeFearGreed::set_outage(ApiOutage outage) {
    std::lock_guard lock(state_->mutex);
    state_->outage = outage;
}

void FakeFearGreed::set_latency(std::chrono::milliseconds d) {
    std::lock_guard lock(state_->mutex);
    state_->latency = d;
}

}  // namespace orvane::test
