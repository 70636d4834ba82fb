/*
 * Tests the pair-request protocol at three depths: the handler called directly with built
 * requests, the handler behind a real HTTP server or LAN transport, and Send against a server that
 * answers as told. In the direct tests the caller's identity is put into the request context, the
 * handler decides on it, and a Receiver plays the agent, keeping what it was handed and returning
 * a chosen error. Server threads may call that Receiver while the test thread reads it, so its
 * list is guarded by a mutex. Tests that start a serving thread must stop the server before
 * joining the thread.
 */
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pairing/pairing.h"
#include "transport/transport.h"

namespace tavik::pairing {
namespace {

using namespace std::chrono_literals;
using identity::Identity;

// Records the requests handed to the agent; answers with `answer`.
struct Receiver {
  // The callback captures this, so the Receiver must outlive each Handler built from it. The
  // request is recorded before the answer is chosen, so one that is answered with an error is in
  // the list too.
  std::function<Status(const Context&, const Incoming&)> Callback() {
    return [this](const Context&, const Incoming& in) -> Status {
      std::lock_guard lock(mu);
      seen.push_back(in);
      if (answer) return Fail(*answer);
      return Ok();
    };
  }
  // Returns a copy made under the lock, so the caller can look through it while further requests
  // arrive.
  std::vector<Incoming> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<Incoming> seen;
  // Empty means success. Tests set it without taking mu, so it has to be set before the request
  // that should see it is sent.
  std::optional<Error> answer;
};

const identity::PublicKey kKey = [] {
  identity::PublicKey k;
  k.fill(7);
  return k;
}();

struct Answer {
  int code;
  std::string body;
  std::string contentType;
};

// Runs the handler on the calling thread with no socket or TLS involved. `who` derives the context
// that the transport would otherwise supply, which is where the handler's peer lookups find the
// caller.
Answer serve(const Handler& h, std::string method, std::string path, std::string body,
             std::function<Context(Context)> who) {
  auto r = http::Request::ForTest(std::move(method), std::move(path), {}, std::move(body));
  r->SetCtx(who(r->Ctx()));
  http::ResponseRecorder w;
  h.ServeHTTP(*r, w);
  return {w.Code(), w.Body(), w.SentHeaders().Get("Content-Type")};
}

// The three callers the handler tells apart: an unpaired key goes on to body validation, a buddy
// is answered 200 before the body is read, and a caller with neither gets 401.
Context unpaired(Context c) { return transport::WithUnpairedPeer(c, kKey); }
Context buddy(Context c) { return transport::WithPeerID(c, "0011223344556677"); }
Context nobody(Context c) { return c; }

// Takes a string instead of a char because "ü" is two bytes in UTF-8: 61 of them are 122 bytes but
// 61 code points, and the name limit counts code points.
std::string chars(const std::string& one, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += one;
  return s;
}
// Both helpers paste their argument into the JSON unescaped. A name must therefore bring its own
// JSON escapes, such as \\t in the C++ source, and a port can be any JSON value, quoted text and
// fractions included.
std::string named(const std::string& name) { return R"({"name":")" + name + R"(","port":7421})"; }
std::string ported(const std::string& port) { return R"({"name":"Laptop","port":)" + port + "}"; }

TEST(Handler, RefusesBadRequestsBeforeTheAgentSeesThem) {
  Receiver rx;
  Handler h{.onRequest = rx.Callback()};
  const std::string good = R"({"name":"Laptop","port":7421})";
  // The read stops at 1024 bytes, inside the blanks of the name, so the JSON has no end and fails
  // to parse. Read whole, the name would trim to "Laptop" and be accepted.
  const std::string tooLong = R"({"name":"Laptop)" + std::string(1100, ' ') + R"(","port":7421})";
  // The answer text shows which check refused. "invalid body" comes from decoding, "invalid
  // request" from the range checks after it. Port 65536 survives decoding as 65536 and -7421 is
  // clamped to -1, so both fail the range check; 99999999999999999999 doesn't fit 64 bits, is
  // parsed as a floating-point number and so already fails decoding.
  struct Case {
    const char* what;
    std::string method, path, body;
    std::function<Context(Context)> who;
    int code;
    std::string answer;
  } cases[] = {
      {"GET from a buddy", "GET", "/v1/pair-request", "", buddy, 404, "404 page not found\n"},
      {"other path", "POST", "/v1/pair-request/x", good, unpaired, 404, "404 page not found\n"},
      {"from a buddy", "POST", "/v1/pair-request", good, buddy, 200, "{\"status\":\"already_paired\"}\n"},
      {"no key", "POST", "/v1/pair-request", good, nobody, 401, "unauthenticated\n"},
      {"not JSON", "POST", "/v1/pair-request", "name=Laptop", unpaired, 400, "invalid body\n"},
      {"array", "POST", "/v1/pair-request", "[]", unpaired, 400, "invalid body\n"},
      {"name a number", "POST", "/v1/pair-request", R"({"name":5,"port":7421})", unpaired, 400,
       "invalid body\n"},
      {"port a text", "POST", "/v1/pair-request", ported("\"7421\""), unpaired, 400, "invalid body\n"},
      {"port a fraction", "POST", "/v1/pair-request", ported("7421.5"), unpaired, 400, "invalid body\n"},
      {"object beyond 1024 bytes", "POST", "/v1/pair-request", tooLong, unpaired, 400, "invalid body\n"},
      {"61 characters", "POST", "/v1/pair-request", named(chars("ü", 61)), unpaired, 400,
       "invalid request\n"},
      {"blanks only", "POST", "/v1/pair-request", named(" \\t \\u3000"), unpaired, 400, "invalid request\n"},
      {"no name", "POST", "/v1/pair-request", R"({"port":7421})", unpaired, 400, "invalid request\n"},
      {"port 0", "POST", "/v1/pair-request", ported("0"), unpaired, 400, "invalid request\n"},
      {"port 65536", "POST", "/v1/pair-request", ported("65536"), unpaired, 400, "invalid request\n"},
      {"negative port", "POST", "/v1/pair-request", ported("-7421"), unpaired, 400, "invalid request\n"},
      {"huge port", "POST", "/v1/pair-request", ported("99999999999999999999"), unpaired, 400,
       "invalid body\n"},
      {"no port", "POST", "/v1/pair-request", R"({"name":"Laptop"})", unpaired, 400, "invalid request\n"},
  };
  for (const auto& c : cases) {
    Answer a = serve(h, c.method, c.path, c.body, c.who);
    EXPECT_EQ(a.code, c.code) << c.what;
    EXPECT_EQ(a.body, c.answer) << c.what;
    if (c.code == 200) {
      EXPECT_EQ(a.contentType, "application/json") << c.what;
    }
  }
  // All cases share one Receiver, so this single check covers them together, the buddy's 200
  // included.
  EXPECT_TRUE(rx.Seen().empty()) << "a refused request reached the agent";
}

TEST(Handler, AcceptsGoodRequestsWithTheAddressOfTheConnection) {
  Receiver rx;
  Handler h{.onRequest = rx.Callback()};
  // The object takes 29 bytes, so the read ends after 995 of the 2000 blanks. That still parses
  // because JSON allows blanks after a value; other text there would be refused as an invalid
  // body.
  const std::string padded = R"({"name":"Laptop","port":7421})" + std::string(2000, ' ');
  // Accepted: 60 characters (of two bytes each), trimmed, trailing bytes past
  // the object ignored; the address is the connection's, never the body's.
  struct Ok {
    std::string body, name, address;
  } oks[] = {
      {named(chars("ü", 60)), chars("ü", 60), "192.0.2.1:7421"},
      {named(" \\tLaptop\\u00a0 "), "Laptop", "192.0.2.1:7421"},
      {padded, "Laptop", "192.0.2.1:7421"},
      {R"({"name":"Laptop","port":8000,"address":"203.0.113.9:1"})", "Laptop", "192.0.2.1:8000"},
  };
  for (const auto& ok : oks) {
    Answer a = serve(h, "POST", "/v1/pair-request", ok.body, unpaired);
    EXPECT_EQ(a.code, 202) << ok.body;
    EXPECT_EQ(a.body, "{\"status\":\"pending\"}\n");
    EXPECT_EQ(a.contentType, "application/json");
    auto seen = rx.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().name, ok.name);
    EXPECT_EQ(seen.back().address, ok.address);
    EXPECT_EQ(seen.back().publicKey, kKey);
  }
}

// The first error is wrapped on purpose: the handler looks for ErrTooManyRequests with Is, so
// added context must not turn the 429 into a 500. The text of any other error stays out of the
// answer, which is the same fixed line with or without a receiver.
TEST(Handler, AgentErrors) {
  Receiver rx;
  Handler h{.onRequest = rx.Callback()};
  const std::string body = R"({"name":"Laptop","port":7421})";
  rx.answer = Wrap(ErrTooManyRequests, "store pair request");
  Answer a = serve(h, "POST", "/v1/pair-request", body, unpaired);
  EXPECT_EQ(a.code, 429);
  EXPECT_EQ(a.body, "too many requests\n");
  rx.answer = Error("database is locked");
  a = serve(h, "POST", "/v1/pair-request", body, unpaired);
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.body, "could not store request\n");
  // Without a receiver nothing is accepted.
  a = serve(Handler{}, "POST", "/v1/pair-request", body, unpaired);
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.body, "could not store request\n");
}

// The match must be exact because the LAN transport uses this function to decide what unknown keys
// may reach. A prefix match would also let "/v1/pair-requests" through.
TEST(Handler, IsRequest) {
  struct Case {
    std::string method, target;
    bool want;
  } cases[] = {{"POST", "/v1/pair-request", true},   {"GET", "/v1/pair-request", false},
               {"HEAD", "/v1/pair-request", false},  {"POST", "/v1/pair-request/", false},
               {"POST", "/v1/pair-requests", false}, {"POST", "/v1/ping", false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsRequest(*http::Request::ForTest(c.method, c.target)), c.want) << c.method << " " << c.target;
}

// A stream whose remote address reads as given (an IPv6 peer, or a stream of
// another transport that names its peer without an address).
class NamedStream : public http::Stream {
 public:
  NamedStream(std::unique_ptr<http::Stream> s, std::string remote)
      : s_(std::move(s)), remote_(std::move(remote)) {}
  Result<size_t> ReadSome(std::span<uint8_t> b) override { return s_->ReadSome(b); }
  Status WriteAll(std::span<const uint8_t> d) override { return s_->WriteAll(d); }
  void SetReadDeadline(http::TimePoint t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(http::TimePoint t) override { s_->SetWriteDeadline(t); }
  void Close() override { s_->Close(); }
  std::string RemoteAddr() const override { return remote_; }
  int PollHandle() const override { return s_->PollHandle(); }

 private:
  std::unique_ptr<http::Stream> s_;
  std::string remote_;
};

TEST(Handler, AddressFromTheConnection) {
  Receiver rx;
  Handler h{.onRequest = rx.Callback()};
  http::ServerOptions so;
  // Stands in for the TLS handshake by marking each connection as coming from the unpaired key.
  so.connContext = [](const Context& c, http::Stream&) { return transport::WithUnpairedPeer(c, kKey); };
  http::Server srv(h, so);
  struct Case {
    std::string remote;
    int code;
    std::string address;
  } cases[] = {{"[fe80::1%eth0]:51000", 202, "[fe80::1%eth0]:7421"},
               {"10.0.0.5:51000", 202, "10.0.0.5:7421"},
               {"12D3KooWPeer", 400, ""}};
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // ServeConn has to return before the request is handled, since this same thread writes the
    // request afterwards.
    ASSERT_TRUE(srv.ServeConn(Context::Background(),
                              std::make_unique<NamedStream>(http::NewSocketStream(sv[0]), c.remote)));
    auto conn = http::NewSocketStream(sv[1]);
    std::string body = R"({"name":"Laptop","port":7421})";
    // "Connection: close" makes the server end the connection after its answer, which is what ends
    // the read loop below.
    std::string req = "POST /v1/pair-request HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_TRUE(conn->WriteAll(AsBytes(req)));
    std::string answer;
    std::array<uint8_t, 512> buf;
    while (auto n = conn->ReadSome(buf)) {
      if (*n == 0) break;
      answer.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.code))) << c.remote << ": " << answer;
    if (c.code == 400) {
      EXPECT_TRUE(answer.ends_with("invalid remote address\n")) << answer;
    } else {
      ASSERT_FALSE(rx.Seen().empty());
      EXPECT_EQ(rx.Seen().back().address, c.address);
    }
  }
  // Two of the three connections count; the one without a usable address was refused before
  // onRequest.
  EXPECT_EQ(rx.Seen().size(), 2u);
}

// Two devices on loopback over the real LAN transport: the receiver lets
// unknown keys through to the pairing route only.
class OverLAN : public ::testing::Test {
 protected:
  // Only buddyID's key is known to the lookup. allowUnpaired is set before serving starts, and
  // port 0 lets the system pick a free port, so clients must use the address Listen returned.
  void SetUp() override {
    auto lan = transport::NewLAN(
        receiver,
        [this](const Context&, const identity::PublicKey& k) -> Result<std::string> {
          if (k == buddyID.publicKey) return buddyID.ID();
          return Fail(transport::ErrUnknownPeer);
        },
        Logger::Discard());
    ASSERT_TRUE(lan) << lan.error().Message();
    lan_ = *lan;
    lan_->allowUnpaired = IsRequest;
    auto addr = lan_->Listen(Context::Background(), "127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().Message();
    addr_ = *addr;
    http::Router router;
    // Registered without a method, so that a buddy's GET reaches the handler and gets the
    // handler's own 404.
    ASSERT_TRUE(router.Handle("/v1/pair-request", Handler{.onRequest = rx.Callback()}));
    ASSERT_TRUE(router.Handle("GET /v1/ping",
                              [](http::Request&, http::ResponseWriter& w) { w.Write("{}").IgnoreError(); }));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The thread holds its own copies of the router and the context, because both locals are gone
    // once SetUp returns.
    serving_ = std::thread([this, router, ctx = ctx] { lan_->Serve(ctx, router).IgnoreError(); });
  }
  // Cancelling comes first, since join waits for Serve to return. The checks matter because
  // GoogleTest runs TearDown even when an ASSERT ended SetUp early.
  void TearDown() override {
    if (cancel_) cancel_();
    if (serving_.joinable()) serving_.join();
  }
  // The sender's client for the receiver, from the sender's own LAN transport.
  transport::PeerClient clientFrom(const Identity& sender) {
    auto lan = transport::NewLAN(
        sender,
        [](const Context&, const identity::PublicKey&) -> Result<std::string> {
          return Fail(transport::ErrUnknownPeer);
        },
        Logger::Discard());
    // Keeps the sender's transport alive until the fixture is destroyed, which is after the test
    // is done with the client.
    senders_.push_back(*lan);
    auto pc = (*lan)->Client(transport::Peer{receiver.ID(), receiver.publicKey, addr_});
    // EXPECT, because ASSERT macros only work in functions that return void.
    EXPECT_TRUE(pc) << pc.error().Message();
    return *pc;
  }

  Identity receiver = *Identity::Generate();
  Identity buddyID = *Identity::Generate();
  Identity stranger = *Identity::Generate();
  Receiver rx;
  std::shared_ptr<transport::LAN> lan_;
  std::vector<std::shared_ptr<transport::LAN>> senders_;
  std::string addr_;
  CancelFunc cancel_;
  std::thread serving_;
};

TEST_F(OverLAN, StrangerRequestIsStoredWithItsTLSKey) {
  auto pc = clientFrom(stranger);
  auto st = Send(Context::Background(), *pc.client, pc.baseURL, "Stranger's PC", 7555);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, "pending");
  auto seen = rx.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].publicKey, stranger.publicKey);
  EXPECT_EQ(seen[0].name, "Stranger's PC");
  // The port is the 7555 given to Send, not that of the connection.
  EXPECT_EQ(seen[0].address, "127.0.0.1:7555");

  // Anything else the stranger tries is refused by the transport.
  auto get = pc.client->Get(Context::Background(), pc.baseURL + "/v1/pair-request");
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->status, 403);
  EXPECT_EQ(*get->ReadAll(1024), transport::kRefusalBody);
}

TEST_F(OverLAN, BuddyGetsAlreadyPairedAndNothingIsStored) {
  auto pc = clientFrom(buddyID);
  auto st = Send(Context::Background(), *pc.client, pc.baseURL, "Buddy", 7421);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, "already_paired");
  EXPECT_TRUE(rx.Seen().empty());
  auto get = pc.client->Get(Context::Background(), pc.baseURL + "/v1/pair-request");
  ASSERT_TRUE(get);
  // A 404 comes from the handler; the stranger's same GET got 403 because the transport stopped it
  // earlier.
  EXPECT_EQ(get->status, 404);
  EXPECT_EQ(*get->ReadAll(1024), "404 page not found\n");
}

// Send accepts only 200 and 202, so the sender learns the code but not the text of the answer.
TEST_F(OverLAN, TooManyRequestsReachesTheSender) {
  rx.answer = ErrTooManyRequests;
  auto pc = clientFrom(stranger);
  auto st = Send(Context::Background(), *pc.client, pc.baseURL, "Stranger", 7421);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "buddy answered 429");
}

// Send's own failures, against a plain HTTP server that answers as told.
TEST(Send, Failures) {
  std::atomic<int> code{202};
  std::string answer;
  std::mutex mu;
  http::Server srv([&](http::Request& r, http::ResponseWriter& w) {
    r.ReadAll(4096).IgnoreError();
    std::lock_guard lock(mu);
    w.WriteHeader(code);
    w.Write(answer).IgnoreError();
  });
  auto ln = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string base = "http://" + ln->Addr();
  // The listener is moved into the thread, so its address had to be read before this line.
  std::thread t(
      [&, l = std::move(*ln)]() mutable { srv.Serve(Context::Background(), std::move(l)).IgnoreError(); });
  http::Client client;
  auto send = [&](int c, std::string body) {
    {
      // The lock must be released before Send runs: the server's handler takes the same mutex to
      // answer, and holding it here would block both sides.
      std::lock_guard lock(mu);
      code = c;
      answer = std::move(body);
    }
    return Send(Context::Background(), client, base, "Laptop", 7421);
  };
  // Blanks after the object do no harm when the read stops at 1024 bytes, but 1100 blanks inside
  // it push "pending" past the limit and leave broken JSON. A 201 fails even with a good body.
  struct Case {
    int code;
    std::string body, want;  // want: the status, or the start of the error
    bool ok;
  } cases[] = {
      {202, "{\"status\":\"pending\"}\n", "pending", true},
      {200, "{\"status\":\"already_paired\"}", "already_paired", true},
      {202, "{\"status\":\"pending\"}" + std::string(3000, ' '), "pending", true},
      {202, "not json", "decode response: ", false},
      {202, "{\"status\":" + std::string(1100, ' ') + "\"pending\"}", "decode response: ", false},
      {200, "{\"status\":1}", "decode response: ", false},
      {201, "{\"status\":\"pending\"}", "buddy answered 201", false},
      {403, std::string(transport::kRefusalBody), "buddy answered 403", false},
      {500, "could not store request\n", "buddy answered 500", false},
  };
  for (const auto& c : cases) {
    auto r = send(c.code, c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.code << " " << c.body.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    }
  }

  // Without "://" the URL is refused before the client is used.
  auto bad = Send(Context::Background(), client, "localhost:7421", "Laptop", 7421);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("build request: ")) << bad.error().Message();
  // The byte 0xff is not valid UTF-8, so dumping the JSON throws, and Send turns the exception
  // into an error.
  auto enc = Send(Context::Background(), client, base, "\xff", 7421);
  ASSERT_FALSE(enc);
  EXPECT_TRUE(enc.error().Message().starts_with("encode request: ")) << enc.error().Message();

  // Once the server is stopped and its thread joined, nothing listens at `base` any more, so the
  // last Send can't connect.
  srv.Shutdown(Context::Background()).IgnoreError();
  t.join();
  auto gone = Send(Context::Background(), client, base, "Laptop", 7421);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("buddy not reachable: ")) << gone.error().Message();
}

}  // namespace
}  // namespace tavik::pairing
