// Buddy, device, hosting, repository and challenge records.
#include "store/store_internal.h"

namespace tavik::store {

using namespace detail;

namespace {

// The thirteen columns that scanBuddy reads, in its order.
constexpr std::string_view kBuddySelect =
    "SELECT b.id, b.display_name, b.public_key, b.address, b.status, b.paired_at, b.last_seen_at, "
    "b.remote_quota_bytes, b.remote_used_bytes, coalesce(h.quota_bytes, 0), coalesce(h.used_bytes, 0), "
    "coalesce(h.storage_path, ''), coalesce(h.delete_grace_days, 30) "
    "FROM buddy b LEFT JOIN hosting h ON h.buddy_id = b.id ";

// The shared select ends in a space, so `rest` starts directly with WHERE or ORDER BY. It has to
// use the aliases b and h, since both tables are joined.
std::string buddyQuery(std::string_view rest) { return std::string(kBuddySelect) + std::string(rest); }

// Reads by position: a column added to or moved in kBuddySelect needs the same change here. A
// buddy without a hosting row still comes through the LEFT JOIN, with quota and usage 0, an empty
// path and 30 grace days.
Result<Buddy> scanBuddy(const Stmt& s) {
  Buddy b;
  b.id = s.Text(0);
  b.displayName = s.Text(1);
  b.publicKey = s.Blob(2);
  b.address = s.Text(3);
  b.status = s.Text(4);
  b.pairedAt = s.OptTime(5);
  b.lastSeen = s.OptTime(6);
  b.remoteQuota = s.Int(7);
  b.remoteUsed = s.Int(8);
  b.hostQuota = s.Int(9);
  b.hostUsed = s.Int(10);
  b.hostPath = s.Text(11);
  b.graceDays = static_cast<int>(s.Int(12));
  return b;
}

}  // namespace

// The duplicate check and both writes share one transaction, and each failure returns before the
// commit, so a buddy is not stored without its hosting row. The status and pairing time in `b` are
// ignored: the row becomes 'active' and is stamped from the store's clock.
Status Store::AddBuddy(const Context& ctx, const Buddy& b) {
  TAVIK_ASSIGN_WRAP(Lease c, pool_->Acquire(ctx), "begin");
  TAVIK_ASSIGN_WRAP(Tx tx, Tx::Begin(*c), "begin");
  {
    // Either a known ID or a known key makes a duplicate, but a removed buddy counts for neither.
    // The block destroys the count statement before the writes run.
    TAVIK_ASSIGN_WRAP(Stmt q,
                      c->Prepare("SELECT count(*) FROM buddy WHERE (id = ? OR public_key = ?) "
                                 "AND status <> 'removed'"),
                      "check buddy");
    q.BindAll(b.id, b.publicKey);
    TAVIK_TRY_WRAP(q.Step(), "check buddy");
    // count(*) gives exactly one row even for an empty table, so column 0 can be read without
    // asking whether Step found a row.
    if (q.Int(0) > 0) return Fail(ErrDuplicate);
  }
  // The local variable hides the member function of the same name, hence `this->`.
  const int64_t now = UnixMillis(this->now());
  // A row with this ID can only be a removed one: revive it, keeping what the
  // buddy was last seen at and the quota figures it reported.
  TAVIK_TRY(execOn(*c, "insert buddy",
                   "INSERT INTO buddy (id, display_name, public_key, status, paired_at, address) "
                   "VALUES (?, ?, ?, 'active', ?, ?) "
                   "ON CONFLICT (id) DO UPDATE SET display_name = excluded.display_name, "
                   "public_key = excluded.public_key, status = 'active', paired_at = excluded.paired_at, "
                   "address = excluded.address",
                   b.id, b.displayName, b.publicKey, now, b.address));
  // RemoveBuddy leaves the hosting row in place, so a revived buddy takes the conflict branch. It
  // gets the new path, quota and grace days, while used_bytes is not in the update and keeps its
  // earlier count.
  TAVIK_TRY(execOn(*c, "insert hosting",
                   "INSERT INTO hosting (buddy_id, storage_path, quota_bytes, delete_grace_days) "
                   "VALUES (?, ?, ?, ?) "
                   "ON CONFLICT (buddy_id) DO UPDATE SET storage_path = excluded.storage_path, "
                   "quota_bytes = excluded.quota_bytes, delete_grace_days = excluded.delete_grace_days",
                   b.id, b.hostPath, b.hostQuota, int64_t{b.graceDays}));
  TAVIK_TRY_WRAP(tx.Commit(), "commit");
  return Ok();
}

// Paused buddies are listed too; 'removed' is the one status left out.
Result<std::vector<Buddy>> Store::ListBuddies(const Context& ctx) {
  return list<Buddy>(*pool_, ctx, {"query buddies", "iterate buddies"},
                     buddyQuery("WHERE b.status <> 'removed' ORDER BY b.display_name"), scanBuddy);
}

// A removed buddy gives the same bare ErrNotFound as an unknown ID, so callers can compare the
// error directly.
Result<Buddy> Store::BuddyByID(const Context& ctx, std::string_view id) {
  return row<Buddy>(*pool_, ctx, "query buddy", buddyQuery("WHERE b.id = ? AND b.status <> 'removed'"),
                    scanBuddy, id);
}

// Stricter than BuddyByID: the status must be 'active' or 'paused', so a buddy in some other state
// can be found by ID but not by its key.
Result<Buddy> Store::BuddyByPublicKey(const Context& ctx, std::span<const uint8_t> key) {
  return row<Buddy>(*pool_, ctx, "query buddy by key",
                    buddyQuery("WHERE b.public_key = ? AND b.status IN ('active', 'paused')"), scanBuddy,
                    key);
}

// Only marks the row, which is what lets AddBuddy revive it later with its old figures. The status
// condition makes a second call change 0 rows, so removing twice gives ErrNotFound, just like an
// unknown ID.
Status Store::RemoveBuddy(const Context& ctx, std::string_view id) {
  TAVIK_ASSIGN(int64_t n,
               execChanges(*pool_, ctx, "remove buddy",
                           "UPDATE buddy SET status = 'removed' WHERE id = ? AND status <> 'removed'", id));
  if (n == 0) return Fail(ErrNotFound);
  return Ok();
}

// An ID without a row changes nothing and still gives Ok; callers that must know have to look the
// buddy up first.
Status Store::UpdateBuddyAddress(const Context& ctx, std::string_view id, std::string_view address) {
  return exec(*pool_, ctx, "update buddy address", "UPDATE buddy SET address = ? WHERE id = ?", address, id);
}

// Sets last_seen_at to the store's current time whatever the buddy's status is.
Status Store::TouchBuddy(const Context& ctx, std::string_view id) {
  return exec(*pool_, ctx, "touch buddy", "UPDATE buddy SET last_seen_at = ? WHERE id = ?", UnixMillis(now()),
              id);
}

// These are the buddy's figures for space on its side; what is hosted here for the buddy is in the
// hosting table. One statement writes both, so a reader never sees a new quota beside an old
// usage.
Status Store::SetRemoteQuota(const Context& ctx, std::string_view id, int64_t quota, int64_t used) {
  return exec(*pool_, ctx, "set remote quota",
              "UPDATE buddy SET remote_quota_bytes = ?, remote_used_bytes = ? WHERE id = ?", quota, used, id);
}

// Acts on the hosting row, so ErrNotFound means that no such row exists. SQLite counts a matched
// row as changed even if its value stays the same, so setting the same quota twice succeeds.
Status Store::SetHostQuota(const Context& ctx, std::string_view buddyID, int64_t quota) {
  TAVIK_ASSIGN(int64_t n,
               execChanges(*pool_, ctx, "set host quota",
                           "UPDATE hosting SET quota_bytes = ? WHERE buddy_id = ?", quota, buddyID));
  if (n == 0) return Fail(ErrNotFound);
  return Ok();
}

// `used` is the new total, not an amount to add.
Status Store::SetHostUsage(const Context& ctx, std::string_view buddyID, int64_t used) {
  return exec(*pool_, ctx, "set host usage", "UPDATE hosting SET used_bytes = ? WHERE buddy_id = ?", used,
              buddyID);
}

// One repository per buddy: recording another replaces the ID, while created_at keeps the time of
// the first record.
Status Store::RecordRepository(const Context& ctx, std::string_view buddyID, std::string_view repositoryID) {
  return exec(*pool_, ctx, "record repository",
              "INSERT INTO repository (buddy_id, repository_id, created_at) VALUES (?, ?, ?) "
              "ON CONFLICT (buddy_id) DO UPDATE SET repository_id = excluded.repository_id",
              buddyID, repositoryID, UnixMillis(now()));
}

// The first stored device wins. If the ID exists, the insert does nothing and the read returns the
// stored key and name, which may differ from those in `d`, so callers should go on with the
// result.
Result<Device> Store::EnsureDevice(const Context& ctx, const Device& d) {
  TAVIK_ASSIGN_WRAP(Lease c, pool_->Acquire(ctx), "insert device");
  TAVIK_TRY(execOn(*c, "insert device",
                   "INSERT INTO device (id, public_key, display_name, created_at) VALUES (?, ?, ?, ?) "
                   "ON CONFLICT (id) DO NOTHING",
                   d.id, d.publicKey, d.displayName, UnixMillis(now())));
  // rowOn reads on the lease already held; `row` would ask the pool for a second connection while
  // this one is still in use.
  auto got = rowOn<Device>(
      *c, "query device", "SELECT id, public_key, display_name FROM device WHERE id = ?",
      [](const Stmt& s) -> Result<Device> {
        return Device{s.Text(0), s.Blob(1), s.Text(2)};
      },
      d.id);
  // The row was just written: its absence is a database fault, not "not found".
  if (!got && got.error() == ErrNotFound) return Fail(Wrap(ErrNotFound, "query device"));
  return got;
}

// A blob has at most one challenge per buddy. A newer one replaces nonce and hash together, so the
// two always match.
Status Store::AddChallenge(const Context& ctx, std::string_view buddyID, const Challenge& ch) {
  return exec(*pool_, ctx, "add challenge",
              "INSERT INTO challenge (buddy_id, blob_id, nonce, hash, created_at) VALUES (?, ?, ?, ?, ?) "
              "ON CONFLICT (buddy_id, blob_id) DO UPDATE SET nonce = excluded.nonce, hash = excluded.hash, "
              "created_at = excluded.created_at",
              buddyID, ch.blobID, ch.nonce, ch.hash, UnixMillis(now()));
}

Status Store::RemoveChallenge(const Context& ctx, std::string_view buddyID, std::string_view blobID) {
  return exec(*pool_, ctx, "remove challenge", "DELETE FROM challenge WHERE buddy_id = ? AND blob_id = ?",
              buddyID, blobID);
}

// The rows are shuffled anew on each call and none comes twice. With 3 stored challenges and a
// count of 5 the result has 3; a count of 0 gives an empty list, and SQLite takes a negative LIMIT
// as no limit.
Result<std::vector<Challenge>> Store::RandomChallenges(const Context& ctx, std::string_view buddyID,
                                                       int64_t count) {
  return list<Challenge>(
      *pool_, ctx, {"query challenges", "iterate challenges"},
      "SELECT blob_id, nonce, hash FROM challenge WHERE buddy_id = ? ORDER BY random() LIMIT ?",
      [](const Stmt& s) -> Result<Challenge> {
        return Challenge{s.Text(0), s.Blob(1), s.Blob(2)};
      },
      buddyID, count);
}

// The subqueries keep one row per buddy, so a buddy without runs still appears, with empty times.
// The last good verify and the latest verify result are looked up apart: success at 100 and
// failure at 200 give lastVerifyOK 100 and lastVerifyFailed true; a success at 300 then gives 300
// and false. Inside the method the plain name BuddyHealth means the method, hence `store::`.
Result<std::vector<store::BuddyHealth>> Store::BuddyHealth(const Context& ctx) {
  return list<store::BuddyHealth>(
      *pool_, ctx, {"query buddy health", "iterate buddy health"},
      "SELECT b.id, b.display_name, b.last_seen_at, "
      " (SELECT max(r.finished_at) FROM run r WHERE r.buddy_id = b.id AND r.kind = 'backup' AND r.status = "
      "'success'),"
      " (SELECT max(r.finished_at) FROM run r WHERE r.buddy_id = b.id AND r.kind = 'verify' AND r.status = "
      "'success'),"
      " (SELECT r.status FROM run r WHERE r.buddy_id = b.id AND r.kind = 'verify' "
      "    AND r.status IN ('success', 'failed') AND r.finished_at IS NOT NULL "
      "    ORDER BY r.finished_at DESC, r.id DESC LIMIT 1),"
      " b.remote_quota_bytes, b.remote_used_bytes "
      "FROM buddy b WHERE b.status IN ('active', 'paused') ORDER BY b.display_name",
      [](const Stmt& s) -> Result<store::BuddyHealth> {
        store::BuddyHealth h;
        h.buddyID = s.Text(0);
        h.displayName = s.Text(1);
        h.lastSeen = s.OptTime(2);
        h.lastBackupOK = s.OptTime(3);
        h.lastVerifyOK = s.OptTime(4);
        // Null means that no verify has finished yet, which does not count as a failure. A verify
        // still running is skipped by the query, so the result before it stands until it ends.
        h.lastVerifyFailed = !s.IsNull(5) && s.Text(5) == kRunFailed;
        h.quotaBytes = s.Int(6);
        h.usedBytes = s.Int(7);
        return h;
      });
}

}  // namespace tavik::store
