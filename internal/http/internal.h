// Internals shared by the files of the HTTP layer (not part of its API).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace tavik::http {

// Percent-decoding; nullopt on a malformed escape.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace);
// "a=1&b=x+y" -> {{"a","1"},{"b","x y"}}; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);
// Reads through `read` until its end, failing beyond `limit` bytes.
Result<std::string> ReadAllFrom(const std::function<Result<size_t>(std::span<uint8_t>)>& read, size_t limit);

// Fills a Request (the server and tests use it).
class RequestBuilder {
 public:
  explicit RequestBuilder(Request& r) : r_(r) {}
  void SetLine(std::string method, std::string target);
  bool PathValid() const;
  void SetProto(bool http10);
  void SetHeader(Header h);
  void SetHost(std::string host);
  void SetRemoteAddr(std::string a);
  void SetTls(std::shared_ptr<const TlsInfo> t);
  void SetContentLength(std::optional<uint64_t> n);
  void SetBody(Request::BodySource* b);
  void SetOwnedBody(std::unique_ptr<Request::BodySource> b);
  void SetCtx(Context ctx);

 private:
  Request& r_;
};

}  // namespace tavik::http
