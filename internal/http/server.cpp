// The HTTP/1.1 server: an accept loop per listener, one thread per connection
// with blocking reads and writes bounded by stream deadlines, a monitor that
// notices clients going away while a handler runs, graceful shutdown.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "http/internal.h"
#include "http/net.h"
#include "http/wire.h"

namespace tavik::http {

// --- wire helpers shared with the client

Error WireError(BeastStream& bs, const beast::error_code& ec, std::string_view what) {
  if (bs.last()) return Wrap(*bs.last(), what);
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
    return Errorf("{}: unexpected EOF", what);
  return Errorf("{}: {}", what, ec.message());
}

namespace {
bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' || c == ';' ||
        c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' ||
        c == '{' || c == '}' || c == '"')
      return false;
  }
  return true;
}
}  // namespace

void AppendHeaderLines(std::string& out, const Header& h) {
  for (const auto& [k, v] : h.Entries()) {
    if (!ValidName(k)) continue;
    out += k;
    out += ": ";
    size_t start = out.size();
    out += v;
    for (size_t i = start; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
    out += "\r\n";
  }
}

std::string HttpDateNow() {
  thread_local time_t cachedAt = 0;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cachedAt) {
    tm t{};
    gmtime_r(&now, &t);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

std::optional<uint64_t> ParseContentLength(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

// --- server internals

namespace {

enum Phase : int { kNew = 0, kActive = 1, kIdle = 2, kClosed = 3 };

constexpr size_t kBufferBeforeCommit = 4096;  // a complete answer this small gets a Content-Length
constexpr size_t kMaxDrain = 256 * 1024;      // unread request body discarded to keep a connection
constexpr auto kLinger = std::chrono::milliseconds(500);

TimePoint After(Duration d) {
  if (d <= Duration::zero()) return TimePoint::max();
  return std::chrono::steady_clock::now() + d;
}

struct ConnState {
  std::mutex mu;
  std::unique_ptr<Stream> stream;  // set before the connection is visible to others
  CancelFunc cancelRequest;        // of the request being served
  bool watching = false;           // the request ends when the client hangs up
  bool hungUp = false;             // the client closed its side
  std::atomic<int> phase{kNew};
  TimePoint created = std::chrono::steady_clock::now();
  std::thread thread;

  void Abort() {
    std::lock_guard l(mu);
    if (stream) stream->Close();
    if (cancelRequest) cancelRequest();
  }

  void HungUp() {
    std::lock_guard l(mu);
    hungUp = true;
    if (watching && cancelRequest) cancelRequest();
  }

  // The request being served (body consumed: watch for the hang-up).
  void Begin(CancelFunc cancel, bool watch) {
    std::lock_guard l(mu);
    cancelRequest = std::move(cancel);
    watching = watch;
    if (phase.load() == kClosed || (watch && hungUp)) cancelRequest();
  }
  // The body was read to its end meanwhile.
  void Watch() {
    std::lock_guard l(mu);
    watching = true;
    if (hungUp && cancelRequest) cancelRequest();
  }
  void End() {
    std::lock_guard l(mu);
    cancelRequest = nullptr;
    watching = false;
  }
};

// Watches the sockets of served connections for the client hanging up
// (EPOLLRDHUP, edge-triggered: registered once per connection, no system call
// per request) and cancels the request a handler is serving at that moment.
class HangupMonitor {
 public:
  ~HangupMonitor() { Stop(); }

  void Add(int fd, uint64_t id, std::weak_ptr<ConnState> cs) {
    std::lock_guard l(mu_);
    if (!Start()) return;
    watched_[id] = std::move(cs);
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) watched_.erase(id);
  }

  void Remove(int fd, uint64_t id) {
    std::lock_guard l(mu_);
    if (watched_.erase(id)) epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  }

  void Stop() {
    {
      std::lock_guard l(mu_);
      if (ep_ < 0) return;
      stopping_ = true;
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    ::close(ep_);
    ::close(wake_);
    ep_ = wake_ = -1;
  }

 private:
  bool Start() {
    if (ep_ >= 0) return true;
    if (stopping_) return false;
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Run() {
    epoll_event evs[32];
    for (;;) {
      int n = epoll_wait(ep_, evs, 32, -1);
      if (n < 0 && errno == EINTR) continue;
      std::vector<std::shared_ptr<ConnState>> hung;
      {
        std::lock_guard l(mu_);
        if (stopping_) return;
        for (int i = 0; i < n; ++i) {
          auto it = watched_.find(evs[i].data.u64);
          if (it == watched_.end()) continue;
          if (auto cs = it->second.lock()) hung.push_back(std::move(cs));
        }
      }
      for (auto& cs : hung) cs->HungUp();
    }
  }

  std::mutex mu_;
  int ep_ = -1, wake_ = -1;
  bool stopping_ = false;
  std::thread thread_;
  std::unordered_map<uint64_t, std::weak_ptr<ConnState>> watched_;
};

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

  http::Header& Header() override { return h_; }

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
      TAVIK_TRY(Commit(false));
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

  Status Commit(bool final) {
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
    return Send(out);
  }

  static bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }

  Stream& s_;
  bool head_, http10_, keepAlive_;
  TimePoint deadline_;
  const std::atomic<bool>& shuttingDown_;
  http::Header h_;
  int status_ = 0;
  bool bodyAllowed_ = true;
  bool committed_ = false, chunked_ = false, closeAfter_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0, discarded_ = 0;
  std::string pending_;
  std::optional<Error> broken_;
};

Status WriteRaw(Stream& s, std::string_view text) {
  s.SetWriteDeadline(After(std::chrono::seconds(1)));
  return s.WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The plain answer of a request that could not be read.
void WriteBadRequest(Stream& s, int code, std::string_view msg) {
  std::string body = std::to_string(code) + " " + std::string(msg);
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                  code, StatusText(code), body);
  WriteRaw(s, out).IgnoreError();  // the connection closes either way
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> shuttingDown{false};
  bool closed = false;
  int wakeFd = -1;  // readable once Shutdown or Close began
  int serving = 0;  // accept loops running
  uint64_t nextId = 1;
  std::map<uint64_t, std::shared_ptr<ConnState>> conns;
  std::vector<std::thread> finished;
  std::vector<std::function<void()>> onShutdown;
  HangupMonitor monitor;

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(std::move(o)) {
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void LogError(const std::string& msg) const {
    if (opts.errorLog) opts.errorLog(msg);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
    cv.notify_all();
  }

  void JoinFinished(std::unique_lock<std::mutex>& l) {
    std::vector<std::thread> done;
    done.swap(finished);
    l.unlock();
    for (auto& t : done)
      if (t.joinable()) t.join();
    l.lock();
  }

  // Starts a connection thread. `fd` >= 0: an accepted socket (TLS applied
  // when configured); else `stream` is served as it is.
  Status Spawn(const Context& ctx, int fd, std::unique_ptr<Stream> stream) {
    auto cs = std::make_shared<ConnState>();
    if (fd >= 0 && !opts.tls) stream = NewSocketStream(fd);
    std::unique_lock l(mu);
    if (shuttingDown.load() || closed) {
      l.unlock();
      if (fd >= 0 && !stream) ::close(fd);
      return Fail(ErrServerClosed);
    }
    // Threads of connections that ended are joined here too: a server fed
    // only through ServeConn has no accept loop doing it.
    JoinFinished(l);
    if (shuttingDown.load() || closed) {
      l.unlock();
      if (fd >= 0 && !stream) ::close(fd);
      return Fail(ErrServerClosed);
    }
    uint64_t id = nextId++;
    cs->stream = std::move(stream);
    conns[id] = cs;
    auto self = shared_from_this();
    try {
      cs->thread = std::thread([self, cs, id, fd, ctx] {
        self->RunConn(cs, id, fd, ctx);
        std::lock_guard l(self->mu);
        auto it = self->conns.find(id);
        if (it != self->conns.end()) {
          self->finished.push_back(std::move(it->second->thread));
          self->conns.erase(it);
        }
        self->cv.notify_all();
      });
    } catch (const std::system_error& e) {
      conns.erase(id);
      l.unlock();
      if (fd >= 0 && !cs->stream) ::close(fd);
      return Fail(Errorf("http: start connection thread: {}", e.what()));
    }
    return Ok();
  }

  void RunConn(const std::shared_ptr<ConnState>& csp, uint64_t id, int fd, Context ctx);
  bool ServeOne(ConnState& cs, Stream& st, BeastStream& bs, beast::flat_buffer& buf, const Context& connCtx,
                bool first);

  void CloseIdle() {
    std::lock_guard l(mu);
    auto now = std::chrono::steady_clock::now();
    for (auto& [id, cs] : conns) {
      int p = cs->phase.load();
      bool stale = p == kNew && now - cs->created > std::chrono::seconds(5);
      if ((p == kIdle || stale) && cs->phase.compare_exchange_strong(p, kClosed)) cs->Abort();
    }
  }

  void CloseAll() {
    std::vector<std::shared_ptr<ConnState>> all;
    {
      std::lock_guard l(mu);
      closed = true;
      shuttingDown = true;
      for (auto& [id, cs] : conns) all.push_back(cs);
    }
    Wake();
    for (auto& cs : all) {
      cs->phase = kClosed;
      cs->Abort();
    }
  }
};

void Server::Impl::RunConn(const std::shared_ptr<ConnState>& csp, uint64_t id, int fd, Context ctx) {
  ConnState& cs = *csp;
  if (fd >= 0 && opts.tls) {
    auto made = NewTlsStream(fd, opts.tls.get(), "");
    if (!made) {
      LogError(fmt::format("http: TLS handshake error: {}", made.error()));
      return;
    }
    TlsStream* tls = made->get();
    {
      std::lock_guard l(cs.mu);
      cs.stream = std::move(*made);
      if (cs.phase.load() == kClosed) cs.stream->Close();
    }
    Duration hs{};
    for (Duration d : {opts.readHeaderTimeout, opts.readTimeout, opts.writeTimeout})
      if (d > Duration::zero() && (hs == Duration::zero() || d < hs)) hs = d;
    if (auto s = tls->Handshake(true, After(hs)); !s) {
      if (!shuttingDown.load())
        LogError(fmt::format("http: TLS handshake error from {}: {}", tls->RemoteAddr(), s.error()));
      return;
    }
    if (opts.verifyPeer) {
      auto v = opts.verifyPeer(tls->PeerCertificate());
      if (!v) {
        LogError(fmt::format("http: TLS handshake error from {}: {}", tls->RemoteAddr(), v.error()));
        return;
      }
      if (*v) ctx = (*v)(ctx);
    }
  }
  Stream& st = *cs.stream;
  if (opts.connContext) ctx = opts.connContext(ctx, st);
  int pollFd = st.PollHandle();
  if (pollFd >= 0) monitor.Add(pollFd, id, csp);
  struct Unwatch {
    HangupMonitor& m;
    int fd;
    uint64_t id;
    ~Unwatch() {
      if (fd >= 0) m.Remove(fd, id);
    }
  } unwatch{monitor, pollFd, id};
  BeastStream bs(st);
  beast::flat_buffer buf;
  buf.reserve(kReadBufferBytes);  // see kReadBufferBytes
  bool first = true;
  for (;;) {
    if (!ServeOne(cs, st, bs, buf, ctx, first)) break;
    first = false;
    if (shuttingDown.load()) break;
  }
}

// Serves one request; false when the connection must end.
bool Server::Impl::ServeOne(ConnState& cs, Stream& st, BeastStream& bs, beast::flat_buffer& buf,
                            const Context& connCtx, bool first) {
  // Wait for the first byte: the idle time-out between requests.
  if (buf.size() == 0) {
    Duration wait =
        first ? (opts.readHeaderTimeout > Duration::zero() ? opts.readHeaderTimeout : opts.readTimeout)
              : (opts.idleTimeout > Duration::zero() ? opts.idleTimeout : opts.readTimeout);
    st.SetReadDeadline(After(wait));
    auto mb = buf.prepare(4096);
    auto n = st.ReadSome(std::span<uint8_t>(static_cast<uint8_t*>(mb.data()), mb.size()));
    if (!n || *n == 0) return false;
    buf.commit(*n);
  }
  int expected = first ? kNew : kIdle;
  if (!cs.phase.compare_exchange_strong(expected, kActive)) return false;

  TimePoint t0 = std::chrono::steady_clock::now();
  TimePoint wholeDeadline = opts.readTimeout > Duration::zero() ? t0 + opts.readTimeout : TimePoint::max();
  TimePoint hdrDeadline =
      opts.readHeaderTimeout > Duration::zero() ? t0 + opts.readHeaderTimeout : wholeDeadline;
  st.SetReadDeadline(hdrDeadline);
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(uint32_t(std::min<size_t>(opts.maxHeaderBytes + 4096, UINT32_MAX)));
  parser.body_limit(boost::none);
  parser.eager(false);
  beast::error_code ec;
  bs.clear();
  bhttp::read_header(bs, buf, parser, ec);
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      WriteBadRequest(st, 431, "Request Header Fields Too Large");
    } else if (!bs.last() && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      WriteBadRequest(st, 400, "Bad Request");
    }
    return false;
  }
  st.SetReadDeadline(wholeDeadline);
  TimePoint writeDeadline = After(opts.writeTimeout);

  auto& msg = parser.get();
  Request req;
  RequestBuilder rb(req);
  rb.SetLine(std::string(msg.method_string()), std::string(msg.target()));
  bool http10 = msg.version() < 11;
  rb.SetProto(http10);
  Header header = ToHeader(msg.base());
  std::string host = header.Get("Host");
  if (!http10 && !header.Has("Host") && req.Host().empty()) {
    WriteBadRequest(st, 400, "Bad Request: missing required Host header");
    return false;
  }
  if (!rb.PathValid() && req.Method() != "OPTIONS") {
    WriteBadRequest(st, 400, "Bad Request");
    return false;
  }
  bool expectContinue = false;
  if (auto e = header.Get("Expect"); !e.empty()) {
    std::string lower;
    for (char c : e) lower.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "100-continue" && !http10) {
      expectContinue = true;
    } else {
      WriteBadRequest(st, 417, "Expectation Failed");
      return false;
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

  bool keepAlive = msg.keep_alive();
  Writer w(st, req.Method() == "HEAD", http10, keepAlive, writeDeadline, shuttingDown);
  ServerBody body(
      bs, buf, parser, wholeDeadline, expectContinue && !parser.is_done(), [&w] { return w.SendContinue(); },
      [&cs] { cs.Watch(); });
  rb.SetBody(&body);

  auto [reqCtx, cancel] = WithCancel(connCtx);
  rb.SetContext(reqCtx);
  cs.Begin(cancel, parser.is_done());

  bool handlerFailed = false;
  try {
    handler(req, w);
  } catch (const std::exception& e) {
    handlerFailed = true;
    LogError(fmt::format("http: panic serving {}: {}", req.RemoteAddr(), e.what()));
  } catch (...) {
    handlerFailed = true;
    LogError(fmt::format("http: panic serving {}: unknown exception", req.RemoteAddr()));
  }

  bool reuse = false;
  if (!handlerFailed) {
    // The rest of a small unread body is discarded to keep the connection.
    bool bodyOk = body.Done();
    if (!bodyOk && !body.Failed() && !body.ContinuePending()) {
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
  cs.End();
  cancel();
  if (!reuse) {
    if (!handlerFailed && !w.Broken() && !body.Done()) {
      // The client may still be sending a body we did not read: stop our
      // side and read on briefly, so that it sees the answer instead of a reset.
      st.CloseWrite();
      st.SetReadDeadline(After(kLinger));
      uint8_t sink[16 * 1024];
      for (;;) {
        auto n = st.ReadSome(sink);
        if (!n || *n == 0) break;
      }
    }
    return false;
  }
  int active = kActive;
  cs.phase.compare_exchange_strong(active, kIdle);
  return true;
}

Server::Server(Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(opts))) {}

Server::~Server() {
  impl_->CloseAll();
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->conns.empty() && impl_->serving == 0; });
  impl_->JoinFinished(l);
  l.unlock();
  impl_->monitor.Stop();
}

Status Server::Serve(const Context& ctx, Listener ln) {
  auto impl = impl_;
  {
    std::lock_guard l(impl->mu);
    if (impl->shuttingDown.load() || impl->closed) return Fail(ErrServerClosed);
    impl->serving++;
  }
  struct Done {
    Impl& impl;
    ~Done() {
      std::lock_guard l(impl.mu);
      impl.serving--;
      impl.cv.notify_all();
    }
  } done{*impl};
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    {
      std::unique_lock l(impl->mu);
      impl->JoinFinished(l);
      if (impl->opts.maxConnections > 0) {
        impl->cv.wait(
            l, [&] { return impl->shuttingDown.load() || impl->conns.size() < impl->opts.maxConnections; });
      }
      if (impl->shuttingDown.load()) break;
    }
    pollfd p[2] = {{ln.fd_, POLLIN, 0}, {impl->wakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoFail("accept", errno));
    }
    if (p[1].revents || impl->shuttingDown.load()) break;
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))
        return Fail(Errorf("accept tcp {}: listener closed", ln.Addr()));
      continue;
    }
    auto fd = AcceptOn(ln.fd_);
    if (fd && *fd < 0) continue;  // taken by another accept loop
    if (!fd) {
      impl->LogError(fmt::format("http: Accept error: {}; retrying in {}ms", fd.error(), backoff.count()));
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    if (auto spawned = impl->Spawn(ctx, *fd, nullptr); !spawned) {
      if (spawned.error().Is(ErrServerClosed)) break;
      impl->LogError(spawned.error().Message());
    }
  }
  ln.Close();
  return Fail(ErrServerClosed);
}

Status Server::ServeConn(const Context& ctx, std::unique_ptr<Stream> stream) {
  if (!stream) return Fail(Error("http: ServeConn without a stream"));
  return impl_->Spawn(ctx, -1, std::move(stream));
}

Status Server::Shutdown(const Context& ctx) {
  auto impl = impl_;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard l(impl->mu);
    bool first = !impl->shuttingDown.exchange(true);
    if (first) hooks = impl->onShutdown;
  }
  impl->Wake();
  for (auto& h : hooks) h();
  for (;;) {
    impl->CloseIdle();
    {
      std::unique_lock l(impl->mu);
      if (impl->conns.empty() && impl->serving == 0) {
        impl->JoinFinished(l);
        return Ok();
      }
      impl->cv.wait_for(l, std::chrono::milliseconds(20));
    }
    if (ctx.Done()) {
      impl->CloseAll();
      return Fail(ctx.Cause());
    }
  }
}

void Server::Close() {
  auto impl = impl_;
  impl->CloseAll();
  std::unique_lock l(impl->mu);
  impl->cv.wait(l, [&] { return impl->serving == 0; });
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard l(impl_->mu);
  impl_->onShutdown.push_back(std::move(fn));
}

size_t Server::OpenConnections() const {
  std::lock_guard l(impl_->mu);
  return impl_->conns.size();
}

}  // namespace tavik::http
