#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "transport/transport.h"

namespace {

// Runs `fn` on a thread of its own in a new, empty network namespace (the
// commands it starts inherit that namespace). False when namespaces can't be
// made here (not root).
bool inFreshNetns(const std::function<void()>& fn) {
  bool ok = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST(LocalAddresses, OnlyUpNonLoopbackIPv4WithoutLinkLocal) {
  bool ran = inFreshNetns([] {
    if (!sh("ip link set lo up") || !sh("ip link add d0 type veth peer name d0p")) {
      GTEST_SKIP() << "no ip command or veth interfaces";
    }
    ASSERT_TRUE(sh("ip addr add 169.254.3.4/16 dev d0"));
    ASSERT_TRUE(sh("ip addr add 2001:db8::1/64 dev d0"));
    ASSERT_TRUE(sh("ip link set d0 up"));
    EXPECT_EQ(tavik::transport::LocalAddresses(), std::vector<std::string>{});

    ASSERT_TRUE(sh("ip addr add 192.0.2.10/24 dev d0"));
    ASSERT_TRUE(sh("ip link add d1 type veth peer name d1p"));
    ASSERT_TRUE(sh("ip addr add 198.51.100.7/24 dev d1"));  // d1 stays down
    ASSERT_TRUE(sh("ip addr add 127.0.0.2/8 dev lo"));
    EXPECT_EQ(tavik::transport::LocalAddresses(), std::vector<std::string>{"192.0.2.10"});
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

}  // namespace
