// The agent database: one SQLite file (agent.db in the data directory) with
// buddies, hosting agreements, challenges, sessions, backup sources and
// schedule, runs, the event log, settings, pair requests, invite nonces and
// shared folders.
//
//   TAVIK_ASSIGN_WRAP(auto db, store::Open(ctx, dataDir / "agent.db"), "open database");
//   TAVIK_ASSIGN(auto buddies, db->ListBuddies(ctx));
//   ...
//   db->Close();
//
// A Store is shared by every task of the agent: each call takes a connection
// from a small pool, so calls from many threads run side by side (readers in
// parallel thanks to write-ahead logging; writers one after another, each
// waiting up to 5 s for the write lock). Every stored time is UTC Unix
// milliseconds and comes from the store's clock, never from the caller's record.
//
// After Close (or on a broken file) every operation returns an error; none
// crashes. The sentinels below are returned bare: `err == ErrNotFound` holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"

namespace tavik::store {

extern const Error ErrNotFound;             // "not found"
extern const Error ErrDuplicate;            // "duplicate"
extern const Error ErrTooManyPairRequests;  // "too many pending pairing requests"
extern const Error ErrClosed;               // "sql: database is closed"

// The SQLite result code behind an error of this module (e.g. SQLITE_BUSY,
// SQLITE_CONSTRAINT: the primary code), or 0 when the error has none.
int SqliteCode(const Error& err);

// Buddy status texts.
inline constexpr std::string_view kBuddyPending = "pending";
inline constexpr std::string_view kBuddyActive = "active";
inline constexpr std::string_view kBuddyPaused = "paused";
inline constexpr std::string_view kBuddyRemoved = "removed";

// Run kinds and statuses.
inline constexpr std::string_view kRunBackup = "backup";
inline constexpr std::string_view kRunVerify = "verify";
inline constexpr std::string_view kRunRestore = "restore";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunSuccess = "success";
inline constexpr std::string_view kRunFailed = "failed";

// ---- Buddies, device, hosting, repository, challenges ----

// A paired peer device with the hosting agreement this device grants it.
struct Buddy {
  std::string id;
  std::string displayName;
  Bytes publicKey;      // 32-byte Ed25519 public key
  std::string address;  // last known host:port, "" if none
  std::string status;   // pending, active, paused or removed
  std::optional<Time> pairedAt;
  std::optional<Time> lastSeen;
  int64_t hostQuota = 0;  // what this device grants the buddy
  int64_t hostUsed = 0;
  std::string hostPath;
  int graceDays = 30;
  int64_t remoteQuota = 0;  // what the buddy grants this device
  int64_t remoteUsed = 0;   // what this device uses there, as last reported
};

// This device's own row.
struct Device {
  std::string id;
  Bytes publicKey;
  std::string displayName;
};

// An integrity challenge for a blob stored at a buddy: Hash = SHA-256(Nonce || blob).
struct Challenge {
  std::string blobID;
  Bytes nonce;
  Bytes hash;
};

// One live (active or paused) buddy, for the health evaluation.
struct BuddyHealth {
  std::string buddyID;
  std::string displayName;
  std::optional<Time> lastSeen;
  std::optional<Time> lastBackupOK;
  std::optional<Time> lastVerifyOK;
  bool lastVerifyFailed = false;  // the latest finished verification failed
  int64_t quotaBytes = 0;         // remote quota
  int64_t usedBytes = 0;          // remote usage
};

// ---- Sessions, sources, schedule, runs, events ----

// A web-interface session; the token hash that keys it is passed beside it.
struct Session {
  std::string csrfToken;
  Time createdAt;
  Time expiresAt;
};

struct Source {
  std::string path;
  std::vector<std::string> excludes;
};

struct Schedule {
  std::string time;           // daily time "HH:MM"
  int64_t bandwidthKBps = 0;  // 0 = unlimited
};

struct Run {
  int64_t id = 0;
  std::string kind;     // backup, verify, restore
  std::string buddyID;  // "" when none
  tavik::Time startedAt;
  std::optional<tavik::Time> finishedAt;
  std::string status;  // running, success, failed
  int64_t bytesNew = 0;
  int64_t bytesTotal = 0;
  std::string error;  // "" when none
};

enum class Severity { kInfo, kWarning, kError };
// "info", "warning", "error".
std::string_view SeverityText(Severity s);
std::optional<Severity> ParseSeverity(std::string_view s);

using Params = std::map<std::string, std::string>;

// One entry of the event log.
struct Event {
  int64_t id = 0;
  tavik::Time time;  // UTC, whole milliseconds
  store::Severity severity = store::Severity::kInfo;
  std::string category;
  std::string message;  // message key, e.g. "backup_finished"
  store::Params params;
};

// ---- Pair requests, shares, share invites ----

struct PairRequest {
  std::string id;  // the requesting device's ID
  std::string displayName;
  Bytes publicKey;
  std::string address;  // ip:port
  Time receivedAt;
};

struct Share {
  std::string id;
  std::string name;
  std::string path;
  int64_t quotaBytes = 0;
  Time createdAt;
  std::optional<Time> lastSyncAt;
  std::string lastError;  // "" after a good synchronisation, else a message key
  std::string owner;      // "" when this device created the folder
  std::vector<std::string> excludes;
  std::vector<std::string> members;  // buddy IDs, ascending
};

struct ShareInvite {
  std::string shareID;
  std::string commitment;
  std::string email;
  Time createdAt;
};

namespace detail {
class Pool;
}

class Store {
 public:
  ~Store();  // closes
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes all connections; idempotent. Calls still running finish on their
  // connection; every later call fails with ErrClosed.
  Status Close();
  // Replaces the clock that stamps every written time (tests). Thread-safe.
  void SetClock(std::shared_ptr<Clock> clock);
  // Highest applied schema version (9 for a current database).
  Result<int64_t> SchemaVersion(const Context& ctx);

  // Buddies.
  Status AddBuddy(const Context& ctx, const Buddy& b);
  Result<std::vector<Buddy>> ListBuddies(const Context& ctx);
  Result<Buddy> BuddyByID(const Context& ctx, std::string_view id);
  Result<Buddy> BuddyByPublicKey(const Context& ctx, std::span<const uint8_t> key);
  Status RemoveBuddy(const Context& ctx, std::string_view id);
  Status UpdateBuddyAddress(const Context& ctx, std::string_view id, std::string_view address);
  Status TouchBuddy(const Context& ctx, std::string_view id);
  Status SetRemoteQuota(const Context& ctx, std::string_view id, int64_t quota, int64_t used);
  Status SetHostQuota(const Context& ctx, std::string_view buddyID, int64_t quota);
  Status SetHostUsage(const Context& ctx, std::string_view buddyID, int64_t used);
  Status RecordRepository(const Context& ctx, std::string_view buddyID, std::string_view repositoryID);
  Result<Device> EnsureDevice(const Context& ctx, const Device& d);
  Status AddChallenge(const Context& ctx, std::string_view buddyID, const Challenge& c);
  Status RemoveChallenge(const Context& ctx, std::string_view buddyID, std::string_view blobID);
  // At most `count` random challenges of the buddy (a negative count: all).
  Result<std::vector<Challenge>> RandomChallenges(const Context& ctx, std::string_view buddyID,
                                                  int64_t count);
  Result<std::vector<store::BuddyHealth>> BuddyHealth(const Context& ctx);

  // Sessions.
  Result<Session> CreateSession(const Context& ctx, std::span<const uint8_t> tokenHash,
                                std::string_view csrfToken, Duration lifetime);
  Result<Session> SessionByHash(const Context& ctx, std::span<const uint8_t> tokenHash);
  Status DeleteSession(const Context& ctx, std::span<const uint8_t> tokenHash);
  Result<int64_t> DeleteExpiredSessions(const Context& ctx);

  // Backup sources and schedule.
  Result<std::vector<Source>> ListSources(const Context& ctx);
  Status ReplaceSources(const Context& ctx, const std::vector<Source>& sources);
  Result<Schedule> GetSchedule(const Context& ctx);
  Status SetSchedule(const Context& ctx, const Schedule& s);

  // Runs. An empty buddy ID is stored as NULL.
  Result<int64_t> StartRun(const Context& ctx, std::string_view kind, std::string_view buddyID);
  Status FinishRun(const Context& ctx, int64_t id, std::string_view status, int64_t bytesNew,
                   int64_t bytesTotal, const std::optional<Error>& err);
  Status FailDanglingRuns(const Context& ctx);
  Result<std::vector<Run>> ListRuns(const Context& ctx, int64_t limit);

  // Events.
  Result<Event> AppendEvent(const Context& ctx, Severity severity, std::string_view category,
                            std::string_view message, const Params& params = {});
  Result<std::vector<Event>> ListEvents(const Context& ctx, int64_t before, int64_t limit);

  // Settings.
  Result<std::string> Setting(const Context& ctx, std::string_view key);
  Status SetSetting(const Context& ctx, std::string_view key, std::string_view value);
  Result<std::string> SettingOr(const Context& ctx, std::string_view key, std::string_view def);

  // Pair requests.
  Status UpsertPairRequest(const Context& ctx, const PairRequest& r);
  Result<std::vector<PairRequest>> ListPairRequests(const Context& ctx);
  Result<PairRequest> PairRequestByID(const Context& ctx, std::string_view id);
  Status DeletePairRequest(const Context& ctx, std::string_view id);

  // Invite nonces.
  Status SaveInviteNonce(const Context& ctx, std::string_view commitment, std::string_view nonce);
  Result<std::string> InviteNonce(const Context& ctx, std::string_view commitment);
  Status DeleteOldInviteNonces(const Context& ctx, Duration maxAge);

  // Shares and members.
  Status AddShare(const Context& ctx, const Share& s);
  Result<std::vector<Share>> ListShares(const Context& ctx);
  Result<Share> ShareByID(const Context& ctx, std::string_view id);
  Status RemoveShare(const Context& ctx, std::string_view id);
  Status SetShareMembers(const Context& ctx, std::string_view shareID,
                         const std::vector<std::string>& buddyIDs);
  Status RemoveShareMember(const Context& ctx, std::string_view buddyID);
  Status SetShareSynced(const Context& ctx, std::string_view shareID, std::string_view errorKey);
  Status SetShareQuota(const Context& ctx, std::string_view shareID, int64_t quota);
  Status SetShareExcludes(const Context& ctx, std::string_view shareID,
                          const std::vector<std::string>& paths);

  // Share invites.
  Status AddShareInvite(const Context& ctx, const ShareInvite& inv);
  Result<std::vector<ShareInvite>> ShareInvites(const Context& ctx, std::string_view shareID);
  Result<std::vector<ShareInvite>> ShareInvitesByCommitment(const Context& ctx, std::string_view commitment);
  Status DeleteShareInvite(const Context& ctx, std::string_view shareID, std::string_view commitment);
  Status DeleteOldShareInvites(const Context& ctx, Duration maxAge);

 private:
  friend Result<std::shared_ptr<Store>> Open(const Context& ctx, const std::filesystem::path& path);
  explicit Store(std::shared_ptr<detail::Pool> pool);
  Time now() const;

  std::shared_ptr<detail::Pool> pool_;
  // Read on every write without a lock; clocks handed in are kept until the
  // store goes, so a reader never sees a destroyed one.
  std::atomic<const Clock*> clock_;
  std::mutex clockMu_;
  std::vector<std::shared_ptr<Clock>> clocks_;  // guarded by clockMu_
};

// Opens or creates the database (and its parent directories, mode 0750) and
// brings the schema to the newest version.
Result<std::shared_ptr<Store>> Open(const Context& ctx, const std::filesystem::path& path);

}  // namespace tavik::store
