/*
 * Keeps a JSON ledger of LLM call costs for the current UTC month and summarises it. record takes
 * an in-process mutex and then a file lock beside the ledger, and loads and repairs the document.
 * It moves the previous month's entries into history when the month changes, appends the call,
 * folds the oldest entries past kMaxEntries into an overflow total, and rewrites the file
 * atomically. monthly_summary reads the file under the mutex only, adds up overflow and entries by
 * provider and task, and compares the total with the same tokens priced at fixed Opus rates. A
 * shared default tracker is created on first use and can be replaced.
 */
#include "llm/cost_tracker.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/file_lock.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"

namespace orvane::llm {

namespace fs = std::filesystem;

namespace {

auto log() { return core::get_logger("xlm.llm"); }

// The all-Opus bill is priced at these fixed list prices, whatever the
// price settings say: the saving is measured against the same yardstick
// every month.
constexpr double kOpusInputPerMtok = 15.0;
constexpr double kOpusOutputPerMtok = 75.0;

// Running totals of the entries dropped from the entries list, so that summaries still count them.
Json empty_overflow() {
    return Json{{"count", 0},
                {"total_cost", 0.0},
                {"prompt_tokens", 0},
                {"completion_tokens", 0},
                {"by_provider", Json::object()},
                {"by_task", Json::object()}};
}

Json fresh_state(const std::string& month) {
    return Json{{"current_month", month}, {"entries", Json::array()}, {"history", Json::object()}};
}

// Missing keys, wrong types and non-object documents all read as 0, so a hand-edited ledger never
// throws here.
double number(const Json& j, const char* key) {
    if (!j.is_object()) return 0;
    const auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

long long count(const Json& j, const char* key) {
    const double v = number(j, key);
    // Only finite values below 9e15 in magnitude are converted, which keeps the cast in range and
    // the double exact as an integer; anything else counts as 0.
    return std::isfinite(v) && std::fabs(v) < 9e15 ? static_cast<long long>(v) : 0;
}

// Missing or non-string values give an empty string, which then becomes the "" key in the
// breakdowns.
std::string text(const Json& j, const char* key) {
    if (!j.is_object()) return {};
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The parts of a loaded document that the ledger uses, each replaced by
// its empty form when it has the wrong shape.
Json normalised(Json doc, const std::string& month) {
    // current_month is set to the given month only when it is absent or not a string. An existing
    // month is kept so that record can detect the rollover.
    if (!doc.contains("current_month") || !doc["current_month"].is_string())
        doc["current_month"] = month;
    if (!doc.contains("entries") || !doc["entries"].is_array()) doc["entries"] = Json::array();
    if (!doc.contains("history") || !doc["history"].is_object()) doc["history"] = Json::object();
    return doc;
}

// A ledger that is valid JSON but not a ledger at all is kept, like an
// unparsable one, before a fresh ledger replaces it.
void keep_aside(const fs::path& file, std::chrono::system_clock::time_point now) {
    const std::string base =
        file.filename().string() + ".corrupt-" + core::format_local(now, "%Y%m%d-%H%M%S");
    // The name carries a local timestamp. If that name is taken, suffixes -1 to -999 are tried,
    // and when all 1000 names exist the call throws instead of overwriting.
    for (int n = 0; n < 1000; ++n) {
        const fs::path candidate = file.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
        std::error_code ec;
        if (fs::exists(candidate, ec)) continue;
        fs::rename(file, candidate);
        log()->warn("llm_cost.json n'est pas un registre, mis de cote: {}", candidate.string());
        return;
    }
    throw std::runtime_error("llm_cost.json invalide, mise de cote impossible");
}

// Adds one entry to the overflow totals: count goes up by 1, the cost goes to the total and to its
// provider and task keys, and the tokens go to the token sums. Malformed breakdowns are reset to
// empty first.
void fold(Json& overflow, const Json& entry) {
    const std::string provider = text(entry, "provider");
    const std::string task = text(entry, "task");
    const double cost = number(entry, "cost_usd_cents");
    overflow["count"] = count(overflow, "count") + 1;
    overflow["total_cost"] = number(overflow, "total_cost") + cost;
    overflow["prompt_tokens"] = count(overflow, "prompt_tokens") + count(entry, "prompt_tokens");
    overflow["completion_tokens"] =
        count(overflow, "completion_tokens") + count(entry, "completion_tokens");
    if (!overflow.contains("by_provider") || !overflow["by_provider"].is_object())
        overflow["by_provider"] = Json::object();
    if (!overflow.contains("by_task") || !overflow["by_task"].is_object())
        overflow["by_task"] = Json::object();
    overflow["by_provider"][provider] = number(overflow["by_provider"], provider.c_str()) + cost;
    overflow["by_task"][task] = number(overflow["by_task"], task.c_str()) + cost;
}

double hypothetical_opus_cents(long long prompt, long long completion) {
    // Opus price in cents. For example, 1,000,000 prompt tokens and 100,000 completion tokens give
    // (15,000,000 + 7,500,000) / 1,000,000 × 100 = 2250 cents.
    return (static_cast<double>(prompt) * kOpusInputPerMtok +
            static_cast<double>(completion) * kOpusOutputPerMtok) /
           1'000'000.0 * 100.0;
}

std::mutex g_default_mutex;
std::shared_ptr<CostTracker> g_default;

}  // namespace

Json CostEntry::to_json() const {
    Json j = Json::object();
    j["ts"] = ts;
    j["provider"] = provider;
    j["task"] = task;
    j["prompt_tokens"] = prompt_tokens;
    j["completion_tokens"] = completion_tokens;
    j["cache_hit_tokens"] = cache_hit_tokens;
    j["cost_usd_cents"] = cost_usd_cents;
    return j;
}

// A null clock means the real clock.
CostTracker::CostTracker(fs::path file, core::Clock* clock)
    : file_(std::move(file)), clock_(clock ? *clock : core::real_clock()) {}

std::string CostTracker::current_month() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock_.now());
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[16];
    // Month key in UTC as a four-digit year and two-digit month; history stores a finished month
    // under this key.
    std::snprintf(buf, sizeof buf, "%04d-%02d", utc.tm_year + 1900, utc.tm_mon + 1);
    return buf;
}

void CostTracker::record(const std::string& provider, const std::string& task,
                         long long prompt_tokens, long long completion_tokens,
                         long long cache_hit_tokens, double cost_usd_cents) {
    const auto now = clock_.now();
    const std::string month = current_month();
    // Mutex first, then the file lock. Threads of this process queue on the mutex, and other
    // processes wait on the lock beside the file, which is held until the write below.
    std::lock_guard in_process(mutex_);
    if (!file_.parent_path().empty()) fs::create_directories(file_.parent_path());
    const core::FileLock across_processes(core::FileLock::beside(file_));

    Json state;
    auto loaded = core::load_json_state(file_, now);
    switch (loaded.status) {
        case core::JsonLoad::Missing:
            state = fresh_state(month);
            break;
        case core::JsonLoad::Corrupt:
            // A corrupt file that could not be moved aside stops the call, so it is never
            // overwritten.
            if (loaded.moved_to.empty())
                throw std::runtime_error("llm_cost.json illisible et impossible a mettre de cote");
            state = fresh_state(month);
            break;
        case core::JsonLoad::Ok:
            // Valid JSON that is not an object is moved aside by keep_aside before a fresh ledger
            // starts.
            if (!loaded.value.is_object()) {
                keep_aside(file_, now);
                state = fresh_state(month);
            } else {
                state = normalised(std::move(loaded.value), month);
            }
            break;
    }

    // Month rollover: the old month's entries are kept in history under its key, and overflow
    // restarts empty, so its totals are not carried into history.
    if (state["current_month"].get<std::string>() != month) {
        state["history"][state["current_month"].get<std::string>()] = state["entries"];
        state["current_month"] = month;
        state["entries"] = Json::array();
        state["overflow"] = empty_overflow();
    }

    CostEntry e;
    e.ts = core::iso_utc_offset(now);
    e.provider = provider;
    e.task = task;
    e.prompt_tokens = prompt_tokens;
    e.completion_tokens = completion_tokens;
    e.cache_hit_tokens = cache_hit_tokens;
    e.cost_usd_cents = cost_usd_cents;
    Json& entries = state["entries"];
    entries.push_back(e.to_json());

    // Only the newest kMaxEntries entries stay. The oldest surplus is folded into overflow before
    // being erased, so summaries still include it.
    if (entries.size() > kMaxEntries) {
        const std::size_t surplus = entries.size() - kMaxEntries;
        if (!state.contains("overflow") || !state["overflow"].is_object())
            state["overflow"] = empty_overflow();
        for (std::size_t i = 0; i < surplus; ++i)
            fold(state["overflow"], entries[i]);
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(surplus));
    }
    // The atomic write, indented by 2, still runs under both locks.
    core::write_json_atomic(file_, state, 2);
}

Json CostTracker::monthly_summary() {
    Json entries = Json::array();
    Json overflow = empty_overflow();
    std::string month = current_month();
    {
        std::lock_guard lock(mutex_);
        // Read only: a damaged file is left for the next record to move aside.
        const auto content = core::read_text(file_);
        const auto doc = content ? core::parse_tolerant(*content) : std::nullopt;
        // A missing, unreadable or non-object file gives an all-zero summary for the current
        // month.
        if (doc && doc->is_object()) {
            const Json state = normalised(*doc, month);
            // The month reported is the file's, so before the first record of a new month the
            // summary still shows the previous month.
            month = state["current_month"].get<std::string>();
            entries = state["entries"];
            if (state.contains("overflow") && state["overflow"].is_object())
                overflow = state["overflow"];
        }
    }

    // The overflow totals are the starting point, and each kept entry is added on top.
    double total = number(overflow, "total_cost");
    Json by_provider = overflow.contains("by_provider") && overflow["by_provider"].is_object()
                           ? overflow["by_provider"]
                           : Json::object();
    Json by_task = overflow.contains("by_task") && overflow["by_task"].is_object()
                       ? overflow["by_task"]
                       : Json::object();
    double hypothetical =
        hypothetical_opus_cents(count(overflow, "prompt_tokens"), count(overflow, "completion_tokens"));
    for (const auto& e : entries) {
        const double cost = number(e, "cost_usd_cents");
        total += cost;
        const std::string provider = text(e, "provider"), task = text(e, "task");
        by_provider[provider] = number(by_provider, provider.c_str()) + cost;
        by_task[task] = number(by_task, task.c_str()) + cost;
        hypothetical += hypothetical_opus_cents(count(e, "prompt_tokens"), count(e, "completion_tokens"));
    }
    // Breakdown values are rounded to 4 decimals, and a non-number becomes 0.
    for (auto& [k, v] : by_provider.items()) v = core::py_round(v.is_number() ? v.get<double>() : 0, 4);
    for (auto& [k, v] : by_task.items()) v = core::py_round(v.is_number() ? v.get<double>() : 0, 4);

    const double total_rounded = core::py_round(total, 4);
    Json r = Json::object();
    r["month"] = month;
    r["total_usd_cents"] = total_rounded;
    r["by_provider"] = std::move(by_provider);
    r["by_task"] = std::move(by_task);
    r["entries_count"] = count(overflow, "count") + static_cast<long long>(entries.size());
    r["hypothetical_all_opus_usd_cents"] = core::py_round(hypothetical, 4);
    // Savings compare the actual total with the Opus price: a hypothetical 2250 against a total of
    // 450 gives (1800 / 2250) × 100 = 80.0. With no tokens the result is 0.
    r["savings_pct"] =
        hypothetical > 0 ? core::py_round((hypothetical - total) / hypothetical * 100.0, 2) : 0.0;
    return r;
}

std::shared_ptr<CostTracker> get_cost_tracker() {
    std::lock_guard lock(g_default_mutex);
    // Created on first use at agent_dir/llm_cost.json. Holders of an earlier pointer keep using
    // their tracker after install_cost_tracker replaces it.
    if (!g_default)
        g_default = std::make_shared<CostTracker>(core::settings().agent_dir / "llm_cost.json");
    return g_default;
}

void install_cost_tracker(std::shared_ptr<CostTracker> tracker) {
    std::lock_guard lock(g_default_mutex);
    g_default = std::move(tracker);
}

core::SdkTool cost_summary_tool() {
    return core::tool(
        "llm_cost_summary",
        "Retourne le resume cumule mensuel des couts du router LLM (Opus + DeepSeek). breakdown "
        "by_provider, by_task, savings_pct vs hypothetique all-Opus. Read-only, idempotent.",
        core::NO_PARAMS(), [](Json) -> core::Task<Json> {
            // The summary reads a file, so it runs through core::run_sync and the coroutine awaits
            // the result.
            auto work = core::run_sync([] { return get_cost_tracker()->monthly_summary(); });
            const Json summary = co_await std::move(work);
            co_return core::mcp_result(summary);
        });
}

}  // namespace orvane::llm
