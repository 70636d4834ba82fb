// The coordinator's steps of every tick (internet pairings, remote commands,
// peer addresses) and the status report: health, backup and hosting figures
// and the storage situation, as the account's pages show them.
#include <algorithm>

#include "coordclient/coordclient.h"
#include "core/agent.h"
#include "drives/drives.h"

namespace tavik::core {

namespace {

// Bounds the sending alone; the figures are gathered before this time starts to run.
constexpr auto kReportLimit = std::chrono::seconds(15);

}  // namespace

// Each step runs whatever became of the one before. A device that is not linked is an ordinary
// state, so ErrNotLinked is not logged.
void Agent::coordinatorTick(const Context& ctx) {
  if (auto st = SyncPairings(ctx); !st && !st.error().Is(ErrNotLinked))
    log.Debug("sync pairings", {{"err", st.error()}});
  runCommands(ctx);
  refreshPeers(ctx);
}

// Does nothing without a coordinator or a stored account email. Health is required and its failure
// drops the report; the other figures are optional and keep their defaults when a read fails.
void Agent::reportStatus(const Context& ctx) {
  if (!coord) return;
  auto email = store->SettingOr(ctx, "account_email", "");
  if (!email || email->empty()) return;
  auto h = CurrentHealth(ctx);
  if (!h) {
    log.Warn("status report: health", {{"err", h.error()}});
    return;
  }
  coordclient::StatusReport r{
      .health = std::string(LevelText(h->level)), .reasons = h->reasons, .lastBackupAt = h->lastBackup};
  if (auto bh = store->BuddyHealth(ctx)) {
    for (const auto& b : *bh) {
      r.backedUpBytes += b.usedBytes;
      // Keeps the latest verification among the buddies: from none, 3 May and 1 May it reports 3
      // May, and it stays unset if no buddy has one.
      if (b.lastVerifyOK && (!r.lastVerifyAt || *b.lastVerifyOK > *r.lastVerifyAt))
        r.lastVerifyAt = b.lastVerifyOK;
    }
    r.buddies = static_cast<int64_t>(bh->size());
  }
  if (auto buddies = store->ListBuddies(ctx)) {
    for (const auto& b : *buddies) r.hostedBytes += b.hostUsed;
  }
  if (auto sources = store->ListSources(ctx)) r.sources = static_cast<int64_t>(sources->size());
  r.storage = storageInfo(ctx);

  auto [rctx, cancel] = WithTimeout(ctx, kReportLimit);
  ScopedCancel done(cancel);
  // A failed report is not kept for later; the next call gathers its figures afresh.
  if (auto st = coord->ReportStatus(rctx, r); !st) log.Info("status report failed", {{"err", st.error()}});
}

// Without a hosting location there is no storage section at all. With one, each part is filled on
// its own, so unreadable space figures do not hold back the buddies or requests.
std::optional<coordclient::Storage> Agent::storageInfo(const Context& ctx) {
  auto location = HostingLocation(ctx);
  if (!location) return std::nullopt;
  coordclient::Storage s{.location = *location, .candidates = drives::Candidates(*location)};
  if (auto space = HostingSpace(ctx)) {
    s.freeBytes = space->freeBytes;
    s.usableBytes = space->usableBytes;
  }
  if (auto buddies = store->ListBuddies(ctx)) {
    for (const auto& b : *buddies)
      s.buddies.push_back(
          {.id = b.id, .name = b.displayName, .quotaBytes = b.hostQuota, .usedBytes = b.hostUsed});
  }
  if (auto reqs = store->ListPairRequests(ctx)) {
    // The request's device code is derived from its public key here, not read from the request.
    for (const auto& q : *reqs)
      s.requests.push_back(
          {.id = q.id, .name = q.displayName, .code = identity::EncodeDeviceCode(q.publicKey)});
  }
  return s;
}

}  // namespace tavik::core
