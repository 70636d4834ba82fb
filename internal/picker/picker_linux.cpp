// Linux: graphical sessions from systemd-logind, the session user's
// environment, and helper processes started as that user.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "picker/picker.h"

// Finds the graphical login sessions, builds the credentials and environment for a session's user,
// and runs a program with them while collecting its output. SystemPlatform ties these together for
// PickWith: GraphicalSessions gives the candidates, UserOf turns one into a SessionUser, and
// RunCollect starts the helper from the resulting Launch. RunCollect ties the child's life to the
// context: when the context ends, the child's whole process group is killed.
extern char** environ;

namespace tavik::picker {
namespace {

// Frees what sd-login hands out.
struct FreeStr {
  // sd-login writes a malloc'ed string through the address of p; it stays null when the call gives
  // nothing, which str() turns into "".
  char* p = nullptr;
  ~FreeStr() { std::free(p); }
  std::string str() const { return p ? std::string(p) : std::string(); }
};

// Leaves out sessions without a screen, such as "tty" logins.
bool graphical(const std::string& type) { return type == "x11" || type == "wayland" || type == "mir"; }

// The user and the type are required, and a session that has ended meanwhile gives nullopt. The
// display is optional, as a Wayland session may have none.
std::optional<Session> sessionInfo(const char* id) {
  Session s;
  s.id = id;
  if (sd_session_get_uid(id, &s.uid) < 0) return std::nullopt;
  FreeStr type, display;
  if (sd_session_get_type(id, &type.p) < 0) return std::nullopt;
  s.type = type.str();
  if (sd_session_get_display(id, &display.p) >= 0) s.display = display.str();
  return s;
}

bool isSocket(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

tavik::Result<std::vector<Session>> GraphicalSessions(std::optional<uid_t> onlyUid) {
  std::vector<Session> out;
  auto wanted = [&](const Session& s) { return graphical(s.type) && (!onlyUid || s.uid == *onlyUid); };
  FreeStr console;
  if (sd_seat_get_active("seat0", &console.p, nullptr) >= 0 && console.p) {
    // The console session is put first because PickWith takes the first session that works.
    if (auto s = sessionInfo(console.p); s && wanted(*s)) out.push_back(*s);
  }
  char** ids = nullptr;
  int n = sd_get_sessions(&ids);
  if (n < 0) {
    // A failed listing does not matter when the console session was already found.
    if (!out.empty()) return out;  // the console session alone
    return Fail(ErrnoError("list login sessions", -n));
  }
  for (int i = 0; i < n; ++i) {
    // Copies the id and frees the original at once, so that no continue below can leak it.
    std::string id = ids[i];
    std::free(ids[i]);
    // The console session was dealt with above; without this check it could appear twice.
    if (console.p && id == console.p) continue;
    if (sd_session_is_active(id.c_str()) <= 0) continue;
    if (auto s = sessionInfo(id.c_str()); s && wanted(*s)) out.push_back(*s);
  }
  std::free(ids);
  return out;
}

tavik::Result<SessionUser> UserOf(const Session& s, const std::string& runtimeRoot) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings in pw point into this buffer, so it has to live until the last use of pw below.
  std::vector<char> buf(16384);
  int rc = getpwuid_r(s.uid, &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns the error number instead of setting errno, and an unknown user is rc 0 with
  // found null; the message tells the two apart.
  if (rc != 0 || !found) {
    return Fail(Errorf("user {}: {}", s.uid, rc != 0 ? std::strerror(rc) : "not in the password database"));
  }
  SessionUser u{.uid = pw.pw_uid, .gid = pw.pw_gid, .home = pw.pw_dir ? pw.pw_dir : "/"};
  int ngroups = 64;
  for (int attempt = 0; attempt < 4; ++attempt) {
    u.groups.resize(size_t(ngroups));
    int got = ngroups;
    if (getgrouplist(pw.pw_name, pw.pw_gid, u.groups.data(), &got) >= 0) {
      u.groups.resize(size_t(got));
      break;
    }
    ngroups = got > ngroups ? got : ngroups * 2;
  }
  // The environment is built from nothing, so none of this process's own variables reach the
  // user's helper.
  auto& e = u.env;
  e.push_back("HOME=" + u.home);
  e.push_back(std::string("USER=") + pw.pw_name);
  e.push_back(std::string("LOGNAME=") + pw.pw_name);
  e.push_back(std::string("SHELL=") + (pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh"));
  e.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  e.push_back("XDG_SESSION_ID=" + s.id);
  e.push_back("XDG_SESSION_TYPE=" + s.type);
  const std::string runtime = runtimeRoot + "/" + std::to_string(s.uid);
  if (std::filesystem::is_directory(runtime)) {
    e.push_back("XDG_RUNTIME_DIR=" + runtime);
    // The address is set only when the socket exists.
    if (isSocket(runtime + "/bus")) e.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    std::error_code ec;
    std::string wayland;
    for (const auto& d : std::filesystem::directory_iterator(runtime, ec)) {
      std::string name = d.path().filename().string();
      // Takes the lowest name among the Wayland sockets: with wayland-0 and wayland-1 present,
      // wayland-0 is used. The compositor's .lock files share the prefix and are passed over.
      if (name.starts_with("wayland-") && !name.ends_with(".lock") && isSocket(d.path().string()) &&
          (wayland.empty() || name < wayland)) {
        wayland = name;
      }
    }
    if (!wayland.empty()) e.push_back("WAYLAND_DISPLAY=" + wayland);
    if (std::filesystem::exists(runtime + "/gdm/Xauthority")) {
      e.push_back("XAUTHORITY=" + runtime + "/gdm/Xauthority");
    }
  }
  if (!s.display.empty()) e.push_back("DISPLAY=" + s.display);
  // Falls back to the cookie file in the home folder only if the one in the runtime folder was not
  // found, so XAUTHORITY is set at most once.
  if (std::none_of(e.begin(), e.end(), [](const std::string& v) { return v.starts_with("XAUTHORITY="); }) &&
      std::filesystem::exists(u.home + "/.Xauthority")) {
    e.push_back("XAUTHORITY=" + u.home + "/.Xauthority");
  }
  // The helper completes the environment from the session's own (the user's
  // service manager) before it shows a dialog.
  e.push_back("TAVIK_PICKER_IMPORT_ENV=1");
  return u;
}

tavik::Result<Exit> RunCollect(const Context& ctx, const Launch& l, size_t limit) {
  if (l.argv.empty()) return Fail("run helper: no program");
  // The pointer arrays are built before the fork because the child must not allocate memory. They
  // point into l, which outlives the call to execve.
  std::vector<char*> argv;
  for (const auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (l.env) {
    for (const auto& v : *l.env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
  }
  char* const* env = l.env ? envp.data() : environ;
  // Credentials are changed only as root. Without root, a Launch for this process's own user runs
  // unchanged, and one for another user is refused.
  const bool switchUser = l.as && ::geteuid() == 0;
  if (l.as && !switchUser && l.as->uid != ::geteuid()) {
    return Fail(Errorf("run helper: cannot act as user {} without root", l.as->uid));
  }
  int pipefd[2];
  // Close-on-exec keeps the pipe out of programs that other threads start at the same time; a
  // stray copy of the write end would hold back the end of the output. The dup2 copies in the
  // child do not carry the flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(ErrnoError("create pipe", errno));
  Fd readEnd(pipefd[0]), writeEnd(pipefd[1]);
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return Fail(ErrnoError("open", "/dev/null", errno));

  pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrnoError("fork", errno));
  if (pid == 0) {
    // Only system calls from here on: the parent may have other threads.
    ::setsid();
    ::dup2(devnull.get(), 0);
    ::dup2(writeEnd.get(), 1);
    ::dup2(devnull.get(), 2);
    if (switchUser) {
      // The order is fixed: groups and gid can be changed only while still root, so setuid comes
      // last.
      if (::setgroups(l.as->groups.size(), l.as->groups.data()) != 0 || ::setgid(l.as->gid) != 0 ||
          ::setuid(l.as->uid) != 0) {
        ::_exit(126);
      }
      // Done after the switch, so the home folder is entered with the user's own rights; "/"
      // serves when it is missing or closed to them.
      if (::chdir(l.as->home.c_str()) != 0 && ::chdir("/") != 0) ::_exit(126);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(argv[0], argv.data(), env);
    ::_exit(127);
  }
  // The parent's copy of the write end must go, or read would never report the end of the output.
  writeEnd.Reset();

  // Shared between this call and the context's callback, which may run on another thread. reaped
  // says that the pid is no longer ours and may belong to a new process.
  struct Kill {
    std::mutex mu;
    bool reaped = false;
  };
  auto k = std::make_shared<Kill>();
  auto killGroup = [k, pid] {
    std::lock_guard lock(k->mu);
    // The negative pid addresses the whole group, which the child leads since its setsid;
    // grandchildren that hold the pipe open die as well.
    if (!k->reaped) ::kill(-pid, SIGKILL);
  };
  auto reg = ctx.OnDone(killGroup);

  Exit ex;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // out is shorter than limit at the top of each round, so the subtraction does not wrap. With
    // limit 1000 and a first read of 4096 bytes, 1000 are kept, and the group is killed since
    // nobody will read the rest.
    size_t take = std::min(size_t(n), limit - ex.out.size());
    ex.out.append(buf, take);
    if (ex.out.size() >= limit) {
      killGroup();
      break;
    }
  }
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child as a zombie, so its pid stays taken. Only
  // after reaped is set under the lock does waitpid release it; a kill running at the same time
  // therefore cannot hit a stranger's process group.
  while (::waitid(P_PID, pid_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(k->mu);
    k->reaped = true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reg.Reset();
  // The context's error goes first, since the child's status would then merely show the kill.
  if (ctx.Done()) return Fail(ctx.Cause());
  if (WIFEXITED(status)) {
    ex.code = WEXITSTATUS(status);
    // 126 and 127 are the child's own codes for a failed switch and a failed execve. Output before
    // a 127 shows that the program did run, so that status is passed on as its own.
    if (ex.code == 126 && switchUser) return Fail(Errorf("switch to user {}", l.as->uid));
    if (ex.code == 127 && ex.out.empty()) return Fail(Errorf("exec {}: not started", l.argv[0]));
  } else if (WIFSIGNALED(status)) {
    // Follows the shell's convention: a child ended by SIGSEGV (11) gives 139.
    ex.code = 128 + WTERMSIG(status);
  }
  return ex;
}

// Connects the replaceable parts of Platform to the real system; PickWith works through these
// alone.
Platform SystemPlatform() {
  return Platform{
      .executable = []() -> tavik::Result<std::string> { return ReadLink("/proc/self/exe"); },
      .ownDesktop =
          [] {
            for (const char* v : {"WAYLAND_DISPLAY", "DISPLAY"}) {
              const char* s = std::getenv(v);
              // A variable that is set but empty does not count as a desktop.
              if (s && *s) return true;
            }
            return false;
          },
      .sessions = []() -> tavik::Result<std::vector<Session>> {
        // Root may act for any user; other processes see their own sessions only, since RunCollect
        // would refuse the rest.
        if (::geteuid() == 0) return GraphicalSessions(std::nullopt);
        return GraphicalSessions(::geteuid());
      },
      .user = [](const Session& s) { return UserOf(s); },
      .run = [](const Context& ctx, const Launch& l) { return RunCollect(ctx, l); },
  };
}

}  // namespace tavik::picker
