// Feeds arbitrary bytes to the client as a server's answer: status lines,
// heads, chunked bodies, trailers, interim answers. The client runs with the
// options the peer clients use. Nothing may crash or hang; whatever the
// client accepts reads to its end or fails.
#include <cstdint>
#include <cstring>
#include <mutex>

#include "http/fuzz_input.h"
#include "http/http.h"

using namespace tavik;
using namespace std::chrono_literals;

namespace {

class AnswerDialer final : public http::Dialer {
 public:
  Result<std::unique_ptr<http::Stream>> Dial(const Context&, const std::string&) override {
    return std::unique_ptr<http::Stream>(std::make_unique<http::fuzz::ScriptStream>(answer, 13));
  }
  std::string answer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto dialer = std::make_shared<AnswerDialer>();
  dialer->answer = http::fuzz::Expand(data + 1, size - 1);
  http::ClientOptions o;
  o.dialer = dialer;
  o.dialTimeout = {};              // nothing to wait for, and no deadline kept by the timer after each input
  o.responseHeaderTimeout = 120s;  // as the peer clients
  o.maxIdleConnsPerHost = 8;
  http::Client client(o);
  http::ClientRequest req;
  req.method = data[0] % 3 == 0 ? "HEAD" : data[0] % 3 == 1 ? "GET" : "PUT";
  req.url = "http://buddy/v1/blobs/x";
  if (req.method == "PUT") req.body = "body";
  for (int i = 0; i < 2; ++i) {  // the second one may reuse the connection
    auto resp = client.Do(Context::Background(), req);
    if (!resp) break;
    if (resp->status < 0 || resp->status > 999) __builtin_trap();
    auto body = resp->ReadAll(1 << 20);
    bool bodyless = req.method == "HEAD" || resp->status < 200 || resp->status == 204 || resp->status == 304;
    if (body && resp->contentLength && !bodyless && body->size() != *resp->contentLength) __builtin_trap();
  }
  return 0;
}
