/*
 * Turns snapshot manifests into JSON bytes and back, and formats a source as text. The writing and
 * reading sides have to agree on every key, because reading has no defaults: a missing key or a
 * wrong type throws. DecodeManifest catches these exceptions and returns them as errors, so
 * SummaryFrom relies on being called inside its try block. The ID and the superseded checkpoints
 * are not written and come back empty.
 */
#include "repo/snapshot.h"

#include <nlohmann/json.hpp>

namespace tavik::repo {

using nlohmann::json;

std::string SourceInfo::String() const { return user + "@" + host + ":" + path; }

namespace {

json SummaryJson(const DirSummary& s) {
  // An explicit array, so that a summary without failures is written as [] and not as null.
  json failed = json::array();
  for (const auto& f : s.failedEntries) failed.push_back({{"path", f.path}, {"error", f.error}});
  return {{"size", s.totalFileSize},    {"files", s.totalFileCount},
          {"dirs", s.totalDirCount},    {"symlinks", s.totalSymlinkCount},
          {"errors", s.errorCount},     {"ignoredErrors", s.ignoredErrorCount},
          {"maxMtime", s.maxModTimeNs}, {"failed", failed}};
}

DirSummary SummaryFrom(const json& j) {
  // at() throws for a missing key and get() for a value of the wrong type; both end in
  // DecodeManifest's catch.
  DirSummary s;
  s.totalFileSize = j.at("size").get<int64_t>();
  s.totalFileCount = j.at("files").get<int64_t>();
  s.totalDirCount = j.at("dirs").get<int64_t>();
  s.totalSymlinkCount = j.at("symlinks").get<int64_t>();
  s.errorCount = j.at("errors").get<int64_t>();
  s.ignoredErrorCount = j.at("ignoredErrors").get<int64_t>();
  s.maxModTimeNs = j.at("maxMtime").get<int64_t>();
  for (const auto& f : j.at("failed"))
    s.failedEntries.push_back({f.at("path").get<std::string>(), f.at("error").get<std::string>()});
  return s;
}

}  // namespace

// A root without a summary is written with an all-zero one, so a decoded root has a summary in any
// case. The root's kind and size are left out, as decoding can restore both.
Bytes EncodeManifest(const SnapshotManifest& m) {
  const SnapshotStats& st = m.stats;
  json j = {
      {"version", 1},
      {"source", {{"host", m.source.host}, {"user", m.source.user}, {"path", m.source.path}}},
      {"description", m.description},
      {"startTime", UnixNanos(m.startTime)},
      {"endTime", UnixNanos(m.endTime)},
      {"stats",
       {{"totalFileSize", st.totalFileSize},
        {"totalFileCount", st.totalFileCount},
        {"totalDirectoryCount", st.totalDirectoryCount},
        {"totalSymlinkCount", st.totalSymlinkCount},
        {"errorCount", st.errorCount},
        {"ignoredErrorCount", st.ignoredErrorCount},
        {"cachedFiles", st.cachedFiles},
        {"nonCachedFiles", st.nonCachedFiles},
        {"excludedFileCount", st.excludedFileCount},
        {"excludedDirCount", st.excludedDirCount}}},
      {"root",
       {{"name", m.root.name},
        {"mode", m.root.mode},
        {"mtime", m.root.mtimeNs},
        {"uid", m.root.uid},
        {"gid", m.root.gid},
        {"object", m.root.object.String()},
        {"summary", SummaryJson(m.root.summary.value_or(DirSummary{}))}}},
      {"incompleteReason", m.incompleteReason},
  };
  std::string s = j.dump();
  return Bytes(s.begin(), s.end());
}

Result<SnapshotManifest> DecodeManifest(std::span<const uint8_t> data) {
  auto bad = [](std::string_view what) { return Fail(Errorf("invalid snapshot manifest: {}", what)); };
  try {
    json j = json::parse(AsText(data));
    // Valid JSON such as [] gets past the parser, so it is turned away here with a clear message.
    if (!j.is_object()) return bad("not an object");
    // Comes before the other fields, so that another layout is reported as its version and not as
    // some missing key.
    if (j.at("version").get<int>() != 1) return bad("unsupported version");
    SnapshotManifest m;
    const json& src = j.at("source");
    // Filled by position in the order host, user, path, which is not the order String() prints.
    m.source = {src.at("host").get<std::string>(), src.at("user").get<std::string>(),
                src.at("path").get<std::string>()};
    m.description = j.at("description").get<std::string>();
    m.startTime = FromUnixNanos(j.at("startTime").get<int64_t>());
    m.endTime = FromUnixNanos(j.at("endTime").get<int64_t>());
    const json& st = j.at("stats");
    m.stats.totalFileSize = st.at("totalFileSize").get<int64_t>();
    m.stats.totalFileCount = st.at("totalFileCount").get<int64_t>();
    m.stats.totalDirectoryCount = st.at("totalDirectoryCount").get<int64_t>();
    m.stats.totalSymlinkCount = st.at("totalSymlinkCount").get<int64_t>();
    m.stats.errorCount = st.at("errorCount").get<int64_t>();
    m.stats.ignoredErrorCount = st.at("ignoredErrorCount").get<int64_t>();
    m.stats.cachedFiles = st.at("cachedFiles").get<int64_t>();
    m.stats.nonCachedFiles = st.at("nonCachedFiles").get<int64_t>();
    m.stats.excludedFileCount = st.at("excludedFileCount").get<int64_t>();
    m.stats.excludedDirCount = st.at("excludedDirCount").get<int64_t>();
    const json& r = j.at("root");
    // Not stored: the root of a snapshot is a folder by definition.
    m.root.kind = EntryKind::kDir;
    m.root.name = r.at("name").get<std::string>();
    m.root.mode = r.at("mode").get<uint32_t>();
    m.root.mtimeNs = r.at("mtime").get<int64_t>();
    m.root.uid = r.at("uid").get<uint32_t>();
    m.root.gid = r.at("gid").get<uint32_t>();
    auto obj = ObjectID::Parse(r.at("object").get<std::string>());
    // The parse result is tested first, so the kind is read from a valid ID only. An ID of any
    // other kind is refused for the root.
    if (!obj || obj->kind != ObjectID::Kind::kDirect) return bad("bad root object");
    m.root.object = *obj;
    m.root.summary = SummaryFrom(r.at("summary"));
    // Derived from the summary instead of being stored a second time, so the two cannot disagree.
    m.root.size = m.root.summary->totalFileSize;
    m.incompleteReason = j.at("incompleteReason").get<std::string>();
    // Equal times pass; just an end before the start is refused.
    if (m.endTime < m.startTime) return bad("ends before it starts");
    return m;
  } catch (const std::exception& e) {
    // Gathers parse errors, missing keys and wrong types, those of SummaryFrom included, under the
    // common prefix.
    return bad(e.what());
  }
}

}  // namespace tavik::repo
