// What a hostile peer sends: heads over the limits, broken chunked framing,
// floods of idle and slow connections. Nothing of it may end the process or
// hold up anyone else: the server answers 4xx or closes that connection and
// goes on; the client fails that request and goes on.
#include <dirent.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "http/net.h"
#include "http/testutil.h"

namespace tavik::http {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// The options the agent serves its API with.
ServerOptions AgentOptions() {
  return {.readHeaderTimeout = 10s, .readTimeout = 30s, .writeTimeout = 60s, .idleTimeout = 120s};
}

// The line is the name, two bytes for the colon and space, the value and the CRLF, so a case with
// valueBytes 65533 sends exactly that many value bytes.
std::string Field(std::string_view name, size_t valueBytes) {
  return std::string(name) + ": " + std::string(valueBytes, 'a') + "\r\n";
}

// The names differ (X-F0, X-F1 and so on), so no field repeats and the size of the whole head can
// be tested apart from that of one field: 20 fields of 60,000 bytes come to over 1.2 million bytes
// while each stays under 65,533.
std::string ManyFields(size_t n, size_t valueBytes) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += Field(fmt::format("X-F{}", i), valueBytes);
  return out;
}

// The fields must bring their own line ends, because the test adds only the empty line that closes
// the head.
struct HeadCase {
  std::string name;
  std::string fields;  // between the request line + Host and the empty line
  std::string status;  // the expected status line's start
};

// The first two rows pin the boundary from both sides: a value of 65,533 bytes is served and one
// byte more gets 431. The folded row checks that a continuation line counts towards the same
// value, since neither of its two lines is over that size alone. Oversized heads expect 431,
// malformed ones 400.
std::vector<HeadCase> HeadCases() {
  return {
      {"field of 65,533 bytes", Field("X-Big", 65533), "200"},
      {"field of 65,534 bytes", Field("X-Big", 65534), "431"},
      {"field of 1 MiB", Field("X-Big", 1 << 20), "431"},
      {"name of 100,000 bytes", std::string(100000, 'N') + ": x\r\n", "431"},
      {"20,000 small fields", ManyFields(20000, 1), "431"},
      {"head over the limit", ManyFields(20, 60000), "431"},
      {"folded value over 65,533 bytes", "X-Fold: a\r\n " + std::string(65533, 'b') + "\r\n", "431"},
      {"bare LF", "X-A: b\n", "400"},
      {"two lengths", "Content-Length: 1\r\nContent-Length: 2\r\n", "400"},
      {"length out of range", "Content-Length: 99999999999999999999999\r\n", "400"},
  };
}

// A handler that reads the whole body and answers "ok", or 400 with the
// body error.
Handler ReadsBody() {
  return [](Request& r, ResponseWriter& w) {
    auto b = r.ReadAll(1 << 20);
    // The head of a broken chunked request is well formed, so the framing error first shows up in
    // ReadAll, and this answer is the 400 that the chunked test looks for.
    if (!b) return WriteError(w, 400, b.error().Message());
    (void)w.Write("ok");
  };
}

// Each call builds its own client, so the request needs a new connection and cannot ride on one
// pooled earlier. It fits handlers that answer "ok" to a GET without a body. A failed ASSERT
// leaves only this helper, and the calling test runs on.
void ExpectServes(LoopbackServer& srv) {
  Client client;
  auto r = client.Get(Context::Background(), srv.url("/after"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Body(*r), "ok");
}

TEST(HostileRequests, HeadsOverTheLimitsAre431AndTheServerGoesOn) {
  LoopbackServer srv(ReadsBody(), AgentOptions());
  for (const auto& c : HeadCases()) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.port());
    conn.Send("GET /x HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n");
    // A served connection is kept alive, so the read for that case ends by its time-out, which is
    // therefore short. A refusal ends with the close and may take longer.
    auto [out, closed] = conn.ReadUntilClose(c.status == "200" ? 300ms : 3000ms);
    // "HTTP/1.1 " has 9 characters and the code 3, hence the 12.
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + c.status) << out.substr(0, 200);
    if (c.status != "200") {
      EXPECT_TRUE(closed);
    }
    // Asking after each case, still under its trace, ties a damaged server to the input that
    // caused it.
    ExpectServes(srv);
  }
}

TEST(HostileRequests, BrokenChunkedBodiesFailTheReadOnly) {
  LoopbackServer srv(ReadsBody(), AgentOptions());
  const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, body;
    // Needed for the truncated bodies: with the client's side still open the server would go on
    // waiting for the missing bytes, up to its 30 s read time-out and so past the 3 s this test
    // reads. The other bodies are wrong in the bytes already sent.
    bool endStream;  // the client ends its side after the body
  };
  // In "2\r\nabXY0" the size covers "ab", and XY stands where the CRLF has to be. In the trailer
  // case the data itself is complete, yet the oversized trailer still has to fail the read.
  std::vector<Case> cases = {
      {"truncated in a chunk", "5\r\nab", true},
      {"truncated before the last chunk", "2\r\nab\r\n", true},
      {"chunk size not hex", "zz\r\nab\r\n0\r\n\r\n", false},
      {"chunk without its CRLF", "2\r\nabXY0\r\n\r\n", false},
      {"chunk size beyond 64 bits", "1ffffffffffffffff\r\n", false},
      {"chunk extension of 2 MiB", "1;" + std::string(2 << 20, 'e'), false},
      {"trailer field of 70,000 bytes", "2\r\nab\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.port());
    conn.Send(head + c.body);
    if (c.endStream) conn.CloseWrite();
    auto [out, closed] = conn.ReadUntilClose(3000ms);
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 400") << out.substr(0, 200);
    // Once the framing is broken nobody can tell where the next request would start, so the
    // connection must not be reused.
    EXPECT_TRUE(closed);
    ExpectServes(srv);
  }
}

TEST(HostileRequests, RefusalsAreLoggedAFewASecond) {
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions o = AgentOptions();
  // The callback can run on the server's threads, hence the lock. It holds references to mu and
  // logged, which are declared before srv so that they outlive it.
  o.errorLog = [&](const std::string& m) {
    std::lock_guard l(mu);
    logged.push_back(m);
  };
  LoopbackServer srv(ReadsBody(), o);
  auto refuse = [&] {
    RawConn conn(srv.port());
    conn.Send("GET /x HTTP/1.1\r\nHost: x\r\n" + Field("X-Big", 70000) + "\r\n");
    EXPECT_TRUE(conn.ReadUntilClose(3000ms).second);
  };
  auto t0 = Clock::now();
  for (int i = 0; i < 40; ++i) refuse();
  // Whole seconds are cut off, so one is added to round up: 40 refusals in 0.3 s count as 1
  // second, and the bound below is 5 * (1 + 1) = 10 messages for 41 refusals.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count() + 1;
  // Sleeping for more than a second puts the last refusal into a new interval, where a message is
  // allowed again and has to mention those held back before it.
  std::this_thread::sleep_for(1100ms);
  refuse();
  std::lock_guard l(mu);
  EXPECT_LE(logged.size(), size_t(5 * (seconds + 1)));
  for (const auto& m : logged) EXPECT_NE(m.find("refused a request from 127.0.0.1:"), std::string::npos) << m;
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("similar messages suppressed"), std::string::npos) << logged.back();
}

// Threads of this process.
size_t Threads() {
  // Linux lists one directory per thread here; names starting with a dot are "." and "..". The
  // result is 0 if the directory can't be opened.
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// A connect can succeed in the kernel before the server has accepted, so the count is polled for
// up to 500 * 10 ms = 5 s.
bool WaitForConnections(Server& srv, size_t n) {
  for (int i = 0; i < 500 && srv.OpenConnections() < n; ++i) std::this_thread::sleep_for(10ms);
  return srv.OpenConnections() >= n;
}

TEST(ConnectionPressure, IdleAndSlowConnectionsHoldNoThread) {
  LoopbackServer srv([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, AgentOptions());
  // Serving one request first lets the threads started for it count in the baseline.
  ExpectServes(srv);
  size_t before = Threads();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 300; ++i) {
    conns.push_back(std::make_unique<RawConn>(srv.port()));
    // Odd connections stop inside a field and even ones send nothing, 150 of each.
    if (i % 2) conns.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\nX-Slow: ");  // a head that never ends
  }
  ASSERT_TRUE(WaitForConnections(srv.server(), 300));
  EXPECT_LE(Threads(), before + 1);
  auto t0 = Clock::now();
  ExpectServes(srv);
  EXPECT_LT(Clock::now() - t0, 3s);  // not the read-header time-out of a waiting queue
}

TEST(ConnectionPressure, TlsConnectionsWaitWithoutAThreadToo) {
  Identity server = MakeIdentity(), buddy = MakeIdentity();
  ServerOptions so = AgentOptions();
  so.tls = *NewTlsContext({.server = true,
                           .certificate = server.cert.get(),
                           .key = server.key.get(),
                           .requireClientCertificate = true});
  // Whatever certificate the peer presents passes; only a missing one is refused.
  so.verifyPeer = [](X509* peer) -> Result<ConnContextFunc> {
    if (!peer) return Fail(Error("no certificate"));
    return ConnContextFunc{};
  };
  LoopbackServer srv([](Request& r, ResponseWriter& w) { (void)w.Write(r.Tls() ? "tls" : "plain"); }, so);
  auto clientTls = *NewTlsContext({.certificate = buddy.cert.get(), .key = buddy.key.get()});
  ClientOptions co;
  co.tls = clientTls;
  Client client(co);
  auto ask = [&] {
    auto r = client.Get(Context::Background(), "https://" + srv.addr() + "/");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(Body(*r), "tls");
  };
  ask();
  size_t before = Threads();
  std::vector<std::unique_ptr<Stream>> streams;
  // The remainder picks one of three states, 20 connections each: 0 stays before the handshake, 1
  // is idle after it, 2 has sent a head without its closing empty line.
  for (int i = 0; i < 60; ++i) {
    auto fd = DialTcp(Context::Background(), srv.addr(), TimePoint::max(), {});
    ASSERT_TRUE(fd.has_value());
    if (i % 3 == 0) {  // TCP only, no handshake
      streams.push_back(NewSocketStream(*fd));
      continue;
    }
    auto s = NewTlsStream(*fd, clientTls.get(), "");
    ASSERT_TRUE(s.has_value());
    // The server has to do its half within 5 s although the bare TCP connections before this one
    // never start theirs.
    ASSERT_TRUE((*s)->Handshake(false, Clock::now() + 5s).has_value());
    if (i % 3 == 2) {
      ASSERT_TRUE((*s)->WriteAll(AsBytes("GET / HTTP/1.1\r\nHost: x\r\n")).has_value());
    }
    // Keeping the stream holds the connection open until the test ends; dropping it would take it
    // out of the count.
    streams.push_back(std::move(*s));
  }
  ASSERT_TRUE(WaitForConnections(srv.server(), 60));
  EXPECT_LE(Threads(), before + 1);
  ask();
}

// A server that answers every request with the same bytes and closes.
class ScriptedServer {
 public:
  // Port 0 lets the system pick a free one, which Addr then reports. The thread starts in the
  // body, when every member is constructed, because Run uses stop_, mu_ and answer_, which are
  // declared after thread_.
  ScriptedServer() {
    auto ln = Listen("127.0.0.1:0");
    EXPECT_TRUE(ln.has_value());
    addr_ = ln->Addr();
    thread_ = std::thread([this, l = std::move(*ln)]() mutable { Run(std::move(l)); });
  }
  ~ScriptedServer() {
    // The flag must be set before the wake-up connection, or the thread could handle that one and
    // go back to polling. The connection sends nothing and stays open during the join, so if it is
    // accepted the 2 s read deadline in Run ends the wait.
    stop_ = true;
    RawConn wake(std::stoi(SplitHostPort(addr_)->port));
    thread_.join();
  }
  void Answer(std::string bytes) {
    std::lock_guard l(mu_);
    answer_ = std::move(bytes);
  }
  std::string url() const { return "http://" + addr_ + "/"; }

 private:
  void Run(Listener ln) {
    while (!stop_) {
      pollfd p{ln.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      auto fd = AcceptOn(ln.Fd());
      if (!fd || *fd < 0) continue;
      auto s = NewSocketStream(*fd);
      // One thread serves the connections in turn, so a client that stalls may hold it only this
      // long.
      s->SetReadDeadline(Clock::now() + 2s);
      s->SetWriteDeadline(Clock::now() + 2s);
      std::string head;
      uint8_t buf[4096];
      // The whole text gathered so far is searched, so an empty line split over two reads is
      // found.
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = s->ReadSome(buf);
        if (!n || *n == 0) break;
        head.append(reinterpret_cast<char*>(buf), *n);
      }
      std::string answer;
      {
        // Copying under the lock keeps Answer from waiting behind a slow write.
        std::lock_guard l(mu_);
        answer = answer_;
      }
      (void)s->WriteAll(AsBytes(answer));
      s->CloseWrite();
    }
  }

  std::string addr_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string answer_;
};

TEST(HostileResponses, TheClientFailsTheRequestAndGoesOn) {
  ScriptedServer srv;
  const std::string good = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // kHead means Get itself fails, kBody that Get succeeds and reading the body fails, kServed that
  // both succeed.
  enum Stage { kServed, kHead, kBody };
  struct Case {
    std::string name, answer;
    Stage fails;
    const Error* identity;  // of the failure, if it has one
  };
  std::vector<Case> cases = {
      {"field of 65,533 bytes", "HTTP/1.1 200 OK\r\n" + Field("X-Big", 65533) + "Content-Length: 2\r\n\r\nok",
       kServed, nullptr},
      {"field of 65,534 bytes", "HTTP/1.1 200 OK\r\n" + Field("X-Big", 65534) + "\r\n", kHead,
       &ErrHeaderTooLarge},
      {"field of 1 MiB", "HTTP/1.1 200 OK\r\n" + Field("X-Big", 1 << 20) + "\r\n", kHead, &ErrHeaderTooLarge},
      {"name of 100,000 bytes", "HTTP/1.1 200 OK\r\n" + std::string(100000, 'N') + ": x\r\n\r\n", kHead,
       &ErrHeaderTooLarge},
      {"20,000 small fields", "HTTP/1.1 200 OK\r\n" + ManyFields(20000, 1) + "\r\n", kHead,
       &ErrHeaderTooLarge},
      {"head over the limit", "HTTP/1.1 200 OK\r\n" + ManyFields(20, 60000) + "\r\n", kHead,
       &ErrHeaderTooLarge},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", kHead, &ErrMalformed},
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", kHead, &ErrMalformed},
      {"cut off in the head", "HTTP/1.1 200 OK\r\nContent-Le", kHead, nullptr},
      {"truncated chunked body", chunked + "5\r\nab", kBody, nullptr},
      {"chunk size not hex", chunked + "zz\r\n", kBody, &ErrMalformed},
      {"chunk extension of 2 MiB", chunked + "1;" + std::string(2 << 20, 'e'), kBody, &ErrMalformed},
      {"trailer field of 70,000 bytes",
       chunked + "2\r\nab\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n", kBody, &ErrHeaderTooLarge},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok", kBody, nullptr},
  };
  ClientOptions o;
  o.responseHeaderTimeout = 5s;
  // All cases share this client, so state spoiled by one answer would show in the requests after
  // it.
  Client client(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Answer(c.answer);
    auto r = client.Get(Context::Background(), srv.url());
    if (c.fails == kHead) {
      ASSERT_FALSE(r.has_value());
      if (c.identity) {
        EXPECT_TRUE(r.error().Is(*c.identity)) << r.error().Message();
      }
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      auto body = r->ReadAll(1 << 20);
      EXPECT_EQ(body.has_value(), c.fails == kServed) << (body ? *body : body.error().Message());
      if (!body && c.identity) {
        EXPECT_TRUE(body.error().Is(*c.identity)) << body.error().Message();
      }
    }
    // This answer has a length and doesn't announce the close that follows it, so a later Get may
    // meet a pooled connection whose server side is gone and must still succeed.
    srv.Answer(good);
    auto next = client.Get(Context::Background(), srv.url());
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_EQ(Body(*next), "ok");
  }
}

}  // namespace
}  // namespace tavik::http
