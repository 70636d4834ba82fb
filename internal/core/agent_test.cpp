// The main loop: tick timing, the schedule, pings with their events, and the
// hourly purge of hosted data.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "core/testutil.h"

namespace tavik::core {
namespace {

using namespace testing;
using steady = std::chrono::steady_clock;

// A TCP port that takes connections (the kernel completes them) and never
// says a word.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentPeer() { ::close(fd_); }
  const std::string& Address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

struct Tick {
  int64_t number;
  steady::time_point began;
  steady::duration took;
};

class TickLog {
 public:
  std::function<void(int64_t, steady::time_point, steady::duration)> Hook() {
    return [this](int64_t n, steady::time_point b, steady::duration d) {
      std::lock_guard lock(mu_);
      ticks_.push_back({n, b, d});
    };
  }
  std::vector<Tick> Ticks() const {
    std::lock_guard lock(mu_);
    return ticks_;
  }
  size_t Size() const { return Ticks().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Tick> ticks_;
};

// Pair two devices both ways at their loopback addresses.
void pair(Device& a, Device& b, int64_t quotaForB = 1 << 20, int64_t quotaForA = 1 << 20) {
  ASSERT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(b, quotaForB)));
  ASSERT_TRUE(b.agent->AddBuddy(bg, b.BuddyRequest(a, quotaForA)));
}

TEST(MainLoop, SilentBuddyDelaysOneTickByThePingLimitAndOverdueTicksAreDropped) {
  // The limit ends 100 ms past a tick's time, 200 ms before the next one.
  constexpr auto period = 300ms;
  constexpr auto limit = 1000ms;
  TickLog log;
  Device a("Anna", {.agent = {.tickPeriod = period, .pingLimit = limit, .onTick = log.Hook()}});
  SilentPeer silent;
  Device b("Bert");
  ASSERT_TRUE(a.agent->AddBuddy(
      bg, {.name = "Bert", .code = b.Code(), .address = silent.Address(), .quotaBytes = 1}));
  a.Start();
  ASSERT_TRUE(Eventually([&] { return log.Size() >= 5; }, 15s));
  a.Stop();
  auto t = log.Ticks();

  // Tick 1 pings the silent buddy: it takes the ping limit, not more.
  EXPECT_LT(t[0].took, 500ms);
  EXPECT_GE(t[1].took, limit - 50ms);
  EXPECT_LE(t[1].took, limit + 500ms);
  std::printf("tick with a silent buddy: %s (ping limit %s)\n", FormatDuration(t[1].took).c_str(),
              FormatDuration(limit).c_str());
  // Of the ticks that fell due meanwhile, one follows at once; the others are
  // dropped, not run back to back: the next one waits for its time.
  const auto end1 = t[1].began + t[1].took;
  EXPECT_LT(t[2].began - end1, 100ms);
  EXPECT_GE(t[3].began - (t[2].began + t[2].took), 50ms);
  EXPECT_EQ(a.agent->State(b.ID()), "offline");
}

TEST(MainLoop, ReachabilityChangesRecordOneEventEach) {
  Device a("Anna", {.agent = {.tickPeriod = 50ms}}), b("Bert");
  Device c("Carla");  // unreachable from the start: no event ever
  pair(a, b);
  ASSERT_TRUE(
      a.agent->AddBuddy(bg, {.name = "Carla", .code = c.Code(), .address = "127.0.0.1:1", .quotaBytes = 1}));
  a.Start();
  ASSERT_TRUE(Eventually([&] { return a.agent->State(b.ID()) == "online"; }));
  EXPECT_TRUE(a.agent->Online(b.ID()));

  b.StopServing();
  ASSERT_TRUE(Eventually([&] { return a.Events("buddy_offline").size() == 1; }));
  std::this_thread::sleep_for(400ms);  // several more rounds of pings
  ASSERT_EQ(a.Events("buddy_offline").size(), 1u);
  EXPECT_EQ(a.Events("buddy_offline")[0].params.at("buddy"), "Bert");
  EXPECT_TRUE(a.Events("buddy_online").empty());  // the first ping after start records nothing
  EXPECT_EQ(a.agent->State(b.ID()), "offline");
  EXPECT_EQ(a.agent->State("0123456789abcdef"), "offline");
}

TEST(MainLoop, PingsReportQuotaChangesAndAFullDisk) {
  Device a("Anna", {.agent = {.tickPeriod = 50ms}}), b("Bert");
  pair(a, b, 1000, 5000);
  a.Start();
  // First successful ping: the quota is learned without an event.
  ASSERT_TRUE(Eventually([&] { return a.BuddyOf(b).remoteQuota == 5000; }));
  ASSERT_TRUE(b.agent->SetBuddyQuota(bg, a.ID(), 3000));
  ASSERT_TRUE(Eventually([&] { return a.Events("remote_quota_decreased").size() == 1; }));
  EXPECT_EQ(
      a.Events("remote_quota_decreased")[0].params,
      (store::Params{{"buddy", "Bert"}, {"oldBytes", "5000"}, {"quotaBytes", "3000"}, {"usedBytes", "0"}}));
  EXPECT_EQ(a.Events("remote_quota_decreased")[0].severity, store::Severity::kWarning);
  ASSERT_TRUE(b.agent->SetBuddyQuota(bg, a.ID(), 9000));
  ASSERT_TRUE(Eventually([&] { return a.Events("remote_quota_increased").size() == 1; }));
  EXPECT_EQ(a.Events("remote_quota_increased")[0].params.at("oldBytes"), "3000");
  EXPECT_EQ(a.Events("remote_quota_increased")[0].severity, store::Severity::kInfo);

  std::atomic<bool> full{true};
  b.hostStore->SetDiskMeter([&](const std::filesystem::path&) -> Result<host::DiskSpace> {
    return host::DiskSpace{.free = full ? int64_t{1} << 30 : int64_t{50} << 30, .total = int64_t{100} << 30};
  });
  ASSERT_TRUE(Eventually([&] { return a.agent->BuddyDiskFull(b.ID()); }));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(a.Events("buddy_disk_full").size(), 1u);
  EXPECT_EQ(a.Events("buddy_disk_full")[0].params.at("buddy"), "Bert");
  full = false;
  ASSERT_TRUE(Eventually([&] { return !a.agent->BuddyDiskFull(b.ID()); }));
  EXPECT_EQ(a.Events("buddy_disk_full").size(), 1u);  // nothing when it is free again
}

TEST(MainLoop, HourlyPurgeRemovesExpiredRetainedBlobs) {
  auto hostClock = std::make_shared<FakeClock>(*ParseRFC3339("2026-06-10T10:00:00Z"));
  Device a("Anna", {.agent = {.tickPeriod = 5ms}, .hostClock = hostClock}), b("Bert");
  ASSERT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(b, 1000)));
  auto put = [&](std::string content) {
    return a.hostStore->Put(
        bg, b.ID(), "p1",
        [content, off = size_t{0}](std::span<uint8_t> buf) mutable -> Result<size_t> {
          size_t n = std::min(buf.size(), content.size() - off);
          std::copy_n(content.data() + off, n, buf.data());
          off += n;
          return n;
        },
        static_cast<int64_t>(content.size()), 1000);
  };
  ASSERT_TRUE(put("first"));
  ASSERT_TRUE(put("second"));  // "first" is retained
  hostClock->Advance(std::chrono::hours(24 * 31));
  a.Start();
  ASSERT_TRUE(Eventually([&] { return a.Logged("purged retained blobs"); }));
  EXPECT_TRUE(Eventually([&] { return a.BuddyOf(b).hostUsed == 6; }));
  EXPECT_EQ(*a.hostStore->Usage(bg, b.ID()), 6);
}

TEST(Schedule, SlotIsTakenOnceAndOnlyWhenReady) {
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-06-10T10:15:00Z"));
  Device a("Anna",
           {.agent = {.clock = clock, .zone = [] { return cctz::utc_time_zone(); }, .tickPeriod = 20ms}});
  Device b("Bert");
  testutil::TempDir folder;
  auto lastDate = [&] { return *a.db->SettingOr(bg, kLastScheduledDate, ""); };
  auto started = [&] { return a.Events("backup_started").size(); };
  a.Start();

  // Not ready: no passphrase, no source, no active buddy. Nothing is taken.
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(a.agent->SetPassphrase(bg, "correct horse battery"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(a.db->ReplaceSources(bg, {{.path = folder.path().string()}}));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(a.agent->Ready(bg));
  EXPECT_EQ(lastDate(), "");
  EXPECT_EQ(started(), 0u);
  EXPECT_TRUE(a.Events("backup_skipped_no_buddy").empty());

  // Ready: today's 02:00 slot is past, so the next tick takes it.
  pair(a, b);
  EXPECT_TRUE(a.agent->Ready(bg));
  ASSERT_TRUE(Eventually([&] { return lastDate() == "2026-06-10"; }));
  ASSERT_TRUE(Eventually([&] { return started() == 1; }));
  EXPECT_EQ(FormatRFC3339(*a.agent->NextScheduled(bg)), "2026-06-11T02:00:00Z");
  ASSERT_TRUE(a.agent->WaitIdle(60s));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(started(), 1u);

  // The next day's slot, at its time.
  clock->Set(*ParseRFC3339("2026-06-11T01:59:00Z"));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(started(), 1u);
  clock->Set(*ParseRFC3339("2026-06-11T02:00:00Z"));
  ASSERT_TRUE(Eventually([&] { return started() == 2; }));
  EXPECT_EQ(lastDate(), "2026-06-11");
}

TEST(Schedule, BrokenScheduleNeverStartsABackup) {
  Device a("Anna", {.agent = {.tickPeriod = 20ms}}), b("Bert");
  testutil::TempDir folder;
  ASSERT_TRUE(a.agent->SetPassphrase(bg, "correct horse battery"));
  ASSERT_TRUE(a.db->ReplaceSources(bg, {{.path = folder.path().string()}}));
  ASSERT_TRUE(a.db->SetSchedule(bg, {.time = "2:00"}));
  pair(a, b);
  EXPECT_FALSE(a.agent->NextScheduled(bg));
  a.Start();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(a.Events("backup_started").empty());
  EXPECT_EQ(*a.db->SettingOr(bg, kLastScheduledDate, ""), "");
}

}  // namespace
}  // namespace tavik::core
