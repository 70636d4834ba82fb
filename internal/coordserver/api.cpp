// The agent API under <prefix>/api/agent/v1/: every request signed, every
// refusal the JSON error body {"error":{"code","message"}}.
#include "base/codec.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "coordserver/internal.h"
#include "pairing/pairing.h"

namespace tavik::coordserver {

namespace {

using coordclient::GetBool;
using coordclient::GetInt;
using coordclient::GetText;

// What a handler gets: the verified caller, its device row (after its first
// hello) and the decoded body (null when empty).
struct Call {
  // These are references into the stack frame of the request lambda in ApiRoutes, so a Call is
  // valid until the handler returns and must not be kept beyond that.
  const Context& ctx;
  const Caller& caller;
  // Null on routes registered without needsDevice (hello, signup, forgot, status). Handlers that
  // dereference it depend on their entry in the route table.
  const coorddb::Device* device;
  const Json& body;
  http::Request& req;
};
using ApiFn = std::function<Result<Json>(Service::Impl&, const Call&)>;

// Turns a decoding error into a 400 refusal but keeps the decoder's message, so the agent learns
// which part of the body was wrong.
Error BadBody(const Error& e) { return Refuse(400, "invalid_body", e.Message()); }

// Runs a decoding step and leaves the calling handler with a 400 when it fails. TAVIK_TRY would
// pass the error on as it is, without the invalid_body code. The do/while makes the macro one
// statement, so it also works under an unbraced if.
#define BODY_TRY(expr)                                              \
  do {                                                              \
    if (auto st_ = (expr); !st_) return Fail(BadBody(st_.error())); \
  } while (0)

// Accepts 32 bytes written as hex, in either case. Callers lower the text with AsciiLower before
// they store it.
bool Hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Both ends are allowed, so 1 and kMaxQuota pass while 0 and negative numbers are refused.
// CreateInvite and AcceptInvite both call this before they write anything.
Status CheckQuota(int64_t q) {
  if (q < 1 || q > kMaxQuota) return Fail(Refuse(400, "invalid_quota", "quota must be 1 byte to 1 PiB"));
  return Ok();
}

// Dereferences c.device without a null check, so it may be called only from routes that have
// needsDevice set.
Result<const coorddb::Device*> Linked(const Call& c) {
  if (c.device->accountId.empty())
    return Fail(Refuse(403, "not_linked", "device is not linked to an account"));
  return c.device;
}

// The limit counts bytes, not characters: a name of 200 two-byte letters is 400 bytes and fails a
// limit of 256. The UTF-8 check matters because these strings are later written out as JSON, and
// dump() throws on invalid UTF-8. An empty value passes.
Status Fits(std::string_view what, std::string_view v, size_t max) {
  if (v.size() > max || !ValidUtf8(v))
    return Fail(Refuse(400, "invalid_body", fmt::format("{} is too long", what)));
  return Ok();
}

Json Empty() { return Json::object(); }

// The pairing as `me` sees it.
Result<Json> View(Service::Impl& s, const Context& ctx, const coorddb::Pairing& p, const std::string& me) {
  bool inviter = p.inviterKey == me;
  auto peer = s.db->DeviceByKey(ctx, inviter ? p.inviteeKey : p.inviterKey);
  if (!peer) return Fail(peer.error());
  coordclient::Pairing v{
      .id = p.id,
      .role = inviter ? "inviter" : "invitee",
      .status = p.status,
      .peer = {peer->id, peer->name, peer->key},
      .myQuotaBytes = inviter ? p.inviterQuota : p.inviteeQuota,
      .peerQuotaBytes = inviter ? p.inviteeQuota : p.inviterQuota,
      .commitment = p.commitment,
      .inviterNonce = p.inviterNonce,
      .inviteeNonce = p.inviteeNonce,
      .myConfirmed = inviter ? p.inviterConfirmed : p.inviteeConfirmed,
      .peerConfirmed = inviter ? p.inviteeConfirmed : p.inviterConfirmed,
      .createdAt = p.createdAt,
  };
  return ToJson(v);
}

// --- handlers

Result<Json> Hello(Service::Impl& s, const Call& c) {
  coordclient::Hello h;
  BODY_TRY(FromJson(c.body, h));
  TAVIK_TRY(Fits("name", h.name, 256));
  TAVIK_TRY(Fits("platform", h.platform, 32));
  TAVIK_TRY(Fits("version", h.version, 64));
  TAVIK_TRY(Fits("peerId", h.peerId, 128));
  // Bounds the number of addresses as well as their length, so one hello stores at most 32 entries
  // of 256 bytes.
  if (h.addresses.size() > 32) return Fail(Refuse(400, "invalid_body", "too many addresses"));
  for (const auto& a : h.addresses) TAVIK_TRY(Fits("address", a, 256));
  // Key and id come from the verified signature, not from the body, so a device can describe only
  // itself.
  coorddb::Device d{.key = c.caller.key,
                    .id = c.caller.id,
                    .name = h.name,
                    .platform = h.platform,
                    .version = h.version,
                    .peerId = h.peerId,
                    .addresses = h.addresses};
  // The nonce goes along with the device write when Verify left it unrecorded, as it does for this
  // route. A replay therefore shows up here as ErrNonceUsed and gets the same 401 that Verify
  // gives.
  auto saved = s.db->SaveHello(c.ctx, d, s.Now(), c.caller.nonceRecorded ? nullptr : &c.caller.nonce);
  if (!saved) return Fail(saved.error() == coorddb::ErrNonceUsed ? Replayed() : saved.error());
  coordclient::HelloResult out{.deviceId = saved->id, .linked = !saved->accountId.empty()};
  if (out.linked) out.account = coordclient::Account{saved->accountEmail};
  return ToJson(out);
}

// Opens a login request that is finished through a link. The agent gets the id, which it polls
// through LoginStatus, along with the code and the link.
Result<Json> CreateLogin(Service::Impl& s, const Call& c) {
  Time now = s.Now();
  // Counts before creating, so a device at kMaxOpenLogins gets a 429 and no new row.
  TAVIK_ASSIGN(int64_t open, s.db->OpenLoginRequests(c.ctx, c.caller.key, now));
  if (open >= kMaxOpenLogins)
    return Fail(Refuse(429, "too_many_login_requests", "too many open login requests for this device"));
  // The token leaves only inside the returned link, while the row keeps its hash. The link
  // therefore cannot be rebuilt from the database later.
  std::string token = RandomToken();
  coorddb::LoginRequest r{.id = RandomID(),
                          .tokenHash = TokenHash(token),
                          .code = RandomCode(2),
                          .deviceKey = c.caller.key,
                          .needsCode = s.cfg.loginNeedsCode,
                          .status = std::string(coorddb::kLoginPending),
                          .createdAt = now,
                          .expiresAt = now + kLoginLifetime};
  TAVIK_TRY(s.db->CreateLoginRequest(c.ctx, r));
  return ToJson(coordclient::LoginRequest{r.id, r.code, s.Link("/login/" + token), r.expiresAt, r.needsCode});
}

Result<Json> LoginStatus(Service::Impl& s, const Call& c) {
  auto r = s.db->LoginRequestByID(c.ctx, c.req.PathValue("id"));
  if (!r && r.error() != coorddb::ErrNotFound) return Fail(r.error());
  // A request of another device gets the same 404 as an unknown id, so the answer does not reveal
  // that the id exists.
  if (!r || r->deviceKey != c.caller.key) return Fail(Refuse(404, "not_found", "unknown login request"));
  coordclient::LoginStatus out{.status = r->status};
  // Expiry is worked out on reading: a row still marked pending is shown as expired from the exact
  // moment of expiresAt on. The stored status is not changed here.
  if (r->status == coorddb::kLoginPending && r->expiresAt <= s.Now()) out.status = coorddb::kLoginExpired;
  if (r->status == coorddb::kLoginApproved) {
    TAVIK_ASSIGN(auto a, s.db->AccountByID(c.ctx, r->accountId));
    out.account = coordclient::Account{a.email};
  }
  return ToJson(out);
}

// Links the device directly by e-mail and password, without a login request. The password is
// checked before LinkDevice runs, so a failed login changes no link.
Result<Json> AccountLogin(Service::Impl& s, const Call& c) {
  std::string email, password;
  BODY_TRY(GetText(c.body, "email", email));
  BODY_TRY(GetText(c.body, "password", password));
  TAVIK_ASSIGN(auto account, s.CheckLogin(c.ctx, email, password, c.caller.key));
  auto st = s.db->LinkDevice(c.ctx, c.caller.key, account.id);
  // ErrConflict means the device already belongs to a different account. It has to be caught
  // before the TAVIK_TRY below, which would pass it on as a plain error instead of a 409.
  if (!st && st.error() == coorddb::ErrConflict)
    return Fail(Refuse(409, "other_account", "device belongs to another account"));
  TAVIK_TRY(st);
  s.Log().Info("device linked", {{"device", c.caller.id}, {"email", account.email}});
  return Json{{"email", account.email}};
}

// Needs no device row, so it works before the first hello. Success returns an empty object and
// links nothing; the agent logs in separately.
Result<Json> AccountSignUp(Service::Impl& s, const Call& c) {
  std::string email, password;
  BODY_TRY(GetText(c.body, "email", email));
  BODY_TRY(GetText(c.body, "password", password));
  TAVIK_TRY(s.SignUp(c.ctx, email, password));
  return Empty();
}

Result<Json> AccountForgot(Service::Impl& s, const Call& c) {
  std::string email;
  BODY_TRY(GetText(c.body, "email", email));
  TAVIK_TRY(s.Forgot(c.ctx, email));
  return Empty();
}

// Creates an invite in one of two forms: with a code that anyone linked can enter, or addressed to
// an e-mail account. The commitment fixes the inviter's nonce now, before the invitee sends its
// own in AcceptInvite; the nonce itself follows with the reveal action.
Result<Json> CreateInvite(Service::Impl& s, const Call& c) {
  TAVIK_TRY(Linked(c));
  int64_t quota = 0;
  std::string commitment, emailIn;
  BODY_TRY(GetInt(c.body, "quotaBytes", quota));
  BODY_TRY(GetText(c.body, "commitment", commitment));
  BODY_TRY(GetText(c.body, "email", emailIn));
  TAVIK_TRY(CheckQuota(quota));
  if (!Hex64(commitment)) return Fail(Refuse(400, "invalid_commitment", "commitment must be 64 hex digits"));
  Time now = s.Now();
  // Code and e-mail invites count together towards the limit, since both are stored under the same
  // fromKey.
  TAVIK_ASSIGN(auto open, s.db->OpenInvitesFrom(c.ctx, c.caller.key, now));
  if (open.size() >= size_t(kMaxOpenInvites))
    return Fail(Refuse(429, "too_many_invites", "too many open invites for this device"));
  coorddb::Invite inv{.id = RandomID(),
                      .fromKey = c.caller.key,
                      .quotaBytes = quota,
                      .commitment = AsciiLower(commitment),
                      .status = std::string(coorddb::kInviteOpen),
                      .createdAt = now,
                      .expiresAt = now + kInviteLifetime};
  // The presence of the key decides, not its value: an empty "email" takes the e-mail branch and
  // does not produce a code.
  bool byEmail = c.body.is_object() && c.body.contains("email");
  if (!byEmail) {
    // A code collision is unlikely (60 bits); draw again when it happens.
    for (int attempt = 0;; ++attempt) {
      // The code is stored in canonical form, and AcceptInvite puts the typed code through the
      // same function, so the two compare alike.
      inv.code = CanonicalCode(RandomCode(3));
      auto st = s.db->CreateInvite(c.ctx, inv);
      if (st) break;
      // Attempts 0 to 3 give four draws at most. Only a duplicate is retried; any other error ends
      // the loop at once.
      if (st.error() != coorddb::ErrDuplicate || attempt >= 3) return Fail(st.error());
    }
    // Groups the twelve characters for reading: ABCDEFGHJKLM is shown as ABCD-EFGH-JKLM. The
    // stored code has no dashes.
    std::string shown = inv.code.substr(0, 4) + "-" + inv.code.substr(4, 4) + "-" + inv.code.substr(8);
    return ToJson(coordclient::Invite{shown, s.Link("/invite/" + shown), inv.expiresAt});
  }
  // NormalizeEmail writes its result into inv.email, so this must run before the row is created.
  // AcceptInvite later compares that field with the account's address.
  if (!NormalizeEmail(emailIn, inv.email))
    return Fail(Refuse(400, "invalid_email", "invalid e-mail address"));
  TAVIK_TRY(s.db->CreateInvite(c.ctx, inv));
  // The invite is stored before any mail goes out, so a mail never announces one that failed to
  // save. When MailAllowed says no, the invite still exists, appears in ListInvites and is
  // answered in the same way.
  if (s.MailAllowed(c.ctx, inv.email)) {
    std::string from = c.device->accountEmail, name = c.device->name.empty() ? c.device->id : c.device->name;
    s.deps.mailer->Send(
        {inv.email,
         "Einladung zu Tavik",
         "Hallo,\n\n" + from + " (Gerät „" + name +
             "“) lädt dich ein, bei Tavik Speicherplatz für Sicherungen zu tauschen.\n\n"
             "Melde dich in Tavik mit dieser E-Mail-Adresse an (oder lege dort ein Konto mit ihr an) und "
             "nimm "
             "die Einladung bei den Buddys an. Vergleicht danach die vier Sicherheitswörter miteinander.\n\n"
             "Die Einladung gilt bis " +
             FormatRFC3339(inv.expiresAt) + " (UTC).\n",
         {}});
  }
  return ToJson(coordclient::EmailInvite{inv.email, inv.expiresAt});
}

Result<Json> ListInvites(Service::Impl& s, const Call& c) {
  TAVIK_TRY(Linked(c));
  Time now = s.Now();
  coordclient::OpenInvites out;
  TAVIK_ASSIGN(auto incoming, s.db->OpenInvitesTo(c.ctx, c.device->accountEmail, now));
  for (const auto& inv : incoming) {
    // A device can invite its own account's address. Its own invite is hidden here because
    // AcceptInvite would refuse it, while other devices of the account still see it.
    if (inv.fromKey == c.caller.key) continue;
    TAVIK_ASSIGN(auto from, s.db->DeviceByKey(c.ctx, inv.fromKey));
    out.incoming.push_back(
        {inv.id, from.name.empty() ? from.id : from.name, from.accountEmail, inv.quotaBytes, inv.expiresAt});
  }
  TAVIK_ASSIGN(auto outgoing, s.db->OpenInvitesFrom(c.ctx, c.caller.key, now));
  // Invites made with a code have an empty email and are left out, so this list shows just those
  // sent to an address.
  for (const auto& inv : outgoing)
    if (!inv.email.empty()) out.outgoing.push_back({inv.id, inv.email, inv.quotaBytes, inv.expiresAt});
  return ToJson(out);
}

// Turns an open invite into a pending pairing. The checks run from invite to devices to write, and
// an unknown, expired, closed or misaddressed invite gets one and the same 404.
Result<Json> AcceptInvite(Service::Impl& s, const Call& c) {
  TAVIK_TRY(Linked(c));
  std::string code, inviteId, nonce;
  int64_t quota = 0;
  BODY_TRY(GetText(c.body, "code", code));
  BODY_TRY(GetText(c.body, "inviteId", inviteId));
  BODY_TRY(GetInt(c.body, "quotaBytes", quota));
  BODY_TRY(GetText(c.body, "nonce", nonce));
  TAVIK_TRY(CheckQuota(quota));
  if (!Hex64(nonce)) return Fail(Refuse(400, "invalid_nonce", "nonce must be 64 hex digits"));
  Time now = s.Now();
  auto notFound = [] { return Fail(Refuse(404, "invalid_invite", "unknown or expired invite")); };
  // An inviteId wins when both are given, and the code is then ignored.
  Result<coorddb::Invite> inv =
      !inviteId.empty() ? s.db->InviteByID(c.ctx, inviteId) : s.db->InviteByCode(c.ctx, CanonicalCode(code));
  if (!inv && inv.error() != coorddb::ErrNotFound) return Fail(inv.error());
  if (!inv || inv->status != coorddb::kInviteOpen || inv->expiresAt <= now) return notFound();
  // An e-mail invite is for the account it was sent to, and only by its id.
  if (!inviteId.empty() && inv->email != c.device->accountEmail) return notFound();
  if (inviteId.empty() && !inv->email.empty()) return notFound();
  if (inv->fromKey == c.caller.key)
    return Fail(Refuse(400, "own_invite", "a device cannot accept its own invite"));
  // Checked before the write so that two devices that are paired already get a clear 409 and the
  // invite stays open.
  TAVIK_ASSIGN(bool paired, s.db->PairingBetween(c.ctx, inv->fromKey, c.caller.key));
  if (paired) return Fail(Refuse(409, "already_paired", "the two devices are paired already"));
  coorddb::Pairing p{.id = RandomID(),
                     .inviteId = inv->id,
                     .inviterKey = inv->fromKey,
                     .inviteeKey = c.caller.key,
                     .inviterQuota = inv->quotaBytes,
                     .inviteeQuota = quota,
                     .commitment = inv->commitment,
                     .inviteeNonce = AsciiLower(nonce),
                     .status = std::string(coorddb::kPairingPending),
                     .createdAt = now,
                     .updatedAt = now};
  // The invite may have been closed since it was read above. The database reports that as
  // ErrConflict, and the caller gets the same 404 as for an invite that was closed from the start.
  auto st = s.db->AcceptInvite(c.ctx, inv->id, p, now);
  if (!st && st.error() == coorddb::ErrConflict) return notFound();
  TAVIK_TRY(st);
  s.Log().Info("invite accepted", {{"pairing", p.id}, {"device", c.caller.id}});
  // Built from the local p, which has no inviter nonce yet: the inviter reveals it after seeing
  // this side's nonce.
  return View(s, c.ctx, p, c.caller.key);
}

Result<Json> DeclineInvite(Service::Impl& s, const Call& c) {
  TAVIK_TRY(Linked(c));
  std::string id;
  BODY_TRY(GetText(c.body, "inviteId", id));
  auto inv = s.db->InviteByID(c.ctx, id);
  if (!inv && inv.error() != coorddb::ErrNotFound) return Fail(inv.error());
  // Either side may close an invite: the device that made it, or a device of the account it was
  // sent to. The test for an empty address keeps a code invite from matching a device whose
  // accountEmail is empty.
  bool mine =
      inv && (inv->fromKey == c.caller.key || (!inv->email.empty() && inv->email == c.device->accountEmail));
  if (!mine) return Fail(Refuse(404, "invalid_invite", "unknown invite"));
  auto st = s.db->DeclineInvite(c.ctx, id);
  if (!st && st.error() == coorddb::ErrConflict)
    return Fail(Refuse(409, "invite_closed", "invite is no longer open"));
  TAVIK_TRY(st);
  return Empty();
}

Result<Json> ListPairings(Service::Impl& s, const Call& c) {
  TAVIK_ASSIGN(auto all, s.db->PairingsOf(c.ctx, c.caller.key));
  Json list = Json::array();
  Time shownSince = s.Now() - kPairingShownAfterEnd;
  for (const auto& p : all) {
    // Declined and expired pairings stay visible for kPairingShownAfterEnd after their last
    // update, so the peer's agent can still learn how they ended. Pairings in other states are
    // listed whatever their age.
    bool ended = p.status == coorddb::kPairingDeclined || p.status == coorddb::kPairingExpired;
    if (ended && p.updatedAt < shownSince) continue;
    TAVIK_ASSIGN(Json v, View(s, c.ctx, p, c.caller.key));
    list.push_back(std::move(v));
  }
  return Json{{"pairings", std::move(list)}};
}

// Handles reveal, confirm and decline, after checking that the caller is one of the two sides. An
// outsider gets the same 404 as for an unknown id.
Result<Json> PairingAction(Service::Impl& s, const Call& c) {
  std::string id = c.req.PathValue("id"), action = c.req.PathValue("action");
  auto p = s.db->PairingByID(c.ctx, id);
  if (!p && p.error() != coorddb::ErrNotFound) return Fail(p.error());
  if (!p || (p->inviterKey != c.caller.key && p->inviteeKey != c.caller.key))
    return Fail(Refuse(404, "not_found", "unknown pairing"));
  Time now = s.Now();
  auto wrongState = [&] { return Fail(Refuse(409, "wrong_state", fmt::format("pairing is {}", p->status))); };
  if (action == "reveal") {
    if (p->inviterKey != c.caller.key) return Fail(Refuse(403, "not_inviter", "only the inviter reveals"));
    std::string nonce;
    BODY_TRY(GetText(c.body, "nonce", nonce));
    if (!Hex64(nonce)) return Fail(Refuse(400, "invalid_nonce", "nonce must be 64 hex digits"));
    // The nonce must match the commitment stored with the invite. This keeps the inviter from
    // choosing a new nonce after seeing the invitee's, on which the comparison between the two
    // people rests.
    if (!pairing::VerifyCommitment(nonce, p->commitment))
      return Fail(Refuse(400, "commitment_mismatch", "nonce does not match the commitment"));
    auto st = s.db->RevealPairing(c.ctx, id, AsciiLower(nonce), now);
    if (!st && st.error() == coorddb::ErrConflict) return wrongState();
    TAVIK_TRY(st);
  } else if (action == "confirm") {
    // Returns the pairing as it stands after the write, so the status tested below already
    // includes this confirmation.
    auto r = s.db->ConfirmPairing(c.ctx, id, c.caller.key, now);
    if (!r && r.error() == coorddb::ErrConflict) return wrongState();
    if (!r) return Fail(r.error());
    if (r->status == coorddb::kPairingActive) s.Log().Info("pairing active", {{"pairing", id}});
  } else if (action == "decline") {
    auto st = s.db->DeclinePairing(c.ctx, id, now);
    if (!st && st.error() == coorddb::ErrConflict) return wrongState();
    TAVIK_TRY(st);
  } else {
    return Fail(Refuse(404, "unknown_action", "unknown pairing action"));
  }
  return Empty();
}

Result<Json> ListCommands(Service::Impl& s, const Call& c) {
  TAVIK_ASSIGN(auto cmds, s.db->PendingCommands(c.ctx, c.caller.key));
  Json list = Json::array();
  for (const auto& cmd : cmds) list.push_back(ToJson(coordclient::Command{cmd.id, cmd.kind, cmd.payload}));
  return Json{{"commands", std::move(list)}};
}

Result<Json> CommandDone(Service::Impl& s, const Call& c) {
  bool ok = false;
  std::string error;
  BODY_TRY(GetBool(c.body, "ok", ok));
  BODY_TRY(GetText(c.body, "error", error));
  TAVIK_TRY(Fits("error", error, 64));
  // The caller's key is passed along with the id, so a command is looked up for this device and
  // not by id alone.
  auto st = s.db->CompleteCommand(c.ctx, c.caller.key, c.req.PathValue("id"), ok, error, s.Now());
  if (!st && st.error() == coorddb::ErrNotFound) return Fail(Refuse(404, "not_found", "unknown command"));
  TAVIK_TRY(st);
  return Empty();
}

Result<Json> ReportStatus(Service::Impl& s, const Call& c) {
  coordclient::StatusReport r;
  BODY_TRY(FromJson(c.body, r));
  // Saves the report re-encoded from the parsed struct instead of the raw body, so fields that
  // StatusReport does not hold are dropped. As in Hello, the nonce is recorded with this write.
  auto st = s.db->SaveStatus(c.ctx, c.caller.key, ToJson(r).dump(), s.Now(),
                             c.caller.nonceRecorded ? nullptr : &c.caller.nonce);
  // This route is registered without needsDevice, so a missing device row first shows up here. The
  // refusal matches the one the wrapper gives.
  if (!st && st.error() == coorddb::ErrNotFound)
    return Fail(Refuse(403, "unknown_device", "unknown device: send a hello first"));
  if (!st) return Fail(st.error() == coorddb::ErrNonceUsed ? Replayed() : st.error());
  return Empty();
}

Result<Json> Peers(Service::Impl& s, const Call& c) {
  TAVIK_ASSIGN(auto peers, s.db->ActivePeers(c.ctx, c.caller.key));
  Json list = Json::array();
  for (const auto& d : peers)
    list.push_back(ToJson(coordclient::PeerInfo{d.id, d.key, d.peerId, d.addresses}));
  return Json{{"peers", std::move(list)}};
}

}  // namespace

// Headers must be set before WriteHeader sends them. A failed write is ignored because the status
// is already out and no other answer can follow.
void WriteJSON(http::ResponseWriter& w, int status, const Json& body) {
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(body.dump()).IgnoreError();
}

void WriteRefusal(http::ResponseWriter& w, const Refusal& r) {
  WriteJSON(w, r.status, Json{{"error", {{"code", r.code}, {"message", r.message}}}});
}

// Registers the routes. The wrapper does the shared work in a fixed order: verify the signature,
// parse the body, load the device row, call the handler, write the answer. Handlers therefore deal
// with a verified caller and return either JSON or an error.
Status Service::Impl::ApiRoutes() {
  // `recordsNonce`: the handler records the nonce with its own write.
  auto wrap = [this](ApiFn fn, bool needsDevice, bool recordsNonce) -> http::Handler {
    // The lambda captures this, so the service must outlive the registered handlers and must not
    // move.
    return [this, fn = std::move(fn), needsDevice, recordsNonce](http::Request& r, http::ResponseWriter& w) {
      std::string body;
      auto fail = [&](const Error& e) {
        Refusal ref = AsRefusal(e);
        // Refusals below 500 are the caller's doing and are not logged; server errors are, with
        // the original error, which holds more than the body sent back.
        if (ref.status >= 500) Log().Error("request failed", {{"path", r.Path()}, {"err", e}});
        WriteRefusal(w, ref);
      };
      auto caller = Verify(r, body, recordsNonce);
      if (!caller) return fail(caller.error());
      Json j;
      if (!body.empty()) {
        // Parses without exceptions: bad JSON comes back as discarded. Arrays and bare values are
        // refused too, while an empty body skips this block and leaves j null.
        j = Json::parse(body, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
          // A refused request still uses up its nonce.
          if (!caller->nonceRecorded) db->RememberNonce(r.Ctx(), caller->nonce).IgnoreError();
          return fail(Refuse(400, "invalid_json", "the body must be a JSON object"));
        }
      }
      // Declared outside the block below because Call points into it until the handler returns.
      std::optional<coorddb::Device> dev;
      if (needsDevice && !caller->nonceRecorded) {
        // Handlers that record the nonce themselves need no device row first.
        return fail(Error("route records its nonce but needs a device"));
      }
      if (needsDevice) {
        auto d = db->DeviceByKey(r.Ctx(), caller->key);
        if (!d && d.error() == coorddb::ErrNotFound)
          return fail(Refuse(403, "unknown_device", "unknown device: send a hello first"));
        if (!d) return fail(d.error());
        dev = std::move(*d);
      }
      auto out = fn(*this, Call{r.Ctx(), *caller, dev ? &*dev : nullptr, j, r});
      if (!out) return fail(out.error());
      WriteJSON(w, 200, *out);
    };
  };
  std::string base = prefix + "/api/agent/v1";
  struct Route {
    const char* method;
    const char* path;
    ApiFn fn;
    bool needsDevice;
    // Set for routes whose handler passes the nonce to its own database write. It cannot be
    // combined with needsDevice, which the wrapper answers with an error.
    bool recordsNonce = false;
  };
  std::vector<Route> routes = {
      {"POST", "/hello", Hello, false, true},
      {"POST", "/login-requests", CreateLogin, true},
      {"GET", "/login-requests/{id}", LoginStatus, true},
      {"POST", "/account/login", AccountLogin, true},
      {"POST", "/account/signup", AccountSignUp, false},
      {"POST", "/account/forgot", AccountForgot, false},
      {"POST", "/invites", CreateInvite, true},
      {"GET", "/invites", ListInvites, true},
      {"POST", "/invites/accept", AcceptInvite, true},
      {"POST", "/invites/decline", DeclineInvite, true},
      {"GET", "/pairings", ListPairings, true},
      {"POST", "/pairings/{id}/{action}", PairingAction, true},
      {"GET", "/commands", ListCommands, true},
      {"POST", "/commands/{id}", CommandDone, true},
      {"POST", "/status", ReportStatus, false, true},
      {"GET", "/peers", Peers, true},
  };
  for (auto& rt : routes)
    TAVIK_TRY(router.Handle(fmt::format("{} {}{}", rt.method, base, rt.path),
                            wrap(std::move(rt.fn), rt.needsDevice, rt.recordsNonce)));
  // Catches paths under the base that no route takes, so agents get the JSON error body there as
  // well. It is not wrapped, so no signature is needed for this 404.
  return router.Handle(base + "/", [](http::Request&, http::ResponseWriter& w) {
    WriteRefusal(w, {404, "not_found", "no such endpoint"});
  });
}

}  // namespace tavik::coordserver
