/*
 * Exercises run_process, which starts argv as a child with stdin fed from stdin_text or /dev/null,
 * captures stdout and stderr up to max_output_bytes, and reports exit code, signal, elapsed time
 * and failure flags in a ProcessResult. The timeout and the shared cancel flag both end the
 * child's whole process group. EnvMode chooses whether the child inherits the environment,
 * inherits it minus names that is_secret_env_name flags, or gets only extra_env. split_argv_posix
 * turns a command line into words by shell quoting rules and throws std::invalid_argument on
 * unfinished input. Local helpers build options, temporary directories and environment variables,
 * and poll /proc to see whether a process has died.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Every option set in these tests starts here: argv is moved in, and the 10 second limit applies
// unless a test overrides timeout on the returned copy.
ProcessOptions command(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout = 10s;  // a hung test fails instead of hanging the suite
    return options;
}

// Runs the script through sh -c; words appended to argv afterwards become the script's $0, $1 and
// so on.
ProcessOptions shell(const std::string& script) {
    return command({"sh", "-c", script});
}

// Unique scratch directory for one test, removed with all its contents on destruction.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvane-proc-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer in place, so pattern then holds the created
        // path.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Resolved through symlinks so the path equals what pwd and $PWD print in the child.
        path_ = std::filesystem::canonical(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, const std::string& text, mode_t mode) {
        const auto file = path_ / name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before chmod sets the exact mode, which file creation alone leaves to the umask.
        std::ofstream(file) << text;
        ::chmod(file.c_str(), mode);
        return file;
    }

  private:
    std::filesystem::path path_;
};

// Sets a variable for the test's duration; the destructor unsets it rather than restoring an
// earlier value, so it only suits names that were unset before.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() { ::unsetenv(name_.c_str()); }

  private:
    std::string name_;
};

// A process whose parent was killed is reaped by init eventually; until then
// it may linger as a zombie, which is dead for our purposes.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // No stat file, or an empty one, means the process no longer exists.
        if (!stat || !std::getline(stat, line)) return true;
        // The state letter sits two characters after the last ')' that closes the command name;
        // rfind is used because the name itself may contain ')'.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// ---- Running and capturing --------------------------------------------------

TEST(ProcessRun, FeedsStdinAndCapturesBothStreams) {
    auto echo = command({"cat"});
    echo.stdin_text = "hello\nworld";
    const auto r = run_process(echo);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "hello\nworld");
    EXPECT_FALSE(r.spawn_failed || r.timed_out || r.stdout_truncated);

    const auto both = run_process(shell("printf out; printf err >&2"));
    EXPECT_EQ(both.stdout_text, "out");
    EXPECT_EQ(both.stderr_text, "err");

    // No stdin_text: the child reads /dev/null instead of inheriting ours.
    const auto no_input = run_process(command({"cat"}));
    EXPECT_EQ(no_input.exit_code, 0);
    EXPECT_EQ(no_input.stdout_text, "");
}

TEST(ProcessRun, ReportsExitCodesAndSignals) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"false", 1}};
    for (const auto& [script, code] : cases) {
        const auto r = run_process(shell(script));
        EXPECT_EQ(r.exit_code, code) << script;
        EXPECT_EQ(r.term_signal, 0) << script;
    }
    // The shell signals itself: death by signal gives exit_code -1 and the signal number, and is
    // not counted as a timeout.
    const auto killed = run_process(shell("kill -TERM $$"));
    EXPECT_EQ(killed.exit_code, -1);
    EXPECT_EQ(killed.term_signal, SIGTERM);
    EXPECT_FALSE(killed.timed_out);
}

// Several megabytes each way at once: a runner that writes all of stdin
// before reading, or drains one stream before the other, deadlocks here.
TEST(ProcessRun, LargeInputAndOutputFlowConcurrently) {
    // 3 MiB of a repeating alphabet, so a lost or reordered chunk shows up as a mismatch.
    std::string input(3 << 20, '\0');
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<char>('a' + i % 26);
    auto tee = shell("tee /dev/stderr");
    tee.stdin_text = input;
    // tee copies stdin to both streams; the 8 MiB cap is above the input, so nothing is truncated.
    tee.max_output_bytes = 8 << 20;
    const auto r = run_process(tee);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.stdout_text == input) << "stdout size " << r.stdout_text.size();
    EXPECT_TRUE(r.stderr_text == input) << "stderr size " << r.stderr_text.size();
}

TEST(ProcessRun, OutputBeyondTheCapIsDiscardedWhileTheChildRunsOn) {
    // About 5 MB on stdout and 3 MB on stderr against a 1 MiB cap: each stream keeps exactly the
    // cap and is marked truncated, and exit 0 without a timeout shows the excess kept being read.
    auto flood = shell("head -c 5000000 /dev/zero; head -c 3000000 /dev/zero >&2; echo done >&2");
    flood.max_output_bytes = 1 << 20;
    const auto r = run_process(flood);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.stdout_text.size(), 1u << 20);
    EXPECT_EQ(r.stderr_text.size(), 1u << 20);
    EXPECT_TRUE(r.stdout_truncated);
    EXPECT_TRUE(r.stderr_truncated);

    // Output exactly at the cap is not truncation.
    auto exact = shell("head -c 100 /dev/zero");
    exact.max_output_bytes = 100;
    const auto fits = run_process(exact);
    EXPECT_EQ(fits.stdout_text.size(), 100u);
    EXPECT_FALSE(fits.stdout_truncated);
}

TEST(ProcessRun, ChildThatIgnoresStdinDoesNotRaiseSigpipeInUs) {
    // true exits without reading, so writes of the remaining input hit a closed pipe.
    auto quits = command({"true"});
    quits.stdin_text = std::string(4 << 20, 'x');  // far more than a pipe holds
    const auto r = run_process(quits);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.spawn_failed);

    sigset_t pending;
    sigemptyset(&pending);
    // Checks that no SIGPIPE is left pending in the test process after the run.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(ProcessRun, ChildSeesOnlyStandardDescriptorsAndDefaultSignals) {
    // A descriptor of ours without close-on-exec, as a library might leave one.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    // Ignoring SIGUSR1 here tests that the child gets default dispositions back, since an ignored
    // signal otherwise stays ignored across exec.
    sigaction(SIGUSR1, &ignore, &previous);

    // The shell lists its own descriptors and reports whether SIGUSR1 ends it.
    const auto r = run_process(shell("ls /proc/$$/fd; kill -USR1 $$; echo survived"));

    // Restored before the checks, so a failing expectation cannot leave the test process ignoring
    // SIGUSR1.
    sigaction(SIGUSR1, &previous, nullptr);
    ::close(leaked);
    // Only the three standard descriptors: the one opened above did not reach the shell.
    EXPECT_EQ(r.stdout_text, "0\n1\n2\n");
    // The default SIGUSR1 action killed the shell, so "survived" was never printed.
    EXPECT_EQ(r.term_signal, SIGUSR1);
}

TEST(ProcessRun, HonoursWorkingDirectory) {
    TempDir dir;
    auto pwd = command({"pwd"});
    pwd.cwd = dir.path();
    EXPECT_EQ(run_process(pwd).stdout_text, dir.path().string() + "\n");

    // A relative program path resolves against the child's directory.
    dir.write("tool.sh", "#!/bin/sh\necho tool ran in \"$PWD\"\n", 0755);
    auto relative = command({"./tool.sh"});
    relative.cwd = dir.path();
    EXPECT_EQ(run_process(relative).stdout_text, "tool ran in " + dir.path().string() + "\n");

    // A missing directory and a regular file both make the spawn fail, with the bad path named in
    // the error.
    for (const auto& bad : {dir.path() / "missing", dir.path() / "tool.sh"}) {
        auto in_bad = command({"pwd"});
        in_bad.cwd = bad;
        const auto r = run_process(in_bad);
        EXPECT_TRUE(r.spawn_failed) << bad;
        EXPECT_THAT(r.error, HasSubstr(bad.string()));
    }
}

TEST(ProcessRun, ReportsProgramsThatCannotBeRun) {
    TempDir dir;
    const auto not_executable = dir.write("data.txt", "just text\n", 0644);
    struct Case {
        std::vector<std::string> argv;
        int exit_code;
        const char* error;
    };
    // Shell-style codes: 127 for a program not found or an empty name, 126 for a file that is not
    // executable, and -1 when there is no program at all.
    const std::vector<Case> cases = {
        {{"orvane-no-such-command-7f3a"}, 127, "orvane-no-such-command-7f3a"},
        {{(dir.path() / "absent").string()}, 127, "absent"},
        {{not_executable.string()}, 126, "data.txt"},
        {{""}, 127, "empty"},
        {{}, -1, "empty argv"},
    };
    for (const auto& c : cases) {
        const auto r = run_process(command(c.argv));
        EXPECT_TRUE(r.spawn_failed) << c.error;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.error;
        EXPECT_THAT(r.error, HasSubstr(c.error));
        EXPECT_EQ(r.stdout_text, "");
    }
}

TEST(ProcessRun, SearchesThePathOfTheChildEnvironment) {
    TempDir dir;
    dir.write("orvane-test-helper", "#!/bin/sh\necho helper \"$@\"\n", 0755);
    auto helper = command({"orvane-test-helper", "a b", "c"});
    helper.env = EnvMode::Explicit;
    // Explicit mode passes only extra_env, and the program is looked up in that PATH rather than
    // the test's.
    helper.extra_env = {{"PATH", "/nonexistent:" + dir.path().string() + ":/usr/bin:/bin"}};
    const auto r = run_process(helper);
    EXPECT_EQ(r.exit_code, 0) << r.error;
    EXPECT_EQ(r.stdout_text, "helper a b c\n");

    // Our PATH does not have the directory, so the same name is unknown there.
    helper.env = EnvMode::InheritAll;
    helper.extra_env.clear();
    EXPECT_TRUE(run_process(helper).spawn_failed);
}

// ---- Time limit -------------------------------------------------------------

TEST(ProcessTimeout, KillsTheWholeGroupAndReturnsPromptly) {
    // The background sleep keeps stdout open after its parent dies: the runner
    // must not wait for it.
    auto hang = shell("sleep 100 & echo $!; sleep 100");
    hang.timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_process(hang);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_EQ(r.exit_code, -1);
    // elapsed covers at least the limit, while the total wall time stays far below the 100 second
    // sleeps.
    EXPECT_GE(r.elapsed, 200ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_THAT(r.error, HasSubstr("timed out"));

    // The first output line is the background sleep's PID from $!; std::stol stops at the newline.
    const pid_t grandchild = static_cast<pid_t>(std::stol(r.stdout_text));
    // The grandchild dying shows the kill reached the whole process group, not only the shell.
    EXPECT_TRUE(gone_within(grandchild, 2s)) << "background sleep " << grandchild << " survived";
}

TEST(ProcessTimeout, AppliesWhenTheChildHasClosedItsOutput) {
    // The child points its streams at /dev/null, so both pipes reach end of file at once and the
    // limit has to fire with no output left to read.
    auto silent = shell("exec >/dev/null 2>&1; sleep 100");
    silent.timeout = 200ms;
    const auto r = run_process(silent);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_LT(r.elapsed, 1500ms);
}

TEST(ProcessTimeout, LeftoverHoldingThePipesIsKilledButExitStatusKept) {
    // The shell exits with 4 at once, but the background sleep inherits the pipes; the run still
    // ends as timed out, keeping the shell's own exit code and a signal of 0, with an error about
    // what was left behind.
    auto leaves = shell("sleep 100 & echo started; exit 4");
    leaves.timeout = 300ms;
    const auto r = run_process(leaves);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.stdout_text, "started\n");
    EXPECT_THAT(r.error, HasSubstr("left behind"));
    EXPECT_LT(r.elapsed, 1500ms);
}

// Zero, negative and absurdly long limits all mean "no limit".
TEST(ProcessTimeout, QuickCommandIsNotDelayedByTheLimit) {
    // Each limit, including the largest representable one, must let a one-line command finish in
    // under a second without being flagged.
    for (auto limit : {std::chrono::milliseconds(5s), std::chrono::milliseconds(0),
                       std::chrono::milliseconds(-1), std::chrono::milliseconds::max()}) {
        auto quick = shell("echo ok");
        quick.timeout = limit;
        const auto r = run_process(quick);
        EXPECT_FALSE(r.timed_out) << limit.count();
        EXPECT_EQ(r.stdout_text, "ok\n") << limit.count();
        EXPECT_LT(r.elapsed, 1s) << limit.count();
    }
}

// A caller that gave up on the answer ends the run (and what it started) at
// once instead of holding a worker until the time limit.
TEST(ProcessTimeout, ACancelledRunKillsTheGroupPromptly) {
    // Shared with the canceller thread, which sets it after 200 ms; the 60 second limit means only
    // the cancel can end the run inside the 2 second check.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto slow = shell("sleep 100 & echo $!; sleep 100");
    slow.timeout = 60s;
    slow.cancel = cancel;
    std::thread canceller([cancel] {
        std::this_thread::sleep_for(200ms);
        cancel->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_process(slow);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // cancelled and timed_out are distinct outcomes, and only the first is set here.
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_THAT(r.error, HasSubstr("cancelled"));
    const pid_t grandchild = static_cast<pid_t>(std::stol(r.stdout_text));
    EXPECT_TRUE(gone_within(grandchild, 2s)) << "background sleep " << grandchild << " survived";

    // Never set: the run is not disturbed.
    auto quick = shell("echo ok");
    quick.cancel = std::make_shared<std::atomic<bool>>(false);
    const auto ok = run_process(quick);
    EXPECT_FALSE(ok.cancelled);
    EXPECT_EQ(ok.stdout_text, "ok\n");
}

TEST(ProcessRun, ConcurrentCallsKeepTheirOwnStreams) {
    std::vector<std::future<ProcessResult>> runs;
    for (int i = 0; i < 8; ++i) {
        // Eight runs at once, each with distinct input and a distinct $1 written to stderr, so
        // streams crossed between runs would show; run 0 is swapped for a sleep that times out, so
        // a killed run overlaps the others.
        runs.push_back(std::async(std::launch::async, [i] {
            auto echo = shell("cat; echo \" $1\" >&2");
            // These become $0 and $1 of the sh -c script.
            echo.argv.push_back("sh");
            echo.argv.push_back(std::to_string(i));
            echo.stdin_text = "input " + std::to_string(i);
            if (i == 0) {
                echo = shell("sleep 100");
                echo.timeout = 200ms;
            }
            return run_process(echo);
        }));
    }
    for (int i = 0; i < 8; ++i) {
        const auto r = runs[i].get();
        if (i == 0) {
            EXPECT_TRUE(r.timed_out);
            continue;
        }
        EXPECT_EQ(r.stdout_text, "input " + std::to_string(i));
        EXPECT_EQ(r.stderr_text, " " + std::to_string(i) + "\n");
        EXPECT_EQ(r.exit_code, 0);
    }
}

// ---- Environment ------------------------------------------------------------

TEST(ProcessEnv, SecretsAreWithheldUnlessAskedFor) {
    // A secret-looking name and an ordinary one, set for this test only.
    ScopedEnv secret("ORVANE_TEST_API_KEY", "hunter2");
    ScopedEnv plain("ORVANE_TEST_LEVEL", "debug");

    // Default mode: the secret variable is withheld, ordinary ones and PATH are inherited, and
    // extra_env is added.
    auto env = command({"env"});
    env.extra_env = {{"ORVANE_CHILD_TOKEN", "given"}};
    const auto stripped = run_process(env);
    EXPECT_THAT(stripped.stdout_text, Not(HasSubstr("hunter2")));
    EXPECT_THAT(stripped.stdout_text, HasSubstr("ORVANE_TEST_LEVEL=debug\n"));
    EXPECT_THAT(stripped.stdout_text, HasSubstr("PATH="));
    EXPECT_THAT(stripped.stdout_text, HasSubstr("ORVANE_CHILD_TOKEN=given\n"));

    env.env = EnvMode::InheritAll;
    EXPECT_THAT(run_process(env).stdout_text, HasSubstr("ORVANE_TEST_API_KEY=hunter2\n"));

    // Explicit mode: the child sees nothing but extra_env.
    env.env = EnvMode::Explicit;
    env.extra_env = {{"ONLY", "this one"}};
    EXPECT_EQ(run_process(env).stdout_text, "ONLY=this one\n");

    // An extra_env entry replaces an inherited variable of the same name.
    env.env = EnvMode::InheritWithoutSecrets;
    env.extra_env = {{"ORVANE_TEST_LEVEL", "override"}};
    EXPECT_THAT(run_process(env).stdout_text, HasSubstr("ORVANE_TEST_LEVEL=override\n"));
}

TEST(ProcessEnv, ClassifiesSecretNames) {
    // Matching ignores case, as redis_url and Authorization show; REDIS_URL counts alone or after
    // a prefix ending in an underscore, but not with a suffix or glued to other letters, and the
    // empty name is ordinary.
    for (const char* secret :
         {"FOO_API_KEY", "binance_secret", "GITHUB_TOKEN", "PGPASSWORD", "DB_PASSWD",
          "GPG_PASSPHRASE", "PRIVATE_KEY_PATH", "AWS_SHARED_CREDENTIALS_FILE", "SSH_AUTH_SOCK",
          "Authorization", "DATABASE_URL", "REDIS_URL", "ORVANE_REDIS_URL", "redis_url",
          "MYSQL_PWD", "SENTRY_DSN"}) {
        EXPECT_TRUE(is_secret_env_name(secret)) << secret;
    }
    for (const char* ordinary :
         {"PATH", "HOME", "LANG", "LC_ALL", "TZ", "USER", "SHELL", "TERM", "TMPDIR", "PWD",
          "ORVANE_LOG_LEVEL", "REDIS_HOST", "REDIS_URL_TIMEOUT", "XREDIS_URL", "HTTPS_PROXY", ""}) {
        EXPECT_FALSE(is_secret_env_name(ordinary)) << ordinary;
    }
}

// ---- Command-line splitting -------------------------------------------------

TEST(ArgvSplit, FollowsPosixQuotingRules) {
    struct Case {
        const char* input;
        std::vector<std::string> words;
    };
    // Quotes and backslashes are removed but nothing is expanded: $, globs, ~, operators and #
    // stay literal text; backslash-newline vanishes outside single quotes, and inside double
    // quotes a backslash only escapes \, ", $, ` and newline.
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\n ", {}},
        {"a b  c", {"a", "b", "c"}},
        {"\tls\n-l\r\n", {"ls", "-l"}},
        {"'a b' c", {"a b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"Do\"Not\"Separate", {"DoNotSeparate"}},
        {"a'b'\"c\"d", {"abcd"}},
        {"'' \"\" x", {"", "", "x"}},
        {"a ''", {"a", ""}},
        {"--opt='x y' -v", {"--opt=x y", "-v"}},
        {"'a\\nb' 'c\"d'", {"a\\nb", "c\"d"}},
        {"'a\\'", {"a\\"}},
        {"\"it's\"", {"it's"}},
        {"a\\ b \\'q\\' \\\\", {"a b", "'q'", "\\"}},
        {"\\a\\b", {"ab"}},
        {"\"\\\\ \\\" \\$ \\` \\a \\n\"", {"\\ \" $ ` \\a \\n"}},
        {"\"line\\\ncontinued\"", {"linecontinued"}},
        {"one\\\ntwo", {"onetwo"}},
        {"x \\\n y", {"x", "y"}},
        {"\"a\nb\"", {"a\nb"}},
        {"$HOME *.txt ~ a;b|c&&d $(x) `y`", {"$HOME", "*.txt", "~", "a;b|c&&d", "$(x)", "`y`"}},
        {"# not a comment", {"#", "not", "a", "comment"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_argv_posix(c.input), c.words) << '[' << c.input << ']';
    }
}

TEST(ArgvSplit, RejectsUnfinishedInput) {
    // Unterminated quotes, including a double-quoted string ending in a backslash, give "No
    // closing quotation"; a bare trailing backslash gives "No escaped character".
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"'abc", "No closing quotation"},      {"\"abc", "No closing quotation"},
        {"a \"b\\\"", "No closing quotation"}, {"x 'y\"", "No closing quotation"},
        {"\"abc\\", "No closing quotation"},   {"abc\\", "No escaped character"},
    };
    for (const auto& [input, message] : cases) {
        try {
            (void)split_argv_posix(input);
            ADD_FAILURE() << "no exception for [" << input << ']';
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message) << '[' << input << ']';
        }
    }
}

}  // namespace
}  // namespace orvane::core
