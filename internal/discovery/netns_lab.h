// A throw-away network for tests: N network namespaces whose "eth0" hang on
// one bridge that lives in a namespace of its own, addressed 10.77.0.1/24,
// 10.77.0.2/24, ... Nothing is attached to the host's network. Needs root and
// the `ip` program; Create tells why when it can't be built.
//
// Code runs "on" a node through a thread that joined the node's namespace
// (setns): sockets it opens, and threads it starts, belong to that node.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tavik::discovery::testing {

class NetnsLab {
 public:
  // Builds `nodes` namespaces on a bridge.
  static Result<std::unique_ptr<NetnsLab>> Create(int nodes);
  // Removes every namespace (and with them the links).
  ~NetnsLab();

  const std::string& Namespace(int node) const { return nodes_[node]; }
  // "10.77.0.<node+1>"
  std::string Address(int node) const;
  // Starts `fn` on a thread inside the node's namespace. A thread that can't
  // join the namespace calls `fn` with the error instead.
  std::thread Spawn(int node, std::function<void(const Status&)> fn) const;

 private:
  NetnsLab() = default;
  std::string bridgeNs_;
  std::vector<std::string> nodes_;
};

}  // namespace tavik::discovery::testing
