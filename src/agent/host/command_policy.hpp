// What the model may touch on this machine: the path guard shared by the
// file tools, and the allow-listed command runner shared by the Bash tool and
// run_command.
//
// The model reads web pages, so its requests are treated as untrusted: a
// path or a command it asks for must never reach the settings and secrets of
// the agent directory, nor anything outside it.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orvane::agent::host {

using core::Json;

// ------------------------------------------------------------ path guard

enum class PathAccess {
    Read,
    // Writing or editing: also refuses every `.git` directory, whose config
    // and hooks name programs that git would run, and what the agent itself
    // writes or runs (see resolve_inside).
    Change,
};

// The requested path resolved (relative to the agent directory; `.`, `..`
// and symbolic links resolved, a dangling link as its target; a path that
// does not exist yet through its deepest existing parent), or nullopt with
// `why` set to a French refusal for the model. Accepted only when it lies in
// the agent directory (the directory itself included) and is not protected:
// `.env` and `.env.*`, `.agent_api_token`, databases (`*.db`, `*.db-wal`,
// `*.db-shm`, `*.db-journal`), `daemon.pid` and `.claude/` at any depth, the
// top-level `security/` and `cloud/` directories, and the running program
// itself. Change also refuses, at any depth, `agent.log` and its backups,
// lock files (`*.lock`), the state files the agent acts on
// (`pending_brackets.json`, `paper_ledger.json`, `agent_state.json`, the OCO
// monitors' state, `llm_cost.json`), any file with an execute bit, and
// everything in the running program's directory.
// Names compare case-insensitively, for case-insensitive file systems.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& agent_dir,
                                                    std::string_view requested, std::string& why,
                                                    PathAccess access = PathAccess::Read);

// ------------------------------------------------------------ commands

// The programs the model may run, by their normalised name (see
// program_name). `orvane-tool` is the toolkit's own command line, the
// scripted-call runtime of this implementation. No interpreter or package
// manager: `node -p` read .env and /proc/<daemon>/environ, and `npm run` ran
// a shell.
inline constexpr std::array<std::string_view, 18> kAllowedPrograms = {
    "df",   "du",   "ls",   "ps",   "wc",   "cat",  "dir",   "git",   "pwd",
    "echo", "find", "grep", "head", "tail", "type", "where", "which", "orvane-tool",
};

// The allow-list sorted, joined by ", ", as refusals and descriptions show it.
std::string allowed_programs_text();

// The last path component of a first argument, lower-cased, without a final
// ".exe": "/usr/bin/CURL" -> "curl", "GIT.EXE" -> "git".
std::string program_name(std::string_view first_arg);

// The first executable file named `name` in PATH's absolute entries.
// Relative entries are skipped: they would search the working directory,
// which is the model's to fill.
std::optional<std::filesystem::path> find_program_in_path(std::string_view name);

inline constexpr std::chrono::milliseconds kCommandTimeout{30000};

// Runs a model-supplied command line under the allow-list. Blocking (call it
// through run_sync). Each refusal or failure answers {"error": text} alone; a
// run answers {"output", "error", "returncode"} with standard output cut to
// 5000 characters and standard error to 2000 (UTF-8, invalid bytes
// replaced); a program killed by a signal has returncode -signal.
//
// Checks, in order: AGENT_DEV_SHELL is "true" (any case); the command is not
// blank; no shell metacharacter (; | & $ ` < > or a line break); POSIX
// split; the program is allowed; its arguments pass the argument guard.
// Then the program named by its normalised name is run, looked up in PATH
// (`orvane-tool` first beside the running program), never through a shell, in
// the agent directory, with the environment minus secrets.
//
// Argument guard: every argument that names an existing file or looks like a
// path (contains '/', or is "..") goes through resolve_inside, as does the
// value of a `--option=value`; a short option with a value glued on
// (`-f/etc/x`) may not hold a path. Per program:
//  - find: -exec, -execdir, -ok, -okdir, -delete, -fls, -fprint, -fprint0,
//    -fprintf refused (they run programs or change files);
//  - grep: recursion refused (-r, -R, -d, --recursive,
//    --dereference-recursive, --directories, and their abbreviations), since
//    searching the agent directory would read `.env` and the databases;
//  - git: only read-only subcommands (status, log, diff, show, branch,
//    rev-parse, ls-files, blame, describe, shortlog, version), `branch` only
//    with listing options; global options other than --no-pager/-P/--version
//    refused (-c, -C, --git-dir, --work-tree, --exec-path...); --output,
//    --no-index and --edit-description refused, abbreviations included; any
//    argument holding ':' refused (`HEAD:.env` names a stored file); a word
//    naming a protected path refused even when no such file exists (its
//    history does); ls-files options that print object ids refused; log,
//    show and diff run with pathspecs excluding the protected paths; no
//    optional lock is taken (GIT_OPTIONAL_LOCKS=0); the repository is
//    pinned to the agent directory's own `.git` (GIT_DIR), so files the model
//    writes can never be taken for a repository and its config;
//  - ps: the BSD `e` option refused (it prints every process's environment,
//    the daemon's keys included).
// orvane-tool runs the agent's own tools, orders included, in the agent's
// trading mode: AGENT_DEV_SHELL is what gates it.
Json run_restricted_command(const std::string& command, const std::filesystem::path& agent_dir,
                            std::chrono::milliseconds timeout = kCommandTimeout);

}  // namespace orvane::agent::host
