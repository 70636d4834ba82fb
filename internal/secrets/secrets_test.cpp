/*
 * Checks saving, loading and the machine-key protection against real files. Each test gets its own
 * temporary directory, with a protector whose key file lies inside it, so no test depends on a key
 * that another one made. Damage is simulated by rewriting the sealed file between calls, and
 * failures are told apart by the step prefix of the error message. The last test changes the
 * process environment to reach the platform's own protector.
 */
#include "secrets/secrets.h"
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"

namespace fs = std::filesystem;
using namespace tavik;

namespace {

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "secrets-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so dir_ can only be taken from tmpl
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The "etc" folder is not made here: the first Protect has to create both it and the key.
    keyFile_ = dir_ / "etc" / "machine.key";
    machine_ = secrets::MachineKeyProtector(keyFile_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static int modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits, so a regular file's 0100600 compares as 0600.
    return st.st_mode & 0777;
  }
  std::vector<std::string> tempLeftovers(const fs::path& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) {
      // Must match the tempPrefix that Save passes; with another prefix the list would be empty
      // whatever was left behind.
      if (e.path().filename().string().starts_with(".secret-")) out.push_back(e.path().filename());
    }
    return out;
  }

  fs::path dir_, keyFile_;
  std::unique_ptr<secrets::Protector> machine_;
};

TEST_F(SecretsTest, RoundTripsAndCreatesPrivateFiles) {
  struct Case {
    std::string name;
    std::string secret;
  };
  // The binary case passes its length, 15, because the text starts with a NUL byte, where a plain
  // C string would end.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"seed", std::string(32, '\x07')},
      {"binary", std::string("\0\xff\x01 passphrase\n", 15)},
      {"large", std::string(100000, 'x')},
  };
  fs::path secretsDir = dir_ / "data" / "secrets";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = secretsDir / c.name;
    ASSERT_TRUE(secrets::Save(p, AsBytes(c.secret), *machine_)) << c.name;
    auto got = secrets::Load(p, *machine_);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(AsText(*got), c.secret);
    EXPECT_EQ(modeOf(p), 0600);
    // Nothing of the plain secret is on disk.
    auto raw = ReadFile(p);
    ASSERT_TRUE(raw);
    // An empty string is found at position 0 of any file, and a very short one could turn up by
    // chance, so only secrets of 8 bytes or more are searched for.
    if (c.secret.size() >= 8) {
      EXPECT_EQ(raw->find(c.secret.substr(0, 8)), std::string::npos);
    }
  }
  // Neither folder existed before the first Save, so the private mode must reach the intermediate
  // level as well as the last one.
  EXPECT_EQ(modeOf(dir_ / "data"), 0700);
  EXPECT_EQ(modeOf(secretsDir), 0700);
  EXPECT_EQ(modeOf(keyFile_), 0600);
  EXPECT_EQ(modeOf(keyFile_.parent_path()), 0700);
  EXPECT_TRUE(tempLeftovers(secretsDir).empty());
}

TEST_F(SecretsTest, MissingFileIsExactlyNotFound) {
  // The parent folder is missing too, which must also count as not found.
  auto got = secrets::Load(dir_ / "nope" / "device.key", *machine_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error() == secrets::ErrNotFound);  // the sentinel itself, unwrapped
  EXPECT_EQ(got.error().Message(), "secret not found");
}

TEST_F(SecretsTest, DamagedOrForeignFilesDoNotOpen) {
  fs::path p = dir_ / "device.key";
  ASSERT_TRUE(secrets::Save(p, AsBytes("0123456789abcdef0123456789abcdef"), *machine_));
  std::string good = *ReadFile(p);

  // The prefix shows that the file was read and that opening it failed. An ASSERT in here leaves
  // only the lambda, so the remaining variants still run.
  auto expectUnprotectFailure = [&](const secrets::Protector& prot, std::string_view what) {
    SCOPED_TRACE(what);
    auto got = secrets::Load(p, prot);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("unprotect secret: ")) << got.error().Message();
    EXPECT_FALSE(got.error().Is(secrets::ErrNotFound));
  };

  // Every single flipped byte (nonce, ciphertext, tag) is caught.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // XOR with 1 changes the byte whatever its value, and starting from a fresh copy keeps the
    // damage to one byte per round.
    bad[i] ^= 0x01;
    ASSERT_TRUE(WriteFileAtomic(p, bad));
    expectUnprotectFailure(*machine_, "flipped byte " + std::to_string(i));
  }
  for (std::string bad : {good.substr(0, good.size() - 1), good.substr(0, 10), std::string(), good + "x"}) {
    ASSERT_TRUE(WriteFileAtomic(p, bad));
    expectUnprotectFailure(*machine_, "length " + std::to_string(bad.size()));
  }

  // The same file on another machine (another machine key).
  ASSERT_TRUE(WriteFileAtomic(p, good));
  auto other = secrets::MachineKeyProtector(dir_ / "other" / "machine.key");
  // Creates the second key; without it the next check would fail for lack of a key, not because
  // the key differs.
  ASSERT_TRUE(other->Protect(AsBytes("make the other key")));
  expectUnprotectFailure(*other, "other machine");
  // A machine without any key yet: opening never invents one.
  auto none = secrets::MachineKeyProtector(dir_ / "fresh" / "machine.key");
  expectUnprotectFailure(*none, "no machine key");
  EXPECT_FALSE(fs::exists(dir_ / "fresh" / "machine.key"));
  // A machine key of the wrong size is refused, not used.
  ASSERT_TRUE(WriteFileAtomic(dir_ / "short.key", std::string(31, 'k')));
  expectUnprotectFailure(*secrets::MachineKeyProtector(dir_ / "short.key"), "short machine key");

  // The intact file still opens with its own key, so the refusals just above came from the keys
  // and not from the file.
  EXPECT_TRUE(secrets::Load(p, *machine_));
}

TEST_F(SecretsTest, SavingAgainReplacesTheSecret) {
  fs::path p = dir_ / "s" / "passphrase.bin";
  ASSERT_TRUE(secrets::Save(p, AsBytes("first"), *machine_));
  ASSERT_TRUE(secrets::Save(p, AsBytes("second"), *machine_));
  EXPECT_EQ(AsText(*secrets::Load(p, *machine_)), "second");
}

TEST_F(SecretsTest, AFailedReplaceLeavesNoTempFileAndTheOldSecret) {
  fs::path p = dir_ / "s" / "passphrase.bin";
  ASSERT_TRUE(secrets::Save(p, AsBytes("second"), *machine_));
  // The final rename fails (the target is a non-empty directory): the error
  // names the step and the temporary file is gone.
  fs::path blocked = dir_ / "s" / "blocked";
  fs::create_directories(blocked / "child");
  auto st = secrets::Save(blocked, AsBytes("x"), *machine_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("store secret: ")) << st.error().Message();
  EXPECT_TRUE(tempLeftovers(dir_ / "s").empty());
  EXPECT_EQ(AsText(*secrets::Load(p, *machine_)), "second");
}

TEST_F(SecretsTest, FailuresBeforeWritingNameTheirStep) {
  // This one regular file blocks both cases below: first the secret's directory, then the machine
  // key's.
  ASSERT_TRUE(WriteFileAtomic(dir_ / "file", "x"));
  // The directory can't be made (a file stands in the way).
  auto st = secrets::Save(dir_ / "file" / "sub" / "k", AsBytes("x"), *machine_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("create secret dir: ")) << st.error().Message();

  // Protection fails (the machine key can't be created): nothing is written.
  auto broken = secrets::MachineKeyProtector(dir_ / "file" / "machine.key");
  st = secrets::Save(dir_ / "s" / "other", AsBytes("x"), *broken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("protect secret: ")) << st.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "s" / "other"));
}

TEST_F(SecretsTest, ConcurrentFirstUsesAgreeOnOneMachineKey) {
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes its own element without a lock; a slot left
  // unwritten stays a failure and is caught below.
  std::vector<Result<Bytes>> sealed(8, Fail("not run"));
  for (size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own protector, so they can agree only through the key file on disk.
      auto p = secrets::MachineKeyProtector(keyFile_);
      sealed[i] = p->Protect(AsBytes("same"));
    });
  }
  for (auto& t : threads) t.join();
  for (auto& s : sealed) {
    ASSERT_TRUE(s) << s.error().Message();
    // machine_ opens all eight results with the key that stayed on disk; one sealed under a key
    // that lost the race would fail here.
    auto open = machine_->Unprotect(*s);
    ASSERT_TRUE(open) << open.error().Message();
    EXPECT_EQ(AsText(*open), "same");
  }
  for (const auto& e : fs::directory_iterator(keyFile_.parent_path())) {
    EXPECT_EQ(e.path(), keyFile_) << "leftover " << e.path();
  }
}

TEST_F(SecretsTest, PlatformProtectionFollowsTheEnvironment) {
  fs::path envKey = dir_ / "env" / "machine.key";
  ::setenv(secrets::kMachineKeyEnv, envKey.c_str(), 1);
  EXPECT_EQ(secrets::MachineKeyFile(), envKey);
  fs::path p = dir_ / "plat";
  ASSERT_TRUE(secrets::Save(p, AsBytes("via env")));
  EXPECT_TRUE(fs::exists(envKey));
  EXPECT_EQ(AsText(*secrets::Load(p)), "via env");
  // Opening with an explicit protector for envKey shows that the Save without a protector used
  // that very key.
  EXPECT_EQ(AsText(*secrets::Load(p, *secrets::MachineKeyProtector(envKey))), "via env");
  ::unsetenv(secrets::kMachineKeyEnv);
  // The default depends on the effective user; for an ordinary user the path varies with the
  // environment, so only the system path is ruled out.
  if (::geteuid() == 0) {
    EXPECT_EQ(secrets::MachineKeyFile(), fs::path("/etc/tavik/machine.key"));
  } else {
    EXPECT_NE(secrets::MachineKeyFile(), fs::path("/etc/tavik/machine.key"));
  }
}

}  // namespace
