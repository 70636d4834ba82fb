// The invitation and internet-pairing routes of two devices against a real
// coordinator: an e-mail invitation listed and accepted, the safety words
// through the API, confirmation, and the coordinator's refusals as the
// interface gets them.
#include <gtest/gtest.h>

#include "api/testutil.h"
#include "coordserver/testutil.h"

namespace tavik::api::testing {
namespace {

// A test server that is linked to the coordinator and already signed in when the constructor
// returns. The checks use EXPECT because gtest's ASSERT macros return from the function, which a
// constructor does not allow.
class Linked {
 public:
  Linked(coordserver::testing::LoopbackCoordinator& coord, const std::string& name, const std::string& email)
      : srv({.name = name, .device = {.coordinatorURL = coord.url}}) {
    auto st = coord.Link(*srv.device().agent->coord, name, email);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(srv.db().SetSetting(Context::Background(), "account_email", email));
    srv.SignIn();
  }
  TestServer srv;
};

// Finds one pairing by id in the device's list. Without a match the result is a null value, whose
// members read as null and whose size is 0, so a missing pairing fails the caller's comparisons
// instead of throwing.
Json pairing(TestServer& srv, const std::string& id) {
  Reply r = srv.Get("/api/v1/internet-pairings");
  EXPECT_EQ(r.status, 200);
  Json j = r.json();
  EXPECT_EQ(j["available"], true);
  for (const auto& p : j["pairings"])
    if (p["id"] == id) return p;
  return Json();
}

TEST(InternetRoutes, EmailInvitationToBuddies) {
  coordserver::testing::LoopbackCoordinator coord;
  Linked anna(coord, "Anna", "anna@example.org"), bert(coord, "Bert", "bert@example.org");

  // The leading space and the capitals are deliberate: the answer must hold the trimmed,
  // lower-case address.
  Reply sent = anna.srv.Post("/api/v1/invites", R"({"email":" Bert@Example.org","quotaGiB":2})");
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_EQ(sent.json()["email"], "bert@example.org");
  // The refused address must leave nothing behind, so exactly one outgoing invitation is expected
  // below.
  EXPECT_EQ(anna.srv.Post("/api/v1/invites", R"({"email":"bert@","quotaGiB":2})").code(), "invalid_email");
  Json outgoing = anna.srv.Get("/api/v1/invites").json();
  EXPECT_EQ(outgoing["available"], true);
  ASSERT_EQ(outgoing["outgoing"].size(), 1u);

  Json incoming = bert.srv.Get("/api/v1/invites").json()["incoming"];
  ASSERT_EQ(incoming.size(), 1u);
  const std::string inviteID = incoming[0]["id"];
  // An unknown invitation is the coordinator's refusal, passed on.
  Reply unknown =
      bert.srv.Post("/api/v1/invites/0123abcd-0000-0000-0000-000000000000/accept", R"({"quotaGiB":1})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.code(), "invalid_invite");

  Reply accepted = bert.srv.Post("/api/v1/invites/" + inviteID + "/accept", R"({"quotaGiB":1})");
  ASSERT_EQ(accepted.status, 201) << accepted.body;
  const std::string id = accepted.json()["id"];
  EXPECT_EQ(accepted.json()["words"], Json::array());
  // Neither side has listed the pairing yet, so confirming now must be refused with 409 rather
  // than skip the comparison of words.
  Reply early = bert.srv.Post("/api/v1/internet-pairings/" + id + "/confirm", "");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.code(), "safety_code_pending");
  EXPECT_EQ(bert.srv.Post("/api/v1/internet-pairings/nope/confirm", "").code(), "not_found");

  // Both devices must show the same four words, and the peer code Anna sees must be Bert's own.
  Json pa = pairing(anna.srv, id), pb = pairing(bert.srv, id);
  ASSERT_EQ(pa["words"].size(), 4u);
  EXPECT_EQ(pa["words"], pb["words"]);
  EXPECT_EQ(pa["peerCode"], bert.srv.device().Code());
  EXPECT_EQ(anna.srv.Post("/api/v1/internet-pairings/" + id + "/confirm", "").status, 204);
  EXPECT_EQ(bert.srv.Post("/api/v1/internet-pairings/" + id + "/confirm", "").status, 204);
  // The pairing is active only after both confirmations above.
  EXPECT_EQ(pairing(anna.srv, id)["status"], "active");
  EXPECT_EQ(pairing(bert.srv, id)["myConfirmed"], true);

  Json buddies = anna.srv.Get("/api/v1/buddies").json()["buddies"];
  ASSERT_EQ(buddies.size(), 1u);
  EXPECT_EQ(buddies[0]["name"], "Bert");
  // Anna's side keeps the 2 GiB of her invitation (2 << 30 = 2147483648 bytes), not the 1 GiB Bert
  // gave when accepting.
  EXPECT_EQ(buddies[0]["hostQuota"], int64_t{2} << 30);
  EXPECT_EQ(bert.srv.Get("/api/v1/buddies").json()["buddies"].size(), 1u);
}

}  // namespace
}  // namespace tavik::api::testing
