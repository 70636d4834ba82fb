// The JSON forms of the engine's records (keys as the local API gives them).
#include "base/timefmt.h"
#include "engine/engine.h"

namespace tavik::engine {

namespace {

template <class J>
void snapshotJSON(J& j, const Snapshot& s) {
  j = J{{"id", s.ID},
        {"source", s.Source},
        {"startTime", FormatRFC3339Nano(s.StartTime)},
        {"endTime", FormatRFC3339Nano(s.EndTime)},
        {"totalBytes", s.TotalBytes},
        {"files", s.Files},
        {"dirs", s.Dirs},
        {"incomplete", s.Incomplete}};
}

template <class J>
void entryJSON(J& j, const Entry& e) {
  j = J{{"name", e.Name}, {"dir", e.Dir}, {"size", e.Size}, {"modTime", FormatRFC3339Nano(e.ModTime)}};
}

template <class J>
void restoreJSON(J& j, const RestoreResult& r) {
  j = J{{"target", r.Target}, {"files", r.Files}, {"bytes", r.Bytes}};
}

template <class J>
void verifyJSON(J& j, const VerifyResult& r) {
  j = J{{"files", r.Files}, {"bytes", r.Bytes}};
}

template <class J>
void progressJSON(J& j, const Progress& p) {
  j = J{{"source", p.Source},           {"sources", p.Sources},       {"sourcePath", p.SourcePath},
        {"estimated", p.Estimated},     {"totalBytes", p.TotalBytes}, {"totalFiles", p.TotalFiles},
        {"doneBytes", p.DoneBytes},     {"doneFiles", p.DoneFiles},   {"uploaded", p.Uploaded},
        {"currentFile", p.CurrentFile}, {"readErrors", p.ReadErrors}};
}

}  // namespace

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
