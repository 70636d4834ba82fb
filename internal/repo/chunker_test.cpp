#include "repo/chunker.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "base/crypto.h"
#include "repo/snapshot_testutil.h"

namespace tavik::repo {
namespace {

std::vector<std::span<const uint8_t>> Split(const Chunker& c, std::span<const uint8_t> data) {
  std::vector<std::span<const uint8_t>> out;
  while (!data.empty()) {
    size_t n = c.Cut(data);
    out.push_back(data.first(n));
    data = data.subspan(n);
  }
  return out;
}

std::set<std::string> Digests(const std::vector<std::span<const uint8_t>>& chunks) {
  std::set<std::string> s;
  for (auto c : chunks) {
    auto d = Sha256(c);
    s.emplace(d.begin(), d.end());
  }
  return s;
}

TEST(Chunker, CutsRandomDataWithinBoundsAroundTheAverage) {
  Chunker c;
  Bytes data = testutil::RandomBytes(64 << 20, 1);
  auto chunks = Split(c, data);
  size_t total = 0;
  for (size_t i = 0; i < chunks.size(); i++) {
    total += chunks[i].size();
    EXPECT_LE(chunks[i].size(), c.Params().maxSize);
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].size(), c.Params().minSize);
    }
  }
  EXPECT_EQ(total, data.size());
  double avg = double(data.size()) / chunks.size();
  EXPECT_GT(avg, 0.8 * (1 << 20));
  EXPECT_LT(avg, 2.0 * (1 << 20));
  // Same input, same cuts.
  EXPECT_EQ(Digests(Split(c, data)), Digests(chunks));
}

TEST(Chunker, InsertOrEditChangesOnlyNearbyChunks) {
  Chunker c;
  Bytes data = testutil::RandomBytes(32 << 20, 2);
  auto before = Digests(Split(c, data));
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
  };
  std::vector<Case> cases = {
      {"insert at front",
       [](Bytes& d) {
         d.insert(d.begin(), {1, 2, 3, 4, 5});
       }},
      {"flip one byte in the middle", [](Bytes& d) { d[d.size() / 2] ^= 0x5A; }},
      {"delete a run", [](Bytes& d) { d.erase(d.begin() + (10 << 20), d.begin() + (10 << 20) + 777); }},
  };
  for (auto& tc : cases) {
    Bytes edited = data;
    tc.edit(edited);
    auto after = Digests(Split(c, edited));
    size_t fresh = 0;
    for (auto& d : after) fresh += !before.contains(d);
    EXPECT_LE(fresh, 2u) << tc.name;
    EXPECT_GT(after.size(), 10u) << tc.name;
  }
}

TEST(Chunker, SeedMovesBoundariesAndLowEntropyStaysBounded) {
  Bytes data = testutil::RandomBytes(16 << 20, 3);
  auto a = Digests(Split(Chunker(ChunkerParams::Default(), 1), data));
  auto b = Digests(Split(Chunker(ChunkerParams::Default(), 2), data));
  size_t common = 0;
  for (auto& d : a) common += b.contains(d);
  EXPECT_LT(common, a.size() / 2);

  Chunker c;
  Bytes zeros(20 << 20, 0);
  for (auto ch : Split(c, zeros)) EXPECT_LE(ch.size(), c.Params().maxSize);
  // Tails shorter than the minimum are one chunk; empty input is no chunk.
  Bytes small(1000, 7);
  EXPECT_EQ(c.Cut(small), 1000u);
  EXPECT_EQ(c.Cut({}), 0u);
}

// A stream handed over in pieces of any size is cut exactly where the whole
// buffer is, and the scan never needs more than the chunk being cut.
TEST(Chunker, NextOverPiecesCutsAsCutOverTheWhole) {
  Chunker c;
  Bytes data = testutil::RandomBytes(24 << 20, 3);
  // Long runs of one byte reach the maximum size without a cut.
  std::fill(data.begin() + (5 << 20), data.begin() + (14 << 20), uint8_t{9});
  std::vector<size_t> want;
  for (auto ch : Split(c, data)) want.push_back(ch.size());
  for (size_t piece : {size_t{4096}, size_t{333} << 10, size_t{1} << 20, size_t{5} << 20}) {
    std::vector<size_t> got;
    size_t start = 0, end = 0;
    Chunker::Scan scan;
    while (start < data.size()) {
      size_t n = c.Next(std::span(data).subspan(start, end - start), end == data.size(), scan);
      if (n == 0) {
        end = std::min(data.size(), end + piece);
        continue;
      }
      EXPECT_LE(end - start, n + piece) << piece;
      got.push_back(n);
      start += n;
      scan = {};
    }
    EXPECT_EQ(got, want) << "pieces of " << piece;
  }
}

// The cut by definition, one byte at a time: the gear hash over the bytes
// from 64 before minSize, the first position from minSize on whose hash has
// none of the mask's top bits set (harder before the average size).
size_t ReferenceCut(const ChunkerParams& p, uint64_t seed, std::span<const uint8_t> d) {
  std::array<uint64_t, 256> gear;
  uint64_t s = seed ^ 0x6A09E667F3BCC908ull;
  for (auto& g : gear) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    g = z ^ (z >> 31);
  }
  if (d.size() <= p.minSize) return d.size();
  int bits = std::countr_zero(p.avgSize);
  uint64_t small = ~uint64_t{0} << (64 - bits - 2), large = ~uint64_t{0} << (64 - bits + 2);
  size_t end = std::min(d.size(), p.maxSize);
  uint64_t h = 0;
  for (size_t i = p.minSize - 64; i < end; i++) {
    h = (h << 1) + gear[d[i]];
    if (i >= p.minSize && (h & (i < p.avgSize ? small : large)) == 0) return i + 1;
  }
  return end;
}

// The cuts are part of what a repository stores (equal data must cut alike
// across versions): they stay those of the definition for every kind of
// data, for the default sizes and small ones, cut whole and in pieces.
TEST(Chunker, CutsWhereTheDefinitionCuts) {
  Bytes random = testutil::RandomBytes(40 << 20, 11);
  Bytes mixed = random;
  // Runs of one byte (no cut until the maximum), text-like bytes of few values.
  std::fill(mixed.begin() + (3 << 20), mixed.begin() + (9 << 20), uint8_t{0});
  for (size_t i = 20 << 20; i < (30 << 20); i++) mixed[i] = uint8_t('a' + random[i] % 7);
  struct Case {
    const char* name;
    ChunkerParams p;
    uint64_t seed;
    const Bytes* data;
  };
  const Case cases[] = {
      {"default, random", ChunkerParams::Default(), 0, &random},
      {"default, runs and text, other seed", ChunkerParams::Default(), 99, &mixed},
      {"small sizes", {4096, 16384, 65536}, 5, &mixed},
      {"tiny sizes", {64, 256, 1024}, 6, &mixed},
  };
  for (const auto& tc : cases) {
    Chunker c(tc.p, tc.seed);
    std::span<const uint8_t> rest(*tc.data);
    size_t cuts = 0;
    while (!rest.empty()) {
      size_t want = ReferenceCut(tc.p, tc.seed, rest);
      ASSERT_EQ(c.Cut(rest), want) << tc.name << " at " << tc.data->size() - rest.size();
      // The same cut from pieces: the scan resumes where it stopped.
      size_t piece = 1 + (cuts * 7919) % (tc.p.maxSize / 3), have = 0;
      Chunker::Scan scan;
      size_t got = 0;
      while (got == 0) {
        have = std::min(rest.size(), have + piece);
        got = c.Next(rest.first(have), have == rest.size(), scan);
      }
      ASSERT_EQ(got, want) << tc.name << " in pieces of " << piece;
      rest = rest.subspan(want);
      cuts++;
    }
    EXPECT_GT(cuts, 20u) << tc.name;
  }
}

}  // namespace
}  // namespace tavik::repo
