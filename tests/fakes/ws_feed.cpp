/*
 * Scripts WebSocket feeds for fake sessions. Each served session takes the next queued FeedPlan
 * (or the default), sends its messages, then either ends as the plan says or stays open. An open
 * session registers one shared Outbox with every feed it subscribes to. push and end_open_sessions
 * append to those outboxes under the feed's lock, and the serving coroutine drains its outbox
 * every kPoll. Locks are taken feed mutex first, then outbox mutex; the serving loop takes only
 * the outbox mutex.
 */
#include "fakes/ws_feed.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace orvane::test {

// Hold, Drop and Silent carry code 1000 and no reason; only Close uses them.
FeedPlan FeedPlan::hold(std::vector<std::string> messages) {
    return FeedPlan{std::move(messages), End::Hold, 1000, {}};
}
FeedPlan FeedPlan::close(std::vector<std::string> messages, int code, std::string reason) {
    return FeedPlan{std::move(messages), End::Close, code, std::move(reason)};
}
FeedPlan FeedPlan::drop(std::vector<std::string> messages) {
    return FeedPlan{std::move(messages), End::Drop, 1000, {}};
}
FeedPlan FeedPlan::silent(std::vector<std::string> messages) {
    return FeedPlan{std::move(messages), End::Silent, 1000, {}};
}

namespace {

// An instruction to end the session, queued alongside messages so it runs after everything pushed
// before it.
struct EndCommand {
    FeedPlan::End how;
    int code;
    std::string reason;
};

using Item = std::variant<std::string, EndCommand>;

// How often a holding session looks at its outbox: the latency of a push.
constexpr std::chrono::milliseconds kPoll{2};

}  // namespace

// What one holding session has still to send; shared by the feeds it
// subscribes to.
struct WsFeed::Outbox {
    std::mutex mutex;
    std::deque<Item> items;
};

struct WsFeed::Core {
    mutable std::mutex mutex;
    FeedPlan default_plan = FeedPlan::hold();
    std::deque<FeedPlan> plans;
    std::size_t started = 0;
    struct Open {
        std::shared_ptr<Outbox> outbox;
        Wrap wrap;
    };
    std::vector<Open> open;

    // Each session takes one queued plan, in order; once the queue is empty, every session gets
    // default_plan.
    FeedPlan take_plan() {
        std::lock_guard lock(mutex);
        if (plans.empty()) return default_plan;
        FeedPlan p = std::move(plans.front());
        plans.pop_front();
        return p;
    }
};

WsFeed::WsFeed() : core_(std::make_shared<Core>()) {}

void WsFeed::set_default_plan(FeedPlan plan) {
    std::lock_guard lock(core_->mutex);
    core_->default_plan = std::move(plan);
}

// Queues times copies of plan; times of zero or less queues nothing.
void WsFeed::plan_next(FeedPlan plan, int times) {
    std::lock_guard lock(core_->mutex);
    for (int i = 0; i < times; ++i)
        core_->plans.push_back(plan);
}

// Each open session gets the message through its own subscription's wrap, when one is set.
void WsFeed::push(std::string message) {
    std::lock_guard lock(core_->mutex);
    for (auto& o : core_->open) {
        std::lock_guard box(o.outbox->mutex);
        o.outbox->items.emplace_back(o.wrap ? o.wrap(message) : message);
    }
}

// Hold is ignored, since a holding session needs no command. Anything queued behind the end
// command is never sent, because the session returns at that command.
void WsFeed::end_open_sessions(FeedPlan::End how, int code, std::string reason) {
    if (how == FeedPlan::End::Hold) return;
    std::lock_guard lock(core_->mutex);
    for (auto& o : core_->open) {
        std::lock_guard box(o.outbox->mutex);
        o.outbox->items.emplace_back(EndCommand{how, code, reason});
    }
}

// Counts every session ever started, not only the open ones.
std::size_t WsFeed::sessions() const {
    std::lock_guard lock(core_->mutex);
    return core_->started;
}

std::size_t WsFeed::open_sessions() const {
    std::lock_guard lock(core_->mutex);
    return core_->open.size();
}

Task<void> WsFeed::serve(FakeWsSession& session, Wrap wrap) const {
    std::vector<FeedSubscription> subs;
    subs.push_back(FeedSubscription{*this, std::move(wrap)});
    auto running = serve(session, std::move(subs));
    co_await std::move(running);
}

Task<void> WsFeed::serve(FakeWsSession& session, std::vector<FeedSubscription> subscriptions) {
    // With no subscriptions, nothing is sent and the session is left as it is.
    if (subscriptions.empty()) co_return;
    auto outbox = std::make_shared<Outbox>();
    for (auto& s : subscriptions) {
        std::lock_guard lock(s.feed.core_->mutex);
        ++s.feed.core_->started;
    }
    // Only the first feed's plan queue is consumed, and only its wrap applies to the plan's
    // messages. The other feeds just count the session and, when it holds, receive the outbox.
    const FeedPlan plan = subscriptions.front().feed.core_->take_plan();
    const Wrap& first_wrap = subscriptions.front().wrap;

    // Registered as open before the plan's messages go out, so a push that
    // follows the client's first message is never lost.
    if (plan.end == FeedPlan::End::Hold) {
        for (auto& s : subscriptions) {
            std::lock_guard lock(s.feed.core_->mutex);
            s.feed.core_->open.push_back(Core::Open{outbox, s.wrap});
        }
    }
    // Removes this outbox from every feed's open list when the coroutine ends by any path, so push
    // stops delivering to a finished session.
    struct Unregister {
        std::vector<FeedSubscription>* subs;
        std::shared_ptr<Outbox> outbox;
        ~Unregister() {
            for (auto& s : *subs) {
                std::lock_guard lock(s.feed.core_->mutex);
                std::erase_if(s.feed.core_->open,
                              [&](const Core::Open& o) { return o.outbox == outbox; });
            }
        }
    } unregister{&subscriptions, outbox};

    auto end_as = [&session](FeedPlan::End how, int code, std::string reason) -> Task<void> {
        switch (how) {
            case FeedPlan::End::Close: {
                auto closing = session.close(code, std::move(reason));
                co_await std::move(closing);
                break;
            }
            case FeedPlan::End::Drop:
                session.drop();
                break;
            case FeedPlan::End::Silent: {
                auto silence = session.go_silent();
                co_await std::move(silence);
                break;
            }
            case FeedPlan::End::Hold:
                break;
        }
    };

    for (const auto& m : plan.messages) {
        auto sending = session.send_text(first_wrap ? first_wrap(m) : m);
        co_await std::move(sending);
    }
    if (plan.end != FeedPlan::End::Hold) {
        auto ending = end_as(plan.end, plan.close_code, plan.close_reason);
        co_await std::move(ending);
        co_return;
    }
    // Swaps the queue out under the lock and sends without holding it, so a slow send never blocks
    // push. Between batches, the coroutine sleeps for kPoll.
    for (;;) {
        std::deque<Item> items;
        {
            std::lock_guard lock(outbox->mutex);
            items.swap(outbox->items);
        }
        for (auto& item : items) {
            if (auto* text = std::get_if<std::string>(&item)) {
                auto sending = session.send_text(std::move(*text));
                co_await std::move(sending);
            } else {
                auto& cmd = std::get<EndCommand>(item);
                auto ending = end_as(cmd.how, cmd.code, cmd.reason);
                co_await std::move(ending);
                co_return;
            }
        }
        auto nap = session.sleep(kPoll);
        co_await std::move(nap);
    }
}

}  // namespace orvane::test
