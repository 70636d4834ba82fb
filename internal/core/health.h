// The protection of this device in one traffic-light level with its reasons.
//
//   core::Health h = core::EvaluateHealth(kitConfirmed, buddies, cfg.health, now);
//   h.level == core::Level::kGreen, h.reasons, h.verifiedBy
//
// Red: the data is not protected (no buddy, no recent backup, a failed
// verification, the recovery kit not confirmed). Yellow: attention is due
// (backup aging, verification stale, a buddy offline, a quota nearly used).
// Green otherwise, naming a buddy that holds a fresh, verified backup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "config/config.h"
#include "store/store.h"

namespace tavik::core {

// (Inside namespace core this hides tavik::Level: name log levels fully there.)
enum class Level { kGreen, kYellow, kRed };
// "green", "yellow", "red".
std::string_view LevelText(Level l);

// Reason keys, red ones first.
inline constexpr std::string_view kReasonKitNotConfirmed = "recovery_kit_not_confirmed";
inline constexpr std::string_view kReasonNoBuddy = "no_buddy";
inline constexpr std::string_view kReasonNoRecentBackup = "no_recent_backup";
inline constexpr std::string_view kReasonVerificationFailed = "verification_failed";
inline constexpr std::string_view kReasonBackupAging = "backup_aging";
inline constexpr std::string_view kReasonVerificationStale = "verification_stale";
inline constexpr std::string_view kReasonBuddyOffline = "buddy_offline";
inline constexpr std::string_view kReasonQuotaHigh = "quota_high";

// The setting that records when the user confirmed the recovery kit.
inline constexpr std::string_view kKitConfirmedAt = "recovery_kit_confirmed_at";

struct Health {
  core::Level level = core::Level::kGreen;
  std::vector<std::string> reasons;  // red ones first; empty when green
  std::optional<Time> lastBackup;    // the latest successful backup to any buddy
  std::string verifiedBy;            // set only when green
};

// A pure function of its inputs: the buddies' health records (active and
// paused ones, in display-name order), the thresholds and the time.
Health EvaluateHealth(bool kitConfirmed, const std::vector<store::BuddyHealth>& buddies,
                      const config::Health& thresholds, Time now);

// {"level","reasons","lastBackup" (null when none),"verifiedBy" (left out when empty)}.
void to_json(nlohmann::json& j, const Health& h);
void to_json(nlohmann::ordered_json& j, const Health& h);

}  // namespace tavik::core
