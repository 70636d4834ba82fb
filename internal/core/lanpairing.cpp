// Pairing in the LAN as the user sees it: devices found by discovery are
// offered with their codes; pairing is mutual adding. A device added here
// refuses our pings with "not_paired" until its user adds us too, so each
// refused ping sends it a pair request, which it keeps for its user to accept
// or decline.
#include <set>

#include "core/agent.h"

namespace tavik::core {

void Agent::PeerDiscovered(const discovery::Peer& peer) {
  const Context ctx = Context::Background();
  auto b = Store->BuddyByPublicKey(ctx, peer.PublicKey);
  if (!b || b->Address == peer.Address) return;
  if (auto st = Store->UpdateBuddyAddress(ctx, b->ID, peer.Address); !st) {
    Log.Warn("update buddy address", {{"err", st.error()}});
    return;
  }
  Log.Info("buddy found at new address", {{"buddy", b->ID}, {"address", peer.Address}});
  record(store::Severity::kInfo, "buddy", "buddy_address_changed",
         {{"buddy", b->DisplayName}, {"address", peer.Address}});
  b->Address = peer.Address;
  go([this, b = *b, ctx] { ping(ctx, b); });
}

Result<std::vector<NearbyDevice>> Agent::Nearby(const Context& ctx) const {
  std::vector<NearbyDevice> out;
  if (!Discovery) return out;
  TAVIK_ASSIGN(auto buddies, Store->ListBuddies(ctx));
  std::set<std::string, std::less<>> ids;
  for (const auto& b : buddies) ids.insert(b.ID);
  for (const auto& p : Discovery->Peers()) {
    if (ids.contains(p.ID)) continue;
    out.push_back({.ID = p.ID,
                   .Name = p.Name,
                   .Code = identity::EncodeDeviceCode(p.PublicKey),
                   .Address = p.Address,
                   .LastSeen = p.LastSeen});
  }
  return out;
}

std::optional<discovery::Peer> Agent::discovered(std::string_view deviceID) const {
  if (!Discovery) return std::nullopt;
  for (auto& p : Discovery->Peers()) {
    if (p.ID == deviceID) return p;
  }
  return std::nullopt;
}

void Agent::sendPairRequest(const Context& ctx, const store::Buddy& b) {
  if (b.Address.empty()) return;
  auto delivered = [&]() -> Status {
    TAVIK_ASSIGN(auto key, identity::ToPublicKey(b.PublicKey));
    TAVIK_ASSIGN(auto pc,
                 Transport->Client(transport::Peer{.ID = b.ID, .PublicKey = key, .Address = b.Address}));
    TAVIK_TRY(pairing::Send(ctx, *pc.client, pc.baseURL, DeviceName, PeerPort));
    return Ok();
  }();
  if (!delivered) Log.Debug("pairing request not delivered", {{"buddy", b.ID}, {"err", delivered.error()}});
}

Status Agent::OnPairRequest(const Context& ctx, const pairing::Incoming& in) {
  const std::string id = identity::DeviceID(in.PublicKey);
  if (auto b = Store->BuddyByID(ctx, id); b)
    return Ok();
  else if (!b.error().Is(store::ErrNotFound))
    return Fail(b.error());

  bool known = false;
  if (auto r = Store->PairRequestByID(ctx, id); r) {
    known = true;
  } else if (!r.error().Is(store::ErrNotFound)) {
    return Fail(r.error());
  }
  auto st = Store->UpsertPairRequest(
      ctx, store::PairRequest{.ID = id,
                              .DisplayName = in.Name,
                              .PublicKey = Bytes(in.PublicKey.begin(), in.PublicKey.end()),
                              .Address = in.Address});
  if (!st) {
    if (st.error().Is(store::ErrTooManyPairRequests)) return Fail(pairing::ErrTooManyRequests);
    return Fail(st.error());
  }
  if (!known) record(store::Severity::kInfo, "buddy", "pair_request_received", {{"buddy", in.Name}});
  return Ok();
}

Result<std::vector<store::PairRequest>> Agent::PairRequests(const Context& ctx) {
  return Store->ListPairRequests(ctx);
}

Result<store::Buddy> Agent::AcceptPairRequest(const Context& ctx, std::string_view requestID, int64_t quota) {
  TAVIK_ASSIGN(auto req, Store->PairRequestByID(ctx, requestID));
  return AddBuddy(ctx, AddBuddyRequest{.Name = req.DisplayName,
                                       .Code = identity::EncodeDeviceCode(req.PublicKey),
                                       .Address = req.Address,
                                       .QuotaBytes = quota});
}

Status Agent::DeclinePairRequest(const Context& ctx, std::string_view requestID) {
  TAVIK_ASSIGN(auto req, Store->PairRequestByID(ctx, requestID));
  TAVIK_TRY(Store->DeletePairRequest(ctx, requestID));
  record(store::Severity::kInfo, "buddy", "pair_request_declined", {{"buddy", req.DisplayName}});
  return Ok();
}

}  // namespace tavik::core
