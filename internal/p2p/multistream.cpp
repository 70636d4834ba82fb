// multistream-select 1.0: uvarint-length-prefixed lines, the header
// "/multistream/1.0.0", then proposals answered by an echo or "na".
#include "base/format.h"
#include "p2p/conn.h"
#include "p2p/wire.h"

namespace tavik::p2p {

const Error ErrProtocolsNotSupported = Error::Sentinel("protocols not supported");

namespace detail {
namespace {

constexpr int kMaxProposals = 32;

// Both sides use this, and any other first line ends the negotiation before a protocol is
// considered.
Status expectHeader(ByteIO& io) {
  TAVIK_ASSIGN(std::string h, ReadMultistreamMessage(io));
  if (h != kMultistreamHeader) return Fail(fmt::format("multistream: unexpected header {}", Quote(h)));
  return Ok();
}

}  // namespace

// The length counts the line end as well: "na" is sent as 03 6e 61 0a.
Bytes MultistreamMessage(std::string_view text) {
  Bytes out;
  wire::PutUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

Result<std::string> ReadMultistreamMessage(ByteIO& io) {
  // The length, a byte at a time: nothing past the message is read.
  uint64_t len = 0;
  // Each byte adds seven bits, lowest first. A third byte that still has its top bit set fails, so
  // the shift stays at 14 or less and the length below 2^21.
  for (int i = 0;; ++i) {
    uint8_t b = 0;
    TAVIK_TRY(io.ReadFull({&b, 1}));
    len |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
    if (i >= 2) return Fail("multistream: message too long");
  }
  // The limit is checked before the buffer is allocated, and zero is refused because even an empty
  // line carries its line end.
  if (len == 0 || len > kMaxMultistreamMessage) return Fail("multistream: bad message length");
  std::string msg(len, '\0');
  TAVIK_TRY(io.ReadFull({reinterpret_cast<uint8_t*>(msg.data()), msg.size()}));
  if (msg.back() != '\n') return Fail("multistream: message without a line end");
  msg.pop_back();
  return msg;
}

Result<std::string> MultistreamSelect(ByteIO& io, const std::vector<std::string>& protocols) {
  if (protocols.empty()) return Fail(ErrProtocolsNotSupported);
  // The header and the first proposal go out together.
  Bytes first = MultistreamMessage(kMultistreamHeader);
  Bytes p0 = MultistreamMessage(protocols[0]);
  first.insert(first.end(), p0.begin(), p0.end());
  TAVIK_TRY(io.WriteAll(first));
  TAVIK_TRY(expectHeader(io));
  for (size_t i = 0; i < protocols.size(); ++i) {
    // Proposal 0 already went out with the header, so only later ones are written here, each after
    // an "na" for the one before.
    if (i > 0) TAVIK_TRY(io.WriteAll(MultistreamMessage(protocols[i])));
    auto answer = ReadMultistreamMessage(io);
    if (!answer) return Fail(answer.error());
    if (*answer == protocols[i]) return protocols[i];
    if (*answer != "na") return Fail(fmt::format("multistream: unexpected answer {}", Quote(*answer)));
  }
  return Fail(ErrProtocolsNotSupported);
}

Result<std::string> MultistreamNegotiate(ByteIO& io,
                                         const std::function<bool(const std::string&)>& supported) {
  // The dialer's header is read before this side writes its own. MultistreamSelect does not wait
  // for it before sending the first proposal, so the two cannot block each other.
  TAVIK_TRY(expectHeader(io));
  TAVIK_TRY(io.WriteAll(MultistreamMessage(kMultistreamHeader)));
  // The bound keeps a peer from holding the thread with endless proposals.
  for (int i = 0; i < kMaxProposals; ++i) {
    TAVIK_ASSIGN(std::string proposal, ReadMultistreamMessage(io));
    if (proposal != "ls" && supported(proposal)) {
      TAVIK_TRY(io.WriteAll(MultistreamMessage(proposal)));
      return proposal;
    }
    TAVIK_TRY(io.WriteAll(MultistreamMessage("na")));
  }
  return Fail("multistream: too many proposals");
}

}  // namespace detail
}  // namespace tavik::p2p
