// The server side of a streaming WebSocket feed, scriptable from a test and
// shared by the exchange fakes (Binance streams, the Coinbase feed): what
// each accepted session sends and how it ends, messages pushed to the
// sessions open at that moment, and commands ending them.
//
// A feed is a cheap handle; copies share the same feed. Plans are taken by
// sessions in arrival order; with none queued, the default plan applies
// (stay open).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace orvane::test {

struct FeedPlan {
    enum class End {
        Hold,    // stay open, forwarding pushed messages, until ended or the server stops
        Close,   // close handshake with close_code and close_reason
        Drop,    // drop the TCP connection without a close frame
        Silent,  // answer nothing any more, pings included: a half-open connection
    };
    // Sent as soon as the session starts (after the fake's own greeting).
    std::vector<std::string> messages;
    End end = End::Hold;
    int close_code = 1000;
    std::string close_reason;

    static FeedPlan hold(std::vector<std::string> messages = {});
    static FeedPlan close(std::vector<std::string> messages = {}, int code = 1000,
                          std::string reason = {});
    static FeedPlan drop(std::vector<std::string> messages = {});
    static FeedPlan silent(std::vector<std::string> messages = {});
};

struct FeedSubscription;

class WsFeed {
  public:
    WsFeed();

    void set_default_plan(FeedPlan plan);
    // Queued for the next `times` sessions.
    void plan_next(FeedPlan plan, int times = 1);

    // To every session holding now; a session that starts later does not see
    // it.
    void push(std::string message);
    // Ends every session holding now, as `how` says (Hold does nothing).
    void end_open_sessions(FeedPlan::End how, int code = 1000, std::string reason = {});

    std::size_t sessions() const;       // started so far
    std::size_t open_sessions() const;  // holding now

    // What a session's client receives for a message of this feed (a
    // combined stream wraps it); identity when empty.
    using Wrap = std::function<std::string(const std::string&)>;
    // Runs one session subscribed to several feeds: the plan comes from the
    // first, pushes from any of them.
    static Task<void> serve(FakeWsSession& session, std::vector<FeedSubscription> subscriptions);
    Task<void> serve(FakeWsSession& session, Wrap wrap = {}) const;

  private:
    struct Core;
    struct Outbox;
    std::shared_ptr<Core> core_;
};

struct FeedSubscription {
    WsFeed feed;
    WsFeed::Wrap wrap;
};

}  // namespace orvane::test
