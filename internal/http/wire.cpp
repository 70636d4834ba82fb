// The head scan, reading a head from a stream, Beast's errors as values, and
// the header texts of the server and the client.
#include "http/wire.h"

#include <cstring>
#include <ctime>

namespace tavik::http {

// Records the final state. Scan returns it unchanged on later calls, and the reason stays
// available through Why.
HeadScan::State HeadScan::Stop(State s, std::string why) {
  state_ = s;
  why_ = std::move(why);
  return s;
}

// Takes the whole buffer from its first byte on every call and resumes at pos_. The bytes seen
// before must therefore still be at the same offsets; the buffer itself may have moved.
HeadScan::State HeadScan::Scan(std::string_view data) {
  if (state_ != State::kNeedMore) return state_;
  while (pos_ < data.size()) {
    const void* nl = std::memchr(data.data() + pos_, '\n', data.size() - pos_);
    if (!nl) {
      // No line end in the rest, so these bytes are not searched again. lineStart_ still marks
      // where the unfinished line began.
      pos_ = data.size();
      break;
    }
    size_t lf = size_t(static_cast<const char*>(nl) - data.data());
    pos_ = lf + 1;
    // The first test also keeps data[lf - 1] within the current line: an LF at the very start of a
    // line has no CR of its own, and at offset 0 there is no byte before it.
    if (lf == lineStart_ || data[lf - 1] != '\r') return Stop(State::kMalformed, "bare LF in the head");
    std::string_view line = data.substr(lineStart_, lf - 1 - lineStart_);
    lineStart_ = pos_;
    // The empty line ends the head. end_ is the offset just past it, where the body begins.
    if (line.empty()) {
      if (lines_ == 0) return Stop(State::kMalformed, "empty line before the start line");
      end_ = pos_;
      return Stop(State::kComplete, {});
    }
    if (lines_ > 0) {
      if (line.front() == ' ' || line.front() == '\t') {
        // A folded line continues the field before it.
        if (lines_ == 1) return Stop(State::kMalformed, "folded line without a field");
        // The continuation counts towards the same value, plus one for the join, so a value cannot
        // get past the limit by being folded.
        value_ += 1 + line.size();
      } else {
        if (++fields_ > kMaxHeaderFields)
          return Stop(State::kTooLarge, fmt::format("more than {} header fields", kMaxHeaderFields));
        size_t colon = line.find(':');
        // A line without a colon is measured as all name. The scan only checks its size and does
        // not reject it here.
        name_ = colon == std::string_view::npos ? line.size() : colon;
        value_ = 0;
        if (colon != std::string_view::npos) {
          // Leading blanks do not count: in "X:  ab" the value starts at offset 4 of 6, which
          // gives 2.
          size_t v = line.find_first_not_of(" \t", colon + 1);
          value_ = v == std::string_view::npos ? 0 : line.size() - v;
        }
      }
      if (name_ > kMaxFieldBytes || value_ > kMaxFieldBytes)
        return Stop(State::kTooLarge, fmt::format("header field over {} bytes", kMaxFieldBytes));
    }
    ++lines_;
    if (pos_ > max_) return Stop(State::kTooLarge, fmt::format("header over {} bytes", max_));
  }
  // Covers the unfinished line too, which the check inside the loop has not counted.
  if (data.size() > max_) return Stop(State::kTooLarge, fmt::format("header over {} bytes", max_));
  // A line still coming in that can no longer be a field within the limits.
  if (lines_ > 0 && data.size() - lineStart_ > 2 * kMaxFieldBytes + 2)
    return Stop(State::kTooLarge, fmt::format("header field over {} bytes", kMaxFieldBytes));
  return State::kNeedMore;
}

Error HeadError(const HeadScan& scan, std::string_view what) {
  return Error::Wrapped(fmt::format("{}: http: {}", what, scan.Why()),
                        scan.Last() == HeadScan::State::kTooLarge ? ErrHeaderTooLarge : ErrMalformed);
}

// Scans before it reads, so a head already in the buffer completes without touching the stream.
// Nothing is consumed: the head and any bytes after it stay in buf for the caller.
Status ReadHead(Stream& s, beast::flat_buffer& buf, HeadScan& scan, std::string_view what,
                const std::function<void()>& onFirstBytes) {
  for (;;) {
    auto data = buf.data();
    switch (scan.Scan(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
      case HeadScan::State::kComplete:
        return Ok();
      case HeadScan::State::kTooLarge:
      case HeadScan::State::kMalformed:
        return Fail(HeadError(scan, what));
      case HeadScan::State::kNeedMore:
        break;
    }
    size_t room = buf.max_size() - buf.size();
    // Asks for the spare capacity but at least 4096 bytes, and never more than the buffer may
    // still grow. With 1000 bytes in a capacity of 8192 that is 7192.
    size_t want = std::min<size_t>(room, std::max<size_t>(4096, buf.capacity() - buf.size()));
    if (want == 0)
      return Fail(Error::Wrapped(fmt::format("{}: http: header too large", what), ErrHeaderTooLarge));
    // May reallocate, so the data pointer is fetched again on each round.
    auto mb = buf.prepare(want);
    // Noted before the commit: the callback runs only when the buffer goes from empty to filled,
    // not when bytes were left over from earlier.
    bool empty = buf.size() == 0;
    auto r = s.ReadSome(std::span<uint8_t>(static_cast<uint8_t*>(mb.data()), mb.size()));
    if (!r) return Fail(Wrap(r.error(), what));
    size_t n = *r;
    if (n == 0) return Fail(Errorf("{}: unexpected EOF", what));
    buf.commit(n);
    if (empty && onFirstBytes) onFirstBytes();
  }
}

// An error recorded by the stream itself comes first; the Beast code is used only when there is
// none.
Error WireError(BeastStream& bs, const beast::error_code& ec, std::string_view what) {
  if (bs.last()) return Wrap(*bs.last(), what);
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
    return Errorf("{}: unexpected EOF", what);
  return Error::Wrapped(fmt::format("{}: {}", what, ec.message()), ErrMalformed);
}

Error ParserException(const std::exception& e, std::string_view what) {
  // Beast's buffers throw length_error when they would grow past their maximum, so it counts as a
  // head that is too large.
  if (dynamic_cast<const std::length_error*>(&e))
    return Error::Wrapped(fmt::format("{}: http: {}", what, e.what()), ErrHeaderTooLarge);
  return Error::Wrapped(fmt::format("{}: http: {}", what, e.what()), ErrMalformed);
}

namespace {
bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' || c == ';' ||
        c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' ||
        c == '{' || c == '}' || c == '"')
      return false;
  }
  return true;
}
}  // namespace

// Fields with an invalid name are left out. In values CR, LF and NUL become spaces, so a value
// cannot end its line and begin another field. The empty line that ends the head is left to the
// caller.
void AppendHeaderLines(std::string& out, const Header& h) {
  for (const auto& [k, v] : h.Entries()) {
    if (!ValidName(k)) continue;
    out += k;
    out += ": ";
    size_t start = out.size();
    out += v;
    for (size_t i = start; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
    out += "\r\n";
  }
}

std::string HttpDateNow() {
  // One cache per thread, so no lock is needed, and the text is formatted again only when the
  // second changes.
  thread_local time_t cachedAt = 0;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cachedAt) {
    tm t{};
    gmtime_r(&now, &t);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

std::optional<uint64_t> ParseContentLength(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which fits in 64 bits, so the loop
  // below cannot overflow. Leading zeros count as digits.
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    // Signs, inner blanks and lists such as "1, 2" are refused here.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

}  // namespace tavik::http
