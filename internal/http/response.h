// ResponseWriter: how a server handler answers; Handler; the plain error
// answer; ResponseRecorder for handler tests.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/errors.h"
#include "http/header.h"
#include "http/request.h"

namespace tavik::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers to send; changes after the headers went out have no effect.
  virtual Header& Headers() = 0;
  // Sets the status (200 when a Write comes first); the status line and
  // headers go out with the first Flush or once more than 4 KiB are written.
  // Later calls and 1xx codes are ignored. A Content-Length set by the
  // handler is honoured; else the body goes chunked unless it is complete
  // and at most 4 KiB when the handler returns (then it gets a Content-Length).
  // Nothing sniffs a Content-Type: set it.
  virtual void WriteHeader(int status) = 0;
  // Streams body bytes. For HEAD (and 204/304) the bytes are discarded.
  virtual Status Write(std::span<const uint8_t> data) = 0;
  Status Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Sends what is buffered now (headers included).
  virtual Status Flush() = 0;
  // Moves this response's write deadline (from the server's write time-out).
  virtual void SetWriteDeadline(TimePoint t) = 0;
  // No write deadline for this response (long streams such as event streams).
  void DisableWriteTimeout() { SetWriteDeadline(TimePoint::max()); }
  // Whether the status line and headers were sent (or committed).
  virtual bool HeadersSent() const = 0;
  // The status written so far (0 before WriteHeader / the first Write).
  virtual int StatusCode() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Go's http.Error: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", status `code`, body msg + "\n". Drops a
// Content-Length the handler had set.
void WriteError(ResponseWriter& w, int code, std::string_view msg);
// "404 page not found\n" with WriteError.
void NotFound(Request& r, ResponseWriter& w);

// A ResponseWriter that records everything (for handler tests).
class ResponseRecorder : public ResponseWriter {
 public:
  Header& Headers() override { return header_; }
  void WriteHeader(int status) override;
  using ResponseWriter::Write;
  Status Write(std::span<const uint8_t> data) override;
  Status Flush() override {
    flushed_ = true;
    return Ok();
  }
  void SetWriteDeadline(TimePoint t) override { deadline_ = t; }
  bool HeadersSent() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }

  int Code() const { return status_ == 0 ? 200 : status_; }
  // The headers as they were when the status was written.
  const Header& SentHeaders() const { return status_ ? sent_ : header_; }
  const std::string& Body() const { return body_; }
  bool Flushed() const { return flushed_; }
  TimePoint WriteDeadline() const { return deadline_; }

 private:
  Header header_, sent_;
  int status_ = 0;
  std::string body_;
  bool flushed_ = false;
  TimePoint deadline_{};
};

}  // namespace tavik::http
