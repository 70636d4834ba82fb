// The JSON forms of the engine's records (keys as the local API gives them).
#include "base/timefmt.h"
#include "engine/engine.h"

namespace tavik::engine {

namespace {

// Turns engine records into JSON objects for both nlohmann value types, json and ordered_json.
// Every record has one template that holds its keys, and a pair of to_json overloads calls it, so
// the two forms cannot drift apart. Time fields go out as RFC 3339 text through FormatRFC3339Nano;
// the rest is left to the library's own conversions.
template <class J>
void snapshotJSON(J& j, const Snapshot& s) {
  // The order of the pairs shows in ordered_json, which keeps it; plain json sorts its keys.
  j = J{{"id", s.id},
        {"source", s.source},
        {"startTime", FormatRFC3339Nano(s.startTime)},
        {"endTime", FormatRFC3339Nano(s.endTime)},
        {"totalBytes", s.totalBytes},
        {"files", s.files},
        {"dirs", s.dirs},
        {"incomplete", s.incomplete}};
}

template <class J>
void entryJSON(J& j, const Entry& e) {
  j = J{{"name", e.name}, {"dir", e.dir}, {"size", e.size}, {"modTime", FormatRFC3339Nano(e.modTime)}};
}

template <class J>
void restoreJSON(J& j, const RestoreResult& r) {
  j = J{{"target", r.target}, {"files", r.files}, {"bytes", r.bytes}};
}

template <class J>
void verifyJSON(J& j, const VerifyResult& r) {
  // nlohmann makes an object of a brace list only if each element is a pair that starts with a
  // string; one element of another shape turns the whole value into an array.
  j = J{{"files", r.files}, {"bytes", r.bytes}};
}

template <class J>
void progressJSON(J& j, const Progress& p) {
  j = J{{"source", p.source},           {"sources", p.sources},       {"sourcePath", p.sourcePath},
        {"estimated", p.estimated},     {"totalBytes", p.totalBytes}, {"totalFiles", p.totalFiles},
        {"doneBytes", p.doneBytes},     {"doneFiles", p.doneFiles},   {"uploaded", p.uploaded},
        {"currentFile", p.currentFile}, {"readErrors", p.readErrors}};
}

}  // namespace

// The library finds these overloads by argument-dependent lookup, so they must stay outside the
// unnamed namespace.
void to_json(nlohmann::json& j, const Snapshot& s) { snapshotJSON(j, s); }
void to_json(nlohmann::ordered_json& j, const Snapshot& s) { snapshotJSON(j, s); }
void to_json(nlohmann::json& j, const Entry& e) { entryJSON(j, e); }
void to_json(nlohmann::ordered_json& j, const Entry& e) { entryJSON(j, e); }
void to_json(nlohmann::json& j, const RestoreResult& r) { restoreJSON(j, r); }
void to_json(nlohmann::ordered_json& j, const RestoreResult& r) { restoreJSON(j, r); }
void to_json(nlohmann::json& j, const VerifyResult& r) { verifyJSON(j, r); }
void to_json(nlohmann::ordered_json& j, const VerifyResult& r) { verifyJSON(j, r); }
void to_json(nlohmann::json& j, const Progress& p) { progressJSON(j, p); }
void to_json(nlohmann::ordered_json& j, const Progress& p) { progressJSON(j, p); }

}  // namespace tavik::engine
