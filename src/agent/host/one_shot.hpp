// One-shot answers: one prompt in, one text out, no tools and no session.
// The Claude Code program `claude` serves them when installed (it uses the
// operator's Claude login); otherwise a Messages API client does.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"

namespace orvane::agent::host {

// An answer with its failures told apart, for callers that word each one
// for a person (the Telegram chat).
struct OneShotReply {
    enum class Kind {
        Answer,       // the answer, in `text`
        ErrorOutput,  // no answer, only error text (in `text`)
        NoOutput,     // no answer and no error text
        TimedOut,     // no answer within the time limit
        Failed,       // anything else; `text` says what
    };
    Kind kind = Kind::Failed;
    std::string text;
};

class OneShot {
  public:
    virtual ~OneShot() = default;
    // The answer to `prompt`. Throws (with a text fit for a log line) when no
    // answer came.
    virtual core::Task<std::string> ask(std::string prompt) = 0;
    // The same, failures as a kind rather than thrown (only a cancellation
    // is). By default: ask(), an empty answer as NoOutput, a
    // core::TimeoutError as TimedOut, any other failure as Failed.
    virtual core::Task<OneShotReply> reply(std::string prompt);
};

inline constexpr const char* kOneShotModel = "claude-sonnet-4-20250514";
inline constexpr std::chrono::milliseconds kOneShotTimeout{60000};

// Runs `claude --print --model claude-sonnet-4-20250514 --max-turns 1` in the
// agent directory with the prompt on standard input, on the worker pool. The
// answer is standard output trimmed, or standard error trimmed when standard
// output is empty (UTF-8, invalid bytes replaced). Throws when the program
// cannot run, takes longer than the time limit, or exits non-zero without
// any output. The child gets the environment without secrets, except the
// credentials `claude` itself signs in with (ANTHROPIC_API_KEY,
// ANTHROPIC_AUTH_TOKEN, CLAUDE_CODE_OAUTH_TOKEN). A cancelled ask (time-out,
// shutdown) kills the program at once rather than leaving a worker waiting
// on it. reply() tells standard error apart from an answer: empty standard
// output with error text is ErrorOutput.
class ClaudeCliOneShot final : public OneShot {
  public:
    ClaudeCliOneShot(std::filesystem::path program, std::filesystem::path agent_dir,
                     std::chrono::milliseconds timeout = kOneShotTimeout);

    core::Task<std::string> ask(std::string prompt) override;
    core::Task<OneShotReply> reply(std::string prompt) override;

    const std::filesystem::path& program() const { return program_; }

  private:
    std::filesystem::path program_;
    std::filesystem::path agent_dir_;
    std::chrono::milliseconds timeout_;
};

// The `claude` program in PATH (absolute entries only), or nullopt.
std::optional<std::filesystem::path> find_claude_program();

// Whether `claude` has a stored login: ".credentials.json",
// "credentials.json" or "auth.json" in ~/.claude.
bool has_claude_login();

// The CLI when `claude` is found now, else what `api_fallback` makes (null
// when there is no fallback either).
std::unique_ptr<OneShot> make_one_shot(const std::filesystem::path& agent_dir,
                                       std::function<std::unique_ptr<OneShot>()> api_fallback);

}  // namespace orvane::agent::host
