// The agent's state, the main loop, buddy pings and the hourly purge.
#include "core/agent.h"

#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "share/http.h"

namespace tavik::core {

using steady = std::chrono::steady_clock;

const Error ErrBusy = Error::Sentinel("a backup or restore is already running");
const Error ErrInvalidName = Error::Sentinel("invalid name");
const Error ErrOwnCode = Error::Sentinel("this is the code of this device");
const Error ErrInvalidAddress = Error::Sentinel("invalid address");
const Error ErrInvalidQuota = Error::Sentinel("invalid quota");
const Error ErrPassphraseTooShort =
    Error::Sentinel(fmt::format("passphrase must have at least {} characters", kMinPassphraseChars));
const Error ErrPassphraseSet = Error::Sentinel("passphrase already set");

std::shared_ptr<Agent> Agent::New(AgentParts parts, AgentOptions opts) {
  return std::shared_ptr<Agent>(new Agent(std::move(parts), std::move(opts)));
}

Agent::Agent(AgentParts p, AgentOptions opts)
    : Store(std::move(p.Store)),
      Events(std::move(p.Events)),
      Engine(std::move(p.Engine)),
      Host(std::move(p.Host)),
      Transport(std::move(p.Transport)),
      Discovery(std::move(p.Discovery)),
      Identity(std::move(p.Identity)),
      DeviceName(std::move(p.DeviceName)),
      PeerPort(p.PeerPort),
      DataDir(std::move(p.DataDir)),
      Log(std::move(p.Log)),
      Coord(std::move(p.Coord)),
      Version(std::move(p.Version)),
      HealthCfg(p.HealthCfg),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : SystemClock::Shared()) {}

Agent::~Agent() = default;

Time Agent::now() const { return clock_->Now(); }

cctz::time_zone Agent::zone() const { return opts_.zone ? opts_.zone() : cctz::local_time_zone(); }

void Agent::go(std::function<void()> fn) {
  {
    std::lock_guard lock(tasks_->mu);
    ++tasks_->running;
  }
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    std::lock_guard lock(self->tasks_->mu);
    if (--self->tasks_->running == 0) self->tasks_->cv.notify_all();
  }).detach();
}

bool Agent::WaitIdle(steady::duration timeout) const {
  std::unique_lock lock(tasks_->mu);
  return tasks_->cv.wait_for(lock, timeout, [&] { return tasks_->running == 0; });
}

void Agent::record(store::Severity severity, std::string_view category, std::string_view message,
                   const store::Params& params) {
  if (auto st = Events->RecordWith(Context::Background(), severity, category, message, params); !st) {
    Log.Error("record event", {{"err", st.error()}});
  }
}

// ---------------------------------------------------------------------------
// Busy flag and progress

bool Agent::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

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
  if (!p) return std::nullopt;
  ProgressView v{.Phase = p->Phase, .Buddy = p->Buddy, .Started = p->Started};
  if (p->handle) v.Progress = p->handle->Snapshot();
  return v;
}

// ---------------------------------------------------------------------------
// Main loop

void Agent::FailDanglingRuns(const Context& ctx) {
  if (danglingFailed_.exchange(true)) return;
  if (auto st = Store->FailDanglingRuns(ctx); !st) Log.Warn("fail dangling runs", {{"err", st.error()}});
}

void Agent::Run(const Context& ctx) {
  FailDanglingRuns(ctx);
  go([this, ctx] { pingAll(ctx); });
  if (Coord) {
    go([this, ctx] {
      helloCoordinator(ctx);
      reportStatus(ctx);
    });
  }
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
    if (ended >= next) next += (ended - next) / period * period;
  }
}

void Agent::tick(const Context& ctx, int64_t& c) {
  scheduleTick(ctx);
  shareTick(ctx);
  if (c % 2 == 1) pingAll(ctx);
  ++c;
  if (Coord && c % 10 == 0) {
    helloCoordinator(ctx);
    reportStatus(ctx);
  }
  if (Coord) coordinatorTick(ctx);
  if (c % 60 == 0) purge(ctx);
}

// ---------------------------------------------------------------------------
// Pings

void Agent::pingAll(const Context& ctx) {
  auto buddies = Store->ListBuddies(ctx);
  if (!buddies) return;
  for (const auto& b : *buddies) {
    if (ctx.Done()) return;
    ping(ctx, b);
  }
}

void Agent::ping(const Context& ctx, const store::Buddy& b) {
  if (b.Address.empty()) return;
  auto [pctx, cancel] = WithTimeout(ctx, opts_.pingLimit);
  ScopedCancel done(cancel);

  bool online = false, notAccepted = false;
  engine::PingResult answer;
  if (auto t = target(b); t) {
    auto r = Engine->Ping(pctx, *t);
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
    if (auto st = Store->TouchBuddy(ctx, b.ID); !st) Log.Warn("touch buddy", {{"err", st.error()}});
    if (auto st = Store->SetRemoteQuota(ctx, b.ID, answer.QuotaBytes, answer.UsedBytes); !st) {
      Log.Warn("store remote quota", {{"buddy", b.ID}, {"err", st.error()}});
    }
    remoteChanges(ctx, answer.QuotaBytes, answer.UsedBytes, answer.DiskFull, b);
  }
  if (notAccepted) {
    if (auto st = Store->TouchBuddy(ctx, b.ID); !st) Log.Warn("touch buddy", {{"err", st.error()}});
    sendPairRequest(pctx, b);
  }

  std::optional<bool> before;
  {
    std::lock_guard lock(mu_);
    if (auto it = online_.find(b.ID); it != online_.end()) before = it->second;
    online_[b.ID] = online;
    waiting_[b.ID] = notAccepted;
  }
  if (before && *before != online) {
    record(store::Severity::kInfo, "buddy", online ? "buddy_online" : "buddy_offline",
           {{"buddy", b.DisplayName}});
  }
}

void Agent::remoteChanges(const Context&, int64_t quota, int64_t used, bool diskFull, const store::Buddy& b) {
  // Pings of one buddy may overlap (the loop's and those after a change), and
  // a listed record may be older than the last answer: each answer is
  // compared with the one taken before it, the stored value serving only for
  // the first answer since start.
  int64_t known = b.RemoteQuota;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = remoteQuota_.try_emplace(b.ID, quota);
    if (!fresh) known = std::exchange(it->second, quota);
  }
  if (known > 0 && known != quota) {
    const bool smaller = quota < known;
    record(smaller ? store::Severity::kWarning : store::Severity::kInfo, "buddy",
           smaller ? "remote_quota_decreased" : "remote_quota_increased",
           {{"buddy", b.DisplayName},
            {"quotaBytes", std::to_string(quota)},
            {"oldBytes", std::to_string(known)},
            {"usedBytes", std::to_string(used)}});
  }
  bool wasFull = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = diskFull_.find(b.ID); it != diskFull_.end()) wasFull = it->second;
    diskFull_[b.ID] = diskFull;
  }
  if (diskFull && !wasFull)
    record(store::Severity::kWarning, "buddy", "buddy_disk_full", {{"buddy", b.DisplayName}});
}

std::string Agent::State(std::string_view buddyID) const {
  std::lock_guard lock(mu_);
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
  auto used = Host->Usage(ctx, buddyID);
  if (!used) return;
  if (auto st = Store->SetHostUsage(ctx, buddyID, *used); !st) {
    Log.Warn("store host usage", {{"buddy", std::string(buddyID)}, {"err", st.error()}});
  }
}

void Agent::purge(const Context& ctx) {
  auto buddies = Store->ListBuddies(ctx);
  if (!buddies) return;
  for (const auto& b : *buddies) {
    auto [removed, st] = Host->Purge(ctx, b.ID);
    if (!st) Log.Warn("purge hosted data", {{"buddy", b.ID}, {"err", st.error()}});
    if (removed > 0) Log.Info("purged retained blobs", {{"buddy", b.ID}, {"count", removed}});
    storeHostUsage(ctx, b.ID);
  }
}

void Agent::RefreshHostUsage(const Context& ctx) {
  auto buddies = Store->ListBuddies(ctx);
  if (!buddies) return;
  for (const auto& b : *buddies) storeHostUsage(ctx, b.ID);
}

// ---------------------------------------------------------------------------
// JSON forms

void to_json(nlohmann::ordered_json& j, const NearbyDevice& d) {
  j = {{"id", d.ID},
       {"name", d.Name},
       {"code", d.Code},
       {"address", d.Address},
       {"lastSeen", FormatRFC3339Nano(d.LastSeen)}};
}

void to_json(nlohmann::ordered_json& j, const RecoveryKit& k) {
  auto buddies = nlohmann::ordered_json::array();
  for (const auto& b : k.Buddies)
    buddies.push_back({{"name", b.Name}, {"address", b.Address}, {"code", b.Code}});
  j = {{"passphrase", k.Passphrase},    {"deviceName", k.DeviceName},
       {"deviceId", k.DeviceID},        {"deviceCode", k.DeviceCode},
       {"buddies", std::move(buddies)}, {"createdAt", FormatRFC3339Nano(k.CreatedAt)}};
}

void to_json(nlohmann::ordered_json& j, const ProgressView& p) {
  j = {{"phase", p.Phase}, {"buddy", p.Buddy}, {"started", FormatRFC3339Nano(p.Started)}};
  nlohmann::ordered_json progress = p.Progress;
  for (auto& [k, v] : progress.items()) j[k] = v;
}

}  // namespace tavik::core
