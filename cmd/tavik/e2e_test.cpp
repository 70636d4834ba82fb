// The program itself, run as a child process on loopback ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/tavik/testutil.h"
#include "picker/picker.h"
#include "store/store.h"

using namespace std::chrono_literals;

extern char** environ;

namespace tavik::cmd {
namespace {

using testing::freePort;
using testing::TempDir;

struct Child {
  pid_t pid = -1;
  std::string outFile, errFile;
};

// Starts the program with `args`; its output goes to files in `dir`.
Child spawn(const TempDir& dir, const std::vector<std::string>& args, const std::string& tag) {
  Child c{-1, (dir.path() / (tag + ".out")).string(), (dir.path() / (tag + ".err")).string()};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors 1 and 2 go to files rather than pipes, so a talkative child cannot block on a full
  // pipe while the test is busy elsewhere.
  posix_spawn_file_actions_addopen(&fa, 1, c.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, c.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(TAVIK_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child sees none of the TAVIK_* variables of the test's environment.
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    // rfind with start 0 matches at the very beginning only, so XTAVIK_A=1 is kept and TAVIK_A=1
    // is dropped.
    if (std::string_view(*e).rfind("TAVIK_", 0) != 0) envStore.emplace_back(*e);
  }
  // The pointers are taken only after envStore has stopped growing, since a reallocation would
  // move the strings under them.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a Child.
  EXPECT_EQ(posix_spawn(&c.pid, TAVIK_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is added to 128, so SIGTERM (15) gives 143 and cannot look like exit code 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Result3 {
  int code;
  std::string out, err;
};

// Runs the program to its end and only then reads both files, so the output is complete. The
// counter gives each call its own pair of files: run0.out and run0.err, then run1.out and so on.
Result3 runTavik(const TempDir& dir, const std::vector<std::string>& args) {
  static int n = 0;
  Child c = spawn(dir, args, "run" + std::to_string(n++));
  int code = waitExit(c.pid);
  return {code, slurp(c.outFile), slurp(c.errFile)};
}

TEST(Program, VersionAndUsage) {
  TempDir dir;
  auto v = runTavik(dir, {"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "v0.9.0\n");

  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"run", "now"}, {"--bogus"}, {"nonsense"}}) {
    auto u = runTavik(dir, args);
    EXPECT_EQ(u.code, 2) << ::testing::PrintToString(args);
    EXPECT_NE(u.err.find("Verwendung:\n"), std::string::npos) << u.err;
    EXPECT_EQ(u.out, "");
  }
}

TEST(Program, BadInputEndsWithItsMessage) {
  TempDir dir;
  // A directory exists but cannot be read as a file, which brings out the read error instead of
  // the parse error.
  std::filesystem::create_directory(dir.path() / "adir");
  std::string bad = dir.Write("bad.yaml", "server: [1,\n");
  std::string plain = dir.Write("plain", "x");
  // plain is a regular file, so no directory can be created below it and the run fails at the log
  // directory.
  std::string unmakeable = dir.Write(
      "unmakeable.yaml",
      "dataDir: " + plain + "/data\nserver:\n  listen: 127.0.0.1:" + std::to_string(freePort()) + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Just the beginning of each message is compared; the rest, such as the line number or the
  // system's error text, is left open.
  for (const Case& c : std::vector<Case>{
           {{"--config", (dir.path() / "adir").string(), "run"}, "Fehler: load config: read config: "},
           {{"--config", bad, "run"}, "Fehler: load config: parse config " + bad + ": yaml: line "},
           {{"--config", unmakeable, "run"}, "Fehler: logging: create log dir: mkdir " + plain + "/data: "},
       }) {
    auto r = runTavik(dir, c.args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // status does not give up on a broken config: it still prints its report on standard output,
  // names the parse error there and exits with 1.
  auto st = runTavik(dir, {"--config", bad, "status"});
  EXPECT_EQ(st.code, 1);
  EXPECT_NE(st.out.find("Konfiguration:   fehlerhaft (parse config " + bad + ": yaml: line "),
            std::string::npos)
      << st.out;
}

TEST(Program, StatusAgainstAForegroundAgent) {
  TempDir dir;
  int apiPort = freePort(), peerPort = freePort();
  std::string cfg =
      dir.Write("config.yaml", fmt::format("dataDir: {}\nserver:\n  listen: 127.0.0.1:{}\npeer:\n  listen: "
                                           "127.0.0.1:{}\n  p2pPort: 0\ncoordinator:\n  url: ''\n",
                                           dir.path().string(), apiPort, peerPort));
  // The agent keeps running in its own process while the status calls below use the same config
  // file.
  Child agent = spawn(dir, {"--config", cfg, "run"}, "agent");
  const std::string base = fmt::format("http://127.0.0.1:{}", apiPort);
  Result3 st{};
  for (int i = 0; i < 300; ++i) {  // until the agent is up, at most 30 s
    st = runTavik(dir, {"--config", cfg, "status"});
    if (st.code == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(st.code, 0) << st.out << slurp(agent.errFile);
  std::istringstream lines(st.out);
  std::string service, web, extra;
  std::getline(lines, service);
  std::getline(lines, web);
  EXPECT_TRUE(service.starts_with("Dienst:          ")) << st.out;
  EXPECT_EQ(web, "Weboberfläche:   erreichbar unter " + base);
  EXPECT_FALSE(std::getline(lines, extra));

  ASSERT_EQ(kill(agent.pid, SIGTERM), 0);
  // Exit code 0 shows that the agent handled SIGTERM itself, as dying from it would give 143. The
  // wait has to come before the log and the database are read, so that the shutdown records are in
  // them.
  EXPECT_EQ(waitExit(agent.pid), 0);
  std::string log = slurp((dir.path() / "logs" / "agent.log").string());
  EXPECT_NE(log.find("\"msg\":\"agent stopped\""), std::string::npos) << log;
  auto db = store::Open(Context::Background(), dir.path() / "agent.db");
  ASSERT_TRUE(db);
  auto events = (*db)->ListEvents(Context::Background(), 0, 1);
  ASSERT_TRUE(events && events->size() == 1);
  EXPECT_EQ(events->front().message, "agent_stopped");
  (*db)->Close().IgnoreError();
  // The foreground echoes the records as text.
  EXPECT_NE(slurp(agent.errFile).find("msg=\"agent started\""), std::string::npos);

  auto after = runTavik(dir, {"--config", cfg, "status"});
  EXPECT_EQ(after.code, 1);
  EXPECT_NE(after.out.find("Weboberfläche:   nicht erreichbar unter " + base + "\n"), std::string::npos)
      << after.out;
}

// The folder dialog helper is the program itself: Pick starts it with the
// pick-folder command and reads its answer. The desktop's dialog is a stand-in
// zenity here (no session bus, so no desktop portal).
TEST(Program, PickFolderThroughTheHelperCommand) {
  TempDir dir;
  std::string bin = (dir.path() / "bin").string();
  std::filesystem::create_directories(bin);
  // The script writes its arguments to bin/args, one per line. It then exits with 1 when one of
  // them contains Abbrechen, as for a cancelled dialog, or else prints a fixed path.
  std::string zenity = dir.Write(
      "bin/zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + bin +
                        "/args\ncase \"$*\" in *Abbrechen*) exit 1;; esac\necho /home/anna/Bilder\n");
  ::chmod(zenity.c_str(), 0755);
  const char* oldPath = std::getenv("PATH");
  // Copied at once, because the setenv below may invalidate the pointer from getenv.
  std::string savedPath = oldPath ? oldPath : "";
  ::setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
  picker::Platform p = picker::SystemPlatform();
  // The running executable here is the test binary, so the helper's path is pointed at the program
  // explicitly.
  p.executable = []() -> Result<std::string> { return std::string(TAVIK_BINARY); };
  p.ownDesktop = [] { return true; };
  auto chosen = picker::PickWith(Context::Background(), "Quellordner", "/tmp", p);
  auto canceled = picker::PickWith(Context::Background(), "Abbrechen", "", p);
  // spawn passes the current environment on, so this direct call finds the same zenity on the
  // changed PATH.
  Result3 direct = runTavik(dir, {"pick-folder", "--title", "x"});
  ::setenv("PATH", savedPath.c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Checked only after the environment is restored, as a failed ASSERT leaves the test at once.
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(*chosen, "/home/anna/Bilder");
  ASSERT_TRUE(canceled) << canceled.error().Message();
  // Cancelling is a successful result with an empty path, not an error.
  EXPECT_EQ(*canceled, "");
  EXPECT_EQ(direct.code, 0);
  EXPECT_EQ(direct.out, R"({"path":"/home/anna/Bilder"})");
}

}  // namespace
}  // namespace tavik::cmd
