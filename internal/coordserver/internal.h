// The service's parts, shared by its source files. Internal to coordserver.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "coordclient/records.h"
#include "coorddb/coorddb.h"
#include "coordserver/coordserver.h"

namespace tavik::coordserver {

using Json = coordclient::Json;

// The device whose signature a request carries (on the request's context).
struct Caller {
  std::string key;  // lower-case hex
  std::string id;   // device ID
  // The request's nonce; not yet recorded when the handler records it with
  // its own write (one transaction instead of two).
  coorddb::Nonce nonce;
  bool nonceRecorded = false;
};

// The refusal of a request whose nonce was used already.
Error Replayed();

// Limits.
inline constexpr size_t kMaxBody = 256 * 1024;
inline constexpr int64_t kMaxQuota = int64_t{1} << 50;
inline constexpr auto kLoginLifetime = 15min;
inline constexpr int kMaxOpenLogins = 5;
inline constexpr int kMaxCodeFailures = 5;
inline constexpr auto kInviteLifetime = std::chrono::hours(24 * 7);
inline constexpr int kMaxOpenInvites = 50;
inline constexpr auto kPairingMaxAge = std::chrono::hours(24 * 7);
inline constexpr auto kPairingShownAfterEnd = std::chrono::hours(24 * 30);
inline constexpr auto kConfirmLifetime = std::chrono::hours(48);
inline constexpr auto kResetLifetime = 1h;
inline constexpr auto kThrottleWindow = 15min;
inline constexpr int kMaxLoginFailures = 5;         // per account e-mail and window
inline constexpr int kMaxDeviceLoginFailures = 20;  // per device and window
inline constexpr auto kMailWindow = 1h;
inline constexpr int kMaxMailsPerAddress = 5;

// A refusal: HTTP status, a stable snake_case code, an English message.
struct Refusal {
  int status;
  std::string code;
  std::string message;
};
Refusal AsRefusal(const Error& e);
Error Refuse(int status, std::string code, std::string message);

// Password hashes: scrypt (OpenSSL) with a random salt, self-describing.
std::string HashPassword(std::string_view password, int logN);
bool CheckPassword(std::string_view password, std::string_view hash);
// Bounds the hashes computed at once (each takes 2^logN * 1 KiB of memory).
class HashGate {
 public:
  explicit HashGate(int slots) : free_(slots) {}
  // Sets the number of slots (before first use).
  void Reset(int slots) { free_ = slots; }
  void Enter();
  void Leave();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// Trimmed and lower-cased; false when it is no plausible address.
bool NormalizeEmail(std::string_view in, std::string& out);
// Why a password is refused ("" when it is fine).
std::string WeakPassword(std::string_view password, std::string_view email);
// A random code of `groups` groups of 4 from an alphabet without look-alikes.
std::string RandomCode(int groups);
// Upper case without blanks and dashes, for comparing typed codes.
std::string CanonicalCode(std::string_view code);
std::string RandomID();     // a random UUID, 36 lower-case characters
std::string RandomToken();  // 43 URL-safe characters
std::string TokenHash(std::string_view token);

struct Service::Impl {
  Config cfg;
  Deps deps;
  std::unique_ptr<coorddb::Store> db;
  std::string prefix;  // the path of publicURL ("" or "/x")
  http::Router router;
  HashGate hashGate{4};
  mutable std::mutex mu;
  std::string addr;

  Time Now() const { return deps.clock->Now(); }
  const Logger& Log() const { return deps.log; }
  std::string Link(std::string_view path) const;  // publicURL + path

  // Routes.
  Status Routes();
  Status ApiRoutes();
  Status PageRoutes();

  // Accounts (shared by the API and the pages). Each fails with a refusal.
  Result<coorddb::Account> CheckLogin(const Context& ctx, std::string_view email, std::string_view password,
                                      std::string_view deviceKey);
  Status SignUp(const Context& ctx, std::string_view email, std::string_view password);
  Status Forgot(const Context& ctx, std::string_view email);
  void SendConfirmation(const Context& ctx, const coorddb::Account& a);
  void SendReset(const Context& ctx, const coorddb::Account& a, bool existingAccount);
  bool MailAllowed(const Context& ctx, std::string_view email);

  // Signature check of one request: the caller, or a refusal. Unless
  // `deferNonce`, the nonce is recorded here.
  Result<Caller> Verify(http::Request& r, std::string& body, bool deferNonce);
};

// Writes {"error":{"code":..., "message":...}} with the refusal's status.
void WriteRefusal(http::ResponseWriter& w, const Refusal& r);
void WriteJSON(http::ResponseWriter& w, int status, const Json& body);

}  // namespace tavik::coordserver
