// One operation per coordinator endpoint: a typed call of Do.
#include "coordclient/coordclient.h"

namespace tavik::coordclient {

namespace {

// Appended to the client's base URL, so a path prefix there comes before it.
constexpr std::string_view kBase = "/api/agent/v1";

std::string P(std::string_view rest) { return std::string(kBase) + std::string(rest); }

template <class T>
Decoder Into(T& out) {
  // Holds a reference to the caller's local. That works because Do has finished with the decoder
  // by the time it returns; a stored decoder would dangle.
  return [&out](const Json& j) { return FromJson(j, out); };
}

// A decoder of {"<key>": [T...]}.
template <class T>
Decoder ListOf(std::string_view key, std::vector<T>& out) {
  // The key is captured as a view, so it must outlive the decoder; the callers pass string
  // literals.
  return [key, &out](const Json& j) -> Status {
    out.clear();
    // A null answer is taken as an object without the key and gives an empty list. Any other
    // non-object, such as a bare array, is refused.
    if (!j.is_null() && !j.is_object()) return Fail("want a JSON object");
    if (!j.is_object()) return Ok();
    auto it = j.find(key);
    // An absent key and an explicit null both mean an empty list; only a value of another type is
    // an error.
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_array()) return Fail(Errorf("field \"{}\": want a list", key));
    for (const auto& e : *it) {
      // A fresh value for each element, so fields missing in one can't keep what the previous one
      // had. One bad element fails the whole answer: elements already in out stay there, but the
      // operations return the error instead of the list.
      T v;
      TAVIK_TRY_WRAP(FromJson(e, v), fmt::format("field \"{}\"", key));
      out.push_back(std::move(v));
    }
    return Ok();
  };
}

}  // namespace

// The parameter type is qualified because inside Client the plain name Hello means this method.
Result<HelloResult> Client::Hello(const Context& ctx, const coordclient::Hello& h) const {
  HelloResult r;
  // A named local, since Do takes the body by pointer and needs it alive for the whole call.
  Json body = ToJson(h);
  TAVIK_TRY(Do(ctx, "POST", P("/hello"), &body, Into(r)));
  return r;
}

Result<LoginRequest> Client::CreateLoginRequest(const Context& ctx) const {
  LoginRequest r;
  // The null pointer sends the POST with no body; the signature headers alone identify the device.
  TAVIK_TRY(Do(ctx, "POST", P("/login-requests"), nullptr, Into(r)));
  return r;
}

Result<LoginStatus> Client::LoginRequestStatus(const Context& ctx, std::string_view id) const {
  LoginStatus r;
  // Escaping keeps the id within one segment: "x/y" is requested as ".../login-requests/x%2Fy".
  TAVIK_TRY(Do(ctx, "GET", P("/login-requests/") + PathEscape(id), nullptr, Into(r)));
  return r;
}

Result<std::string> Client::AccountLogin(const Context& ctx, std::string_view email,
                                         std::string_view password) const {
  Json body{{"email", email}, {"password", password}};
  std::string out;
  // Only one field of the answer is wanted, so a small lambda reads it in place of a record
  // decoder.
  TAVIK_TRY(Do(ctx, "POST", P("/account/login"), &body,
               [&](const Json& j) -> Status { return GetText(j, "email", out); }));
  return out;
}

Status Client::AccountSignUp(const Context& ctx, std::string_view email, std::string_view password) const {
  Json body{{"email", email}, {"password", password}};
  // Without a decoder the content of a 2xx answer is ignored, so an empty body counts as success
  // too.
  return Do(ctx, "POST", P("/account/signup"), &body);
}

Status Client::AccountForgot(const Context& ctx, std::string_view email) const {
  Json body{{"email", email}};
  return Do(ctx, "POST", P("/account/forgot"), &body);
}

Result<Invite> Client::CreateInvite(const Context& ctx, int64_t quotaBytes,
                                    std::string_view commitment) const {
  Json body{{"quotaBytes", quotaBytes}, {"commitment", commitment}};
  Invite r;
  TAVIK_TRY(Do(ctx, "POST", P("/invites"), &body, Into(r)));
  return r;
}

Result<EmailInvite> Client::InviteByEmail(const Context& ctx, std::string_view email, int64_t quotaBytes,
                                          std::string_view commitment) const {
  // Posts to the same endpoint as CreateInvite. The extra "email" key sets the request apart, and
  // the answer is decoded as a different record.
  Json body{{"email", email}, {"quotaBytes", quotaBytes}, {"commitment", commitment}};
  EmailInvite r;
  TAVIK_TRY(Do(ctx, "POST", P("/invites"), &body, Into(r)));
  return r;
}

Result<coordclient::OpenInvites> Client::OpenInvites(const Context& ctx) const {
  coordclient::OpenInvites r;
  TAVIK_TRY(Do(ctx, "GET", P("/invites"), nullptr, Into(r)));
  return r;
}

Result<Pairing> Client::AcceptInvite(const Context& ctx, std::string_view code, int64_t quotaBytes,
                                     std::string_view nonce) const {
  // Shares its endpoint with AcceptInviteByID; the body names the invite by "code" here and by
  // "inviteId" there.
  Json body{{"code", code}, {"quotaBytes", quotaBytes}, {"nonce", nonce}};
  Pairing r;
  TAVIK_TRY(Do(ctx, "POST", P("/invites/accept"), &body, Into(r)));
  return r;
}

Result<Pairing> Client::AcceptInviteByID(const Context& ctx, std::string_view inviteID, int64_t quotaBytes,
                                         std::string_view nonce) const {
  Json body{{"inviteId", inviteID}, {"quotaBytes", quotaBytes}, {"nonce", nonce}};
  Pairing r;
  TAVIK_TRY(Do(ctx, "POST", P("/invites/accept"), &body, Into(r)));
  return r;
}

Status Client::DeclineInvite(const Context& ctx, std::string_view inviteID) const {
  Json body{{"inviteId", inviteID}};
  return Do(ctx, "POST", P("/invites/decline"), &body);
}

Result<std::vector<Pairing>> Client::Pairings(const Context& ctx) const {
  std::vector<Pairing> r;
  // ListOf fills r through a reference while Do runs, so r has to be declared first and is
  // returned only when Do succeeded.
  TAVIK_TRY(Do(ctx, "GET", P("/pairings"), nullptr, ListOf("pairings", r)));
  return r;
}

Status Client::PairingAction(const Context& ctx, std::string_view pairingID, std::string_view action,
                             const Json* body) const {
  // Both the id and the action are escaped, so neither can add a path segment. A null body sends
  // an empty POST.
  return Do(ctx, "POST", P("/pairings/") + PathEscape(pairingID) + "/" + PathEscape(action), body);
}

Result<std::vector<Command>> Client::Commands(const Context& ctx) const {
  std::vector<Command> r;
  TAVIK_TRY(Do(ctx, "GET", P("/commands"), nullptr, ListOf("commands", r)));
  return r;
}

Status Client::CommandDone(const Context& ctx, std::string_view commandID, std::string_view errorText) const {
  // Success is derived from the text alone: "" gives ok true, "not_found" gives ok false. A
  // failure reported with an empty text would therefore count as done.
  Json body{{"ok", errorText.empty()}, {"error", errorText}};
  return Do(ctx, "POST", P("/commands/") + PathEscape(commandID), &body);
}

Status Client::ReportStatus(const Context& ctx, const StatusReport& r) const {
  Json body = ToJson(r);
  return Do(ctx, "POST", P("/status"), &body);
}

Result<std::vector<PeerInfo>> Client::Peers(const Context& ctx) const {
  std::vector<PeerInfo> r;
  // The key must match the answer's spelling exactly: under another name the list would come back
  // empty, without an error.
  TAVIK_TRY(Do(ctx, "GET", P("/peers"), nullptr, ListOf("peers", r)));
  return r;
}

}  // namespace tavik::coordclient
