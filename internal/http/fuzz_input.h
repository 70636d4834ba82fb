// Fuzz inputs that can say "many": the byte 0xFF followed by a count byte k
// stands for (k + 1) * 1024 copies of the byte before it. Heads and fields
// beyond 64 KiB, where the limits are, come from small inputs that way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "http/stream.h"

namespace tavik::http::fuzz {

inline std::string Expand(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 1 < size) {
      char c = out.empty() ? 'a' : out.back();
      out.append((size_t(data[++i]) + 1) * 1024, c);
      if (out.size() > (3u << 19)) break;
    } else {
      out.push_back(char(data[i]));
    }
  }
  return out;
}

// A peer's bytes, then the end of the stream; what is written to it is
// dropped. Reads come in pieces of at most `small` bytes for the first 4 KiB
// (to exercise the resumption of the head scan and the parsers), then of up
// to 4 KiB.
class ScriptStream final : public Stream {
 public:
  ScriptStream(std::string data, size_t small) : data_(std::move(data)), small_(small) {}
  Result<size_t> ReadSome(std::span<uint8_t> buf) override {
    std::lock_guard l(mu_);
    if (closed_) return Fail(ErrClosed);
    size_t n = std::min({buf.size(), data_.size() - pos_, pos_ < 4096 ? small_ : size_t(4096)});
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status WriteAll(std::span<const uint8_t>) override {
    std::lock_guard l(mu_);
    if (closed_) return Fail(ErrClosed);
    return Ok();
  }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  void Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  std::mutex mu_;
  std::string data_;
  size_t pos_ = 0;
  size_t small_;
  bool closed_ = false;
};

}  // namespace tavik::http::fuzz
