// Serving requests on a connection whose head has arrived: the head parsed,
// the Request built, the handler run with a streamed body and a ResponseWriter,
// the rest of an unread body discarded; and the loop of a connection served
// by a thread of its own.
#include <cctype>
#include <exception>

#include "http/server_impl.h"

namespace tavik::http {

namespace {

constexpr size_t kBufferBeforeCommit = 4096;  // a complete answer this small gets a Content-Length
// The first piece of a body up to this size is sent in one write with the head.
constexpr size_t kJoinWithHead = 256 * 1024;
constexpr size_t kMaxDrain = 256 * 1024;              // unread request body discarded to keep a connection
constexpr auto kDrainWait = std::chrono::seconds(1);  // ... if it arrives this soon
// A keep-alive client whose next request comes this soon stays with its
// worker instead of going back to the reactor and to another worker.
constexpr auto kStay = std::chrono::milliseconds(10);

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The request body as the handler reads it.
class ServerBody final : public Request::BodySource {
 public:
  ServerBody(BeastStream& bs, beast::flat_buffer& buf, bhttp::request_parser<bhttp::buffer_body>& p,
             TimePoint readDeadline, bool expectContinue, std::function<Status()> sendContinue,
             std::function<void()> onEnd)
      : bs_(bs),
        buf_(buf),
        p_(p),
        deadline_(readDeadline),
        expect_(expectContinue),
        sendContinue_(std::move(sendContinue)),
        onEnd_(std::move(onEnd)) {}

  Result<size_t> Read(std::span<uint8_t> out) override {
    if (failed_) return Fail(*failed_);
    if (p_.is_done()) return size_t{0};
    if (expect_) {
      expect_ = false;
      if (auto s = sendContinue_(); !s) {
        failed_ = s.error();
        return Fail(s.error());
      }
    }
    bs_.stream().SetReadDeadline(deadline_);
    auto r = ReadBodySome(bs_, buf_, p_, out, "read request body");
    if (!r) failed_ = r.error();
    if (r && p_.is_done() && onEnd_) std::exchange(onEnd_, nullptr)();
    return r;
  }

  // A new deadline for the reads that follow (the drain after the handler).
  void SetDeadline(TimePoint t) { deadline_ = t; }
  bool Done() const { return p_.is_done(); }
  bool Failed() const { return failed_.has_value(); }
  bool ContinuePending() const { return expect_; }

 private:
  BeastStream& bs_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& p_;
  TimePoint deadline_;
  bool expect_;
  std::function<Status()> sendContinue_;
  std::function<void()> onEnd_;
  std::optional<Error> failed_;
};

class Writer final : public ResponseWriter {
 public:
  Writer(Stream& s, bool head, bool http10, bool keepAlive, TimePoint deadline,
         const std::atomic<bool>& shuttingDown)
      : s_(s),
        head_(head),
        http10_(http10),
        keepAlive_(keepAlive),
        deadline_(deadline),
        shuttingDown_(shuttingDown) {}

  Header& Headers() override { return h_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || status < 200 || status > 999) return;
    status_ = status;
    bodyAllowed_ = !(head_ || status == 204 || status == 304);
    if (auto cl = h_.Get("Content-Length"); !cl.empty()) {
      declared_ = ParseContentLength(cl);
      if (!declared_) h_.Del("Content-Length");
    }
  }

  Status Write(std::span<const uint8_t> data) override {
    if (broken_) return Fail(*broken_);
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) return Ok();
    if (!bodyAllowed_) {
      discarded_ += data.size();
      return Ok();
    }
    if (declared_ && written_ + data.size() > *declared_) return Fail(ErrContentLength);
    written_ += data.size();
    if (!committed_) {
      if (pending_.size() + data.size() <= kBufferBeforeCommit) {
        pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
        return Ok();
      }
      // The head goes out with this first piece of the body, in one write.
      return Commit(false, data);
    }
    return SendBody(data);
  }

  using ResponseWriter::Write;

  Status Flush() override {
    if (broken_) return Fail(*broken_);
    if (status_ == 0) WriteHeader(200);
    if (!committed_) return Commit(false);
    return Ok();
  }

  void SetWriteDeadline(TimePoint t) override { deadline_ = t; }
  bool HeadersSent() const override { return committed_; }
  int StatusCode() const override { return status_; }

  // After the handler: completes the answer. Returns whether the connection
  // may carry another request.
  bool Finish() {
    if (broken_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      if (!Commit(true)) return false;
    } else if (chunked_) {
      static constexpr std::string_view kEnd = "0\r\n\r\n";
      if (!Send(kEnd)) return false;
    }
    if (declared_ && bodyAllowed_ && written_ < *declared_) return false;  // the answer is cut short
    return !closeAfter_;
  }

  bool Broken() const { return broken_.has_value(); }
  void CloseAfter() { closeAfter_ = true; }

  // "HTTP/1.1 100 Continue" before the handler reads the body.
  Status SendContinue() {
    if (committed_) return Ok();
    return Send("HTTP/1.1 100 Continue\r\n\r\n");
  }

 private:
  Status Send(std::string_view data) {
    s_.SetWriteDeadline(deadline_);
    auto r =
        s_.WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!r) broken_ = r.error();
    return r;
  }
  Status Send(std::span<const uint8_t> data) {
    return Send(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }

  Status SendBody(std::span<const uint8_t> data) {
    if (!chunked_) return Send(data);
    char head[24];
    int n = snprintf(head, sizeof head, "%zx\r\n", data.size());
    if (data.size() <= 16 * 1024) {
      std::string frame;
      frame.reserve(size_t(n) + data.size() + 2);
      frame.append(head, size_t(n));
      frame.append(reinterpret_cast<const char*>(data.data()), data.size());
      frame += "\r\n";
      return Send(frame);
    }
    TAVIK_TRY(Send(std::string_view(head, size_t(n))));
    TAVIK_TRY(Send(data));
    return Send(std::string_view("\r\n"));
  }

  // Sends the head and what is pending, then `body` (the first piece of the
  // body that did not fit in pending_) as the writer frames it.
  Status Commit(bool final, std::span<const uint8_t> body = {}) {
    committed_ = true;
    h_.Del("Transfer-Encoding");  // the framing is the writer's
    if (shuttingDown_.load() || !keepAlive_) closeAfter_ = true;
    if (final) {
      if (!declared_) {
        if (bodyAllowed_) {
          h_.Set("Content-Length", std::to_string(pending_.size()));
        } else if (head_ && status_ != 204 && status_ != 304 && discarded_ > 0) {
          h_.Set("Content-Length", std::to_string(discarded_));
        }
      }
    } else if (!declared_ && bodyAllowed_) {
      if (http10_) {
        closeAfter_ = true;  // the end of the body is the end of the connection
      } else {
        chunked_ = true;
        h_.Set("Transfer-Encoding", "chunked");
      }
    }
    if (EqualsNoCase(h_.Get("Connection"), "close")) closeAfter_ = true;
    std::string out;
    out.reserve(256 + pending_.size());
    out += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    std::string_view text = StatusText(status_);
    out += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
    out += "\r\n";
    if (!h_.Has("Date")) {
      out += "Date: ";
      out += HttpDateNow();
      out += "\r\n";
    }
    if (closeAfter_) {
      h_.Set("Connection", "close");
    } else if (http10_) {
      h_.Set("Connection", "keep-alive");
    }
    AppendHeaderLines(out, h_);
    out += "\r\n";
    if (!pending_.empty()) {
      if (chunked_) {
        char head[24];
        int n = snprintf(head, sizeof head, "%zx\r\n", pending_.size());
        out.append(head, size_t(n));
        out += pending_;
        out += "\r\n";
      } else {
        out += pending_;
      }
      pending_.clear();
    }
    if (body.empty()) return Send(out);
    // A small piece shares the head's write (one TLS record and one segment
    // less per answer); a large one follows it.
    if (chunked_ || body.size() > kJoinWithHead) {
      TAVIK_TRY(Send(out));
      return SendBody(body);
    }
    out.append(reinterpret_cast<const char*>(body.data()), body.size());
    return Send(out);
  }

  Stream& s_;
  bool head_, http10_, keepAlive_;
  TimePoint deadline_;
  const std::atomic<bool>& shuttingDown_;
  Header h_;
  int status_ = 0;
  bool bodyAllowed_ = true;
  bool committed_ = false, chunked_ = false, closeAfter_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0, discarded_ = 0;
  std::string pending_;
  std::optional<Error> broken_;
};

// Reads and drops what the client still sends for a short while, after our
// side was ended, so that it sees the answer rather than a reset.
void LingerBlocking(Stream& st) {
  st.CloseWrite();
  st.SetReadDeadline(DeadlineAfter(kLinger));
  uint8_t sink[16 * 1024];
  for (;;) {
    auto n = st.ReadSome(sink);
    if (!n || *n == 0) break;
  }
}

}  // namespace

std::string RefusalText(int code, std::string_view msg) {
  std::string body = std::to_string(code) + " " + std::string(msg.empty() ? StatusText(code) : msg);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      code, StatusText(code), body.size(), body);
}

void Server::Impl::Refuse(Conn& c, int code, std::string_view why, std::string_view msg) {
  log(fmt::format("http: refused a request from {}: {}", c.stream->RemoteAddr(), why));
  std::string text = RefusalText(code, msg);
  c.stream->SetWriteDeadline(DeadlineAfter(std::chrono::seconds(1)));
  c.stream->WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
      .IgnoreError();  // the connection closes either way
}

After Server::Impl::ServeOne(Conn& c) {
  Stream& st = *c.stream;
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(uint32_t(std::min<size_t>(headLimit + 1, UINT32_MAX)));
  parser.body_limit(boost::none);
  parser.eager(false);
  if (auto parsed = ParseHead(parser, c.buf, c.scan, "read request"); !parsed) {
    Refuse(c, parsed.error().Is(ErrHeaderTooLarge) ? 431 : 400, parsed.error().Message());
    return After::kLinger;
  }
  TimePoint wholeDeadline =
      opts.readTimeout > Duration::zero() ? c.requestStart + opts.readTimeout : TimePoint::max();
  TimePoint writeDeadline = DeadlineAfter(opts.writeTimeout);

  auto& msg = parser.get();
  Request req;
  RequestBuilder rb(req);
  rb.SetLine(std::string(msg.method_string()), std::string(msg.target()));
  bool http10 = msg.version() < 11;
  rb.SetProto(http10);
  Header header = ToHeader(msg.base());
  std::string host = header.Get("Host");
  auto refuse = [&](int code, std::string_view msg, std::string_view why) {
    Refuse(c, code, why, msg);
    return After::kLinger;
  };
  if (!http10 && !header.Has("Host") && req.Host().empty())
    return refuse(400, "Bad Request: missing required Host header", "missing Host header");
  if (!rb.PathValid() && req.Method() != "OPTIONS") return refuse(400, "Bad Request", "malformed path");
  bool expectContinue = false;
  if (auto e = header.Get("Expect"); !e.empty()) {
    if (EqualsNoCase(e, "100-continue") && !http10) {
      expectContinue = true;
    } else {
      return refuse(417, "Expectation Failed", "unknown expectation");
    }
  }
  rb.SetHeader(std::move(header));
  rb.SetHost(host);
  rb.SetRemoteAddr(st.RemoteAddr());
  if (const TlsInfo* t = st.Tls()) rb.SetTls(std::make_shared<TlsInfo>(*t));
  if (parser.chunked()) {
    rb.SetContentLength(std::nullopt);
  } else {
    rb.SetContentLength(parser.content_length().value_or(0));
  }
  // Only a request with a body gets room for body reads in big pieces.
  if (!parser.is_done()) c.buf.reserve(kReadBufferBytes);

  st.SetReadDeadline(wholeDeadline);
  BeastStream bs(st);
  bool keepAlive = msg.keep_alive();
  Writer w(st, req.Method() == "HEAD", http10, keepAlive, writeDeadline, shuttingDown);
  ServerBody body(
      bs, c.buf, parser, wholeDeadline, expectContinue && !parser.is_done(),
      [&w] { return w.SendContinue(); }, [&c] { c.Watch(); });
  rb.SetBody(&body);

  auto [reqCtx, cancel] = WithCancel(c.ctx);
  rb.SetCtx(reqCtx);
  c.Begin(cancel, parser.is_done());

  bool handlerFailed = false;
  try {
    handler(req, w);
  } catch (const std::exception& e) {
    handlerFailed = true;
    log(fmt::format("http: panic serving {}: {}", req.RemoteAddr(), e.what()));
  } catch (...) {
    handlerFailed = true;
    log(fmt::format("http: panic serving {}: unknown exception", req.RemoteAddr()));
  }

  bool reuse = false;
  if (!handlerFailed) {
    // The rest of a small unread body is discarded to keep the connection,
    // if it comes soon.
    bool bodyOk = body.Done();
    if (!bodyOk && !body.Failed() && !body.ContinuePending()) {
      body.SetDeadline(std::min(wholeDeadline, DeadlineAfter(kDrainWait)));
      uint8_t sink[16 * 1024];
      size_t drained = 0;
      while (drained <= kMaxDrain) {
        auto n = body.Read(sink);
        if (!n) break;
        if (*n == 0) {
          bodyOk = true;
          break;
        }
        drained += *n;
      }
    }
    if (!bodyOk) w.CloseAfter();
    reuse = w.Finish() && bodyOk;
  }
  c.End();
  cancel();
  if (!reuse) {
    // The client may still be sending a body we did not read.
    if (!handlerFailed && !w.Broken() && !body.Done()) return After::kLinger;
    return After::kClose;
  }
  int active = kActive;
  c.phase.compare_exchange_strong(active, kIdle);
  return After::kKeep;
}

std::optional<After> Server::Impl::AwaitNext(Conn& c) {
  if (!c.io->WaitReadable(kStay)) return After::kKeep;
  auto mb = c.buf.prepare(4096);
  IoWait wait;
  auto n = c.io->TryRead(std::span<uint8_t>(static_cast<uint8_t*>(mb.data()), mb.size()), wait);
  if (!n || (*n == 0 && wait == IoWait::kNone)) return After::kClose;
  if (*n == 0) return After::kKeep;
  c.buf.commit(*n);
  return std::nullopt;
}

After Server::Impl::ServeRequests(Conn& c) {
  for (;;) {
    After a = ServeOne(c);
    if (a != After::kKeep) return a;
    c.served = true;
    c.scan.Reset();
    c.requestStart = {};
    if (c.buf.size() == 0) {
      if (auto next = AwaitNext(c)) {
        c.buf.shrink_to_fit();  // an idle connection holds no buffer
        return *next;
      }
    }
    // The next request is here already (pipelined, or a quick keep-alive client).
    c.requestStart = std::chrono::steady_clock::now();
    auto data = c.buf.data();
    switch (c.scan.Scan(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
      case HeadScan::State::kComplete: {
        int idle = kIdle;
        if (!c.phase.compare_exchange_strong(idle, kActive)) return After::kClose;
        continue;
      }
      case HeadScan::State::kTooLarge:
        Refuse(c, 431, c.scan.Why());
        return After::kLinger;
      case HeadScan::State::kMalformed:
        Refuse(c, 400, c.scan.Why());
        return After::kLinger;
      case HeadScan::State::kNeedMore:
        return After::kKeep;
    }
  }
}

void Server::Impl::ServeThread(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  Stream& st = *c.stream;
  bool watched = st.PollHandle() >= 0;
  if (watched) reactor->Watch(cp);
  bool first = true;
  for (;;) {
    // Wait for the first byte: the idle time-out between requests.
    st.SetReadDeadline(DeadlineAfter(first ? headTimeout : idleWait));
    bool lost = false;
    auto begin = [&] {
      c.requestStart = std::chrono::steady_clock::now();
      st.SetReadDeadline(DeadlineAfter(headTimeout));
      int expected = first ? kNew : kIdle;
      lost = !c.phase.compare_exchange_strong(expected, kActive);
    };
    if (c.buf.size() > 0) begin();
    auto head = ReadHead(st, c.buf, c.scan, "read request", begin);
    if (lost) break;
    if (!head) {
      if (head.error().Is(ErrHeaderTooLarge) || head.error().Is(ErrMalformed)) {
        Refuse(c, head.error().Is(ErrHeaderTooLarge) ? 431 : 400, c.scan.Why());
        LingerBlocking(st);
      }
      break;
    }
    After a = ServeOne(c);
    if (a == After::kLinger) LingerBlocking(st);
    if (a != After::kKeep || shuttingDown.load()) break;
    c.served = true;
    first = false;
    c.scan.Reset();
    if (c.buf.size() == 0) c.buf.shrink_to_fit();
  }
  if (watched) reactor->Unwatch(cp);
}

}  // namespace tavik::http
