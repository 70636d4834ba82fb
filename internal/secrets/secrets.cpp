/*
 * Seals a secret in memory, makes its parent directory and writes the sealed bytes atomically;
 * loading reads the file and unseals it, and both name the failed step in the error.
 */
#include "secrets/secrets.h"

#include <string>

#include "base/file.h"

namespace tavik::secrets {

const Error ErrNotFound = Error::Sentinel("secret not found");

Status Save(const std::filesystem::path& path, std::span<const uint8_t> secret) {
  return Save(path, secret, PlatformProtector());
}

Status Save(const std::filesystem::path& path, std::span<const uint8_t> secret, const Protector& p) {
  // Sealing comes first, so a protection failure returns before the secret's directory or file is
  // touched.
  auto sealed = p.Protect(secret);
  if (!sealed) return Fail(Wrap(sealed.error(), "protect secret"));

  if (auto st = MakeDirs(path.parent_path(), 0700); !st) return Fail(Wrap(st.error(), "create secret dir"));
  auto st = WriteFileAtomic(path, *sealed, {.mode = 0600, .sync = true, .tempPrefix = ".secret-"});
  if (!st) return Fail(Wrap(st.error(), "store secret"));
  return Ok();
}

Result<Bytes> Load(const std::filesystem::path& path) { return Load(path, PlatformProtector()); }

Result<Bytes> Load(const std::filesystem::path& path, const Protector& p) {
  auto data = ReadFile(path);
  if (!data) {
    if (IsNotExist(data.error())) return Fail(ErrNotFound);
    return Fail(Wrap(data.error(), "read secret"));
  }
  // An empty file reaches this call too, so it is not reported as a missing secret.
  auto plain = p.Unprotect(AsBytes(*data));
  if (!plain) return Fail(Wrap(plain.error(), "unprotect secret"));
  return std::move(*plain);
}

}  // namespace tavik::secrets
