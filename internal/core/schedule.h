// The daily backup schedule: one slot a day at a local time "HH:MM".
//
//   auto next = core::NextBackup("02:00", clock.Now(), cctz::local_time_zone(), lastDate);
//
// The date of the last slot taken ("last_scheduled_date", year-month-day in
// the zone in force when it was taken) keeps a day's slot from being taken
// twice. A slot of today that was missed (the device was off or asleep) lies
// in the past and is taken at once.
#pragma once

#include <string>
#include <string_view>

#include <cctz/time_zone.h>

#include "base/clock.h"
#include "base/error.h"

namespace tavik::core {

// The setting that holds the date of the last slot taken.
inline constexpr std::string_view kLastScheduledDate = "last_scheduled_date";

// One backup slot: when it falls due and its calendar date in the zone.
struct Slot {
  Time at{};
  std::string date;  // "2006-01-02"
};

// The next slot of `schedule` ("HH:MM", 24-hour clock, two digits each) in
// `zone`, given the date of the last slot taken ("" when none): today's slot,
// or tomorrow's when today's was taken. A local time that the zone skips
// (a clock change) falls due at the moment the clock jumps past it; one that
// occurs twice, at its first occurrence.
// Failure: "invalid schedule %q: <why>".
Result<Slot> NextSlot(std::string_view schedule, Time now, const cctz::time_zone& zone,
                      std::string_view lastDate);
// The time of NextSlot.
Result<Time> NextBackup(std::string_view schedule, Time now, const cctz::time_zone& zone,
                        std::string_view lastDate);

}  // namespace tavik::core
