/*
 * Starts a private redis-server child on a free loopback port, with saving and the append-only
 * file off, in a temporary directory. The constructor waits until the child answers PING, and
 * destruction stops it and removes that directory.
 */
#include "support/redis_server.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/child_process.hpp"

namespace orvane::test {

// Binding port 0 lets the kernel pick an unused port, which getsockname reads back. The socket is
// closed before returning, so the port is only likely free and is not reserved.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

namespace {

// True only when a connection opens within 200 ms and PING gets the status reply PONG.
bool answers_ping(int port) {
    timeval tv{0, 200000};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
    if (!c) return false;
    bool ok = false;
    if (!c->err) {
        auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
        ok = r && r->type == REDIS_REPLY_STATUS && std::string(r->str) == "PONG";
        if (r) freeReplyObject(r);
    }
    redisFree(c);
    return ok;
}

}  // namespace

RedisServer::RedisServer() {
    const char* candidates[] = {"/usr/bin/redis-server", "/usr/local/bin/redis-server"};
    std::string binary;
    for (const char* c : candidates)
        if (std::filesystem::exists(c)) binary = c;
    if (binary.empty())
        throw std::runtime_error("redis-server not installed (scripts/install-deps.sh)");

    // The pid plus a kernel-chosen port keeps directories of concurrent test processes apart.
    dir_ = (std::filesystem::temp_directory_path() / ("orvane-redis-" + std::to_string(::getpid()) +
                                                      "-" + std::to_string(free_loopback_port())))
               .string();
    std::filesystem::create_directories(dir_);
    // A port can be taken between our probe and redis' bind: retry a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_loopback_port();
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{binary, "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save", "", "--appendonly", "no", "--dir", dir_,
                                     "--daemonize", "no", "--protected-mode", "yes"},
            std::map<std::string, std::optional<std::string>>{},
            std::filesystem::path(dir_) / "redis.log");
        // Polls for up to 10 s until PING answers or the child's zero-timeout wait reports true.
        // The second PING tells a started server from a child that ended early.
        if (eventually(
                [&] { return answers_ping(port_) || process_->wait(std::chrono::milliseconds(0)); },
                std::chrono::seconds(10)) &&
            answers_ping(port_))
            return;
        // Discards the failed child before retrying on a newly probed port.
        process_.reset();
    }
    throw std::runtime_error("redis-server did not start");
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
RedisServer::~RedisServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string RedisServer::url() const {
    return "redis://127.0.0.1:" + std::to_string(port_) + "/0";
}

void RedisServer::stop() {
    process_.reset();
}

// Builds a URL on a newly probed port where nothing was started, so a connection there is expected
// to be refused.
std::string RedisServer::unreachable_url() {
    return "redis://127.0.0.1:" + std::to_string(free_loopback_port()) + "/0";
}

}  // namespace orvane::test
