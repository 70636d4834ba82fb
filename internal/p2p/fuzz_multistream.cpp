// multistream-select on both sides and the length-prefixed messages, over
// input a peer controls; answers go nowhere.
#include <cstring>

#include "p2p/conn.h"
#include "p2p/node_impl.h"

using namespace tavik;
using namespace tavik::p2p;

namespace {

class FuzzIO final : public detail::ByteIO {
 public:
  explicit FuzzIO(std::span<const uint8_t> in) : in_(in) {}
  Status ReadFull(std::span<uint8_t> buf) override {
    // A short read fails whole and consumes nothing: with 3 bytes left, asking for 4 fails, yet
    // asking for 3 still succeeds.
    if (buf.size() > in_.size()) return Fail(ErrClosed);
    // An empty span may carry a null pointer, which memcpy must not get even for zero bytes.
    if (!buf.empty()) std::memcpy(buf.data(), in_.data(), buf.size());
    in_ = in_.subspan(buf.size());
    return Ok();
  }
  Status WriteAll(std::span<const uint8_t>) override { return Ok(); }

 private:
  std::span<const uint8_t> in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  {
    // Reads advance the reader's view, so each block builds its own FuzzIO to start again at the
    // first input byte.
    FuzzIO io(in);
    (void)detail::MultistreamNegotiate(io, [](const std::string& p) { return p == "/yamux/1.0.0"; });
  }
  {
    FuzzIO io(in);
    (void)detail::MultistreamSelect(io, {"/noise", "/tls/1.0.0"});
  }
  {
    FuzzIO io(in);
    if (auto msg = detail::ReadDelimited(io, 4096)) (void)detail::DecodeIdentify(*msg);
  }
  return 0;
}
