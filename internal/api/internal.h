// The server's state and the handlers of every route (one file per group of
// routes); see api.h.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/decode.h"
#include "base/crypto.h"
#include "base/file.h"

namespace tavik::api {

using Json = nlohmann::ordered_json;
using Request = http::Request;
using Writer = http::ResponseWriter;

inline constexpr size_t kMaxBodyBytes = 65536;
inline constexpr size_t kMaxEmailBytes = 254;
inline constexpr size_t kMaxCookieChars = 128;
inline constexpr std::string_view kSessionCookie = "tavik_session";
inline constexpr std::string_view kCSRFHeader = "X-CSRF-Token";

// The session a request signed in with (put into its context by requireAuth).
struct SessionValue {
  Sha256Digest tokenHash{};
  store::Session session;
};

// What the server holds for its whole life.
struct Server::State {
  Deps d;  // after defaults
  std::set<std::string, std::less<>> hosts;
  std::mutex pickMu;  // one folder dialog at a time
  PickFunc pick;
  std::string platform;

  // Open event streams: each one's cancel function, ended at shutdown.
  std::mutex streamsMu;
  std::map<uint64_t, CancelFunc> streams;
  uint64_t nextStream = 0;
  bool streamsEnded = false;

  Time now() const { return d.now->Now(); }
};
using State = Server::State;
using Route = void (*)(State&, Request&, Writer&);

// ---- answers (server.cpp)

// Content-Type "application/json; charset=utf-8", the status, the value and a line feed.
void writeJSON(Writer& w, int status, const Json& v);
// {"error":{"code":...,"message":...}}
void writeError(Writer& w, int status, std::string_view code, std::string_view message);
// Logs "api: <what>" at error level with the cause and answers 500 internal.
void internalError(State& s, Writer& w, std::string_view what, const Error& err);
// The agent's and the store's errors as HTTP answers.
void agentError(State& s, Writer& w, std::string_view what, const Error& err);
// 400 bad_request "invalid JSON body".
void badBody(Writer& w);
// The request's body as one JSON value of type T (unknown members refused);
// longer than 65536 bytes or malformed: an error.
template <class T>
Result<T> decodeJSON(Request& r) {
  TAVIK_ASSIGN(std::string body, r.ReadAll(kMaxBodyBytes));
  return decodeBody<T>(body);
}
// The session of a request (signed-in routes).
const SessionValue& sessionOf(const Request& r);
// The session that the request's cookie names, if any; ErrNotFound without one.
Result<SessionValue> findSession(State& s, const Request& r);
// The agent (routes guarded by withAgent).
core::Agent& agentOf(State& s);
// Whether the agent keeps a backup passphrase (its secret file exists).
bool passphraseStored(const core::Agent& a);
// RFC 3339 in UTC, or null.
Json timeOrNull(const std::optional<Time>& t);

// ---- routes

// session.cpp
void handleSession(State&, Request&, Writer&);
void handleAccountLogin(State&, Request&, Writer&);
void handleAccountLoginPoll(State&, Request&, Writer&);
void handleUnlock(State&, Request&, Writer&);
void handlePasswordLogin(State&, Request&, Writer&);
void handleSignUp(State&, Request&, Writer&);
void handleForgotPassword(State&, Request&, Writer&);
void handleLogout(State&, Request&, Writer&);
void handleAccount(State&, Request&, Writer&);
// The sign-in error translation (also the last step of coordError).
void loginError(State& s, Writer& w, std::string_view what, const Error& err);

// status.cpp
void handleHealth(State&, Request&, Writer&);
void handleStatus(State&, Request&, Writer&);
void handleEvents(State&, Request&, Writer&);

// fs.cpp
void handleListDirs(State&, Request&, Writer&);
void handlePickFolder(State&, Request&, Writer&);
FolderRoots systemFolders();  // fs_linux.cpp
// Skipped in listings: names starting with "." or "$" (fs_linux.cpp for the
// platform's hidden and system marks).
bool skipDir(const std::string& name);
// A folder's entries with their own metadata (links not followed).
Result<std::vector<StatEntry>> readFolder(const std::string& dir);

// buddies.cpp
void handleDevice(State&, Request&, Writer&);
void handleBuddies(State&, Request&, Writer&);
void handleAddBuddy(State&, Request&, Writer&);
void handleRemoveBuddy(State&, Request&, Writer&);
void handleSetQuota(State&, Request&, Writer&);
void handleNearby(State&, Request&, Writer&);
void handlePairRequests(State&, Request&, Writer&);
void handleAcceptRequest(State&, Request&, Writer&);
void handleDeclineRequest(State&, Request&, Writer&);
void handleCreateInvite(State&, Request&, Writer&);
void handleOpenInvites(State&, Request&, Writer&);
void handleAcceptInvite(State&, Request&, Writer&);
void handleDeclineInvite(State&, Request&, Writer&);
void handleInternetPairings(State&, Request&, Writer&);
void handlePairingAction(State&, Request&, Writer&);
// The coordinator's errors on the invitation and pairing routes.
void coordError(State& s, Writer& w, std::string_view what, const Error& err);
// quotaGiB in (0, 1048576] as bytes; otherwise answers 422 and gives nullopt.
std::optional<int64_t> quotaBytes(Writer& w, double gib);

// backup.cpp
void handleGetSources(State&, Request&, Writer&);
void handlePutSources(State&, Request&, Writer&);
void handleGetSchedule(State&, Request&, Writer&);
void handlePutSchedule(State&, Request&, Writer&);
void handleGetHosting(State&, Request&, Writer&);
void handlePutHosting(State&, Request&, Writer&);
void handleSetPassphrase(State&, Request&, Writer&);
void handleSuggestPassphrase(State&, Request&, Writer&);
void handleRecoveryKit(State&, Request&, Writer&);
void handleConfirmKit(State&, Request&, Writer&);
void handleBackupNow(State&, Request&, Writer&);
void handleRuns(State&, Request&, Writer&);
void handleSnapshots(State&, Request&, Writer&);
void handleBrowse(State&, Request&, Writer&);
void handleRestore(State&, Request&, Writer&);

// shares.cpp
void handleShares(State&, Request&, Writer&);
void handleCreateShare(State&, Request&, Writer&);
void handleAcceptShare(State&, Request&, Writer&);
void handleSyncShares(State&, Request&, Writer&);
void handleShareQuota(State&, Request&, Writer&);
void handleRemoveShare(State&, Request&, Writer&);
void handleDeclineShare(State&, Request&, Writer&);
void handleAddShareMember(State&, Request&, Writer&);
void handleRemoveShareMember(State&, Request&, Writer&);
void handleGroupInvite(State&, Request&, Writer&);
void handleWithdrawGroupInvite(State&, Request&, Writer&);
void handleShareFolders(State&, Request&, Writer&);
void handleShareExcludes(State&, Request&, Writer&);

// ui.cpp
http::Handler uiHandler(std::shared_ptr<const web::FS> ui);
http::Handler fallbackHandler();

}  // namespace tavik::api
