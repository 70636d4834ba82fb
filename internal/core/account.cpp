// The coordinator account: the greeting and its cache, browser-approved and
// password sign-in, sign-up, password reset and the offline unlock with the
// backup passphrase. The stored setting "account_email" is the lasting record
// of being linked; the cache only says what the last greeting saw.
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "coordclient/coordclient.h"
#include "core/agent.h"

namespace tavik::core {

// Keeps track of whether this device belongs to a coordinator account and carries out the sign-ins
// that link it. Sign-up, password reset, password login and the start of a browser login begin
// with a fresh greeting through reachCoordinator and stop there if it fails; both kinds of sign-in
// end in linkedAs. A greeting updates two places: the stored address, which survives a restart,
// and acct.state, which Account serves as a cache. acct.mu guards that cache and the open browser
// logins, and is released before calls to the coordinator.
const Error ErrNoCoordinator = Error::Sentinel("no coordinator configured");
const Error ErrNotLinked = Error::Sentinel("device is not linked to an account");
const Error ErrUnknownLogin = Error::Sentinel("unknown or expired login");
const Error ErrTooManyLogins = Error::Sentinel("too many open logins");
const Error ErrAccountLoginRequired = Error::Sentinel("coordinator reachable: log in with the account");
const Error ErrWrongPassphrase = Error::Sentinel("wrong passphrase");
const Error ErrWrongLogin = Error::Sentinel("e-mail address or password is wrong");
const Error ErrEmailNotConfirmed = Error::Sentinel("e-mail address is not confirmed yet");
const Error ErrOtherAccount = Error::Sentinel("device belongs to another account");
const Error ErrWeakPassword = Error::Sentinel("password is too weak");
const Error ErrTooManyAttempts = Error::Sentinel("too many attempts");
const Error ErrInvalidEmail = Error::Sentinel("invalid e-mail address");
const Error ErrSafetyCodePending = Error::Sentinel("safety code not complete yet");
const Error ErrNotBuilt = Error::Sentinel("not part of this build yet");

namespace {

constexpr std::string_view kAccountEmail = "account_email";
constexpr auto kHelloLimit = std::chrono::seconds(15);
constexpr size_t kMaxOpenLogins = 5;

}  // namespace

// Translates a coordinator refusal by its code, so "weak_password" becomes ErrWeakPassword and
// callers can test for it with Is. An error that is no APIError, or whose code is not in the
// table, comes back unchanged.
Error accountError(const Error& err) {
  const auto* api = err.As<coordclient::APIError>();
  if (!api) return err;
  static const std::pair<std::string_view, const Error*> table[] = {
      {"invalid_email", &ErrInvalidEmail},
      {"other_account", &ErrOtherAccount},
      {"weak_password", &ErrWeakPassword},
      {"too_many_attempts", &ErrTooManyAttempts},
      {"email_not_confirmed", &ErrEmailNotConfirmed},
      {"invalid_credentials", &ErrWrongLogin},
  };
  for (const auto& [code, mapped] : table) {
    if (api->code == code) return *mapped;
  }
  return err;
}

AccountState Agent::helloCoordinator(const Context& ctx) {
  AccountState st{.configured = true, .checkedAt = now()};
  coordclient::Hello h =
      presenceHello({.name = deviceName, .platform = std::string(HostPlatform()), .version = version});
  auto [hctx, cancel] = WithTimeout(ctx, kHelloLimit);
  ScopedCancel done(cancel);
  auto answer = coord->Hello(hctx, h);
  if (!answer) {
    if (const auto* api = answer.error().As<coordclient::APIError>()) {
      log.Warn("coordinator refused hello", {{"status", api->status}, {"code", api->code}});
    } else {
      log.Info("coordinator not reachable", {{"err", answer.error()}});
    }
    // Without a good answer the stored address decides, so a linked device stays linked through an
    // outage. The setting is only read on this path. A refused hello lands here too and leaves
    // reachable false.
    auto email = store->SettingOr(ctx, kAccountEmail, "");
    if (email) st.email = *email;
    st.linked = !st.email.empty();
  } else {
    st.reachable = true;
    st.linked = answer->linked;
    if (answer->account) st.email = answer->account->email;
    // The coordinator's answer replaces the stored address. A device detached there gets an empty
    // one, so a later offline greeting no longer takes it for linked.
    if (auto saved = store->SetSetting(ctx, kAccountEmail, st.linked ? st.email : ""); !saved) {
      log.Warn("store account", {{"err", saved.error()}});
    }
  }
  AccountState prev;
  {
    std::lock_guard lock(acct.mu);
    prev = std::exchange(acct.state, st);
  }
  // checkedAt is still zero before the first greeting since start. Without that test a device
  // linked long ago would record account_linked again after every restart.
  if (st.linked && !prev.linked && prev.checkedAt != Time{}) {
    record(store::Severity::kInfo, "account", "account_linked", {{"email", st.email}});
  }
  return st;
}

AccountState Agent::Account(const Context& ctx, bool refresh) {
  if (!coord) return {};
  {
    std::lock_guard lock(acct.mu);
    // The cached state has no age limit; only refresh or a greeting made elsewhere renews it. The
    // lock must end with this block because helloCoordinator takes acct.mu itself.
    if (!refresh && acct.state.checkedAt != Time{}) return acct.state;
  }
  return helloCoordinator(ctx);
}

// Judges by the stored address alone, without a network call, so it also holds offline. A failed
// read counts as not linked.
Status Agent::coordLinked(const Context& ctx) {
  if (!coord) return Fail(ErrNoCoordinator);
  auto email = store->SettingOr(ctx, kAccountEmail, "");
  if (!email || email->empty()) return Fail(ErrNotLinked);
  return Ok();
}

Status Agent::reachCoordinator(const Context& ctx) {
  if (!coord) return Fail(ErrNoCoordinator);
  if (!helloCoordinator(ctx).reachable) return Fail(coordclient::ErrUnreachable);
  return Ok();
}

// The caller holds acct.mu. A login whose expiry equals the current time is still kept.
void Agent::pruneLoginsLocked() {
  const Time t = now();
  std::erase_if(acct.logins, [&](const auto& kv) { return kv.second.expires < t; });
}

Result<core::LoginStart> Agent::StartLogin(const Context& ctx) {
  TAVIK_TRY(reachCoordinator(ctx));
  {
    std::lock_guard lock(acct.mu);
    pruneLoginsLocked();
    if (acct.logins.size() >= kMaxOpenLogins) return Fail(ErrTooManyLogins);
  }
  // The request goes out between two locked blocks, so a slow coordinator does not block others
  // that need acct.mu.
  TAVIK_ASSIGN(auto req, coord->CreateLoginRequest(ctx));
  // The caller gets this random handle, and the coordinator's own id stays in the map. 32 bytes
  // are 256 bits, which make 43 base64 characters without padding.
  std::string localID = Base64Encode(RandomBytes(32), Base64Alphabet::kUrl, false);
  {
    std::lock_guard lock(acct.mu);
    acct.logins[localID] = pendingLogin{.coordID = req.id, .expires = req.expiresAt};
  }
  return core::LoginStart{.loginID = std::move(localID),
                          .code = std::move(req.code),
                          .url = std::move(req.url),
                          .expiresAt = req.expiresAt,
                          .needsCode = req.needsCode};
}

Result<LoginPoll> Agent::PollLogin(const Context& ctx, std::string_view loginID) {
  if (!coord) return Fail(ErrUnknownLogin);
  std::string coordID;
  {
    std::lock_guard lock(acct.mu);
    pruneLoginsLocked();
    auto it = acct.logins.find(loginID);
    if (it == acct.logins.end()) return Fail(ErrUnknownLogin);
    coordID = it->second.coordID;
  }
  TAVIK_ASSIGN(auto status, coord->LoginRequestStatus(ctx, coordID));
  // A pending login keeps its entry, as does one whose status request failed above, so the caller
  // can poll again. Any other status is final and removes the entry.
  if (status.status == "pending") return LoginPoll{.status = "pending"};
  {
    std::lock_guard lock(acct.mu);
    // Looked up afresh because the lock was released during the request, and another poll or a
    // prune may have removed the entry meanwhile.
    if (auto it = acct.logins.find(loginID); it != acct.logins.end()) acct.logins.erase(it);
  }
  if (status.status != "approved") return LoginPoll{.status = std::move(status.status)};
  std::string email = status.account ? status.account->email : "";
  TAVIK_TRY(linkedAs(ctx, email));
  return LoginPoll{.status = "approved", .email = std::move(email)};
}

Status Agent::linkedAs(const Context& ctx, const std::string& email) {
  // Stored before the greeting: should that greeting fail, helloCoordinator falls back to this
  // address and still reports the device as linked.
  TAVIK_TRY(store->SetSetting(ctx, kAccountEmail, email));
  helloCoordinator(ctx);
  record(store::Severity::kInfo, "security", "ui_login", {{"email", email}});
  return Ok();
}

Status Agent::PasswordLogin(const Context& ctx, std::string_view email, std::string_view password) {
  TAVIK_TRY(reachCoordinator(ctx));
  auto linked = coord->AccountLogin(ctx, TrimSpace(email), password);
  if (!linked) return Fail(accountError(linked.error()));
  // Passes on the address the coordinator returned, not the one typed, so its spelling is what
  // gets stored.
  return linkedAs(ctx, *linked);
}

Status Agent::SignUp(const Context& ctx, std::string_view email, std::string_view password) {
  TAVIK_TRY(reachCoordinator(ctx));
  if (auto st = coord->AccountSignUp(ctx, TrimSpace(email), password); !st)
    return Fail(accountError(st.error()));
  return Ok();
}

Status Agent::ForgotPassword(const Context& ctx, std::string_view email) {
  TAVIK_TRY(reachCoordinator(ctx));
  if (auto st = coord->AccountForgot(ctx, TrimSpace(email)); !st) return Fail(accountError(st.error()));
  return Ok();
}

Status Agent::Unlock(const Context& ctx, std::string_view passphrase) {
  if (!coord) return Fail(ErrNoCoordinator);
  // The stored address is checked before greeting, so an unlinked device is turned away without
  // waiting up to kHelloLimit for the network.
  TAVIK_ASSIGN(std::string email, store->SettingOr(ctx, kAccountEmail, ""));
  if (email.empty()) return Fail(ErrNotLinked);
  if (helloCoordinator(ctx).reachable) return Fail(ErrAccountLoginRequired);
  TAVIK_ASSIGN(std::string stored, Passphrase());
  const Sha256Digest given = Sha256(passphrase), want = Sha256(stored);
  uint8_t diff = 0;
  // Both digests have the same length whatever was typed, and the loop visits each byte, so its
  // running time does not tell where the first difference lies.
  for (size_t i = 0; i < given.size(); ++i) diff |= given[i] ^ want[i];
  // With no passphrase stored, an empty input would give equal digests; the empty check refuses
  // that case.
  if (stored.empty() || diff != 0) return Fail(ErrWrongPassphrase);
  record(store::Severity::kInfo, "security", "ui_unlocked_offline");
  return Ok();
}

void Agent::greetInBackground(const Context& ctx) {
  // At most one background greeting runs at a time. A call that finds the flag set returns at
  // once, so greetings to a hanging coordinator do not pile up; the flag is cleared only after
  // reportStatus has finished.
  if (greeting_.exchange(true)) return;
  go([this, ctx] {
    helloCoordinator(ctx);
    reportStatus(ctx);
    greeting_ = false;
  });
}

}  // namespace tavik::core
