// The shared folders' synchronisation runs: the daily slot at the time of the
// backup schedule, runs on request, and one share's run with each member.
#include <algorithm>

#include "core/agent.h"
#include "share/http.h"

namespace tavik::core {

// The answer is a snapshot that may be out of date at once; SyncSharesNow therefore checks the
// flag again itself.
bool Agent::SharesSyncing() const {
  std::lock_guard lock(shares_->mu);
  return shares_->busy;
}

// Without shares it returns before any date is stored, so a day is not used up while there is
// nothing to sync.
void Agent::shareTick(const Context& ctx) {
  auto shares = store->ListShares(ctx);
  if (!shares || shares->empty()) return;
  auto schedule = store->GetSchedule(ctx);
  auto last = store->SettingOr(ctx, kLastShareSyncDate, "");
  if (!schedule || !last) return;
  auto slot = NextSlot(schedule->time, now(), zone(), *last);
  // The slot's own minute counts as due: with a 02:00 slot, 01:00 returns here and 02:00 goes on.
  if (!slot || now() < slot->at) return;
  // Taken first: a run that is refused or fails is not tried again that day.
  if (auto st = store->SetSetting(ctx, kLastShareSyncDate, slot->date); !st) {
    log.Warn("store share sync date", {{"err", st.error()}});
    // Starting the run without a stored date would let the next ticks start it again and again.
    return;
  }
  // The one refusal is a run already in progress. The date is taken by then, so that run stands in
  // for the scheduled one.
  if (auto st = SyncSharesNow(ctx); !st) log.Info("scheduled share sync skipped", {{"reason", st.error()}});
}

// Tests and sets busy under one lock, so of two simultaneous callers one gets ErrSharesSyncing. Ok
// means that the run was handed to the background; how each share fared is found in the store and
// the log.
Status Agent::SyncSharesNow(const Context& ctx) {
  {
    std::lock_guard lock(shares_->mu);
    if (shares_->busy) return Fail(ErrSharesSyncing);
    shares_->busy = true;
  }
  // The run outlives this call, so it must not be cancelled along with the caller's context.
  go([this, ctx = WithoutCancel(ctx)] {
    syncShares(ctx);
    // Locked only after the run: held throughout, it would block SharesSyncing and further
    // requests instead of answering them.
    std::lock_guard lock(shares_->mu);
    shares_->busy = false;
  });
  return Ok();
}

void Agent::syncShares(const Context& ctx) {
  auto shares = store->ListShares(ctx);
  if (!shares) {
    log.Warn("list shares", {{"err", shares.error()}});
    return;
  }
  // Shares are synced one after another, and a share that fails stores its own error without
  // stopping the next.
  for (auto& s : *shares) syncShare(ctx, std::move(s));
}

// Returns the share with its current members, and whether this device still belongs to it. The
// flag is false in one case: the owner answered and its offers no longer name the share. An
// inactive or unreachable owner leaves the old member list in force.
std::pair<store::Share, bool> Agent::followOwner(const Context& ctx, store::Share s) {
  auto owner = store->BuddyByID(ctx, s.owner);
  if (!owner || owner->status != store::kBuddyActive) return {std::move(s), true};
  auto c = shareClient(*owner);
  if (!c) return {std::move(s), true};
  auto [octx, cancel] = WithTimeout(ctx, kOwnerLimit);
  auto offers = c->Offers(octx);
  cancel();
  if (!offers) return {std::move(s), true};  // an unreachable owner never removes anyone
  const share::Offer* offer = nullptr;
  for (const auto& o : *offers) {
    if (o.id == s.id) offer = &o;
  }
  if (!offer) {
    // Removal empties the member list and does not touch the folder here. The copy is cleared even
    // if the store fails, so the caller never sees the old members.
    if (auto st = store->SetShareMembers(ctx, s.id, {}); !st)
      log.Warn("clear share members", {{"err", st.error()}});
    s.members.clear();
    return {std::move(s), false};
  }
  // The owner counts as a member whether or not the offer names it. With owner A and an offer
  // naming A, this device, active buddy C and unknown D, the list becomes A and C.
  std::vector<std::string> members{owner->id};
  for (const auto& id : offer->members) {
    if (id == identity.ID() || std::find(members.begin(), members.end(), id) != members.end()) continue;
    auto b = store->BuddyByID(ctx, id);
    if (b && b->status == store::kBuddyActive) members.push_back(id);
  }
  // Sorted so that a different order in the offer does not by itself count as a change and cause a
  // write.
  std::sort(members.begin(), members.end());
  if (members != s.members) {
    if (auto st = store->SetShareMembers(ctx, s.id, members); !st) {
      log.Warn("update share members", {{"err", st.error()}});
      // The old list is kept for this run too, so that it matches what the store holds.
      return {std::move(s), true};
    }
    s.members = std::move(members);
  }
  return {std::move(s), true};
}

// Logs each failure but records an event only when the code differs from the last stored one: a
// folder missing for ten runs gives ten log lines and one event. So s must still carry lastError
// from before the run.
void Agent::shareFailed(const Context& ctx, std::string_view code, const Error& err, const store::Share& s) {
  log.Warn("sync shared folder", {{"share", s.id}, {"err", err}});
  if (s.lastError != code) record(store::Severity::kWarning, "share", code, {{"name", s.name}});
  store->SetShareSynced(ctx, s.id, code).IgnoreError();
}

void Agent::syncShare(const Context& ctx, store::Share s) {
  // An empty owner marks a share of this device's own; its member list is taken from the store as
  // it is.
  if (!s.owner.empty()) {
    auto [current, member] = followOwner(ctx, std::move(s));
    if (!member) {
      return shareFailed(ctx, "share_no_longer_member", Error("removed from the shared folder by its owner"),
                         current);
    }
    s = std::move(current);
  }
  auto folder = shareFolder(s);
  // Comes before any member is contacted and doubles as a check of the folder: if it fails, the
  // share's run ends here.
  if (auto purged = folder->PurgeTrash(); !purged)
    return shareFailed(ctx, "share_folder_missing", purged.error(), s);

  share::SyncResult total;
  int synced = 0;
  std::string remembered;
  for (const auto& id : s.members) {
    auto b = store->BuddyByID(ctx, id);
    // A member who is not an active buddy is passed over and leaves no error code behind.
    if (!b || b->status != store::kBuddyActive) continue;
    auto c = shareClient(*b);
    if (!c) {
      log.Info("share member not reachable", {{"share", s.id}, {"buddy", id}, {"err", c.error()}});
      remembered = "share_member_unreachable";
      continue;
    }
    auto remote = c->Remote(s.id);
    auto [res, st] = folder->SyncWith(ctx, b->id, *remote, {.quota = s.quotaBytes, .device = deviceName});
    // A missing folder is a local matter that would hit every member alike, so it ends the share's
    // run. Other errors are put down to this member, and the loop goes on.
    if (!st && st.error().Is(share::ErrFolderMissing))
      return shareFailed(ctx, "share_folder_missing", st.error(), s);
    // Added before st is looked at, so the counts returned with a failed exchange enter the totals
    // as well.
    total.downloaded += res.downloaded;
    total.bytes += res.bytes;
    total.trashed += res.trashed;
    total.conflicts += res.conflicts;
    total.skippedQuota += res.skippedQuota;
    if (!st) {
      log.Info("share member not reachable", {{"share", s.id}, {"buddy", id}, {"err", st.error()}});
      remembered = "share_member_unreachable";
    } else {
      synced++;
    }
  }
  // When no exchange succeeded, the folder is still scanned here, which also brings a missing
  // folder to light.
  if (s.members.empty() || synced == 0) {
    if (auto scanned = folder->Scan(ctx); !scanned)
      return shareFailed(ctx, "share_folder_missing", scanned.error(), s);
  }
  std::string code;
  // A full share outranks unreachable members, and those matter only if nobody was synced: with
  // one of three members reached and no file skipped, the code stays empty.
  if (total.skippedQuota > 0) {
    record(store::Severity::kWarning, "share", "share_full",
           {{"name", s.name}, {"files", std::to_string(total.skippedQuota)}});
    code = "share_full";
  } else if (synced == 0) {
    code = remembered;
  }
  // An empty code replaces the previous error, so a good run clears it.
  if (auto st = store->SetShareSynced(ctx, s.id, code); !st)
    log.Warn("store share result", {{"err", st.error()}});
  // A run that changed nothing records no event, which keeps quiet days out of the list.
  if (total.downloaded + total.trashed + total.conflicts > 0) {
    record(store::Severity::kInfo, "share", "share_synced",
           {{"name", s.name},
            {"files", std::to_string(total.downloaded)},
            {"newBytes", std::to_string(total.bytes)},
            {"trashed", std::to_string(total.trashed)},
            {"conflicts", std::to_string(total.conflicts)}});
  }
  if (total.conflicts > 0) {
    record(store::Severity::kWarning, "share", "share_conflicts",
           {{"name", s.name}, {"files", std::to_string(total.conflicts)}});
  }
}

}  // namespace tavik::core
