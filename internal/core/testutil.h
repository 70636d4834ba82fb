// Devices for the core tests: each a whole agent with its own data folder,
// database, hosted blob store, backup engine and LAN transport serving the
// peer router on loopback (real TLS with device keys), optionally with LAN
// discovery over loopback UDP.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testutil.h"
#include "core/agent.h"

namespace tavik::core::testing {

using namespace std::chrono_literals;

inline const Context bg = Context::Background();

// A UDP port on 127.0.0.1 that was free a moment ago.
int freeUdpPort();

struct DeviceOptions {
  AgentOptions agent;
  // Discovery on 127.0.0.1:<port>, announcing to the given ports (0: none).
  int discoveryPort = 0;
  std::vector<int> discoveryTargets;
  std::shared_ptr<Clock> hostClock;  // the hosted blob store's clock (null: system)
  std::string coordinatorURL;        // a coordinator client for this URL ("" : none)
  // The agent's transport made from the LAN transport (null: the LAN one).
  std::function<std::shared_ptr<transport::Transport>(std::shared_ptr<transport::LAN>)> transport;
  // Also the internet transport, its node on loopback; the agent's transport
  // is then both (transport::Multi), unless `transport` is given.
  bool internet = false;
};

class Device {
 public:
  explicit Device(std::string name, DeviceOptions opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Stops serving peers (the LAN listener closes): the device is unreachable
  // in the LAN (its internet node, if any, keeps serving).
  void StopServing();
  // Serves peers again after StopServing (same address).
  void Serve();
  // Runs the agent's main loop (and discovery) until Stop.
  void Start();
  void Stop();

  std::string ID() const { return id.ID(); }
  std::string Code() const { return id.DeviceCode(); }
  // The request that adds `other` as a buddy at its LAN address.
  AddBuddyRequest BuddyRequest(const Device& other, int64_t quota = int64_t{1} << 30) const;
  // The buddy record of `other` here.
  store::Buddy BuddyOf(const Device& other) const;

  // Tells the internet transport where `other`'s node listens, as the
  // coordinator tells buddies' addresses (it passes on no loopback ones).
  void KnowInternetAddrs(const Device& other) const;

  // Events with this message key, oldest first.
  std::vector<store::Event> Events(std::string_view message) const;
  // The runs, oldest first.
  std::vector<store::Run> Runs() const;
  bool Logged(std::string_view message) const { return logs->Has(message); }

  testutil::TempDir dir;
  std::string name;
  identity::Identity id;
  std::shared_ptr<CapturingSink> logs;
  std::shared_ptr<store::Store> db;
  std::shared_ptr<core::Events> events;
  std::shared_ptr<host::Store> hostStore;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<transport::LAN> lan;
  std::string address;                  // where the LAN transport listens
  std::shared_ptr<transport::P2P> p2p;  // the internet transport (DeviceOptions::internet)
  std::shared_ptr<discovery::Service> disc;
  std::shared_ptr<Agent> agent;

 private:
  CancelFunc stopServing_, stopLoop_, stopInternet_;
  std::thread serving_, servingInternet_;
  std::vector<std::thread> loop_;
};

// Waits up to `limit` for `cond`, polling.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

using testutil::Noise;
using testutil::ReadTree;
using testutil::WriteTree;

}  // namespace tavik::core::testing
