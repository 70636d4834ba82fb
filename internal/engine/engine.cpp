// Repository management: the per-buddy locks and local files, the
// passphrase, creating a repository at a buddy or connecting to the one it
// holds, and the policies written into a new repository.
#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "engine/internal.h"
#include "repo/format.h"

namespace tavik::engine {

// Prepares access to a buddy's repository: ensureOpen creates or connects what is missing, then
// open works from the local configuration. An init-pending file carries state from one call to the
// next, so a set-up that broke off is finished later. open, ensureOpen and ensureLocked take no
// lock themselves; their callers must hold the buddy's.
const Error ErrNoPassphrase = Error::Sentinel("no backup passphrase set");
const Error ErrPassphraseMismatch = Error::Sentinel("passphrase does not match the repository at the buddy");
const Error ErrNotFound = Error::Sentinel("not found");

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserName = "tavik";
constexpr std::string_view kDescription = "Tavik";
// Present while the policies of a repository created here are not written
// yet (a failure between creation and policy setup is repaired on the next
// call instead of leaving a repository without retention or maintenance).
constexpr std::string_view kInitPending = "init-pending";

bool pathExists(const fs::path& p) { return static_cast<bool>(Stat(p)); }

// The global policy of a new repository: the library's defaults with the
// engine's retention counts.
repo::Policy globalPolicy() {
  repo::Policy p = repo::Policy::Defaults();
  p.retention = {
      .keepLatest = 10, .keepHourly = 0, .keepDaily = 7, .keepWeekly = 4, .keepMonthly = 12, .keepAnnual = 0};
  return p;
}

repo::MaintenanceParams maintenanceParams(const repo::ClientOptions& client) {
  repo::MaintenanceParams p;
  p.owner = client.username + "@" + client.hostname;
  p.quickEnabled = true;
  p.quickInterval = std::chrono::hours(1);
  p.fullEnabled = true;
  p.fullInterval = std::chrono::hours(24);
  // 2^30 bytes are 1 GiB, and the 720 hours below are 30 days.
  p.logMaxTotalBytes = int64_t{1} << 30;
  p.logMaxCount = 10000;
  p.logMaxAge = std::chrono::hours(720);
  p.extendObjectLocks = false;
  return p;
}

// Both settings go into one session that does not flush on failure. ensureOpen keeps the marker in
// that case, so the next call tries the pair again.
Status initPolicies(const Context& ctx, repo::Repository& r) {
  return r.WriteSession(
      ctx, {.purpose = "init", .flushOnFailure = false}, [&](repo::RepositoryWriter& w) -> Status {
        TAVIK_TRY_WRAP(w.SetGlobalPolicy(ctx, globalPolicy()), "set global policy");
        TAVIK_TRY_WRAP(w.SetMaintenanceParams(ctx, maintenanceParams(r.Client())), "set maintenance params");
        return Ok();
      });
}

std::string repoID(const repo::Repository& r) { return HexEncode(r.UniqueID()); }

}  // namespace

Engine::Engine(fs::path dataDir, std::string hostname, PassphraseFunc passphrase, Logger log)
    : dataDir_(std::move(dataDir)),
      hostname_(std::move(hostname)),
      passphrase_(std::move(passphrase)),
      log_(log) {}

Engine::~Engine() = default;

// The table's mutex covers only the lookup. Waiting for the buddy's own mutex happens after it is
// released, so a long backup to one buddy does not hold up the others. The mutex is not recursive:
// code that already holds it must call ensureLocked, not Ensure.
Engine::Unlock Engine::lock(std::string_view buddyID) {
  std::shared_ptr<std::mutex> mu;
  {
    std::lock_guard lk(locksMu_);
    auto it = locks_.find(buddyID);
    if (it == locks_.end()) it = locks_.emplace(std::string(buddyID), std::make_shared<std::mutex>()).first;
    mu = it->second;
  }
  return Unlock(*mu);  // the table only grows: the mutex outlives the lock
}

fs::path Engine::RepoDir(std::string_view buddyID) const { return dataDir_ / "repos" / std::string(buddyID); }

fs::path Engine::ConfigPath(std::string_view buddyID) const { return RepoDir(buddyID) / "repository.config"; }

// Asks the callback on each call and stores nothing, so a changed passphrase takes effect at the
// next opening. A missing callback and an empty answer give the same error.
Result<std::string> Engine::pass() const {
  if (!passphrase_) return Fail(ErrNoPassphrase);
  TAVIK_ASSIGN(std::string p, passphrase_());
  if (p.empty()) return Fail(ErrNoPassphrase);
  return p;
}

Result<std::shared_ptr<repo::Repository>> Engine::open(const Context& ctx, const Target& t) {
  registerTarget(t);
  TAVIK_ASSIGN(std::string p, pass());
  repo::OpenOptions o;
  o.log = log_;
  // Zero or less leaves the library's own default in place.
  if (int n = uploadParallelism_.load(); n > 0) o.uploadParallelism = n;
  auto r = repo::Open(ctx, ConfigPath(t.buddyID), p, o);
  if (!r) return Fail(Wrap(r.error(), "open repository"));
  return *r;
}

Result<std::string> Engine::Ensure(const Context& ctx, const Target& t) {
  auto unlock = lock(t.buddyID);
  return ensureLocked(ctx, t);
}

Result<std::string> Engine::ensureLocked(const Context& ctx, const Target& t) {
  TAVIK_ASSIGN(auto r, ensureOpen(ctx, t));
  std::string id = repoID(*r);
  r->Close(WithoutCancel(ctx)).IgnoreError();  // sessions flushed what they wrote
  return id;
}

// Returns an open repository that the caller must close. When the local configuration exists, the
// buddy is not asked for the format blob.
Result<std::shared_ptr<repo::Repository>> Engine::ensureOpen(const Context& ctx, const Target& t) {
  registerTarget(t);
  TAVIK_ASSIGN(std::string p, pass());
  const fs::path dir = RepoDir(t.buddyID);
  bool created = false;
  if (!pathExists(ConfigPath(t.buddyID))) {
    TAVIK_TRY_WRAP(MakeDirs(dir, 0700), "create repo dir");
    auto storage = peerStorage(t);
    auto format = storage->GetMetadata(ctx, std::string(repo::kFormatBlobID));
    if (!format) {
      // Only a definite "blob not found" may lead to creation; a buddy that cannot be reached must
      // not be taken for an empty one.
      if (!format.error().Is(repo::ErrBlobNotFound)) return Fail(Wrap(format.error(), "check repository"));
      // Written before the creation: if the process stopped between the two in the opposite order,
      // nothing would show that the policies are missing.
      TAVIK_TRY_WRAP(WriteFileAtomic(dir / kInitPending, "", {.mode = 0600}), "initialize repository");
      TAVIK_TRY_WRAP(repo::CreateRepository(ctx, *storage, p), "initialize repository");
      created = true;
    }
    repo::ConnectOptions co{{hostname_, std::string(kUserName), std::string(kDescription)}, dir / "cache"};
    if (auto st = repo::Connect(ctx, *storage, ConfigPath(t.buddyID), p, co); !st) {
      // The case is recognized by the library's message text, so a changed wording there would
      // turn it into the general connect error.
      if (AsciiLower(st.error().Message()).find("invalid repository password") != std::string::npos) {
        return Fail(ErrPassphraseMismatch);
      }
      return Fail(Wrap(st.error(), "connect repository"));
    }
  }
  TAVIK_ASSIGN(auto r, open(ctx, t));
  // Tests the file rather than `created`, so that a marker left by an earlier call is handled too.
  if (pathExists(dir / kInitPending)) {
    if (auto st = initPolicies(ctx, *r); !st) {
      r->Close(WithoutCancel(ctx)).IgnoreError();  // the init session failed already
      return Fail(st.error());
    }
    std::error_code ec;
    // A failed removal is ignored: the next call finds the marker and writes the same policies
    // again.
    fs::remove(dir / kInitPending, ec);
    if (created) log_.Info("repository created at buddy", {{"buddy", t.buddyID}});
  }
  return r;
}

}  // namespace tavik::engine
