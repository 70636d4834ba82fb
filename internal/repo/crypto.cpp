#include "repo/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <pthread.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/crypto.h"

namespace tavik::repo {
namespace {

const EVP_CIPHER* gcmCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// A cipher context per thread and direction, reused across calls. It keeps
// the key schedule while the thread keeps using one key (the content key for
// every content of a backup): only the nonce is set per call.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Key key{};
  bool keyed = false;
  ~CipherCtx() {
    EVP_CIPHER_CTX_free(c);
    OPENSSL_cleanse(key.data(), key.size());
  }
  bool Init(const Key& k, const uint8_t* nonce, int encrypt) {
    if (keyed && CRYPTO_memcmp(key.data(), k.data(), k.size()) == 0 &&
        EVP_CipherInit_ex2(c, nullptr, nullptr, nonce, encrypt, nullptr) == 1)
      return true;
    keyed = EVP_CipherInit_ex2(c, gcmCipher(), k.data(), nonce, encrypt, nullptr) == 1;
    if (keyed) key = k;
    return keyed;
  }
};
CipherCtx& threadCipher(bool encrypt) {
  thread_local CipherCtx enc, dec;
  return encrypt ? enc : dec;
}

// Nonces come from a per-thread buffer filled from OpenSSL's generator 64 at
// a time: asking it for 12 bytes per content cost as much as sealing a small
// file. A forked child refills before its first nonce, so parent and child
// never use the same bytes.
std::atomic<uint64_t> g_forks{0};
void nextNonce(uint8_t* out) {
  static const int atfork = pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); });
  (void)atfork;
  struct Buffer {
    std::array<uint8_t, 64 * kNonceSize> bytes;
    size_t used = 64 * kNonceSize;
    uint64_t forks = 0;
  };
  thread_local Buffer b;
  uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (b.used == b.bytes.size() || b.forks != forks) {
    FillRandom(b.bytes);
    b.used = 0;
    b.forks = forks;
  }
  std::memcpy(out, b.bytes.data() + b.used, kNonceSize);
  b.used += kNonceSize;
}

struct MdCtx {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(c); }
};

// OpenSSL failing on fixed, valid parameters means a broken installation:
// carrying on could store data that can't be read back.
[[noreturn]] void cryptoFailure(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

}  // namespace

Result<Key> DeriveScrypt(std::string_view passphrase, std::span<const uint8_t> salt, int logN, int r, int p) {
  if (logN < 1 || logN > 22 || r < 1 || r > 32 || p < 1 || p > 16) {
    return Fail(Errorf("invalid scrypt parameters (logN {}, r {}, p {})", logN, r, p));
  }
  uint64_t n = uint64_t{1} << logN;
  // A damaged or hostile format blob must not make us allocate without bound.
  if (128ull * static_cast<uint64_t>(r) * n > (1ull << 30)) {
    return Fail(Errorf("scrypt parameters need too much memory (logN {}, r {})", logN, r));
  }
  // libsodium's scrypt (vectorised salsa20/8) derives the same key as
  // OpenSSL's in about a third of the time; it runs on every open.
  static const bool ready = sodium_init() >= 0;
  Key key{};
  if (!ready || crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const uint8_t*>(passphrase.data()),
                                                      passphrase.size(), salt.data(), salt.size(), n,
                                                      static_cast<uint32_t>(r), static_cast<uint32_t>(p),
                                                      key.data(), key.size()) != 0) {
    return Fail("scrypt key derivation failed");
  }
  return key;
}

Key DeriveHkdf(std::span<const uint8_t> ikm, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key out{};
  int ok = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) cryptoFailure("HKDF failed");  // only on a broken OpenSSL
  return out;
}

void Seal(const Key& key, std::span<const uint8_t> aad, std::span<const uint8_t> plain, uint8_t* out) {
  nextNonce(out);
  CipherCtx& x = threadCipher(true);
  EVP_CIPHER_CTX* c = x.c;
  int len = 0;
  bool ok = x.Init(key, out, 1);
  if (ok && !aad.empty())
    ok = EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  uint8_t* ct = out + kNonceSize;
  size_t done = 0;
  // EVP lengths are int: feed large inputs in pieces.
  while (ok && done < plain.size()) {
    size_t n = std::min<size_t>(plain.size() - done, 1 << 30);
    ok = EVP_EncryptUpdate(c, ct + done, &len, plain.data() + done, static_cast<int>(n)) == 1;
    done += static_cast<size_t>(len);
  }
  if (ok) ok = EVP_EncryptFinal_ex(c, ct + done, &len) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plain.size()) == 1;
  if (!ok) cryptoFailure("AES-GCM encryption failed");
}

bool Open(const Key& key, std::span<const uint8_t> aad, std::span<const uint8_t> sealed, uint8_t* out) {
  if (sealed.size() < kSealOverhead) return false;
  size_t n = sealed.size() - kSealOverhead;
  const uint8_t* nonce = sealed.data();
  const uint8_t* ct = sealed.data() + kNonceSize;
  const uint8_t* tag = ct + n;
  CipherCtx& x = threadCipher(false);
  EVP_CIPHER_CTX* c = x.c;
  int len = 0;
  if (!x.Init(key, nonce, 0)) return false;
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  size_t done = 0;
  while (done < n) {
    size_t k = std::min<size_t>(n - done, 1 << 30);
    if (EVP_DecryptUpdate(c, out + done, &len, ct + done, static_cast<int>(k)) != 1) return false;
    done += static_cast<size_t>(len);
  }
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(tag)) != 1) return false;
  return EVP_DecryptFinal_ex(c, out + done, &len) == 1;
}

Bytes SealBytes(const Key& key, std::span<const uint8_t> aad, std::span<const uint8_t> plain) {
  Bytes out(plain.size() + kSealOverhead);
  Seal(key, aad, plain, out.data());
  return out;
}

std::optional<Bytes> OpenBytes(const Key& key, std::span<const uint8_t> aad,
                               std::span<const uint8_t> sealed) {
  if (sealed.size() < kSealOverhead) return std::nullopt;
  Bytes out(sealed.size() - kSealOverhead);
  if (!Open(key, aad, sealed, out.data())) {
    // Don't hand out unauthenticated plaintext.
    if (!out.empty()) std::memset(out.data(), 0, out.size());
    return std::nullopt;
  }
  return out;
}

KeyedHash::KeyedHash(const Key& key) {
  auto* in = EVP_MD_CTX_new();
  auto* outc = EVP_MD_CTX_new();
  uint8_t ipad[64], opad[64];
  for (size_t i = 0; i < 64; i++) {
    uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  if (EVP_DigestInit_ex2(in, sha256(), nullptr) != 1 || EVP_DigestUpdate(in, ipad, 64) != 1 ||
      EVP_DigestInit_ex2(outc, sha256(), nullptr) != 1 || EVP_DigestUpdate(outc, opad, 64) != 1) {
    cryptoFailure("HMAC setup failed");
  }
  inner_ = in;
  outer_ = outc;
}

KeyedHash::~KeyedHash() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(inner_));
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(outer_));
}

std::array<uint8_t, 32> KeyedHash::Sum(std::span<const uint8_t> data) const {
  thread_local MdCtx scratch;
  EVP_MD_CTX* c = scratch.c;
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  bool ok = EVP_MD_CTX_copy_ex(c, static_cast<EVP_MD_CTX*>(inner_)) == 1 &&
            EVP_DigestUpdate(c, data.data(), data.size()) == 1 &&
            EVP_DigestFinal_ex(c, out.data(), &n) == 1 &&
            EVP_MD_CTX_copy_ex(c, static_cast<EVP_MD_CTX*>(outer_)) == 1 &&
            EVP_DigestUpdate(c, out.data(), out.size()) == 1 && EVP_DigestFinal_ex(c, out.data(), &n) == 1;
  if (!ok) cryptoFailure("HMAC failed");
  return out;
}

KeySet::KeySet(const Key& m)
    : master(m),
      contentIDKey(DeriveHkdf(master, "tavik repository content id")),
      contentKey(DeriveHkdf(master, "tavik repository content encryption")),
      blobKey(DeriveHkdf(master, "tavik repository blob encryption")),
      idHash(contentIDKey) {}

}  // namespace tavik::repo
