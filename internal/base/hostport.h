// Host and port texts as network addresses are written ("127.0.0.1:7420",
// "[::1]:7420", ":7421"), with the error texts of Go's net.SplitHostPort.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavik {

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> SplitHostPort(std::string_view addr);
// "[host]:port" when the host contains a colon, else "host:port".
std::string JoinHostPort(std::string_view host, std::string_view port);
// A decimal port from 1 to 65535, or nullopt.
std::optional<int> ParsePort(std::string_view port);

}  // namespace tavik
