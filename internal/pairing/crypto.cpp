// Nonces, commitments, safety words and passphrase suggestions.
#include <array>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "pairing/pairing.h"

namespace tavik::pairing {

// VerifyCommitment returns this same error for a wrong length, bad hex and a wrong digest, so a
// caller cannot tell the cases apart.
const Error ErrNonceMismatch = Error::Sentinel("nonce does not match commitment");
const Error ErrInvalidSafetyInput = Error::Sentinel("invalid safety code input");

namespace {
// Domain labels: they keep a commitment or a safety-word digest from ever
// equalling a hash made for another purpose. Both sides must use the same.
constexpr std::string_view kCommitLabel = "tavik-commit";  // 12 bytes
constexpr std::string_view kSafetyLabel = "tavik-sas";     // 9 bytes
static_assert(kCommitLabel.size() == 12 && kSafetyLabel.size() == 9);

constexpr size_t kNonceBytes = 32;
constexpr size_t kKeyBytes = 32;
constexpr int kPassphraseWords = 6;

// Accepts exactly 64 hex digits in either case; a decoding failure and a wrong size both become
// ErrInvalidSafetyInput.
Result<Bytes> decodeNonce(std::string_view hex) {
  auto b = HexDecode(hex);
  if (!b || b->size() != kNonceBytes) return Fail(ErrInvalidSafetyInput);
  return b;
}
}  // namespace

NonceCommitment NewNonce() {
  NonceCommitment n;
  n.nonce = HexEncode(RandomBytes(kNonceBytes));
  n.commitment = *Commit(n.nonce);  // our own hex always decodes
  return n;
}

// Hashes the label and then the decoded bytes, not the hex text, so the case of the nonce's digits
// does not change the result. The length is not checked here.
Result<std::string> Commit(std::string_view nonceHex) {
  TAVIK_ASSIGN_WRAP(Bytes raw, HexDecode(nonceHex), "commit nonce");
  Sha256Hasher h;
  h.Update(AsBytes(kCommitLabel));
  h.Update(raw);
  auto digest = h.Final();
  return HexEncode(digest);
}

Status VerifyCommitment(std::string_view nonceHex, std::string_view commitment) {
  // Commit takes hex of other lengths too, so the 64-character rule has to be enforced here.
  if (nonceHex.size() != 2 * kNonceBytes) return Fail(ErrNonceMismatch);
  auto expected = Commit(nonceHex);
  if (!expected) return Fail(ErrNonceMismatch);
  // This compares hex text, so a commitment in upper case is refused even if its bytes are right.
  if (!ConstantTimeEqual(AsBytes(*expected), AsBytes(commitment))) return Fail(ErrNonceMismatch);
  return Ok();
}

// Both devices must pass the arguments by role, inviter first, not as own and peer, or their words
// differ. Fixed sizes keep the field boundaries unambiguous: 9 label bytes plus four 32-byte
// fields, 137 in all.
Result<std::array<std::string, 4>> SafetyWords(std::span<const uint8_t> inviterKey,
                                               std::span<const uint8_t> inviteeKey,
                                               std::string_view inviterNonceHex,
                                               std::string_view inviteeNonceHex) {
  TAVIK_ASSIGN(Bytes inviterNonce, decodeNonce(inviterNonceHex));
  TAVIK_ASSIGN(Bytes inviteeNonce, decodeNonce(inviteeNonceHex));
  if (inviterKey.size() != kKeyBytes || inviteeKey.size() != kKeyBytes) return Fail(ErrInvalidSafetyInput);
  Sha256Hasher h;
  h.Update(AsBytes(kSafetyLabel));
  h.Update(inviterKey);
  h.Update(inviteeKey);
  h.Update(inviterNonce);
  h.Update(inviteeNonce);
  auto digest = h.Final();
  std::array<std::string, 4> words;
  // One digest byte picks one word, so the four words carry the first 32 bits of the digest, and
  // the table needs an entry for every byte value.
  for (size_t i = 0; i < words.size(); ++i) words[i] = std::string(WordTable()[digest[i]]);
  return words;
}

std::string SuggestPassphrase() {
  auto pick = RandomBytes(kPassphraseWords);
  std::string out;
  for (size_t i = 0; i < pick.size(); ++i) {
    if (i > 0) out += '-';
    out += AsciiLower(WordTable()[pick[i]]);
  }
  return out;
}

}  // namespace tavik::pairing
