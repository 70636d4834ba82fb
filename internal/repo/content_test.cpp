#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "repo/content.h"
#include "repo/fsstorage.h"
#include "repo/testutil_storage.h"

namespace tavik::repo {
namespace {

namespace fs = std::filesystem;
using testutil::CountingStorage;

Bytes randomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

Bytes textData(size_t n, uint32_t seed) {
  static const char* words[] = {"backup ", "buddy ", "snapshot ", "folder ", "restore ", "pack ", "index "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    std::string_view w = words[rng() % 7];
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavik-content-" + HexEncode(RandomBytes(6)));
    fs_ = *NewFilesystemStorage({dir_ / "storage", /*sync=*/false});
    st_ = std::make_shared<CountingStorage>(fs_);
    FormatOptions fo;
    fo.scryptLogN = 10;
    fo.params.dataPackSize = 1 << 20;
    fo.params.metadataPackSize = 64 << 10;
    auto f = CreateFormat(ctx_, *st_, "pw", fo);
    ASSERT_TRUE(f) << f.error().Message();
    format_ = *f;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<ContentManager> open(ContentOptions o = {}) {
    auto cm = ContentManager::Open(ctx_, st_, format_, std::move(o));
    EXPECT_TRUE(cm) << cm.error().Message();
    return cm ? std::move(*cm) : nullptr;
  }
  ContentOptions cached(const std::string& name = "cache") {
    ContentOptions o;
    o.cacheDir = dir_ / name;
    return o;
  }
  std::vector<BlobID> blobs(std::string_view prefix) {
    auto l = ListAllBlobs(ctx_, *fs_, prefix);
    std::vector<BlobID> ids;
    for (auto& m : *l) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  fs::path blobPath(const BlobID& id) {
    for (auto& e : fs::recursive_directory_iterator(dir_ / "storage")) {
      if (e.path().filename() == id) return e.path();
    }
    return {};
  }
  void flipByte(const BlobID& id, int64_t at) {
    Bytes b;
    ASSERT_TRUE(fs_->GetBlob(ctx_, id, 0, -1, b));
    if (at < 0) at += static_cast<int64_t>(b.size());
    b[static_cast<size_t>(at)] ^= 0x10;
    ASSERT_TRUE(fs_->PutBlob(ctx_, id, b));
  }
  void truncate(const BlobID& id, size_t keep) {
    Bytes b;
    ASSERT_TRUE(fs_->GetBlob(ctx_, id, 0, -1, b));
    b.resize(keep);
    ASSERT_TRUE(fs_->PutBlob(ctx_, id, b));
  }

  fs::path dir_;
  std::shared_ptr<BlobStorage> fs_;
  std::shared_ptr<CountingStorage> st_;
  Format format_;
  Context ctx_ = Context::Background();
};

TEST_F(ContentTest, RoundTripBeforeAndAfterFlushAndReopen) {
  struct Case {
    std::string name;
    Bytes data;
    ContentKind kind;
    bool compressible;
  };
  std::vector<Case> cases = {
      {"empty", {}, ContentKind::kData, false},
      {"one byte", {42}, ContentKind::kData, false},
      {"small text", textData(100, 1), ContentKind::kMetadata, true},
      {"compressible", textData(200 << 10, 2), ContentKind::kData, true},
      {"random", randomData(3 << 20, 3), ContentKind::kData, false},
      {"random listing", randomData(100 << 10, 4), ContentKind::kMetadata, false},
  };
  auto cm = open();
  std::vector<ContentID> ids;
  for (const auto& c : cases) {
    auto id = cm->Write(ctx_, c.data, c.kind);
    ASSERT_TRUE(id) << c.name << ": " << id.error().Message();
    EXPECT_EQ(*id, cm->ComputeID(c.data)) << c.name;
    ids.push_back(*id);
    auto back = cm->Read(ctx_, *id);  // still in memory or uploading
    ASSERT_TRUE(back) << c.name << ": " << back.error().Message();
    EXPECT_EQ(*back, c.data) << c.name;
  }
  ASSERT_TRUE(cm->Flush(ctx_));
  for (size_t i = 0; i < cases.size(); i++) {
    auto info = cm->Info(ids[i]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->compressed, cases[i].compressible) << cases[i].name;
    EXPECT_EQ(info->packID[0], cases[i].kind == ContentKind::kData ? 'p' : 'q') << cases[i].name;
    EXPECT_EQ(info->originalLength, cases[i].data.size());
  }
  cm.reset();
  auto again = open();
  for (size_t i = 0; i < cases.size(); i++) {
    auto back = again->Read(ctx_, ids[i]);
    ASSERT_TRUE(back) << cases[i].name << ": " << back.error().Message();
    EXPECT_EQ(*back, cases[i].data) << cases[i].name;
  }
  EXPECT_TRUE(
      again->Write(ctx_, Bytes((64u << 20) + 1), ContentKind::kData).error().Message().find("too large") !=
      std::string::npos);
  EXPECT_TRUE(again->Read(ctx_, again->ComputeID(AsBytes("never written"))).error().Is(ErrContentNotFound));

  // The same data in another repository gets another ID (keyed hash).
  FormatOptions fo;
  fo.scryptLogN = 10;
  auto otherStore = *NewFilesystemStorage({dir_ / "other", false});
  auto other = *CreateFormat(ctx_, *otherStore, "pw", fo);
  auto ocm = *ContentManager::Open(ctx_, otherStore, other, {});
  EXPECT_NE(ocm->ComputeID(cases[2].data), ids[2]);
}

TEST_F(ContentTest, ConcurrentWritersDeduplicate) {
  constexpr int kThreads = 8, kShared = 120, kOwn = 30;
  std::vector<Bytes> shared;
  for (int i = 0; i < kShared; i++) shared.push_back(randomData(20000 + i, 100 + i));
  auto cm = open();
  std::vector<std::vector<std::pair<ContentID, Bytes>>> own(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kShared; i++) {
        auto& d = shared[(i + t * 7) % kShared];
        auto id = cm->Write(ctx_, d, ContentKind::kData);
        ASSERT_TRUE(id);
        // Another writer may still be sealing this content into its pack.
        auto back = cm->Read(ctx_, *id);
        ASSERT_TRUE(back) << back.error().Message();
        ASSERT_EQ(*back, d);
        if (i < kOwn) {
          Bytes mine = randomData(30000, 1000 * (t + 1) + i);
          auto id = cm->Write(ctx_, mine, i % 2 ? ContentKind::kData : ContentKind::kMetadata);
          ASSERT_TRUE(id);
          own[t].emplace_back(*id, std::move(mine));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(cm->Flush(ctx_));
  auto s = cm->Stats();
  EXPECT_EQ(s.contentsWritten, uint64_t{kShared + kThreads * kOwn});
  EXPECT_EQ(s.contentsDeduped, uint64_t{(kThreads - 1) * kShared});

  // Writing it all again stores nothing and writes no index.
  int putsBefore = st_->puts;
  for (auto& d : shared) ASSERT_TRUE(cm->Write(ctx_, d, ContentKind::kData));
  ASSERT_TRUE(cm->Flush(ctx_));
  EXPECT_EQ(st_->puts, putsBefore);
  cm.reset();

  auto again = open();
  for (auto& d : shared) EXPECT_EQ(*again->Read(ctx_, again->ComputeID(d)), d);
  for (auto& list : own) {
    for (auto& [id, d] : list) EXPECT_EQ(*again->Read(ctx_, id), d);
  }
  auto v = again->Verify(ctx_, {.readContents = true});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Ok()) << v->problems.front().Message();
  EXPECT_EQ(v->contentsChecked, uint64_t{kShared + kThreads * kOwn});
}

// Packs stored but never indexed (a crash before Flush finished): the contents
// stay invisible, the repository verifies, takes new writes, and maintenance
// removes the orphans.
TEST_F(ContentTest, InterruptedUploadLeavesUsableRepository) {
  std::vector<Bytes> data;
  for (int i = 0; i < 6; i++) data.push_back(randomData(700 << 10, 50 + i));
  {
    auto cm = open();
    for (auto& d : data) ASSERT_TRUE(cm->Write(ctx_, d, ContentKind::kData));
    // Wait for the sealed packs to be stored, then "crash" without an index.
    for (int i = 0; i < 500 && cm->Stats().packsUploaded < 2; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(cm->Stats().packsUploaded, 2u);
  }
  EXPECT_GE(blobs("p").size(), 2u);
  EXPECT_TRUE(blobs("i").empty());

  auto cm = open();
  for (auto& d : data) EXPECT_FALSE(cm->Has(cm->ComputeID(d)));
  auto v = cm->Verify(ctx_);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Ok());
  EXPECT_GE(v->unreferencedPacks, 2u);

  for (auto& d : data) ASSERT_TRUE(cm->Write(ctx_, d, ContentKind::kData));
  ASSERT_TRUE(cm->Flush(ctx_));
  auto gc = cm->CollectGarbage(ctx_,
                               [&] {
                                 ContentIDSet live;
                                 for (auto& d : data) live.insert(cm->ComputeID(d));
                                 return live;
                               }(),
                               {.minPackAge = std::chrono::seconds(0)});
  ASSERT_TRUE(gc) << gc.error().Message();
  EXPECT_GE(gc->unreferencedPacksDeleted, 2u);
  cm.reset();

  auto again = open();
  for (auto& d : data) EXPECT_EQ(*again->Read(ctx_, again->ComputeID(d)), d);
  v = again->Verify(ctx_);
  EXPECT_TRUE(v->Ok());
  EXPECT_EQ(v->unreferencedPacks, 0u);
}

// An index naming a pack the storage lost: the entries are forgotten at open,
// Verify names the pack, writing the data again repairs it, and compaction
// drops the stale index.
TEST_F(ContentTest, IndexedPackMissing) {
  Bytes a = randomData(900 << 10, 7), b = randomData(900 << 10, 8);
  ContentID ia, ib;
  BlobID lost;
  {
    auto cm = open();
    ia = *cm->Write(ctx_, a, ContentKind::kData);
    ASSERT_TRUE(cm->Flush(ctx_));
    ib = *cm->Write(ctx_, b, ContentKind::kData);
    ASSERT_TRUE(cm->Flush(ctx_));
    lost = cm->Info(ia)->packID;
  }
  ASSERT_TRUE(fs_->DeleteBlob(ctx_, lost));
  auto cm = open();
  EXPECT_FALSE(cm->Has(ia));
  EXPECT_TRUE(cm->Read(ctx_, ia).error().Is(ErrContentNotFound));
  EXPECT_EQ(*cm->Read(ctx_, ib), b);
  auto v = cm->Verify(ctx_);
  ASSERT_EQ(v->problems.size(), 1u);
  EXPECT_NE(v->problems[0].Message().find(lost), std::string::npos);
  EXPECT_NE(v->problems[0].Message().find("missing"), std::string::npos);

  EXPECT_EQ(*cm->Write(ctx_, a, ContentKind::kData), ia);
  EXPECT_EQ(cm->Stats().contentsWritten, 1u);  // stored again, not deduplicated away
  ASSERT_TRUE(cm->CompactIndexes(ctx_));
  EXPECT_EQ(blobs("i").size(), 1u);
  cm.reset();
  auto again = open();
  EXPECT_EQ(*again->Read(ctx_, ia), a);
  EXPECT_TRUE(again->Verify(ctx_)->Ok());
}

// A newer index naming a lost pack must not hide an older index's good entry
// for the same content.
TEST_F(ContentTest, GoodEntryWinsOverNewerEntryOfMissingPack) {
  Bytes a = randomData(200 << 10, 12);
  ContentID id;
  Bytes oldIndex, oldPack;
  BlobID oldIndexID, oldPackID;
  {
    auto cm = open();
    id = *cm->Write(ctx_, a, ContentKind::kData);
    ASSERT_TRUE(cm->Flush(ctx_));
  }
  oldIndexID = blobs("i").at(0);
  oldPackID = blobs("p").at(0);
  ASSERT_TRUE(fs_->GetBlob(ctx_, oldIndexID, 0, -1, oldIndex));
  ASSERT_TRUE(fs_->GetBlob(ctx_, oldPackID, 0, -1, oldPack));
  ASSERT_TRUE(fs_->DeleteBlob(ctx_, oldIndexID));
  ASSERT_TRUE(fs_->DeleteBlob(ctx_, oldPackID));
  {
    auto cm = open();
    ASSERT_TRUE(cm->Write(ctx_, a, ContentKind::kData));
    ASSERT_TRUE(cm->Flush(ctx_));
  }
  BlobID newPackID = blobs("p").at(0);
  ASSERT_TRUE(fs_->PutBlob(ctx_, oldIndexID, oldIndex));
  ASSERT_TRUE(fs_->PutBlob(ctx_, oldPackID, oldPack));
  ASSERT_TRUE(fs_->DeleteBlob(ctx_, newPackID));

  auto cm = open();
  EXPECT_EQ(cm->Info(id)->packID, oldPackID);
  EXPECT_EQ(*cm->Read(ctx_, id), a);
  auto v = cm->Verify(ctx_);
  ASSERT_EQ(v->problems.size(), 1u);
  EXPECT_NE(v->problems[0].Message().find(newPackID), std::string::npos);
}

// Damage to any blob is reported as corruption of that blob, never as other
// data and never as a crash.
TEST_F(ContentTest, DamagedBlobsAreDetected) {
  Bytes data = randomData(300 << 10, 9);
  Bytes meta = textData(5000, 10);
  ContentID di, mi;
  {
    auto cm = open();
    di = *cm->Write(ctx_, data, ContentKind::kData);
    mi = *cm->Write(ctx_, meta, ContentKind::kMetadata);
    ASSERT_TRUE(cm->Flush(ctx_));
  }
  BlobID dp = blobs("p").at(0), mp = blobs("q").at(0), ix = blobs("i").at(0);
  Bytes orig;

  struct Case {
    std::string name;
    BlobID blob;
    std::function<void()> damage;
    ContentID read;
    Error want;
  };
  std::vector<Case> cases = {
      {"flip in data pack", dp, [&] { flipByte(dp, 100); }, di, ErrCorruptContent},
      {"truncated data pack", dp, [&] { truncate(dp, 1000); }, di, ErrCorruptPack},
      {"flip in metadata pack", mp, [&] { flipByte(mp, 40); }, mi, ErrCorruptContent},
      {"truncated metadata pack", mp, [&] { truncate(mp, 100); }, mi, ErrCorruptPack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs_->GetBlob(ctx_, c.blob, 0, -1, orig));
    c.damage();
    // checkPacksOnOpen off: the storage shows a pack that reads badly.
    auto cm = open({.checkPacksOnOpen = false});
    auto r = cm->Read(ctx_, c.read);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Message();
    auto v = cm->Verify(ctx_, {.readContents = true});
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->Ok());
    ASSERT_TRUE(fs_->PutBlob(ctx_, c.blob, orig));
  }

  // A damaged index: open still works (its contents are unknown), Verify
  // reports it and garbage collection refuses to delete anything.
  for (auto damage :
       {std::function<void()>([&] { flipByte(ix, 20); }), std::function<void()>([&] { truncate(ix, 10); })}) {
    ASSERT_TRUE(fs_->GetBlob(ctx_, ix, 0, -1, orig));
    damage();
    auto cm = open();
    EXPECT_FALSE(cm->Has(di));
    auto v = cm->Verify(ctx_);
    ASSERT_EQ(v->problems.size(), 1u);
    EXPECT_TRUE(v->problems[0].Is(ErrCorruptIndex));
    auto gc = cm->CollectGarbage(ctx_, {}, {.minPackAge = std::chrono::seconds(0)});
    ASSERT_FALSE(gc);
    EXPECT_TRUE(gc.error().Is(ErrCorruptIndex));
    EXPECT_EQ(blobs("p").size(), 1u);
    ASSERT_TRUE(fs_->PutBlob(ctx_, ix, orig));
  }
  // An index blob renamed by the storage is refused too (its ID is bound in).
  ASSERT_TRUE(fs_->PutBlob(ctx_, "i" + std::string(32, '0'), orig));
  ASSERT_TRUE(fs_->DeleteBlob(ctx_, ix));
  auto cm = open();
  EXPECT_FALSE(cm->Has(di));
  EXPECT_TRUE(cm->Verify(ctx_)->problems.at(0).Is(ErrCorruptIndex));
}

// Blobs of an earlier repository whose format blob was lost: a new repository
// created on the same storage ignores them instead of reporting damage, and
// maintenance removes the old packs and indexes.
TEST_F(ContentTest, BlobsOfAnotherRepositoryAreIgnored) {
  Bytes a = randomData(100 << 10, 16);
  {
    auto cm = open();
    ASSERT_TRUE(cm->Write(ctx_, a, ContentKind::kData));
    ASSERT_TRUE(cm->Write(ctx_, textData(3000, 17), ContentKind::kMetadata));
    ASSERT_TRUE(cm->PutManifest(ctx_, "s", "old", AsBytes("old snapshot")));
    ASSERT_TRUE(cm->Flush(ctx_));
  }
  ASSERT_TRUE(fs_->DeleteBlob(ctx_, std::string(kFormatBlobID)));
  FormatOptions fo;
  fo.scryptLogN = 10;
  fo.params.dataPackSize = 1 << 20;
  format_ = *CreateFormat(ctx_, *st_, "pw", fo);

  auto cm = open();
  EXPECT_FALSE(cm->Has(cm->ComputeID(a)));
  auto v = cm->Verify(ctx_);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Ok()) << v->problems.at(0).Message();
  EXPECT_EQ(v->unreferencedPacks, 2u);
  auto old = cm->GetManifest(ctx_, "s", "old");
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(ErrManifestNotFound)) << old.error().Message();

  ASSERT_TRUE(cm->Write(ctx_, a, ContentKind::kData));
  ASSERT_TRUE(cm->Flush(ctx_));
  auto gc = cm->CollectGarbage(ctx_, {cm->ComputeID(a)}, {.minPackAge = std::chrono::seconds(0)});
  ASSERT_TRUE(gc) << gc.error().Message();
  EXPECT_EQ(gc->unreferencedPacksDeleted, 2u);
  EXPECT_EQ(blobs("p").size(), 1u);
  EXPECT_EQ(blobs("i").size(), 1u);
  cm.reset();
  EXPECT_EQ(*open()->Read(ctx_, open()->ComputeID(a)), a);
}

TEST_F(ContentTest, Manifests) {
  auto cm = open();
  Bytes big = textData(300 << 10, 11);
  ASSERT_TRUE(cm->PutManifest(ctx_, "s", "0001", AsBytes("first")));
  ASSERT_TRUE(cm->PutManifest(ctx_, "s", "0002", big));
  ASSERT_TRUE(cm->PutManifest(ctx_, "k", "x", AsBytes("other prefix")));
  EXPECT_EQ(AsText(*cm->GetManifest(ctx_, "s", "0001")), "first");
  EXPECT_EQ(*cm->GetManifest(ctx_, "s", "0002"), big);
  Bytes stored;
  ASSERT_TRUE(fs_->GetBlob(ctx_, "s0002", 0, -1, stored));
  EXPECT_LT(stored.size(), big.size() / 2);                     // compressed
  EXPECT_EQ(AsText(stored).find("backup"), std::string::npos);  // and not readable

  auto list = cm->ListManifests(ctx_, "s");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "0001");
  EXPECT_EQ((*list)[1].name, "0002");

  EXPECT_TRUE(cm->GetManifest(ctx_, "s", "0003").error().Is(ErrManifestNotFound));
  ASSERT_TRUE(cm->DeleteManifest(ctx_, "s", "0001"));
  ASSERT_TRUE(cm->DeleteManifest(ctx_, "s", "0001"));
  EXPECT_TRUE(cm->GetManifest(ctx_, "s", "0001").error().Is(ErrManifestNotFound));

  // Flipped, truncated or renamed manifests are refused.
  ASSERT_TRUE(fs_->GetBlob(ctx_, "s0002", 0, -1, stored));
  for (size_t at : {size_t{0}, size_t{1}, size_t{20}, stored.size() - 1}) {
    Bytes bad = stored;
    bad[at] ^= 1;
    ASSERT_TRUE(fs_->PutBlob(ctx_, "s0002", bad));
    auto r = cm->GetManifest(ctx_, "s", "0002");
    ASSERT_FALSE(r) << at;
    EXPECT_TRUE(r.error().Is(ErrCorruptManifest)) << r.error().Message();
  }
  ASSERT_TRUE(fs_->PutBlob(ctx_, "s0002", std::span<const uint8_t>(stored).first(10)));
  EXPECT_TRUE(cm->GetManifest(ctx_, "s", "0002").error().Is(ErrCorruptManifest));
  ASSERT_TRUE(fs_->PutBlob(ctx_, "s0009", stored));
  EXPECT_TRUE(cm->GetManifest(ctx_, "s", "0009").error().Is(ErrCorruptManifest));

  for (auto [prefix, name] : std::vector<std::pair<std::string, std::string>>{{"p", "1"},
                                                                              {"q", "1"},
                                                                              {"i", "1"},
                                                                              {"", "1"},
                                                                              {"S", "1"},
                                                                              {"s/", "1"},
                                                                              {"s", ""},
                                                                              {"s", "a/b"},
                                                                              {"tavik", ".repository"}}) {
    EXPECT_FALSE(cm->PutManifest(ctx_, prefix, name, AsBytes("x"))) << prefix << name;
  }
}

// With a cache folder, a new open and metadata reads touch the storage only
// for listings; without cached packs, one metadata pack is fetched once
// however many of its contents are read.
TEST_F(ContentTest, CacheKeepsReadsLocal) {
  std::vector<Bytes> metas;
  std::vector<ContentID> ids;
  {
    auto cm = open(cached());
    for (int i = 0; i < 20; i++) {
      metas.push_back(textData(2000 + i, 200 + i));
      ids.push_back(*cm->Write(ctx_, metas.back(), ContentKind::kMetadata));
    }
    ASSERT_TRUE(cm->Flush(ctx_));
  }
  ASSERT_EQ(blobs("q").size(), 1u);
  st_->ResetCounts();
  {
    auto cm = open(cached());
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(*cm->Read(ctx_, ids[i]), metas[i]);
    EXPECT_EQ(st_->gets, 0);
    EXPECT_EQ(st_->lists, 3);  // indexes, data packs, metadata packs
  }
  st_->ResetCounts();
  {
    auto cm = open(cached("fresh-cache"));
    EXPECT_EQ(st_->GetsWithPrefix('i'), 1);
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(*cm->Read(ctx_, ids[i]), metas[i]);
    EXPECT_EQ(st_->GetsWithPrefix('q'), 1);
  }
  // A damaged cache file is noticed and replaced from the storage.
  for (auto& e : fs::recursive_directory_iterator(dir_ / "fresh-cache")) {
    if (e.is_regular_file() && e.path().filename().string()[0] == 'q') {
      auto text = *ReadFile(e.path());
      text[50] ^= 1;
      ASSERT_TRUE(WriteFileAtomic(e.path(), text, {.sync = false}));
    }
  }
  st_->ResetCounts();
  auto cm = open(cached("fresh-cache"));
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(*cm->Read(ctx_, ids[i]), metas[i]);
  EXPECT_GE(st_->GetsWithPrefix('q'), 1);
}

TEST_F(ContentTest, ReadManyUsesFewRequests) {
  std::vector<Bytes> data;
  std::vector<ContentID> ids;
  {
    auto cm = open();
    for (int i = 0; i < 60; i++) {
      data.push_back(randomData(5000 + i * 100, 300 + i));
      ids.push_back(*cm->Write(ctx_, data.back(), ContentKind::kData));
    }
    ASSERT_TRUE(cm->Flush(ctx_));
  }
  auto cm = open();
  st_->ResetCounts();
  std::vector<ContentID> want = ids;
  want.push_back(cm->ComputeID(AsBytes("missing")));
  std::reverse(want.begin(), want.end());
  int got = 0, missing = 0;
  ASSERT_TRUE(cm->ReadMany(ctx_, want, [&](const ContentID& id, Result<Bytes> r) -> Status {
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrContentNotFound));
      missing++;
      return Ok();
    }
    auto at = std::find(ids.begin(), ids.end(), id) - ids.begin();
    EXPECT_EQ(*r, data[static_cast<size_t>(at)]);
    got++;
    return Ok();
  }));
  EXPECT_EQ(got, 60);
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(st_->gets, 1);
}

TEST_F(ContentTest, GarbageCollection) {
  // Pack 1: live only. Pack 2: mostly dead. Pack 3: dead only.
  std::vector<Bytes> live1, mixedLive, mixedDead, dead;
  for (int i = 0; i < 3; i++) live1.push_back(randomData(200 << 10, 400 + i));
  mixedLive.push_back(randomData(100 << 10, 410));
  for (int i = 0; i < 3; i++) mixedDead.push_back(randomData(200 << 10, 420 + i));
  for (int i = 0; i < 3; i++) dead.push_back(randomData(200 << 10, 430 + i));
  Bytes metaLive = textData(3000, 440), metaDead = textData(3000, 441);
  ContentIDSet live;
  {
    auto cm = open(cached());
    for (auto* group : {&live1, &mixedLive, &dead}) {
      for (auto& d : *group) {
        auto id = *cm->Write(ctx_, d, ContentKind::kData);
        if (group != &dead) live.insert(id);
      }
      if (group == &mixedLive) {
        for (auto& d : mixedDead) ASSERT_TRUE(cm->Write(ctx_, d, ContentKind::kData));
      }
      ASSERT_TRUE(cm->Flush(ctx_));
    }
    live.insert(*cm->Write(ctx_, metaLive, ContentKind::kMetadata));
    ASSERT_TRUE(cm->Write(ctx_, metaDead, ContentKind::kMetadata));
    ASSERT_TRUE(cm->Flush(ctx_));
  }
  ASSERT_EQ(blobs("p").size(), 3u);
  ASSERT_EQ(blobs("i").size(), 4u);
  auto cm = open(cached());

  auto dry = cm->CollectGarbage(ctx_, live, {.minPackAge = std::chrono::seconds(0), .dryRun = true});
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->packsDeleted, 1u);
  EXPECT_EQ(dry->packsRewritten, 2u);  // the mixed data pack and the metadata pack
  EXPECT_EQ(blobs("p").size(), 3u);

  auto young = cm->CollectGarbage(ctx_, live, {});  // default age: everything is too young
  ASSERT_TRUE(young);
  EXPECT_EQ(young->packsDeleted + young->packsRewritten, 0u);
  EXPECT_EQ(blobs("p").size(), 3u);

  auto gc = cm->CollectGarbage(ctx_, live, {.minPackAge = std::chrono::seconds(0)});
  ASSERT_TRUE(gc) << gc.error().Message();
  EXPECT_EQ(gc->packsDeleted, 1u);
  EXPECT_EQ(gc->packsRewritten, 2u);
  EXPECT_EQ(gc->contentsDropped, dead.size() + mixedDead.size() + 1);
  EXPECT_EQ(blobs("i").size(), 1u);
  for (auto& d : dead) EXPECT_FALSE(cm->Has(cm->ComputeID(d)));
  cm.reset();

  for (auto name : {"cache", "other-cache"}) {
    auto again = open(cached(name));
    for (auto* group : {&live1, &mixedLive}) {
      for (auto& d : *group) EXPECT_EQ(*again->Read(ctx_, again->ComputeID(d)), d);
    }
    EXPECT_EQ(*again->Read(ctx_, again->ComputeID(metaLive)), metaLive);
    for (auto& d : mixedDead) EXPECT_FALSE(again->Has(again->ComputeID(d)));
    auto v = again->Verify(ctx_, {.readContents = true});
    EXPECT_TRUE(v->Ok());
    EXPECT_EQ(v->unreferencedPacks, 0u);
    EXPECT_EQ(v->contentsChecked, live.size());
  }
}

// With its index blob lost, a pack still holds what it lists in its trailer:
// garbage collection indexes it again instead of deleting it when the live set
// needs it, and deletes it when nothing does.
TEST_F(ContentTest, GarbageCollectionRecoversPacksOfLostIndexes) {
  Bytes keep = randomData(300 << 10, 13), drop = randomData(300 << 10, 14);
  Bytes meta = textData(4000, 15);
  ContentIDSet live;
  {
    auto cm = open();
    live.insert(*cm->Write(ctx_, keep, ContentKind::kData));
    live.insert(*cm->Write(ctx_, meta, ContentKind::kMetadata));
    ASSERT_TRUE(cm->Flush(ctx_));
    ASSERT_TRUE(cm->Write(ctx_, drop, ContentKind::kData));
    ASSERT_TRUE(cm->Flush(ctx_));
  }
  for (const auto& i : blobs("i")) ASSERT_TRUE(fs_->DeleteBlob(ctx_, i));
  auto cm = open();
  EXPECT_FALSE(cm->Has(*live.begin()));
  auto gc = cm->CollectGarbage(ctx_, live, {.minPackAge = std::chrono::seconds(0)});
  ASSERT_TRUE(gc) << gc.error().Message();
  EXPECT_EQ(gc->packsRecovered, 2u);            // the data and the metadata pack with live contents
  EXPECT_EQ(gc->unreferencedPacksDeleted, 1u);  // the pack of `drop`
  cm.reset();
  auto again = open();
  EXPECT_EQ(*again->Read(ctx_, again->ComputeID(keep)), keep);
  EXPECT_EQ(*again->Read(ctx_, again->ComputeID(meta)), meta);
  EXPECT_FALSE(again->Has(again->ComputeID(drop)));
  EXPECT_TRUE(again->Verify(ctx_, {.readContents = true})->Ok());
  EXPECT_EQ(blobs("p").size(), 1u);
}

TEST_F(ContentTest, FailedUploadIsReportedAndRetryable) {
  st_->FailPutsWhere([](const BlobID& id) { return id[0] == 'p'; });
  std::vector<Bytes> data;
  for (int i = 0; i < 3; i++) data.push_back(randomData(600 << 10, 500 + i));
  ContentOptions o;
  o.uploadAttempts = 2;
  auto cm = open(o);
  for (auto& d : data) (void)cm->Write(ctx_, d, ContentKind::kData);
  auto fl = cm->Flush(ctx_);
  ASSERT_FALSE(fl);
  EXPECT_NE(fl.error().Message().find("injected failure"), std::string::npos);
  EXPECT_TRUE(blobs("i").empty());
  for (auto& d : data) EXPECT_FALSE(cm->Has(cm->ComputeID(d)));

  st_->FailPutsWhere(nullptr);
  for (auto& d : data) ASSERT_TRUE(cm->Write(ctx_, d, ContentKind::kData));
  ASSERT_TRUE(cm->Flush(ctx_));
  cm.reset();
  auto again = open();
  for (auto& d : data) EXPECT_EQ(*again->Read(ctx_, again->ComputeID(d)), d);
}

}  // namespace
}  // namespace tavik::repo
