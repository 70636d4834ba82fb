// Login requests, invites, pairings, commands and status reports.
#include "coorddb/store_internal.h"

namespace tavik::coorddb {

using sql::OptText;
using sql::V;

// The row readers here fill their structs by position, and the column lists serve the INSERT
// statements too. A column added to a list therefore has to be added at the same place in the
// reader and in the values of the insert; two swapped text columns would compile and mix up the
// fields.
LoginRequest ReadLogin(const sql::Row& r) {
  return LoginRequest{r.Text(0), r.Text(1), r.Text(2), r.Text(3),   r.Bool(4),
                      r.Text(5), r.Text(6), r.Int(7),  r.TimeAt(8), r.TimeAt(9)};
}

Invite ReadInvite(const sql::Row& r) {
  return Invite{r.Text(0), r.Text(1), r.Text(2),   r.Text(3),  r.Int(4),
                r.Text(5), r.Text(6), r.TimeAt(7), r.TimeAt(8)};
}

Pairing ReadPairing(const sql::Row& r) {
  return Pairing{r.Text(0), r.Text(1), r.Text(2), r.Text(3),  r.Int(4),   r.Int(5),     r.Text(6),
                 r.Text(7), r.Text(8), r.Bool(9), r.Bool(10), r.Text(11), r.TimeAt(12), r.TimeAt(13)};
}

Command ReadCommand(const sql::Row& r) {
  return Command{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.TimeAt(4), r.OptTime(5), r.Bool(6), r.Text(7)};
}

// --- login requests

Status Store::CreateLoginRequest(const Context& ctx, const LoginRequest& r) {
  // account_id is nullable and refers to accounts, so a request that nobody has answered needs
  // NULL there; an empty string would be a reference to an account that does not exist. A token
  // hash or id already in use gives ErrDuplicate.
  return Mapped(impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    return c.Do(
        fmt::format("INSERT INTO login_requests ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kLoginCols),
        {V(r.id), V(r.tokenHash), V(r.code), V(r.deviceKey), V(r.needsCode), V(r.status),
         OptText(r.accountId), V(r.codeFailures), V(r.createdAt), V(r.expiresAt)});
  }));
}

// Returns the request whatever its state, so callers must look at its status and expiry
// themselves. The same holds for LoginRequestByToken.
Result<LoginRequest> Store::LoginRequestByID(const Context& ctx, std::string_view id) {
  return ReadOne<LoginRequest>(*impl_->db, ctx,
                               fmt::format("SELECT {} FROM login_requests WHERE id = ?", kLoginCols), {V(id)},
                               ReadLogin);
}

Result<LoginRequest> Store::LoginRequestByToken(const Context& ctx, std::string_view tokenHash) {
  return ReadOne<LoginRequest>(*impl_->db, ctx,
                               fmt::format("SELECT {} FROM login_requests WHERE token_hash = ?", kLoginCols),
                               {V(tokenHash)}, ReadLogin);
}

// COUNT(*) yields a row even when nothing matches, so a device without requests gets 0 and not
// ErrNotFound. Resolved and expired requests do not count.
Result<int64_t> Store::OpenLoginRequests(const Context& ctx, std::string_view deviceKey, Time now) {
  return ReadOne<int64_t>(
      *impl_->db, ctx,
      "SELECT COUNT(*) FROM login_requests WHERE device_key = ? AND status = ? AND expires_at > ?",
      {V(deviceKey), V(kLoginPending), V(now)}, [](const sql::Row& r) { return r.Int(0); });
}

// The first answer wins: the WHERE clause demands a pending request, and the update takes it out
// of that state. ErrConflict thus covers an unknown id, an expired request and one already
// resolved. `status` must not be kLoginPending, or the request could be resolved again.
Status Store::ResolveLoginRequest(const Context& ctx, std::string_view id, std::string_view status,
                                  std::string_view accountId, Time now) {
  return ExecChanged(*impl_->db, ctx,
                     "UPDATE login_requests SET status = ?, account_id = ? "
                     "WHERE id = ? AND status = ? AND expires_at > ?",
                     {V(status), OptText(accountId), V(id), V(kLoginPending), V(now)}, ErrConflict);
}

// Adds and reads in one statement, so two wrong codes at the same moment get different counts, say
// 1 and 2. It neither tests the status nor applies a limit; the caller compares the returned count
// and resolves the request.
Result<int64_t> Store::AddLoginCodeFailure(const Context& ctx, std::string_view id) {
  int64_t n = 0;
  TAVIK_TRY(impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    TAVIK_ASSIGN(auto rows,
                 c.Query("UPDATE login_requests SET code_failures = code_failures + 1 WHERE id = ? "
                         "RETURNING code_failures",
                         {V(id)}));
    if (rows.empty()) return Fail(ErrNotFound);
    n = rows[0].Int(0);
    return Ok();
  }));
  return n;
}

// --- invites

Status Store::CreateInvite(const Context& ctx, const Invite& inv) {
  // The code is unique but nullable. Several invites can go without one because NULLs do not clash
  // in a unique column, whereas a second empty string would be refused as a duplicate.
  return Mapped(impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    return c.Do(fmt::format("INSERT INTO invites ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", kInviteCols),
                {V(inv.id), OptText(inv.code), OptText(inv.email), V(inv.fromKey), V(inv.quotaBytes),
                 V(inv.commitment), V(inv.status), V(inv.createdAt), V(inv.expiresAt)});
  }));
}

// Finds accepted, declined and expired invites too. AcceptInvite makes the binding test, so a
// result from here is no promise that accepting will work.
Result<Invite> Store::InviteByCode(const Context& ctx, std::string_view code) {
  return ReadOne<Invite>(*impl_->db, ctx, fmt::format("SELECT {} FROM invites WHERE code = ?", kInviteCols),
                         {V(code)}, ReadInvite);
}

Result<Invite> Store::InviteByID(const Context& ctx, std::string_view id) {
  return ReadOne<Invite>(*impl_->db, ctx, fmt::format("SELECT {} FROM invites WHERE id = ?", kInviteCols),
                         {V(id)}, ReadInvite);
}

// Needs the time test beside the status, because an invite that runs out keeps its open status;
// PurgeExpired does not touch invites.
Result<std::vector<Invite>> Store::OpenInvitesFrom(const Context& ctx, std::string_view key, Time now) {
  return ReadAll<Invite>(
      *impl_->db, ctx,
      fmt::format("SELECT {} FROM invites WHERE from_key = ? AND status = ? AND expires_at > ? "
                  "ORDER BY created_at, id",
                  kInviteCols),
      {V(key), V(kInviteOpen), V(now)}, ReadInvite);
}

// The email must be in the same form as it was stored, since the comparison is exact.
Result<std::vector<Invite>> Store::OpenInvitesTo(const Context& ctx, std::string_view email, Time now) {
  return ReadAll<Invite>(
      *impl_->db, ctx,
      fmt::format("SELECT {} FROM invites WHERE email = ? AND status = ? AND expires_at > ? "
                  "ORDER BY created_at, id",
                  kInviteCols),
      {V(email), V(kInviteOpen), V(now)}, ReadInvite);
}

// Has no time test, so an invite that has run out but was never answered can still be declined. An
// unknown id and an answered invite both give ErrConflict.
Status Store::DeclineInvite(const Context& ctx, std::string_view id) {
  return ExecChanged(*impl_->db, ctx, "UPDATE invites SET status = ? WHERE id = ? AND status = ?",
                     {V(kInviteDeclined), V(id), V(kInviteOpen)}, ErrConflict);
}

// Closes the invite and creates its pairing in one Write, so a failed insert must also undo the
// acceptance. `inviteId` and p.inviteId arrive separately and have to name the same invite;
// nothing here compares them.
Status Store::AcceptInvite(const Context& ctx, std::string_view inviteId, const Pairing& p, Time now) {
  return Mapped(impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    // The update comes first and acts as the gate: of two devices accepting one invite, the second
    // finds it no longer open, changes zero rows and stops before it inserts a pairing.
    TAVIK_ASSIGN(int64_t n,
                 c.Exec("UPDATE invites SET status = ? WHERE id = ? AND status = ? AND expires_at > ?",
                        {V(kInviteAccepted), V(inviteId), V(kInviteOpen), V(now)}));
    if (n == 0) return Fail(ErrConflict);
    return c.Do(fmt::format("INSERT INTO pairings ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            kPairingCols),
                {V(p.id), V(p.inviteId), V(p.inviterKey), V(p.inviteeKey), V(p.inviterQuota),
                 V(p.inviteeQuota), V(p.commitment), V(p.inviterNonce), V(p.inviteeNonce),
                 V(p.inviterConfirmed), V(p.inviteeConfirmed), V(p.status), V(p.createdAt), V(p.updatedAt)});
  }));
}

// --- pairings

Result<std::vector<Pairing>> Store::PairingsOf(const Context& ctx, std::string_view key) {
  // Includes declined and expired pairings, with the device on either side; callers filter by
  // status.
  return ReadAll<Pairing>(*impl_->db, ctx,
                          fmt::format("SELECT {} FROM pairings WHERE inviter_key = ? OR invitee_key = ? "
                                      "ORDER BY created_at, id",
                                      kPairingCols),
                          {V(key), V(key)}, ReadPairing);
}

Result<Pairing> Store::PairingByID(const Context& ctx, std::string_view id) {
  return ReadOne<Pairing>(*impl_->db, ctx, fmt::format("SELECT {} FROM pairings WHERE id = ?", kPairingCols),
                          {V(id)}, ReadPairing);
}

// The keys are bound as a, b, b, a, so it does not matter who invited whom. Declined and expired
// pairings are left out, which lets the same two devices pair again.
Result<bool> Store::PairingBetween(const Context& ctx, std::string_view a, std::string_view b) {
  return ReadOne<bool>(*impl_->db, ctx,
                       "SELECT COUNT(*) FROM pairings WHERE status IN (?, ?, ?) AND "
                       "((inviter_key = ? AND invitee_key = ?) OR (inviter_key = ? AND invitee_key = ?))",
                       {V(kPairingPending), V(kPairingConfirming), V(kPairingActive), V(a), V(b), V(b), V(a)},
                       [](const sql::Row& r) { return r.Int(0) > 0; });
}

// Moves the pairing from pending to confirming, the state that ConfirmPairing insists on. As the
// WHERE clause asks for pending, this works once, and a nonce that has been revealed cannot be
// swapped for another.
Status Store::RevealPairing(const Context& ctx, std::string_view id, std::string_view nonce, Time now) {
  return ExecChanged(*impl_->db, ctx,
                     "UPDATE pairings SET inviter_nonce = ?, status = ?, updated_at = ? "
                     "WHERE id = ? AND status = ? AND inviter_nonce = ''",
                     {V(nonce), V(kPairingConfirming), V(now), V(id), V(kPairingPending)}, ErrConflict);
}

// Reads the pairing, sets one side's flag and writes both flags back. The read and the update must
// share one Write; apart, two sides confirming together could each overwrite the other's flag.
Result<Pairing> Store::ConfirmPairing(const Context& ctx, std::string_view id, std::string_view key,
                                      Time now) {
  std::optional<Pairing> out;
  std::string select = fmt::format("SELECT {} FROM pairings WHERE id = ?", kPairingCols);
  TAVIK_TRY(impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    TAVIK_ASSIGN(auto rows, c.Query(select, {V(id)}));
    if (rows.empty()) return Fail(ErrNotFound);
    Pairing p = ReadPairing(rows[0]);
    // Refuses a pairing whose nonce is not yet revealed as well as one that is declined, expired
    // or already active. A side that confirms twice while the other is still missing simply
    // succeeds again.
    if (p.status != kPairingConfirming) return Fail(ErrConflict);
    if (key == p.inviterKey) {
      p.inviterConfirmed = true;
    } else if (key == p.inviteeKey) {
      p.inviteeConfirmed = true;
    } else {
      // A device that is no party to the pairing gets the same answer as for an unknown id.
      return Fail(ErrNotFound);
    }
    // After the inviter alone the flags are true and false and the status stays confirming; the
    // invitee's call then makes both true and the pairing active. The order of the two does not
    // matter.
    if (p.inviterConfirmed && p.inviteeConfirmed) p.status = kPairingActive;
    p.updatedAt = now;
    TAVIK_TRY(
        c.Exec("UPDATE pairings SET inviter_confirmed = ?, invitee_confirmed = ?, status = ?, updated_at = ? "
               "WHERE id = ?",
               {V(p.inviterConfirmed), V(p.inviteeConfirmed), V(p.status), V(now), V(id)}));
    out = std::move(p);
    return Ok();
  }));
  return std::move(*out);
}

// Also ends an active pairing, after which ActivePeers no longer lists the other device. The id
// alone selects the row, so the caller has to make sure that the request comes from one of the two
// sides.
Status Store::DeclinePairing(const Context& ctx, std::string_view id, Time now) {
  return ExecChanged(
      *impl_->db, ctx, "UPDATE pairings SET status = ?, updated_at = ? WHERE id = ? AND status IN (?, ?, ?)",
      {V(kPairingDeclined), V(now), V(id), V(kPairingPending), V(kPairingConfirming), V(kPairingActive)},
      ErrConflict);
}

// One half of the UNION finds devices this one invited, the other those that invited it. If A
// invited B and C invited A, then A gets B and C, provided both pairings are active.
Result<std::vector<Device>> Store::ActivePeers(const Context& ctx, std::string_view key) {
  return ReadAll<Device>(
      *impl_->db, ctx,
      fmt::format("SELECT {}{}WHERE d.device_key IN ("
                  "SELECT invitee_key FROM pairings WHERE inviter_key = ? AND status = ? UNION "
                  "SELECT inviter_key FROM pairings WHERE invitee_key = ? AND status = ?) "
                  "ORDER BY d.device_id",
                  kDeviceCols, kDeviceFrom),
      {V(key), V(kPairingActive), V(key), V(kPairingActive)}, ReadDevice);
}

// --- commands

Status Store::QueueCommand(const Context& ctx, const Command& cmd) {
  // doneAt has to be unset here, as PendingCommands picks commands by done_at IS NULL and would
  // never deliver one stored as finished.
  return Mapped(impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    return c.Do(fmt::format("INSERT INTO commands ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", kCommandCols),
                {V(cmd.id), V(cmd.deviceKey), V(cmd.kind), V(cmd.payload), V(cmd.createdAt), V(cmd.doneAt),
                 V(cmd.ok), V(cmd.error)});
  }));
}

// Reading does not mark anything, so a command is returned again on each call until
// CompleteCommand records its result. Oldest come first, with the id to settle equal times.
Result<std::vector<Command>> Store::PendingCommands(const Context& ctx, std::string_view key) {
  return ReadAll<Command>(*impl_->db, ctx,
                          fmt::format("SELECT {} FROM commands WHERE device_key = ? AND done_at IS NULL "
                                      "ORDER BY created_at, id",
                                      kCommandCols),
                          {V(key)}, ReadCommand);
}

Result<Command> Store::CommandByID(const Context& ctx, std::string_view id) {
  return ReadOne<Command>(*impl_->db, ctx, fmt::format("SELECT {} FROM commands WHERE id = ?", kCommandCols),
                          {V(id)}, ReadCommand);
}

// Keeps the first result: a repeated report finds done_at set and gets ErrNotFound. The device key
// in the WHERE clause stops a device from finishing a command queued for another.
Status Store::CompleteCommand(const Context& ctx, std::string_view key, std::string_view id, bool ok,
                              std::string_view error, Time now) {
  return ExecChanged(*impl_->db, ctx,
                     "UPDATE commands SET done_at = ?, ok = ?, error = ? "
                     "WHERE id = ? AND device_key = ? AND done_at IS NULL",
                     {V(now), V(ok), V(error), V(id), V(key)}, ErrNotFound);
}

// --- status reports

Status Store::SaveStatus(const Context& ctx, std::string_view key, std::string_view report, Time now,
                         const Nonce* n) {
  return Mapped(impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    // In the same Write as the report, so a replayed request cannot put an old report over a newer
    // one.
    if (n) TAVIK_TRY(InsertNonce(c, *n));
    // Gives an unknown device a plain ErrNotFound. Left to the foreign key, the insert would fail
    // with an error that MapError does not translate.
    TAVIK_ASSIGN(auto known, c.Query("SELECT 1 FROM devices WHERE device_key = ?", {V(key)}));
    if (known.empty()) return Fail(ErrNotFound);
    // Holds one row per device, so a new report replaces the last and no history builds up.
    return c.Do(
        "INSERT INTO status_reports (device_key, report, received_at) VALUES (?, ?, ?) "
        "ON CONFLICT (device_key) DO UPDATE SET report = excluded.report, received_at = excluded.received_at",
        {V(key), V(report), V(now)});
  }));
}

// A device that has never reported gives ErrNotFound, just as an unknown key does. The report
// comes back as the text that was saved, without being parsed.
Result<StatusReport> Store::StatusOf(const Context& ctx, std::string_view key) {
  return ReadOne<StatusReport>(
      *impl_->db, ctx, "SELECT device_key, report, received_at FROM status_reports WHERE device_key = ?",
      {V(key)}, [](const sql::Row& r) {
        return StatusReport{r.Text(0), r.Text(1), r.TimeAt(2)};
      });
}

}  // namespace tavik::coorddb
