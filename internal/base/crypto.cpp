/*
 * Wraps OpenSSL's random source, SHA-256, error queue and constant-time compare behind plain C++
 * types. The hasher keeps its digest context as a void pointer, so the header needs no OpenSSL
 * include.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace tavik {

void FillRandom(std::span<uint8_t> out) {
  if (out.empty()) return;
  // There is no error to return, so a failure ends the process rather than handing out a buffer
  // that was not filled.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  FillRandom(out);
  return out;
}

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Digest d;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Hasher::Update(std::span<const uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
Sha256Digest Sha256Hasher::Final() {
  Sha256Digest d;
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  // Starts a new digest, so the hasher can be used again after Final.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
  return d;
}

Error OpenSSLError(std::string_view what) {
  // Takes the oldest queued code; the rest are cleared so that they cannot be blamed for a later
  // failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{}: {}", what, buf);
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same length from both buffers.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavik
