// libcurl under Client::Do. Each pooled handle pairs an easy handle with a
// multi handle of its own: the multi's connection cache keeps connections
// alive between requests, and curl_multi_wakeup lets a context end a request
// at once from any thread.
#include <curl/curl.h>

#include <mutex>

#include "coordclient/transport.h"

namespace tavik::coordclient {

namespace {

// libcurl must be set up before its other functions are used. Both ParseURL and the Transport
// constructor call this, in either order and from any thread, and call_once lets only the first
// one do the work.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies one part of the URL and frees curl's own copy. A part the URL does not have gives an
// empty text, so absent and empty look the same to ParseURL.
std::string Part(CURLU* u, CURLUPart what) {
  char* s = nullptr;
  if (curl_url_get(u, what, &s, 0) != CURLUE_OK || !s) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

// What the two callbacks collect for one request. It lives on the stack of Send, which reads it
// once the transfer has ended.
struct Sink {
  std::string body;
  // Tells OnBody's own stop at the size limit from any other write error.
  bool capped = false;
  bool bodyStarted = false;
  bool headersDone = false;
  int lastStatus = 0;
};

// Keeps at most kMaxAnswerBytes. With 10 bytes of room and a chunk of 16, the first 10 are kept
// and the transfer stops; a chunk that fits exactly does not count as capped.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  s->bodyStarted = true;
  size_t room = kMaxAnswerBytes - s->body.size();
  if (len > room) {
    s->body.append(data, room);
    s->capped = true;
    // Taking fewer bytes than offered makes curl end with CURLE_WRITE_ERROR, which Send turns back
    // into success when `capped` is set.
    return 0;  // stop: whatever follows is not read
  }
  s->body.append(data, len);
  return len;
}

// Called by curl for each header line, over all answers of a redirect chain, so a status line
// starts the state afresh.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    s->headersDone = false;
    auto sp = line.find(' ');
    // For "HTTP/1.1 200 OK" the three characters after the first space give 200. The copy is
    // needed because atoi wants a terminated text and curl's data is not terminated.
    s->lastStatus = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    // The end of an answer's headers; a 1xx or a redirect is followed by another.
    s->headersDone = s->lastStatus >= 200 && !(s->lastStatus >= 300 && s->lastStatus < 400);
  }
  return size * n;
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view url) {
  GlobalInit();
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return Fail("out of memory");
  std::string text(url);
  // Schemes that libcurl does not support are let through, so a caller has to check `scheme`
  // itself. The path keeps segments such as "/../" as written.
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return Fail(Errorf("parse {}: {}", text, curl_url_strerror(rc)));
  ParsedURL p;
  p.scheme = Part(u.get(), CURLUPART_SCHEME);
  p.host = Part(u.get(), CURLUPART_HOST);
  // An IPv6 host comes back in brackets: "[::1]" becomes "::1" here, while `normalised` keeps
  // them.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
    p.host = p.host.substr(1, p.host.size() - 2);
  p.path = Part(u.get(), CURLUPART_PATH);
  if (p.path.empty()) p.path = "/";
  p.query = Part(u.get(), CURLUPART_QUERY);
  p.normalised = Part(u.get(), CURLUPART_URL);
  return p;
}

struct Client::Transport::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Handle() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  // Either pointer can be null when its init failed. Send detaches the easy handle from the multi
  // before it lets go of a Handle.
  ~Handle() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

Client::Transport::Transport(std::chrono::milliseconds timeout, std::string caFile, bool allowPlainRedirects)
    : timeout_(timeout), caFile_(std::move(caFile)), allowPlainRedirects_(allowPlainRedirects) {
  GlobalInit();
}

Client::Transport::~Transport() = default;

// Hands out the handle returned last, or a new one when none is idle; nullptr means curl could not
// create it. The lock covers only the pool, not the creation.
std::shared_ptr<Client::Transport::Handle> Client::Transport::take() {
  {
    std::lock_guard l(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_shared<Handle>();
  if (!h->easy || !h->multi) return nullptr;
  return h;
}

// Keeps at most 64 idle handles; one more is destroyed, together with its cached connections.
void Client::Transport::give(std::shared_ptr<Handle> h) {
  std::lock_guard l(mu_);
  if (idle_.size() < 64) idle_.push_back(std::move(h));
}

std::expected<Answer, ExchangeError> Client::Transport::Send(const Context& ctx, const Exchange& ex) {
  auto fail = [](Error e, bool after = false) { return std::unexpected(ExchangeError{std::move(e), after}); };
  if (ctx.Done()) return fail(ctx.Cause());
  auto h = take();
  if (!h) return fail(Error("curl: cannot create a handle"));
  CURL* e = h->easy;
  // Clears the options of the previous request, which point to that call's sink, error buffer and
  // headers. The connections stay, since they belong to the multi handle.
  curl_easy_reset(e);

  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : ex.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No header beyond the signature and the content type: drop curl's own.
  headers = curl_slist_append(headers, "Accept:");
  // Otherwise curl may announce a larger body with "Expect: 100-continue" and wait for the server
  // before sending it.
  headers = curl_slist_append(headers, "Expect:");
  // curl does not copy the list, so it has to outlive the transfer; the owner frees it on every
  // return.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);

  curl_easy_setopt(e, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Applies to redirect targets only: the first URL may be plain http, but a redirect to http
  // fails unless allowed.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, allowPlainRedirects_ ? "http,https" : "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole request, redirects included, not just the connecting.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(timeout_.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!caFile_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
  if (ex.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (ex.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (ex.sendBody) {
      // The explicit size lets a body hold zero bytes or be empty. curl reads the body from `ex`
      // without copying it, so `ex` must stay unchanged until Send returns.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(ex.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, ex.body.data());
    }
    // Only replaces the method word: a PUT with a body is sent like a POST, under the name PUT.
    if (ex.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  }

  CURLM* m = h->multi;
  if (curl_multi_add_handle(m, e) != CURLM_OK) return fail(Error("curl: cannot start the request"));
  // A weak pointer, so that the registration does not keep the handle alive; lock() holds it just
  // for the wakeup.
  std::weak_ptr<Handle> weak = h;
  DoneRegistration reg = ctx.OnDone([weak] {
    if (auto hh = weak.lock()) curl_multi_wakeup(hh->multi);
  });

  bool cancelled = false;
  CURLcode result = CURLE_OK;
  // Completion is checked before cancellation, so a transfer that finishes in the same round as
  // the context still counts as finished.
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    // Returns early on socket activity or a wakeup, and after a second at the latest, when the
    // context is checked again.
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  // Ends the registration before the handle can return to the pool and serve another request.
  reg.Reset();
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, e);
  // The handle goes back only after a clean end, so a broken transfer leaves
  // no half-used connection in a pool.
  bool clean = !cancelled && (result == CURLE_OK || (result == CURLE_WRITE_ERROR && sink.capped));
  // An answer cut at the size limit counts as a clean end. In the other cases the handle is
  // destroyed when `h` goes out of scope.
  if (clean) give(std::move(h));

  bool after = sink.bodyStarted || sink.headersDone;
  if (cancelled) return fail(ctx.Cause(), after);
  if (result == CURLE_WRITE_ERROR && sink.capped) result = CURLE_OK;
  if (result != CURLE_OK) {
    // curl's detailed text is preferred; the buffer also holds the multi error copied in the loop.
    // The general text for the code is used when it is empty.
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return fail(Error(std::move(why)), after);
  }
  return Answer{int(status), std::move(sink.body)};
}

}  // namespace tavik::coordclient
