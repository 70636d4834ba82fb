// The device's lasting Ed25519 key pair and everything derived from its public
// key (the "peer key"): the device ID, the device code users type in, and the
// self-signed TLS certificate presented on both sides of the LAN transport.
//
//   TAVIK_ASSIGN(auto id, identity::LoadOrCreate(dataDir / "secrets" / "device.key"));
//   id.ID();                     // "66687aadf862bd77"
//   id.DeviceCode();             // "AAAA-...-M2A" (55 characters in 14 dash-joined groups, 68 in all)
//   identity::ParseDeviceCode(code);   // 32-byte key or ErrInvalidDeviceCode
//   auto sig = id.Sign(msg);  identity::Verify(id.publicKey, msg, sig);
//   TAVIK_ASSIGN(auto key, identity::PeerKey(derChain));   // TLS peer's key
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/codec.h"
#include "base/error.h"

namespace tavik::identity {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPrivateKeySize = 64;
inline constexpr size_t kSignatureSize = 64;

using PublicKey = std::array<uint8_t, kPublicKeySize>;
using PrivateKey = std::array<uint8_t, kPrivateKeySize>;  // seed followed by the public key
using Signature = std::array<uint8_t, kSignatureSize>;

extern const Error ErrInvalidDeviceCode;  // "invalid device code"
extern const Error ErrCorruptKeyFile;     // "device key file is corrupt"
extern const Error ErrNoPeerCertificate;  // "no peer certificate"
extern const Error ErrNotEd25519;         // "peer certificate has no Ed25519 key"

// A TLS certificate: the DER chain (exactly one self-signed certificate), the
// private key and the parsed leaf, ready for SSL_CTX_use_certificate /
// SSL_CTX_use_PrivateKey. Copies share the OpenSSL objects (read-only use).
struct TLSCert {
  std::vector<Bytes> certificate;
  std::shared_ptr<EVP_PKEY> privateKey;
  std::shared_ptr<X509> leaf;

  bool Empty() const { return certificate.empty() || !privateKey || !leaf; }
};

struct Identity {
  PrivateKey privateKey{};
  PublicKey publicKey{};

  // The key pair of a 32-byte seed ("device key file is corrupt" for another length).
  static Result<Identity> FromSeed(std::span<const uint8_t> seed);
  // A new key pair from the system's cryptographic random source.
  static Result<Identity> Generate();

  std::span<const uint8_t, kSeedSize> Seed() const {
    return std::span<const uint8_t, kSeedSize>(privateKey.data(), kSeedSize);
  }
  // The device ID of publicKey.
  std::string ID() const;
  // The device code of publicKey.
  std::string DeviceCode() const;
  // A new self-signed certificate of this key (new serial number on each call).
  Result<TLSCert> TLSCertificate() const;
  // The plain Ed25519 signature of msg.
  Signature Sign(std::span<const uint8_t> msg) const;
  // The private key as an OpenSSL object (for TLS or other signing APIs).
  Result<std::shared_ptr<EVP_PKEY>> PrivateKeyObject() const;

  bool operator==(const Identity&) const = default;
};

// Loads the identity whose seed is stored at `path` (a protected secret file),
// or creates and stores a new one when no file exists. A file that exists but
// can't be read or has the wrong size is an error and is left untouched.
Result<Identity> LoadOrCreate(const std::filesystem::path& path);

// The first 8 bytes of SHA-256 over `publicKey` as 16 lower-case hex characters.
std::string DeviceID(std::span<const uint8_t> publicKey);
// The key plus two check bytes in unpadded base32, in dash-joined groups of 4.
std::string EncodeDeviceCode(std::span<const uint8_t> publicKey);
// The key of a device code; accepts any case, blanks, tabs, line breaks and
// dashes anywhere. Every failure is ErrInvalidDeviceCode.
Result<PublicKey> ParseDeviceCode(std::string_view code);

// True when `sig` is a valid Ed25519 signature of `msg` under `publicKey`.
// Keys or signatures of the wrong size never verify.
bool Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> msg, std::span<const uint8_t> sig);

// The Ed25519 key of the first certificate a TLS peer presented (DER), after
// checking its self-signature. Nothing else of the certificate is examined.
Result<PublicKey> PeerKey(std::span<const Bytes> certificates);
// The same for a certificate OpenSSL already parsed (e.g. SSL_get0_peer_certificate).
Result<PublicKey> PeerKey(X509* certificate);

// The key as a fixed-size array; nullopt-like failure for another size.
Result<PublicKey> ToPublicKey(std::span<const uint8_t> key);

}  // namespace tavik::identity
