// The command line answers exactly as operators know it, and the daemon's
// life (PID file, signals, exit status) holds when run as a real process.
#include "daemon/service.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

using namespace orvane;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::eventually;
using test::TempDir;

namespace {

// What cli returned and everything it wrote to its output stream, so each case can compare the
// exact text.
struct CliResult {
    int status;
    std::string out;
};

// Runs the command line inside the test process, with the temporary directory as the place to look
// for the PID file, and captures the output instead of printing it.
CliResult run_cli(const std::vector<std::string>& args, const TempDir& dir) {
    std::ostringstream out;
    int rc = daemon::cli(args, dir.path(), out);
    return {rc, out.str()};
}

// A missing or unreadable file gives an empty text rather than an error, which lets the polling
// checks below read agent.log and daemon.pid before the daemon has created them.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A process id that surely names no process: the child of a finished fork.
long dead_pid() {
    // The child exits at once and waitpid reaps it; without the reap the zombie would still hold
    // the id and kill(pid, 0) would find it.
    pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int st;
    ::waitpid(p, &st, 0);
    return p;
}

ChildProcess start_daemon(const TempDir& dir, const std::string& out_name,
                          std::vector<std::string> args = {"run"}) {
    // The daemon's own executable, run as a separate process and followed by the verb (run unless
    // given); its output goes to out_name in the directory.
    std::vector<std::string> argv{test::program_path("orvane").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Outside services on a loopback port where nothing listens: the daemon's
    // life cycle must not depend on the network.
    return ChildProcess(argv,
                        {{"ORVANE_AGENT_DIR", dir.path().string()},
                         {"BINANCE_API_URL", "http://127.0.0.1:9"},
                         {"BINANCE_WS_URL", "ws://127.0.0.1:9"},
                         {"COINBASE_WS_URL", "ws://127.0.0.1:9"},
                         {"REDIS_ENABLED", "false"}},
                        dir / out_name);
}

// Gone for good: no such process, or a zombie nobody reaps yet.
bool process_gone(long pid) {
    // Signal 0 only tests whether the id can be signalled; any failure, a missing process or a
    // refused permission, counts as gone.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the last closing parenthesis, since the command name inside the
    // parentheses may itself hold one; an unreadable stat file gives an empty text and so also
    // counts as gone.
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

long pid_written_to(const std::filesystem::path& file) {
    long pid = 0;
    // Polls until the file holds a positive number; on timeout the expectation fails and 0 is
    // returned.
    EXPECT_TRUE(eventually([&] { return (std::istringstream(read_file(file)) >> pid) && pid > 0; }))
        << file;
    return pid;
}

}  // namespace

// The test helper that starts daemons never leaves one behind: its
// destructor takes down what the child started too, and the child dies with
// a test process that aborts (no destructor runs then).
TEST(ChildProcessHelper, LeavesNothingRunningOnAnyPath) {
    TempDir dir;
    {
        // The shell starts sleep in the background, writes its id ($!) to the file passed as $0
        // and waits, so the sleep is a grandchild the helper never started directly.
        ChildProcess shell({"/bin/sh", "-c", "sleep 30 & echo $! > \"$0\"; wait",
                            (dir / "grandchild.pid").string()},
                           {}, dir / "shell.out");
        const long grandchild = pid_written_to(dir / "grandchild.pid");
        // The grandchild must be alive while the helper exists, or its disappearance later would
        // prove nothing.
        ASSERT_FALSE(process_gone(grandchild));
    }
    const long grandchild = pid_written_to(dir / "grandchild.pid");
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }, 5s));

    const auto pid_file = dir / "orphan.pid";
    // EXPECT_EXIT runs the block in a separate process, and std::abort there skips every
    // destructor, so nothing in the helper's destructor can be what ends the child.
    EXPECT_EXIT(
        {
            ChildProcess child({"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pid_file.string()},
                               {}, dir / "orphan.out");
            eventually([&] {
                std::error_code ec;
                return std::filesystem::file_size(pid_file, ec) > 0 && !ec;
            });
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    const long orphan = pid_written_to(pid_file);
    EXPECT_TRUE(eventually([&] { return process_gone(orphan); }, 5s)) << "pid " << orphan;
    // Whatever the outcome, no sleep is left running for its 30 seconds.
    if (!process_gone(orphan)) ::kill(static_cast<pid_t>(orphan), SIGKILL);
}

TEST(DaemonCli, VerbsAnswerWithTheirMessagesAndStatuses) {
    TempDir dir;
    const std::string help = daemon::help_text();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"help"}, 0, help},
        {{"-h"}, 0, help},
        {{"--HELP"}, 0, help},  // the verb is lower-cased first
        {{}, 1, help},
        {{"frobnicate"}, 1, "Commande inconnue: frobnicate\n" + help},
        {{"FOO"}, 1, "Commande inconnue: foo\n" + help},
        {{"status"}, 1, "Daemon: arrêté (pas de PID file)\n"},
        {{"stop"}, 0, "Daemon: pas en cours\n"},
    };
    for (const auto& c : cases) {
        auto r = run_cli(c.args, dir);
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "<none>" : c.args[0]);
        EXPECT_EQ(r.out, c.out);
    }
    // The help text must describe each verb, the Windows service verbs included.
    for (const char* line :
         {"Lance le daemon en foreground (Ctrl+C pour arrêter)",
          "Affiche si le daemon tourne (lit le PID file)",
          "Envoie SIGTERM au daemon en cours (lecture PID file)",
          "Installe le service Windows (admin requis)", "Démarre le service Windows",
          "Arrête le service Windows", "Désinstalle le service Windows", "service-stop"})
        EXPECT_NE(help.find(line), std::string::npos) << line;
}

TEST(DaemonCli, ServiceVerbsReportMissingWindowsSupport) {
    TempDir dir;
    for (const char* verb :
         {"install", "start", "service-stop", "remove", "debug", "update", "restart"}) {
        auto r = run_cli({verb}, dir);
        EXPECT_EQ(r.status, 1) << verb;
        EXPECT_NE(r.out.find("Windows uniquement"), std::string::npos) << verb;
    }
}

TEST(DaemonCli, StatusTellsRunningFromStaleAndIgnoresJunkPidFiles) {
    TempDir dir;
    // The test process's own id names a live process, so status reports it running and exits 0.
    dir.write("daemon.pid", std::to_string(::getpid()));
    auto r = run_cli({"status"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Daemon: en cours (PID " + std::to_string(::getpid()) + ") — v6.2.0\n");

    // A stale file, whose named process is gone, gives status 2, which differs from the 1 given
    // when there is no usable file.
    long dead = dead_pid();
    dir.write("daemon.pid", std::to_string(dead));
    r = run_cli({"status"}, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Daemon: PID file présent (" + std::to_string(dead) +
                         ") mais process introuvable (stale)\n");

    // 0 and negative ids would address whole process groups with kill():
    // such a file must read as no daemon at all, never as "running".
    for (const char* junk : {"", "abc", "12x", "0", "-1", "   "}) {
        // read_pid yields nothing for these, so status treats the file as absent (1) and stop
        // answers that nothing runs.
        dir.write("daemon.pid", junk);
        EXPECT_FALSE(daemon::read_pid(dir.path())) << junk;
        r = run_cli({"status"}, dir);
        EXPECT_EQ(r.status, 1) << junk;
        r = run_cli({"stop"}, dir);
        EXPECT_EQ(r.out, "Daemon: pas en cours\n") << junk;
    }
}

// A value past pid_t once wrapped to -1: `status` said running and `stop`
// sent SIGTERM to every process of the user. Status is checked (fatally)
// before stop, so a regression cannot reach kill().
TEST(DaemonCli, PidBeyondPidMaxIsStaleAndNeverSignalled) {
    TempDir dir;
    for (const char* huge : {"4294967295", "2147483648", "18446744073709551615",
                             "99999999999999999999999", "4194305000"}) {
        // These are numbers, unlike the junk above: status reads them as a stale PID (2) and shows
        // the text as written, while read_pid yields nothing and stop answers that nothing runs.
        dir.write("daemon.pid", huge);
        EXPECT_FALSE(daemon::read_pid(dir.path())) << huge;
        auto r = run_cli({"status"}, dir);
        ASSERT_EQ(r.status, 2) << huge << ": " << r.out;
        EXPECT_EQ(r.out, std::string("Daemon: PID file présent (") + huge +
                             ") mais process introuvable (stale)\n");
        r = run_cli({"stop"}, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Daemon: pas en cours\n") << huge;
    }
}

TEST(DaemonProcess, PidFileOfMinusOneIsReportedStaleAndStopSignalsNothing) {
    TempDir dir;
    dir.write("daemon.pid", "4294967295");
    // A bystander of ours: a wrapped kill(-1, SIGTERM) would end it.
    ChildProcess bystander({"/bin/sleep", "30"}, {}, dir / "sleep.out");
    // Both verbs run here as the real program rather than through the in-process cli.
    auto status = start_daemon(dir, "status.out", {"status"});
    ASSERT_EQ(status.wait(10s), 2) << status.output();
    EXPECT_EQ(status.output(),
              "Daemon: PID file présent (4294967295) mais process introuvable (stale)\n");
    auto stop = start_daemon(dir, "stop.out", {"stop"});
    EXPECT_EQ(stop.wait(10s), 0);
    EXPECT_EQ(stop.output(), "Daemon: pas en cours\n");
    // The bystander still answers signal 0 and has not exited, so stop sent it nothing.
    EXPECT_EQ(::kill(bystander.pid(), 0), 0);
    EXPECT_FALSE(bystander.wait(0ms));
}

TEST(DaemonCli, RunIsRefusedWhileAnotherDaemonLivesAndLeavesItsPidFile) {
    TempDir dir;
    ChildProcess other({"/bin/sleep", "30"}, {}, dir / "sleep.out");
    dir.write("daemon.pid", std::to_string(other.pid()));
    auto r = run_cli({"run"}, dir);
    EXPECT_EQ(r.status, 1);
    // An rfind from position 0 is a prefix test: the refusal line must open the output.
    EXPECT_EQ(r.out.rfind("⚠️  Un daemon Orvane tourne déjà (PID " +
                              std::to_string(other.pid()) + ").\n",
                          0),
              0u)
        << r.out;
    // The refused run leaves the other daemon's PID file exactly as it was.
    EXPECT_EQ(read_file(dir / "daemon.pid"), std::to_string(other.pid()));
}

TEST(DaemonProcess, RunWritesPidLogsStartAndStopsCleanlyOnSigterm) {
    TempDir dir;
    auto d = start_daemon(dir, "run.out");
    // The start line in agent.log shows the daemon is up before the next steps rely on its PID
    // file.
    ASSERT_TRUE(eventually([&] {
        return read_file(dir / "agent.log").find("starting (PID") != std::string::npos;
    })) << d.output();
    EXPECT_EQ(read_file(dir / "daemon.pid"), std::to_string(d.pid()));  // no newline

    // A second `run` in the same directory is refused.
    auto second = start_daemon(dir, "second.out");
    EXPECT_EQ(second.wait(10s), 1);
    EXPECT_NE(second.output().find("tourne déjà (PID " + std::to_string(d.pid()) + ")"),
              std::string::npos);

    // `stop` from the command line sends SIGTERM.
    auto stopper = start_daemon(dir, "stop.out", {"stop"});
    EXPECT_EQ(stopper.wait(10s), 0);
    EXPECT_EQ(stopper.output(),
              "Envoi SIGTERM au PID " + std::to_string(d.pid()) + "...\nSignal envoyé.\n");

    // SIGTERM ends the run with status 0, and the daemon deletes its own PID file on the way out.
    EXPECT_EQ(d.wait(15s), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "daemon.pid"));
    std::string log = read_file(dir / "agent.log");
    // The start line's shape: date and time with comma milliseconds, level, logger name, then the
    // message with this run's PID.
    std::regex start(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \| INFO \| daemon \| Orvane Agent daemon v6\.2\.0 starting \(PID )" +
        std::to_string(d.pid()) + R"(\))");
    EXPECT_TRUE(std::regex_search(log, start)) << log;
    EXPECT_NE(log.find("| INFO | daemon | Signal 15 reçu, arrêt en cours..."), std::string::npos);
    EXPECT_NE(log.find("| INFO | daemon | Daemon arrêté (Ctrl+C / SIGTERM)"), std::string::npos);
    // The same lines also went to standard output.
    EXPECT_NE(d.output().find("Daemon arrêté (Ctrl+C / SIGTERM)"), std::string::npos);
}

TEST(DaemonProcess, RefusesToStartInTheHomeDirectory) {
    TempDir dir;
    // HOME and the agent directory are the same, which the daemon must refuse.
    ChildProcess d({test::program_path("orvane").string(), "run"},
                   {{"HOME", dir.path().string()}, {"ORVANE_AGENT_DIR", dir.path().string()}},
                   dir / "run.out");
    EXPECT_EQ(d.wait(10s), 1);
    EXPECT_NE(d.output().find("Erreur: Dossier agent refusé: "), std::string::npos) << d.output();
    // Neither file exists, so the refusal comes before the PID file and the log are created.
    EXPECT_FALSE(std::filesystem::exists(dir / "daemon.pid"));
    EXPECT_FALSE(std::filesystem::exists(dir / "agent.log"));
}

TEST(DaemonProcess, CorruptStoreIsSetAsideLoudlyAtStart) {
    TempDir dir;
    // 4096 bytes that the store cannot open.
    dir.write("trading.db", std::string(4096, '\x7f'));
    auto d = start_daemon(dir, "run.out");
    ASSERT_TRUE(eventually([&] {
        return read_file(dir / "agent.log").find("BASE CORROMPUE") != std::string::npos;
    })) << d.output();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(15s), 0);
    const std::string log = read_file(dir / "agent.log");
    EXPECT_NE(log.find("| ERROR | xlm.db | BASE CORROMPUE: trading.db illisible"),
              std::string::npos)
        << log;
    bool set_aside = false;
    // The original bytes must be kept, unchanged, in a file whose name begins with
    // trading.db.corrupt-; the rest of that name is not checked.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("trading.db.corrupt-", 0) == 0)
            set_aside = read_file(e.path()) == std::string(4096, '\x7f');
    EXPECT_TRUE(set_aside);
}

TEST(DaemonProcess, NoArgumentsRunsTheDaemonEvenOverALivePidFile) {
    TempDir dir;
    ChildProcess other({"/bin/sleep", "30"}, {}, dir / "sleep.out");
    dir.write("daemon.pid", std::to_string(other.pid()));
    // With no arguments at all, unlike the run verb, the daemon starts even though the PID file
    // names a live process, and it replaces that file with its own id.
    auto d = start_daemon(dir, "run.out", {});
    ASSERT_TRUE(
        eventually([&] { return read_file(dir / "daemon.pid") == std::to_string(d.pid()); }));
    // SIGINT is signal 2, hence the log text checked below.
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(15s), 0);
    EXPECT_NE(read_file(dir / "agent.log").find("Signal 2 reçu"), std::string::npos);
}

TEST(DaemonProcess, SecondSignalForcesExitWithoutWaitingForCleanup) {
    TempDir dir;
    // A daemon whose clean-up never ends: only the second signal can end it.
    pid_t child = ::fork();
    if (child == 0) {
        auto stuck = [](core::StopEvent& stop) -> core::Task<void> {
            co_await stop.wait();
            core::StopEvent never;
            co_await never.wait();
        };
        ::_exit(daemon::run_agent({dir.path(), true, stuck}));
    }
    // Kills and reaps the child if an assertion returns early; after a normal run the child is
    // already reaped, so kill fails and nothing is waited on.
    struct KillOnFailure {
        pid_t pid;
        ~KillOnFailure() {
            if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } guard{child};
    // The PID file appears only once the agent runs, so the first SIGINT reaches a started agent.
    ASSERT_TRUE(eventually([&] { return read_file(dir / "daemon.pid") == std::to_string(child); }));
    ::kill(child, SIGINT);
    // The second SIGINT is sent only after the first is logged, so it counts as a repeat.
    ASSERT_TRUE(eventually([&] {
        return read_file(dir / "agent.log").find("Signal 2 reçu, arrêt en cours...") !=
               std::string::npos;
    }));
    ::kill(child, SIGINT);
    int st = 0;
    // WNOHANG polls without blocking; the forced exit must come even though the stuck task never
    // ends.
    ASSERT_TRUE(eventually([&] { return ::waitpid(child, &st, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(st));
    // A forced exit gives 1, yet the PID file is still removed.
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(read_file(dir / "agent.log")
                  .find("| WARNING | daemon | Signal 2 reçu à nouveau — forçage de l'arrêt"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "daemon.pid"));
}

class DaemonRunAgent : public ::testing::Test {
  protected:
    // The in-process runs log into this fixture's directory; resetting logging after each test
    // keeps the next test from starting with that setup.
    void TearDown() override { core::reset_logging(); }
    TempDir dir;
};

TEST_F(DaemonRunAgent, CrashIsLoggedGivesOneAndRemovesThePidFile) {
    auto crash = [](core::StopEvent&) -> core::Task<void> {
        // The throw comes before co_return, which is there only to make the lambda a coroutine;
        // the exception reaches run_agent through the task.
        throw std::runtime_error("boom");
        co_return;
    };
    EXPECT_EQ(daemon::run_agent({dir.path(), false, crash}), 1);
    // The text alone: the exception's type is for a DEBUG line.
    EXPECT_NE(read_file(dir / "agent.log").find("| ERROR | daemon | Daemon crash: boom\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "daemon.pid"));
}

TEST_F(DaemonRunAgent, NormalEndGivesZero) {
    // A task that ends at once, with no stop request, still counts as a normal end.
    auto done = [](core::StopEvent&) -> core::Task<void> { co_return; };
    EXPECT_EQ(daemon::run_agent({dir.path(), false, done}), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "daemon.pid"));
}

// Written in one step, and a link planted at its name is replaced, never
// followed: the daemon must not overwrite what it points to.
TEST_F(DaemonRunAgent, PidFileIsNeverWrittenThroughALink) {
    TempDir elsewhere;
    elsewhere.write("victim", "intact");
    // A link named daemon.pid points to a file in another directory before the agent starts.
    std::filesystem::create_symlink(elsewhere / "victim", dir / "daemon.pid");
    bool regular = false;
    auto look = [&](core::StopEvent&) -> core::Task<void> {
        // Checked while the agent runs: the name now holds a regular file with this process's id,
        // since run_agent runs in the test process.
        regular = !std::filesystem::is_symlink(dir / "daemon.pid") &&
                  read_file(dir / "daemon.pid") == std::to_string(::getpid());
        co_return;
    };
    EXPECT_EQ(daemon::run_agent({dir.path(), false, look}), 0);
    EXPECT_TRUE(regular);
    EXPECT_EQ(read_file(elsewhere / "victim"), "intact");
}

TEST_F(DaemonRunAgent, PidFileTakenOverByAnotherDaemonSurvivesOurExit) {
    // Another daemon started over ours (say, after ours was presumed dead) and
    // wrote its own id: our exit must not delete its PID file.
    auto overwritten = [this](core::StopEvent&) -> core::Task<void> {
        // Mid-run, the file is rewritten with another id, as another daemon would do.
        std::ofstream(dir / "daemon.pid", std::ios::trunc) << 424242;
        co_return;
    };
    EXPECT_EQ(daemon::run_agent({dir.path(), false, overwritten}), 0);
    // The file no longer names this process, so its exit leaves the file in place.
    EXPECT_EQ(read_file(dir / "daemon.pid"), "424242");
}
