// The QUIC endpoint: one UDP socket, a thread that reads the datagrams
// (routed to connections by connection ID, new ones from valid Initials),
// runs the timers and writes the packets.
#include <algorithm>

#include "p2p/quic_conn.h"

namespace tavik::p2p::detail {

using namespace std::chrono_literals;

// Runs a QUIC endpoint on one thread, which waits on the UDP socket, hands datagrams to their
// connections, fires timers and lets the connections write. Dial, Close and Inject work on the
// same state from the caller's thread under Core::mu; Dial and Close also wake the endpoint's
// thread so that it notices the change. At most one packet is held back when the socket is full,
// and further sends are turned away until it has gone. Callbacks queued under the mutex run
// through dispatch() after it is released.
bool Core::sendLocked(std::span<const uint8_t> data, const SockAddr& to) {
  // With a packet already held, the new data is neither sent nor kept, and false tells the caller
  // to stop writing.
  if (!blocked) {
    auto r = sock->Send(data, to);
    if (r != UdpSocket::Sent::kBlocked) return true;  // a failed send is a lost packet: QUIC sends it again
    blocked = Blocked{Bytes(data.begin(), data.end()), to};
  }
  return false;
}

void Core::flushBlockedLocked() {
  // As in sendLocked, only a full socket keeps the packet; a failed send drops it and frees the
  // slot.
  if (blocked && sock->Send(blocked->data, blocked->to) != UdpSocket::Sent::kBlocked) blocked.reset();
}

void Core::removeLocked(QuicConn* c) {
  for (const auto& cid : c->cidsLocked()) {
    auto it = byCid.find(cid);
    // An ID may have been reassigned to another connection since, so the entry goes only if it
    // still points at this one.
    if (it != byCid.end() && it->second.get() == c) byCid.erase(it);
  }
  std::erase_if(conns, [&](const auto& p) { return p.get() == c; });
}

// The queue is swapped out under the lock and run without it, so a callback may take the mutex.
// Events queued meanwhile wait for the next dispatch.
void Core::dispatch() {
  std::vector<std::function<void()>> ev;
  {
    std::lock_guard lock(mu);
    ev.swap(events);
  }
  for (auto& f : ev) f();
}

void Core::handleLocked(std::span<const uint8_t> data, const SockAddr& from) {
  // ngtcp2 asserts on an empty packet, and anyone can send one.
  if (data.empty()) return;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  if (auto it = byCid.find(cidKey(vc.dcid, vc.dcidlen)); it != byCid.end()) {
    // The copied pointer keeps the connection alive even if reading the packet removes it from the
    // maps.
    auto c = it->second;
    c->readLocked(data, from, nowTs());
    return;
  }
  if (!cfg.accept || closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  // Both limits are tested before anything is allocated, and a refused client gets no reply.
  if (handshaking >= cfg.limits.maxPendingHandshakes || (cfg.mayAccept && !cfg.mayAccept())) return;
  ConnInfo info{PeerID(), addr, QuicMultiaddr(from), false, true};
  auto c = std::make_shared<QuicConn>(shared_from_this(), true, std::move(info), cfg.self, std::nullopt);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randomBytes(scid.data, kCidLen);
  // The header is written from the client's side: its source ID becomes the destination here, and
  // its destination ID is passed as the original one.
  if (auto st = c->initLocked(hd.scid, scid, from, hd.version, &hd.dcid); !st) {
    cfg.log.Debug("quic: inbound connection refused", {{"err", st.error()}});
    return;
  }
  // Counted only after setup has succeeded, so the refusal above has nothing to undo.
  ++handshaking;
  conns.push_back(c);
  // Until the client learns the ID chosen here it keeps using its own first one. Without both
  // entries, a repeated Initial would create a second connection.
  for (const ngtcp2_cid* cid : {&scid, &hd.dcid}) {
    std::string key = cidKey(cid->data, cid->datalen);
    byCid[key] = c;
    c->addCidLocked(std::move(key));
  }
  c->readLocked(data, from, nowTs());
}

void Core::loop() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    // One second applies only while no connection has a timer. Otherwise the nearest expiry
    // decides: one 250 ms away waits 250 ms, and one already past waits not at all.
    SteadyDuration timeout = 1s;
    bool wantWrite;
    {
      std::lock_guard lock(mu);
      if (closed) break;
      ngtcp2_tstamp ts = nowTs(), next = UINT64_MAX;
      for (const auto& c : conns) next = std::min(next, c->nextExpiryLocked());
      if (more) {
        timeout = SteadyDuration::zero();
      } else if (next != UINT64_MAX) {
        timeout = next > ts ? std::chrono::nanoseconds(next - ts) : SteadyDuration::zero();
      }
      wantWrite = blocked.has_value();
    }
    auto ready = sock->Wait(timeout, wantWrite);
    {
      std::lock_guard lock(mu);
      // Close may have run during the wait, which is done without the mutex.
      if (closed) break;
      // Comes before the connections write, since sendLocked refuses new packets while one is
      // held.
      flushBlockedLocked();
      if (ready.readable) {
        // The cap keeps a steady flow of datagrams from starving timers and writes; what is left
        // is read on the next pass.
        for (int i = 0; i < 256; ++i) {
          SockAddr from;
          auto n = sock->Recv(buf, from);
          if (!n) break;
          handleLocked({buf.data(), *n}, from);
        }
      }
      // Cleared before the writes below, which may set it again.
      more = false;
      ngtcp2_tstamp ts = nowTs();
      // A copy, because a connection may be removed from `conns` while the list is being walked.
      auto list = conns;
      for (const auto& c : list) c->expiryLocked(ts);
      for (const auto& c : list) c->writeLocked(ts);
    }
    dispatch();
  }
}

// A trailing peer ID is dropped before counting, and then exactly three components must remain.
bool IsQuicAddr(const Multiaddr& addr) {
  auto cs = addr.Components();
  if (!cs.empty() && cs.back().proto == Proto::kP2P) cs.pop_back();
  return cs.size() == 3 && (cs[0].proto == Proto::kIP4 || cs[0].proto == Proto::kIP6) &&
         cs[1].proto == Proto::kUDP && cs[2].proto == Proto::kQUICv1;
}

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::Open(const Multiaddr& addr, Config cfg) {
  if (!IsQuicAddr(addr)) return Fail(Errorf("not a quic-v1 address: {}", addr.String()));
  TAVIK_ASSIGN(SockAddr sa, UdpSockAddr(addr));
  auto core = std::make_shared<Core>();
  core->cfg = std::move(cfg);
  randomBytes(core->resetSecret, sizeof core->resetSecret);
  if (gnutls_certificate_allocate_credentials(&core->cred) != 0) return Fail("quic: tls credentials");
  const auto& cert = core->cfg.cert;
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.certPem.data())),
                   static_cast<unsigned>(cert.certPem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.keyPem.data())),
                   static_cast<unsigned>(cert.keyPem.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(core->cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
      rv < 0)
    return Fail(Errorf("quic: tls certificate: {}", gnutls_strerror(rv)));
  TAVIK_ASSIGN(core->sock, UdpSocket::Bind(sa));
  // Taken from the bound socket, so a requested port 0 shows up as the real port.
  core->addr = QuicMultiaddr(core->sock->Local());
  try {
    // The thread holds a plain pointer and does not keep Core alive. It relies on Close, which the
    // destructor calls, to join it first.
    core->thread = std::thread([core = core.get()] { core->loop(); });
  } catch (const std::system_error&) {
    return Fail("quic: could not start the endpoint's thread");
  }
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(core)));
}

QuicEndpoint::~QuicEndpoint() { Close(); }

const Multiaddr& QuicEndpoint::Addr() const { return core_->addr; }

size_t QuicEndpoint::NumConns() const {
  std::lock_guard lock(core_->mu);
  return core_->conns.size();
}

void QuicEndpoint::Close() {
  {
    std::lock_guard lock(core_->mu);
    if (!core_->closed) {
      auto list = core_->conns;
      for (const auto& c : list) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_set_application_error(&cc, kGoAwayNormal, nullptr, 0);
        c->writeCloseLocked(cc);
        c->closeLocked(Error("quic: endpoint closed"));
      }
      core_->closed = true;
    }
  }
  core_->sock->Wake();
  // Close may be called from a callback on the endpoint's own thread, which cannot join itself.
  if (core_->thread.joinable() && core_->thread.get_id() != std::this_thread::get_id()) core_->thread.join();
  // loop() leaves without dispatching once `closed` is set, so callbacks still queued are run
  // here.
  core_->dispatch();
}

// The handshake runs on the endpoint's thread while the caller waits. Calling this from a callback
// on that thread would block the very work it waits for, until the timeout.
Result<std::shared_ptr<Session>> QuicEndpoint::Dial(const Context& ctx, const Multiaddr& addr,
                                                    const PeerID& expected) {
  if (!IsQuicAddr(addr)) return Fail(Errorf("not a quic-v1 address: {}", addr.String()));
  TAVIK_ASSIGN(SockAddr to, UdpSockAddr(addr));
  auto family = [](const SockAddr& a) { return reinterpret_cast<const sockaddr*>(a.storage)->sa_family; };
  if (family(to) != family(core_->sock->Local()))
    return Fail(Errorf("dial {}: no quic socket of that address family", addr.String()));
  std::shared_ptr<QuicConn> c;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return Fail(ErrClosed);
    ConnInfo info{expected, core_->addr, QuicMultiaddr(to), false, false};
    c = std::make_shared<QuicConn>(core_, false, std::move(info), core_->cfg.self, expected);
    ngtcp2_cid dcid, scid;
    // The server's ID is not known yet, so a random one stands in; QUIC v1 asks for at least 8
    // bytes.
    dcid.datalen = 18;
    randomBytes(dcid.data, dcid.datalen);
    scid.datalen = kCidLen;
    randomBytes(scid.data, kCidLen);
    TAVIK_TRY(c->initLocked(dcid, scid, to, NGTCP2_PROTO_VER_V1, nullptr));
    core_->conns.push_back(c);
    std::string key = cidKey(scid.data, scid.datalen);
    core_->byCid[key] = c;
    c->addCidLocked(std::move(key));
    // Without this the first packet could wait until the thread's current sleep ends.
    core_->sock->Wake();
  }
  auto reg = ctx.OnDone([core = core_, c] {
    // Taking the mutex before notifying closes the gap between the waiter's test and its sleep,
    // where a notification would be lost.
    std::lock_guard lock(core->mu);
    c->handshakeCv().notify_all();
  });
  Error err("quic: handshake timed out");
  {
    std::unique_lock lock(core_->mu);
    TimePoint deadline = Clock::now() + core_->cfg.limits.handshakeTimeout;
    // The earlier limit wins: a 10 s handshake timeout with a context ending in 3 s waits 3 s.
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    c->handshakeCv().wait_until(lock, deadline,
                                [&] { return c->handshakeDoneLocked() || c->closedLocked() || ctx.Done(); });
    // A handshake that finished on a connection closed since then counts as a failure.
    if (c->handshakeDoneLocked() && !c->closedLocked()) return std::shared_ptr<Session>(c);
    if (c->closedLocked()) {
      err = *c->closeCause();
    } else {
      if (ctx.Done()) err = ctx.Cause();
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_application_error(&cc, kGoAwayNormal, nullptr, 0);
      c->writeCloseLocked(cc);
      // Giving up also closes the connection, so an abandoned dial does not carry on in the
      // background.
      c->closeLocked(err);
    }
  }
  core_->dispatch();
  // The cause stays wrapped, so callers can still test for a specific error such as
  // ErrPeerIDMismatch.
  return Fail(Error::Wrapped(fmt::format("dial {}: {}", addr.String(), err.Message()), err));
}

void QuicEndpoint::SendRaw(std::span<const uint8_t> datagram, const Multiaddr& to) {
  auto sa = UdpSockAddr(to);
  if (!sa) return;
  std::lock_guard lock(core_->mu);
  // While a packet is held back the datagram is dropped, not queued, and the caller is not told.
  if (!core_->closed && !core_->blocked) (void)core_->sock->Send(datagram, *sa);
}

void QuicEndpoint::Inject(std::span<const uint8_t> datagram, const Multiaddr& from) {
  auto sa = UdpSockAddr(from);
  if (!sa) return;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    // Takes the same path as a datagram read from the socket, including the dispatch afterwards.
    core_->handleLocked(datagram, *sa);
  }
  core_->dispatch();
}

}  // namespace tavik::p2p::detail
