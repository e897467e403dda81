#include "core/process.hpp"

#include "core/sigpipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace orvane::core {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Both ends close-on-exec, so a spawn running at the same time on another
// thread cannot inherit them (dup2 onto 0..2 in our own child clears the flag
// there). Kept above 2 because dup2 onto the same number is a no-op that would
// leave close-on-exec set, which happens when our own 0..2 are closed.
int make_pipe(Fd& read_end, Fd& write_end) {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    for (Fd* end : {&read_end, &write_end}) {
        if (end->get() > 2) continue;
        const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return errno;
        end->reset(moved);
    }
    return 0;
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Owns the spawn attribute objects for the duration of one run.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_ready = false;
    bool attr_ready = false;

    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

struct WithheldNames {
    std::mutex mutex;
    std::set<std::string, std::less<>> names;
};

WithheldNames& withheld_names() {
    static WithheldNames* w = new WithheldNames();  // children may start during exit
    return *w;
}

bool is_withheld(std::string_view name) {
    auto& w = withheld_names();
    std::lock_guard lock(w.mutex);
    return w.names.find(name) != w.names.end();
}

std::map<std::string, std::string> child_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    if (options.env != EnvMode::Explicit) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const std::size_t eq = text.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            const std::string_view name = text.substr(0, eq);
            if (options.env == EnvMode::InheritWithoutSecrets &&
                (is_secret_env_name(name) || is_withheld(name))) {
                continue;
            }
            // First occurrence wins, as with getenv().
            env.emplace(std::string(name), std::string(text.substr(eq + 1)));
        }
    }
    for (const auto& [name, value] : options.extra_env)
        env[name] = value;
    return env;
}

// execvp's search order: a name with a '/' is used as it is; otherwise each
// PATH entry in turn, an empty entry meaning the working directory. Relative
// candidates resolve in the child, after it has changed directory.
std::vector<std::string> exec_candidates(const std::string& program,
                                         const std::map<std::string, std::string>& env) {
    if (program.find('/') != std::string::npos) return {program};
    std::string search;
    if (auto it = env.find("PATH"); it != env.end()) {
        search = it->second;
    } else if (const char* ours = std::getenv("PATH"); ours != nullptr) {
        search = ours;
    } else {
        search = "/bin:/usr/bin";
    }
    std::vector<std::string> out;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = search.find(':', begin);
        const std::string dir = search.substr(begin, end == std::string::npos ? end : end - begin);
        out.push_back(dir.empty() ? program : dir + "/" + program);
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return out;
}

// Makes sure no child outlives run_process unreaped, even when an exception
// (bad_alloc) unwinds through the I/O loop.
struct ChildGuard {
    pid_t pid = -1;
    bool reaped = false;

    ~ChildGuard() {
        if (pid <= 0 || reaped) return;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
};

void append_capped(std::string& out, bool& truncated, const char* data, std::size_t size,
                   std::size_t cap) {
    const std::size_t room = cap > out.size() ? cap - out.size() : 0;
    const std::size_t take = std::min(room, size);
    out.append(data, take);
    if (take < size) truncated = true;
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
    const auto start = Clock::now();
    ProcessResult result;
    auto finish = [&]() -> ProcessResult {
        result.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return std::move(result);
    };
    auto spawn_error = [&](std::string message, int exit_code = -1) {
        result.spawn_failed = true;
        result.exit_code = exit_code;
        result.error = std::move(message);
        return finish();
    };

    if (options.argv.empty()) return spawn_error("run_process: empty argv");
    const std::string& program = options.argv.front();
    if (program.empty()) return spawn_error("run_process: empty program name", 127);

    // posix_spawn reports a failed chdir with the same errno as a missing
    // program, so an unusable directory is caught here with its own message.
    if (!options.cwd.empty()) {
        struct stat st {};
        if (::stat(options.cwd.c_str(), &st) != 0) {
            return spawn_error("run_process: working directory '" + options.cwd.string() +
                               "': " + errno_text(errno));
        }
        if (!S_ISDIR(st.st_mode)) {
            return spawn_error("run_process: working directory '" + options.cwd.string() +
                               "' is not a directory");
        }
    }

    const std::map<std::string, std::string> env = child_environment(options);
    std::vector<std::string> env_entries;
    env_entries.reserve(env.size());
    for (const auto& [name, value] : env)
        env_entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    envp.reserve(env_entries.size() + 1);
    for (auto& entry : env_entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_copy = options.argv;
    std::vector<char*> argv;
    argv.reserve(argv_copy.size() + 1);
    for (auto& arg : argv_copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    Fd stdin_read, stdin_write, out_read, out_write, err_read, err_write;
    const bool feed_stdin = options.stdin_text.has_value();
    if (int err = feed_stdin ? make_pipe(stdin_read, stdin_write) : 0; err != 0) {
        return spawn_error("run_process: pipe: " + errno_text(err));
    }
    if (int err = make_pipe(out_read, out_write); err != 0) {
        return spawn_error("run_process: pipe: " + errno_text(err));
    }
    if (int err = make_pipe(err_read, err_write); err != 0) {
        return spawn_error("run_process: pipe: " + errno_text(err));
    }

    SpawnSetup setup;
    {
        int err = posix_spawn_file_actions_init(&setup.actions);
        setup.actions_ready = err == 0;
        if (err == 0) {
            err = feed_stdin ? posix_spawn_file_actions_adddup2(&setup.actions, stdin_read.get(), 0)
                             : posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null",
                                                                O_RDONLY, 0);
        }
        if (err == 0) err = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
        if (err == 0) err = posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
        if (err == 0 && !options.cwd.empty()) {
            err = posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
        }
        // Descriptors opened without close-on-exec elsewhere in the daemon
        // (sockets, database files) must not leak into the child.
        if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
        if (err == 0) {
            err = posix_spawnattr_init(&setup.attr);
            setup.attr_ready = err == 0;
        }
        if (err == 0) {
            // Own process group, so a timeout can kill everything the child
            // started. Signal mask and dispositions reset, since ignored
            // signals (SIGPIPE in a network daemon) survive exec otherwise.
            sigset_t none;
            sigset_t all;
            sigemptyset(&none);
            sigfillset(&all);
            err = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP |
                                                            POSIX_SPAWN_SETSIGMASK |
                                                            POSIX_SPAWN_SETSIGDEF);
            if (err == 0) err = posix_spawnattr_setpgroup(&setup.attr, 0);
            if (err == 0) err = posix_spawnattr_setsigmask(&setup.attr, &none);
            if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attr, &all);
        }
        if (err != 0) return spawn_error("run_process: preparing spawn: " + errno_text(err));
    }

    pid_t pid = -1;
    int spawn_err = ENOENT;
    bool denied = false;
    for (const std::string& candidate : exec_candidates(program, env)) {
        // Skipping absent absolute candidates up front saves a clone per
        // PATH entry; relative ones can only be judged inside the child.
        struct stat st {};
        if (candidate.front() == '/' && ::stat(candidate.c_str(), &st) != 0 &&
            (errno == ENOENT || errno == ENOTDIR)) {
            continue;
        }
        const int rc = ::posix_spawn(&pid, candidate.c_str(), &setup.actions, &setup.attr,
                                     argv.data(), envp.data());
        if (rc == 0) {
            spawn_err = 0;
            break;
        }
        if (rc == EACCES) {
            denied = true;
            continue;
        }
        if (rc == ENOENT || rc == ENOTDIR || rc == ESTALE || rc == ENODEV || rc == ETIMEDOUT) {
            continue;
        }
        spawn_err = rc;
        break;
    }
    if (spawn_err != 0) {
        if (spawn_err == ENOENT && denied) spawn_err = EACCES;
        if (spawn_err == ENOENT) {
            return spawn_error("run_process: command not found: '" + program + "'", 127);
        }
        return spawn_error(
            "run_process: cannot execute '" + program + "': " + errno_text(spawn_err), 126);
    }
    ChildGuard child{pid};

    // Only the child keeps these ends; holding them would keep our reads from
    // ever seeing end-of-file.
    stdin_read.reset();
    out_write.reset();
    err_write.reset();

    // Without a pidfd (old kernels, seccomp) the child's exit is noticed by
    // polling at a short interval instead.
    Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    constexpr int kReapPollMs = 10;

    const std::string_view input = feed_stdin ? std::string_view(*options.stdin_text) : "";
    std::size_t input_offset = 0;
    if (feed_stdin) {
        if (input.empty()) {
            stdin_write.reset();
        } else {
            set_nonblocking(stdin_write.get());
        }
    }
    set_nonblocking(out_read.get());
    set_nonblocking(err_read.get());

    // Limits beyond a few years mean "none" and would overflow the clock.
    const bool limited =
        options.timeout.count() > 0 && options.timeout < std::chrono::hours(24 * 365 * 10);
    const auto deadline = limited ? start + options.timeout : Clock::time_point::max();
    int status = 0;
    bool exited = false;
    auto try_reap = [&] {
        if (exited) return;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exited = true;
        } else if (r < 0 && errno == ECHILD) {
            // Someone else reaped it; the status is lost.
            exited = true;
            status = -1;
            result.error = "run_process: child was reaped elsewhere; exit status unknown";
        }
        child.reaped = exited;
    };

    // Feeding the stdin of a child that exits without reading must cost an
    // EPIPE, not our process.
    const SigpipeBlock sigpipe_block;
    std::string chunk(1 << 16, '\0');
    auto drain = [&](Fd& fd, std::string& out, bool& truncated) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n > 0) {
            append_capped(out, truncated, chunk.data(), static_cast<std::size_t>(n),
                          options.max_output_bytes);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            fd.reset();
        }
    };

    constexpr int kCancelPollMs = 50;
    // Kills the whole group and reaps the child. Whatever survives in the
    // group may still hold the pipes; they are simply closed rather than
    // waited for.
    auto kill_group = [&] {
        ::kill(-pid, SIGKILL);
        if (exited) return;
        // It may have moved itself to another group.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exited = true;
        child.reaped = true;
    };
    for (;;) {
        if (exit_fd.get() < 0) try_reap();
        if (exited && !out_read.is_open() && !err_read.is_open()) break;

        if (options.cancel && options.cancel->load()) {
            result.cancelled = true;
            result.error = "run_process: cancelled; process group killed";
            kill_group();
            break;
        }

        int wait_ms = -1;
        if (limited) {
            const auto now = Clock::now();
            if (now >= deadline) {
                result.timed_out = true;
                result.error = exited ? "run_process: timed out after " +
                                            std::to_string(options.timeout.count()) +
                                            " ms waiting for output held open by processes the "
                                            "child left behind; process group killed"
                                      : "run_process: timed out after " +
                                            std::to_string(options.timeout.count()) +
                                            " ms; process group killed";
                kill_group();
                break;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
        }
        if (!exited && exit_fd.get() < 0) {
            wait_ms = wait_ms < 0 ? kReapPollMs : std::min(wait_ms, kReapPollMs);
        }
        if (options.cancel) wait_ms = wait_ms < 0 ? kCancelPollMs : std::min(wait_ms, kCancelPollMs);

        std::array<pollfd, 4> fds{};
        nfds_t count = 0;
        int in_slot = -1, out_slot = -1, err_slot = -1, exit_slot = -1;
        if (stdin_write.is_open()) {
            in_slot = static_cast<int>(count);
            fds[count++] = pollfd{stdin_write.get(), POLLOUT, 0};
        }
        if (out_read.is_open()) {
            out_slot = static_cast<int>(count);
            fds[count++] = pollfd{out_read.get(), POLLIN, 0};
        }
        if (err_read.is_open()) {
            err_slot = static_cast<int>(count);
            fds[count++] = pollfd{err_read.get(), POLLIN, 0};
        }
        if (!exited && exit_fd.is_open()) {
            exit_slot = static_cast<int>(count);
            fds[count++] = pollfd{exit_fd.get(), POLLIN, 0};
        }

        const int ready = ::poll(fds.data(), count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            result.error = "run_process: poll: " + errno_text(err);
            break;
        }
        if (ready == 0) continue;

        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            const std::string_view rest = input.substr(input_offset);
            const ssize_t n = ::write(stdin_write.get(), rest.data(), rest.size());
            if (n >= 0) {
                input_offset += static_cast<std::size_t>(n);
                if (input_offset == input.size()) stdin_write.reset();
            } else if (errno != EAGAIN && errno != EINTR) {
                // The child stopped reading (exited or closed stdin); the rest
                // of the input is not wanted.
                stdin_write.reset();
            }
        }
        if (out_slot >= 0 && fds[out_slot].revents != 0) {
            drain(out_read, result.stdout_text, result.stdout_truncated);
        }
        if (err_slot >= 0 && fds[err_slot].revents != 0) {
            drain(err_read, result.stderr_text, result.stderr_truncated);
        }
        if (exit_slot >= 0 && fds[exit_slot].revents != 0) try_reap();
    }

    if (!exited) {
        // Only reached after a poll failure, which already sent SIGKILL.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child.reaped = true;
    }
    if (status != -1 && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (status != -1 && WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return finish();
}

bool is_secret_env_name(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    static constexpr std::array<std::string_view, 9> kWords = {
        "KEY",        "SECRET",  "TOKEN",      "PASSWORD", "PASSWD",
        "PASSPHRASE", "PRIVATE", "CREDENTIAL", "AUTH"};
    for (std::string_view word : kWords) {
        if (upper.find(word) != std::string::npos) return true;
    }
    // Connection strings of the form scheme://user:password@host.
    static constexpr std::array<std::string_view, 19> kConnectionStrings = {"DATABASE_URL",
                                                                            "DB_URL",
                                                                            "REDIS_URL",
                                                                            "REDIS_URI",
                                                                            "MONGODB_URI",
                                                                            "MONGODB_URL",
                                                                            "MONGO_URL",
                                                                            "MONGO_URI",
                                                                            "AMQP_URL",
                                                                            "RABBITMQ_URL",
                                                                            "CLOUDAMQP_URL",
                                                                            "POSTGRES_URL",
                                                                            "POSTGRESQL_URL",
                                                                            "MYSQL_URL",
                                                                            "MYSQL_PWD",
                                                                            "BROKER_URL",
                                                                            "CELERY_BROKER_URL",
                                                                            "SENTRY_DSN",
                                                                            "DSN"};
    const std::string_view n(upper);
    for (std::string_view known : kConnectionStrings) {
        if (n == known) return true;
        if (n.size() > known.size() && n.ends_with(known) &&
            n[n.size() - known.size() - 1] == '_') {
            return true;
        }
    }
    return false;
}

void withhold_env_from_children(std::string_view name) {
    auto& w = withheld_names();
    std::lock_guard lock(w.mutex);
    w.names.emplace(name);
}

std::vector<std::string> split_argv_posix(std::string_view command) {
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // distinguishes an empty quoted word from no word
    std::size_t i = 0;
    const std::size_t n = command.size();
    while (i < n) {
        const char c = command[i];
        if (is_blank(c)) {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) throw std::invalid_argument("No escaped character");
            // Backslash-newline continues the line and leaves nothing behind.
            if (command[i + 1] != '\n') {
                word += command[i + 1];
                in_word = true;
            }
            i += 2;
        } else if (c == '\'') {
            const std::size_t close = command.find('\'', i + 1);
            if (close == std::string_view::npos)
                throw std::invalid_argument("No closing quotation");
            word.append(command.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            in_word = true;
            ++i;
            for (;;) {
                if (i >= n) throw std::invalid_argument("No closing quotation");
                const char q = command[i];
                if (q == '"') {
                    ++i;
                    break;
                }
                if (q == '\\' && i + 1 < n) {
                    const char next = command[i + 1];
                    if (next == '\\' || next == '"' || next == '$' || next == '`') {
                        word += next;
                        i += 2;
                        continue;
                    }
                    if (next == '\n') {
                        i += 2;
                        continue;
                    }
                }
                word += q;
                ++i;
            }
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace orvane::core
