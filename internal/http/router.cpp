// Method and path routing with "{name}" segments and precedence by specificity.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "http/internal.h"

namespace tavik::http {

namespace {

// Matches requests to registered patterns and runs the handler of the most specific one. Handle
// parses a pattern into decoded segments and stores it unless an equal shape exists. ServeHTTP
// first redirects unclean paths, then splits and decodes the path the same way, and Find ranks the
// matching routes. Without a match it tries 405, then a trailing-slash redirect, then 404. The
// table has no lock, so registration must be finished before serving starts.
enum class SegKind { kLiteral, kWildcard };

struct Seg {
  SegKind kind;
  std::string text;  // literal text (unescaped) or wildcard name
};

// `segs` holds the fixed part. With `multi` set, at least one more path segment must follow,
// though it may be empty: "/a/" is stored as {"a"} plus multi.
struct Route {
  std::string pattern;
  std::string method;  // "" = any
  std::vector<Seg> segs;
  bool multi = false;     // a trailing "{name...}" or a pattern ending in "/"
  std::string multiName;  // "" for the anonymous subtree
  Handler handler;
};

std::vector<std::string> SplitSegments(std::string_view path) {
  // "/a/b" -> {"a","b"}, "/" -> {""}, "/a/" -> {"a",""}
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    // With no slash left, substr takes the whole rest. A trailing slash thus yields a final empty
    // segment, which the matching relies on.
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool ValidWildcardName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    // Digits are allowed from the second character on.
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Result<Route> ParsePattern(std::string_view pattern) {
  Route r;
  r.pattern = std::string(pattern);
  std::string_view p = pattern;
  // The first blank ends the method, so a space inside a literal path must be written "%20";
  // otherwise "/a b" is read as the method "/a" and rejected.
  size_t sp = p.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    r.method = std::string(p.substr(0, sp));
    p.remove_prefix(sp);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    for (char c : r.method)
      if (c <= ' ' || c >= 0x7f || c == '/' || c == '{')
        return Fail(Errorf("invalid method {}", Quote(r.method)));
  }
  auto bad = [&](std::string_view why) { return Fail(Errorf("parsing {}: {}", Quote(pattern), why)); };
  if (p.empty() || p.front() != '/') return bad("path must start with \"/\"");
  std::vector<std::string> raw = SplitSegments(p);
  std::set<std::string> names;
  for (size_t i = 0; i < raw.size(); ++i) {
    const std::string& s = raw[i];
    bool last = i + 1 == raw.size();
    if (s.empty()) {
      if (!last) return bad("empty path segment");
      // A trailing slash: everything below.
      r.multi = true;
      break;
    }
    if (s.front() != '{') {
      if (s.find_first_of("{}") != std::string::npos)
        return bad("bad wildcard segment (must be entire segment)");
      // Stored decoded, because ServeHTTP compares against decoded request segments.
      auto lit = Unescape(s, false);
      if (!lit) return bad("bad escape in literal segment");
      r.segs.push_back({SegKind::kLiteral, *lit});
      continue;
    }
    if (s.back() != '}') return bad("bad wildcard segment (must end with '}')");
    std::string_view name(s);
    // The segment starts with "{" and ends with "}", so it has at least two characters and size()
    // - 2 cannot wrap.
    name = name.substr(1, name.size() - 2);
    if (name == "$") {
      if (!last) return bad("{$} not at end");
      // An empty literal equals the empty segment after a trailing slash, so "/a/{$}" matches
      // "/a/" but not "/a/b".
      r.segs.push_back({SegKind::kLiteral, ""});
      break;
    }
    // Cut the dots before validating, since "." is not allowed in a wildcard name.
    bool dots = name.size() >= 3 && name.substr(name.size() - 3) == "...";
    if (dots) name.remove_suffix(3);
    if (!ValidWildcardName(name)) return bad(fmt::format("bad wildcard name {}", Quote(name)));
    if (!names.insert(std::string(name)).second)
      return bad(fmt::format("duplicate wildcard name {}", Quote(name)));
    if (dots) {
      if (!last) return bad("{...} wildcard not at end");
      r.multi = true;
      r.multiName = std::string(name);
      break;
    }
    r.segs.push_back({SegKind::kWildcard, std::string(name)});
  }
  return r;
}

// Same requests matched (wildcard names aside).
bool SameShape(const Route& a, const Route& b) {
  // Names do not count: "/a/{x}" and "/a/{y}" clash, as do "/a/" and "/a/{rest...}".
  if (a.method != b.method || a.multi != b.multi || a.segs.size() != b.segs.size()) return false;
  for (size_t i = 0; i < a.segs.size(); ++i) {
    if (a.segs[i].kind != b.segs[i].kind) return false;
    if (a.segs[i].kind == SegKind::kLiteral && a.segs[i].text != b.segs[i].text) return false;
  }
  return true;
}

// Whether `r` matches the path (segments unescaped one by one).
bool MatchPath(const Route& r, const std::vector<std::string>& segs) {
  if (r.multi) {
    // The pattern "/a/" needs two segments, so "/a/" and "/a/b" match but "/a" does not.
    if (segs.size() < r.segs.size() + 1) return false;
  } else if (segs.size() != r.segs.size()) {
    return false;
  }
  for (size_t i = 0; i < r.segs.size(); ++i) {
    const Seg& s = r.segs[i];
    if (s.kind == SegKind::kLiteral) {
      if (segs[i] != s.text) return false;
    } else if (segs[i].empty()) {
      // A "{name}" needs text: "/a/{id}" does not match "/a/".
      return false;
    }
  }
  return true;
}

// Method fit: 2 exact, 1 GET for HEAD, 0 any method, -1 no match.
int MethodRank(const Route& r, std::string_view method) {
  if (r.method.empty()) return 0;
  if (r.method == method) return 2;
  if (r.method == "GET" && method == "HEAD") return 1;
  return -1;
}

// > 0 when `a` is more specific than `b` for the same path.
int ComparePaths(const Route& a, const Route& b) {
  // Both routes must already match the same path. Literals at one position are then equal, so
  // comparing kinds is enough: for "/a/b", "/a/{id}" beats "/a/" at index 1 with rank 1 against 0.
  size_t n = std::max(a.segs.size(), b.segs.size()) + 1;
  for (size_t i = 0; i < n; ++i) {
    auto rank = [i](const Route& r) {
      if (i < r.segs.size()) return r.segs[i].kind == SegKind::kLiteral ? 2 : 1;
      return r.multi ? 0 : 3;  // past the end: an exact end beats a rest wildcard
    };
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra - rb;
  }
  return 0;
}

// Go's path cleaning of a request path, keeping a trailing slash.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> out;
  std::string_view rest = p;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string clean;
  for (auto s : out) {
    clean += '/';
    clean += s;
  }
  if (clean.empty()) clean.push_back('/');
  // "/a/../b//c/" becomes "/b/c/". The root already ends in a slash and must not get a second one.
  if (p.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Redirect(Request& r, ResponseWriter& w, const std::string& path) {
  std::string loc = path;
  // The query is passed on as sent, still escaped, so the redirect keeps the parameters.
  if (!r.RawQuery().empty()) loc += "?" + r.RawQuery();
  w.Headers().Set("Location", loc);
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    // The location goes into an HTML attribute, so characters with a meaning in HTML are replaced
    // first.
    std::string esc;
    for (char c : loc) {
      switch (c) {
        case '<':
          esc += "&lt;";
          break;
        case '>':
          esc += "&gt;";
          break;
        case '&':
          esc += "&amp;";
          break;
        case '"':
          esc += "&#34;";
          break;
        case '\'':
          esc += "&#39;";
          break;
        default:
          esc += c;
      }
    }
    w.Write("<a href=\"" + esc + "\">Moved Permanently</a>.\n\n")
        .IgnoreError();  // client gone: no one to tell
  } else {
    w.WriteHeader(301);
  }
}

}  // namespace

struct Router::Impl {
  std::vector<Route> routes;

  // The best route for method and segments, or nullptr.
  const Route* Find(std::string_view method, const std::vector<std::string>& segs) const {
    const Route* best = nullptr;
    int bestMethod = -1;
    for (const Route& r : routes) {
      int m = MethodRank(r, method);
      if (m < 0 || !MatchPath(r, segs)) continue;
      if (!best) {
        best = &r;
        bestMethod = m;
        continue;
      }
      int c = ComparePaths(r, *best);
      // The path decides before the method: for GET /a/b, "/a/b" without a method beats "GET
      // /a/{id}". On equal paths the method rank settles it, so HEAD prefers "GET /x" (1) to "/x"
      // (0).
      if (c > 0 || (c == 0 && m > bestMethod)) {
        best = &r;
        bestMethod = m;
      }
    }
    return best;
  }
};

Router::Router() : impl_(std::make_shared<Impl>()) {}

Status Router::Handle(std::string_view pattern, Handler h) {
  // Calling an empty std::function throws, so it is refused at registration instead of failing
  // during a request.
  if (!h) return Fail(Errorf("http: nil handler for {}", Quote(pattern)));
  TAVIK_ASSIGN(Route r, ParsePattern(pattern));
  for (const Route& other : impl_->routes) {
    if (SameShape(r, other))
      return Fail(Errorf("pattern {} conflicts with pattern {}", Quote(pattern), Quote(other.pattern)));
  }
  r.handler = std::move(h);
  // Reached after the checks, so a rejected pattern leaves the table unchanged. Growing the vector
  // can move the routes, which would break pointers returned by Find.
  impl_->routes.push_back(std::move(r));
  return Ok();
}

void Router::ServeHTTP(Request& r, ResponseWriter& w) const {
  const std::string& raw = r.RawPath();
  // CONNECT targets, and targets that do not start with a slash, are not paths to clean.
  if (r.Method() != "CONNECT" && !raw.empty() && raw.front() == '/') {
    std::string clean = CleanPath(raw);
    if (clean != raw) {
      Redirect(r, w, clean);
      return;
    }
  }
  std::vector<std::string> segs;
  for (auto& s : SplitSegments(raw)) {
    // Decoding after the split keeps an escaped slash inside its segment: "/a%2Fb/c" gives "a/b"
    // and "c". A malformed segment is kept as sent.
    auto u = Unescape(s, false);
    segs.push_back(u ? std::move(*u) : s);
  }
  const Route* route = impl_->Find(r.Method(), segs);
  if (!route) {
    // Known only for other methods: 405 with the methods that would answer.
    std::set<std::string> allowed;
    for (const Route& rt : impl_->routes) {
      // A route without a method that matched the path would have been found above, so just routes
      // with a method matter here.
      if (!rt.method.empty() && MatchPath(rt, segs)) {
        allowed.insert(rt.method);
        // Mirrors MethodRank, where a GET route also answers HEAD.
        if (rt.method == "GET") allowed.insert("HEAD");
      }
    }
    if (!allowed.empty()) {
      std::string allow;
      // The set is sorted and free of duplicates, so the Allow text does not depend on
      // registration order.
      for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.Headers().Set("Allow", allow);
      WriteError(w, 405, "Method Not Allowed");
      return;
    }
    // "/x" when only "/x/" is routed.
    if (raw.empty() || raw.back() != '/') {
      auto withSlash = segs;
      // The path "/x/" would split into "x" and an empty segment, so adding one tests that path
      // without parsing again.
      withSlash.emplace_back();
      if (impl_->Find(r.Method(), withSlash)) {
        Redirect(r, w, raw + "/");
        return;
      }
    }
    NotFound(r, w);
    return;
  }
  r.SetPattern(route->pattern);
  // MatchPath has checked the lengths, so index i is valid in both lists.
  for (size_t i = 0; i < route->segs.size(); ++i)
    if (route->segs[i].kind == SegKind::kWildcard) r.SetPathValue(route->segs[i].text, segs[i]);
  if (route->multi && !route->multiName.empty()) {
    std::string rest;
    // For "/f/{p...}", the path "/f/a/b" gives p = "a/b" and "/f/" gives an empty string.
    for (size_t i = route->segs.size(); i < segs.size(); ++i) {
      if (i > route->segs.size()) rest += '/';
      rest += segs[i];
    }
    r.SetPathValue(route->multiName, std::move(rest));
  }
  // Runs last, so the handler can already read the pattern and the path values.
  route->handler(r, w);
}

}  // namespace tavik::http
