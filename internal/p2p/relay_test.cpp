// Relays and hole punching on loopback: a relay node, peers with
// reservations, relayed (limited) connections, the relay's limits, the punch
// to a direct connection; the messages on their own; the many-socket dials
// of the punch past a translating router.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "p2p/conn.h"
#include "p2p/p2p.h"
#include "p2p/relay.h"
#include "p2p/testutil.h"

using namespace tavik;
using namespace tavik::p2p;
using namespace std::chrono_literals;
using namespace tavik::p2p::test;

// Named, so that a unity build with the node's tests keeps the helpers apart.
namespace relaytest {

struct NodeSpec {
  bool relayService = false;
  RelayServiceOptions service;
  const Node* relay = nullptr;  // hold a reservation here
  bool holePunching = false;
  bool listen = true;
  bool quic = false;  // listen on QUIC only
};

std::shared_ptr<Node> start(const NodeSpec& spec) {
  Options o;
  o.key = *PrivateKey::Generate(KeyType::kEd25519);
  if (spec.listen)
    o.listenAddrs = {*Multiaddr::Parse(spec.quic ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0")};
  o.offerRelay = spec.relayService;
  o.relayService = spec.service;
  o.relayTransport = true;
  if (spec.relay) o.staticRelays = {{spec.relay->ID(), spec.relay->ListenAddrs()}};
  o.holePunching = spec.holePunching;
  auto n = Node::Start(std::move(o));
  EXPECT_TRUE(n) << n.error().Message();
  return *n;
}

// Sends `data` and reads it back (on a thread each, so windows never stall).
Status roundTrip(Stream& s, const Bytes& data) {
  std::thread writer([&] {
    (void)s.Write(data);
    s.CloseWrite();
  });
  Bytes got;
  uint8_t buf[65536];
  Status st = Ok();
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    got.insert(got.end(), buf, buf + *n);
  }
  writer.join();
  if (!st) return st;
  if (got != data) return Fail(Errorf("echoed {} of {} bytes", got.size(), data.size()));
  return Ok();
}

bool waitFor(const std::function<bool()>& cond, SteadyDuration d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

bool hasConn(const Node& n, const PeerID& p, bool limited) {
  auto cs = n.Conns(p);
  return std::any_of(cs.begin(), cs.end(), [&](const ConnInfo& c) { return c.limited == limited; });
}

Multiaddr routeOf(const Node& n) {
  auto rs = n.Reservations();
  EXPECT_FALSE(rs.empty());
  return rs.empty() ? Multiaddr() : rs[0].addrs.at(0);
}

TEST(Relay, ReservationRelayedConnectionAndHolePunchToDirect) {
  auto relay = start({.relayService = true});
  auto b = start({.relay = relay.get(), .holePunching = true});
  auto a = start({.holePunching = true});
  b->SetStreamHandler(kEcho, echo);
  ASSERT_TRUE(b->WaitReservation(timeout(10s), relay->ID()));

  // The reservation gives a relayed route, which B announces.
  auto route = routeOf(*b);
  EXPECT_EQ(route.String(),
            relay->ListenAddrs()[0].String() + "/p2p/" + relay->ID().String() + "/p2p-circuit");
  auto addrs = b->Addrs();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), route), addrs.end());
  EXPECT_EQ(relay->RelayServiceStats().reservations, 1u);

  // First through the relay: a limited connection.
  ASSERT_TRUE(a->Connect(WithAllowLimitedConn(timeout(10s), "test"), {b->ID(), {route}}));
  ASSERT_TRUE(hasConn(*a, b->ID(), true));

  // B punches: a direct connection appears without anyone asking.
  ASSERT_TRUE(waitFor([&] { return hasConn(*a, b->ID(), false); }, 10s));
  auto s = a->NewStream(timeout(5s), b->ID(), {kEcho});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE((*s)->Conn().limited);
  uint64_t before = relay->RelayServiceStats().bytesRelayed;
  EXPECT_GT(before, 0u);
  ASSERT_TRUE(roundTrip(**s, RandomBytes(1 << 20)));
  // Nothing of it went through the relay.
  EXPECT_LT(relay->RelayServiceStats().bytesRelayed, before + 16 * 1024);
}

TEST(Relay, HolePunchOverUdpGivesAQuicConnection) {
  // Both listen on QUIC only (the relay is reached over TCP): the punch
  // runs over UDP, the peer that answered dialing QUIC, the other opening
  // its side with datagrams.
  auto relay = start({.relayService = true});
  auto b = start({.relay = relay.get(), .holePunching = true, .quic = true});
  auto a = start({.holePunching = true, .quic = true});
  b->SetStreamHandler(kEcho, echo);
  ASSERT_TRUE(b->WaitReservation(timeout(10s), relay->ID()));
  ASSERT_TRUE(a->Connect(WithAllowLimitedConn(timeout(10s), "test"), {b->ID(), {routeOf(*b)}}));
  ASSERT_TRUE(waitFor([&] { return hasConn(*a, b->ID(), false); }, 10s));
  auto s = a->NewStream(timeout(5s), b->ID(), {kEcho});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE((*s)->Conn().limited);
  EXPECT_EQ((*s)->Conn().remoteAddr, b->ListenAddrs()[0]);
  uint64_t before = relay->RelayServiceStats().bytesRelayed;
  ASSERT_TRUE(roundTrip(**s, RandomBytes(1 << 20)));
  EXPECT_LT(relay->RelayServiceStats().bytesRelayed, before + 16 * 1024);
}

TEST(Relay, RefusalsAndLimits) {
  RelayServiceOptions service;
  service.maxReservations = 1;
  service.limit = {std::chrono::seconds(2), 64 * 1024};
  auto relay = start({.relayService = true, .service = service});
  auto b = start({.relay = relay.get(), .listen = false});
  auto a = start({.listen = false});
  b->SetStreamHandler(kEcho, echo, true);
  ASSERT_TRUE(b->WaitReservation(timeout(10s), relay->ID()));

  // A second reservation is one too many.
  auto c = start({.relay = relay.get(), .listen = false});
  ASSERT_TRUE(waitFor([&] { return relay->RelayServiceStats().reservationsRefused > 0; }, 10s));
  EXPECT_TRUE(c->Reservations().empty());

  // No reservation, no circuit.
  auto toC = relay->ListenAddrs()[0].Join(*Multiaddr::Parse("/p2p/" + relay->ID().String() + "/p2p-circuit"));
  auto st = a->Connect(WithAllowLimitedConn(timeout(5s), "test"), {c->ID(), {toC}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRelayRefused)) << st.error().Message();
  EXPECT_NE(st.error().Message().find("NO_RESERVATION"), std::string::npos) << st.error().Message();

  // The data limit cuts a circuit that carries more.
  ASSERT_TRUE(a->Connect(WithAllowLimitedConn(timeout(5s), "test"), {b->ID(), {routeOf(*b)}}));
  auto s = a->NewStream(WithAllowLimitedConn(timeout(5s), "test"), b->ID(), {kEcho});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE((*s)->Conn().limited);
  ASSERT_TRUE(roundTrip(**s, RandomBytes(1000)));
  // Other application streams are refused on a limited connection.
  b->SetStreamHandler("/test/direct-only/1.0.0", echo);
  auto app = a->NewStream(WithAllowLimitedConn(timeout(5s), "test"), b->ID(), {"/test/direct-only/1.0.0"});
  ASSERT_FALSE(app);
  EXPECT_TRUE(app.error().Is(ErrProtocolsNotSupported)) << app.error().Message();
  auto s2 = a->NewStream(WithAllowLimitedConn(timeout(5s), "test"), b->ID(), {kEcho});
  ASSERT_TRUE(s2) << s2.error().Message();
  EXPECT_FALSE(roundTrip(**s2, RandomBytes(256 * 1024)));
  EXPECT_LE(relay->RelayServiceStats().bytesRelayed, 2 * 64 * 1024u);
  ASSERT_TRUE(waitFor([&] { return a->Conns(b->ID()).empty(); }, 5s));

  // The duration limit ends a quiet circuit too.
  ASSERT_TRUE(a->Connect(WithAllowLimitedConn(timeout(5s), "test"), {b->ID(), {routeOf(*b)}}));
  auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return a->Conns(b->ID()).empty(); }, 6s));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 1500ms);
  // The relay sees the circuit end a moment after A does.
  EXPECT_TRUE(waitFor([&] { return relay->RelayServiceStats().circuits == 0; }, 5s));
  auto stats = relay->RelayServiceStats();
  EXPECT_EQ(stats.circuitsOpened, 2u);
  EXPECT_EQ(stats.circuitsRefused, 1u);

  // Without the relay transport, a relayed route is no route.
  Options plain;
  plain.key = *PrivateKey::Generate(KeyType::kEd25519);
  auto d = *Node::Start(std::move(plain));
  st = d->Connect(WithAllowLimitedConn(timeout(2s), "test"), {b->ID(), {routeOf(*b)}});
  EXPECT_TRUE(st.error().Is(ErrNoRelayTransport)) << st.error().Message();
}

TEST(RelayMessages, RoundTripsAndMalformedInput) {
  auto key = *PrivateKey::Generate(KeyType::kEd25519);
  auto id = *PeerID::FromPublicKey(key.Public());
  auto other = *PeerID::FromPublicKey(PrivateKey::Generate(KeyType::kEd25519)->Public());
  auto addr = *Multiaddr::Parse("/ip4/192.0.2.1/tcp/4001/p2p/" + id.String());

  detail::RelayMessage m;
  m.type = static_cast<uint32_t>(detail::HopType::kStatus);
  m.peer = detail::RelayMessage::Peer{other, {addr}};
  m.reservation = detail::RelayMessage::Resv{1700000000, {addr}, {1, 2, 3}};
  m.limit = RelayLimit{std::chrono::seconds(120), 1 << 17};
  m.status = static_cast<uint32_t>(detail::RelayStatus::kOK);
  for (bool hop : {true, false}) {
    auto back = detail::DecodeRelayMessage(detail::EncodeRelayMessage(m, hop), hop);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->type, m.type);
    EXPECT_EQ(back->peer->id, other);
    EXPECT_EQ(back->peer->addrs, std::vector<Multiaddr>{addr});
    EXPECT_EQ(back->reservation.has_value(), hop);  // a stop message has none
    if (hop) {
      EXPECT_EQ(back->reservation->voucher, (Bytes{1, 2, 3}));
    }
    EXPECT_EQ(back->limit->duration, std::chrono::seconds(120));
    EXPECT_EQ(back->limit->data, 1u << 17);
    EXPECT_EQ(back->status, m.status);
  }

  // Hand-made bytes: the field numbers on the wire are the protocol's.
  // STOP {type CONNECT, peer {id}, status 100 in field 4}.
  Bytes stop = {0x08, 0x00,
                0x12, static_cast<uint8_t>(other.ToBytes().size() + 2),
                0x0a, static_cast<uint8_t>(other.ToBytes().size())};
  stop.insert(stop.end(), other.ToBytes().begin(), other.ToBytes().end());
  stop.insert(stop.end(), {0x20, 0x64});
  auto parsed = detail::DecodeRelayMessage(stop, false);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->peer->id, other);
  EXPECT_EQ(parsed->status, 100u);

  for (const Bytes& bad :
       std::vector<Bytes>{{}, {0x12, 0x00}, {0x08}, {0x08, 0x01, 0x12, 0x02, 0x0a, 0x00}}) {
    EXPECT_FALSE(detail::DecodeRelayMessage(bad, true)) << HexEncode(bad);
  }

  auto hp = detail::DecodeHolePunch(detail::EncodeHolePunch({100, {addr}}));
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->type, 100u);
  EXPECT_EQ(hp->addrs, std::vector<Multiaddr>{addr});
  EXPECT_FALSE(detail::DecodeHolePunch(Bytes{0x12, 0x00}));

  // Envelopes: the signature covers domain, type and payload.
  Bytes voucher = detail::EncodeVoucher({id, other, 1700000000});
  auto env = *detail::SealEnvelope(key, detail::kVoucherDomain, detail::kVoucherPayloadType, voucher);
  auto opened = detail::OpenEnvelope(env, detail::kVoucherDomain);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_TRUE(id.Matches(opened->key));
  auto v = detail::DecodeVoucher(opened->payload);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->relay, id);
  EXPECT_EQ(v->peer, other);
  EXPECT_EQ(v->expiration, 1700000000u);
  EXPECT_FALSE(detail::OpenEnvelope(env, "another-domain"));
  Bytes tampered = env;
  tampered[tampered.size() - 70] ^= 1;  // inside the payload
  EXPECT_FALSE(detail::OpenEnvelope(tampered, detail::kVoucherDomain));

  // Relayed routes this node dials.
  EXPECT_EQ(detail::RelayOfCircuit(*Multiaddr::Parse(addr.String() + "/p2p-circuit"))->id, id);
  EXPECT_EQ(
      detail::RelayOfCircuit(*Multiaddr::Parse(addr.String() + "/p2p-circuit/p2p/" + other.String()))->addrs,
      std::vector<Multiaddr>{*Multiaddr::Parse("/ip4/192.0.2.1/tcp/4001")});
  EXPECT_FALSE(detail::RelayOfCircuit(*Multiaddr::Parse("/p2p-circuit")));
  EXPECT_FALSE(detail::RelayOfCircuit(*Multiaddr::Parse("/ip4/192.0.2.1/tcp/4001/p2p-circuit")));
}

// The punch past a translating router dials many targets at once: the one
// that answers wins, refusals are passed over, and the dials may leave from
// a listener's port.
TEST(HolePunchDials, RaceTakesTheTargetThatAnswers) {
  auto loopback = *Multiaddr::Parse("/ip4/127.0.0.1/tcp/0");
  // Ports bound but not listening refuse, and stay ours for the whole test (a
  // port only freed again could be taken by another program meanwhile).
  std::vector<Multiaddr> refused;
  std::vector<Fd> held;
  for (int i = 0; i < 20; ++i) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    refused.push_back(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(ntohs(a.sin_port))));
    held.push_back(std::move(fd));
  }
  auto live = detail::ListenTcp(loopback);
  ASSERT_TRUE(live);
  auto targets = refused;
  targets.insert(targets.begin() + 10, (*live)->Addr());

  auto conn = detail::DialTcpRace(timeout(5s), targets, 0);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->RemoteAddr(), (*live)->Addr());

  // From the port of a listener of our own, shared with it.
  auto own = detail::ListenTcp(*Multiaddr::Parse("/ip4/0.0.0.0/tcp/0"));
  ASSERT_TRUE(own);
  auto ownPort = (*own)->Addr().Components()[1].value;
  auto shared =
      detail::DialTcpRace(timeout(5s), targets, static_cast<uint16_t>((ownPort[0] << 8) | ownPort[1]));
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_EQ((*shared)->LocalAddr().Components()[1].value, ownPort);

  // With firstData the connection the peer speaks on wins over one that
  // connected first and stays silent.
  auto silent = detail::ListenTcp(loopback), talker = detail::ListenTcp(loopback);
  ASSERT_TRUE(silent && talker);
  std::thread speaker([&] {
    auto in = (*talker)->Accept();
    if (in) {
      std::this_thread::sleep_for(200ms);
      (void)(*in)->WriteAll(std::vector<uint8_t>{'x'});
      std::this_thread::sleep_for(500ms);
    }
  });
  auto spoken = detail::DialTcpRace(timeout(5s), {(*silent)->Addr(), (*talker)->Addr()}, 0, true);
  speaker.join();
  ASSERT_TRUE(spoken) << spoken.error().Message();
  EXPECT_EQ((*spoken)->RemoteAddr(), (*talker)->Addr());

  auto none = detail::DialTcpRace(timeout(5s), refused, 0);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("every connection attempt failed"), std::string::npos)
      << none.error().Message();
}

}  // namespace relaytest
