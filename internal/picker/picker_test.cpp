/*
 * Tests the way from Pick's parent side to the dialog with fakes at each border: FakePlatform
 * replaces sessions, users and process starts for PickWith, shell scripts play the helper and
 * zenity, and FakePortal serves the file chooser on a private bus. RunCollect and UserOf run for
 * real against temporary folders. Tests that need root or dbus-daemon skip themselves when it is
 * missing. FakePortal changes DBUS_SESSION_BUS_ADDRESS of the whole process, so its tests rely on
 * not running beside others in one process.
 */
#include "picker/picker.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testutil.h"

namespace tavik::picker {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// Each Result gives exactly the member that is set, with no empty ones beside it; decoding accepts
// a member it does not know.
TEST(Result, EncodesOneMemberAndDecodesLeniently) {
  EXPECT_EQ(EncodeResult({.path = "/home/a b"}), R"({"path":"/home/a b"})");
  EXPECT_EQ(EncodeResult({.canceled = true}), R"({"canceled":true})");
  EXPECT_EQ(EncodeResult({.error = "boom"}), R"({"error":"boom"})");
  auto r = DecodeResult(R"({"path":"/x","other":1})");
  ASSERT_OK(r);
  EXPECT_EQ(r->path, "/x");
  // In turn: no input, an array, a bare string, a path and a canceled of the wrong type, and a
  // cut-off object. The first and last fail in the parser, the others in the checks after it.
  for (std::string_view bad : {"", "[]", "\"x\"", R"({"path":3})", R"({"canceled":"yes"})", "{"}) {
    EXPECT_FALSE(DecodeResult(bad)) << bad;
  }
}

// A platform whose parts the tests set; runs record their launches.
struct FakePlatform {
  std::vector<Launch> launched;
  std::string output = R"({"path":"/chosen"})";
  int code = 0;
  bool desktop = false;
  // The default is a successful but empty list, which is the "nobody logged in" case.
  tavik::Result<std::vector<Session>> sessions = std::vector<Session>{};
  std::function<tavik::Result<SessionUser>(const Session&)> user = [](const Session& s) {
    return SessionUser{.uid = s.uid, .env = {"HOME=/home/u" + std::to_string(s.uid)}};
  };

  // The functions capture this, so the fake must outlive the Platform. They read its fields when
  // called, so changes made after get() still take effect.
  Platform get() {
    return Platform{
        .executable = []() -> tavik::Result<std::string> { return std::string("/opt/tavik/tavik"); },
        .ownDesktop = [this] { return desktop; },
        .sessions = [this] { return sessions; },
        .user = [this](const Session& s) { return user(s); },
        .run = [this](const Context&, const Launch& l) -> tavik::Result<Exit> {
          // Keeps a copy, so that a test can look at argv, env and as after PickWith has returned.
          launched.push_back(l);
          return Exit{code, output};
        },
    };
  }
};

// The user of session 3 cannot be read, so session 7 must be used, and the helper is started once,
// not once per session.
TEST(PickWith, RunsTheHelperInTheFirstSessionWhoseUserIsKnown) {
  FakePlatform f;
  f.sessions = std::vector<Session>{{.id = "3", .uid = 1001}, {.id = "7", .uid = 1002}};
  f.user = [](const Session& s) -> tavik::Result<SessionUser> {
    if (s.uid == 1001) return Fail("user 1001: gone");
    return SessionUser{.uid = s.uid, .env = {"HOME=/home/b"}};
  };
  auto p = PickWith(Context::Background(), "Ordner wählen", "/home/b", f.get());
  ASSERT_OK(p);
  EXPECT_EQ(*p, "/chosen");
  ASSERT_EQ(f.launched.size(), 1u);
  const Launch& l = f.launched[0];
  EXPECT_EQ(l.argv, (std::vector<std::string>{"/opt/tavik/tavik", "pick-folder", "--title", "Ordner wählen",
                                              "--initial", "/home/b"}));
  ASSERT_TRUE(l.as);
  EXPECT_EQ(l.as->uid, 1002u);
  // The environment is exactly what user gave, with nothing added on the way.
  EXPECT_EQ(*l.env, (std::vector<std::string>{"HOME=/home/b"}));
}

// With a desktop of its own, the process starts the helper without a user or an environment, so it
// inherits both. The cancelled answer comes back as a success with "".
TEST(PickWith, OwnDesktopRunsAPlainChild) {
  FakePlatform f;
  f.desktop = true;
  f.output = R"({"canceled":true})";
  auto p = PickWith(Context::Background(), "", "", f.get());
  ASSERT_OK(p);
  EXPECT_EQ(*p, "");
  ASSERT_EQ(f.launched.size(), 1u);
  EXPECT_FALSE(f.launched[0].as);
  EXPECT_FALSE(f.launched[0].env);
}

TEST(PickWith, FailuresAndTheirTexts) {
  // unavailable says whether Is(ErrDialogUnavailable) must hold: true when no user can be reached,
  // false once a helper has run.
  struct Case {
    std::string name;
    std::function<void(FakePlatform&)> setup;
    bool unavailable;
    std::string text;
  };
  const Case cases[] = {
      {"no session", [](FakePlatform&) {}, true, "native folder dialog not available"},
      {"logind fails", [](FakePlatform& f) { f.sessions = Fail("list login sessions: no logind"); }, true,
       "native folder dialog not available: no user logged in (list login sessions: no logind)"},
      {"no user",
       [](FakePlatform& f) {
         // One session exists but its user fails, so the error of that last attempt ends up in the
         // text.
         f.sessions = std::vector<Session>{{.id = "1", .uid = 5}};
         f.user = [](const Session&) -> tavik::Result<SessionUser> { return Fail("user 5: unknown"); };
       },
       true, "native folder dialog not available: no user logged in (user 5: unknown)"},
      {"helper error",
       [](FakePlatform& f) {
         f.desktop = true;
         f.output = R"({"error":"zenity: exit status 5"})";
       },
       false, "folder dialog: zenity: exit status 5"},
      {"garbage",
       [](FakePlatform& f) {
         f.desktop = true;
         // Output that is not JSON with exit status 0 is reported as invalid output.
         f.output = "Gtk-WARNING";
       },
       false, "folder dialog: invalid helper output: not a JSON value"},
      {"crashed helper",
       [](FakePlatform& f) {
         f.desktop = true;
         f.output = "";
         // 139 is 128 + 11, what RunCollect gives for a helper ended by SIGSEGV. With a nonzero
         // status, the empty output is blamed on the exit.
         f.code = 139;
       },
       false, "folder dialog helper: exit status 139"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh fake, so no setup carries over to the next one.
    FakePlatform f;
    c.setup(f);
    auto p = PickWith(Context::Background(), "t", "", f.get());
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Is(ErrDialogUnavailable), c.unavailable) << c.name;
    EXPECT_EQ(p.error().Message(), c.text) << c.name;
  }
}

// Writes an executable shell script and returns its path; the mode is set explicitly because the
// kernel refuses to execute a file without it.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string p = dir.Write(name, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(RunCollect, CollectsOutputAndKillsTheGroupWhenTheContextEnds) {
  TempDir dir;
  std::string p = script(dir, "say", "echo \"$1-$X\"\n");
  // X reaches the script only through env, so "hi-y" proves that both the arguments and the
  // environment arrive. echo is built into the shell, so the missing PATH does no harm.
  auto ex = RunCollect(Context::Background(), {.argv = {p, "hi"}, .env = std::vector<std::string>{"X=y"}});
  ASSERT_OK(ex);
  EXPECT_EQ(ex->code, 0);
  EXPECT_EQ(ex->out, "hi-y\n");

  // A grandchild that keeps the pipe open is killed with its group.
  std::string slow = script(dir, "slow", "sleep 30 &\nsleep 30\n");
  // Both sleeps last 30 seconds and the context ends after 200 ms. Returning within 5 seconds
  // shows that the background sleep died too: it holds the write end of the pipe, and killing the
  // shell alone would leave the read waiting.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto began = std::chrono::steady_clock::now();
  auto r = RunCollect(ctx, {.argv = {slow}});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

  std::string chatty = script(dir, "chatty", "head -c 200000 /dev/zero\n");
  // The script offers 200000 bytes against a limit of 1000. The run still succeeds, with the
  // output cut at exactly the limit.
  auto big = RunCollect(Context::Background(), {.argv = {chatty}}, 1000);
  ASSERT_OK(big);
  EXPECT_EQ(big->out.size(), 1000u);
}

TEST(RunCollect, SwitchesToTheSessionUser) {
  // Only root can change credentials, so without it there is nothing to test here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  auto u = UserOf(Session{.id = "9", .uid = 65534, .type = "x11", .display = ":5"});
  ASSERT_OK(u);
  // The folder is opened to others by the chmod that follows, because the script is executed after
  // the switch, with the rights of the other user.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string p = script(dir, "whoami", "echo \"$(id -u):$(id -g):$DISPLAY:$XDG_SESSION_TYPE:$(pwd)\"\n");
  ::chmod(p.c_str(), 0755);
  auto ex = RunCollect(Context::Background(), {.argv = {p}, .env = u->env, .as = *u});
  ASSERT_OK(ex);
  // The display ":5" after the separating colon gives the "::5". The last part is the working
  // folder: the user's home, or "/" where the account names the absent /nonexistent and the first
  // chdir fails.
  EXPECT_EQ(ex->out, fmt::format("65534:{}::5:x11:{}\n", u->gid, u->home == "/nonexistent" ? "/" : u->home));
}

// A listening Unix socket at `path` (a stand-in for a bus or Wayland socket).
int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // bind alone creates the socket file. isSocket looks at the file type and does not connect, so
  // nobody has to accept here.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Uses uid 0, whose account exists on any Linux system, and puts its runtime folder "0" under a
// temporary root instead of /run/user.
TEST(UserOf, TheSessionsRuntimeFolderGivesBusAndWayland) {
  TempDir run;
  std::string rt = (run.path() / "0").string();
  ASSERT_OK(MakeDir(rt, 0700));
  int bus = listenAt(rt + "/bus"), way = listenAt(rt + "/wayland-1");
  // A plain file with the same prefix, as a compositor leaves beside its socket; it must not be
  // taken for the display.
  run.Write("0/wayland-1.lock", "");
  auto u = UserOf(Session{.id = "c2", .uid = 0, .type = "wayland"}, run.path().string());
  ::close(bus);
  ::close(way);
  ASSERT_OK(u);
  auto has = [&](const std::string& v) { return std::find(u->env.begin(), u->env.end(), v) != u->env.end(); };
  EXPECT_TRUE(has("XDG_RUNTIME_DIR=" + rt));
  EXPECT_TRUE(has("DBUS_SESSION_BUS_ADDRESS=unix:path=" + rt + "/bus"));
  EXPECT_TRUE(has("WAYLAND_DISPLAY=wayland-1"));
  EXPECT_TRUE(has("XDG_SESSION_TYPE=wayland"));
  EXPECT_TRUE(has("USER=root"));
  // The session has no X11 display, so the variable must be absent, not empty.
  EXPECT_FALSE(std::any_of(u->env.begin(), u->env.end(), [](auto& v) { return v.starts_with("DISPLAY="); }));

  // A uid without an account: getpwuid_r reports no error and finds nothing, which has a text of
  // its own.
  auto none = UserOf(Session{.id = "x", .uid = 4000000});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "user 4000000: not in the password database");
}

TEST(ShowDialogWith, ZenityArgumentsAnswersAndAbsence) {
  TempDir bin, home;
  std::string args = (bin.path() / "args").string();
  // Writes a zenity script that first saves its arguments, one per line, to the args file and then
  // runs body, which plays the user's answer. Each call replaces the script before it.
  auto zenity = [&](const std::string& body) {
    script(bin, "zenity", "printf '%s\\n' \"$@\" > " + args + "\n" + body);
  };
  auto argsSeen = [&] {
    auto t = ReadFile(args);
    return t ? *t : std::string();
  };
  // Leaves the portal out and searches only the folder with the script, so a zenity or kdialog
  // installed on the machine is not found.
  DialogOptions o{.portal = false, .path = bin.path().string()};

  zenity("echo /home/anna/Bilder\n");
  auto c = ShowDialogWith("Ordner wählen", home.path().string(), o);
  ASSERT_OK(c);
  EXPECT_TRUE(c->chosen);
  EXPECT_EQ(c->path, "/home/anna/Bilder");
  // The start folder arrives with a slash added, and echo's line feed is gone from the returned
  // path.
  EXPECT_EQ(argsSeen(), "--file-selection\n--directory\n--title=Ordner wählen\n--filename=" +
                            home.path().string() + "/\n");

  // A start folder that does not exist is left out.
  c = ShowDialogWith("", "/does/not/exist", o);
  ASSERT_OK(c);
  // With an empty title, neither --title nor --filename is passed.
  EXPECT_EQ(argsSeen(), "--file-selection\n--directory\n");

  // Exit status 1 is a cancel and thus a success without a choice; another status, like the 5
  // below, is an error that names the program.
  zenity("exit 1\n");
  c = ShowDialogWith("t", "", o);
  ASSERT_OK(c);
  EXPECT_FALSE(c->chosen);

  zenity("exit 5\n");
  c = ShowDialogWith("t", "", o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "zenity: exit status 5");

  // An empty folder given as path is searched in place of $PATH, so both programs are missing and
  // the error lists both reasons.
  TempDir empty;
  c = ShowDialogWith("t", "", {.portal = false, .path = empty.path().string()});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrDialogUnavailable));
  EXPECT_EQ(c.error().Message(),
            "native folder dialog not available: zenity not installed; kdialog not installed");
}

// A private session bus with a stand-in for the desktop portal's file chooser.
class FakePortal {
 public:
  // Starts dbus-daemon in the background through a shell, which prints its pid for the destructor.
  // It waits up to 100 times 20 ms for the socket, then points the session bus address at it, so
  // that this object and the code under test meet on the same bus. With portal false the bus runs
  // but nobody owns the portal's name.
  explicit FakePortal(const std::string& dir, bool portal = true) {
    std::string addr = "unix:path=" + dir + "/bus";
    std::string cmd = "dbus-daemon --session --nofork --nopidfile --address=" + addr + " & echo $!";
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[32] = {};
    if (f && std::fgets(buf, sizeof buf, f)) pid_ = std::atoi(buf);
    if (f) ::pclose(f);
    for (int i = 0; i < 100 && ::access((dir + "/bus").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(20ms);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    ok_ = sd_bus_open_user(&bus_) >= 0;
    if (!portal) return;
    ok_ = ok_ && sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                   "org.freedesktop.portal.FileChooser", kVtable, this) >= 0;
    // The thread starts last, when the name and the object are in place; from then on it alone
    // works with bus_.
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~FakePortal() {
    // The thread has to be stopped and joined before the bus it uses is closed; the daemon is
    // ended after that.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  bool ok() const { return ok_; }

  // A test sets response and uri before it opens a dialog, and reads the other fields, which
  // openFile fills, once the dialog has returned.
  uint32_t response = 0;
  std::string uri = "file:///home/anna/Meine%20Bilder";
  std::string title, currentFolder;
  bool directory = false;

 private:
  // Answers OpenFile on the serving thread: it records the options, replies with the request's
  // path and sends the Response at once, as if the user had decided immediately. That also checks
  // that the caller subscribed before its call.
  static int openFile(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* p = static_cast<FakePortal*>(self);
    const char *parent = nullptr, *title = nullptr;
    sd_bus_message_read(m, "ss", &parent, &title);
    p->title = title;
    std::string token;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      std::string k = key;
      if (k == "handle_token") {
        const char* t = nullptr;
        sd_bus_message_read(m, "v", "s", &t);
        token = t;
      } else if (k == "directory") {
        int b = 0;
        sd_bus_message_read(m, "v", "b", &b);
        p->directory = b;
      } else if (k == "current_folder") {
        sd_bus_message_enter_container(m, 'v', "ay");
        const void* data = nullptr;
        size_t n = 0;
        sd_bus_message_read_array(m, 'y', &data, &n);
        // Keeps all n bytes, including the closing NUL, so that a test can see whether it was
        // sent.
        p->currentFolder.assign(static_cast<const char*>(data), n);
        sd_bus_message_exit_container(m);
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    // Skips the colon of the sender's unique name. The path must come out the same as in
    // requestPath, because the client listens there.
    std::string sender = sd_bus_message_get_sender(m) + 1;
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    sd_bus_reply_method_return(m, "o", path.c_str());
    if (p->response == 0) {
      // The values after the signature are response 0, one dictionary entry, its key "uris", and a
      // variant holding an array of one string. The other branch sends an empty dictionary.
      sd_bus_emit_signal(p->bus_, path.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", 0, 1,
                         "uris", "as", 1, p->uri.c_str());
    } else {
      sd_bus_emit_signal(p->bus_, path.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}",
                         p->response, 0);
    }
    // A positive return tells sd-bus that the call has been handled; the reply was already sent
    // above.
    return 1;
  }
  void serve() {
    while (!stop_) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return;
      // Waits at most 50000 microseconds, so that the loop looks at stop_ again within about 50 ms
      // even when the bus is quiet.
      if (r == 0) sd_bus_wait(bus_, 50000);
    }
  }
  // OpenFile takes two strings and the options and returns an object path. The unprivileged flag
  // lets callers without special rights use it, as sd-bus would otherwise check for them.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", openFile, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  // Stays -1 when no daemon was started, and the destructor then sends no signal.
  int pid_ = -1;
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ShowDialogWith, DesktopPortalFileChooser) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  TempDir dir, start, nobin;
  FakePortal portal(dir.path().string());
  ASSERT_TRUE(portal.ok());
  // The search folder is empty, so a success can come only from the portal.
  DialogOptions o{.path = nobin.path().string(), .portalCallLimit = 5s};
  auto c = ShowDialogWith("Quellordner", start.path().string(), o);
  ASSERT_OK(c);
  EXPECT_TRUE(c->chosen);
  // The URI's "%20" has been decoded to a space.
  EXPECT_EQ(c->path, "/home/anna/Meine Bilder");
  EXPECT_EQ(portal.title, "Quellordner");
  EXPECT_TRUE(portal.directory);
  // The folder arrives as bytes with the closing NUL counted in.
  EXPECT_EQ(portal.currentFolder, start.path().string() + std::string(1, '\0'));

  portal.response = 1;
  c = ShowDialogWith("t", "", o);
  ASSERT_OK(c);
  EXPECT_FALSE(c->chosen);

  // An error of the dialog itself is final: the message is the portal's, not the one about missing
  // programs that trying them here would have given.
  portal.response = 2;
  c = ShowDialogWith("t", "", o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "desktop portal: the dialog ended with an error");
}

// Covers two ways of having no portal: a bus on which nobody owns the portal's name, where the
// method call fails, and no bus at all, where opening it fails. Both must lead to the zenity
// script.
TEST(ShowDialogWith, WithoutAPortalTheProgramsAreUsed) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  TempDir dir, bin;
  script(bin, "zenity", "echo /srv\n");
  {
    FakePortal bus(dir.path().string(), /*portal=*/false);  // a session bus without the portal
    ASSERT_TRUE(bus.ok());
    auto c = ShowDialogWith("t", "", {.path = bin.path().string(), .portalCallLimit = 2s});
    ASSERT_OK(c);
    EXPECT_EQ(c->path, "/srv");
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "nothing").string()).c_str(), 1);
  // The address names a socket that does not exist. It is set after the block because the
  // destructor of FakePortal removes the variable.
  auto c = ShowDialogWith("t", "", {.path = bin.path().string(), .portalCallLimit = 2s});  // no bus at all
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_OK(c);
  EXPECT_EQ(c->path, "/srv");
}

}  // namespace
}  // namespace tavik::picker
