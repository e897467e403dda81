/*
 * Holds an exclusive flock for the object's lifetime: the constructor opens and locks the file,
 * and the destructor's close drops the lock.
 */
#include "core/file_lock.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace orvane::core {

namespace fs = std::filesystem;

FileLock::FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        throw fs::filesystem_error("lock file", path, std::error_code(errno, std::system_category()));
    // A signal (EINTR) only retries the wait; any other error closes the descriptor here, because
    // a throwing constructor never reaches the destructor.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd_);
        throw fs::filesystem_error("lock", path, std::error_code(err, std::system_category()));
    }
}

FileLock::~FileLock() {
    ::close(fd_);  // releases the lock
}

fs::path FileLock::beside(const fs::path& file) {
    fs::path lock = file;
    lock += ".lock";
    return lock;
}

}  // namespace orvane::core
