// Backup runs to every active buddy, the verification after each one,
// restores, and the recovery kit.
#include <filesystem>

#include "base/timefmt.h"
#include "core/agent.h"

namespace tavik::core {
namespace {

// The engine's challenges, kept in the agent database.
class challengeStore final : public engine::ChallengeStore {
 public:
  // Sharing ownership keeps the database alive for as long as any engine target still holds this
  // adapter.
  explicit challengeStore(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}

  // The engine and the database each have their own challenge type with the same three fields, so
  // they are copied across here one by one. A field added to one type has to be added in both
  // directions.
  Status AddChallenge(const Context& ctx, std::string_view buddyID, const engine::Challenge& c) override {
    return db_->AddChallenge(ctx, buddyID,
                             store::Challenge{.blobID = c.blobID, .nonce = c.nonce, .hash = c.hash});
  }
  Result<std::vector<engine::Challenge>> RandomChallenges(const Context& ctx, std::string_view buddyID,
                                                          int count) override {
    TAVIK_ASSIGN(auto stored, db_->RandomChallenges(ctx, buddyID, count));
    std::vector<engine::Challenge> out;
    out.reserve(stored.size());
    // The rows are a local copy, so their strings and bytes can be moved out. Fewer stored
    // challenges than asked for, even none, simply give a shorter list.
    for (auto& c : stored) {
      out.push_back({.blobID = std::move(c.blobID), .nonce = std::move(c.nonce), .hash = std::move(c.hash)});
    }
    return out;
  }
  Status RemoveChallenge(const Context& ctx, std::string_view buddyID, std::string_view blobID) override {
    return db_->RemoveChallenge(ctx, buddyID, blobID);
  }

 private:
  std::shared_ptr<store::Store> db_;
};

// Clears the progress on every way out of a run.
struct ProgressScope {
  // Must hold a callable, since the destructor calls it without a check. A copy of the scope would
  // call it a second time.
  std::function<void()> clear;
  ~ProgressScope() { clear(); }
};

}  // namespace

// Adds the full error text under "error" and, where the cause is recognised, a short code under
// "reason". For an unrecognised cause the "reason" key is absent rather than empty, so readers
// must check for it.
store::Params withReason(store::Params details, const Error& err) {
  details["error"] = err.Message();
  const std::string& text = err.Message();
  // Error identity is tested before text, because a wrapped message can mention several things:
  // "not reachable: storage at buddy is full" wrapping ErrBuddyQuotaFull must give "quota", not
  // "unreachable".
  if (err.Is(engine::ErrBuddyQuotaFull)) {
    details["reason"] = "quota";
  } else if (err.Is(engine::ErrBuddyDiskFull)) {
    details["reason"] = "host_disk_full";
  } else if (err.Is(engine::ErrPassphraseMismatch)) {
    // From here on the wording of the message decides. Rewording "not reachable" or "open folder"
    // where such errors are made would silently drop the reason from the event.
    details["reason"] = "passphrase";
  } else if (text.find("not reachable") != std::string::npos) {
    details["reason"] = "unreachable";
  } else if (text.find("open folder") != std::string::npos) {
    details["reason"] = "folder";
  }
  return details;
}

// Builds what the engine needs to talk to one buddy. A stored key that does not parse, or a client
// that cannot be made, ends it with that error before any engine call.
Result<engine::Target> Agent::target(const Context& ctx, const store::Buddy& b) {
  TAVIK_ASSIGN(auto key, identity::ToPublicKey(b.publicKey));
  TAVIK_ASSIGN(auto pc,
               transport->Client(ctx, transport::Peer{.id = b.id, .publicKey = key, .address = b.address}));
  return engine::Target{.buddyID = b.id,
                        .client = std::move(pc.client),
                        .baseURL = std::move(pc.baseURL),
                        .challenges = std::make_shared<challengeStore>(store)};
}

Result<engine::Target> Agent::Target(const Context& ctx, std::string_view buddyID) {
  TAVIK_ASSIGN(auto b, store->BuddyByID(ctx, buddyID));
  return target(ctx, b);
}

// Ok means only that the run has started; its outcome shows up in the run records and events. The
// slot is taken here and not in the background task, so a second caller gets ErrBusy at once.
Status Agent::BackupNow(const Context& ctx) {
  if (!acquire()) return Fail(ErrBusy);
  // The run outlives the call that asked for it, so the caller's cancellation must not reach it.
  go([this, ctx = WithoutCancel(ctx)] {
    runBackup(ctx);
    release();
  });
  return Ok();
}

// The caller must hold the busy slot. The checks for passphrase and sources come before any run is
// opened, so a skipped backup leaves an event but no run record.
void Agent::runBackup(const Context& ctx) {
  if (!PassphraseSet()) {
    record(store::Severity::kWarning, "backup", "backup_skipped_no_passphrase");
    return;
  }
  auto sources = store->ListSources(ctx);
  if (!sources || sources->empty()) {
    record(store::Severity::kWarning, "backup", "backup_skipped_no_sources");
    return;
  }
  auto buddies = store->ListBuddies(ctx);
  if (!buddies) {
    log.Error("list buddies", {{"err", buddies.error()}});
    return;
  }
  // Read anew for each run, so a changed limit applies from the next backup on: 256 KB/s becomes
  // 262144 bytes/s. If the schedule cannot be read, the engine's limit is left as it is.
  if (auto schedule = store->GetSchedule(ctx); schedule)
    engine->SetUploadLimit(schedule->bandwidthKBps * 1024);

  std::vector<engine::Source> src;
  src.reserve(sources->size());
  for (const auto& s : *sources) src.push_back({.path = s.path, .excludes = s.excludes});
  bool anyActive = false;
  // Buddies are served one after the other. backupTo returns nothing and records its own failures,
  // so an unreachable buddy does not keep the next one from its backup.
  for (const auto& b : *buddies) {
    if (b.status != store::kBuddyActive) continue;
    anyActive = true;
    backupTo(ctx, src, b);
  }
  if (!anyActive) record(store::Severity::kWarning, "backup", "backup_skipped_no_buddy");
  if (coord) reportStatus(ctx);
}

// Order matters: the run record is opened first, so that every later failure has a run to be
// written to, and it is closed before verification opens a run of its own.
void Agent::backupTo(const Context& ctx, const std::vector<engine::Source>& sources, const store::Buddy& b) {
  const store::Params details{{"buddy", b.displayName}};
  auto run = store->StartRun(ctx, store::kRunBackup, b.id);
  if (!run) {
    log.Error("start run", {{"err", run.error()}});
    return;
  }
  record(store::Severity::kInfo, "backup", "backup_started", details);
  setProgress(runProgress{.phase = "backup", .buddy = b.displayName, .started = now()});
  // Also covers verify(), which sets its own phase but leaves the clearing to this scope.
  ProgressScope clear{[this] { setProgress(std::nullopt); }};

  // A failure while closing the run is only logged, so the event with the real cause still goes
  // out.
  const auto fail = [&](const engine::BackupResult& res, const Error& err) {
    if (auto st = store->FinishRun(ctx, *run, store::kRunFailed, res.bytesNew, res.bytesTotal, err); !st) {
      log.Error("finish run", {{"err", st.error()}});
    }
    record(store::Severity::kError, "backup", "backup_failed", withReason(details, err));
    log.Error("backup failed", {{"buddy", b.id}, {"err", err}});
  };
  auto t = target(ctx, b);
  if (!t) return fail({}, t.error());
  // The progress set above has no handle yet; once the engine supplies one, it is replaced by one
  // that carries it, and the start time is set anew. On failure the result is still used for its
  // byte counts.
  auto [res, st] = engine->BackupWithProgress(ctx, *t, sources, [&](engine::ProgressHandle h) {
    setProgress(runProgress{.phase = "backup", .buddy = b.displayName, .started = now(), .handle = h});
  });
  if (!st) return fail(res, st.error());

  // Unreadable files do not fail the run: it is stored as a success with this text beside it.
  // Paths "a" and "b" become "a; b" for the run and the log, and one path per line for the event.
  std::optional<Error> readErrors;
  if (res.readErrors > 0) {
    std::string examples, lines;
    for (const auto& p : res.failedPaths) {
      examples += (examples.empty() ? "" : "; ") + p;
      lines += (lines.empty() ? "" : "\n") + p;
    }
    readErrors = Errorf("{} Datei(en)/Ordner nicht lesbar, z. B. {}", res.readErrors, examples);
    log.Warn("backup incomplete", {{"buddy", b.id}, {"readErrors", res.readErrors}, {"examples", examples}});
    record(store::Severity::kWarning, "backup", "backup_incomplete",
           {{"reason", "unreadable"},
            {"buddy", b.displayName},
            {"count", std::to_string(res.readErrors)},
            {"error", lines}});
  }
  if (auto fst = store->FinishRun(ctx, *run, store::kRunSuccess, res.bytesNew, res.bytesTotal, readErrors);
      !fst) {
    log.Error("finish run", {{"err", fst.error()}});
  }
  record(store::Severity::kInfo, "backup", "backup_finished",
         {{"buddy", b.displayName},
          {"newBytes", std::to_string(res.bytesNew)},
          {"totalBytes", std::to_string(res.bytesTotal)}});
  // The backup is already recorded as finished here, so trouble with the repository ID no longer
  // changes its result.
  if (auto repoID = engine->Ensure(ctx, *t); repoID) {
    if (auto rst = store->RecordRepository(ctx, b.id, *repoID); !rst) {
      log.Warn("record repository", {{"buddy", b.id}, {"err", rst.error()}});
    }
  }
  // Verification has its own run record, so its failure leaves the backup a success. The ping
  // comes last, so that the usage it brings back includes the new data.
  verify(ctx, b, *t);
  ping(ctx, b);
}

// Two stages: the engine checks a sample of the stored data, then the buddy must answer stored
// challenges.
void Agent::verify(const Context& ctx, const store::Buddy& b, const engine::Target& t) {
  const store::Params details{{"buddy", b.displayName}};
  auto run = store->StartRun(ctx, store::kRunVerify, b.id);
  if (!run) return;
  setProgress(runProgress{.phase = "verify", .buddy = b.displayName, .started = now()});

  auto [checked, vst] = engine->Verify(ctx, t, kVerifySample);
  int passed = 0;
  Status cst = Ok();
  // Challenges run only if the sample passed. Otherwise cst stays Ok, which is why the outcome
  // below must look at vst first.
  if (vst) std::tie(passed, cst) = engine->RunChallenges(ctx, t, kVerifyChallenges);
  const Status& outcome = !vst ? vst : cst;
  if (!outcome) {
    if (auto st = store->FinishRun(ctx, *run, store::kRunFailed, 0, checked.bytes, outcome.error()); !st) {
      log.Error("finish run", {{"err", st.error()}});
    }
    record(store::Severity::kError, "verify", "verify_failed", withReason(details, outcome.error()));
    return;
  }
  if (auto st = store->FinishRun(ctx, *run, store::kRunSuccess, 0, checked.bytes, std::nullopt); !st) {
    log.Error("finish run", {{"err", st.error()}});
  }
  record(store::Severity::kInfo, "verify", "verify_ok",
         {{"buddy", b.displayName},
          {"files", std::to_string(checked.files)},
          {"challenges", std::to_string(passed)}});
}

// Unlike BackupNow this works on the caller's thread and under the caller's context, and returns
// when the restore is over. It shares the busy slot with backups, so neither can run during the
// other.
Result<engine::RestoreResult> Agent::Restore(const Context& ctx, std::string_view buddyID,
                                             std::string_view snapshotID, std::string_view path,
                                             const std::string& targetFolder, bool overwrite) {
  if (!acquire()) return Fail(ErrBusy);
  // Declared only after the slot was won; a refused call must not release a slot that another run
  // holds.
  struct Release {
    Agent* a;
    ~Release() { a->release(); }
  } releaseOnReturn{this};

  TAVIK_ASSIGN(auto b, store->BuddyByID(ctx, buddyID));
  TAVIK_ASSIGN(int64_t run, store->StartRun(ctx, store::kRunRestore, b.id));
  // Not unwrapped with an early return, because the run is already open: a failed target has to
  // pass through the failure branch below to close it.
  auto t = target(ctx, b);
  Result<engine::RestoreResult> res =
      t ? engine->Restore(ctx, *t, snapshotID, path, targetFolder, overwrite) : Fail(t.error());
  store::Params details{{"buddy", b.displayName}, {"target", res ? res->target : ""}};
  if (!res) {
    if (auto st = store->FinishRun(ctx, run, store::kRunFailed, 0, 0, res.error()); !st) {
      log.Error("finish run", {{"err", st.error()}});
    }
    record(store::Severity::kError, "restore", "restore_failed", withReason(std::move(details), res.error()));
    return res;
  }
  if (auto st = store->FinishRun(ctx, run, store::kRunSuccess, 0, res->bytes, std::nullopt); !st) {
    log.Error("finish run", {{"err", st.error()}});
  }
  details["files"] = std::to_string(res->files);
  record(store::Severity::kInfo, "restore", "restore_finished", details);
  return res;
}

// The kit contains the passphrase itself, and without one there is no kit. Buddies are taken
// whatever their status, unlike in a backup run.
Result<core::RecoveryKit> Agent::RecoveryKit(const Context& ctx) {
  TAVIK_ASSIGN(auto passphrase, Passphrase());
  TAVIK_ASSIGN(auto buddies, store->ListBuddies(ctx));
  core::RecoveryKit kit{.passphrase = std::move(passphrase),
                        .deviceName = deviceName,
                        .deviceID = identity.ID(),
                        .deviceCode = identity.DeviceCode(),
                        .createdAt = now()};
  for (const auto& b : buddies) {
    kit.buddies.push_back(
        {.name = b.displayName, .address = b.address, .code = identity::EncodeDeviceCode(b.publicKey)});
  }
  return kit;
}

Status Agent::ConfirmRecoveryKit(const Context& ctx) {
  // Stored before the event is recorded, so a failed write returns its error and leaves no
  // confirmation event.
  TAVIK_TRY(store->SetSetting(ctx, kKitConfirmedAt, FormatRFC3339(now())));
  record(store::Severity::kInfo, "security", "recovery_kit_confirmed");
  return Ok();
}

}  // namespace tavik::core
