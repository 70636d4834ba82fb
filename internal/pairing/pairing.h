// Pairing: the LAN pair-request protocol (POST "/v1/pair-request") and the small
// cryptographic operations of pairing over the internet: a nonce with its
// commitment, the check of a revealed nonce, the four safety words both users
// compare, and passphrase suggestions.
//
// Receiving side (behind the LAN transport, which lets this one route through
// for devices that are not buddies yet):
//   lan->allowUnpaired = pairing::IsRequest;
//   pairing::Handler h{.onRequest = [&](const Context& ctx, const pairing::Incoming& in) {
//     return agent.OnPairRequest(ctx, in);   // store it for the user
//   }};
//   router.Handle("POST /v1/pair-request", h);
// Sending side:
//   TAVIK_ASSIGN(auto status, pairing::Send(ctx, *pc.client, pc.baseURL, name, port));
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "identity/identity.h"

namespace tavik::pairing {

// ---------------------------------------------------------------------------
// The pair-request protocol

inline constexpr std::string_view kPath = "/v1/pair-request";
inline constexpr size_t kMaxBody = 1024;     // request and answer bodies are read up to this
inline constexpr size_t kMaxNameChars = 60;  // code points, after trimming

// "too many pending requests": onRequest's answer when the receiver holds too
// many pending requests (the sender gets 429).
extern const Error ErrTooManyRequests;
// The error of a Handler without onRequest: nothing can be stored yet.
extern const Error ErrNoReceiver;

// The request body: {"name": the sender's device name, "port": its LAN peer port}.
struct Request {
  std::string name;
  int port = 0;
};

// The answer's "status".
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusAlreadyPaired = "already_paired";

// What the receiver hands to the agent.
struct Incoming {
  identity::PublicKey publicKey{};  // from the TLS handshake
  std::string name;                 // trimmed
  std::string address;              // the connection's source IP with the body's port
};

// True exactly for POST "/v1/pair-request" (the LAN transport's allowUnpaired).
bool IsRequest(const http::Request& r);

// The receiving side.
struct Handler {
  // Stores the request for the user; must be safe for concurrent calls.
  // ErrTooManyRequests answers 429, any other error 500. Absent: every valid
  // request is answered 500 (ErrNoReceiver), nothing is accepted.
  std::function<Status(const Context&, const Incoming&)> onRequest;

  void ServeHTTP(http::Request& r, http::ResponseWriter& w) const;
  void operator()(http::Request& r, http::ResponseWriter& w) const { ServeHTTP(r, w); }
};

// Sends a pair request with this device's name and LAN peer port to the peer
// at `baseURL` and returns the answer's status ("pending", "already_paired").
// Errors: "encode request: ...", "build request: ...", "buddy not reachable:
// ...", "buddy answered <code>", "decode response: ...".
Result<std::string> Send(const Context& ctx, http::Client& client, std::string_view baseURL,
                         std::string_view name, int port);

// ---------------------------------------------------------------------------
// Nonces, commitments, safety words and passphrases

// "nonce does not match commitment"
extern const Error ErrNonceMismatch;
// "invalid safety code input"
extern const Error ErrInvalidSafetyInput;

// A fresh random nonce (64 lower-case hexadecimal characters) and its commitment.
struct NonceCommitment {
  std::string nonce;
  std::string commitment;
};
NonceCommitment NewNonce();

// The commitment (64 lower-case hexadecimal characters) of a nonce given in
// hexadecimal of either case. Fails on text that isn't hexadecimal.
Result<std::string> Commit(std::string_view nonceHex);

// Ok when `nonceHex` is exactly 64 hexadecimal characters whose commitment is
// exactly `commitment` (compared as text, in constant time); else ErrNonceMismatch.
Status VerifyCommitment(std::string_view nonceHex, std::string_view commitment);

// The four safety words of a pairing, from both devices' public keys (32 bytes
// each) and both nonces (hexadecimal of 32 bytes each), the inviter's first.
// Wrong lengths or bad hexadecimal: ErrInvalidSafetyInput.
Result<std::array<std::string, 4>> SafetyWords(std::span<const uint8_t> inviterKey,
                                               std::span<const uint8_t> inviteeKey,
                                               std::string_view inviterNonceHex,
                                               std::string_view inviteeNonceHex);

// Six random words of the table in lower case joined by "-" (48 bits of choice).
std::string SuggestPassphrase();

// The 256 words, entry i selected by a byte of value i.
const std::array<std::string_view, 256>& WordTable();

}  // namespace tavik::pairing
