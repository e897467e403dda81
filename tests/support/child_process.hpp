// Starts a program in the background for tests that need to signal it or
// watch it run (the daemon). Its output goes to a file.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace orvane::test {

std::filesystem::path program_path(const std::string& name);  // <build>/bin/<name>

class ChildProcess {
  public:
    // env: variables added to (or, with a nullopt value, removed from) the
    // test's environment.
    ChildProcess(std::vector<std::string> argv,
                 std::map<std::string, std::optional<std::string>> env,
                 std::filesystem::path output_file);
    // The child runs in its own process group, inherits no descriptor but
    // its standard ones, and dies with the thread that started it, even if
    // the test process aborts. Throws if it cannot start.
    ~ChildProcess();  // kills the child and its group and reaps it, unless reaped
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signum) const;
    // Exit status (or 128 + signal) once it ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    std::string output() const;

  private:
    void reap();

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path output_file_;
};

// Polls `predicate` every few milliseconds until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return predicate();
}

}  // namespace orvane::test
