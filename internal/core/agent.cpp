// The agent's state, the main loop, buddy pings and the hourly purge.
#include "core/agent.h"

#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "share/http.h"

namespace tavik::core {

using steady = std::chrono::steady_clock;

// Runs the agent's periodic work and holds the state which that work shares with callers. Run
// calls tick at a fixed period, and tick counts its calls to space out pings, coordinator
// greetings and the purge. Pings fill the in-memory maps behind State and Online and record events
// when a buddy's condition changes. mu_ guards those maps, the busy flag and the progress. The
// first round of pings and the greetings run on threads started by go, which WaitIdle counts.
const Error ErrBusy = Error::Sentinel("a backup or restore is already running");
const Error ErrInvalidName = Error::Sentinel("invalid name");
const Error ErrOwnCode = Error::Sentinel("this is the code of this device");
const Error ErrInvalidAddress = Error::Sentinel("invalid address");
const Error ErrInvalidQuota = Error::Sentinel("invalid quota");
const Error ErrPassphraseTooShort =
    Error::Sentinel(fmt::format("passphrase must have at least {} characters", kMinPassphraseChars));
const Error ErrPassphraseSet = Error::Sentinel("passphrase already set");

// The agent has to be owned by a shared_ptr, because go calls shared_from_this, which throws on an
// object without such an owner.
std::shared_ptr<Agent> Agent::New(AgentParts parts, AgentOptions opts) {
  return std::shared_ptr<Agent>(new Agent(std::move(parts), std::move(opts)));
}

// clock_ reads opts_ and not the parameter, which has been moved from by then. Members are
// initialised in the order of their declaration, so opts_ must stay declared before clock_.
Agent::Agent(AgentParts p, AgentOptions opts)
    : store(std::move(p.store)),
      events(std::move(p.events)),
      engine(std::move(p.engine)),
      host(std::move(p.host)),
      transport(std::move(p.transport)),
      discovery(std::move(p.discovery)),
      identity(std::move(p.identity)),
      deviceName(std::move(p.deviceName)),
      peerPort(p.peerPort),
      dataDir(std::move(p.dataDir)),
      log(std::move(p.log)),
      coord(std::move(p.coord)),
      version(std::move(p.version)),
      healthCfg(p.healthCfg),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : SystemClock::Shared()) {}

Agent::~Agent() = default;

Time Agent::now() const { return clock_->Now(); }

cctz::time_zone Agent::zone() const { return opts_.zone ? opts_.zone() : cctz::local_time_zone(); }

void Agent::go(std::function<void()> fn) {
  {
    std::lock_guard lock(tasks_->mu);
    // Counted before the thread exists; otherwise WaitIdle could see zero between the start of the
    // thread and its first step.
    ++tasks_->running;
  }
  // The detached thread holds a shared_ptr to the agent, so tasks may capture a plain this: the
  // agent lives at least until fn has returned and the count is lowered.
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    std::lock_guard lock(self->tasks_->mu);
    if (--self->tasks_->running == 0) self->tasks_->cv.notify_all();
  }).detach();
}

// Returns false if tasks are still running when the timeout ends. It only waits and cancels
// nothing, so the context given to the tasks should be ended first.
bool Agent::WaitIdle(steady::duration timeout) const {
  std::unique_lock lock(tasks_->mu);
  return tasks_->cv.wait_for(lock, timeout, [&] { return tasks_->running == 0; });
}

void Agent::record(store::Severity severity, std::string_view category, std::string_view message,
                   const store::Params& params) {
  // Uses a background context so that an event can still be written while the caller's context is
  // being cancelled. A failure is only logged, and the caller goes on.
  if (auto st = events->RecordWith(Context::Background(), severity, category, message, params); !st) {
    log.Error("record event", {{"err", st.error()}});
  }
}

// ---------------------------------------------------------------------------
// Busy flag and progress

bool Agent::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

// Never waits: false means another run holds the flag. A caller that got true must call release,
// or later runs stay refused.
bool Agent::acquire() {
  std::lock_guard lock(mu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void Agent::release() {
  std::lock_guard lock(mu_);
  busy_ = false;
}

void Agent::setProgress(std::optional<runProgress> p) {
  std::lock_guard lock(mu_);
  progress_ = std::move(p);
}

std::optional<ProgressView> Agent::Progress() const {
  std::optional<runProgress> p;
  {
    std::lock_guard lock(mu_);
    p = progress_;
  }
  // Works on the copy, so mu_ is not held while the snapshot is taken.
  if (!p) return std::nullopt;
  ProgressView v{.phase = p->phase, .buddy = p->buddy, .started = p->started};
  if (p->handle) v.progress = p->handle->Snapshot();
  return v;
}

// ---------------------------------------------------------------------------
// Main loop

void Agent::FailDanglingRuns(const Context& ctx) {
  // The flag is set before the attempt, so the store is asked once per agent, even if that fails.
  // A caller may do this ahead of Run, whose own call then does nothing.
  if (danglingFailed_.exchange(true)) return;
  if (auto st = store->FailDanglingRuns(ctx); !st) log.Warn("fail dangling runs", {{"err", st.error()}});
}

void Agent::Run(const Context& ctx) {
  FailDanglingRuns(ctx);
  go([this, ctx] { pingAll(ctx); });
  if (coord) greetInBackground(ctx);
  // Ticks fall due at start + k * period. Work that overruns one or more of
  // them is followed by at most one tick at once; the others are dropped.
  const auto period = opts_.tickPeriod;
  auto next = steady::now() + period;
  int64_t counter = 0;
  while (!ctx.WaitFor(next - steady::now())) {
    const int64_t number = counter;
    const auto began = steady::now();
    tick(ctx, counter);
    const auto ended = steady::now();
    if (opts_.onTick) opts_.onTick(number, began, ended - began);
    next += period;
    // With a period of 50 ms, a tick due at 100 that ends at 230 first moves next to 150. One
    // whole period fits into the 80 ms left, so next becomes 200: that tick runs at once, the one
    // at 150 is dropped, and the following one is due at 250, back on the grid.
    if (ended >= next) next += (ended - next) / period * period;
  }
}

void Agent::tick(const Context& ctx, int64_t& c) {
  scheduleTick(ctx);
  shareTick(ctx);
  // c is still the count of earlier ticks here, so pings run on the second, fourth and later even
  // ticks; Run has already started a round at the beginning.
  if (c % 2 == 1) pingAll(ctx);
  ++c;
  // From here c includes this tick, so greetings fall on the 10th, 20th and so on, and the purge
  // on the 60th. Testing before the increment would run both on the very first tick.
  if (coord && c % 10 == 0) greetInBackground(ctx);
  if (coord) coordinatorTick(ctx);
  if (c % 60 == 0) purge(ctx);
}

// ---------------------------------------------------------------------------
// Pings

void Agent::pingAll(const Context& ctx) {
  auto buddies = store->ListBuddies(ctx);
  if (!buddies) return;
  for (const auto& b : *buddies) {
    if (ctx.Done()) return;
    ping(ctx, b);
  }
}

void Agent::ping(const Context& ctx, const store::Buddy& b) {
  // A buddy without an address is reached over the internet transport (a
  // buddy paired through the coordinator has none); without one there is
  // no way to reach it.
  if (b.address.empty() && !p2p()) return;
  // One limit covers finding the target, the ping and a pair request that may follow, so a single
  // buddy cannot hold up the round for longer than these calls take to heed it.
  auto [pctx, cancel] = WithTimeout(ctx, opts_.pingLimit);
  ScopedCancel done(cancel);

  bool online = false, notAccepted = false;
  engine::PingResult answer;
  if (auto t = target(pctx, b); t) {
    auto r = engine->Ping(pctx, *t);
    if (r) {
      online = true;
      answer = *r;
    } else {
      notAccepted = r.error().Is(engine::ErrNotAccepted);
    }
  }
  // A ping cut short because the agent stops says nothing about the buddy.
  if (ctx.Done()) return;
  if (online) {
    if (auto st = store->TouchBuddy(ctx, b.id); !st) log.Warn("touch buddy", {{"err", st.error()}});
    if (auto st = store->SetRemoteQuota(ctx, b.id, answer.quotaBytes, answer.usedBytes); !st) {
      log.Warn("store remote quota", {{"buddy", b.id}, {"err", st.error()}});
    }
    remoteChanges(ctx, answer.quotaBytes, answer.usedBytes, answer.diskFull, b);
  }
  if (notAccepted) {
    // A buddy that refuses the ping has still answered, so it counts as seen. It is not online,
    // though; State reports it as waiting, and the pair request is sent again with each such ping.
    if (auto st = store->TouchBuddy(ctx, b.id); !st) log.Warn("touch buddy", {{"err", st.error()}});
    sendPairRequest(pctx, b);
  }

  std::optional<bool> before;
  {
    std::lock_guard lock(mu_);
    if (auto it = online_.find(b.id); it != online_.end()) before = it->second;
    online_[b.id] = online;
    waiting_[b.id] = notAccepted;
  }
  // The first ping since start has nothing to compare with and records no event, so a restart does
  // not announce each buddy anew.
  if (before && *before != online) {
    record(store::Severity::kInfo, "buddy", online ? "buddy_online" : "buddy_offline",
           {{"buddy", b.displayName}});
  }
}

void Agent::remoteChanges(const Context&, int64_t quota, int64_t used, bool diskFull, const store::Buddy& b) {
  // Pings of one buddy may overlap (the loop's and those after a change), and
  // a listed record may be older than the last answer: each answer is
  // compared with the one taken before it, the stored value serving only for
  // the first answer since start.
  int64_t known = b.remoteQuota;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = remoteQuota_.try_emplace(b.id, quota);
    // If the stored quota is 100 and the first answer says 80, known stays 100 and a decrease is
    // recorded. A second answer of 80 finds 80 in the map and records nothing.
    if (!fresh) known = std::exchange(it->second, quota);
  }
  // A known quota of zero gives no event, so the first quota a buddy grants is not reported as an
  // increase.
  if (known > 0 && known != quota) {
    const bool smaller = quota < known;
    record(smaller ? store::Severity::kWarning : store::Severity::kInfo, "buddy",
           smaller ? "remote_quota_decreased" : "remote_quota_increased",
           {{"buddy", b.displayName},
            {"quotaBytes", std::to_string(quota)},
            {"oldBytes", std::to_string(known)},
            {"usedBytes", std::to_string(used)}});
  }
  bool wasFull = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = diskFull_.find(b.id); it != diskFull_.end()) wasFull = it->second;
    diskFull_[b.id] = diskFull;
  }
  // Recorded only on the change from not full to full. The map starts empty, so a disk that is
  // still full is reported once more after a restart.
  if (diskFull && !wasFull)
    record(store::Severity::kWarning, "buddy", "buddy_disk_full", {{"buddy", b.displayName}});
}

std::string Agent::State(std::string_view buddyID) const {
  std::lock_guard lock(mu_);
  // Online wins over waiting, and a buddy not pinged yet is in neither map and counts as offline.
  if (auto it = online_.find(buddyID); it != online_.end() && it->second) return "online";
  if (auto it = waiting_.find(buddyID); it != waiting_.end() && it->second) return "waiting";
  return "offline";
}

bool Agent::Online(std::string_view buddyID) const {
  std::lock_guard lock(mu_);
  auto it = online_.find(buddyID);
  return it != online_.end() && it->second;
}

// ---------------------------------------------------------------------------
// Hosted data

void Agent::storeHostUsage(const Context& ctx, std::string_view buddyID) {
  auto used = host->Usage(ctx, buddyID);
  // If the usage cannot be read, the last stored figure is kept.
  if (!used) return;
  if (auto st = store->SetHostUsage(ctx, buddyID, *used); !st) {
    log.Warn("store host usage", {{"buddy", std::string(buddyID)}, {"err", st.error()}});
  }
}

void Agent::purge(const Context& ctx) {
  auto buddies = store->ListBuddies(ctx);
  if (!buddies) return;
  for (const auto& b : *buddies) {
    auto [removed, st] = host->Purge(ctx, b.id);
    if (!st) log.Warn("purge hosted data", {{"buddy", b.id}, {"err", st.error()}});
    if (removed > 0) log.Info("purged retained blobs", {{"buddy", b.id}, {"count", removed}});
    // Measured after the purge so that the stored figure reflects the removed blobs; it is
    // refreshed even when the purge failed.
    storeHostUsage(ctx, b.id);
  }
}

void Agent::RefreshHostUsage(const Context& ctx) {
  auto buddies = store->ListBuddies(ctx);
  if (!buddies) return;
  for (const auto& b : *buddies) storeHostUsage(ctx, b.id);
}

// ---------------------------------------------------------------------------
// JSON forms

void to_json(nlohmann::ordered_json& j, const NearbyDevice& d) {
  j = {{"id", d.id},
       {"name", d.name},
       {"code", d.code},
       {"address", d.address},
       {"lastSeen", FormatRFC3339Nano(d.lastSeen)}};
}

void to_json(nlohmann::ordered_json& j, const RecoveryKit& k) {
  auto buddies = nlohmann::ordered_json::array();
  for (const auto& b : k.buddies)
    buddies.push_back({{"name", b.name}, {"address", b.address}, {"code", b.code}});
  j = {{"passphrase", k.passphrase},    {"deviceName", k.deviceName},
       {"deviceId", k.deviceID},        {"deviceCode", k.deviceCode},
       {"buddies", std::move(buddies)}, {"createdAt", FormatRFC3339Nano(k.createdAt)}};
}

void to_json(nlohmann::ordered_json& j, const ProgressView& p) {
  j = {{"phase", p.phase}, {"buddy", p.buddy}, {"started", FormatRFC3339Nano(p.started)}};
  nlohmann::ordered_json progress = p.progress;
  // The counters are laid flat beside phase, buddy and started instead of in a nested object. A
  // counter with one of those names would overwrite it.
  for (auto& [k, v] : progress.items()) j[k] = v;
}

}  // namespace tavik::core
