// The agent: its start-up, the background services started in a fixed order,
// and the long-lived model session that gets a live snapshot every cycle and
// decides through tools.
//
// Modules built later plug into the Hooks and the service table; until they
// do, their members answer their empty values and their services are logged
// as unavailable and skipped. Nothing here ever places or cancels an order:
// a session that cannot reach the model changes nothing on the account.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/client.hpp"
#include "agent/host/tools.hpp"
#include "cloud/proto.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "telegram/telegram_listener.hpp"

namespace orvane::agent {

using core::Json;

// Reads of the outside world the loop needs. Every function is blocking (run
// on the worker pool) and may be empty: its value is then the empty one.
struct Hooks {
    // Default symbol's records (the Binance toolkit).
    std::function<Json()> portfolio;
    std::function<Json()> market;
    std::function<Json()> sentiment;
    // The memory document's `position` entry.
    std::function<Json()> position;
    // Pending operator instructions; fetching marks them read.
    std::function<std::vector<std::string>()> fetch_instructions;
    // The agent state record.
    std::function<Json()> agent_state;
    // Cloud hook: hands an event to the cloud sync; empty when not paired.
    std::function<void(const cloud::AnyEvent&)> enqueue_event;
    std::function<void()> increment_cycles;
    // Lessons section of the system prompt (runs a due distillation first).
    std::function<std::string()> lessons_section;
    // Moves exchange secrets from the environment into the keystore; gives
    // the names moved.
    std::function<std::vector<std::string>(const std::vector<std::string>&)> migrate_secrets;
};

// What a started background service leaves for the shutdown.
struct ServiceStart {
    // False: the service answered that it is off (not paired, network mode
    // off), which is not a failure.
    bool started = true;
    // Filled into the success line where it has a slot (stream counts, the
    // local address).
    std::string detail;
    // Awaited at shutdown within the step's limit (signal receiver, cloud
    // sync, streams).
    std::function<core::Task<void>()> stop;
    // Background task cancelled at shutdown (the local API).
    core::TaskHandle task;
    // Stream managers started (for the shutdown line).
    std::size_t pairs = 0;
};

struct ServiceContext {
    core::Executor executor;
    core::StopEvent* stop = nullptr;
};

using ServiceStarter = std::function<core::Task<ServiceStart>(ServiceContext&)>;

// Steps of the start-up order (1 to 9 are guarded services; 10 to 14 are
// periodic jobs).
enum ServiceStep : int {
    kWebSockets = 1,
    kLocalApi = 2,
    kCloudSync = 3,
    kCloudControl = 4,
    kOcoMonitor = 5,
    kCoinbaseOcoMonitor = 6,
    kMlBaselineSync = 7,
    kSignalReceiver = 8,
    kTelegramChat = 9,
};

// Periodic work (each blocking or a coroutine; empty: the job is not started).
struct Jobs {
    std::function<core::Task<void>()> ml_baseline_sync;
    std::function<void()> lesson_distillation;  // on its own thread
    std::function<core::Task<void>()> weekly_postmortem_check;
    std::function<core::Task<void>()> basket_reconcile;
    // Brackets (TP/SL) still owed to filled entries: placed as soon as the
    // exchange allows, so no entry stays unprotected and forgotten.
    std::function<core::Task<void>()> bracket_retry;
    // Every minute on the loop: stream managers dead for 5 minutes are
    // started again.
    std::function<void(core::Executor)> stream_revival;
};

struct AgentConfig {
    std::filesystem::path agent_dir;
    // Pause after a reply before the next snapshot (ORVANE_CYCLE_INTERVAL_S).
    core::Clock::Duration cycle_interval = std::chrono::seconds(60);
    // After a failed session (ORVANE_RESTART_DELAY_S).
    core::Clock::Duration restart_delay = std::chrono::seconds(30);
    core::Clock::Duration snapshot_retry_delay = std::chrono::seconds(15);
    // Between two runs of the lesson distillation thread (real time).
    core::Clock::Duration distillation_period = std::chrono::hours(24);
    core::Clock* clock = nullptr;    // null: the real clock
    core::Random* random = nullptr;  // null: the real source (job jitter)
    Hooks hooks;
    std::map<int, ServiceStarter> services;
    Jobs jobs;
    // The tool server, built once; sessions after a restart reuse it.
    std::shared_ptr<const agent::host::McpServer> tool_server;
    std::string system_prompt;
    // Host options for every session (system prompt, server, tools filled in
    // by run_session).
    agent::host::ClaudeAgentOptions host_options = agent::host::default_options();
    // Built-in tool factory (Read, Write, Edit, Bash) for the allowed names.
    std::function<std::vector<agent::host::SdkTool>(const std::filesystem::path&,
                                                  const std::vector<std::string>&)>
        builtin_tools;
};

// ------------------------------------------------------------- start-up
// Step A after the daemon has set up logging: settings (.env), the keystore
// migration line, stand-alone logging when nobody configured it, the tool
// server and the system prompt. Blocking: run it before the loop starts or
// on the worker pool.
AgentConfig load_agent(const std::filesystem::path& agent_dir);

// Names moved into the keystore at start-up, in this order.
const std::vector<std::string>& secret_names_to_migrate();

// The tool server "xlm-trading-tools" (empty until the tools land).
std::shared_ptr<const agent::host::McpServer> build_tool_server();

std::string build_system_prompt(const Hooks& hooks);
// The fixed part of the system prompt.
const std::string& base_system_prompt();

// ------------------------------------------------------------- messages
std::string initial_message(const std::filesystem::path& agent_dir,
                            std::chrono::system_clock::time_point now);
std::string restart_message(long long cycle_count, const std::filesystem::path& agent_dir);

// The live snapshot: portfolio, market, sentiment, position, each falling
// back to an empty map on its own. Blocking.
Json collect_market_snapshot(const Hooks& hooks);

// The snapshot text with the given pending instructions (not yet sanitised).
std::string format_snapshot_text(const Json& snapshot, std::chrono::system_clock::time_point now,
                                 const std::vector<std::string>& instructions);
// The snapshot text as sent: pending instructions fetched (and so marked
// read), the whole passed through sanitize_text. Blocking.
std::string format_snapshot(const Json& snapshot, const Hooks& hooks,
                            std::chrono::system_clock::time_point now);

// ------------------------------------------------------------- accounting
struct TurnUsage {
    long long input = 0, output = 0, cache_write = 0, cache_read = 0;
};
TurnUsage usage_of(const agent::host::ResultMessage& r);
// Adds a turn to cache_stats.json; gives the stats written.
Json update_cache_stats(const std::filesystem::path& agent_dir, const TurnUsage& u,
                        std::chrono::system_clock::time_point now);

// A failure the operator must fix (login, key, exhausted subscription).
bool is_auth_like_failure(const std::string& text);

// ------------------------------------------------------------- running
// Steps C to H: services, the session loop until `stop`, the shutdown.
core::Task<void> run_session(AgentConfig config, core::StopEvent& stop);

// The operator chat's model call: each question goes to a one-shot answerer
// made by `make` (the agent's: `claude` when installed, else the Messages
// API), its failures told apart for the chat's texts.
telegram::telegram_listener::AskModel chat_answerer(
    std::function<std::shared_ptr<agent::host::OneShot>()> make);

// The coroutine the daemon runs to its end. Returns after `stop` is set, once
// its services are shut down.
core::Task<void> main(core::StopEvent& stop);

}  // namespace orvane::agent
