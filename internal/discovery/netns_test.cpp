// Discovery between network namespaces on one bridge: real broadcasts, real
// sockets, the system clock. Skipped without root or `ip netns`.
#include <future>

#include <gtest/gtest.h>

#include "discovery/discovery.h"
#include "discovery/netns_lab.h"
#include "discovery/testutil.h"

namespace tavik::discovery {
namespace {

using identity::Identity;
using namespace std::chrono_literals;
using testing::NetnsLab;
using testing::PeerLog;

constexpr auto kInterval = 3s;
constexpr int kPort = 7421;

class Netns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto lab = NetnsLab::Create(3);
    if (!lab) {
      skipReason = lab.error().Message();
      return;
    }
    lab_ = std::move(*lab);
  }
  static void TearDownTestSuite() { lab_.reset(); }
  void SetUp() override {
    if (!lab_) GTEST_SKIP() << "no network namespaces: " << skipReason;
  }
  void TearDown() override {
    for (auto& c : cancels_) c();
    for (auto& t : threads_) t.join();
  }

  // Starts a discovery service on `node`, listening on ":7421" (all addresses).
  Service& start(int node, const Identity& id, std::string name, PeerLog& log) {
    services_.push_back(std::make_unique<Service>(id, std::move(name), kPort, Logger::Discard(),
                                                  ServiceOptions{.interval = kInterval}));
    Service& svc = *services_.back();
    svc.onPeer = log.Callback();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancels_.push_back(cancel);
    std::promise<Status> listening;
    auto ready = listening.get_future();
    threads_.push_back(lab_->Spawn(node, [&svc, ctx = ctx, &listening](const Status& joined) {
      if (!joined) return listening.set_value(joined);
      auto bound = svc.Listen(ctx, fmt::format(":{}", kPort));
      if (!bound) return listening.set_value(Fail(bound.error()));
      listening.set_value(Ok());
      svc.Run(ctx);
    }));
    Status st = ready.get();
    EXPECT_TRUE(st) << st.error().Message();
    return svc;
  }

  // Sends raw datagrams to the LAN's broadcast address from `node`.
  void broadcastFrom(int node, const std::vector<Bytes>& datagrams) {
    std::thread t = lab_->Spawn(node, [&](const Status& joined) {
      ASSERT_TRUE(joined) << joined.error().Message();
      auto sock = UdpSocket::Listen(UdpAddr{}, /*broadcast=*/true);
      ASSERT_TRUE(sock) << sock.error().Message();
      for (const auto& d : datagrams) ASSERT_TRUE((*sock)->SendTo(d, UdpAddr{{10, 77, 0, 255}, kPort}));
    });
    t.join();
  }

  static const Peer* find(const std::vector<Peer>& peers, const std::string& id) {
    for (const auto& p : peers)
      if (p.id == id) return &p;
    return nullptr;
  }

  PeerLog la, lb;  // outlive the services (stopped in TearDown)
  static std::unique_ptr<NetnsLab> lab_;
  static std::string skipReason;
  std::vector<std::unique_ptr<Service>> services_;
  std::vector<CancelFunc> cancels_;
  std::vector<std::thread> threads_;
};
std::unique_ptr<NetnsLab> Netns::lab_;
std::string Netns::skipReason;

TEST_F(Netns, EachSideListsTheOtherWithinOneInterval) {
  Identity a = *Identity::Generate(), b = *Identity::Generate();
  Service& sa = start(0, a, "Alpha", la);
  // Let A's first announcement pass unheard: B must still find A without
  // waiting for A's next round.
  std::this_thread::sleep_for(200ms);
  auto bStarted = std::chrono::steady_clock::now();
  Service& sb = start(1, b, "Beta", lb);
  ASSERT_TRUE(lb.WaitFor(a.ID(), std::chrono::duration_cast<std::chrono::milliseconds>(kInterval)));
  ASSERT_TRUE(la.WaitFor(b.ID(), std::chrono::duration_cast<std::chrono::milliseconds>(kInterval)));
  EXPECT_LT(std::chrono::steady_clock::now() - bStarted, kInterval);

  auto pa = sa.Peers(), pb = sb.Peers();
  ASSERT_EQ(pa.size(), 1u);  // never itself, though its broadcasts come back to it
  ASSERT_EQ(pb.size(), 1u);
  EXPECT_EQ(pa[0].id, b.ID());
  EXPECT_EQ(pa[0].address, "10.77.0.2:7421");
  EXPECT_EQ(pa[0].publicKey, b.publicKey);
  EXPECT_EQ(pb[0].id, a.ID());
  EXPECT_EQ(pb[0].name, "Alpha");
  EXPECT_EQ(pb[0].address, "10.77.0.1:7421");
}

TEST_F(Netns, ForgedAndReplayedAnnouncementsAreIgnored) {
  Identity a = *Identity::Generate(), b = *Identity::Generate();
  Identity x = *Identity::Generate(), marker = *Identity::Generate();
  Service& sa = start(0, a, "Alpha", la);
  start(1, b, "Beta", lb);
  ASSERT_TRUE(la.WaitFor(b.ID(), 5000ms));

  Time now = SystemClock().Now();
  // From node 2: a replay of an old announcement of B (if accepted, B would
  // seem to have moved to node 2), a correctly signed one of X that claims
  // B's ID, a stale and a future one of X, and a tampered one of X.
  Bytes tampered = *Build(x, "X", kPort, now);
  std::string t(AsText(tampered));
  t.replace(t.find("\"X\""), 3, "\"Y\"");
  Announcement claimB = *Parse(*Build(x, "Beta", kPort, now), now);
  claimB.id = b.ID();
  claimB.signature = x.Sign(SignedBytes(claimB));
  broadcastFrom(2, {*Build(b, "Beta", kPort, now - 10min), *Encode(claimB), *Build(x, "X", kPort, now - 5min),
                    *Build(x, "X", kPort, now + 5min), Bytes(t.begin(), t.end()),
                    // Once the marker is seen, everything before it was handled.
                    *Build(marker, "Marker", kPort, now)});
  ASSERT_TRUE(la.WaitFor(marker.ID(), 5000ms));
  ASSERT_TRUE(lb.WaitFor(marker.ID(), 5000ms));

  for (const auto& p : la.All()) EXPECT_NE(p.id, x.ID());
  for (const auto& p : la.All()) {
    if (p.id == b.ID()) {
      EXPECT_EQ(p.address, "10.77.0.2:7421") << "B hijacked";
    }
  }
  auto peers = sa.Peers();
  EXPECT_EQ(peers.size(), 2u);
  const Peer* pb = find(peers, b.ID());
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(pb->publicKey, b.publicKey);
  EXPECT_EQ(pb->address, "10.77.0.2:7421");
  const Peer* pm = find(peers, marker.ID());
  ASSERT_NE(pm, nullptr);
  EXPECT_EQ(pm->address, "10.77.0.3:7421");
}

}  // namespace
}  // namespace tavik::discovery
