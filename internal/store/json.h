// JSON forms of the records that the web API sends: member names and order as
// the API bodies use them; times as RFC 3339 UTC texts, lists never null.
//   nlohmann::ordered_json j = event;   // {"id":..,"time":..,"severity":..,...}
#pragma once

#include <nlohmann/json.hpp>

#include "store/store.h"

namespace tavik::store {

// Event: id, time, severity, category, message, params ({} when empty).
void to_json(nlohmann::ordered_json& j, const Event& e);
void to_json(nlohmann::json& j, const Event& e);
// Run: id, kind, buddyId, startedAt, finishedAt (null while absent), status,
// bytesNew, bytesTotal, error (left out when empty).
void to_json(nlohmann::ordered_json& j, const Run& r);
void to_json(nlohmann::json& j, const Run& r);
// Source: path, excludes ([] when none).
void to_json(nlohmann::ordered_json& j, const Source& s);
void to_json(nlohmann::json& j, const Source& s);
// Schedule: time, bandwidthKBps.
void to_json(nlohmann::ordered_json& j, const Schedule& s);
void to_json(nlohmann::json& j, const Schedule& s);

}  // namespace tavik::store
