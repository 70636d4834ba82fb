// Stream: a bidirectional byte stream (TCP, TLS over TCP, or a stream another
// transport supplies, e.g. a peer-to-peer library stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/errors.h"

namespace tavik::http {

// What TLS told about the peer of a connection.
struct TlsInfo {
  std::vector<uint8_t> peerCertificate;  // DER of the peer's first certificate; empty if none
  std::string version;                   // e.g. "TLSv1.3"
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into `buf` (blocking); 0 at the end of the stream.
  // Fails with ErrTimeout after the read deadline, ErrClosed after Close.
  virtual Result<size_t> ReadSome(std::span<uint8_t> buf) = 0;
  // Writes all of `data` (blocking). Fails with ErrTimeout after the write
  // deadline, ErrClosed after Close.
  virtual Status WriteAll(std::span<const uint8_t> data) = 0;
  // Deadlines for the reads / writes that follow; TimePoint::max() = none.
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  // Ends the stream in both directions. Thread-safe and idempotent; a ReadSome
  // or WriteAll blocked on another thread returns promptly with an error.
  virtual void Close() = 0;
  // Ends the sending direction only (the peer reads the end of the stream);
  // streams that cannot do that do nothing.
  virtual void CloseWrite() {}
  // Text form of the two ends ("127.0.0.1:51234", or a peer identifier).
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const { return {}; }
  // TLS details when the stream is TLS, else nullptr.
  virtual const TlsInfo* Tls() const { return nullptr; }
  // A pollable descriptor (Linux fd) used only to notice the peer hanging up
  // while a handler runs and to test idle pooled connections; -1 if none.
  virtual int PollHandle() const { return -1; }
};

// A Stream over a connected socket descriptor (TCP, Unix socket, socketpair);
// takes ownership of `fd`. A server waits for its requests without a thread
// (see Server::ServeConn).
std::unique_ptr<Stream> NewSocketStream(int fd);

}  // namespace tavik::http
