// A real redis-server on a free loopback port, for the tests that need Redis.
// Started per fixture, without persistence; killed at the end.
#pragma once

#include <memory>
#include <string>

namespace orvane::test {

class ChildProcess;

class RedisServer {
  public:
    // Throws when redis-server is missing or does not answer PING in time.
    RedisServer();
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    int port() const { return port_; }
    std::string url() const;  // "redis://127.0.0.1:<port>/0"
    // Stops the server (a test of "Redis went down").
    void stop();

    // An address where nothing listens: the "no Redis" mode.
    static std::string unreachable_url();

  private:
    int port_ = 0;
    std::string dir_;
    std::unique_ptr<ChildProcess> process_;
};

// A free TCP port on 127.0.0.1 (bound then released; good enough for tests).
int free_loopback_port();

}  // namespace orvane::test
