// Accounts: password hashes, e-mail addresses, the login throttle, sign-up,
// password reset and the mails they send.
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "coordserver/internal.h"

namespace tavik::coordserver {

namespace {

// Carries status, code and message inside a general Error, so AsRefusal can recover them after the
// error has passed through other code.
struct RefusalDetail final : ErrorDetail {
  Refusal r;
};

// Used for new hashes only. CheckPassword takes r and p from the stored text, so changing these
// leaves older hashes usable.
constexpr uint32_t kScryptR = 8, kScryptP = 1;
constexpr size_t kHashLen = 32, kSaltLen = 16;

bool Scrypt(std::string_view password, std::span<const uint8_t> salt, int logN, uint32_t r, uint32_t p,
            std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this can be released at once, also
  // when creating the context failed.
  EVP_KDF_free(kdf);
  if (!kctx) return false;
  uint64_t n = uint64_t{1} << logN;
  // Scrypt needs about 128 * r * N bytes, and the limit is twice that plus 64 MiB. For logN 15 and
  // r 8 that is 32 MiB needed and a limit of about 128 MiB.
  uint64_t maxmem = uint64_t{256} * r * (n + 2) + (uint64_t{64} << 20);
  // The entries point at the variables and buffers instead of copying them, so these must stay
  // alive until the derivation is done. The const casts only satisfy the interface; the input is
  // not written.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  bool ok = EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);
  return ok;
}

std::string B64(std::span<const uint8_t> b) { return Base64Encode(b, Base64Alphabet::kStd, false); }

// 32 characters, without I, O, 0 and 1. Each one stands for 8 of the 256 byte values; a length
// that doesn't divide 256 would favour some letters.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

}  // namespace

Error Refuse(int status, std::string code, std::string message) {
  auto d = std::make_shared<RefusalDetail>();
  // The message is copied here and moved on the next line. Moving it here already would leave the
  // Error without text.
  d->r = Refusal{status, std::move(code), message};
  return Error::WithDetail(std::move(message), std::move(d));
}

Refusal AsRefusal(const Error& e) {
  if (const auto* d = e.As<RefusalDetail>()) return d->r;
  // An error without a refusal attached gets a fixed answer, so its own message doesn't reach the
  // client.
  return Refusal{500, "internal", "internal error"};
}

// The text holds the cost and the salt along with the hash, as in $scrypt$ln=15,r=8,p=1$salt$hash,
// so CheckPassword needs no settings and logN may be raised later.
std::string HashPassword(std::string_view password, int logN) {
  Bytes salt = RandomBytes(kSaltLen);
  uint8_t out[kHashLen];
  if (!Scrypt(password, salt, logN, kScryptR, kScryptP, out)) std::abort();  // only when memory runs out
  return fmt::format("$scrypt$ln={},r={},p={}${}${}", logN, kScryptR, kScryptP, B64(salt), B64(out));
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  int logN = 0;
  unsigned r = 0, p = 0;
  char salt[64] = {}, want[64] = {};
  std::string h(hash);
  // The width 63 leaves room for the closing zero in the 64-byte buffers, and the copy in h gives
  // sscanf a terminated string.
  if (std::sscanf(h.c_str(), "$scrypt$ln=%d,r=%u,p=%u$%63[^$]$%63s", &logN, &r, &p, salt, want) != 5)
    return false;
  // Checked before Scrypt runs, because logN becomes a shift count and, together with r, decides
  // how much memory is taken.
  if (logN < 1 || logN > 22 || r < 1 || r > 32 || p < 1 || p > 16) return false;
  auto s = Base64Decode(salt, Base64Alphabet::kStd, false);
  auto w = Base64Decode(want, Base64Alphabet::kStd, false);
  if (!s || !w || w->size() != kHashLen) return false;
  uint8_t got[kHashLen];
  if (!Scrypt(password, *s, logN, r, p, got)) return false;
  return ConstantTimeEqual(got, *w);
}

// Limits how many hashes run at once, since each takes much memory and time. Each Enter needs
// exactly one Leave, or a slot is lost for good.
void HashGate::Enter() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return free_ > 0; });
  --free_;
}

void HashGate::Leave() {
  std::lock_guard l(mu_);
  ++free_;
  cv_.notify_one();
}

bool NormalizeEmail(std::string_view in, std::string& out) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!in.empty() && isSpace(in.front())) in.remove_prefix(1);
  while (!in.empty() && isSpace(in.back())) in.remove_suffix(1);
  out = AsciiLower(in);
  size_t at = out.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == out.size() || out.size() > 254) return false;
  if (out.find('@', at + 1) != std::string::npos) return false;
  // Rejects spaces and control characters inside the address, line breaks included, and characters
  // with a meaning in mail headers. Being unsigned, UTF-8 bytes from 0x80 up pass on to the last
  // check.
  for (unsigned char c : out)
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"') return false;
  return ValidUtf8(out);
}

// Returns the reason, or an empty string when the password is acceptable. The address must be
// normalized already, because only the password is lowercased for the comparison.
std::string WeakPassword(std::string_view password, std::string_view email) {
  size_t points = 0;
  // Counts characters, not bytes, by leaving out UTF-8 continuation bytes: "ä" has two bytes but
  // counts once.
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) ++points;
  if (points < 10) return "password is too weak: use at least 10 characters";
  // CheckLogin doesn't hash anything longer than 1024 bytes, so the two limits must stay equal or
  // an accepted password could never log in.
  if (password.size() > 1024) return "password is too weak: at most 1024 bytes";
  if (!ValidUtf8(password)) return "password is too weak: not valid UTF-8";
  if (AsciiLower(password) == email) return "password is too weak: it is the e-mail address";
  bool same = true;
  for (char c : password) same = same && c == password[0];
  if (same) return "password is too weak: one character repeated";
  return "";
}

// Two groups take 8 random bytes and give the form ABCD-EFGH.
std::string RandomCode(int groups) {
  std::string out;
  Bytes r = RandomBytes(size_t(groups) * 4);
  for (size_t i = 0; i < r.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(kCodeAlphabet[r[i] % kCodeAlphabet.size()]);  // 32 letters: no bias
  }
  return out;
}

// Makes "abcd-efgh" and "ABCD EFGH" the same ABCDEFGH. RandomCode puts in dashes, so both sides of
// a comparison need this form.
std::string CanonicalCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    out.push_back(char(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string RandomID() {
  // A random (version 4) UUID: the form the agents' interface accepts for
  // invitation ids.
  auto b = RandomBytes(16);
  // Keeps the low four bits and sets the version, so 0xab becomes 0x4b. The next line sets the top
  // two bits to 10 in the same way, turning 0xff into 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}
std::string RandomToken() { return Base64Encode(RandomBytes(32), Base64Alphabet::kUrl, false); }
// The store gets this hash and the mail gets the token itself, so a token that comes back must be
// hashed before it is looked up.
std::string TokenHash(std::string_view token) { return HexEncode(Sha256(token)); }

std::string Service::Impl::Link(std::string_view path) const { return cfg.publicURL + std::string(path); }

// --- the flows

Result<coorddb::Account> Service::Impl::CheckLogin(const Context& ctx, std::string_view emailIn,
                                                   std::string_view password, std::string_view deviceKey) {
  std::string email;
  if (!NormalizeEmail(emailIn, email)) return Fail(Refuse(400, "invalid_email", "invalid e-mail address"));
  std::string byEmail = "login:" + email, byDevice = "login-device:" + std::string(deviceKey);
  Time now = Now();
  TAVIK_ASSIGN(int64_t f1, db->Failures(ctx, byEmail, now, kThrottleWindow));
  TAVIK_ASSIGN(int64_t f2, db->Failures(ctx, byDevice, now, kThrottleWindow));
  // Checked before hashing, so a blocked attempt costs no scrypt run, and even the right password
  // is refused until the window has passed.
  if (f1 >= kMaxLoginFailures || f2 >= kMaxDeviceLoginFailures)
    return Fail(Refuse(429, "too_many_attempts", "too many attempts, try again later"));

  auto account = db->AccountByEmail(ctx, email);
  if (!account && account.error() != coorddb::ErrNotFound) return Fail(account.error());
  bool ok = false;
  // A longer password is not hashed but counts as a failed attempt like a wrong one.
  if (password.size() <= 1024) {
    hashGate.Enter();
    // An unknown address costs as much as a wrong password.
    static const std::string dummy = HashPassword("tavik-unknown-account", cfg.scryptLogN);
    // CheckPassword has to come first: with has_value() in front, && would skip the hashing for
    // unknown addresses and the answer would come back faster.
    ok = CheckPassword(password, account ? account->passwordHash : dummy) && account.has_value();
    hashGate.Leave();
  }
  if (!ok) {
    TAVIK_TRY(db->AddFailure(ctx, byEmail, now, kThrottleWindow));
    TAVIK_TRY(db->AddFailure(ctx, byDevice, now, kThrottleWindow));
    Log().Info("login failed", {{"email", email}, {"device", std::string(deviceKey).substr(0, 16)}});
    return Fail(Refuse(401, "invalid_credentials", "e-mail address or password is wrong"));
  }
  // Comes after the password check, so only someone who knows the password learns that the address
  // is unconfirmed.
  if (!account->confirmedAt)
    return Fail(Refuse(403, "email_not_confirmed", "e-mail address is not confirmed yet"));
  // The device's counter is left alone, so logging in to one account doesn't reset the attempts
  // made from that device on others.
  TAVIK_TRY(db->ClearFailures(ctx, byEmail));
  return std::move(*account);
}

Status Service::Impl::SignUp(const Context& ctx, std::string_view emailIn, std::string_view password) {
  std::string email;
  if (!NormalizeEmail(emailIn, email)) return Fail(Refuse(400, "invalid_email", "invalid e-mail address"));
  if (std::string why = WeakPassword(password, email); !why.empty())
    return Fail(Refuse(400, "weak_password", why));
  // Done before it is known whether the address is taken, so both cases cost one hash.
  hashGate.Enter();
  std::string hash = HashPassword(password, cfg.scryptLogN);
  hashGate.Leave();
  coorddb::Account a{.id = RandomID(), .email = email, .passwordHash = hash, .createdAt = Now()};
  auto st = db->CreateAccount(ctx, a);
  if (st) {
    Log().Info("account created", {{"email", email}});
    SendConfirmation(ctx, a);
    return Ok();
  }
  if (st.error() != coorddb::ErrDuplicate) return st;
  // The address is taken. The answer stays the same (nobody learns which
  // addresses have accounts); its owner gets a mail instead.
  TAVIK_ASSIGN(auto existing, db->AccountByEmail(ctx, email));
  // The password just entered is dropped in both cases; the existing account keeps its own. An
  // unconfirmed owner gets a fresh confirmation link, a confirmed one a notice with a reset link.
  if (!existing.confirmedAt) {
    SendConfirmation(ctx, existing);
  } else {
    SendReset(ctx, existing, true);
  }
  return Ok();
}

Status Service::Impl::Forgot(const Context& ctx, std::string_view emailIn) {
  std::string email;
  if (!NormalizeEmail(emailIn, email)) return Fail(Refuse(400, "invalid_email", "invalid e-mail address"));
  auto a = db->AccountByEmail(ctx, email);
  // An unknown address also ends in Ok, so the answer doesn't tell whether an account exists.
  // Errors from the store are passed on.
  if (a) {
    SendReset(ctx, *a, false);
  } else if (a.error() != coorddb::ErrNotFound) {
    return Fail(a.error());
  }
  return Ok();
}

bool Service::Impl::MailAllowed(const Context& ctx, std::string_view email) {
  // Uses the failure counter under its own prefix to count mails. The count includes this one, so
  // the mail that reaches the maximum still goes out. If the store fails, nothing is sent.
  auto n = db->AddFailure(ctx, "mail:" + std::string(email), Now(), kMailWindow);
  if (!n) {
    Log().Warn("mail throttle", {{"err", n.error()}});
    return false;
  }
  if (*n > kMaxMailsPerAddress) {
    Log().Warn("mail not sent: too many for this address", {{"to", std::string(email)}});
    return false;
  }
  return true;
}

void Service::Impl::SendConfirmation(const Context& ctx, const coorddb::Account& a) {
  if (!MailAllowed(ctx, a.email)) return;
  std::string token = RandomToken();
  // Stored before the mail goes out, so no link is sent that the store doesn't know. The caller
  // isn't told of a failure; it is only logged.
  if (auto st =
          db->CreateToken(ctx, TokenHash(token), coorddb::kTokenConfirm, a.id, Now() + kConfirmLifetime);
      !st) {
    Log().Warn("store confirmation token", {{"err", st.error()}});
    return;
  }
  std::string link = Link("/confirm?token=" + token);
  deps.mailer->Send({a.email,
                     "Bitte bestätige dein Tavik-Konto",
                     "Hallo,\n\n"
                     "mit dieser E-Mail-Adresse wurde ein Tavik-Konto angelegt. Bitte bestätige die Adresse "
                     "über diesen Link (48 Stunden gültig):\n\n  " +
                         link +
                         "\n\nWenn du kein Konto angelegt hast, kannst du diese E-Mail einfach ignorieren.\n",
                     {link}});
}

// The flag changes the subject and the introduction; both forms carry the same kind of reset link.
// The mail limit is shared with confirmation mails to that address.
void Service::Impl::SendReset(const Context& ctx, const coorddb::Account& a, bool existingAccount) {
  if (!MailAllowed(ctx, a.email)) return;
  std::string token = RandomToken();
  if (auto st = db->CreateToken(ctx, TokenHash(token), coorddb::kTokenReset, a.id, Now() + kResetLifetime);
      !st) {
    Log().Warn("store reset token", {{"err", st.error()}});
    return;
  }
  std::string link = Link("/reset?token=" + token);
  std::string intro = existingAccount
                          ? "jemand wollte mit dieser E-Mail-Adresse ein neues Tavik-Konto anlegen. Es gibt "
                            "aber schon ein Konto mit dieser Adresse. Melde dich in Tavik einfach damit an."
                          : "jemand möchte das Passwort deines Tavik-Kontos zurücksetzen.";
  deps.mailer->Send({a.email,
                     existingAccount ? "Du hast schon ein Tavik-Konto" : "Passwort für Tavik zurücksetzen",
                     "Hallo,\n\n" + intro +
                         "\n\nFalls du dein Passwort vergessen hast, kannst du hier ein neues festlegen "
                         "(eine Stunde gültig):\n\n  " +
                         link + "\n\nWenn du das nicht warst, kannst du diese E-Mail einfach ignorieren.\n",
                     {link}});
}

}  // namespace tavik::coordserver
