#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/time.hpp"

namespace fs = std::filesystem;

namespace orvane::core {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Closes on scope exit unless released; errors of a final close() are
// checked explicitly where they matter.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

void write_all(int fd, std::string_view bytes, const std::string& what, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(what, path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string random_suffix() {
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }()};
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(engine()));
    return buf;
}

std::shared_ptr<spdlog::logger> files_logger() {
    if (auto logger = spdlog::get("xlm.files")) return logger;
    return spdlog::default_logger();
}

// Renames without ever replacing an existing file. Returns 0 or an errno.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // The file system cannot refuse a replacement itself: check first. The
    // window is harmless here, as only this process names such files.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

void atomic_write(const fs::path& path, std::string_view bytes, bool private_0600) {
    const std::string what = "atomic_write";
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    // The mode of the file replaced, never of what a link there points to:
    // the rename replaces the link itself.
    struct stat old_stat;
    const bool keep_mode = !private_0600 && ::lstat(path.c_str(), &old_stat) == 0 &&
                           S_ISREG(old_stat.st_mode);

    fs::path tmp;
    Fd file;
    for (int attempt = 0; file.fd < 0; ++attempt) {
        tmp = dir / (path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                     random_suffix());
        // A link planted under the temporary's name is never followed.
        file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         private_0600 ? 0600 : 0666);
        if (file.fd < 0 && (errno != EEXIST || attempt >= 8)) fail(what, path, errno);
    }

    try {
        // Before any byte is written, so the content is never more exposed
        // than the file it replaces. Best effort: a foreign owner's mode may
        // not be ours to set.
        if (keep_mode) (void)::fchmod(file.fd, old_stat.st_mode & 07777);
        write_all(file.fd, bytes, what, path);
        if (::fsync(file.fd) != 0) fail(what, path, errno);
        if (::close(file.release()) != 0) fail(what, path, errno);
        if (::rename(tmp.c_str(), path.c_str()) != 0) fail(what, path, errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }

    // Makes the rename itself durable. Some file systems cannot sync a
    // directory (EINVAL); the content is in place by now either way.
    Fd dir_fd;
    dir_fd.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd.fd < 0) fail(what, path, errno);
    if (::fsync(dir_fd.fd) != 0 && errno != EINVAL && errno != ENOTSUP) fail(what, path, errno);
}

void write_text_in_place(const fs::path& path, std::string_view bytes) {
    const std::string what = "write_text_in_place";
    Fd file;
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) fail(what, path, errno);
    write_all(file.fd, bytes, what, path);
    if (::close(file.release()) != 0) fail(what, path, errno);
}

std::optional<std::string> read_text(const fs::path& path) {
    const std::string what = "read_text";
    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(what, path, errno);
    }
    std::string out;
    struct stat st;
    if (::fstat(file.fd, &st) == 0 && st.st_size > 0) {
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(what, path, errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

fs::path move_aside(const fs::path& path, std::chrono::system_clock::time_point now, int* error) {
    const std::string base =
        path.filename().string() + ".corrupt-" + format_local(now, "%Y%m%d-%H%M%S");
    int err = 0;
    for (int n = 0; n < 1000; ++n) {
        fs::path candidate = path.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
        err = rename_no_replace(path, candidate);
        if (err == 0) return candidate;
        if (err != EEXIST) break;
    }
    if (error) *error = err;
    return {};
}

bool rename_beside(const fs::path& from, const fs::path& to) {
    return rename_no_replace(from, to) == 0;
}

JsonLoad load_json_state(const fs::path& path, std::chrono::system_clock::time_point now) {
    JsonLoad result;
    std::optional<std::string> text = read_text(path);
    if (!text) return result;
    if (std::optional<Json> parsed = parse_tolerant(*text)) {
        result.status = JsonLoad::Ok;
        result.value = std::move(*parsed);
        return result;
    }

    result.status = JsonLoad::Corrupt;
    int err = 0;
    result.moved_to = move_aside(path, now, &err);
    auto logger = files_logger();
    if (!result.moved_to.empty()) {
        if (logger) {
            logger->warn("Etat JSON corrompu: {} renomme en {}", path.string(),
                         result.moved_to.string());
        }
    } else if (logger) {
        logger->error("Etat JSON corrompu: {} n'a pas pu etre mis de cote ({})", path.string(),
                      std::generic_category().message(err));
    }
    return result;
}

void write_json_atomic(const fs::path& path, const Json& value, int indent) {
    atomic_write(path, dump_safe(value, indent));
}

void write_json_in_place(const fs::path& path, const Json& value, int indent) {
    write_text_in_place(path, dump_safe(value, indent));
}

}  // namespace orvane::core
