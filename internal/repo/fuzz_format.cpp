// Decoding of format blobs: arbitrary bytes, and a valid blob's body edited at
// fuzzer-chosen places and re-checksummed (as a hostile storage could), so the
// parser behind the checksum is reached.
#include <cstdint>
#include <string>

#include "base/crypto.h"
#include "repo/crypto.h"
#include "repo/format.h"

using namespace tavik;
using namespace tavik::repo;

namespace {

std::string validBody() {
  static const std::string body = [] {
    Format f;
    f.repositoryID = Bytes(16, 7);
    Key master{};
    master[0] = 1;
    f.keys = std::make_shared<const KeySet>(master);
    FormatOptions o;
    o.scryptLogN = 4;
    auto blob = EncodeFormatBlob(f, "pw", o);
    std::string text(AsText(*blob));
    return text.substr(0, text.find('\n'));
  }();
  return body;
}

Bytes withChecksum(const std::string& body) {
  std::string s = body + "\nsha256:" + HexEncode(Sha256(body)) + "\n";
  return Bytes(s.begin(), s.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)DecodeFormatBlob(in, "pw", 8);
  if (size == 0) return 0;
  if (data[0] & 1) {
    (void)DecodeFormatBlob(withChecksum(std::string(AsText(in.subspan(1)))), "pw", 8);
  } else {
    std::string body = validBody();
    for (size_t i = 1; i + 2 < size; i += 3) {
      size_t at = (size_t{data[i]} << 8 | data[i + 1]) % (body.size() + 1);
      if (data[i + 2] == 0) {
        body.erase(at, 1);
      } else if (at < body.size()) {
        body[at] = static_cast<char>(data[i + 2]);
      } else {
        body.push_back(static_cast<char>(data[i + 2]));
      }
    }
    (void)DecodeFormatBlob(withChecksum(body), "pw", 8);
  }
  return 0;
}
