// A member's index answer is outside input: decoding it, in pieces of any
// size, must never crash, and every entry it yields must survive encoding
// and decoding again unchanged. ValidPath runs on every path it sees.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "share/internal.h"

using namespace tavik;
using namespace tavik::share;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the piece size the reader hands out.
  size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;
  auto read = [&](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = std::min({buf.size(), piece, in.size() - pos});
    std::memcpy(buf.data(), in.data() + pos, n);
    pos += n;
    return n;
  };
  std::vector<Entry> got;
  std::string scannedAt;
  auto st = detail::DecodeIndex(read, static_cast<int64_t>(in.size()), &scannedAt, [&](Entry&& e) -> Status {
    (void)ValidPath(e.path);
    got.push_back(std::move(e));
    return Ok();
  });
  if (!st) return 0;
  // Entries with valid paths (valid UTF-8) go out and come back as they were.
  std::string out = "{\"entries\":[";
  std::vector<Entry> valid;
  for (const auto& e : got) {
    if (!ValidPath(e.path) || !ValidUtf8(e.hash) || (e.base && !ValidUtf8(*e.base))) continue;
    if (!valid.empty()) out += ',';
    detail::AppendEntryJSON(out, e);
    valid.push_back(e);
  }
  out += "]}";
  size_t p2 = 0;
  std::vector<Entry> again;
  auto st2 = detail::DecodeIndex(
      [&](std::span<uint8_t> buf) -> Result<size_t> {
        size_t n = std::min(buf.size(), out.size() - p2);
        std::memcpy(buf.data(), out.data() + p2, n);
        p2 += n;
        return n;
      },
      static_cast<int64_t>(out.size()), nullptr,
      [&](Entry&& e) -> Status {
        again.push_back(std::move(e));
        return Ok();
      });
  if (!st2 || again != valid) __builtin_trap();
  return 0;
}
