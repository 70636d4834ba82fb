// The NAT laboratory's short form for CI: two cells, one where the routers
// let a hole punch through (port-restricted on both sides) and one where
// they cannot (symmetric on both sides). Skips without root or namespaces.
#include <gtest/gtest.h>

#include "base/testutil.h"
#include "transport/natlab.h"

using namespace tavik;
using namespace tavik::transport::natlab;

namespace {

TEST(NatLab, PunchThroughPortRestrictedRoutersRelayOnlyBetweenSymmetricOnes) {
  if (auto why = Lab::Unavailable()) GTEST_SKIP() << *why;
  testutil::TempDir dir;
  Lab lab({TAVIK_NATLAB_PEER, TAVIK_NATLAB_RELAY, "", ""}, dir.path().string());
  ASSERT_TRUE(lab.Setup());
  std::vector<CellResult> results;

  auto punched = lab.Run({Nat::kPortRestricted, Nat::kPortRestricted, false, 4});
  ASSERT_TRUE(punched) << punched.error().Message();
  results.push_back(*punched);
  EXPECT_TRUE(punched->direct) << punched->error;
  EXPECT_LT(punched->seconds, 20);
  // The direct route is the other router's public address, and the backup
  // data arrived whole without crossing the relay.
  EXPECT_TRUE(punched->route.starts_with("/ip4/198.51.100.2/tcp/")) << punched->route;
  EXPECT_EQ(punched->blobBytes, 4u << 20);
  EXPECT_GT(punched->relayBytes, 0u);
  EXPECT_LT(punched->relayBytes, 64u * 1024);

  auto blocked = lab.Run({Nat::kSymmetric, Nat::kSymmetric, false, 4});
  ASSERT_TRUE(blocked) << blocked.error().Message();
  results.push_back(*blocked);
  EXPECT_FALSE(blocked->direct);
  EXPECT_NE(blocked->error.find("no direct connection to buddy (relay only)"), std::string::npos)
      << blocked->error;
  EXPECT_GE(blocked->seconds, 19.5);
  EXPECT_LT(blocked->seconds, 25);
  EXPECT_EQ(blocked->blobBytes, 0u);
  EXPECT_LT(blocked->relayBytes, 64u * 1024);
  std::printf("%s", Matrix(results).c_str());
}

}  // namespace
