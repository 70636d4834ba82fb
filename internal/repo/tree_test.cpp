/*
 * Checks that listings, chunk indexes and snapshot manifests come back equal after encoding and
 * decoding, and that cut, extended or edited input is refused. Sample builds one listing with
 * files, a link and a folder; the listing tests encode it whole or after an edit, and the manifest
 * test takes its folder as root. The encoders return plain bytes and no error, so damaged values
 * reach the decoders, which have to report them.
 */
#include "repo/tree.h"

#include <gtest/gtest.h>

#include "repo/snapshot.h"

namespace tavik::repo {
namespace {

ContentID Id(uint8_t b) {
  std::array<uint8_t, ContentID::kSize> a{};
  a.fill(b);
  return ContentID(a);
}

// The entries stand in byte order ("G" is 0x47, "b" 0x62), as DecodeListing demands. Other tests
// reach them by index: 0 is a small file, 1 a larger one with inode fields, 4 the folder, so a new
// entry put in between would shift what those tests change.
std::vector<DirEntry> Sample() {
  DirSummary sum;
  sum.totalFileSize = 12345;
  sum.totalFileCount = 3;
  sum.totalDirCount = 1;
  sum.errorCount = 2;
  sum.maxModTimeNs = 1700000000123456789;
  sum.failedEntries = {{"x/y", "open x/y: Permission denied"}};
  return {
      {"Grüße.txt",
       EntryKind::kFile,
       0644,
       5,
       1600000000000000001,
       1000,
       1000,
       ObjectID::Direct(Id(1)),
       "",
       {}},
      {"big",
       EntryKind::kFile,
       0600,
       5 << 20,
       -5,
       0,
       0,
       ObjectID::Indirect(Id(2)),
       "",
       {},
       1700000000000000042,
       123456789012},
      {"empty", EntryKind::kFile, 0644, 0, 0, 0, 0, {}, "", {}},
      {"link", EntryKind::kSymlink, 0777, 4, 7, 0, 0, {}, "../target", {}},
      {"sub", EntryKind::kDir, 0755, 12345, 9, 0, 0, ObjectID::Direct(Id(3)), "", sum},
  };
}

TEST(Listing, RoundTrips) {
  auto entries = Sample();
  Bytes enc = EncodeListing(entries);
  auto dec = DecodeListing(enc);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(*dec, entries);
  // The smallest entries (found by the fuzzer: the count check was too strict).
  std::vector<DirEntry> tiny(3);
  tiny[0].name = "a";
  tiny[1].name = "b";
  tiny[2].name = "c";
  auto tinyDec = DecodeListing(EncodeListing(tiny));
  ASSERT_TRUE(tinyDec) << tinyDec.error().Message();
  EXPECT_EQ(*tinyDec, tiny);
  // A listing of no entries still has bytes of its own and is valid, unlike the zero-length input
  // the next test refuses.
  auto empty = DecodeListing(EncodeListing({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Listing, TruncatedOrExtendedListingsFailWithAClearError) {
  Bytes enc = EncodeListing(Sample());
  for (size_t n = 0; n < enc.size(); n++) {
    auto r = DecodeListing(std::span<const uint8_t>(enc.data(), n));
    ASSERT_FALSE(r) << "length " << n;
    EXPECT_TRUE(r.error().Message().starts_with("invalid folder listing: ")) << r.error().Message();
  }
  Bytes longer = enc;
  longer.push_back(0);
  EXPECT_FALSE(DecodeListing(longer));
}

// Structural damage that a bit flip could cause.
TEST(Listing, StructuralDamageIsRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<DirEntry>&)> edit;
  };
  // Indexes point into Sample. Entry 0 has 5 bytes, so losing its object is damage, while the
  // entry "empty" with size 0 and no object has to decode.
  std::vector<Case> cases = {
      {"out of order", [](auto& e) { std::swap(e[0], e[1]); }},
      {"duplicate", [](auto& e) { e[1].name = e[0].name; }},
      {"slash in name", [](auto& e) { e[0].name = "a/b"; }},
      {"dot-dot", [](auto& e) { e[0].name = ".."; }},
      {"folder without listing", [](auto& e) { e[4].object = {}; }},
      {"file without object", [](auto& e) { e[0].object = {}; }},
      {"negative size", [](auto& e) { e[1].size = -1; }},
  };
  for (auto& c : cases) {
    auto bad = Sample();
    c.edit(bad);
    EXPECT_FALSE(DecodeListing(EncodeListing(bad))) << c.name;
  }
}

// A listing of the first format version (files without inode change time and
// inode number), as repositories made before hold them.
TEST(Listing, ListingsOfTheFirstFormatVersionStillDecode) {
  // Kept as fixed bytes, since EncodeListing takes no version and can't be asked for the old form.
  auto v1 = HexDecode(
      "5456444c010305612e74787401a4030aaab4deffbbe1abb42ce807e807010102030405060708090a0b0c0d0e0f1011121314"
      "15161718191a1b1c1d1e1f20016c03ff03000e00000005612e7478740373756202ed030a12000001a0a1a2a3a4a5a6a7a8a9"
      "aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf0a02000000001200");
  ASSERT_TRUE(v1);
  auto dec = DecodeListing(*v1);
  ASSERT_TRUE(dec) << dec.error().Message();
  ASSERT_EQ(dec->size(), 3u);
  const DirEntry& f = (*dec)[0];
  EXPECT_EQ(f.name, "a.txt");
  EXPECT_EQ(f.kind, EntryKind::kFile);
  EXPECT_EQ(f.mode, 0644u);
  EXPECT_EQ(f.size, 5);
  EXPECT_EQ(f.mtimeNs, 1600000000123456789);
  EXPECT_EQ(f.uid, 1000u);
  EXPECT_EQ(f.object.content.Bytes()[31], 0x20);
  // UnchangedFile takes two zeros as not recorded and then goes by size, mtime and mode alone, so
  // made-up values here would make old files look changed.
  EXPECT_EQ(f.ctimeNs, 0);  // not recorded then
  EXPECT_EQ(f.inode, 0u);
  EXPECT_EQ((*dec)[1].linkTarget, "a.txt");
  ASSERT_TRUE((*dec)[2].summary);
  EXPECT_EQ((*dec)[2].summary->totalFileCount, 1);
}

TEST(Listing, SortEntriesRejectsBadNames) {
  auto e = Sample();
  std::reverse(e.begin(), e.end());
  ASSERT_TRUE(SortEntries(e));
  EXPECT_EQ(e.front().name, "Grüße.txt");
  // The copy goes to the far end, so the two equal names meet only once the entries are sorted.
  e.push_back(e.front());
  EXPECT_FALSE(SortEntries(e));
}

TEST(ChunkIndex, RoundTripsAndRejectsDamage) {
  // The first and third chunk are the same: a file may hold one chunk twice, and the index has to
  // keep both, in order.
  std::vector<ChunkRef> refs = {{Id(1), 1 << 20}, {Id(2), 777}, {Id(1), 1 << 20}};
  Bytes enc = EncodeChunkIndex(refs);
  auto dec = DecodeChunkIndex(enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, refs);
  for (size_t n = 0; n < enc.size(); n++)
    EXPECT_FALSE(DecodeChunkIndex(std::span<const uint8_t>(enc.data(), n)));
  EXPECT_FALSE(DecodeChunkIndex(EncodeChunkIndex(std::vector<ChunkRef>{{Id(1), 0}})));
}

TEST(Manifest, RoundTripsAndRejectsDamage) {
  SnapshotManifest m;
  m.source = {"pc", "tavik", "/home/ä/docs"};
  m.description = "d";
  m.startTime = FromUnixNanos(1700000000000000001);
  m.endTime = FromUnixNanos(1700000001000000002);
  m.stats.totalFileCount = 3;
  m.stats.errorCount = 2;
  m.stats.cachedFiles = 1;
  m.root = Sample()[4];
  m.root.name = "docs";
  m.incompleteReason = "checkpoint";
  Bytes enc = EncodeManifest(m);
  auto dec = DecodeManifest(enc);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(dec->source, m.source);
  EXPECT_EQ(dec->startTime, m.startTime);
  EXPECT_EQ(dec->endTime, m.endTime);
  EXPECT_EQ(dec->stats, m.stats);
  EXPECT_EQ(dec->root, m.root);
  EXPECT_EQ(dec->incompleteReason, "checkpoint");

  for (size_t n : {size_t(0), size_t(1), enc.size() / 2, enc.size() - 1}) {
    auto r = DecodeManifest(std::span<const uint8_t>(enc.data(), n));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("invalid snapshot manifest: ")) << r.error().Message();
  }
  std::string text(AsText(enc));
  // Edits the encoded text instead of the struct, to get values the encoder wouldn't write:
  // another version, a number as a string, an object ID that doesn't parse. The object pattern
  // leaves out the closing quote, so the rest of the text stays as it was.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"version\":1", "\"version\":2"},
           {"\"totalFileCount\":3", "\"totalFileCount\":\"3\""},
           {"\"object\":\"" + m.root.object.String(), "\"object\":\"zz"}}) {
    std::string t = text;
    auto pos = t.find(from);
    // Without a match, replace would throw for a position of npos; the check names the pattern
    // instead.
    ASSERT_NE(pos, std::string::npos) << from;
    t.replace(pos, from.size(), to);
    EXPECT_FALSE(DecodeManifest(AsBytes(t))) << to;
  }
}

}  // namespace
}  // namespace tavik::repo
