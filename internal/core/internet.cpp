// Internet pairing and e-mail invitations through the coordinator: the
// inviter commits to a nonce before it sees the invitee's and reveals it only
// afterwards; both derive the four safety words from the two keys and the two
// nonces, confirm them, and add each other as buddies once the coordinator
// reports the pairing active.
#include <optional>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/format.h"
#include "coordclient/coordclient.h"
#include "core/agent.h"

namespace tavik::core {

namespace {

// 30 days. Once a nonce is deleted the inviter can no longer reveal it, so a pairing still waiting
// for it gets no words.
constexpr auto kInviteNonceMaxAge = std::chrono::hours(24 * 30);
constexpr auto kShareInviteMaxAge = std::chrono::hours(24 * 8);

// Accepts 1 up to and including kMaxQuota.
Status checkQuota(int64_t quota) {
  if (quota < 1 || quota > kMaxQuota) return Fail(ErrInvalidQuota);
  return Ok();
}

}  // namespace

// Returns the trimmed, lower-case text even when it is refused, so callers must look at the flag.
std::pair<std::string, bool> normalizeEmail(std::string_view text) {
  std::string e = AsciiLower(TrimSpace(text));
  const auto at = e.find('@');
  // A coarse shape check on the first at sign: "a@b" passes, "@b" and "a@" don't, and more than
  // 254 bytes is too long.
  bool ok = at != std::string::npos && at != 0 && at + 1 != e.size() && e.size() <= 254 &&
            e.find_first_of(" \t\r\n") == std::string::npos;
  return {std::move(e), ok};
}

// Gives the peer's key only if it decodes, has the right size and yields the device ID sent with
// it; otherwise nothing.
std::optional<identity::PublicKey> peerKey(const coordclient::Pairing& p) {
  auto raw = HexDecode(p.peer.publicKey);
  if (!raw || raw->size() != identity::kPublicKeySize) return std::nullopt;
  auto key = identity::ToPublicKey(*raw);
  if (!key || identity::DeviceID(*key) != p.peer.deviceId) return std::nullopt;
  return *key;
}

// Judges the coordinator's record locally. Empty words with an empty problem mean a nonce is still
// awaited; "mismatch" means the record contradicts itself.
InternetPairing Agent::view(const coordclient::Pairing& p) const {
  InternetPairing v{.id = p.id,
                    .role = p.role,
                    .status = p.status,
                    .peerName = p.peer.name,
                    .myQuotaBytes = p.myQuotaBytes,
                    .peerQuotaBytes = p.peerQuotaBytes,
                    .myConfirmed = p.myConfirmed,
                    .peerConfirmed = p.peerConfirmed};
  auto key = peerKey(p);
  if (!key) {
    v.problem = "mismatch";
    return v;
  }
  v.peerCode = identity::EncodeDeviceCode(*key);
  // Not an error: the words need both nonces, and the inviter reveals its own last.
  if (p.inviterNonce.empty() || p.inviteeNonce.empty()) return v;
  if (!pairing::VerifyCommitment(p.inviterNonce, p.commitment)) {
    v.problem = "mismatch";
    return v;
  }
  // The inviter's key goes first on both sides; with "mine" first each side would derive different
  // words.
  const bool invitee = p.role == "invitee";
  std::span<const uint8_t> mine(identity.publicKey), peer(*key);
  auto words =
      pairing::SafetyWords(invitee ? peer : mine, invitee ? mine : peer, p.inviterNonce, p.inviteeNonce);
  if (!words) {
    v.problem = "mismatch";
    return v;
  }
  v.words.assign(words->begin(), words->end());
  return v;
}

Result<coordclient::Invite> Agent::CreateInvite(const Context& ctx, int64_t quota) {
  TAVIK_TRY(coordLinked(ctx));
  TAVIK_TRY(checkQuota(quota));
  auto nc = pairing::NewNonce();
  // Saved before the coordinator learns the commitment; the other way round, a failed save would
  // leave an invitation whose nonce can't be revealed.
  TAVIK_TRY(store->SaveInviteNonce(ctx, nc.commitment, nc.nonce));
  TAVIK_ASSIGN(auto inv, coord->CreateInvite(ctx, quota, nc.commitment));
  record(store::Severity::kInfo, "buddy", "invite_created");
  return inv;
}

Result<SentInvite> Agent::inviteBuddy(const Context& ctx, std::string_view email, int64_t quota) {
  TAVIK_TRY(coordLinked(ctx));
  TAVIK_TRY(checkQuota(quota));
  auto [normalized, ok] = normalizeEmail(email);
  if (!ok) return Fail(ErrInvalidEmail);
  auto nc = pairing::NewNonce();
  TAVIK_TRY(store->SaveInviteNonce(ctx, nc.commitment, nc.nonce));
  TAVIK_ASSIGN(auto inv, coord->InviteByEmail(ctx, normalized, quota, nc.commitment));
  record(store::Severity::kInfo, "buddy", "invite_created");
  // The commitment comes back in the pairing record, which lets SyncPairings tie a pairing to the
  // group invitation it came from.
  return SentInvite{.email = inv.email, .expiresAt = inv.expiresAt, .commitment = nc.commitment};
}

Result<coordclient::EmailInvite> Agent::InviteBuddy(const Context& ctx, std::string_view email,
                                                    int64_t quota) {
  TAVIK_ASSIGN(auto sent, inviteBuddy(ctx, email, quota));
  return coordclient::EmailInvite{.email = sent.email, .expiresAt = sent.expiresAt};
}

Result<coordclient::OpenInvites> Agent::OpenInvites(const Context& ctx) {
  TAVIK_TRY(coordLinked(ctx));
  return coord->OpenInvites(ctx);
}

Result<InternetPairing> Agent::AcceptInvite(const Context& ctx, std::string_view code, int64_t quota) {
  TAVIK_TRY(coordLinked(ctx));
  TAVIK_TRY(checkQuota(quota));
  // Only the nonce is sent: the invitee never commits.
  auto nc = pairing::NewNonce();
  TAVIK_ASSIGN(auto p, coord->AcceptInvite(ctx, code, quota, nc.nonce));
  // Usually still without words, as the inviter reveals its nonce in a later SyncPairings of its
  // own.
  return view(p);
}

Result<InternetPairing> Agent::AcceptEmailInvite(const Context& ctx, std::string_view inviteID,
                                                 int64_t quota) {
  TAVIK_TRY(coordLinked(ctx));
  TAVIK_TRY(checkQuota(quota));
  auto nc = pairing::NewNonce();
  TAVIK_ASSIGN(auto p, coord->AcceptInviteByID(ctx, inviteID, quota, nc.nonce));
  auto v = view(p);
  // A record that is already active gets its buddy now instead of at the next SyncPairings.
  if (p.status == "active" && v.problem.empty()) addInternetBuddy(ctx, p);
  return v;
}

Status Agent::DeclineInvite(const Context& ctx, std::string_view inviteID) {
  TAVIK_TRY(coordLinked(ctx));
  return coord->DeclineInvite(ctx, inviteID);
}

// One pass over all pairings: reveals due nonces, adds buddies for active ones, fills groups and
// then clears out old invitations. It can be repeated, since finished steps are skipped.
Result<std::vector<InternetPairing>> Agent::SyncPairings(const Context& ctx) {
  TAVIK_TRY(coordLinked(ctx));
  // With invitations into groups waiting, the coordinator's open invitations
  // tell which of them are still unanswered. When that list can't be had,
  // none is dropped this time: a passing failure must not lose them.
  auto shareInvites = store->ShareInvites(ctx, "");
  const bool groupInvites = shareInvites && !shareInvites->empty();
  // Absent means the list is unknown; present but empty means no invitation is open any more.
  std::optional<std::vector<std::string>> openEmails;
  if (groupInvites) {
    if (auto open = coord->OpenInvites(ctx)) {
      openEmails.emplace();
      for (const auto& out : open->outgoing) openEmails->push_back(out.email);
    }
  }

  // Fetched after the open invitations: one accepted between the two calls still shows in a list.
  // In reverse order it could be missing from both and look declined.
  TAVIK_ASSIGN(auto pairings, coord->Pairings(ctx));
  std::vector<InternetPairing> out;
  out.reserve(pairings.size());
  for (auto& p : pairings) {
    // The inviter reveals only once the invitee's nonce is there; earlier, the invitee could
    // choose its nonce to fit.
    if (p.role == "inviter" && !p.inviteeNonce.empty() && p.inviterNonce.empty()) {
      if (auto nonce = store->InviteNonce(ctx, p.commitment)) {
        coordclient::Json body{{"nonce", *nonce}};
        // A failure leaves inviterNonce empty, so the next pass tries again, and the other
        // pairings go on.
        if (auto st = coord->PairingAction(ctx, p.id, "reveal", &body); !st) {
          log.Warn("reveal pairing nonce", {{"pairing", p.id}, {"err", st.error()}});
        } else {
          // Lets view() below derive the words in this same pass.
          p.inviterNonce = *nonce;
        }
      }
    }
    auto v = view(p);
    if (p.status == "active" && v.problem.empty()) {
      addInternetBuddy(ctx, p);
      if (p.role == "inviter" && groupInvites) {
        if (auto key = peerKey(p)) joinInvitedGroups(ctx, p.commitment, *key);
      }
    }
    out.push_back(std::move(v));
  }
  if (openEmails) {
    std::vector<std::string> commitments;
    for (const auto& p : pairings) commitments.push_back(p.commitment);
    dropAnsweredGroupInvites(ctx, *shareInvites, *openEmails, commitments);
  }
  // Housekeeping whose failure costs nothing now: what stays behind is picked up by a later pass.
  store->DeleteOldInviteNonces(ctx, kInviteNonceMaxAge).IgnoreError();
  store->DeleteOldShareInvites(ctx, kShareInviteMaxAge).IgnoreError();
  return out;
}

void Agent::addInternetBuddy(const Context& ctx, const coordclient::Pairing& p) {
  auto key = peerKey(p);
  if (!key) return;
  // Active pairings come by on each pass, so a known key ends here.
  if (store->BuddyByPublicKey(ctx, *key)) return;
  // No address is given: the buddy has none on the local network yet.
  AddBuddyRequest req{.name = p.peer.name.empty() ? p.peer.deviceId : p.peer.name,
                      .code = identity::EncodeDeviceCode(*key),
                      .quotaBytes = p.myQuotaBytes};
  auto added = AddBuddy(ctx, req);
  // A duplicate just means the buddy is there already. Other errors are logged, and the next pass
  // tries again.
  if (!added && !added.error().Is(store::ErrDuplicate)) {
    log.Warn("add internet buddy", {{"pairing", p.id}, {"err", added.error()}});
  }
}

// Syncs first, which may reveal the nonce and gives current words, then confirms, then syncs
// again.
Status Agent::ConfirmPairing(const Context& ctx, std::string_view pairingID) {
  TAVIK_ASSIGN(auto views, SyncPairings(ctx));
  const InternetPairing* found = nullptr;
  for (const auto& v : views) {
    if (v.id == pairingID) found = &v;
  }
  if (!found) return Fail(store::ErrNotFound);
  // Covers a mismatch as well as words still awaited; either way nothing is sent.
  if (!found->problem.empty() || found->words.empty()) return Fail(ErrSafetyCodePending);
  TAVIK_TRY(coord->PairingAction(ctx, pairingID, "confirm"));
  // If this was the second confirmation the pairing is now active, and this pass adds the buddy at
  // once. An error here doesn't take the confirmation back.
  auto again = SyncPairings(ctx);
  if (!again) return Fail(again.error());
  return Ok();
}

Status Agent::DeclinePairing(const Context& ctx, std::string_view pairingID) {
  TAVIK_TRY(coordLinked(ctx));
  if (auto st = coord->PairingAction(ctx, pairingID, "decline"); !st)
    return Fail(Wrap(st.error(), "decline pairing"));
  return Ok();
}

void to_json(nlohmann::ordered_json& j, const InternetPairing& p) {
  j = nlohmann::ordered_json{{"id", p.id},
                             {"role", p.role},
                             {"status", p.status},
                             {"peerName", p.peerName},
                             {"peerCode", p.peerCode},
                             {"myQuotaBytes", p.myQuotaBytes},
                             {"peerQuotaBytes", p.peerQuotaBytes},
                             {"words", p.words},
                             {"myConfirmed", p.myConfirmed},
                             {"peerConfirmed", p.peerConfirmed},
                             {"problem", p.problem}};
  // Readers get an empty array, not null, while there are no words.
  if (p.words.empty()) j["words"] = nlohmann::ordered_json::array();
}

}  // namespace tavik::core
