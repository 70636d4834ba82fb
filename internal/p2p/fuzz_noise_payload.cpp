// What a peer sends during the Noise handshake and in identify: the handshake
// payload, its public key and the identify message. Nothing may crash, and a
// payload only verifies with a valid signature of the key it carries.
#include <cstdlib>

#include "p2p/conn.h"
#include "p2p/node_impl.h"

using namespace tavik;
using namespace tavik::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Bytes staticKey(32, 0x42);
  std::span<const uint8_t> in(data, size);
  if (auto key = detail::VerifyNoisePayload(in, staticKey)) {
    // Accepted: its ID must name it, and the key must round-trip.
    auto id = PeerID::FromPublicKey(*key);
    if (!id || !id->Matches(*key)) std::abort();
    auto again = PublicKey::Unmarshal(key->Marshal());
    if (!again || *again != *key) std::abort();
  }
  if (auto key = PublicKey::Unmarshal(in)) (void)key->Verify(in, in);
  (void)PeerID::FromBytes(in);
  (void)detail::DecodeIdentify(in);
  return 0;
}
