// Buddies, hosting agreements and the peer router.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "core/testutil.h"

namespace tavik::core {
namespace {

using namespace testing;

// Each row is one address and the form it is stored in. An address without a port gets 7421, and a
// bare IPv6 literal is put in brackets so that its colons cannot be taken for the port separator.
// Ports run from 1 to 65535, so the rows with 0 and 65536 sit just outside both ends.
TEST(NormalizeAddress, Table) {
  struct Case {
    std::string in, want;  // want "" = ErrInvalidAddress
  } cases[] = {
      {"192.168.1.20", "192.168.1.20:7421"},
      {"nas:9000", "nas:9000"},
      {"  nas:9000 ", "nas:9000"},
      {"fe80::1", "[fe80::1]:7421"},
      {"[fe80::1]", "[fe80::1]:7421"},
      {"[fe80::1]:9000", "[fe80::1]:9000"},
      {"nas:65535", "nas:65535"},
      {"", ""},
      {"   ", ""},
      {"nas pc", ""},
      {"nas/1", ""},
      {"nas:0", ""},
      {"nas:65536", ""},
      {"nas:http", ""},
      {":9000", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeAddress(c.in);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the assertion fails, that is when there is a
      // value, so reading it here is valid.
      ASSERT_FALSE(got) << c.in << " -> " << *got;
      EXPECT_TRUE(got.error().Is(ErrInvalidAddress)) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Each row spoils a single field of an otherwise valid request, so the error returned shows which
// check refused it. The code comes from a real second device because a made-up one would fail as
// an invalid device code before the other checks could be told apart.
TEST(Buddies, AddValidatesBeforeStoringAnything) {
  Device a("Anna"), b("Bert");
  const std::string code = b.Code();
  struct Case {
    std::string what;
    AddBuddyRequest req;
    const Error* want;  // null: accepted
  } cases[] = {
      {"own code", {"Ich", a.Code(), "", 1}, &ErrOwnCode},
      {"empty name", {"  ", code, "", 1}, &ErrInvalidName},
      {"61 characters", {std::string(61, 'x'), code, "", 1}, &ErrInvalidName},
      {"not UTF-8", {"B\xff", code, "", 1}, &ErrInvalidName},
      {"bad code", {"Bert", "ABCD-EFGH", "", 1}, &ErrInvalidDeviceCode},
      {"bad address", {"Bert", code, "nas:0", 1}, &ErrInvalidAddress},
      {"quota 0", {"Bert", code, "", 0}, &ErrInvalidQuota},
      {"quota 2^50 + 1", {"Bert", code, "", kMaxQuota + 1}, &ErrInvalidQuota},
  };
  for (const auto& c : cases) {
    auto got = a.agent->AddBuddy(bg, c.req);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.what << ": " << got.error().Message();
  }
  // Eight refusals later there is neither a buddy nor an event, so a refused request leaves no
  // trace.
  EXPECT_TRUE(a.db->ListBuddies(bg)->empty());
  EXPECT_TRUE(a.Events("buddy_added").empty());

  // 60 characters of two bytes each, trimmed, and the largest quota: stored.
  std::string name;
  // The limit counts characters and not bytes: these 60 take 120 bytes in UTF-8 and pass, while 61
  // single-byte ones were refused above.
  for (int i = 0; i < 60; ++i) name += "ü";
  auto added = a.agent->AddBuddy(bg, {"  " + name + "\t", code, "", kMaxQuota});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->displayName, name);
  EXPECT_EQ(added->hostQuota, kMaxQuota);
  EXPECT_EQ(added->address, "");  // discovery never saw it
  EXPECT_EQ(added->hostPath, a.dir.path().string());
  EXPECT_EQ(added->status, store::kBuddyActive);
  // The fields are all valid this time, so the request gets as far as the store, which refuses a
  // second buddy with the same code.
  EXPECT_TRUE(a.agent->AddBuddy(bg, {"Bert", code, "", 1}).error().Is(store::ErrDuplicate));
}

// Adding a buddy on one side puts a pair request on the other. The test shows that adding in the
// opposite direction settles that request, so it does not stay in Bert's list.
TEST(Buddies, AddingAcceptsAPendingRequest) {
  Device a("Anna"), b("Bert");
  ASSERT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(b)));
  // The request arrives some time after AddBuddy has returned, so the list is polled instead of
  // read once.
  ASSERT_TRUE(Eventually([&] { return b.agent->PairRequests(bg)->size() == 1; }));
  // Bert adds Anna by her code himself instead of accepting: the request goes.
  ASSERT_TRUE(b.agent->AddBuddy(bg, b.BuddyRequest(a)));
  EXPECT_TRUE(b.agent->PairRequests(bg)->empty());
}

// Follows one buddy from admission through quota changes to removal. The order matters: the grant
// is read after the change to 2000, and the data is stored before the removal, so that there is
// something left to hold the hosting location.
TEST(Buddies, QuotaChangesAndRemoval) {
  Device a("Anna"), b("Bert");
  ASSERT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(b, 1000)));

  EXPECT_TRUE(a.agent->SetBuddyQuota(bg, b.ID(), 0).error().Is(ErrInvalidQuota));
  // The quota is valid here, so the error can only come from the unknown ID.
  EXPECT_TRUE(a.agent->SetBuddyQuota(bg, "0123456789abcdef", 5).error().Is(store::ErrNotFound));
  ASSERT_TRUE(a.agent->SetBuddyQuota(bg, b.ID(), 1000));  // unchanged: no event
  EXPECT_TRUE(a.Events("buddy_quota_changed").empty());
  auto changed = a.agent->SetBuddyQuota(bg, b.ID(), 2000);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->hostQuota, 2000);
  ASSERT_EQ(a.Events("buddy_quota_changed").size(), 1u);
  // Event parameters are text, so the byte counts are compared as decimal strings, and the old
  // quota is reported beside the new one.
  EXPECT_EQ(a.Events("buddy_quota_changed")[0].params,
            (store::Params{{"buddy", "Bert"}, {"oldBytes", "1000"}, {"quotaBytes", "2000"}}));

  auto grant = a.agent->Grant(bg, b.ID());
  ASSERT_TRUE(grant);
  EXPECT_EQ(*grant, (host::Grant{.quota = 2000, .readOnly = false}));
  // Authorize turns a public key into the ID of the buddy it belongs to, the same ID that Grant
  // takes.
  EXPECT_EQ(*a.agent->Authorize(bg, b.id.publicKey), b.ID());

  // Hosted data of Bert stays when he is removed; his admission ends at once.
  ASSERT_TRUE(a.hostStore->Put(
      bg, b.ID(), "p1",
      [done = false](std::span<uint8_t> buf) mutable -> Result<size_t> {
        // The source hands out one byte and then reports zero, which ends it. The flag lives in
        // the mutable lambda between the calls, and the single byte is the usage of 1 expected
        // after the removal.
        if (done) return size_t{0};
        done = true;
        buf[0] = 'x';
        return size_t{1};
      },
      1, 2000));
  ASSERT_TRUE(a.agent->RemoveBuddy(bg, b.ID()));
  EXPECT_EQ(a.Events("buddy_removed").size(), 1u);
  EXPECT_TRUE(a.agent->Authorize(bg, b.id.publicKey).error().Is(ErrUnknownPeer));
  // Authorize and Grant must both refuse from now on, as one answers for the key and the other for
  // the ID.
  EXPECT_FALSE(a.agent->Grant(bg, b.ID()));
  // Removing twice is an error and not a silent success.
  EXPECT_TRUE(a.agent->RemoveBuddy(bg, b.ID()).error().Is(store::ErrNotFound));
  EXPECT_EQ(*a.hostStore->Usage(bg, b.ID()), 1);

  // Its data keeps the hosting location in place, as for a live buddy.
  testutil::TempDir elsewhere;
  // The usage of 1 left by the removed buddy is enough to refuse the move, and a refused move
  // changes neither the setting nor the event list.
  auto moved = a.agent->SetHostingLocation(bg, elsewhere.path().string());
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(host::ErrLocationInUse));
  EXPECT_EQ(*a.agent->HostingLocation(bg), a.dir.path().string());
  EXPECT_TRUE(a.Events("hosting_location_changed").empty());
}

// The counterpart of the refused move: a fresh device hosts nothing, so the location may change.
// The setting keeps the chosen folder, while the store works in a "Tavik" folder below it.
TEST(Hosting, LocationMovesWhileNoBuddyHoldsData) {
  Device a("Anna");
  testutil::TempDir elsewhere;
  ASSERT_TRUE(a.agent->SetHostingLocation(bg, elsewhere.path().string()));
  EXPECT_EQ(*a.agent->HostingLocation(bg), elsewhere.path().string());
  EXPECT_EQ(a.hostStore->Root(), elsewhere.path() / "Tavik");
  ASSERT_EQ(a.Events("hosting_location_changed").size(), 1u);
  EXPECT_EQ(a.Events("hosting_location_changed")[0].params.at("location"), elsewhere.path().string());
}

// Promised space is what the buddies may still fill, summed over quota minus usage, with each
// buddy counted as at least 0.
TEST(Hosting, SpacePromisedToBuddies) {
  Device a("Anna"), b("Bert"), c("Carla");
  // A fixed meter replaces the real disk, so the expected numbers do not depend on the machine
  // running the test.
  a.hostStore->SetDiskMeter([](const std::filesystem::path&) -> Result<host::DiskSpace> {
    return host::DiskSpace{.free = int64_t{30} << 30, .total = int64_t{100} << 30};
  });
  ASSERT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(b, 1000)));
  ASSERT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(c, 500)));
  ASSERT_TRUE(a.db->SetHostUsage(bg, b.ID(), 400));
  ASSERT_TRUE(a.db->SetHostUsage(bg, c.ID(), 900));  // over its quota: counts 0
  auto hs = a.agent->HostingSpace(bg);
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->freeBytes, int64_t{30} << 30);
  EXPECT_EQ(hs->totalBytes, int64_t{100} << 30);
  // 2 GiB of the free space are kept back: 30 GiB free leaves 28 GiB usable.
  EXPECT_EQ(hs->usableBytes, (int64_t{30} << 30) - (int64_t{2} << 30));
  // Bert has 1000 - 400 = 600 left. Carla's 500 - 900 would be -400 and lower the sum to 200 if it
  // were not cut off at 0.
  EXPECT_EQ(hs->promisedBytes, 600);

  // A meter that fails must fail the whole answer, not show up as zero free space.
  a.hostStore->SetDiskMeter(
      [](const std::filesystem::path&) -> Result<host::DiskSpace> { return Fail(Error("no disk")); });
  EXPECT_FALSE(a.agent->HostingSpace(bg));
}

// Requests as the transports hand them to the router.
std::unique_ptr<http::Request> request(std::string method, std::string target, const Context& ctx,
                                       std::string body = {}) {
  // The length header is set only for a request with a body. The caller's identity is not part of
  // the request text: it travels in the context, as the tests below set it.
  http::Header h;
  if (!body.empty()) h.Set("Content-Length", std::to_string(body.size()));
  auto r = http::Request::ForTest(std::move(method), std::move(target), h, std::move(body));
  r->SetCtx(ctx);
  return r;
}

TEST(PeerRouter, RoutesPairingSharesAndHosting) {
  Device a("Anna"), b("Bert");
  ASSERT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(b, 4096)));
  auto handler = a.agent->PeerHandler();
  // The recorder is fresh for each request. A temporary request passed as an argument lives until
  // the end of the full expression, so the reference holds for the whole call.
  auto serve = [&](http::Request& r) {
    http::ResponseRecorder w;
    handler(r, w);
    return std::pair{w.Code(), w.Body()};
  };
  const Context buddy = transport::WithPeerID(bg, b.ID());

  auto ping = serve(*request("GET", "/v1/ping", buddy));
  EXPECT_EQ(ping.first, 200);
  // The ping answers with the quota granted to the calling buddy, here the 4096 given when he was
  // added.
  EXPECT_EQ(nlohmann::json::parse(ping.second)["quotaBytes"], 4096);
  auto shares = serve(*request("GET", "/v1/shares", buddy));
  EXPECT_EQ(shares.first, 200);
  EXPECT_EQ(nlohmann::json::parse(shares.second)["shares"], nlohmann::json::array());
  // The ID has the right form, 32 lower-case hex digits, but names no share this buddy may read,
  // so the answer is 404.
  EXPECT_EQ(serve(*request("GET", "/v1/shares/0123456789abcdef0123456789abcdef/index", buddy)).first, 404);
  EXPECT_EQ(serve(*request("GET", "/v1/blobs", buddy)).second, "[]\n");
  EXPECT_EQ(serve(*request("GET", "/v1/ping", bg)).first, 401);  // no peer: the host protocol refuses

  // A stranger's pair request reaches the pairing handler and is stored.
  auto stranger = *identity::Identity::Generate();
  auto pr = request("POST", "/v1/pair-request", transport::WithUnpairedPeer(bg, stranger.publicKey),
                    R"({"name":"Fremd","port":7421})");
  auto answer = serve(*pr);
  EXPECT_EQ(answer.first, 202) << answer.second;
  EXPECT_TRUE(a.db->PairRequestByID(bg, stranger.ID()));
}

// With t0 as the start, the write falls at 1 s. The calls at 11, 21, 31, 41 and 51 s leave it
// alone, and the one at 61 s, exactly 60 s later, writes again, so the limit is inclusive.
TEST(Hosting, SeenWritesLastSeenOncePerMinute) {
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-06-10T10:00:00Z"));
  Device a("Anna", {.agent = {.clock = clock}}), b("Bert");
  // The database keeps a clock of its own, so it gets the same fake one as the agent and both
  // agree on the time.
  a.db->SetClock(clock);
  ASSERT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(b)));
  // They have to be finished before t0 is read, or one of them could count as a sighting while the
  // clock is being moved.
  ASSERT_TRUE(a.agent->WaitIdle(10s));  // the pings after adding
  const Time t0 = clock->Now();
  clock->Advance(1s);
  a.agent->Seen(bg, b.ID());
  EXPECT_EQ(a.BuddyOf(b).lastSeen, t0 + 1s);
  for (int i = 0; i < 5; ++i) {
    clock->Advance(10s);
    a.agent->Seen(bg, b.ID());  // within the minute: not written
  }
  EXPECT_EQ(a.BuddyOf(b).lastSeen, t0 + 1s);
  clock->Advance(10s);  // 60 s after the write
  a.agent->Seen(bg, b.ID());
  EXPECT_EQ(a.BuddyOf(b).lastSeen, t0 + 61s);
}

// Every upload is refused with 507, but the warning is held back: the one at 0 h is recorded, the
// one at 1 h is not, and the one at 12 h is recorded again.
TEST(Hosting, FullDiskWarnsOncePerTwelveHours) {
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-06-10T10:00:00Z"));
  Device a("Anna", {.agent = {.clock = clock}}), b("Bert");
  ASSERT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(b)));
  a.hostStore->SetDiskMeter([](const std::filesystem::path&) -> Result<host::DiskSpace> {
    return host::DiskSpace{.free = int64_t{1} << 30, .total = int64_t{100} << 30};  // all in the reserve
  });
  auto handler = a.agent->PeerHandler();
  auto upload = [&] {
    auto r = request("PUT", "/v1/blobs/p1", transport::WithPeerID(bg, b.ID()), "blob");
    http::ResponseRecorder w;
    handler(*r, w);
    return w.Code();
  };
  EXPECT_EQ(upload(), 507);
  clock->Advance(1h);
  EXPECT_EQ(upload(), 507);
  ASSERT_EQ(a.Events("host_disk_full").size(), 1u);
  EXPECT_EQ(a.Events("host_disk_full")[0].params,
            (store::Params{{"buddy", "Bert"}, {"location", a.dir.path().string()}}));
  // 1 h + 11 h is exactly twelve hours after the first warning, which is already enough for the
  // second.
  clock->Advance(11h);
  EXPECT_EQ(upload(), 507);
  EXPECT_EQ(a.Events("host_disk_full").size(), 2u);
}

}  // namespace
}  // namespace tavik::core
