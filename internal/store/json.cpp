/*
 * Turns store records into JSON objects for both nlohmann types. The library finds the to_json
 * overloads by argument type, and each pair forwards to one template, so the two forms cannot
 * drift apart. Assignment order in the templates is the member order in ordered_json, while plain
 * json sorts by name.
 */
#include "store/json.h"

#include "base/timefmt.h"

namespace tavik::store {

namespace {

template <class J>
void eventJSON(J& j, const Event& e) {
  j = J::object();
  j["id"] = e.id;
  j["time"] = FormatRFC3339Nano(e.time);
  j["severity"] = std::string(SeverityText(e.severity));
  j["category"] = e.category;
  j["message"] = e.message;
  // Starts as an object because a default-made J is null, which an empty map would leave in place.
  J params = J::object();
  for (const auto& [k, v] : e.params) params[k] = v;
  j["params"] = std::move(params);
}

template <class J>
void runJSON(J& j, const Run& r) {
  j = J::object();
  j["id"] = r.id;
  j["kind"] = r.kind;
  j["buddyId"] = r.buddyID;
  j["startedAt"] = FormatRFC3339Nano(r.startedAt);
  // Both branches must be of type J, as a string and nullptr have no common type.
  j["finishedAt"] = r.finishedAt ? J(FormatRFC3339Nano(*r.finishedAt)) : J(nullptr);
  j["status"] = r.status;
  j["bytesNew"] = r.bytesNew;
  j["bytesTotal"] = r.bytesTotal;
  if (!r.error.empty()) j["error"] = r.error;
}

template <class J>
void sourceJSON(J& j, const Source& s) {
  j = J::object();
  j["path"] = s.path;
  J ex = J::array();
  for (const auto& e : s.excludes) ex.push_back(e);
  j["excludes"] = std::move(ex);
}

template <class J>
void scheduleJSON(J& j, const Schedule& s) {
  j = J::object();
  j["time"] = s.time;
  j["bandwidthKBps"] = s.bandwidthKBps;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Event& e) { eventJSON(j, e); }
void to_json(nlohmann::json& j, const Event& e) { eventJSON(j, e); }
void to_json(nlohmann::ordered_json& j, const Run& r) { runJSON(j, r); }
void to_json(nlohmann::json& j, const Run& r) { runJSON(j, r); }
void to_json(nlohmann::ordered_json& j, const Source& s) { sourceJSON(j, s); }
void to_json(nlohmann::json& j, const Source& s) { sourceJSON(j, s); }
void to_json(nlohmann::ordered_json& j, const Schedule& s) { scheduleJSON(j, s); }
void to_json(nlohmann::json& j, const Schedule& s) { scheduleJSON(j, s); }

}  // namespace tavik::store
