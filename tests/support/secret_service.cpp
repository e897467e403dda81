/*
 * Brings up a private D-Bus session bus and a GNOME Keyring daemon inside a temporary directory,
 * and reports whether a Secret Service default collection came up. start() finds the three
 * programs on PATH, writes a bus config that listens on a socket in that directory, launches
 * dbus-daemon and waits for the socket, then launches the keyring daemon with its own HOME and XDG
 * directories and polls ReadAlias through dbus-send. Any early return drops the half-built
 * session: its destructor releases the daemon before the bus, and the TempDir member, destroyed
 * last, removes the directory.
 */
#include "support/secret_service.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "core/process.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    // When PATH is unset, the search falls back to /usr/bin and then /bin.
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry stands for the current directory, as in POSIX shells. The first
        // executable match in PATH order wins.
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// No service files: nothing on this bus gets started behind our back.
std::string bus_config(const fs::path& socket) {
    // The bus listens only on the given socket and authenticates peers by EXTERNAL credentials.
    // Its policy lets any connection own any name, which the keyring daemon needs in order to
    // claim org.freedesktop.secrets.
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
           socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

std::unique_ptr<SecretServiceSession> SecretServiceSession::start(std::string& why_not) {
    const auto dbus_daemon = find_program("dbus-daemon");
    const auto dbus_send = find_program("dbus-send");
    const auto keyring_daemon = find_program("gnome-keyring-daemon");
    if (!dbus_daemon || !dbus_send || !keyring_daemon) {
        why_not = "dbus-daemon, dbus-send or gnome-keyring-daemon not installed";
        return nullptr;
    }

    // Plain new is used because the constructor is private, and std::make_unique cannot reach it.
    std::unique_ptr<SecretServiceSession> s(new SecretServiceSession());
    const fs::path socket = s->dir_ / "bus";
    s->dir_.write("bus.conf", bus_config(socket));
    s->address_ = "unix:path=" + socket.string();
    s->bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{dbus_daemon->string(),
                                 "--config-file=" + (s->dir_ / "bus.conf").string(), "--nofork",
                                 "--nopidfile"},
        std::map<std::string, std::optional<std::string>>{}, s->dir_ / "bus.log");
    // The socket file appearing is the sign that dbus-daemon is listening. Returning nullptr here
    // destroys s, which releases the bus process and removes the directory.
    if (!eventually([&] { return fs::exists(socket); }, 10s)) {
        why_not = "session bus did not start: " + s->bus_->output();
        return nullptr;
    }

    // The password on stdin makes the daemon create and unlock a "login"
    // keyring, which becomes the default collection.
    s->dir_.write("password", "orvane-test");
    fs::create_directories(s->dir_ / "home");
    fs::create_directories(s->dir_ / "run");
    // Under the XDG base directory rules, XDG_RUNTIME_DIR must be owned by the user with mode
    // 0700, so the group and other bits are cleared.
    fs::permissions(s->dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    const std::string home = (s->dir_ / "home").string();
    // The shell receives the daemon path as $0 and the password file as $1, so neither needs
    // quoting inside the script. exec replaces the shell, so the ChildProcess tracks the daemon
    // itself.
    s->keyring_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec \"$0\" --foreground --unlock --components=secrets < \"$1\"",
                                 keyring_daemon->string(), (s->dir_ / "password").string()},
        std::map<std::string, std::optional<std::string>>{
            {"DBUS_SESSION_BUS_ADDRESS", s->address_},
            {"HOME", home},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_RUNTIME_DIR", (s->dir_ / "run").string()},
            {"DISPLAY", std::nullopt}},
        s->dir_ / "keyring.log");

    core::ProcessOptions ask;
    ask.argv = {dbus_send->string(),
                "--session",
                "--print-reply",
                "--dest=org.freedesktop.secrets",
                "/org/freedesktop/secrets",
                "org.freedesktop.Secret.Service.ReadAlias",
                "string:default"};
    // With only this variable given, dbus-send --session reaches the private bus and not the
    // user's own session.
    ask.env = core::EnvMode::Explicit;
    ask.extra_env = {{"DBUS_SESSION_BUS_ADDRESS", s->address_}};
    ask.timeout = 5s;
    const bool ready = eventually(
        [&] {
            if (s->keyring_->wait(0ms)) return true;  // exited: stop waiting
            // Ready once the default alias resolves to the login collection's object path. An
            // answer without that path counts as not ready, and the poll tries again until 20s
            // have passed.
            return core::run_process(ask).stdout_text.find("/collection/login") !=
                   std::string::npos;
        },
        20s);
    // eventually can also end true through the exit branch above, so the daemon is checked once
    // more before the session is handed back as ready.
    if (!ready || s->keyring_->wait(0ms)) {
        why_not =
            "gnome-keyring-daemon did not provide a default collection: " + s->keyring_->output();
        return nullptr;
    }
    return s;
}

SecretServiceSession::~SecretServiceSession() {
    keyring_.reset();
    bus_.reset();
}

}  // namespace orvane::test
