#include "store/json.h"

#include "base/timefmt.h"

namespace tavik::store {

namespace {

template <class J>
void eventJSON(J& j, const Event& e) {
  j = J::object();
  j["id"] = e.ID;
  j["time"] = FormatRFC3339Nano(e.Time);
  j["severity"] = std::string(SeverityText(e.Severity));
  j["category"] = e.Category;
  j["message"] = e.Message;
  J params = J::object();
  for (const auto& [k, v] : e.Params) params[k] = v;
  j["params"] = std::move(params);
}

template <class J>
void runJSON(J& j, const Run& r) {
  j = J::object();
  j["id"] = r.ID;
  j["kind"] = r.Kind;
  j["buddyId"] = r.BuddyID;
  j["startedAt"] = FormatRFC3339Nano(r.StartedAt);
  j["finishedAt"] = r.FinishedAt ? J(FormatRFC3339Nano(*r.FinishedAt)) : J(nullptr);
  j["status"] = r.Status;
  j["bytesNew"] = r.BytesNew;
  j["bytesTotal"] = r.BytesTotal;
  if (!r.Error.empty()) j["error"] = r.Error;
}

template <class J>
void sourceJSON(J& j, const Source& s) {
  j = J::object();
  j["path"] = s.Path;
  J ex = J::array();
  for (const auto& e : s.Excludes) ex.push_back(e);
  j["excludes"] = std::move(ex);
}

template <class J>
void scheduleJSON(J& j, const Schedule& s) {
  j = J::object();
  j["time"] = s.Time;
  j["bandwidthKBps"] = s.BandwidthKBps;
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
