/*
 * Works on path text alone and never looks at the file system, so symbolic links are not taken
 * into account.
 */
#include "base/path.h"

#include <vector>

namespace tavik {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // The first `dotdots` parts are kept ".." elements, which a later ".." can't remove.
      // "a/../../b" pushes and drops a, keeps one "..", then adds b: "../b".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Empty when a relative path cancels out, as "a/.." does.
  return out.empty() ? "." : out;
}

std::string ParentPath(std::string_view cleaned) {
  size_t at = cleaned.rfind('/');
  if (at == std::string_view::npos) return ".";
  if (at == 0) return "/";
  return std::string(cleaned.substr(0, at));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir also gets the slash, so the result is then absolute.
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace tavik
