// The share protocol on the HTTP layer: the serving routes and the client.
#include "share/http.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "base/format.h"

#include "share/internal.h"

namespace tavik::share {

// Test for it with Is, not by text: get() wraps it in an error whose message adds the status, as
// in "(status 503)".
const Error ErrMemberUnavailable = Error::Sentinel("shared folder not available at the member");

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Bounds a file read, and is the size from which index() sends its buffer on; that buffer can
// exceed it by part of one entry.
constexpr size_t kChunk = 256 * 1024;

// The replace handler matters for names that are not valid UTF-8: by default dump throws on them,
// here the bad bytes become U+FFFD. The ordered type keeps keys in the order they were inserted.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // A client that went away gets no answer; there is no one else to tell.
  w.Write(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n").IgnoreError();
}

void refuse(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  writeJSON(w, status, nlohmann::ordered_json{{"error", {{"code", code}, {"message", message}}}});
}

// Keeps nothing between requests: the methods are const, and each request asks peerID_ anew who is
// calling.
class Routes {
 public:
  Routes(std::shared_ptr<Provider> provider, PeerIDFunc peerID, Logger log)
      : provider_(std::move(provider)), peerID_(std::move(peerID)), log_(std::move(log)) {}

  void offers(http::Request& r, http::ResponseWriter& w) const {
    std::string peer = peerID_(r);
    // Made an array up front so that an unknown caller, or one without offers, gets [] with status
    // 200; a default json value would print as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    if (!peer.empty()) {
      for (const auto& o : provider_->Offers(r.Ctx(), peer)) {
        nlohmann::ordered_json j = {{"id", o.id}, {"name", o.name}};
        if (!o.members.empty()) j["members"] = o.members;
        list.push_back(std::move(j));
      }
    }
    writeJSON(w, 200, nlohmann::ordered_json{{"shares", std::move(list)}});
  }

  void index(http::Request& r, http::ResponseWriter& w) const {
    std::string peer;
    auto folder = lookup(r, w, peer);
    if (!folder) return;
    // Each entry carries what this device last agreed on with the caller,
    // so the caller can tell what this device will do when it pulls; both
    // come from one state of the folder.
    auto state = folder->FreshFor(r.Ctx(), 30s, peer);
    // This has to be settled before WriteHeader(200), after which no refusal can be sent. The
    // cause goes to the log only; the caller gets a general text.
    if (!state) {
      log_.Info("shared folder not available for a member",
                {{"share", folder->ID()}, {"err", state.error()}});
      refuse(w, 503, "share_unavailable", "shared folder is not available");
      return;
    }
    auto& [index, agreed] = *state;
    auto* idx = &index;
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    std::string buf = "{\"entries\":[";
    bool first = true;
    for (auto& [path, e] : idx->entries) {
      if (!first) buf += ',';
      first = false;
      auto b = agreed.find(path);
      // Base is set on every entry sent: the empty string says that nothing was agreed on for this
      // path, which differs from an entry without a base.
      e.base = b == agreed.end() ? std::string() : b->second;
      detail::AppendEntryJSON(buf, e);
      // Sends the text in pieces so a large index is not built up whole as JSON. The flag first is
      // not reset here, so the next piece starts with the comma it needs.
      if (buf.size() >= kChunk) {
        if (!w.Write(buf)) return;
        buf.clear();
      }
    }
    buf += "]}\n";
    w.Write(buf).IgnoreError();  // the member went away: nothing more to send
  }

  void file(http::Request& r, http::ResponseWriter& w) const {
    std::string peer;
    auto folder = lookup(r, w, peer);
    if (!folder) return;
    auto f = folder->OpenFile(r.Query("path"));
    // OpenFile decides what may be read. Only ErrNotExist becomes 404; other failures say that the
    // folder, not the file, is the trouble.
    if (!f) {
      if (f.error().Is(ErrNotExist)) {
        refuse(w, 404, "not_found", "no such file");
      } else {
        refuse(w, 503, "share_unavailable", "shared folder is not available");
      }
      return;
    }
    w.Headers().Set("Content-Type", "application/octet-stream");
    w.Headers().Set("Content-Length", std::to_string(f->size));
    w.WriteHeader(200);
    // Exactly the size seen when opening: a file that grew is cut there, one
    // that shrank ends early (the member then sees a short body).
    // Not zeroed, and no larger than the file: most files are small.
    const size_t bufSize = static_cast<size_t>(std::min<int64_t>(f->size, static_cast<int64_t>(kChunk)));
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(bufSize);
    int64_t left = f->size;
    while (left > 0) {
      // A file of 600 KiB is read in steps of at most 256 KiB: with full reads 256, 256, then 88.
      // An empty file gets a buffer of size 0 and skips the loop.
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(bufSize)));
      auto n = f->file->Read(std::span<uint8_t>(buf.get(), want));
      // The 200 is already out, so a read error can only show as a body shorter than
      // Content-Length.
      if (!n || *n == 0) break;
      if (!w.Write(std::span<const uint8_t>(buf.get(), *n))) break;
      left -= static_cast<int64_t>(*n);
    }
  }

 private:
  // The caller's folder for the "{id}" of the route, or null after answering
  // 404: an unknown share and one the caller is no member of look the same.
  std::shared_ptr<Folder> lookup(http::Request& r, http::ResponseWriter& w, std::string& peer) const {
    // Handed back through the parameter because index() needs the same peer for the agreed state.
    // An empty ID never reaches the provider.
    peer = peerID_(r);
    std::shared_ptr<Folder> f;
    if (!peer.empty()) f = provider_->Folder(r.Ctx(), peer, r.PathValue("id"));
    if (!f) refuse(w, 404, "not_found", "unknown shared folder");
    return f;
  }

  std::shared_ptr<Provider> provider_;
  PeerIDFunc peerID_;
  Logger log_;
};

// ---------------------------------------------------------------------------
// Calling side

Error unreachable(const Error& cause) {
  // Only ErrMemberUnreachable stays testable with Is; the cause survives as text after the colon.
  return Error::Wrapped(fmt::format("{}: {}", ErrMemberUnreachable.Message(), cause.Message()),
                        ErrMemberUnreachable);
}

// Hands back an open response only for status 200. A failed call becomes ErrMemberUnreachable,
// another status ErrMemberUnavailable, with the response closed and its body unread.
Result<http::ClientResponse> get(const Context& ctx, const Client& c, const std::string& path) {
  if (!c.http) return Fail(Wrap(Error("no HTTP client"), "build request"));
  auto resp = c.http->Get(ctx, c.base + path);
  if (!resp) return Fail(unreachable(resp.error()));
  if (resp->status != 200) {
    int status = resp->status;
    resp->Close();
    return Fail(Error::Wrapped(fmt::format("{} (status {})", ErrMemberUnavailable.Message(), status),
                               ErrMemberUnavailable));
  }
  return resp;
}

// Owns the response, so the body can be read after Fetch has returned. A connection lost midway
// gives the same error as one that never came up.
class ResponseReader final : public Reader {
 public:
  explicit ResponseReader(http::ClientResponse resp) : resp_(std::move(resp)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = resp_.Read(buf);
    if (!n) return Fail(unreachable(n.error()));
    return n;
  }

 private:
  http::ClientResponse resp_;
};

class RemoteFolder final : public Remote {
 public:
  RemoteFolder(Client c, std::string id) : c_(std::move(c)), id_(std::move(id)) {}

  Result<std::unique_ptr<Reader>> Fetch(const Context& ctx, std::string_view rel) override {
    // Without escaping, a '&' or '#' in a file name would cut the path short.
    TAVIK_ASSIGN(auto resp, get(ctx, c_, "/v1/shares/" + id_ + "/file?path=" + URLEscape(rel)));
    return std::unique_ptr<Reader>(new ResponseReader(std::move(resp)));
  }

  Status Index(const Context& ctx, const std::function<Status(Entry&&)>& each) override {
    TAVIK_ASSIGN(auto resp, get(ctx, c_, "/v1/shares/" + id_ + "/index"));
    // Keeps an error of the callback apart from a decoding error: the first goes back unchanged,
    // the second gets the "decode answer" prefix. Entries may already have been handed over when
    // either comes.
    std::optional<Error> stopped;
    auto st = detail::DecodeIndex([&](std::span<uint8_t> b) { return resp.Read(b); }, c_.indexLimit, nullptr,
                                  [&](Entry&& e) -> Status {
                                    auto r = each(std::move(e));
                                    if (!r) stopped = r.error();
                                    return r;
                                  });
    if (stopped) return Fail(*stopped);
    if (!st) return Fail(Wrap(st.error(), "decode answer of the member"));
    return Ok();
  }

 private:
  Client c_;
  std::string id_;  // escaped as one path segment
};

}  // namespace

http::Handler Handler(std::shared_ptr<Provider> provider, PeerIDFunc peerID, Logger log) {
  // Each route's lambda holds a share of this object, so it lives as long as the handler does.
  auto routes = std::make_shared<Routes>(std::move(provider), std::move(peerID), std::move(log));
  http::Router r;
  // Fixed, valid patterns: Handle fails only for a malformed or duplicate one.
  r.Handle("GET /v1/shares", [routes](http::Request& q, http::ResponseWriter& w) {
     routes->offers(q, w);
   }).IgnoreError();
  r.Handle("GET /v1/shares/{id}/index", [routes](http::Request& q, http::ResponseWriter& w) {
     routes->index(q, w);
   }).IgnoreError();
  r.Handle("GET /v1/shares/{id}/file", [routes](http::Request& q, http::ResponseWriter& w) {
     routes->file(q, w);
   }).IgnoreError();
  return r;
}

// All or nothing: one field of the wrong type, such as a number as id, throws and fails the whole
// answer. A null or absent "shares" counts as an empty list.
Result<std::vector<Offer>> Client::Offers(const Context& ctx) const {
  TAVIK_ASSIGN(auto resp, get(ctx, *this, "/v1/shares"));
  auto text = resp.ReadAll(kMaxOffersAnswer);
  if (!text) return Fail(Wrap(text.error(), "decode answer of the member"));
  std::vector<Offer> out;
  try {
    auto j = json::parse(*text);
    // Needed because find on a non-object just returns end(), so an answer like [] would pass as
    // no shares.
    if (!j.is_object()) throw std::runtime_error("answer is not an object");
    auto list = j.find("shares");
    if (list == j.end() || list->is_null()) return out;
    for (const auto& o : *list) {
      Offer offer;
      offer.id = o.value("id", std::string());
      offer.name = o.value("name", std::string());
      if (auto m = o.find("members"); m != o.end() && !m->is_null())
        offer.members = m->get<std::vector<std::string>>();
      out.push_back(std::move(offer));
    }
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), "decode answer of the member"));
  }
  return out;
}

// The one place where the ID is escaped; RemoteFolder pastes it into paths as it is.
std::unique_ptr<Remote> Client::Remote(std::string_view shareID) const {
  return std::make_unique<RemoteFolder>(*this, URLEscape(shareID));
}

}  // namespace tavik::share
