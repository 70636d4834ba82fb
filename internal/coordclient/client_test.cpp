// The client against small servers on loopback: URL rule, signing, framing of
// each operation, answers and failures.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "coordclient/coordclient.h"
#include "http/http.h"

namespace tavik::coordclient {
namespace {

using namespace std::chrono_literals;

// The same fill gives the same seed and therefore the same key pair, so a test can call this again
// for the public key instead of keeping the client's identity.
identity::Identity TestIdentity(uint8_t fill = 7) {
  std::vector<uint8_t> seed(32, fill);
  return *identity::Identity::FromSeed(seed);
}

// What one request looked like at the server.
struct Seen {
  // The target is kept as it arrived, still percent-encoded and with any path prefix, because that
  // exact text is what the signature covers.
  std::string method, target, body;
  http::Header header;
};

// A server on 127.0.0.1 that records each request and answers with `reply`.
class Recorder {
 public:
  using Reply = std::function<void(const Seen&, http::ResponseWriter&)>;
  // The socket is already listening when the constructor returns, so a request sent before the
  // thread reaches Serve waits in the backlog instead of being refused.
  explicit Recorder(Reply reply = nullptr) : reply_(std::move(reply)) {
    server_ = std::make_unique<http::Server>([this](http::Request& r, http::ResponseWriter& w) {
      // A body that can't be read, or is refused by the 4 MiB limit, is recorded as empty.
      Seen s{r.Method(), r.Target(), r.ReadAll(4 << 20).value_or(""), r.Headers()};
      {
        // Only the push is locked, so replies to parallel requests can overlap and must guard
        // their own state. Recording comes before answering, so last() already has the request
        // when the client's call returns.
        std::lock_guard l(mu_);
        seen_.push_back(s);
      }
      if (reply_) {
        reply_(s, w);
      } else {
        // An empty object is enough for each operation that runs against the default reply: absent
        // fields and lists decode without an error.
        w.Headers().Set("Content-Type", "application/json");
        w.Write("{}").IgnoreError();
      }
    });
    // Port 0 lets the kernel pick a free port. The address has to be read here, before the
    // listener is moved into the thread.
    auto ln = http::Listen("127.0.0.1:0");
    addr_ = ln->Addr();
    // The lambda is mutable because it moves its captured listener on into Serve.
    thread_ = std::thread([this, l = std::move(*ln)]() mutable {
      server_->Serve(Context::Background(), std::move(l)).IgnoreError();
    });
  }
  ~Recorder() {
    // Close makes Serve return; joining first would wait forever. Without the join, destroying a
    // running std::thread would end the process.
    server_->Close();
    thread_.join();
  }
  std::string url(std::string_view prefix = "") const { return "http://" + addr_ + std::string(prefix); }
  // Returns a copy, since a later request may reallocate the vector. Before the first request it
  // is an empty Seen.
  Seen last() const {
    std::lock_guard l(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  Reply reply_;
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  // Started in the constructor's body, when mu_ and seen_ below are already constructed; the
  // handler uses both.
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Uses EXPECT because gtest's ASSERT macros return void and don't compile in a function with a
// result. The client signs with TestIdentity(), whose public key then verifies its requests.
std::shared_ptr<Client> NewClient(const std::string& url, Options opts = {}) {
  auto c = Client::New(url, TestIdentity(), std::move(opts));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return *c;
}

// An invalid body makes parse throw, which gtest reports as a failure of the running test.
Json BodyOf(const Seen& s) { return Json::parse(s.body); }

TEST(ClientURL, AcceptsHttpsAndLocalHttpOnly) {
  struct Case {
    std::string in;
    std::string base;  // empty: refused
  };
  std::vector<Case> cases = {
      {"https://coord.example", "https://coord.example"},
      {"https://coord.example///", "https://coord.example"},
      {"HTTPS://coord.example/prefix/", "https://coord.example/prefix"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://127.0.0.2:8080", ""},
      {"http://coord.example", ""},
      {"ftp://localhost", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    auto r = Client::New(c.in, TestIdentity());
    if (c.base.empty()) {
      ASSERT_FALSE(r.has_value()) << c.in;
      // The message quotes the input as it was given, not a normalised form.
      EXPECT_EQ(r.error().Message(),
                "coordinator url must be https (or http on localhost): \"" + c.in + "\"");
    } else {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ((*r)->BaseURL(), c.base) << c.in;
    }
  }
}

TEST(ClientSign, DeterministicAndBoundToEveryInput) {
  auto id = TestIdentity();
  Time t = FromUnixMillis(1700000000123);
  std::string body = R"({"a":1})";
  // Time and nonce are arguments, so Sign has no hidden input and two equal calls must agree in
  // all four headers.
  auto h1 = Sign(id.privateKey, "POST", "/api/agent/v1/hello", "nonce-1", AsBytes(body), t);
  auto h2 = Sign(id.privateKey, "POST", "/api/agent/v1/hello", "nonce-1", AsBytes(body), t);
  EXPECT_EQ(h1, h2);
  ASSERT_EQ(h1.size(), 4u);
  EXPECT_EQ(h1[0], (std::pair<std::string, std::string>{"X-Tavik-Public-Key", HexEncode(id.publicKey)}));
  EXPECT_EQ(h1[1], (std::pair<std::string, std::string>{"X-Tavik-Timestamp", "1700000000123"}));
  EXPECT_EQ(h1[2], (std::pair<std::string, std::string>{"X-Tavik-Nonce", "nonce-1"}));
  EXPECT_EQ(h1[3].first, "X-Tavik-Signature");
  // An Ed25519 signature has 64 bytes: 21 groups of three give 84 characters and the one remaining
  // byte gives 2, so 86 without padding.
  EXPECT_EQ(h1[3].second.size(), 86u);

  // The method is passed in lower case here but signed as "POST" above. The signature still
  // verifies, because Canonical upper-cases the method.
  std::string canonical = Canonical("post", "/api/agent/v1/hello", "1700000000123", "nonce-1", AsBytes(body));
  EXPECT_EQ(canonical,
            "TAVIK1\nPOST\n/api/agent/v1/hello\n1700000000123\nnonce-1\n" + HexEncode(Sha256(body)));
  auto sig = Base64Decode(h1[3].second, Base64Alphabet::kUrl, false);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(identity::Verify(id.publicKey, AsBytes(canonical), *sig));

  // One changed body byte changes the last canonical line and the signature.
  std::string other = body;
  // Index 5 of {"a":1} is the digit, so the body becomes {"a":2}.
  other[5] = '2';
  auto h3 = Sign(id.privateKey, "POST", "/api/agent/v1/hello", "nonce-1", AsBytes(other), t);
  EXPECT_NE(h3[3], h1[3]);
  // The signature of the first body is checked against the text of the changed one, so a body
  // swapped after signing is detected.
  EXPECT_FALSE(identity::Verify(
      id.publicKey,
      AsBytes(Canonical("POST", "/api/agent/v1/hello", "1700000000123", "nonce-1", AsBytes(other))), *sig));
}

TEST(ClientSign, NonceIsFresh24Characters) {
  auto a = randomNonce(), b = randomNonce();
  // 18 bytes are six full groups of three, hence 24 characters with no padding to strip.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(Base64Decode(a, Base64Alphabet::kUrl, false).has_value());
}

TEST(ClientDo, SignsTheFullTargetUnderAPathPrefix) {
  Recorder srv([](const Seen&, http::ResponseWriter& w) { w.Write(R"({"peers":[]})").IgnoreError(); });
  auto fixed = std::make_shared<FakeClock>(FromUnixMillis(1700000000000));
  // The fixed clock and nonce make the headers predictable. The prefix ends in a slash that must
  // be dropped, or the target would contain "//api".
  auto c = NewClient(srv.url("/tavik/"), {.clock = fixed, .nonce = [] { return std::string("n0nce"); }});
  ASSERT_TRUE(c->Peers(Context::Background()).has_value());
  Seen s = srv.last();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.target, "/tavik/api/agent/v1/peers");
  EXPECT_EQ(s.header.Get("X-Tavik-Timestamp"), "1700000000000");
  EXPECT_EQ(s.header.Get("X-Tavik-Nonce"), "n0nce");
  EXPECT_FALSE(s.header.Has("Content-Type"));
  EXPECT_FALSE(s.header.Has("Accept"));
  EXPECT_EQ(s.body, "");
  // The signed target includes the "/tavik" prefix; a signature over the operation's path alone
  // would fail the check below.
  std::string canonical = Canonical("GET", "/tavik/api/agent/v1/peers", "1700000000000", "n0nce", {});
  // An empty body still contributes a last line, the hash of zero bytes.
  EXPECT_TRUE(canonical.ends_with(HexEncode(Sha256(std::string_view{}))));
  auto sig = Base64Decode(s.header.Get("X-Tavik-Signature"), Base64Alphabet::kUrl, false);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(identity::Verify(TestIdentity().publicKey, AsBytes(canonical), *sig));
}

TEST(ClientDo, RequestBodiesOfTheOperations) {
  Recorder srv;
  auto c = NewClient(srv.url());
  auto ctx = Context::Background();

  ASSERT_TRUE(c->Hello(ctx, {.name = "pc", .platform = "linux", .version = "v0.9.0"}).has_value());
  // Comparing the raw text also pins the key order and shows that an unset peerId and an empty
  // address list are left out.
  EXPECT_EQ(srv.last().body, R"({"name":"pc","platform":"linux","version":"v0.9.0"})");
  EXPECT_EQ(srv.last().header.Get("Content-Type"), "application/json");
  ASSERT_TRUE(c->Hello(ctx, {.name = "pc",
                             .platform = "linux",
                             .version = "v",
                             .peerId = "12D3",
                             .addresses = {"/ip4/1.2.3.4/tcp/7422"}})
                  .has_value());
  EXPECT_EQ(BodyOf(srv.last())["peerId"], "12D3");
  EXPECT_EQ(BodyOf(srv.last())["addresses"], Json::array({"/ip4/1.2.3.4/tcp/7422"}));

  ASSERT_TRUE(c->CommandDone(ctx, "c1", "").has_value());
  EXPECT_EQ(srv.last().target, "/api/agent/v1/commands/c1");
  // An empty error text means success; the "error" key is sent in both cases.
  EXPECT_EQ(srv.last().body, R"({"ok":true,"error":""})");
  ASSERT_TRUE(c->CommandDone(ctx, "c1", "not_found").has_value());
  EXPECT_EQ(srv.last().body, R"({"ok":false,"error":"not_found"})");

  ASSERT_TRUE(c->PairingAction(ctx, "a/b c", "confirm").has_value());
  // The slash and the space are escaped, so the id stays one path segment and can't shift
  // "confirm" to another position.
  EXPECT_EQ(srv.last().target, "/api/agent/v1/pairings/a%2Fb%20c/confirm");
  EXPECT_EQ(srv.last().method, "POST");
  EXPECT_EQ(srv.last().body, "");
  // A POST without a body still states its length as zero.
  EXPECT_EQ(srv.last().header.Get("Content-Length"), "0");
  Json reveal{{"nonce", std::string(64, 'a')}};
  ASSERT_TRUE(c->PairingAction(ctx, "p1", "reveal", &reveal).has_value());
  EXPECT_EQ(BodyOf(srv.last()), reveal);

  ASSERT_TRUE(c->ReportStatus(ctx, {.health = "green"}).has_value());
  Json report = BodyOf(srv.last());
  // Absent values are encoded in three ways: storage loses its key, reasons becomes an empty list
  // and lastBackupAt becomes null.
  EXPECT_FALSE(report.contains("storage"));
  EXPECT_EQ(report["reasons"], Json::array());
  EXPECT_TRUE(report["lastBackupAt"].is_null());

  ASSERT_TRUE(c->InviteByEmail(ctx, "a@b.c", 5, "cm").has_value());
  // The keys keep the order in which the operation lists them; sorted keys would begin with
  // "commitment".
  EXPECT_EQ(srv.last().body, R"({"email":"a@b.c","quotaBytes":5,"commitment":"cm"})");
  ASSERT_TRUE(c->AcceptInviteByID(ctx, "inv1", 7, "nn").has_value());
  EXPECT_EQ(srv.last().body, R"({"inviteId":"inv1","quotaBytes":7,"nonce":"nn"})");
  ASSERT_TRUE(c->LoginRequestStatus(ctx, "x/y").has_value());
  EXPECT_EQ(srv.last().target, "/api/agent/v1/login-requests/x%2Fy");
}

TEST(ClientDo, DecodesAnswers) {
  // Declared before srv so that it outlives the handler reading it. It is changed only between
  // calls, when no request is waiting for its answer.
  std::string answer;
  Recorder srv([&](const Seen&, http::ResponseWriter& w) { w.Write(answer).IgnoreError(); });
  auto c = NewClient(srv.url());
  auto ctx = Context::Background();

  answer = R"({"deviceId":"abc","linked":true,"account":{"email":"A@b.c"},"extra":1})";
  auto h = c->Hello(ctx, {});
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // The unknown key "extra" is ignored.
  EXPECT_EQ(*h, (HelloResult{"abc", true, Account{"A@b.c"}}));

  answer = R"({"other":[]})";
  auto p = c->Pairings(ctx);
  ASSERT_TRUE(p.has_value());
  // A missing "pairings" key counts as an empty list, not as an error.
  EXPECT_TRUE(p->empty());

  answer = R"({"commands":[{"id":"1","kind":"set_quota","payload":{"buddyId":"b","quotaBytes":5}}]})";
  auto cmds = c->Commands(ctx);
  ASSERT_TRUE(cmds.has_value());
  ASSERT_EQ(cmds->size(), 1u);
  // The payload is held as JSON text, so both sides are parsed to keep spacing out of the
  // comparison.
  EXPECT_EQ(Json::parse((*cmds)[0].payload), Json::parse(R"({"buddyId":"b","quotaBytes":5})"));

  answer = R"({"status":"approved","account":null})";
  auto st = c->LoginRequestStatus(ctx, "x");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->status, "approved");
  EXPECT_FALSE(st->account.has_value());

  answer = "";
  auto empty = c->Hello(ctx, {});
  ASSERT_FALSE(empty.has_value());
  // An empty 2xx body is an error only where a result is decoded; AccountForgot below passes no
  // decoder and accepts the same answer.
  EXPECT_TRUE(empty.error().Message().starts_with("decode response: ")) << empty.error().Message();
  EXPECT_TRUE(c->AccountForgot(ctx, "a@b.c").has_value());  // no result expected: body ignored

  answer = R"({"linked":"yes"})";
  auto wrongType = c->Hello(ctx, {});
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_TRUE(wrongType.error().Message().starts_with("decode response: "));

  // Cut at 1 MiB: a longer, otherwise valid answer no longer decodes.
  answer = R"({"peers":[],"pad":")" + std::string(kMaxAnswerBytes, 'x') + "\"}";
  // The body is 21 bytes over the limit: 19 before the padding and 2 after it. The cut removes the
  // closing quote and brace, so parsing fails even though the peers list arrived whole.
  auto big = c->Peers(ctx);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Message().starts_with("decode response: "));
}

TEST(ClientDo, RefusalsBecomeAPIErrors) {
  struct Case {
    int status;
    std::string body;
    std::string code, message, text;
  };
  // The status is kept whatever the body holds. A body that isn't JSON leaves code and message
  // empty, and the text keeps its separators, as in "coordinator: 404 : ".
  std::vector<Case> cases = {
      {404, R"({"error":{"code":"not_found","message":"no such login"}})", "not_found", "no such login",
       "coordinator: 404 not_found: no such login"},
      {404, "<html>not json</html>", "", "", "coordinator: 404 : "},
      {429, R"({"error":{"code":"too_many_attempts"}})", "too_many_attempts", "",
       "coordinator: 429 too_many_attempts: "},
      {302, "", "", "", "coordinator: 302 : "},  // a redirect without Location is judged as it is
  };
  Case current;
  Recorder srv([&](const Seen&, http::ResponseWriter& w) {
    w.WriteHeader(current.status);
    w.Write(current.body).IgnoreError();
  });
  auto c = NewClient(srv.url());
  for (const auto& tc : cases) {
    current = tc;
    auto r = c->Hello(Context::Background(), {});
    ASSERT_FALSE(r.has_value());
    const APIError* api = r.error().As<APIError>();
    ASSERT_NE(api, nullptr) << r.error().Message();
    EXPECT_EQ(api->status, tc.status);
    EXPECT_EQ(api->code, tc.code);
    EXPECT_EQ(api->message, tc.message);
    EXPECT_EQ(r.error().Message(), tc.text);
    // A refusal is still an answer, so callers can tell it from an outage by this check.
    EXPECT_FALSE(r.error().Is(ErrUnreachable));
  }
}

TEST(ClientDo, FollowsRedirectsAndJudgesTheFinalAnswer) {
  Recorder srv([](const Seen& s, http::ResponseWriter& w) {
    // Only the old path redirects. If the 307 were not followed, it would come back as an
    // APIError, since it is a status of 300 or more.
    if (s.target == "/old/api/agent/v1/peers") {
      w.Headers().Set("Location", "/new/api/agent/v1/peers");
      w.WriteHeader(307);
      return;
    }
    w.Write(R"({"peers":[{"deviceId":"d","addresses":["a"]}]})").IgnoreError();
  });
  auto c = NewClient(srv.url("/old"));
  auto r = c->Peers(Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].addresses, std::vector<std::string>{"a"});
}

// A TCP listener that accepts and then never answers.
class SilentServer {
 public:
  // Nothing calls accept: the kernel completes the handshake from the backlog, so the client
  // connects, sends and then waits.
  SilentServer() {
    auto ln = http::Listen("127.0.0.1:0");
    addr_ = ln->Addr();
    // The listener must be kept as a member; closing it would turn the silence into a refused
    // connection.
    ln_ = std::move(*ln);
  }
  std::string url() const { return "http://" + addr_; }

 private:
  http::Listener ln_;
  std::string addr_;
};

TEST(ClientDo, OutagesAndSilenceEndInUnreachableWithinTheLimit) {
  auto ctx = Context::Background();
  {
    // Nothing listens.
    std::string addr;
    {
      // The inner scope closes the listener again, which leaves a port that was free a moment ago
      // and refuses connections.
      auto ln = http::Listen("127.0.0.1:0");
      addr = ln->Addr();
    }
    auto c = NewClient("http://" + addr);
    auto r = c->Hello(ctx, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrUnreachable));
    EXPECT_TRUE(r.error().Message().starts_with("coordinator not reachable: Post \"http://" + addr))
        << r.error().Message();
  }
  {
    // The connection is accepted (backlog) but no answer ever comes.
    SilentServer silent;
    auto c = NewClient(silent.url(), {.timeout = 300ms});
    auto start = std::chrono::steady_clock::now();
    auto r = c->Hello(ctx, {});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrUnreachable));
    EXPECT_LT(took, 3s);
    // The lower bound shows that the client really waited, with 50 ms of slack for timers. The
    // upper bound is far below the 20 s default, so the option must have taken effect.
    EXPECT_GE(took, 250ms);
  }
  {
    // Cancelling the context ends the request at once.
    SilentServer silent;
    // The default timeout of 20 s stays in force, so an end within 2 s can only come from the
    // cancellation.
    auto c = NewClient(silent.url());
    auto [cctx, cancel] = WithCancel(ctx);
    std::thread t([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = c->Hello(cctx, {});
    // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
    // thread would terminate the whole test program.
    t.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrUnreachable));
    // The error matches both: it is an outage to general callers, and the cancellation remains
    // recognisable.
    EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    // The answer starts and the connection breaks: a read failure.
    Recorder srv([](const Seen&, http::ResponseWriter& w) {
      // 100 bytes are announced but only 5 are sent. The flush pushes out the headers and the
      // fragment before the throw, so the client fails while reading the body and not while
      // waiting for a status.
      w.Headers().Set("Content-Length", "100");
      w.Write("{\"x\":").IgnoreError();
      w.Flush().IgnoreError();
      throw std::runtime_error("break the connection");
    });
    auto c = NewClient(srv.url());
    auto r = c->Hello(ctx, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrUnreachable));
    EXPECT_TRUE(r.error().Message().starts_with("coordinator not reachable: read response: "))
        << r.error().Message();
  }
}

TEST(ClientDo, ConcurrentRequestsShareOneClient) {
  // Atomic because handlers for different connections may run at the same time.
  std::atomic<int> n{0};
  Recorder srv([&](const Seen&, http::ResponseWriter& w) {
    ++n;
    w.Write(R"({"deviceId":"d"})").IgnoreError();
  });
  auto c = NewClient(srv.url());
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 25; ++k)
        if (c->Hello(Context::Background(), {}).has_value()) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 200);
  // 8 threads with 25 calls each make 200. Equal counts on both sides show that no request was
  // lost or sent twice.
  EXPECT_EQ(n.load(), 200);
}

}  // namespace
}  // namespace tavik::coordclient
