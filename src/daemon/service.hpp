// The process around the agent: command line, PID file, the foreground
// daemon (`run_agent`) and its signal handling.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/clock.hpp"

namespace orvane::core {
class StopEvent;
}

namespace orvane::daemon {

inline constexpr std::string_view AGENT_VERSION = "6.2.0";

std::filesystem::path pid_file_path(const std::filesystem::path& agent_dir);

// A PID file that holds a number.
struct PidFile {
    // The number as written (trimmed), for messages.
    std::string text;
    // The process id, only when it is one the system can hand out (1 to
    // pid_max): a larger value would wrap when converted, and -1 or 0 given
    // to kill() address every process of the user or our own group.
    std::optional<pid_t> pid;
};

// Empty when the file is missing, is not a decimal number, or holds 0.
std::optional<PidFile> read_pid_file(const std::filesystem::path& agent_dir);

// The process id in the PID file; empty when read_pid_file gives nothing or
// no valid process id.
std::optional<long> read_pid(const std::filesystem::path& agent_dir);

// True when the file names a valid process id that is alive (signal 0 can be
// sent to it).
bool is_alive(const PidFile& file);
bool is_running(const std::filesystem::path& agent_dir);

// The daemon's work: runs until it ends by itself or `stop` is set (first
// SIGINT/SIGTERM), then cleans up and returns.
using AgentMain = std::function<core::Task<void>(core::StopEvent& stop)>;

struct RunOptions {
    std::filesystem::path agent_dir;
    // Off when not on the main thread (no handlers can be installed there).
    bool install_signal_handlers = true;
    // The agent's main coroutine; the session loop when empty.
    AgentMain main;
};

// Runs the daemon in the calling thread: logging, PID file, signal handlers,
// the event loop with the entry coroutine. Returns the exit status: 0 after a
// normal end or an interruption, 1 after a crash. The PID file is removed
// at the end if it still holds this process's id.
int run_agent(const RunOptions& options);

// The command line (argv without the program name). Prints to `out`.
int cli(const std::vector<std::string>& args, const std::filesystem::path& agent_dir,
        std::ostream& out);

std::string help_text();

}  // namespace orvane::daemon
