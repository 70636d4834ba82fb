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
  explicit challengeStore(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}

  Status AddChallenge(const Context& ctx, std::string_view buddyID, const engine::Challenge& c) override {
    return db_->AddChallenge(ctx, buddyID,
                             store::Challenge{.BlobID = c.BlobID, .Nonce = c.Nonce, .Hash = c.Hash});
  }
  Result<std::vector<engine::Challenge>> RandomChallenges(const Context& ctx, std::string_view buddyID,
                                                          int count) override {
    TAVIK_ASSIGN(auto stored, db_->RandomChallenges(ctx, buddyID, count));
    std::vector<engine::Challenge> out;
    out.reserve(stored.size());
    for (auto& c : stored) {
      out.push_back({.BlobID = std::move(c.BlobID), .Nonce = std::move(c.Nonce), .Hash = std::move(c.Hash)});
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
  std::function<void()> clear;
  ~ProgressScope() { clear(); }
};

}  // namespace

store::Params withReason(store::Params details, const Error& err) {
  details["error"] = err.Message();
  const std::string& text = err.Message();
  if (err.Is(engine::ErrBuddyQuotaFull)) {
    details["reason"] = "quota";
  } else if (err.Is(engine::ErrBuddyDiskFull)) {
    details["reason"] = "host_disk_full";
  } else if (err.Is(engine::ErrPassphraseMismatch)) {
    details["reason"] = "passphrase";
  } else if (text.find("not reachable") != std::string::npos) {
    details["reason"] = "unreachable";
  } else if (text.find("open folder") != std::string::npos) {
    details["reason"] = "folder";
  }
  return details;
}

Result<engine::Target> Agent::target(const store::Buddy& b) {
  TAVIK_ASSIGN(auto key, identity::ToPublicKey(b.PublicKey));
  TAVIK_ASSIGN(auto pc,
               Transport->Client(transport::Peer{.ID = b.ID, .PublicKey = key, .Address = b.Address}));
  return engine::Target{.BuddyID = b.ID,
                        .Client = std::move(pc.client),
                        .BaseURL = std::move(pc.baseURL),
                        .Challenges = std::make_shared<challengeStore>(Store)};
}

Result<engine::Target> Agent::Target(const Context& ctx, std::string_view buddyID) {
  TAVIK_ASSIGN(auto b, Store->BuddyByID(ctx, buddyID));
  return target(b);
}

Status Agent::BackupNow(const Context& ctx) {
  if (!acquire()) return Fail(ErrBusy);
  go([this, ctx = WithoutCancel(ctx)] {
    runBackup(ctx);
    release();
  });
  return Ok();
}

void Agent::runBackup(const Context& ctx) {
  if (!PassphraseSet()) {
    record(store::Severity::kWarning, "backup", "backup_skipped_no_passphrase");
    return;
  }
  auto sources = Store->ListSources(ctx);
  if (!sources || sources->empty()) {
    record(store::Severity::kWarning, "backup", "backup_skipped_no_sources");
    return;
  }
  auto buddies = Store->ListBuddies(ctx);
  if (!buddies) {
    Log.Error("list buddies", {{"err", buddies.error()}});
    return;
  }
  if (auto schedule = Store->GetSchedule(ctx); schedule)
    Engine->SetUploadLimit(schedule->BandwidthKBps * 1024);

  std::vector<engine::Source> src;
  src.reserve(sources->size());
  for (const auto& s : *sources) src.push_back({.Path = s.Path, .Excludes = s.Excludes});
  bool anyActive = false;
  for (const auto& b : *buddies) {
    if (b.Status != store::kBuddyActive) continue;
    anyActive = true;
    backupTo(ctx, src, b);
  }
  if (!anyActive) record(store::Severity::kWarning, "backup", "backup_skipped_no_buddy");
  if (Coord) reportStatus(ctx);
}

void Agent::backupTo(const Context& ctx, const std::vector<engine::Source>& sources, const store::Buddy& b) {
  const store::Params details{{"buddy", b.DisplayName}};
  auto run = Store->StartRun(ctx, store::kRunBackup, b.ID);
  if (!run) {
    Log.Error("start run", {{"err", run.error()}});
    return;
  }
  record(store::Severity::kInfo, "backup", "backup_started", details);
  setProgress(runProgress{.Phase = "backup", .Buddy = b.DisplayName, .Started = now()});
  ProgressScope clear{[this] { setProgress(std::nullopt); }};

  const auto fail = [&](const engine::BackupResult& res, const Error& err) {
    if (auto st = Store->FinishRun(ctx, *run, store::kRunFailed, res.BytesNew, res.BytesTotal, err); !st) {
      Log.Error("finish run", {{"err", st.error()}});
    }
    record(store::Severity::kError, "backup", "backup_failed", withReason(details, err));
    Log.Error("backup failed", {{"buddy", b.ID}, {"err", err}});
  };
  auto t = target(b);
  if (!t) return fail({}, t.error());
  auto [res, st] = Engine->BackupWithProgress(ctx, *t, sources, [&](engine::ProgressHandle h) {
    setProgress(runProgress{.Phase = "backup", .Buddy = b.DisplayName, .Started = now(), .handle = h});
  });
  if (!st) return fail(res, st.error());

  std::optional<Error> readErrors;
  if (res.ReadErrors > 0) {
    std::string examples, lines;
    for (const auto& p : res.FailedPaths) {
      examples += (examples.empty() ? "" : "; ") + p;
      lines += (lines.empty() ? "" : "\n") + p;
    }
    readErrors = Errorf("{} Datei(en)/Ordner nicht lesbar, z. B. {}", res.ReadErrors, examples);
    Log.Warn("backup incomplete", {{"buddy", b.ID}, {"readErrors", res.ReadErrors}, {"examples", examples}});
    record(store::Severity::kWarning, "backup", "backup_incomplete",
           {{"reason", "unreadable"},
            {"buddy", b.DisplayName},
            {"count", std::to_string(res.ReadErrors)},
            {"error", lines}});
  }
  if (auto fst = Store->FinishRun(ctx, *run, store::kRunSuccess, res.BytesNew, res.BytesTotal, readErrors);
      !fst) {
    Log.Error("finish run", {{"err", fst.error()}});
  }
  record(store::Severity::kInfo, "backup", "backup_finished",
         {{"buddy", b.DisplayName},
          {"newBytes", std::to_string(res.BytesNew)},
          {"totalBytes", std::to_string(res.BytesTotal)}});
  if (auto repoID = Engine->Ensure(ctx, *t); repoID) {
    if (auto rst = Store->RecordRepository(ctx, b.ID, *repoID); !rst) {
      Log.Warn("record repository", {{"buddy", b.ID}, {"err", rst.error()}});
    }
  }
  verify(ctx, b, *t);
  ping(ctx, b);
}

void Agent::verify(const Context& ctx, const store::Buddy& b, const engine::Target& t) {
  const store::Params details{{"buddy", b.DisplayName}};
  auto run = Store->StartRun(ctx, store::kRunVerify, b.ID);
  if (!run) return;
  setProgress(runProgress{.Phase = "verify", .Buddy = b.DisplayName, .Started = now()});

  auto [checked, vst] = Engine->Verify(ctx, t, kVerifySample);
  int passed = 0;
  Status cst = Ok();
  if (vst) std::tie(passed, cst) = Engine->RunChallenges(ctx, t, kVerifyChallenges);
  const Status& outcome = !vst ? vst : cst;
  if (!outcome) {
    if (auto st = Store->FinishRun(ctx, *run, store::kRunFailed, 0, checked.Bytes, outcome.error()); !st) {
      Log.Error("finish run", {{"err", st.error()}});
    }
    record(store::Severity::kError, "verify", "verify_failed", withReason(details, outcome.error()));
    return;
  }
  if (auto st = Store->FinishRun(ctx, *run, store::kRunSuccess, 0, checked.Bytes, std::nullopt); !st) {
    Log.Error("finish run", {{"err", st.error()}});
  }
  record(store::Severity::kInfo, "verify", "verify_ok",
         {{"buddy", b.DisplayName},
          {"files", std::to_string(checked.Files)},
          {"challenges", std::to_string(passed)}});
}

Result<engine::RestoreResult> Agent::Restore(const Context& ctx, std::string_view buddyID,
                                             std::string_view snapshotID, std::string_view path,
                                             const std::string& targetFolder, bool overwrite) {
  if (!acquire()) return Fail(ErrBusy);
  struct Release {
    Agent* a;
    ~Release() { a->release(); }
  } releaseOnReturn{this};

  TAVIK_ASSIGN(auto b, Store->BuddyByID(ctx, buddyID));
  TAVIK_ASSIGN(int64_t run, Store->StartRun(ctx, store::kRunRestore, b.ID));
  auto t = target(b);
  Result<engine::RestoreResult> res =
      t ? Engine->Restore(ctx, *t, snapshotID, path, targetFolder, overwrite) : Fail(t.error());
  store::Params details{{"buddy", b.DisplayName}, {"target", res ? res->Target : ""}};
  if (!res) {
    if (auto st = Store->FinishRun(ctx, run, store::kRunFailed, 0, 0, res.error()); !st) {
      Log.Error("finish run", {{"err", st.error()}});
    }
    record(store::Severity::kError, "restore", "restore_failed", withReason(std::move(details), res.error()));
    return res;
  }
  if (auto st = Store->FinishRun(ctx, run, store::kRunSuccess, 0, res->Bytes, std::nullopt); !st) {
    Log.Error("finish run", {{"err", st.error()}});
  }
  details["files"] = std::to_string(res->Files);
  record(store::Severity::kInfo, "restore", "restore_finished", details);
  return res;
}

Result<core::RecoveryKit> Agent::RecoveryKit(const Context& ctx) {
  TAVIK_ASSIGN(auto passphrase, Passphrase());
  TAVIK_ASSIGN(auto buddies, Store->ListBuddies(ctx));
  core::RecoveryKit kit{.Passphrase = std::move(passphrase),
                        .DeviceName = DeviceName,
                        .DeviceID = Identity.ID(),
                        .DeviceCode = Identity.DeviceCode(),
                        .CreatedAt = now()};
  for (const auto& b : buddies) {
    kit.Buddies.push_back(
        {.Name = b.DisplayName, .Address = b.Address, .Code = identity::EncodeDeviceCode(b.PublicKey)});
  }
  return kit;
}

Status Agent::ConfirmRecoveryKit(const Context& ctx) {
  TAVIK_TRY(Store->SetSetting(ctx, kKitConfirmedAt, FormatRFC3339(now())));
  record(store::Severity::kInfo, "security", "recovery_kit_confirmed");
  return Ok();
}

}  // namespace tavik::core
