// Pairing in the LAN between whole agents on loopback: discovery, mutual
// adding, pair requests, accept and decline.
#include <gtest/gtest.h>

#include "core/testutil.h"

namespace tavik::core {
namespace {

using namespace testing;

// Two devices that hear each other's announcements.
struct Neighbours {
  int portA = freeUdpPort(), portB = freeUdpPort();
  Device a{"Anna", {.discoveryPort = portA, .discoveryTargets = {portB}}};
  Device b{"Bert", {.discoveryPort = portB, .discoveryTargets = {portA}}};
  Neighbours() {
    a.Start();
    b.Start();
  }
};

bool lists(const Device& d, const Device& other) {
  auto near = d.agent->Nearby(bg);
  if (!near) return false;
  for (const auto& n : *near) {
    if (n.id == other.ID())
      return n.code == other.Code() && n.address == other.address && n.name == other.name;
  }
  return false;
}

TEST(LanPairing, MutualAddFromDiscoveryToOnlineBuddies) {
  Neighbours n;
  Device &a = n.a, &b = n.b;
  ASSERT_TRUE(Eventually([&] { return lists(a, b) && lists(b, a); }));

  // Anna adds Bert without an address: discovery's is taken. Bert refuses
  // her ping ("not paired"), so she sends him a pair request.
  auto added = a.agent->AddBuddy(bg, {.name = "Bert", .code = b.Code(), .quotaBytes = 5'000'000});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->address, b.address);
  ASSERT_TRUE(Eventually([&] { return a.agent->State(b.ID()) == "waiting"; }));
  ASSERT_TRUE(Eventually([&] { return !b.Events("pair_request_received").empty(); }));
  auto reqs = b.agent->PairRequests(bg);
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 1u);
  EXPECT_EQ((*reqs)[0].id, a.ID());
  EXPECT_EQ((*reqs)[0].displayName, "Anna");
  EXPECT_EQ((*reqs)[0].address, a.address);  // the source IP with Anna's LAN port
  EXPECT_EQ(b.Events("pair_request_received")[0].params.at("buddy"), "Anna");
  EXPECT_FALSE(lists(a, b));  // a buddy is no nearby device
  EXPECT_TRUE(lists(b, a));

  // A quota out of range keeps the request.
  EXPECT_TRUE(b.agent->AcceptPairRequest(bg, a.ID(), 0).error().Is(ErrInvalidQuota));
  ASSERT_EQ(b.agent->PairRequests(bg)->size(), 1u);

  auto accepted = b.agent->AcceptPairRequest(bg, a.ID(), 7'000'000);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->displayName, "Anna");
  EXPECT_EQ(accepted->hostQuota, 7'000'000);
  EXPECT_TRUE(b.agent->PairRequests(bg)->empty());

  // Bert's ping reaches Anna, who then pings Bert: both online, and each
  // knows the quota the other grants it.
  ASSERT_TRUE(
      Eventually([&] { return a.agent->State(b.ID()) == "online" && b.agent->State(a.ID()) == "online"; }));
  ASSERT_TRUE(Eventually(
      [&] { return a.BuddyOf(b).remoteQuota == 7'000'000 && b.BuddyOf(a).remoteQuota == 5'000'000; }));
  EXPECT_TRUE(a.BuddyOf(b).lastSeen);
  EXPECT_FALSE(lists(b, a));
  EXPECT_EQ(a.Events("buddy_added").size(), 1u);
  EXPECT_EQ(b.Events("buddy_added").size(), 1u);
  EXPECT_EQ(b.Events("pair_request_received").size(), 1u);  // resent requests were no new ones
}

TEST(LanPairing, DeclinedRequestComesBackAsANewOne) {
  Device a("Anna"), b("Bert");
  ASSERT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(b)));
  ASSERT_TRUE(Eventually([&] { return b.agent->PairRequests(bg)->size() == 1; }));

  ASSERT_TRUE(b.agent->DeclinePairRequest(bg, a.ID()));
  EXPECT_TRUE(b.agent->PairRequests(bg)->empty());
  ASSERT_EQ(b.Events("pair_request_declined").size(), 1u);
  EXPECT_EQ(b.Events("pair_request_declined")[0].params.at("buddy"), "Anna");
  EXPECT_TRUE(b.agent->DeclinePairRequest(bg, a.ID()).error().Is(store::ErrNotFound));

  // Anna is not told; her next ping is refused again and the request returns.
  a.Start();  // the loop's first round of pings
  ASSERT_TRUE(Eventually([&] { return b.Events("pair_request_received").size() == 2; }));
  EXPECT_EQ(b.agent->PairRequests(bg)->size(), 1u);
}

TEST(LanPairing, PendingRequestsAreLimited) {
  Device b("Bert");
  auto request = [&](const identity::Identity& who) {
    return b.agent->OnPairRequest(bg,
                                  {.publicKey = who.publicKey, .name = "Gerät", .address = "10.0.0.9:7421"});
  };
  std::vector<identity::Identity> others;
  for (int i = 0; i < 20; ++i) {
    others.push_back(*identity::Identity::Generate());
    ASSERT_TRUE(request(others.back())) << i;
  }
  auto st = request(*identity::Identity::Generate());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(pairing::ErrTooManyRequests));
  EXPECT_TRUE(request(others[3]));  // a repeated request still refreshes
  EXPECT_EQ(b.agent->PairRequests(bg)->size(), 20u);
  EXPECT_EQ(b.Events("pair_request_received").size(), 20u);

  // A request of a device that already is a buddy stores nothing.
  Device c("Carla");
  ASSERT_TRUE(b.agent->AddBuddy(bg, b.BuddyRequest(c)));
  EXPECT_TRUE(request(c.id));
  EXPECT_TRUE(b.db->PairRequestByID(bg, c.ID()).error().Is(store::ErrNotFound));
}

TEST(LanPairing, DiscoveryKeepsBuddyAddressesCurrent) {
  Device a("Anna"), b("Bert");
  ASSERT_TRUE(
      a.agent->AddBuddy(bg, {.name = "Bert", .code = b.Code(), .address = "127.0.0.1:9", .quotaBytes = 1}));
  discovery::Peer seen{.id = b.ID(), .name = "Bert", .publicKey = b.id.publicKey, .address = b.address};

  a.agent->PeerDiscovered(seen);
  EXPECT_EQ(a.BuddyOf(b).address, b.address);
  ASSERT_EQ(a.Events("buddy_address_changed").size(), 1u);
  EXPECT_EQ(a.Events("buddy_address_changed")[0].params,
            (store::Params{{"address", b.address}, {"buddy", "Bert"}}));
  EXPECT_TRUE(a.Logged("buddy found at new address"));
  // The ping that follows reaches Bert at the new address (he refuses it:
  // he has not added Anna).
  ASSERT_TRUE(Eventually([&] { return a.agent->State(b.ID()) == "waiting"; }));

  a.agent->PeerDiscovered(seen);  // same address: nothing
  EXPECT_EQ(a.Events("buddy_address_changed").size(), 1u);
  // A device that is no buddy changes nothing.
  Device c("Carla");
  a.agent->PeerDiscovered({.id = c.ID(), .name = "Carla", .publicKey = c.id.publicKey, .address = c.address});
  EXPECT_EQ(a.Events("buddy_address_changed").size(), 1u);
}

TEST(LanPairing, RemovedBuddyIsNearbyAgain) {
  Neighbours n;
  ASSERT_TRUE(Eventually([&] { return lists(n.a, n.b); }));
  ASSERT_TRUE(n.a.agent->AddBuddy(bg, n.a.BuddyRequest(n.b)));
  EXPECT_FALSE(lists(n.a, n.b));
  ASSERT_TRUE(n.a.agent->RemoveBuddy(bg, n.b.ID()));
  EXPECT_TRUE(lists(n.a, n.b));
}

}  // namespace
}  // namespace tavik::core
