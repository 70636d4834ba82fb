// HTTP/1.1 framing shared by the server and the client: the scan of a
// message head against the limits, Beast's parsers over a Stream, streamed
// message bodies, header texts. Nothing here lets an exception out: Beast's
// failures become errors (identity ErrMalformed or ErrHeaderTooLarge).
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/format.h"
#include "http/errors.h"
#include "http/header.h"
#include "http/stream.h"

namespace tavik::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Capacity of a connection's read buffer while a body streams. Beast reads at
// most the buffer's free capacity at a time (512 bytes for a fresh buffer), so
// without room body reads come in tiny pieces. Connections without a body to
// read never get it.
inline constexpr size_t kReadBufferBytes = 64 * 1024;
// Header fields of one message at most.
inline constexpr size_t kMaxHeaderFields = 1000;
// Longest field name or value: the most Beast's field storage holds.
inline constexpr size_t kMaxFieldBytes = 65533;
// Allowance over a configured head limit (for the request or status line).
inline constexpr size_t kHeadSlack = 4096;

// Finds the end of a message head (start line, fields, empty line) in the
// bytes read so far and checks it against the limits before a parser sees
// it. Each call resumes where the last one stopped.
class HeadScan {
 public:
  enum class State { kNeedMore, kComplete, kTooLarge, kMalformed };

  // `maxBytes`: the whole head at most (start line, fields, line ends).
  explicit HeadScan(size_t maxBytes = 0) : max_(maxBytes) {}
  // `data` holds the head from its first byte on (and maybe more after it).
  State Scan(std::string_view data);
  // The head's length, through its empty line, once complete.
  size_t Length() const { return end_; }
  // What went wrong (for kTooLarge / kMalformed).
  const std::string& Why() const { return why_; }
  State Last() const { return state_; }
  void Reset() { *this = HeadScan(max_); }
  size_t MaxBytes() const { return max_; }

 private:
  State Stop(State s, std::string why);

  size_t max_;
  size_t pos_ = 0;        // next byte to look at
  size_t lineStart_ = 0;  // start of the current line
  size_t lines_ = 0;      // complete lines
  size_t fields_ = 0;
  size_t name_ = 0, value_ = 0;  // lengths of the current field (folded lines add to it)
  size_t end_ = 0;
  State state_ = State::kNeedMore;
  std::string why_;
};

// An error of the head scan as the client reports it.
Error HeadError(const HeadScan& scan, std::string_view what);

// A read buffer sized for one connection: room for a head at the limit and
// a body buffer; allocates nothing until data arrives.
inline beast::flat_buffer ConnectionBuffer(size_t headLimit) {
  return beast::flat_buffer(headLimit + kReadBufferBytes);
}

// Reads from `s` into `buf` until `scan` finds a complete head (the bytes
// already in `buf` count). `onFirstBytes` runs when the first bytes of the
// head arrive into an empty buffer. Errors: the stream's, "unexpected EOF",
// HeadError for a head over the limits or malformed.
Status ReadHead(Stream& s, beast::flat_buffer& buf, HeadScan& scan, std::string_view what,
                const std::function<void()>& onFirstBytes = nullptr);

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

// The error to report for a Beast failure: the Stream's own when there is one,
// "unexpected EOF" for a message cut short, else ErrMalformed.
Error WireError(BeastStream& bs, const beast::error_code& ec, std::string_view what);
// An exception a parser threw, as an error.
Error ParserException(const std::exception& e, std::string_view what);

// Parses the complete head (scan.Length() bytes at the start of `buf`) and
// consumes it. The parser must not be eager.
template <bool isRequest>
Status ParseHead(bhttp::parser<isRequest, bhttp::buffer_body>& parser, beast::flat_buffer& buf,
                 const HeadScan& scan, std::string_view what) {
  beast::error_code ec;
  size_t n = 0;
  try {
    n = parser.put(boost::asio::const_buffer(buf.data().data(), scan.Length()), ec);
  } catch (const std::exception& e) {
    return Fail(ParserException(e, what));
  }
  if (!ec && !parser.is_header_done()) ec = bhttp::error::partial_message;
  if (ec) return Fail(Error::Wrapped(fmt::format("{}: {}", what, ec.message()), ErrMalformed));
  buf.consume(n);
  return Ok();
}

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
    try {
      bhttp::read_some(bs, buf, parser, ec);
    } catch (const std::exception& e) {
      // A trailer field too large for the parser's storage.
      body.data = nullptr;
      body.size = 0;
      return Fail(ParserException(e, what));
    }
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
