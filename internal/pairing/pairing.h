// Pairing: the LAN pair-request protocol (POST "/v1/pair-request") and the small
// cryptographic operations of pairing over the internet: a nonce with its
// commitment, the check of a revealed nonce, the four safety words both users
// compare, and passphrase suggestions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::pairing {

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
