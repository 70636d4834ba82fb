// The internet transport: HTTP/1.1 over "/tavik/http/1.0.0" streams of the
// peer-to-peer node. Relays only let two devices meet; requests need a direct
// connection (see connect).
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/format.h"
#include "p2p/p2p.h"
#include "transport/transport.h"

namespace tavik::transport {

// A sentinel, so callers can test for it with Is even after Dial has wrapped it.
const Error ErrNoDirectConnection = Error::Sentinel("no direct connection to buddy (relay only)");

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kPollDirect = 250ms;
// Counted from the start of an attempt. One that uses up its 3 s is therefore followed by the next
// after a single poll.
constexpr auto kForcedDialEvery = 2s;
constexpr auto kForcedDialLimit = 3s;
constexpr auto kPeerAddrTTL = 1h;
// When this many streams wait, Push blocks its caller until the server takes one.
constexpr size_t kListenerQueue = 16;

// The remote peer of the stream a server connection runs on.
struct RemotePeerValue {
  p2p::PeerID peer;
};

// One library stream as the http layer's Stream.
class StreamConn final : public http::Stream {
 public:
  // The names are read through s_ once it holds the stream, which works because s_ is declared
  // before local_ and remote_; members are initialised in the order of declaration.
  explicit StreamConn(std::unique_ptr<p2p::Stream> s)
      : s_(std::move(s)), local_(s_->LocalPeer().String()), remote_(s_->RemotePeer().String()) {}
  ~StreamConn() override { s_->Close(); }

  Result<size_t> ReadSome(std::span<uint8_t> buf) override {
    auto n = s_->Read(buf);
    if (!n) return Fail(mapError(n.error()));
    return *n;
  }
  Status WriteAll(std::span<const uint8_t> data) override {
    auto st = s_->Write(data);
    if (!st) return Fail(mapError(st.error()));
    return Ok();
  }
  void SetReadDeadline(http::TimePoint t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(http::TimePoint t) override { s_->SetWriteDeadline(t); }
  void Close() override { s_->Close(); }
  void CloseWrite() override { s_->CloseWrite(); }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  const p2p::PeerID& RemotePeer() const { return s_->RemotePeer(); }

 private:
  // The http layer tests its own sentinels.
  static Error mapError(const Error& e) {
    // Without this translation the http layer would not recognise the node's timeouts and closed
    // streams, as it looks for its own errors. Other errors pass unchanged.
    if (e.Is(p2p::ErrTimeout)) return Error::Wrapped(http::ErrTimeout.Message(), http::ErrTimeout);
    if (e.Is(p2p::ErrClosed)) return Error::Wrapped(http::ErrClosed.Message(), http::ErrClosed);
    return e;
  }
  std::unique_ptr<p2p::Stream> s_;
  std::string local_, remote_;
};

// Holds the transport weakly, so an http client that outlives it gets an error on its next dial
// instead of keeping the node running. The address passed to Dial is ignored, since the key alone
// names the peer.
class P2PDialer final : public http::Dialer {
 public:
  P2PDialer(std::weak_ptr<P2P> t, identity::PublicKey key) : t_(std::move(t)), key_(key) {}
  Result<std::unique_ptr<http::Stream>> Dial(const Context& ctx, const std::string&) override {
    auto t = t_.lock();
    if (!t) return Fail("buddy not reachable: internet transport closed");
    return t->Dial(ctx, key_);
  }

 private:
  std::weak_ptr<P2P> t_;
  identity::PublicKey key_;
};

bool announceable(const p2p::Multiaddr& a) {
  auto cs = a.Components();
  size_t i = 0;
  while (i < cs.size() && cs[i].proto == p2p::Proto::kIP6Zone) ++i;
  // Nothing but zones, or no component at all.
  if (i == cs.size()) return false;
  const auto& c = cs[i];
  if (c.proto == p2p::Proto::kIP4) {
    const Bytes& ip = c.value;
    bool unspecified = ip == Bytes{0, 0, 0, 0};
    return !(ip[0] == 127 || (ip[0] == 169 && ip[1] == 254) || unspecified);
  }
  if (c.proto == p2p::Proto::kIP6) {
    const Bytes& ip = c.value;
    static const Bytes mappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mappedPrefix.begin(), mappedPrefix.end(), ip.begin())) {
      return !(ip[12] == 127 || (ip[12] == 169 && ip[13] == 254) ||
               (ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0));
    }
    bool zero = std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
    bool loopback = std::all_of(ip.begin(), ip.end() - 1, [](uint8_t b) { return b == 0; }) && ip[15] == 1;
    // Tests the ten leading bits of fe80::/10. A second byte of 0xbf still matches, since 0xbf &
    // 0xc0 is 0x80, while 0xc0 does not.
    bool linkLocal = ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
    return !(zero || loopback || linkLocal);
  }
  return true;  // a name or another protocol
}

}  // namespace

// Incoming streams, waiting until the HTTP server takes them or the listener
// closes (then they are reset).
struct P2P::StreamListener {
  // Guards queue and closed. The one condition variable serves both the pushers waiting for room
  // and Accept waiting for a stream, which is why notify_all is used throughout.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<p2p::Stream>> queue;
  bool closed = false;

  // Blocks while the queue is full; false once closed.
  bool Push(std::unique_ptr<p2p::Stream>& s) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || queue.size() < kListenerQueue; });
    // The stream has not been moved yet, so it still belongs to the caller, who resets it.
    if (closed) return false;
    queue.push_back(std::move(s));
    cv.notify_all();
    return true;
  }
  // The next stream; nullptr once closed or when ctx ends.
  std::unique_ptr<p2p::Stream> Accept(const Context& ctx) {
    // Taking the lock before notifying closes a gap: otherwise the context could end between
    // Accept's test and its sleep, and the wake-up would be lost.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !queue.empty() || ctx.Done(); });
    // Closing or cancelling wins over streams that are still queued.
    if (closed || ctx.Done() || queue.empty()) return nullptr;
    auto s = std::move(queue.front());
    queue.pop_front();
    cv.notify_all();
    return s;
  }
  bool Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
  void Close() {
    // The waiting streams are taken out under the lock and reset after it is released, so no call
    // into the node runs while mu is held.
    std::deque<std::unique_ptr<p2p::Stream>> rest;
    {
      std::lock_guard lock(mu);
      closed = true;
      rest.swap(queue);
      cv.notify_all();
    }
    for (auto& s : rest) s->Reset();
  }
};

std::vector<std::string> DefaultP2PListen(int64_t port) {
  return {fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", port), fmt::format("/ip6/::/udp/{}/quic-v1", port),
          fmt::format("/ip4/0.0.0.0/tcp/{}", port), fmt::format("/ip6/::/tcp/{}", port)};
}

Result<std::string> PeerIDFromKey(std::span<const uint8_t> key) {
  TAVIK_ASSIGN_WRAP(auto id, p2p::PeerID::FromEd25519(key), "peer key");
  return id.String();
}

P2P::P2P() : ln_(std::make_shared<StreamListener>()) {}

P2P::~P2P() { Close(); }

Result<std::shared_ptr<P2P>> NewP2P(const identity::Identity& id, Authorizer auth,
                                    const std::vector<std::string>& listenAddrs,
                                    const std::vector<std::string>& relayAddrs, bool disableHolePunching,
                                    Logger log) {
  auto key = p2p::PrivateKey::FromEd25519(id.privateKey);
  if (!key) return Fail(Wrap(key.error(), "device key"));
  // Owned by a shared_ptr from the start, because Client hands out weak_from_this.
  std::shared_ptr<P2P> t(new P2P());
  t->id_ = id;
  t->auth_ = std::move(auth);
  t->log_ = log;
  for (const auto& text : relayAddrs) {
    auto ai = p2p::ParseAddrInfo(text);
    // One relay address that can't be parsed fails the whole start, with the text quoted in the
    // error.
    if (!ai)
      return Fail(Error::Wrapped(fmt::format("relay address {}: {}", Quote(text), ai.error()), ai.error()));
    t->relays_.push_back(std::move(*ai));
  }
  p2p::Options o;
  o.key = *key;
  for (const auto& text : listenAddrs) {
    auto a = p2p::Multiaddr::Parse(text);
    if (!a) return Fail(Wrap(a.error(), "start peer-to-peer node"));
    o.listenAddrs.push_back(*a);
  }
  o.portMapping = true;
  o.relayTransport = true;
  o.staticRelays = t->relays_;
  o.holePunching = !disableHolePunching;
  o.log = log;
  // Started last, when the identity, authorizer and relays are in place. If it fails, t is
  // destroyed with node_ still empty, which Close allows for.
  auto node = p2p::Node::Start(std::move(o));
  if (!node) return Fail(Wrap(node.error(), "start peer-to-peer node"));
  t->node_ = std::move(*node);
  return t;
}

void P2P::Close() {
  // The listener goes first: this frees a stream handler blocked in Push and makes later streams
  // get reset, before the node itself is closed. The destructor calls Close again after an
  // explicit one.
  ln_->Close();
  if (node_) node_->Close();
}

std::vector<std::string> Announceable(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& text : addrs) {
    auto m = p2p::Multiaddr::Parse(text);
    // Entries that can't be parsed are left out without an error, and the rest come back in the
    // parser's own spelling.
    if (m && announceable(*m)) out.push_back(m->String());
  }
  return out;
}

P2P::Announcement P2P::Announce() const {
  std::vector<std::string> all;
  for (const auto& m : node_->Addrs()) all.push_back(m.String());
  return {node_->ID().String(), Announceable(all)};
}

std::vector<std::string> P2P::ListenAddrs() const {
  std::vector<std::string> out;
  for (const auto& m : node_->ListenAddrs()) out.push_back(m.String());
  return out;
}

// Bad entries are skipped, so one broken address does not cost the others. The addresses are kept
// for an hour and must be added again to be known for longer.
void P2P::AddPeerAddrs(const identity::PublicKey& key, const std::vector<std::string>& addrs) {
  auto pid = p2p::PeerID::FromEd25519(key);
  if (!pid) return;
  std::vector<p2p::Multiaddr> parsed;
  for (const auto& text : addrs) {
    auto m = p2p::Multiaddr::Parse(text);
    if (!m) continue;
    auto [rest, id] = m->SplitP2P();
    // The node files addresses under the peer ID, so a trailing /p2p/ part naming this same peer
    // is cut off. With a different ID the address is kept whole.
    parsed.push_back(id && *id == *pid ? rest : *m);
  }
  node_->AddAddrs(*pid, parsed, kPeerAddrTTL);
}

// Returns Ok only once a connection that is not limited exists. It connects by any route, relays
// included, then waits for hole punching or a forced direct dial to succeed. When the time runs
// out with only a relayed connection, the result is ErrNoDirectConnection.
Status P2P::connect(const Context& ctx, const p2p::PeerID& peer) {
  auto direct = [&] {
    for (const auto& c : node_->Conns(peer)) {
      if (!c.limited) return true;
    }
    return false;
  };
  if (direct()) return Ok();

  // The known addresses, plus a way through each relay in the form relay address, /p2p/ and the
  // relay's ID, /p2p-circuit. Two buddies at the same relay can thus meet without knowing each
  // other's address.
  std::vector<p2p::Multiaddr> addrs = node_->PeerAddrs(peer);
  const auto circuit = *p2p::Multiaddr::Parse("/p2p-circuit");
  for (const auto& r : relays_) {
    auto relayID = *p2p::Multiaddr::Parse("/p2p/" + r.id.String());
    for (const auto& a : r.addrs) addrs.push_back(a.Join(relayID).Join(circuit));
  }

  // One limit for the first connection and the wait for a direct one together; the caller's
  // context can end it sooner.
  auto [limited, cancel] = WithTimeout(ctx, directTimeout);
  ScopedCancel release(cancel);
  // Lets Connect settle for a relayed connection, which the two sides need to arrange the hole
  // punch.
  const Context dctx = p2p::WithAllowLimitedConn(limited, "hole punching");
  if (auto st = node_->Connect(dctx, {peer, addrs}); !st) return Fail(Wrap(st.error(), "connect"));

  auto lastForced = SteadyClock::time_point{};
  while (!direct()) {
    // Serves as the pause between checks and as the test for the end of the time limit.
    if (dctx.WaitFor(kPollDirect)) return Fail(ErrNoDirectConnection);
    if (SteadyClock::now() - lastForced < kForcedDialEvery) continue;
    auto book = node_->PeerAddrs(peer);
    // While only relayed addresses are known there is nothing to dial directly. Others may be
    // learned over the relayed connection, so the book is read afresh on each pass.
    if (std::none_of(book.begin(), book.end(), [](const auto& a) { return !a.IsRelayed(); })) continue;
    lastForced = SteadyClock::now();
    // The 3 s cap keeps one dead address from using up the whole limit. The address list is empty
    // because the book holds the addresses, and the result is ignored because the loop tests the
    // connections themselves.
    auto [fctx, fcancel] = WithTimeout(dctx, kForcedDialLimit);
    ScopedCancel releaseForced(fcancel);
    (void)node_->Connect(p2p::WithForceDirectDial(fctx, "learned via relay"), {peer, {}});
  }
  return Ok();
}

Result<std::unique_ptr<http::Stream>> P2P::Dial(const Context& ctx, const identity::PublicKey& key) {
  TAVIK_ASSIGN(auto pid, p2p::PeerID::FromEd25519(key));
  if (auto st = connect(ctx, pid); !st) return Fail(Wrap(st.error(), "buddy not reachable"));
  // Uses the caller's ctx, not the one that accepts limited connections, so the request's stream
  // is not meant for a relay.
  auto s = node_->NewStream(ctx, pid, {std::string(kP2PProtocol)});
  if (!s) return Fail(Wrap(s.error(), "buddy not reachable"));
  return std::unique_ptr<http::Stream>(std::make_unique<StreamConn>(std::move(*s)));
}

Result<PeerClient> P2P::Client(const Peer& peer) {
  http::ClientOptions o;
  // The dialer finds the buddy by key, so all clients can share one fixed base URL.
  o.dialer = std::make_shared<P2PDialer>(weak_from_this(), peer.publicKey);
  // The connect limit plus opening the stream.
  o.dialTimeout = directTimeout + 10s;
  o.responseHeaderTimeout = 120s;
  o.maxIdleConnsPerHost = 8;
  o.idleConnTimeout = 90s;
  return PeerClient{std::make_shared<http::Client>(std::move(o)), std::string(kP2PBaseURL)};
}

void P2P::authenticate(const http::Handler& next, http::Request& r, http::ResponseWriter& w) const {
  // Put into the connection's context by connContext in Serve. If it is missing, the request
  // counts as unauthenticated.
  const auto* remote = r.Ctx().Value<RemotePeerValue>();
  auto key = remote ? remote->peer.ExtractPublicKey() : Result<p2p::PublicKey>(Fail(p2p::ErrInvalidPeerID));
  if (!key) {
    http::WriteError(w, 401, "unauthenticated");
    return;
  }
  auto ed = identity::ToPublicKey(key->Raw());
  if (key->Raw().size() != identity::kPublicKeySize || !ed) {
    http::WriteError(w, 401, "unsupported key");
    return;
  }
  // Without an authorizer every peer is refused, so a transport created with nullptr can only send
  // requests.
  auto id = auth_ ? auth_(r.Ctx(), *ed) : Result<std::string>(Fail(ErrUnknownPeer));
  if (!id) {
    // An unknown peer is an ordinary refusal and is not logged. Any other failure is, but the peer
    // gets the same 403 and can't tell the two apart.
    if (!id.error().Is(ErrUnknownPeer)) {
      log_.Warn("authorize peer", {{"device", identity::DeviceID(*ed)}, {"err", id.error()}});
    }
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(403);
    (void)w.Write(kRefusalBody);
    return;
  }
  // Set before the handler runs, so that PeerID(r) gives it the authorized ID.
  r.SetCtx(WithPeerID(r.Ctx(), *id));
  next(r, w);
}

// Takes streams from the listener and gives each to the HTTP server as a connection, until ctx
// ends, the transport closes or the server fails. An end through ctx returns Ok, a closed
// transport an error.
Status P2P::Serve(const Context& ctx, http::Handler handler) {
  std::call_once(lnOnce_, [this] {
    // Registered once, however often Serve is called. The handler holds its own reference to the
    // listener, so a late stream still finds it and is reset if it has closed.
    node_->SetStreamHandler(std::string(kP2PProtocol), [ln = ln_](std::unique_ptr<p2p::Stream> s) {
      if (!ln->Push(s)) s->Reset();
    });
  });

  http::ServerOptions opts;
  opts.readHeaderTimeout = 30s;
  opts.idleTimeout = 120s;
  opts.errorLog = http::ErrorLogTo(log_, Level::kDebug);
  opts.connContext = [](const Context& c, http::Stream& s) {
    // Carries the remote peer ID from the stream into the context, where authenticate reads it for
    // each request.
    auto* sc = dynamic_cast<StreamConn*>(&s);
    return sc ? WithValue(c, RemotePeerValue{sc->RemotePeer()}) : c;
  };
  // Shared, so copies of the lambda below refer to one handler.
  auto next = std::make_shared<http::Handler>(std::move(handler));
  http::Server srv([this, next](http::Request& r, http::ResponseWriter& w) { authenticate(*next, r, w); },
                   std::move(opts));
  Status result = Ok();
  for (;;) {
    auto s = ln_->Accept(ctx);
    if (!s) break;
    if (auto st = srv.ServeConn(ctx, std::make_unique<StreamConn>(std::move(s))); !st) {
      if (!st.error().Is(http::ErrServerClosed)) result = Fail(Wrap(st.error(), "p2p serve"));
      break;
    }
  }
  srv.Close();
  // Closed under a running server (also before it started): say so.
  if (result && !ctx.Done() && ln_->Closed()) result = Fail(Error("p2p serve: transport closed"));
  return result;
}

}  // namespace tavik::transport
