// The HTTP exchange under Client::Do, on libcurl: a pool of easy handles, each
// with its own multi handle so a request can be woken when its context ends.
// Internal to coordclient.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "coordclient/coordclient.h"

namespace tavik::coordclient {

struct Exchange {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
  bool sendBody = false;  // POST-like: the body (possibly empty) goes out with its length
};

struct Answer {
  int status = 0;
  std::string body;  // at most kMaxAnswerBytes
};

// How an exchange failed.
struct ExchangeError {
  Error cause;
  bool afterHeaders = false;  // the answer had begun: a read failure
};

struct Client::Transport {
  struct Handle;

  Transport(std::chrono::milliseconds timeout, std::string caFile, bool allowPlainRedirects);
  ~Transport();

  std::expected<Answer, ExchangeError> Send(const Context& ctx, const Exchange& ex);

 private:
  std::shared_ptr<Handle> take();
  void give(std::shared_ptr<Handle> h);

  const std::chrono::milliseconds timeout_;
  const std::string caFile_;
  const bool allowPlainRedirects_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Handle>> idle_;
};

// Parses and normalises a URL with libcurl's parser: scheme (lower case),
// host (without brackets) and the URL written back out. Fails for text that
// is no URL or has no host.
struct ParsedURL {
  std::string scheme;
  std::string host;
  std::string path;   // as written, "/" when empty
  std::string query;  // without "?"
  std::string normalised;
};
Result<ParsedURL> ParseURL(std::string_view url);

}  // namespace tavik::coordclient
