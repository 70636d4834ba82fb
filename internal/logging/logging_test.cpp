/*
 * Tests the level names, the two line formats, the logger built by New and the rotating file below
 * it. The format tests parse the JSON line back or search the text line, while the others work on
 * real files in a temporary directory. The rotation tests share a fixture whose fake clock starts
 * at a fixed time, so backup names can be compared exactly. As compression runs on a background
 * thread, they wait for it or close the file before they look at the backups.
 */
#include "logging/logging.h"
#include "base/testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/file.h"
#include "base/timefmt.h"

namespace tavik::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::TempDir;

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The loop ends on a read error as well as at the end of the data, so a damaged backup shows up as
// wrong content in the caller's comparison.
std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  EXPECT_NE(gz, nullptr);
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// The parser throws on a line that isn't JSON, so a stray text line in the file fails the test.
std::vector<nlohmann::json> jsonLines(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// The result is dereferenced unchecked, so the text has to be a valid RFC 3339 time.
Time at(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

TEST(ParseLevel, Names) {
  for (const auto& [text, level] : std::vector<std::pair<std::string, Level>>{
           {"debug", Level::kDebug},
           {"DEBUG", Level::kDebug},
           {"info", Level::kInfo},
           {"", Level::kInfo},
           {"Warn", Level::kWarn},
           {"warning", Level::kWarn},
           {"error", Level::kError},
       }) {
    auto l = ParseLevel(text);
    ASSERT_TRUE(l) << text;
    EXPECT_EQ(*l, level) << text;
  }
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown log level \"verbose\"");
}

TEST(Format, JSONLineCarriesEveryAttributeSafely) {
  Record r{at("2024-05-06T07:08:09.123Z"),
           Level::kWarn,
           "record \"event\"\n",
           {{"err", Error("open database: disk I/O error")},
            {"buddy", "ab12"},
            {"n", 42},
            {"big", uint64_t{18446744073709551615ULL}},
            {"ratio", 0.5},
            {"nan", std::nan("")},
            {"ok", true},
            {"bad", std::string("\xff\xfe ok \x01 \u00e4")}}};
  std::string line = FormatJSON(r);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["time"], "2024-05-06T07:08:09.123Z");
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["msg"], "record \"event\"\n");
  EXPECT_EQ(j["err"], "open database: disk I/O error");
  EXPECT_EQ(j["buddy"], "ab12");
  EXPECT_EQ(j["n"], 42);
  // This is 2^64 - 1, which neither int64_t nor double can hold exactly, so a detour through
  // either would show.
  EXPECT_EQ(j["big"].get<uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(j["ratio"], 0.5);
  EXPECT_EQ(j["nan"], "nan");
  EXPECT_EQ(j["ok"], true);
  // The bytes 0xff and 0xfe can't occur in UTF-8, so each turns into one U+FFFD, while the control
  // character and the valid letter survive.
  EXPECT_EQ(j["bad"], "\ufffd\ufffd ok \x01 \u00e4");
  // Keys stay in record order.
  EXPECT_LT(line.find("\"time\""), line.find("\"level\""));
  // The parsed object sorts its keys, so their order can be checked on the raw line alone.
  EXPECT_LT(line.find("\"msg\""), line.find("\"err\""));
  EXPECT_LT(line.find("\"err\""), line.find("\"buddy\""));
}

TEST(Format, TextLineQuotesWhereNeeded) {
  Record r{at("2024-05-06T07:08:09.123Z"),
           Level::kInfo,
           "agent started",
           {{"version", "v0.9.0"},
            {"ui", "http://127.0.0.1:7420"},
            {"err", Error("a=b")},
            {"empty", ""},
            {"d", std::chrono::nanoseconds(1500ms)}}};
  std::string line = FormatText(r);
  EXPECT_TRUE(line.starts_with("time=2024-05-06T")) << line;
  // The error is quoted for its '=' and the empty value because it is empty. The URL has neither
  // blank, quote nor '=' and stays bare.
  EXPECT_NE(line.find(" level=INFO msg=\"agent started\" version=v0.9.0 ui=http://127.0.0.1:7420 err=\"a=b\" "
                      "empty=\"\" d=1.5s"),
            std::string::npos)
      << line;
}

TEST(New, FileGetsJSONAndEchoGetsTextAtTheLevel) {
  TempDir dir;
  fs::path file = dir.path() / "logs" / "sub" / "agent.log";
  std::FILE* echo = std::tmpfile();
  auto out =
      New(Options{.level = "warn", .file = file.string(), .maxSizeMB = 1, .echo = true, .echoTo = echo});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(fs::status(dir.path() / "logs").permissions() & fs::perms::all, fs::perms(0750));
  // Info is below the warn level, so this record must reach neither the file nor the echo.
  out->logger.Info("hidden");
  out->logger.Warn("record event", {{"err", Error("boom")}});
  out->logger.With({{"buddy", "b1"}}).Error("ping failed");
  ASSERT_TRUE(out->close());
  out->logger.Error("after close");  // dropped without harm
  ASSERT_TRUE(out->close());         // idempotent

  auto lines = jsonLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "record event");
  EXPECT_EQ(lines[0]["err"], "boom");
  EXPECT_EQ(lines[1]["buddy"], "b1");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));

  // The sink wrote through this same stream, so it has to go back to the start; C also requires a
  // repositioning between output and input.
  std::rewind(echo);
  std::string text;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, echo)) text.append(buf, n);
  std::fclose(echo);
  // The three are the warning, the failed ping and the record logged after closing; the file holds
  // just the first two.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);  // the echo lives on after the file closed
  EXPECT_NE(text.find("level=WARN msg=\"record event\" err=boom"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST(New, Errors) {
  TempDir dir;
  // A plain file in place of a parent directory makes the creation fail whatever rights the user
  // running the test has.
  std::ofstream(dir.path() / "plain") << "x";
  auto out = New("info", (dir.path() / "plain" / "logs" / "agent.log").string(), 10, 5, 30, false);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Message().starts_with("create log dir: ")) << out.error().Message();

  auto bad = New("loud", "", 10, 5, 30, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown log level \"loud\"");
}

struct RotateFixture : ::testing::Test {
  TempDir dir;
  // The 250 ms make the millisecond part of the stamps visible. Open files share this clock, so
  // advancing it changes the stamp of their next rotation.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(at("2024-03-01T10:00:00.250Z"));
  fs::path path = dir.path() / "agent.log";

  std::unique_ptr<RotatingFile> open(int64_t maxBytes, int64_t backups, std::chrono::nanoseconds age = {}) {
    auto f = RotatingFile::Open({.path = path.string(),
                                 .maxBytes = maxBytes,
                                 .maxBackups = backups,
                                 .maxAge = age,
                                 .compress = true,
                                 .clock = clock});
    EXPECT_TRUE(f) << f.error().Message();
    return std::move(*f);
  }
};

TEST_F(RotateFixture, RotatesWithUTCStampsAndCompressesBackups) {
  auto f = open(10, 0);
  ASSERT_TRUE(f->Write("12345\n"));
  ASSERT_TRUE(f->Write("abcd\n"));  // 11 bytes would not fit: rotates first
  clock->Advance(61s);
  // The 10 bytes don't fit behind the 5 already there, but they just fit an empty file, since the
  // limit itself is allowed. The backup is stamped with the time of this rotation, 10:01:01.250,
  // not with that of its first line.
  ASSERT_TRUE(f->Write("zzzzzzzzz\n"));
  f->WaitIdle();
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"agent.log", "agent-2024-03-01T10-00-00.250.log.gz",
                                                        "agent-2024-03-01T10-01-01.250.log.gz"}));
  EXPECT_EQ(gunzip(dir.path() / "agent-2024-03-01T10-00-00.250.log.gz"), "12345\n");
  EXPECT_EQ(gunzip(dir.path() / "agent-2024-03-01T10-01-01.250.log.gz"), "abcd\n");
  EXPECT_EQ(*ReadFile(path), "zzzzzzzzz\n");
}

TEST_F(RotateFixture, RotationsInTheSameMillisecondKeepEveryBackup) {
  auto f = open(1 << 20, 0);
  // The clock stands still, so all three rotations ask for the same stamp and the later ones must
  // move on to a free name.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f->Write("line " + std::to_string(i) + "\n"));
    ASSERT_TRUE(f->Rotate());
  }
  // Close lets a requested clean-up run before it returns, so no separate wait is needed.
  ASSERT_TRUE(f->Close());
  std::set<std::string> contents;
  for (const auto& name : namesIn(dir.path())) {
    if (name.ends_with(".gz")) contents.insert(gunzip(dir.path() / name));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"line 0\n", "line 1\n", "line 2\n"}));
}

TEST_F(RotateFixture, RemovesBackupsBeyondCountAndAge) {
  // Backups of earlier runs, one of them already compressed, and unrelated files.
  for (const char* name : {"agent-2024-02-29T10-00-00.000.log", "agent-2024-02-28T10-00-00.000.log.gz",
                           "agent-2024-01-01T00-00-00.000.log", "agent-notastamp.log", "other.log"}) {
    std::ofstream(dir.path() / name) << name;
  }
  // With 30 days the cutoff is 2024-01-31T10:00:00.250, so 02-28 is young enough and goes by the
  // count alone.
  auto f = open(8, 2, 24h * 30);
  ASSERT_TRUE(f->Write("1234567\n"));
  ASSERT_TRUE(f->Write("next\n"));  // rotates
  // Opening and rotating both ask for a clean-up. The first may already remove 01-01 and compress
  // 02-29, or the two may merge into one run; the outcome is the same.
  f->WaitIdle();
  ASSERT_TRUE(f->Close());
  // Newest two backups stay (the fresh one and 02-29), compressed; 02-28 is
  // beyond the count and 01-01 beyond both.
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"agent.log", "agent-2024-03-01T10-00-00.250.log.gz",
                                                        "agent-2024-02-29T10-00-00.000.log.gz",
                                                        "agent-notastamp.log", "other.log"}));
}

TEST_F(RotateFixture, AppendsToAnExistingFileOrRotatesAFullOne) {
  std::ofstream(path) << "old\n";
  {
    // Leaving the scope closes the file through its destructor, so the next open starts from what
    // is on disk.
    auto f = open(100, 0);
    ASSERT_TRUE(f->Write("new\n"));
  }
  EXPECT_EQ(*ReadFile(path), "old\nnew\n");
  {
    // The file now holds exactly 8 bytes, and a file at the limit counts as full when it is
    // opened.
    auto f = open(8, 0);  // already full: starts a new file
    ASSERT_TRUE(f->Write("x\n"));
    f->WaitIdle();
  }
  EXPECT_EQ(*ReadFile(path), "x\n");
  EXPECT_EQ(gunzip(dir.path() / "agent-2024-03-01T10-00-00.250.log.gz"), "old\nnew\n");
}

TEST_F(RotateFixture, RefusesARecordLargerThanTheLimit) {
  auto f = open(4, 0);
  auto st = f->Write("123456\n");
  ASSERT_FALSE(st);
  // Seven bytes wouldn't fit even an empty file of 4, so rotating couldn't help.
  EXPECT_EQ(st.error().Message(), "write length 7 exceeds maximum file size 4");
}

}  // namespace
}  // namespace tavik::logging
