// HTTP/1.1 framing shared by the server and the client: Beast's parsers over a
// Stream, streamed message bodies, header texts.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <optional>
#include <string>

#include "http/http.h"

namespace tavik::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Capacity of a connection's read buffer. Beast reads at most the buffer's free
// capacity at a time (512 bytes for a fresh buffer), so without room body reads
// come in tiny pieces.
inline constexpr size_t kReadBufferBytes = 64 * 1024;

// A Stream as Beast's SyncReadStream; keeps the last Stream error.
class BeastStream {
 public:
  explicit BeastStream(Stream& s) : s_(&s) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer mb = *it;
      if (mb.size() == 0) continue;
      auto r = s_->ReadSome(std::span<uint8_t>(static_cast<uint8_t*>(mb.data()), mb.size()));
      if (!r) {
        last_ = r.error();
        ec = boost::asio::error::connection_aborted;
        return 0;
      }
      if (*r == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      ec = {};
      return *r;
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  Stream& stream() { return *s_; }
  // The Stream's own error when the last failure came from it.
  const std::optional<Error>& last() const { return last_; }
  void clear() { last_.reset(); }

 private:
  Stream* s_;
  std::optional<Error> last_;
};

// The error to report for a Beast failure: the Stream's own when there is one.
Error WireError(BeastStream& bs, const beast::error_code& ec, std::string_view what);

// Reads up to buf.size() body bytes through `parser`; 0 at the end of the body.
// The parser must not be eager: an eager one keeps reading until `out` is
// full, which would hold back the frames of an event stream.
template <bool isRequest>
Result<size_t> ReadBodySome(BeastStream& bs, beast::flat_buffer& buf,
                            bhttp::parser<isRequest, bhttp::buffer_body>& parser, std::span<uint8_t> out,
                            std::string_view what) {
  if (out.empty()) return size_t{0};
  for (;;) {
    if (parser.is_done()) return size_t{0};
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    beast::error_code ec;
    bhttp::read_some(bs, buf, parser, ec);
    size_t n = out.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return Fail(WireError(bs, ec, what));
    if (n > 0) return n;
  }
}

// Header fields of a parsed message.
template <class Fields>
Header ToHeader(const Fields& f) {
  Header h;
  for (const auto& field : f) h.Add(std::string(field.name_string()), std::string(field.value()));
  return h;
}

// Appends "Name: value\r\n" for every entry, dropping invalid names and
// replacing CR / LF in values by spaces.
void AppendHeaderLines(std::string& out, const Header& h);
// "Sun, 06 Nov 1994 08:49:37 GMT" for now (cached per second).
std::string HttpDateNow();
// A decimal Content-Length value, or nullopt.
std::optional<uint64_t> ParseContentLength(std::string_view v);

}  // namespace tavik::http
