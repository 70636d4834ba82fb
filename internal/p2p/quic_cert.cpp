// The libp2p TLS certificate: made and checked with OpenSSL.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/format.h"
#include "p2p/quic.h"

namespace tavik::p2p::detail {
namespace {

// Builds and checks a self-signed X.509 certificate that ties a fresh P-256 TLS key to a libp2p
// host key. Both directions assemble the same message, a fixed prefix followed by the
// certificate's encoded public key; the host key signs it when the certificate is made and
// verifies it when a peer's is checked. The signature and the host key travel in one extension as
// a small DER sequence, which is written and parsed by hand here while OpenSSL handles the rest.
// The unique_ptr aliases release OpenSSL objects on early returns.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// bad() wraps this sentinel, so a caller can recognise a rejected certificate whatever the
// detailed reason says.
const Error ErrBadCertificate = Error::Sentinel("invalid libp2p tls certificate");

Error bad(std::string_view why) {
  return Error::Wrapped(fmt::format("tls certificate: {}", why), ErrBadCertificate);
}

// Writes a DER length: one byte below 128, otherwise a count byte with the top bit set and then
// the length, big-endian without leading zeros. For n = 300 the loop collects 2C, 01 and the
// output is 82 01 2C.
void appendLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[8];
  size_t k = 0;
  for (size_t v = n; v > 0; v >>= 8) tmp[k++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k > 0) out.push_back(tmp[--k]);
}

// Reads one DER element (tag, definite minimal length); its contents.
Result<std::span<const uint8_t>> readElement(std::span<const uint8_t>& in, uint8_t& tag) {
  // The shortest element is a tag and a zero length. `in` moves forward only after the whole
  // element has been checked, so a failure leaves it where it was.
  if (in.size() < 2) return Fail(bad("truncated signed key"));
  tag = in[0];
  size_t len = in[1], off = 2;
  if (len & 0x80) {
    size_t k = len & 0x7f;
    // k counts the length bytes that follow. Zero would be the indefinite form, which DER forbids,
    // and the cap of 3 keeps lengths below 16 MiB.
    if (k == 0 || k > 3 || in.size() < 2 + k) return Fail(bad("bad length in signed key"));
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | in[2 + i];
    // 81 7F is refused because 127 fits the one-byte form, and 82 00 80 because 81 80 says the
    // same.
    if (len < 0x80 || (k > 1 && in[2] == 0)) return Fail(bad("non-minimal length in signed key"));
    off += k;
  }
  // The checks above ensure off <= in.size(), so this subtraction cannot wrap.
  if (in.size() - off < len) return Fail(bad("truncated signed key"));
  auto content = in.subspan(off, len);
  in = in.subspan(off + len);
  return content;
}

// Takes the next element off `in` and returns its contents as a copy, independent of the input
// buffer.
Result<Bytes> readString(std::span<const uint8_t>& in) {
  uint8_t tag;
  TAVIK_ASSIGN(auto c, readElement(in, tag));
  if (tag == 0x04) return Bytes(c.begin(), c.end());
  // A BIT STRING with no unused bits carries the same bytes.
  if (tag == 0x03 && !c.empty() && c[0] == 0) return Bytes(c.begin() + 1, c.end());
  return Fail(bad("signed key field is not a byte string"));
}

// Returns the DER of the algorithm and key together, the part of the certificate that the host
// key's signature covers. Given a null pointer, i2d allocates the buffer, hence the OPENSSL_free
// after copying.
Result<Bytes> spkiOf(X509* x) {
  unsigned char* p = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &p);
  if (n <= 0) return Fail(bad("no public key"));
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

Result<std::string> pem(const std::function<int(BIO*)>& write) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || write(b.get()) != 1) return Fail("tls certificate: PEM encoding failed");
  char* data = nullptr;
  // The bytes still belong to the BIO, so they are copied into the string before `b` frees them.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The 1 makes OpenSSL accept only dotted numbers, not object names.
ObjPtr libp2pOid() { return ObjPtr(OBJ_txt2obj(std::string(kLibp2pTlsOid).c_str(), 1)); }

}  // namespace

// The outer length comes before the contents, so the body is built first. A 36-byte key and a
// 64-byte signature give a body of 2 + 36 + 2 + 64 = 104 bytes, and the output starts 30 68 04 24.
Bytes EncodeSignedKey(std::span<const uint8_t> publicKey, std::span<const uint8_t> signature) {
  Bytes body;
  for (auto part : {publicKey, signature}) {
    body.push_back(0x04);
    appendLength(body, part.size());
    body.insert(body.end(), part.begin(), part.end());
  }
  Bytes out{0x30};
  appendLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<SignedKey> DecodeSignedKey(std::span<const uint8_t> der) {
  uint8_t tag;
  TAVIK_ASSIGN(auto seq, readElement(der, tag));
  // readElement has narrowed `der` to what follows the sequence, so anything left is trailing
  // data.
  if (tag != 0x30 || !der.empty()) return Fail(bad("signed key is not one sequence"));
  SignedKey out;
  TAVIK_ASSIGN(out.publicKey, readString(seq));
  TAVIK_ASSIGN(out.signature, readString(seq));
  if (!seq.empty()) return Fail(bad("trailing bytes in signed key"));
  return out;
}

// The order of steps matters: the public key must be set before the extension is built, because
// the signed message contains it, and the extensions must be added before X509_sign, which covers
// them.
Result<TlsCertificate> MakeTlsCertificate(const PrivateKey& host, const CertOptions& opts) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr x(X509_new());
  if (!key || !x) return Fail("tls certificate: out of memory");
  BnPtr serial(BN_new());
  // 63 random bits fit in eight bytes without an extra sign byte.
  if (!serial || !BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())))
    return Fail("tls certificate: no serial number");
  time_t now = std::time(nullptr);
  // Version 2 is the encoded value for X.509 v3, which extensions require. notAfter is split into
  // days and seconds to keep both arguments small: the default becomes 36500 days and 0 seconds.
  if (X509_set_version(x.get(), 2) != 1 ||
      !X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, opts.notBefore, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), static_cast<int>(opts.notAfter / 86400),
                        opts.notAfter % 86400, &now) ||
      X509_set_pubkey(x.get(), key.get()) != 1)
    return Fail("tls certificate: could not fill in the certificate");
  // This pointer leads into the certificate itself, so the entry needs no setting back. The issuer
  // is then a copy of the same name.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("libp2p"), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), name);

  if (opts.withExtension) {
    TAVIK_ASSIGN(Bytes spki, spkiOf(x.get()));
    Bytes msg(kLibp2pTlsPrefix.begin(), kLibp2pTlsPrefix.end());
    msg.insert(msg.end(), spki.begin(), spki.end());
    // The host's public key is published either way, so a signature from a different key fails
    // verification at the peer.
    const PrivateKey& signer = opts.extensionSigner ? *opts.extensionSigner : host;
    TAVIK_ASSIGN(Bytes sig, signer.Sign(msg));
    Bytes ext = EncodeSignedKey(host.Public().Marshal(), sig);
    OctetPtr os(ASN1_OCTET_STRING_new());
    ObjPtr oid = libp2pOid();
    if (!os || !oid || ASN1_OCTET_STRING_set(os.get(), ext.data(), static_cast<int>(ext.size())) != 1)
      return Fail("tls certificate: out of memory");
    // The 0 marks the extension as not critical. X509_add_ext stores a copy, so `e` still frees
    // its own object.
    ExtPtr e(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, os.get()));
    if (!e || X509_add_ext(x.get(), e.get(), -1) != 1)
      return Fail("tls certificate: could not add the extension");
  }
  if (opts.unknownCritical) {
    OctetPtr os(ASN1_OCTET_STRING_new());
    ObjPtr oid(OBJ_txt2obj("1.3.6.1.4.1.53594.99.1", 1));
    const uint8_t nul[] = {0x05, 0x00};
    if (!os || !oid || ASN1_OCTET_STRING_set(os.get(), nul, 2) != 1)
      return Fail("tls certificate: out of memory");
    // The critical flag of 1 is what makes VerifyTlsCertificate reject this extension as unknown.
    ExtPtr e(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, os.get()));
    if (!e || X509_add_ext(x.get(), e.get(), -1) != 1)
      return Fail("tls certificate: could not add the extension");
  }
  // Signed with the certificate's own key, not the host key, which vouches only through the
  // extension.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return Fail("tls certificate: signing failed");

  TlsCertificate out;
  unsigned char* p = nullptr;
  int n = i2d_X509(x.get(), &p);
  if (n <= 0) return Fail("tls certificate: encoding failed");
  out.der.assign(p, p + n);
  OPENSSL_free(p);
  TAVIK_ASSIGN(out.certPem, pem([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); }));
  TAVIK_ASSIGN(out.keyPem, pem([&](BIO* b) {
                 return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
               }));
  return out;
}

// No certificate authority is involved: the certificate's key signs the certificate, and the host
// key signs that key. The result says which host key the peer holds; comparing it with an expected
// peer is left to the caller.
Result<PublicKey> VerifyTlsCertificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves `p` past what it parsed, so a mismatch means trailing bytes.
  if (!x || p != der.data() + der.size()) return Fail(bad("not a DER certificate"));
  time_t now = std::time(nullptr);
  const ASN1_TIME* nb = X509_get0_notBefore(x.get());
  const ASN1_TIME* na = X509_get0_notAfter(x.get());
  // X509_cmp_time returns 0 only on error and counts equality as earlier, so a certificate whose
  // notAfter is exactly now has expired.
  int cmpBefore = X509_cmp_time(nb, &now), cmpAfter = X509_cmp_time(na, &now);
  if (cmpBefore == 0 || cmpAfter == 0) return Fail(bad("unreadable validity"));
  if (cmpBefore > 0) return Fail(bad("not yet valid"));
  if (cmpAfter < 0) return Fail(bad("expired"));

  const ASN1_BIT_STRING *issuerUID = nullptr, *subjectUID = nullptr;
  X509_get0_uids(x.get(), &issuerUID, &subjectUID);
  if (issuerUID || subjectUID) return Fail(bad("unique identifiers present"));

  EVP_PKEY* pk = X509_get0_pubkey(x.get());
  if (!pk) return Fail(bad("unreadable public key"));
  if (EVP_PKEY_base_id(pk) == EVP_PKEY_EC) {
    char group[64];
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pk, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
      return Fail(bad("elliptic curve not named"));
  }
  int mdnid = 0, pknid = 0, secbits = 0;
  uint32_t flags = 0;
  // secbits is collision strength, half the digest's length for a hash: SHA-256 gives 128 and
  // passes, SHA-1 does not.
  if (X509_get_signature_info(x.get(), &mdnid, &pknid, &secbits, &flags) != 1 || secbits < 128)
    return Fail(bad("weak or unknown signature algorithm"));
  if (X509_verify(x.get(), pk) != 1) return Fail(bad("self-signature invalid"));

  ObjPtr oid = libp2pOid();
  // Borrowed from `x`. It stays null until the libp2p extension is seen, which is how a second one
  // is noticed.
  const ASN1_OCTET_STRING* value = nullptr;
  for (int i = 0; i < X509_get_ext_count(x.get()); ++i) {
    X509_EXTENSION* e = X509_get_ext(x.get(), i);
    // Matched before the critical test, so the libp2p extension is accepted whether or not it is
    // marked critical.
    if (OBJ_cmp(X509_EXTENSION_get_object(e), oid.get()) == 0) {
      if (value) return Fail(bad("libp2p extension twice"));
      value = X509_EXTENSION_get_data(e);
    } else if (X509_EXTENSION_get_critical(e) && !X509_supported_extension(e)) {
      return Fail(bad("unknown critical extension"));
    }
  }
  if (!value) return Fail(bad("no libp2p extension"));
  TAVIK_ASSIGN(SignedKey sk, DecodeSignedKey({ASN1_STRING_get0_data(value),
                                              static_cast<size_t>(ASN1_STRING_length(value))}));
  auto hostKey = PublicKey::Unmarshal(sk.publicKey);
  if (!hostKey) return Fail(Wrap(hostKey.error(), "tls certificate: host key"));
  // The message is rebuilt from this certificate's own key, so an extension copied from a
  // certificate with another key fails here.
  TAVIK_ASSIGN(Bytes spki, spkiOf(x.get()));
  Bytes msg(kLibp2pTlsPrefix.begin(), kLibp2pTlsPrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  if (!hostKey->Verify(msg, sk.signature)) return Fail(bad("host key signature invalid"));
  return *hostKey;
}

}  // namespace tavik::p2p::detail
