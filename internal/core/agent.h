// The running agent: one object that holds the agent's parts and its
// in-memory state, and whose operations the assembly, the local API and the
// peer router call.
//
//   auto agent = core::Agent::New({.store = db, .events = events, .engine = engine,
//                                  .host = hostStore, .transport = lan, ...});
//   discovery->onPeer = [agent](const discovery::Peer& p) { agent->PeerDiscovered(p); };
//   lan->Serve(ctx, agent->PeerHandler());
//   std::thread([&] { agent->Run(ctx); });   // the main loop, until ctx ends
//
// The main loop ticks every minute: the backup schedule, the shared-folder
// tick, buddy pings every second tick, the coordinator exchanges and the
// hourly purge of hosted blobs. Ticks that fall due while a tick is still
// working are dropped, not queued. Backups run in a task of their own (one
// backup or restore at a time in the whole agent), so the loop keeps ticking.
//
// Files of this module, by job: agent.cpp (state, loop, pings, purge,
// progress), schedule.cpp, backup.cpp (backup runs, verification, restore,
// recovery kit), health.cpp, peers.cpp (buddies, hosting, the peer router),
// lanpairing.cpp (nearby devices and pair requests), passphrase.cpp,
// account.cpp (the coordinator account and sign-in), internet.cpp (internet
// pairing), presence.cpp, commands.cpp and status_report.cpp (the
// coordinator's steps of the loop), shares.cpp (the shared folders' steps).
//
// Threading: every operation may be called from any thread. `mu_` guards the
// in-memory state and is held only for short updates, never across network
// or database calls. Background tasks (backups, pings after a change) hold
// the agent by shared ownership.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cctz/time_zone.h>
#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "core/events.h"
#include "core/health.h"
#include "core/schedule.h"
#include "discovery/discovery.h"
#include "engine/engine.h"
#include "host/host.h"
#include "http/http.h"
#include "identity/identity.h"
#include "pairing/pairing.h"
#include "share/http.h"
#include "store/store.h"
#include "transport/transport.h"

namespace tavik::coordclient {
class Client;
struct EmailInvite;
struct OpenInvites;
struct Invite;
struct Pairing;
struct Hello;
struct Storage;
}  // namespace tavik::coordclient
namespace tavik::share {
class Provider;
class Folder;
}  // namespace tavik::share

namespace tavik::core {

// ---------------------------------------------------------------------------
// Errors (compared by identity)

extern const Error ErrBusy;                // "a backup or restore is already running"
extern const Error ErrInvalidName;         // "invalid name"
extern const Error ErrOwnCode;             // "this is the code of this device"
extern const Error ErrInvalidAddress;      // "invalid address"
extern const Error ErrInvalidQuota;        // "invalid quota"
extern const Error ErrPassphraseTooShort;  // "passphrase must have at least 12 characters"
extern const Error ErrPassphraseSet;       // "passphrase already set"
// The same errors as identity's and the transports' ("invalid device code",
// "unknown peer").
inline const Error& ErrInvalidDeviceCode = identity::ErrInvalidDeviceCode;
inline const Error& ErrUnknownPeer = transport::ErrUnknownPeer;

// The coordinator account and internet pairing (account.cpp, internet.cpp).
extern const Error ErrNoCoordinator;         // "no coordinator configured"
extern const Error ErrNotLinked;             // "device is not linked to an account"
extern const Error ErrUnknownLogin;          // "unknown or expired login"
extern const Error ErrTooManyLogins;         // "too many open logins"
extern const Error ErrAccountLoginRequired;  // "coordinator reachable: log in with the account"
extern const Error ErrWrongPassphrase;       // "wrong passphrase"
extern const Error ErrWrongLogin;            // "e-mail address or password is wrong"
extern const Error ErrEmailNotConfirmed;     // "e-mail address is not confirmed yet"
extern const Error ErrOtherAccount;          // "device belongs to another account"
extern const Error ErrWeakPassword;          // "password is too weak"
extern const Error ErrTooManyAttempts;       // "too many attempts"
extern const Error ErrInvalidEmail;          // "invalid e-mail address"
extern const Error ErrSafetyCodePending;     // "safety code not complete yet"
// Shared folders and groups (shares.cpp).
extern const Error ErrInvalidShareName;  // "invalid name for a shared folder"
extern const Error ErrInvalidSharePath;  // "invalid folder for a shared folder"
extern const Error ErrShareOverlap;   // "folder overlaps with another shared folder or with Tavik's own data"
extern const Error ErrNoSuchOffer;    // "the buddy does not offer this shared folder"
extern const Error ErrNotShareOwner;  // "only the owner of a shared folder manages its members"
extern const Error ErrInvalidSubFolder;  // "invalid sub-folder"
extern const Error ErrBuddyUnreachable;  // "buddy is not reachable"
extern const Error ErrTooManyEmails;     // "too many e-mail addresses"
extern const Error ErrSharesSyncing;     // "shared folders are being synchronized"
// What an operation that this build does not have yet wraps ("... is not
// part of this build yet").
extern const Error ErrNotBuilt;

// ---------------------------------------------------------------------------
// Limits and periods

inline constexpr size_t kMaxNameChars = 60;             // display names, code points
inline constexpr int64_t kMaxQuota = int64_t{1} << 50;  // hosting quotas, bytes (1 PiB)
inline constexpr int kDefaultPeerPort = 7421;
inline constexpr size_t kMinPassphraseChars = 12;    // code points
inline constexpr size_t kMaxPassphraseBytes = 1024;  // UTF-8
inline constexpr int kGraceDays = 30;                // retained blobs of a new buddy
inline constexpr int kVerifySample = 20;             // files read back after a backup
inline constexpr int kVerifyChallenges = 10;         // challenges after a backup
inline constexpr std::chrono::seconds kTickPeriod{60};
inline constexpr std::chrono::seconds kPingLimit{15};
inline constexpr std::chrono::seconds kSeenInterval{60};  // last-seen writes per buddy
inline constexpr std::chrono::hours kHostDiskWarnInterval{12};

// Settings of the agent.
inline constexpr std::string_view kHostingLocation = "hosting_location";
inline constexpr std::string_view kShareDismissed = "share_dismissed";
inline constexpr std::string_view kLastShareSyncDate = "last_share_sync_date";

// Shared folders.
inline constexpr size_t kMaxShareNameBytes = 60;
inline constexpr size_t kMaxGroupEmails = 20;
inline constexpr size_t kMaxShareExcludes = 500;
inline constexpr size_t kMaxDismissedShares = 200;
inline constexpr int64_t kGroupInviteQuota = int64_t{1} << 30;  // offered to an invitee as a buddy
inline constexpr std::chrono::seconds kOffersLimit{4};          // offers of one buddy in ShareOffers
inline constexpr std::chrono::seconds kOwnerLimit{10};          // network steps of AcceptShare, followOwner

// ---------------------------------------------------------------------------
// Records

// A buddy to add: its name, its device code, its address (optional: the one
// discovery saw) and the quota this device grants it.
struct AddBuddyRequest {
  std::string name;
  std::string code;
  std::string address;
  int64_t quotaBytes = 0;
};

// The disk that holds hosted data.
struct HostingSpace {
  int64_t freeBytes = 0;
  int64_t totalBytes = 0;
  int64_t usableBytes = 0;
  int64_t promisedBytes = 0;  // granted to buddies and not yet used
};

// A device of the LAN that is not a buddy.
struct NearbyDevice {
  std::string id;
  std::string name;
  std::string code;     // device code of its key
  std::string address;  // "ip:port"
  Time lastSeen{};
};

struct RecoveryKitPeer {
  std::string name;
  std::string address;
  std::string code;
};

// What the user keeps to recover after losing the device. Built on request,
// never stored.
struct RecoveryKit {
  std::string passphrase;
  std::string deviceName;
  std::string deviceID;
  std::string deviceCode;
  std::vector<RecoveryKitPeer> buddies;
  Time createdAt{};
};

// The run shown as current: "backup" or "verify" to one buddy, with the
// engine's live counters while a folder is being saved.
struct ProgressView {
  std::string phase;
  std::string buddy;  // display name
  Time started{};
  engine::Progress progress;  // all zero without a live handle
};

// What the agent knows of its coordinator account.
struct AccountState {
  bool configured = false;  // a coordinator URL is configured
  bool reachable = false;   // the last greeting got an answer
  bool linked = false;      // the device belongs to an account
  std::string email;        // the account's address when linked
  Time checkedAt{};         // when the coordinator was last asked; zero: never
};

// A sign-in that the user approves in a browser: the local id to poll with,
// and the coordinator's code, approval page and expiry.
struct LoginStart {
  std::string loginID;
  std::string code;
  std::string url;
  Time expiresAt{};
  bool needsCode = false;
};

// What a poll of a browser sign-in found: "pending", "approved" (with the
// account's address), or the coordinator's final status ("denied", "expired").
struct LoginPoll {
  std::string status;
  std::string email;
};

// One internet pairing as the interface shows it.
struct InternetPairing {
  std::string id;
  std::string role;  // "inviter" or "invitee"
  std::string status;
  std::string peerName;
  std::string peerCode;
  int64_t myQuotaBytes = 0;
  int64_t peerQuotaBytes = 0;
  std::vector<std::string> words;  // the four safety words once both nonces are known
  bool myConfirmed = false;
  bool peerConfirmed = false;
  std::string problem;  // "" or "mismatch"
};

// An e-mail invitation as the coordinator took it, with the commitment it
// carries (the groups' invitations keep it to recognise the pairing).
struct SentInvite {
  std::string email;  // as the coordinator spells it
  Time expiresAt{};
  std::string commitment;
};

// What presence needs of the internet transport: where a peer can be reached,
// and the device's own peer ID and addresses. The agent finds it in its
// transport (transport::Multi with an internet part, transport::P2P, or any
// transport that implements it); without it presence is skipped.
class p2pTransport {
 public:
  virtual ~p2pTransport() = default;
  virtual void AddPeerAddrs(const identity::PublicKey& key, const std::vector<std::string>& addrs) = 0;
  virtual transport::P2P::Announcement Addrs() const = 0;
};

// Trimmed and lower-cased; invalid without an "@" after the first character
// and before the last, longer than 254 bytes, or with a blank, tab or line
// break in it.
std::pair<std::string, bool> normalizeEmail(std::string_view text);
// The peer's public key of a pairing, when its hexadecimal text decodes to 32
// bytes whose device ID is the peer's "deviceId".
std::optional<identity::PublicKey> peerKey(const coordclient::Pairing& p);

// Result codes of remote commands (the empty text is success).
inline constexpr std::string_view kCommandInvalid = "invalid_command";
inline constexpr std::string_view kCommandUnknown = "unknown_command";
inline constexpr std::string_view kCommandLocationNotAllowed = "location_not_allowed";
inline constexpr std::string_view kCommandNotFound = "not_found";
inline constexpr std::string_view kCommandHostingInUse = "hosting_in_use";
inline constexpr std::string_view kCommandFailed = "failed";

// A group to create: its name, its directory here, the buddies that become
// members and the people invited by e-mail.
struct GroupRequest {
  std::string name;
  std::string dir;
  std::vector<std::string> buddyIDs;
  std::vector<std::string> emails;
  int64_t quotaBytes = 0;
};

struct ShareMember {
  std::string id;
  std::string name;
};

// A shared folder as the interface lists it.
struct ShareView {
  store::Share share;
  bool isOwner = false;
  std::string ownerName;
  std::vector<ShareMember> memberList;
  std::vector<std::string> invited;  // e-mail addresses
  int64_t usedBytes = 0;
  int64_t files = 0;
  bool syncing = false;
};

// A shared folder a buddy offers this device.
struct ShareOffer {
  std::string shareID;
  std::string name;
  std::string buddyID;
  std::string buddyName;
};

// JSON forms (keys as the local API gives them).
void to_json(nlohmann::ordered_json& j, const NearbyDevice& d);
void to_json(nlohmann::ordered_json& j, const RecoveryKit& k);
void to_json(nlohmann::ordered_json& j, const ProgressView& p);  // progress fields inlined
void to_json(nlohmann::ordered_json& j, const InternetPairing& p);

// "host:port" of an address a user typed: port 7421 when none is given,
// IPv6 hosts in brackets. ErrInvalidAddress for an empty text, a blank or
// "/" in it, a port outside 1-65535 or an empty host.
Result<std::string> NormalizeAddress(std::string_view address);

// The transports' authoriser, of the same rule as Agent::Authorize: the ID
// of the active or paused buddy with the key, else ErrUnknownPeer. (The
// transports are made before the agent, which takes them.)
transport::Authorizer BuddyAuthorizer(std::shared_ptr<store::Store> db);

// The backup passphrase kept in <dataDir>/secrets/passphrase.bin ("" when
// none was set). Failure: "load passphrase: %w". The engine's passphrase
// source reads it through this too.
Result<std::string> ReadPassphrase(const std::string& dataDir);

// The coordinator's account refusals as this module's errors
// ("invalid_credentials" is ErrWrongLogin, ...); anything else unchanged.
Error accountError(const Error& err);

// The system label sent to the coordinator ("linux" on Linux).
std::string_view HostPlatform();

// ---------------------------------------------------------------------------
// The agent

// The parts the assembly builds.
struct AgentParts {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<core::Events> events;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<host::Store> host;
  std::shared_ptr<transport::Transport> transport;
  std::shared_ptr<discovery::Service> discovery;  // may be null: no LAN discovery
  identity::Identity identity;
  std::string deviceName;
  int peerPort = 0;
  std::string dataDir;
  Logger log;
  std::shared_ptr<coordclient::Client> coord;  // null without a coordinator URL
  std::string version;
  config::Health healthCfg;
};

// Clocks and periods; the defaults are the production values.
struct AgentOptions {
  std::shared_ptr<Clock> clock;           // wall clock (null: the system's)
  std::function<cctz::time_zone()> zone;  // the local time zone, asked anew each time (null: the system's)
  std::chrono::steady_clock::duration tickPeriod = kTickPeriod;
  std::chrono::steady_clock::duration pingLimit = kPingLimit;
  // Called after each tick of the main loop with the tick's number (from 0),
  // when its work began and how long it took.
  std::function<void(int64_t tick, std::chrono::steady_clock::time_point began,
                     std::chrono::steady_clock::duration took)>
      onTick;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  static std::shared_ptr<Agent> New(AgentParts parts, AgentOptions opts = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The parts, fixed for the agent's life.
  const std::shared_ptr<store::Store> store;
  const std::shared_ptr<core::Events> events;
  const std::shared_ptr<engine::Engine> engine;
  const std::shared_ptr<host::Store> host;
  const std::shared_ptr<transport::Transport> transport;
  const std::shared_ptr<discovery::Service> discovery;
  const identity::Identity identity;
  const std::string deviceName;
  const int peerPort;
  const std::string dataDir;
  const Logger log;
  const std::shared_ptr<coordclient::Client> coord;
  const std::string version;
  const config::Health healthCfg;

  // ---- State and main loop (agent.cpp, schedule.cpp)

  // The main loop; returns when `ctx` ends (work it started in other tasks,
  // a running backup, is not waited for). Its first step is
  // FailDanglingRuns.
  void Run(const Context& ctx);
  // Marks the runs an earlier process left "running" as failed ("agent
  // stopped"); only the first call does anything. The assembly calls it
  // before it serves requests, so that no run started by a request can be
  // taken for a dangling one.
  void FailDanglingRuns(const Context& ctx);
  bool Busy() const;
  // A backup could run now: a passphrase is set, there is a backup source
  // and an active buddy.
  bool Ready(const Context& ctx);
  // The time of the next scheduled backup.
  Result<Time> NextScheduled(const Context& ctx);
  // "online", "waiting" (the buddy has not accepted the pairing yet) or
  // "offline", as the last ping saw the buddy.
  std::string State(std::string_view buddyID) const;
  bool Online(std::string_view buddyID) const;
  // Measures and stores the hosted usage of every buddy.
  void RefreshHostUsage(const Context& ctx);
  // The run shown as current, if any.
  std::optional<ProgressView> Progress() const;
  // Waits until the background tasks (backups, pings) have ended; false when
  // `timeout` passed first.
  bool WaitIdle(std::chrono::steady_clock::duration timeout) const;

  // ---- Backup runs, verification and restore (backup.cpp)

  // Starts a backup of every source to every active buddy in a task of its
  // own, detached from the caller's cancellation. ErrBusy while a backup or
  // restore runs.
  Status BackupNow(const Context& ctx);
  // Restores a file or folder of a snapshot at a buddy into `targetFolder`,
  // in the caller's task. ErrBusy while a backup or restore runs.
  Result<engine::RestoreResult> Restore(const Context& ctx, std::string_view buddyID,
                                        std::string_view snapshotID, std::string_view path,
                                        const std::string& targetFolder, bool overwrite);
  // The engine's view of a buddy (to list and browse its snapshots).
  Result<engine::Target> Target(const Context& ctx, std::string_view buddyID);
  Result<core::RecoveryKit> RecoveryKit(const Context& ctx);
  Status ConfirmRecoveryKit(const Context& ctx);

  // ---- Health (health.cpp)

  Result<Health> CurrentHealth(const Context& ctx);

  // ---- Buddies and hosting (peers.cpp)

  Result<store::Buddy> AddBuddy(const Context& ctx, const AddBuddyRequest& req);
  Status RemoveBuddy(const Context& ctx, std::string_view buddyID);
  Result<store::Buddy> SetBuddyQuota(const Context& ctx, std::string_view buddyID, int64_t quota);
  // The ID of the active or paused buddy with this key, else ErrUnknownPeer.
  Result<std::string> Authorize(const Context& ctx, const identity::PublicKey& key);
  // The hosting agreement with a buddy: its quota, read-only unless active.
  Result<host::Grant> Grant(const Context& ctx, std::string_view peerID);
  // Notes a request of a buddy (the host protocol calls it for each one).
  void Seen(const Context& ctx, std::string_view peerID);
  std::optional<core::HostingSpace> HostingSpace(const Context& ctx);
  bool BuddyDiskFull(std::string_view buddyID) const;
  Status SetHostingLocation(const Context& ctx, const std::string& dir);
  Result<std::string> HostingLocation(const Context& ctx);
  // The one router of every peer request: pairing, shares, hosted blobs.
  http::Handler PeerHandler();

  // ---- LAN pairing (lanpairing.cpp)

  // The discovery service's callback for every accepted announcement.
  void PeerDiscovered(const discovery::Peer& peer);
  // Devices of the LAN that are not buddies, by name.
  Result<std::vector<NearbyDevice>> Nearby(const Context& ctx) const;
  // The pairing handler's receiver of pair requests.
  Status OnPairRequest(const Context& ctx, const pairing::Incoming& in);
  Result<std::vector<store::PairRequest>> PairRequests(const Context& ctx);
  Result<store::Buddy> AcceptPairRequest(const Context& ctx, std::string_view requestID, int64_t quota);
  Status DeclinePairRequest(const Context& ctx, std::string_view requestID);

  // ---- Backup passphrase (passphrase.cpp)

  Result<std::string> Passphrase() const;
  bool PassphraseSet() const;
  // Sets the passphrase once; it is never replaced.
  Status SetPassphrase(const Context& ctx, std::string_view passphrase);

  // ---- Coordinator account (account.cpp)
  //
  // Without a coordinator client every operation fails with
  // ErrNoCoordinator. Those that need the coordinator greet it first and
  // return coordclient::ErrUnreachable itself when it does not answer.

  // The account state: the cached one (renewed by the main loop), or a fresh
  // greeting with `refresh` or when none was made yet. Never fails: an
  // unreachable coordinator gives Reachable false and Linked from the stored
  // account address.
  AccountState Account(const Context& ctx, bool refresh);
  // Opens a sign-in approved in a browser (at most 5 open at once:
  // ErrTooManyLogins). The coordinator's own request id stays inside.
  Result<core::LoginStart> StartLogin(const Context& ctx);
  // Asks for the state of an open sign-in; "approved" links the device.
  // ErrUnknownLogin for an id that is unknown, expired or already final.
  Result<LoginPoll> PollLogin(const Context& ctx, std::string_view loginID);
  // Signs in with e-mail and password and links the device.
  Status PasswordLogin(const Context& ctx, std::string_view email, std::string_view password);
  // Creates an account (confirmed by the link the coordinator mails); the
  // device is linked only by a later sign-in.
  Status SignUp(const Context& ctx, std::string_view email, std::string_view password);
  // Asks the coordinator to mail a link that sets a new password.
  Status ForgotPassword(const Context& ctx, std::string_view email);
  // The offline unlock of the local interface with the backup passphrase:
  // only for a linked device while the coordinator cannot be reached
  // (ErrNotLinked, ErrAccountLoginRequired, ErrWrongPassphrase).
  Status Unlock(const Context& ctx, std::string_view passphrase);

  // ---- Internet pairing and e-mail invitations (internet.cpp)
  //
  // Each checks first that a coordinator is configured (ErrNoCoordinator)
  // and the device is linked (ErrNotLinked). Quotas outside 1 byte..1 PiB:
  // ErrInvalidQuota, before anything is stored or sent. Coordinator errors
  // come back unchanged.

  // A code invite: a fresh nonce is stored, its commitment sent.
  Result<coordclient::Invite> CreateInvite(const Context& ctx, int64_t quota);
  // Accepts a code invite with this device's nonce; the buddy is added by a
  // later SyncPairings once the pairing is active.
  Result<InternetPairing> AcceptInvite(const Context& ctx, std::string_view code, int64_t quota);
  // Invites by e-mail (ErrInvalidEmail for a bad address).
  Result<coordclient::EmailInvite> InviteBuddy(const Context& ctx, std::string_view email, int64_t quota);
  Result<coordclient::OpenInvites> OpenInvites(const Context& ctx);
  Result<InternetPairing> AcceptEmailInvite(const Context& ctx, std::string_view inviteID, int64_t quota);
  Status DeclineInvite(const Context& ctx, std::string_view inviteID);
  // The reconciliation (also once a minute from the main loop): reveals
  // this device's nonces where the invitee's has arrived, derives and checks
  // the words, adds the buddy of every active pairing, ages out old nonces.
  Result<std::vector<InternetPairing>> SyncPairings(const Context& ctx);
  // Confirms only a pairing whose words this device computed and checked
  // (else ErrSafetyCodePending; an unknown id: store::ErrNotFound).
  Status ConfirmPairing(const Context& ctx, std::string_view pairingID);
  Status DeclinePairing(const Context& ctx, std::string_view pairingID);

  // ---- Shared folders and groups (shares.cpp) and their runs (sharesync.cpp)

  // Creates a group owned by this device; the addresses whose invite failed
  // are returned beside it (the group stays).
  Result<std::pair<store::Share, std::vector<std::string>>> CreateGroup(const Context& ctx,
                                                                        const GroupRequest& req);
  Result<store::Share> CreateShare(const Context& ctx, std::string_view name, std::string_view dir,
                                   std::string_view buddyID, int64_t quota);
  Status InviteToGroup(const Context& ctx, std::string_view shareID, std::string_view email);
  Status WithdrawGroupInvite(const Context& ctx, std::string_view shareID, std::string_view email);
  Result<std::vector<ShareView>> Shares(const Context& ctx);
  // What the online buddies offer this device (each asked for at most 4 s).
  Result<std::vector<ShareOffer>> ShareOffers(const Context& ctx);
  Result<store::Share> AcceptShare(const Context& ctx, std::string_view buddyID, std::string_view shareID,
                                   std::string_view dir, int64_t quota);
  Status DeclineShareOffer(const Context& ctx, std::string_view shareID);
  // Forgets a share; its directory, marker, trash and state files stay.
  Status RemoveShare(const Context& ctx, std::string_view shareID);
  Status AddShareMember(const Context& ctx, std::string_view shareID, std::string_view buddyID);
  Status RemoveShareMember(const Context& ctx, std::string_view shareID, std::string_view buddyID);
  Result<std::vector<share::SubFolder>> ShareSubFolders(const Context& ctx, std::string_view shareID);
  Status SetShareExcludes(const Context& ctx, std::string_view shareID,
                          const std::vector<std::string>& paths);
  Status SetShareQuota(const Context& ctx, std::string_view shareID, int64_t quota);
  // Starts a synchronisation run of every share in a task of its own,
  // detached from the caller's cancellation. ErrSharesSyncing while one runs.
  Status SyncSharesNow(const Context& ctx);
  // Whether a synchronisation run is in progress.
  bool SharesSyncing() const;

 private:
  Agent(AgentParts parts, AgentOptions opts);

  struct runProgress {
    std::string phase;
    std::string buddy;
    Time started{};
    std::optional<engine::ProgressHandle> handle;
  };

  // agent.cpp
  bool acquire();
  void release();
  void ping(const Context& ctx, const store::Buddy& b);
  void pingAll(const Context& ctx);
  void remoteChanges(const Context& ctx, int64_t quota, int64_t used, bool diskFull, const store::Buddy& b);
  void purge(const Context& ctx);
  void storeHostUsage(const Context& ctx, std::string_view buddyID);
  void setProgress(std::optional<runProgress> p);
  void tick(const Context& ctx, int64_t& counter);
  // Runs `fn` in a background task that holds the agent.
  void go(std::function<void()> fn);
  // Records an event; a failure is logged, never returned.
  void record(store::Severity severity, std::string_view category, std::string_view message,
              const store::Params& params = {});
  Time now() const;
  cctz::time_zone zone() const;

  // schedule.cpp
  Result<Slot> nextSlot(const Context& ctx);
  void scheduleTick(const Context& ctx);

  // backup.cpp
  // The route is chosen within ctx (a ping's limit bounds the LAN probe too).
  Result<engine::Target> target(const Context& ctx, const store::Buddy& b);
  void runBackup(const Context& ctx);
  void backupTo(const Context& ctx, const std::vector<engine::Source>& sources, const store::Buddy& b);
  void verify(const Context& ctx, const store::Buddy& b, const engine::Target& t);

  // peers.cpp
  void hostDiskFull(const Context& ctx, std::string_view peerID);

  // lanpairing.cpp
  std::optional<discovery::Peer> discovered(std::string_view deviceID) const;
  void sendPairRequest(const Context& ctx, const store::Buddy& b);

  // account.cpp. The greeting: sends the device's hello (limit 15 s),
  // caches the answer and keeps "account_email" in step with it. Called only
  // with a coordinator client.
  AccountState helloCoordinator(const Context& ctx);
  // No coordinator: ErrNoCoordinator; no stored account address:
  // ErrNotLinked. Does not ask the coordinator.
  Status coordLinked(const Context& ctx);
  // Greets the coordinator first: ErrNoCoordinator, or ErrUnreachable itself.
  Status reachCoordinator(const Context& ctx);
  // Stores the linked account's address, greets and records "ui_login".
  Status linkedAs(const Context& ctx, const std::string& email);
  void pruneLoginsLocked();  // acct.mu held
  // The main loop's greeting and status report, in a task of their own so a
  // slow coordinator never holds up a tick; one at a time.
  void greetInBackground(const Context& ctx);

  // The coordinator's steps of the main loop (status_report.cpp); the loop
  // calls them only with a coordinator.
  void reportStatus(const Context& ctx);
  void coordinatorTick(const Context& ctx);

  // internet.cpp
  Result<SentInvite> inviteBuddy(const Context& ctx, std::string_view email, int64_t quota);
  InternetPairing view(const coordclient::Pairing& p) const;
  void addInternetBuddy(const Context& ctx, const coordclient::Pairing& p);

  // presence.cpp: the internet transport's part of the hello, and the
  // buddies' addresses from the coordinator. helloCoordinator passes every
  // hello it sends through presenceHello.
  std::shared_ptr<p2pTransport> p2p() const;
  transport::P2P::Announcement p2pPresence() const;
  coordclient::Hello presenceHello(coordclient::Hello h);
  void refreshPeers(const Context& ctx);

  // commands.cpp: remote commands, each executed once per process even when
  // the coordinator hands it out again.
  void runCommands(const Context& ctx);
  std::string runCommand(const Context& ctx, std::string_view id, std::string_view kind,
                         std::string_view payload);

  // status_report.cpp
  std::optional<coordclient::Storage> storageInfo(const Context& ctx);

  // The shared folders' part of the loop and of the peer router (shares.cpp,
  // sharesync.cpp).
  void shareTick(const Context& ctx);
  std::shared_ptr<share::Provider> shareProvider();
  std::shared_ptr<share::Folder> shareFolder(const store::Share& s);
  Result<std::string> checkSharePath(const Context& ctx, std::string_view dir);
  Status addShare(const Context& ctx, const store::Share& s);
  Result<share::Client> shareClient(const store::Buddy& b);
  Status inviteToGroup(const Context& ctx, std::string_view email, const store::Share& s);
  std::vector<std::string> dismissedShares(const Context& ctx);
  void setDismissed(const Context& ctx, std::string_view shareID, bool add);
  void syncShares(const Context& ctx);
  void syncShare(const Context& ctx, store::Share s);
  std::pair<store::Share, bool> followOwner(const Context& ctx, store::Share s);
  void shareFailed(const Context& ctx, std::string_view code, const Error& err, const store::Share& s);
  // The e-mail invitations into groups, for SyncPairings: an active pairing
  // in which this device invited (its commitment and the new buddy's key)
  // makes the invitee a member of the groups it was invited into; invites
  // that the coordinator no longer lists as open and that no pairing came of
  // are dropped (`invites` as read before the coordinator was asked, so that
  // one made meanwhile is not taken for answered).
  void joinInvitedGroups(const Context& ctx, std::string_view commitment, std::span<const uint8_t> peerKey);
  void dropAnsweredGroupInvites(const Context& ctx, const std::vector<store::ShareInvite>& invites,
                                const std::vector<std::string>& openOutgoingEmails,
                                const std::vector<std::string>& pairingCommitments);

  const AgentOptions opts_;
  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;  // guards everything below
  bool busy_ = false;
  std::map<std::string, bool, std::less<>> online_;
  std::map<std::string, bool, std::less<>> waiting_;
  std::map<std::string, Time, std::less<>> lastSeen_;
  std::optional<runProgress> progress_;
  std::map<std::string, bool, std::less<>> diskFull_;
  Time hostDiskWarned_{};
  std::map<std::string, int64_t, std::less<>> remoteQuota_;  // the last quota each buddy answered

  // The shared folders: the run in progress and the folders in use.
  struct shareState {
    std::mutex mu;  // guards busy and folders
    bool busy = false;
    std::map<std::string, std::shared_ptr<share::Folder>, std::less<>> folders;
  };
  const std::shared_ptr<shareState> shares_ = std::make_shared<shareState>();

  std::mutex passphraseMu_;  // one SetPassphrase at a time

  // The coordinator account: the last greeting's state, the open browser
  // sign-ins by local id, and the internet addresses the last hello sent.
  struct pendingLogin {
    std::string coordID;
    Time expires{};
  };
  struct accountCache {
    std::mutex mu;  // guards the fields below; never held across a request
    AccountState state;
    std::map<std::string, pendingLogin, std::less<>> logins;
    std::vector<std::string> announced;
  };
  accountCache acct;
  std::atomic<bool> greeting_{false};  // a greeting of the main loop is running
  // Remote commands: the results of the commands already executed by id (oldest first,
  // bounded), so a command handed out again is acknowledged, not rerun.
  struct presenceState {
    mutable std::mutex mu;
    bool offLogged = false;  // said once that there is no internet transport
    std::map<std::string, std::string, std::less<>> doneCommands;
    std::vector<std::string> doneOrder;
  };
  mutable presenceState presence_;
  std::atomic<bool> danglingFailed_{false};

  struct Tasks {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  const std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

// What the reason of a failed run is (the "reason" detail of its event).
// Adds "error" (the error's text) and, when the error is recognised,
// "reason" to `details`.
store::Params withReason(store::Params details, const Error& err);

}  // namespace tavik::core
