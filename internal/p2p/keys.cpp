// libp2p keys and peer IDs on OpenSSL: Ed25519 for this system's devices;
// secp256k1, ECDSA and RSA keys of other libp2p peers are verified too.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/crypto.h"
#include "p2p/p2p.h"
#include "p2p/wire.h"

namespace tavik::p2p {

// Turns key bytes into OpenSSL keys for signing and verifying, and public keys into peer IDs. A
// PublicKey holds a type and raw bytes; publicKeyObject rebuilds the OpenSSL object from them for
// Unmarshal and for Verify, so one helper decides which keys are usable. A PrivateKey keeps its
// OpenSSL object together with the matching PublicKey. A peer ID is a multihash over the
// marshalled key: a short key is carried inside it and can be extracted again, a longer one is
// hashed. Text IDs are decoded by Parse and then checked by FromBytes.
const Error ErrInvalidPeerID = Error::Sentinel("invalid peer id");
const Error ErrNoInlineKey = Error::Sentinel("peer id does not contain its public key");
const Error ErrInvalidKey = Error::Sentinel("invalid public key");

namespace {

constexpr uint64_t kIdentityHash = 0x00;
constexpr uint64_t kSha256Hash = 0x12;
constexpr uint64_t kLibp2pKeyCodec = 0x72;
// Compared with the marshalled length, not the raw one. The two field headers take 4 bytes, so
// Ed25519 gives 36 and secp256k1 gives 37, both inline, while a P-256 key of 91 raw bytes gives 95
// and is hashed.
constexpr size_t kMaxInlineKeyLength = 42;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns null for a key that is not usable, and callers must test for it. The deleter is passed
// even with null because a unique_ptr with a function-pointer deleter needs one.
PkeyPtr publicKeyObject(const PublicKey& key) {
  const Bytes& raw = key.Raw();
  switch (key.Type()) {
    case KeyType::kEd25519:
      if (raw.size() != 32) return {nullptr, EVP_PKEY_free};
      return {EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()), EVP_PKEY_free};
    case KeyType::kSecp256k1: {
      if (raw.size() != 33) return {nullptr, EVP_PKEY_free};
      // OpenSSL takes this name as a non-const char*, hence a local array; the size 0 below makes
      // it use the string's own length.
      char group[] = "secp256k1";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                             OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                               const_cast<uint8_t*>(raw.data()), raw.size()),
                             OSSL_PARAM_construct_end()};
      EVP_PKEY* out = nullptr;
      std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pc(
          EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
      if (!pc || EVP_PKEY_fromdata_init(pc.get()) != 1 ||
          EVP_PKEY_fromdata(pc.get(), &out, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        // The error queue is per thread, so entries left here would turn up in the report of a
        // later, unrelated failure.
        ERR_clear_error();
        return {nullptr, EVP_PKEY_free};
      }
      return {out, EVP_PKEY_free};
    }
    case KeyType::kRSA:
    case KeyType::kECDSA: {
      const uint8_t* p = raw.data();
      EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(raw.size()));
      // d2i_PUBKEY moves p past what it parsed. Requiring p to reach the end refuses trailing
      // bytes, which would otherwise give one key several encodings and so several peer IDs.
      // Freeing a null k is a no-op.
      if (!k || p != raw.data() + raw.size()) {
        EVP_PKEY_free(k);
        ERR_clear_error();
        return {nullptr, EVP_PKEY_free};
      }
      int id = EVP_PKEY_get_base_id(k);
      // The decoded key must agree with the declared type, since the DER names its own algorithm.
      // RSA below 2048 bits is refused as well.
      bool ok = key.Type() == KeyType::kRSA ? id == EVP_PKEY_RSA : id == EVP_PKEY_EC;
      if (!ok || (id == EVP_PKEY_RSA && EVP_PKEY_get_bits(k) < 2048)) {
        EVP_PKEY_free(k);
        return {nullptr, EVP_PKEY_free};
      }
      return {k, EVP_PKEY_free};
    }
  }
  return {nullptr, EVP_PKEY_free};
}

}  // namespace

// Peer IDs are built from exactly these bytes, so a change of field order or encoding would change
// the ID of every key.
Bytes PublicKey::Marshal() const {
  wire::ProtoWriter w;
  w.Varint(1, static_cast<uint64_t>(type_));
  w.BytesField(2, raw_);
  return w.Take();
}

// Fields with another number or wire type are ignored, and a repeated field replaces the earlier
// value. Both type and key bytes must be present.
Result<PublicKey> PublicKey::Unmarshal(std::span<const uint8_t> data) {
  wire::ProtoReader r(data);
  std::optional<uint64_t> type;
  std::optional<Bytes> raw;
  while (r.Next()) {
    if (r.Field() == 1 && r.WireType() == 0) type = r.VarintValue();
    if (r.Field() == 2 && r.WireType() == 2) raw = Bytes(r.BytesValue().begin(), r.BytesValue().end());
  }
  // Checked after the loop so that fields read before a malformed tail do not count. The range
  // test comes before the cast to KeyType.
  if (r.Failed() || !type || !raw || *type > 3) return Fail(ErrInvalidKey);
  PublicKey k(static_cast<KeyType>(*type), std::move(*raw));
  // The object is built just to validate the key and is dropped at once.
  if (!publicKeyObject(k)) return Fail(ErrInvalidKey);
  return k;
}

// Gives false for an unusable key as well as for a signature that does not match.
bool PublicKey::Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  PkeyPtr k = publicKeyObject(*this);
  if (!k) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing and OpenSSL wants a null digest for it; the other types sign a
  // SHA-256 hash. Sign must choose the same way.
  const EVP_MD* digest = type_ == KeyType::kEd25519 ? nullptr : EVP_sha256();
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, digest, nullptr, k.get()) == 1 &&
            EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  ERR_clear_error();
  return ok;
}

// The input is the 32-byte seed followed by the 32-byte public key. The key is made from the seed,
// and the second half is compared with the public key derived from it.
Result<PrivateKey> PrivateKey::FromEd25519(std::span<const uint8_t> key) {
  if (key.size() != 64) return Fail("ed25519 private key must be 64 bytes");
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32);
  if (!k) return Fail(OpenSSLError("ed25519 private key"));
  PrivateKey out;
  // Ownership passes to out here, so the early returns below free the key; k stays usable as a
  // borrowed pointer.
  out.pkey_.reset(k, EVP_PKEY_free);
  Bytes pub(32);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1) return Fail(OpenSSLError("ed25519 public key"));
  if (!std::equal(pub.begin(), pub.end(), key.begin() + 32)) {
    return Fail("ed25519 private key: public half does not match the seed");
  }
  out.pub_ = PublicKey(KeyType::kEd25519, std::move(pub));
  return out;
}

Result<PrivateKey> PrivateKey::Generate(KeyType type) {
  PrivateKey out;
  EVP_PKEY* k = nullptr;
  switch (type) {
    case KeyType::kEd25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::kSecp256k1:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1");
      break;
    case KeyType::kECDSA:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    // RSA ends up here: such keys can be verified but not generated.
    default:
      return Fail("key generation: unsupported key type");
  }
  if (!k) return Fail(OpenSSLError("key generation"));
  out.pkey_.reset(k, EVP_PKEY_free);
  Bytes raw;
  if (type == KeyType::kEd25519) {
    raw.resize(32);
    size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(k, raw.data(), &len) != 1) return Fail(OpenSSLError("public key"));
  } else if (type == KeyType::kSecp256k1) {
    // The compressed point: 0x02 or 0x03 (the parity of y), then x.
    unsigned char* p = nullptr;
    size_t n = EVP_PKEY_get1_encoded_public_key(k, &p);
    // The uncompressed point is 0x04, 32 bytes of x and 32 of y, 65 in all, so p[64] is the last
    // byte of y. If it is 0x07, y is odd and the prefix becomes 0x03.
    if (n != 65 || p[0] != 0x04) {
      OPENSSL_free(p);
      return Fail(OpenSSLError("public key"));
    }
    raw.push_back((p[64] & 1) ? 0x03 : 0x02);
    raw.insert(raw.end(), p + 1, p + 33);
    OPENSSL_free(p);
  } else {
    unsigned char* p = nullptr;
    // With p null, OpenSSL allocates the buffer, which must be freed below. This is the DER form
    // that publicKeyObject reads back with d2i_PUBKEY.
    int n = i2d_PUBKEY(k, &p);
    if (n <= 0) return Fail(OpenSSLError("public key"));
    raw.assign(p, p + n);
    OPENSSL_free(p);
  }
  out.pub_ = PublicKey(type, std::move(raw));
  return out;
}

Result<Bytes> PrivateKey::Sign(std::span<const uint8_t> msg) const {
  if (!pkey_) return Fail("sign: no key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const EVP_MD* digest = pub_.Type() == KeyType::kEd25519 ? nullptr : EVP_sha256();
  size_t len = 0;
  // The first EVP_DigestSign call has no output buffer and just reports the largest signature
  // size; the second one signs.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, digest, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, msg.data(), msg.size()) != 1) {
    return Fail(OpenSSLError("sign"));
  }
  Bytes sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
    return Fail(OpenSSLError("sign"));
  // ECDSA signatures are DER and vary in length: for P-256 the size may be announced as 72 and
  // come out as 70, so the unused tail is cut.
  sig.resize(len);
  return sig;
}

// ---------------------------------------------------------------------------

Result<PeerID> PeerID::FromPublicKey(const PublicKey& key) {
  Bytes m = key.Marshal();
  PeerID id;
  // An Ed25519 key gives 0x00, 0x24 and its 36 marshalled bytes, 38 in all. A hashed key gives
  // 0x12, 0x20 and the digest, 34 in all.
  if (m.size() <= kMaxInlineKeyLength) {
    wire::PutUvarint(id.mh_, kIdentityHash);
    wire::PutUvarint(id.mh_, m.size());
    id.mh_.insert(id.mh_.end(), m.begin(), m.end());
  } else {
    wire::PutUvarint(id.mh_, kSha256Hash);
    wire::PutUvarint(id.mh_, 32);
    Sha256Digest d = Sha256(m);
    id.mh_.insert(id.mh_.end(), d.begin(), d.end());
  }
  return id;
}

Result<PeerID> PeerID::FromEd25519(std::span<const uint8_t> raw) {
  if (raw.size() != 32) return Fail(Wrap(ErrInvalidKey, "ed25519 key must be 32 bytes"));
  return FromPublicKey(PublicKey(KeyType::kEd25519, Bytes(raw.begin(), raw.end())));
}

// The stated length must match the remaining bytes exactly. The content is not parsed, so an
// accepted inline ID can still fail in ExtractPublicKey.
Result<PeerID> PeerID::FromBytes(std::span<const uint8_t> data) {
  std::span<const uint8_t> in = data;
  auto code = wire::ReadUvarint(in);
  auto len = code ? wire::ReadUvarint(in) : std::nullopt;
  if (!code || !len || *len != in.size() || in.empty()) return Fail(ErrInvalidPeerID);
  if (*code == kIdentityHash) {
    if (*len > kMaxInlineKeyLength) return Fail(ErrInvalidPeerID);
  } else if (*code != kSha256Hash || *len != 32) {
    return Fail(ErrInvalidPeerID);
  }
  PeerID id;
  id.mh_.assign(data.begin(), data.end());
  return id;
}

Result<PeerID> PeerID::Parse(std::string_view text) {
  if (text.empty()) return Fail(ErrInvalidPeerID);
  // No clash with Base58: an identity multihash starts with a zero byte and so with '1', and a
  // SHA-256 one starts with "Qm".
  if (text.front() == 'b') {
    // CIDv1 in base32 (lower case): version 1, codec libp2p-key, multihash.
    std::string up(text.substr(1));
    std::transform(up.begin(), up.end(), up.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    auto raw = Base32Decode(up);
    if (!raw) return Fail(ErrInvalidPeerID);
    std::span<const uint8_t> in(*raw);
    auto version = wire::ReadUvarint(in);
    auto codec = version ? wire::ReadUvarint(in) : std::nullopt;
    // An empty codec also covers a failed version read, so *version is reached just when it holds
    // a value. What is left in the span is the multihash.
    if (!codec || *version != 1 || *codec != kLibp2pKeyCodec) return Fail(ErrInvalidPeerID);
    return FromBytes(in);
  }
  auto raw = wire::Base58Decode(text);
  if (!raw) return Fail(ErrInvalidPeerID);
  return FromBytes(*raw);
}

std::string PeerID::String() const { return wire::Base58Encode(mh_); }

// ErrNoInlineKey means a well-formed but hashed ID, whose key has to come from elsewhere; Matches
// can then check that key.
Result<PublicKey> PeerID::ExtractPublicKey() const {
  std::span<const uint8_t> in(mh_);
  auto code = wire::ReadUvarint(in);
  auto len = code ? wire::ReadUvarint(in) : std::nullopt;
  if (!code || !len) return Fail(ErrInvalidPeerID);
  if (*code != kIdentityHash) return Fail(ErrNoInlineKey);
  return PublicKey::Unmarshal(in);
}

// Derives the ID afresh from the key, so it works for hashed IDs too.
bool PeerID::Matches(const PublicKey& key) const {
  auto id = FromPublicKey(key);
  return id && *id == *this;
}

}  // namespace tavik::p2p
