/*
 * Turns the buddies' backup, verification, contact and quota records into one level with its
 * reasons. EvaluateHealth collects red and yellow reasons separately, and the level follows from
 * which list has entries. CurrentHealth gathers the inputs from the store for it, and both JSON
 * forms come from one template.
 */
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
  // Reached only for a value outside the enumeration, which is then shown as the worst level.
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
    if (b.lastBackupOK && (!h.lastBackup || *b.lastBackupOK > *h.lastBackup)) h.lastBackup = b.lastBackupOK;
    // A buddy that was never seen counts as offline.
    if (!b.lastSeen || age(*b.lastSeen) > th.buddyOfflineYellow.Std()) anyOffline = true;
    // A quota of 0 is skipped, which also avoids dividing by zero.
    if (b.quotaBytes > 0 &&
        static_cast<double>(b.usedBytes) / static_cast<double>(b.quotaBytes) * 100 > th.quotaYellowPercent) {
      anyQuotaHigh = true;
    }
    // Backup and verification must both be fresh at the same buddy. The first match is kept, so
    // the order of the list decides who is named.
    const bool fresh = b.lastBackupOK && age(*b.lastBackupOK) < th.backupMaxAgeGreen.Std() &&
                       b.lastVerifyOK && age(*b.lastVerifyOK) < th.verifyMaxAge.Std() && !b.lastVerifyFailed;
    if (fresh && !verified) verified = &b;
    if (b.lastVerifyFailed) anyVerifyFailed = true;
  }

  // Without buddies, kReasonNoBuddy stands alone for the missing backup. Otherwise at most one
  // reason is added here, and staleness is left out when a failed verification is reported anyway.
  if (!buddies.empty()) {
    if (!h.lastBackup || age(*h.lastBackup) >= th.backupMaxAgeYellow.Std()) {
      red.emplace_back(kReasonNoRecentBackup);
    } else if (age(*h.lastBackup) >= th.backupMaxAgeGreen.Std()) {
      yellow.emplace_back(kReasonBackupAging);
    } else if (!verified && !anyVerifyFailed) {
      yellow.emplace_back(kReasonVerificationStale);
    }
  }
  if (anyVerifyFailed) red.emplace_back(kReasonVerificationFailed);
  if (anyOffline) yellow.emplace_back(kReasonBuddyOffline);
  if (anyQuotaHigh) yellow.emplace_back(kReasonQuotaHigh);

  if (!red.empty()) {
    h.level = Level::kRed;
  } else if (!yellow.empty()) {
    h.level = Level::kYellow;
  } else {
    h.level = Level::kGreen;
    // Green implies a verified buddy: with none, a reason above would already have made the level
    // yellow or red.
    if (verified) h.verifiedBy = verified->displayName;
  }
  h.reasons = std::move(red);
  h.reasons.insert(h.reasons.end(), yellow.begin(), yellow.end());
  return h;
}

namespace {
template <class J>
void healthJSON(J& j, const Health& h) {
  j = J::object();
  j["level"] = LevelText(h.level);
  j["reasons"] = h.reasons;
  if (h.lastBackup) {
    j["lastBackup"] = FormatRFC3339Nano(*h.lastBackup);
  } else {
    j["lastBackup"] = nullptr;
  }
  if (!h.verifiedBy.empty()) j["verifiedBy"] = h.verifiedBy;
}
}  // namespace

void to_json(nlohmann::json& j, const Health& h) { healthJSON(j, h); }
void to_json(nlohmann::ordered_json& j, const Health& h) { healthJSON(j, h); }

Result<Health> Agent::CurrentHealth(const Context& ctx) {
  bool confirmed = true;
  if (auto at = store->Setting(ctx, kKitConfirmedAt); !at) {
    // Only a missing setting means "not confirmed"; other store errors are returned, so a read
    // failure is not reported as a red level.
    if (!at.error().Is(store::ErrNotFound)) return Fail(at.error());
    confirmed = false;
  }
  TAVIK_ASSIGN(auto buddies, store->BuddyHealth(ctx));
  return EvaluateHealth(confirmed, buddies, healthCfg, now());
}

}  // namespace tavik::core
