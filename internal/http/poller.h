// Readiness of many descriptors at once, with a wake-up from other threads
// (epoll on Linux, in poller_linux.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"

namespace tavik::http {

class Poller {
 public:
  // What to wait for (a set of these bits).
  enum Interest : uint32_t {
    kReadable = 1,    // data, the end of the stream or an error
    kWritable = 2,    // room to write
    kPeerClosed = 4,  // the peer ended its sending side (or the connection broke)
    kOneShot = 8,     // report once, then wait for nothing until Modify
    kEdge = 16,       // report changes only
  };
  struct Event {
    uint64_t key;
    bool readable, writable, peerClosed;
  };
  // Key 0 is the wake-up's.
  static constexpr uint64_t kWakeKey = 0;

  virtual ~Poller() = default;
  virtual Status Add(int fd, uint64_t key, uint32_t interest) = 0;
  virtual Status Modify(int fd, uint64_t key, uint32_t interest) = 0;
  virtual void Remove(int fd) = 0;
  // Waits up to `timeoutMs` (-1: no limit) and fills `out`; a wake-up shows
  // as an event with kWakeKey (and is consumed).
  virtual void Wait(std::vector<Event>& out, int timeoutMs) = 0;
  // Thread-safe: makes the current or next Wait return.
  virtual void Wake() = 0;
};

Result<std::unique_ptr<Poller>> NewPoller();

}  // namespace tavik::http
