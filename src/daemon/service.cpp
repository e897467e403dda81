#include "daemon/service.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "agent/agent.hpp"
#include "agent/startup.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "daemon/win_service.hpp"

namespace orvane::daemon {

namespace {

std::string trim(std::string s) {
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    return s;
}

void write_pid_file(const std::filesystem::path& path, long pid) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << pid;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Removes the PID file only while it still names this process: a daemon
// started over our file (after we were presumed dead) must keep its own.
void remove_own_pid_file(const std::filesystem::path& agent_dir) {
    auto pid = read_pid(agent_dir);
    if (pid && *pid == static_cast<long>(::getpid())) {
        std::error_code ec;
        std::filesystem::remove(pid_file_path(agent_dir), ec);
    }
}

// ------------------------------------------------------------------ signals
//
// The handler only writes the signal number to a pipe (async-signal-safe); a
// watcher thread does the rest, so a second signal is honoured even if the
// event loop is stuck.

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int signum) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signum);
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

class SignalWatcher {
  public:
    SignalWatcher(core::EventLoop& loop, core::StopEvent& stop, std::filesystem::path agent_dir)
        : loop_(loop), stop_(stop), agent_dir_(std::move(agent_dir)) {}

    bool install() {
        if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::sigaction(SIGINT, &sa, &old_int_) != 0 ||
            ::sigaction(SIGTERM, &sa, &old_term_) != 0) {
            close_pipe();
            return false;
        }
        installed_ = true;
        thread_ = std::thread([this] { watch(); });
        return true;
    }

    ~SignalWatcher() {
        if (!installed_) return;
        ::sigaction(SIGINT, &old_int_, nullptr);
        ::sigaction(SIGTERM, &old_term_, nullptr);
        unsigned char zero = 0;  // wakes the watcher for its exit
        [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &zero, 1);
        thread_.join();
        close_pipe();
    }

    bool interrupted() const { return count_.load() > 0; }

  private:
    void watch() {
        auto log = core::get_logger("daemon");
        for (;;) {
            unsigned char b = 0;
            auto n = ::read(g_signal_pipe[0], &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || b == 0) return;
            int signum = b;
            if (count_.fetch_add(1) == 0) {
                log->info("Signal {} reçu, arrêt en cours...", signum);
                stop_.set();
            } else {
                log->warn("Signal {} reçu à nouveau — forçage de l'arrêt", signum);
                log->flush();
                remove_own_pid_file(agent_dir_);
                std::_Exit(1);
            }
        }
    }

    void close_pipe() {
        for (int& fd : g_signal_pipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    [[maybe_unused]] core::EventLoop& loop_;
    core::StopEvent& stop_;
    std::filesystem::path agent_dir_;
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
    bool installed_ = false;
    std::atomic<int> count_{0};
    std::thread thread_;
};

core::Task<void> entry(AgentMain main, core::StopEvent& stop) {
    core::get_logger("daemon")->info("Orvane Agent daemon v{} starting (PID {})", AGENT_VERSION,
                                     static_cast<long>(::getpid()));
    co_await main(stop);
}

}  // namespace

std::filesystem::path pid_file_path(const std::filesystem::path& agent_dir) {
    return agent_dir / "daemon.pid";
}

std::optional<long> read_pid(const std::filesystem::path& agent_dir) {
    std::ifstream in(pid_file_path(agent_dir), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = trim(ss.str());
    if (text.empty() || text.size() > 18) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    long pid = std::stol(text);
    if (pid <= 0) return std::nullopt;
    return pid;
}

bool is_running(const std::filesystem::path& agent_dir) {
    auto pid = read_pid(agent_dir);
    if (!pid) return false;
    return ::kill(static_cast<pid_t>(*pid), 0) == 0;
}

int run_agent(const RunOptions& options) {
    const auto& dir = options.agent_dir;
    core::configure_daemon_logging(dir);
    auto log = core::get_logger("daemon");
    int status = 0;
    {
        core::EventLoop loop;
        core::StopEvent stop;
        SignalWatcher watcher(loop, stop, dir);
        try {
            // Handlers go in before the PID file appears: whoever sees the file
            // may signal us at once, and must get an orderly stop rather than
            // the default action (a dead process and a stale PID file).
            if (options.install_signal_handlers) watcher.install();
            write_pid_file(pid_file_path(dir), static_cast<long>(::getpid()));
            AgentMain main = options.main ? options.main : AgentMain(&agent::main);
            loop.run(entry(main, stop));
            if (stop.is_set()) log->info("Daemon arrêté (Ctrl+C / SIGTERM)");
            status = 0;
        } catch (const agent::StartupRefused& e) {
            // Not a crash: the operator must choose (mode or directory).
            log->error("{}", e.what());
            status = 1;
        } catch (const std::exception& e) {
            if (stop.is_set() && dynamic_cast<const core::OperationCancelled*>(&e)) {
                log->info("Daemon arrêté (Ctrl+C / SIGTERM)");
                status = 0;
            } else {
                log->error("Daemon crash: {} ({})", e.what(), typeid(e).name());
                status = 1;
            }
        } catch (...) {
            log->error("Daemon crash: unknown exception");
            status = 1;
        }
        // Blocking work still running carries its own time limit; wait for it
        // while the watcher still honours a second signal.
        core::shutdown_worker_pool();
    }
    log->flush();
    remove_own_pid_file(dir);
    return status;
}

std::string help_text() {
    return "Usage: orvane <commande>\n"
           "\n"
           "Commandes:\n"
           "  run           Lance le daemon en foreground (Ctrl+C pour arrêter)\n"
           "  status        Affiche si le daemon tourne (lit le PID file)\n"
           "  stop          Envoie SIGTERM au daemon en cours (lecture PID file)\n"
           "  install       Installe le service Windows (admin requis)\n"
           "  start         Démarre le service Windows\n"
           "  service-stop  Arrête le service Windows\n"
           "  remove        Désinstalle le service Windows\n"
           "  debug         Lance le service en foreground (debug)\n";
}

int cli(const std::vector<std::string>& args, const std::filesystem::path& agent_dir,
        std::ostream& out) {
    if (args.empty()) {
        out << help_text();
        return 1;
    }
    std::string verb = args[0];
    std::transform(verb.begin(), verb.end(), verb.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    if (verb == "run") {
        if (is_running(agent_dir)) {
            out << "⚠️  Un daemon Orvane tourne déjà (PID " << *read_pid(agent_dir) << ").\n"
                << "   Arrêtez-le d'abord ('orvane stop'), puis relancez.\n";
            out.flush();
            return 1;
        }
        out.flush();
        return run_agent(RunOptions{agent_dir, true, {}});
    }
    if (verb == "status") {
        auto pid = read_pid(agent_dir);
        if (!pid) {
            out << "Daemon: arrêté (pas de PID file)\n";
            return 1;
        }
        if (::kill(static_cast<pid_t>(*pid), 0) == 0) {
            out << "Daemon: en cours (PID " << *pid << ") — v" << AGENT_VERSION << "\n";
            return 0;
        }
        out << "Daemon: PID file présent (" << *pid << ") mais process introuvable (stale)\n";
        return 2;
    }
    if (verb == "stop") {
        if (!is_running(agent_dir)) {
            out << "Daemon: pas en cours\n";
            return 0;
        }
        auto pid = *read_pid(agent_dir);
        out << "Envoi SIGTERM au PID " << pid << "...\n";
        if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
            out << "Erreur: " << std::strerror(errno) << "\n";
            return 1;
        }
        out << "Signal envoyé.\n";
        return 0;
    }
    if (verb == "install" || verb == "start" || verb == "remove" || verb == "debug" ||
        verb == "update" || verb == "restart") {
        std::vector<std::string> argv = args;
        argv[0] = verb;
        int rc = handle_service_command(argv, out);
        return service_support_available() ? 0 : rc;
    }
    if (verb == "service-stop") {
        std::vector<std::string> argv = args;
        argv[0] = "stop";
        int rc = handle_service_command(argv, out);
        return service_support_available() ? 0 : rc;
    }
    if (verb == "help" || verb == "-h" || verb == "--help") {
        out << help_text();
        return 0;
    }
    out << "Commande inconnue: " << args[0] << "\n" << help_text();
    return 1;
}

}  // namespace orvane::daemon
