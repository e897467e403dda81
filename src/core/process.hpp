// Running helper programs (scripts, git, system tools) with a time limit and
// captured output, never through a shell.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::core {

enum class EnvMode {
    InheritWithoutSecrets,  // our environment minus is_secret_env_name(), then extra_env
    InheritAll,             // our environment, then extra_env
    Explicit,               // only extra_env
};

struct ProcessOptions {
    // argv[0] is looked up like execvp does: used as a path if it contains a
    // '/', otherwise searched in PATH, taken from the child's environment when
    // that has one, else from ours.
    std::vector<std::string> argv;
    std::filesystem::path cwd;  // empty: our working directory
    // Written to the child's stdin, which is then closed. Without it the
    // child's stdin is /dev/null.
    std::optional<std::string> stdin_text;
    // Limit on the whole run, waiting for output included. Zero or negative
    // means no limit.
    std::chrono::milliseconds timeout{30000};
    // Per stream. Output beyond it is still read, so the child never blocks on
    // a full pipe, but dropped.
    std::size_t max_output_bytes = 1 << 20;
    EnvMode env = EnvMode::InheritWithoutSecrets;
    // Added to (or overriding) the environment chosen by `env`; entries here
    // are passed even if their names look secret.
    std::map<std::string, std::string> extra_env;
    // Set from any thread to end the run early: the child's process group is
    // killed within about 50 ms (a caller that gave up on the answer must not
    // leave a worker waiting for it).
    std::shared_ptr<const std::atomic<bool>> cancel;
};

struct ProcessResult {
    int exit_code = -1;   // the child's exit status; -1 if it died from a signal
    int term_signal = 0;  // the signal that ended the child, 0 if it exited
    // The time limit ran out: the child's whole process group was sent
    // SIGKILL. This can happen after the child itself exited normally (its
    // exit_code is then kept) when processes it left behind still held the
    // output pipes open.
    bool timed_out = false;
    // No program ran: empty argv, cwd unusable, command not found (exit_code
    // 127) or not executable (exit_code 126), or a system call failed.
    bool spawn_failed = false;
    // The run was cancelled (ProcessOptions::cancel): the group was killed.
    bool cancelled = false;
    std::string error;  // why, when spawn_failed, timed_out or cancelled
    std::string stdout_text;
    std::string stderr_text;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    std::chrono::milliseconds elapsed{0};
};

// Runs the program to completion and returns what it did; problems are
// reported in the result, not thrown (only std::bad_alloc escapes).
//
// The child gets its own process group, so a timeout also kills whatever it
// started. Output is collected until both pipes close, which means background
// processes the child leaves holding them delay the return up to the time
// limit. Processes left behind with their output redirected are not touched.
//
// Safe to call from many threads at once. It reaps its child with
// waitpid(pid), so the process must not ignore SIGCHLD or reap with
// waitpid(-1) elsewhere.
ProcessResult run_process(const ProcessOptions& options);

// Whether an environment variable is withheld from children under
// EnvMode::InheritWithoutSecrets. Case-insensitive: names containing KEY,
// SECRET, TOKEN, PASSWORD, PASSWD, PASSPHRASE, PRIVATE, CREDENTIAL or AUTH,
// and connection strings that usually embed a password (DATABASE_URL,
// REDIS_URL, SENTRY_DSN, MYSQL_PWD, ...), alone or after a prefix
// ("ORVANE_REDIS_URL"). The word match errs on the side of withholding
// (SSH_AUTH_SOCK and XAUTHORITY go too). Proxy variables stay although they
// can carry credentials: children that need the network would break without
// them.
bool is_secret_env_name(std::string_view name);

// Withholds one more variable from children under
// EnvMode::InheritWithoutSecrets, whatever its name looks like: the keystore
// calls it for every secret it takes over from the environment, so a secret
// with an innocent name still stays out of the programs the agent starts.
// Exact, case-sensitive name. Safe to call from several threads.
void withhold_env_from_children(std::string_view name);

// Splits a command line into words the way a POSIX shell does, without any
// expansion: whitespace separates words; a backslash outside quotes takes the
// next character literally (backslash-newline is removed); single quotes keep
// everything literally; inside double quotes a backslash escapes only \ " $ `
// and newline (removed), and is kept before any other character. Quotes join
// with adjacent text ("a"'b'c is one word) and '' gives an empty word.
// Throws std::invalid_argument("No closing quotation") for an unterminated
// quote and std::invalid_argument("No escaped character") for a trailing
// backslash.
std::vector<std::string> split_argv_posix(std::string_view command);

}  // namespace orvane::core
