// Reading and writing the agent's state files.
//
// Failures are reported as std::filesystem::filesystem_error (a
// std::system_error) carrying the path and the OS error.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orvane::core {

// Replaces the file in one step, so readers and a crash only ever see the old
// or the new content: a uniquely named temporary beside the target
// ("<name>.tmp-<pid>-<random>") is written, fsynced and renamed over it, then
// the directory is fsynced. With private_0600 the temporary is created with
// mode 0600, so secrets are never readable by others, not even briefly.
// Otherwise the new file takes the mode of the regular file it replaces (a
// new file gets 0666 less the umask). A symbolic link at `path` is replaced,
// never followed, and the temporary is created with O_EXCL | O_NOFOLLOW. The
// directory must exist. On failure the temporary is removed and the target
// is untouched.
void atomic_write(const std::filesystem::path& path, std::string_view bytes,
                  bool private_0600 = false);

// Truncates and rewrites the file where it is (creating it if needed), for
// files that other processes only poll and that must keep their inode.
// Readers can see it empty or half-written.
void write_text_in_place(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or nullopt when it does not exist; other errors throw.
std::optional<std::string> read_text(const std::filesystem::path& path);

struct JsonLoad {
    enum Status { Missing, Ok, Corrupt };
    Status status = Missing;
    Json value;  // the document when Ok, null otherwise
    // Corrupt: where the bad file now lies; empty if it could not be moved
    // (then the caller must not write over the original either).
    std::filesystem::path moved_to;
};

// Renames a damaged file out of the way, never over another file:
// "<name>.corrupt-<YYYYmmdd-HHMMSS>" (local time of `now`; "-1", "-2"...
// appended when that name is taken). Gives the new path, or an empty path
// when it could not be moved (the errno in *error when given).
std::filesystem::path move_aside(const std::filesystem::path& path,
                                 std::chrono::system_clock::time_point now, int* error = nullptr);

// Renames `from` to `to` unless `to` exists. False when nothing moved.
bool rename_beside(const std::filesystem::path& from, const std::filesystem::path& to);

// Loads a JSON state file (bare NaN/Infinity read as null). A file that is
// empty or does not parse is never left to be overwritten: it is renamed to
// "<name>.corrupt-<YYYYmmdd-HHMMSS>" (local time of `now`; "-1", "-2"...
// appended when that name is taken), a warning goes to the "xlm.files"
// logger, and Corrupt is returned. Errors other than a missing file throw.
JsonLoad load_json_state(const std::filesystem::path& path,
                         std::chrono::system_clock::time_point now);

// The document as UTF-8 with non-ASCII kept (dump_safe), indented.
void write_json_atomic(const std::filesystem::path& path, const Json& value, int indent = 2);
void write_json_in_place(const std::filesystem::path& path, const Json& value, int indent = 2);

}  // namespace orvane::core
