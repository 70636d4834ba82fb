// Folder browsing: the system's folder dialog on the user's desktop, and a
// listing of folders for the interface's own browser when no dialog can be
// shown.
#include <algorithm>

#include "api/internal.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "picker/picker.h"

namespace tavik::api {
namespace {

using namespace std::chrono_literals;

// The cap counts folders that passed the filter, not raw entries: the directory is read and sorted
// whole before the cap applies.
constexpr size_t kMaxListed = 5000;
constexpr size_t kMaxTitleBytes = 200;
constexpr size_t kMaxInitialBytes = 1024;
// Kept a minute shorter than the write deadline below, so a dialog that runs into its limit still
// leaves time to send the answer.
constexpr auto kDialogLimit = 15min;
constexpr auto kPickAnswerLimit = 16min;

// Starting from an explicit array makes an empty list come out as [] and not as null.
Json entries(const std::vector<std::pair<std::string, std::string>>& list) {
  Json out = Json::array();
  for (const auto& [name, path] : list) out.push_back(Json{{"name", name}, {"path", path}});
  return out;
}

}  // namespace

void handleListDirs(State& s, Request& r, Writer& w) {
  std::string p(TrimSpace(r.Query("path")));
  if (p.empty()) {
    return writeJSON(w, 200,
                     Json{{"path", ""},
                          {"parent", ""},
                          {"dirs", entries(s.d.folders.roots())},
                          {"shortcuts", entries(s.d.folders.shortcuts())},
                          {"truncated", false}});
  }
  // Checked before cleaning, so a relative path is refused and not resolved against the process's
  // working directory.
  if (!IsAbsPath(p)) return writeError(w, 422, "invalid_path", "path must be absolute");
  const std::string dir = CleanPath(p);
  // The folder's entries with their own metadata: a link is never followed,
  // so a link to a folder elsewhere is not offered as a folder.
  auto list = readFolder(dir);
  if (!list) {
    int e = ErrnoOf(list.error());
    if (e == ENOENT) return writeError(w, 404, "not_found", "folder not found");
    if (e == EACCES || e == EPERM) return writeError(w, 403, "not_readable", "folder not readable");
    return writeError(w, 422, "not_readable", list.error().Message());
  }
  // Sorting by bytes before the cap makes a truncated listing repeatable: the same first 5000
  // folders are kept whatever order the file system returns.
  std::sort(list->begin(), list->end(),
            [](const StatEntry& a, const StatEntry& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, std::string>> dirs;
  bool truncated = false;
  for (const StatEntry& e : *list) {
    if (!e.info || e.info->type != FileType::kDirectory || skipDir(e.name)) continue;
    // Tested before adding, so exactly 5000 folders are listed with truncated false; only a 5001st
    // sets it.
    if (dirs.size() == kMaxListed) {
      truncated = true;
      break;
    }
    dirs.emplace_back(e.name, JoinPath(dir, e.name));
  }
  // Second sort, for display: bytewise "Zoo" comes before "apple", here "apple" comes first.
  std::sort(dirs.begin(), dirs.end(),
            [](const auto& a, const auto& b) { return AsciiLower(a.first) < AsciiLower(b.first); });
  writeJSON(w, 200,
            Json{{"path", dir},
                 {"parent", dir == "/" ? std::string() : ParentPath(dir)},
                 {"dirs", entries(dirs)},
                 {"shortcuts", Json::array()},
                 {"truncated", truncated}});
}

void handlePickFolder(State& s, Request& r, Writer& w) {
  auto req = decodeJSON<pickRequest>(r);
  if (!req) return badBody(w);
  if (req->title.size() > kMaxTitleBytes || req->initial.size() > kMaxInitialBytes ||
      (!req->initial.empty() && !IsAbsPath(req->initial))) {
    return writeError(w, 422, "invalid_path", "invalid title or initial folder");
  }
  // A second request gets 409 at once instead of queueing behind an open dialog. The lock is held
  // until the handler returns.
  std::unique_lock lock(s.pickMu, std::try_to_lock);
  if (!lock.owns_lock()) return writeError(w, 409, "picker_busy", "a folder dialog is already open");
  w.SetWriteDeadline(std::chrono::steady_clock::now() + kPickAnswerLimit);
  auto [ctx, cancel] = WithTimeout(r.Ctx(), kDialogLimit);
  ScopedCancel release(cancel);
  auto path = s.pick(ctx, req->title, req->initial);
  // Both kinds of failure answer 501; they differ only in log level.
  if (!path) {
    if (path.error().Is(picker::ErrDialogUnavailable)) {
      s.d.log.Info("native folder dialog unavailable, using the built-in browser",
                   {{"reason", path.error().Message()}});
    } else {
      s.d.log.Warn("folder dialog", {{"err", path.error()}});
    }
    return writeError(w, 501, "picker_unavailable", path.error().Message());
  }
  // An empty path without an error means the user closed the dialog without choosing.
  writeJSON(w, 200, Json{{"path", *path}, {"canceled", path->empty()}});
}

}  // namespace tavik::api
