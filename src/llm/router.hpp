// The LLM router: every language-model chore besides the trading decisions
// (formatting a Telegram message, condensing a summary, rewording a lesson,
// writing a post-mortem, extracting JSON) goes to the cheapest fitting model
// — DeepSeek V4-Pro or V4-Flash, or Claude Opus — with DeepSeek's failures
// falling back to Opus. Every completed call is written to the cost ledger.
//
// route() is the one implementation and is blocking: it runs on the calling
// worker and never waits on another worker or on the loop, so any number of
// pool workers may route at once (a worker parked on work queued behind it
// would deadlock the pool). route_async() runs it on the pool for coroutines.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"
#include "llm/cost_tracker.hpp"
#include "llm/deepseek_client.hpp"
#include "llm/opus_client.hpp"

namespace orvane::llm {

enum class TaskType {
    DECISION_CYCLE,
    POSTMORTEM_LONG,
    TRADE_SUMMARY,
    LEARNING_NOTE,
    POSTMORTEM_WEEKLY,
    TELEGRAM_FORMAT,
    NEWS_SUMMARY,
    JSON_EXTRACTION,
};

// "decision_cycle", ... ; the value of a text, nullopt when unknown.
std::string task_value(TaskType t);
std::optional<TaskType> task_from_value(const std::string& value);
// "opus", "deepseek-v4-pro" or "deepseek-v4-flash".
std::string default_provider(TaskType t);
// Smallest max_tokens sent to DeepSeek for the task.
int token_floor(TaskType t);

struct RouterResponse {
    std::string text;
    std::string provider_used;
    std::string model;
    double cost_usd_cents = 0;
    long long prompt_tokens = 0;
    long long completion_tokens = 0;
    long long latency_ms = 0;
    std::vector<std::string> fallback_chain;

    Json to_json() const;  // the llm_route tool's record
};

// Both providers failed: "Tous providers KO pour {task} : {error}".
class AllProvidersDown : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct RouteRequest {
    TaskType task = TaskType::TRADE_SUMMARY;
    Json messages = Json::array();  // [{role, content}, ...]
    int max_tokens = 512;
    double temperature = 0.4;
    std::optional<std::string> force_provider;
    std::optional<std::string> system;
    bool json_mode = false;
    bool allow_fallback = true;
};

class Router {
  public:
    Router(std::shared_ptr<DeepSeekClient> deepseek, std::shared_ptr<OpusClient> opus,
           std::shared_ptr<CostTracker> ledger);

    // Throws DeepSeekUnavailable (no fallback allowed), DeepSeekHTTPError,
    // AllProvidersDown. A ledger that cannot be written after a model
    // answered is a warning: the paid answer is still returned.
    RouterResponse route(const RouteRequest& request);
    core::Task<RouterResponse> route_async(RouteRequest request);

  private:
    RouterResponse call_opus(const RouteRequest& request, std::vector<std::string> chain);
    void record(const std::string& provider, TaskType task, long long prompt, long long completion,
                long long cache_hits, double cents);

    std::shared_ptr<DeepSeekClient> deepseek_;
    std::shared_ptr<OpusClient> opus_;
    std::shared_ptr<CostTracker> ledger_;
};

// Created on first use with both clients (keys from the environment) and the
// process-wide ledger.
std::shared_ptr<Router> get_router();
// Replaces it (tests); null: the next get_router() builds a fresh one.
void install_router(std::shared_ptr<Router> router);

// The blocking call the tools and jobs use (tool_server's router hook, the
// Telegram module's): one user message, returns the text. Throws what
// route throws, or std::invalid_argument for an unknown task type.
std::string route_text(const std::string& task_type, const std::string& message, int max_tokens,
                       double temperature);

// The tool llm_route.
core::SdkTool route_tool();

}  // namespace orvane::llm
