#include "daemon/service.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <ostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "agent/agent.hpp"
#include "agent/startup.hpp"
#include "core/files.hpp"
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

// The largest process id the system hands out: /proc/sys/kernel/pid_max,
// else the kernel's own ceiling. Never above what pid_t holds.
long long max_pid() {
    long long value = 4194304;
    std::ifstream in("/proc/sys/kernel/pid_max");
    long long read = 0;
    if (in >> read && read > 0) value = read;
    return std::min<long long>(value, std::numeric_limits<pid_t>::max());
}

// In one step and never through a link: `status` and `stop` of another
// shell may read it at any moment, and a link planted there must not make
// the daemon overwrite what it points to.
void write_pid_file(const std::filesystem::path& path, long pid) {
    core::atomic_write(path, std::to_string(pid));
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

std::optional<PidFile> read_pid_file(const std::filesystem::path& agent_dir) {
    std::ifstream in(pid_file_path(agent_dir), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = trim(ss.str());
    if (text.empty() || text.size() > 64) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    // 0 addresses our own process group: no daemon ever wrote it.
    if (text.find_first_not_of('0') == std::string::npos) return std::nullopt;
    PidFile file;
    file.text = text;
    // Compared as text first: a value past pid_t would wrap on conversion,
    // and 4294967295 becomes -1, which kill() takes for "every process".
    const std::string digits = text.substr(text.find_first_not_of('0'));
    if (digits.size() <= 10) {
        const long long value = std::stoll(digits);
        if (value <= max_pid()) file.pid = static_cast<pid_t>(value);
    }
    return file;
}

std::optional<long> read_pid(const std::filesystem::path& agent_dir) {
    auto file = read_pid_file(agent_dir);
    if (!file || !file->pid) return std::nullopt;
    return static_cast<long>(*file->pid);
}

bool is_alive(const PidFile& file) {
    return file.pid && ::kill(*file.pid, 0) == 0;
}

bool is_running(const std::filesystem::path& agent_dir) {
    auto file = read_pid_file(agent_dir);
    return file && is_alive(*file);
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
                log->error("Daemon crash: {}", e.what());
                log->debug("Daemon crash: exception de type {}", typeid(e).name());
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

    // The PID file is read once per command: what is checked is what is
    // signalled, even if a daemon rewrites the file meanwhile.
    if (verb == "run") {
        const auto file = read_pid_file(agent_dir);
        if (file && is_alive(*file)) {
            out << "⚠️  Un daemon Orvane tourne déjà (PID " << *file->pid << ").\n"
                << "   Arrêtez-le d'abord ('orvane stop'), puis relancez.\n";
            out.flush();
            return 1;
        }
        out.flush();
        return run_agent(RunOptions{agent_dir, true, {}});
    }
    if (verb == "status") {
        const auto file = read_pid_file(agent_dir);
        if (!file) {
            out << "Daemon: arrêté (pas de PID file)\n";
            return 1;
        }
        if (is_alive(*file)) {
            out << "Daemon: en cours (PID " << *file->pid << ") — v" << AGENT_VERSION << "\n";
            return 0;
        }
        out << "Daemon: PID file présent (" << file->text
            << ") mais process introuvable (stale)\n";
        return 2;
    }
    if (verb == "stop") {
        const auto file = read_pid_file(agent_dir);
        if (!file || !is_alive(*file)) {
            out << "Daemon: pas en cours\n";
            return 0;
        }
        const pid_t pid = *file->pid;
        out << "Envoi SIGTERM au PID " << pid << "...\n";
        if (::kill(pid, SIGTERM) != 0) {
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
    out << "Commande inconnue: " << verb << "\n" << help_text();
    return 1;
}

}  // namespace orvane::daemon
