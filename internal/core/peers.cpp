// Buddies and hosting agreements, and the router of every peer request.
#include <filesystem>

#include "base/format.h"
#include "base/hostport.h"
#include "core/agent.h"
#include "share/http.h"

namespace tavik::core {

// Keeps the buddies and what is granted to them, and builds the router through which they reach
// this device. Adding a buddy validates the input, stores the agreement and starts pings; the
// stored row then decides whether a peer is authorized, what quota it has and whether it may
// write. Requests to the hosting handler report back through Seen and hostDiskFull. State held in
// memory is guarded by mu_, which these methods release before they call the store.
Result<std::string> NormalizeAddress(std::string_view address) {
  const std::string_view text = TrimSpace(address);
  if (text.empty() || text.find('/') != std::string_view::npos ||
      text.find_first_of(" \t\r\n\v\f") != std::string_view::npos) {
    return Fail(ErrInvalidAddress);
  }
  std::string host, port;
  if (auto hp = SplitHostPort(text); hp) {
    host = hp->host;
    port = hp->port;
  } else {
    host = std::string(text);
    // "[fe80::1]" without a port: the brackets are the address's, not the host's.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = std::to_string(kDefaultPeerPort);
  }
  if (host.empty() || !ParsePort(port)) return Fail(ErrInvalidAddress);
  return JoinHostPort(host, port);
}

Result<store::Buddy> Agent::AddBuddy(const Context& ctx, const AddBuddyRequest& req) {
  const std::string_view name = TrimSpace(req.name);
  const size_t chars = CodePoints(name);
  // The name was trimmed above, so one made only of spaces counts as empty. The limit is in code
  // points, not bytes.
  if (chars == 0 || chars > kMaxNameChars || !ValidUtf8(name)) return Fail(ErrInvalidName);
  auto key = identity::ParseDeviceCode(req.code);
  if (!key) return Fail(ErrInvalidDeviceCode);
  if (*key == identity.publicKey) return Fail(ErrOwnCode);
  const std::string id = identity::DeviceID(*key);

  std::string address;
  // A typed address wins over discovery's. With neither, the buddy is stored with an empty
  // address, which PeerDiscovered replaces once the device is seen, since any real address differs
  // from the empty one.
  if (!TrimSpace(req.address).empty()) {
    TAVIK_ASSIGN(address, NormalizeAddress(req.address));
  } else if (auto seen = discovered(id)) {
    address = seen->address;
  }
  if (req.quotaBytes < 1 || req.quotaBytes > kMaxQuota) return Fail(ErrInvalidQuota);
  TAVIK_ASSIGN(auto location, HostingLocation(ctx));

  TAVIK_TRY(store->AddBuddy(ctx, store::Buddy{.id = id,
                                              .displayName = std::string(name),
                                              .publicKey = Bytes(key->begin(), key->end()),
                                              .address = address,
                                              .hostQuota = req.quotaBytes,
                                              .hostPath = location,
                                              .graceDays = kGraceDays}));
  // Comes after the buddy is stored, so a failed add keeps the pending request. Adding by code
  // clears it just as accepting does.
  store->DeletePairRequest(ctx, id).IgnoreError();  // there may be none
  record(store::Severity::kInfo, "buddy", "buddy_added", {{"buddy", std::string(name)}});
  // The pings run on after this call returns, so they must not be cancelled along with the
  // caller's context.
  go([this, ctx = WithoutCancel(ctx)] { pingAll(ctx); });
  return store->BuddyByID(ctx, id);
}

Status Agent::RemoveBuddy(const Context& ctx, std::string_view buddyID) {
  TAVIK_ASSIGN(auto b, store->BuddyByID(ctx, buddyID));
  TAVIK_TRY(store->RemoveBuddy(ctx, buddyID));
  // The buddy is already gone at this point, so a failure here is only logged and the removal
  // still counts as done.
  if (auto st = store->RemoveShareMember(ctx, buddyID); !st)
    log.Warn("remove share member", {{"err", st.error()}});
  record(store::Severity::kInfo, "buddy", "buddy_removed", {{"buddy", b.displayName}});
  return Ok();
}

Result<store::Buddy> Agent::SetBuddyQuota(const Context& ctx, std::string_view buddyID, int64_t quota) {
  if (quota < 1 || quota > kMaxQuota) return Fail(ErrInvalidQuota);
  TAVIK_ASSIGN(auto b, store->BuddyByID(ctx, buddyID));
  // An unchanged quota returns early, without a write or an event.
  if (quota == b.hostQuota) return b;
  TAVIK_TRY(store->SetHostQuota(ctx, buddyID, quota));
  record(store::Severity::kInfo, "buddy", "buddy_quota_changed",
         {{"buddy", b.displayName},
          {"quotaBytes", std::to_string(quota)},
          {"oldBytes", std::to_string(b.hostQuota)}});
  // Read again because b still holds the old quota, which the event above needed.
  return store->BuddyByID(ctx, buddyID);
}

namespace {
// Only a missing row becomes ErrUnknownPeer. Other store errors pass unchanged, so a failing
// database is not mistaken for a stranger.
Result<std::string> authorize(store::Store& db, const Context& ctx, const identity::PublicKey& key) {
  auto b = db.BuddyByPublicKey(ctx, key);
  if (!b) {
    if (b.error().Is(store::ErrNotFound)) return Fail(ErrUnknownPeer);
    return Fail(b.error());
  }
  return b->id;
}
}  // namespace

// The returned function shares ownership of the store, which therefore lives at least as long as
// the authorizer.
transport::Authorizer BuddyAuthorizer(std::shared_ptr<store::Store> db) {
  return [db = std::move(db)](const Context& ctx, const identity::PublicKey& key) {
    return authorize(*db, ctx, key);
  };
}

Result<std::string> Agent::Authorize(const Context& ctx, const identity::PublicKey& key) {
  return authorize(*store, ctx, key);
}

Result<host::Grant> Agent::Grant(const Context& ctx, std::string_view peerID) {
  TAVIK_ASSIGN(auto b, store->BuddyByID(ctx, peerID));
  // A buddy whose status is not active keeps its quota but may only read.
  return host::Grant{.quota = b.hostQuota, .readOnly = b.status != store::kBuddyActive};
}

// Decides under the lock what is to be done and does it afterwards. Clearing the waiting flag
// inside the lock means that of several simultaneous requests only one starts the ping back.
void Agent::Seen(const Context& ctx, std::string_view peerID) {
  bool wasWaiting = false, touch = false;
  const Time t = now();
  {
    std::lock_guard lock(mu_);
    if (auto it = waiting_.find(peerID); it != waiting_.end() && it->second) {
      it->second = false;
      wasWaiting = true;
    }
    auto it = lastSeen_.find(peerID);
    // Limits store writes to one per peer and kSeenInterval, however many requests arrive. A peer
    // not yet in the map is written at once.
    if (it == lastSeen_.end() || t - it->second >= kSeenInterval) {
      lastSeen_[std::string(peerID)] = t;
      touch = true;
    }
  }
  // A buddy that had not accepted the pairing just reached us: it has now.
  if (wasWaiting) {
    if (auto b = store->BuddyByID(ctx, peerID); b)
      go([this, b = *b, ctx = WithoutCancel(ctx)] { ping(ctx, b); });
  }
  if (touch) {
    if (auto st = store->TouchBuddy(ctx, peerID); !st) log.Warn("touch buddy", {{"err", st.error()}});
  }
}

std::optional<core::HostingSpace> Agent::HostingSpace(const Context& ctx) {
  auto disk = host->DiskSpace(ctx);
  if (!disk) return std::nullopt;
  core::HostingSpace hs{.freeBytes = disk->free, .totalBytes = disk->total, .usableBytes = disk->Usable()};
  if (auto buddies = store->ListBuddies(ctx); buddies) {
    // Counts what buddies may still fill: a quota of 5,000,000 with 2,000,000 used adds 3,000,000.
    // One using more than its quota adds 0, as a negative rest would hide space promised to
    // others.
    for (const auto& b : *buddies) hs.promisedBytes += std::max<int64_t>(0, b.hostQuota - b.hostUsed);
  }
  return hs;
}

bool Agent::BuddyDiskFull(std::string_view buddyID) const {
  std::lock_guard lock(mu_);
  auto it = diskFull_.find(buddyID);
  return it != diskFull_.end() && it->second;
}

void Agent::hostDiskFull(const Context& ctx, std::string_view peerID) {
  const Time t = now();
  {
    std::lock_guard lock(mu_);
    // A default Time means that no warning was given yet. The interval is shared by all peers, so
    // a second buddy hitting the full disk within it adds no event.
    if (hostDiskWarned_ != Time{} && t - hostDiskWarned_ < kHostDiskWarnInterval) return;
    hostDiskWarned_ = t;
  }
  auto b = store->BuddyByID(ctx, peerID);
  auto location = HostingLocation(ctx);
  // The warning is recorded even if the lookups fail: the peer ID stands in for the name, and the
  // parent of the host's root for the location, because SetHostingLocation appends "Tavik" to the
  // chosen folder.
  record(store::Severity::kWarning, "buddy", "host_disk_full",
         {{"buddy", b ? b->displayName : std::string(peerID)},
          {"location", location ? *location : host->Root().parent_path().string()}});
}

Status Agent::SetHostingLocation(const Context& ctx, const std::string& dir) {
  // The host moves first, so a folder it refuses is not saved as the setting. The setting holds
  // the chosen folder itself, without "Tavik".
  TAVIK_TRY(host->SetRoot(ctx, std::filesystem::path(dir) / "Tavik"));
  TAVIK_TRY(store->SetSetting(ctx, kHostingLocation, dir));
  record(store::Severity::kInfo, "buddy", "hosting_location_changed", {{"location", dir}});
  return Ok();
}

Result<std::string> Agent::HostingLocation(const Context& ctx) {
  return store->SettingOr(ctx, kHostingLocation, dataDir);
}

http::Handler Agent::PeerHandler() {
  // The callbacks hold this shared pointer, so the agent stays alive as long as the router does.
  // The agent must already be owned by a shared_ptr when this is called.
  auto self = shared_from_this();
  http::Router router;
  pairing::Handler pair{.onRequest = [self](const Context& ctx, const pairing::Incoming& in) {
    return self->OnPairRequest(ctx, in);
  }};
  auto shares = share::Handler(
      shareProvider(), [](const http::Request& r) { return transport::PeerID(r); }, log);
  auto hosted = host::NewHandler(
      host, [self](const Context& ctx, std::string_view peer) { return self->Grant(ctx, peer); },
      [self](const Context& ctx, std::string_view peer) { self->Seen(ctx, peer); }, log);
  hosted->onDiskFull = [self](const Context& ctx, std::string_view peer) { self->hostDiskFull(ctx, peer); };
  // The patterns are fixed and distinct: registering them cannot fail.
  router.Handle(pairing::kPath, pair).IgnoreError();
  router.Handle("/v1/shares", shares).IgnoreError();
  router.Handle("/v1/shares/", shares).IgnoreError();
  router.Handle("/", hosted->HTTP()).IgnoreError();
  return router;
}

}  // namespace tavik::core
