// A URL reader with the acceptance rules of the common URL parsers (scheme,
// authority, host characters, port digits, percent escapes); only what the
// coordinator check needs is kept.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::config {

struct URL {
  std::string scheme;  // lower case
  std::string host;    // as written, port included ("127.0.0.1:8080", "[::1]:80")
  std::string opaque;
  // The host without port and brackets.
  std::string Hostname() const;
};

Result<URL> parseURL(std::string_view raw);

}  // namespace tavik::config
