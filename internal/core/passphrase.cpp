// The backup passphrase: set once, then only read (the engine uses it as the
// passphrase of every buddy's repository). It lives only in the protected
// secret file; nothing here logs it or writes it anywhere else.
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "core/agent.h"
#include "secrets/secrets.h"

namespace tavik::core {
namespace {

std::filesystem::path passphraseFile(const std::string& dataDir) {
  return std::filesystem::path(dataDir + "/secrets/passphrase.bin");
}

}  // namespace

Result<std::string> ReadPassphrase(const std::string& dataDir) {
  auto bytes = secrets::Load(passphraseFile(dataDir));
  if (!bytes) {
    if (bytes.error().Is(secrets::ErrNotFound)) return std::string();
    return Fail(Wrap(bytes.error(), "load passphrase"));
  }
  return std::string(AsText(*bytes));
}

Result<std::string> Agent::Passphrase() const { return ReadPassphrase(dataDir); }

bool Agent::PassphraseSet() const { return Stat(passphraseFile(dataDir)).has_value(); }

Status Agent::SetPassphrase(const Context&, std::string_view passphrase) {
  // Two requests at once must not both pass the test and let the second
  // replace the first.
  std::lock_guard lock(passphraseMu_);
  if (PassphraseSet()) return Fail(ErrPassphraseSet);
  if (CodePoints(passphrase) < kMinPassphraseChars || passphrase.size() > kMaxPassphraseBytes) {
    return Fail(ErrPassphraseTooShort);
  }
  TAVIK_TRY(secrets::Save(passphraseFile(dataDir), AsBytes(passphrase)));
  record(store::Severity::kInfo, "security", "passphrase_set");
  return Ok();
}

}  // namespace tavik::core
