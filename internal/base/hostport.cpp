/*
 * Splits and joins host and port texts, using brackets to keep the colons of an IPv6 address apart
 * from the one before the port. Splitting leaves the port as text; ParsePort checks its digits and
 * range.
 */
#include "base/hostport.h"

#include <charconv>

namespace tavik {

Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", addr, why)); };
  size_t i = addr.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket: in "[::1]:80" the bracket is at 4 and the
    // colon at 5.
    if (end + 1 != i) {
      if (addr[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = addr.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = addr.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  }
  std::string_view port = addr.substr(i + 1);
  if (addr.substr(i + 1).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  // Host and port may both be empty, so ":7421" is accepted.
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::optional<int> ParsePort(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  // from_chars would stop quietly at a non-digit, so every character is checked first. Five digits
  // at most also keep the value within int; "00080" gives 80.
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int v = 0;
  std::from_chars(port.data(), port.data() + port.size(), v);
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

}  // namespace tavik
