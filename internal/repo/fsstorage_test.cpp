/*
 * Exercises the folder-backed blob storage through the BlobStorage interface, on real files in
 * temporary folders. The fixture opens a new storage for each test, so blobs written by one test
 * are not there in the next; the cases write through put and then read, list or delete. The
 * registry cases take the other way in: they describe a storage as connection info and let
 * OpenStorage build it. Many failure checks look at which error came back, not just that there was
 * one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/testutil.h"
#include "repo/fsstorage.h"
#include "repo/storage_wrapper.h"
#include "repo/testutil_status.h"

namespace tavik::repo {
namespace {

namespace fs = std::filesystem;

class FsStorageTest : public ::testing::Test {
 protected:
  // Only the path is given, so sync keeps its default of true. The assertion must come before the
  // result is dereferenced.
  void SetUp() override {
    dir_ = tmp_.path();
    auto s = NewFilesystemStorage({dir_});
    ASSERT_TRUE(s) << s.error().Message();
    st_ = *s;
  }

  // With default options a blob already stored under the ID is replaced, so a test may put the
  // same ID twice.
  Status put(const std::string& id, std::string_view data, PutOptions o = {}) {
    return st_->PutBlob(ctx_, id, AsBytes(data), o);
  }

  // Members are destroyed in reverse order, so st_ lets go of the storage before the temporary
  // folder object is destroyed.
  tavik::testutil::TempDir tmp_;
  fs::path dir_;
  std::shared_ptr<BlobStorage> st_;
  Context ctx_ = Context::Background();
};

TEST_F(FsStorageTest, RangeReads) {
  ASSERT_TRUE(put("pabc123", "0123456789"));
  // The blob has 10 bytes and a range may end at 10 but not beyond: offset 10 with length 0 gives
  // an empty result, while offset 8 with length 3 would end at 11 and is refused. Length -1 reads
  // to the end; it is expected to work from offset 0 but not from offset 2.
  struct Case {
    int64_t offset, length;
    std::string want;  // empty with bad=true: ErrInvalidOffsetOrLength
    bool bad = false;
  } cases[] = {
      {0, -1, "0123456789"}, {0, 10, "0123456789"}, {3, 4, "3456"},
      {9, 1, "9"},           {10, 0, ""},           {0, 0, ""},
      {8, 3, "", true},      {11, 0, "", true},     {-1, 2, "", true},
      {2, -1, "", true},
  };
  for (const auto& c : cases) {
    // The stale bytes show what GetBlob does with a used buffer: a good read must replace them,
    // not append, and a refused one must leave the buffer empty.
    Bytes out{1, 2, 3};
    auto r = st_->GetBlob(ctx_, "pabc123", c.offset, c.length, out);
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
    if (c.bad) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrInvalidOffsetOrLength)) << r.error().Message();
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(AsText(out), c.want);
    }
  }
}

TEST_F(FsStorageTest, MissingBlobGivesBlobNotFound) {
  Bytes out;
  EXPECT_ERROR_IS(st_->GetBlob(ctx_, "nothere", 0, -1, out), ErrBlobNotFound);
  EXPECT_ERROR_IS(st_->GetMetadata(ctx_, "nothere"), ErrBlobNotFound);
  EXPECT_ERROR_IS(st_->DeleteBlob(ctx_, "nothere"), ErrBlobNotFound);
}

TEST_F(FsStorageTest, DeleteBlobIfExistsTreatsAMissingBlobAsDeleted) {
  ASSERT_OK(put("x1", "first"));
  EXPECT_OK(DeleteBlobIfExists(ctx_, *st_, "x1"));
  EXPECT_FALSE(*BlobExists(ctx_, *st_, "x1"));
  EXPECT_OK(DeleteBlobIfExists(ctx_, *st_, "x1"));
  // Other errors stay errors.
  struct FailingDelete final : StorageWrapper {
    using StorageWrapper::StorageWrapper;
    // Only deletion is overridden, with an error other than ErrBlobNotFound, the one that
    // DeleteBlobIfExists turns into success.
    Status DeleteBlob(const Context&, const BlobID&) override { return Fail("disk on fire"); }
  } failing(st_);
  EXPECT_FALSE(DeleteBlobIfExists(ctx_, failing, "x1"));
}

TEST_F(FsStorageTest, DoNotRecreateKeepsTheBlobThatIsThere) {
  Bytes out;
  ASSERT_OK(put("x1", "first"));
  PutOptions once;
  once.doNotRecreate = true;
  // The error alone would not prove that the old bytes survived, so the blob is read back
  // afterwards.
  EXPECT_ERROR_IS(put("x1", "second", once), ErrBlobAlreadyExists);
  ASSERT_OK(st_->GetBlob(ctx_, "x1", 0, -1, out));
  EXPECT_EQ(AsText(out), "first");
  // The option refuses only an ID that is taken; a new ID is stored as usual.
  EXPECT_OK(put("x2", "new", once));
  ASSERT_OK(put("x1", "replaced"));
  ASSERT_OK(st_->GetBlob(ctx_, "x1", 0, -1, out));
  EXPECT_EQ(AsText(out), "replaced");
}

TEST_F(FsStorageTest, ObjectLockingIsUnsupported) {
  ASSERT_OK(put("x1", "first"));
  PutOptions locked;
  locked.retentionMode = RetentionMode::kCompliance;
  locked.retentionPeriod = std::chrono::hours(1);
  // The ID x3 is new, so the refusal can come only from the retention options, not from a blob
  // already there.
  EXPECT_ERROR_IS(put("x3", "a", locked), ErrUnsupportedPutOption);
  EXPECT_ERROR_IS(st_->ExtendBlobRetention(ctx_, "x1", RetentionMode::kGovernance, std::chrono::hours(1)),
                  ErrObjectLockingUnsupported);
}

TEST_F(FsStorageTest, InvalidBlobIDsAreRefused) {
  Bytes out;
  // Covers an empty ID, dots at the start, at the end and doubled inside, path separators, a step
  // to the parent folder, and a 201-character name. Reading must refuse them as well as writing,
  // since both turn an ID into a path.
  for (std::string bad :
       std::vector<std::string>{"", ".hidden", "a/b", "../x", "a..b", "x.", std::string(201, 'a')}) {
    EXPECT_FALSE(put(bad, "x")) << bad;
    EXPECT_FALSE(st_->GetBlob(ctx_, bad, 0, -1, out)) << bad;
  }
}

TEST_F(FsStorageTest, ListByPrefixAcrossShards) {
  std::vector<std::string> ids = {"p0011", "p00ff", "p1122", "pZZ", "q0011", "i9", "s_x", "tavik.repository",
                                  "p"};
  // Each blob holds its own ID as content, so the callback can check the listed length against the
  // ID's size.
  for (const auto& id : ids) ASSERT_TRUE(put(id, id)) << id;
  auto list = [&](std::string_view prefix) {
    std::vector<std::string> got;
    EXPECT_TRUE(st_->ListBlobs(ctx_, prefix, [&](const BlobMetadata& m) -> Status {
      EXPECT_EQ(m.length, static_cast<int64_t>(m.id.size()));
      got.push_back(m.id);
      return Ok();
    }));
    // Sorted because the test does not depend on the order in which the shards are listed.
    std::sort(got.begin(), got.end());
    return got;
  };
  EXPECT_EQ(list("p"), (std::vector<std::string>{"p", "p0011", "p00ff", "p1122", "pZZ"}));
  EXPECT_EQ(list("p00"), (std::vector<std::string>{"p0011", "p00ff"}));
  EXPECT_EQ(list("p00f"), (std::vector<std::string>{"p00ff"}));
  EXPECT_EQ(list("pZ"), (std::vector<std::string>{"pZZ"}));
  EXPECT_EQ(list("tavik."), (std::vector<std::string>{"tavik.repository"}));
  // An empty prefix matches all nine blobs.
  EXPECT_EQ(list("").size(), ids.size());
  EXPECT_TRUE(list("z").empty());
}

// A callback error stops the listing and comes back unchanged.
TEST_F(FsStorageTest, ACallbackErrorStopsTheListing) {
  for (const auto& id : {"p0011", "p00ff", "p1122"}) ASSERT_OK(put(id, id));
  Error stop = Error::Sentinel("stop");
  int calls = 0;
  // Three blobs match the prefix, so a count of one proves that the listing stopped at the first
  // error.
  auto r = st_->ListBlobs(ctx_, "p", [&](const BlobMetadata&) -> Status {
    calls++;
    return Fail(stop);
  });
  EXPECT_TRUE(r.error().Is(stop));
  EXPECT_EQ(calls, 1);
}

TEST_F(FsStorageTest, ASetTimeIsStoredAndReported) {
  // The time has a fraction of 123456789 nanoseconds, so a storage that rounded it to seconds or
  // microseconds would fail the exact comparisons.
  Time t = FromUnixNanos(1'600'000'000'123'456'789);
  PutOptions o;
  o.setModTime = t;
  Time got{};
  o.getModTime = &got;
  ASSERT_TRUE(put("m1", "x", o));
  EXPECT_EQ(got, t);
  EXPECT_EQ(st_->GetMetadata(ctx_, "m1")->modTime, t);
}

// Many writers of the same blob: a reader always sees one whole version and
// no temporary file is ever listed.
TEST_F(FsStorageTest, ConcurrentWritersOfOneBlobNeverShowAPartialOne) {
  // Both versions have the same length but different letters, so a mixture of the two would show
  // up in the comparison even when the size is right.
  std::string a(100000, 'a'), b(100000, 'b');
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&, i] {
      // The sum i + k makes neighbouring writers store different versions in the same round, and
      // each writer alternates between them.
      for (int k = 0; k < 20; k++) ASSERT_TRUE(put("same", (i + k) % 2 ? a : b));
    });
  }
  for (int k = 0; k < 50; k++) {
    Bytes out;
    // A read may come before the first write has finished, so a failed read is accepted here; only
    // a successful one is checked.
    if (st_->GetBlob(ctx_, "same", 0, -1, out)) {
      ASSERT_EQ(out.size(), a.size());
      ASSERT_TRUE(AsText(out) == a || AsText(out) == b);
    }
    ASSERT_TRUE(st_->ListBlobs(ctx_, "", [](const BlobMetadata& m) -> Status {
      EXPECT_TRUE(ValidBlobID(m.id)) << m.id;
      return Ok();
    }));
  }
  for (auto& t2 : ts) t2.join();
}

TEST(StorageRegistry, TheFilesystemKindOpensFromItsConnectionInfo) {
  tavik::testutil::TempDir tmp;
  // The folder does not exist yet; opening the storage has to create it.
  auto dir = tmp.path() / "store";
  auto st = OpenStorage(FilesystemConnection(dir));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE((*st)->PutBlob(Context::Background(), "abc", AsBytes("x")));
  auto info = (*st)->ConnectionInfo();
  EXPECT_EQ(info.kind, "filesystem");
  // Reopening from the storage's own connection info and finding the blob shows that the info
  // still carries the right path.
  auto again = OpenStorage(info);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*BlobExists(Context::Background(), **again, "abc"));
}

TEST(StorageRegistry, UnknownKindsAndBadOptionsAreRefused) {
  auto unknown = OpenStorage({"nope", {}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown storage kind \"nope\"");
  // These options have no path, which the filesystem kind cannot do without.
  EXPECT_FALSE(OpenStorage({"filesystem", {{"sync", true}}}));
}

TEST(StorageRegistry, ARegisteredKindsFactoryGetsTheOptions) {
  int calls = 0;
  RegisterStorageKind("test-kind", [&](const nlohmann::json& o) -> Result<std::shared_ptr<BlobStorage>> {
    calls++;
    return Fail(Errorf("no connection to {}", o.value("buddyId", "")));
  });
  EXPECT_TRUE(StorageKindRegistered("test-kind"));
  auto r = OpenStorage({"test-kind", {{"buddyId", "b1"}}});
  // The ID in the message shows that the factory received the options, and the exact match that
  // its error came back without added text.
  EXPECT_EQ(r.error().Message(), "no connection to b1");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavik::repo
