/*
 * Exercises the event log at three levels: Events over an in-memory store, a bare EventQueue, and
 * Events over the real database. The fixture's store numbers events from 1, so a test can compare
 * the IDs a queue delivered with an expected range, while a capturing log sink shows which events
 * were dropped. Tests that need a blocked reader start a thread that acts after a short sleep, and
 * join it before the queue goes out of scope.
 */
#include "core/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "base/clock.h"

namespace tavik::core {
namespace {

using namespace std::chrono_literals;
using store::Severity;

// Keeps events in memory; can be told to fail.
class MemoryEvents final : public EventStore {
 public:
  Result<store::Event> AppendEvent(const Context&, Severity severity, std::string_view category,
                                   std::string_view message, const store::Params& params) override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail(*fail_);
    // Braced initialisers are evaluated from left to right, so the ID is incremented before the
    // time is computed from it: the first event has ID 1 and time 1000 ms, the second ID 2 and
    // 2000 ms.
    store::Event e{
        ++last_, FromUnixMillis(1000 * last_), severity, std::string(category), std::string(message), params};
    stored_.push_back(e);
    return e;
  }
  void FailWith(Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }
  size_t Stored() {
    std::lock_guard lock(mu_);
    return stored_.size();
  }

 private:
  std::mutex mu_;
  int64_t last_ = 0;
  std::vector<store::Event> stored_;
  std::optional<Error> fail_;
};

// Takes what is queued now without waiting and returns the IDs in queue order, leaving the queue
// empty.
std::vector<int64_t> drain(EventQueue& q) {
  std::vector<int64_t> ids;
  while (auto e = q.TryReceive()) ids.push_back(e->id);
  return ids;
}

// Both ends are included: range(33, 40) holds eight IDs.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// Members are initialised in the order of their declaration, so events_ must stay below mem_ and
// sink_, which it is built from. The sink takes debug records because drops are logged at that
// level.
class EventsTest : public ::testing::Test {
 protected:
  Context ctx_ = Context::Background();
  std::shared_ptr<MemoryEvents> mem_ = std::make_shared<MemoryEvents>();
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  Events events_{mem_, Logger(sink_, tavik::Level::kDebug)};

  size_t drops() {
    size_t n = 0;
    // Each comparison adds 0 or 1. The text must match the one in RecordWith exactly, or the tests
    // that expect no drops would pass without checking anything.
    for (const auto& r : sink_->Records()) n += r.message == "event subscriber too slow, dropping event";
    return n;
  }
};

TEST_F(EventsTest, WithoutSubscribersRecordingOnlyStores) {
  ASSERT_TRUE(events_.Record(ctx_, Severity::kInfo, "agent", "agent_started"));
  EXPECT_EQ(mem_->Stored(), 1u);
  EXPECT_EQ(drops(), 0u);
}

TEST_F(EventsTest, ASlowSubscriberLosesEventsPastItsQueueOnly) {
  auto idle = events_.Subscribe();
  auto busy = events_.Subscribe();
  std::vector<int64_t> busyGot;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(events_.RecordWith(ctx_, Severity::kInfo, "backup", "backup_started", {{"buddy", "Anna"}}));
    // Emptied after each event, the busy queue never holds more than one, while the idle one fills
    // at event 32 and refuses events 33 to 40.
    for (auto id : drain(*busy.queue)) busyGot.push_back(id);
  }
  EXPECT_EQ(busyGot, range(1, 40));
  EXPECT_EQ(drain(*idle.queue), range(1, 32));
  EXPECT_EQ(mem_->Stored(), 40u);

  // One debug record per dropped event, naming it.
  std::vector<int64_t> dropped;
  // The assertion covers every captured record, so the test also fails if recording logs anything
  // besides the drops.
  for (const auto& r : sink_->Records()) {
    ASSERT_EQ(r.message, "event subscriber too slow, dropping event");
    EXPECT_EQ(r.level, tavik::Level::kDebug);
    ASSERT_EQ(r.attrs.size(), 1u);
    EXPECT_EQ(r.attrs[0].key, "eventID");
    dropped.push_back(std::stoll(r.attrs[0].value.Text()));
  }
  EXPECT_EQ(dropped, range(33, 40));
}

TEST_F(EventsTest, CancelClosesTheQueueOnceAndStopsDelivery) {
  auto sub = events_.Subscribe();
  ASSERT_TRUE(events_.Record(ctx_, Severity::kInfo, "agent", "a"));
  sub.cancel();
  sub.cancel();
  // Recorded after the cancel: it must neither reach the queue nor count as a drop, which shows
  // that the queue has left the hub's list.
  ASSERT_TRUE(events_.Record(ctx_, Severity::kInfo, "agent", "b"));
  EXPECT_EQ(drops(), 0u);  // a cancelled subscriber is gone, not slow
  // What was queued before the end is still read, then the end.
  auto first = sub.queue->Receive(ctx_, 1s);
  ASSERT_EQ(first.status, EventQueue::Status::kEvent);
  EXPECT_EQ(first.event.message, "a");
  EXPECT_EQ(sub.queue->Receive(ctx_, 1s).status, EventQueue::Status::kClosed);
  EXPECT_EQ(sub.queue->Receive(ctx_, 1s).status, EventQueue::Status::kClosed);
}

TEST_F(EventsTest, CancelAfterTheRecorderIsGoneIsSafe) {
  auto events = std::make_unique<Events>(mem_, Logger::Discard());
  auto sub = events->Subscribe();
  // Destroying the recorder frees the hub, so the cancel that follows takes the path where the
  // weak reference is already empty.
  events.reset();
  sub.cancel();
  EXPECT_TRUE(sub.queue->Closed());
}

TEST_F(EventsTest, AFailingStoreDeliversNothing) {
  auto sub = events_.Subscribe();
  const Error disk = Error("disk I/O error");
  mem_->FailWith(disk);
  auto st = events_.Record(ctx_, Severity::kError, "backup", "backup_failed");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "record event: disk I/O error");
  // The wrapping puts "record event: " before the message but must keep the cause, so that callers
  // can still match the original error.
  EXPECT_TRUE(st.error().Is(disk));
  EXPECT_EQ(sub.queue->Size(), 0u);
}

TEST(EventQueue, ReceiveTimesOutWithoutAnEvent) {
  EventQueue q(2);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(q.Receive(Context::Background(), 30ms).status, EventQueue::Status::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

TEST(EventQueue, ReceiveWakesForAnEventPushedWhileItWaits) {
  EventQueue q(2);
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    store::Event e;
    e.id = 7;
    q.TryPush(e);
  });
  // The long time-out only limits a failing run; the push after about 20 ms should end the wait.
  auto got = q.Receive(Context::Background(), 10s);
  producer.join();
  ASSERT_EQ(got.status, EventQueue::Status::kEvent);
  EXPECT_EQ(got.event.id, 7);
}

TEST(EventQueue, ReceiveEndsWithTheContext) {
  EventQueue q(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Without a time-out argument the default is Duration::max(), so this goes through the wait
  // without a deadline, which only the context can end here.
  EXPECT_EQ(q.Receive(ctx).status, EventQueue::Status::kDone);
  canceller.join();
}

TEST(EventQueue, TryPushNeverWaitsAndRefusesOnceClosed) {
  EventQueue q(2);
  EXPECT_TRUE(q.TryPush({}));
  EXPECT_TRUE(q.TryPush({}));
  EXPECT_FALSE(q.TryPush({}));  // full: never waits
  q.Close();
  // Emptying the queue makes room again, so the refusal below can only come from the closed state
  // and not from the capacity.
  drain(q);
  EXPECT_FALSE(q.TryPush({}));  // closed
}

// Four threads record without pause while 200 subscriptions come and go, so that cancels are
// likely to overlap with fan-outs.
TEST_F(EventsTest, NothingReachesAQueueAfterItsCancel) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> recorders;
  for (int t = 0; t < 4; ++t) {
    recorders.emplace_back([&] {
      while (!stop) ASSERT_TRUE(events_.Record(ctx_, Severity::kInfo, "agent", "x"));
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto sub = events_.Subscribe();
    std::this_thread::yield();
    sub.cancel();
    // Nobody reads this queue, so its size can change only through a push. An equal size after the
    // yield means that no recorder reached it once cancel had returned.
    const size_t atCancel = sub.queue->Size();
    std::this_thread::yield();
    EXPECT_EQ(sub.queue->Size(), atCancel);
    EXPECT_TRUE(sub.queue->Closed());
  }
  // The recorders use events_ and the local flag, so they must be stopped and joined before either
  // is destroyed; destroying a thread that is still joinable would also end the process.
  stop = true;
  for (auto& r : recorders) r.join();
}

// With the real database: the store keeps every event, the subscriber gets
// the stored form (ID, whole-millisecond time, {} for no parameters).
TEST(EventsWithStore, StoreKeepsWhatAQueueDrops) {
  // The process ID in the name keeps test runs that overlap from sharing a database.
  auto dir = std::filesystem::temp_directory_path() / ("tavik-events-" + std::to_string(::getpid()));
  auto ctx = Context::Background();
  auto db = store::Open(ctx, dir / "agent.db");
  ASSERT_TRUE(db) << db.error().Message();
  (*db)->SetClock(std::make_shared<FakeClock>(FromUnixNanos(1714557600123456789LL)));
  Events events(*db, Logger::Discard());
  auto sub = events.Subscribe();
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(events.Record(ctx, Severity::kInfo, "agent", "agent_started"));
  // One event more than a queue holds: the store has all 33, the queue the first 32. One is taken
  // by TryReceive below and 31 are left for drain.
  EXPECT_EQ((*db)->ListEvents(ctx, 0, 500)->size(), 33u);
  auto first = sub.queue->TryReceive();
  ASSERT_TRUE(first);
  // The clock stands at 1714557600123456789 ns; the stored form drops the last 456789 ns and keeps
  // 1714557600123 ms.
  EXPECT_EQ(first->time, FromUnixMillis(1714557600123));
  EXPECT_TRUE(first->params.empty());
  // The ID passed here acts as an exclusive upper bound: asking for one event below first->id + 1
  // gives the first event itself.
  auto stored = (*db)->ListEvents(ctx, first->id + 1, 1);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().id, first->id);
  EXPECT_EQ(drain(*sub.queue).size(), 31u);

  // Once the database is closed, recording fails and delivers nothing.
  ASSERT_TRUE((*db)->Close());
  auto st = events.Record(ctx, Severity::kInfo, "agent", "agent_stopped");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(store::ErrClosed));
  EXPECT_EQ(sub.queue->Size(), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavik::core
