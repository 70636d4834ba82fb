// Pairing in the LAN as the user sees it: devices found by discovery are
// offered with their codes; pairing is mutual adding. A device added here
// refuses our pings with "not_paired" until its user adds us too, so each
// refused ping sends it a pair request, which it keeps for its user to accept
// or decline.
#include <set>

#include "core/agent.h"

namespace tavik::core {

// Connects discovery and pair requests with the buddy store. A discovered peer is matched by
// public key: if a buddy's address has changed, the new one is stored, recorded as an event and
// pinged, while peers that are no buddies are offered by Nearby. An incoming request is kept under
// the device ID derived from its key until accepting passes it to AddBuddy or declining deletes
// it.
void Agent::PeerDiscovered(const discovery::Peer& peer) {
  const Context ctx = Context::Background();
  auto b = store->BuddyByPublicKey(ctx, peer.publicKey);
  if (!b || b->address == peer.address) return;
  if (auto st = store->UpdateBuddyAddress(ctx, b->id, peer.address); !st) {
    log.Warn("update buddy address", {{"err", st.error()}});
    return;
  }
  log.Info("buddy found at new address", {{"buddy", b->id}, {"address", peer.address}});
  record(store::Severity::kInfo, "buddy", "buddy_address_changed",
         {{"buddy", b->displayName}, {"address", peer.address}});
  // The local copy still holds the old address. It must change before the closure copies it, or
  // the ping would go to where the buddy was.
  b->address = peer.address;
  go([this, b = *b, ctx] { ping(ctx, b); });
}

Result<std::vector<NearbyDevice>> Agent::Nearby(const Context& ctx) const {
  std::vector<NearbyDevice> out;
  if (!discovery) return out;
  TAVIK_ASSIGN(auto buddies, store->ListBuddies(ctx));
  std::set<std::string, std::less<>> ids;
  for (const auto& b : buddies) ids.insert(b.id);
  for (const auto& p : discovery->Peers()) {
    if (ids.contains(p.id)) continue;
    out.push_back({.id = p.id,
                   .name = p.name,
                   .code = identity::EncodeDeviceCode(p.publicKey),
                   .address = p.address,
                   .lastSeen = p.lastSeen});
  }
  return out;
}

// Yields nothing both when discovery is off and when the device is not listed. AddBuddy then
// stores an empty address, for which sendPairRequest returns at once.
std::optional<discovery::Peer> Agent::discovered(std::string_view deviceID) const {
  if (!discovery) return std::nullopt;
  for (auto& p : discovery->Peers()) {
    if (p.id == deviceID) return p;
  }
  return std::nullopt;
}

void Agent::sendPairRequest(const Context& ctx, const store::Buddy& b) {
  if (b.address.empty()) return;
  // The lambda gives the macros' early returns a scope of their own, so a bad key, a failed client
  // or a failed send all end in the one debug line below. The caller is not told.
  auto delivered = [&]() -> Status {
    TAVIK_ASSIGN(auto key, identity::ToPublicKey(b.publicKey));
    TAVIK_ASSIGN(auto pc,
                 transport->Client(ctx, transport::Peer{.id = b.id, .publicKey = key, .address = b.address}));
    TAVIK_TRY(pairing::Send(ctx, *pc.client, pc.baseURL, deviceName, peerPort));
    return Ok();
  }();
  if (!delivered) log.Debug("pairing request not delivered", {{"buddy", b.id}, {"err", delivered.error()}});
}

Status Agent::OnPairRequest(const Context& ctx, const pairing::Incoming& in) {
  const std::string id = identity::DeviceID(in.publicKey);
  // A device that already is a buddy gets success and nothing is stored. Only ErrNotFound lets the
  // request go on; other store errors are returned.
  if (auto b = store->BuddyByID(ctx, id); b)
    return Ok();
  else if (!b.error().Is(store::ErrNotFound))
    return Fail(b.error());

  // Must be looked up before the upsert, after which the row exists either way. A repeated request
  // thus refreshes name and address without a second event.
  bool known = false;
  if (auto r = store->PairRequestByID(ctx, id); r) {
    known = true;
  } else if (!r.error().Is(store::ErrNotFound)) {
    return Fail(r.error());
  }
  auto st = store->UpsertPairRequest(
      ctx, store::PairRequest{.id = id,
                              .displayName = in.name,
                              .publicKey = Bytes(in.publicKey.begin(), in.publicKey.end()),
                              .address = in.address});
  if (!st) {
    if (st.error().Is(store::ErrTooManyPairRequests)) return Fail(pairing::ErrTooManyRequests);
    return Fail(st.error());
  }
  if (!known) record(store::Severity::kInfo, "buddy", "pair_request_received", {{"buddy", in.name}});
  return Ok();
}

Result<std::vector<store::PairRequest>> Agent::PairRequests(const Context& ctx) {
  return store->ListPairRequests(ctx);
}

// Going through AddBuddy applies the same checks as adding by hand. It deletes the request only
// once the buddy is stored, so a quota of 0 fails and leaves the request pending.
Result<store::Buddy> Agent::AcceptPairRequest(const Context& ctx, std::string_view requestID, int64_t quota) {
  TAVIK_ASSIGN(auto req, store->PairRequestByID(ctx, requestID));
  return AddBuddy(ctx, AddBuddyRequest{.name = req.displayName,
                                       .code = identity::EncodeDeviceCode(req.publicKey),
                                       .address = req.address,
                                       .quotaBytes = quota});
}

Status Agent::DeclinePairRequest(const Context& ctx, std::string_view requestID) {
  // Loaded first because the event needs the name after the row is gone. It also makes declining
  // twice fail with ErrNotFound.
  TAVIK_ASSIGN(auto req, store->PairRequestByID(ctx, requestID));
  TAVIK_TRY(store->DeletePairRequest(ctx, requestID));
  record(store::Severity::kInfo, "buddy", "pair_request_declined", {{"buddy", req.displayName}});
  return Ok();
}

}  // namespace tavik::core
