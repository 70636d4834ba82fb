// Circuit relay v2: the messages, the client (reservations at relays, dialing
// through a relay, the stop handler that accepts relayed connections) and the
// relay service (the hop handler that keeps reservations and bridges
// circuits within limits).
#include "p2p/relay.h"

#include <algorithm>
#include <future>
#include <thread>

#include "base/format.h"
#include "p2p/node_impl.h"
#include "p2p/wire.h"

namespace tavik::p2p {

namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

Bytes encodeLimit(const RelayLimit& l) {
  wire::ProtoWriter w;
  if (l.duration.count() > 0) w.Varint(1, static_cast<uint64_t>(l.duration.count()));
  if (l.data > 0) w.Varint(2, l.data);
  return w.Take();
}

Bytes encodePeer(const RelayMessage::Peer& p) {
  wire::ProtoWriter w;
  w.BytesField(1, p.id.ToBytes());
  for (const auto& a : p.addrs) w.BytesField(2, a.ToBytes());
  return w.Take();
}

Result<RelayMessage::Peer> decodePeer(std::span<const uint8_t> data) {
  RelayMessage::Peer p;
  wire::ProtoReader r(data);
  bool haveID = false;
  while (r.Next()) {
    if (r.WireType() != 2) continue;
    if (r.Field() == 1) {
      TAVIK_ASSIGN(p.id, PeerID::FromBytes(r.BytesValue()));
      haveID = true;
    } else if (r.Field() == 2) {
      if (auto a = Multiaddr::FromBytes(r.BytesValue())) p.addrs.push_back(*a);
    }
  }
  if (r.Failed() || !haveID) return Fail("relay message: malformed peer");
  return p;
}

Result<RelayLimit> decodeLimit(std::span<const uint8_t> data) {
  RelayLimit l;
  wire::ProtoReader r(data);
  while (r.Next()) {
    if (r.WireType() != 0) continue;
    if (r.Field() == 1) l.duration = std::chrono::seconds(std::min<uint64_t>(r.VarintValue(), UINT32_MAX));
    if (r.Field() == 2) l.data = r.VarintValue();
  }
  if (r.Failed()) return Fail("relay message: malformed limit");
  return l;
}

Bytes signedData(std::string_view domain, std::span<const uint8_t> type, std::span<const uint8_t> payload) {
  Bytes out;
  wire::PutUvarint(out, domain.size());
  out.insert(out.end(), domain.begin(), domain.end());
  wire::PutUvarint(out, type.size());
  out.insert(out.end(), type.begin(), type.end());
  wire::PutUvarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

std::string_view RelayStatusName(uint32_t status) {
  switch (static_cast<RelayStatus>(status)) {
    case RelayStatus::kOK:
      return "OK";
    case RelayStatus::kReservationRefused:
      return "RESERVATION_REFUSED";
    case RelayStatus::kResourceLimitExceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case RelayStatus::kPermissionDenied:
      return "PERMISSION_DENIED";
    case RelayStatus::kConnectionFailed:
      return "CONNECTION_FAILED";
    case RelayStatus::kNoReservation:
      return "NO_RESERVATION";
    case RelayStatus::kMalformedMessage:
      return "MALFORMED_MESSAGE";
    case RelayStatus::kUnexpectedMessage:
      return "UNEXPECTED_MESSAGE";
  }
  return "unknown status";
}

Bytes EncodeRelayMessage(const RelayMessage& m, bool hop) {
  wire::ProtoWriter w;
  w.Varint(1, m.type);
  if (m.peer) w.BytesField(2, encodePeer(*m.peer));
  if (hop && m.reservation) {
    wire::ProtoWriter rw;
    rw.Varint(1, m.reservation->expire);
    for (const auto& a : m.reservation->addrs) rw.BytesField(2, a.ToBytes());
    if (!m.reservation->voucher.empty()) rw.BytesField(3, m.reservation->voucher);
    w.BytesField(3, rw.Data());
  }
  if (m.limit) w.BytesField(hop ? 4 : 3, encodeLimit(*m.limit));
  if (m.status) w.Varint(hop ? 5 : 4, *m.status);
  return w.Take();
}

Result<RelayMessage> DecodeRelayMessage(std::span<const uint8_t> data, bool hop) {
  RelayMessage m;
  wire::ProtoReader r(data);
  bool haveType = false;
  const uint32_t limitField = hop ? 4 : 3, statusField = hop ? 5 : 4;
  while (r.Next()) {
    const uint32_t f = r.Field();
    if (r.WireType() == 0) {
      if (f == 1) {
        m.type = static_cast<uint32_t>(std::min<uint64_t>(r.VarintValue(), UINT32_MAX));
        haveType = true;
      } else if (f == statusField) {
        m.status = static_cast<uint32_t>(std::min<uint64_t>(r.VarintValue(), UINT32_MAX));
      }
      continue;
    }
    if (r.WireType() != 2) continue;
    if (f == 2) {
      TAVIK_ASSIGN(auto p, decodePeer(r.BytesValue()));
      m.peer = std::move(p);
    } else if (hop && f == 3) {
      RelayMessage::Resv resv;
      wire::ProtoReader rr(r.BytesValue());
      while (rr.Next()) {
        if (rr.Field() == 1 && rr.WireType() == 0) resv.expire = rr.VarintValue();
        if (rr.Field() == 2 && rr.WireType() == 2) {
          if (auto a = Multiaddr::FromBytes(rr.BytesValue())) resv.addrs.push_back(*a);
        }
        if (rr.Field() == 3 && rr.WireType() == 2)
          resv.voucher.assign(rr.BytesValue().begin(), rr.BytesValue().end());
      }
      if (rr.Failed()) return Fail("relay message: malformed reservation");
      m.reservation = std::move(resv);
    } else if (f == limitField) {
      TAVIK_ASSIGN(auto l, decodeLimit(r.BytesValue()));
      m.limit = l;
    }
  }
  if (r.Failed() || !haveType) return Fail("relay message: malformed");
  return m;
}

Bytes EncodeHolePunch(const HolePunchMessage& m) {
  wire::ProtoWriter w;
  w.Varint(1, m.type);
  for (const auto& a : m.addrs) w.BytesField(2, a.ToBytes());
  return w.Take();
}

Result<HolePunchMessage> DecodeHolePunch(std::span<const uint8_t> data) {
  HolePunchMessage m;
  wire::ProtoReader r(data);
  bool haveType = false;
  while (r.Next()) {
    if (r.Field() == 1 && r.WireType() == 0) {
      m.type = static_cast<uint32_t>(std::min<uint64_t>(r.VarintValue(), UINT32_MAX));
      haveType = true;
    } else if (r.Field() == 2 && r.WireType() == 2) {
      // Addresses of transports this node does not know are left out.
      if (auto a = Multiaddr::FromBytes(r.BytesValue())) m.addrs.push_back(*a);
    }
  }
  if (r.Failed() || !haveType) return Fail("hole punch message: malformed");
  return m;
}

Result<Bytes> SealEnvelope(const PrivateKey& key, std::string_view domain,
                           std::span<const uint8_t> payloadType, std::span<const uint8_t> payload) {
  TAVIK_ASSIGN(Bytes sig, key.Sign(signedData(domain, payloadType, payload)));
  wire::ProtoWriter w;
  w.BytesField(1, key.Public().Marshal());
  w.BytesField(2, payloadType);
  w.BytesField(3, payload);
  w.BytesField(5, sig);
  return w.Take();
}

Result<Envelope> OpenEnvelope(std::span<const uint8_t> data, std::string_view domain) {
  Envelope e;
  Bytes sig;
  bool haveKey = false;
  wire::ProtoReader r(data);
  while (r.Next()) {
    if (r.WireType() != 2) continue;
    auto v = r.BytesValue();
    switch (r.Field()) {
      case 1: {
        TAVIK_ASSIGN(e.key, PublicKey::Unmarshal(v));
        haveKey = true;
        break;
      }
      case 2:
        e.payloadType.assign(v.begin(), v.end());
        break;
      case 3:
        e.payload.assign(v.begin(), v.end());
        break;
      case 5:
        sig.assign(v.begin(), v.end());
        break;
      default:
        break;
    }
  }
  if (r.Failed() || !haveKey) return Fail("envelope: malformed");
  if (!e.key.Verify(signedData(domain, e.payloadType, e.payload), sig))
    return Fail("envelope: invalid signature");
  return e;
}

Bytes EncodeVoucher(const Voucher& v) {
  wire::ProtoWriter w;
  w.BytesField(1, v.relay.ToBytes());
  w.BytesField(2, v.peer.ToBytes());
  w.Varint(3, v.expiration);
  return w.Take();
}

Result<Voucher> DecodeVoucher(std::span<const uint8_t> data) {
  Voucher v;
  wire::ProtoReader r(data);
  while (r.Next()) {
    if (r.Field() == 1 && r.WireType() == 2) {
      TAVIK_ASSIGN(v.relay, PeerID::FromBytes(r.BytesValue()));
    } else if (r.Field() == 2 && r.WireType() == 2) {
      TAVIK_ASSIGN(v.peer, PeerID::FromBytes(r.BytesValue()));
    }
    if (r.Field() == 3 && r.WireType() == 0) v.expiration = r.VarintValue();
  }
  if (r.Failed() || v.relay.Empty() || v.peer.Empty()) return Fail("voucher: malformed");
  return v;
}

Result<size_t> RelayedConn::ReadSome(std::span<uint8_t> buf) {
  if (shut_.load()) return Fail(ErrClosed);
  return s_->Read(buf);
}

Status RelayedConn::WriteAll(std::span<const uint8_t> data) {
  if (shut_.load()) return Fail(ErrClosed);
  return s_->Write(data);
}

void RelayedConn::Shutdown() {
  if (!shut_.exchange(true)) s_->Close();
}

std::optional<AddrInfo> RelayOfCircuit(const Multiaddr& addr) {
  auto cs = addr.Components();
  auto circuit =
      std::find_if(cs.begin(), cs.end(), [](const Component& c) { return c.proto == Proto::kP2PCircuit; });
  if (circuit == cs.end() || circuit == cs.begin()) return std::nullopt;
  // After the circuit at most the target's "/p2p/<id>".
  auto after = circuit + 1;
  if (after != cs.end() && (after->proto != Proto::kP2P || after + 1 != cs.end())) return std::nullopt;
  auto relayPart = std::prev(circuit);
  if (relayPart->proto != Proto::kP2P) return std::nullopt;
  auto id = PeerID::FromBytes(relayPart->value);
  if (!id) return std::nullopt;
  AddrInfo ai{*id, {}};
  std::vector<Component> transport(cs.begin(), relayPart);
  if (!transport.empty()) {
    Multiaddr t = Multiaddr::FromComponents(transport);
    if (!IsTcpAddr(t)) return std::nullopt;
    ai.addrs.push_back(t);
  }
  return ai;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Client

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr SteadyDuration kRelayMessageTimeout = 10s;
constexpr SteadyDuration kReserveRetryMin = 2s, kReserveRetryMax = 60s;
const Multiaddr& circuitComponent() {
  static const Multiaddr c = *Multiaddr::Parse("/p2p-circuit");
  return c;
}
Multiaddr p2pComponent(const PeerID& id) { return *Multiaddr::Parse("/p2p/" + id.String()); }

Status writeMessage(Stream& s, std::span<const uint8_t> msg) { return s.Write(detail::Delimited(msg)); }

Result<detail::RelayMessage> readRelayMessage(Stream& s, bool hop) {
  detail::StreamIO io(s);
  TAVIK_ASSIGN(Bytes b, detail::ReadDelimited(io, detail::kMaxRelayMessage));
  return detail::DecodeRelayMessage(b, hop);
}

Status writeStatus(Stream& s, bool hop, detail::RelayStatus status) {
  detail::RelayMessage m;
  m.type = hop ? static_cast<uint32_t>(detail::HopType::kStatus)
               : static_cast<uint32_t>(detail::StopType::kStatus);
  m.status = static_cast<uint32_t>(status);
  return writeMessage(s, detail::EncodeRelayMessage(m, hop));
}

Error refused(std::string_view what, const PeerID& relay, uint32_t status) {
  return Error::Wrapped(fmt::format("{} at relay {}: {} ({})", what, relay.String(),
                                    ErrRelayRefused.Message(), detail::RelayStatusName(status)),
                        ErrRelayRefused);
}

// The relayed address of the peer on the other end of a relay connection.
Multiaddr circuitAddrVia(const ConnInfo& relayConn, const PeerID& relay) {
  return relayConn.remoteAddr.Join(p2pComponent(relay)).Join(circuitComponent());
}

}  // namespace

void Node::Impl::startRelayClient() {
  std::weak_ptr<Impl> weak = shared_from_this();
  {
    std::lock_guard lock(mu);
    handlers[std::string(kRelayStopProtocol)] = [weak](std::unique_ptr<Stream> s) {
      if (auto self = weak.lock()) self->handleStop(std::move(s));
    };
  }
  for (const auto& relay : opts.staticRelays) {
    if (relay.id == self) continue;
    auto impl = shared_from_this();
    if (!tasks.Go([impl, relay] { impl->reserveLoop(relay); }))
      log.Warn("relay reservation: could not start its thread", {{"relay", relay.id.String()}});
  }
}

void Node::Impl::reserveLoop(const AddrInfo& relay) {
  SteadyDuration backoff = kReserveRetryMin;
  while (!life.Done()) {
    auto attempt = [&]() -> Result<std::shared_ptr<detail::Session>> {
      auto [ctx, cancel] = WithTimeout(life, 30s);
      ScopedCancel release(cancel);
      Context dctx = WithForceDirectDial(ctx, "relay reservation");
      TAVIK_TRY(connect(dctx, relay));
      auto s = bestSession(relay.id, false);
      if (!s) return Fail(Errorf("no connection to relay {}", relay.id.String()));
      TAVIK_ASSIGN(auto stream, openOn(ctx, s, {std::string(kRelayHopProtocol)}));
      stream->SetDeadline(Clock::now() + kRelayMessageTimeout);
      detail::RelayMessage req;
      req.type = static_cast<uint32_t>(detail::HopType::kReserve);
      TAVIK_TRY(writeMessage(*stream, detail::EncodeRelayMessage(req, true)));
      TAVIK_ASSIGN(auto resp, readRelayMessage(*stream, true));
      stream->Close();
      if (resp.type != static_cast<uint32_t>(detail::HopType::kStatus))
        return Fail(Errorf("reservation at relay {}: unexpected answer", relay.id.String()));
      uint32_t status = resp.status.value_or(0);
      if (status != static_cast<uint32_t>(detail::RelayStatus::kOK))
        return Fail(refused("reservation", relay.id, status));
      if (!resp.reservation)
        return Fail(Errorf("reservation at relay {}: no reservation in the answer", relay.id.String()));

      Reservation r;
      r.relay = relay.id;
      Time now = clock->Now();
      r.expires = resp.reservation->expire > 0
                      ? std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::from_time_t(
                            static_cast<time_t>(std::min<uint64_t>(resp.reservation->expire, INT32_MAX))))
                      : now + std::chrono::hours(1);
      if (resp.limit) r.limit = *resp.limit;
      std::vector<Multiaddr> base;
      for (const auto& a : resp.reservation->addrs) {
        if (a.IsRelayed()) continue;
        auto [rest, id] = a.SplitP2P();
        if (id && *id != relay.id) continue;
        base.push_back(rest);
      }
      if (base.empty()) base = relay.addrs;
      if (base.empty()) base.push_back(s->Info().remoteAddr);
      for (const auto& b : base) {
        Multiaddr route = b.Join(p2pComponent(relay.id)).Join(circuitComponent());
        if (std::find(r.addrs.begin(), r.addrs.end(), route) == r.addrs.end()) r.addrs.push_back(route);
      }
      if (!resp.reservation->voucher.empty()) {
        auto env = detail::OpenEnvelope(resp.reservation->voucher, detail::kVoucherDomain);
        auto v = env ? detail::DecodeVoucher(env->payload) : Result<detail::Voucher>(Fail(env.error()));
        if (!v || !relay.id.Matches(env->key) || v->relay != relay.id || v->peer != self) {
          log.Debug("relay reservation: the voucher does not hold", {{"relay", relay.id.String()}});
        }
      }
      std::lock_guard lock(mu);
      held[relay.id] = HeldReservation{std::move(r), s};
      heldCv.notify_all();
      return s;
    }();
    if (!attempt) {
      if (life.Done()) return;
      log.Debug("relay reservation failed", {{"relay", relay.id.String()}, {"err", attempt.error()}});
      {
        std::lock_guard lock(mu);
        held.erase(relay.id);
      }
      if (life.WaitFor(backoff)) return;
      backoff = std::min(backoff * 2, kReserveRetryMax);
      continue;
    }
    backoff = kReserveRetryMin;
    Time expires;
    {
      std::lock_guard lock(mu);
      expires = held[relay.id].r.expires;
    }
    log.Info("relay reservation", {{"relay", relay.id.String()}});
    // Renew at half the time left; start over at once when the connection
    // the reservation depends on ends.
    auto renewAt = Clock::now() + std::max<SteadyDuration>(1s, (expires - clock->Now()) / 2);
    while (!life.Done() && Clock::now() < renewAt && !(*attempt)->Closed()) {
      if (life.WaitFor(std::min<SteadyDuration>(1s, renewAt - Clock::now()))) return;
    }
  }
}

std::vector<Multiaddr> Node::Impl::relayAddrs() const {
  std::vector<Multiaddr> out;
  Time now = clock->Now();
  std::lock_guard lock(mu);
  for (const auto& [id, h] : held) {
    auto s = h.conn.lock();
    if (!s || s->Closed() || h.r.expires <= now) continue;
    out.insert(out.end(), h.r.addrs.begin(), h.r.addrs.end());
  }
  return out;
}

Result<std::shared_ptr<detail::Session>> Node::Impl::dialRelayed(const Context& ctx, const PeerID& peer,
                                                                 const Multiaddr& addr) {
  if (!opts.relayTransport) return Fail(ErrNoRelayTransport);
  auto relay = detail::RelayOfCircuit(addr);
  if (!relay) return Fail(Errorf("not a relayed route: {}", addr.String()));
  if (relay->id == peer || relay->id == self) return Fail("a relayed route through the peer itself");
  // The way to the relay must be direct.
  TAVIK_TRY(connect(WithForceDirectDial(ctx, "relay"), *relay));
  auto rs = bestSession(relay->id, false);
  if (!rs) return Fail(Errorf("no connection to relay {}", relay->id.String()));
  TAVIK_ASSIGN(auto stream, openOn(ctx, rs, {std::string(kRelayHopProtocol)}));
  TimePoint deadline = Clock::now() + kRelayMessageTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  stream->SetDeadline(deadline);
  auto reg = ctx.OnDone([st = stream.get()] { st->Reset(); });
  detail::RelayMessage req;
  req.type = static_cast<uint32_t>(detail::HopType::kConnect);
  req.peer = detail::RelayMessage::Peer{peer, {}};
  Status sent = writeMessage(*stream, detail::EncodeRelayMessage(req, true));
  auto resp = sent ? readRelayMessage(*stream, true) : Result<detail::RelayMessage>(Fail(sent.error()));
  reg.Reset();
  if (!resp) {
    stream->Reset();
    return Fail(ctx.Done() ? ctx.Cause() : resp.error());
  }
  uint32_t status = resp->status.value_or(0);
  if (resp->type != static_cast<uint32_t>(detail::HopType::kStatus) ||
      status != static_cast<uint32_t>(detail::RelayStatus::kOK)) {
    stream->Reset();
    return Fail(refused("circuit", relay->id, status));
  }
  stream->SetDeadline(TimePoint::max());
  Multiaddr remote = circuitAddrVia(rs->Info(), relay->id);
  Multiaddr local = rs->Info().localAddr.Join(circuitComponent());
  auto conn = std::make_unique<detail::RelayedConn>(std::move(stream), local, remote);
  return upgrade(ctx, std::move(conn), true, peer, false);
}

void Node::Impl::handleStop(std::unique_ptr<Stream> s) {
  s->SetDeadline(Clock::now() + kRelayMessageTimeout);
  auto msg = readRelayMessage(*s, false);
  if (!msg) {
    (void)writeStatus(*s, false, detail::RelayStatus::kMalformedMessage);
    s->Close();
    return;
  }
  if (msg->type != static_cast<uint32_t>(detail::StopType::kConnect) || !msg->peer) {
    (void)writeStatus(*s, false, detail::RelayStatus::kUnexpectedMessage);
    s->Close();
    return;
  }
  PeerID src = msg->peer->id;
  PeerID relay = s->RemotePeer();
  if (src == self || src == relay || s->Conn().limited) {
    (void)writeStatus(*s, false, detail::RelayStatus::kPermissionDenied);
    s->Close();
    return;
  }
  if (!writeStatus(*s, false, detail::RelayStatus::kOK)) {
    s->Reset();
    return;
  }
  s->SetDeadline(TimePoint::max());
  Multiaddr remote = circuitAddrVia(s->Conn(), relay);
  Multiaddr local = s->Conn().localAddr.Join(circuitComponent());
  auto conn = std::make_unique<detail::RelayedConn>(std::move(s), local, remote);
  // The Noise handshake proves the peer the relay named.
  auto sess = upgrade(life, std::move(conn), false, src, true);
  if (!sess) log.Debug("relayed connection refused", {{"peer", src.String()}, {"err", sess.error()}});
}

std::vector<Reservation> Node::Reservations() const {
  std::vector<Reservation> out;
  Time now = impl_->clock->Now();
  std::lock_guard lock(impl_->mu);
  for (const auto& [id, h] : impl_->held) {
    auto s = h.conn.lock();
    if (s && !s->Closed() && h.r.expires > now) out.push_back(h.r);
  }
  return out;
}

Status Node::WaitReservation(const Context& ctx, const PeerID& relay) const {
  auto impl = impl_;
  auto reg = ctx.OnDone([impl] {
    std::lock_guard lock(impl->mu);
    impl->heldCv.notify_all();
  });
  std::unique_lock lock(impl->mu);
  for (;;) {
    if (impl->closed) return Fail(ErrClosed);
    if (auto it = impl->held.find(relay); it != impl->held.end()) {
      auto s = it->second.conn.lock();
      if (s && !s->Closed()) return Ok();
    }
    if (ctx.Done()) return Fail(ctx.Cause());
    impl->heldCv.wait_for(lock, 1s);
  }
}

// ---------------------------------------------------------------------------
// The relay service

struct Node::Impl::RelayServer {
  RelayServiceOptions opts;
  std::mutex mu;
  struct Resv {
    Time expires;
    Bytes ip;
  };
  std::map<PeerID, Resv> reservations;
  std::map<PeerID, size_t> circuitsOf;
  size_t circuits = 0;
  RelayStats stats;
  std::atomic<uint64_t> bytes{0};
};

namespace {

Bytes ipOf(const Multiaddr& a) {
  auto cs = a.Components();
  if (cs.empty() || (cs[0].proto != Proto::kIP4 && cs[0].proto != Proto::kIP6)) return {};
  return cs[0].value;
}

bool isLoopback(const Multiaddr& a) {
  Bytes ip = ipOf(a);
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() == 16)
    return std::all_of(ip.begin(), ip.end() - 1, [](uint8_t b) { return b == 0; }) && ip[15] == 1;
  return false;
}

// Copies one direction of a circuit until its end, its data limit or an
// error; the bytes copied.
struct Pipe {
  Stream& from;
  Stream& to;
  uint64_t limit;
  std::atomic<uint64_t>& counter;
  uint64_t copied = 0;
  bool clean = false;  // ended at the end of the stream
  void Run() {
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      size_t want = buf.size();
      if (limit > 0) {
        if (copied >= limit) return;
        want = static_cast<size_t>(std::min<uint64_t>(want, limit - copied));
      }
      auto n = from.Read({buf.data(), want});
      if (!n) return;
      if (*n == 0) {
        to.CloseWrite();
        clean = true;
        return;
      }
      if (!to.Write({buf.data(), *n})) return;
      copied += *n;
      counter.fetch_add(*n);
    }
  }
};

}  // namespace

void Node::Impl::startRelayServer() {
  relayServer = std::make_shared<RelayServer>();
  relayServer->opts = opts.relayService;
  std::weak_ptr<Impl> weak = shared_from_this();
  handlers[std::string(kRelayHopProtocol)] = [weak](std::unique_ptr<Stream> s) {
    if (auto self = weak.lock()) self->handleHop(std::move(s));
  };
}

void Node::Impl::handleHop(std::unique_ptr<Stream> s) {
  auto& srv = *relayServer;
  s->SetDeadline(Clock::now() + kRelayMessageTimeout);
  auto msg = readRelayMessage(*s, true);
  if (!msg) {
    (void)writeStatus(*s, true, detail::RelayStatus::kMalformedMessage);
    s->Close();
    return;
  }
  const PeerID src = s->RemotePeer();
  const ConnInfo conn = s->Conn();
  auto refuse = [&](detail::RelayStatus st, bool reservation) {
    {
      std::lock_guard lock(srv.mu);
      ++(reservation ? srv.stats.reservationsRefused : srv.stats.circuitsRefused);
    }
    (void)writeStatus(*s, true, st);
    s->Close();
  };
  // Nobody reserves or connects through a relayed connection.
  if (conn.limited) return refuse(detail::RelayStatus::kPermissionDenied, msg->type == 0);
  Time now = clock->Now();

  if (msg->type == static_cast<uint32_t>(detail::HopType::kReserve)) {
    Bytes ip = ipOf(conn.remoteAddr);
    Time expires = now + std::chrono::duration_cast<Time::duration>(srv.opts.reservationTTL);
    {
      std::lock_guard lock(srv.mu);
      std::erase_if(srv.reservations, [&](const auto& e) { return e.second.expires <= now; });
      bool renewal = srv.reservations.count(src) > 0;
      size_t fromIP = std::count_if(srv.reservations.begin(), srv.reservations.end(),
                                    [&](const auto& e) { return e.first != src && e.second.ip == ip; });
      if (!renewal &&
          (srv.reservations.size() >= srv.opts.maxReservations || fromIP >= srv.opts.maxReservationsPerIP)) {
        ++srv.stats.reservationsRefused;
        (void)writeStatus(*s, true, detail::RelayStatus::kReservationRefused);
        s->Close();
        return;
      }
      srv.reservations[src] = {expires, ip};
      ++srv.stats.reservationsAccepted;
    }
    detail::RelayMessage resp;
    resp.type = static_cast<uint32_t>(detail::HopType::kStatus);
    resp.status = static_cast<uint32_t>(detail::RelayStatus::kOK);
    detail::RelayMessage::Resv resv;
    resv.expire = static_cast<uint64_t>(std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(expires)));
    bool peerOnLoopback = isLoopback(conn.remoteAddr);
    for (const auto& a : addrs()) {
      if (a.IsRelayed() || (!peerOnLoopback && isLoopback(a))) continue;
      resv.addrs.push_back(a.Join(p2pComponent(self)));
    }
    auto voucher = detail::SealEnvelope(opts.key, detail::kVoucherDomain, detail::kVoucherPayloadType,
                                        detail::EncodeVoucher({self, src, resv.expire}));
    if (voucher) resv.voucher = std::move(*voucher);
    resp.reservation = std::move(resv);
    resp.limit = srv.opts.limit;
    (void)writeMessage(*s, detail::EncodeRelayMessage(resp, true));
    s->Close();
    log.Debug("relay: reservation", {{"peer", src.String()}});
    return;
  }

  if (msg->type != static_cast<uint32_t>(detail::HopType::kConnect))
    return refuse(detail::RelayStatus::kUnexpectedMessage, false);
  if (!msg->peer) return refuse(detail::RelayStatus::kMalformedMessage, false);
  const PeerID dst = msg->peer->id;
  if (dst == src || dst == self) return refuse(detail::RelayStatus::kPermissionDenied, false);
  std::shared_ptr<detail::Session> dstSession = bestSession(dst, false);
  {
    std::lock_guard lock(srv.mu);
    auto it = srv.reservations.find(dst);
    bool reserved = it != srv.reservations.end() && it->second.expires > now && dstSession;
    if (!reserved) {
      ++srv.stats.circuitsRefused;
      (void)writeStatus(*s, true, detail::RelayStatus::kNoReservation);
      s->Close();
      return;
    }
    if (srv.circuits >= srv.opts.maxCircuits || srv.circuitsOf[src] >= srv.opts.maxCircuitsPerPeer ||
        srv.circuitsOf[dst] >= srv.opts.maxCircuitsPerPeer) {
      ++srv.stats.circuitsRefused;
      (void)writeStatus(*s, true, detail::RelayStatus::kResourceLimitExceeded);
      s->Close();
      return;
    }
    ++srv.circuits;
    ++srv.circuitsOf[src];
    ++srv.circuitsOf[dst];
  }
  auto release = [&] {
    std::lock_guard lock(srv.mu);
    --srv.circuits;
    if (--srv.circuitsOf[src] == 0) srv.circuitsOf.erase(src);
    if (--srv.circuitsOf[dst] == 0) srv.circuitsOf.erase(dst);
  };

  // The second half of the circuit: a stop stream to the target.
  auto [ctx, cancel] = WithTimeout(life, kRelayMessageTimeout);
  ScopedCancel cancelStop(cancel);
  auto stop = openOn(ctx, dstSession, {std::string(kRelayStopProtocol)});
  Result<detail::RelayMessage> answer = Fail("no stop stream");
  if (stop) {
    (*stop)->SetDeadline(Clock::now() + kRelayMessageTimeout);
    detail::RelayMessage req;
    req.type = static_cast<uint32_t>(detail::StopType::kConnect);
    req.peer = detail::RelayMessage::Peer{src, {}};
    req.limit = srv.opts.limit;
    Status sent = writeMessage(**stop, detail::EncodeRelayMessage(req, false));
    answer = sent ? readRelayMessage(**stop, false) : Result<detail::RelayMessage>(Fail(sent.error()));
  }
  if (!answer || answer->type != static_cast<uint32_t>(detail::StopType::kStatus) ||
      answer->status.value_or(0) != static_cast<uint32_t>(detail::RelayStatus::kOK)) {
    if (stop) (*stop)->Reset();
    release();
    refuse(detail::RelayStatus::kConnectionFailed, false);
    return;
  }
  detail::RelayMessage ok;
  ok.type = static_cast<uint32_t>(detail::HopType::kStatus);
  ok.status = static_cast<uint32_t>(detail::RelayStatus::kOK);
  ok.limit = srv.opts.limit;
  if (!writeMessage(*s, detail::EncodeRelayMessage(ok, true))) {
    (*stop)->Reset();
    release();
    s->Reset();
    return;
  }
  {
    std::lock_guard lock(srv.mu);
    ++srv.stats.circuitsOpened;
  }

  // Bridge both streams until both ends finished, a limit is reached or the
  // node closes.
  std::unique_ptr<Stream> a = std::move(s), b = std::move(*stop);
  auto start = Clock::now();
  TimePoint until = srv.opts.limit.duration.count() > 0 ? start + srv.opts.limit.duration : TimePoint::max();
  a->SetDeadline(until);
  b->SetDeadline(until);
  auto lifeReg = life.OnDone([ap = a.get(), bp = b.get()] {
    ap->Reset();
    bp->Reset();
  });
  Pipe up{*a, *b, srv.opts.limit.data, srv.bytes}, down{*b, *a, srv.opts.limit.data, srv.bytes};
  auto downDone = std::make_shared<std::promise<void>>();
  auto downFuture = downDone->get_future();
  bool threaded = tasks.Go([&down, downDone, ap = a.get(), bp = b.get()] {
    down.Run();
    if (!down.clean) {
      ap->Reset();
      bp->Reset();
    }
    downDone->set_value();
  });
  if (!threaded) downDone->set_value();
  up.Run();
  if (!up.clean) {
    a->Reset();
    b->Reset();
  }
  downFuture.wait();
  if (!down.clean || !up.clean) {
    a->Reset();
    b->Reset();
  } else {
    a->Close();
    b->Close();
  }
  lifeReg.Reset();
  release();
  log.Info(
      "relay: circuit ended",
      {{"from", src.String()},
       {"to", dst.String()},
       {"bytesUp", up.copied},
       {"bytesDown", down.copied},
       {"ms", static_cast<int64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())}});
}

RelayStats Node::RelayServiceStats() const {
  auto srv = impl_->relayServer;
  if (!srv) return {};
  Time now = impl_->clock->Now();
  std::lock_guard lock(srv->mu);
  RelayStats st = srv->stats;
  st.reservations = static_cast<size_t>(std::count_if(srv->reservations.begin(), srv->reservations.end(),
                                                      [&](const auto& e) { return e.second.expires > now; }));
  st.circuits = srv->circuits;
  st.bytesRelayed = srv->bytes.load();
  return st;
}

}  // namespace tavik::p2p
