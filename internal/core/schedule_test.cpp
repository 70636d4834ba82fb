/*
 * Checks how the next daily backup slot is computed from a schedule, the current time, a zone and
 * the date of the last slot taken. Two helpers turn text into instants and zones, and the tests
 * feed them to NextBackup for the time or to NextSlot for the date as well. No agent, store or
 * clock is involved: the current time is an argument, so zone and clock changes can be replayed
 * exactly. The named zones are loaded by cctz and must be available where the tests run.
 */
#include "core/schedule.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace tavik::core {
namespace {

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns one. Bad text yields a default time after the failure is noted.
Time at(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

cctz::time_zone zone(const std::string& name) {
  cctz::time_zone z;
  EXPECT_TRUE(cctz::load_time_zone(name, &z)) << name;
  return z;
}

// Each row gives its times with an offset, so they are fixed instants whatever the zone of the
// row. On 2026-03-29 Berlin jumps from 02:00+01:00 to 03:00+02:00, which is why the slots 02:00
// and 02:30 both fall due at the same instant.
TEST(NextBackup, Table) {
  struct Case {
    std::string what, schedule, zone, now, last, want;
  } cases[] = {
      {"no slot taken yet: today's slot, already past", "02:00", "Europe/Berlin", "2026-06-10T10:15:00+02:00",
       "", "2026-06-10T02:00:00+02:00"},
      {"today's slot still ahead", "02:00", "Europe/Berlin", "2026-06-10T01:00:00+02:00", "2026-06-09",
       "2026-06-10T02:00:00+02:00"},
      {"switched on late: today's missed slot at once", "02:00", "Europe/Berlin", "2026-06-10T23:00:00+02:00",
       "2026-06-09", "2026-06-10T02:00:00+02:00"},
      {"today's slot taken: tomorrow", "02:00", "Europe/Berlin", "2026-06-10T10:15:00+02:00", "2026-06-10",
       "2026-06-11T02:00:00+02:00"},
      {"last second of the day", "02:00", "Europe/Berlin", "2026-06-10T23:59:59+02:00", "2026-06-10",
       "2026-06-11T02:00:00+02:00"},
      {"first second of the next day", "02:00", "Europe/Berlin", "2026-06-11T00:00:00+02:00", "2026-06-10",
       "2026-06-11T02:00:00+02:00"},
      {"slot at midnight, taken today", "00:00", "Europe/Berlin", "2026-06-10T00:00:00+02:00", "2026-06-10",
       "2026-06-11T00:00:00+02:00"},
      {"slot at 23:59", "23:59", "UTC", "2026-06-10T23:58:00Z", "2026-06-09", "2026-06-10T23:59:00Z"},
      {"year boundary", "02:00", "UTC", "2026-12-31T10:00:00Z", "2026-12-31", "2027-01-01T02:00:00Z"},
      {"leap day", "02:00", "UTC", "2028-02-28T10:00:00Z", "2028-02-28", "2028-02-29T02:00:00Z"},
      {"asleep for three days: one slot, today's", "02:00", "Europe/Berlin", "2026-06-10T09:00:00+02:00",
       "2026-06-07", "2026-06-10T02:00:00+02:00"},
      {"a last date in the future does not block today", "02:00", "UTC", "2026-06-10T10:00:00Z", "2026-06-12",
       "2026-06-10T02:00:00Z"},
      // Zone changes: the last date is compared with today's date in the zone now in force.
      {"flown west on the day of the slot: not again today", "02:00", "America/New_York",
       "2026-03-10T07:00:00Z", "2026-03-10", "2026-03-11T02:00:00-04:00"},
      {"flown east past midnight: the new day's slot", "02:00", "Europe/Berlin", "2026-03-10T23:30:00Z",
       "2026-03-10", "2026-03-11T02:00:00+01:00"},
      {"flown west across the date line: the earlier date's slot is its own", "02:00", "America/New_York",
       "2026-03-10T18:00:00Z", "2026-03-11", "2026-03-10T02:00:00-04:00"},
      // Clock changes.
      {"skipped 02:00 (spring forward): when the clock jumps", "02:00", "Europe/Berlin",
       "2026-03-29T00:30:00+01:00", "2026-03-28", "2026-03-29T03:00:00+02:00"},
      {"skipped 02:30: when the clock jumps", "02:30", "Europe/Berlin", "2026-03-29T00:30:00+01:00",
       "2026-03-28", "2026-03-29T03:00:00+02:00"},
      {"repeated 02:30 (fall back): its first occurrence", "02:30", "Europe/Berlin",
       "2026-10-25T00:10:00+02:00", "2026-10-24", "2026-10-25T02:30:00+02:00"},
      {"day after the change keeps local time", "02:00", "Europe/Berlin", "2026-03-29T10:00:00+02:00",
       "2026-03-29", "2026-03-30T02:00:00+02:00"},
  };
  for (const auto& c : cases) {
    // Adds the row's description to each failure in this pass, including those reported from
    // inside the helpers.
    SCOPED_TRACE(c.what);
    auto got = NextBackup(c.schedule, at(c.now), zone(c.zone), c.last);
    ASSERT_TRUE(got) << got.error().Message();
    // Both sides go through the same formatter, so the offset a row was written with does not
    // matter and a failure prints readable times.
    EXPECT_EQ(FormatRFC3339(*got), FormatRFC3339(at(c.want)));
  }
}

TEST(NextBackup, SlotDateIsTheLocalDate) {
  // 2026-03-10 23:30 UTC is already 2026-03-11 in Berlin.
  auto s = NextSlot("02:00", at("2026-03-10T23:30:00Z"), zone("Europe/Berlin"), "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->date, "2026-03-11");
  // Only the last date differs from the call above. It equals the local date, so the slot moves on
  // by one day; the UTC date of 03-10 would not have done that.
  s = NextSlot("02:00", at("2026-03-10T23:30:00Z"), zone("Europe/Berlin"), "2026-03-11");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->date, "2026-03-12");
}

// The rows fail at different checks: "2:00" and " 02:00" on the length, "12-00" on the colon,
// "-1:00" on a digit although its length and colon are right, "24:00" and "12:60" on the range.
TEST(NextBackup, InvalidSchedules) {
  for (std::string bad :
       {"", "2:00", "02:0", "24:00", "12:60", "12-00", "12:00:00", " 02:00", "ab:cd", "-1:00"}) {
    auto got = NextBackup(bad, at("2026-06-10T10:00:00Z"), cctz::utc_time_zone(), "");
    ASSERT_FALSE(got) << bad;
    // Searching backwards from position 0 can only match at the start, so this tests for the
    // prefix and leaves the reason after it open.
    EXPECT_EQ(got.error().Message().rfind("invalid schedule \"" + bad + "\": ", 0), 0u)
        << got.error().Message();
  }
  EXPECT_EQ(NextBackup("24:00", Time{}, cctz::utc_time_zone(), "").error().Message(),
            "invalid schedule \"24:00\": parsing time \"24:00\": hour out of range");
}

}  // namespace
}  // namespace tavik::core
