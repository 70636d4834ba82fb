// The interface files: the compiled-in single-page application with its
// fallback to the shell for every route of the application, or the fallback
// page of a build without the interface.
#include <charconv>

#include "api/internal.h"
#include "base/path.h"

namespace tavik::api {

// The literal is split right after \xa4 and \x9e because a hex escape takes in every hex digit
// that follows: the c of "che" or the b of "bash" would otherwise become part of the escape.
const std::string_view kFallbackPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Tavik</title><p>Die Weboberfl\xc3\xa4"
    "che geh\xc3\xb6rt nicht zu diesem Build. Erzeugt wird sie mit \xe2\x80\x9e"
    "bash web/build.sh\xe2\x80\x9c.</p>\n";

namespace {

// Only the last extension counts, and it is lower-cased before the table is searched, so
// "app.min.JS" is found as ".js". Table entries must therefore be lower case and keep their dot.
std::string_view contentType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has its dot at 2 and its
  // slash at 4, so the name has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot));
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : types) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

// Looks at the last path segment alone, so "assets/app.js" has an extension and "v1.2/users" has
// none. uiHandler uses this to tell a missing file from a route of the application.
bool hasExtension(std::string_view name) {
  std::string_view last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  return last.find('.') != std::string_view::npos;
}

// Whether an If-None-Match list names `etag` (weak comparison, "*" matches).
bool etagListed(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // After the last item the list becomes an empty view, which ends the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Only the listed item loses its weak prefix; `etag` is compared as it stands, so W/"a"
    // matches "a".
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

// Holds a length, not the inclusive last position of the header; serveContent turns it back with
// first + length - 1.
struct Range {
  uint64_t first = 0, length = 0;
};

// One byte range of "bytes=a-b", "bytes=a-" or "bytes=-n" within `size`;
// nullopt for a header this server answers in full (several ranges, another
// unit), an empty Range for one that cannot be satisfied.
std::optional<std::optional<Range>> parseRange(std::string_view h, uint64_t size) {
  // The outer optional says whether the header is honoured at all, the inner one whether it fits
  // the file. Mixing them up would turn a 416 into a full 200 reply or the reverse.
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::optional<Range>{};
  // The whole text must be one unsigned decimal number: a sign, a space, trailing characters or a
  // value beyond 64 bits makes it fail.
  auto num = [](std::string_view t, uint64_t& out) {
    if (t.empty()) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, y) || y == 0) return std::optional<Range>{};
    // A suffix longer than the file means the whole file: "bytes=-500" of 200 bytes gives first 0
    // and length 200. Without the cap size - y would wrap around.
    if (y > size) y = size;
    return std::optional<Range>{Range{size - y, y}};
  }
  // Positions count from 0, so 200 is already outside a file of 200 bytes. The check also keeps
  // size - x from wrapping below.
  if (!num(a, x) || x >= size) return std::optional<Range>{};
  if (b.empty()) return std::optional<Range>{Range{x, size - x}};
  if (!num(b, y) || y < x) return std::optional<Range>{};
  // The end is inclusive and may lie past the file: "bytes=150-999" of 200 bytes becomes 150 to
  // 199, length 50. Capping first also keeps y - x + 1 from overflowing.
  if (y >= size) y = size - 1;
  return std::optional<Range>{Range{x, y - x + 1}};
}

// Serves one file: content type by extension, entity tag with conditional
// GET (304) and single byte ranges (206, 416).
void serveContent(Request& r, Writer& w, std::string_view name, const web::Entry& f) {
  http::Header& h = w.Headers();
  h.Set("Content-Type", contentType(name));
  h.Set("ETag", f.etag);
  h.Set("Accept-Ranges", "bytes");
  // Checked before the range, so a client that already holds this content gets 304 even if it also
  // asked for a part.
  if (std::string inm = r.HeaderValue("If-None-Match"); !inm.empty() && etagListed(inm, f.etag)) {
    h.Del("Content-Type");
    w.WriteHeader(304);
    return;
  }
  std::string_view body = f.data;
  int status = 200;
  std::string range = r.HeaderValue("Range");
  std::string ifRange = r.HeaderValue("If-Range");
  // If-Range must equal the entity tag exactly. Any other value, a date included, means the
  // client's part may be of different content, so the whole file is sent.
  if (!range.empty() && (ifRange.empty() || ifRange == f.etag)) {
    if (auto parsed = parseRange(range, body.size())) {
      if (!*parsed) {
        h.Set("Content-Range", "bytes */" + std::to_string(body.size()));
        http::WriteError(w, 416, "invalid range: failed to overlap");
        return;
      }
      const Range& rg = **parsed;
      h.Set("Content-Range", "bytes " + std::to_string(rg.first) + "-" +
                                 std::to_string(rg.first + rg.length - 1) + "/" +
                                 std::to_string(body.size()));
      body = body.substr(rg.first, rg.length);
      status = 206;
    }
  }
  // Taken after a range has narrowed the body, so a 206 announces the length of the part and not
  // of the file.
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  w.Write(body).IgnoreError();  // a client that went away has no one to tell
}

// With "no-cache" a browser may store the shell but must ask again before using it, so a new
// build's shell is not hidden behind an old copy.
void serveIndex(const web::FS& ui, Writer& w) {
  w.Headers().Set("Cache-Control", "no-cache");
  auto index = ui.Lookup("index.html");
  if (!index || index->dir) return http::WriteError(w, 500, "index.html missing");
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Headers().Set("Content-Length", std::to_string(index->data.size()));
  w.WriteHeader(200);
  w.Write(index->data).IgnoreError();
}

}  // namespace

// The handler shares ownership of the files through its capture, so they live as long as it does.
// A request is answered with the file of that name, or else a 404 for names with an extension and
// the shell for the rest.
http::Handler uiHandler(std::shared_ptr<const web::FS> ui) {
  return [ui = std::move(ui)](Request& r, Writer& w) {
    if (r.Method() != "GET" && r.Method() != "HEAD") {
      w.Headers().Set("Allow", "GET, HEAD");
      return http::WriteError(w, 405, "method not allowed");
    }
    std::string name = CleanPath("/" + r.Path()).substr(1);
    // The root and "index.html" skip the lookup, so both get the shell with the cache header of
    // serveIndex.
    if (!name.empty() && name != "index.html") {
      auto f = ui->Lookup(name);
      if (f && !f->dir) {
        // The year (31536000 = 365 * 86400 seconds) holds without asking again, so a file under
        // this prefix must get a new name whenever its content changes.
        if (name.starts_with("_app/immutable/"))
          w.Headers().Set("Cache-Control", "public, max-age=31536000, immutable");
        return serveContent(r, w, name, *f);
      }
      if (!f && !f.error().Is(web::ErrNotExist)) return http::WriteError(w, 500, "internal error");
      // A missing "app.js" must not be answered with the HTML shell and status 200;
      // "settings/devices" has no extension and goes on to it. A directory also gets this far.
      if (hasExtension(name)) return http::NotFound(r, w);
    }
    serveIndex(*ui, w);
  };
}

// Method and path are ignored: whatever is asked for, the reply is the same page with status 200.
http::Handler fallbackHandler() {
  return [](Request&, Writer& w) {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(kFallbackPage).IgnoreError();
  };
}

}  // namespace tavik::api
