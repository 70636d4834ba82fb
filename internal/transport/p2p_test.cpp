// The internet transport and the choice between LAN and internet, on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "base/testutil.h"
#include "p2p/p2p.h"
#include "transport/testchild.h"
#include "transport/transport.h"

using namespace tavik;
using namespace std::chrono_literals;

namespace {

const std::string kLoopback = "/ip4/127.0.0.1/tcp/0";

Context timeout(std::chrono::steady_clock::duration d) { return testutil::TimeoutContext(d); }

// One device with the internet transport serving on loopback; its handler
// answers with the caller's buddy ID and the SHA-256 of the body.
class Device {
 public:
  explicit Device(std::string listen = kLoopback) : id(*identity::Identity::Generate()) {
    auto t = transport::NewP2P(
        id,
        [this](const Context&, const identity::PublicKey& key) -> Result<std::string> {
          std::lock_guard lock(mu_);
          auto it = buddies_.find(key);
          if (it == buddies_.end()) return Fail(transport::ErrUnknownPeer);
          return it->second;
        },
        {listen}, {}, false, Logger::Discard());
    EXPECT_TRUE(t) << t.error().Message();
    p2p = *t;
  }
  ~Device() { Stop().IgnoreError(); }  // tests that care call Stop themselves

  void AddBuddy(const Device& other) {
    std::lock_guard lock(mu_);
    buddies_[other.id.publicKey] = other.id.ID();
  }
  void Serve() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      served_ = p2p->Serve(ctx, [](http::Request& r, http::ResponseWriter& w) {
        Sha256Hasher h;
        uint8_t buf[65536];
        size_t total = 0;
        for (;;) {
          auto n = r.Read(buf);
          if (!n || *n == 0) break;
          h.Update({buf, *n});
          total += *n;
        }
        w.Headers().Set("Content-Type", "text/plain");
        (void)w.Write(fmt::format("{} {} {}", transport::PeerID(r), total, HexEncode(h.Final())));
      });
    });
  }
  Status Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    cancel_ = nullptr;
    return served_;
  }
  // The loopback addresses of the node (Announce leaves loopback out).
  std::vector<std::string> Addrs() const {
    std::vector<std::string> out;
    for (const auto& a : p2p->P2PNode()->ListenAddrs()) out.push_back(a.String());
    return out;
  }
  transport::Peer AsPeer() const { return {id.ID(), id.publicKey, ""}; }

  identity::Identity id;
  std::shared_ptr<transport::P2P> p2p;

 private:
  std::mutex mu_;
  std::map<identity::PublicKey, std::string> buddies_;
  CancelFunc cancel_;
  std::thread thread_;
  Status served_;
};

struct Answer {
  int status = 0;
  std::string body, contentType;
};

Answer send(transport::P2P& from, const Device& to, std::string method, std::string path,
            std::string body = "") {
  auto pc = from.Client(to.AsPeer());
  EXPECT_TRUE(pc);
  EXPECT_EQ(pc->baseURL, "http://buddy");
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = pc->baseURL + path;
  req.body = std::move(body);
  auto resp = pc->client->Do(timeout(20s), std::move(req));
  if (!resp) return {0, resp.error().Message(), ""};
  Answer a{resp->status, "", resp->header.Get("Content-Type")};
  a.body = resp->ReadAll(1 << 20).value_or("");
  return a;
}

TEST(P2P, BuddiesTalkHTTPAndOthersAreRefused) {
  Device a, b, stranger;
  a.AddBuddy(b);
  a.Serve();
  b.p2p->AddPeerAddrs(a.id.publicKey, a.Addrs());
  stranger.p2p->AddPeerAddrs(a.id.publicKey, a.Addrs());

  auto ok = send(*b.p2p, a, "PUT", "/v1/blobs/x", "payload");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, fmt::format("{} 7 {}", b.id.ID(), HexEncode(Sha256("payload"))));
  // Keep-alive: a second request reuses the connection and its stream.
  EXPECT_EQ(send(*b.p2p, a, "GET", "/v1/ping").status, 200);
  EXPECT_EQ(b.p2p->P2PNode()->Conns(a.p2p->P2PNode()->ID()).size(), 1u);

  // A device that is no buddy: refused, the pairing route included.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/ping"}, {"POST", "/v1/pair-request"}}) {
    auto no = send(*stranger.p2p, a, method, path, "{}");
    EXPECT_EQ(no.status, 403) << path;
    EXPECT_EQ(no.body, transport::kRefusalBody) << path;
    EXPECT_EQ(no.contentType, "application/json");
  }
}

// A peer whose key is not an Ed25519 key, speaking HTTP over the stream itself.
Answer rawRequest(p2p::KeyType type, const Device& to) {
  auto key = p2p::PrivateKey::Generate(type);
  auto node = p2p::Node::Start({.key = *key});
  EXPECT_TRUE(node);
  auto target = *p2p::PeerID::Parse(*transport::PeerIDFromKey(to.id.publicKey));
  (*node)->AddAddrs(target, to.p2p->P2PNode()->ListenAddrs(), 1min);
  auto s = (*node)->NewStream(timeout(10s), target, {std::string(transport::kP2PProtocol)});
  if (!s) return {0, s.error().Message(), ""};
  (void)(*s)->Write("GET /v1/ping HTTP/1.1\r\nHost: buddy\r\nConnection: close\r\n\r\n");
  std::string text;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*s)->Read(buf);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<char*>(buf), *n);
  }
  Answer a;
  if (text.size() > 12) a.status = std::stoi(text.substr(9, 3));
  if (auto pos = text.find("\r\n\r\n"); pos != std::string::npos) a.body = text.substr(pos + 4);
  return a;
}

TEST(P2P, KeysThatAreNoDeviceKeysAreUnauthenticated) {
  Device a;
  a.Serve();
  // secp256k1: the key is in the peer ID but is no Ed25519 key.
  auto r = rawRequest(p2p::KeyType::kSecp256k1, a);
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.body, "unsupported key\n");
  // ECDSA: the peer ID is a hash, the key can't be taken from it.
  r = rawRequest(p2p::KeyType::kECDSA, a);
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.body, "unauthenticated\n");
}

// b puts a body of n patterned bytes to a; a's handler answers with b's ID,
// the size and the hash it received.
void expectBodyArrives(Device& a, Device& b, size_t n) {
  std::string body(n, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + (i >> 12));
  auto r = send(*b.p2p, a, "PUT", "/v1/blobs/big", body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, fmt::format("{} {} {}", b.id.ID(), body.size(), HexEncode(Sha256(body))));
}

TEST(P2P, LargeBodiesArriveIntact) {
  Device a, b;
  a.AddBuddy(b);
  a.Serve();
  b.p2p->AddPeerAddrs(a.id.publicKey, a.Addrs());
  expectBodyArrives(a, b, 48 << 20);
}

TEST(P2P, BuddiesTalkHTTPOverQuic) {
  // Devices that have only QUIC: the buddy protocol's HTTP streams run on
  // QUIC streams, a large body intact, the second request on the same
  // connection.
  Device a("/ip4/127.0.0.1/udp/0/quic-v1"), b("/ip4/127.0.0.1/udp/0/quic-v1");
  a.AddBuddy(b);
  a.Serve();
  b.p2p->AddPeerAddrs(a.id.publicKey, a.Addrs());
  expectBodyArrives(a, b, 16 << 20);
  EXPECT_EQ(send(*b.p2p, a, "GET", "/v1/ping").status, 200);
  auto conns = b.p2p->P2PNode()->Conns(a.p2p->P2PNode()->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].remoteAddr.String(), a.Addrs()[0]);
}

TEST(P2P, PeerAddressesAndConnect) {
  Device a, b, c;
  a.AddBuddy(b);
  a.Serve();
  auto aid = *p2p::PeerID::Parse(*transport::PeerIDFromKey(a.id.publicKey));
  auto cid = *transport::PeerIDFromKey(c.id.publicKey);

  // Without any address (and no relays) the buddy is not reachable.
  auto r = send(*b.p2p, a, "GET", "/v1/ping");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.body.find("buddy not reachable: connect: no addresses") != std::string::npos) << r.body;

  // Own "/p2p/" suffix dropped, another peer's kept whole, junk skipped.
  std::string own = a.Addrs()[0] + "/p2p/" + aid.String();
  std::string other = "/ip4/192.0.2.7/tcp/4001/p2p/" + cid;
  b.p2p->AddPeerAddrs(a.id.publicKey, {own, other, "not a multiaddr", "/ip4/1.2.3.4/tcp/99999"});
  std::vector<std::string> book;
  for (const auto& m : b.p2p->P2PNode()->PeerAddrs(aid)) book.push_back(m.String());
  std::sort(book.begin(), book.end());
  std::vector<std::string> want = {a.Addrs()[0], other};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(book, want);

  // The address book alone is enough: connected directly.
  EXPECT_EQ(send(*b.p2p, a, "GET", "/v1/ping").status, 200);
  auto conns = b.p2p->P2PNode()->Conns(aid);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_FALSE(conns[0].limited);

  // An invalid key is ignored.
  identity::PublicKey zero{};
  b.p2p->AddPeerAddrs(zero, {own});
}

TEST(P2P, ConfigurationErrors) {
  auto id = *identity::Identity::Generate();
  auto bad = transport::NewP2P(id, nullptr, {}, {"/ip4/1.2.3.4/tcp/1"}, false, Logger::Discard());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("relay address \"/ip4/1.2.3.4/tcp/1\": "))
      << bad.error().Message();
  EXPECT_TRUE(bad.error().Is(p2p::ErrInvalidMultiaddr));

  auto busy = transport::NewP2P(id, nullptr, {kLoopback}, {}, false, Logger::Discard());
  ASSERT_TRUE(busy);
  auto port = (*busy)->P2PNode()->ListenAddrs()[0].String();
  auto clash = transport::NewP2P(id, nullptr, {port}, {}, false, Logger::Discard());
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Message().starts_with("start peer-to-peer node: ")) << clash.error().Message();

  auto shortKey = transport::PeerIDFromKey(Bytes(31, 1));
  ASSERT_FALSE(shortKey);
  EXPECT_TRUE(shortKey.error().Message().starts_with("peer key: ")) << shortKey.error().Message();

  // The default listen set: QUIC is skipped (not built yet), TCP listens.
  EXPECT_EQ(transport::DefaultP2PListen(7422),
            (std::vector<std::string>{"/ip4/0.0.0.0/udp/7422/quic-v1", "/ip6/::/udp/7422/quic-v1",
                                      "/ip4/0.0.0.0/tcp/7422", "/ip6/::/tcp/7422"}));
}

TEST(P2P, AnnouncedAddressesLeaveLocalOnesOut) {
  const std::string id = *transport::PeerIDFromKey(identity::Identity::Generate()->publicKey);
  std::vector<std::string> in = {
      "/ip4/127.0.0.1/tcp/7422",
      "/ip4/127.5.5.5/tcp/7422",
      "/ip6/::1/tcp/7422",
      "/ip4/0.0.0.0/tcp/7422",
      "/ip6/::/tcp/7422",
      "/ip4/169.254.3.4/tcp/7422",
      "/ip6/fe80::1/tcp/7422",
      "/ip6zone/eth0/ip6/fe80::1/tcp/7422",
      "/ip6/::ffff:127.0.0.1/tcp/1",
      "not an address",
      "/ip4/192.168.1.20/tcp/7422",
      "/ip4/203.0.113.9/udp/7422/quic-v1",
      "/ip6/2001:db8::5/tcp/7422",
      "/dns4/home.example/tcp/7422",
      "/ip4/198.51.100.1/tcp/4001/p2p/" + id + "/p2p-circuit",
  };
  EXPECT_EQ(transport::Announceable(in),
            (std::vector<std::string>{"/ip4/192.168.1.20/tcp/7422", "/ip4/203.0.113.9/udp/7422/quic-v1",
                                      "/ip6/2001:db8::5/tcp/7422", "/dns4/home.example/tcp/7422",
                                      "/ip4/198.51.100.1/tcp/4001/p2p/" + id + "/p2p-circuit"}));

  // A node on every interface announces none of its loopback addresses.
  auto dev = identity::Identity::Generate();
  auto t = transport::NewP2P(*dev, nullptr, {"/ip4/0.0.0.0/tcp/0"}, {}, false, Logger::Discard());
  ASSERT_TRUE(t);
  auto a = (*t)->Announce();
  EXPECT_EQ(a.peerID, *transport::PeerIDFromKey(dev->publicKey));
  for (const auto& addr : a.addrs) EXPECT_EQ(addr.find("/ip4/127."), std::string::npos) << addr;
}

TEST(Multi, LanWhileItAnswersThenTheInternet) {
  auto clock = std::make_shared<FakeClock>(SystemClock().Now());
  Device a, b;
  a.AddBuddy(b);
  a.Serve();
  auto lan = transport::NewLAN(b.id, nullptr, Logger::Discard());
  ASSERT_TRUE(lan);
  transport::Multi multi(*lan, b.p2p, clock);
  b.p2p->AddPeerAddrs(a.id.publicKey, a.Addrs());

  auto listener = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  transport::Peer peer = a.AsPeer();
  peer.address = listener->Addr();
  auto pc = multi.Client(peer);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->baseURL, "https://" + peer.address);

  // The LAN address stops answering: the cached answer holds for a minute,
  // then the internet is chosen.
  listener->Close();
  clock->Advance(59s);
  EXPECT_EQ(multi.Client(peer)->baseURL, "https://" + peer.address);
  clock->Advance(2s);
  pc = multi.Client(peer);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->baseURL, "http://buddy");
  auto resp = pc->client->Get(timeout(20s), pc->baseURL + "/v1/ping");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);

  // No address: the internet; without an internet transport: the LAN anyway.
  peer.address = "";
  EXPECT_EQ(multi.Client(peer)->baseURL, "http://buddy");
  transport::Multi lanOnly(*lan, nullptr, clock);
  EXPECT_EQ(lanOnly.Client(peer)->baseURL, "https://");
  EXPECT_TRUE(lanOnly.Addrs().addrs.empty());
  EXPECT_EQ(multi.Addrs().peerID, b.p2p->Announce().peerID);
}

// A TCP address that takes no connection: its accept queue is full and
// never drained, so further connects hang unanswered (as towards a LAN
// address whose link went away).
class SilentAddress {
 public:
  SilentAddress() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    addr = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), len);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~SilentAddress() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  // Takes the waiting connections: the address answers again.
  void Drain() {
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 4; ++i) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
      if (c >= 0) fillers_.push_back(c);
    }
  }
  std::string addr;

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

TEST(Multi, TheLanProbeKeepsToTheCallersTime) {
  Device a, b;
  a.AddBuddy(b);
  a.Serve();
  auto lan = transport::NewLAN(b.id, nullptr, Logger::Discard());
  ASSERT_TRUE(lan);
  transport::Multi multi(*lan, b.p2p);
  b.p2p->AddPeerAddrs(a.id.publicKey, a.Addrs());

  // A ping of one second towards a silent LAN address: the probe leaves
  // half of it, and the ping gets through over the internet within it.
  SilentAddress silent;
  transport::Peer peer = a.AsPeer();
  peer.address = silent.addr;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  ScopedCancel release(cancel);
  auto began = std::chrono::steady_clock::now();
  auto pc = multi.Client(ctx, peer);
  ASSERT_TRUE(pc);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 700ms);
  EXPECT_EQ(pc->baseURL, "http://buddy");
  auto resp = pc->client->Get(ctx, pc->baseURL + "/v1/ping");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);

  // A caller that gives up ends the probe at once, and its non-answer is
  // not kept: once the address answers, the LAN is chosen.
  SilentAddress later;
  peer.address = later.addr;
  auto [cctx, stop] = WithCancel(Context::Background());
  std::thread canceller([stop = stop] {
    std::this_thread::sleep_for(100ms);
    stop();
  });
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(multi.Client(cctx, peer)->baseURL, "http://buddy");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 600ms);
  canceller.join();
  later.Drain();
  EXPECT_EQ(multi.Client(peer)->baseURL, "https://" + later.addr);
}

TEST(Multi, ServeRunsBothAndEndsWithTheContext) {
  Device a;
  auto lan = transport::NewLAN(a.id, nullptr, Logger::Discard());
  ASSERT_TRUE(lan);
  ASSERT_TRUE((*lan)->Listen(Context::Background(), "127.0.0.1:0"));
  transport::Multi multi(*lan, a.p2p);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status st;
  std::thread t([&, ctx = ctx] { st = multi.Serve(ctx, [](http::Request&, http::ResponseWriter&) {}); });
  std::this_thread::sleep_for(100ms);
  cancel();
  t.join();
  EXPECT_TRUE(st) << st.error().Message();
  // Without a LAN listener the LAN's error comes back.
  transport::Multi broken(*transport::NewLAN(a.id, nullptr, Logger::Discard()), a.p2p);
  auto err = broken.Serve(timeout(200ms), [](http::Request&, http::ResponseWriter&) {});
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Is(transport::ErrListenFirst));
}

// ---------------------------------------------------------------------------
// Interoperability with js-libp2p (internal/p2p/interop, installed by
// tools/test.sh with npm ci).

using transport::testing::Child;

TEST(Interop, JsLibp2pBothWays) {
  const std::string dir = TAVIK_P2P_INTEROP_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/libp2p/package.json")) {
    GTEST_SKIP() << "js-libp2p is not installed: run `npm ci` in " << dir << " (tools/test.sh does)";
  }
  if (std::system("node -e 'process.exit(parseInt(process.versions.node) >= 20 ? 0 : 1)' >/dev/null 2>&1") !=
      0) {
    GTEST_SKIP() << "needs Node.js 20 or later";
  }
  Child js(dir, {"node", "peer.mjs"});
  auto ready = js.Next(30s);
  ASSERT_TRUE(ready.is_object() && ready["event"] == "ready") << ready.dump();
  const std::string jsID = ready["peerId"];
  auto jsPeer = p2p::PeerID::Parse(jsID);
  ASSERT_TRUE(jsPeer);
  auto jsKey = jsPeer->ExtractPublicKey();
  ASSERT_TRUE(jsKey);
  ASSERT_EQ(jsKey->Type(), p2p::KeyType::kEd25519);
  auto jsDeviceKey = *identity::ToPublicKey(jsKey->Raw());
  std::vector<std::string> jsAddrs = ready["addrs"];

  Device we;
  {
    // js as a buddy of ours.
    auto t = transport::NewP2P(
        we.id,
        [&](const Context&, const identity::PublicKey& key) -> Result<std::string> {
          if (key == jsDeviceKey) return identity::DeviceID(key);
          return Fail(transport::ErrUnknownPeer);
        },
        {kLoopback}, {}, false, Logger::Discard());
    ASSERT_TRUE(t);
    we.p2p = *t;
  }
  we.Serve();
  const std::string ourID = we.p2p->P2PNode()->ID().String();

  // The peer IDs both sides derive from the same device key agree.
  js.Send({{"cmd", "peerid"}, {"key", HexEncode(we.id.privateKey)}});
  auto derived = js.Next(10s);
  EXPECT_EQ(derived["peerId"], ourID) << derived.dump();
  EXPECT_EQ(*transport::PeerIDFromKey(we.id.publicKey), ourID);

  // We dial js: Noise, yamux, identify, ping, and HTTP on a /tavik/http/1.0.0 stream.
  we.p2p->AddPeerAddrs(jsDeviceKey, jsAddrs);
  auto pc = we.p2p->Client({identity::DeviceID(jsDeviceKey), jsDeviceKey, ""});
  ASSERT_TRUE(pc);
  auto resp = pc->client->Put(timeout(20s), pc->baseURL + "/interop", "hello from C++");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  auto answer = nlohmann::json::parse(resp->ReadAll(1 << 16).value_or("{}"), nullptr, false);
  EXPECT_EQ(answer["from"], "js");
  EXPECT_EQ(answer["method"], "PUT");
  EXPECT_EQ(answer["bodyLength"], 14);
  EXPECT_EQ(answer["remotePeer"], ourID);
  auto node = we.p2p->P2PNode();
  auto rtt = node->Ping(timeout(10s), *jsPeer);
  EXPECT_TRUE(rtt) << rtt.error().Message();
  auto info = node->WaitIdentified(timeout(10s), *jsPeer);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->key, *jsKey);
  for (const char* p : {"/tavik/http/1.0.0", "/ipfs/ping/1.0.0", "/ipfs/id/1.0.0"}) {
    EXPECT_NE(std::find(info->protocols.begin(), info->protocols.end(), p), info->protocols.end()) << p;
  }

  // js dials us: the same, and our server sees js as the authenticated buddy.
  node->ClosePeer(*jsPeer);
  for (int i = 0; i < 100; ++i) {  // until js has seen the connection go
    js.Send({{"cmd", "conns"}});
    if (js.Next(5s)["count"] == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  std::string ourAddr = node->ListenAddrs()[0].String() + "/p2p/" + ourID;
  js.Send({{"cmd", "dial"}, {"addr", ourAddr}});
  auto dialed = js.Next(30s);
  ASSERT_TRUE(dialed.is_object()) << "no answer from js";
  ASSERT_EQ(dialed["ok"], true) << dialed.dump();
  EXPECT_EQ(dialed["remotePeer"], ourID);
  EXPECT_EQ(dialed["status"], 200);
  EXPECT_EQ(dialed["body"],
            fmt::format("{} 13 {}", identity::DeviceID(jsDeviceKey), HexEncode(Sha256("hello from js"))));
  EXPECT_GE(dialed["rtt"].get<double>(), 0);
  EXPECT_EQ(dialed["agent"], "tavik/0.9.0");
  auto protocols = dialed["protocols"];
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), "/tavik/http/1.0.0"), protocols.end())
      << dialed.dump();
  js.Send({{"cmd", "quit"}});
}

}  // namespace
