// Small secrets on disk that only this machine can read back: the device key's
// seed and the backup passphrase. A secret file holds nothing but the opaque
// output of the platform's protection; it is written atomically (temporary file
// ".secret-*", 0600, synced, renamed over the target).
//
//   TAVIK_TRY(secrets::Save(dir / "passphrase.bin", AsBytes(pass)));
//   auto r = secrets::Load(path);
//   if (!r && r.error() == secrets::ErrNotFound) ...   // never stored
//
// On Linux the protection is AES-256-GCM under a per-machine key file that only
// the service account can read, kept outside the data directory:
// "/etc/tavik/machine.key" for root (the service), "$XDG_CONFIG_HOME/tavik/
// machine.key" (or ~/.config/tavik/machine.key) for an ordinary user, unless the
// environment variable TAVIK_MACHINE_KEY_FILE names another file (tests). The
// key is created on first protect.
#pragma once

#include <filesystem>
#include <memory>
#include <span>

#include "base/codec.h"
#include "base/error.h"

namespace tavik::secrets {

// "secret not found": Load of a file that does not exist returns exactly this.
extern const Error ErrNotFound;

// The platform's machine-bound protection (no user interaction).
class Protector {
 public:
  virtual ~Protector() = default;
  virtual Result<Bytes> Protect(std::span<const uint8_t> plain) const = 0;
  virtual Result<Bytes> Unprotect(std::span<const uint8_t> sealed) const = 0;
};

// The protection of this platform, with the machine key where the environment
// says (read on every call).
const Protector& PlatformProtector();

// The Linux machine-key protection with an explicit key file.
std::unique_ptr<Protector> MachineKeyProtector(std::filesystem::path keyFile);

inline constexpr const char* kMachineKeyEnv = "TAVIK_MACHINE_KEY_FILE";
inline constexpr const char* kDefaultMachineKeyFile = "/etc/tavik/machine.key";
// The machine key file in force: $TAVIK_MACHINE_KEY_FILE or the default above.
std::filesystem::path MachineKeyFile();

// Protects `secret` and stores it at `path`, replacing a previous file only by
// the final rename.
Status Save(const std::filesystem::path& path, std::span<const uint8_t> secret);
Status Save(const std::filesystem::path& path, std::span<const uint8_t> secret, const Protector& p);
// Reads and unprotects the file at `path`; ErrNotFound itself when it is missing.
Result<Bytes> Load(const std::filesystem::path& path);
Result<Bytes> Load(const std::filesystem::path& path, const Protector& p);

}  // namespace tavik::secrets
