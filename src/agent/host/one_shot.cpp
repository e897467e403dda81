#include "agent/host/one_shot.hpp"

#include <pwd.h>
#include <unistd.h>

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

std::string trimmed(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

fs::path home_dir() {
    if (auto home = core::env("HOME"); home && !home->empty()) return *home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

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

}  // namespace

ClaudeCliOneShot::ClaudeCliOneShot(fs::path program, fs::path agent_dir,
                                   std::chrono::milliseconds timeout)
    : program_(std::move(program)), agent_dir_(std::move(agent_dir)), timeout_(timeout) {}

core::Task<std::string> ClaudeCliOneShot::ask(std::string prompt) {
    core::ProcessOptions options;
    options.argv = {program_.string(), "--print", "--model", kOneShotModel, "--max-turns", "1"};
    options.cwd = agent_dir_;
    options.stdin_text = std::move(prompt);
    options.timeout = timeout_;
    options.env = core::EnvMode::InheritWithoutSecrets;
    // Withheld from every other child, but `claude` signs in with them when
    // it has no stored login.
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"})
        if (auto value = core::env(name)) options.extra_env[name] = *value;

    const auto timeout = timeout_;
    // The worker owns its copy: a cancelled ask leaves the run to finish
    // alone, after this object may be gone.
    auto work = core::run_sync([options = std::move(options), timeout] {
        return answer_of(core::run_process(options), timeout);
    });
    co_return co_await std::move(work);
}

std::optional<fs::path> find_claude_program() { return find_program_in_path("claude"); }

bool has_claude_login() {
    const fs::path home = home_dir();
    if (home.empty()) return false;
    for (const char* name : {".credentials.json", "credentials.json", "auth.json"}) {
        std::error_code ec;
        if (fs::exists(home / ".claude" / name, ec)) return true;
    }
    return false;
}

std::unique_ptr<OneShot> make_one_shot(const fs::path& agent_dir,
                                       std::function<std::unique_ptr<OneShot>()> api_fallback) {
    if (auto program = find_claude_program())
        return std::make_unique<ClaudeCliOneShot>(std::move(*program), agent_dir);
    if (api_fallback) return api_fallback();
    return nullptr;
}

}  // namespace orvane::agent::host
