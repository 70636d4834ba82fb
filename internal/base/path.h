// Lexical clean-up of slash-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace tavik {

// The shortest path naming the same file, by lexical rules only: doubled
// slashes become one, "." elements go, ".." removes the element before it
// (".." at the root stays the root), a trailing slash goes. "" becomes ".".
//   CleanPath("/a//b/./c/../d/") == "/a/b/d";  CleanPath("/../x") == "/x"
std::string CleanPath(std::string_view p);

// Whether `p` is absolute (begins with "/").
inline bool IsAbsPath(std::string_view p) { return !p.empty() && p.front() == '/'; }

// The folder above a cleaned absolute path ("/a/b" -> "/a", "/a" -> "/", "/" -> "/").
std::string ParentPath(std::string_view cleaned);

// `dir` and `name` joined with one slash.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace tavik
