// The shared folders' runs in the agent: the daily slot, a member that
// vanishes in the middle of a run, an owner that cannot be reached.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "core/testutil.h"

namespace tavik::core {
namespace shareruns {

using namespace testing;
namespace fs = std::filesystem;

// Each agent keeps its own list of buddies, so both sides add the other. A failed ASSERT leaves
// just this helper and not the calling test.
void pair(Device& a, Device& b) {
  ASSERT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(b)));
  ASSERT_TRUE(b.agent->AddBuddy(bg, b.BuddyRequest(a)));
  ASSERT_TRUE(Eventually([&] { return a.agent->Online(b.ID()) && b.agent->Online(a.ID()); }, 20s));
}

// Anna's group with Bert, accepted by Bert.
store::Share group(Device& a, Device& b, const fs::path& dirA, const fs::path& dirB) {
  // The share's ID is the same on both sides: Bert accepts it by Anna's device ID and made->id, so
  // the tests can look up s.id in either database.
  auto made = a.agent->CreateShare(bg, "Fotos", dirA.string(), b.ID(), kMaxQuota);
  EXPECT_TRUE(made) << made.error().Message();
  auto joined = b.agent->AcceptShare(bg, a.ID(), made->id, dirB.string(), kMaxQuota);
  EXPECT_TRUE(joined) << joined.error().Message();
  return *joined;
}

// Reads the row anew on each call, so a result that a run has just stored is seen. The share must
// exist in d's database, as the result is dereferenced unchecked.
store::Share shareAt(Device& d, const std::string& id) { return *d.db->ShareByID(bg, id); }

// One run started now and waited for; the day's scheduled run, if it is
// going, ends first.
void syncRun(Device& d) {
  auto st = d.agent->SyncSharesNow(bg);
  // A busy agent refuses a second run instead of queueing it, so the helper waits and asks once
  // more; a second refusal fails the test.
  if (!st && st.error().Is(ErrSharesSyncing)) {
    ASSERT_TRUE(d.agent->WaitIdle(60s));
    st = d.agent->SyncSharesNow(bg);
  }
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(d.agent->WaitIdle(60s));
}

size_t files(const fs::path& dir) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // Keeps the iterator from descending into .tavik, so that the count covers shared files and
    // not the folder's own data.
    if (it->path().filename() == ".tavik") it.disable_recursion_pending();
    if (it->is_regular_file() && it->path().filename() != ".tavik") n++;
  }
  return n;
}

TEST(ShareRuns, DailySlotAtTheScheduleTime) {
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-06-10T01:00:00Z"));
  // The fixed zone keeps the slot independent of the machine's time zone. With a tick every 20 ms,
  // the 150 ms sleeps below span several ticks.
  Device a("Anna",
           {.agent = {.clock = clock, .zone = [] { return cctz::utc_time_zone(); }, .tickPeriod = 20ms}});
  Device b("Bert");
  testutil::TempDir data;
  auto lastDate = [&] { return *a.db->SettingOr(bg, kLastShareSyncDate, ""); };
  a.Start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lastDate(), "");  // no shares: no slot is taken

  pair(a, b);
  const auto s = group(a, b, data.path() / "A", data.path() / "B");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(lastDate(), "");  // before 02:00
  EXPECT_FALSE(shareAt(a, s.id).lastSyncAt);
  clock->Set(*ParseRFC3339("2026-06-10T02:00:00Z"));
  // Waits for lastSyncAt, which is written at the end of the share's run. The date is stored
  // before the run starts, so it can be checked afterwards without waiting.
  ASSERT_TRUE(Eventually([&] { return shareAt(a, s.id).lastSyncAt.has_value(); }));
  EXPECT_EQ(lastDate(), "2026-06-10");
  const Time first = *shareAt(a, s.id).lastSyncAt;
  clock->Set(*ParseRFC3339("2026-06-10T23:59:00Z"));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(a.agent->WaitIdle(60s));
  EXPECT_EQ(*shareAt(a, s.id).lastSyncAt, first);  // once a day
  clock->Set(*ParseRFC3339("2026-06-11T02:00:00Z"));
  ASSERT_TRUE(Eventually([&] { return lastDate() == "2026-06-11"; }));
  // The new date shows just that the slot was taken; the later lastSyncAt shows that the second
  // run got as far as storing its result.
  ASSERT_TRUE(Eventually([&] { return *shareAt(a, s.id).lastSyncAt > first; }));
}

TEST(ShareRuns, MemberVanishingMidTransferIsUnreachableAndTheNextRunCompletes) {
  Device a("Anna"), b("Bert");
  pair(a, b);
  testutil::TempDir data;
  const fs::path dirA = data.path() / "A", dirB = data.path() / "B";
  const auto s = group(a, b, dirA, dirB);
  // 400 files of 256 KiB make 100 MiB, enough for the transfer to be still going when Anna stops
  // serving.
  constexpr int kFiles = 400;
  const std::string content(256 << 10, 'x');
  for (int i = 0; i < kFiles; i++) {
    std::ofstream(dirA / fmt::format("f{:04d}.bin", i), std::ios::binary) << content;
  }
  syncRun(a);  // Anna's index now names them

  // Started without syncRun, which would wait for the end; Anna has to vanish while Bert is still
  // fetching.
  ASSERT_TRUE(b.agent->SyncSharesNow(bg));
  ASSERT_TRUE(Eventually([&] { return files(dirB) > 0; }, 30s));
  a.StopServing();
  ASSERT_TRUE(b.agent->WaitIdle(60s));
  auto st = shareAt(b, s.id);
  // With all 400 files present the interruption came too late and the checks below would prove
  // nothing, so the test stops here.
  ASSERT_LT(files(dirB), size_t{kFiles}) << "the run ended before Anna vanished";
  EXPECT_EQ(st.lastError, "share_member_unreachable");
  EXPECT_EQ(st.members, std::vector<std::string>{a.ID()});  // an unreachable owner removes nobody

  // Serve listens on the same address as before, so the address Bert stored for Anna still holds.
  a.Serve();
  ASSERT_NO_FATAL_FAILURE(syncRun(b));
  EXPECT_EQ(shareAt(b, s.id).lastError, "");
  EXPECT_EQ(files(dirB), size_t{kFiles});
  auto synced = b.Events("share_synced");
  ASSERT_FALSE(synced.empty());
  EXPECT_EQ(synced.back().params["name"], "Fotos");
}

}  // namespace shareruns
}  // namespace tavik::core
