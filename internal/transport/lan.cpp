/*
 * Carries HTTP between devices over TLS, with each side known by the public key in its
 * certificate. NewLAN makes one certificate from the identity and builds a server and a client TLS
 * context on it. Listen binds a socket and stores it, and Serve takes it over, so Listen has to
 * come first. Requests pass through authenticate, which turns the key into a peer ID, lets a
 * stranger through as unpaired, or refuses. Client goes the other way, with cached HTTP clients
 * tied to the expected key. `mu_` guards the stored listener and the client cache.
 */
#include <condition_variable>
#include <thread>

#include "transport/transport.h"

namespace tavik::transport {
namespace {

using namespace std::chrono_literals;

// The key the handshake verified, attached to every request of the connection.
struct VerifiedKey {
  identity::PublicKey key;
};

}  // namespace

LAN::LAN(identity::Identity id, identity::TLSCert cert, Authorizer authorize, Logger log,
         std::shared_ptr<SSL_CTX> serverTLS, std::shared_ptr<SSL_CTX> clientTLS)
    : id_(std::move(id)),
      cert_(std::move(cert)),
      authorize_(std::move(authorize)),
      log_(std::move(log)),
      serverTLS_(std::move(serverTLS)),
      clientTLS_(std::move(clientTLS)) {}

LAN::~LAN() = default;

Result<std::shared_ptr<LAN>> NewLAN(const identity::Identity& id, Authorizer authorize, Logger log) {
  TAVIK_ASSIGN(identity::TLSCert cert, id.TLSCertificate());
  TAVIK_ASSIGN(auto serverTLS, NewPeerTLSContext(cert, true));
  TAVIK_ASSIGN(auto clientTLS, NewPeerTLSContext(cert, false));
  return std::shared_ptr<LAN>(new LAN(id, std::move(cert), std::move(authorize), std::move(log),
                                      std::move(serverTLS), std::move(clientTLS)));
}

Result<std::string> LAN::Listen(const Context&, std::string_view addr) {
  auto ln = http::Listen(addr);
  if (!ln) return Fail(Wrap(ln.error(), fmt::format("listen {}", addr)));
  // The bound address is returned instead of the requested one, so that a caller asking for port 0
  // learns the real port.
  std::string bound = ln->Addr();
  std::lock_guard lock(mu_);
  ln_ = std::move(*ln);
  return bound;
}

void LAN::authenticate(const http::Handler& next, http::Request& r, http::ResponseWriter& w) const {
  const http::TlsInfo* tls = r.Tls();
  if (!tls || tls->peerCertificate.empty()) {
    http::WriteError(w, 401, "client certificate required");
    return;
  }
  identity::PublicKey key;
  // The handshake callback in Serve has already put the key in the connection's context; the
  // certificate is parsed again only when that value is absent.
  if (const auto* v = r.Ctx().Value<VerifiedKey>()) {
    key = v->key;
  } else {
    auto k = identity::PeerKey(std::vector<Bytes>{tls->peerCertificate});
    if (!k) {
      http::WriteError(w, 401, "invalid client certificate");
      return;
    }
    key = *k;
  }
  // Without an authorizer all callers count as unknown peers.
  auto id = authorize_ ? authorize_(r.Ctx(), key) : Result<std::string>(Fail(ErrUnknownPeer));
  if (id) {
    r.SetCtx(WithPeerID(r.Ctx(), *id));
    next(r, w);
    return;
  }
  // An authorizer that failed for another reason is logged, but the request then takes the same
  // path as a stranger's: the unpaired filter or a 403.
  if (!id.error().Is(ErrUnknownPeer)) {
    log_.Warn("authorize peer", {{"device", identity::DeviceID(key)}, {"err", id.error()}});
  }
  if (allowUnpaired && allowUnpaired(r)) {
    r.SetCtx(WithUnpairedPeer(r.Ctx(), key));
    next(r, w);
    return;
  }
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(403);
  w.Write(kRefusalBody).IgnoreError();  // a client that went away gets no answer
}

Status LAN::Serve(const Context& ctx, http::Handler handler) {
  http::Listener ln;
  {
    // The lock covers just the handover. Serving happens outside it, so Client and Listen aren't
    // blocked while the server runs.
    std::lock_guard lock(mu_);
    if (!ln_.Valid()) return Fail(ErrListenFirst);
    ln = std::move(ln_);
  }

  http::ServerOptions opts;
  opts.readHeaderTimeout = 15s;
  opts.idleTimeout = 120s;
  opts.errorLog = http::ErrorLogTo(log_, Level::kDebug);
  opts.tls = serverTLS_;
  opts.verifyPeer = [](X509* cert) -> Result<http::ConnContextFunc> {
    if (!cert) return Fail(identity::ErrNoPeerCertificate);
    TAVIK_ASSIGN(identity::PublicKey key, identity::PeerKey(cert));
    return http::ConnContextFunc([key](const Context& c) { return WithValue(c, VerifiedKey{key}); });
  };
  auto next = std::make_shared<http::Handler>(std::move(handler));
  http::Server srv([this, next](http::Request& r, http::ResponseWriter& w) { authenticate(*next, r, w); },
                   std::move(opts));

  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool ctxDone = false, serverDone = false;
  };
  // Shared ownership keeps this state alive for the context callback, which holds its own
  // reference and doesn't depend on this stack frame.
  auto wait = std::make_shared<Wait>();
  Status served;
  // Requests are not cancelled when ctx ends: the graceful phase lets them finish.
  std::thread t([&, wait] {
    served = srv.Serve(WithoutCancel(ctx), std::move(ln));
    std::lock_guard lock(wait->mu);
    wait->serverDone = true;
    wait->cv.notify_all();
  });
  DoneRegistration reg = ctx.OnDone([wait] {
    std::lock_guard lock(wait->mu);
    wait->ctxDone = true;
    wait->cv.notify_all();
  });
  bool stopped;
  {
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->ctxDone || wait->serverDone; });
    // If both flags are set, the server's own end wins and its status is reported below instead of
    // a plain Ok.
    stopped = !wait->serverDone;
  }
  if (stopped) {
    // `ctx` is already done here, so the deadline is built on a copy without its cancellation;
    // otherwise the grace period would be over at once. If Shutdown fails within those 5 seconds,
    // Close ends the server.
    auto [sctx, cancel] = WithTimeout(WithoutCancel(ctx), 5s);
    ScopedCancel release(cancel);
    if (!srv.Shutdown(sctx)) srv.Close();
    // The thread uses `srv` and `served` from this frame, so it must end before the return.
    t.join();
    return Ok();
  }
  t.join();
  if (served || served.error().Is(http::ErrServerClosed)) return Ok();
  return Fail(Wrap(served.error(), "peer server"));
}

Result<PeerClient> LAN::Client(const Peer& peer) {
  // The address is part of the key, so a peer that moves gets a new client instead of one still
  // dialing the old place.
  std::string cacheKey = peer.id + "|" + peer.address;
  std::lock_guard lock(mu_);
  auto it = clients_.find(cacheKey);
  if (it == clients_.end()) {
    http::TcpDialerOptions d;
    d.dialTimeout = 10s;
    d.tlsHandshakeTimeout = 10s;
    d.keepAlive = 30s;
    d.tls = clientTLS_;
    d.verifyPeer = PeerCheck(peer.publicKey);
    http::ClientOptions o;
    o.dialTimeout = 10s;
    o.tlsHandshakeTimeout = 10s;
    o.dialer = http::NewTcpDialer(std::move(d));
    if (!o.dialer) return Fail("peer client: no dialer");
    o.responseHeaderTimeout = 120s;
    o.maxIdleConnsPerHost = 8;
    o.idleConnTimeout = 90s;
    it = clients_.emplace(cacheKey, std::make_shared<http::Client>(std::move(o))).first;
  }
  return PeerClient{it->second, "https://" + peer.address};
}

}  // namespace tavik::transport
