#include "core/health.h"

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "core/agent.h"

namespace tavik::core {

std::string_view LevelText(Level l) {
  switch (l) {
    case Level::kGreen:
      return "green";
    case Level::kYellow:
      return "yellow";
    case Level::kRed:
      return "red";
  }
  return "red";
}

Health EvaluateHealth(bool kitConfirmed, const std::vector<store::BuddyHealth>& buddies,
                      const config::Health& th, Time now) {
  const auto age = [&](Time t) { return now - t; };
  std::vector<std::string> red, yellow;
  Health h;
  if (!kitConfirmed) red.emplace_back(kReasonKitNotConfirmed);
  if (buddies.empty()) red.emplace_back(kReasonNoBuddy);

  bool anyOffline = false, anyQuotaHigh = false, anyVerifyFailed = false;
  const store::BuddyHealth* verified = nullptr;
  for (const auto& b : buddies) {
    if (b.LastBackupOK && (!h.LastBackup || *b.LastBackupOK > *h.LastBackup)) h.LastBackup = b.LastBackupOK;
    if (!b.LastSeen || age(*b.LastSeen) > th.BuddyOfflineYellow.Std()) anyOffline = true;
    if (b.QuotaBytes > 0 &&
        static_cast<double>(b.UsedBytes) / static_cast<double>(b.QuotaBytes) * 100 > th.QuotaYellowPercent) {
      anyQuotaHigh = true;
    }
    const bool fresh = b.LastBackupOK && age(*b.LastBackupOK) < th.BackupMaxAgeGreen.Std() &&
                       b.LastVerifyOK && age(*b.LastVerifyOK) < th.VerifyMaxAge.Std() && !b.LastVerifyFailed;
    if (fresh && !verified) verified = &b;
    if (b.LastVerifyFailed) anyVerifyFailed = true;
  }

  if (!buddies.empty()) {
    if (!h.LastBackup || age(*h.LastBackup) >= th.BackupMaxAgeYellow.Std()) {
      red.emplace_back(kReasonNoRecentBackup);
    } else if (age(*h.LastBackup) >= th.BackupMaxAgeGreen.Std()) {
      yellow.emplace_back(kReasonBackupAging);
    } else if (!verified && !anyVerifyFailed) {
      yellow.emplace_back(kReasonVerificationStale);
    }
  }
  if (anyVerifyFailed) red.emplace_back(kReasonVerificationFailed);
  if (anyOffline) yellow.emplace_back(kReasonBuddyOffline);
  if (anyQuotaHigh) yellow.emplace_back(kReasonQuotaHigh);

  if (!red.empty()) {
    h.Level = Level::kRed;
  } else if (!yellow.empty()) {
    h.Level = Level::kYellow;
  } else {
    h.Level = Level::kGreen;
    if (verified) h.VerifiedBy = verified->DisplayName;
  }
  h.Reasons = std::move(red);
  h.Reasons.insert(h.Reasons.end(), yellow.begin(), yellow.end());
  return h;
}

namespace {
template <class J>
void healthJSON(J& j, const Health& h) {
  j = J::object();
  j["level"] = LevelText(h.Level);
  j["reasons"] = h.Reasons;
  if (h.LastBackup) {
    j["lastBackup"] = FormatRFC3339Nano(*h.LastBackup);
  } else {
    j["lastBackup"] = nullptr;
  }
  if (!h.VerifiedBy.empty()) j["verifiedBy"] = h.VerifiedBy;
}
}  // namespace

void to_json(nlohmann::json& j, const Health& h) { healthJSON(j, h); }
void to_json(nlohmann::ordered_json& j, const Health& h) { healthJSON(j, h); }

Result<Health> Agent::CurrentHealth(const Context& ctx) {
  bool confirmed = true;
  if (auto at = Store->Setting(ctx, kKitConfirmedAt); !at) {
    if (!at.error().Is(store::ErrNotFound)) return Fail(at.error());
    confirmed = false;
  }
  TAVIK_ASSIGN(auto buddies, Store->BuddyHealth(ctx));
  return EvaluateHealth(confirmed, buddies, HealthCfg, now());
}

}  // namespace tavik::core
