/*
 * Gets a single answer to a prompt from the `claude` command-line program run as a child process,
 * and turns the process's outcome into text or an error. claude_options fixes the argument list,
 * the working directory, the prompt on standard input and the environment. run_claude runs the
 * program on the worker pool and kills it if the awaiting coroutine goes away. OneShot::reply
 * folds any ask into an OneShotReply, while ClaudeCliOneShot's own reply sorts the process result
 * directly into a kind. make_one_shot picks the CLI when PATH has it and otherwise the caller's
 * fallback.
 */
#include "agent/host/one_shot.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent/host/command_policy.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

namespace orvane::agent::host {

namespace fs = std::filesystem;

namespace {

// Strips the C whitespace set from both ends; an empty or all-space input gives an empty string.
std::string trimmed(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// HOME wins when it is set and non-empty, then the password database entry for the real user id.
// An empty path results when neither gives one, and has_claude_login treats that as no login.
fs::path home_dir() {
    if (auto home = core::env("HOME"); home && !home->empty()) return *home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

// Gives standard output, or standard error when that is empty after trimming, so a program that
// only prints its error still returns text. It throws only on a time-out, a failed launch, or a
// non-zero exit or signal with nothing printed. Example: a 30000 ms limit reads "30 s" and a 1500
// ms one reads "1500 ms".
std::string answer_of(const core::ProcessResult& r, std::chrono::milliseconds timeout) {
    if (r.timed_out)
        throw std::runtime_error(
            "claude: pas de réponse en " +
            (timeout.count() % 1000 == 0 ? std::to_string(timeout.count() / 1000) + " s"
                                         : std::to_string(timeout.count()) + " ms") +
            " (délai dépassé)");
    if (r.spawn_failed) throw std::runtime_error("claude: lancement impossible: " + r.error);
    std::string answer = trimmed(core::utf8_valid_or_replace(r.stdout_text));
    if (answer.empty()) answer = trimmed(core::utf8_valid_or_replace(r.stderr_text));
    if (answer.empty() && (r.exit_code != 0 || r.term_signal != 0))
        throw std::runtime_error(
            r.term_signal != 0 ? "claude: tué par le signal " + std::to_string(r.term_signal)
                               : "claude: échec (code " + std::to_string(r.exit_code) +
                                     ") sans réponse");
    return answer;
}

// Runs `claude` on the worker pool. A caller that stops waiting (its own
// time-out, the shutdown) kills the program: the worker is free at once
// instead of sitting out the whole time limit.
core::Task<core::ProcessResult> run_claude(core::ProcessOptions options) {
    // The flag is shared by the process options and the guard, so it outlives this frame. The
    // guard's destructor sets it when the frame is destroyed before the run has finished.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    options.cancel = cancel;
    struct KillIfAbandoned {
        std::shared_ptr<std::atomic<bool>> flag;
        bool finished = false;
        ~KillIfAbandoned() {
            if (!finished) flag->store(true);
        }
    } guard{cancel};
    // The worker owns its copy: an abandoned run ends alone, after this
    // frame may be gone.
    auto work = core::run_sync(
        [options = std::move(options)] { return core::run_process(options); });
    core::ProcessResult result = co_await std::move(work);
    // Set only once the await has produced a result, so a normal end leaves the flag false and
    // nothing is killed.
    guard.finished = true;
    co_return result;
}

}  // namespace

// OperationCancelled is rethrown rather than folded into a reply, so cancellation still reaches
// the caller. TimeoutError and any other std::exception become TimedOut or Failed, with their
// message as the text.
core::Task<OneShotReply> OneShot::reply(std::string prompt) {
    OneShotReply out;
    try {
        auto pending = ask(std::move(prompt));
        out.text = co_await std::move(pending);
        out.kind = out.text.empty() ? OneShotReply::Kind::NoOutput : OneShotReply::Kind::Answer;
    } catch (const core::OperationCancelled&) {
        throw;
    } catch (const core::TimeoutError& e) {
        out.kind = OneShotReply::Kind::TimedOut;
        out.text = e.what();
    } catch (const std::exception& e) {
        out.kind = OneShotReply::Kind::Failed;
        out.text = e.what();
    }
    co_return out;
}

ClaudeCliOneShot::ClaudeCliOneShot(fs::path program, fs::path agent_dir,
                                   std::chrono::milliseconds timeout)
    : program_(std::move(program)), agent_dir_(std::move(agent_dir)), timeout_(timeout) {}

namespace {

core::ProcessOptions claude_options(const fs::path& program, const fs::path& agent_dir,
                                    std::string prompt, std::chrono::milliseconds timeout) {
    core::ProcessOptions options;
    // Runs in print mode with the fixed one-shot model and at most one turn; the prompt travels on
    // standard input, not in argv.
    options.argv = {program.string(), "--print", "--model", kOneShotModel, "--max-turns", "1"};
    options.cwd = agent_dir;
    options.stdin_text = std::move(prompt);
    options.timeout = timeout;
    // Starts from the parent's environment minus secrets; extra_env then adds back only those of
    // the three sign-in variables that are set.
    options.env = core::EnvMode::InheritWithoutSecrets;
    // Withheld from every other child, but `claude` signs in with them when
    // it has no stored login.
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"})
        if (auto value = core::env(name)) options.extra_env[name] = *value;
    return options;
}

}  // namespace

// Throws through answer_of on a time-out, a failed launch or a failing exit that printed nothing;
// otherwise gives the trimmed output.
core::Task<std::string> ClaudeCliOneShot::ask(std::string prompt) {
    auto run = run_claude(claude_options(program_, agent_dir_, std::move(prompt), timeout_));
    const core::ProcessResult result = co_await std::move(run);
    co_return answer_of(result, timeout_);
}

// Unlike ask, nothing here throws on failure; the process result is sorted directly, and standard
// error text is kept apart as ErrorOutput instead of passing for an answer. The exit status is not
// looked at: a non-zero exit with text on standard output is still an Answer.
core::Task<OneShotReply> ClaudeCliOneShot::reply(std::string prompt) {
    auto run = run_claude(claude_options(program_, agent_dir_, std::move(prompt), timeout_));
    const core::ProcessResult r = co_await std::move(run);
    OneShotReply out;
    if (r.timed_out) {
        out.kind = OneShotReply::Kind::TimedOut;
        out.text = r.error;
    } else if (r.spawn_failed) {
        out.kind = OneShotReply::Kind::Failed;
        out.text = "claude: lancement impossible: " + r.error;
    } else if (std::string answer = trimmed(core::utf8_valid_or_replace(r.stdout_text));
               !answer.empty()) {
        out.kind = OneShotReply::Kind::Answer;
        out.text = std::move(answer);
    } else if (std::string error = trimmed(core::utf8_valid_or_replace(r.stderr_text));
               !error.empty()) {
        out.kind = OneShotReply::Kind::ErrorOutput;
        out.text = std::move(error);
    } else {
        out.kind = OneShotReply::Kind::NoOutput;
    }
    co_return out;
}

std::optional<fs::path> find_claude_program() { return find_program_in_path("claude"); }

// Only checks that one of these files exists under ~/.claude; their content is never read, and a
// file system error counts as absent.
bool has_claude_login() {
    const fs::path home = home_dir();
    if (home.empty()) return false;
    for (const char* name : {".credentials.json", "credentials.json", "auth.json"}) {
        std::error_code ec;
        if (fs::exists(home / ".claude" / name, ec)) return true;
    }
    return false;
}

// The CLI is preferred whenever PATH has it, with the default time-out. api_fallback is called
// only when the CLI is not found, and nullptr results when there is no fallback either.
std::unique_ptr<OneShot> make_one_shot(const fs::path& agent_dir,
                                       std::function<std::unique_ptr<OneShot>()> api_fallback) {
    if (auto program = find_claude_program())
        return std::make_unique<ClaudeCliOneShot>(std::move(*program), agent_dir);
    if (api_fallback) return api_fallback();
    return nullptr;
}

}  // namespace orvane::agent::host
