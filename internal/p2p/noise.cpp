// The Noise secure channel of libp2p: Noise_XX_25519_ChaChaPoly_SHA256 with an
// empty prologue; the responder's identity payload rides in the second
// message, the initiator's in the third. X25519, ChaCha20-Poly1305, SHA-256
// and HMAC come from OpenSSL.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "p2p/conn.h"
#include "p2p/wire.h"

namespace tavik::p2p::detail {
namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";  // exactly 32 bytes
constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";
constexpr size_t kDHLen = 32;
constexpr size_t kHashLen = 32;
// Upper bound for an identity payload, checked before it is parsed.
constexpr size_t kMaxPayload = 8192;
// Messages that go out in one socket write. The send and receive buffers are sized from it too.
constexpr size_t kOutMessages = 8;

using Key32 = std::array<uint8_t, 32>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Error handshakeError(std::string_view what) { return Errorf("noise handshake: {}", what); }

// HMAC-SHA256 over a followed by b; the output fills the 32 bytes exactly.
Key32 hmac(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  Bytes data(a.begin(), a.end());
  data.insert(data.end(), b.begin(), b.end());
  Key32 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// Noise's HKDF with two outputs.
std::pair<Key32, Key32> hkdf(const Key32& ck, std::span<const uint8_t> ikm) {
  Key32 temp = hmac(ck, ikm);
  const uint8_t one = 1, two = 2;
  // The first output is HMAC(temp, 0x01) and the second HMAC(temp, first output followed by 0x02),
  // so the order of the two calls is fixed.
  Key32 o1 = hmac(temp, {&one, 1});
  Key32 o2 = hmac(temp, o1, {&two, 1});
  return {o1, o2};
}

struct DHKey {
  PkeyPtr key{nullptr, EVP_PKEY_free};
  Key32 pub{};
};

Result<DHKey> generateDH() {
  DHKey k;
  k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  size_t len = k.pub.size();
  if (!k.key || EVP_PKEY_get_raw_public_key(k.key.get(), k.pub.data(), &len) != 1) {
    return Fail(OpenSSLError("noise: x25519 key"));
  }
  return k;
}

// Gives one error for every failure, including a peer key that OpenSSL does not accept. Its error
// queue belongs to the thread, so it is emptied here; otherwise a later, unrelated report could
// pick up the old entry.
Result<Key32> dh(const DHKey& own, std::span<const uint8_t> peerPub) {
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size()),
               EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(EVP_PKEY_CTX_new(own.key.get(), nullptr),
                                                                EVP_PKEY_CTX_free);
  Key32 out{};
  size_t len = out.size();
  if (!peer || !c || EVP_PKEY_derive_init(c.get()) != 1 ||
      EVP_PKEY_derive_set_peer(c.get(), peer.get()) != 1 || EVP_PKEY_derive(c.get(), out.data(), &len) != 1 ||
      len != 32) {
    ERR_clear_error();
    return Fail(handshakeError("key agreement failed"));
  }
  return out;
}

// The symmetric state of the handshake.
class Symmetric {
 public:
  Symmetric() {
    // Noise uses a name of exactly the hash length as the first hash value without hashing it. The
    // copy reads 32 bytes, so the name must not get shorter.
    std::memcpy(h_.data(), kProtocolName.data(), kHashLen);
    ck_ = h_;
    MixHash({});  // the empty prologue
  }
  // h becomes SHA-256(h followed by data). Both sides must mix the same bytes in the same order;
  // as h is the associated data of later messages, a difference shows up as a failed decryption.
  void MixHash(std::span<const uint8_t> data) {
    Bytes b(h_.begin(), h_.end());
    b.insert(b.end(), data.begin(), data.end());
    h_ = Sha256(b);
  }
  // Replaces the chaining key and the cipher key. SetKey also restarts the nonce at 0, so the
  // first message under each new key uses nonce 0.
  void MixKey(const Key32& ikm) {
    auto [ck, k] = hkdf(ck_, ikm);
    ck_ = ck;
    cipher_.SetKey(k);
  }
  // Before the first MixKey there is no key and the bytes pass through unchanged. Afterwards the
  // output is 16 bytes longer than the input because of the tag.
  Result<Bytes> EncryptAndHash(std::span<const uint8_t> plain) {
    Bytes out;
    if (!cipher_.HasKey()) {
      out.assign(plain.begin(), plain.end());
    } else {
      out.resize(plain.size() + kNoiseTagSize);
      std::span<const uint8_t> parts[] = {plain};
      TAVIK_TRY(cipher_.Encrypt(h_, parts, out.data()));
    }
    // What goes over the wire is hashed, not the plaintext, because that is what the receiver can
    // mix before it moves on.
    MixHash(out);
    return out;
  }
  Result<Bytes> DecryptAndHash(std::span<const uint8_t> cipher) {
    Bytes out;
    if (!cipher_.HasKey()) {
      out.assign(cipher.begin(), cipher.end());
    } else {
      if (cipher.size() < kNoiseTagSize) return Fail(handshakeError("message too short"));
      out.resize(cipher.size() - kNoiseTagSize);
      if (!cipher_.Decrypt(h_, cipher, out.data())) return Fail(handshakeError("decryption failed"));
    }
    // Must come after the decryption, which needs h as it was when the sender encrypted.
    MixHash(cipher);
    return out;
  }
  // The first key is for initiator to responder, the second for the way back. Handshake therefore
  // passes (send_, recv_) as initiator and (recv_, send_) as responder.
  void Split(CipherState& c1, CipherState& c2) {
    auto [k1, k2] = hkdf(ck_, {});
    c1.SetKey(k1);
    c2.SetKey(k2);
  }

 private:
  // h_ is the running hash of the handshake; ck_ is the chaining key from which MixKey and Split
  // derive the cipher keys.
  Key32 h_{}, ck_{};
  CipherState cipher_;
};

}  // namespace

// ---------------------------------------------------------------------------
// CipherState

namespace {

// Four zero bytes, then the counter in little-endian order: n = 258 gives 00 00 00 00 02 01 and
// six more zeros.
void nonceBytes(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

// One message with nonce n on a context set up with the key.
bool seal(EVP_CIPHER_CTX* c, uint64_t n, std::span<const uint8_t> ad,
          std::span<const std::span<const uint8_t>> plain, uint8_t* out) {
  uint8_t iv[12];
  nonceBytes(n, iv);
  int len = 0;
  // Null for cipher and key keeps those set by SetKey and changes the nonce alone, so one context
  // serves many messages.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1) return false;
  // A null output tells OpenSSL that the input is associated data: authenticated, but not part of
  // the ciphertext.
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  // The pieces are encrypted back to back as one message. The cipher does not pad, so out needs
  // room for the sum of the pieces plus the tag.
  size_t off = 0;
  for (auto p : plain) {
    if (p.empty()) continue;
    if (EVP_EncryptUpdate(c, out + off, &len, p.data(), static_cast<int>(p.size())) != 1) return false;
    off += static_cast<size_t>(len);
  }
  return EVP_EncryptFinal_ex(c, out + off, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kNoiseTagSize, out + off + len) == 1;
}

// Decrypts the first `headLen` bytes of the plaintext to `head` and the rest
// to `tail` (which may be where the ciphertext is).
bool open(EVP_CIPHER_CTX* c, uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> cipher,
          uint8_t* head, size_t headLen, uint8_t* tail) {
  // Without this check the subtraction for body below would wrap around.
  if (cipher.size() < kNoiseTagSize) return false;
  uint8_t iv[12];
  nonceBytes(n, iv);
  int len = 0;
  size_t body = cipher.size() - kNoiseTagSize;
  // Callers pass SIZE_MAX to get everything in head. Clamped to the body, that leaves nothing for
  // tail, which may then be null since empty input skips the OpenSSL call.
  headLen = std::min(headLen, body);
  auto update = [&](uint8_t* out, std::span<const uint8_t> in) {
    return in.empty() || EVP_DecryptUpdate(c, out, &len, in.data(), static_cast<int>(in.size())) == 1;
  };
  uint8_t last = 0;
  // The plaintext is written before the final call has checked the tag. When this returns false,
  // the contents of head and tail must not be used.
  return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 && update(nullptr, ad) &&
         update(head, cipher.subspan(0, headLen)) && update(tail, cipher.subspan(headLen, body - headLen)) &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kNoiseTagSize,
                             const_cast<uint8_t*>(cipher.data() + body)) == 1 &&
         EVP_DecryptFinal_ex(c, &last, &len) == 1;
}

}  // namespace

CipherState::CipherState() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {}

CipherState::~CipherState() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

// Keeps a copy of the key, from which withSpare sets up further states, and restarts the counter.
// Setting the same key again and going on with Encrypt would repeat nonces.
void CipherState::SetKey(std::span<const uint8_t, 32> key) {
  std::copy(key.begin(), key.end(), key_.begin());
  EVP_EncryptInit_ex(enc_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  hasKey_ = true;
  n_ = 0;
}

Status CipherState::Encrypt(std::span<const uint8_t> ad, std::span<const std::span<const uint8_t>> plain,
                            uint8_t* out) {
  // The highest nonce value is reserved by Noise and is not used for messages.
  if (n_ == UINT64_MAX) return Fail("noise: nonce exhausted");
  if (!seal(enc_, n_, ad, plain, out)) return Fail(OpenSSLError("noise encrypt"));
  ++n_;
  return Ok();
}

Status CipherState::Decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> cipher, uint8_t* plain) {
  return DecryptSplit(ad, cipher, plain, SIZE_MAX, nullptr);
}

Status CipherState::DecryptSplit(std::span<const uint8_t> ad, std::span<const uint8_t> cipher, uint8_t* head,
                                 size_t headLen, uint8_t* tail) {
  if (cipher.size() < kNoiseTagSize || n_ == UINT64_MAX) return Fail("noise: bad message");
  if (!open(dec_, n_, ad, cipher, head, headLen, tail)) {
    ERR_clear_error();
    return Fail("noise: message authentication failed");
  }
  // The counter moves on after success alone. It is not sent, so both sides must handle the
  // messages of a direction in the same order.
  ++n_;
  return Ok();
}

// Leaves the counter alone, so the caller must supply a nonce from Reserve and use it once: two
// messages under the same key and nonce break the cipher. It still changes enc_, so concurrent
// calls need a state each, which withSpare provides.
Status CipherState::EncryptAt(uint64_t n, std::span<const std::span<const uint8_t>> plain, uint8_t* out) {
  if (!seal(enc_, n, {}, plain, out)) return Fail(OpenSSLError("noise encrypt"));
  return Ok();
}

Status CipherState::DecryptAt(uint64_t n, std::span<const uint8_t> cipher, uint8_t* plain) {
  if (!open(dec_, n, {}, cipher, plain, SIZE_MAX, nullptr)) {
    ERR_clear_error();
    return Fail("noise: message authentication failed");
  }
  return Ok();
}

// Hands out k consecutive nonces: with the counter at 5 and k = 3 the caller owns 5, 6 and 7, and
// the next message gets 8. The comparison is written as a subtraction so that it cannot overflow.
Result<uint64_t> CipherState::Reserve(size_t k) {
  if (k >= UINT64_MAX - n_) return Fail("noise: nonce exhausted");
  uint64_t first = n_;
  n_ += k;
  return first;
}

// Nonces follow the order of the span, so the messages must be sent in that order. Unused entries
// of m.in are empty, and seal skips them.
Status CipherState::EncryptMany(std::span<Message> msgs) {
  for (auto& m : msgs) TAVIK_TRY(Encrypt({}, m.in, m.out));
  return Ok();
}

// ---------------------------------------------------------------------------
// Payload

Result<Bytes> MakeNoisePayload(const PrivateKey& key, std::span<const uint8_t> staticKey) {
  // The identity key signs the Noise static key, which ties the two together. The prefix keeps the
  // signature from being valid for some other purpose. VerifyNoisePayload must build the same
  // bytes.
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), staticKey.begin(), staticKey.end());
  TAVIK_ASSIGN(Bytes sig, key.Sign(msg));
  wire::ProtoWriter w;
  w.BytesField(1, key.Public().Marshal());
  w.BytesField(2, sig);
  return w.Take();
}

// The static key must be the one received in this handshake; the signature then proves that its
// owner also holds the identity key. The result is that identity key.
Result<PublicKey> VerifyNoisePayload(std::span<const uint8_t> payload, std::span<const uint8_t> staticKey) {
  if (payload.size() > kMaxPayload) return Fail(handshakeError("payload too large"));
  wire::ProtoReader r(payload);
  std::span<const uint8_t> keyBytes, sig;
  // The flags tell a missing field from an empty one. Other fields are skipped, and when a field
  // is repeated the last value counts.
  bool haveKey = false, haveSig = false;
  while (r.Next()) {
    if (r.WireType() != 2) continue;
    if (r.Field() == 1) keyBytes = r.BytesValue(), haveKey = true;
    if (r.Field() == 2) sig = r.BytesValue(), haveSig = true;
  }
  // The loop also ends on malformed input, so this has to be asked before the fields are used.
  if (r.Failed()) return Fail(handshakeError("malformed payload"));
  if (!haveKey || !haveSig) return Fail(handshakeError("payload without identity key or signature"));
  auto key = PublicKey::Unmarshal(keyBytes);
  if (!key) return Fail(Wrap(key.error(), "noise handshake"));
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), staticKey.begin(), staticKey.end());
  if (!key->Verify(msg, sig)) return Fail(handshakeError("invalid identity signature"));
  return *key;
}

// ---------------------------------------------------------------------------
// SecureConn

SecureConn::SecureConn(std::unique_ptr<RawConn> raw)
    : raw_(std::move(raw)),
      rawBuf_(kOutMessages * (kNoiseMaxMessage + 2) + 4096),
      out_(kOutMessages * (kNoiseMaxMessage + 2)) {}
SecureConn::~SecureConn() = default;

// Makes at least need unread bytes available at rawPos_. It may move or overwrite the buffer, so
// pointers into it must be taken afterwards, and decrypted bytes still waiting there (plainLen_ >
// 0) must have been read first.
Status SecureConn::fillRaw(size_t need) {
  if (rawEnd_ - rawPos_ >= need) return Ok();
  // Move the rest to the front only when a whole message may no longer fit
  // behind it (or nothing is left), so the move stays rare and short.
  if (rawPos_ == rawEnd_) {
    rawPos_ = rawEnd_ = 0;
  } else if (rawBuf_.size() - rawPos_ < std::max(need, kNoiseMaxMessage + 2)) {
    std::memmove(rawBuf_.data(), rawBuf_.data() + rawPos_, rawEnd_ - rawPos_);
    rawEnd_ -= rawPos_;
    rawPos_ = 0;
  }
  while (rawEnd_ - rawPos_ < need) {
    // The hook runs before each read of the socket, which may block, and not when the buffer
    // already holds enough.
    if (beforeRawRead_) beforeRawRead_();
    // Asks for as much as fits, so parts of later messages may arrive as well; they stay buffered
    // for the next call.
    TAVIK_ASSIGN(size_t n, raw_->ReadSome(std::span(rawBuf_).subspan(rawEnd_)));
    if (n == 0) return Fail(ErrClosed);
    rawEnd_ += n;
  }
  return Ok();
}

Result<Bytes> SecureConn::ReadMessage() {
  TAVIK_TRY(fillRaw(2));
  // The length is big-endian: bytes 0x01 0x2c mean 300. It does not count its own two bytes.
  size_t len = (size_t(rawBuf_[rawPos_]) << 8) | rawBuf_[rawPos_ + 1];
  TAVIK_TRY(fillRaw(2 + len));
  Bytes msg(rawBuf_.begin() + static_cast<ptrdiff_t>(rawPos_ + 2),
            rawBuf_.begin() + static_cast<ptrdiff_t>(rawPos_ + 2 + len));
  rawPos_ += 2 + len;
  return msg;
}

Status SecureConn::WriteMessage(std::span<const uint8_t> msg) {
  if (msg.size() > kNoiseMaxMessage) return Fail("noise: message too long");
  Bytes b{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  b.insert(b.end(), msg.begin(), msg.end());
  return raw_->WriteAll(b);
}

// Must succeed before data is read or written, as it sets the keys of send_ and recv_. The mix,
// encrypt and decrypt calls on ss must happen in the same order as on the other side, so none of
// them can be moved freely.
Status SecureConn::Handshake(const PrivateKey& key, bool initiator, const std::optional<PeerID>& expected) {
  Symmetric ss;
  // The Noise static key is new for each connection; what lasts is the identity key, which signs
  // it in the payload.
  TAVIK_ASSIGN(DHKey s, generateDH());
  TAVIK_ASSIGN(DHKey e, generateDH());
  TAVIK_ASSIGN(Bytes ownPayload, MakeNoisePayload(key, s.pub));
  Key32 re{}, rs{};
  Bytes remotePayload;

  // Takes 32 + 16 = 48 bytes off the front of the input: the encrypted static key and its tag.
  // What remains in the span is the identity payload.
  auto readRemoteStatic = [&](std::span<const uint8_t>& in) -> Status {
    if (in.size() < kDHLen + kNoiseTagSize) return Fail(handshakeError("message too short"));
    TAVIK_ASSIGN(Bytes p, ss.DecryptAndHash(in.subspan(0, kDHLen + kNoiseTagSize)));
    std::memcpy(rs.data(), p.data(), kDHLen);
    in = in.subspan(kDHLen + kNoiseTagSize);
    return Ok();
  };

  if (initiator) {
    // -> e
    ss.MixHash(e.pub);
    // There is no key yet, so this yields no bytes and the message is just the 32-byte key. The
    // call is still needed because it mixes the empty payload into the hash, as the responder
    // does.
    TAVIK_ASSIGN(Bytes p1, ss.EncryptAndHash({}));
    Bytes m1(e.pub.begin(), e.pub.end());
    m1.insert(m1.end(), p1.begin(), p1.end());
    TAVIK_TRY(WriteMessage(m1));
    // <- e, ee, s, es
    TAVIK_ASSIGN(Bytes m2, ReadMessage());
    std::span<const uint8_t> in(m2);
    if (in.size() < kDHLen) return Fail(handshakeError("message too short"));
    std::memcpy(re.data(), in.data(), kDHLen);
    in = in.subspan(kDHLen);
    ss.MixHash(re);
    TAVIK_ASSIGN(Key32 ee, dh(e, re));
    ss.MixKey(ee);
    TAVIK_TRY(readRemoteStatic(in));
    // The responder gets the same secret from the opposite halves, dh(s, re).
    TAVIK_ASSIGN(Key32 es, dh(e, rs));
    ss.MixKey(es);
    TAVIK_ASSIGN(remotePayload, ss.DecryptAndHash(in));
    TAVIK_ASSIGN(remoteKey_, VerifyNoisePayload(remotePayload, rs));
    // -> s, se
    TAVIK_ASSIGN(Bytes sEnc, ss.EncryptAndHash(s.pub));
    TAVIK_ASSIGN(Key32 se, dh(s, re));
    ss.MixKey(se);
    TAVIK_ASSIGN(Bytes pEnc, ss.EncryptAndHash(ownPayload));
    sEnc.insert(sEnc.end(), pEnc.begin(), pEnc.end());
    TAVIK_ASSIGN(remotePeer_, PeerID::FromPublicKey(remoteKey_));
    // Checked before the third message goes out, so our own identity is not sent to a peer other
    // than the expected one.
    if (expected && *expected != remotePeer_) return Fail(ErrPeerIDMismatch);
    TAVIK_TRY(WriteMessage(sEnc));
    ss.Split(send_, recv_);
  } else {
    // -> e
    TAVIK_ASSIGN(Bytes m1, ReadMessage());
    if (m1.size() < kDHLen) return Fail(handshakeError("message too short"));
    std::memcpy(re.data(), m1.data(), kDHLen);
    ss.MixHash(re);
    // Before any key is set this accepts whatever follows the key. The bytes are dropped, but they
    // have to enter the hash.
    TAVIK_TRY(ss.DecryptAndHash(std::span(m1).subspan(kDHLen)));
    // <- e, ee, s, es
    ss.MixHash(e.pub);
    TAVIK_ASSIGN(Key32 ee, dh(e, re));
    ss.MixKey(ee);
    TAVIK_ASSIGN(Bytes sEnc, ss.EncryptAndHash(s.pub));
    TAVIK_ASSIGN(Key32 es, dh(s, re));
    ss.MixKey(es);
    TAVIK_ASSIGN(Bytes pEnc, ss.EncryptAndHash(ownPayload));
    Bytes m2(e.pub.begin(), e.pub.end());
    m2.insert(m2.end(), sEnc.begin(), sEnc.end());
    m2.insert(m2.end(), pEnc.begin(), pEnc.end());
    TAVIK_TRY(WriteMessage(m2));
    // -> s, se
    TAVIK_ASSIGN(Bytes m3, ReadMessage());
    std::span<const uint8_t> in(m3);
    TAVIK_TRY(readRemoteStatic(in));
    // The counterpart of the initiator's dh(s, re).
    TAVIK_ASSIGN(Key32 se, dh(e, rs));
    ss.MixKey(se);
    TAVIK_ASSIGN(remotePayload, ss.DecryptAndHash(in));
    TAVIK_ASSIGN(remoteKey_, VerifyNoisePayload(remotePayload, rs));
    TAVIK_ASSIGN(remotePeer_, PeerID::FromPublicKey(remoteKey_));
    if (expected && *expected != remotePeer_) return Fail(ErrPeerIDMismatch);
    ss.Split(recv_, send_);
  }
  return Ok();
}

// Decrypts one message and returns how many bytes went to dst, which is 0 for an empty message.
// With 1000 bytes of plaintext and a dst of 12, 12 go to the caller and 988 wait in rawBuf_.
Result<size_t> SecureConn::nextMessage(std::span<uint8_t> dst) {
  TAVIK_TRY(fillRaw(2));
  size_t len = (size_t(rawBuf_[rawPos_]) << 8) | rawBuf_[rawPos_ + 1];
  if (len < kNoiseTagSize) return Fail("noise: message too short");
  TAVIK_TRY(fillRaw(2 + len));
  // The part the caller wants goes straight to it; the rest is decrypted in
  // place and read from there.
  uint8_t* body = rawBuf_.data() + rawPos_ + 2;
  size_t plain = len - kNoiseTagSize, head = std::min(plain, dst.size());
  TAVIK_TRY(recv_.DecryptSplit({}, {body, len}, dst.data(), head, body + head));
  plainOff_ = rawPos_ + 2 + head;
  plainLen_ = plain - head;
  rawPos_ += 2 + len;  // the buffer moves only once the rest is read (fillRaw)
  return head;
}

// Tries to read a frame body that arrives as exactly two messages, leaving the second one
// encrypted in dst for OpenDeferred. dst is the body plus 16 spare bytes for that message's tag.
// On nullopt nothing has been consumed, and the caller can use the normal reads.
Result<std::optional<SecureConn::Deferred>> SecureConn::ReadSplit(std::span<uint8_t> dst) {
  using None = std::optional<Deferred>;
  if (plainLen_ > 0 || dst.size() <= kNoiseTagSize) return None();
  const size_t want = dst.size() - kNoiseTagSize;
  auto lenAt = [&](size_t at) { return (size_t(rawBuf_[rawPos_ + at]) << 8) | rawBuf_[rawPos_ + at + 1]; };
  TAVIK_TRY(fillRaw(2));
  size_t n1 = lenAt(0);
  // Only bytes the frame is made of are waited for: a second message when
  // the first does not hold all of it, and that one when the two do.
  if (n1 < kNoiseTagSize || n1 - kNoiseTagSize >= want) return None();
  TAVIK_TRY(fillRaw(2 + n1 + 2));
  size_t n2 = lenAt(2 + n1);
  size_t p1 = n1 - kNoiseTagSize;
  // For a body of 40000 with a first part of 20000, the second message must be 20016 bytes long,
  // tag included. Then p1 + n2 is exactly dst.size(), so the copy below fits.
  if (n2 < kNoiseTagSize || p1 + (n2 - kNoiseTagSize) != want) return None();
  TAVIK_TRY(fillRaw(2 + n1 + 2 + n2));
  uint8_t* first = rawBuf_.data() + rawPos_ + 2;
  TAVIK_TRY(recv_.DecryptSplit({}, {first, n1}, dst.data(), p1, nullptr));
  // Takes the second message's nonce after the first has used its own. Later messages can then be
  // read before this one is decrypted.
  TAVIK_ASSIGN(uint64_t nonce, recv_.Reserve(1));
  std::memcpy(dst.data() + p1, first + n1 + 2, n2);
  rawPos_ += 2 + n1 + 2 + n2;
  return Deferred{nonce, p1, n2};
}

// Runs fn on a state of its own with the connection's key, so several threads can encrypt or
// decrypt at once. The lock covers just taking and returning a state; the pool grows to the number
// of calls that overlapped. The keys must be set already.
Status SecureConn::withSpare(bool send, const std::function<Status(CipherState&)>& fn) {
  std::unique_ptr<CipherState> c;
  {
    std::lock_guard lock(spareMu_);
    auto& list = send ? spareSend_ : spareRecv_;
    if (!list.empty()) {
      c = std::move(list.back());
      list.pop_back();
    }
  }
  if (!c) {
    c = std::make_unique<CipherState>();
    // The fresh state's counter starts at 0 but plays no part: EncryptAt and DecryptAt are given
    // their nonces.
    c->SetKey((send ? send_ : recv_).Key());
  }
  Status st = fn(*c);
  std::lock_guard lock(spareMu_);
  (send ? spareSend_ : spareRecv_).push_back(std::move(c));
  return st;
}

// Decrypts in place and may run on another thread than the reader. Until it succeeds, the bytes
// from d.off on must not be used.
Status SecureConn::OpenDeferred(const Deferred& d, uint8_t* buf) {
  return withSpare(false, [&](CipherState& c) {
    return c.DecryptAt(d.nonce, {buf + d.off, d.len}, buf + d.off);
  });
}

// The receiver counts messages, so those sealed with these nonces must reach the socket in nonce
// order, without gaps.
Result<uint64_t> SecureConn::ReserveSend(size_t messages) { return send_.Reserve(messages); }

// Needs room at out for the two length bytes, all parts and the tag. Too long a message is refused
// before anything is written.
Status SecureConn::SealAt(uint64_t n, std::span<const std::span<const uint8_t>> parts, uint8_t* out) {
  size_t len = kNoiseTagSize;
  for (auto p : parts) len += p.size();
  if (len > kNoiseMaxMessage) return Fail("noise: message too long");
  out[0] = static_cast<uint8_t>(len >> 8);
  out[1] = static_cast<uint8_t>(len);
  return withSpare(true, [&](CipherState& c) { return c.EncryptAt(n, parts, out + 2); });
}

Result<size_t> SecureConn::ReadSome(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  // Bytes left over from the last message come first; a new one may be decrypted only when none
  // are left, since fetching it can overwrite them.
  if (plainLen_ == 0) {
    for (;;) {  // (an empty message leaves nothing behind)
      TAVIK_ASSIGN(size_t n, nextMessage(buf));
      if (n > 0) return n;
    }
  }
  size_t n = std::min(buf.size(), plainLen_);
  std::memcpy(buf.data(), rawBuf_.data() + plainOff_, n);
  plainOff_ += n;
  plainLen_ -= n;
  return n;
}

Status SecureConn::ReadFull(std::span<uint8_t> buf) {
  // ReadSome returns at least one byte for a buffer that is not empty, or an error, so this loop
  // always advances.
  while (!buf.empty()) {
    TAVIK_ASSIGN(size_t n, ReadSome(buf));
    buf = buf.subspan(n);
  }
  return Ok();
}

Status SecureConn::WriteParts(std::span<const std::span<const uint8_t>> parts) {
  // Cut the pieces into messages of at most kNoiseMaxPlaintext bytes; up to
  // kOutMessages messages are encrypted and go to the socket in one write.
  size_t pi = 0, off = 0;
  while (pi < parts.size()) {
    // The message list and out_ are members reused by every call, so two calls on one connection
    // must not overlap.
    sendMsgs_.clear();
    size_t used = 0;
    while (pi < parts.size() && sendMsgs_.size() < kOutMessages) {
      CipherState::Message m;
      size_t nChunks = 0, total = 0;
      while (pi < parts.size() && total < kNoiseMaxPlaintext && nChunks < 4) {
        // A part of a whole message or more starts one, so that the reader
        // can decrypt it straight to where it goes.
        if (off == 0 && total > 0 && parts[pi].size() >= kNoiseMaxPlaintext) break;
        auto rest = parts[pi].subspan(off);
        size_t take = std::min(rest.size(), kNoiseMaxPlaintext - total);
        // Messages refer to the caller's bytes without copying them; these must stay valid until
        // the function returns.
        m.in[nChunks++] = rest.subspan(0, take);
        total += take;
        off += take;
        // An empty part also ends here: it takes one of the four places in the message but adds no
        // bytes.
        if (off == parts[pi].size()) ++pi, off = 0;
      }
      // Happens when all the parts taken were empty. They have been passed over already, so going
      // on cannot loop forever, and no empty message is sent.
      if (total == 0) continue;
      size_t len = total + kNoiseTagSize;
      out_[used] = static_cast<uint8_t>(len >> 8);
      out_[used + 1] = static_cast<uint8_t>(len);
      m.out = out_.data() + used + 2;
      sendMsgs_.push_back(m);
      // out_ has room for kOutMessages messages of the greatest length with their prefixes, so
      // used stays within it.
      used += len + 2;
    }
    if (sendMsgs_.empty()) continue;
    TAVIK_TRY(send_.EncryptMany(sendMsgs_));
    // Written in the order in which EncryptMany assigned the nonces, which is the order the
    // receiver expects.
    TAVIK_TRY(raw_->WriteAll(std::span(out_).subspan(0, used)));
  }
  return Ok();
}

}  // namespace tavik::p2p::detail
