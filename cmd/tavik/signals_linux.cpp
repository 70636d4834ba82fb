/*
 * Turns SIGINT and SIGTERM into the cancelling of a context by way of a pipe. The handler only
 * writes the signal number as one byte; a watcher thread reads it and cancels, as a signal handler
 * may not take locks or run callbacks. The pipe and the previous handlers are process-wide state
 * under gMu, set by the constructor and undone by the destructor.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "cmd/tavik/signals.h"

namespace tavik::cmd {
namespace {

// The write end of the pipe the handler reports into (one watcher at a time).
std::atomic<int> gSignalPipe{-1};

void onSignal(int sig) {
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    // write may change errno, which the interrupted code could be about to read.
    int saved = errno;
    (void)!::write(fd, &b, 1);
    errno = saved;
  }
}

struct Installed {
  int pipe[2] = {-1, -1};
  struct sigaction oldInt {
  }, oldTerm{};
};
std::mutex gMu;
Installed gInstalled;

}  // namespace

SignalContext::SignalContext(const Context& parent) : ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  std::lock_guard lock(gMu);
  if (::pipe2(gInstalled.pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return;  // no watcher: the context only follows the parent
  gSignalPipe.store(gInstalled.pipe[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &gInstalled.oldInt);
  sigaction(SIGTERM, &sa, &gInstalled.oldTerm);
  int readFd = gInstalled.pipe[0];
  watcher_ = std::thread([this, readFd] {
    for (;;) {
      pollfd p{readFd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      unsigned char b = 0;
      ssize_t n = ::read(readFd, &b, 1);
      if (n == 1) {
        if (b == 0) return;  // released
        int none = 0;
        // Only the first signal is kept: SIGINT (2) followed by SIGTERM (15) leaves 2.
        signal_.compare_exchange_strong(none, b);
        cancel_();
      } else if (n == 0) {
        return;
      }
    }
  });
}

SignalContext::~SignalContext() {
  std::lock_guard lock(gMu);
  if (watcher_.joinable()) {
    // The old handlers return before the pipe closes, so a later signal finds no closed
    // descriptor.
    sigaction(SIGINT, &gInstalled.oldInt, nullptr);
    sigaction(SIGTERM, &gInstalled.oldTerm, nullptr);
    gSignalPipe.store(-1);
    unsigned char zero = 0;
    (void)!::write(gInstalled.pipe[1], &zero, 1);
    watcher_.join();
    ::close(gInstalled.pipe[0]);
    ::close(gInstalled.pipe[1]);
    gInstalled = Installed{};
  }
  cancel_();
}

}  // namespace tavik::cmd
