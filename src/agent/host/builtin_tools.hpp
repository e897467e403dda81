// The host's own tools, next to the trading tools: reading, writing and
// editing files of the agent directory, and the allow-listed command runner.
// Every path goes through resolve_inside, every command through
// run_restricted_command. A refusal or failure throws with a French text for
// the model; results are plain text envelopes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "agent/host/tools.hpp"

namespace orvane::agent::host {

// Limits of Read, so one call cannot flood the model's context.
inline constexpr int kReadDefaultLines = 2000;
inline constexpr std::size_t kReadMaxLineChars = 2000;
inline constexpr std::size_t kReadMaxOutputChars = 100000;
inline constexpr std::uintmax_t kReadMaxFileBytes = 32u * 1024 * 1024;

// The tools among "Read", "Write", "Edit" and "Bash" that `allowed_names`
// holds, in its order; other names (served elsewhere) are skipped.
//  - Read: file_path, optional offset (first line, from 1) and limit (lines);
//    lines numbered as `cat -n` does, each cut to kReadMaxLineChars, the
//    answer stopped at kReadMaxOutputChars with the offset to go on from.
//    Binary files (a NUL byte in the first 8 KiB) are refused.
//  - Write: file_path, content; creates missing parent directories; replaces
//    the file atomically.
//  - Edit: file_path, old_string, new_string, optional replace_all; refuses
//    an old_string that is absent, or present more than once without
//    replace_all.
//  - Bash: command, through run_restricted_command (AGENT_DEV_SHELL and the
//    allow-list apply; never a shell). A refused or failed run throws; a run
//    answers its output, its standard error and a non-zero exit status.
std::vector<SdkTool> builtin_tools(const std::filesystem::path& agent_dir,
                                   const std::vector<std::string>& allowed_names);

// The envelope of a plain-text answer.
Json text_result(std::string text);

}  // namespace orvane::agent::host
