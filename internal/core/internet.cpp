// Internet pairing and e-mail invitations through the coordinator. The
// exchanges with the coordinator are not built yet: every operation checks
// that the device could take part (a coordinator, an account) and then says
// plainly that the operation is missing, so no caller mistakes it for done.
#include <nlohmann/json.hpp>

#include "coordclient/records.h"
#include "core/agent.h"

namespace tavik::core {
namespace {

Status linked(const Agent& a, const Context& ctx) {
  if (!a.coord) return Fail(ErrNoCoordinator);
  auto email = a.store->SettingOr(ctx, "account_email", "");
  if (!email || email->empty()) return Fail(ErrNotLinked);
  return Ok();
}

Error notBuilt(std::string_view what) {
  return Error::Wrapped(fmt::format("{}: internet pairing is {}", what, ErrNotBuilt), ErrNotBuilt);
}

}  // namespace

Result<coordclient::EmailInvite> Agent::InviteBuddy(const Context& ctx, std::string_view, int64_t) {
  TAVIK_TRY(linked(*this, ctx));
  return Fail(notBuilt("invite by e-mail"));
}

Result<coordclient::OpenInvites> Agent::OpenInvites(const Context& ctx) {
  TAVIK_TRY(linked(*this, ctx));
  return Fail(notBuilt("open invites"));
}

Result<InternetPairing> Agent::AcceptEmailInvite(const Context& ctx, std::string_view, int64_t) {
  TAVIK_TRY(linked(*this, ctx));
  return Fail(notBuilt("accept invite"));
}

Status Agent::DeclineInvite(const Context& ctx, std::string_view) {
  TAVIK_TRY(linked(*this, ctx));
  return Fail(notBuilt("decline invite"));
}

Result<std::vector<InternetPairing>> Agent::SyncPairings(const Context& ctx) {
  TAVIK_TRY(linked(*this, ctx));
  return Fail(notBuilt("pairings"));
}

Status Agent::ConfirmPairing(const Context& ctx, std::string_view) {
  TAVIK_TRY(linked(*this, ctx));
  return Fail(notBuilt("confirm pairing"));
}

Status Agent::DeclinePairing(const Context& ctx, std::string_view) {
  TAVIK_TRY(linked(*this, ctx));
  return Fail(notBuilt("decline pairing"));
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
  if (p.words.empty()) j["words"] = nlohmann::ordered_json::array();
}

}  // namespace tavik::core
