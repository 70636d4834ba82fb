// Multiaddress and peer ID parsing must never crash; whatever parses must
// come back unchanged through its other form.
#include <cstdlib>
#include <string_view>

#include "p2p/p2p.h"

using namespace tavik::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = Multiaddr::Parse(text)) {
    auto again = Multiaddr::Parse(m->String());
    if (!again || *again != *m) std::abort();
    (void)m->SplitP2P();
    (void)m->IsRelayed();
  }
  if (auto m = Multiaddr::FromBytes({data, size})) {
    auto again = Multiaddr::Parse(m->String());
    if (!again || again->ToBytes() != m->ToBytes()) std::abort();
  }
  if (auto id = PeerID::Parse(text)) {
    auto again = PeerID::Parse(id->String());
    if (!again || *again != *id) std::abort();
    (void)id->ExtractPublicKey();
  }
  (void)ParseAddrInfo(text);
  return 0;
}
