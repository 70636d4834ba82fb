// Helpers of the p2p module's tests (header-only).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/testutil.h"
#include "p2p/p2p.h"

namespace tavik::p2p::test {

inline const std::string kEcho = "/test/echo/1.0.0";

// A context that ends after d.
inline Context timeout(SteadyDuration d) { return testutil::TimeoutContext(d); }

// Echoes every stream back until the end, then closes.
inline void echo(std::unique_ptr<Stream> s) {
  uint8_t buf[65536];
  for (;;) {
    auto n = s->Read(buf);
    if (!n || *n == 0) break;
    if (!s->Write({buf, *n})) break;
  }
  s->CloseWrite();
}

// Reads a stream to its end.
inline Result<Bytes> readAll(Stream& s) {
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    TAVIK_ASSIGN(size_t n, s.Read(buf));
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace tavik::p2p::test
