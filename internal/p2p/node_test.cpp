// Two nodes on loopback, and a hand-driven peer that speaks the wire
// protocols itself to send what a real node never would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "p2p/conn.h"
#include "p2p/p2p.h"
#include "p2p/testutil.h"
#include "p2p/yamux.h"

using namespace tavik;
using namespace tavik::p2p;
using namespace std::chrono_literals;
using namespace tavik::p2p::test;

namespace {

// Port 0 lets the system pick a free port, so several nodes can run in one test; the port really
// bound is read back through ListenAddrs. Without a clock argument the option stays null.
std::shared_ptr<Node> startNode(KeyType type = KeyType::kEd25519, Limits limits = {},
                                std::shared_ptr<tavik::Clock> clock = nullptr) {
  auto key = PrivateKey::Generate(type);
  EXPECT_TRUE(key);
  Options o;
  o.key = *key;
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  o.limits = limits;
  o.clock = clock;
  auto n = Node::Start(std::move(o));
  EXPECT_TRUE(n) << n.error().Message();
  return *n;
}

AddrInfo infoOf(const Node& n) { return {n.ID(), n.ListenAddrs()}; }

// Resident memory of this process. For "VmRSS:  1234 kB" the text after the sixth character is
// parsed; stoul skips the blanks, stops at the unit and gives 1234. Without such a line the result
// is 0.
size_t rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST(Node, ConnectIdentifyPingAndStreams) {
  auto a = startNode(), b = startNode();
  b->SetStreamHandler(kEcho, echo);
  ASSERT_TRUE(a->Connect(timeout(10s), infoOf(*b)));

  // Both sides list the connection, direct, with the proven peer.
  auto conns = a->Conns(b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_FALSE(conns[0].limited);
  EXPECT_FALSE(conns[0].inbound);
  // Connect returns when the dialing side is done, which may be before b has listed the
  // connection, so b is polled for up to a second.
  for (int i = 0; i < 100 && b->Conns(a->ID()).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(b->Conns(a->ID()).size(), 1u);
  EXPECT_TRUE(b->Conns(a->ID())[0].inbound);

  // Identify ran both ways.
  auto info = a->WaitIdentified(timeout(5s), b->ID());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->agentVersion, "tavik/0.9.0");
  EXPECT_EQ(info->key, b->Key().Public());
  EXPECT_NE(std::find(info->protocols.begin(), info->protocols.end(), kEcho), info->protocols.end());
  EXPECT_EQ(info->listenAddrs, b->Addrs());
  ASSERT_TRUE(b->WaitIdentified(timeout(5s), a->ID()));

  auto rtt = a->Ping(timeout(5s), b->ID());
  ASSERT_TRUE(rtt) << rtt.error().Message();
  EXPECT_LT(*rtt, 1s);

  // A stream: the peer on the far side is proven, data comes back intact.
  auto s = a->NewStream(timeout(5s), b->ID(), {"/nope/1.0.0", kEcho});
  // The first protocol offered has no handler on b, so the negotiation has to move on to the
  // second one.
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Protocol(), kEcho);
  EXPECT_EQ((*s)->RemotePeer(), b->ID());
  ASSERT_TRUE((*s)->Write("hello"));
  (*s)->CloseWrite();
  std::string got;
  uint8_t buf[16];
  // The echo may come back in several pieces. A read of 0 bytes marks the end of the stream, which
  // follows from the CloseWrite above once the echo has finished.
  for (;;) {
    auto n = (*s)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "hello");
  // Still one connection: streams reuse it.
  EXPECT_EQ(a->Conns(b->ID()).size(), 1u);

  auto none = a->NewStream(timeout(5s), b->ID(), {"/nope/1.0.0"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrProtocolsNotSupported)) << none.error().Message();
}

TEST(Node, LargeTransfersInBothDirectionsAtOnceKeepFlowControl) {
  auto a = startNode(), b = startNode();
  b->SetStreamHandler(kEcho, echo);
  ASSERT_TRUE(a->Connect(timeout(10s), infoOf(*b)));
  // Four streams, each 24 MiB out and back at once: the echo only keeps up
  // through the windows, and a reader never stalls behind its own writes.
  constexpr size_t kSize = 24u << 20;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      auto s = a->NewStream(timeout(60s), b->ID(), {kEcho});
      if (!s) return;
      Bytes data(kSize);
      // The pattern differs per stream: stream 0 starts 0, 7, 14 and stream 1 starts 1, 8, 15.
      // Bytes that end up in the wrong stream therefore change the hash.
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + i);
      // Writing needs its own thread. If one thread wrote all 24 MiB before reading, the echo
      // could block on its full return window and stop reading, and both ends would wait for each
      // other.
      std::thread w([&] {
        (void)(*s)->Write(data);
        (*s)->CloseWrite();
      });
      Sha256Hasher h;
      size_t total = 0;
      Bytes buf(100000);
      for (;;) {
        auto n = (*s)->Read(buf);
        if (!n || *n == 0) break;
        h.Update({buf.data(), *n});
        total += *n;
      }
      // The writer uses data and the stream by reference, so it must end before they go out of
      // scope.
      w.join();
      // A failure on any path just leaves the counter short; the check for 4 after the joins
      // reports it.
      if (total == kSize && h.Final() == Sha256(data)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
}

TEST(Node, StreamEndsResetsAndDeadlines) {
  auto a = startNode(), b = startNode();
  std::promise<std::unique_ptr<Stream>> served;
  // Hands the far end of the stream to the test thread, which keeps it open after the handler has
  // returned. A promise takes one value, so this test may open just one kEcho stream.
  b->SetStreamHandler(kEcho, [&](std::unique_ptr<Stream> s) { served.set_value(std::move(s)); });
  ASSERT_TRUE(a->Connect(timeout(10s), infoOf(*b)));
  auto s = a->NewStream(timeout(5s), b->ID(), {kEcho});
  ASSERT_TRUE(s);
  auto far = served.get_future().get();

  // A read deadline passes.
  uint8_t buf[8];
  (*s)->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  // Nothing was written on the far side, so the deadline is what ends this read. The same stream
  // is read again below, which shows that a timeout does not end it.
  auto r = (*s)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  (*s)->SetReadDeadline(TimePoint::max());

  // A blocked read wakes up when the far side resets.
  std::thread t([&] {
    // The pause gives the main thread time to block in Read before the reset comes.
    std::this_thread::sleep_for(100ms);
    far->Reset();
  });
  r = (*s)->Read(buf);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStreamReset)) << r.error().Message();
  // A reset ends both directions, so writing fails as well.
  EXPECT_FALSE((*s)->Write("x"));
}

// A well-formed ID that belongs to no running node.
PeerID randomPeer() { return *PeerID::FromPublicKey(PrivateKey::Generate(KeyType::kEd25519)->Public()); }

TEST(Node, ConnectChecksThePeerIDAndObservesTheContext) {
  auto a = startNode(), b = startNode(), c = startNode();
  // b's address under c's ID: the handshake proves someone else.
  auto st = a->Connect(timeout(5s), {c->ID(), b->ListenAddrs()});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrPeerIDMismatch)) << st.error().Message();
  // The failed dial must not leave a connection listed under the ID that was asked for.
  EXPECT_TRUE(a->Conns(c->ID()).empty());

  EXPECT_TRUE(a->Connect(timeout(5s), {a->ID(), a->ListenAddrs()}).error().Is(ErrDialSelf));
  EXPECT_TRUE(a->Connect(timeout(5s), {randomPeer(), {}}).error().Is(ErrNoAddresses));

  // A listener that accepts and never speaks: the context's deadline ends it.
  auto silent = detail::ListenTcp(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(silent);
  auto t0 = std::chrono::steady_clock::now();
  st = a->Connect(timeout(300ms), {randomPeer(), {(*silent)->Addr()}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().Message();
  // The deadline is 300 ms; the wide bound leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // Relayed routes need the relay transport.
  auto relayed = *Multiaddr::Parse("/ip4/127.0.0.1/tcp/1/p2p/" + b->ID().String() + "/p2p-circuit");
  PeerID behindRelay = randomPeer();
  st = a->Connect(timeout(2s), {behindRelay, {relayed}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoRelayTransport)) << st.error().Message();
  // A forced direct dial leaves relayed routes out.
  st = a->Connect(WithForceDirectDial(timeout(2s), "test"), {behindRelay, {relayed}});
  // With the one relayed route filtered out the list is empty, hence the same error as for a peer
  // without addresses.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoAddresses)) << st.error().Message();
}

TEST(Node, AddressBookLifetimes) {
  // This clock is moved by Advance, so lifetimes of an hour pass without waiting.
  auto clock = std::make_shared<FakeClock>(SystemClock().Now());
  auto a = startNode(KeyType::kEd25519, {}, clock), b = startNode();
  auto x = *Multiaddr::Parse("/ip4/192.0.2.1/tcp/1"), y = *Multiaddr::Parse("/ip4/192.0.2.2/tcp/2");
  a->AddAddrs(b->ID(), {x}, 1h);
  a->AddAddrs(b->ID(), {y}, 10min);
  a->AddAddrs(b->ID(), {x}, 1min);  // a shorter lifetime does not cut the longer one
  EXPECT_EQ(a->PeerAddrs(b->ID()), (std::vector<Multiaddr>{x, y}));
  // At 30 minutes y, which had 10, is gone, while x still has its hour.
  clock->Advance(30min);
  EXPECT_EQ(a->PeerAddrs(b->ID()), std::vector<Multiaddr>{x});
  // 30 + 31 = 61 minutes, one past the hour that x was given.
  clock->Advance(31min);
  EXPECT_TRUE(a->PeerAddrs(b->ID()).empty());
}

TEST(Node, UnspecifiedListenAddressesExpandToInterfaces) {
  auto key = *PrivateKey::Generate(KeyType::kEd25519);
  auto n = Node::Start({.key = key,
                        .listenAddrs = {*Multiaddr::Parse("/ip4/0.0.0.0/tcp/0"),
                                        *Multiaddr::Parse("/ip4/0.0.0.0/udp/0/quic-v1")}});
  ASSERT_TRUE(n) << n.error().Message();
  auto listen = (*n)->ListenAddrs();
  ASSERT_EQ(listen.size(), 2u);
  // Component 0 is the IP and component 1 the transport with its port. The addresses are expected
  // in the order of the options, TCP first.
  const std::string tcpPort = listen[0].Components()[1].ValueString();
  const std::string udpPort = listen[1].Components()[1].ValueString();
  bool tcpLoopback = false, quicLoopback = false;
  // Every expanded address must carry a concrete IP and the port of its own transport. The flags
  // collect over the loop, as a host may have several interfaces and one loopback match for each
  // transport is enough.
  for (const auto& a : (*n)->Addrs()) {
    auto cs = a.Components();
    EXPECT_NE(cs[0].ValueString(), "0.0.0.0");
    EXPECT_EQ(cs[1].ValueString(), cs[1].proto == Proto::kTCP ? tcpPort : udpPort) << a.String();
    tcpLoopback |= a.String() == "/ip4/127.0.0.1/tcp/" + tcpPort;
    quicLoopback |= a.String() == "/ip4/127.0.0.1/udp/" + udpPort + "/quic-v1";
  }
  EXPECT_TRUE(tcpLoopback);
  EXPECT_TRUE(quicLoopback);
}

// ---------------------------------------------------------------------------
// A hand-driven peer: TCP, "/noise", Noise, "/yamux/1.0.0", then raw frames.

struct RawPeer {
  std::unique_ptr<detail::SecureConn> conn;

  // Runs the same layers as a dialing node, one after the other, but stops where a yamux session
  // would start. The target's first listen address must be TCP, as startNode arranges. The
  // deadline set below makes a node that does not answer fail the test instead of hanging it.
  static RawPeer Dial(const Node& target) {
    RawPeer p;
    auto tcp = detail::DialTcp(timeout(5s), target.ListenAddrs()[0]);
    EXPECT_TRUE(tcp);
    (*tcp)->SetDeadline(std::chrono::steady_clock::now() + 20s);
    EXPECT_TRUE(detail::MultistreamSelect(**tcp, {"/noise"}));
    // The secure connection takes over the socket; from here on everything goes through conn.
    p.conn = std::make_unique<detail::SecureConn>(std::move(*tcp));
    auto key = *PrivateKey::Generate(KeyType::kEd25519);
    EXPECT_TRUE(p.conn->Handshake(key, true, target.ID()));
    EXPECT_TRUE(detail::MultistreamSelect(*p.conn, {"/yamux/1.0.0"}));
    return p;
  }
  // Sends whatever it is given, without checks. The length is separate from the data because in a
  // window update it is the amount granted and no bytes follow the header.
  Status Frame(detail::FrameType t, uint16_t flags, uint32_t id, uint32_t len,
               std::span<const uint8_t> data = {}) {
    uint8_t h[detail::kYamuxHeader];
    detail::EncodeHeader({0, t, flags, id, len}, h);
    std::span<const uint8_t> parts[] = {{h, sizeof h}, data};
    return conn->WriteParts(parts);
  }
  // Reads frames until a GoAway (its code) or the connection ends (nullopt).
  std::optional<uint32_t> UntilGoAway() {
    uint8_t h[detail::kYamuxHeader];
    while (conn->ReadFull(h)) {
      auto f = detail::DecodeHeader(h);
      if (f.type == detail::FrameType::kGoAway) return f.length;
      // Data frames are the ones followed by length bytes of body, which must be skipped to reach
      // the next header. In other types the length field is a value.
      if (f.type == detail::FrameType::kData) {
        Bytes skip(f.length);
        if (!conn->ReadFull(skip)) break;
      }
    }
    return std::nullopt;
  }
};

TEST(Node, PeersBreakingTheLimitsAreCutOff) {
  Limits limits;
  limits.maxInboundStreams = 64;
  auto n = startNode(KeyType::kEd25519, limits);
  n->SetStreamHandler(kEcho, [](std::unique_ptr<Stream> s) { s->SetReadDeadline(TimePoint::max()); });

  // Thousands of streams: the connection is cut at the limit, memory stays flat.
  size_t before = rssKiB();
  {
    RawPeer p = RawPeer::Dial(*n);
    // The dialing side uses odd stream ids: 1, 3, 5, up to 9999. The limit of 64 is passed early,
    // and writes may start to fail once the node has cut the connection, which ends the loop.
    for (uint32_t i = 0; i < 5000; ++i) {
      if (!p.Frame(detail::FrameType::kWindowUpdate, detail::kSYN, 2 * i + 1, 0)) break;
    }
    EXPECT_EQ(p.UntilGoAway(), std::optional<uint32_t>(detail::kGoAwayProtocolError));
  }
  // Both values are in KiB, so the allowed growth is 64 MiB.
  EXPECT_LT(rssKiB(), before + 64 * 1024);
  for (int i = 0; i < 200 && !n->AllConns().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(n->AllConns().empty());

  struct Case {
    std::string name;
    std::function<void(RawPeer&)> send;
  };
  // One byte more than a fresh stream may receive before any window update.
  const Bytes big(detail::kInitialWindow + 1, 'x');
  std::vector<Case> cases = {
      {"data beyond the window",
       [&](RawPeer& p) { (void)p.Frame(detail::FrameType::kData, detail::kSYN, 1, big.size(), big); }},
      {"window beyond 2^32",
       [](RawPeer& p) { (void)p.Frame(detail::FrameType::kWindowUpdate, detail::kSYN, 1, 0xffffffffu); }},
      {"stream id of the wrong side",
       [](RawPeer& p) { (void)p.Frame(detail::FrameType::kWindowUpdate, detail::kSYN, 2, 0); }},
      {"unknown frame type", [](RawPeer& p) { (void)p.Frame(static_cast<detail::FrameType>(9), 0, 0, 0); }},
      {"data whose second message was changed",
       [](RawPeer& p) {
         // Laid out as this node's writer sends large frames: the header,
         // then the data in two messages (the second decrypted by the
         // stream's reader).
         const Bytes data(40000, 'd');
         uint8_t h[detail::kYamuxHeader];
         detail::EncodeHeader({0, detail::FrameType::kData, detail::kSYN, 1, uint32_t(data.size())}, h);
         std::span<const uint8_t> pieces[] = {
             {h, sizeof h}, {data.data(), 20000}, {data.data() + 20000, 20000}};
         Bytes wire;
         // Three consecutive nonces, one each for the header and the two halves of the data.
         uint64_t n = *p.conn->ReserveSend(3);
         for (auto piece : pieces) {
           size_t at = wire.size();
           // Growing the buffer can move it, so the write position is computed from wire.data()
           // after the resize.
           wire.resize(at + detail::SecureConn::WireSize(piece.size()));
           std::span<const uint8_t> one[] = {piece};
           ASSERT_TRUE(p.conn->SealAt(n++, one, wire.data() + at));
         }
         // Flips one bit 100 bytes before the end. That is inside the ciphertext of the second
         // half, before its tag, so the header and the first half still authenticate.
         wire[wire.size() - 100] ^= 1;
         std::span<const uint8_t> all[] = {wire};
         ASSERT_TRUE(p.conn->WriteRaw(all));
       }},
  };
  for (const auto& c : cases) {
    // Each case needs a new connection, as the previous one was cut. The node is the same
    // throughout, so it also has to survive every earlier case.
    RawPeer p = RawPeer::Dial(*n);
    c.send(p);
    EXPECT_EQ(p.UntilGoAway(), std::optional<uint32_t>(detail::kGoAwayProtocolError)) << c.name;
  }
}

TEST(Node, CloseEndsConnectionsAndCalls) {
  auto a = startNode(), b = startNode();
  std::atomic<bool> reading{false};
  b->SetStreamHandler(kEcho, [&](std::unique_ptr<Stream> s) {
    uint8_t buf[4];
    reading = true;
    (void)s->Read(buf);
  });
  ASSERT_TRUE(a->Connect(timeout(10s), infoOf(*b)));
  auto s = a->NewStream(timeout(5s), b->ID(), {kEcho});
  ASSERT_TRUE(s);
  // Waits until the handler has got as far as its Read, so that Close meets a call in progress on
  // b.
  for (int i = 0; i < 200 && !reading; ++i) std::this_thread::sleep_for(5ms);
  uint8_t buf[4];
  // Close runs on another thread because this one is about to block in Read.
  std::thread t([&] { b->Close(); });
  auto r = (*s)->Read(buf);
  t.join();
  // Both an error and a plain end of stream are accepted; just data would be wrong, since b wrote
  // none.
  EXPECT_FALSE(r && *r > 0);
  for (int i = 0; i < 200 && !a->Conns(b->ID()).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(a->Conns(b->ID()).empty());
}

}  // namespace
