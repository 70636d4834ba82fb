// Presence: the device's internet peer ID and addresses go out with every
// hello (again when they change), and the buddies' current addresses come
// back from the coordinator to the internet transport.
#include "base/codec.h"
#include "coordclient/coordclient.h"
#include "core/agent.h"

namespace tavik::core {

namespace {

// The internet part of the assembly's transports.
class multiPresence final : public p2pTransport {
 public:
  // Shares ownership of the transport, so the adapter stays usable even if its holder outlives the
  // agent's own reference.
  explicit multiPresence(std::shared_ptr<transport::Multi> m) : m_(std::move(m)) {}
  void AddPeerAddrs(const identity::PublicKey& key, const std::vector<std::string>& addrs) override {
    m_->AddPeerAddrs(key, addrs);
  }
  transport::P2P::Announcement Addrs() const override { return m_->Addrs(); }

 private:
  std::shared_ptr<transport::Multi> m_;
};

// The same adapter for an assembly whose only transport is the internet one; here the announcement
// comes from Announce instead of Addrs.
class nodePresence final : public p2pTransport {
 public:
  explicit nodePresence(std::shared_ptr<transport::P2P> p) : p_(std::move(p)) {}
  void AddPeerAddrs(const identity::PublicKey& key, const std::vector<std::string>& addrs) override {
    p_->AddPeerAddrs(key, addrs);
  }
  transport::P2P::Announcement Addrs() const override { return p_->Announce(); }

 private:
  std::shared_ptr<transport::P2P> p_;
};

}  // namespace

// Tries the casts from the most specific answer down: a transport that implements the interface
// itself, then a Multi that has an internet part, then a plain P2P. Null means that this device
// has no internet transport, and callers must check for it.
std::shared_ptr<p2pTransport> Agent::p2p() const {
  if (auto own = std::dynamic_pointer_cast<p2pTransport>(transport)) return own;
  if (auto m = std::dynamic_pointer_cast<transport::Multi>(transport); m && m->Internet())
    return std::make_shared<multiPresence>(m);
  if (auto p = std::dynamic_pointer_cast<transport::P2P>(transport)) return std::make_shared<nodePresence>(p);
  return nullptr;
}

transport::P2P::Announcement Agent::p2pPresence() const {
  auto t = p2p();
  if (!t) {
    bool logged = false;
    {
      std::lock_guard lock(presence_.mu);
      // Reading and setting the flag in one step under the lock lets just one of several
      // concurrent callers write the log line.
      logged = std::exchange(presence_.offLogged, true);
    }
    if (!logged)
      log.Info("internet transport off: the coordinator gets no internet addresses of this device");
    return {};
  }
  return t->Addrs();
}

// Adds this device's peer ID and addresses to a hello and remembers the addresses as announced.
// refreshPeers compares against that copy to decide whether a new hello is due.
coordclient::Hello Agent::presenceHello(coordclient::Hello h) {
  auto own = p2pPresence();
  h.peerId = own.peerID;
  h.addresses = own.addrs;
  std::lock_guard lock(acct.mu);
  acct.announced = own.addrs;
  return h;
}

void Agent::refreshPeers(const Context& ctx) {
  if (!coordLinked(ctx)) return;
  auto t = p2p();
  if (!t) {
    p2pPresence();  // says once that there is none
    return;
  }
  auto own = t->Addrs();
  bool changed = false;
  {
    std::lock_guard lock(acct.mu);
    // The lists are compared in order, so the same addresses in a different order count as a
    // change too.
    changed = own.addrs != acct.announced;
  }
  if (changed) {
    log.Info("internet addresses changed", {{"addrs", fmt::format("{}", fmt::join(own.addrs, " "))}});
    helloCoordinator(ctx);
  }
  auto peers = coord->Peers(ctx);
  if (!peers) {
    log.Debug("fetch peers", {{"err", peers.error()}});
    return;
  }
  // An entry is used only if its key decodes to the right size, its device ID is the one derived
  // from that key, and the key belongs to a stored buddy. An entry that fails is skipped without
  // stopping the rest.
  for (const auto& p : *peers) {
    auto raw = HexDecode(p.publicKey);
    if (!raw || raw->size() != identity::kPublicKeySize) continue;
    auto key = identity::ToPublicKey(*raw);
    if (!key || identity::DeviceID(*key) != p.deviceId) continue;
    if (!store->BuddyByPublicKey(ctx, *key)) continue;
    t->AddPeerAddrs(*key, p.addresses);
  }
}

}  // namespace tavik::core
