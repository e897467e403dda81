#include "core/sigpipe.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace orvane::core {
namespace {

bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
    was_pending_ = sigpipe_pending();
}

SigpipeBlock::~SigpipeBlock() {
    // Only a signal our own writes raised is consumed; one that was already
    // pending belongs to someone else and stays.
    if (!was_pending_ && sigpipe_pending()) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace orvane::core
