// An advisory lock on a file shared with other processes.
//
// The agent's ledgers and pending lists are also written by orvane-tool,
// which the model can start through run_command: a lock held only inside
// one process would let two processes load the same file, change it each
// their way, and the later save would drop the earlier one's change. Every
// read-change-write of such a file therefore runs under this lock.
#pragma once

#include <filesystem>

namespace orvane::core {

// An exclusive flock(2) on `<path>` held for the life of the object
// (blocking until it is granted). Each instance opens its own descriptor, so
// it also excludes other threads of this process. The lock file is created
// 0600 when missing and left in place afterwards (removing it would let two
// holders lock two different inodes). Throws std::filesystem::filesystem_error
// when the file cannot be opened or locked.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // "<file>.lock" beside the file it guards.
    static std::filesystem::path beside(const std::filesystem::path& file);

  private:
    int fd_ = -1;
};

}  // namespace orvane::core
