// Poller on epoll, woken through an eventfd.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "http/poller.h"

namespace tavik::http {

namespace {

// Turns the portable interest bits into epoll flags and reports ready descriptors by the key given
// at registration. Add and Modify share one control path, and Wait translates kernel events back
// into Event records. An eventfd sits in the same epoll set under the reserved key 0, which is how
// Wake reaches a thread blocked in Wait.
uint32_t EpollEvents(uint32_t interest) {
  uint32_t ev = 0;
  if (interest & Poller::kReadable) ev |= EPOLLIN;
  if (interest & Poller::kWritable) ev |= EPOLLOUT;
  if (interest & Poller::kPeerClosed) ev |= EPOLLRDHUP;
  if (interest & Poller::kOneShot) ev |= EPOLLONESHOT;
  if (interest & Poller::kEdge) ev |= EPOLLET;
  return ev;
}

class EpollPoller final : public Poller {
 public:
  // Takes ownership of both descriptors; the destructor closes them.
  EpollPoller(int ep, int wake) : ep_(ep), wake_(wake) {}
  ~EpollPoller() override {
    ::close(ep_);
    ::close(wake_);
  }

  Status Add(int fd, uint64_t key, uint32_t interest) override {
    return Ctl(EPOLL_CTL_ADD, fd, key, interest);
  }
  Status Modify(int fd, uint64_t key, uint32_t interest) override {
    return Ctl(EPOLL_CTL_MOD, fd, key, interest);
  }
  void Remove(int fd) override { epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr); }

  void Wait(std::vector<Event>& out, int timeoutMs) override {
    out.clear();
    epoll_event evs[256];
    // On time-out n is 0 and on failure, including an interrupting signal, -1; both leave `out`
    // empty. Ready descriptors beyond 256 are left for a later call.
    int n = epoll_wait(ep_, evs, 256, timeoutMs);
    for (int i = 0; i < n; ++i) {
      uint32_t e = evs[i].events;
      uint64_t key = evs[i].data.u64;
      if (key == kWakeKey) {
        // Reading resets the counter to zero, so several Wake calls before one Wait collapse into
        // one event.
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
      }
      // An error or hang-up counts as readable and writable, so a caller waiting for either tries
      // its I/O and meets the error.
      bool broken = e & (EPOLLERR | EPOLLHUP);
      out.push_back(Event{key, bool(e & EPOLLIN) || broken, bool(e & EPOLLOUT) || broken,
                          bool(e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))});
    }
  }

  void Wake() override {
    // The counter keeps the value until it is read, so a Wake before Wait is not lost.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  Status Ctl(int op, int fd, uint64_t key, uint32_t interest) {
    epoll_event ev{};
    ev.events = EpollEvents(interest);
    ev.data.u64 = key;
    if (epoll_ctl(ep_, op, fd, &ev) != 0) return Fail(Errorf("epoll_ctl: {}", std::strerror(errno)));
    return Ok();
  }

  int ep_, wake_;
};

}  // namespace

Result<std::unique_ptr<Poller>> NewPoller() {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Fail(Errorf("epoll_create1: {}", std::strerror(errno)));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(ep);
    return Fail(Errorf("eventfd: {}", std::strerror(e)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Poller::kWakeKey;
  epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
  return std::unique_ptr<Poller>(std::make_unique<EpollPoller>(ep, wake));
}

}  // namespace tavik::http
