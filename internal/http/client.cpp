// The HTTP/1.1 client: per host:port pools of keep-alive connections made by
// a Dialer, requests written directly, responses parsed and streamed by Beast.
#include <deque>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/hostport.h"
#include "http/internal.h"
#include "http/net.h"
#include "http/wire.h"

namespace tavik::http {

namespace {

struct Url {
  std::string scheme;    // "http" / "https"
  std::string hostport;  // with the default port filled in
  std::string host;      // the Host header (port only when given)
  std::string target;    // path and query, "/" when empty
};

Result<Url> ParseUrl(std::string_view url) {
  Url u;
  size_t p = url.find("://");
  if (p == std::string_view::npos) return Fail(Errorf("parse {}: missing protocol scheme", Quote(url)));
  for (char c : url.substr(0, p)) u.scheme.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  if (u.scheme != "http" && u.scheme != "https")
    return Fail(Errorf("unsupported protocol scheme {}", Quote(u.scheme)));
  std::string_view rest = url.substr(p + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  // User info up to the last '@' is dropped; nothing here turns it into an Authorization header.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return Fail(Errorf("parse {}: no host in request URL", Quote(url)));
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  u.host = std::string(authority);
  // A port is present when the text after the last ':' follows the host
  // (outside IPv6 brackets).
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // In "[::1]" the last ':' (index 2) lies before the ']' (index 4), so there is no port; in
  // "[::1]:8080" it lies after it.
  bool hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (hasPort) {
    u.hostport = std::string(authority);
  } else {
    std::string h(authority);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    u.hostport = JoinHostPort(h, u.scheme == "https" ? "443" : "80");
  }
  u.target = tail.empty() ? "/" : std::string(tail);
  if (u.target.front() == '?') u.target = "/" + u.target;
  // RequestHead copies the target unescaped into the request line, where a space or line break
  // would split the line.
  for (char c : u.target)
    if (c == ' ' || c == '\r' || c == '\n' || c == '\0')
      return Fail(Errorf("parse {}: invalid character in URL", Quote(url)));
  return u;
}

// Whether a request may be sent again after a reused connection failed
// before any answer: no streamed body, and a method without side effects
// (or an Idempotency-Key).
bool Replayable(const ClientRequest& r) {
  // The bytes a reader has handed out cannot be had again for a second attempt.
  if (r.bodyReader) return false;
  const std::string& m = r.method;
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || r.header.Has("Idempotency-Key") ||
         r.header.Has("X-Idempotency-Key");
}

bool WantsClose(const Header& h) {
  std::string v = h.Get("Connection");
  for (char& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
  return v == "close";
}

// One connection with the bytes read past the previous response.
struct PooledConn {
  explicit PooledConn(size_t headLimit) : buf(ConnectionBuffer(headLimit)) {}
  std::unique_ptr<Stream> stream;
  beast::flat_buffer buf;
  TimePoint idleSince{};
};

}  // namespace

// Held by shared_ptr: each response body keeps a reference, so the pool outlives the Client while
// a response is still being read.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  ClientOptions opts;
  std::shared_ptr<Dialer> httpDialer, httpsDialer;
  // Guards idle. The other fields are set in the constructor and only read afterwards.
  mutable std::mutex mu;
  // By Key(): PutIdle appends at the back, so the longest idle connections are at the front.
  std::map<std::string, std::deque<std::unique_ptr<PooledConn>>> idle;
  // The constructor cannot return an error, so a failed TLS setup is kept here and DialConn
  // reports it for https; plain http still works.
  std::optional<Error> setupError;

  explicit Impl(ClientOptions o) : opts(std::move(o)) {
    // The caller's dialer serves both schemes, so opts.tls and opts.verifyPeer are not applied
    // here; dialTimeout still bounds it in DialConn.
    if (opts.dialer) {
      httpDialer = httpsDialer = opts.dialer;
      return;
    }
    TcpDialerOptions d;
    d.dialTimeout = opts.dialTimeout;
    d.keepAlive = std::chrono::seconds(30);
    // Made before d gets its TLS fields, so that none of them reach the plain dialer.
    httpDialer = NewTcpDialer(d);
    d.tlsHandshakeTimeout = opts.tlsHandshakeTimeout;
    d.verifyPeer = opts.verifyPeer;
    d.tls = opts.tls;
    if (!d.tls) {
      TlsContextOptions t;
      t.acceptAnyPeerCertificate = false;
      t.tls13Only = false;
      auto ctx = NewTlsContext(t);
      if (ctx) {
        d.tls = *ctx;
      } else {
        setupError = ctx.error();
      }
    }
    httpsDialer = NewTcpDialer(d);
  }

  static std::string Key(const Url& u) { return u.scheme + "://" + u.hostport; }
  size_t HeadLimit() const {
    // The clamp keeps the sum one kHeadSlack below UINT32_MAX, so that Do can add 1 and cast it to
    // uint32_t without wrapping.
    return std::min<size_t>(opts.maxResponseHeaderBytes, UINT32_MAX - 2 * kHeadSlack) + kHeadSlack;
  }

  // Hands out the connection that was returned last and destroys the unusable ones it meets on the
  // way. Null means the caller has to dial.
  std::unique_ptr<PooledConn> TakeIdle(const std::string& key) {
    std::lock_guard l(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& q = it->second;
    auto now = std::chrono::steady_clock::now();
    while (!q.empty()) {
      std::unique_ptr<PooledConn> c = std::move(q.back());
      q.pop_back();
      // An idleConnTimeout of zero means that idle connections do not expire.
      bool expired = opts.idleConnTimeout > Duration::zero() && now - c->idleSince > opts.idleConnTimeout;
      // Anything readable on an idle connection is its end (or garbage).
      if (expired || c->buf.size() > 0 || PeerReadable(c->stream->PollHandle())) continue;
      // q refers into the map entry, so it must not be touched after the erase; c has already been
      // moved out.
      if (q.empty()) idle.erase(it);
      return c;
    }
    idle.erase(it);
    return nullptr;
  }

  void PutIdle(const std::string& key, std::unique_ptr<PooledConn> c) {
    // A cap of 0 turns reuse off: c is destroyed on return.
    if (opts.maxIdleConnsPerHost == 0) return;
    // Deadlines of the finished request must not run on while the connection is idle.
    c->stream->SetReadDeadline(TimePoint::max());
    c->stream->SetWriteDeadline(TimePoint::max());
    c->idleSince = std::chrono::steady_clock::now();
    std::lock_guard l(mu);
    auto& q = idle[key];
    // Drop the expired ones first.
    if (opts.idleConnTimeout > Duration::zero()) {
      while (!q.empty() && c->idleSince - q.front()->idleSince > opts.idleConnTimeout) q.pop_front();
    }
    // The newcomer is the one dropped, not an older connection.
    if (q.size() >= opts.maxIdleConnsPerHost) return;  // over the cap: closed
    q.push_back(std::move(c));
  }

  // dctx derives from ctx, so the dial ends with whichever comes first, the caller's context or
  // dialTimeout.
  Result<std::unique_ptr<PooledConn>> DialConn(const Context& ctx, const Url& u) {
    if (u.scheme == "https" && setupError && !opts.dialer) return Fail(*setupError);
    auto [dctx, cancel] =
        opts.dialTimeout > Duration::zero() ? WithTimeout(ctx, opts.dialTimeout) : WithCancel(ctx);
    ScopedCancel sc(cancel);
    auto& dialer = u.scheme == "https" ? httpsDialer : httpDialer;
    auto s = dialer->Dial(dctx, u.hostport);
    if (!s) {
      // Checked before dctx: the caller's cancellation ends dctx too and would otherwise be
      // reported as a dial time-out.
      if (ctx.Done()) return Fail(Wrap(ctx.Cause(), fmt::format("dial {}", u.hostport)));
      // The dial time-out of this client (not the caller's deadline) passed.
      if (dctx.Done() && !s.error().Is(ErrTimeout))
        return Fail(Error::Wrapped(fmt::format("dial {}: {}", u.hostport, ErrTimeout.Message()), ErrTimeout));
      return Fail(s.error());
    }
    if (!*s) return Fail(Errorf("dial {}: no stream", u.hostport));
    auto c = std::make_unique<PooledConn>(HeadLimit());
    c->stream = std::move(*s);
    // Beast reads at most the buffer's free capacity at a time (512 bytes for
    // a fresh buffer): give body reads room for large chunks.
    c->buf.reserve(kReadBufferBytes);
    return c;
  }
};

// What a response needs after Do has returned. bs and abort refer to the stream inside conn;
// members are destroyed in reverse order, so both go before it.
struct ClientResponse::Body {
  std::shared_ptr<Client::Impl> client;
  std::string key;
  std::unique_ptr<PooledConn> conn;
  std::unique_ptr<BeastStream> bs;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  CloseOnDone abort;
  Context ctx = Context::Background();
  // Set by Do from the request and the response head; Release also needs the body to be complete
  // before it pools the connection.
  bool reusable = false;
  // Release has run and conn is null; Read must not touch conn after that.
  bool finished = false;
  // The first read error; every later Read returns it again.
  std::optional<Error> failed;
  // Bytes left of a body of declared length once the parser holds none of
  // it: they are read from the stream straight into the caller's buffer.
  std::optional<uint64_t> direct;

  // Returns the connection to the pool (body read to its end) or closes it.
  void Release(bool complete) {
    // Makes a second call harmless: Close, also from the destructor, follows a Release already
    // done by Read.
    if (finished) return;
    finished = true;
    // Must come before PutIdle: otherwise the end of this request's context could close a
    // connection that already serves another request.
    abort.Disarm();
    if (complete && reusable && conn) {
      client->PutIdle(key, std::move(conn));
    } else if (conn) {
      conn->stream->Close();
    }
    conn.reset();
  }
};

ClientResponse::ClientResponse() = default;
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&& o) noexcept {
  if (this != &o) {
    // Close lets a fully read connection go back to the pool; overwriting body_ alone would just
    // destroy it.
    Close();
    status = o.status;
    header = std::move(o.header);
    contentLength = o.contentLength;
    body_ = std::move(o.body_);
  }
  return *this;
}
ClientResponse::~ClientResponse() { Close(); }

// Returns 0 at the end of the body, after Close and for an empty buf. The call that delivers the
// last bytes also releases the connection, so callers need not read on to the 0.
Result<size_t> ClientResponse::Read(std::span<uint8_t> buf) {
  if (!body_) return size_t{0};
  Body& b = *body_;
  if (b.failed) return Fail(*b.failed);
  if (b.finished) return size_t{0};
  if (buf.empty()) return size_t{0};
  // Going direct needs an empty buffer, since bytes in it would be skipped, and an unchunked body,
  // since chunk framing needs the parser. The parser does not see the direct bytes, so its
  // is_done() stays false from here on.
  if (!b.direct && b.conn->buf.size() == 0 && b.parser->is_header_done() && !b.parser->chunked() &&
      !b.parser->is_done()) {
    if (auto left = b.parser->content_length_remaining(); left && *left > 0) b.direct = *left;
  }
  Result<size_t> r = size_t{0};
  if (b.direct) {
    // Capped so that the read stops at the end of this body: with 99,000 bytes left and a
    // 65,536-byte buf, the next call asks for at most 65,536 and the one after a full read for
    // 33,464.
    r = b.conn->stream->ReadSome(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), *b.direct))));
    // The stream ended before the declared length: an error, so that a cut body does not pass for
    // a whole one.
    if (r && *r == 0) r = Fail(Error("read response body: unexpected EOF"));
    if (r) {
      *b.direct -= *r;
      if (*b.direct == 0) b.Release(true);
      return r;
    }
    r = Fail(Wrap(r.error(), "read response body"));
  } else {
    r = ReadBodySome(*b.bs, b.conn->buf, *b.parser, buf, "read response body");
  }
  if (!r) {
    // Once the context has ended, its cause is reported in place of the stream error.
    Error e = b.ctx.Done() ? Wrap(b.ctx.Cause(), "read response body") : r.error();
    b.failed = e;
    b.Release(false);
    return Fail(e);
  }
  if (*r == 0 || b.parser->is_done()) {
    size_t n = *r;
    b.Release(true);
    return n;
  }
  return r;
}

Result<std::string> ClientResponse::ReadAll(size_t limit) {
  auto out = ReadAllFrom([this](std::span<uint8_t> b) { return Read(b); }, limit);
  // After a failure the rest of the body is of no use, so the connection is given up at once.
  if (!out) Close();
  return out;
}

void ClientResponse::Close() {
  if (body_) {
    // A body left partly read, through the parser or direct, counts as incomplete: its connection
    // is closed, because the unread bytes would be taken for the next response.
    body_->Release(body_->parser && body_->parser->is_done());
    body_.reset();
  }
}

Client::Client(ClientOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}
Client::~Client() = default;

namespace {

// The request head, and the body when it is a small string.
std::string RequestHead(const ClientRequest& req, const Url& u, bool chunked,
                        std::optional<uint64_t> length) {
  std::string out;
  out.reserve(256);
  out += req.method;
  out += ' ';
  out += u.target;
  out += " HTTP/1.1\r\n";
  // A Host set by the caller goes out with the other header lines instead.
  if (!req.header.Has("Host")) {
    out += "Host: ";
    out += u.host;
    out += "\r\n";
  }
  Header h = req.header;
  // The framing lines come from the body actually sent; a caller's differing value would make the
  // server misjudge where the request ends.
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");
  AppendHeaderLines(out, h);
  if (chunked) {
    // An empty POST sends "Content-Length: 0"; an empty GET or HEAD sends no length at all.
    out += "Transfer-Encoding: chunked\r\n";
  } else if (length && (*length > 0 || (req.method != "GET" && req.method != "HEAD"))) {
    out += "Content-Length: " + std::to_string(*length) + "\r\n";
  }
  out += "\r\n";
  return out;
}

Status WriteString(Stream& s, std::string_view d) {
  return s.WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
}

// Streams the request body. Stops early (setting `answered`) when the
// server has started to answer meanwhile, e.g. refusing the upload: the
// answer is read then instead of pushing the rest of the body at a server
// that no longer reads it.
Status WriteBody(Stream& s, const ClientRequest& req, bool chunked, bool& answered) {
  if (!req.bodyReader) return Ok();
  std::vector<uint8_t> chunk(64 * 1024);
  uint64_t sent = 0;
  for (;;) {
    if (PeerReadable(s.PollHandle())) {
      answered = true;
      return Ok();
    }
    TAVIK_ASSIGN(size_t n, req.bodyReader(std::span<uint8_t>(chunk.data(), chunk.size())));
    if (n == 0) break;
    sent += n;
    // Checked before the chunk is written: bytes beyond the declared length would reach the server
    // as the start of another request.
    if (req.contentLength && sent > *req.contentLength)
      return Fail(Errorf("http: ContentLength={} with Body length {}", *req.contentLength, sent));
    if (chunked) {
      char head[24];
      // A full chunk of 65,536 bytes gives "10000\r\n". Even 16 hex digits with the line end and
      // the terminator take 19 bytes, so head suffices.
      int hn = snprintf(head, sizeof head, "%zx\r\n", n);
      TAVIK_TRY(WriteString(s, std::string_view(head, size_t(hn))));
      TAVIK_TRY(s.WriteAll(std::span<const uint8_t>(chunk.data(), n)));
      TAVIK_TRY(WriteString(s, "\r\n"));
    } else {
      TAVIK_TRY(s.WriteAll(std::span<const uint8_t>(chunk.data(), n)));
    }
  }
  if (req.contentLength && sent < *req.contentLength)
    return Fail(Errorf("http: ContentLength={} with Body length {}", *req.contentLength, sent));
  // The zero-sized chunk ends the body, which is why the loop leaves on n == 0 before it writes a
  // chunk.
  if (chunked) TAVIK_TRY(WriteString(s, "0\r\n\r\n"));
  return Ok();
}

}  // namespace

// Returns once the final response head is parsed; the body is read later through the response.
// There are at most two attempts: the first may take a pooled connection, the second always dials.
Result<ClientResponse> Client::Do(const Context& ctx, ClientRequest req) {
  auto impl = impl_;
  TAVIK_ASSIGN(Url u, ParseUrl(req.url));
  if (req.method.empty()) req.method = "GET";
  // Bytes from 0x80 up are refused either way: as signed char they are negative, as unsigned char
  // above 0x7f.
  for (char c : req.method)
    if (c <= ' ' || c >= 0x7f) return Fail(Errorf("net/http: invalid method {}", Quote(req.method)));
  std::string key = Impl::Key(u);
  std::string what = fmt::format("{} {}", req.method, Quote(req.url));
  bool streamed = static_cast<bool>(req.bodyReader);
  bool chunked = streamed && !req.contentLength;
  std::optional<uint64_t> length = streamed ? req.contentLength : std::optional<uint64_t>(req.body.size());
  std::string head = RequestHead(req, u, chunked, length);
  bool headRequest = req.method == "HEAD";

  for (int attempt = 0;; ++attempt) {
    if (ctx.Done()) return Fail(Wrap(ctx.Cause(), what));
    std::unique_ptr<PooledConn> conn = attempt == 0 ? impl->TakeIdle(key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto d = impl->DialConn(ctx, u);
      if (!d) return Fail(Wrap(d.error(), what));
      conn = std::move(*d);
    }
    Stream& st = *conn->stream;
    // Declared after conn, so on an early return or a retry it is destroyed before the stream it
    // points to.
    CloseOnDone abort(ctx, &st);
    st.SetWriteDeadline(TimePoint::max());
    st.SetReadDeadline(TimePoint::max());

    // Write the request; a small string body goes with the head.
    Status wrote;
    bool answeredEarly = false;
    if (!streamed && req.body.size() <= 64 * 1024) {
      wrote = WriteString(st, head + req.body);
    } else {
      wrote = WriteString(st, head);
      if (wrote) wrote = streamed ? WriteBody(st, req, chunked, answeredEarly) : WriteString(st, req.body);
    }
    // Recognised by the start of the message: the texts in WriteBody and this prefix must change
    // together.
    bool bodyReaderFailed =
        !wrote && streamed && wrote.error().Message().rfind("http: ContentLength", 0) == 0;

    // Read the response head (also after a failed write: the server may have
    // answered before it stopped reading).
    auto body = std::make_unique<ClientResponse::Body>();
    body->bs = std::make_unique<BeastStream>(st);
    HeadScan scan(impl->HeadLimit());
    // A parser takes one message, so each interim answer needs a new one. body_limit is lifted
    // because Beast caps response bodies by default, and skip is set because an answer to HEAD may
    // declare a length without sending a body.
    auto freshParser = [&] {
      body->parser.emplace();
      body->parser->header_limit(uint32_t(impl->HeadLimit() + 1));
      body->parser->body_limit(boost::none);
      body->parser->eager(false);
      if (headRequest) body->parser->skip(true);
      scan.Reset();
    };
    freshParser();
    size_t before = conn->buf.size();
    // The server may still be waiting for the rest of the declared length, so no answer is
    // awaited.
    if (bodyReaderFailed) {
      st.Close();
      return Fail(Wrap(wrote.error(), what));
    }
    if (!wrote) {
      // Only an answer already on its way is of interest after a failed write, hence the short
      // wait.
      st.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    } else if (impl->opts.responseHeaderTimeout > Duration::zero()) {
      st.SetReadDeadline(std::chrono::steady_clock::now() + impl->opts.responseHeaderTimeout);
    }
    Status head;
    bool anyRead = false;
    for (;;) {
      head = ReadHead(st, conn->buf, scan, what, [&] { anyRead = true; });
      if (head) head = ParseHead(*body->parser, conn->buf, scan, what);
      if (!head) break;
      int code = int(body->parser->get().result_int());
      // 101 is a final answer, so it leaves the loop. The read deadline is not renewed here:
      // interim answers count against the same responseHeaderTimeout.
      if (code >= 100 && code < 200 && code != 101) {
        // An interim answer (100 Continue): the real one follows.
        freshParser();
        continue;
      }
      break;
    }
    if (!head) {
      // A single byte of an answer shows that the server has acted on the request, which rules out
      // sending it again.
      bool nothingRead = before == 0 && !anyRead;
      st.Close();
      if (ctx.Done()) return Fail(Wrap(ctx.Cause(), what));
      // A reused connection the server had closed meanwhile: try a fresh one.
      if (reused && nothingRead && attempt == 0 && Replayable(req)) continue;
      // The write failed first, so its error is preferred to that of the read that followed.
      if (!wrote) return Fail(Wrap(wrote.error(), what));
      if (head.error().Is(ErrTimeout) && impl->opts.responseHeaderTimeout > Duration::zero())
        return Fail(Error::Wrapped(fmt::format("{}: timeout awaiting response headers", what), ErrTimeout));
      return Fail(head.error());
    }
    // responseHeaderTimeout covers the head alone; a slow body is bounded by the context.
    st.SetReadDeadline(TimePoint::max());

    ClientResponse resp;
    auto& msg = body->parser->get();
    resp.status = int(msg.result_int());
    resp.header = ToHeader(msg.base());
    if (!body->parser->chunked()) {
      if (auto cl = body->parser->content_length()) resp.contentLength = *cl;
    }
    body->client = impl;
    body->key = key;
    body->ctx = ctx;
    // A failed or early answered upload leaves the request unfinished on the wire, and need_eof
    // means that the body ends only when the connection does; neither connection can carry another
    // request.
    body->reusable = wrote.has_value() && !answeredEarly && msg.keep_alive() && !body->parser->need_eof() &&
                     !WantsClose(req.header);
    // Only the pointer moves; the Stream stays where it is, so the reference held by body->bs
    // remains valid.
    body->conn = std::move(conn);
    abort.Disarm();
    body->abort = CloseOnDone(ctx, body->conn->stream.get());
    resp.body_ = std::move(body);
    // With no body to read (HEAD, 204, length 0) the connection is released now, without waiting
    // for the caller to read.
    if (resp.body_->parser->is_done()) resp.body_->Release(true);
    return resp;
  }
}

Result<ClientResponse> Client::Get(const Context& ctx, std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return Do(ctx, std::move(r));
}

// The header set here has no Idempotency-Key, so Replayable refuses a POST: if the pooled
// connection turns out dead, the caller gets the error. The same holds for Put.
Result<ClientResponse> Client::PostJSON(const Context& ctx, std::string url, std::string json) {
  ClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.header.Set("Content-Type", "application/json");
  r.body = std::move(json);
  return Do(ctx, std::move(r));
}

Result<ClientResponse> Client::Put(const Context& ctx, std::string url, std::string body,
                                   std::string contentType) {
  ClientRequest r;
  r.method = "PUT";
  r.url = std::move(url);
  r.header.Set("Content-Type", contentType);
  r.body = std::move(body);
  return Do(ctx, std::move(r));
}

// Connections held by unfinished responses are not in the map; they can still enter the pool
// afterwards.
void Client::CloseIdleConnections() {
  std::lock_guard l(impl_->mu);
  impl_->idle.clear();
}

// May include expired connections: they are removed only when TakeIdle or PutIdle comes to their
// key.
size_t Client::IdleConnections() const {
  std::lock_guard l(impl_->mu);
  size_t n = 0;
  for (auto& [k, q] : impl_->idle) n += q.size();
  return n;
}

}  // namespace tavik::http
