// What reaches a QUIC listener from anyone: datagrams (fed to a listening
// endpoint as if from one of a few senders; Initial-looking ones start
// handshakes that must fail or time out cleanly), and the certificates and
// signed keys a peer presents. Nothing may crash, and a certificate only
// verifies when its extension's key is a valid key.
#include <cstdlib>

#include "p2p/quic.h"

using namespace tavik;
using namespace tavik::p2p;

namespace {

std::shared_ptr<detail::QuicEndpoint> listener() {
  static auto ep = [] {
    detail::QuicEndpoint::Config cfg;
    auto key = *PrivateKey::Generate(KeyType::kEd25519);
    cfg.self = *PeerID::FromPublicKey(key.Public());
    cfg.cert = *detail::MakeTlsCertificate(key);
    cfg.accept = true;
    return *detail::QuicEndpoint::Open(*Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"), std::move(cfg));
  }();
  return ep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] == 0) {
    if (auto key = detail::VerifyTlsCertificate(in)) {
      if (!PeerID::FromPublicKey(*key)) std::abort();
    }
    if (auto sk = detail::DecodeSignedKey(in)) {
      auto again = detail::DecodeSignedKey(detail::EncodeSignedKey(sk->publicKey, sk->signature));
      if (!again || again->publicKey != sk->publicKey || again->signature != sk->signature) std::abort();
    }
    return 0;
  }
  // Senders on the discard port of loopback: the endpoint's answers go nowhere.
  static const Multiaddr senders[] = {*Multiaddr::Parse("/ip4/127.0.0.1/udp/9/quic-v1"),
                                      *Multiaddr::Parse("/ip4/127.0.0.2/udp/9/quic-v1"),
                                      *Multiaddr::Parse("/ip4/127.0.0.3/udp/9/quic-v1")};
  listener()->Inject(in, senders[data[0] % 3]);
  return 0;
}
