/*
 * Answers buddies' requests on their hosted blobs. ServeHTTP takes the peer's ID from the
 * transport, asks for its grant, puts that into the request's context and lets the mux pick the
 * method for the route. The methods pass the same peer ID to the store as the blobs' owner, never
 * one taken from the URL. Store errors go through one function that chooses the status.
 */
#include "host/server.h"

#include <charconv>

#include "base/timefmt.h"
#include "transport/transport.h"

namespace tavik::host {

namespace {

constexpr std::string_view kStorageDiskFull = "{\"error\":{\"code\":\"disk_full\"}}\n";
constexpr std::string_view kStorageQuota = "{\"error\":{\"code\":\"quota\"}}\n";

// The grant the gate put into the request's context (absent: quota 0, not
// read-only).
Grant grantOf(const http::Request& r) {
  const Grant* g = r.Ctx().Value<Grant>();
  return g ? *g : Grant{};
}

void writeJSON(http::ResponseWriter& w, const std::string& body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // The encoders return text without a line feed, so it is added here.
  w.Write(body + "\n").IgnoreError();  // a peer that went away gets nothing
}

void setMetaHeaders(http::ResponseWriter& w, const Meta& m) {
  w.Headers().Set(kLengthHeader, std::to_string(m.length));
  w.Headers().Set(kModTimeHeader, FormatRFC3339Nano(m.modTime));
}

// The whole string has to be one decimal number that fits. from_chars takes a minus but no plus,
// so a plus is cut off first: "+12" gives 12, while "", "+" and "12x" give nothing.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Handler::Handler(std::shared_ptr<Store> store, GrantFunc grant, PeerFunc onSeen, Logger log)
    : store_(std::move(store)), grant_(std::move(grant)), onSeen_(std::move(onSeen)), log_(std::move(log)) {
  // The routes capture a plain this: the mux belongs to the handler, and shared_from_this() does
  // not work yet inside a constructor.
  auto route = [this](std::string_view pattern,
                      void (Handler::*fn)(http::Request&, http::ResponseWriter&) const) {
    auto st =
        mux_.Handle(pattern, [this, fn](http::Request& r, http::ResponseWriter& w) { (this->*fn)(r, w); });
    if (!st) std::abort();  // a malformed built-in pattern is a programming error
  };
  route("GET /v1/ping", &Handler::ping);
  route("GET /v1/blobs", &Handler::list);
  route("HEAD /v1/blobs/{id}", &Handler::stat);
  route("GET /v1/blobs/{id}", &Handler::get);
  route("PUT /v1/blobs/{id}", &Handler::put);
  route("DELETE /v1/blobs/{id}", &Handler::del);
  route("POST /v1/blobs/{id}/challenge", &Handler::challenge);
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Store> store, GrantFunc grant, PeerFunc onSeen,
                                    Logger log) {
  return std::make_shared<Handler>(std::move(store), std::move(grant), std::move(onSeen), std::move(log));
}

// The returned function shares ownership, so the handler lives as long as a server holds it. This
// needs a handler already owned by a shared_ptr, as NewHandler makes it.
http::Handler Handler::HTTP() {
  return [self = shared_from_this()](http::Request& r, http::ResponseWriter& w) { self->ServeHTTP(r, w); };
}

void Handler::ServeHTTP(http::Request& r, http::ResponseWriter& w) const {
  std::string peer = transport::PeerID(r);
  if (peer.empty()) {
    http::WriteError(w, 401, "unauthenticated");
    return;
  }
  // Without a grant function everyone is refused, and any error from it counts as no agreement.
  auto g = grant_ ? grant_(r.Ctx(), peer) : Result<Grant>(Fail("no grant function"));
  if (!g) {
    http::WriteError(w, 403, "no hosting agreement");
    return;
  }
  // Called only after the grant is found, so peers without an agreement are not reported.
  if (onSeen_) onSeen_(r.Ctx(), peer);
  // Must come before the mux runs: grantOf reads the grant from here and would otherwise fall back
  // to quota 0 and not read-only.
  r.SetCtx(WithValue(r.Ctx(), *g));
  mux_.ServeHTTP(r, w);
}

void Handler::fail(http::Request& r, http::ResponseWriter& w, const Error& err) const {
  // Both storage refusals use 507, so only the code in the body tells a full disk from a used-up
  // quota.
  auto storage = [&](std::string_view body) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(507);
    w.Write(body).IgnoreError();  // as above
  };
  if (err.Is(ErrHostDiskFull)) return storage(kStorageDiskFull);
  if (err.Is(ErrBlobNotFound)) return http::WriteError(w, 404, "Not Found");
  if (err.Is(ErrBlobExists)) return http::WriteError(w, 409, "Conflict");
  if (err.Is(ErrQuotaExceeded)) return storage(kStorageQuota);
  if (err.Is(ErrInvalidBlobID) || err.Is(ErrInvalidOwnerID) || err.Is(ErrBodyTooShort)) {
    return http::WriteError(w, 400, "Bad Request");
  }
  if (err.Is(ErrInvalidRange)) return http::WriteError(w, 416, "Requested Range Not Satisfiable");
  if (err.Is(ErrBlobTooLarge)) return http::WriteError(w, 413, "Request Entity Too Large");
  // Errors not matched above are logged in full, while the peer sees just a bare 500.
  log_.Error("host request failed", {{"err", err}, {"method", r.Method()}, {"path", r.Path()}});
  http::WriteError(w, 500, "Internal Server Error");
}

void Handler::ping(http::Request& r, http::ResponseWriter& w) const {
  std::string peer = transport::PeerID(r);
  auto used = store_->Usage(r.Ctx(), peer);
  if (!used) return fail(r, w, used.error());
  auto disk = store_->DiskSpace(r.Ctx());
  // If the disk query fails, diskFull is reported as false and the ping still succeeds.
  writeJSON(w, EncodePing({grantOf(r).quota, *used, disk && disk->Low()}));
}

void Handler::list(http::Request& r, http::ResponseWriter& w) const {
  // Collected in full before anything is written, so an error halfway through the listing can
  // still be answered with an error status.
  std::vector<Meta> all;
  auto st = store_->List(r.Ctx(), transport::PeerID(r), r.Query("prefix"), [&](const Meta& m) {
    all.push_back(m);
    return Ok();
  });
  if (!st) return fail(r, w, st.error());
  writeJSON(w, EncodeMetaList(all));
}

void Handler::stat(http::Request& r, http::ResponseWriter& w) const {
  auto m = store_->Stat(r.Ctx(), transport::PeerID(r), r.PathValue("id"));
  if (!m) return fail(r, w, m.error());
  setMetaHeaders(w, *m);
  w.WriteHeader(200);
}

void Handler::get(http::Request& r, http::ResponseWriter& w) const {
  const std::string peer = transport::PeerID(r), id = r.PathValue("id");
  // A length of -1 stands for the whole blob.
  int64_t offset = 0, length = -1;
  // A range counts only when length is given, and then offset must be there too: length=5 alone
  // gets 416.
  if (!r.Query("length").empty()) {
    auto o = parseInt(r.Query("offset")), l = parseInt(r.Query("length"));
    if (!o || !l || *l < 0) return fail(r, w, ErrInvalidRange);
    offset = *o;
    length = *l;
  }
  auto m = store_->Stat(r.Ctx(), peer, id);
  if (!m) return fail(r, w, m.error());
  // Comparing with the rest of the blob avoids the overflow that offset + length could cause. For
  // a blob of 100 bytes, offset 90 with length 10 passes, and length 11 exceeds the remaining 10
  // and is refused.
  if (length != -1 && (offset < 0 || offset > m->length || length > m->length - offset)) {
    return fail(r, w, ErrInvalidRange);
  }
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("Content-Length", std::to_string(length < 0 ? m->length : length));
  setMetaHeaders(w, *m);
  // Until the first write a failed read can still become an error status; after it the response is
  // under way and the failure can only be logged.
  bool begun = false;
  auto st = store_->Get(r.Ctx(), peer, id, offset, length, [&](std::span<const uint8_t> b) {
    begun = true;
    return w.Write(b);
  });
  if (st) return;
  if (!begun) {
    w.Headers().Del(kLengthHeader);
    w.Headers().Del(kModTimeHeader);
    return fail(r, w, st.error());
  }
  log_.Warn("host: read blob", {{"err", st.error()}});
}

void Handler::put(http::Request& r, http::ResponseWriter& w) const {
  const Grant g = grantOf(r);
  if (g.readOnly) return http::WriteError(w, 403, "hosting paused");
  auto declared = r.ContentLength();
  if (!declared) return http::WriteError(w, 411, "Content-Length required");
  // Compared while still unsigned; past this bound the casts to int64_t below lose nothing.
  if (*declared > static_cast<uint64_t>(kMaxBlobSize)) return fail(r, w, ErrBlobTooLarge);
  const std::string peer = transport::PeerID(r);
  uint64_t left = *declared;
  // Hands the store at most the declared bytes, then 0 for the end: with 10 declared and a buffer
  // of 4 it gives up to 4, 4 and 2. It refers to locals of this call, so it must not be kept after
  // Put returns.
  Reader body = [&](std::span<uint8_t> buf) -> Result<size_t> {
    if (left == 0) return size_t{0};
    if (buf.size() > left) buf = buf.first(static_cast<size_t>(left));
    TAVIK_ASSIGN(size_t n, r.Read(buf));
    left -= n;
    return n;
  };
  auto m = store_->Put(r.Ctx(), peer, r.PathValue("id"), body, static_cast<int64_t>(*declared), g.quota,
                       PutOptions{.doNotRecreate = r.Query("doNotRecreate") == "1"});
  if (!m) {
    // The hook is optional and runs for a full disk only, not for an exceeded quota.
    if (m.error().Is(ErrHostDiskFull) && onDiskFull) onDiskFull(r.Ctx(), peer);
    return fail(r, w, m.error());
  }
  setMetaHeaders(w, *m);
  w.WriteHeader(201);
}

void Handler::del(http::Request& r, http::ResponseWriter& w) const {
  // A read-only grant stops uploads and deletions; listing, reading and challenges go on.
  if (grantOf(r).readOnly) return http::WriteError(w, 403, "hosting paused");
  auto st = store_->Delete(r.Ctx(), transport::PeerID(r), r.PathValue("id"));
  if (!st) return fail(r, w, st.error());
  w.WriteHeader(204);
}

void Handler::challenge(http::Request& r, http::ResponseWriter& w) const {
  auto text = r.ReadAll(kMaxChallengeBody);
  if (!text) return http::WriteError(w, 400, "invalid body");
  auto req = DecodeChallengeRequest(*text);
  // Broken JSON or a nonce that is not base64 ends here, before the store is asked.
  if (!req) return http::WriteError(w, 400, "invalid body");
  auto h = store_->Challenge(r.Ctx(), transport::PeerID(r), r.PathValue("id"), req->nonce);
  if (!h) return fail(r, w, h.error());
  writeJSON(w, EncodeChallengeResponse({Bytes(h->begin(), h->end())}));
}

}  // namespace tavik::host
