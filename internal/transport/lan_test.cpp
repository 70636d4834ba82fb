/*
 * Tests the LAN transport end to end over real loopback connections. A Device joins an identity, a
 * listening transport and a serving thread; its handler records each request under `mu_`, and the
 * tests drain that record with TakeSeen to tell what got through from what was refused earlier.
 * Requests go out through `send`, either with a client from the transport itself or with one from
 * rawClient, which can present a bad certificate or none. A Device must be started before others
 * can address it, because its port is known only then.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "identity/testcerts.h"
#include "transport/transport.h"

using namespace tavik;
using namespace std::chrono_literals;
namespace tc = tavik::identity::testcerts;

namespace {

// What the handler saw of one request.
struct Seen {
  // A buddy's request has `peerID` set and `unpaired` empty; a stranger let in by the filter has
  // an empty `peerID` and its key in `unpaired`.
  std::string method, path, peerID;
  std::optional<identity::PublicKey> unpaired;
};

// One device serving the LAN transport on loopback, with a set of buddies.
class Device {
 public:
  Device() : id_(*identity::Identity::Generate()) {}
  ~Device() { Stop().IgnoreError(); }  // a test that cares checks Stop() itself

  // The authorizer looks in this map on each request, so a buddy may be added while the device is
  // already serving.
  void AddBuddy(const identity::Identity& other) {
    std::lock_guard lock(mu_);
    buddies_[other.publicKey] = other.ID();
  }

  // Starts serving; the handler records what it saw and echoes the body length.
  void Start() {
    auto lan = transport::NewLAN(
        id_,
        [this](const Context&, const identity::PublicKey& key) -> Result<std::string> {
          std::lock_guard lock(mu_);
          auto it = buddies_.find(key);
          if (it == buddies_.end()) return Fail(transport::ErrUnknownPeer);
          return it->second;
        },
        Logger::Discard());
    ASSERT_TRUE(lan) << lan.error().Message();
    lan_ = *lan;
    // Port 0 lets several devices run side by side; the real address is kept in `addr_` for
    // AsPeer.
    auto addr = lan_->Listen(Context::Background(), "127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().Message();
    addr_ = *addr;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, ctx = ctx] {
      // `served_` is written by the serving thread and read in Stop after the join, so it needs no
      // lock.
      served_ = lan_->Serve(ctx, [this](http::Request& r, http::ResponseWriter& w) {
        {
          // The request is recorded before its body is read and before the /slow pause, so
          // WaitSeen can return while the handler is still busy.
          std::lock_guard lock(mu_);
          seen_.push_back({r.Method(), r.Path(), transport::PeerID(r), transport::UnpairedPeer(r)});
          seenCv_.notify_all();
        }
        auto body = r.ReadAll(64 << 20);
        if (r.Path() == "/slow") std::this_thread::sleep_for(300ms);
        w.Write(fmt::format("ok {}", body ? body->size() : 0)).IgnoreError();
      });
    });
  }

  // May be called twice: the second call finds no cancel function and no joinable thread and
  // returns the stored status again. That lets a test check the result before the destructor runs.
  Status Stop() {
    if (cancel_) cancel_();
    if (serving_.joinable()) serving_.join();
    cancel_ = nullptr;
    return served_;
  }

  // Waits until the handler saw a request; false after `d`.
  bool WaitSeen(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting, so a request that came in earlier isn't missed.
    return seenCv_.wait_for(lock, d, [&] { return !seen_.empty(); });
  }
  std::vector<Seen> TakeSeen() {
    std::lock_guard lock(mu_);
    // Hands over the record and leaves it empty, so the next check sees just the requests made
    // after this one.
    return std::exchange(seen_, {});
  }
  transport::Peer AsPeer() const { return {id_.ID(), id_.publicKey, addr_}; }

  identity::Identity id_;
  std::shared_ptr<transport::LAN> lan_;
  std::string addr_;

 private:
  std::mutex mu_;
  std::map<identity::PublicKey, std::string> buddies_;
  std::vector<Seen> seen_;
  std::condition_variable seenCv_;
  CancelFunc cancel_;
  std::thread serving_;
  Status served_;
};

// A client whose TLS is set up by hand (to present what a device never would).
std::shared_ptr<http::Client> rawClient(const identity::TLSCert* cert, int maxVersion = 0) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The client doesn't check the server's certificate, so a failed handshake in these tests comes
  // from the server's side.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // 0 means TLS 1.3 or newer. Any other value caps the version instead, which is how the TLS 1.2
  // case is made.
  if (maxVersion) {
    SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  } else {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  }
  if (cert) {
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert->leaf.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), cert->privateKey.get()), 1);
  }
  http::ClientOptions o;
  o.dialer = http::NewTcpDialer({.dialTimeout = 5s, .tlsHandshakeTimeout = 5s, .tls = ctx});
  return std::make_shared<http::Client>(std::move(o));
}

Result<std::pair<int, std::string>> send(http::Client& c, const std::string& method, const std::string& url,
                                         std::string body = "", std::string* contentType = nullptr) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  ScopedCancel release(cancel);
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  // A refused handshake leaves here as a failed Result, while a refusal by the HTTP layer is a
  // success with status 403. The tests rely on this difference.
  TAVIK_ASSIGN(auto resp, c.Do(ctx, std::move(req)));
  TAVIK_ASSIGN(std::string text, resp.ReadAll(1 << 20));
  if (contentType) *contentType = resp.header.Get("Content-Type");
  return std::make_pair(resp.status, text);
}

class LANTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    client_.Start();
    // Trust is entered on the server alone. The client needs no entry for it, because it checks
    // the server against the key in the Peer it is given.
    server_.AddBuddy(client_.id_);
  }
  Device server_, client_;
};

TEST_F(LANTest, BuddyRequestsCarryTheBuddyID) {
  auto pc = client_.lan_->Client(server_.AsPeer());
  ASSERT_TRUE(pc) << pc.error().Message();
  EXPECT_EQ(pc->baseURL, "https://" + server_.addr_);
  for (std::string path : {"/v1/ping", "/v1/pair-request", "/v1/blobs/x"}) {
    auto r = send(*pc->client, "PUT", pc->baseURL + path, "12345");
    ASSERT_TRUE(r) << path << ": " << r.error().Message();
    EXPECT_EQ(r->first, 200);
    // The handler echoes the body length, and "12345" has 5 bytes.
    EXPECT_EQ(r->second, "ok 5");
  }
  auto seen = server_.TakeSeen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.peerID, client_.id_.ID());
    EXPECT_FALSE(s.unpaired.has_value());
  }
}

TEST_F(LANTest, NonBuddyReachesOnlyThePairRequest) {
  client_.lan_->allowUnpaired = nullptr;
  // Both method and path must match, so the cases vary one at a time: GET on the right path and
  // POST on a longer path are refused.
  server_.lan_->allowUnpaired = [](const http::Request& r) {
    return r.Method() == "POST" && r.Path() == "/v1/pair-request";
  };
  Device stranger;
  stranger.Start();
  auto pc = stranger.lan_->Client(server_.AsPeer());
  ASSERT_TRUE(pc);

  struct Case {
    std::string method, path;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/pair-request", true}, {"GET", "/v1/pair-request", false},
      {"PUT", "/v1/pair-request", false}, {"POST", "/v1/pair-request/x", false},
      {"GET", "/v1/ping", false},         {"POST", "/v1/shares", false},
  };
  for (const auto& c : cases) {
    std::string type;
    auto r = send(*pc->client, c.method, pc->baseURL + c.path, "{}", &type);
    ASSERT_TRUE(r) << c.method << " " << c.path << ": " << r.error().Message();
    // Drained in each round, so a request that wrongly got through is blamed on its own case.
    auto seen = server_.TakeSeen();
    if (c.reaches) {
      EXPECT_EQ(r->first, 200) << c.path;
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].peerID, "");
      ASSERT_TRUE(seen[0].unpaired.has_value());
      EXPECT_EQ(*seen[0].unpaired, stranger.id_.publicKey);
    } else {
      EXPECT_EQ(r->first, 403) << c.method << " " << c.path;
      EXPECT_EQ(type, "application/json");
      EXPECT_EQ(r->second, transport::kRefusalBody);
      // Pins the length of the refusal body as well, so a change to the shared constant shows up
      // here even though the comparison above would still hold.
      EXPECT_EQ(r->second.size(), 54u);
      EXPECT_TRUE(seen.empty()) << c.method << " " << c.path;
    }
  }

  // Without the filter even the pairing route is refused.
  server_.lan_->allowUnpaired = nullptr;
  auto r = send(*pc->client, "POST", pc->baseURL + "/v1/pair-request", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 403);
  EXPECT_TRUE(server_.TakeSeen().empty());
}

TEST_F(LANTest, HandshakeRefusesClientsWithoutAValidDeviceCertificate) {
  // The filter lets any stranger in, so a request that fails in this test was stopped by the
  // handshake and not by authenticate.
  server_.lan_->allowUnpaired = [](const http::Request&) { return true; };
  auto other = tc::NewKey(tc::KeyType::kEd25519);
  ASSERT_TRUE(other);
  auto ecdsa = tc::MakeCert({.key = tc::KeyType::kEcdsaP256});
  auto rsa = tc::MakeCert({.key = tc::KeyType::kRsa2048});
  // The certificate is signed with a different key from the one it carries, so its self-signature
  // doesn't verify.
  auto forged = tc::MakeCert({.signer = *other});
  auto expired = tc::MakeCert({.notBefore = -48h, .notAfter = -24h});
  ASSERT_TRUE(ecdsa && rsa && forged && expired);
  identity::TLSCert device = client_.lan_->Certificate();
  identity::TLSCert ecdsaCert = ecdsa->AsTLSCert(), rsaCert = rsa->AsTLSCert(),
                    forgedCert = forged->AsTLSCert(), expiredCert = expired->AsTLSCert();

  struct Case {
    std::string name;
    std::shared_ptr<http::Client> client;
    bool accepted;
    // Left empty, the case asserts just that the request fails; the error text is checked where
    // the alert is certain to arrive.
    std::string alert = {};
  };
  const std::vector<Case> cases = {
      // In TLS 1.3 the client finishes its side of the handshake before the
      // server has judged its certificate, so it sees either the server's
      // alert or the reset of the connection it already writes on.
      {"no certificate", rawClient(nullptr), false},
      {"ecdsa certificate", rawClient(&ecdsaCert), false},
      {"rsa certificate", rawClient(&rsaCert), false},
      {"self-signature by another key", rawClient(&forgedCert), false},
      {"device certificate over TLS 1.2", rawClient(&device, TLS1_2_VERSION), false,
       "alert protocol version"},
      // Dates play no part: an expired but self-consistent certificate gets in.
      {"expired ed25519 certificate", rawClient(&expiredCert), true},
      {"device certificate", rawClient(&device), true},
  };
  for (const auto& c : cases) {
    // Every accepted case gets 200 without being a buddy, since the filter lets it through once
    // the handshake has verified the key.
    auto r = send(*c.client, "POST", "https://" + server_.addr_ + "/v1/pair-request", "{}");
    auto seen = server_.TakeSeen();
    if (c.accepted) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->first, 200) << c.name;
      EXPECT_EQ(seen.size(), 1u) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name << " got status " << (r ? r->first : 0);
      if (!r && !c.alert.empty()) {
        EXPECT_NE(r.error().Message().find(c.alert), std::string::npos)
            << c.name << ": " << r.error().Message();
      }
      EXPECT_TRUE(seen.empty()) << c.name;
    }
  }
}

TEST_F(LANTest, ClientRefusesAServerWithAnotherKey) {
  // The address answers, but with the key of a device other than the one expected.
  auto impostor = identity::Identity::Generate();
  ASSERT_TRUE(impostor);
  // Pairs the ID and key of one device with the address of another, so the dial succeeds and the
  // key check is what must fail.
  transport::Peer expected{impostor->ID(), impostor->publicKey, server_.addr_};
  auto pc = client_.lan_->Client(expected);
  ASSERT_TRUE(pc);
  // The second try shows that the cached client refuses again and doesn't keep a connection from
  // the first.
  for (int i = 0; i < 2; ++i) {
    auto r = send(*pc->client, "GET", pc->baseURL + "/v1/ping");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(transport::ErrUnexpectedKey)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("peer presented an unexpected key"), std::string::npos);
  }
  // The client gave up during the handshake, so no request reached the handler.
  EXPECT_TRUE(server_.TakeSeen().empty());
}

TEST_F(LANTest, ClientsAreCachedPerPeerAndAddress) {
  transport::Peer p = server_.AsPeer();
  auto a = client_.lan_->Client(p), b = client_.lan_->Client(p);
  transport::Peer moved = p;
  // Nothing is dialed here. Client just builds the object, so the port needs no listener.
  moved.address = "127.0.0.1:1";
  auto c = client_.lan_->Client(moved);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->client, b->client);
  EXPECT_NE(a->client, c->client);
  EXPECT_EQ(c->baseURL, "https://127.0.0.1:1");
}

TEST(LAN, ServeAndListenLifecycle) {
  auto id = identity::Identity::Generate();
  ASSERT_TRUE(id);
  auto lan = transport::NewLAN(*id, nullptr, Logger::Discard());
  ASSERT_TRUE(lan);
  auto noop = [](http::Request&, http::ResponseWriter&) {};

  auto t0 = std::chrono::steady_clock::now();
  auto st = (*lan)->Serve(Context::Background(), noop);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == transport::ErrListenFirst);
  EXPECT_EQ(st.error().Message(), "transport: Listen must be called before Serve");
  // The failure must be immediate; a Serve that waited for a listener would hang on this context,
  // which is never cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  auto addr = (*lan)->Listen(Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().Message();
  // The first listener is still held, so binding the same address again fails, and the error must
  // name that address.
  auto again = (*lan)->Listen(Context::Background(), *addr);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("listen " + *addr + ": ")) << again.error().Message();
}

TEST(LAN, CancellingServeLetsRequestsInFlightFinish) {
  Device server, client;
  server.Start();
  client.Start();
  server.AddBuddy(client.id_);
  auto pc = client.lan_->Client(server.AsPeer());
  ASSERT_TRUE(pc);
  // A Result needs a value from the start; this one stands if the thread never stores an answer.
  Result<std::pair<int, std::string>> slow = Fail("not sent");
  std::thread t([&] { slow = send(*pc->client, "POST", pc->baseURL + "/slow", "abc"); });
  // Wait until the handler has the request, then stop the server under it.
  ASSERT_TRUE(server.WaitSeen(5s));
  auto t0 = std::chrono::steady_clock::now();
  // Stop cancels the context while /slow is still in its 300 ms pause. Serve must let the handler
  // finish and still report success.
  EXPECT_TRUE(server.Stop());
  t.join();
  ASSERT_TRUE(slow) << slow.error().Message();
  // The full answer, with the 3 bytes of "abc" counted, proves the request wasn't cut off.
  EXPECT_EQ(slow->second, "ok 3");
  // Less than 5 s means the shutdown ended because the request was done and not because the grace
  // period in Serve ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The listener is gone with the server.
  auto r = send(*pc->client, "GET", pc->baseURL + "/v1/ping");
  // Sent with the same client, so a kept connection must not reach the stopped server either.
  EXPECT_FALSE(r);
}

}  // namespace
