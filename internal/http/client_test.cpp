// The client over loopback: connection reuse and the idle cap, stale
// connections, dial / response-header time-outs and cancellation; TLS with
// peer checks on both sides; HTTP over a stream handed in from outside.
#include <sys/socket.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "http/testutil.h"

namespace tavik::http {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Forwards to an inner dialer and counts the attempts. The count goes up before the inner call, so
// a failed dial counts too. Comparing it with the number of requests tells a reused connection
// from a new one.
class CountingDialer : public Dialer {
 public:
  explicit CountingDialer(std::shared_ptr<Dialer> inner = NewTcpDialer()) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<Stream>> Dial(const Context& ctx, const std::string& hostport) override {
    ++dials;
    return inner_->Dial(ctx, hostport);
  }
  // Atomic because requests running on several threads dial at the same time.
  std::atomic<int> dials{0};

 private:
  std::shared_ptr<Dialer> inner_;
};

Handler Hello() {
  return [](Request&, ResponseWriter& w) { (void)w.Write("hello"); };
}

TEST(ClientPool, ReusesConnectionsAndKeepsAtMostTheIdleCap) {
  // Both are declared before the server, so they are destroyed after it; the handler holds
  // references to them.
  Counter arrived;
  Latch release;
  LoopbackServer srv([&](Request& r, ResponseWriter& w) {
    // Holds each request until all five have arrived. Without the overlap, a request that finished
    // early could pass its connection on to a later one, and fewer than five would be needed.
    if (r.Path() == "/hold") {
      arrived.Add();
      release.Wait();
    }
    (void)w.Write("hello");
  });
  auto dialer = std::make_shared<CountingDialer>();
  ClientOptions o;
  o.dialer = dialer;
  o.maxIdleConnsPerHost = 2;
  Client client(o);
  auto ctx = Context::Background();

  // One after another: reading each body to its end puts the connection back in the pool before
  // the next Get asks for one.
  for (int i = 0; i < 5; ++i) {
    auto r = client.Get(ctx, srv.url("/"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(Body(*r), "hello");
  }
  EXPECT_EQ(dialer->dials.load(), 1);
  EXPECT_EQ(client.IdleConnections(), 1u);

  // Five at once need five connections; afterwards only two stay idle.
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; ++i) {
    ts.emplace_back([&] {
      auto r = client.Get(ctx, srv.url("/hold"));
      EXPECT_TRUE(r.has_value());
      if (r) {
        EXPECT_EQ(Body(*r), "hello");
      }
    });
  }
  ASSERT_TRUE(arrived.WaitFor(5));
  release.Open();
  for (auto& t : ts) t.join();
  EXPECT_EQ(dialer->dials.load(), 5);  // the one idle connection plus four new
  // Five connections come back after their bodies are read; the cap of 2 keeps two and the other
  // three are closed.
  EXPECT_EQ(client.IdleConnections(), 2u);

  // A body left unread closes its connection instead of returning it.
  {
    auto r = client.Get(ctx, srv.url("/"));
    ASSERT_TRUE(r.has_value());
    auto r2 = client.Get(ctx, srv.url("/"));
    ASSERT_TRUE(r2.has_value());
    // The two live responses each hold one of the two idle connections, so the pool is empty
    // without a new dial. Neither body is read, so leaving the scope closes both connections and
    // the count stays at 0.
    EXPECT_EQ(client.IdleConnections(), 0u);
  }
  EXPECT_EQ(client.IdleConnections(), 0u);
  EXPECT_EQ(dialer->dials.load(), 5);
}

TEST(ClientPool, LargeBodiesArriveWholeAndTheConnectionIsReused) {
  // Bodies much larger than the connection's read buffer, read in odd-sized
  // pieces, one after another on one connection: each ends exactly at its
  // length (a byte too many would corrupt the next answer).
  std::string big(3 << 20, '\0');
  // i * 31 alone repeats every 256 bytes as a char; the quotient shifts the pattern by one every
  // 4093 bytes. At i = 0 the value is 0, at i = 4096 it is 1, so a lost or repeated block of 4096
  // bytes shows up in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31 + i / 4093);
  LoopbackServer srv([&](Request& r, ResponseWriter& w) {
    std::string_view b = big;
    // 3145728 - 1000 = 3144728 bytes from offset 7 end at 3144735, inside the string, so substr
    // does not shorten the view.
    if (r.Path() == "/odd") b = b.substr(7, big.size() - 1000);
    // Sets the length explicitly, so the client has to find the end of the body by counting bytes.
    w.Headers().Set("Content-Length", std::to_string(b.size()));
    (void)w.Write(b);
  });
  auto dialer = std::make_shared<CountingDialer>();
  ClientOptions o;
  o.dialer = dialer;
  Client client(o);
  for (std::string path : {"/", "/odd", "/"}) {
    auto r = client.Get(Context::Background(), srv.url(path));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    std::string got;
    std::vector<uint8_t> piece(100003);
    for (;;) {
      auto n = r->Read(piece);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      // Reading on until 0 matters: that is when the connection returns to the pool, which the
      // single dial expected below depends on.
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(piece.data()), *n);
    }
    EXPECT_EQ(got, path == "/odd" ? big.substr(7, big.size() - 1000) : big) << path;
  }
  EXPECT_EQ(dialer->dials.load(), 1);
  EXPECT_EQ(client.IdleConnections(), 1u);
}

TEST(ClientPool, AnswersWrittenInPiecesOfEverySizeArriveWhole) {
  // The writer keeps small pieces back, sends the head with the first piece
  // that does not fit, or the head alone before a large one; with a
  // Content-Length and chunked. One connection for all: an answer that ends
  // a byte off corrupts the next.
  struct Case {
    // Sizes of the handler's successive writes. `declared` selects whether it announces their sum
    // as Content-Length or leaves the body to be chunked.
    std::vector<size_t> pieces;
    bool declared;
  };
  const std::vector<Case> cases = {
      {{10}, true},          {{10}, false},          {{100, 5000}, true},     {{100, 5000}, false},
      {{5000, 7}, true},     {{5000, 7}, false},     {{4096, 1}, true},       {{300000, 20}, true},
      {{300000, 20}, false}, {{1, 2, 200000}, true}, {{1, 2, 200000}, false},
  };
  // Longer than the largest case (300000 + 20 bytes), so no piece is cut short by the end of the
  // data.
  std::string data(600000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 251);
  LoopbackServer srv([&](Request& r, ResponseWriter& w) {
    // The query carries the index into the shared table, so handler and checking loop work from
    // the same case.
    const Case& c = cases[std::stoul(std::string(r.Query("case")))];
    size_t total = 0;
    for (size_t n : c.pieces) total += n;
    if (c.declared) w.Headers().Set("Content-Length", std::to_string(total));
    size_t at = 0;
    // The pieces are consecutive slices, so the whole body equals the first `total` bytes of the
    // data. For {100, 5000} they are bytes 0 to 99 and 100 to 5099.
    for (size_t n : c.pieces) {
      (void)w.Write(std::string_view(data).substr(at, n));
      at += n;
    }
  });
  auto dialer = std::make_shared<CountingDialer>();
  ClientOptions o;
  o.dialer = dialer;
  Client client(o);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);  // an answer cut short fails, not hangs
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    auto r = client.Get(ctx, srv.url("/?case=" + std::to_string(i)));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto body = r->ReadAll(1 << 20);
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    size_t total = 0;
    for (size_t n : cases[i].pieces) total += n;
    EXPECT_EQ(*body, data.substr(0, total));
  }
  EXPECT_EQ(dialer->dials.load(), 1);
}

TEST(ClientPool, StaleIdleConnectionIsReplacedTransparently) {
  ServerOptions so;
  // Far below the client's default idle limit of 90 seconds, so the client still has the
  // connection in its pool when the server has dropped it.
  so.idleTimeout = 100ms;
  LoopbackServer srv(Hello(), so);
  auto dialer = std::make_shared<CountingDialer>();
  ClientOptions o;
  o.dialer = dialer;
  Client client(o);
  auto r = client.Get(Context::Background(), srv.url("/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Body(*r), "hello");
  std::this_thread::sleep_for(300ms);  // the server closes the idle connection
  auto r2 = client.Get(Context::Background(), srv.url("/"));
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  EXPECT_EQ(Body(*r2), "hello");
  // One dial for the first request and one to replace the closed connection. A GET without a
  // streamed body may be sent again, so the caller sees no error.
  EXPECT_EQ(dialer->dials.load(), 2);
}

// A listener whose accept queue is full: further connects hang in SYN_SENT.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    // The bind used port 0, which lets the kernel choose. getsockname writes the chosen port back
    // into `a`, and the connects below need it there.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A backlog of 0 can still let a connection into the queue, so several are started to make
    // sure that it is full.
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, so that connect returns at once; a blocking one would hang the constructor
      // as soon as the queue is full.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    // Gives the kernel time to finish the handshakes that fill the queue before a test dials.
    std::this_thread::sleep_for(50ms);
  }
  ~FullBacklog() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  int port_;
  std::vector<int> fillers_;
};

TEST(ClientTimeouts, DialHeaderTimeoutAndCancellation) {
  {
    SCOPED_TRACE("dial time-out against a full backlog");
    FullBacklog fb;
    ClientOptions o;
    o.dialTimeout = 200ms;
    Client client(o);
    auto t0 = Clock::now();
    auto r = client.Get(Context::Background(), fmt::format("http://127.0.0.1:{}/", fb.port()));
    auto took = Clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
    // The lower bound shows that the client really waited instead of failing at once; it sits a
    // little under 200 ms to allow for timer slack. The upper bound is far below the default dial
    // time-out of 30 seconds.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
  }
  // A server that accepts and never answers.
  auto ln = Listen("127.0.0.1:0");
  // Nothing here takes connections off the listener. The kernel completes the TCP handshake by
  // itself, so the dial succeeds, the request can be written, and only the wait for an answer
  // remains.
  ASSERT_TRUE(ln.has_value());
  std::string url = "http://" + ln->Addr() + "/";
  {
    SCOPED_TRACE("response-header time-out");
    ClientOptions o;
    o.responseHeaderTimeout = 200ms;
    Client client(o);
    auto t0 = Clock::now();
    auto r = client.Get(Context::Background(), url);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
    // A dial time-out has the identity ErrTimeout as well; the text tells which of the two limits
    // ended the request.
    EXPECT_NE(r.error().Message().find("timeout awaiting response headers"), std::string::npos);
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
  }
  {
    SCOPED_TRACE("cancelling the context aborts the wait");
    Client client;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(150ms);
      c();
    });
    auto t0 = Clock::now();
    auto r = client.Get(ctx, url);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
    // responseHeaderTimeout is 0 by default, so the cancellation is what ends this wait.
    EXPECT_LT(Clock::now() - t0, 2s);
  }
  {
    SCOPED_TRACE("a refused connection");
    int port = 0;
    {
      // Borrows a free port from a temporary listener. It is closed at the end of the block, so
      // nothing listens on the port and the connect is refused.
      auto tmp = Listen("127.0.0.1:0");
      port = std::stoi(SplitHostPort(tmp->Addr())->port);
    }
    Client client;
    auto r = client.Get(Context::Background(), fmt::format("http://127.0.0.1:{}/", port));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("connect: connection refused"), std::string::npos)
        << r.error().Message();
  }
}

TEST(ClientTimeouts, CancellingWhileReadingTheBodyAbortsIt) {
  Latch done;
  LoopbackServer srv([&](Request& r, ResponseWriter& w) {
    (void)w.Write("first");
    (void)w.Flush();
    // The flush sends the head and "first", which would otherwise be kept back as a small write.
    // The handler then waits for the request's context to end, for at most 5 seconds; the 2-second
    // wait on `done` at the end is short enough to tell the two apart.
    r.Ctx().WaitFor(5s);
    done.Open();
  });
  Client client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto r = client.Get(ctx, srv.url("/"));
  ASSERT_TRUE(r.has_value());
  std::vector<uint8_t> buf(100);
  auto n = r->Read(buf);
  ASSERT_TRUE(n.has_value());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto t0 = Clock::now();
  // The body has not ended and no more bytes come, so this read blocks until the cancellation
  // reaches it.
  auto m = r->Read(buf);
  canceller.join();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(ErrCanceled)) << m.error().Message();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(done.Wait(2000ms));  // the server saw the client go away
}

// --- TLS

struct PeerKey {
  // A type of its own, because context values are looked up by type: it stays apart from the plain
  // std::string that the ServeConn test stores in the same context.
  std::string hex;
};

TEST(Tls, MutualCertificatesWithPeerChecksOnBothSides) {
  Identity server = MakeIdentity(), buddy = MakeIdentity(), stranger = MakeIdentity();
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions so;
  // Two separate checks: the handshake insists on some client certificate, then verifyPeer decides
  // whether its key is welcome.
  so.tls = *NewTlsContext({.server = true,
                           .certificate = server.cert.get(),
                           .key = server.key.get(),
                           .requireClientCertificate = true});
  so.verifyPeer = [&](X509* peer) -> Result<ConnContextFunc> {
    std::string k = KeyOf(peer);
    if (k != buddy.pub) return Fail(Error("unknown peer key"));
    // Accepting a peer means returning a function that adds its key to the connection's context,
    // where the handler finds it on each request. It captures `k` by value because it runs after
    // this hook has returned.
    return ConnContextFunc([k](const Context& c) { return WithValue(c, PeerKey{k}); });
  };
  so.errorLog = [&](const std::string& m) {
    std::lock_guard l(mu);
    logged.push_back(m);
  };
  LoopbackServer srv(
      [](Request& r, ResponseWriter& w) {
        const PeerKey* k = r.Ctx().Value<PeerKey>();
        // The answer reports what the server saw, so the client can check it: "tls " needs both a
        // peer certificate and TLS 1.3, and the key follows.
        bool tls = r.Tls() && !r.Tls()->peerCertificate.empty() && r.Tls()->version == "TLSv1.3";
        (void)w.Write(std::string(tls ? "tls " : "plain ") + (k ? k->hex : "none"));
      },
      so);
  std::string url = "https://" + srv.addr() + "/v1/ping";

  // Builds a client that presents `me` (null: no certificate) and accepts just the server key
  // `expectServer`. The hook holds a copy of that key, as the returned client outlives the call.
  auto clientFor = [&](const Identity* me, const std::string& expectServer) {
    ClientOptions o;
    TlsContextOptions t;
    if (me) {
      t.certificate = me->cert.get();
      t.key = me->key.get();
    }
    o.tls = *NewTlsContext(t);
    o.verifyPeer = [expectServer](X509* peer) -> Status {
      if (KeyOf(peer) != expectServer) return Fail(Error("peer presented an unexpected key"));
      return Ok();
    };
    return Client(o);
  };

  {
    SCOPED_TRACE("a buddy: accepted, the request carries its key");
    Client c = clientFor(&buddy, server.pub);
    for (int i = 0; i < 2; ++i) {  // the second one over the kept connection
      auto r = c.Get(Context::Background(), url);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(Body(*r), "tls " + buddy.pub);
    }
    EXPECT_EQ(c.IdleConnections(), 1u);
  }
  {
    SCOPED_TRACE("a stranger: refused by the hook");
    // Only the failure is checked here. In TLS 1.3 a client can finish its handshake before the
    // server has judged its certificate, so the reason is looked up in the server's log at the
    // end.
    Client c = clientFor(&stranger, server.pub);
    auto r = c.Get(Context::Background(), url);
    EXPECT_FALSE(r.has_value());
  }
  {
    SCOPED_TRACE("no client certificate: the handshake fails");
    Client c = clientFor(nullptr, server.pub);
    auto r = c.Get(Context::Background(), url);
    EXPECT_FALSE(r.has_value());
  }
  {
    SCOPED_TRACE("the server is not the expected peer");
    // The server still presents its own key, so the client's hook refuses it, and the hook's
    // message must reach the caller.
    Client c = clientFor(&buddy, stranger.pub);
    auto r = c.Get(Context::Background(), url);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("peer presented an unexpected key"), std::string::npos)
        << r.error().Message();
  }
  // The server is still alive at this point and its log hook may yet run, hence the lock.
  std::lock_guard l(mu);
  bool sawRefusal = false;
  for (auto& m : logged) sawRefusal |= m.find("unknown peer key") != std::string::npos;
  EXPECT_TRUE(sawRefusal);
}

TEST(Tls, PeerGoingAwayMidAnswerFailsTheWriteNotTheProcess) {
  Identity server = MakeIdentity(), buddy = MakeIdentity();
  ServerOptions so;
  so.tls = *NewTlsContext({.server = true,
                           .certificate = server.cert.get(),
                           .key = server.key.get(),
                           .requireClientCertificate = true});
  // Can be set only once, so the test requests /big a single time; other paths return before
  // touching it.
  std::promise<Status> writeResult;
  LoopbackServer srv(
      [&](Request& r, ResponseWriter& w) {
        if (r.Path() != "/big") return (void)w.Write("ok");
        std::string chunk(256 * 1024, 'x');
        // 400 chunks of 256 KiB make 100 MiB, far more than the socket buffers take, so the
        // handler is still writing when the client closes.
        for (int i = 0; i < 400; ++i) {
          if (auto s = w.Write(chunk); !s) return writeResult.set_value(s);
        }
        writeResult.set_value(Ok());
      },
      so);
  ClientOptions o;
  o.tls = *NewTlsContext({.certificate = buddy.cert.get(), .key = buddy.key.get()});
  Client client(o);
  {
    auto r = client.Get(Context::Background(), "https://" + srv.addr() + "/big");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    std::vector<uint8_t> buf(1024);
    ASSERT_TRUE(r->Read(buf).has_value());
  }  // closed with most of the body unread
  auto f = writeResult.get_future();
  // The bounded wait turns a write that never returns into a test failure instead of a hang.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get().has_value());
  // The unread body closed the first connection, so this request needs a new one, and it shows
  // that the server still answers after the failed write.
  auto again = client.Get(Context::Background(), "https://" + srv.addr() + "/small");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(Body(*again), "ok");
}

// --- a stream from outside (as the internet transport hands it over)

class SocketPairDialer : public Dialer {
 public:
  // Keeps a reference, so the server must outlive the dialer.
  explicit SocketPairDialer(Server& srv) : srv_(srv) {}
  Result<std::unique_ptr<Stream>> Dial(const Context&, const std::string& hostport) override {
    // One end goes to the server, the other back to the client, so no network address is involved
    // and the host name is only recorded.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(Error("socketpair"));
    lastHost = hostport;
    // The key is put into the context by the caller of ServeConn, taking the place of the
    // certificate check that supplies it over TLS. A failure leaves before the count, so `dials`
    // covers only connections the server took.
    TAVIK_TRY(srv_.ServeConn(WithValue(Context::Background(), PeerKey{"p2p-peer"}), NewSocketStream(sv[0])));
    ++dials;
    return NewSocketStream(sv[1]);
  }
  std::atomic<int> dials{0};
  std::string lastHost;

 private:
  Server& srv_;
};

TEST(ServeConn, HttpOverAStreamHandedIn) {
  ServerOptions so;
  // Builds on the context given to ServeConn, so the handler sees both the PeerKey from there and
  // the string added here.
  so.connContext = [](const Context& c, Stream& s) {
    return WithValue(c, std::string("remote " + s.RemoteAddr()));
  };
  Server srv(
      [](Request& r, ResponseWriter& w) {
        const PeerKey* k = r.Ctx().Value<PeerKey>();
        const std::string* remote = r.Ctx().Value<std::string>();
        auto body = r.ReadAll(1 << 20);
        (void)w.Write(fmt::format("{} {} {} {}", r.Method(), k ? k->hex : "-", remote ? *remote : "-",
                                  body ? *body : body.error().Message()));
      },
      so);
  auto dialer = std::make_shared<SocketPairDialer>(srv);
  ClientOptions o;
  o.dialer = dialer;
  Client client(o);
  for (int i = 0; i < 3; ++i) {
    auto r = client.PostJSON(Context::Background(), "http://buddy/v1/ping", "{}");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // Method, key, context string and body in turn; the "@" is what RemoteAddr gives for this
    // unnamed socket pair.
    EXPECT_EQ(Body(*r), "POST p2p-peer remote @ {}");
  }
  EXPECT_EQ(dialer->dials.load(), 1);
  // The URL names no port, so the dialer gets the default one for "http" appended to the host.
  EXPECT_EQ(dialer->lastHost, "buddy:80");
  EXPECT_TRUE(srv.Shutdown(Context::Background()).has_value());
  auto after = client.Get(Context::Background(), "http://buddy/v1/ping");
  EXPECT_FALSE(after.has_value());  // no new connections after the shutdown
}

}  // namespace
}  // namespace tavik::http
