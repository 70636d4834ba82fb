// Machine-bound protection on Linux: AES-256-GCM under a random key that only
// this machine holds, in a file only the service account can read. The sealed
// form is nonce (12 bytes) || ciphertext || tag (16 bytes); the fixed 15-byte
// label is the authenticated data, so a file sealed under another label, on
// another machine, or changed by one byte does not open.
//
// On Windows the same two operations are the data protection API in machine
// scope (CryptProtectData / CryptUnprotectData with the label as entropy); that
// implementation belongs in protect_windows.cpp behind PlatformProtector().
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/file.h"
#include "secrets/secrets.h"

namespace tavik::secrets {
namespace {

constexpr std::string_view kLabel = "tavik-secret-v1";
static_assert(kLabel.size() == 15);
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

Result<Bytes> readKey(const std::filesystem::path& file) {
  auto data = ReadFile(file);
  if (!data) return Fail(data.error());
  if (data->size() != kKeySize) {
    return Fail(Errorf("machine key {}: want {} bytes, have {}", file.string(), kKeySize, data->size()));
  }
  return Bytes(data->begin(), data->end());
}

// Reads the machine key, creating it first when there is none. Concurrent
// first uses agree on one key: the new key is moved into place only where
// there is none, which fails when another process got there first, and then
// that key is read.
Result<Bytes> loadOrCreateKey(const std::filesystem::path& file) {
  auto key = readKey(file);
  if (key || !IsNotExist(key.error())) return key;

  TAVIK_TRY(MakeDirs(file.parent_path(), 0700));
  Bytes fresh = RandomBytes(kKeySize);
  auto st = WriteFileAtomic(file, fresh,
                            {.mode = 0600, .sync = true, .noReplace = true, .tempPrefix = ".machine-key-"});
  if (st) return fresh;
  if (ErrnoOf(st.error()) != EEXIST) return Fail(st.error());
  return readKey(file);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

class MachineKey final : public Protector {
 public:
  explicit MachineKey(std::filesystem::path file) : file_(std::move(file)) {}
  // An empty path means: whatever the environment says at the time of the call.
  std::filesystem::path file() const { return file_.empty() ? MachineKeyFile() : file_; }

  Result<Bytes> Protect(std::span<const uint8_t> plain) const override {
    auto f = file();
    auto key = loadOrCreateKey(f);
    if (!key) return Fail(Wrap(key.error(), "machine key"));
    Bytes out(kNonceSize + plain.size() + kTagSize);
    FillRandom(std::span(out.data(), kNonceSize));
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(kLabel.data()),
                          static_cast<int>(kLabel.size())) != 1 ||
        (!plain.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, plain.data(),
                                             static_cast<int>(plain.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + plain.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            out.data() + kNonceSize + plain.size()) != 1) {
      return Fail(OpenSSLError("seal"));
    }
    OPENSSL_cleanse(key->data(), key->size());
    return out;
  }

  Result<Bytes> Unprotect(std::span<const uint8_t> sealed) const override {
    if (sealed.size() < kNonceSize + kTagSize) return Fail("sealed secret is truncated");
    // Opening never creates a key: a fresh key could not open anything.
    auto key = readKey(file());
    if (!key) return Fail(Wrap(key.error(), "machine key"));
    size_t n = sealed.size() - kNonceSize - kTagSize;
    Bytes out(n);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    Bytes tag(sealed.end() - kTagSize, sealed.end());
    bool setup = ctx &&
                 EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), sealed.data()) == 1 &&
                 EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(kLabel.data()),
                                   static_cast<int>(kLabel.size())) == 1 &&
                 (n == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + kNonceSize,
                                              static_cast<int>(n)) == 1) &&
                 EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
    OPENSSL_cleanse(key->data(), key->size());
    if (!setup) return Fail(OpenSSLError("open sealed secret"));
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) != 1) {
      ERR_clear_error();
      OPENSSL_cleanse(out.data(), out.size());
      return Fail(
          "message authentication failed (sealed on another machine, with another label, or damaged)");
    }
    return out;
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::filesystem::path MachineKeyFile() {
  const char* env = std::getenv(kMachineKeyEnv);
  if (env && *env) return env;
  if (::geteuid() == 0) return kDefaultMachineKeyFile;
  // An ordinary user's agent keeps its key in the user's own configuration
  // folder, which only that user can read (the service runs as root).
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "tavik" / "machine.key";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / "tavik" / "machine.key";
  return kDefaultMachineKeyFile;
}

const Protector& PlatformProtector() {
  static const MachineKey p{std::filesystem::path()};
  return p;
}

std::unique_ptr<Protector> MachineKeyProtector(std::filesystem::path keyFile) {
  return std::make_unique<MachineKey>(std::move(keyFile));
}

}  // namespace tavik::secrets
