// Content-defined chunking (FastCDC with normalised chunking): a file is cut
// where a gear hash over the last 64 bytes has enough zero bits, so an insert
// or edit moves only the cuts near it and every other chunk deduplicates.
//
//   Chunker c(ChunkerParams::Default(), seed);
//   size_t n = c.Cut(buf);   // buf holds >= MaxSize bytes, or the file's tail
//
// A stream read in pieces is cut with Next, which resumes its scan where the
// previous call for the same chunk stopped, so the reader needs to hold no
// more than the chunk being cut.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavik::repo {

struct ChunkerParams {
  size_t minSize;
  size_t avgSize;  // a power of two
  size_t maxSize;
  // 512 KiB .. 4 MiB, around 1 MiB on average.
  static ChunkerParams Default() { return {512 << 10, 1 << 20, 4 << 20}; }
};

class Chunker {
 public:
  // `seed` selects the gear table; a repository uses a seed derived from its
  // keys so that chunk boundaries don't reveal content to the storage.
  explicit Chunker(ChunkerParams p = ChunkerParams::Default(), uint64_t seed = 0);

  // Length of the first chunk of `data`. `data` must hold at least maxSize
  // bytes unless it is the rest of the stream; then the whole rest may be one
  // chunk. Returns 0 only for empty input.
  size_t Cut(std::span<const uint8_t> data) const;

  // Where Next stopped scanning the current chunk.
  struct Scan {
    size_t pos = 0;
    uint64_t hash = 0;
  };
  // The length of the chunk that starts at `data`'s first byte, or 0 when
  // `data` (the bytes of that chunk read so far) doesn't tell yet and isn't
  // `final` (the rest of the stream). Call it again with the same `scan` and
  // more bytes; reset `scan` for the next chunk. Cuts are those of Cut.
  size_t Next(std::span<const uint8_t> data, bool final, Scan& scan) const;

  const ChunkerParams& Params() const { return p_; }

 private:
  ChunkerParams p_;
  uint64_t maskSmall_;  // used before avgSize: harder to match
  uint64_t maskLarge_;  // used after avgSize: easier to match
  std::array<uint64_t, 256> gear_;
};

}  // namespace tavik::repo
