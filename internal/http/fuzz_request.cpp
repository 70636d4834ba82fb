// Feeds arbitrary bytes to the server as one connection's input: request
// lines, headers, chunked bodies, pipelining. Nothing may crash or hang; the
// handler reads the body and answers through the router.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "http/http.h"

using namespace tavik;

namespace {

// The input, then the end of the stream; everything written is dropped.
class InputStream final : public http::Stream {
 public:
  InputStream(const uint8_t* data, size_t size) : data_(data, data + size) {}
  Result<size_t> ReadSome(std::span<uint8_t> buf) override {
    std::lock_guard l(mu_);
    if (closed_) return Fail(http::ErrClosed);
    // Small pieces, to exercise the parser's resumption.
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t(7)});
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status WriteAll(std::span<const uint8_t>) override {
    std::lock_guard l(mu_);
    if (closed_) return Fail(http::ErrClosed);
    return Ok();
  }
  void SetReadDeadline(http::TimePoint) override {}
  void SetWriteDeadline(http::TimePoint) override {}
  void Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  std::mutex mu_;
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

http::Server& TheServer() {
  static http::Router* router = [] {
    auto* r = new http::Router;
    auto echo = [](http::Request& req, http::ResponseWriter& w) {
      auto body = req.ReadAll(1 << 16);
      w.Headers().Set("X-Path", req.PathValue("id") + req.Path() + req.Query("q"));
      (void)w.Write(body ? *body : body.error().Message());
    };
    (void)r->Handle("GET /v1/blobs/{id}", echo);
    (void)r->Handle("PUT /v1/blobs/{id}", echo);
    (void)r->Handle("/v1/files/{rest...}", echo);
    (void)r->Handle("/", echo);
    return r;
  }();
  static http::Server* server = new http::Server(*router, {.maxHeaderBytes = 4096});
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Server& srv = TheServer();
  if (!srv.ServeConn(Context::Background(), std::make_unique<InputStream>(data, size))) return 0;
  // The connection ends at the end of the input.
  while (srv.OpenConnections() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  return 0;
}
