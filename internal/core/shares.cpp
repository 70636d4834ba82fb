// Shared folders and groups: creating them, offers and their acceptance or
// dismissal, member lists (only the owner manages them), e-mail invitations
// into groups, per-device exclusions and quotas, the views, and the provider
// that decides which buddy may read which folder.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "coordclient/records.h"
#include "core/agent.h"
#include "share/http.h"

namespace tavik::core {

// Callers tell these failures apart with Is and not by their text, so one may be wrapped with more
// detail, as AcceptShare does with ErrBuddyUnreachable.
const Error ErrInvalidShareName = Error::Sentinel("invalid name for a shared folder");
const Error ErrInvalidSharePath = Error::Sentinel("invalid folder for a shared folder");
const Error ErrShareOverlap =
    Error::Sentinel("folder overlaps with another shared folder or with Tavik's own data");
const Error ErrNoSuchOffer = Error::Sentinel("the buddy does not offer this shared folder");
const Error ErrNotShareOwner = Error::Sentinel("only the owner of a shared folder manages its members");
const Error ErrInvalidSubFolder = Error::Sentinel("invalid sub-folder");
const Error ErrBuddyUnreachable = Error::Sentinel("buddy is not reachable");
const Error ErrTooManyEmails = Error::Sentinel("too many e-mail addresses");
const Error ErrSharesSyncing = Error::Sentinel("shared folders are being synchronized");

namespace fs = std::filesystem;

namespace {

// Accepts exactly the form newShareID produces. IDs also come from other devices and become a
// folder name below the data directory, so a separator or ".." must not get through.
bool validShareID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The trimmed name, or nullopt when it is not a valid name for a shared folder.
std::optional<std::string> validShareName(std::string_view name) {
  std::string n(TrimSpace(name));
  // The limit applies to bytes after trimming, so a name with many non-ASCII letters reaches it
  // with fewer characters. Line breaks and tabs can only be inside the name at this point.
  if (n.empty() || n.size() > kMaxShareNameBytes || n.find_first_of("\r\n\t") != std::string::npos)
    return std::nullopt;
  return n;
}

// An e-mail address as the coordinator keys it: trimmed, lower case, one "@"
// between a local part and a domain with a dot, no blanks or control bytes.
Result<std::string> normalizeGroupEmail(std::string_view email) {
  std::string e = AsciiLower(TrimSpace(email));
  size_t at = e.find('@');
  // The position must leave at least one character on either side, and a second "@" is refused.
  // "@b.de" and "a@" fail here.
  bool ok = !e.empty() && e.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < e.size() &&
            e.find('@', at + 1) == std::string::npos;
  if (ok) {
    std::string_view domain = std::string_view(e).substr(at + 1);
    // The domain has at least one character by now, so front and back are valid. "a@b" fails for
    // want of a dot, "a@.de" and "a@de." for a dot at the edge.
    ok = domain.find('.') != std::string_view::npos && domain.front() != '.' && domain.back() != '.';
  }
  ok = ok && std::none_of(e.begin(), e.end(), [](char c) {
         // Without the cast, bytes from 0x80 up could be negative where char is signed and would
         // be refused as control characters.
         auto u = static_cast<unsigned char>(c);
         return u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == ',' || c == ';';
       });
  if (!ok) return Fail(ErrInvalidEmail);
  return e;
}

// One bad address fails the whole list. The limit is checked on the list as given, before
// duplicates are dropped, and the first occurrence of each address keeps its place.
Result<std::vector<std::string>> cleanEmails(const std::vector<std::string>& in) {
  if (in.size() > kMaxGroupEmails) return Fail(ErrTooManyEmails);
  std::vector<std::string> out;
  for (const auto& raw : in) {
    TAVIK_ASSIGN(auto e, normalizeGroupEmail(raw));
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  return out;
}

// Whether `a` lies within `b` (or is `b`); both clean and absolute.
bool within(const fs::path& a, const fs::path& b) {
  // Works on whole path components: "/a/b" relative to "/a" is "b" and lies within, "/ab" gives
  // "../ab" and does not, and equal paths give ".". An empty result means that no relative path
  // exists.
  fs::path rel = a.lexically_relative(b);
  if (rel.empty() || rel.is_absolute()) return false;
  auto first = *rel.begin();
  return first != "..";
}

bool validQuota(int64_t q) { return q >= 1 && q <= kMaxQuota; }

// An empty owner marks a share that belongs to this device; a joined one holds the ID of the buddy
// who owns it.
Status ownerRule(const store::Share& s) {
  if (!s.owner.empty()) return Fail(ErrNotShareOwner);
  return Ok();
}

// 16 random bytes make 32 hex digits, the length validShareID asks for.
std::string newShareID() { return HexEncode(RandomBytes(16)); }

// Answers buddies' requests from the store, read anew on each call, so a change of members takes
// effect with the next request and there is no second list to keep in step.
class agentShares final : public share::Provider {
 public:
  explicit agentShares(std::shared_ptr<Agent> a,
                       std::function<std::shared_ptr<share::Folder>(const store::Share&)> f)
      : a_(std::move(a)), folder_(std::move(f)) {}

  // An unknown share and one the peer is no member of both give null, so the caller cannot tell a
  // stranger which IDs exist.
  std::shared_ptr<share::Folder> Folder(const Context& ctx, std::string_view peerID,
                                        std::string_view shareID) override {
    for (const auto& s : memberOf(ctx, peerID)) {
      if (s.id == shareID) return folder_(s);
    }
    return nullptr;
  }
  std::vector<share::Offer> Offers(const Context& ctx, std::string_view peerID) override {
    std::vector<share::Offer> out;
    for (const auto& s : memberOf(ctx, peerID)) {
      // Only shares owned here are offered. A joined share can still be read by its members
      // through Folder, but offering it is left to its owner.
      if (s.owner.empty()) out.push_back(share::Offer{.id = s.id, .name = s.name, .members = s.members});
    }
    return out;
  }

 private:
  std::vector<store::Share> memberOf(const Context& ctx, std::string_view peerID) {
    std::vector<store::Share> out;
    // A request without a peer must not match anything, and a store that cannot be read below
    // gives the same empty answer, so a failure never opens access.
    if (peerID.empty()) return out;
    auto shares = a_->store->ListShares(ctx);
    if (!shares) return out;
    for (auto& s : *shares) {
      if (std::find(s.members.begin(), s.members.end(), peerID) != s.members.end())
        out.push_back(std::move(s));
    }
    return out;
  }

  std::shared_ptr<Agent> a_;
  std::function<std::shared_ptr<share::Folder>(const store::Share&)> folder_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Folders, paths, clients

std::shared_ptr<share::Folder> Agent::shareFolder(const store::Share& s) {
  // Keeps one Folder object per share ID for all callers. The lock covers both the search and the
  // insertion, so two threads cannot build two objects for the same share.
  std::lock_guard lock(shares_->mu);
  if (auto it = shares_->folders.find(s.id);
      it != shares_->folders.end() && it->second->Dir() == fs::path(s.path))
    return it->second;
  auto f =
      std::make_shared<share::Folder>(s.id, fs::path(s.path), fs::path(dataDir) / "shares" / s.id, clock_);
  // A new object starts with the exclusions held by the store; from then on SetShareExcludes
  // passes changes to it directly.
  f->SetExcludes(s.excludes, false).IgnoreError();
  shares_->folders[s.id] = f;
  return f;
}

std::shared_ptr<share::Provider> Agent::shareProvider() {
  // The lambda holds a plain pointer to the agent, which stays valid because the provider also
  // holds a shared one. The agent must therefore already be owned by a shared_ptr.
  return std::make_shared<agentShares>(shared_from_this(),
                                       [this](const store::Share& s) { return shareFolder(s); });
}

// Returns the cleaned path that is to be stored. It must be absolute, must not be a root, and must
// not overlap with the data directory, the hosted data or another share.
Result<std::string> Agent::checkSharePath(const Context& ctx, std::string_view dir) {
  fs::path p = fs::path(std::string(TrimSpace(dir))).lexically_normal();
  if (p.has_filename() == false && p != p.root_path()) p = p.parent_path();  // "a/b/" -> "a/b"
  // The parent of a root is the root itself, so this comparison catches it on each platform.
  if (!p.is_absolute() || p.parent_path() == p) return Fail(ErrInvalidSharePath);
  std::vector<fs::path> forbidden{fs::path(dataDir).lexically_normal()};
  // Only the "Tavik" folder below the hosting location holds buddies' data, so other folders
  // beside it may still be shared.
  if (auto loc = store->Setting(ctx, kHostingLocation); loc && !loc->empty())
    forbidden.push_back((fs::path(*loc) / "Tavik").lexically_normal());
  TAVIK_ASSIGN(auto shares, store->ListShares(ctx));
  for (const auto& s : shares) forbidden.push_back(fs::path(s.path).lexically_normal());
  for (const auto& f : forbidden) {
    // Both directions are needed. With "/data/x" already shared, "/data/x/y" lies inside it, and
    // "/data" would take it in.
    if (within(p, f) || within(f, p)) return Fail(ErrShareOverlap);
  }
  return p.string();
}

Status Agent::addShare(const Context& ctx, const store::Share& s) {
  // The folder is prepared before the store hears of the share, so a folder that cannot be used
  // never becomes a share. One that already carries another share's mark is reported as an
  // overlap; other causes are logged, and the caller gets the plain path error.
  if (auto st = share::Init(s.id, s.path); !st) {
    if (st.error().Is(share::ErrOtherShare)) return Fail(ErrShareOverlap);
    log.Info("prepare shared folder", {{"err", st.error()}});
    return Fail(ErrInvalidSharePath);
  }
  return store->AddShare(ctx, s);
}

// Builds a client for one buddy from the stored key and address. It fails if the key does not
// parse or the transport has no way to reach him; no request is sent yet.
Result<share::Client> Agent::shareClient(const store::Buddy& b) {
  TAVIK_ASSIGN(auto key, identity::ToPublicKey(b.publicKey));
  TAVIK_ASSIGN(auto pc,
               transport->Client(transport::Peer{.id = b.id, .publicKey = key, .address = b.address}));
  return share::Client{.http = std::move(pc.client), .base = std::move(pc.baseURL)};
}

// ---------------------------------------------------------------------------
// Groups and e-mail invitations

Result<std::pair<store::Share, std::vector<std::string>>> Agent::CreateGroup(const Context& ctx,
                                                                             const GroupRequest& req) {
  // All checks that can refuse the request come before addShare, so a refusal leaves no half-made
  // group behind.
  auto name = validShareName(req.name);
  if (!name) return Fail(ErrInvalidShareName);
  if (!validQuota(req.quotaBytes)) return Fail(ErrInvalidQuota);
  TAVIK_ASSIGN(auto emails, cleanEmails(req.emails));
  // Only invitations need the coordinator and a linked account. A group made of existing buddies
  // works without either.
  if (!emails.empty()) {
    if (!coord) return Fail(ErrNoCoordinator);
    auto account = store->SettingOr(ctx, "account_email", "");
    if (!account) return Fail(account.error());
    if (account->empty()) return Fail(ErrNotLinked);
  }
  std::vector<std::string> members, names;
  for (const auto& id : req.buddyIDs) {
    TAVIK_ASSIGN(auto b, store->BuddyByID(ctx, id));
    // The same buddy given twice becomes one member with one event, while an unknown ID fails the
    // whole request.
    if (std::find(members.begin(), members.end(), b.id) != members.end()) continue;
    members.push_back(b.id);
    names.push_back(b.displayName);
  }
  TAVIK_ASSIGN(auto path, checkSharePath(ctx, req.dir));
  store::Share s{
      .id = newShareID(), .name = *name, .path = path, .quotaBytes = req.quotaBytes, .members = members};
  TAVIK_TRY(addShare(ctx, s));
  for (const auto& n : names)
    record(store::Severity::kInfo, "share", "share_created", {{"name", s.name}, {"buddy", n}});
  // The group exists by now, so a failed invitation does not undo it. The addresses that failed go
  // back to the caller as the second part of the result, and the others stay invited.
  std::vector<std::string> failed;
  for (const auto& e : emails) {
    if (auto st = inviteToGroup(ctx, e, s); !st) {
      log.Warn("invite into group", {{"err", st.error()}});
      failed.push_back(e);
    }
  }
  // With members, the share_created events above already tell of the group; this one covers a
  // group that starts empty or with invitations only.
  if (members.empty()) record(store::Severity::kInfo, "share", "group_created", {{"name", s.name}});
  TAVIK_ASSIGN(auto stored, store->ShareByID(ctx, s.id));
  return std::pair{std::move(stored), std::move(failed)};
}

Result<store::Share> Agent::CreateShare(const Context& ctx, std::string_view name, std::string_view dir,
                                        std::string_view buddyID, int64_t quota) {
  // A plain share is a group with one buddy and no e-mail addresses, so the list of failed
  // invitations is empty and can be dropped.
  TAVIK_ASSIGN(auto created, CreateGroup(ctx, GroupRequest{.name = std::string(name),
                                                           .dir = std::string(dir),
                                                           .buddyIDs = {std::string(buddyID)},
                                                           .quotaBytes = quota}));
  return std::move(created.first);
}

Status Agent::inviteToGroup(const Context& ctx, std::string_view email, const store::Share& s) {
  TAVIK_ASSIGN(auto invites, store->ShareInvites(ctx, s.id));
  for (const auto& inv : invites) {
    // Inviting the same address into the same group again succeeds without sending another
    // invitation or recording another event.
    if (inv.email == email) return Ok();
  }
  // The invitation into a group is the coordinator's e-mail invitation of a
  // buddy (a hosting quota of 1 GiB), tied to the group by its commitment:
  // once the pairing with that commitment is active, SyncPairings makes the
  // new buddy a member.
  TAVIK_ASSIGN(auto sent, inviteBuddy(ctx, email, kGroupInviteQuota));
  // The commitment is stored with the group because joinInvitedGroups later has nothing else to
  // find the group by.
  TAVIK_TRY(store->AddShareInvite(
      ctx, store::ShareInvite{.shareID = s.id, .commitment = sent.commitment, .email = sent.email}));
  record(store::Severity::kInfo, "share", "group_invited", {{"name", s.name}, {"email", sent.email}});
  return Ok();
}

Status Agent::InviteToGroup(const Context& ctx, std::string_view shareID, std::string_view email) {
  TAVIK_ASSIGN(auto s, store->ShareByID(ctx, shareID));
  TAVIK_TRY(ownerRule(s));
  // Normalized as in CreateGroup, because the check for an existing invitation compares the
  // addresses letter by letter.
  TAVIK_ASSIGN(auto e, normalizeGroupEmail(email));
  return inviteToGroup(ctx, e, s);
}

// Removes the group's own record first and then, only if no other group still relies on it, the
// coordinator's invitation.
Status Agent::WithdrawGroupInvite(const Context& ctx, std::string_view shareID, std::string_view email) {
  TAVIK_ASSIGN(auto s, store->ShareByID(ctx, shareID));
  TAVIK_TRY(ownerRule(s));
  // An invalid address becomes empty and matches nothing, so the caller gets the same "not found"
  // as for an address that was never invited.
  std::string e = normalizeGroupEmail(email).value_or("");
  // The empty ID asks for the invitations of all groups, since the check below must also see those
  // outside this one.
  TAVIK_ASSIGN(auto all, store->ShareInvites(ctx, ""));
  std::optional<std::string> commitment;
  for (const auto& inv : all) {
    if (inv.shareID == s.id && !e.empty() && inv.email == e) commitment = inv.commitment;
  }
  if (!commitment) return Fail(store::ErrNotFound);
  TAVIK_TRY(store->DeleteShareInvite(ctx, s.id, *commitment));
  // One invitation can serve several groups. If groups A and B share a commitment, withdrawing
  // from A must leave it open, or the buddy would never reach B.
  for (const auto& inv : all) {
    if (inv.shareID != s.id && inv.commitment == *commitment) return Ok();  // still serves that group
  }
  // The coordinator's open invitation goes as well; its failures are the
  // coordinator's to repeat (the invite expires there).
  if (auto open = OpenInvites(ctx); open) {
    for (const auto& out : open->outgoing) {
      if (out.email == e) DeclineInvite(ctx, out.id).IgnoreError();
    }
  }
  return Ok();
}

// Turns the invitations tied to a commitment into memberships once the peer's key belongs to a
// stored buddy. It can be called again at any time: a finished invitation is deleted and an
// existing member is not added twice.
void Agent::joinInvitedGroups(const Context& ctx, std::string_view commitment,
                              std::span<const uint8_t> peerKey) {
  auto invites = store->ShareInvitesByCommitment(ctx, commitment);
  if (!invites || invites->empty()) return;
  auto b = store->BuddyByPublicKey(ctx, peerKey);
  if (!b) return;  // the next pass retries
  for (const auto& inv : *invites) {
    auto s = store->ShareByID(ctx, inv.shareID);
    // The lookup may have failed, so it is tested before the members are read.
    bool member = s && std::find(s->members.begin(), s->members.end(), b->id) != s->members.end();
    // If the share is gone, belongs to someone else or already has the member, there is nothing to
    // add, but the invitation is still deleted below.
    if (s && s->owner.empty() && !member) {
      auto members = s->members;
      members.push_back(b->id);
      if (auto st = store->SetShareMembers(ctx, s->id, members); !st) {
        log.Warn("add invited group member", {{"err", st.error()}});
        // Skips the deletion, so the invitation survives and a later call can try again.
        continue;
      }
      record(store::Severity::kInfo, "share", "share_member_added",
             {{"name", s->name}, {"buddy", b->displayName}});
    }
    store->DeleteShareInvite(ctx, inv.shareID, inv.commitment).IgnoreError();
  }
}

// Deletes invitations that can no longer lead to a membership. One is kept while its address is
// still among the open outgoing invitations or its commitment among the pairings; the second case
// covers an accepted invitation that has left the open list but has not been turned into a member
// yet.
void Agent::dropAnsweredGroupInvites(const Context& ctx, const std::vector<store::ShareInvite>& invites,
                                     const std::vector<std::string>& openOutgoingEmails,
                                     const std::vector<std::string>& pairingCommitments) {
  for (const auto& inv : invites) {
    bool open = std::find(openOutgoingEmails.begin(), openOutgoingEmails.end(), inv.email) !=
                openOutgoingEmails.end();
    bool paired = std::find(pairingCommitments.begin(), pairingCommitments.end(), inv.commitment) !=
                  pairingCommitments.end();
    if (!open && !paired) store->DeleteShareInvite(ctx, inv.shareID, inv.commitment).IgnoreError();
  }
}

// ---------------------------------------------------------------------------
// Views and offers

Result<std::vector<ShareView>> Agent::Shares(const Context& ctx) {
  TAVIK_ASSIGN(auto shares, store->ListShares(ctx));
  // Read once, so all views in one answer show the same state; it says that shares are being
  // synchronized, not which one.
  bool busy = SharesSyncing();
  std::vector<ShareView> out;
  for (auto& s : shares) {
    ShareView v{.share = s, .isOwner = s.owner.empty(), .syncing = busy};
    if (v.isOwner) {
      if (auto invites = store->ShareInvites(ctx, s.id); invites) {
        for (const auto& inv : *invites) v.invited.push_back(inv.email);
      }
    }
    for (const auto& id : s.members) {
      auto b = store->BuddyByID(ctx, id);
      // A member who is not a buddy of this device has no name here and is left out, so memberList
      // can be shorter than the members of the share.
      if (!b) continue;
      v.memberList.push_back(ShareMember{.id = b->id, .name = b->displayName});
      if (b->id == s.owner) v.ownerName = b->displayName;
    }
    // Usage comes from the folder's stored index, not from a look at the disk. Deleted files keep
    // an entry there, which must not count towards size or number.
    for (const auto& [p, e] : shareFolder(s)->Stored().entries) {
      if (e.deleted) continue;
      v.usedBytes += e.size;
      v.files++;
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<ShareOffer>> Agent::ShareOffers(const Context& ctx) {
  TAVIK_ASSIGN(auto buddies, store->ListBuddies(ctx));
  TAVIK_ASSIGN(auto shares, store->ListShares(ctx));
  // Holds the shares already present, own and joined, and the dismissed ones; none of them is
  // shown as an offer again.
  std::set<std::string, std::less<>> known;
  for (const auto& s : shares) known.insert(s.id);
  for (auto& id : dismissedShares(ctx)) known.insert(std::move(id));

  std::mutex mu;
  std::vector<ShareOffer> out;
  std::vector<std::thread> calls;
  for (const auto& b : buddies) {
    // Asking only buddies that are online avoids waiting for those who cannot answer.
    if (b.status != store::kBuddyActive || !Online(b.id)) continue;
    // The buddy is copied because the loop variable changes while the thread runs. Everything else
    // is taken by reference, which is valid since all threads are joined before the function
    // returns.
    calls.emplace_back([&, b] {
      auto c = shareClient(b);
      if (!c) return;
      // The buddies are asked in parallel, each with its own limit, so one that hangs delays the
      // answer by about one limit and not by one per buddy.
      auto [cctx, cancel] = WithTimeout(ctx, kOffersLimit);
      auto offers = c->Offers(cctx);
      cancel();
      if (!offers) return;
      for (const auto& o : *offers) {
        auto name = validShareName(o.name);
        // Name and ID come from another device and are checked like local input. The set is only
        // read while the threads run and so needs no lock.
        if (!name || !validShareID(o.id) || known.contains(o.id)) continue;
        // Several threads append to the list; the lock is held for that step and not during the
        // network call.
        std::lock_guard lock(mu);
        out.push_back(
            ShareOffer{.shareID = o.id, .name = *name, .buddyID = b.id, .buddyName = b.displayName});
      }
    });
  }
  for (auto& t : calls) t.join();
  return out;
}

Result<store::Share> Agent::AcceptShare(const Context& ctx, std::string_view buddyID,
                                        std::string_view shareID, std::string_view dir, int64_t quota) {
  if (!validQuota(quota)) return Fail(ErrInvalidQuota);
  if (!validShareID(shareID)) return Fail(ErrNoSuchOffer);
  TAVIK_ASSIGN(auto b, store->BuddyByID(ctx, buddyID));
  // One limit covers both the question for the offers and the first look at the folder, which
  // share this context.
  auto [nctx, cancel] = WithTimeout(ctx, kOwnerLimit);
  auto c = shareClient(b);
  if (!c) return Fail(ErrBuddyUnreachable);
  // The offer is fetched again instead of trusting the caller, which proves that it still stands
  // and supplies the name chosen by the owner.
  auto offers = c->Offers(nctx);
  if (!offers)
    return Fail(
        Error::Wrapped(fmt::format("{}: {}", ErrBuddyUnreachable, offers.error()), ErrBuddyUnreachable));
  std::optional<std::string> name;
  for (const auto& o : *offers) {
    if (o.id != shareID) continue;
    if (auto n = validShareName(o.name)) name = n;
  }
  // Also reached when the share is offered under an invalid name, since such a name is not taken
  // over above.
  if (!name) return Fail(ErrNoSuchOffer);
  TAVIK_ASSIGN(auto path, checkSharePath(ctx, dir));
  // The owner is the only member known at this moment and is listed as one, so he may read this
  // device's copy as well.
  store::Share s{.id = std::string(shareID),
                 .name = *name,
                 .path = path,
                 .quotaBytes = quota,
                 .owner = b.id,
                 .members = {b.id}};
  TAVIK_TRY(addShare(ctx, s));
  // Joining ends an earlier dismissal, so a share that was left or declined can be taken up again.
  setDismissed(ctx, shareID, false);
  TAVIK_ASSIGN(auto stored, store->ShareByID(ctx, s.id));
  auto remote = c->Remote(shareID);
  // The share is already stored, so a failed first look is only logged and does not undo the
  // joining.
  if (auto st = shareFolder(stored)->Peek(nctx, b.id, *remote); !st)
    log.Info("peek shared folder", {{"err", st.error()}});
  record(store::Severity::kInfo, "share", "share_joined", {{"name", s.name}, {"buddy", b.displayName}});
  return stored;
}

std::vector<std::string> Agent::dismissedShares(const Context& ctx) {
  auto text = store->SettingOr(ctx, kShareDismissed, "[]");
  if (!text) return {};
  // Parsing without exceptions gives a value that is not an array for damaged text, so a broken
  // setting reads as an empty list instead of stopping the caller.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Erasing first and appending afterwards keeps an ID from being listed twice and moves it to the
// newest end. Above the limit the oldest go: one entry too many drops the first, and its offer may
// then appear again.
void Agent::setDismissed(const Context& ctx, std::string_view shareID, bool add) {
  auto ids = dismissedShares(ctx);
  std::erase(ids, shareID);
  if (add) ids.emplace_back(shareID);
  if (ids.size() > kMaxDismissedShares) ids.erase(ids.begin(), ids.end() - kMaxDismissedShares);
  if (auto st = store->SetSetting(ctx, kShareDismissed, nlohmann::json(ids).dump()); !st)
    log.Warn("store dismissed shares", {{"err", st.error()}});
}

Status Agent::DeclineShareOffer(const Context& ctx, std::string_view shareID) {
  if (!validShareID(shareID)) return Fail(ErrNoSuchOffer);
  setDismissed(ctx, shareID, true);
  return Ok();
}

// The store comes first: if it fails, the cached folder stays and still matches the stored share.
// After it succeeds, the cache entry must go, or a later share could pick up the old object.
Status Agent::RemoveShare(const Context& ctx, std::string_view shareID) {
  TAVIK_ASSIGN(auto s, store->ShareByID(ctx, shareID));
  TAVIK_TRY(store->RemoveShare(ctx, shareID));
  {
    std::lock_guard lock(shares_->mu);
    shares_->folders.erase(s.id);
  }
  // The owner may go on offering a share that was left, so it is dismissed to keep it out of
  // ShareOffers. An own share is offered to this device by nobody and needs no entry.
  if (!s.owner.empty()) setDismissed(ctx, s.id, true);
  record(store::Severity::kInfo, "share", "share_removed", {{"name", s.name}});
  return Ok();
}

// ---------------------------------------------------------------------------
// Members, exclusions, quota

Status Agent::AddShareMember(const Context& ctx, std::string_view shareID, std::string_view buddyID) {
  TAVIK_ASSIGN(auto s, store->ShareByID(ctx, shareID));
  TAVIK_TRY(ownerRule(s));
  TAVIK_ASSIGN(auto b, store->BuddyByID(ctx, buddyID));
  // Adding a member twice succeeds without a write or a second event.
  if (std::find(s.members.begin(), s.members.end(), b.id) != s.members.end()) return Ok();
  auto members = s.members;
  members.push_back(b.id);
  TAVIK_TRY(store->SetShareMembers(ctx, s.id, members));
  record(store::Severity::kInfo, "share", "share_member_added", {{"name", s.name}, {"buddy", b.displayName}});
  return Ok();
}

Status Agent::RemoveShareMember(const Context& ctx, std::string_view shareID, std::string_view buddyID) {
  TAVIK_ASSIGN(auto s, store->ShareByID(ctx, shareID));
  TAVIK_TRY(ownerRule(s));
  auto members = s.members;
  // Erasing nothing means that the ID was no member, which is reported before anything is written.
  if (std::erase(members, buddyID) == 0) return Fail(store::ErrNotFound);
  TAVIK_TRY(store->SetShareMembers(ctx, s.id, members));
  // The buddy himself may be gone from the store by now. That does not stop the removal; the event
  // then shows his ID in place of the name.
  auto b = store->BuddyByID(ctx, buddyID);
  record(store::Severity::kInfo, "share", "share_member_removed",
         {{"name", s.name}, {"buddy", b ? b->displayName : std::string(buddyID)}});
  return Ok();
}

Result<std::vector<share::SubFolder>> Agent::ShareSubFolders(const Context& ctx, std::string_view shareID) {
  TAVIK_ASSIGN(auto s, store->ShareByID(ctx, shareID));
  return shareFolder(s)->SubFolders();
}

// Brings each path into one form before checking it: " \Photos\2024/ " becomes "Photos/2024". One
// invalid path refuses the whole list, so the exclusions change completely or not at all.
Status Agent::SetShareExcludes(const Context& ctx, std::string_view shareID,
                               const std::vector<std::string>& paths) {
  TAVIK_ASSIGN(auto s, store->ShareByID(ctx, shareID));
  if (paths.size() > kMaxShareExcludes) return Fail(ErrInvalidSubFolder);
  std::vector<std::string> list;
  for (const auto& raw : paths) {
    std::string p(TrimSpace(raw));
    std::replace(p.begin(), p.end(), '\\', '/');
    size_t b = p.find_first_not_of('/'), e = p.find_last_not_of('/');
    // A path made only of slashes has no first character to keep and becomes empty instead of
    // giving substr an invalid position.
    p = b == std::string::npos ? "" : p.substr(b, e - b + 1);
    if (!share::ValidPath(p)) return Fail(ErrInvalidSubFolder);
    list.push_back(std::move(p));
  }
  std::sort(list.begin(), list.end());
  // unique drops only neighbours that are equal, so the list has to be sorted first.
  list.erase(std::unique(list.begin(), list.end()), list.end());
  // The folder takes the list before the store does, so a list that it refuses is never stored and
  // loaded again later.
  if (!shareFolder(s)->SetExcludes(list, true)) return Fail(ErrInvalidSubFolder);
  return store->SetShareExcludes(ctx, s.id, list);
}

// There is no owner check, because the quota applies to this device's copy and a member sets it
// for himself.
Status Agent::SetShareQuota(const Context& ctx, std::string_view shareID, int64_t quota) {
  if (!validQuota(quota)) return Fail(ErrInvalidQuota);
  return store->SetShareQuota(ctx, shareID, quota);
}

}  // namespace tavik::core
