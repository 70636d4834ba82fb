// The blob storage at a buddy: every blob operation of the repository
// library becomes one request of the host blob protocol. Also the
// integrity challenges, the ping, the upload counters and the limiter.
#include <algorithm>
#include <charconv>
#include <map>

#include "base/crypto.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "engine/internal.h"
#include "host/protocol.h"

namespace tavik::engine {

// Turns blob-storage calls into HTTP requests to a buddy and the answers back into the library's
// errors. peerStorage puts the retry policy around a remoteStorage, and that policy repeats
// transport failures but not answers. Blob lengths learned from listings, metadata, whole reads
// and uploads feed readAhead, which serves runs of small pack reads from memory. Uploads pass the
// process-wide token bucket, add to a per-buddy counter and leave a challenge that RunChallenges
// replays later. Targets must be registered before the library can open a storage from saved
// options.
const Error ErrNotAccepted = Error::Sentinel("buddy has not accepted the pairing yet");
const Error ErrBuddyQuotaFull = Error::Sentinel("storage at buddy is full");
const Error ErrBuddyDiskFull = Error::Sentinel("disk at buddy is full");
const Error ErrIntegrity = Error::Sentinel("buddy failed an integrity challenge");

namespace {

// Caps the text taken from an error answer: a body of 600 bytes appears as its first 512 in the
// message.
constexpr size_t kStatusBodyLimit = 512;
constexpr size_t kChallengeAnswerLimit = 4096;
constexpr size_t kPingAnswerLimit = 4096;
constexpr size_t kListAnswerLimit = size_t{256} << 20;
constexpr int64_t kMinBurst = 65536;

// One instance serves the whole process. The mutex guards the maps and the limiter pointer, not
// what the pointers lead to, which is why the counters are atomics and the bucket has its own
// lock.
struct Registry {
  std::mutex mu;
  std::map<std::string, Target, std::less<>> targets;
  std::map<std::string, std::shared_ptr<std::atomic<int64_t>>, std::less<>> counters;
  std::shared_ptr<TokenBucket> limiter;
};

// Answers of the buddy that are no blob-storage sentinel ("buddy answered
// %d: %s") and local refusals carry these identities, so the retry rules can
// tell them from transport failures.
const Error errAnswer = Error::Sentinel("buddy answered");
const Error errBuild = Error::Sentinel("build request");

Registry& registry() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

std::once_flag kindOnce;

// Reverses ConnectionInfo: takes the buddy ID from the options and looks up its registered Target.
// Missing or non-string IDs leave `id` empty and go through the same lookup. The registry lock is
// held while the storage is built, and it is not recursive, so that construction must not call
// counter or uploadLimiter.
Result<std::shared_ptr<repo::BlobStorage>> openPeerStorage(const nlohmann::json& options) {
  std::string id;
  if (options.is_object() && options.contains("buddyId") && options["buddyId"].is_string()) {
    id = options["buddyId"].get<std::string>();
  }
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.targets.find(id);
  if (it == r.targets.end()) return Fail(Errorf("no connection to buddy {}", id));
  return peerStorage(it->second);
}

// Searches for the code in double quotes anywhere in the body instead of parsing it, so a
// plain-text answer that holds the bare word does not match.
bool bodyNames(std::string_view body, std::string_view code) {
  return body.find("\"" + std::string(code) + "\"") != std::string_view::npos;
}

// "X-Blob-Length" and "X-Blob-Modtime" of an answer.
Result<repo::BlobMetadata> metaFromHeaders(const repo::BlobID& id, const http::Header& h) {
  std::string len = h.Get(host::kLengthHeader);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  // from_chars stops quietly at the first character that is no digit, so the end pointer is
  // checked too: "12x" gives 12 with p at the x and is refused. A number too large for int64_t
  // sets ec.
  if (len.empty() || ec != std::errc() || p != len.data() + len.size()) {
    return Fail(Wrap(Errorf("parse {}", Quote(len)), "invalid length header"));
  }
  auto t = ParseRFC3339(h.Get(host::kModTimeHeader));
  if (!t) return Fail(Wrap(t.error(), "invalid time header"));
  return repo::BlobMetadata{id, n, *t};
}

// Reads the answer's body into `out` (at most `limit` bytes; more is an
// error naming the limit).
Status readBody(http::ClientResponse& resp, Bytes& out, size_t limit) {
  // The buffer grows (and is zeroed) once to the declared length, plus one
  // byte to see the end; reads then land in place.
  size_t cap = resp.contentLength && *resp.contentLength <= limit
                   ? static_cast<size_t>(*resp.contentLength) + 1
                   : std::min<size_t>(limit + 1, 64 << 10);
  // A declared length of 10 gives 11 bytes: ten are filled and the next read still has room to
  // report the end with 0. Without the spare byte the full buffer would have to be doubled first.
  out.resize(cap);
  size_t got = 0;
  for (;;) {
    // Reaching this point means got <= limit, so the buffer grows by at least one byte and the
    // span below is never empty; a read of 0 can therefore only mean the end. Growth stops at
    // limit + 1, enough to prove a body too long.
    if (got == out.size()) out.resize(std::min(out.size() * 2, limit + 1));
    auto n = resp.Read(std::span<uint8_t>(out.data() + got, out.size() - got));
    if (!n) {
      out.resize(got);
      return Fail(n.error());
    }
    got += *n;
    if (got > limit) {
      // Leaves out.size() above the limit, by which getRange tells an overlong body from a broken
      // read.
      out.resize(got);
      return Fail(Errorf("body larger than {} bytes", limit));
    }
    if (*n == 0) break;
  }
  out.resize(got);
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide state

void registerTarget(const Target& t) {
  // The kind is registered once, however many targets follow. A later target with the same buddy
  // ID replaces the earlier one for the next open.
  std::call_once(kindOnce, [] { repo::RegisterStorageKind(std::string(kStorageKind), openPeerStorage); });
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.targets[t.buddyID] = t;
}

// Returns a shared atomic that callers use without the registry lock. The first question about an
// ID creates its counter at 0, so UploadedBytes also works for a buddy that has received nothing.
std::shared_ptr<std::atomic<int64_t>> counter(std::string_view buddyID) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.counters.find(buddyID);
  if (it == r.counters.end()) {
    it = r.counters.emplace(std::string(buddyID), std::make_shared<std::atomic<int64_t>>(0)).first;
  }
  return it->second;
}

std::shared_ptr<TokenBucket> uploadLimiter() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  return r.limiter;
}

void setUploadLimiter(std::shared_ptr<TokenBucket> b) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.limiter = std::move(b);
}

repo::RetryPolicy peerRetries() {
  repo::RetryPolicy p;
  p.attempts = 3;
  p.initialBackoff = std::chrono::seconds(1);
  p.backoffMultiplier = 2;
  p.maxBackoff = std::chrono::seconds(2);
  // doRequest does not look at this field: it gives up on a failed build, returns every answer,
  // and repeats just the failures of client.Do.
  p.transient = transportFailure;
  p.onGiveUp = [](const Error& last) { return Wrap(last, "buddy not reachable"); };
  return p;
}

// Rules out known final outcomes by identity before asking the library. A full quota (507) thus
// ends after one request, while a refused connection is tried again.
bool transportFailure(const Error& e) {
  for (const Error* definite :
       {&errAnswer, &errBuild, &ErrNotAccepted, &ErrBuddyQuotaFull, &ErrBuddyDiskFull}) {
    if (e.Is(*definite)) return false;
  }
  return repo::IsTransientStorageError(e);
}

std::shared_ptr<repo::BlobStorage> peerStorage(const Target& t) {
  return std::make_shared<repo::RetryingStorage>(std::make_shared<remoteStorage>(t), peerRetries());
}

void Engine::SetUploadLimit(int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) return setUploadLimiter(nullptr);
  // The burst is one second's worth but at least kMinBurst: 1,000 bytes per second gives 65,536,
  // and 1,000,000 gives 1,000,000. Without the floor, PutBlob would cut its chunks to 1,000 bytes.
  setUploadLimiter(
      std::make_shared<TokenBucket>(double(bytesPerSecond), std::max(bytesPerSecond, kMinBurst)));
}

int64_t Engine::UploadedBytes(std::string_view buddyID) { return counter(buddyID)->load(); }

// ---------------------------------------------------------------------------
// Requests

std::string blobURL(const Target& t, std::string_view id, std::string_view query) {
  // The ID is escaped here but the query is appended as it stands, so callers must pass it already
  // encoded.
  std::string u = t.baseURL + std::string(host::kBlobsPath) + "/" + URLEscape(id);
  if (!query.empty()) u += "?" + std::string(query);
  return u;
}

// Calls `make` again for each attempt, because the request is moved into the client and a partly
// read body cannot be rewound. An answer is returned whatever its status; only a failure to get
// one is retried. Null `rules` mean a single attempt.
Result<http::ClientResponse> doRequest(const Context& ctx, http::Client& client, const RequestFactory& make,
                                       const repo::RetryPolicy* rules) {
  const int attempts = rules ? std::max(1, rules->attempts) : 1;
  for (int attempt = 1;; attempt++) {
    auto req = make();
    // Joining keeps both identities: callers can still match the original error, and
    // transportFailure recognises errBuild and does not retry.
    if (!req)
      return Fail(Error::Wrapped("build request: " + req.error().Message(), Join({req.error(), errBuild})));
    auto resp = client.Do(ctx, std::move(*req));
    // Once the context has ended, the error goes back as it came, with neither another attempt nor
    // the onGiveUp text.
    if (resp || ctx.Done()) return resp;
    if (attempt >= attempts) {
      if (rules && rules->onGiveUp) return Fail(rules->onGiveUp(resp.error()));
      return resp;
    }
    // `rules` cannot be null here, since without them the single attempt has already returned
    // above. WaitFor yields true when the context ends during the pause.
    if (ctx.WaitFor(rules->Backoff(attempt))) return Fail(ctx.Cause());
  }
}

Error statusErr(http::ClientResponse& resp) {
  std::string body;
  std::vector<uint8_t> buf(kStatusBodyLimit);
  size_t got = 0;
  while (got < buf.size()) {
    auto n = resp.Read(std::span<uint8_t>(buf.data() + got, buf.size() - got));
    // A failed read just ends the text early; the status still picks the error.
    if (!n || *n == 0) break;
    got += *n;
  }
  body.assign(reinterpret_cast<const char*>(buf.data()), got);
  switch (resp.status) {
    case 403:
      // A 403 that does not name not_paired leaves the switch and becomes the general "buddy
      // answered" error.
      if (bodyNames(body, "not_paired")) return ErrNotAccepted;
      break;
    case 404:
      return repo::ErrBlobNotFound;
    case 409:
      return repo::ErrBlobAlreadyExists;
    case 416:
      return repo::ErrInvalidOffsetOrLength;
    case 507:
      // Every 507 that does not name disk_full counts as a full quota, an empty body included.
      return bodyNames(body, "disk_full") ? ErrBuddyDiskFull : ErrBuddyQuotaFull;
  }
  return Error::Wrapped(fmt::format("buddy answered {}: {}", resp.status, body), errAnswer);
}

// ---------------------------------------------------------------------------
// Read-ahead

void readAhead::NoteLength(const std::string& id, int64_t length) {
  // Only IDs starting with 'p' are recorded. Read needs a recorded length, so this also keeps
  // other blobs out of the read-ahead.
  if (id.empty() || id[0] != 'p') return;
  std::lock_guard lk(mu_);
  if (lengths_.size() > 100000) lengths_.clear();  // a bound; lengths are learned again
  lengths_[id] = length;
}

void readAhead::Forget(const std::string& id) {
  std::lock_guard lk(mu_);
  // Read looks for this entry again after its fetch; if it is gone, the fetched bytes are dropped.
  lengths_.erase(id);
  runs_.erase(id);
  // Windows being fetched are dropped by their fetcher.
  windows_.remove_if([&](const Window& w) { return w.id == id && w.data; });
}

// Needs mu_ held. The window must hold the whole range: one from 100 to 200 covers 50 bytes at 150
// but not 51.
std::list<readAhead::Window>::iterator readAhead::covering(const std::string& id, int64_t offset,
                                                           int64_t length) {
  return std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) {
    return w.id == id && w.start <= offset && offset + length <= w.end;
  });
}

// Finds a run whose end lies within kNear of the offset, before or after it. If there is none, it
// starts one at the end of this read, pushing out the pack's longest-standing run when the list is
// full, and returns null so that a first read goes out as asked. The pointer leads into runs_ and
// must not be used once the lock is released.
readAhead::Run* readAhead::continued(const std::string& id, int64_t offset, int64_t length) {
  if (runs_.size() > 100000) runs_.clear();  // a bound; runs start again
  auto& runs = runs_[id];
  for (auto& r : runs) {
    if (offset >= r.end - kNear && offset <= r.end + kNear) return &r;
  }
  if (runs.size() >= kRunsPerPack) runs.erase(runs.begin());
  runs.push_back(Run{offset + length, 0});
  return nullptr;
}

// Returns true with `out` filled from a window. False is no error: it tells the caller to send its
// own request for the exact range, whose outcome is then the one reported.
bool readAhead::Read(const std::string& id, int64_t offset, int64_t length, Bytes& out, const Fetch& fetch) {
  if (id.empty() || id[0] != 'p' || length <= 0 || length > kMaxRead || offset < 0) return false;
  std::unique_lock lk(mu_);
  auto len = lengths_.find(id);
  if (len == lengths_.end() || offset + length > len->second) return false;
  const int64_t packLength = len->second;
  // The search starts over after every wait, because the window may by then be filled, erased
  // after a failure or evicted, and the old iterator may be dead.
  for (;;) {
    auto it = covering(id, offset, length);
    if (it == windows_.end()) break;
    if (it->data) {
      it->lastUse = ++clock_;
      const Bytes& d = *it->data;
      out.assign(d.begin() + (offset - it->start), d.begin() + (offset - it->start + length));
      return true;
    }
    fetched_.wait(lk);  // another reader fetches this window
  }
  Run* run = continued(id, offset, length);
  if (!run) return false;  // not a continuation: read as asked
  // A new run starts with `ahead` at 0, so its first continuation gets kMinAhead and each later
  // one twice as much, up to kMaxAhead.
  run->ahead = std::clamp(run->ahead * 2, kMinAhead, kMaxAhead);
  const int64_t end = std::min(offset + std::max(length, run->ahead), packLength);
  run->end = end;  // a read from the window's end on continues the run
  // Inserted without data before the unlock, so that other readers of this range wait for it
  // instead of fetching it again. The list iterator `w` survives changes by others, and both
  // Forget and the eviction below leave windows without data alone.
  auto w = windows_.insert(windows_.end(), Window{id, offset, end, nullptr, 0});
  lk.unlock();
  auto data = std::make_shared<Bytes>();
  Status st = fetch(offset, end - offset, *data);
  lk.lock();
  // Removing the window and waking the waiters belong together: they search again, find nothing
  // and go on by themselves. Without the wake-up they would sleep on.
  if (!st || !lengths_.count(id)) {  // failed, or forgotten meanwhile
    windows_.erase(w);
    fetched_.notify_all();
    return false;
  }
  w->data = std::move(data);
  w->lastUse = ++clock_;
  // The window starts at this read's own offset and spans at least `length` bytes, so the answer
  // is its beginning.
  out.assign(w->data->begin(), w->data->begin() + length);
  // Drops the least recently used window that has data; the new one carries the highest clock
  // value and goes last. If only windows in flight remain, the list may stay over kMaxWindows for
  // a while.
  while (windows_.size() > kMaxWindows) {
    auto oldest = windows_.end();
    for (auto i = windows_.begin(); i != windows_.end(); ++i) {
      if (i->data && (oldest == windows_.end() || i->lastUse < oldest->lastUse)) oldest = i;
    }
    if (oldest == windows_.end()) break;
    windows_.erase(oldest);
  }
  fetched_.notify_all();
  return true;
}

// ---------------------------------------------------------------------------
// remoteStorage

namespace {

Error noClient() { return Error::Wrapped("build request: no HTTP client for the buddy", errBuild); }

// One request (`rules`: retried as they say; none: one attempt, the retry
// decorator around the storage retries).
Result<http::ClientResponse> send(const Context& ctx, const Target& t, std::string method, std::string url,
                                  std::string body = {}, const repo::RetryPolicy* rules = nullptr) {
  if (!t.client) return Fail(noClient());
  return doRequest(
      ctx, *t.client,
      [&]() -> Result<http::ClientRequest> {
        // Method, URL and body are copied, not moved, because doRequest may call this lambda again
        // for the next attempt.
        http::ClientRequest r{.method = method, .url = url};
        r.body = body;
        return r;
      },
      rules);
}

}  // namespace

// A negative length asks for the whole blob, and the offset is then ignored. Ranges try the
// read-ahead first, which calls getRange for its windows; what it declines goes to getRange
// unchanged.
Status remoteStorage::GetBlob(const Context& ctx, const repo::BlobID& id, int64_t offset, int64_t length,
                              Bytes& out) {
  out.clear();
  if (length >= 0 && offset < 0) return Fail(repo::ErrInvalidOffsetOrLength);
  if (length >= 0 && ahead_->Read(id, offset, length, out, [&](int64_t o, int64_t l, Bytes& b) {
        return getRange(ctx, id, o, l, b);
      })) {
    return Ok();
  }
  return getRange(ctx, id, offset, length, out);
}

Status remoteStorage::getRange(const Context& ctx, const repo::BlobID& id, int64_t offset, int64_t length,
                               Bytes& out) {
  out.clear();
  std::string query;
  if (length >= 0) query = fmt::format("length={}&offset={}", length, offset);
  TAVIK_ASSIGN(auto resp, send(ctx, t_, "GET", blobURL(t_, id, query)));
  if (resp.status != 200) return Fail(statusErr(resp));
  size_t limit = length >= 0 ? static_cast<size_t>(length) : static_cast<size_t>(host::kMaxBlobSize);
  if (auto st = readBody(resp, out, limit); !st) {
    if (length >= 0 && out.size() > limit) {
      return Fail(Wrap(repo::ErrInvalidOffsetOrLength,
                       fmt::format("invalid length {}, expected {}", out.size(), length)));
    }
    return Fail(Wrap(st.error(), "read blob"));
  }
  if (length < 0) {
    // A body cut short would otherwise pass as the whole blob, and its wrong length would be noted
    // for the read-ahead.
    if (resp.contentLength && *resp.contentLength != out.size()) {
      return Fail(Errorf("short blob read: got {} of {} bytes", out.size(), *resp.contentLength));
    }
    ahead_->NoteLength(id, static_cast<int64_t>(out.size()));
  } else if (static_cast<int64_t>(out.size()) != length) {
    return Fail(Wrap(repo::ErrInvalidOffsetOrLength,
                     fmt::format("invalid length {}, expected {}", out.size(), length)));
  }
  return Ok();
}

Result<repo::BlobMetadata> remoteStorage::GetMetadata(const Context& ctx, const repo::BlobID& id) {
  TAVIK_ASSIGN(auto resp, send(ctx, t_, "HEAD", blobURL(t_, id)));
  if (resp.status == 200) {
    TAVIK_ASSIGN(auto m, metaFromHeaders(id, resp.header));
    ahead_->NoteLength(id, m.length);
    return m;
  }
  if (resp.status == 404) return Fail(repo::ErrBlobNotFound);
  // A HEAD answer carries no body, so the message has the status alone.
  return Fail(Error::Wrapped(fmt::format("buddy answered {}", resp.status), errAnswer));
}

Status remoteStorage::PutBlob(const Context& ctx, const repo::BlobID& id, std::span<const uint8_t> data,
                              const repo::PutOptions& opts) {
  if (opts.HasRetention()) return Fail(repo::ErrUnsupportedPutOption);
  if (opts.setModTime) return Fail(repo::ErrSetTimeUnsupported);
  if (!t_.client) return Fail(noClient());
  const std::string url = blobURL(t_, id, opts.doNotRecreate ? "doNotRecreate=1" : "");
  auto resp = doRequest(ctx, *t_.client, [&]() -> Result<http::ClientRequest> {
    http::ClientRequest r{.method = "PUT", .url = url};
    r.header.Set("Content-Type", "application/octet-stream");
    r.contentLength = data.size();
    // Held by the reader for the whole request: a limit changed in mid-upload takes effect with
    // the next request, and the old bucket lives until this one is done.
    auto limiter = uploadLimiter();
    // Shared, so that copies of the reader go on from one position; created anew per request, so a
    // repeated upload starts at byte 0.
    auto pos = std::make_shared<size_t>(0);
    // `data` is a span, so the caller's bytes must stay in place until doRequest returns.
    r.bodyReader = [data, pos, limiter, ctx](std::span<uint8_t> buf) -> Result<size_t> {
      size_t n = std::min(buf.size(), data.size() - *pos);
      // Wait takes at most the burst at a time, so larger chunks are cut to it.
      if (limiter) n = std::min(n, static_cast<size_t>(limiter->Burst()));
      std::copy_n(data.data() + *pos, n, buf.data());
      *pos += n;
      if (limiter && n > 0) TAVIK_TRY(limiter->Wait(ctx, static_cast<int64_t>(n)));
      return n;
    };
    return r;
  });
  if (!resp) return Fail(resp.error());
  if (resp->status != 201) return Fail(statusErr(*resp));
  // The order matters: Forget drops windows with the replaced content but also the length, which
  // is then noted anew.
  ahead_->Forget(id);
  ahead_->NoteLength(id, static_cast<int64_t>(data.size()));
  *counter(t_.buddyID) += static_cast<int64_t>(data.size());
  recordChallenge(ctx, id, data);
  if (opts.getModTime) {
    TAVIK_ASSIGN(auto m, metaFromHeaders(id, resp->header));
    *opts.getModTime = m.modTime;
  }
  return Ok();
}

void remoteStorage::recordChallenge(const Context& ctx, const repo::BlobID& id,
                                    std::span<const uint8_t> data) const {
  // Only blobs starting with 'p' or 'q' get a challenge.
  if (!t_.challenges || id.empty() || (id[0] != 'p' && id[0] != 'q')) return;
  Challenge c{id, RandomBytes(32), {}};
  Sha256Hasher h;
  // Nonce first, then content. The upload does not carry the nonce, so the buddy learns it only
  // when RunChallenges sends it and needs the blob to compute the hash.
  h.Update(c.nonce);
  h.Update(data);
  auto d = h.Final();
  c.hash.assign(d.begin(), d.end());
  // Bookkeeping never fails the upload: this blob then simply has no challenge.
  t_.challenges->AddChallenge(ctx, t_.buddyID, c).IgnoreError();
}

Status remoteStorage::DeleteBlob(const Context& ctx, const repo::BlobID& id) {
  TAVIK_ASSIGN(auto resp, send(ctx, t_, "DELETE", blobURL(t_, id)));
  if (resp.status != 204) return Fail(statusErr(resp));
  ahead_->Forget(id);
  // A challenge left behind fails as "missing" at worst; the deletion stands.
  if (t_.challenges) t_.challenges->RemoveChallenge(ctx, t_.buddyID, id).IgnoreError();
  return Ok();
}

Status remoteStorage::ListBlobs(const Context& ctx, std::string_view prefix, const repo::ListCallback& cb) {
  std::string url = t_.baseURL + std::string(host::kBlobsPath) + "?prefix=" + URLEscape(prefix);
  TAVIK_ASSIGN(auto resp, send(ctx, t_, "GET", url));
  if (resp.status != 200) return Fail(statusErr(resp));
  Bytes body;
  if (auto st = readBody(resp, body, kListAnswerLimit); !st)
    return Fail(Wrap(st.error(), "decode blob list"));
  auto list = host::DecodeMetaList(AsText(body));
  if (!list) return Fail(Wrap(list.error(), "decode blob list"));
  // The whole list is decoded before the first callback, so a malformed answer reports no blobs at
  // all. An error from the callback ends the loop and is returned.
  for (const auto& m : *list) {
    ahead_->NoteLength(m.id, m.length);
    TAVIK_TRY(cb(repo::BlobMetadata{m.id, m.length, m.modTime}));
  }
  return Ok();
}

// Holds just the buddy ID; openPeerStorage can use it only after registerTarget has been called
// for that buddy.
repo::ConnectionInfo remoteStorage::ConnectionInfo() const {
  return repo::ConnectionInfo{std::string(kStorageKind), nlohmann::json{{"buddyId", t_.buddyID}}};
}

// ---------------------------------------------------------------------------
// Challenges and ping

std::pair<int, Status> Engine::RunChallenges(const Context& ctx, const Target& t, int count) {
  if (!t.challenges) return {0, Ok()};
  auto list = t.challenges->RandomChallenges(ctx, t.buddyID, count);
  if (!list) return {0, Fail(Wrap(list.error(), "load challenges"))};
  int passed = 0;
  const repo::RetryPolicy rules = peerRetries();
  for (const auto& c : *list) {
    auto resp = send(ctx, t, "POST", blobURL(t, c.blobID) + "/challenge",
                     host::EncodeChallengeRequest({c.nonce}), &rules);
    if (!resp) return {passed, Fail(resp.error())};
    Bytes body;
    // The read status is kept instead of returned at once, because a 404 settles the matter
    // whatever its body.
    auto read = readBody(*resp, body, kChallengeAnswerLimit);
    if (resp->status == 404) {
      return {passed,
              Fail(Error::Wrapped(fmt::format("{}: blob {} is missing", ErrIntegrity.Message(), c.blobID),
                                  ErrIntegrity))};
    }
    auto answer = read ? host::DecodeChallengeResponse(AsText(body))
                       : Result<host::ChallengeResponse>(Fail(read.error()));
    // Only a missing blob or a wrong hash counts as ErrIntegrity. Another status or an unreadable
    // answer says nothing about the blob and gives a plain error. Either way the run stops, with
    // the number passed so far.
    if (resp->status != 200 || !answer) {
      return {passed, Fail(Errorf("challenge for {}: buddy answered {}", c.blobID, resp->status))};
    }
    if (answer->hash != c.hash) {
      return {passed,
              Fail(Error::Wrapped(fmt::format("{}: blob {} was modified", ErrIntegrity.Message(), c.blobID),
                                  ErrIntegrity))};
    }
    passed++;
  }
  return {passed, Ok()};
}

Result<PingResult> Engine::Ping(const Context& ctx, const Target& t) {
  // Copying the policy keeps its "buddy not reachable" text while cutting the attempts to one.
  repo::RetryPolicy once = peerRetries();
  once.attempts = 1;
  auto resp = send(ctx, t, "GET", t.baseURL + std::string(host::kPingPath), {}, &once);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(statusErr(*resp));
  Bytes body;
  if (auto st = readBody(*resp, body, kPingAnswerLimit); !st) return Fail(Wrap(st.error(), "decode ping"));
  auto p = host::DecodePing(AsText(body));
  if (!p) return Fail(Wrap(p.error(), "decode ping"));
  return PingResult{p->quotaBytes, p->usedBytes, p->diskFull};
}

}  // namespace tavik::engine
