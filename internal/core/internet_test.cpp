// Internet pairing, remote commands, presence and status reports against a
// real coordinator service (its routes served on loopback), with a hook that
// lets a test play a coordinator that tampers with its answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "coordclient/coordclient.h"
#include "coordserver/testutil.h"
#include "core/testutil.h"

namespace tavik::core {
namespace {

using namespace testing;
using json = nlohmann::json;

// The loopback coordinator with the agent's side of linking.
class Coordinator : public coordserver::testing::LoopbackCoordinator {
 public:
  // Links at the coordinator and then stores the account address in the device's own database. The
  // ASSERTs end this method only, so a test goes on after a failed link.
  void Link(Device& d, const std::string& email, const std::vector<std::string>& addrs = {}) {
    auto linked = LoopbackCoordinator::Link(*d.agent->coord, d.name, email, addrs);
    ASSERT_TRUE(linked) << linked.error().Message();
    ASSERT_TRUE(d.db->SetSetting(bg, "account_email", email));
  }
  // Reads the command's state straight from the service, without going through the agent under
  // test.
  json Command(const std::string& id) { return json::parse(*svc->CommandState(bg, id)); }
  // Empty until the device's first report arrives, which is what the waiting loops poll for. The
  // agent's own part sits under "report" and is unwrapped here.
  std::optional<json> Status(const Device& d) {
    auto s = svc->LatestStatus(bg, d.ID());
    if (!s) return std::nullopt;
    return json::parse(*s)["report"];
  }
};

// The same hex form stands in the coordinator's public key header and in the maps of fakeInternet,
// so it serves as the lookup key for both.
std::string hexKey(const Device& d) { return HexEncode(d.id.publicKey); }

// A device of this coordinator with a fast main loop.
DeviceOptions linkedTo(const Coordinator& c) {
  DeviceOptions o{.coordinatorURL = c.url};
  // Ticks every 100 ms so that the waits of 10 or 20 seconds leave room for many rounds.
  o.agent.tickPeriod = 100ms;
  return o;
}

// The result points into the list, so the list must outlive it; hence the tests keep the synced
// vector in a variable.
const InternetPairing* findPairing(const std::vector<InternetPairing>& list, std::string_view id) {
  for (const auto& p : list)
    if (p.id == id) return &p;
  return nullptr;
}

size_t buddyCount(const Device& d) { return d.db->ListBuddies(bg)->size(); }

class InternetTest : public ::testing::Test {
 protected:
  // From an accepted pairing to both sides confirmed and active: the
  // inviter reveals, both see the same four words, both confirm.
  void Complete(Device& inviter, Device& invitee, const std::string& id) {
    // The inviter has to sync first: this pass reveals its nonce. If the invitee went first, it
    // would see no inviter nonce and have no words to compare.
    auto va = inviter.agent->SyncPairings(bg);
    ASSERT_TRUE(va) << va.error().Message();
    auto vb = invitee.agent->SyncPairings(bg);
    ASSERT_TRUE(vb);
    const auto *pa = findPairing(*va, id), *pb = findPairing(*vb, id);
    // Both sides must list the pairing before the pointers are used below.
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->role, "inviter");
    EXPECT_EQ(pb->role, "invitee");
    ASSERT_EQ(pa->words.size(), 4u);
    // Each side puts its own key in a different place, so equal words show that both settled on
    // the inviter's key first.
    EXPECT_EQ(pa->words, pb->words);
    EXPECT_EQ(pa->problem, "");
    EXPECT_EQ(pa->peerCode, invitee.Code());
    EXPECT_EQ(pb->peerCode, inviter.Code());
    // One confirmation doesn't finish the pairing; the invitee's, sent next, is the second and
    // makes it active. The sync at the end of that call adds the buddy on the invitee's side.
    ASSERT_TRUE(inviter.agent->ConfirmPairing(bg, id));
    ASSERT_TRUE(invitee.agent->ConfirmPairing(bg, id));
    // The inviter confirmed while the pairing was still pending, so it takes another pass for it
    // to see "active" and add its buddy.
    auto after = inviter.agent->SyncPairings(bg);
    ASSERT_TRUE(after);
    EXPECT_EQ(findPairing(*after, id)->status, "active");
  }

  // A fixture member, so it is there before the devices of a test body and outlives them.
  Coordinator coord;
};

TEST_F(InternetTest, CodeInviteEndsWithBothAsBuddiesAfterTheSameWords) {
  Device anna("Anna", linkedTo(coord)), bert("Bert", linkedTo(coord));
  coord.Link(anna, "anna@example.org");
  coord.Link(bert, "bert@example.org");

  // The cast matters: 3 << 30 is 3221225472, more than a 32-bit int can hold. The two sides offer
  // different amounts so that a swap would show.
  auto inv = anna.agent->CreateInvite(bg, int64_t{3} << 30);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(anna.Events("invite_created").size(), 1u);
  auto accepted = bert.agent->AcceptInvite(bg, inv->code, int64_t{2} << 30);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->role, "invitee");
  // Bert's record has his own nonce but not Anna's yet: no words, and no problem either.
  EXPECT_TRUE(accepted->words.empty());
  EXPECT_EQ(accepted->problem, "");
  EXPECT_EQ(accepted->peerCode, anna.Code());

  // Before the inviter revealed, the invitee has no words and can't confirm.
  auto early = bert.agent->ConfirmPairing(bg, accepted->id);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrSafetyCodePending));
  // An unknown ID is reported as not found, apart from a known pairing that isn't ready.
  EXPECT_TRUE(bert.agent->ConfirmPairing(bg, "no-such-pairing").error().Is(store::ErrNotFound));

  Complete(anna, bert, accepted->id);
  ASSERT_TRUE(bert.agent->SyncPairings(bg));
  const store::Buddy ab = anna.BuddyOf(bert), ba = bert.BuddyOf(anna);
  EXPECT_EQ(ab.displayName, "Bert");
  // Each side hosts what it offered itself: Anna 3 GiB from her invitation, Bert 2 GiB from his
  // acceptance.
  EXPECT_EQ(ab.hostQuota, int64_t{3} << 30);
  // Pairing over the internet yields no LAN address; the transport has to find the buddy by its
  // key.
  EXPECT_EQ(ab.address, "");
  EXPECT_EQ(ba.hostQuota, int64_t{2} << 30);
  // Later passes add nothing.
  ASSERT_TRUE(anna.agent->SyncPairings(bg));
  // The pairing is still active and is handled again in this pass, but the key is already known,
  // so neither a second buddy nor a second event appears.
  EXPECT_EQ(buddyCount(anna), 1u);
  EXPECT_EQ(anna.Events("buddy_added").size(), 1u);
}

// Carl is a buddy added directly, without the coordinator; he stands for what a declined pairing
// must not touch.
TEST_F(InternetTest, DeclinedPairingLeavesEverythingElse) {
  Device anna("Anna", linkedTo(coord)), bert("Bert", linkedTo(coord)), carl("Carl");
  coord.Link(anna, "anna@example.org");
  coord.Link(bert, "bert@example.org");
  ASSERT_TRUE(anna.agent->AddBuddy(bg, anna.BuddyRequest(carl)));
  const store::Buddy carlBefore = anna.BuddyOf(carl);

  auto inv = anna.agent->CreateInvite(bg, int64_t{1} << 30);
  ASSERT_TRUE(inv);
  auto p = bert.agent->AcceptInvite(bg, inv->code, int64_t{1} << 30);
  ASSERT_TRUE(p);
  // Anna's pass reveals her nonce, so the pairing is declined at the point where words could
  // already be compared.
  ASSERT_TRUE(anna.agent->SyncPairings(bg));
  ASSERT_TRUE(anna.agent->DeclinePairing(bg, p->id));

  auto vb = bert.agent->SyncPairings(bg);
  ASSERT_TRUE(vb);
  // A declined pairing stays in the list with its new status rather than vanishing.
  ASSERT_NE(findPairing(*vb, p->id), nullptr);
  EXPECT_EQ(findPairing(*vb, p->id)->status, "declined");
  EXPECT_FALSE(bert.agent->ConfirmPairing(bg, p->id));
  EXPECT_EQ(buddyCount(bert), 0u);
  // The one left is Carl, whose status and quota are compared with the copy taken before the
  // invitation.
  ASSERT_EQ(buddyCount(anna), 1u);
  const store::Buddy carlAfter = anna.BuddyOf(carl);
  EXPECT_EQ(carlAfter.status, carlBefore.status);
  EXPECT_EQ(carlAfter.hostQuota, carlBefore.hostQuota);
}

TEST_F(InternetTest, EmailInviteIsMailedListedAndAccepted) {
  Device anna("Anna", linkedTo(coord)), bert("Bert", linkedTo(coord));
  coord.Link(anna, "anna@example.org");
  coord.Link(bert, "bert@example.org");

  // Spaces and capitals are put in on purpose: the address must be normalized before it is sent,
  // or it wouldn't match the account Bert linked.
  auto sent = anna.agent->InviteBuddy(bg, "  Bert@Example.ORG ", int64_t{1} << 30);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->email, "bert@example.org");
  auto mails = coord.mails->To("bert@example.org");
  ASSERT_EQ(mails.size(), 2u);  // the account's confirmation, then the invitation
  EXPECT_EQ(mails.back().subject, "Einladung zu Tavik");

  // The same invitation shows as outgoing for Anna and as incoming for Bert.
  auto outgoing = anna.agent->OpenInvites(bg);
  ASSERT_TRUE(outgoing);
  ASSERT_EQ(outgoing->outgoing.size(), 1u);
  auto open = bert.agent->OpenInvites(bg);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->incoming.size(), 1u);
  EXPECT_EQ(open->incoming[0].fromEmail, "anna@example.org");

  // Accepted by the ID from the incoming list, as no code was passed on. From here the pairing
  // takes the same path as one made with a code.
  auto p = bert.agent->AcceptEmailInvite(bg, open->incoming[0].id, int64_t{1} << 30);
  ASSERT_TRUE(p) << p.error().Message();
  Complete(anna, bert, p->id);
  ASSERT_TRUE(bert.agent->SyncPairings(bg));
  EXPECT_EQ(anna.BuddyOf(bert).displayName, "Bert");
  EXPECT_EQ(bert.BuddyOf(anna).displayName, "Anna");
}

// E-mail invitations into a group: one coordinator invitation per address,
// the invitee a member once its pairing is active, a declined invitation
// dropped on the next pass and a withdrawn one gone at the coordinator too.
TEST_F(InternetTest, GroupInvitesTurnIntoMembersOrDisappear) {
  // Bert will accept, Cleo will decline, and later a third address is invited and withdrawn, which
  // covers the ways an invitation can end.
  Device anna("Anna", linkedTo(coord)), bert("Bert", linkedTo(coord)), cleo("Cleo", linkedTo(coord));
  coord.Link(anna, "anna@example.org");
  coord.Link(bert, "bert@example.org");
  coord.Link(cleo, "cleo@example.org");
  testutil::TempDir data;
  // Bert stands in the list twice in different spellings and must be invited once.
  auto made =
      anna.agent->CreateGroup(bg, {.name = "Familie",
                                   .dir = (data.path() / "Familie").string(),
                                   .emails = {"Bert@Example.org", " bert@example.org", "cleo@example.org"},
                                   .quotaBytes = kMaxQuota});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->second.empty());
  const std::string id = made->first.id;
  ASSERT_TRUE(anna.agent->InviteToGroup(bg, id, "BERT@example.org "));  // already invited: nothing sent
  // Asks the coordinator anew on each call, so the count is its view and not the agent's stored
  // one.
  auto outgoing = [&] { return anna.agent->OpenInvites(bg)->outgoing.size(); };
  // Two invitations for four spellings of two addresses: three at creation and one added
  // afterwards.
  EXPECT_EQ(outgoing(), 2u);
  EXPECT_EQ(anna.Events("group_invited").size(), 2u);
  auto invited = [&] {
    auto views = anna.agent->Shares(bg);
    for (const auto& v : views.value_or(std::vector<ShareView>{}))
      if (v.share.id == id) return v.invited;
    // A made-up entry, so that a missing group can't pass for one with an empty list of
    // invitations.
    return std::vector<std::string>{"no such share"};
  };
  EXPECT_EQ(invited(), (std::vector<std::string>{"bert@example.org", "cleo@example.org"}));
  // A pass before anyone answered keeps both.
  ASSERT_TRUE(anna.agent->SyncPairings(bg));
  // The coordinator still lists both addresses as open, so neither counts as answered.
  EXPECT_EQ(invited().size(), 2u);

  // Cleo declines; Bert accepts and the two confirm the pairing.
  auto cleoOpen = cleo.agent->OpenInvites(bg);
  ASSERT_TRUE(cleoOpen && cleoOpen->incoming.size() == 1u);
  ASSERT_TRUE(cleo.agent->DeclineInvite(bg, cleoOpen->incoming[0].id));
  // While the coordinator does not list the open invitations, nothing is
  // taken for answered.
  coord.SetTamper([](http::Request& r, http::ResponseWriter& w, const http::Handler&) {
    if (r.Method() != "GET" || !r.Path().ends_with("/invites")) return false;
    w.WriteHeader(503);
    return true;
  });
  ASSERT_TRUE(anna.agent->SyncPairings(bg));
  // Cleo has already declined, yet her entry stays: with the list unavailable, SyncPairings skips
  // the dropping step altogether.
  EXPECT_EQ(invited().size(), 2u);
  coord.SetTamper(nullptr);
  auto bertOpen = bert.agent->OpenInvites(bg);
  ASSERT_TRUE(bertOpen && bertOpen->incoming.size() == 1u);
  auto p = bert.agent->AcceptEmailInvite(bg, bertOpen->incoming[0].id, int64_t{1} << 30);
  ASSERT_TRUE(p) << p.error().Message();
  // An ASSERT inside Complete returns from Complete alone; this wrapper ends the test too, so the
  // checks below don't run on a half-made pairing.
  ASSERT_NO_FATAL_FAILURE(Complete(anna, bert, p->id));

  const store::Buddy b = anna.BuddyOf(bert);
  // The buddy's quota is the fixed one for group invitations, not the kMaxQuota given for the
  // group.
  EXPECT_EQ(b.hostQuota, kGroupInviteQuota);
  // Members are kept by buddy ID, not by address: the entry moved from the invited list to here.
  EXPECT_EQ(anna.db->ShareByID(bg, id)->members, std::vector<std::string>{b.id});
  auto added = anna.Events("share_member_added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].params.at("buddy"), "Bert");
  // Anna's passes inside Complete got the open list again, so Cleo's declined invitation went
  // then.
  EXPECT_EQ(invited(), std::vector<std::string>{});  // Bert joined, Cleo's was answered

  // A withdrawn invitation is declined at the coordinator as well.
  ASSERT_TRUE(anna.agent->InviteToGroup(bg, id, "dora@example.org"));
  // The invitations to Bert and Cleo are answered, so Dora's is the only one left open.
  EXPECT_EQ(outgoing(), 1u);
  ASSERT_TRUE(anna.agent->WithdrawGroupInvite(bg, id, " Dora@example.org"));
  EXPECT_EQ(outgoing(), 0u);
  EXPECT_EQ(invited(), std::vector<std::string>{});
  // Withdrawing twice is an error, since the first call removed the entry.
  EXPECT_TRUE(anna.agent->WithdrawGroupInvite(bg, id, "dora@example.org").error().Is(store::ErrNotFound));
  // Bert's own copy of the pairing does not make anyone a member at his side.
  ASSERT_TRUE(bert.agent->SyncPairings(bg));
  // Only the inviter's role leads into the groups, so a pass on the invitee's side adds no member.
  EXPECT_TRUE(bert.Events("share_member_added").empty());
}

// The coordinator shows the invitee another inviter nonce than the one
// committed to, and even calls the pairing active: the invitee shows
// "mismatch", confirms nothing and adds no buddy.
TEST_F(InternetTest, SwappedInviterNonceFailsTheCommitment) {
  Device anna("Anna", linkedTo(coord)), bert("Bert", linkedTo(coord));
  coord.Link(anna, "anna@example.org");
  coord.Link(bert, "bert@example.org");
  const std::string bertKey = hexKey(bert);
  // Changes the answer for Bert's key alone. Anna still gets true records and can reveal her nonce
  // as usual.
  coord.SetTamper([bertKey](http::Request& r, http::ResponseWriter& w, const http::Handler& service) {
    if (r.Method() != "GET" || !r.Path().ends_with("/pairings") ||
        r.HeaderValue(coordclient::kHeaderPublicKey) != bertKey)
      return false;
    // Lets the service produce its real answer first, so that only the fields under test differ
    // from it.
    http::ResponseRecorder rec;
    service(r, rec);
    auto j = json::parse(rec.Body());
    for (auto& p : j["pairings"]) {
      // Before the reveal there is nothing to swap, and the pairing keeps its true status.
      if (p["inviterNonce"].get<std::string>().empty()) continue;
      // Well formed, but made independently of Anna's commitment, so it is the commitment check
      // that fails and not the decoding.
      p["inviterNonce"] = pairing::NewNonce().nonce;
      p["status"] = "active";
    }
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(rec.Code());
    w.Write(j.dump()).IgnoreError();
    // True means the hook has answered; false would pass the request on to the service.
    return true;
  });

  auto inv = anna.agent->CreateInvite(bg, int64_t{1} << 30);
  ASSERT_TRUE(inv);
  auto p = bert.agent->AcceptInvite(bg, inv->code, int64_t{1} << 30);
  ASSERT_TRUE(p);
  auto va = anna.agent->SyncPairings(bg);  // reveals
  ASSERT_TRUE(va);
  // Anna has her four words, so the trouble is on Bert's side only.
  EXPECT_EQ(findPairing(*va, p->id)->words.size(), 4u);

  auto vb = bert.agent->SyncPairings(bg);
  ASSERT_TRUE(vb);
  const InternetPairing* seen = findPairing(*vb, p->id);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->problem, "mismatch");
  EXPECT_TRUE(seen->words.empty());
  // Refused on his own device before any confirmation is sent, with the same error as for words
  // still awaited.
  auto confirm = bert.agent->ConfirmPairing(bg, p->id);
  ASSERT_FALSE(confirm);
  EXPECT_TRUE(confirm.error().Is(ErrSafetyCodePending));
  EXPECT_EQ(confirm.error().Message(), "safety code not complete yet");
  // The record says "active", but its problem keeps the pass from adding a buddy.
  EXPECT_EQ(buddyCount(bert), 0u);
}

TEST_F(InternetTest, RefusalsBeforeAnythingIsStoredOrSent) {
  // Three stages: Anna is linked, Loner knows a coordinator but has no account there, and Offline
  // has no coordinator at all.
  Device anna("Anna", linkedTo(coord)), loner("Loner", linkedTo(coord)), offline("Offline");
  coord.Link(anna, "anna@example.org");

  // Just below the range, a negative amount and just above it.
  for (int64_t quota : {int64_t{0}, int64_t{-1}, kMaxQuota + 1}) {
    SCOPED_TRACE(quota);
    EXPECT_TRUE(anna.agent->CreateInvite(bg, quota).error().Is(ErrInvalidQuota));
    EXPECT_TRUE(anna.agent->InviteBuddy(bg, "bert@example.org", quota).error().Is(ErrInvalidQuota));
    // Neither this code nor the ID below exists; the quota error shows that the amount is checked
    // before either is looked up.
    EXPECT_TRUE(anna.agent->AcceptInvite(bg, "ABCD-EFGH-IJKL", quota).error().Is(ErrInvalidQuota));
    EXPECT_TRUE(anna.agent->AcceptEmailInvite(bg, "x", quota).error().Is(ErrInvalidQuota));
  }
  EXPECT_TRUE(anna.agent->InviteBuddy(bg, "bert@", int64_t{1} << 30).error().Is(ErrInvalidEmail));
  // Refused attempts leave no event here and no invitation at the coordinator.
  EXPECT_TRUE(anna.Events("invite_created").empty());
  EXPECT_TRUE(anna.agent->OpenInvites(bg)->outgoing.empty());
  // The upper limit itself is allowed, which together with kMaxQuota + 1 above fixes the boundary.
  EXPECT_TRUE(anna.agent->CreateInvite(bg, kMaxQuota));

  EXPECT_TRUE(loner.agent->SyncPairings(bg).error().Is(ErrNotLinked));
  // The quota of 1 is valid, so the error can come from the missing link alone.
  EXPECT_TRUE(loner.agent->CreateInvite(bg, 1).error().Is(ErrNotLinked));
  EXPECT_TRUE(offline.agent->SyncPairings(bg).error().Is(ErrNoCoordinator));
  EXPECT_TRUE(offline.agent->DeclinePairing(bg, "x").error().Is(ErrNoCoordinator));
}

TEST(InternetPairing, NormalizeEmail) {
  // 250 letters plus the five of "@b.de" make 255, one too many; dropping the first letter gives
  // 254, the longest accepted.
  const std::string long255 = std::string(250, 'a') + "@b.de";
  struct Case {
    std::string in, out;
    bool ok;
  } cases[] = {
      {"  Bert@Example.ORG\t", "bert@example.org", true},
      {"a@b", "a@b", true},
      {"@example.org", "@example.org", false},
      {"bert@", "bert@", false},
      {"bert.example.org", "bert.example.org", false},
      {"bert @example.org", "bert @example.org", false},
      {"a@@b", "a@@b", true},  // only the first at sign is looked at
      {long255, long255, false},
      {long255.substr(1), long255.substr(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [out, ok] = normalizeEmail(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(InternetPairing, PeerKeyMustMatchTheDeviceID) {
  auto a = *identity::Identity::Generate(), b = *identity::Identity::Generate();
  // A matching pair of ID and key to start from; each change below breaks one condition.
  coordclient::Pairing p{.peer = {.deviceId = a.ID(), .name = "a", .publicKey = HexEncode(a.publicKey)}};
  ASSERT_TRUE(peerKey(p));
  EXPECT_EQ(*peerKey(p), a.publicKey);
  // The key is still valid but belongs to another device than the ID says.
  p.peer.deviceId = b.ID();
  EXPECT_FALSE(peerKey(p));
  // Two hex digits less is one byte less: it decodes but has the wrong size.
  p.peer = {.deviceId = a.ID(), .publicKey = HexEncode(a.publicKey).substr(2)};
  EXPECT_FALSE(peerKey(p));
  // Right length again, but "zz" isn't hex, so decoding itself fails.
  p.peer.publicKey = "zz" + HexEncode(a.publicKey).substr(2);
  EXPECT_FALSE(peerKey(p));
}

// Every refusal is acknowledged with its code and changes nothing; the good
// command runs once even though its first acknowledgement is lost and the
// coordinator hands it out again; a status report follows the batch.
TEST_F(InternetTest, RemoteCommandsAreCheckedAcknowledgedAndRunOnce) {
  Device anna("Anna", linkedTo(coord)), carl("Carl");
  coord.Link(anna, "anna@example.org");
  ASSERT_TRUE(anna.agent->AddBuddy(bg, anna.BuddyRequest(carl, int64_t{1} << 30)));
  const std::string carlID = carl.ID();

  // Payloads of the wrong shape, wrong type or wrong range, an unknown buddy, paths that aren't
  // allowed and an unknown kind, each with the code the agent has to report.
  struct Case {
    std::string kind, payload, result;
  } cases[] = {
      {"set_quota", "[1]", "invalid_command"},
      {"set_quota", R"("text")", "invalid_command"},
      {"set_quota", R"({"buddyId":")" + carlID + R"(","quotaBytes":"many"})", "invalid_command"},
      {"set_quota", R"({"buddyId":")" + carlID + R"(","quotaBytes":0})", "invalid_command"},
      {"set_quota", R"({"buddyId":"0000000000000000","quotaBytes":1024})", "not_found"},
      {"set_location", R"({"path":"relative/dir"})", "location_not_allowed"},
      {"set_location", R"({"path":"/no/such/drive"})", "location_not_allowed"},
      {"reboot", "{}", "unknown_command"},
  };
  // Filled in the order of the cases, so ids[i] belongs to cases[i] below. All are queued before
  // the agent starts and wait for it together.
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(*coord.svc->QueueCommand(bg, anna.ID(), c.kind, c.payload));
  auto good = coord.svc->QueueCommand(bg, anna.ID(), "set_quota",
                                      R"({"buddyId":")" + carlID + R"(","quotaBytes":5368709120})");
  ASSERT_TRUE(good);

  // Counted in the hook while the test thread waits, hence atomic.
  std::atomic<int> acks{0};
  coord.SetTamper(
      [&, goodPath = "/commands/" + *good](http::Request& r, http::ResponseWriter& w, const http::Handler&) {
        if (r.Method() != "POST" || !r.Path().ends_with(goodPath)) return false;
        // The old value is tested: the first acknowledgement sees 0 and gets the 502, later ones
        // see 1 or more and reach the service.
        if (acks++ > 0) return false;
        http::WriteError(w, 502, "bad gateway");  // the first acknowledgement is lost
        return true;
      });

  anna.Start();
  // Becomes done only when an acknowledgement gets through, so this waits for the second attempt.
  ASSERT_TRUE(Eventually([&] { return coord.Command(*good).value("done", false); }, 20s));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].kind + " " + cases[i].payload);
    ASSERT_TRUE(Eventually([&] { return coord.Command(ids[i]).value("done", false); }, 10s));
    json st = coord.Command(ids[i]);
    EXPECT_EQ(st["ok"], false);
    EXPECT_EQ(st["error"], cases[i].result);
  }
  // Stopped before the database and events are read, so that nothing changes in between.
  anna.Stop();
  EXPECT_EQ(coord.Command(*good)["ok"], true);
  // At least the lost acknowledgement and the one that arrived.
  EXPECT_GE(acks.load(), 2);
  EXPECT_EQ(anna.BuddyOf(carl).hostQuota, int64_t{5} << 30);
  auto changes = anna.Events("remote_change");
  // One event for two deliveries: the repeated command was acknowledged again but not carried out
  // again.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].params.at("what"), "set_quota");
  EXPECT_EQ(changes[0].params.at("buddy"), "Carl");
  // The refused set_location commands left the location where it was.
  EXPECT_EQ(*anna.agent->HostingLocation(bg), anna.dir.path().string());

  auto report = coord.Status(anna);
  ASSERT_TRUE(report);
  ASSERT_EQ((*report)["storage"]["buddies"].size(), 1u);
  // The report already shows the new quota, so it was made after the command ran.
  EXPECT_EQ((*report)["storage"]["buddies"][0]["quotaBytes"], int64_t{5} << 30);
}

TEST_F(InternetTest, StatusReportMatchesTheAgentsOwnFigures) {
  Device anna("Anna", linkedTo(coord)), carl("Carl");
  coord.Link(anna, "anna@example.org");
  // A device without buddies reports zeros and empty lists; without an
  // internet transport presence announces nothing and says so.
  anna.Start();
  const std::string noInternet =
      "internet transport off: the coordinator gets no internet addresses of this device";
  // Waits for the report and the log line, as either may come first.
  ASSERT_TRUE(Eventually([&] { return coord.Status(anna).has_value() && anna.Logged(noInternet); }, 10s));
  anna.Stop();
  json empty = *coord.Status(anna);
  EXPECT_EQ(empty["buddies"], 0);
  EXPECT_EQ(empty["backedUpBytes"], 0);
  // Never verified and never backed up are null, so they can't be taken for a time.
  EXPECT_TRUE(empty["lastVerifyAt"].is_null());
  EXPECT_TRUE(empty["lastBackupAt"].is_null());
  EXPECT_EQ(empty["storage"]["buddies"], json::array());
  EXPECT_EQ(empty["storage"]["requests"], json::array());

  // Carl stays unreachable, so no ping changes the health between its
  // evaluation here and the report.
  carl.StopServing();
  ASSERT_TRUE(anna.agent->AddBuddy(bg, anna.BuddyRequest(carl, int64_t{7} << 30)));
  ASSERT_TRUE(anna.db->ReplaceSources(bg, {{.path = anna.dir.path().string()}}));
  // Different figures for the two directions: 12345 bytes hosted for Carl, 4321 of ours stored
  // with him. Mixing them up would show in the report.
  ASSERT_TRUE(anna.db->SetHostUsage(bg, carl.ID(), 12345));
  ASSERT_TRUE(anna.db->SetRemoteQuota(bg, carl.ID(), int64_t{1} << 30, 4321));
  const Health h = *anna.agent->CurrentHealth(bg);
  anna.Start();
  // The report of the first run is still the latest at first, so waiting for any report wouldn't
  // do; the count of 1 marks the new one.
  ASSERT_TRUE(Eventually([&] { return (*coord.Status(anna))["buddies"] == 1; }, 10s));
  anna.Stop();

  json r = *coord.Status(anna);
  // Compared with the agent's own evaluation from before the start instead of fixed texts, so the
  // test holds whatever level results.
  EXPECT_EQ(r["health"], LevelText(h.level));
  EXPECT_EQ(r["reasons"], json(h.reasons));
  EXPECT_EQ(r["sources"], 1);
  EXPECT_EQ(r["hostedBytes"], 12345);
  EXPECT_EQ(r["backedUpBytes"], 4321);
  const json& s = r["storage"];
  EXPECT_EQ(s["location"], *anna.agent->HostingLocation(bg));
  ASSERT_EQ(s["buddies"].size(), 1u);
  EXPECT_EQ(s["buddies"][0]["id"], carl.ID());
  EXPECT_EQ(s["buddies"][0]["name"], "Carl");
  EXPECT_EQ(s["buddies"][0]["quotaBytes"], int64_t{7} << 30);
  EXPECT_EQ(s["buddies"][0]["usedBytes"], 12345);
  // Depends on the disk the test runs on, so it can only be checked for being above zero.
  EXPECT_GT(s["freeBytes"].get<int64_t>(), 0);
}

// A transport with an internet part: its own addresses, and the peers'
// addresses it was told.
class fakeInternet final : public transport::Transport, public p2pTransport {
 public:
  explicit fakeInternet(std::shared_ptr<transport::LAN> lan) : lan_(std::move(lan)) {}
  Result<transport::PeerClient> Client(const transport::Peer& p) override {
    std::lock_guard l(mu);
    // Peers without a LAN address are found through the routes given.
    if (auto r = routes.find(HexEncode(p.publicKey)); p.address.empty() && r != routes.end()) {
      // A copy, since the peer passed in is const.
      transport::Peer routed = p;
      routed.address = r->second;
      return lan_->Client(routed);
    }
    return lan_->Client(p);
  }
  Status Serve(const Context& ctx, http::Handler h) override { return lan_->Serve(ctx, std::move(h)); }
  void AddPeerAddrs(const identity::PublicKey& key, const std::vector<std::string>& addrs) override {
    std::lock_guard l(mu);
    // Replaces the earlier list for that key, so the map holds what was told last.
    told[HexEncode(key)] = addrs;
  }
  transport::P2P::Announcement Addrs() const override {
    return {"peer-anna", {"/ip4/198.51.100.7/tcp/7422"}};
  }

  // Guards told and routes, which the tests use directly while the agent may be calling in; they
  // must take it themselves.
  mutable std::mutex mu;
  std::map<std::string, std::vector<std::string>> told;
  std::map<std::string, std::string> routes;  // hex key -> host:port

 private:
  std::shared_ptr<transport::LAN> lan_;
};

TEST_F(InternetTest, BuddiesAddressesReachTheInternetTransport) {
  std::shared_ptr<fakeInternet> net;
  DeviceOptions o = linkedTo(coord);
  o.transport = [&](std::shared_ptr<transport::LAN> lan) {
    // Keeps a second reference for the test while handing the transport to the device, so net is
    // set once Anna is constructed.
    return net = std::make_shared<fakeInternet>(lan);
  };
  Device anna("Anna", o), bert("Bert", linkedTo(coord)), dora("Dora");
  coord.Link(anna, "anna@example.org");
  const std::vector<std::string> bertAddrs{"/ip4/203.0.113.9/udp/7422/quic-v1", "/ip4/203.0.113.9/tcp/7422"};
  // Bert's addresses are given when he links; the coordinator passes them on to his peers.
  coord.Link(bert, "bert@example.org", bertAddrs);

  auto inv = anna.agent->CreateInvite(bg, int64_t{1} << 30);
  auto p = bert.agent->AcceptInvite(bg, inv->code, int64_t{1} << 30);
  ASSERT_TRUE(p);
  Complete(anna, bert, p->id);

  // Records of a key that is no buddy here, and of a device ID that is not
  // its key's, never reach the transport.
  const std::string doraKey = hexKey(dora);
  const std::string doraID = dora.ID();
  coord.SetTamper([&](http::Request& r, http::ResponseWriter& w, const http::Handler& service) {
    if (r.Method() != "GET" || !r.Path().ends_with("/peers")) return false;
    http::ResponseRecorder rec;
    service(r, rec);
    auto j = json::parse(rec.Body());
    // A consistent record, but Dora is no buddy of Anna's.
    j["peers"].push_back(
        {{"deviceId", doraID}, {"publicKey", doraKey}, {"addresses", {"/ip4/192.0.2.1/tcp/1"}}});
    // Bert is a buddy, but the ID is Dora's. If this record were taken, its address would replace
    // Bert's real ones.
    j["peers"].push_back(
        {{"deviceId", doraID}, {"publicKey", hexKey(bert)}, {"addresses", {"/ip4/192.0.2.2/tcp/1"}}});
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(rec.Code());
    w.Write(j.dump()).IgnoreError();
    return true;
  });

  anna.Start();
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard l(net->mu);
        return net->told.contains(hexKey(bert));
      },
      10s));
  // Stopped before the lock is taken for the rest of the test; a running agent would block on it
  // in AddPeerAddrs.
  anna.Stop();
  std::lock_guard l(net->mu);
  EXPECT_EQ(net->told.at(hexKey(bert)), bertAddrs);
  EXPECT_FALSE(net->told.contains(doraKey));
  // Bert's entry and no other, so both added records were turned away.
  EXPECT_EQ(net->told.size(), 1u);
}

TEST_F(InternetTest, ABuddyPairedOverTheInternetIsPingedThroughIt) {
  std::shared_ptr<fakeInternet> net;
  DeviceOptions o = linkedTo(coord);
  o.transport = [&](std::shared_ptr<transport::LAN> lan) {
    return net = std::make_shared<fakeInternet>(lan);
  };
  Device anna("Anna", o), bert("Bert", linkedTo(coord));
  coord.Link(anna, "anna@example.org");
  coord.Link(bert, "bert@example.org");
  auto inv = anna.agent->CreateInvite(bg, int64_t{1} << 30);
  auto p = bert.agent->AcceptInvite(bg, inv->code, int64_t{1} << 30);
  ASSERT_TRUE(p);
  Complete(anna, bert, p->id);
  auto buddy = anna.db->BuddyByPublicKey(bg, bert.id.publicKey);
  ASSERT_TRUE(buddy);
  // The empty address is the precondition: it makes fakeInternet look into its routes.
  ASSERT_TRUE(buddy->address.empty());
  {
    // Held in a block of its own so that it is free again before the agent starts and asks for a
    // client.
    std::lock_guard l(net->mu);
    net->routes[hexKey(bert)] = bert.address;
  }
  // The first ping after start answers: the buddy is online and its quota
  // for Anna is known.
  anna.Start();
  // The route is the only way to Bert, so being online proves that it was used.
  ASSERT_TRUE(Eventually([&] { return anna.agent->State(buddy->id) == "online"; }, 10s));
  anna.Stop();
  auto after = anna.db->BuddyByID(bg, buddy->id);
  ASSERT_TRUE(after);
  // Learned from Bert's answer: the 1 GiB he offered when accepting.
  EXPECT_EQ(after->remoteQuota, int64_t{1} << 30);
}

}  // namespace
}  // namespace tavik::core
