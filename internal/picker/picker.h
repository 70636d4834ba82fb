// The system's own folder dialog, shown to the user of the desktop.
//
//   auto path = picker::Pick(ctx, "Ordner wählen", "/home/anna");   // "" when cancelled
//   if (!path && path.error().Is(picker::ErrDialogUnavailable)) ... // nobody at a desktop
//
// The agent usually runs as a system service, where no window can reach a
// user. Pick therefore starts a second copy of the program with the command
// "pick-folder" inside the graphical session of the logged-in user, as that
// user and with that session's environment; the copy shows the dialog and
// prints one JSON object (`Result`) on its standard output, which Pick reads
// through a pipe. When the agent itself has a desktop (started from a
// terminal of the user's session), the copy runs as its plain child.
//
// The dialog (ShowDialog, in the helper): the desktop portal's file chooser
// (org.freedesktop.portal.fileChooser over the session bus: GNOME's, KDE's or
// any desktop's own dialog), else zenity, else kdialog. Linux code lives in
// picker_linux.cpp, the dialogs in dialog_linux.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavik::picker {

// "native folder dialog not available": no user at a desktop to show it to.
extern const Error ErrDialogUnavailable;

inline constexpr size_t kMaxHelperOutput = 65536;

// The helper's output: exactly one of the three is set.
struct Result {
  std::string path;       // the chosen folder
  bool canceled = false;  // closed without a choice
  std::string error;      // the dialog failed
};
// {"path":...} / {"canceled":true} / {"error":...}: members left out when
// empty or false, no line feed.
std::string EncodeResult(const Result& r);
tavik::Result<Result> DecodeResult(std::string_view bytes);

// The chosen folder ("" when cancelled), or an error: ErrDialogUnavailable
// (also wrapped) when nobody is logged in at a desktop, "folder dialog: %s"
// with the helper's error, "folder dialog: invalid helper output: %w", or the
// context's error when it ended first (the helper is killed).
tavik::Result<std::string> Pick(const Context& ctx, std::string_view title, std::string_view initial);

// The body of the "pick-folder" command: shows the dialog and gives the JSON
// bytes of its Result.
std::string RunHelper(std::string_view title, std::string_view initial);

struct Choice {
  std::string path;
  bool chosen = false;  // false: cancelled
};
// Shows the dialog in this process's desktop session. An initial folder that
// does not exist is ignored.
tavik::Result<Choice> ShowDialog(std::string_view title, std::string_view initial);

// ---------------------------------------------------------------------------
// The parts of the Linux implementation (for tests).

// A graphical login session (systemd-logind).
struct Session {
  std::string id;
  uid_t uid = 0;
  std::string type;     // "x11" or "wayland"
  std::string display;  // X11 display (":0"), "" when none
};

// The user of a session as the helper runs: credentials and environment.
struct SessionUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
  std::vector<std::string> env;  // "NAME=value"
};

// The graphical sessions worth asking, in order: the active session of
// seat0, then every other active graphical session. Only those of `onlyUid`
// when it is set (a process that is not root cannot act for others).
tavik::Result<std::vector<Session>> GraphicalSessions(std::optional<uid_t> onlyUid);

// The helper's credentials and environment in `s`: the user's account from
// the password database (failure: "user %d: %v"), the session bus, runtime
// folder, display and Wayland socket of the session; `runtimeRoot` is where
// the users' runtime folders live ("/run/user").
tavik::Result<SessionUser> UserOf(const Session& s, const std::string& runtimeRoot = "/run/user");

// How a helper process is started.
struct Launch {
  std::vector<std::string> argv;                // argv[0] is the program's path
  std::optional<std::vector<std::string>> env;  // nullopt: this process's
  std::optional<SessionUser> as;                // run as this user (needs root)
};
struct Exit {
  int code = 0;  // the exit status, or 128 + signal
  std::string out;
};
// Runs the program with standard input and error on /dev/null and collects
// at most `limit` bytes of standard output; kills its process group when
// `ctx` ends (then fails with the context's error).
tavik::Result<Exit> RunCollect(const Context& ctx, const Launch& l, size_t limit = kMaxHelperOutput);

// What Pick consults, replaceable in tests.
struct Platform {
  std::function<tavik::Result<std::string>()> executable;  // this program's path
  // Whether this process has a desktop of its own (a display in its environment).
  std::function<bool()> ownDesktop;
  std::function<tavik::Result<std::vector<Session>>()> sessions;
  std::function<tavik::Result<SessionUser>(const Session&)> user;
  std::function<tavik::Result<Exit>(const Context&, const Launch&)> run;
};
Platform SystemPlatform();
tavik::Result<std::string> PickWith(const Context& ctx, std::string_view title, std::string_view initial,
                                    const Platform& p);

// The dialogs of ShowDialog, in the order tried.
struct DialogOptions {
  bool portal = true;                        // try the desktop portal
  std::string path;                          // where to look for zenity/kdialog ("": $PATH)
  std::chrono::seconds portalCallLimit{30};  // the portal's answer to the call (not the user's choice)
};
tavik::Result<Choice> ShowDialogWith(std::string_view title, std::string_view initial,
                                     const DialogOptions& o);

}  // namespace tavik::picker
