// Health, status and the event log: pages of stored events and the live
// stream of server-sent events.
#include <charconv>
#include <filesystem>

#include "api/internal.h"
#include "core/agent.h"
#include "core/health.h"
#include "store/json.h"

namespace tavik::api {
namespace {

using namespace std::chrono_literals;

// A stream frame's write may take this long before the reader counts as gone
// (the stream as a whole has no limit).
constexpr auto kFrameWriteLimit = 60s;

// A query integer: absent or empty is 0, a negative or malformed one nullopt.
std::optional<int64_t> queryInt(const Request& r, std::string_view key) {
  // Reading empty as 0 lets "?before=" behave like a missing parameter.
  std::string v = r.Query(key);
  if (v.empty()) return 0;
  std::string_view t = v;
  // std::from_chars takes a minus sign but no plus, so "+5" has its sign removed and gives 5.
  if (t.front() == '+') t.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // from_chars stops at the first character it can't use, so "12x" yields 12 with p short of the
  // end; comparing p with the end rejects it. A number too large for int64_t sets ec.
  if (ec != std::errc() || p != t.data() + t.size() || n < 0 || t.empty()) return std::nullopt;
  return n;
}

// Registers a stream so that shutdown can end it; unregisters when it goes.
class StreamSlot {
 public:
  // The flag test and the insert share one lock, so a stream can't slip in between shutdown
  // setting streamsEnded and the map being read under that lock.
  StreamSlot(State& s, CancelFunc cancel) : s_(s) {
    std::lock_guard lock(s.streamsMu);
    if (s.streamsEnded) {
      ended_ = true;
      return;
    }
    id_ = s.nextStream++;
    s.streams[id_] = std::move(cancel);
  }
  ~StreamSlot() {
    std::lock_guard lock(s_.streamsMu);
    // For a refused stream id_ is still UINT64_MAX, a key that was not inserted, so the erase does
    // nothing.
    s_.streams.erase(id_);
  }
  bool ended() const { return ended_; }

 private:
  State& s_;
  uint64_t id_ = UINT64_MAX;
  bool ended_ = false;
};

// Runs until the client goes, shutdown cancels ctx, the queue closes or the session ends. The
// locals are destroyed in reverse order: first the subscription is cancelled, then the slot is
// unregistered, then ctx is cancelled.
void stream(State& s, Request& r, Writer& w) {
  w.DisableWriteTimeout();
  auto [ctx, cancel] = WithCancel(r.Ctx());
  ScopedCancel stop(cancel);
  StreamSlot slot(s, cancel);
  if (slot.ended()) return writeError(w, 503, "unavailable", "server is shutting down");
  // Subscribing before the headers go out means an event recorded once the client has seen the
  // response is already queued for it.
  core::Subscription sub = s.d.events->Subscribe();
  ScopedCancel unsubscribe(sub.cancel);

  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  if (r.Method() == "HEAD") return;
  auto send = [&](std::string_view frame) {
    // Each frame gets a fresh deadline, so the limit applies to one blocked write and not to the
    // age of the stream.
    w.SetWriteDeadline(std::chrono::steady_clock::now() + kFrameWriteLimit);
    return w.Write(frame) && w.Flush();
  };
  if (!send("retry: 5000\n\n")) return;

  const auto period = s.d.heartbeatInterval;
  // Ticks follow a fixed schedule that events don't push back. With a 10 s period and an event
  // after 4 s, the next wait is 6 s, so a busy stream still reaches the session check.
  auto nextTick = std::chrono::steady_clock::now() + period;
  for (;;) {
    auto left = nextTick - std::chrono::steady_clock::now();
    if (left < Duration::zero()) left = Duration::zero();
    core::EventQueue::Received got = sub.queue->Receive(ctx, left);
    switch (got.status) {
      case core::EventQueue::Status::kDone:
      case core::EventQueue::Status::kClosed:
        return;
      case core::EventQueue::Status::kEvent: {
        Json j = got.event;
        // dump(-1) keeps the JSON on one line, as a data field needs, and newlines inside strings
        // are escaped. The replace handler substitutes invalid UTF-8, which would otherwise throw.
        std::string frame = fmt::format("id: {}\nevent: event\ndata: {}\n\n", got.event.id,
                                        j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (!send(frame)) return;
        break;
      }
      case core::EventQueue::Status::kTimeout: {
        nextTick += period;
        // The session is looked up again at each tick, so after a sign-out the stream ends at the
        // next tick rather than at once.
        if (!findSession(s, r)) {
          send("event: session_ended\ndata: {}\n\n");
          return;
        }
        if (!send(": heartbeat\n\n")) return;
        break;
      }
    }
  }
}

}  // namespace

bool passphraseStored(const core::Agent& a) {
  std::error_code ec;
  // The error_code overload doesn't throw; a failed lookup reads as not stored.
  return std::filesystem::exists(std::filesystem::path(a.dataDir) / "secrets" / "passphrase.bin", ec);
}

void handleHealth(State& s, Request&, Writer& w) {
  writeJSON(w, 200, Json{{"ok", true}, {"version", s.d.version}});
}

void handleStatus(State& s, Request& r, Writer& w) {
  const Context& ctx = r.Ctx();
  bool kitConfirmed = true;
  if (auto kit = s.d.store->Setting(ctx, core::kKitConfirmedAt); !kit) {
    // A missing setting means not confirmed; other errors end the request. The stored value itself
    // is not examined.
    if (!kit.error().Is(store::ErrNotFound)) return internalError(s, w, "recovery kit setting", kit.error());
    kitConfirmed = false;
  }
  auto buddies = s.d.store->BuddyHealth(ctx);
  if (!buddies) return internalError(s, w, "buddy health", buddies.error());
  core::Health health = core::EvaluateHealth(kitConfirmed, *buddies, s.d.health, s.now());

  Json setup{{"passphraseSet", false},
             {"recoveryKitConfirmed", kitConfirmed},
             {"sources", 0},
             {"buddies", buddies->size()},
             {"pairRequests", 0}};
  Json next = nullptr, progress = nullptr;
  bool busy = false;
  // Without an agent the defaults above stand: not busy, null progress and next backup, zero
  // sources.
  if (s.d.agent) {
    core::Agent& a = *s.d.agent;
    busy = a.Busy();
    if (auto p = a.Progress()) progress = *p;
    setup["passphraseSet"] = passphraseStored(a);
    int64_t sources = 0;
    if (auto reqs = s.d.store->ListPairRequests(ctx)) setup["pairRequests"] = reqs->size();
    if (auto src = s.d.store->ListSources(ctx)) sources = int64_t(src->size());
    setup["sources"] = sources;
    // A next backup is reported only with at least one buddy and one source.
    if (!buddies->empty() && sources > 0) {
      if (auto t = a.NextScheduled(ctx)) next = timeOrNull(*t);
    }
  }
  writeJSON(w, 200,
            Json{{"health", health},
                 {"nextBackup", next},
                 {"version", s.d.version},
                 {"busy", busy},
                 {"progress", progress},
                 {"setup", setup}});
}

void handleEvents(State& s, Request& r, Writer& w) {
  // A substring match, so the type may stand anywhere in a list of accepted types.
  if (r.HeaderValue("Accept").find("text/event-stream") != std::string::npos) return stream(s, r, w);
  auto before = queryInt(r, "before");
  if (!before) return writeError(w, 400, "bad_request", "invalid 'before'");
  auto limit = queryInt(r, "limit");
  if (!limit) return writeError(w, 400, "bad_request", "invalid 'limit'");
  auto events = s.d.store->ListEvents(r.Ctx(), *before, *limit);
  if (!events) return internalError(s, w, "list events", events.error());
  Json list = Json::array();
  for (const auto& e : *events) list.push_back(e);
  writeJSON(w, 200, Json{{"events", list}});
}

}  // namespace tavik::api
