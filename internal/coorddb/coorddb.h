// The coordinator service's database: accounts, sign-in tokens, devices,
// login requests, invites, pairings, queued commands and status reports, plus
// the replay guard of signed requests and the login throttle. One
// implementation over a small SQL driver interface, with SQLite (default: one
// file, nothing to set up) or PostgreSQL (libpq; for several coordinator
// processes on one database) underneath.
//
//   TAVIK_ASSIGN(auto db, coorddb::Store::Open(ctx, {.driver = "sqlite", .source = "coordinator.db"}));
//   TAVIK_ASSIGN(auto dev, db->SaveHello(ctx, device, now));
//
// Every time is stored as UTC Unix milliseconds; each operation is atomic on
// its own (conditional updates or one transaction), so several coordinator
// processes may share one PostgreSQL database. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tavik::coorddb {

extern const Error ErrNotFound;   // "not found"
extern const Error ErrDuplicate;  // "duplicate"
// A conditional change found the record in another state (already used,
// expired, answered, linked elsewhere).
extern const Error ErrConflict;  // "record changed its state"
// A signed request's nonce was used already (RememberNonce and the writes
// that record one).
extern const Error ErrNonceUsed;  // "nonce already used"

// Token kinds.
inline constexpr std::string_view kTokenConfirm = "confirm";
inline constexpr std::string_view kTokenReset = "reset";

// Login request statuses.
inline constexpr std::string_view kLoginPending = "pending";
inline constexpr std::string_view kLoginApproved = "approved";
inline constexpr std::string_view kLoginDenied = "denied";
inline constexpr std::string_view kLoginExpired = "expired";

// Invite statuses.
inline constexpr std::string_view kInviteOpen = "open";
inline constexpr std::string_view kInviteAccepted = "accepted";
inline constexpr std::string_view kInviteDeclined = "declined";

// Pairing statuses: waiting for the inviter's nonce, both nonces known (the
// users compare the words), complete, refused by either side, given up.
inline constexpr std::string_view kPairingPending = "pending";
inline constexpr std::string_view kPairingConfirming = "confirming";
inline constexpr std::string_view kPairingActive = "active";
inline constexpr std::string_view kPairingDeclined = "declined";
inline constexpr std::string_view kPairingExpired = "expired";

struct Account {
  std::string id;
  std::string email;  // normalised (trimmed, lower case)
  std::string passwordHash;
  std::optional<Time> confirmedAt;
  Time createdAt{};
  bool operator==(const Account&) const = default;
};

struct Device {
  std::string key;  // public key, 64 lower-case hexadecimal digits
  std::string id;   // device ID of the key
  std::string name;
  std::string platform;
  std::string version;
  std::string peerId;
  std::vector<std::string> addresses;
  std::string accountId;  // empty: not linked
  Time createdAt{};
  std::optional<Time> lastHelloAt;
  std::string accountEmail;  // filled by reads: the linked account's e-mail
  bool operator==(const Device&) const = default;
};

struct LoginRequest {
  std::string id;         // what the device polls with
  std::string tokenHash;  // SHA-256 (hex) of the secret in the approval page's address
  std::string code;       // shown on the device; typed on the page when needsCode
  std::string deviceKey;
  bool needsCode = false;
  std::string status;
  std::string accountId;  // set when approved
  int64_t codeFailures = 0;
  Time createdAt{};
  Time expiresAt{};
  bool operator==(const LoginRequest&) const = default;
};

struct Invite {
  std::string id;
  std::string code;   // code invites; empty for e-mail invites
  std::string email;  // e-mail invites; empty for code invites
  std::string fromKey;
  int64_t quotaBytes = 0;  // what the inviter grants
  std::string commitment;
  std::string status;
  Time createdAt{};
  Time expiresAt{};
  bool operator==(const Invite&) const = default;
};

struct Pairing {
  std::string id;
  std::string inviteId;
  std::string inviterKey;
  std::string inviteeKey;
  int64_t inviterQuota = 0;  // what the inviter grants the invitee
  int64_t inviteeQuota = 0;  // what the invitee grants the inviter
  std::string commitment;
  std::string inviterNonce;
  std::string inviteeNonce;
  bool inviterConfirmed = false;
  bool inviteeConfirmed = false;
  std::string status;
  Time createdAt{};
  Time updatedAt{};
  bool operator==(const Pairing&) const = default;
};

struct Command {
  std::string id;
  std::string deviceKey;
  std::string kind;
  std::string payload;  // JSON text
  Time createdAt{};
  std::optional<Time> doneAt;
  bool ok = false;
  std::string error;
  bool operator==(const Command&) const = default;
};

struct StatusReport {
  std::string deviceKey;
  std::string report;  // the JSON body as received
  Time receivedAt{};
  bool operator==(const StatusReport&) const = default;
};

// A request's nonce to record together with a write (one transaction
// instead of two), remembered until `expires`.
struct Nonce {
  std::string key;
  std::string nonce;
  Time expires{};
};

struct Options {
  std::string driver = "sqlite";  // "sqlite" or "postgres"
  std::string source;             // the SQLite file, or the libpq connection string
};

class Store {
 public:
  // Opens (creating the SQLite file) and brings the schema up to date.
  static Result<std::unique_ptr<Store>> Open(const Context& ctx, const Options& opts);
  ~Store();
  std::string_view Dialect() const;
  // Idempotent; later calls fail.
  void Close();
  // The schema version in the database.
  Result<int64_t> SchemaVersion(const Context& ctx);

  // --- replay guard
  // ErrNonceUsed when this key already used this nonce (until `expires`).
  Status RememberNonce(const Context& ctx, const Nonce& n);
  // Deletes what has expired by `now`: nonces, tokens, throttle entries, login
  // requests a day past their expiry; turns pairings older than `pairingMaxAge`
  // that never became active into "expired".
  Status PurgeExpired(const Context& ctx, Time now, Duration pairingMaxAge);

  // --- accounts
  Status CreateAccount(const Context& ctx, const Account& a);  // ErrDuplicate: e-mail taken
  Result<Account> AccountByEmail(const Context& ctx, std::string_view email);
  Result<Account> AccountByID(const Context& ctx, std::string_view id);
  Status ConfirmAccount(const Context& ctx, std::string_view id, Time at);  // keeps an earlier time
  Status SetPassword(const Context& ctx, std::string_view id, std::string_view hash);

  // --- single-use tokens of e-mailed links (stored as hashes)
  Status CreateToken(const Context& ctx, std::string_view hash, std::string_view kind,
                     std::string_view accountId, Time expires);
  // The account of a valid token (ErrNotFound when unknown, used or expired).
  Result<std::string> TokenAccount(const Context& ctx, std::string_view hash, std::string_view kind,
                                   Time now);
  // The same, and the token is gone.
  Result<std::string> TakeToken(const Context& ctx, std::string_view hash, std::string_view kind, Time now);
  Status DeleteTokens(const Context& ctx, std::string_view accountId, std::string_view kind);

  // --- throttle: failures counted per key within a window that starts with
  // the first failure.
  Result<int64_t> AddFailure(const Context& ctx, std::string_view key, Time now, Duration window);
  Result<int64_t> Failures(const Context& ctx, std::string_view key, Time now, Duration window);
  Status ClearFailures(const Context& ctx, std::string_view key);

  // --- devices
  // Creates or updates the device from a hello (name, platform, version, peer
  // ID, addresses, last hello = now); returns the stored row. With `n`, the
  // nonce is recorded in the same transaction (ErrNonceUsed: nothing saved).
  Result<Device> SaveHello(const Context& ctx, const Device& d, Time now, const Nonce* n = nullptr);
  Result<Device> DeviceByKey(const Context& ctx, std::string_view key);
  Result<Device> DeviceByID(const Context& ctx, std::string_view deviceID);
  // Links the device to the account; ErrConflict when it belongs to another.
  Status LinkDevice(const Context& ctx, std::string_view key, std::string_view accountId);
  Status UnlinkDevice(const Context& ctx, std::string_view key);
  Result<std::vector<Device>> DevicesOfAccount(const Context& ctx, std::string_view accountId);

  // --- login requests
  Status CreateLoginRequest(const Context& ctx, const LoginRequest& r);
  Result<LoginRequest> LoginRequestByID(const Context& ctx, std::string_view id);
  Result<LoginRequest> LoginRequestByToken(const Context& ctx, std::string_view tokenHash);
  Result<int64_t> OpenLoginRequests(const Context& ctx, std::string_view deviceKey, Time now);
  // pending and unexpired -> `status` (with the account when approved), else ErrConflict.
  Status ResolveLoginRequest(const Context& ctx, std::string_view id, std::string_view status,
                             std::string_view accountId, Time now);
  // Counts a wrongly typed code; returns the new count.
  Result<int64_t> AddLoginCodeFailure(const Context& ctx, std::string_view id);

  // --- invites
  Status CreateInvite(const Context& ctx, const Invite& inv);  // ErrDuplicate: code taken
  Result<Invite> InviteByCode(const Context& ctx, std::string_view code);
  Result<Invite> InviteByID(const Context& ctx, std::string_view id);
  // Open, unexpired invites made by the device / addressed to the e-mail, oldest first.
  Result<std::vector<Invite>> OpenInvitesFrom(const Context& ctx, std::string_view key, Time now);
  Result<std::vector<Invite>> OpenInvitesTo(const Context& ctx, std::string_view email, Time now);
  // open -> declined; ErrConflict when no longer open.
  Status DeclineInvite(const Context& ctx, std::string_view id);
  // In one transaction: the invite (open, unexpired) becomes accepted and the
  // pairing is stored. ErrConflict when the invite was taken meanwhile.
  Status AcceptInvite(const Context& ctx, std::string_view inviteId, const Pairing& p, Time now);

  // --- pairings
  Result<std::vector<Pairing>> PairingsOf(const Context& ctx, std::string_view key);
  Result<Pairing> PairingByID(const Context& ctx, std::string_view id);
  // True when the two devices have a pairing that is active or in progress.
  Result<bool> PairingBetween(const Context& ctx, std::string_view keyA, std::string_view keyB);
  // pending without inviter nonce -> confirming with it; else ErrConflict.
  Status RevealPairing(const Context& ctx, std::string_view id, std::string_view nonce, Time now);
  // Marks the side of `key` as confirmed (only while confirming); both sides
  // confirmed -> active. Returns the pairing after the change.
  Result<Pairing> ConfirmPairing(const Context& ctx, std::string_view id, std::string_view key, Time now);
  // pending/confirming/active -> declined; ErrConflict otherwise.
  Status DeclinePairing(const Context& ctx, std::string_view id, Time now);
  // The devices that have an active pairing with `key`.
  Result<std::vector<Device>> ActivePeers(const Context& ctx, std::string_view key);

  // --- commands
  Status QueueCommand(const Context& ctx, const Command& c);
  // Not yet acknowledged, oldest first.
  Result<std::vector<Command>> PendingCommands(const Context& ctx, std::string_view key);
  Result<Command> CommandByID(const Context& ctx, std::string_view id);
  // ErrNotFound unless it is a pending command of this device.
  Status CompleteCommand(const Context& ctx, std::string_view key, std::string_view id, bool ok,
                         std::string_view error, Time now);

  // --- status reports (the latest per device)
  // ErrNotFound for a device that never said hello.
  Status SaveStatus(const Context& ctx, std::string_view key, std::string_view report, Time now,
                    const Nonce* n = nullptr);
  Result<StatusReport> StatusOf(const Context& ctx, std::string_view key);

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::coorddb
