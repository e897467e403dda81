// A write to a pipe or socket whose reader is gone raises SIGPIPE, which
// would end the daemon. While a SigpipeBlock lives, SIGPIPE is blocked on
// this thread; one raised meanwhile by our own write is taken off the
// pending set again, so the write just fails with EPIPE.
#pragma once

#include <csignal>

namespace orvane::core {

class SigpipeBlock {
  public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t pipe_only_{};
    sigset_t previous_{};
    bool was_pending_ = false;
};

}  // namespace orvane::core
