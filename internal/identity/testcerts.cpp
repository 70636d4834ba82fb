/*
 * Builds X.509 certificates in memory with OpenSSL. MakeCert takes the caller's subject key or has
 * NewKey make one, fills in the fields, signs, and returns the key, the certificate and its DER
 * bytes together. The issuer is a copy of the subject, so a certificate signed with a foreign key
 * still looks self-signed but doesn't verify under its own key.
 */
#include "identity/testcerts.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>

namespace tavik::identity::testcerts {

Result<std::shared_ptr<EVP_PKEY>> NewKey(KeyType t) {
  EVP_PKEY* k = nullptr;
  switch (t) {
    case KeyType::kEd25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::kEcdsaP256:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::kRsa2048:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
  }
  if (!k) return Fail("keygen failed");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

Result<TestCert> MakeCert(const CertOptions& o) {
  TestCert out;
  if (o.subjectKey) {
    out.key = o.subjectKey;
  } else {
    TAVIK_ASSIGN(out.key, NewKey(o.key));
  }
  EVP_PKEY* signer = o.signer ? o.signer.get() : out.key.get();
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  time_t now = std::time(nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const unsigned char cn[] = "test";
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 42) == 1 &&
            X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC, cn, 4, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), now + o.notBefore.count()) &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + o.notAfter.count()) &&
            X509_set_pubkey(cert.get(), out.key.get()) == 1;
  if (!ok) return Fail("build test certificate");
  // Ed25519 hashes internally, so OpenSSL wants a null digest for it; the other key types sign
  // with SHA-256. The choice follows the signer, whose type may differ from the subject key's.
  const EVP_MD* md = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), signer, md) <= 0) return Fail("sign test certificate");
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return Fail("encode test certificate");
  out.der.assign(der, der + n);
  OPENSSL_free(der);
  out.cert = std::move(cert);
  ERR_clear_error();
  return out;
}

}  // namespace tavik::identity::testcerts
