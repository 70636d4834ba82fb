// Request: one request as a server handler sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/header.h"
#include "http/stream.h"

namespace tavik::http {

class Request {
 public:
  const std::string& Method() const { return method_; }
  // The request target as sent ("/a%20b?x=1").
  const std::string& Target() const { return target_; }
  // The decoded path ("/a b").
  const std::string& Path() const { return path_; }
  // The path as sent, still escaped ("/a%20b").
  const std::string& RawPath() const { return rawPath_; }
  // The query without "?" ("x=1&y=2").
  const std::string& RawQuery() const { return rawQuery_; }
  // The first value of query parameter `key`, decoded ("+" is a space); "" if absent.
  std::string Query(std::string_view key) const;
  // Whether the query has `key` at all.
  bool HasQuery(std::string_view key) const;
  const Header& Headers() const { return header_; }
  // Shorthand for Headers().Get(name).
  std::string HeaderValue(std::string_view name) const { return header_.Get(name); }
  // The Host header (or the authority of an absolute target).
  const std::string& Host() const { return host_; }
  // "HTTP/1.1" or "HTTP/1.0".
  std::string_view Proto() const { return proto_; }
  // The value of a "{name}" segment of the matched pattern; "" if none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  // The pattern the router matched ("GET /v1/blobs/{id}"), "" before routing.
  const std::string& Pattern() const { return pattern_; }
  void SetPattern(std::string p) { pattern_ = std::move(p); }
  const std::string& RemoteAddr() const { return remoteAddr_; }
  // TLS details of the connection, nullptr without TLS.
  const TlsInfo* Tls() const { return tls_.get(); }
  // The declared body length (Content-Length); nullopt for a chunked body.
  std::optional<uint64_t> ContentLength() const { return contentLength_; }

  // The request's context: carries the connection's values (verify hook,
  // connection hook) and those added by middleware; cancelled when the client
  // hangs up (noticed on socket streams once the body was read to its end),
  // when the server is closed (or its graceful phase ends) and when the
  // handler returns.
  const Context& Ctx() const { return ctx_; }
  void SetCtx(Context ctx) { ctx_ = std::move(ctx); }

  // Streams the body: reads up to buf.size() bytes, 0 at the end. Fails when
  // the client breaks off, the read time-out passes or the body is malformed.
  Result<size_t> Read(std::span<uint8_t> buf);
  // The rest of the body; fails with an error that names `limit` (identity
  // ErrBodyTooLarge) as soon as the body is longer than `limit` bytes.
  Result<std::string> ReadAll(size_t limit);

  // Builds a request without a connection (for handler tests): the body is
  // read from `body`.
  static std::unique_ptr<Request> ForTest(std::string method, std::string target, Header header = {},
                                          std::string body = {});

  // The layer's body source (implemented by the server).
  struct BodySource {
    virtual ~BodySource() = default;
    virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  };

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

 private:
  friend class RequestBuilder;
  std::string method_, target_, path_, rawPath_, rawQuery_, host_, remoteAddr_, pattern_;
  std::string_view proto_ = "HTTP/1.1";
  Header header_;
  std::optional<uint64_t> contentLength_;
  std::shared_ptr<const TlsInfo> tls_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  Context ctx_ = Context::Background();
  BodySource* body_ = nullptr;
  std::unique_ptr<BodySource> ownedBody_;
};

}  // namespace tavik::http
