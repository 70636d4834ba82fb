// Shared folders and groups: the lists, groups and offers, members, e-mail
// invitations, exclusions, quotas and the synchronisation run. Each route
// calls one operation of the agent.
#include "api/internal.h"
#include "base/timefmt.h"
#include "core/agent.h"

namespace tavik::api {
namespace {

// Maps the share routes onto the agent. A handler decodes its body if it has one, checks sizes and
// quota, calls the agent and writes JSON or an empty answer. The step that fails writes the error
// answer itself, so the handler must return at once or a second answer would follow. Most agent
// errors run through shareError, which tries its own table, then the sign-in errors, then the
// general ones.
constexpr size_t kMaxShareName = 200;
constexpr size_t kMaxSharePath = 1024;
constexpr size_t kMaxBuddyIDs = 100;

// The agent's shared-folder errors; the rest goes to agentError.
void shareError(State& s, Writer& w, std::string_view what, const Error& err) {
  struct Row {
    const Error& err;
    int status;
    std::string_view code;
  };
  static const Row table[] = {
      {core::ErrInvalidShareName, 422, "invalid_share_name"},
      {core::ErrInvalidSharePath, 422, "invalid_path"},
      {core::ErrShareOverlap, 409, "share_overlap"},
      {core::ErrNoSuchOffer, 404, "no_such_offer"},
      {core::ErrSharesSyncing, 409, "share_busy"},
      {core::ErrNotShareOwner, 403, "not_share_owner"},
      {core::ErrInvalidSubFolder, 422, "invalid_sub_folder"},
      {core::ErrBuddyUnreachable, 502, "buddy_unreachable"},
      {store::ErrDuplicate, 409, "share_exists"},
      {core::ErrInvalidEmail, 422, "invalid_email"},
      {core::ErrTooManyEmails, 422, "too_many_emails"},
  };
  // The first matching row answers, with the error's own text as the message, so whatever that
  // text says is shown to the client. A duplicate, for instance, becomes 409 share_exists.
  for (const Row& row : table) {
    if (err.Is(row.err)) return writeError(w, row.status, row.code, err.Message());
  }
  // A group with e-mail invitations needs the coordinator account.
  if (err.Is(core::ErrNoCoordinator) || err.Is(core::ErrNotLinked)) return loginError(s, w, what, err);
  // store::ErrNotFound has no row above and ends up here.
  agentError(s, w, what, err);
}

// Starts from an array, so an empty list is sent as [] and not as null.
Json texts(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& t : v) out.push_back(t);
  return out;
}

// Flattens the view and the share inside it into one object, with members cut down to ID and name.
// The quota goes out in bytes, although requests give it in GiB.
Json shareJSON(const core::ShareView& v) {
  Json members = Json::array();
  for (const auto& m : v.memberList) members.push_back(Json{{"id", m.id}, {"name", m.name}});
  const store::Share& s = v.share;
  return Json{{"id", s.id},
              {"name", s.name},
              {"path", s.path},
              {"quotaBytes", s.quotaBytes},
              {"usedBytes", v.usedBytes},
              {"files", v.files},
              {"members", members},
              {"invited", texts(v.invited)},
              {"owner", v.isOwner},
              {"ownerName", v.ownerName},
              {"excludes", texts(s.excludes)},
              {"lastSyncAt", timeOrNull(s.lastSyncAt)},
              {"lastError", s.lastError},
              {"syncing", v.syncing}};
}

// The body of type T, or a 400 answer and nullopt.
template <class T>
std::optional<T> body(Request& r, Writer& w) {
  auto req = decodeJSON<T>(r);
  // The 400 is written here; callers only have to return.
  if (!req) {
    badBody(w);
    return std::nullopt;
  }
  return std::move(*req);
}

// Ends the routes that have nothing to send back. The agent's operation has already run by then,
// as its Status is passed in as an argument.
void done(Writer& w, const Status& st, State& s, std::string_view what) {
  if (!st) return shareError(s, w, what, st.error());
  w.WriteHeader(204);
}

}  // namespace

void handleShares(State& s, Request& r, Writer& w) {
  core::Agent& a = agentOf(s);
  auto shares = a.Shares(r.Ctx());
  if (!shares) return internalError(s, w, "list shares", shares.error());
  // Both lists are fetched before anything is written, so a failure here still gives a clean error
  // and not half an answer.
  auto offers = a.ShareOffers(r.Ctx());
  if (!offers) return internalError(s, w, "share offers", offers.error());
  Json list = Json::array(), offered = Json::array();
  for (const auto& v : *shares) list.push_back(shareJSON(v));
  for (const auto& o : *offers) {
    offered.push_back(
        Json{{"shareId", o.shareID}, {"name", o.name}, {"buddyId", o.buddyID}, {"buddyName", o.buddyName}});
  }
  writeJSON(w, 200, Json{{"shares", list}, {"offers", offered}});
}

void handleCreateShare(State& s, Request& r, Writer& w) {
  auto req = body<createShareRequest>(r, w);
  if (!req) return;
  // Coarse limits in bytes that keep huge input from the agent, whose own rules are stricter: a
  // name of 61 bytes passes here and is then refused as invalid_share_name.
  if (req->name.size() > kMaxShareName || req->path.size() > kMaxSharePath ||
      req->buddyIds.size() > kMaxBuddyIDs)
    return badBody(w);
  // quotaBytes has already answered when it returns nothing, for example invalid_quota for 0 GiB.
  auto q = quotaBytes(w, req->quotaGiB);
  if (!q) return;
  core::GroupRequest g{.name = req->name,
                       .dir = req->path,
                       .buddyIDs = req->buddyIds,
                       .emails = req->emails,
                       .quotaBytes = *q};
  // Members may be named in buddyIds, in buddyId or in both. Duplicates are not filtered here.
  if (!req->buddyId.empty()) g.buddyIDs.push_back(req->buddyId);
  auto created = agentOf(s).CreateGroup(r.Ctx(), g);
  if (!created) return shareError(s, w, "create share", created.error());
  // The group exists even if some invitations could not be sent; those addresses are listed so
  // that the user can try them again.
  writeJSON(w, 201, Json{{"id", created->first.id}, {"failedEmails", texts(created->second)}});
}

void handleAcceptShare(State& s, Request& r, Writer& w) {
  auto req = body<acceptShareRequest>(r, w);
  if (!req) return;
  if (req->path.size() > kMaxSharePath) return badBody(w);
  auto q = quotaBytes(w, req->quotaGiB);
  if (!q) return;
  // The path is this device's own folder for the share and need not resemble the owner's.
  auto sh = agentOf(s).AcceptShare(r.Ctx(), req->buddyId, req->shareId, req->path, *q);
  if (!sh) return shareError(s, w, "accept share", sh.error());
  writeJSON(w, 201, Json{{"id", sh->id}});
}

void handleSyncShares(State& s, Request& r, Writer& w) {
  if (auto st = agentOf(s).SyncSharesNow(r.Ctx()); !st) return shareError(s, w, "sync shares", st.error());
  // 202, because the run goes on after the answer. A request during a run gets 409 share_busy
  // instead.
  w.WriteHeader(202);
}

void handleShareQuota(State& s, Request& r, Writer& w) {
  auto req = body<quotaBody>(r, w);
  if (!req) return;
  auto q = quotaBytes(w, req->quotaGiB);
  if (!q) return;
  // The limit is for this device's copy: a member who lowers it does not change what the owner
  // keeps.
  done(w, agentOf(s).SetShareQuota(r.Ctx(), r.PathValue("id"), *q), s, "share quota");
}

// For a member this means leaving the group; the files already in the folder stay.
void handleRemoveShare(State& s, Request& r, Writer& w) {
  done(w, agentOf(s).RemoveShare(r.Ctx(), r.PathValue("id")), s, "remove share");
}

void handleDeclineShare(State& s, Request& r, Writer& w) {
  // The ID is that of the offered share, which this device has not joined.
  done(w, agentOf(s).DeclineShareOffer(r.Ctx(), r.PathValue("id")), s, "decline share");
}

void handleAddShareMember(State& s, Request& r, Writer& w) {
  auto req = body<shareMemberRequest>(r, w);
  if (!req) return;
  // An empty ID is a malformed request, not an unknown buddy, so it never reaches the agent.
  if (req->buddyId.empty()) return badBody(w);
  done(w, agentOf(s).AddShareMember(r.Ctx(), r.PathValue("id"), req->buddyId), s, "add share member");
}

void handleRemoveShareMember(State& s, Request& r, Writer& w) {
  done(w, agentOf(s).RemoveShareMember(r.Ctx(), r.PathValue("id"), r.PathValue("buddy")), s,
       "remove share member");
}

void handleGroupInvite(State& s, Request& r, Writer& w) {
  auto req = body<groupEmailRequest>(r, w);
  if (!req) return;
  if (req->email.size() > kMaxEmailBytes) return badBody(w);
  auto st = agentOf(s).InviteToGroup(r.Ctx(), r.PathValue("id"), req->email);
  if (!st) {
    // A caller who is not the owner, or an unknown group, is a matter of the share. Other failures
    // are reported as the coordinator's, since invitations by e-mail depend on it.
    if (st.error().Is(core::ErrNotShareOwner) || st.error().Is(store::ErrNotFound))
      return shareError(s, w, "invite to group", st.error());
    return coordError(s, w, "invite to group", st.error());
  }
  w.WriteHeader(204);
}

void handleWithdrawGroupInvite(State& s, Request& r, Writer& w) {
  auto req = body<groupEmailRequest>(r, w);
  if (!req) return;
  if (req->email.size() > kMaxEmailBytes) return badBody(w);
  done(w, agentOf(s).WithdrawGroupInvite(r.Ctx(), r.PathValue("id"), req->email), s, "withdraw group invite");
}

void handleShareFolders(State& s, Request& r, Writer& w) {
  auto folders = agentOf(s).ShareSubFolders(r.Ctx(), r.PathValue("id"));
  if (!folders) return shareError(s, w, "share folders", folders.error());
  Json out = Json::array();
  // Excluded folders are listed too, with their flag, so that a user can find them and include
  // them again even though they are not on this device.
  for (const auto& f : *folders)
    out.push_back(Json{{"path", f.path}, {"files", f.files}, {"bytes", f.bytes}, {"excluded", f.excluded}});
  writeJSON(w, 200, Json{{"folders", out}});
}

void handleShareExcludes(State& s, Request& r, Writer& w) {
  auto req = body<shareExcludesRequest>(r, w);
  if (!req) return;
  // The paths go on as received; the agent tidies and checks them. "\Privat/" is kept as "Privat",
  // while "a/../.." is refused as invalid_sub_folder.
  done(w, agentOf(s).SetShareExcludes(r.Ctx(), r.PathValue("id"), req->paths), s, "share excludes");
}

}  // namespace tavik::api
