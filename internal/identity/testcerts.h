// Certificates that a real device never makes, for tests of the peer checks:
// other key types, a self-signature by the wrong key, expired dates.
#pragma once

#include <chrono>
#include <memory>

#include <openssl/types.h>

#include "base/codec.h"
#include "base/error.h"
#include "identity/identity.h"

namespace tavik::identity::testcerts {

enum class KeyType { kEd25519, kEcdsaP256, kRsa2048 };

struct CertOptions {
  KeyType key = KeyType::kEd25519;
  // Sign with this key instead of the certificate's own (a broken self-signature).
  std::shared_ptr<EVP_PKEY> signer;
  // Use this key instead of a fresh one.
  std::shared_ptr<EVP_PKEY> subjectKey;
  std::chrono::seconds notBefore = -std::chrono::hours(1);  // relative to now
  std::chrono::seconds notAfter = std::chrono::hours(24);
};

struct TestCert {
  std::shared_ptr<EVP_PKEY> key;  // the certificate's own private key
  std::shared_ptr<X509> cert;
  Bytes der;
  TLSCert AsTLSCert() const { return TLSCert{{der}, key, cert}; }
};

Result<std::shared_ptr<EVP_PKEY>> NewKey(KeyType t);
Result<TestCert> MakeCert(const CertOptions& o = {});

}  // namespace tavik::identity::testcerts
