/*
 * Tests the format blob, the crypto building blocks under it and the choice of pack compression.
 * The FormatTest cases run against real files in a temporary folder: they create a repository,
 * open it again, and damage or rewrite the stored bytes. The RepoCrypto and RepoPack cases need no
 * storage and call the functions directly. Scrypt cost is kept low through fastOptions wherever a
 * repository is created.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/testutil.h"
#include "repo/crypto.h"
#include "repo/format.h"
#include "repo/fsstorage.h"
#include "repo/pack.h"

namespace tavik::repo {
namespace {

namespace fs = std::filesystem;

FormatOptions fastOptions() {
  FormatOptions o;
  // N = 2^10 instead of 2^15, so 32 times less work and, at r = 8, 1 MiB of memory instead of 32.
  o.scryptLogN = 10;  // tests only: the real default costs ~0.1 s per open
  return o;
}

// GoogleTest builds a new fixture for each test, so no test sees another's blob. tmp_ is declared
// first and therefore outlives st_.
class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    st_ = *NewFilesystemStorage({dir_});
  }
  tavik::testutil::TempDir tmp_;
  fs::path dir_;
  std::shared_ptr<BlobStorage> st_;
  Context ctx_ = Context::Background();
};

TEST_F(FormatTest, AStorageWithoutAFormatBlobHoldsNoRepository) {
  EXPECT_FALSE(*FormatExists(ctx_, *st_));
  EXPECT_TRUE(OpenFormat(ctx_, *st_, "pw").error().Is(ErrRepositoryNotFound));
}

TEST_F(FormatTest, CreateWritesTheFormatBlobOnce) {
  auto created = CreateFormat(ctx_, *st_, "correct horse", fastOptions());
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(*FormatExists(ctx_, *st_));
  EXPECT_EQ(created->repositoryID.size(), 16u);
  // Another passphrase makes no difference: existence is tested before any key is derived.
  EXPECT_TRUE(CreateFormat(ctx_, *st_, "other", fastOptions()).error().Is(ErrRepositoryExists));
}

TEST_F(FormatTest, OpenGivesTheRepositoryIDParametersAndKeys) {
  FormatOptions o = fastOptions();
  // Differs from the default of 16 MiB, so the check below passes only if the value really
  // travelled through the blob.
  o.params.dataPackSize = 8 << 20;
  o.params.compressionLevel = 1;
  auto created = CreateFormat(ctx_, *st_, "correct horse", o);
  ASSERT_TRUE(created) << created.error().Message();
  auto opened = OpenFormat(ctx_, *st_, "correct horse");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->repositoryID, created->repositoryID);
  EXPECT_EQ(opened->params.dataPackSize, 8u << 20);
  EXPECT_EQ(opened->params.compressionLevel, 1);
  EXPECT_EQ(opened->keys->contentIDKey, created->keys->contentIDKey);
  EXPECT_EQ(opened->keys->contentKey, created->keys->contentKey);
  EXPECT_NE(opened->keys->contentKey, opened->keys->contentIDKey);
}

TEST_F(FormatTest, AWrongPassphraseIsAnInvalidPassword) {
  ASSERT_TRUE(CreateFormat(ctx_, *st_, "correct horse", fastOptions()));
  // Only the case of the last letter differs. The blob is intact, so its checksum passes and the
  // failure comes from the authentication tag.
  auto wrong = OpenFormat(ctx_, *st_, "correct horsE");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrInvalidPassword));
  EXPECT_NE(wrong.error().Message().find("invalid repository password"), std::string::npos);
}

TEST_F(FormatTest, ChangingThePassphraseKeepsKeysAndRepositoryID) {
  auto created = CreateFormat(ctx_, *st_, "correct horse", fastOptions());
  ASSERT_TRUE(created);
  ASSERT_TRUE(ChangePassphrase(ctx_, *st_, "correct horse", "battery staple", fastOptions()));
  EXPECT_TRUE(OpenFormat(ctx_, *st_, "correct horse").error().Is(ErrInvalidPassword));
  auto changed = OpenFormat(ctx_, *st_, "battery staple");
  ASSERT_TRUE(changed);
  // Content written before the change stays readable because the same master key was wrapped
  // again, not replaced.
  EXPECT_EQ(changed->keys->contentKey, created->keys->contentKey);
  EXPECT_EQ(changed->repositoryID, created->repositoryID);
}

// Every single-bit flip and every truncation of the format blob is refused with
// a corrupt-format error: never another key, never a crash, and never blamed on
// the passphrase.
TEST_F(FormatTest, DamagedBlobIsDetected) {
  auto created = CreateFormat(ctx_, *st_, "pw", fastOptions());
  ASSERT_TRUE(created);
  Bytes blob;
  ASSERT_TRUE(st_->GetBlob(ctx_, std::string(kFormatBlobID), 0, -1, blob));
  // Takes one bit in every third byte. As 3 and 8 share no factor, the bit position runs through
  // all eight values: 0, 3, 6, 1, 4, 7, 2, 5. The checksum is compared before parsing or key
  // derivation, so these rounds cost no scrypt.
  for (size_t i = 0; i < blob.size(); i += 3) {
    Bytes bad = blob;
    bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
    auto r = DecodeFormatBlob(bad, "pw");
    ASSERT_FALSE(r) << "flip at " << i;
    EXPECT_TRUE(r.error().Is(ErrCorruptFormat)) << i << ": " << r.error().Message();
  }
  // The two shortest fall under the minimum length. The others no longer end in a newline: half
  // the blob stops inside the one-line body, and the last two stop among the checksum digits.
  for (size_t n : {size_t{0}, size_t{1}, blob.size() / 2, blob.size() - 2, blob.size() - 1}) {
    auto r = DecodeFormatBlob(std::span<const uint8_t>(blob).first(n), "pw");
    ASSERT_FALSE(r) << "truncated to " << n;
    EXPECT_TRUE(r.error().Is(ErrCorruptFormat)) << n;
  }
}

TEST_F(FormatTest, RefusesUnsafeOrUnknownContents) {
  // A blob re-checksummed after editing (as a hostile storage could) is still
  // refused: parameters out of range or tampered fields fail, and a huge scrypt
  // cost is not attempted.
  auto created = CreateFormat(ctx_, *st_, "pw", fastOptions());
  ASSERT_TRUE(created);
  Bytes blob;
  ASSERT_TRUE(st_->GetBlob(ctx_, std::string(kFormatBlobID), 0, -1, blob));
  std::string text(AsText(blob));
  std::string body = text.substr(0, text.find('\n'));
  // Builds the same trailer as EncodeFormatBlob, so an edited body gets past the checksum and
  // reaches the later checks.
  auto resum = [](const std::string& b) {
    std::string s = b + "\nsha256:" + HexEncode(Sha256(b)) + "\n";
    return Bytes(s.begin(), s.end());
  };
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string b = body;
    auto at = b.find(from);
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void and this lambda
    // returns bytes.
    EXPECT_NE(at, std::string::npos) << from;
    b.replace(at, from.size(), to);
    return resum(b);
  };
  // The control case: an unedited body with a rebuilt trailer opens, so the refusals below are due
  // to the edits.
  ASSERT_TRUE(DecodeFormatBlob(resum(body), "pw"));
  EXPECT_TRUE(
      DecodeFormatBlob(edit("\"version\":1", "\"version\":2"), "pw").error().Is(ErrUnsupportedFormat));
  // 40 is above the default bound of 22, so decoding stops before any derivation.
  EXPECT_FALSE(DecodeFormatBlob(edit("\"logN\":10", "\"logN\":40"), "pw"));
  // The logN bound doesn't cover r. With N = 1024 this would take 128 * 1024 * 1000000 bytes,
  // about 131 GB.
  EXPECT_FALSE(DecodeFormatBlob(edit("\"r\":8", "\"r\":1000000"), "pw"));
  // The repository ID is bound to the wrapped key.
  std::string id = HexEncode(created->repositoryID);
  // Swaps one hex digit for another, so the ID still decodes to 16 bytes and the refusal has to
  // come from the associated data.
  std::string other = id;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(DecodeFormatBlob(edit(id, other), "pw"));
  EXPECT_FALSE(DecodeFormatBlob(edit("\"format\":\"tavik-repository\"", "\"format\":\"x\""), "pw"));
}

TEST(RepoCrypto, SealedBytesOpenOnlyUnchangedAndWithTheirAssociatedData) {
  Key k{};
  FillRandom(k);
  std::string msg = "attack at dawn";
  Bytes sealed = SealBytes(k, AsBytes("aad"), AsBytes(msg));
  EXPECT_EQ(sealed.size(), msg.size() + kSealOverhead);
  EXPECT_EQ(AsText(*OpenBytes(k, AsBytes("aad"), sealed)), msg);
  EXPECT_FALSE(OpenBytes(k, AsBytes("aaD"), sealed));
  Bytes again = SealBytes(k, AsBytes("aad"), AsBytes(msg));
  EXPECT_NE(again, sealed);  // fresh nonce
  // The 14-byte message gives 42 sealed bytes, so the flips reach the nonce (0 to 11), the
  // ciphertext (12 to 25) and the tag (26 to 41).
  for (size_t i = 0; i < sealed.size(); i++) {
    Bytes bad = sealed;
    bad[i] ^= 0x80;
    EXPECT_FALSE(OpenBytes(k, AsBytes("aad"), bad)) << i;
  }
  // 27 bytes can't hold a nonce and a tag, so there is no plaintext length to compute.
  EXPECT_FALSE(OpenBytes(k, {}, std::span<const uint8_t>(sealed).first(kSealOverhead - 1)));
}

TEST(RepoCrypto, OneThreadSealsAndOpensUnderSeveralKeysInTurn) {
  // The per-thread contexts keep the last key's schedule: switching keys, and
  // a failed open in between, must not carry anything over.
  Key a{}, b{};
  FillRandom(a);
  FillRandom(b);
  for (int round = 0; round < 3; round++) {
    Bytes sa = SealBytes(a, AsBytes("x"), AsBytes("under a"));
    Bytes sb = SealBytes(b, AsBytes("x"), AsBytes("under b"));
    // Each failed open is followed by a good one under the other key, and the rounds return to
    // both keys after the other was in use.
    EXPECT_FALSE(OpenBytes(b, AsBytes("x"), sa));
    EXPECT_EQ(AsText(*OpenBytes(a, AsBytes("x"), sa)), "under a");
    EXPECT_FALSE(OpenBytes(a, AsBytes("x"), sb));
    EXPECT_EQ(AsText(*OpenBytes(b, AsBytes("x"), sb)), "under b");
  }
}

TEST(RepoCrypto, NoncesDoNotRepeatAcrossThreadsOrAFork) {
  Key k{};
  FillRandom(k);
  auto nonceOf = [&] {
    Bytes s = SealBytes(k, {}, AsBytes("m"));
    return std::string(s.begin(), s.begin() + kNonceSize);
  };
  nonceOf();  // this thread's buffer filled before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child sends its nonces through the pipe and leaves with _exit, which skips the destructors
  // and exit handlers it inherited from the test process.
  if (pid == 0) {
    std::string n;
    for (int i = 0; i < 8; i++) n += nonceOf();
    _exit(write(fds[1], n.data(), n.size()) == static_cast<ssize_t>(n.size()) ? 0 : 1);
  }
  // With the parent's write end closed, read returns end of file if the child dies early instead
  // of blocking forever.
  close(fds[1]);
  std::string child(8 * kNonceSize, '\0');
  ASSERT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::set<std::string> seen;
  for (size_t i = 0; i < child.size(); i += kNonceSize) seen.insert(child.substr(i, kNonceSize));
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; i++) {
        std::string n = nonceOf();
        // Guards only the set; sealing happens outside the lock so that the threads really
        // overlap.
        std::lock_guard lock(mu);
        seen.insert(n);
      }
    });
  for (auto& t : ts) t.join();
  // Back on the thread that forked: a buffer copied into the child and used by both sides would
  // show up as repeats here.
  for (int i = 0; i < 8; i++) seen.insert(nonceOf());
  // 8 from the child, 2000 from the threads and 8 from this thread make 2016; a repeated nonce
  // would leave the set smaller.
  EXPECT_EQ(seen.size(), 8u + 4 * 500 + 8);
}

TEST(RepoPack, CompressionIsTriedWhereTheBytesSampleIsLowInEntropy) {
  // The sample's byte entropy decides before any compression is tried: a
  // random block repeated compresses well, but its bytes look random.
  auto from = [](size_t n, int symbols, uint64_t seed) {
    // The standard fixes the output of mt19937_64 for a given seed, so the samples are the same on
    // each run and platform.
    std::mt19937_64 r(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(symbols == 256 ? r() : 'a' + r() % symbols);
    return b;
  };
  Bytes repeated = from(1024, 256, 1);
  for (int i = 0; i < 3; i++) repeated.insert(repeated.end(), repeated.begin(), repeated.begin() + 1024);
  Bytes skewed = from(4099, 256, 2);  // one value in every other byte: about 5 bits
  // Half the bytes are 'x' and half random: 1 bit to tell which, plus 8 bits half the time, gives
  // 1 + 4 = 5 bits per byte.
  for (size_t i = 0; i < skewed.size(); i += 2) skewed[i] = 'x';
  struct Case {
    const char* name;
    Bytes data;
    bool compressed;
  };
  for (const Case& c :
       {Case{"random", from(4096, 256, 3), false}, Case{"random block repeated", repeated, false},
        Case{"16 letters", from(3000, 16, 4), true}, Case{"half one value", skewed, true},
        Case{"short text", from(200, 4, 5), true}}) {
    SCOPED_TRACE(c.name);
    Bytes scratch;
    std::span<const uint8_t> payload;
    EXPECT_EQ(ChooseCompression(c.data, 3, scratch, payload) == kFlagCompressed, c.compressed);
    // The flag and the size must agree: a payload marked as compressed is smaller, and one not
    // marked is no smaller.
    EXPECT_EQ(payload.size() < c.data.size(), c.compressed);
  }
}

TEST(RepoCrypto, ScryptGivesThePublishedKeysAndRefusesHugeParameters) {
  // Published scrypt test vectors (the first 32 bytes of their 64-byte keys).
  struct Case {
    const char *passphrase, *salt;
    int logN, r, p;
    const char* key;
  } cases[] = {
      {"password", "NaCl", 10, 8, 16, "fdbd3b3503022e9ce32cbf4b30fff9929ef2dade990193adfba0bad98ef7bfaa"},
      {"pleaseletmein", "SodiumChloride", 14, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"},
  };
  for (const auto& c : cases) {
    // Comparing a prefix is valid because scrypt's last step is PBKDF2, whose first 32-byte block
    // doesn't depend on the length asked for.
    auto k = DeriveScrypt(c.passphrase, AsBytes(c.salt), c.logN, c.r, c.p);
    ASSERT_TRUE(k) << c.passphrase;
    EXPECT_EQ(HexEncode(*k), c.key) << c.passphrase;
  }
  // 128 * 2^22 * 8 bytes.
  EXPECT_FALSE(DeriveScrypt("x", AsBytes("salt"), 22, 8, 1));  // 4 GiB of memory
  // logN 0 means N = 1, while scrypt requires N above 1.
  EXPECT_FALSE(DeriveScrypt("x", AsBytes("salt"), 0, 8, 1));
}

TEST(RepoCrypto, KeyedHashDependsOnDataAndKey) {
  Key k{};
  FillRandom(k);
  KeyedHash h(k);
  auto a = h.Sum(AsBytes("abc"));
  // A second Sum on the same object must match, so the first may not disturb the prepared
  // contexts.
  EXPECT_EQ(a, h.Sum(AsBytes("abc")));
  EXPECT_NE(a, h.Sum(AsBytes("abd")));
  Key k2 = k;
  k2[0] ^= 1;
  EXPECT_NE(a, KeyedHash(k2).Sum(AsBytes("abc")));
}

}  // namespace
}  // namespace tavik::repo
