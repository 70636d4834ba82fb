/*
 * Builds an Ed25519 key pair from a 32-byte seed and derives a short ID, a typed code and a
 * self-signed certificate from it; in the other direction it recovers a public key from a code or
 * a certificate. Only the seed is stored: LoadOrCreate passes it to FromSeed, which computes the
 * public key again. Signing and certificates build a new OpenSSL key from the seed on each call,
 * so an Identity holds plain bytes and no OpenSSL object.
 */
#include "identity/identity.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "base/crypto.h"
#include "secrets/secrets.h"

namespace tavik::identity {

const Error ErrInvalidDeviceCode = Error::Sentinel("invalid device code");
const Error ErrCorruptKeyFile = Error::Sentinel("device key file is corrupt");
const Error ErrNoPeerCertificate = Error::Sentinel("no peer certificate");
const Error ErrNotEd25519 = Error::Sentinel("peer certificate has no Ed25519 key");

namespace {

// 34 bytes: the key and the two check bytes EncodeDeviceCode appends. That is 272 bits, so 55
// base32 characters, the last one holding 2 data bits and 3 zero bits.
constexpr size_t kCodeBytes = kPublicKeySize + 2;

// As a stateless type, the deleter adds nothing to a unique_ptr's size and frees the key on every
// early return. PrivateKeyObject and TLSCertificate also hand such deleters to shared_ptr.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null on failure. FromSeed checks the length first; the other callers pass Seed(), whose type
// fixes it at 32 bytes.
PkeyPtr privateKeyOf(std::span<const uint8_t> seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// The current time plus `years` calendar years (29 February rolls to 1 March).
time_t addYears(time_t t, int years) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  // timegm reads the fields as UTC, matching gmtime_r, and normalizes a date that doesn't exist:
  // 2024-02-29 plus 10 years becomes 2034-03-01.
  return timegm(&tm);
}

Status addExtension(X509* cert, int nid, const char* value) {
  // There is no extension context, so this works only for values that need nothing from the
  // certificate itself, such as a list of usages. X509_add_ext stores a copy; `ext` is still freed
  // here.
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return Fail(OpenSSLError("extension"));
  return Ok();
}

}  // namespace

Result<PublicKey> ToPublicKey(std::span<const uint8_t> key) {
  // The copy below has no bound of its own: a longer key would write past the 32-byte array.
  if (key.size() != kPublicKeySize)
    return Fail(Errorf("public key has {} bytes, want {}", key.size(), kPublicKeySize));
  PublicKey out;
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

Result<Identity> Identity::FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) return Fail(ErrCorruptKeyFile);
  PkeyPtr key = privateKeyOf(seed);
  if (!key) return Fail(OpenSSLError("ed25519 key"));
  Identity id;
  size_t len = kPublicKeySize;
  // `len` goes in as the room available and comes back as the bytes written, so both the result
  // and the length are checked.
  if (EVP_PKEY_get_raw_public_key(key.get(), id.publicKey.data(), &len) != 1 || len != kPublicKeySize) {
    return Fail(OpenSSLError("ed25519 public key"));
  }
  std::copy(seed.begin(), seed.end(), id.privateKey.begin());
  // Seed() relies on this layout: bytes 0-31 are the seed, 32-63 the public key.
  std::copy(id.publicKey.begin(), id.publicKey.end(), id.privateKey.begin() + kSeedSize);
  return id;
}

Result<Identity> Identity::Generate() {
  Bytes seed = RandomBytes(kSeedSize);
  auto id = FromSeed(seed);
  // FromSeed has copied the seed into the result by now. OPENSSL_cleanse is used because a plain
  // memset before the free may be optimized away.
  OPENSSL_cleanse(seed.data(), seed.size());
  return id;
}

std::string Identity::ID() const { return DeviceID(publicKey); }
std::string Identity::DeviceCode() const { return EncodeDeviceCode(publicKey); }

Result<std::shared_ptr<EVP_PKEY>> Identity::PrivateKeyObject() const {
  PkeyPtr key = privateKeyOf(Seed());
  if (!key) return Fail(OpenSSLError("ed25519 key"));
  return std::shared_ptr<EVP_PKEY>(key.release(), PkeyFree{});
}

// Ed25519 needs the one-shot call over the whole message, with no digest named. There is no error
// result: a failure ends the process, so a caller never gets a zeroed signature.
Signature Identity::Sign(std::span<const uint8_t> msg) const {
  Signature sig{};
  PkeyPtr key = privateKeyOf(Seed());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t len = sig.size();
  // Ed25519 signing of a valid key only fails when memory runs out.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
    std::abort();
  }
  return sig;
}

bool Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (publicKey.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  // A rejected signature can leave entries in OpenSSL's per-thread error queue, where a later
  // SSL_get_error on this thread would take them for its own.
  ERR_clear_error();
  return ok;
}

std::string DeviceID(std::span<const uint8_t> publicKey) {
  Sha256Digest d = Sha256(publicKey);
  return HexEncode(std::span(d.data(), 8));
}

std::string EncodeDeviceCode(std::span<const uint8_t> publicKey) {
  Bytes raw(publicKey.begin(), publicKey.end());
  Sha256Digest d = Sha256(publicKey);
  // These are the first two bytes of the hash DeviceID prints, so they equal the first four hex
  // digits of the ID. For the all-zero key they are 0x66 0x68, and the code ends in "G-M2A".
  raw.push_back(d[0]);
  raw.push_back(d[1]);
  std::string flat = Base32Encode(raw);
  std::string out;
  // For 55 characters this reserves 55 + 13 = 68: thirteen groups of four, one of three and 13
  // dashes.
  out.reserve(flat.size() + flat.size() / 4);
  for (size_t i = 0; i < flat.size(); i += 4) {
    if (i > 0) out.push_back('-');
    out.append(flat, i, 4);
  }
  return out;
}

Result<PublicKey> ParseDeviceCode(std::string_view code) {
  std::string flat;
  flat.reserve(code.size());
  for (char c : code) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    flat.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  auto raw = Base32Decode(flat);
  // The size must be known before the hash reads 32 bytes and before bytes 32 and 33 are compared.
  if (!raw || raw->size() != kCodeBytes) return Fail(ErrInvalidDeviceCode);
  Sha256Digest d = Sha256(std::span(raw->data(), kPublicKeySize));
  if ((*raw)[32] != d[0] || (*raw)[33] != d[1]) return Fail(ErrInvalidDeviceCode);
  PublicKey key;
  std::copy_n(raw->begin(), kPublicKeySize, key.begin());
  return key;
}

Result<TLSCert> Identity::TLSCertificate() const {
  auto fail = [](Error e) -> Result<TLSCert> { return Fail(Wrap(e, "create certificate")); };
  TAVIK_ASSIGN(std::shared_ptr<EVP_PKEY> key, PrivateKeyObject());

  // Serial: uniform in [0, 2^62).
  Bytes rnd = RandomBytes(8);
  // BN_bin2bn reads big-endian, so byte 0 is the most significant: 0xff becomes 0x3f, which clears
  // bits 62 and 63 of the number.
  rnd[0] &= 0x3f;
  std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(rnd.data(), static_cast<int>(rnd.size()), nullptr));
  if (!serial) return Fail(Wrap(OpenSSLError("random integer"), "serial"));

  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return fail(OpenSSLError("new certificate"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return fail(OpenSSLError("serial number"));
  }
  // Points into the certificate and must not be freed. The issuer is set from it only after the
  // name is filled in, since X509_set_issuer_name takes a copy.
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = "tavik-" + ID();
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return fail(OpenSSLError("subject"));
  }
  time_t now = std::time(nullptr);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), addYears(now, 10))) {
    return fail(OpenSSLError("validity"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail(OpenSSLError("public key"));
  if (auto st = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature"); !st)
    return fail(st.error());
  if (auto st = addExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth"); !st)
    return fail(st.error());
  // Ed25519 signs the message itself: no digest.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) return fail(OpenSSLError("sign"));

  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the output itself; it is copied into derBytes and released
  // with OPENSSL_free.
  int derLen = i2d_X509(cert.get(), &der);
  if (derLen <= 0) return fail(OpenSSLError("encode"));
  Bytes derBytes(der, der + derLen);
  OPENSSL_free(der);

  // The leaf is parsed from the final bytes, so it is the certificate a peer will receive.
  // d2i_X509 moves the pointer it is given, hence the separate `p`.
  const unsigned char* p = derBytes.data();
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(derBytes.size()));
  if (!parsed) return Fail(Wrap(OpenSSLError("decode"), "parse certificate"));

  TLSCert out;
  out.certificate.push_back(std::move(derBytes));
  out.privateKey = std::move(key);
  out.leaf = std::shared_ptr<X509>(parsed, X509Free{});
  return out;
}

Result<PublicKey> PeerKey(X509* cert) {
  // Borrowed from the certificate: not freed here, and valid only as long as `cert` is.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (!pub || EVP_PKEY_get_id(pub) != EVP_PKEY_ED25519) {
    ERR_clear_error();
    return Fail(ErrNotEd25519);
  }
  // Returns 1 for a good signature, 0 for a bad one and a negative value on error, so only 1 may
  // pass.
  int ok = X509_verify(cert, pub);
  if (ok != 1) return Fail(Wrap(OpenSSLError("ed25519: verification error"), "peer certificate signature"));
  PublicKey key;
  size_t len = key.size();
  if (EVP_PKEY_get_raw_public_key(pub, key.data(), &len) != 1 || len != key.size()) {
    ERR_clear_error();
    return Fail(ErrNotEd25519);
  }
  return key;
}

Result<PublicKey> PeerKey(std::span<const Bytes> certificates) {
  if (certificates.empty()) return Fail(ErrNoPeerCertificate);
  const Bytes& der = certificates.front();
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(Wrap(OpenSSLError("malformed certificate"), "parse peer certificate"));
  // d2i_X509 leaves `p` just after the certificate it parsed; bytes beyond that aren't covered by
  // the signature, so they are refused.
  if (p != der.data() + der.size()) return Fail(Wrap(Error("trailing data"), "parse peer certificate"));
  return PeerKey(cert.get());
}

Result<Identity> LoadOrCreate(const std::filesystem::path& path) {
  auto seed = secrets::Load(path);
  if (!seed) {
    // Only a missing file leads to a new key. Replacing the key after any other error would change
    // the device's ID and code for good.
    if (!seed.error().Is(secrets::ErrNotFound)) return Fail(Wrap(seed.error(), "load device key"));
    auto fresh = Identity::Generate();
    if (!fresh) return Fail(Wrap(fresh.error(), "generate device key"));
    // Stored before it is returned: an identity that could not be saved would be gone at the next
    // start.
    if (auto st = secrets::Save(path, fresh->Seed()); !st) return Fail(Wrap(st.error(), "store device key"));
    return fresh;
  }
  auto id = Identity::FromSeed(*seed);
  OPENSSL_cleanse(seed->data(), seed->size());
  return id;
}

}  // namespace tavik::identity
