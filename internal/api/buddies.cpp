// This device, its buddies, devices nearby, LAN pair requests, and the
// internet invitations and pairings through the coordinator.
#include <algorithm>

#include "api/internal.h"
#include "base/hostport.h"
#include "base/timefmt.h"
#include "coordclient/coordclient.h"
#include "core/agent.h"
#include "identity/identity.h"
#include "transport/transport.h"

namespace tavik::api {
namespace {

// In bytes the limit is 2^20 * 2^30 = 2^50, well inside an int64_t.
constexpr double kMaxQuotaGiB = 1048576;  // 1 PiB
constexpr int64_t kGiB = int64_t{1} << 30;

// Tells a device that does not use the coordinator from a real failure. The listing handlers
// answer the former with 200 and "available": false.
bool unlinked(const Error& err) { return err.Is(core::ErrNoCoordinator) || err.Is(core::ErrNotLinked); }

// An invitation's ID: 36 characters of lower-case hexadecimal digits and "-".
bool inviteID(std::string_view id) {
  // Checks length and alphabet, not where the dashes stand. It keeps slashes, blanks and
  // upper-case letters out of the IDs handed on to the agent.
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

// A key of another length gives an empty code, so one odd record does not spoil a whole listing.
std::string codeOf(const Bytes& key) { return key.size() == 32 ? identity::EncodeDeviceCode(key) : ""; }

template <class T>
Json list(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector go out as [] rather than null.
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

}  // namespace

// Maps an error of a coordinator call to one answer, from the most specific to the most general:
// the coordinator's own codes, the agent's errors, a missing record, and loginError for what is
// left. It writes the response, so a caller must return right after it.
void coordError(State& s, Writer& w, std::string_view what, const Error& err) {
  if (const auto* api = err.As<coordclient::APIError>()) {
    // Codes a client may see as the coordinator sent them, with its status and message. A code not
    // listed here falls through to the checks below, so a new one has to be added to reach the
    // client.
    static const std::set<std::string, std::less<>> passed = {
        "invalid_invite", "own_invite", "already_paired", "too_many_invites",
        "invalid_quota",  "not_linked", "invalid_email"};
    if (passed.contains(api->code)) return writeError(w, api->status, api->code, api->message);
  }
  if (err.Is(core::ErrInvalidEmail)) return writeError(w, 422, "invalid_email", "invalid e-mail address");
  if (err.Is(core::ErrInvalidQuota)) return writeError(w, 422, "invalid_quota", "invalid quota");
  if (err.Is(core::ErrSafetyCodePending)) {
    return writeError(w, 409, "safety_code_pending", "safety code not complete yet");
  }
  if (err.Is(store::ErrNotFound)) return writeError(w, 404, "not_found", "unknown pairing");
  loginError(s, w, what, err);
}

// Converts a quota in GiB to bytes. On a bad value it has already written the 422 answer, so
// callers just return when they get nullopt.
std::optional<int64_t> quotaBytes(Writer& w, double gib) {
  // Written as !(gib > 0) rather than gib <= 0 so that NaN is refused too, since any comparison
  // with NaN is false.
  if (!(gib > 0) || gib > kMaxQuotaGiB) {
    writeError(w, 422, "invalid_quota", "quota must be between 0 and 1 PiB");
    return std::nullopt;
  }
  // Fractions are allowed and cut to whole bytes: 0.5 GiB becomes 536870912. The range check above
  // keeps the cast from overflowing.
  return int64_t(gib * double(kGiB));
}

void handleDevice(State& s, Request&, Writer& w) {
  core::Agent& a = agentOf(s);
  Json addrs = Json::array();
  for (const std::string& ip : transport::LocalAddresses())
    addrs.push_back(JoinHostPort(ip, std::to_string(a.peerPort)));
  writeJSON(w, 200,
            Json{{"id", a.identity.ID()},
                 {"name", a.deviceName},
                 {"code", a.identity.DeviceCode()},
                 {"addresses", addrs}});
}

// Joins three sources per buddy: the stored record, the backup health rows matched by buddy ID,
// and the agent's live view for online, state and remoteDiskFull. Both store reads finish before
// any output, so a failure yields one clean error answer instead of half a list.
void handleBuddies(State& s, Request& r, Writer& w) {
  const Context& ctx = r.Ctx();
  core::Agent& a = agentOf(s);
  // Has to precede ListBuddies, because hostUsed below is taken from the records that call
  // returns.
  a.RefreshHostUsage(ctx);
  auto buddies = s.d.store->ListBuddies(ctx);
  if (!buddies) return internalError(s, w, "list buddies", buddies.error());
  auto health = s.d.store->BuddyHealth(ctx);
  if (!health) return internalError(s, w, "buddy health", health.error());
  Json out = Json::array();
  for (const store::Buddy& b : *buddies) {
    auto h = std::find_if(health->begin(), health->end(), [&](const auto& x) { return x.buddyID == b.id; });
    // A buddy without a health row keeps both empty and still appears in the list, with null for
    // lastBackup and lastVerify.
    std::optional<Time> lastBackup, lastVerify;
    if (h != health->end()) {
      lastBackup = h->lastBackupOK;
      lastVerify = h->lastVerifyOK;
    }
    out.push_back(Json{{"id", b.id},
                       {"name", b.displayName},
                       {"address", b.address},
                       {"code", codeOf(b.publicKey)},
                       {"status", b.status},
                       {"online", a.Online(b.id)},
                       {"state", a.State(b.id)},
                       {"lastSeen", timeOrNull(b.lastSeen)},
                       {"pairedAt", timeOrNull(b.pairedAt)},
                       {"hostQuota", b.hostQuota},
                       {"hostUsed", b.hostUsed},
                       {"remoteQuota", b.remoteQuota},
                       {"remoteUsed", b.remoteUsed},
                       {"remoteDiskFull", a.BuddyDiskFull(b.id)},
                       {"lastBackup", timeOrNull(lastBackup)},
                       {"lastVerify", timeOrNull(lastVerify)}});
  }
  writeJSON(w, 200, Json{{"buddies", out}});
}

// Body and quota are checked before the agent is called, so a refused request changes nothing. The
// answer carries just the new buddy's ID; the other fields come from the buddy list.
void handleAddBuddy(State& s, Request& r, Writer& w) {
  auto req = decodeJSON<addBuddyRequest>(r);
  if (!req) return badBody(w);
  auto q = quotaBytes(w, req->quotaGiB);
  if (!q) return;
  auto b = agentOf(s).AddBuddy(
      r.Ctx(), {.name = req->name, .code = req->code, .address = req->address, .quotaBytes = *q});
  if (!b) return agentError(s, w, "add buddy", b.error());
  writeJSON(w, 201, Json{{"id", b->id}});
}

void handleRemoveBuddy(State& s, Request& r, Writer& w) {
  // The agent does the removal, not the store directly, and its errors go through agentError, as
  // for the other calls here that need no coordinator.
  if (auto st = agentOf(s).RemoveBuddy(r.Ctx(), r.PathValue("id")); !st) {
    return agentError(s, w, "remove buddy", st.error());
  }
  w.WriteHeader(204);
}

void handleSetQuota(State& s, Request& r, Writer& w) {
  auto req = decodeJSON<quotaBody>(r);
  if (!req) return badBody(w);
  auto q = quotaBytes(w, req->quotaGiB);
  if (!q) return;
  // The returned buddy is used just to tell success from failure; the client gets an empty 204.
  if (auto b = agentOf(s).SetBuddyQuota(r.Ctx(), r.PathValue("id"), *q); !b) {
    return agentError(s, w, "set quota", b.error());
  }
  w.WriteHeader(204);
}

void handleNearby(State& s, Request& r, Writer& w) {
  auto devices = agentOf(s).Nearby(r.Ctx());
  if (!devices) return internalError(s, w, "nearby", devices.error());
  writeJSON(w, 200, Json{{"devices", list(*devices)}});
}

void handlePairRequests(State& s, Request& r, Writer& w) {
  auto reqs = s.d.store->ListPairRequests(r.Ctx());
  if (!reqs) return internalError(s, w, "pair requests", reqs.error());
  // Newest first. The sort is stable, so requests received at the same time keep the store's
  // order.
  std::stable_sort(reqs->begin(), reqs->end(),
                   [](const auto& a, const auto& b) { return a.receivedAt > b.receivedAt; });
  Json out = Json::array();
  for (const store::PairRequest& p : *reqs) {
    out.push_back(Json{{"id", p.id},
                       {"name", p.displayName},
                       {"code", codeOf(p.publicKey)},
                       {"address", p.address},
                       {"receivedAt", FormatRFC3339(p.receivedAt)}});
  }
  writeJSON(w, 200, Json{{"requests", out}});
}

// The quota comes from the user who accepts, not from the request. Success answers 201 with the ID
// of the buddy, like adding one by hand.
void handleAcceptRequest(State& s, Request& r, Writer& w) {
  auto req = decodeJSON<quotaBody>(r);
  if (!req) return badBody(w);
  auto q = quotaBytes(w, req->quotaGiB);
  if (!q) return;
  auto b = agentOf(s).AcceptPairRequest(r.Ctx(), r.PathValue("id"), *q);
  if (!b) return agentError(s, w, "accept pair request", b.error());
  writeJSON(w, 201, Json{{"id", b->id}});
}

void handleDeclineRequest(State& s, Request& r, Writer& w) {
  if (auto st = agentOf(s).DeclinePairRequest(r.Ctx(), r.PathValue("id")); !st) {
    return agentError(s, w, "decline pair request", st.error());
  }
  w.WriteHeader(204);
}

void handleCreateInvite(State& s, Request& r, Writer& w) {
  auto req = decodeJSON<inviteRequest>(r);
  // An overlong address gets the same answer as a malformed body and never reaches the agent.
  // Whether it is a valid address is decided further on, and comes back as invalid_email.
  if (!req || req->email.size() > kMaxEmailBytes) return badBody(w);
  auto q = quotaBytes(w, req->quotaGiB);
  if (!q) return;
  auto inv = agentOf(s).InviteBuddy(r.Ctx(), req->email, *q);
  if (!inv) return coordError(s, w, "create invite", inv.error());
  // The answer holds the address and expiry from the agent's result, not the values of the
  // request.
  writeJSON(w, 201, Json{{"email", inv->email}, {"expiresAt", FormatRFC3339(inv->expiresAt)}});
}

void handleOpenInvites(State& s, Request& r, Writer& w) {
  auto open = agentOf(s).OpenInvites(r.Ctx());
  if (!open) {
    // An unlinked device is a normal state, so the client gets 200 with the same members as below,
    // empty, and can read the lists without a special case.
    if (unlinked(open.error())) {
      return writeJSON(w, 200,
                       Json{{"available", false}, {"incoming", Json::array()}, {"outgoing", Json::array()}});
    }
    return coordError(s, w, "open invites", open.error());
  }
  // The two directions differ in shape: incoming invitations name the sending device and its
  // e-mail address, outgoing ones the address invited.
  Json in = Json::array(), out = Json::array();
  for (const auto& i : open->incoming) {
    in.push_back(Json{{"id", i.id},
                      {"fromDevice", i.fromDevice},
                      {"fromEmail", i.fromEmail},
                      {"quotaBytes", i.quotaBytes},
                      {"expiresAt", FormatRFC3339(i.expiresAt)}});
  }
  for (const auto& o : open->outgoing) {
    out.push_back(Json{{"id", o.id},
                       {"email", o.email},
                       {"quotaBytes", o.quotaBytes},
                       {"expiresAt", FormatRFC3339(o.expiresAt)}});
  }
  writeJSON(w, 200, Json{{"available", true}, {"incoming", in}, {"outgoing", out}});
}

void handleAcceptInvite(State& s, Request& r, Writer& w) {
  std::string id = r.PathValue("id");
  auto req = decodeJSON<quotaBody>(r);
  // A bad ID and a bad body share one answer, given before the quota is looked at. A request wrong
  // in both ways thus yields 400, not 422.
  if (!inviteID(id) || !req) return writeError(w, 400, "bad_request", "invalid request");
  auto q = quotaBytes(w, req->quotaGiB);
  if (!q) return;
  auto p = agentOf(s).AcceptEmailInvite(r.Ctx(), id, *q);
  if (!p) return coordError(s, w, "accept invite", p.error());
  writeJSON(w, 201, Json(*p));
}

void handleDeclineInvite(State& s, Request& r, Writer& w) {
  std::string id = r.PathValue("id");
  // Declining takes no body, so the ID is all there is to check.
  if (!inviteID(id)) return writeError(w, 400, "bad_request", "invalid request");
  if (auto st = agentOf(s).DeclineInvite(r.Ctx(), id); !st)
    return coordError(s, w, "decline invite", st.error());
  w.WriteHeader(204);
}

void handleInternetPairings(State& s, Request& r, Writer& w) {
  // The listing is the result of a sync through the agent rather than a plain store read, which is
  // why it can fail with the coordinator's errors.
  auto pairings = agentOf(s).SyncPairings(r.Ctx());
  if (!pairings) {
    if (unlinked(pairings.error()))
      return writeJSON(w, 200, Json{{"available", false}, {"pairings", Json::array()}});
    return coordError(s, w, "pairings", pairings.error());
  }
  writeJSON(w, 200, Json{{"available", true}, {"pairings", list(*pairings)}});
}

void handlePairingAction(State& s, Request& r, Writer& w) {
  std::string action = r.PathValue("action");
  // Refuses other actions before the agent is touched. After this check anything but "confirm"
  // must be "decline", which the conditional below relies on.
  if (action != "confirm" && action != "decline") return writeError(w, 404, "not_found", "unknown action");
  core::Agent& a = agentOf(s);
  std::string id = r.PathValue("id");
  Status st = action == "confirm" ? a.ConfirmPairing(r.Ctx(), id) : a.DeclinePairing(r.Ctx(), id);
  if (!st) return coordError(s, w, "pairing action", st.error());
  w.WriteHeader(204);
}

}  // namespace tavik::api
