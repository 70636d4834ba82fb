/*
 * Runs the content manager against a real directory and checks what a caller sees after writes,
 * crashes, damage, garbage collection and failed uploads. The fixtures share one pattern: SetUp
 * creates a repository, often fills and closes it, and the test then opens another manager so that
 * its answers come from the storage instead of memory. Managers go through a counting wrapper,
 * while damage and direct looks at blobs use the storage beneath it, so they neither change the
 * request counts nor meet injected failures. The data is generated from seeds, and a different
 * seed stands for a different content.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/testutil.h"
#include "repo/content.h"
#include "repo/fsstorage.h"
#include "repo/testutil_status.h"
#include "repo/testutil_storage.h"

namespace tavik::repo {
namespace {

namespace fs = std::filesystem;
using testutil::CountingStorage;

// mt19937 gives the same sequence on every platform, so a seed names the same bytes in each run.
// Such bytes do not shrink when compressed, which keeps the pack sizes in the tests predictable,
// and distinct seeds keep contents from being deduplicated by accident.
Bytes randomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// Repeated words make this shrink well, and the manifest test searches stored bytes for one of
// them. The last word is cut to give exactly `n` bytes.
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

// The packs of a test have only just been written; under the default age the collection would
// leave them alone, as YoungPacksAreLeftAlone shows.
constexpr GCOptions kNoAgeLimit{.minPackAge = std::chrono::seconds(0)};

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs_ = *NewFilesystemStorage({dir_ / "storage", /*sync=*/false});
    st_ = std::make_shared<CountingStorage>(fs_);
    ASSERT_OK_AND_ASSIGN(format_, CreateFormat(ctx_, *st_, "pw", formatOptions()));
  }

  // Low cost and small packs keep the tests quick: scrypt runs with N = 2^10 = 1024, and a few
  // contents of some hundred KiB already fill a 1 MiB data pack, so several packs come from little
  // data.
  static FormatOptions formatOptions() {
    FormatOptions fo;
    fo.scryptLogN = 10;
    fo.params.dataPackSize = 1 << 20;
    fo.params.metadataPackSize = 64 << 10;
    return fo;
  }

  std::unique_ptr<ContentManager> open(ContentOptions o = {}) {
    auto cm = ContentManager::Open(ctx_, st_, format_, std::move(o));
    EXPECT_TRUE(cm) << cm.error().Message();
    return cm ? std::move(*cm) : nullptr;
  }
  // The same name gives a second manager the files the first one left; a new name gives it an
  // empty cache.
  ContentOptions cached(const std::string& name = "cache") {
    ContentOptions o;
    o.cacheDir = dir_ / name;
    return o;
  }
  // Sorted, so that comparisons and `at(0)` do not depend on the order in which the storage lists.
  std::vector<BlobID> blobs(std::string_view prefix) {
    auto l = ListAllBlobs(ctx_, *fs_, prefix);
    std::vector<BlobID> ids;
    for (auto& m : *l) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // XOR with one bit set is sure to change the byte while the length stays, so only a check of the
  // bytes themselves can notice. The blob is replaced under its old name.
  void flipByte(const BlobID& id, int64_t at) {
    Bytes b;
    ASSERT_OK(fs_->GetBlob(ctx_, id, 0, -1, b));
    if (at < 0) at += static_cast<int64_t>(b.size());
    b[static_cast<size_t>(at)] ^= 0x10;
    ASSERT_OK(fs_->PutBlob(ctx_, id, b));
  }
  // `keep` has to be below the blob's size, as a larger value would pad the blob with zeros.
  void truncate(const BlobID& id, size_t keep) {
    Bytes b;
    ASSERT_OK(fs_->GetBlob(ctx_, id, 0, -1, b));
    b.resize(keep);
    ASSERT_OK(fs_->PutBlob(ctx_, id, b));
  }
  // Writes `data` and waits until at least two packs are stored, then drops
  // the manager without an index blob (a crash before Flush finished).
  void crashBeforeIndex(const std::vector<Bytes>& data) {
    auto cm = open();
    for (auto& d : data) ASSERT_OK(cm->Write(ctx_, d, ContentKind::kData));
    // Uploads run in the background, so this polls for up to 500 × 5 ms = 2.5 s; the assertion
    // below then fails if two packs did not get there.
    for (int i = 0; i < 500 && cm->Stats().packsUploaded < 2; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(cm->Stats().packsUploaded, 2u);
  }
  ContentIDSet idsOf(ContentManager& cm, const std::vector<Bytes>& data) {
    ContentIDSet s;
    for (auto& d : data) s.insert(cm.ComputeID(d));
    return s;
  }

  tavik::testutil::TempDir tmp_;
  fs::path dir_;
  std::shared_ptr<BlobStorage> fs_;
  std::shared_ptr<CountingStorage> st_;
  Format format_;
  Context ctx_ = Context::Background();
};

// ---- writing and reading

struct RoundTripCase {
  std::string name;
  Bytes data;
  ContentKind kind;
  // What Info is expected to say after the write, not a request to compress.
  bool compressible;
};

// The cases sit at the edges: no bytes at all, one byte, and random contents of 3 MiB and 100 KiB
// that exceed the pack targets of 1 MiB and 64 KiB on their own.
std::vector<RoundTripCase> roundTripCases() {
  return {
      {"empty", {}, ContentKind::kData, false},
      {"one byte", {42}, ContentKind::kData, false},
      {"small text", textData(100, 1), ContentKind::kMetadata, true},
      {"compressible", textData(200 << 10, 2), ContentKind::kData, true},
      {"random", randomData(3 << 20, 3), ContentKind::kData, false},
      {"random listing", randomData(100 << 10, 4), ContentKind::kMetadata, false},
  };
}

TEST_F(ContentTest, ContentsReadBackBeforeFlushAndAfterReopen) {
  auto cases = roundTripCases();
  auto cm = open();
  std::vector<ContentID> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(ContentID id, cm->Write(ctx_, c.data, c.kind));
    EXPECT_EQ(id, cm->ComputeID(c.data));
    ids.push_back(id);
    ASSERT_OK_AND_ASSIGN(Bytes back, cm->Read(ctx_, id));  // still in memory or uploading
    EXPECT_EQ(back, c.data);
  }
  ASSERT_OK(cm->Flush(ctx_));
  // Closing the first manager makes the second round depend on the index blob and the packs alone,
  // with nothing left in memory.
  cm.reset();
  auto again = open();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_OK_AND_ASSIGN(Bytes back, again->Read(ctx_, ids[i]));
    EXPECT_EQ(back, cases[i].data);
  }
}

TEST_F(ContentTest, KindChoosesThePackAndCompressionIsKeptWhereItPays) {
  auto cases = roundTripCases();
  auto cm = open();
  std::vector<ContentID> ids;
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(ContentID id, cm->Write(ctx_, c.data, c.kind));
    ids.push_back(id);
  }
  ASSERT_OK(cm->Flush(ctx_));
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_OK_AND_ASSIGN(ContentInfo info, cm->Info(ids[i]));
    // Random metadata is expected uncompressed and text data compressed, so the outcome follows
    // the bytes and not the kind.
    EXPECT_EQ(info.compressed, cases[i].compressible);
    EXPECT_EQ(info.packID[0], cases[i].kind == ContentKind::kData ? 'p' : 'q');
    EXPECT_EQ(info.originalLength, cases[i].data.size());
  }
}

TEST_F(ContentTest, TooLargeContentIsRefused) {
  auto cm = open();
  // One byte over 64 MiB, all zeros. It would compress to very little, so the refusal shows that
  // the limit applies to the size before compression.
  auto w = cm->Write(ctx_, Bytes((64u << 20) + 1), ContentKind::kData);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("too large"), std::string::npos);
}

TEST_F(ContentTest, UnknownContentIsNotFound) {
  auto cm = open();
  EXPECT_ERROR_IS(cm->Read(ctx_, cm->ComputeID(AsBytes("never written"))), ErrContentNotFound);
}

// Password, options and data are equal, so the IDs can differ only through something CreateFormat
// makes anew for each repository.
TEST_F(ContentTest, ContentIDsAreKeyedPerRepository) {
  auto cm = open();
  Bytes data = textData(100, 1);
  auto otherStore = *NewFilesystemStorage({dir_ / "other", false});
  ASSERT_OK_AND_ASSIGN(Format other, CreateFormat(ctx_, *otherStore, "pw", formatOptions()));
  ASSERT_OK_AND_ASSIGN(auto ocm, ContentManager::Open(ctx_, otherStore, other, {}));
  EXPECT_NE(ocm->ComputeID(data), cm->ComputeID(data));
}

// Eight threads write the same 120 contents, each starting 7 further along the list, so they meet
// on some contents while others are still new. The 30 contents of each thread have seeds from 1000
// up, apart from the shared 100 to 219, and go to both kinds of pack.
TEST_F(ContentTest, ConcurrentWritersStoreASharedContentOnce) {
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
        ASSERT_OK_AND_ASSIGN(ContentID id, cm->Write(ctx_, d, ContentKind::kData));
        // Another writer may still be sealing this content into its pack.
        ASSERT_OK_AND_ASSIGN(Bytes back, cm->Read(ctx_, id));
        ASSERT_EQ(back, d);
        if (i < kOwn) {
          Bytes mine = randomData(30000, 1000 * (t + 1) + i);
          ASSERT_OK_AND_ASSIGN(ContentID mid,
                               cm->Write(ctx_, mine, i % 2 ? ContentKind::kData : ContentKind::kMetadata));
          // `own` got its full size before the threads started, and each thread appends to its own
          // list, so no lock is needed.
          own[t].emplace_back(mid, std::move(mine));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_OK(cm->Flush(ctx_));
  auto s = cm->Stats();
  // Whoever writes a shared content first stores it and the other seven are deduplicated: 120 + 8
  // × 30 = 360 written, 7 × 120 = 840 deduplicated, together the 1200 calls made.
  EXPECT_EQ(s.contentsWritten, uint64_t{kShared + kThreads * kOwn});
  EXPECT_EQ(s.contentsDeduped, uint64_t{(kThreads - 1) * kShared});
  cm.reset();

  auto again = open();
  for (auto& d : shared) EXPECT_EQ(*again->Read(ctx_, again->ComputeID(d)), d);
  for (auto& list : own) {
    for (auto& [id, d] : list) EXPECT_EQ(*again->Read(ctx_, id), d);
  }
  ASSERT_OK_AND_ASSIGN(VerifyResult v, again->Verify(ctx_, {.readContents = true}));
  EXPECT_TRUE(v.Ok()) << v.problems.front().Message();
  EXPECT_EQ(v.contentsChecked, uint64_t{kShared + kThreads * kOwn});
}

TEST_F(ContentTest, WritingStoredContentsAgainStoresNothingAndWritesNoIndex) {
  std::vector<Bytes> data;
  for (int i = 0; i < 20; i++) data.push_back(randomData(20000 + i, 100 + i));
  auto cm = open();
  for (auto& d : data) ASSERT_OK(cm->Write(ctx_, d, ContentKind::kData));
  ASSERT_OK(cm->Flush(ctx_));
  int putsBefore = st_->puts;
  for (auto& d : data) ASSERT_OK(cm->Write(ctx_, d, ContentKind::kData));
  ASSERT_OK(cm->Flush(ctx_));
  EXPECT_EQ(st_->puts, putsBefore);
}

// The 60 contents add up to 477,000 bytes before sealing, well under 1 MiB, so they lie side by
// side in one pack and merge into one range.
TEST_F(ContentTest, ReadManyFetchesTheContentsOfAPackInOneRequest) {
  std::vector<Bytes> data;
  std::vector<ContentID> ids;
  {
    auto cm = open();
    for (int i = 0; i < 60; i++) {
      data.push_back(randomData(5000 + i * 100, 300 + i));
      ids.push_back(*cm->Write(ctx_, data.back(), ContentKind::kData));
    }
    ASSERT_OK(cm->Flush(ctx_));
  }
  auto cm = open();
  // Opening reads the index blob, which must not count towards the single request expected below.
  st_->ResetCounts();
  std::vector<ContentID> want = ids;
  want.push_back(cm->ComputeID(AsBytes("missing")));
  // Asked for back to front, the contents merge into one range only because ReadMany sorts them by
  // offset.
  std::reverse(want.begin(), want.end());
  // Plain ints suffice: the missing ID is called back on this thread, and for a single range
  // ReadMany starts no helper.
  int got = 0, missing = 0;
  ASSERT_OK(cm->ReadMany(ctx_, want, [&](const ContentID& id, Result<Bytes> r) -> Status {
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

// A new device or a lost cache: the index blobs are fetched several at once,
// not one after another over a slow uplink.
TEST_F(ContentTest, IndexBlobsMissingFromTheCacheAreFetchedInParallel) {
  constexpr int kIndexes = 24;
  constexpr auto kLatency = std::chrono::milliseconds(50);
  std::vector<Bytes> data;
  {
    auto cm = open();
    for (int i = 0; i < kIndexes; i++) {
      data.push_back(randomData(1000, 600 + i));
      ASSERT_OK(cm->Write(ctx_, data.back(), ContentKind::kData));
      ASSERT_OK(cm->Flush(ctx_));
    }
  }
  ASSERT_EQ(blobs("i").size(), size_t{kIndexes});
  auto slow = std::make_shared<testutil::SlowStorage>(st_, kLatency);
  auto start = std::chrono::steady_clock::now();
  ASSERT_OK_AND_ASSIGN(auto cm, ContentManager::Open(ctx_, slow, format_, cached("empty-cache")));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(slow->MaxConcurrentReads('i'), 4);
  // In numbers: 24 × 50 ms = 1200 ms in sequence, and the limit is 900 ms; four at a time would
  // need about 300 ms.
  EXPECT_LT(took, kIndexes * kLatency * 3 / 4);  // one after another: at least kIndexes * kLatency
  for (auto& d : data) EXPECT_EQ(*cm->Read(ctx_, cm->ComputeID(d)), d);
}

// ---- crash consistency and damage

// Packs stored but never indexed (a crash before Flush finished) stay invisible.
TEST_F(ContentTest, PacksWithoutAnIndexStayInvisible) {
  std::vector<Bytes> data;
  for (int i = 0; i < 6; i++) data.push_back(randomData(700 << 10, 50 + i));
  crashBeforeIndex(data);
  EXPECT_GE(blobs("p").size(), 2u);
  EXPECT_TRUE(blobs("i").empty());

  auto cm = open();
  for (auto& d : data) EXPECT_FALSE(cm->Has(cm->ComputeID(d)));
  ASSERT_OK_AND_ASSIGN(VerifyResult v, cm->Verify(ctx_));
  // Unreferenced packs are a count and not a problem: Verify stays Ok, since a crash between
  // upload and index is expected to leave them.
  EXPECT_TRUE(v.Ok());
  EXPECT_GE(v.unreferencedPacks, 2u);
}

// After such a crash the repository takes new writes and maintenance removes
// the unreferenced packs.
TEST_F(ContentTest, GarbageCollectionRemovesPacksWithoutAnIndex) {
  std::vector<Bytes> data;
  for (int i = 0; i < 6; i++) data.push_back(randomData(700 << 10, 50 + i));
  crashBeforeIndex(data);
  auto cm = open();
  // Written again first, so that the live contents are in indexed packs. Otherwise the live set
  // would need the leftover packs and the collection would index them again, as
  // GarbageCollectionRecoversPacksOfLostIndexes shows.
  for (auto& d : data) ASSERT_OK(cm->Write(ctx_, d, ContentKind::kData));
  ASSERT_OK(cm->Flush(ctx_));
  ASSERT_OK_AND_ASSIGN(GCResult gc, cm->CollectGarbage(ctx_, idsOf(*cm, data), kNoAgeLimit));
  EXPECT_GE(gc.unreferencedPacksDeleted, 2u);
  cm.reset();

  auto again = open();
  for (auto& d : data) EXPECT_EQ(*again->Read(ctx_, again->ComputeID(d)), d);
  ASSERT_OK_AND_ASSIGN(VerifyResult v, again->Verify(ctx_));
  EXPECT_TRUE(v.Ok());
  EXPECT_EQ(v.unreferencedPacks, 0u);
}

class MissingPack : public ContentTest {
 protected:
  // Two contents in two packs; the first pack is then lost by the storage.
  void SetUp() override {
    ContentTest::SetUp();
    auto cm = open();
    ia_ = *cm->Write(ctx_, a_, ContentKind::kData);
    // Flushing between the writes puts the contents into separate packs and separate index blobs,
    // so the loss takes `a_` and spares `b_`.
    ASSERT_OK(cm->Flush(ctx_));
    ib_ = *cm->Write(ctx_, b_, ContentKind::kData);
    ASSERT_OK(cm->Flush(ctx_));
    // Asked before the pack goes: a manager opened later drops the entry and could not name it.
    lost_ = cm->Info(ia_)->packID;
    cm.reset();
    ASSERT_OK(fs_->DeleteBlob(ctx_, lost_));
  }
  Bytes a_ = randomData(900 << 10, 7), b_ = randomData(900 << 10, 8);
  ContentID ia_, ib_;
  BlobID lost_;
};

TEST_F(MissingPack, ItsContentsAreForgottenAtOpenAndVerifyNamesIt) {
  auto cm = open();
  EXPECT_FALSE(cm->Has(ia_));
  EXPECT_ERROR_IS(cm->Read(ctx_, ia_), ErrContentNotFound);
  EXPECT_EQ(*cm->Read(ctx_, ib_), b_);
  ASSERT_OK_AND_ASSIGN(VerifyResult v, cm->Verify(ctx_));
  // The entry is left out at open, so listPacks does not see this pack; the one problem comes from
  // what the index set noted while loading.
  ASSERT_EQ(v.problems.size(), 1u);
  EXPECT_NE(v.problems[0].Message().find(lost_), std::string::npos);
  EXPECT_NE(v.problems[0].Message().find("missing"), std::string::npos);
}

TEST_F(MissingPack, WritingTheContentAgainRepairsTheRepository) {
  auto cm = open();
  EXPECT_EQ(*cm->Write(ctx_, a_, ContentKind::kData), ia_);
  EXPECT_EQ(cm->Stats().contentsWritten, 1u);  // stored again, not deduplicated away
  // No Flush comes first, yet a new manager reads `a_` below, so compaction has to store the
  // pending pack as well.
  ASSERT_OK(cm->CompactIndexes(ctx_));
  EXPECT_EQ(blobs("i").size(), 1u);  // the stale index is gone
  cm.reset();
  auto again = open();
  EXPECT_EQ(*again->Read(ctx_, ia_), a_);
  EXPECT_TRUE(again->Verify(ctx_)->Ok());
}

// A newer index naming a lost pack must not hide an older index's good entry
// for the same content.
TEST_F(ContentTest, GoodEntryWinsOverNewerEntryOfMissingPack) {
  Bytes a = randomData(200 << 10, 12);
  ContentID id;
  Bytes oldIndex, oldPack;
  {
    auto cm = open();
    id = *cm->Write(ctx_, a, ContentKind::kData);
    ASSERT_OK(cm->Flush(ctx_));
  }
  BlobID oldIndexID = blobs("i").at(0), oldPackID = blobs("p").at(0);
  ASSERT_OK(fs_->GetBlob(ctx_, oldIndexID, 0, -1, oldIndex));
  ASSERT_OK(fs_->GetBlob(ctx_, oldPackID, 0, -1, oldPack));
  // With the old blobs out of the way the next write is not deduplicated and makes a second pack
  // for the same content. They are put back afterwards and the newer pack is deleted, which leaves
  // two index blobs that name one content, the newer one pointing at nothing.
  ASSERT_OK(fs_->DeleteBlob(ctx_, oldIndexID));
  ASSERT_OK(fs_->DeleteBlob(ctx_, oldPackID));
  {
    auto cm = open();
    ASSERT_OK(cm->Write(ctx_, a, ContentKind::kData));
    ASSERT_OK(cm->Flush(ctx_));
  }
  BlobID newPackID = blobs("p").at(0);
  ASSERT_OK(fs_->PutBlob(ctx_, oldIndexID, oldIndex));
  ASSERT_OK(fs_->PutBlob(ctx_, oldPackID, oldPack));
  ASSERT_OK(fs_->DeleteBlob(ctx_, newPackID));

  auto cm = open();
  // Both entries carry the same ID; taking the newer one would make the content unreadable
  // although the older pack is intact.
  EXPECT_EQ(cm->Info(id)->packID, oldPackID);
  EXPECT_EQ(*cm->Read(ctx_, id), a);
  ASSERT_OK_AND_ASSIGN(VerifyResult v, cm->Verify(ctx_));
  ASSERT_EQ(v.problems.size(), 1u);
  EXPECT_NE(v.problems[0].Message().find(newPackID), std::string::npos);
}

// Verify reads a large pack in ranges: every content of every range is
// checked, and damage deep in the pack is found and named.
TEST_F(ContentTest, VerifyChecksEveryRangeOfALargePack) {
  auto fs = *NewFilesystemStorage({dir_ / "large", /*sync=*/false});
  FormatOptions fo = formatOptions();
  // Room for ten contents of 1 MiB in one pack, about 10 MiB, which Verify cannot read in fewer
  // than three ranges of 4 MiB.
  fo.params.dataPackSize = 12 << 20;
  ASSERT_OK_AND_ASSIGN(Format f, CreateFormat(ctx_, *fs, "pw", fo));
  auto openLarge = [&] { return std::move(*ContentManager::Open(ctx_, fs, f, {})); };
  std::vector<ContentID> ids;
  {
    auto cm = openLarge();
    for (uint32_t i = 0; i < 10; i++)
      ids.push_back(*cm->Write(ctx_, randomData(1 << 20, 100 + i), ContentKind::kData));
    ASSERT_OK(cm->Flush(ctx_));
  }
  auto cm = openLarge();
  ASSERT_OK_AND_ASSIGN(VerifyResult v, cm->Verify(ctx_, {.readContents = true}));
  EXPECT_TRUE(v.Ok());
  EXPECT_EQ(v.packsChecked, 1u);
  EXPECT_EQ(v.contentsChecked, 10u);

  ASSERT_OK_AND_ASSIGN(ContentInfo last, cm->Info(ids.back()));
  // Makes sure that the damaged content starts beyond the first range, since damage inside that
  // range would be found even if Verify stopped after one read.
  ASSERT_GT(last.offset, 4u << 20);
  Bytes pack;
  ASSERT_OK(fs->GetBlob(ctx_, last.packID, 0, -1, pack));
  pack[last.offset + 1000] ^= 1;
  ASSERT_OK(fs->PutBlob(ctx_, last.packID, pack));
  ASSERT_OK_AND_ASSIGN(v, openLarge()->Verify(ctx_, {.readContents = true}));
  EXPECT_EQ(v.contentsChecked, 10u);
  ASSERT_EQ(v.problems.size(), 1u);
  EXPECT_TRUE(v.problems[0].Is(ErrCorruptContent)) << v.problems[0].Message();
  EXPECT_NE(v.problems[0].Message().find(last.packID), std::string::npos);
}

class DamagedBlobs : public ContentTest {
 protected:
  // One data content, one metadata content, their packs and index.
  void SetUp() override {
    ContentTest::SetUp();
    auto cm = open();
    di_ = *cm->Write(ctx_, data_, ContentKind::kData);
    mi_ = *cm->Write(ctx_, meta_, ContentKind::kMetadata);
    // One flush for both kinds gives two packs and a single index blob that covers them, so each
    // `at(0)` below has one candidate.
    ASSERT_OK(cm->Flush(ctx_));
    dp_ = blobs("p").at(0);
    mp_ = blobs("q").at(0);
    ix_ = blobs("i").at(0);
  }
  Bytes data_ = randomData(300 << 10, 9), meta_ = textData(5000, 10);
  ContentID di_, mi_;
  BlobID dp_, mp_, ix_;
};

// Damage to a pack is reported as corruption of that content, never as other
// data and never as a crash.
TEST_F(DamagedBlobs, DamagedPacksAreReportedAsCorruption) {
  struct Case {
    std::string name;
    BlobID blob;
    std::function<void()> damage;
    ContentID read;
    Error want;
  };
  // The two kinds of damage take different ways. A flipped byte is read normally and fails in
  // OpenContent, while a cut pack ends before the range the index names, which the reader turns
  // into ErrCorruptPack.
  std::vector<Case> cases = {
      {"flip in data pack", dp_, [&] { flipByte(dp_, 100); }, di_, ErrCorruptContent},
      {"truncated data pack", dp_, [&] { truncate(dp_, 1000); }, di_, ErrCorruptPack},
      {"flip in metadata pack", mp_, [&] { flipByte(mp_, 40); }, mi_, ErrCorruptContent},
      {"truncated metadata pack", mp_, [&] { truncate(mp_, 100); }, mi_, ErrCorruptPack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes orig;
    ASSERT_OK(fs_->GetBlob(ctx_, c.blob, 0, -1, orig));
    c.damage();
    // checkPacksOnOpen off: the storage shows a pack that reads badly.
    auto cm = open({.checkPacksOnOpen = false});
    EXPECT_ERROR_IS(cm->Read(ctx_, c.read), c.want);
    ASSERT_OK_AND_ASSIGN(VerifyResult v, cm->Verify(ctx_, {.readContents = true}));
    EXPECT_FALSE(v.Ok());
    ASSERT_OK(fs_->PutBlob(ctx_, c.blob, orig));
  }
}

// A damaged index: open still works (its contents are unknown), Verify
// reports it and garbage collection refuses to delete anything.
TEST_F(DamagedBlobs, DamagedIndexIsReportedAndStopsGarbageCollection) {
  struct Case {
    std::string name;
    std::function<void()> damage;
  } cases[] = {{"flipped", [&] { flipByte(ix_, 20); }}, {"truncated", [&] { truncate(ix_, 10); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes orig;
    ASSERT_OK(fs_->GetBlob(ctx_, ix_, 0, -1, orig));
    c.damage();
    auto cm = open();
    EXPECT_FALSE(cm->Has(di_));
    ASSERT_OK_AND_ASSIGN(VerifyResult v, cm->Verify(ctx_));
    ASSERT_EQ(v.problems.size(), 1u);
    EXPECT_TRUE(v.problems[0].Is(ErrCorruptIndex));
    // With the only index unreadable each pack looks unreferenced and the live set is empty, so a
    // collection that went on would delete them all.
    EXPECT_ERROR_IS(cm->CollectGarbage(ctx_, {}, kNoAgeLimit), ErrCorruptIndex);
    EXPECT_EQ(blobs("p").size(), 1u);
    ASSERT_OK(fs_->PutBlob(ctx_, ix_, orig));
  }
}

// An index blob renamed by the storage is refused (its ID is bound in).
TEST_F(DamagedBlobs, RenamedIndexIsRefused) {
  Bytes orig;
  ASSERT_OK(fs_->GetBlob(ctx_, ix_, 0, -1, orig));
  ASSERT_OK(fs_->PutBlob(ctx_, "i" + std::string(32, '0'), orig));
  ASSERT_OK(fs_->DeleteBlob(ctx_, ix_));
  auto cm = open();
  EXPECT_FALSE(cm->Has(di_));
  EXPECT_TRUE(cm->Verify(ctx_)->problems.at(0).Is(ErrCorruptIndex));
}

// Blobs of an earlier repository whose format blob was lost, on the storage
// of a new repository.
class ForeignBlobs : public ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    {
      auto cm = open();
      ASSERT_OK(cm->Write(ctx_, a_, ContentKind::kData));
      ASSERT_OK(cm->Write(ctx_, textData(3000, 17), ContentKind::kMetadata));
      ASSERT_OK(cm->PutManifest(ctx_, "s", "old", AsBytes("old snapshot")));
      ASSERT_OK(cm->Flush(ctx_));
    }
    // Removing the format blob lets CreateFormat set up a new repository beside the old blobs; its
    // keys differ, so it cannot open them.
    ASSERT_OK(fs_->DeleteBlob(ctx_, std::string(kFormatBlobID)));
    FormatOptions fo;
    fo.scryptLogN = 10;
    fo.params.dataPackSize = 1 << 20;
    ASSERT_OK_AND_ASSIGN(format_, CreateFormat(ctx_, *st_, "pw", fo));
  }
  Bytes a_ = randomData(100 << 10, 16);
};

TEST_F(ForeignBlobs, AreIgnoredInsteadOfReportedAsDamage) {
  auto cm = open();
  EXPECT_FALSE(cm->Has(cm->ComputeID(a_)));
  ASSERT_OK_AND_ASSIGN(VerifyResult v, cm->Verify(ctx_));
  EXPECT_TRUE(v.Ok()) << v.problems.at(0).Message();
  // The old data pack and the old metadata pack. The old manifest blob is still there too, but it
  // counts as absent; ErrCorruptManifest is for damage to this repository's own manifests.
  EXPECT_EQ(v.unreferencedPacks, 2u);
  EXPECT_ERROR_IS(cm->GetManifest(ctx_, "s", "old"), ErrManifestNotFound);
}

TEST_F(ForeignBlobs, AreRemovedByMaintenance) {
  auto cm = open();
  // The bytes are the same as in the old pack, but the new keys give them a new ID, so they are
  // stored again and the old copy is of no use.
  ASSERT_OK(cm->Write(ctx_, a_, ContentKind::kData));
  ASSERT_OK(cm->Flush(ctx_));
  ASSERT_OK_AND_ASSIGN(GCResult gc, cm->CollectGarbage(ctx_, {cm->ComputeID(a_)}, kNoAgeLimit));
  EXPECT_EQ(gc.unreferencedPacksDeleted, 2u);
  EXPECT_EQ(blobs("p").size(), 1u);
  EXPECT_EQ(blobs("i").size(), 1u);
  cm.reset();
  auto again = open();
  EXPECT_EQ(*again->Read(ctx_, again->ComputeID(a_)), a_);
}

// ---- manifests

TEST_F(ContentTest, ManifestsReadBackAndAreStoredCompressedAndEncrypted) {
  auto cm = open();
  Bytes big = textData(300 << 10, 11);
  ASSERT_OK(cm->PutManifest(ctx_, "s", "0001", AsBytes("first")));
  ASSERT_OK(cm->PutManifest(ctx_, "s", "0002", big));
  EXPECT_EQ(AsText(*cm->GetManifest(ctx_, "s", "0001")), "first");
  EXPECT_EQ(*cm->GetManifest(ctx_, "s", "0002"), big);
  Bytes stored;
  ASSERT_OK(fs_->GetBlob(ctx_, "s0002", 0, -1, stored));
  EXPECT_LT(stored.size(), big.size() / 2);                     // compressed
  EXPECT_EQ(AsText(stored).find("backup"), std::string::npos);  // and not readable
}

TEST_F(ContentTest, ManifestsAreListedByPrefix) {
  auto cm = open();
  ASSERT_OK(cm->PutManifest(ctx_, "s", "0002", AsBytes("second")));
  ASSERT_OK(cm->PutManifest(ctx_, "s", "0001", AsBytes("first")));
  ASSERT_OK(cm->PutManifest(ctx_, "k", "x", AsBytes("other prefix")));
  ASSERT_OK_AND_ASSIGN(auto list, cm->ListManifests(ctx_, "s"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "0001");
  EXPECT_EQ(list[1].name, "0002");
}

TEST_F(ContentTest, DeletedManifestIsGoneAndDeletingItAgainSucceeds) {
  auto cm = open();
  ASSERT_OK(cm->PutManifest(ctx_, "s", "0001", AsBytes("first")));
  EXPECT_ERROR_IS(cm->GetManifest(ctx_, "s", "0003"), ErrManifestNotFound);
  ASSERT_OK(cm->DeleteManifest(ctx_, "s", "0001"));
  ASSERT_OK(cm->DeleteManifest(ctx_, "s", "0001"));
  EXPECT_ERROR_IS(cm->GetManifest(ctx_, "s", "0001"), ErrManifestNotFound);
}

// Flipped, truncated or renamed manifests are refused.
TEST_F(ContentTest, DamagedManifestsAreRefused) {
  auto cm = open();
  ASSERT_OK(cm->PutManifest(ctx_, "s", "0002", textData(300 << 10, 11)));
  Bytes stored;
  ASSERT_OK(fs_->GetBlob(ctx_, "s0002", 0, -1, stored));
  for (size_t at : {size_t{0}, size_t{1}, size_t{20}, stored.size() - 1}) {
    SCOPED_TRACE(at);
    // Each round starts from the intact bytes; keeping the earlier flips would hide a position
    // that is not checked.
    Bytes bad = stored;
    bad[at] ^= 1;
    ASSERT_OK(fs_->PutBlob(ctx_, "s0002", bad));
    EXPECT_ERROR_IS(cm->GetManifest(ctx_, "s", "0002"), ErrCorruptManifest);
  }
  ASSERT_OK(fs_->PutBlob(ctx_, "s0002", std::span<const uint8_t>(stored).first(10)));
  EXPECT_ERROR_IS(cm->GetManifest(ctx_, "s", "0002"), ErrCorruptManifest);
  // Undamaged bytes under another manifest's name: accepting them would let one manifest stand in
  // for another.
  ASSERT_OK(fs_->PutBlob(ctx_, "s0009", stored));
  EXPECT_ERROR_IS(cm->GetManifest(ctx_, "s", "0009"), ErrCorruptManifest);
}

TEST_F(ContentTest, ManifestNamesOfTheContentLayerOrOutsideTheRulesAreRefused) {
  auto cm = open();
  // Packs and index blobs are found by listing their prefix alone, so a manifest stored as `p1`
  // would turn up among the data packs. Other cases try an empty, uppercase or slashed prefix and
  // an empty or slashed name.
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

// ---- the cache

class CacheTest : public ContentTest {
 protected:
  // Twenty metadata contents in one metadata pack, written with a cache.
  void SetUp() override {
    ContentTest::SetUp();
    auto cm = open(cached());
    for (int i = 0; i < 20; i++) {
      metas_.push_back(textData(2000 + i, 200 + i));
      ids_.push_back(*cm->Write(ctx_, metas_.back(), ContentKind::kMetadata));
    }
    ASSERT_OK(cm->Flush(ctx_));
    // Twenty contents of about 2 KB, 40,190 bytes before compression, stay below the 64 KiB
    // target; the tests that count fetches rely on there being one pack.
    ASSERT_EQ(blobs("q").size(), 1u);
    st_->ResetCounts();
  }
  void readAll(ContentManager& cm) {
    for (size_t i = 0; i < ids_.size(); i++) EXPECT_EQ(*cm.Read(ctx_, ids_[i]), metas_[i]);
  }
  std::vector<Bytes> metas_;
  std::vector<ContentID> ids_;
};

TEST_F(CacheTest, WithAWarmCacheOpenAndMetadataReadsTouchOnlyListings) {
  auto cm = open(cached());
  readAll(*cm);
  // Writing put the index blob and the metadata pack into the cache, so a second manager needs
  // neither from the storage.
  EXPECT_EQ(st_->gets, 0);
  EXPECT_EQ(st_->lists, 3);  // indexes, data packs, metadata packs
}

TEST_F(CacheTest, AColdCacheFetchesEachIndexAndMetadataPackOnce) {
  auto cm = open(cached("fresh-cache"));
  EXPECT_EQ(st_->GetsWithPrefix('i'), 1);
  readAll(*cm);
  // The first read brings the whole pack into the cache and the other nineteen are served from
  // there.
  EXPECT_EQ(st_->GetsWithPrefix('q'), 1);
}

TEST_F(CacheTest, ADamagedCacheFileIsReplacedFromTheStorage) {
  ASSERT_OK(open(cached("fresh-cache"))->Read(ctx_, ids_[0]));
  for (auto& e : fs::recursive_directory_iterator(dir_ / "fresh-cache")) {
    // Cached files carry the blob's name, so `q` picks out the metadata pack and leaves the index
    // blob intact.
    if (e.is_regular_file() && e.path().filename().string()[0] == 'q') {
      auto text = *ReadFile(e.path());
      text[50] ^= 1;
      ASSERT_OK(WriteFileAtomic(e.path(), text, {.sync = false}));
    }
  }
  st_->ResetCounts();
  auto cm = open(cached("fresh-cache"));
  // Every content is read, so the one that holds the damaged byte is among them: it fails to open,
  // the cached file is removed and the storage is asked.
  readAll(*cm);
  EXPECT_GE(st_->GetsWithPrefix('q'), 1);
}

// ---- garbage collection

class GarbageCollection : public ContentTest {
 protected:
  // Pack 1: live only. Pack 2: mostly dead. Pack 3: dead only. A metadata
  // pack with one live and one dead content.
  void SetUp() override {
    ContentTest::SetUp();
    for (int i = 0; i < 3; i++) live1_.push_back(randomData(200 << 10, 400 + i));
    mixedLive_.push_back(randomData(100 << 10, 410));
    for (int i = 0; i < 3; i++) mixedDead_.push_back(randomData(200 << 10, 420 + i));
    for (int i = 0; i < 3; i++) dead_.push_back(randomData(200 << 10, 430 + i));
    auto cm = open(cached());
    for (auto* group : {&live1_, &mixedLive_, &dead_}) {
      for (auto& d : *group) {
        auto id = *cm->Write(ctx_, d, ContentKind::kData);
        if (group != &dead_) live_.insert(id);
      }
      // The dead contents join before the flush and so share the pack: 600 of its 700 KiB are
      // dead, enough for it to be rewritten.
      if (group == &mixedLive_) {
        for (auto& d : mixedDead_) ASSERT_OK(cm->Write(ctx_, d, ContentKind::kData));
      }
      ASSERT_OK(cm->Flush(ctx_));
    }
    live_.insert(*cm->Write(ctx_, metaLive_, ContentKind::kMetadata));
    ASSERT_OK(cm->Write(ctx_, metaDead_, ContentKind::kMetadata));
    ASSERT_OK(cm->Flush(ctx_));
    ASSERT_EQ(blobs("p").size(), 3u);
    ASSERT_EQ(blobs("i").size(), 4u);
  }
  std::vector<Bytes> live1_, mixedLive_, mixedDead_, dead_;
  Bytes metaLive_ = textData(3000, 440), metaDead_ = textData(3000, 441);
  ContentIDSet live_;
};

TEST_F(GarbageCollection, DryRunCountsAndChangesNothing) {
  auto cm = open(cached());
  ASSERT_OK_AND_ASSIGN(
      GCResult dry, cm->CollectGarbage(ctx_, live_, {.minPackAge = std::chrono::seconds(0), .dryRun = true}));
  EXPECT_EQ(dry.packsDeleted, 1u);
  EXPECT_EQ(dry.packsRewritten, 2u);  // the mixed data pack and the metadata pack
  EXPECT_EQ(blobs("p").size(), 3u);
  EXPECT_EQ(blobs("i").size(), 4u);
}

TEST_F(GarbageCollection, DryRunGivesTheFiguresOfTheRun) {
  auto cm = open(cached());
  ASSERT_OK_AND_ASSIGN(
      GCResult dry, cm->CollectGarbage(ctx_, live_, {.minPackAge = std::chrono::seconds(0), .dryRun = true}));
  // The real run comes second on the same manager, so its figures would differ if the dry run had
  // changed anything.
  ASSERT_OK_AND_ASSIGN(GCResult run, cm->CollectGarbage(ctx_, live_, kNoAgeLimit));
  EXPECT_EQ(dry.packsDeleted, run.packsDeleted);
  EXPECT_EQ(dry.packsRewritten, run.packsRewritten);
  EXPECT_EQ(dry.contentsDropped, run.contentsDropped);
  EXPECT_EQ(dry.bytesFreed, run.bytesFreed);
  EXPECT_EQ(dry.unreferencedPacksDeleted, run.unreferencedPacksDeleted);
  EXPECT_EQ(dry.packsRecovered, run.packsRecovered);
}

TEST_F(GarbageCollection, YoungPacksAreLeftAlone) {
  auto cm = open(cached());
  ASSERT_OK_AND_ASSIGN(GCResult young, cm->CollectGarbage(ctx_, live_, {}));  // default age: all too young
  EXPECT_EQ(young.packsDeleted + young.packsRewritten, 0u);
  EXPECT_EQ(blobs("p").size(), 3u);
}

TEST_F(GarbageCollection, DeletesDeadPacksRewritesMixedOnesAndCompactsTheIndex) {
  auto cm = open(cached());
  ASSERT_OK_AND_ASSIGN(GCResult gc, cm->CollectGarbage(ctx_, live_, kNoAgeLimit));
  EXPECT_EQ(gc.packsDeleted, 1u);
  EXPECT_EQ(gc.packsRewritten, 2u);
  // Three dead, three mixed and one metadata content, seven in all.
  EXPECT_EQ(gc.contentsDropped, dead_.size() + mixedDead_.size() + 1);
  EXPECT_EQ(blobs("i").size(), 1u);
  for (auto& d : dead_) EXPECT_FALSE(cm->Has(cm->ComputeID(d)));
}

TEST_F(GarbageCollection, LiveContentsReadBackAfterwardsWithTheOldCacheOrANewOne) {
  ASSERT_OK(open(cached())->CollectGarbage(ctx_, live_, kNoAgeLimit));
  // The first cache was filled before the collection and can still hold packs that are now gone;
  // the second starts empty and has to get everything from the storage.
  for (auto name : {"cache", "other-cache"}) {
    SCOPED_TRACE(name);
    auto again = open(cached(name));
    for (auto* group : {&live1_, &mixedLive_}) {
      for (auto& d : *group) EXPECT_EQ(*again->Read(ctx_, again->ComputeID(d)), d);
    }
    EXPECT_EQ(*again->Read(ctx_, again->ComputeID(metaLive_)), metaLive_);
    for (auto& d : mixedDead_) EXPECT_FALSE(again->Has(again->ComputeID(d)));
    ASSERT_OK_AND_ASSIGN(VerifyResult v, again->Verify(ctx_, {.readContents = true}));
    EXPECT_TRUE(v.Ok());
    EXPECT_EQ(v.unreferencedPacks, 0u);
    EXPECT_EQ(v.contentsChecked, live_.size());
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
    ASSERT_OK(cm->Flush(ctx_));
    // `drop` comes after a flush, so it is alone in its pack; next to `keep` it would be recovered
    // with it.
    ASSERT_OK(cm->Write(ctx_, drop, ContentKind::kData));
    ASSERT_OK(cm->Flush(ctx_));
  }
  // The packs stay, and from here on only their trailers tell what they hold.
  for (const auto& i : blobs("i")) ASSERT_OK(fs_->DeleteBlob(ctx_, i));
  auto cm = open();
  EXPECT_FALSE(cm->Has(*live.begin()));
  ASSERT_OK_AND_ASSIGN(GCResult gc, cm->CollectGarbage(ctx_, live, kNoAgeLimit));
  EXPECT_EQ(gc.packsRecovered, 2u);            // the data and the metadata pack with live contents
  EXPECT_EQ(gc.unreferencedPacksDeleted, 1u);  // the pack of `drop`
  cm.reset();
  auto again = open();
  EXPECT_EQ(*again->Read(ctx_, again->ComputeID(keep)), keep);
  EXPECT_EQ(*again->Read(ctx_, again->ComputeID(meta)), meta);
  EXPECT_FALSE(again->Has(again->ComputeID(drop)));
  EXPECT_TRUE(again->Verify(ctx_, {.readContents = true})->Ok());
  EXPECT_EQ(blobs("p").size(), 1u);
}

// ---- upload failures and waiting

class FailedUpload : public ContentTest {
 protected:
  // Every data pack upload fails (twice: the attempts allowed).
  void SetUp() override {
    ContentTest::SetUp();
    st_->FailPutsWhere([](const BlobID& id) { return id[0] == 'p'; });
    for (int i = 0; i < 3; i++) data_.push_back(randomData(600 << 10, 500 + i));
    cm_ = open({.uploadAttempts = 2});
    // The results are ignored because a failed upload may already surface in a later Write; the
    // tests judge by Flush.
    for (auto& d : data_) (void)cm_->Write(ctx_, d, ContentKind::kData);
  }
  std::vector<Bytes> data_;
  std::unique_ptr<ContentManager> cm_;
};

TEST_F(FailedUpload, FailsTheFlushAndForgetsItsContents) {
  auto fl = cm_->Flush(ctx_);
  ASSERT_FALSE(fl);
  EXPECT_NE(fl.error().Message().find("injected failure"), std::string::npos);
  EXPECT_TRUE(blobs("i").empty());
  // Had the entries stayed, writing the data again would be deduplicated against a pack that was
  // not stored.
  for (auto& d : data_) EXPECT_FALSE(cm_->Has(cm_->ComputeID(d)));
}

TEST_F(FailedUpload, ItsContentsCanBeWrittenAgain) {
  // This Flush collects the failure; the one below has to succeed, so the error must not stick to
  // the manager.
  ASSERT_FALSE(cm_->Flush(ctx_));
  st_->FailPutsWhere(nullptr);
  for (auto& d : data_) ASSERT_OK(cm_->Write(ctx_, d, ContentKind::kData));
  ASSERT_OK(cm_->Flush(ctx_));
  cm_.reset();
  auto again = open();
  for (auto& d : data_) EXPECT_EQ(*again->Read(ctx_, again->ComputeID(d)), d);
}

// A storage whose pack uploads hang until released.
class HangingPuts final : public StorageWrapper {
 public:
  using StorageWrapper::StorageWrapper;
  // Waits without looking at `ctx`, so a caller that wants to return in time has to stop waiting
  // by itself. Only data packs hang; other blobs pass through.
  Status PutBlob(const Context& ctx, const BlobID& id, std::span<const uint8_t> data,
                 const PutOptions& o) override {
    if (id[0] == 'p') {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    return StorageWrapper::PutBlob(ctx, id, data, o);
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, or a waiter could test it, miss the notification and sleep on. It
      // stays true, so later puts are not held.
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(ContentTest, FlushWaitingForAHangingUploadEndsWithItsContext) {
  auto hanging = std::make_shared<HangingPuts>(st_);
  ASSERT_OK_AND_ASSIGN(auto cm, ContentManager::Open(ctx_, hanging, format_, {}));
  ASSERT_OK(cm->Write(ctx_, randomData(100 << 10, 1), ContentKind::kData));
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  // The upload outlasts the 100 ms, so Flush can end only by its context; the 5 s below is slack
  // for a busy machine.
  EXPECT_ERROR_IS(cm->Flush(ctx), ErrDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // `ctx_` has no deadline, so without the release the second Flush would go on waiting. Its
  // success also shows that the timed-out Flush did not leave the manager in a failed state.
  hanging->Release();
  ASSERT_OK(cm->Flush(ctx_));
}

}  // namespace
}  // namespace tavik::repo
