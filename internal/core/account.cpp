// The coordinator account: the errors of signing in and the account state.
#include <nlohmann/json.hpp>

#include "core/agent.h"

namespace tavik::core {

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

// The setting that records the linked account's address.
constexpr std::string_view kAccountEmail = "account_email";

AccountState Agent::Account(const Context& ctx, bool) {
  AccountState st;
  if (!coord) return st;
  st.configured = true;
  auto email = store->SettingOr(ctx, kAccountEmail, "");
  if (email) {
    st.email = *email;
    st.linked = !email->empty();
  }
  return st;
}

}  // namespace tavik::core
