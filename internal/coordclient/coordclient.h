// The agent's client of the coordinator service: every request signed with the
// device's Ed25519 key (four headers, no login state), sent over HTTPS with
// libcurl (system trust store, proxy variables, redirects), answered as JSON.
//
//   TAVIK_ASSIGN(auto c, coordclient::Client::New("https://coord.example", id));
//   TAVIK_ASSIGN(auto hello, c->Hello(ctx, {.name = "pc", .platform = "linux", .version = "v0.9.0"}));
//   if (err.Is(coordclient::ErrUnreachable)) ...                 // no answer at all
//   if (auto* api = err.As<coordclient::APIError>()) api->status  // a refusal
//
// A Client holds no mutable state after New besides its pool of idle
// connections: any number of requests may run on it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "coordclient/records.h"
#include "identity/identity.h"

namespace tavik::coordclient {

// "coordinator not reachable": every failure to get an answer wraps it.
extern const Error ErrUnreachable;

// The coordinator answered with a status of 300 or more. Attached to the
// returned error as its detail: `err.As<APIError>()`. The error's text is
// "coordinator: <status> <code>: <message>".
struct APIError final : ErrorDetail {
  int status = 0;
  std::string code;
  std::string message;
};
Error MakeAPIError(int status, std::string code, std::string message);

// The signature headers.
inline constexpr std::string_view kHeaderPublicKey = "X-Tavik-Public-Key";
inline constexpr std::string_view kHeaderTimestamp = "X-Tavik-Timestamp";
inline constexpr std::string_view kHeaderNonce = "X-Tavik-Nonce";
inline constexpr std::string_view kHeaderSignature = "X-Tavik-Signature";
inline constexpr std::string_view kSchemeTag = "TAVIK1";

inline constexpr std::chrono::milliseconds kRequestTimeout{20'000};
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The text that is signed: scheme tag, method, request target, timestamp,
// nonce and the SHA-256 of the body (lower hex), joined by line feeds.
std::string Canonical(std::string_view method, std::string_view target, std::string_view timestamp,
                      std::string_view nonce, std::span<const uint8_t> body);
// The four signature headers of one request, in the order above. The same
// inputs give the same headers.
Headers Sign(std::span<const uint8_t, identity::kPrivateKeySize> privateKey, std::string_view method,
             std::string_view target, std::string_view nonce, std::span<const uint8_t> body, Time now);
// 18 random bytes in unpadded URL-safe Base64 (24 characters).
std::string randomNonce();
// Plain http to exactly localhost, 127.0.0.1 or ::1 (any port).
bool isLocalHTTP(std::string_view url);
// Escapes one path segment ("/" becomes "%2F").
std::string PathEscape(std::string_view segment);

struct Options {
  // Total time of one request: connecting, sending, waiting, reading.
  std::chrono::milliseconds timeout = kRequestTimeout;
  std::shared_ptr<Clock> clock;        // default: the system clock
  std::function<std::string()> nonce;  // default: randomNonce
  std::string caFile;                  // extra trust anchors (PEM); default: the system store only
};

// Decodes a successful answer's JSON; an error becomes "decode response: %w".
using Decoder = std::function<Status(const Json&)>;

class Client {
 public:
  // Validates and normalises the URL: "https" (any host), or "http" on
  // localhost / 127.0.0.1 / [::1]; trailing slashes are dropped, a path
  // prefix stays. Else "coordinator url must be https (or http on localhost): %q".
  static Result<std::shared_ptr<Client>> New(std::string_view url, const identity::Identity& id,
                                             Options opts = {});
  ~Client();

  const std::string& BaseURL() const { return baseURL_; }

  // One signed request to baseURL + path. `in` (when given) goes out as the
  // JSON body; `out` (when given) receives the decoded JSON of a 2xx answer.
  Status Do(const Context& ctx, std::string_view method, std::string_view path, const Json* in = nullptr,
            const Decoder& out = nullptr) const;

  // --- operations (one per endpoint)
  Result<HelloResult> Hello(const Context& ctx, const coordclient::Hello& h) const;
  Result<LoginRequest> CreateLoginRequest(const Context& ctx) const;
  // The request's status text and its account (when approved).
  Result<LoginStatus> LoginRequestStatus(const Context& ctx, std::string_view id) const;
  // The account's e-mail address as the coordinator spells it.
  Result<std::string> AccountLogin(const Context& ctx, std::string_view email,
                                   std::string_view password) const;
  Status AccountSignUp(const Context& ctx, std::string_view email, std::string_view password) const;
  Status AccountForgot(const Context& ctx, std::string_view email) const;
  Result<Invite> CreateInvite(const Context& ctx, int64_t quotaBytes, std::string_view commitment) const;
  Result<EmailInvite> InviteByEmail(const Context& ctx, std::string_view email, int64_t quotaBytes,
                                    std::string_view commitment) const;
  Result<coordclient::OpenInvites> OpenInvites(const Context& ctx) const;
  Result<Pairing> AcceptInvite(const Context& ctx, std::string_view code, int64_t quotaBytes,
                               std::string_view nonce) const;
  Result<Pairing> AcceptInviteByID(const Context& ctx, std::string_view inviteID, int64_t quotaBytes,
                                   std::string_view nonce) const;
  Status DeclineInvite(const Context& ctx, std::string_view inviteID) const;
  Result<std::vector<Pairing>> Pairings(const Context& ctx) const;
  Status PairingAction(const Context& ctx, std::string_view pairingID, std::string_view action,
                       const Json* body = nullptr) const;
  Result<std::vector<Command>> Commands(const Context& ctx) const;
  Status CommandDone(const Context& ctx, std::string_view commandID, std::string_view errorText) const;
  Status ReportStatus(const Context& ctx, const StatusReport& r) const;
  Result<std::vector<PeerInfo>> Peers(const Context& ctx) const;

  struct Transport;

 private:
  Client() = default;
  std::string baseURL_;
  identity::Identity id_;
  Options opts_;
  std::shared_ptr<Transport> http_;
};

}  // namespace tavik::coordclient
