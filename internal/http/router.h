// Router: method and path patterns, the most specific one wins.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/request.h"
#include "http/response.h"

namespace tavik::http {

// Patterns: "[METHOD ]/path". Path segments are literals, "{name}" (exactly
// one segment), or a final "{name...}" (the rest of the path, possibly
// empty). A pattern ending in "/" matches every path below it; "/{$}" matches
// only the path ending in that slash. Without a method the pattern answers
// every method; "GET" also answers HEAD. The most specific matching pattern
// wins: segment by segment from the left, a literal beats "{name}" which beats
// "{name...}"; on equal paths an exact method beats GET-for-HEAD beats any
// method. A path that only other methods match answers 405 with Allow; no
// match answers 404 ("404 page not found"). A path with "." / ".." / "//"
// segments is redirected (301) to its clean form; "/x" is redirected to "/x/"
// when only the latter matches.
// Copies share one route table. Thread-safe to serve; register before serving.
class Router {
 public:
  Router();
  // Registers `h`; fails on a malformed pattern or a pattern registered twice.
  Status Handle(std::string_view pattern, Handler h);
  // Serves a request (sets Pattern and the path values).
  void ServeHTTP(Request& r, ResponseWriter& w) const;
  void operator()(Request& r, ResponseWriter& w) const { ServeHTTP(r, w); }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavik::http
