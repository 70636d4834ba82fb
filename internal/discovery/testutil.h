// Test helpers shared by the discovery tests: a recorder of onPeer calls that
// can be waited on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "discovery/discovery.h"

namespace tavik::discovery::testing {

class PeerLog {
 public:
  std::function<void(const Peer&)> Callback() {
    return [this](const Peer& p) {
      std::lock_guard lock(mu_);
      peers_.push_back(p);
      cv_.notify_all();
    };
  }
  // Waits until at least `n` calls were seen; false on time-out.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return peers_.size() >= n; });
  }
  // Waits until a call for device `id` was seen.
  bool WaitFor(const std::string& id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& p : peers_)
        if (p.id == id) return true;
      return false;
    });
  }
  std::vector<Peer> All() {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Peer> peers_;
};

}  // namespace tavik::discovery::testing
