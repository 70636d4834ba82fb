// Shared fixture of the store tests: a fresh database in a temporary folder
// with a fake clock, and a raw connection for looking at the tables directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/testutil.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace tavik::store::testing {

using namespace std::chrono_literals;

// 2024-05-01T10:00:00.123456789Z: sub-millisecond digits on purpose.
inline Time StartTime() { return FromUnixNanos(1714557600123456789LL); }

inline Bytes Key(int n) {
  Bytes k(32, 0);
  k[0] = static_cast<uint8_t>(n);
  k[1] = static_cast<uint8_t>(n >> 8);
  k[31] = 0xAB;
  return k;
}

template <class T>
Status StatusOf(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

using testutil::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "agent.db";
    auto s = Open(ctx_, path_);
    ASSERT_TRUE(s) << s.error().Message();
    db_ = *s;
    clock_ = std::make_shared<FakeClock>(StartTime());
    db_->SetClock(clock_);
  }

  // A second, raw connection to the same file (foreign keys on as well).
  std::unique_ptr<detail::Conn> Raw() {
    auto c = detail::Conn::Open(path_);
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }
  int64_t Count(const std::string& sql) {
    auto c = Raw();
    auto s = c->Prepare(sql);
    EXPECT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(s->Step().value_or(false));
    return s->Int(0);
  }
  void RawExec(const std::string& sql) {
    auto c = Raw();
    auto st = c->ExecScript(sql);
    ASSERT_TRUE(st) << st.error().Message();
  }

  Buddy MakeBuddy(const std::string& id, int key, const std::string& name = "") {
    Buddy b;
    b.id = id;
    b.displayName = name.empty() ? id : name;
    b.publicKey = Key(key);
    b.address = "10.0.0.1:7421";
    b.hostPath = "/srv/" + id;
    b.hostQuota = 1000;
    b.graceDays = 7;
    return b;
  }

  Context ctx_ = Context::Background();
  TempDir dir_;
  std::filesystem::path path_;
  std::shared_ptr<Store> db_;
  std::shared_ptr<FakeClock> clock_;
};

}  // namespace tavik::store::testing
