// QUIC: the libp2p certificate, and nodes that speak only QUIC on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "p2p/p2p.h"
#include "p2p/quic.h"
#include "p2p/testutil.h"

using namespace tavik;
using namespace tavik::p2p;
using namespace std::chrono_literals;
using namespace tavik::p2p::test;

namespace {

std::shared_ptr<Node> startQuicNode() {
  Options o;
  o.key = *PrivateKey::Generate(KeyType::kEd25519);
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1")};
  auto n = Node::Start(std::move(o));
  EXPECT_TRUE(n) << n.error().Message();
  return *n;
}

// An endpoint of its own (not a node) with the given certificate.
std::shared_ptr<detail::QuicEndpoint> rogueEndpoint(const PrivateKey& key, const detail::TlsCertificate& cert,
                                                    bool accept) {
  detail::QuicEndpoint::Config cfg;
  cfg.self = *PeerID::FromPublicKey(key.Public());
  cfg.cert = cert;
  cfg.accept = accept;
  auto ep = detail::QuicEndpoint::Open(*Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"), std::move(cfg));
  EXPECT_TRUE(ep) << ep.error().Message();
  return *ep;
}

TEST(QuicCert, VerifyYieldsTheHostKeyAndRefusesForgeries) {
  auto host = *PrivateKey::Generate(KeyType::kEd25519);
  auto other = *PrivateKey::Generate(KeyType::kEd25519);
  struct Case {
    const char* name;
    detail::CertOptions opts;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"valid", {}, nullptr},
      {"signed by another key", {.extensionSigner = &other}, "host key signature invalid"},
      {"expired", {.notBefore = -7200, .notAfter = -3600}, "expired"},
      {"not yet valid", {.notBefore = 3600, .notAfter = 7200}, "not yet valid"},
      {"no extension", {.withExtension = false}, "no libp2p extension"},
      {"unknown critical extension", {.unknownCritical = true}, "unknown critical extension"},
  };
  for (const auto& c : cases) {
    auto cert = detail::MakeTlsCertificate(host, c.opts);
    ASSERT_TRUE(cert) << c.name << ": " << cert.error().Message();
    auto key = detail::VerifyTlsCertificate(cert->der);
    if (!c.error) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().Message();
      EXPECT_EQ(*key, host.Public());
    } else {
      ASSERT_FALSE(key) << c.name;
      EXPECT_NE(key.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << key.error().Message();
    }
  }
  // Other host key types ride in the same extension.
  for (auto type : {KeyType::kSecp256k1, KeyType::kECDSA}) {
    auto k = *PrivateKey::Generate(type);
    auto cert = detail::MakeTlsCertificate(k);
    ASSERT_TRUE(cert);
    auto key = detail::VerifyTlsCertificate(cert->der);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(*key, k.Public());
  }
  // A flipped byte anywhere breaks the self-signature or the parse.
  auto cert = *detail::MakeTlsCertificate(host);
  for (size_t i = 0; i < cert.der.size(); i += 37) {
    Bytes bad = cert.der;
    bad[i] ^= 0x01;
    EXPECT_FALSE(detail::VerifyTlsCertificate(bad)) << "byte " << i;
  }
  Bytes truncated(cert.der.begin(), cert.der.end() - 1);
  EXPECT_FALSE(detail::VerifyTlsCertificate(truncated));
}

TEST(QuicCert, SignedKeyEncoding) {
  // Long lengths (a 300-byte key) survive the round trip.
  Bytes key(300, 0xab), sig(64, 0xcd);
  auto dec = detail::DecodeSignedKey(detail::EncodeSignedKey(key, sig));
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(dec->publicKey, key);
  EXPECT_EQ(dec->signature, sig);
  struct Case {
    const char* name;
    Bytes der;
    bool ok;
  };
  const Case cases[] = {
      {"octet strings", {0x30, 0x06, 0x04, 0x01, 0xaa, 0x04, 0x01, 0xbb}, true},
      {"bit strings", {0x30, 0x08, 0x03, 0x02, 0x00, 0xaa, 0x03, 0x02, 0x00, 0xbb}, true},
      {"bit string with unused bits", {0x30, 0x08, 0x03, 0x02, 0x01, 0xaa, 0x03, 0x02, 0x00, 0xbb}, false},
      {"trailing bytes", {0x30, 0x06, 0x04, 0x01, 0xaa, 0x04, 0x01, 0xbb, 0x00}, false},
      {"extra field", {0x30, 0x09, 0x04, 0x01, 0xaa, 0x04, 0x01, 0xbb, 0x04, 0x01, 0xcc}, false},
      {"one field", {0x30, 0x03, 0x04, 0x01, 0xaa}, false},
      {"length past the end", {0x30, 0x06, 0x04, 0x09, 0xaa, 0x04, 0x01, 0xbb}, false},
      {"non-minimal length", {0x30, 0x81, 0x06, 0x04, 0x01, 0xaa, 0x04, 0x01, 0xbb}, false},
      {"not a sequence", {0x31, 0x06, 0x04, 0x01, 0xaa, 0x04, 0x01, 0xbb}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    auto r = detail::DecodeSignedKey(c.der);
    EXPECT_EQ(bool(r), c.ok) << c.name;
  }
}

TEST(Quic, NodesSpeakTheirProtocolsOverQuicStreams) {
  auto a = startQuicNode(), b = startQuicNode();
  b->SetStreamHandler(kEcho, echo);
  ASSERT_EQ(b->ListenAddrs().size(), 1u);
  ASSERT_TRUE(detail::IsQuicAddr(b->ListenAddrs()[0]));
  ASSERT_TRUE(a->Connect(timeout(10s), {b->ID(), b->ListenAddrs()}));

  auto conns = a->Conns(b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(detail::IsQuicAddr(conns[0].remoteAddr)) << conns[0].remoteAddr.String();
  EXPECT_FALSE(conns[0].inbound);
  for (int i = 0; i < 200 && b->Conns(a->ID()).empty(); ++i) std::this_thread::sleep_for(10ms);
  auto back = b->Conns(a->ID());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].inbound);
  EXPECT_EQ(back[0].remoteAddr, a->ListenAddrs()[0]);  // dialed from the listening socket

  // Identify and ping run over it as over TCP.
  auto info = a->WaitIdentified(timeout(5s), b->ID());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->key, b->Key().Public());
  EXPECT_EQ(info->listenAddrs, b->Addrs());
  auto seen = b->WaitIdentified(timeout(5s), a->ID());
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->observedAddr);
  EXPECT_EQ(*seen->observedAddr, b->ListenAddrs()[0]);
  auto rtt = a->Ping(timeout(5s), b->ID());
  ASSERT_TRUE(rtt) << rtt.error().Message();
  EXPECT_LT(*rtt, 1s);

  // Several streams at once, each 4 MiB both ways, through the flow-control
  // windows (the echo reads and writes in turn).
  constexpr size_t kSize = 4 << 20;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  auto ctx = timeout(20s);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto s = a->NewStream(ctx, b->ID(), {kEcho});
      if (!s) return;
      Bytes data(kSize);
      std::mt19937 rng(i);
      for (auto& x : data) x = static_cast<uint8_t>(rng());
      std::thread writer([&] {
        (void)(*s)->Write(data);
        (*s)->CloseWrite();
      });
      auto got = readAll(**s);
      writer.join();
      if (got && *got == data) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(a->Conns(b->ID()).size(), 1u);  // all on the one connection

  // A reset reaches the other side's reader.
  std::promise<Status> readResult;
  b->SetStreamHandler("/test/hold/1.0.0", [&](std::unique_ptr<Stream> s) {
    uint8_t buf[16];
    auto n = s->Read(buf);
    readResult.set_value(n ? Status(Ok()) : Status(Fail(n.error())));
  });
  auto s = a->NewStream(timeout(5s), b->ID(), {"/test/hold/1.0.0"});
  ASSERT_TRUE(s) << s.error().Message();
  (*s)->Reset();
  auto fut = readResult.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrStreamReset)) << st.error().Message();

  // Closing one side ends the connection on the other.
  a->ClosePeer(b->ID());
  for (int i = 0; i < 200 && !b->Conns(a->ID()).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(b->Conns(a->ID()).empty());
}

TEST(Quic, PeerIdentityIsProvenBothWays) {
  auto a = startQuicNode(), b = startQuicNode();
  auto stranger = *PrivateKey::Generate(KeyType::kEd25519);
  auto strangerID = *PeerID::FromPublicKey(stranger.Public());

  // The listener is not the peer the dial expects.
  auto wrong = a->Connect(timeout(10s), {strangerID, b->ListenAddrs()});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrPeerIDMismatch)) << wrong.error().Message();

  // A listener whose certificate's extension is signed by another key than
  // the one it names: the dialer refuses it.
  auto forged = *detail::MakeTlsCertificate(stranger, {.extensionSigner = &b->Key()});
  auto rogue = rogueEndpoint(stranger, forged, true);
  auto r = a->Connect(timeout(10s), {strangerID, {rogue->Addr()}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("host key signature invalid"), std::string::npos) << r.error().Message();

  // A dialer with such a certificate: the listener refuses it and keeps no
  // connection (the dialer may believe in its handshake for a moment).
  auto dialer = rogueEndpoint(stranger, forged, false);
  auto s = dialer->Dial(timeout(10s), b->ListenAddrs()[0], b->ID());
  if (s) {
    for (int i = 0; i < 200 && !(*s)->Closed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE((*s)->Closed());
  }
  EXPECT_TRUE(b->AllConns().empty());
  EXPECT_TRUE(a->AllConns().empty());
}

TEST(Quic, GarbageDatagramsAreDropped) {
  auto a = startQuicNode(), b = startQuicNode();
  auto target = *detail::UdpSockAddr(b->ListenAddrs()[0]);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  std::mt19937 rng(7);
  uint8_t none = 0;
  ASSERT_EQ(sendto(fd, &none, 0, 0, reinterpret_cast<const sockaddr*>(target.storage), target.len), 0);
  for (int i = 0; i < 2000; ++i) {
    Bytes d(rng() % 1400);  // empty ones too
    for (auto& x : d) x = static_cast<uint8_t>(rng());
    // Every other one looks like a QUIC v1 long-header Initial.
    if (i % 2 == 0 && d.size() > 8) {
      d[0] = 0xc0 | (d[0] & 0x0f);
      d[1] = 0, d[2] = 0, d[3] = 0, d[4] = 1;
      d[5] = 8;
    }
    ASSERT_EQ(
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(target.storage), target.len),
        static_cast<ssize_t>(d.size()));
  }
  close(fd);
  // The node still takes real connections.
  b->SetStreamHandler(kEcho, echo);
  ASSERT_TRUE(a->Connect(timeout(10s), {b->ID(), b->ListenAddrs()}));
  auto s = a->NewStream(timeout(5s), b->ID(), {kEcho});
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Write("still here"));
  (*s)->CloseWrite();
  auto got = readAll(**s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "still here");
}

TEST(Quic, NodeWithBothTransportsDialsEither) {
  // A node listening on TCP and QUIC is reached over QUIC by a node that
  // has only QUIC, and over TCP by one that has only TCP.
  Options o;
  o.key = *PrivateKey::Generate(KeyType::kEd25519);
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"),
                   *Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1")};
  auto both = *Node::Start(std::move(o));
  auto quicOnly = startQuicNode();
  Options t;
  t.key = *PrivateKey::Generate(KeyType::kEd25519);
  t.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto tcpOnly = *Node::Start(std::move(t));
  // Without a QUIC listener the dial leaves from a socket of its own.
  Options d;
  d.key = *PrivateKey::Generate(KeyType::kEd25519);
  auto dialOnly = *Node::Start(std::move(d));

  for (auto& [n, quic] :
       std::vector<std::pair<std::shared_ptr<Node>, bool>>{{quicOnly, true}, {tcpOnly, false}}) {
    std::vector<Multiaddr> addrs;
    for (const auto& a : both->ListenAddrs()) {
      if (detail::IsQuicAddr(a) == quic) addrs.push_back(a);
    }
    ASSERT_TRUE(n->Connect(timeout(10s), {both->ID(), addrs}));
    auto c = n->Conns(both->ID());
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(detail::IsQuicAddr(c[0].remoteAddr), quic);
  }
  auto quicAddr = quicOnly->ListenAddrs();
  ASSERT_TRUE(dialOnly->Connect(timeout(10s), {quicOnly->ID(), quicAddr}));
  ASSERT_TRUE(dialOnly->Ping(timeout(5s), quicOnly->ID()));

  // Where both reach the peer, TCP wins the race, whatever the order given.
  std::vector<Multiaddr> quicFirst = both->ListenAddrs();
  std::stable_partition(quicFirst.begin(), quicFirst.end(),
                        [](const Multiaddr& a) { return detail::IsQuicAddr(a); });
  ASSERT_TRUE(detail::IsQuicAddr(quicFirst.front()));
  ASSERT_TRUE(dialOnly->Connect(timeout(10s), {both->ID(), quicFirst}));
  auto c = dialOnly->Conns(both->ID());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FALSE(detail::IsQuicAddr(c[0].remoteAddr));
}

}  // namespace
