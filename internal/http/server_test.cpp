// The server over loopback: streamed 256 MiB bodies with flat memory, the
// time-outs against slow clients, graceful shutdown, event streams, and the
// answers to malformed requests.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "http/testutil.h"

namespace tavik::http {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Resident memory of this process in bytes.
size_t Rss() {
  // The second number in statm is the resident set, counted in pages, so it is multiplied by the
  // page size. If the file cannot be read, both numbers stay 0 and so does the result.
  std::ifstream f("/proc/self/statm");
  size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

// A deterministic byte stream (xorshift, a word at a time), so both ends can
// check it. Consumers must take it in pieces that are multiples of 8 bytes
// (the bodies here go in 64 KiB pieces).
class Pattern {
 public:
  // The state carries over from call to call, so successive fills continue one stream. A tail
  // shorter than 8 bytes is filled with index values and does not advance the state, which is why
  // pieces of other sizes would make the two ends disagree.
  void Fill(std::span<uint8_t> out) {
    size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      std::memcpy(out.data() + i, &x_, 8);
    }
    for (; i < out.size(); ++i) out[i] = uint8_t(i);
  }

 private:
  // The seed must not be zero: shifts and xors of zero give zero, and the stream would never
  // change.
  uint64_t x_ = 0x9E3779B97F4A7C15ull;
};

// 268,435,456 bytes, exactly 4096 pieces of 64 KiB, so the loops below end on a piece boundary.
constexpr uint64_t kBig = 256ull << 20;
// A quarter of the body: an end that kept the whole body in memory would go well past it.
constexpr size_t kMaxGrowth = 64u << 20;

// SHA-256 of the first kBig bytes of the pattern.
const std::string& ExpectedDigest() {
  // Computed on the first call and kept for the life of the process, so later passes do not hash
  // 256 MiB again.
  static const std::string digest = [] {
    Pattern gen;
    Sha256Hasher h;
    std::vector<uint8_t> buf(64 * 1024);
    for (uint64_t i = 0; i < kBig; i += buf.size()) {
      gen.Fill(buf);
      h.Update(buf);
    }
    return HexEncode(h.Final());
  }();
  return digest;
}

// Both ends hash the body as it passes through, the client while producing it and the handler
// while reading it. The handler answers with the byte count and its digest, so one string
// comparison checks both length and content.
TEST(Streaming, Upload256MiBWithFlatMemory) {
  LoopbackServer srv([](Request& r, ResponseWriter& w) {
    Sha256Hasher h;
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t total = 0;
    for (;;) {
      // A read of 0 bytes is the end of the body. An error is answered with 400 and its text,
      // which then shows up in the comparison on the client side.
      auto n = r.Read(buf);
      if (!n) return WriteError(w, 400, n.error().Message());
      if (*n == 0) break;
      h.Update(std::span<const uint8_t>(buf.data(), *n));
      total += *n;
    }
    auto d = h.Final();
    (void)w.Write(std::to_string(total) + " " + HexEncode(d));
  });
  Client client;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    // Client and server share this process, so the figure covers both ends. The base is taken anew
    // for each pass, so memory kept from the first is not charged to the second.
    size_t base = Rss(), peak = base;
    Pattern gen;
    Sha256Hasher want;
    uint64_t sent = 0;
    ClientRequest req;
    req.method = "PUT";
    req.url = srv.url("/blob");
    // The other pass leaves the length unset, so there the reader's final 0 is what tells the
    // client that the body is over.
    if (!chunked) req.contentLength = kBig;
    req.bodyReader = [&](std::span<uint8_t> out) -> Result<size_t> {
      // The piece is capped at what remains. Once sent reaches kBig, n is 0 and the reader reports
      // the end of the body.
      size_t n = size_t(std::min<uint64_t>(out.size(), kBig - sent));
      gen.Fill(out.first(n));
      want.Update(out.first(n));
      sent += n;
      // The mask is zero only when sent is a multiple of 16 MiB. With 64 KiB pieces that happens
      // every 256th call, which keeps the cost of sampling low.
      if ((sent & ((16u << 20) - 1)) == 0) peak = std::max(peak, Rss());
      return n;
    };
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(Body(*resp), std::to_string(kBig) + " " + HexEncode(want.Final()));
    // The peak starts at the base and only rises, so this unsigned subtraction cannot wrap.
    EXPECT_LT(peak - base, kMaxGrowth) << "memory grew by " << (peak - base) / (1 << 20) << " MiB";
  }
}

// The same check in the other direction, once with a declared length and once chunked. The handler
// generates the pattern as it writes, and the client hashes what arrives and compares it with
// ExpectedDigest.
TEST(Streaming, Download256MiBWithFlatMemory) {
  LoopbackServer srv([](Request& r, ResponseWriter& w) {
    // Set before the first write, because the headers go out ahead of the body.
    if (r.Query("length") == "1") w.Headers().Set("Content-Length", std::to_string(kBig));
    Pattern gen;
    std::vector<uint8_t> buf(64 * 1024);
    for (uint64_t sent = 0; sent < kBig; sent += buf.size()) {
      gen.Fill(buf);
      // A failed write means the response cannot be completed, so the handler stops generating.
      if (!w.Write(std::span<const uint8_t>(buf))) return;
    }
  });
  Client client;
  for (std::string q : {"?length=1", "?length=0"}) {
    SCOPED_TRACE(q);
    size_t base = Rss(), peak = base;
    auto resp = client.Get(Context::Background(), srv.url("/blob" + q));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    ASSERT_EQ(resp->status, 200);
    if (q == "?length=1") {
      EXPECT_EQ(resp->contentLength, kBig);
    } else {
      EXPECT_EQ(resp->header.Get("Transfer-Encoding"), "chunked");
    }
    Sha256Hasher got;
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t total = 0, checkpoint = 0;
    for (;;) {
      auto n = resp->Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      if (*n == 0) break;
      got.Update(std::span<const uint8_t>(buf.data(), *n));
      total += *n;
      // Reads may return any number of bytes and step over an exact multiple of 16 MiB, so the
      // distance since the last sample is measured instead of using a mask as in the upload.
      if (total - checkpoint >= (16u << 20)) {
        checkpoint = total;
        peak = std::max(peak, Rss());
      }
    }
    EXPECT_EQ(total, kBig);
    EXPECT_EQ(HexEncode(got.Final()), ExpectedDigest());
    EXPECT_LT(peak - base, kMaxGrowth) << "memory grew by " << (peak - base) / (1 << 20) << " MiB";
  }
}

TEST(Streaming, RefusalBeforeTheBodyReachesTheUploader) {
  // A host refusing an upload (quota, disk full) answers without reading it;
  // the client, still sending, must get that answer, not a broken connection.
  LoopbackServer srv([](Request&, ResponseWriter& w) { WriteError(w, 507, "insufficient storage"); });
  Client client;
  uint64_t sent = 0;
  ClientRequest req;
  req.method = "PUT";
  req.url = srv.url("/v1/blobs/data/x");
  // Large enough that the body should not fit into the socket buffers before the refusal arrives;
  // with a tiny one, sent could reach the full length and the last check would prove nothing.
  req.contentLength = 64u << 20;
  req.bodyReader = [&](std::span<uint8_t> out) -> Result<size_t> {
    size_t n = size_t(std::min<uint64_t>(out.size(), *req.contentLength - sent));
    std::memset(out.data(), 'x', n);
    sent += n;
    return n;
  };
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 507);
  EXPECT_EQ(Body(*resp), "insufficient storage\n");
  EXPECT_LT(sent, *req.contentLength);  // it stopped sending
}

// --- time-outs

TEST(Timeouts, SlowClientsAreCutOff) {
  // Handlers run on the server's threads while the test body looks at their results, hence the
  // Counter and the mutex around bodyErrors.
  Counter handled;
  std::mutex mu;
  std::vector<Error> bodyErrors;
  ServerOptions o;
  // Each block below expects a duration a little under its limit (180 of 200 ms, 350 of 400, 250
  // of 300) to allow for timer slack, and a generous upper bound for slow machines.
  o.readHeaderTimeout = 200ms;
  o.readTimeout = 400ms;
  o.idleTimeout = 300ms;
  LoopbackServer srv(
      [&](Request& r, ResponseWriter& w) {
        handled.Add();
        auto b = r.ReadAll(1 << 20);
        if (!b) {
          std::lock_guard l(mu);
          bodyErrors.push_back(b.error());
          return;
        }
        (void)w.Write("ok");
      },
      o);

  {
    SCOPED_TRACE("headers trickle in: the read-header time-out closes the connection");
    RawConn c(srv.port());
    auto t0 = Clock::now();
    // The empty line that ends a head is never sent, so the request stays incomplete and the
    // handler must not run.
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
      // A further header line goes out about every 50 ms, so the connection is never silent for
      // long. Only a limit on the head as a whole can end it; the 40 rounds stop the test after
      // about 2 s if nothing does.
      c.Send("X-Slow: y\r\n");
      closed = c.ReadUntilClose(50ms).second;
    }
    auto took = Clock::now() - t0;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, 180ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(handled.value(), 0);
  }
  {
    SCOPED_TRACE("a body that stops: the read time-out fails the handler's read");
    RawConn c(srv.port());
    auto t0 = Clock::now();
    // Ten of the 100 promised bytes are sent, so the handler's ReadAll waits for the other 90
    // until the read time-out.
    c.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
    auto [out, closed] = c.ReadUntilClose(3000ms);
    auto took = Clock::now() - t0;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 2000ms);
    std::lock_guard l(mu);
    // Exactly one error: the connection in the block before never reached the handler.
    ASSERT_EQ(bodyErrors.size(), 1u);
    EXPECT_TRUE(bodyErrors[0].Is(ErrTimeout)) << bodyErrors[0].Message();
  }
  {
    SCOPED_TRACE("an idle keep-alive connection is closed after the idle time-out");
    RawConn c(srv.port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The search is case-sensitive, so the "OK" of the status line does not end it; it runs up to
    // the body.
    std::string head = c.ReadUntil("ok", 2000ms);
    EXPECT_NE(head.find("200 OK"), std::string::npos);
    // The clock starts after the answer has been read, since the idle time is counted between
    // requests.
    auto t0 = Clock::now();
    auto [rest, closed] = c.ReadUntilClose(3000ms);
    auto took = Clock::now() - t0;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2000ms);
  }
}

// The handler writes up to 256 MiB to a client that never reads. Once the socket buffers are full
// a write blocks, and the write time-out has to end it. The promise carries the error and the time
// taken back to the test, and is set once on either path.
TEST(Timeouts, WriteTimeoutFreesAHandlerStuckOnAClientThatDoesNotRead) {
  std::promise<std::pair<Error, Clock::duration>> result;
  ServerOptions o;
  o.writeTimeout = 300ms;
  LoopbackServer srv(
      [&](Request&, ResponseWriter& w) {
        auto t0 = Clock::now();
        std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 256; ++i) {
          if (auto s = w.Write(chunk); !s) {
            result.set_value({s.error(), Clock::now() - t0});
            return;
          }
        }
        // Reached only if every write succeeded. This error does not match ErrTimeout, so the
        // check below fails and shows its text.
        result.set_value({Error("all written"), Clock::now() - t0});
      },
      o);
  RawConn c(srv.port());
  int small = 4096;
  // A small receive buffer makes the server's writes stall early instead of letting the kernel
  // absorb much of the data.
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [err, took] = f.get();
  EXPECT_TRUE(err.Is(ErrTimeout)) << err.Message();
  EXPECT_LT(took, 2s);
}

// --- graceful shutdown

TEST(Shutdown, InFlightRequestsFinishNewConnectionsAreRefused) {
  // Two servers are used: the first ends up with one idle keep-alive connection, the second with
  // three requests held inside their handlers. Shutdown must close the former at once and wait for
  // the latter.
  Counter started;
  Latch release;
  LoopbackServer srv([&](Request&, ResponseWriter& w) {
    started.Add();
    release.Wait();
    (void)w.Write("done");
  });
  // An idle keep-alive connection, closed at once by the shutdown.
  RawConn idle(srv.port());
  idle.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  started.WaitFor(1);
  // The latch stays open from here on. Reading the answer to its end then leaves the connection
  // open with no request on it.
  release.Open();
  ASSERT_NE(idle.ReadUntil("done", 2000ms).find("done"), std::string::npos);

  Latch release2;
  Counter started2;
  LoopbackServer srv2([&](Request&, ResponseWriter& w) {
    started2.Add();
    release2.Wait();
    (void)w.Write("done");
  });
  Client client;
  std::vector<std::thread> reqs;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed,
  // and the test reads them after the joins.
  std::vector<std::string> bodies(3);
  for (int i = 0; i < 3; ++i) {
    reqs.emplace_back([&, i] {
      auto r = client.Get(Context::Background(), srv2.url("/slow"));
      bodies[i] = r ? std::to_string(r->status) + " " + Body(*r) : r.error().Message();
    });
  }
  // All three must be inside the handler before the shutdown starts, or a late one would be
  // refused as a new connection.
  ASSERT_TRUE(started2.WaitFor(3));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  std::promise<Status> shut;
  auto t0 = Clock::now();
  // Shutdown blocks until the requests are done, and those wait for release2, which this thread
  // opens later. Calling it here would use up the whole limit.
  std::thread stopper([&] { shut.set_value(srv2.server().Shutdown(ctx)); });

  // The listener goes away quickly: new connections are refused.
  bool refused = false;
  // Closing the listener races with the probes, so they repeat, with at most about 1 s of pauses
  // in total.
  for (int i = 0; i < 100 && !refused; ++i) {
    RawConn probe(srv2.port());
    refused = !probe.connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // Serve is expected to return while the three handlers are still held; it does not wait for
  // them.
  EXPECT_EQ(srv2.Join().error(), ErrServerClosed);
  // The first server's idle connection is unaffected; shut it down too and
  // see its idle connection closed without waiting.
  auto t1 = Clock::now();
  EXPECT_TRUE(srv.server().Shutdown(ctx).has_value());
  EXPECT_TRUE(idle.ReadUntilClose(1000ms).second);
  EXPECT_LT(Clock::now() - t1, 1s);

  // Time for a Shutdown that wrongly ignores running requests to return, so that the next check
  // would catch it.
  std::this_thread::sleep_for(100ms);
  auto fut = shut.get_future();
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout);  // still waiting for the three
  release2.Open();
  // The joins come before the bodies are read below, so every answer has been stored by then.
  for (auto& t : reqs) t.join();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto s = fut.get();
  stopper.join();
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_LT(Clock::now() - t0, 5s);
  for (auto& b : bodies) EXPECT_EQ(b, "200 done");
}

// The handler waits for its context to end, for up to 10 s, which is longer than every bound
// checked here. Both ways of stopping must therefore cancel the context: Shutdown once its 200 ms
// limit passes, Close straight away.
TEST(Shutdown, LimitEndsStuckRequestsAndCloseAbortsAtOnce) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "Shutdown with a limit" : "Close");
    Counter started;
    Latch sawCancel;
    LoopbackServer srv([&](Request& r, ResponseWriter& w) {
      started.Add();
      // The latch opens only when the wait reports that the context ended, not when the 10 s run
      // out.
      if (r.Ctx().WaitFor(10s)) sawCancel.Open();
      (void)w.Write("late");
    });
    std::promise<Result<ClientResponse>> got;
    std::thread req([&] {
      Client client;
      got.set_value(client.Get(Context::Background(), srv.url("/")));
    });
    ASSERT_TRUE(started.WaitFor(1));
    auto t0 = Clock::now();
    if (graceful) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
      auto s = srv.server().Shutdown(ctx);
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(s.error().Is(ErrDeadlineExceeded));
      EXPECT_GE(Clock::now() - t0, 180ms);
    } else {
      srv.server().Close();
    }
    // Blocks until the client thread has its outcome, so the join after it is short.
    auto r = got.get_future().get();
    req.join();
    // Far below the handler's 10 s, so the request was cut off and did not simply run out.
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_TRUE(sawCancel.Wait(1000ms));
    EXPECT_FALSE(r.has_value());  // the connection was closed under the request
  }
}

// --- event streams

TEST(EventStream, ClientReadsEventsAsTheyAreWrittenPastTheWriteTimeout) {
  Counter seen;
  Latch gone;
  ServerOptions o;
  o.writeTimeout = 200ms;
  LoopbackServer srv(
      [&](Request& r, ResponseWriter& w) {
        // Comes before the first write. The five events take at least 400 ms of sleeping, twice
        // the write time-out, which would otherwise end the stream partway.
        w.DisableWriteTimeout();
        w.Headers().Set("Content-Type", "text/event-stream");
        w.WriteHeader(200);
        for (int i = 0; i < 5; ++i) {
          // Doubled braces are literal ones in fmt, so for i = 2 the data line reads {"n":2}. The
          // empty line ends the event, and the flush sends it without waiting for more output.
          if (!w.Write(fmt::format("id: {}\ndata: {{\"n\":{}}}\n\n", i, i)) || !w.Flush()) return;
          // The next event only after the client has read this one: each
          // frame must reach it on its own.
          if (!seen.WaitFor(i + 1, 3000ms)) return;
          std::this_thread::sleep_for(80ms);
        }
        if (r.Ctx().WaitFor(5s)) gone.Open();
      },
      o);
  Client client;
  auto t0 = Clock::now();
  auto resp = client.Get(Context::Background(), srv.url("/api/v1/events"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/event-stream");
  std::string text;
  std::vector<uint8_t> buf(4096);
  for (int i = 0; i < 5; ++i) {
    std::string want = fmt::format("id: {}\ndata: {{\"n\":{}}}\n\n", i, i);
    // A read may return part of an event, so the text accumulates until the whole frame is in it.
    while (text.find(want) == std::string::npos) {
      auto n = resp->Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      ASSERT_GT(*n, 0u) << "stream ended early after " << text;
      text.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    // Lets the handler go on: its wait for i + 1 is now satisfied.
    seen.Add();
  }
  // Four pauses of 80 ms lie between the first event and the fifth, so at least 320 ms have
  // passed.
  EXPECT_GT(Clock::now() - t0, 250ms);  // longer than the write time-out
  // Going away ends the handler's request context.
  resp->Close();
  EXPECT_TRUE(gone.Wait(3000ms));
}

// --- protocol details

TEST(Protocol, MalformedRequestsGetTheirAnswers) {
  // Each case goes over its own connection, must get the expected status line and must then be
  // closed. The counter shows that none of them reached the handler.
  Counter handled;
  ServerOptions o;
  // Low enough that the 8000-byte X-Big field exceeds it.
  o.maxHeaderBytes = 1024;
  LoopbackServer srv(
      [&](Request&, ResponseWriter& w) {
        handled.Add();
        (void)w.Write("ok");
      },
      o);
  struct Case {
    std::string request;
    std::string statusLine;
  };
  std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // no Host
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    RawConn conn(srv.port());
    conn.Send(c.request);
    auto [out, closed] = conn.ReadUntilClose(2000ms);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the rest of the answer is free to vary.
    EXPECT_EQ(out.rfind(c.statusLine, 0), 0u) << out;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(handled.value(), 0);
}

// Three requests over one connection, so each answer must leave it usable for the next. The
// handler accepts at most 10 bytes and echoes the body in brackets.
TEST(Protocol, ExpectContinueChunkedBodyAndKeepAlive) {
  LoopbackServer srv([](Request& r, ResponseWriter& w) {
    auto b = r.ReadAll(10);
    if (!b) return WriteError(w, 413, b.error().Message());
    (void)w.Write("[" + *b + "]");
  });
  RawConn c(srv.port());
  c.Send("PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The interim answer must arrive before any of the body is sent. ReadUntil stops at the first
  // empty line, so the comparison also shows that nothing came before it.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n", 2000ms), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  // Five bytes of body and two brackets make 7.
  EXPECT_NE(c.ReadUntil("[hello]", 2000ms).find("Content-Length: 7"), std::string::npos);
  // Same connection: a chunked body, then one over the handler's limit.
  c.Send("PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // The chunks of 3 and 2 bytes reach the handler joined, without their framing.
  EXPECT_NE(c.ReadUntil("[abcde]", 2000ms).find("200 OK"), std::string::npos);
  // Eleven bytes, one more than ReadAll allows.
  c.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world");
  std::string tooBig = c.ReadUntil("bytes\n", 2000ms);
  EXPECT_NE(tooBig.find("413"), std::string::npos) << tooBig;
  EXPECT_NE(tooBig.find("http: body larger than the limit of 10 bytes"), std::string::npos) << tooBig;
}

TEST(Protocol, HandlerExceptionClosesOnlyItsConnection) {
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions o;
  // The hook may run on a server thread while the test reads the list, so both sides take the
  // mutex.
  o.errorLog = [&](const std::string& m) {
    std::lock_guard l(mu);
    logged.push_back(m);
  };
  LoopbackServer srv(
      [](Request& r, ResponseWriter& w) {
        if (r.Path() == "/throw") throw std::runtime_error("boom");
        (void)w.Write("fine");
      },
      o);
  RawConn c(srv.port());
  c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  auto [out, closed] = c.ReadUntilClose(2000ms);
  EXPECT_TRUE(closed);
  // Nothing was written before the throw, and the client gets no status line either, only the
  // close.
  EXPECT_EQ(out, "");
  // A separate connection shows that the server goes on serving after the exception.
  Client client;
  auto r = client.Get(Context::Background(), srv.url("/ok"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Body(*r), "fine");
  std::lock_guard l(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("http: panic serving 127.0.0.1:"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("boom"), std::string::npos);
}

// With room for three connections, the test fills the places in a known order and then adds
// newcomers. Connections waiting for a request give way, oldest first; those inside a handler
// stay. When all are inside a handler, a newcomer has to wait.
TEST(Protocol, AtTheConnectionBoundTheLongestWaitingConnectionMakesRoom) {
  Counter holding;
  Latch release;
  ServerOptions o;
  o.maxConnections = 3;
  LoopbackServer srv(
      [&](Request& r, ResponseWriter& w) {
        if (r.Path() == "/hold") {
          holding.Add();
          // Gives up after the default 5 s. The fixed pauses between the request from busy and the
          // release add up to about 1.1 s, so the handler is still holding when it matters.
          release.Wait();
        }
        (void)w.Write("ok");
      },
      o);
  auto ask = [](RawConn& c, std::string_view path) {
    c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path));
  };
  auto answered = [](RawConn& c, std::chrono::milliseconds limit = 2000ms) {
    bool ok = c.ReadUntil("ok", limit).find("200 OK") != std::string::npos;
    // The worker hands the connection back to wait shortly after the answer:
    // the order of waiting is the order of the answers.
    std::this_thread::sleep_for(200ms);
    return ok;
  };
  RawConn silent(srv.port());  // never sends a request
  // Lets the server take this connection first, which makes it the longest waiting.
  std::this_thread::sleep_for(20ms);
  RawConn busy(srv.port());
  ask(busy, "/hold");
  // Once counted, busy is inside its handler and no longer among the waiting.
  ASSERT_TRUE(holding.WaitFor(1));
  RawConn kept(srv.port());
  ask(kept, "/");
  // Answered after silent connected, so kept has been waiting for less time. The three places are
  // now taken.
  ASSERT_TRUE(answered(kept));

  // Full: a newcomer takes the silent one's place, the next one the kept
  // idle one's; the busy one stays.
  RawConn second(srv.port());
  ask(second, "/");
  EXPECT_TRUE(answered(second));
  EXPECT_TRUE(silent.ReadUntilClose(2000ms).second);
  RawConn third(srv.port());
  ask(third, "/");
  EXPECT_TRUE(answered(third));
  EXPECT_TRUE(kept.ReadUntilClose(2000ms).second);

  // Every connection busy: a newcomer waits in the backlog until one is free.
  ask(second, "/hold");
  ask(third, "/hold");
  // busy, second and third are now all in the handler, so no connection is left that could give
  // way.
  ASSERT_TRUE(holding.WaitFor(3));
  RawConn waiting(srv.port());
  ask(waiting, "/");
  // The kernel completes the connect and holds the request bytes, but no handler runs, so no
  // answer comes within the limit.
  EXPECT_FALSE(answered(waiting, 300ms));
  release.Open();
  for (RawConn* c : {&busy, &second, &third}) EXPECT_TRUE(answered(*c));
  EXPECT_TRUE(answered(waiting));
  // Four clients were answered and none of them closed its end, yet the count is 3: admitting
  // waiting cost another connection its place.
  EXPECT_EQ(srv.server().OpenConnections(), 3u);
}

}  // namespace
}  // namespace tavik::http
