// The discovery service over real UDP sockets on loopback, with fixed targets
// (the broadcast case runs between network namespaces in netns_test.cpp).
#include <thread>

#include <gtest/gtest.h>

#include "discovery/discovery.h"
#include "discovery/testutil.h"

namespace tavik::discovery {
namespace {

using identity::Identity;
using namespace std::chrono_literals;
using testing::PeerLog;

const Time kStart = FromUnixMillis(1'700'000'000'000);
const UdpAddr kLoopback{{127, 0, 0, 1}, 0};

UdpAddr at(uint16_t port) { return UdpAddr{{127, 0, 0, 1}, port}; }

std::unique_ptr<UdpSocket> openSocket() {
  auto s = UdpSocket::Listen(kLoopback, false);
  EXPECT_TRUE(s) << s.error().Message();
  return std::move(*s);
}

// Receives the next announcement at `sock` (or fails the test).
Announcement nextAnnouncement(UdpSocket& sock, Time now, int timeoutMs = 5000) {
  std::array<uint8_t, 1025> buf;
  UdpAddr from;
  auto n = sock.ReceiveFromFor(buf, &from, timeoutMs);
  EXPECT_TRUE(n) << n.error().Message();
  if (!n) return {};
  auto a = Parse(std::span<const uint8_t>(buf.data(), *n), now);
  EXPECT_TRUE(a) << a.error().Message();
  return a ? *a : Announcement{};
}

// One service bound to a loopback port, run on its own thread.
struct Running {
  Running(Identity id, std::string name, int port, ServiceOptions opts, Logger log = Logger::Discard())
      : svc(std::move(id), std::move(name), port, std::move(log), std::move(opts)) {}
  ~Running() { Stop(); }
  UdpAddr Listen() {
    auto a = svc.Listen(Context::Background(), "127.0.0.1:0");
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : UdpAddr{};
  }
  void Start() {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    stop = cancel;
    thread = std::thread([this] { svc.Run(ctx); });
  }
  void Stop() {
    if (stop) stop();
    if (thread.joinable()) thread.join();
  }
  Service svc;
  Context ctx = Context::Background();
  CancelFunc stop;
  std::thread thread;
};

TEST(Service, TwoServicesListEachOtherButNotThemselves) {
  Identity a = *Identity::Generate(), b = *Identity::Generate();
  // Each service's own address is among its targets: its own announcements come back.
  auto sa = openSocket(), sb = openSocket();
  uint16_t pa = sa->LocalAddr().port, pb = sb->LocalAddr().port;
  sa.reset();
  sb.reset();
  ServiceOptions oa{.targets = {at(pa), at(pb)}, .interval = 1h};
  ServiceOptions ob{.targets = {at(pb), at(pa)}, .interval = 1h};
  PeerLog la, lb;  // outlives the services that call it
  Running ra(a, "Alpha", 7001, oa), rb(b, "Beta", 7002, ob);
  ra.svc.onPeer = la.Callback();
  rb.svc.onPeer = lb.Callback();
  ASSERT_TRUE(ra.svc.Listen(Context::Background(), fmt::format("127.0.0.1:{}", pa)));
  ASSERT_TRUE(rb.svc.Listen(Context::Background(), fmt::format("127.0.0.1:{}", pb)));
  ra.Start();
  rb.Start();
  // The interval is an hour: only the first announcements and the replies to
  // them can make this happen.
  ASSERT_TRUE(la.WaitFor(b.ID(), 5s));
  ASSERT_TRUE(lb.WaitFor(a.ID(), 5s));
  auto peersA = ra.svc.Peers();
  ASSERT_EQ(peersA.size(), 1u);
  EXPECT_EQ(peersA[0].id, b.ID());
  EXPECT_EQ(peersA[0].name, "Beta");
  EXPECT_EQ(peersA[0].publicKey, b.publicKey);
  EXPECT_EQ(peersA[0].address, "127.0.0.1:7002");  // source IP, announced port
  auto peersB = rb.svc.Peers();
  ASSERT_EQ(peersB.size(), 1u);
  EXPECT_EQ(peersB[0].address, "127.0.0.1:7001");
  for (const auto& p : la.All()) EXPECT_NE(p.id, a.ID());
  for (const auto& p : lb.All()) EXPECT_NE(p.id, b.ID());
}

// A test socket plays the other devices and hand-crafts their datagrams.
class ServiceWithProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    probe = openSocket();
    opts = ServiceOptions{.targets = {probe->LocalAddr()}, .interval = 1h, .clock = clock};
    svc = std::make_unique<Running>(self, "Self", 7421, opts);
    svc->svc.onPeer = log.Callback();
    addr = svc->Listen();
    svc->Start();
    // The announcement at start.
    Announcement first = nextAnnouncement(*probe, clock->Now());
    ASSERT_EQ(first.id, self.ID());
  }
  void send(const Identity& from, std::string name, Time t, int port = 7421) {
    auto d = Build(from, name, port, t);
    ASSERT_TRUE(d);
    sendRaw(*d);
  }
  void sendRaw(std::span<const uint8_t> d) { ASSERT_TRUE(probe->SendTo(d, addr)); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  Identity self = *Identity::Generate();
  PeerLog log;  // outlives the service
  std::unique_ptr<UdpSocket> probe;
  ServiceOptions opts;
  std::unique_ptr<Running> svc;
  UdpAddr addr;
};

TEST_F(ServiceWithProbe, RepliesOnlyToTheFirstAnnouncementOfADevice) {
  Identity x = *Identity::Generate(), y = *Identity::Generate();
  send(x, "X", clock->Now());
  ASSERT_TRUE(log.WaitCount(1, 5s));
  EXPECT_EQ(nextAnnouncement(*probe, clock->Now()).timestamp, UnixMillis(kStart) / 1000);

  // A repeat from X (time stamps tell the replies apart): no reply.
  clock->Advance(10s);
  send(x, "X", clock->Now());
  ASSERT_TRUE(log.WaitCount(2, 5s));
  clock->Advance(10s);
  send(y, "Y", clock->Now());
  ASSERT_TRUE(log.WaitCount(3, 5s));
  // The next datagram is the reply to Y, made after the clock moved on.
  EXPECT_EQ(nextAnnouncement(*probe, clock->Now()).timestamp, UnixMillis(kStart) / 1000 + 20);
}

TEST_F(ServiceWithProbe, ForgedStaleAndOwnAnnouncementsAreIgnored) {
  Identity x = *Identity::Generate(), good = *Identity::Generate();
  // Stale and from the future, correctly signed.
  send(x, "X", clock->Now() - 121s);
  send(x, "X", clock->Now() + 121s);
  // A replay of an old datagram.
  auto old = Build(x, "X", 7421, clock->Now() - 10min);
  sendRaw(*old);
  // Signed by x but claiming another device's ID and key.
  Announcement forged = *Parse(*Build(x, "X", 7421, clock->Now()), clock->Now());
  forged.id = good.ID();
  forged.publicKey = good.publicKey;
  sendRaw(*Encode(forged));
  // This device's own announcement.
  send(self, "Self", clock->Now());
  // Garbage and an oversized datagram.
  sendRaw(AsBytes("{not json"));
  sendRaw(Bytes(2000, '{'));
  // Datagrams from one sender arrive in order: once the good one is seen,
  // all the others were handled.
  send(good, "Good", clock->Now());
  ASSERT_TRUE(log.WaitFor(good.ID(), 5s));
  auto all = log.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, good.ID());
  auto peers = svc->svc.Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, good.ID());
}

TEST_F(ServiceWithProbe, PeersExpireAfter180SecondsAndSortByName) {
  Identity b = *Identity::Generate(), a = *Identity::Generate(), c = *Identity::Generate();
  send(b, "bravo", clock->Now());
  send(a, "Alpha", clock->Now());
  ASSERT_TRUE(log.WaitCount(2, 5s));  // last seen is the time of receipt
  clock->Advance(60s);
  send(c, "charlie", clock->Now());
  ASSERT_TRUE(log.WaitCount(3, 5s));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& p : svc->svc.Peers()) out.push_back(p.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "bravo", "charlie"}));  // byte order
  clock->Advance(120s);  // Alpha and bravo: exactly 180 s
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "bravo", "charlie"}));
  clock->Advance(1s);
  EXPECT_EQ(names(), (std::vector<std::string>{"charlie"}));
  // A newer announcement refreshes a peer (and brings a forgotten one back).
  send(a, "Alpha renamed", clock->Now());
  ASSERT_TRUE(log.WaitCount(4, 5s));
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha renamed", "charlie"}));
}

TEST(Service, FailedSendIsLoggedAndOthersStillSent) {
  auto probe = openSocket();
  auto sink = std::make_shared<CapturingSink>();
  // Port 0 can't be sent to.
  ServiceOptions opts{.targets = {at(0), probe->LocalAddr()}, .interval = 1h};
  Service svc(*Identity::Generate(), "S", 7421, Logger(sink, Level::kDebug), opts);
  svc.Announce();  // no socket yet: nothing happens
  ASSERT_TRUE(svc.Listen(Context::Background(), "127.0.0.1:0"));
  svc.Announce();
  Announcement a = nextAnnouncement(*probe, SystemClock().Now());
  EXPECT_EQ(a.name, "S");
  ASSERT_TRUE(sink->Has("discovery: send failed"));
  auto rec = sink->Records().front();
  EXPECT_EQ(rec.level, Level::kDebug);
  ASSERT_GE(rec.attrs.size(), 2u);
  EXPECT_EQ(rec.attrs[0].key, "to");
  EXPECT_EQ(rec.attrs[0].value.Text(), "127.0.0.1:0");
  EXPECT_EQ(rec.attrs[1].key, "err");
}

TEST(Service, ListenErrorsAndRunWithoutSocket) {
  auto busy = openSocket();
  std::string addr = busy->LocalAddr().String();
  Service svc(*Identity::Generate(), "S", 7421, Logger::Discard());
  auto r = svc.Listen(Context::Background(), addr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "discovery listen " + addr + ": bind: Address already in use");
  auto bad = svc.Listen(Context::Background(), "127.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("discovery listen 127.0.0.1: ")) << bad.error().Message();
  // Without a socket Run returns at once.
  svc.Run(Context::Background());
}

TEST(Service, RunStopsWhenContextEnds) {
  Service svc(*Identity::Generate(), "S", 7421, Logger::Discard(),
              ServiceOptions{.targets = {at(9)}, .interval = 1h});
  ASSERT_TRUE(svc.Listen(Context::Background(), "127.0.0.1:0"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { svc.Run(ctx); });
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(BroadcastTargets, FromInterfaces) {
  std::vector<InterfaceAddr> ifs = {
      {"lo", true, true, false, {127, 0, 0, 1}, {255, 0, 0, 0}},
      {"eth0", true, false, true, {192, 168, 1, 10}, {255, 255, 255, 0}},
      {"eth1", false, false, true, {10, 1, 0, 1}, {255, 255, 0, 0}},    // down
      {"tun0", true, false, false, {10, 8, 0, 2}, {255, 255, 255, 0}},  // no broadcast
      {"eth2", true, false, true, {172, 16, 5, 9}, {255, 240, 0, 0}},
      {"eth2", true, false, true, {172, 16, 5, 10}, {255, 240, 0, 0}},  // same net again
  };
  std::vector<std::string> got;
  for (const auto& t : BroadcastTargets(7421, ifs)) got.push_back(t.String());
  EXPECT_EQ(got, (std::vector<std::string>{"255.255.255.255:7421", "192.168.1.255:7421",
                                           "172.31.255.255:7421", "172.31.255.255:7421"}));
  Result<std::vector<InterfaceAddr>> failed = Fail(Error("getifaddrs: no"));
  auto only = BroadcastTargets(80, failed);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].String(), "255.255.255.255:80");
}

}  // namespace
}  // namespace tavik::discovery
