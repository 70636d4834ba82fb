// Devices that serve shared folders over the LAN transport on loopback (real
// TLS 1.3 with device keys, the caller known by its buddy ID), for the tests
// and the benchmark of the share protocol.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "share/http.h"
#include "transport/transport.h"

namespace tavik::share::testing {

// The buddy names every device of one test knows the others by.
class Buddies {
 public:
  void Add(const identity::PublicKey& key, std::string name) {
    std::lock_guard lk(mu_);
    names_[key] = std::move(name);
  }
  Result<std::string> Name(const identity::PublicKey& key) const {
    std::lock_guard lk(mu_);
    auto it = names_.find(key);
    if (it == names_.end()) return Fail(transport::ErrUnknownPeer);
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<identity::PublicKey, std::string> names_;
};

// Serves folders to every buddy that is listed as a member.
class MapProvider final : public Provider {
 public:
  struct Share {
    std::shared_ptr<share::Folder> folder;
    std::string name;
    std::vector<std::string> members;
    bool owned = true;
  };
  void Set(const std::string& id, Share s) {
    std::lock_guard lk(mu_);
    shares_[id] = std::move(s);
  }
  std::shared_ptr<share::Folder> Folder(const Context&, std::string_view peer, std::string_view id) override {
    std::lock_guard lk(mu_);
    auto it = shares_.find(std::string(id));
    if (it == shares_.end() || !isMember(it->second, peer)) return nullptr;
    return it->second.folder;
  }
  std::vector<Offer> Offers(const Context&, std::string_view peer) override {
    std::lock_guard lk(mu_);
    std::vector<Offer> out;
    for (const auto& [id, s] : shares_) {
      if (s.owned && isMember(s, peer)) out.push_back(Offer{id, s.name, s.members});
    }
    return out;
  }

 private:
  static bool isMember(const Share& s, std::string_view peer) {
    return std::find(s.members.begin(), s.members.end(), peer) != s.members.end();
  }
  std::mutex mu_;
  std::map<std::string, Share> shares_;
};

class LanDevice {
 public:
  LanDevice(std::string name, std::shared_ptr<Buddies> buddies, Logger log = Logger::Discard())
      : name_(std::move(name)), buddies_(std::move(buddies)), log_(log) {
    id_ = *identity::Identity::Generate();
    buddies_->Add(id_.publicKey, name_);
    auto lan = transport::NewLAN(
        id_, [b = buddies_](const Context&, const identity::PublicKey& k) { return b->Name(k); }, log_);
    if (!lan) std::abort();
    lan_ = *lan;
    provider = std::make_shared<MapProvider>();
  }
  ~LanDevice() { Stop(); }

  // Serves the share routes on loopback.
  Status Start() {
    TAVIK_ASSIGN(addr_, lan_->Listen(Context::Background(), "127.0.0.1:0"));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    auto h = Handler(
        provider, [](const http::Request& r) { return transport::PeerID(r); }, log_);
    serving_ = std::thread([this, ctx = ctx, h] { lan_->Serve(ctx, h).IgnoreError(); });
    return Ok();
  }
  void Stop() {
    if (cancel_) cancel_();
    if (serving_.joinable()) serving_.join();
    cancel_ = nullptr;
  }

  // A client of this device for `server`.
  Result<Client> ClientFor(const LanDevice& server) {
    TAVIK_ASSIGN(auto pc, lan_->Client(transport::Peer{server.id_.ID(), server.id_.publicKey, server.addr_}));
    return Client{pc.client, pc.baseURL};
  }

  const std::string& Name() const { return name_; }
  std::shared_ptr<MapProvider> provider;

 private:
  std::string name_;
  std::shared_ptr<Buddies> buddies_;
  Logger log_;
  identity::Identity id_;
  std::shared_ptr<transport::LAN> lan_;
  std::string addr_;
  CancelFunc cancel_;
  std::thread serving_;
};

}  // namespace tavik::share::testing
