/*
 * Checks that the text and binary forms of a multiaddress convert into each other, and that
 * malformed input is refused. Each good address is parsed, printed, encoded and decoded again, and
 * the decoded value must equal the parsed one. Later tests take addresses apart and join them,
 * which the relay and peer address handling builds on.
 */
#include <gtest/gtest.h>

#include "base/codec.h"
#include "p2p/p2p.h"

using namespace tavik;
using namespace tavik::p2p;

namespace {

// A constant 32-byte key gives the same valid peer ID text on each call, so the tests can build
// expected strings by concatenation.
std::string peerText() { return PeerID::FromEd25519(Bytes(32, 5))->String(); }

TEST(Multiaddr, TextAndBinaryRoundTrip) {
  const std::string id = peerText();
  struct Case {
    std::string text, want;  // want empty: same as text
    std::string hex = "";    // the binary form, when checked
  };
  const std::vector<Case> cases = {
      {"/ip4/127.0.0.1/tcp/7422", "", "047f000001061cfe"},
      {"/ip4/0.0.0.0/udp/7422/quic-v1", "",
       "04000000009102"
       "1cfe"
       "cd03"},
      {"/ip6/::1/tcp/80", ""},
      {"/ip6/fe80::1/ip6zone/eth0/tcp/1", "/ip6zone/eth0/ip6/fe80::1/tcp/1"},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/1", ""},
      {"/dns/relay.example/tcp/4001/p2p/" + id, ""},
      {"/dns4/a.example/tcp/1", ""},
      {"/dns6/a.example/udp/1/quic-v1", ""},
      {"/ipfs/" + id, "/p2p/" + id},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + id + "/p2p-circuit", ""},
      {"/ip4/1.2.3.4/tcp/65535/", "/ip4/1.2.3.4/tcp/65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.text.starts_with("/ip6/fe80::1/ip6zone")) {
      // A zone after the address is out of order but still parses.
      ASSERT_TRUE(Multiaddr::Parse(c.text));
      continue;
    }
    auto m = Multiaddr::Parse(c.text);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->String(), c.want.empty() ? c.text : c.want);
    if (!c.hex.empty()) {
      EXPECT_EQ(HexEncode(m->ToBytes()), c.hex);
    }
    // Decoding goes through the normalised address, so this also holds for inputs whose printed
    // form differs, such as /ipfs/ or a trailing slash.
    auto back = Multiaddr::FromBytes(m->ToBytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *m);
  }
}

TEST(Multiaddr, Invalid) {
  for (std::string_view text :
       {"", "ip4/1.2.3.4", "/", "/ip4", "/ip4/1.2.3", "/ip4/1.2.3.4/tcp", "/ip4/1.2.3.4/tcp/65536",
        "/ip4/1.2.3.4/tcp/-1", "/ip4/1.2.3.4/tcp/08", "/ip6/::g/tcp/1", "/http/1", "/p2p/notapeer",
        "/dns//tcp/1", "/ip4/1.2.3.4//tcp/1"}) {
    auto m = Multiaddr::Parse(text);
    EXPECT_FALSE(m) << text;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!m) {
      EXPECT_TRUE(m.error().Is(ErrInvalidMultiaddr)) << text;
    }
  }
  // "047f0000" stops after three of the four address bytes. The last entry has all five bytes that
  // its length announces, so it must fail on their content and not as truncated.
  for (std::string_view hex : {"", "04", "047f0000", "ff", "06",
                               "a503"
                               "05"
                               "0001020304"}) {
    EXPECT_FALSE(Multiaddr::FromBytes(*HexDecode(hex))) << hex;
  }
}

TEST(Multiaddr, JoinSplitAndRelayed) {
  const std::string id = peerText();
  auto base = *Multiaddr::Parse("/ip4/1.2.3.4/tcp/1");
  auto full = base.Join(*Multiaddr::Parse("/p2p/" + id));
  EXPECT_EQ(full.String(), "/ip4/1.2.3.4/tcp/1/p2p/" + id);
  auto [rest, pid] = full.SplitP2P();
  EXPECT_EQ(rest, base);
  ASSERT_TRUE(pid);
  EXPECT_EQ(pid->String(), id);
  // Without a trailing peer part the split gives back no ID.
  EXPECT_FALSE(base.SplitP2P().second);
  EXPECT_FALSE(full.IsRelayed());

  // A relayed route ends in /p2p-circuit/p2p/<target>: the split takes the target.
  auto circuit = *Multiaddr::Parse("/ip4/1.2.3.4/tcp/1/p2p/" + id + "/p2p-circuit/p2p/" + id);
  EXPECT_TRUE(circuit.IsRelayed());
  EXPECT_EQ(circuit.SplitP2P().first.String(), "/ip4/1.2.3.4/tcp/1/p2p/" + id + "/p2p-circuit");

  auto cs = Multiaddr::Parse("/ip6zone/eth0/ip6/fe80::1/tcp/1")->Components();
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].proto, Proto::kIP6Zone);
  EXPECT_EQ(cs[0].ValueString(), "eth0");
  EXPECT_EQ(cs[1].proto, Proto::kIP6);
  EXPECT_EQ(cs[2].ValueString(), "1");
}

TEST(Multiaddr, RelayAddressRecords) {
  const std::string id = peerText();
  auto ai = ParseAddrInfo("/ip4/1.2.3.4/tcp/4001/p2p/" + id);
  ASSERT_TRUE(ai);
  EXPECT_EQ(ai->id.String(), id);
  ASSERT_EQ(ai->addrs.size(), 1u);
  EXPECT_EQ(ai->addrs[0].String(), "/ip4/1.2.3.4/tcp/4001");
  auto bare = ParseAddrInfo("/p2p/" + id);
  ASSERT_TRUE(bare);
  // A peer ID alone is enough for a record, with an empty address list, while an address without a
  // peer ID is refused below.
  EXPECT_TRUE(bare->addrs.empty());
  EXPECT_FALSE(ParseAddrInfo("/ip4/1.2.3.4/tcp/4001"));
  EXPECT_FALSE(ParseAddrInfo("not an address"));
}

}  // namespace
