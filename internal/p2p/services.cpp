// The node's own protocols: identify ("/ipfs/id/1.0.0" and its push form)
// and ping ("/ipfs/ping/1.0.0").
#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "p2p/node_impl.h"
#include "p2p/wire.h"

namespace tavik::p2p {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ReadDelimited checks a peer's claimed length against this before it allocates, so one identify
// message takes a buffer of at most 64 KiB.
constexpr size_t kMaxIdentifyMessage = 64 * 1024;
// Ping works in whole blocks of this size: the handler echoes nothing until 32 bytes have arrived,
// and Node::Ping compares the same 32.
constexpr size_t kPingSize = 32;
constexpr SteadyDuration kIdentifyTimeout = 30s;
constexpr SteadyDuration kPingWait = 60s;
constexpr SteadyDuration kIdentifiedAddrTTL = 10min;
constexpr std::string_view kProtocolVersion = "ipfs/0.1.0";

}  // namespace

namespace detail {

// Reads a varint length, seven bits a byte with the lowest first, then exactly that many bytes.
// The bytes AC 02 give 44 + (2 << 7) = 300. The length is read one byte at a time because whatever
// follows it belongs to the message. A fifth byte that still has its top bit set fails, so the
// shift never exceeds 28.
Result<Bytes> ReadDelimited(ByteIO& io, size_t limit) {
  uint64_t len = 0;
  for (int i = 0;; ++i) {
    uint8_t b = 0;
    TAVIK_TRY(io.ReadFull({&b, 1}));
    len |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
    if (i >= 4) return Fail("message length too long");
  }
  if (len > limit) return Fail(Errorf("message of {} bytes over the limit of {}", len, limit));
  Bytes msg(len);
  TAVIK_TRY(io.ReadFull(msg));
  return msg;
}

Bytes Delimited(std::span<const uint8_t> msg) {
  Bytes out;
  wire::PutUvarint(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

Bytes EncodeIdentify(const PeerInfo& info) {
  wire::ProtoWriter w;
  w.BytesField(1, info.key.Marshal());
  for (const auto& a : info.listenAddrs) w.BytesField(2, a.ToBytes());
  for (const auto& p : info.protocols) w.String(3, p);
  if (info.observedAddr) w.BytesField(4, info.observedAddr->ToBytes());
  w.String(5, info.protocolVersion);
  w.String(6, info.agentVersion);
  return w.Take();
}

// A single-valued field that comes twice keeps its last value, and repeated ones add up. A bad key
// fails the whole message, while a bad address only loses that address. Absent fields keep their
// defaults, so callers must allow for an empty key or no observed address.
Result<PeerInfo> DecodeIdentify(std::span<const uint8_t> msg) {
  PeerInfo info;
  wire::ProtoReader r(msg);
  while (r.Next()) {
    // BytesValue() is renewed only by length-delimited fields; for another wire type it would
    // still hold an earlier field's bytes.
    if (r.WireType() != 2) continue;
    switch (r.Field()) {
      case 1: {
        TAVIK_ASSIGN(info.key, PublicKey::Unmarshal(r.BytesValue()));
        break;
      }
      case 2:
        // Addresses of protocols this node does not know are left out.
        if (auto a = Multiaddr::FromBytes(r.BytesValue())) info.listenAddrs.push_back(*a);
        break;
      case 3:
        info.protocols.push_back(r.StringValue());
        break;
      case 4:
        if (auto a = Multiaddr::FromBytes(r.BytesValue())) info.observedAddr = *a;
        break;
      case 5:
        info.protocolVersion = r.StringValue();
        break;
      case 6:
        info.agentVersion = r.StringValue();
        break;
      default:
        break;
    }
  }
  // Next() returns false both at the end and on bad input, so only this check tells a complete
  // message from a broken one.
  if (r.Failed()) return Fail("identify: malformed message");
  return info;
}

}  // namespace detail

PeerInfo Node::Impl::ownInfo(const ConnInfo& conn) const {
  PeerInfo info;
  info.protocolVersion = std::string(kProtocolVersion);
  info.agentVersion = opts.agentVersion;
  info.key = opts.key.Public();
  info.listenAddrs = addrs();
  if (!conn.remoteAddr.Empty()) info.observedAddr = conn.remoteAddr;
  std::lock_guard lock(mu);
  for (const auto& [p, h] : handlers) info.protocols.push_back(p);
  return info;
}

void Node::Impl::storeIdentify(const PeerID& peer, PeerInfo info) {
  // A message without a key passes. A key that does not match the peer discards the whole message,
  // addresses included.
  if (!info.key.Raw().empty() && !peer.Matches(info.key)) {
    log.Debug("identify: key does not match the peer", {{"peer", peer.String()}});
    return;
  }
  // Relayed addresses stay in the stored record but are not passed to addAddrs.
  std::vector<Multiaddr> direct;
  for (const auto& a : info.listenAddrs) {
    if (!a.IsRelayed()) direct.push_back(a);
  }
  addAddrs(peer, direct, kIdentifiedAddrTTL);
  std::lock_guard lock(mu);
  identified[peer] = std::move(info);
  identifiedCv.notify_all();
}

void Node::Impl::identifyPeer(const std::shared_ptr<detail::Session>& s) {
  // The round-trip time lets stream windows grow with the path.
  (void)s->Ping(Clock::now() + 10s);
  auto st = s->Open();
  if (!st) return;
  Stream stream(*st);
  stream.SetDeadline(Clock::now() + kIdentifyTimeout);
  detail::StreamIO io(stream);
  // The lambda gives the early returns of the macros one place to land, where the failure is
  // logged and the stream reset.
  auto result = [&]() -> Result<PeerInfo> {
    TAVIK_TRY(detail::MultistreamSelect(io, {std::string(kIdentifyProtocol)}));
    TAVIK_ASSIGN(Bytes msg, detail::ReadDelimited(io, kMaxIdentifyMessage));
    return detail::DecodeIdentify(msg);
  }();
  if (!result) {
    log.Debug("identify failed", {{"peer", s->Info().remote.String()}, {"err", result.error()}});
    stream.Reset();
    return;
  }
  const ConnInfo& info = s->Info();
  if (result->observedAddr) {
    // Some peers (js-libp2p) name this node at the end of what they saw.
    auto [bare, id] = result->observedAddr->SplitP2P();
    if (id && *id == self) result->observedAddr = bare;
  }
  if (result->observedAddr && !info.limited && !result->observedAddr->IsRelayed()) {
    // What a peer saw is worth telling others only when the connection came
    // in, or left from the listening port (then routers map it as they map
    // the listener).
    auto local = info.localAddr.Components();
    bool fromListenPort = false;
    if (local.size() >= 2 && local[1].proto == Proto::kTCP) {
      // The port is two bytes, high byte first: 0F A1 gives 15 * 256 + 161 = 4001.
      uint16_t port = static_cast<uint16_t>((local[1].value[0] << 8) | local[1].value[1]);
      fromListenPort = port != 0 && port == dialPort(local[0].proto == Proto::kIP6);
    } else if (detail::IsQuicAddr(info.localAddr)) {
      // QUIC dials leave from a listening socket whenever one can carry them.
      fromListenPort = std::any_of(quicListeners.begin(), quicListeners.end(),
                                   [&](const auto& q) { return q->Addr() == info.localAddr; });
    }
    auto obs = result->observedAddr->Components();
    // Compares the form of the two addresses, not their values: the same number of parts (two or
    // three), the same second protocol and the same last one. The size checks come first, as they
    // make local[1] and back() valid.
    bool sameTransport = obs.size() >= 2 && obs.size() <= 3 && obs.size() == local.size() &&
                         obs[1].proto == local[1].proto && obs.back().proto == local.back().proto;
    if ((info.inbound || fromListenPort) && sameTransport) {
      Time now = clock->Now();
      std::lock_guard lock(mu);
      // Keyed by address, so a repeated sighting only renews the time by which ObservedAddrs
      // sorts.
      observed[*result->observedAddr] = now;
    }
  }
  storeIdentify(info.remote, std::move(*result));
}

void Node::Impl::registerServices() {
  // The handlers are stored in the Impl itself. A shared_ptr captured here would form a cycle and
  // keep the node alive for good, so each call locks the weak one and gives up if the node is
  // gone.
  std::weak_ptr<Impl> weak = shared_from_this();
  handlers[std::string(kIdentifyProtocol)] = [weak](std::unique_ptr<Stream> s) {
    auto self = weak.lock();
    if (!self) return;
    s->SetWriteDeadline(Clock::now() + kIdentifyTimeout);
    (void)s->Write(detail::Delimited(detail::EncodeIdentify(self->ownInfo(s->Conn()))));
    s->Close();
  };
  handlers[std::string(kIdentifyPushProtocol)] = [weak](std::unique_ptr<Stream> s) {
    auto self = weak.lock();
    if (!self) return;
    s->SetReadDeadline(Clock::now() + kIdentifyTimeout);
    detail::StreamIO io(*s);
    auto msg = detail::ReadDelimited(io, kMaxIdentifyMessage);
    auto info = msg ? detail::DecodeIdentify(*msg) : Result<PeerInfo>(Fail(msg.error()));
    if (info) self->storeIdentify(s->RemotePeer(), std::move(*info));
    s->Close();
  };
  if (opts.holePunching) {
    handlers[std::string(kHolePunchProtocol)] = [weak](std::unique_ptr<Stream> s) {
      if (auto self = weak.lock()) self->handleHolePunch(std::move(s));
    };
  }
  handlers[std::string(kPingProtocol)] = [](std::unique_ptr<Stream> s) {
    uint8_t buf[kPingSize];
    detail::StreamIO io(*s);
    for (;;) {
      // Renewed for each block: a peer may ping for as long as it likes, but 60 seconds without a
      // full block end the stream.
      s->SetReadDeadline(Clock::now() + kPingWait);
      if (!io.ReadFull(buf)) break;
      if (!s->Write({buf, sizeof buf})) break;
    }
    s->Close();
  };
}

Result<SteadyDuration> Node::Ping(const Context& ctx, const PeerID& peer) {
  TAVIK_ASSIGN(auto s, NewStream(ctx, peer, {std::string(kPingProtocol)}));
  // Cancelling the context resets the stream, which wakes a read or write blocked below. The
  // callback holds a plain pointer, so it must not outlive `s`.
  auto reg = ctx.OnDone([st = s.get()] { st->Reset(); });
  Bytes out = RandomBytes(kPingSize), in(kPingSize);
  // The clock starts after NewStream, so opening the stream does not count towards the result.
  auto start = Clock::now();
  detail::StreamIO io(*s);
  if (auto d = ctx.Deadline()) s->SetDeadline(*d);
  Status st = io.WriteAll(out);
  if (st) st = io.ReadFull(in);
  reg.Reset();
  // A cancelled context shows up here as a stream error, so its own cause is reported instead.
  if (!st) return Fail(ctx.Done() ? ctx.Cause() : Wrap(st.error(), "ping"));
  if (in != out) return Fail("ping: wrong answer");
  auto rtt = Clock::now() - start;
  s->Close();
  return rtt;
}

std::vector<Multiaddr> Node::ObservedAddrs() const {
  std::vector<std::pair<Time, Multiaddr>> seen;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [a, t] : impl_->observed) seen.emplace_back(t, a);
  }
  // Newest first. The lock covers only the copy above, not the sort.
  std::sort(seen.begin(), seen.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<Multiaddr> out;
  for (auto& [t, a] : seen) out.push_back(std::move(a));
  return out;
}

std::optional<PeerInfo> Node::Identified(const PeerID& peer) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->identified.find(peer);
  if (it == impl_->identified.end()) return std::nullopt;
  return it->second;
}

Result<PeerInfo> Node::WaitIdentified(const Context& ctx, const PeerID& peer) const {
  auto impl = impl_;
  // The callback takes the mutex before notifying, so a cancellation cannot slip in between the
  // waiter's check of ctx.Done() and its sleep. It is registered before this function locks the
  // same mutex.
  auto reg = ctx.OnDone([impl] {
    std::lock_guard lock(impl->mu);
    impl->identifiedCv.notify_all();
  });
  std::unique_lock lock(impl->mu);
  impl->identifiedCv.wait(lock, [&] { return impl->identified.count(peer) || ctx.Done() || impl->closed; });
  // A stored record wins even if the context ended or the node closed in the meantime.
  if (auto it = impl->identified.find(peer); it != impl->identified.end()) return it->second;
  return Fail(ctx.Done() ? ctx.Cause() : ErrClosed);
}

}  // namespace tavik::p2p
