#include "support/child_process.hpp"

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <cerrno>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane::test {

// Test executables land beside the programs they run (<build>/bin); finding
// them from our own path keeps build paths out of the compiled objects, so a
// clone elsewhere still hits the compiler cache.
std::filesystem::path program_path(const std::string& name) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::map<std::string, std::optional<std::string>> env,
                           std::filesystem::path output_file)
    : output_file_(std::move(output_file)) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v)
            merged[k] = *v;
        else
            merged.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged)
        env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv)
        args.push_back(s.data());
    args.push_back(nullptr);

    // Everything the child needs is ready before the fork: between fork and
    // exec it may only make system calls (the test process has threads).
    const int out = ::open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot open " + output_file_.string() + ": " + std::strerror(errno));
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2];  // the exec's failure, if any (closed on success)
    if (in < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(out);
        if (in >= 0) ::close(in);
        throw std::runtime_error(std::string("cannot prepare the child: ") + std::strerror(err));
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Its own process group, so the destructor also reaches what it
        // starts; and killed with the thread that started it, however that
        // ends: an aborting test runs no destructor, and a daemon left behind
        // would keep running (and hold whatever it inherited, a lock too).
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the test ended before prctl
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
            const int err = errno;
            [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
            ::_exit(127);
        }
        // Nothing else of the test process: a child must not keep a pipe
        // or a lock it happened to inherit alive.
        ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
        ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
        ::execve(args[0], args.data(), envp.data());
        const int err = errno;
        [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    const int fork_error = errno;
    ::close(out);
    ::close(in);
    ::close(report[1]);
    if (pid_ < 0) {
        ::close(report[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(fork_error));
    }
    ::setpgid(pid_, pid_);  // also from here: the destructor may run before the child does
    int exec_error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got > 0) {
        reap();
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                                 std::strerror(exec_error));
    }
}

// Kills the child and whatever it started (its process group) and reaps it,
// unless it was already reaped: then its number may belong to someone else.
void ChildProcess::reap() {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it left its group
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    status_ = (r == pid_ && WIFEXITED(st)) ? WEXITSTATUS(st) : 128 + SIGKILL;
}

ChildProcess::~ChildProcess() {
    reap();
}

void ChildProcess::signal(int signum) const {
    ::kill(pid_, signum);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ChildProcess::output() const {
    std::ifstream in(output_file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace orvane::test
