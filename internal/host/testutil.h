// Devices on the LAN transport on loopback (real TLS 1.3 with device keys),
// a device serving the host blob protocol, and a TCP relay that can vanish
// mid-transfer: for the tests and benchmarks of hosting and the backup
// engine (header-only; never linked into the program).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testutil.h"
#include "host/server.h"
#include "host/store.h"
#include "transport/transport.h"

namespace tavik::host::testing {

// Which keys the devices of one test take as buddies (key -> device ID).
class Directory {
 public:
  void Add(const identity::Identity& id) {
    std::lock_guard lk(mu_);
    ids_[id.publicKey] = id.ID();
  }
  Result<std::string> Lookup(const identity::PublicKey& key) const {
    std::lock_guard lk(mu_);
    auto it = ids_.find(key);
    if (it == ids_.end()) return Fail(transport::ErrUnknownPeer);
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<identity::PublicKey, std::string> ids_;
};

// One device with its identity and LAN transport.
class Device {
 public:
  // `listed`: whether the other devices of `dir` take this one as a buddy.
  explicit Device(std::shared_ptr<Directory> dir, bool listed = true, Logger log = Logger::Discard())
      : dir_(std::move(dir)), log_(log) {
    id_ = *identity::Identity::Generate();
    if (listed) dir_->Add(id_);
    auto lan = transport::NewLAN(
        id_, [d = dir_](const Context&, const identity::PublicKey& k) { return d->Lookup(k); }, log_);
    if (!lan) std::abort();
    lan_ = *lan;
  }
  ~Device() { Stop(); }

  // Serves `h` on loopback until Stop.
  Status Serve(http::Handler h) {
    TAVIK_ASSIGN(addr_, lan_->Listen(Context::Background(), "127.0.0.1:0"));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, ctx = ctx, h = std::move(h)] { lan_->Serve(ctx, h).IgnoreError(); });
    return Ok();
  }
  void Stop() {
    if (cancel_) cancel_();
    if (serving_.joinable()) serving_.join();
    cancel_ = nullptr;
  }

  // A client of this device for `server`, reached at `address` (default:
  // where it serves).
  Result<transport::PeerClient> ClientFor(const Device& server, std::string address = "") {
    return lan_->Client(
        transport::Peer{server.ID(), server.id_.publicKey, address.empty() ? server.addr_ : address});
  }

  std::string ID() const { return id_.ID(); }
  const std::string& Addr() const { return addr_; }
  transport::LAN& LAN() { return *lan_; }

 private:
  std::shared_ptr<Directory> dir_;
  Logger log_;
  identity::Identity id_;
  std::shared_ptr<transport::LAN> lan_;
  std::string addr_;
  CancelFunc cancel_;
  std::thread serving_;
};

// A device that hosts its buddies' blobs in a store below `root`. Grants
// are set per peer (none: no hosting agreement).
class HostDevice : public Device {
 public:
  HostDevice(std::shared_ptr<Directory> dir, const std::filesystem::path& root,
             Logger log = Logger::Discard())
      : Device(std::move(dir), true, log) {
    store = std::make_shared<Store>(root);
    handler = NewHandler(
        store,
        [this](const Context&, std::string_view peer) -> Result<Grant> {
          std::lock_guard lk(mu_);
          auto it = grants_.find(std::string(peer));
          if (it == grants_.end()) return Fail("no hosting agreement");
          return it->second;
        },
        nullptr, log);
  }
  ~HostDevice() { Stop(); }

  void SetGrant(const std::string& peer, Grant g) {
    std::lock_guard lk(mu_);
    grants_[peer] = g;
  }
  Status Start() { return Serve(handler->HTTP()); }

  std::shared_ptr<Store> store;
  std::shared_ptr<Handler> handler;

 private:
  std::mutex mu_;
  std::map<std::string, Grant> grants_;
};

// Relays TCP connections on loopback to `target` ("127.0.0.1:port"). Kill
// resets every connection at once (RST, as when the far side's process dies)
// and stops listening: the far side disappears mid-transfer. `killAfter`
// bytes sent towards the target (0: never) kill it by themselves.
class Relay {
 public:
  explicit Relay(std::string target, int64_t killAfter = 0)
      : target_(std::move(target)), killAfter_(killAfter) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 64) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() {
    Kill();
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard lk(mu_);
    for (auto& t : conns_) t.join();
  }

  const std::string& Addr() const { return addr_; }
  bool Killed() const { return killed_.load(); }
  void Kill() {
    if (!killed_.exchange(true)) ::shutdown(lfd_, SHUT_RDWR);  // wakes accept
  }

 private:
  void acceptLoop() {
    while (!killed_) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      int s = dialTarget();
      if (s < 0) {
        ::close(c);
        continue;
      }
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c, s] { relay(c, s); });
    }
    ::close(lfd_);
  }
  int dialTarget() {
    auto colon = target_.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(target_.substr(colon + 1))));
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }
  // Both directions of one connection; the only user of its descriptors.
  void relay(int c, int s) {
    std::vector<char> buf(64 << 10);
    bool open[2] = {true, true};  // c -> s, s -> c
    while (!killed_ && (open[0] || open[1])) {
      pollfd p[2] = {{c, static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {s, static_cast<short>(open[1] ? POLLIN : 0), 0}};
      if (::poll(p, 2, 20) < 0) break;
      for (int i = 0; i < 2 && !killed_; i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = i == 0 ? c : s, to = i == 0 ? s : c;
        ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n <= 0) {
          open[i] = false;
          ::shutdown(to, SHUT_WR);
          continue;
        }
        if (i == 0 && killAfter_ > 0 && forwarded_.fetch_add(n) + n >= killAfter_) {
          Kill();
          break;
        }
        if (::send(to, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) open[i] = false;
      }
    }
    linger l{1, 0};  // close with a reset
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c);
    ::close(s);
  }

  std::string target_;
  int64_t killAfter_;
  int lfd_ = -1;
  std::string addr_;
  std::atomic<bool> killed_{false};
  std::atomic<int64_t> forwarded_{0};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

}  // namespace tavik::host::testing
