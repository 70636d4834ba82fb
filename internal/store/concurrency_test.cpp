// The store under concurrent use: read-check-then-write operations hold their
// rules, nothing fails with a busy error, and closing races safely with calls.
#include <sqlite3.h>

#include <atomic>
#include <latch>
#include <thread>

#include "store/store_test_util.h"

namespace tavik::store::testing {
namespace {

// Runs fn(i) on n threads that start together.
template <class F>
void together(int n, F fn) {
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST_F(StoreTest, ConcurrentPairRequestsNeverExceedTheLimit) {
  constexpr int kThreads = 8, kEach = 5;
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::string> other(kThreads);
  together(kThreads, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      int n = t * kEach + i;
      auto st = db_->UpsertPairRequest(ctx_, {"dev" + std::to_string(n), "n", Key(n), "10.0.0.2:7421", {}});
      if (st) {
        ++ok;
      } else if (st.error() == ErrTooManyPairRequests) {
        ++refused;
      } else {
        other[t] = st.error().Message();
      }
    }
  });
  for (const auto& e : other) EXPECT_EQ(e, "");
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(refused.load(), kThreads * kEach - 20);
  EXPECT_EQ(Count("SELECT count(*) FROM pair_request"), 20);
}

TEST_F(StoreTest, ConcurrentAddsOfOneBuddyGiveOneSuccessAndOneDuplicate) {
  for (int round = 0; round < 20; ++round) {
    std::string res[2];
    together(2, [&](int t) {
      // Same key, different IDs: only the check in the transaction (or the
      // index behind it) can stop the second one.
      auto st =
          db_->AddBuddy(ctx_, MakeBuddy("b" + std::to_string(round) + "-" + std::to_string(t), 1000 + round));
      res[t] = st ? "ok" : (st.error() == ErrDuplicate ? "duplicate" : st.error().Message());
    });
    std::sort(std::begin(res), std::end(res));
    EXPECT_EQ(res[0], "duplicate") << "round " << round;
    EXPECT_EQ(res[1], "ok") << "round " << round;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM buddy"), 20);
}

TEST_F(StoreTest, ConcurrentSharesAndMemberListsStayWhole) {
  ASSERT_TRUE(db_->AddShare(ctx_, {.id = "s", .name = "s", .path = "/s"}));
  std::atomic<int> dupes{0}, added{0};
  std::vector<std::string> errs(8);
  together(8, [&](int t) {
    // Same path from every thread: one share only.
    auto st = db_->AddShare(ctx_, {.id = "p" + std::to_string(t), .name = "p", .path = "/same"});
    if (st) {
      ++added;
    } else if (st.error() == ErrDuplicate) {
      ++dupes;
    } else {
      errs[t] = st.error().Message();
    }
    // Each thread writes its own member list many times; a reader must
    // always see one of them whole.
    const std::vector<std::string> mine = {"m" + std::to_string(t) + "a", "m" + std::to_string(t) + "b"};
    for (int i = 0; i < 20 && errs[t].empty(); ++i) {
      if (auto w = db_->SetShareMembers(ctx_, "s", mine); !w) errs[t] = w.error().Message();
      auto r = db_->ShareByID(ctx_, "s");
      if (!r) {
        errs[t] = r.error().Message();
      } else if (r->members.size() != 2 || r->members[0].substr(0, 2) != r->members[1].substr(0, 2)) {
        errs[t] = "mixed member list";
      }
    }
  });
  for (const auto& e : errs) EXPECT_EQ(e, "");
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(dupes.load(), 7);
}

TEST_F(StoreTest, ManyThreadsShareTheConnectionPoolWithoutBusyErrors) {
  // More threads than pooled connections: callers wait for a connection
  // rather than fail, and writers wait for the write lock rather than fail.
  constexpr int kThreads = 24, kOps = 40;
  std::vector<std::string> errs(kThreads);
  together(kThreads, [&](int t) {
    for (int i = 0; i < kOps && errs[t].empty(); ++i) {
      Status st;
      switch (i % 4) {
        case 0:
          st = StatusOf(db_->AppendEvent(ctx_, Severity::kInfo, "agent", "x"));
          break;
        case 1:
          st = db_->ReplaceSources(ctx_, {{"/t" + std::to_string(t), {}}});
          break;
        case 2:
          st = StatusOf(db_->ListEvents(ctx_, 0, 50));
          break;
        case 3:
          st = db_->SetSetting(ctx_, "k" + std::to_string(t), std::to_string(i));
          break;
      }
      if (!st) errs[t] = st.error().Message();
    }
  });
  for (const auto& e : errs) EXPECT_EQ(e, "");
  EXPECT_EQ(Count("SELECT count(*) FROM event"), kThreads * kOps / 4);
  EXPECT_EQ(Count("SELECT count(*) FROM backup_source"), 1);
}

TEST_F(StoreTest, CallsRacingCloseFailCleanly) {
  ASSERT_TRUE(db_->AddBuddy(ctx_, MakeBuddy("b1", 1)));
  constexpr int kThreads = 6;
  std::atomic<bool> stop{false};
  std::atomic<int> afterClose{0}, succeeded{0};
  // Waits until `n` <= `a`; the writers notify.
  auto waitAtLeast = [](std::atomic<int>& a, int n) {
    for (int v = a.load(); v < n; v = a.load()) a.wait(v);
  };
  std::vector<std::string> wrong(kThreads);
  std::latch running(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      running.count_down();
      for (int n = 0; !stop; ++n) {
        Status st;
        switch (t % 3) {
          case 0:
            st = StatusOf(db_->AppendEvent(ctx_, Severity::kInfo, "agent", "x"));
            break;
          case 1:
            st = StatusOf(db_->ListBuddies(ctx_));
            break;
          case 2: {
            const std::string id = std::to_string(t) + "-" + std::to_string(n);
            st = db_->AddShare(ctx_, {.id = id, .name = "n", .path = "/" + id});
            break;
          }
        }
        if (!st) {
          // The only acceptable failure is the closed database.
          if (!st.error().Is(ErrClosed)) wrong[t] = st.error().Message();
          ++afterClose;
          afterClose.notify_all();
        } else {
          ++succeeded;
          succeeded.notify_all();
        }
      }
    });
  }
  running.wait();
  waitAtLeast(succeeded, 3 * kThreads);  // calls are well under way
  ASSERT_TRUE(db_->Close());
  waitAtLeast(afterClose, 3 * kThreads);
  stop = true;
  for (auto& th : threads) th.join();
  for (const auto& w : wrong) EXPECT_EQ(w, "");
  // Whatever was committed before Close is in the file.
  auto again = Open(ctx_, path_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->BuddyByID(ctx_, "b1")->id, "b1");
}

}  // namespace
}  // namespace tavik::store::testing
