/*
 * Routes LLM tasks to DeepSeek or Opus and records what each call cost. kTasks gives each task
 * type its name, default provider and token floor. route() picks the provider, calls DeepSeek with
 * the floor-raised token limit, and falls back to Opus when allowed on unavailability or a blank
 * answer. It records the cost in the ledger and returns the chain of providers tried. route_async
 * runs route on a worker. get_router builds one shared router lazily under a mutex, used by
 * route_text and by the llm_route tool handler.
 */
#include "llm/router.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "core/logging.hpp"
#include "core/runtime.hpp"

namespace orvane::llm {

namespace {

auto log() { return core::get_logger("xlm.llm"); }

// `value` is the task's name in the ledger and the tool. `provider` is the default route. `floor`
// is the smallest max_tokens sent to DeepSeek.
struct TaskInfo {
    TaskType type;
    const char* value;
    const char* provider;
    int floor;
};

// DECISION_CYCLE has no floor of its own: 2048 if it is ever sent to
// DeepSeek.
constexpr std::array<TaskInfo, 8> kTasks{{
    {TaskType::DECISION_CYCLE, "decision_cycle", "opus", 2048},
    {TaskType::POSTMORTEM_LONG, "postmortem_long", "deepseek-v4-pro", 8000},
    {TaskType::TRADE_SUMMARY, "trade_summary", "deepseek-v4-flash", 3000},
    {TaskType::LEARNING_NOTE, "learning_note", "deepseek-v4-pro", 6000},
    {TaskType::POSTMORTEM_WEEKLY, "postmortem_weekly", "deepseek-v4-pro", 12000},
    {TaskType::TELEGRAM_FORMAT, "telegram_format", "deepseek-v4-flash", 3000},
    {TaskType::NEWS_SUMMARY, "news_summary", "deepseek-v4-flash", 3000},
    {TaskType::JSON_EXTRACTION, "json_extraction", "deepseek-v4-flash", 2048},
}};

// A type absent from the table resolves to the first entry, decision_cycle with Opus.
const TaskInfo& info(TaskType t) {
    for (const auto& i : kTasks)
        if (i.type == t) return i;
    return kTasks[0];
}

bool blank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Guards g_router, so concurrent get_router calls build at most one router.
std::mutex g_router_mutex;
std::shared_ptr<Router> g_router;

}  // namespace

std::string task_value(TaskType t) { return info(t).value; }

// The match is exact and case-sensitive; any other string gives nullopt.
std::optional<TaskType> task_from_value(const std::string& value) {
    for (const auto& i : kTasks)
        if (value == i.value) return i.type;
    return std::nullopt;
}

std::string default_provider(TaskType t) { return info(t).provider; }
int token_floor(TaskType t) { return info(t).floor; }

Json RouterResponse::to_json() const {
    Json j = Json::object();
    j["text"] = text;
    j["provider_used"] = provider_used;
    j["model"] = model;
    j["cost_usd_cents"] = cost_usd_cents;
    j["prompt_tokens"] = prompt_tokens;
    j["completion_tokens"] = completion_tokens;
    j["latency_ms"] = latency_ms;
    j["fallback_chain"] = fallback_chain;
    return j;
}

Router::Router(std::shared_ptr<DeepSeekClient> deepseek, std::shared_ptr<OpusClient> opus,
               std::shared_ptr<CostTracker> ledger)
    : deepseek_(std::move(deepseek)), opus_(std::move(opus)), ledger_(std::move(ledger)) {}

// A null ledger skips recording.
void Router::record(const std::string& provider, TaskType task, long long prompt,
                    long long completion, long long cache_hits, double cents) {
    try {
        if (ledger_) ledger_->record(provider, task_value(task), prompt, completion, cache_hits, cents);
    } catch (const std::exception& e) {
        // The answer is paid for: failing the call now would only make the
        // caller pay for it again.
        log()->warn("Registre des couts LLM non mis a jour ({} {}): {}", provider,
                    task_value(task), e.what());
    }
}

// `chain` is taken by value so "opus" can be appended after whatever was tried first. The caller's
// max_tokens is sent unchanged, with no task floor.
RouterResponse Router::call_opus(const RouteRequest& request, std::vector<std::string> chain) {
    chain.push_back("opus");
    OpusChatResponse answer;
    try {
        answer = opus_->chat(request.messages, request.system, request.max_tokens,
                             request.temperature);
    } catch (const OpusUnavailable& e) {
        // Opus is the last resort, so its failure ends the call, with the task name in the
        // message.
        throw AllProvidersDown("Tous providers KO pour " + task_value(request.task) + " : " +
                               e.what());
    }
    // Cache-write tokens are not passed to the ledger as a count, but their price is included in
    // the cost.
    record("opus", request.task, answer.input_tokens, answer.output_tokens,
           answer.cache_read_tokens, answer.cost_usd_cents);
    RouterResponse r;
    r.text = answer.text;
    r.provider_used = "opus";
    r.model = answer.model;
    r.cost_usd_cents = answer.cost_usd_cents;
    r.prompt_tokens = answer.input_tokens;
    r.completion_tokens = answer.output_tokens;
    r.latency_ms = answer.latency_ms;
    r.fallback_chain = std::move(chain);
    return r;
}

RouterResponse Router::route(const RouteRequest& request) {
    const std::string provider =
        request.force_provider ? *request.force_provider : default_provider(request.task);
    std::vector<std::string> chain;
    // A forced "opus" skips DeepSeek and the fallback logic entirely.
    if (provider == "opus") return call_opus(request, std::move(chain));

    // Any provider name containing "pro" selects V4-Pro, and any other name selects V4-Flash. The
    // chain keeps the provider name as given.
    const std::string model =
        provider.find("pro") != std::string::npos ? "deepseek-v4-pro" : "deepseek-v4-flash";
    chain.push_back(provider);
    // Example: postmortem_weekly asked for 512 tokens is sent with 12000. DeepSeekClient::chat
    // then raises only limits below 4096 (Pro) or 2048 (Flash).
    const int max_tokens = std::max(request.max_tokens, token_floor(request.task));
    // A decision cycle forced onto DeepSeek never falls back, whatever allow_fallback says.
    const bool may_fall_back = request.allow_fallback && request.task != TaskType::DECISION_CYCLE;
    const std::string task = task_value(request.task);

    ChatResponse answer;
    try {
        // The system text is Opus's only: DeepSeek gets the messages alone.
        answer = deepseek_->chat(request.messages, model, max_tokens, request.temperature,
                                 request.json_mode);
    } catch (const DeepSeekUnavailable& e) {
        // Rethrown unchanged. DeepSeekHTTPError is not caught here and reaches the caller with no
        // fallback.
        if (!may_fall_back) throw;
        log()->warn("DeepSeek indisponible ({}), fallback Opus pour {}", e.what(), task);
        return call_opus(request, std::move(chain));
    }
    // Without fallback, a blank answer is recorded and returned as it is.
    if (blank(answer.text) && may_fall_back) {
        log()->warn("DeepSeek {} a renvoyé une réponse vide, fallback Opus pour {}", model, task);
        return call_opus(request, std::move(chain));
    }
    record(provider, request.task, answer.prompt_tokens, answer.completion_tokens,
           answer.cache_hit_tokens, answer.cost_usd_cents);
    RouterResponse r;
    r.text = answer.text;
    r.provider_used = provider;
    r.model = model;
    r.cost_usd_cents = answer.cost_usd_cents;
    r.prompt_tokens = answer.prompt_tokens;
    r.completion_tokens = answer.completion_tokens;
    r.latency_ms = answer.latency_ms;
    r.fallback_chain = std::move(chain);
    return r;
}

// `this` is captured, so the router must outlive the work. The tool handler holds a shared_ptr
// across the await for that reason.
core::Task<RouterResponse> Router::route_async(RouteRequest request) {
    auto work = core::run_sync([this, request = std::move(request)] { return route(request); });
    co_return co_await std::move(work);
}

// Built on first use with default clients and the process-wide ledger.
std::shared_ptr<Router> get_router() {
    std::lock_guard lock(g_router_mutex);
    if (!g_router)
        g_router = std::make_shared<Router>(std::make_shared<DeepSeekClient>(),
                                            std::make_shared<OpusClient>(), get_cost_tracker());
    return g_router;
}

// A null router makes the next get_router build a fresh default one.
void install_router(std::shared_ptr<Router> router) {
    std::lock_guard lock(g_router_mutex);
    g_router = std::move(router);
}

// Blocking. An unknown task name throws invalid_argument before any call, and the message is sent
// as a single user turn.
std::string route_text(const std::string& task_type, const std::string& message, int max_tokens,
                       double temperature) {
    const auto task = task_from_value(task_type);
    if (!task) throw std::invalid_argument("task_type inconnu: " + task_type);
    RouteRequest request;
    request.task = *task;
    request.messages = Json::array({Json{{"role", "user"}, {"content", message}}});
    request.max_tokens = max_tokens;
    request.temperature = temperature;
    return get_router()->route(request).text;
}

namespace {

// The enum lists seven tasks, leaving out decision_cycle.
Json route_schema() {
    Json task = core::schema_prop(
        "string",
        "Type de tache. trade_summary/postmortem/learning -> V4-Pro. telegram_format/news/json -> "
        "V4-Flash.");
    task["enum"] = Json::array({"trade_summary", "postmortem_long", "postmortem_weekly",
                                "learning_note", "telegram_format", "news_summary",
                                "json_extraction"});
    Json max_tokens = core::schema_prop("integer", "Defaut 512.");
    max_tokens["minimum"] = 16;
    max_tokens["maximum"] = 4096;
    Json temperature = core::schema_prop("number", "Defaut 0.4.");
    temperature["minimum"] = 0.0;
    temperature["maximum"] = 1.5;
    Json props = Json::object();
    props["task_type"] = std::move(task);
    props["prompt"] = core::schema_prop("string", "Contenu user message envoye au LLM.");
    props["system"] =
        core::schema_prop("string", "Optionnel : system prompt (utilise seulement si fallback Opus).");
    props["max_tokens"] = std::move(max_tokens);
    props["temperature"] = std::move(temperature);
    props["json_mode"] = core::schema_prop("boolean", "Force JSON output (DeepSeek response_format).");
    return core::object_schema(std::move(props), {"task_type", "prompt"});
}

// Model-given numbers are bounded before use: a huge or non-finite value
// must neither wrap a cast nor reach the provider.
int bounded_int(const Json& args, const char* key, int fallback, int lo, int hi) {
    // Absent or null gives the default. Example: 100.9 becomes 100, while 5000 or "512" throws.
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return fallback;
    if (!it->is_number()) throw std::invalid_argument(std::string(key) + " doit etre un nombre");
    const double v = it->get<double>();
    if (!std::isfinite(v) || v < lo || v > hi)
        throw std::invalid_argument(std::string(key) + " hors bornes [" + std::to_string(lo) +
                                    ", " + std::to_string(hi) + "]");
    return static_cast<int>(v);
}

// Same rules as bounded_int without the cast, so the value keeps its fraction.
double bounded_number(const Json& args, const char* key, double fallback, double lo, double hi) {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return fallback;
    if (!it->is_number()) throw std::invalid_argument(std::string(key) + " doit etre un nombre");
    const double v = it->get<double>();
    if (!std::isfinite(v) || v < lo || v > hi)
        throw std::invalid_argument(std::string(key) + " hors bornes");
    return v;
}

// A missing or non-string task_type is reported as an unknown task name. A `system` or `json_mode`
// of the wrong type is ignored rather than rejected.
core::Task<Json> route_tool_handler(Json args) {
    if (!args.is_object()) throw std::invalid_argument("parametres invalides");
    const auto task_it = args.find("task_type");
    const std::string task_text =
        task_it != args.end() && task_it->is_string() ? task_it->get<std::string>() : "";
    const auto task = task_from_value(task_text);
    if (!task) throw std::invalid_argument("task_type inconnu: " + task_text);
    const auto prompt_it = args.find("prompt");
    if (prompt_it == args.end() || !prompt_it->is_string())
        throw std::invalid_argument("parametre requis manquant: prompt");
    RouteRequest request;
    request.task = *task;
    request.messages =
        Json::array({Json{{"role", "user"}, {"content", prompt_it->get<std::string>()}}});
    request.max_tokens = bounded_int(args, "max_tokens", 512, 16, 4096);
    request.temperature = bounded_number(args, "temperature", 0.4, 0.0, 1.5);
    if (const auto s = args.find("system"); s != args.end() && s->is_string())
        request.system = s->get<std::string>();
    if (const auto j = args.find("json_mode"); j != args.end() && j->is_boolean())
        request.json_mode = j->get<bool>();
    // The shared_ptr keeps the router alive while route_async runs on its worker.
    auto router = get_router();
    auto routing = router->route_async(std::move(request));
    const RouterResponse r = co_await std::move(routing);
    co_return core::mcp_result(r.to_json());
}

}  // namespace

// Registers the llm_route tool with its schema and handler.
core::SdkTool route_tool() {
    return core::tool(
        "llm_route",
        "Delegue une tache LLM legere (formatage Telegram, resume de trade, post-mortem court, "
        "resume de news, extraction JSON, note d'apprentissage) au router, qui choisit DeepSeek "
        "V4-Pro ou V4-Flash selon task_type. Reduit le cout vs Opus 4.7 (-85 a -95%). Pour les "
        "decisions de trade critiques, garder Opus en direct via le cycle agent. Retourne le texte "
        "+ provider_used + cost_usd_cents + latency_ms.",
        route_schema(), route_tool_handler);
}

}  // namespace orvane::llm
