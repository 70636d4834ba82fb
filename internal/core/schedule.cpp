// The daily schedule and the schedule step of the main loop.
#include "core/schedule.h"

#include <filesystem>

#include <cctz/civil_time.h>
#include <fmt/format.h>

#include "base/format.h"
#include "core/agent.h"

namespace tavik::core {
namespace {

struct ClockTime {
  int hour = 0, minute = 0;
};

// Compares with the ASCII range directly, so neither the locale nor the sign of char plays a part.
bool digit(char c) { return c >= '0' && c <= '9'; }

// "HH:MM" with two digits each, 00:00 to 23:59.
Result<ClockTime> parseClock(std::string_view s) {
  const auto cannot = [&] { return Fail(Errorf("parsing time {} as \"15:04\": cannot parse", Quote(s))); };
  // The length is checked first, which makes the indexes 0 to 4 valid in everything that follows.
  if (s.size() != 5 || s[2] != ':') return cannot();
  if (!digit(s[0]) || !digit(s[1]) || !digit(s[3]) || !digit(s[4])) return cannot();
  // "02:30" gives 0 * 10 + 2 = 2 and 3 * 10 + 0 = 30.
  ClockTime t{(s[0] - '0') * 10 + (s[1] - '0'), (s[3] - '0') * 10 + (s[4] - '0')};
  if (t.hour > 23) return Fail(Errorf("parsing time {}: hour out of range", Quote(s)));
  if (t.minute > 59) return Fail(Errorf("parsing time {}: minute out of range", Quote(s)));
  return t;
}

std::string dateText(const cctz::civil_day& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year(), d.month(), d.day());
}

}  // namespace

Result<Slot> NextSlot(std::string_view schedule, Time now, const cctz::time_zone& zone,
                      std::string_view lastDate) {
  auto clock = parseClock(schedule);
  if (!clock) {
    return Fail(Error::Wrapped(fmt::format("invalid schedule {}: {}", Quote(schedule), clock.error()),
                               clock.error()));
  }
  cctz::civil_day day(cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(now), zone));
  // Only an equal date moves the slot on. With today 2026-06-10, a last date of 06-07 or of 06-12
  // both yield today's slot, and the day type carries over month and year ends.
  if (dateText(day) == lastDate) ++day;
  const cctz::civil_second at(day.year(), day.month(), day.day(), clock->hour, clock->minute, 0);
  // For a local time that the zone skips, convert returns the moment of the jump, and for one that
  // occurs twice, the earlier instant.
  return Slot{.at = Time(cctz::convert(at, zone)), .date = dateText(day)};
}

Result<Time> NextBackup(std::string_view schedule, Time now, const cctz::time_zone& zone,
                        std::string_view lastDate) {
  TAVIK_ASSIGN(Slot s, NextSlot(schedule, now, zone, lastDate));
  return s.at;
}

// Needs a passphrase, at least one source and at least one active buddy. A store that cannot be
// read counts as not ready, so the tick just tries again later.
bool Agent::Ready(const Context& ctx) {
  if (!PassphraseSet()) return false;
  auto sources = store->ListSources(ctx);
  if (!sources || sources->empty()) return false;
  auto buddies = store->ListBuddies(ctx);
  if (!buddies) return false;
  for (const auto& b : *buddies) {
    if (b.status == store::kBuddyActive) return true;
  }
  return false;
}

Result<Slot> Agent::nextSlot(const Context& ctx) {
  TAVIK_ASSIGN(auto schedule, store->GetSchedule(ctx));
  TAVIK_ASSIGN(auto last, store->SettingOr(ctx, kLastScheduledDate, ""));
  return NextSlot(schedule.time, now(), zone(), last);
}

Result<Time> Agent::NextScheduled(const Context& ctx) {
  TAVIK_ASSIGN(Slot s, nextSlot(ctx));
  return s.at;
}

// Takes the slot once it is due. Until the agent is ready no date is written, so a slot missed for
// that reason is still taken later the same day.
void Agent::scheduleTick(const Context& ctx) {
  if (!Ready(ctx)) return;
  auto slot = nextSlot(ctx);
  if (!slot || now() < slot->at) return;
  // Written first: a slot that is refused or fails is not tried again that day.
  if (auto st = store->SetSetting(ctx, kLastScheduledDate, slot->date); !st) {
    log.Warn("store schedule date", {{"err", st.error()}});
    // Without the stored date the next tick would find the same slot due and start another backup,
    // so none is started.
    return;
  }
  if (auto st = BackupNow(ctx); !st) log.Info("scheduled backup skipped", {{"reason", st.error()}});
}

}  // namespace tavik::core
