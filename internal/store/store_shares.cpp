// Pair request, invite nonce, share, member and share-invite records.
#include "store/store_internal.h"

namespace tavik::store {

using namespace detail;

namespace {

// Bounds the pair_request table: UpsertPairRequest lets a new device in while fewer than this many
// others wait, so at most 20 rows build up.
constexpr int64_t kMaxPendingPairRequests = 20;

// Gives the oldest creation time to keep. The deletes compare with <, so at 10000 ms with a
// maximum age of 4000 the cutoff is 6000: a row made at 6000 stays, one made at 5999 goes.
int64_t cutoff(Time now, Duration maxAge) {
  return UnixMillis(now - std::chrono::duration_cast<Time::duration>(maxAge));
}

// Both pair request reads select their five columns in this order; a change to one has to be made
// in all three places.
Result<PairRequest> scanPairRequest(const Stmt& s) {
  return PairRequest{s.Text(0), s.Text(1), s.Blob(2), s.Text(3), s.TimeAt(4)};
}

// scanShare reads these nine columns by position. The trailing space lets readShares append its
// clause directly. Members are not among them, as they live in a table of their own.
constexpr std::string_view kShareSelect =
    "SELECT id, name, path, quota_bytes, created_at, last_sync_at, last_error, owner_id, excludes FROM "
    "share ";

// Leaves the member list empty; readMembers fills it in afterwards.
Result<Share> scanShare(const Stmt& s) {
  Share sh;
  sh.id = s.Text(0);
  sh.name = s.Text(1);
  sh.path = s.Text(2);
  sh.quotaBytes = s.Int(3);
  sh.createdAt = s.TimeAt(4);
  sh.lastSyncAt = s.OptTime(5);
  sh.lastError = s.Text(6);
  sh.owner = s.Text(7);
  TAVIK_ASSIGN_WRAP(sh.excludes, decodeStrings(s.Text(8)), "decode share excludes");
  return sh;
}

// Has to run on the connection that holds the transaction of readShares, or the members could come
// from a later state than the share.
Status readMembers(Conn& c, Share& sh) {
  TAVIK_ASSIGN(sh.members, listOn<std::string>(
                               c, {"query share members", "iterate share members"},
                               "SELECT buddy_id FROM share_member WHERE share_id = ? ORDER BY buddy_id",
                               [](const Stmt& s) -> Result<std::string> { return s.Text(0); }, sh.id));
  return Ok();
}

// The share rows selected by `where`, with their members, read in one
// snapshot so that a share and its member list belong together.
template <class... A>
Result<std::vector<Share>> readShares(Pool& pool, const Context& ctx, std::string_view where,
                                      const A&... args) {
  TAVIK_ASSIGN_WRAP(Lease c, pool.Acquire(ctx), "query shares");
  // A deferred SQLite transaction takes no lock at its start, and as only reads follow it never
  // asks for the write lock. Its snapshot is fixed by the first read.
  TAVIK_ASSIGN_WRAP(Tx tx, Tx::Begin(*c, Tx::Mode::kDeferred), "query shares");
  TAVIK_ASSIGN(auto shares,
               listOn<Share>(*c, {"query shares", "iterate shares"},
                             std::string(kShareSelect) + std::string(where), scanShare, args...));
  // One further query per share. The share list is complete by now, so its statement is no longer
  // open on this connection.
  for (auto& sh : shares) TAVIK_TRY(readMembers(*c, sh));
  // Nothing was written: the commit just ends the snapshot. If it fails, the whole read counts as
  // failed.
  TAVIK_TRY_WRAP(tx.Commit(), "iterate shares");
  return shares;
}

// The three invite reads select share, commitment, email and creation time in this order.
Result<ShareInvite> scanInvite(const Stmt& s) {
  return ShareInvite{s.Text(0), s.Text(1), s.Text(2), s.TimeAt(3)};
}

}  // namespace

// ---- Pair requests ----

Status Store::UpsertPairRequest(const Context& ctx, const PairRequest& r) {
  // Counting and storing share one transaction, so the limit still holds when the row is written.
  // The time in `r` is ignored; the store's clock sets received_at.
  TAVIK_ASSIGN_WRAP(Lease c, pool_->Acquire(ctx), "begin");
  TAVIK_ASSIGN_WRAP(Tx tx, Tx::Begin(*c), "begin");
  {
    // The requesting device is left out of the count. With 20 waiting, one of them that renews
    // sees 19 and passes, while a new device sees 20 and is refused.
    TAVIK_ASSIGN_WRAP(Stmt q, c->Prepare("SELECT count(*) FROM pair_request WHERE id <> ?"),
                      "count requests");
    q.Bind(1, r.id);
    TAVIK_TRY_WRAP(q.Step(), "count requests");
    // A device that already waits may always renew its request.
    if (q.Int(0) >= kMaxPendingPairRequests) return Fail(ErrTooManyPairRequests);
  }
  // A renewal updates name, address and time but not public_key: the key stored with the first
  // request stays until that request is deleted.
  TAVIK_TRY(execOn(*c, "store request",
                   "INSERT INTO pair_request (id, display_name, public_key, address, received_at) "
                   "VALUES (?, ?, ?, ?, ?) "
                   "ON CONFLICT (id) DO UPDATE SET display_name = excluded.display_name, "
                   "address = excluded.address, received_at = excluded.received_at",
                   r.id, r.displayName, r.publicKey, r.address, UnixMillis(now())));
  TAVIK_TRY_WRAP(tx.Commit(), "commit");
  return Ok();
}

// Newest first, and a renewed request moves to the front because its time is updated. The ID
// settles equal times, so the order is stable between calls.
Result<std::vector<PairRequest>> Store::ListPairRequests(const Context& ctx) {
  return list<PairRequest>(*pool_, ctx, {"query requests", "iterate requests"},
                           "SELECT id, display_name, public_key, address, received_at FROM pair_request "
                           "ORDER BY received_at DESC, id",
                           scanPairRequest);
}

Result<PairRequest> Store::PairRequestByID(const Context& ctx, std::string_view id) {
  return row<PairRequest>(
      *pool_, ctx, "query request",
      "SELECT id, display_name, public_key, address, received_at FROM pair_request WHERE id = ?",
      scanPairRequest, id);
}

// An ID without a request is Ok, so a request can be deleted without checking that it still waits.
Status Store::DeletePairRequest(const Context& ctx, std::string_view id) {
  return exec(*pool_, ctx, "delete request", "DELETE FROM pair_request WHERE id = ?", id);
}

// ---- Invite nonces ----

Status Store::SaveInviteNonce(const Context& ctx, std::string_view commitment, std::string_view nonce) {
  // There is no conflict clause on purpose of overwriting: a nonce already stored for a commitment
  // is not replaced by this insert.
  return exec(*pool_, ctx, "save invite nonce",
              "INSERT INTO invite_nonce (commitment, nonce, created_at) VALUES (?, ?, ?)", commitment, nonce,
              UnixMillis(now()));
}

// Looking a nonce up does not use it up; it can be read again until DeleteOldInviteNonces removes
// it.
Result<std::string> Store::InviteNonce(const Context& ctx, std::string_view commitment) {
  return row<std::string>(
      *pool_, ctx, "invite nonce", "SELECT nonce FROM invite_nonce WHERE commitment = ?",
      [](const Stmt& s) -> Result<std::string> { return s.Text(0); }, commitment);
}

Status Store::DeleteOldInviteNonces(const Context& ctx, Duration maxAge) {
  return exec(*pool_, ctx, "delete old invite nonces", "DELETE FROM invite_nonce WHERE created_at < ?",
              cutoff(now(), maxAge));
}

// ---- Shares and members ----

Status Store::AddShare(const Context& ctx, const Share& s) {
  // Share and members are committed together, so readShares never sees the share with half its
  // members. Creation time comes from the store's clock, and `excludes` is not written here:
  // SetShareExcludes stores it.
  TAVIK_ASSIGN_WRAP(Lease c, pool_->Acquire(ctx), "begin");
  TAVIK_ASSIGN_WRAP(Tx tx, Tx::Begin(*c), "begin");
  {
    // The same path under another ID is a duplicate as well, so a folder path belongs to one share
    // at most.
    TAVIK_ASSIGN_WRAP(Stmt q, c->Prepare("SELECT count(*) FROM share WHERE id = ? OR path = ?"),
                      "check share");
    q.BindAll(s.id, s.path);
    TAVIK_TRY_WRAP(q.Step(), "check share");
    if (q.Int(0) > 0) return Fail(ErrDuplicate);
  }
  TAVIK_TRY(execOn(
      *c, "insert share",
      "INSERT INTO share (id, name, path, quota_bytes, created_at, owner_id) VALUES (?, ?, ?, ?, ?, ?)", s.id,
      s.name, s.path, s.quotaBytes, UnixMillis(now()), s.owner));
  // The share row goes in first, so each member row has a share to refer to.
  for (const auto& m : s.members) {
    TAVIK_TRY(execOn(*c, "insert share member", "INSERT INTO share_member (share_id, buddy_id) VALUES (?, ?)",
                     s.id, m));
  }
  TAVIK_TRY_WRAP(tx.Commit(), "commit");
  return Ok();
}

// The ID settles the order of shares with the same name.
Result<std::vector<Share>> Store::ListShares(const Context& ctx) {
  return readShares(*pool_, ctx, "ORDER BY name, id");
}

// Goes through readShares to get the members from the same snapshot. That gives a list, where
// empty means no such share.
Result<Share> Store::ShareByID(const Context& ctx, std::string_view id) {
  TAVIK_ASSIGN(auto shares, readShares(*pool_, ctx, "WHERE id = ?", id));
  if (shares.empty()) return Fail(ErrNotFound);
  return std::move(shares.front());
}

// Deletes the row for good, unlike RemoveBuddy, which only marks it. A second call therefore gives
// ErrNotFound.
Status Store::RemoveShare(const Context& ctx, std::string_view id) {
  TAVIK_ASSIGN(int64_t n, execChanges(*pool_, ctx, "delete share", "DELETE FROM share WHERE id = ?", id));
  if (n == 0) return Fail(ErrNotFound);
  return Ok();
}

Status Store::SetShareMembers(const Context& ctx, std::string_view shareID,
                              const std::vector<std::string>& buddyIDs) {
  // Replaces the full list, so the caller passes all members and not just the new ones; an empty
  // vector leaves the share with none. Readers see the old list or the new one.
  TAVIK_ASSIGN_WRAP(Lease c, pool_->Acquire(ctx), "begin");
  TAVIK_ASSIGN_WRAP(Tx tx, Tx::Begin(*c), "begin");
  TAVIK_TRY(execOn(*c, "clear share members", "DELETE FROM share_member WHERE share_id = ?", shareID));
  for (const auto& m : buddyIDs) {
    // The conflict clause lets an ID that is listed twice pass as one membership instead of
    // failing the whole change.
    TAVIK_TRY(execOn(*c, "insert share member",
                     "INSERT INTO share_member (share_id, buddy_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                     shareID, m));
  }
  TAVIK_TRY_WRAP(tx.Commit(), "commit");
  return Ok();
}

// Takes the buddy out of all shares at once. RemoveBuddy itself does not touch share_member.
Status Store::RemoveShareMember(const Context& ctx, std::string_view buddyID) {
  return exec(*pool_, ctx, "delete share member", "DELETE FROM share_member WHERE buddy_id = ?", buddyID);
}

// An empty key means success: it stamps the time and clears the last error. A failure stores only
// the key, so last_sync_at remains the last good sync: success at 100 and failure at 200 leave 100
// with the error beside it.
Status Store::SetShareSynced(const Context& ctx, std::string_view shareID, std::string_view errorKey) {
  if (errorKey.empty()) {
    return exec(*pool_, ctx, "update share",
                "UPDATE share SET last_sync_at = ?, last_error = '' WHERE id = ?", UnixMillis(now()),
                shareID);
  }
  return exec(*pool_, ctx, "update share", "UPDATE share SET last_error = ? WHERE id = ?", errorKey, shareID);
}

// Changes only the stored figure; a count of 0 rows means that the share does not exist.
Status Store::SetShareQuota(const Context& ctx, std::string_view shareID, int64_t quota) {
  TAVIK_ASSIGN(int64_t n, execChanges(*pool_, ctx, "update share",
                                      "UPDATE share SET quota_bytes = ? WHERE id = ?", quota, shareID));
  if (n == 0) return Fail(ErrNotFound);
  return Ok();
}

// Replaces the whole list, kept as JSON text that scanShare decodes. No paths are stored as "[]",
// which reads back as an empty list.
Status Store::SetShareExcludes(const Context& ctx, std::string_view shareID,
                               const std::vector<std::string>& paths) {
  TAVIK_ASSIGN(int64_t n,
               execChanges(*pool_, ctx, "update share", "UPDATE share SET excludes = ? WHERE id = ?",
                           encodeStrings(paths), shareID));
  if (n == 0) return Fail(ErrNotFound);
  return Ok();
}

// ---- Share invites ----

Status Store::AddShareInvite(const Context& ctx, const ShareInvite& inv) {
  // The creation time in `inv` is ignored: the store's clock stamps the row, and
  // DeleteOldShareInvites measures the age from that.
  return exec(*pool_, ctx, "add share invite",
              "INSERT INTO share_invite (share_id, commitment, email, created_at) VALUES (?, ?, ?, ?)",
              inv.shareID, inv.commitment, inv.email, UnixMillis(now()));
}

// An empty share ID selects the invites of all shares. Within the same millisecond rowid decides,
// which keeps the order fixed.
Result<std::vector<ShareInvite>> Store::ShareInvites(const Context& ctx, std::string_view shareID) {
  ListTexts texts{"list share invites", "list share invites"};
  if (shareID.empty()) {
    return list<ShareInvite>(*pool_, ctx, texts,
                             "SELECT share_id, commitment, email, created_at FROM share_invite "
                             "ORDER BY created_at, rowid",
                             scanInvite);
  }
  return list<ShareInvite>(
      *pool_, ctx, texts,
      "SELECT share_id, commitment, email, created_at FROM share_invite WHERE share_id = ? "
      "ORDER BY created_at, rowid",
      scanInvite, shareID);
}

// One commitment can stand for invites to several shares, hence a list. No match gives an empty
// list, not ErrNotFound.
Result<std::vector<ShareInvite>> Store::ShareInvitesByCommitment(const Context& ctx,
                                                                 std::string_view commitment) {
  return list<ShareInvite>(
      *pool_, ctx, {"list share invites", "list share invites"},
      "SELECT share_id, commitment, email, created_at FROM share_invite WHERE commitment = ? "
      "ORDER BY created_at, rowid",
      scanInvite, commitment);
}

// Needs both values, so invites to other shares under the same commitment stay.
Status Store::DeleteShareInvite(const Context& ctx, std::string_view shareID, std::string_view commitment) {
  return exec(*pool_, ctx, "delete share invite",
              "DELETE FROM share_invite WHERE share_id = ? AND commitment = ?", shareID, commitment);
}

// Age alone decides, for all shares alike, with the same cutoff rule as for invite nonces.
Status Store::DeleteOldShareInvites(const Context& ctx, Duration maxAge) {
  return exec(*pool_, ctx, "delete old share invites", "DELETE FROM share_invite WHERE created_at < ?",
              cutoff(now(), maxAge));
}

}  // namespace tavik::store
