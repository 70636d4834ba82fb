// The folder dialogs of the helper: the desktop portal's file chooser over the
// session bus, else zenity or kdialog.
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "picker/picker.h"

namespace tavik::picker {
namespace {

// Shows a folder dialog in the current desktop session and turns the answer into a Choice.
// ShowDialogWith first completes the environment when asked to, because the bus connection, the
// choice of program and the started programs all read it. It then tries portalDialog: nullopt
// means no dialog could be had there and moves on to zenity or kdialog, while a Result, even a
// failed one, is final. Every route that drops out leaves a reason, and the reasons are joined
// into the error if none is left.
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// The holders here release their sd-bus object on every return path; the sd-bus release functions
// accept null, so a holder that was never filled is fine. A copy would release the same reference
// twice, so they stay locals.
struct Bus {
  sd_bus* b = nullptr;
  ~Bus() { sd_bus_flush_close_unref(b); }
};
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  // Prefers the message sent by the peer, as "name: message"; without one, r is a negative errno
  // value and is negated for strerror.
  std::string text(int r) const {
    if (e.message) return fmt::format("{}: {}", e.name ? e.name : "error", e.message);
    return std::strerror(-r);
  }
};
struct Msg {
  sd_bus_message* m = nullptr;
  ~Msg() { sd_bus_message_unref(m); }
};
struct Slot {
  sd_bus_slot* s = nullptr;
  ~Slot() { sd_bus_slot_unref(s); }
};

// Completes this process's environment from the user's service manager (the
// desktop exports its display and language there), without replacing what
// is set.
void importSessionEnvironment() {
  Bus bus;
  // No user bus is not an error here: the dialog is then tried with the environment as it stands.
  if (sd_bus_open_user(&bus.b) < 0) return;
  BusError err;
  char** env = nullptr;
  if (sd_bus_get_property_strv(bus.b, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                               "org.freedesktop.systemd1.Manager", "Environment", &err.e, &env) < 0) {
    return;
  }
  // The transparent comparator lets contains() take a string_view directly, without building a
  // string for each variable.
  static const std::set<std::string, std::less<>> wanted = {"DISPLAY",         "WAYLAND_DISPLAY",
                                                            "XAUTHORITY",      "XDG_CURRENT_DESKTOP",
                                                            "DESKTOP_SESSION", "LANG",
                                                            "LANGUAGE",        "LC_ALL",
                                                            "LC_MESSAGES",     "LC_CTYPE",
                                                            "GTK_THEME",       "QT_QPA_PLATFORMTHEME"};
  // sd-bus hands over the array and each string in it, so each string is freed in the loop, wanted
  // or not, and the array after it. setenv with overwrite 0 keeps a DISPLAY that the launcher has
  // already set for this session.
  for (char** p = env; p && *p; ++p) {
    std::string_view kv(*p);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos && wanted.contains(kv.substr(0, eq))) {
      ::setenv(std::string(kv.substr(0, eq)).c_str(), std::string(kv.substr(eq + 1)).c_str(), 0);
    }
    std::free(*p);
  }
  std::free(env);
}

// "file:///a%20b" -> "/a b"; nullopt for anything but a local file URI.
std::optional<std::string> fileURIPath(std::string_view uri) {
  if (!uri.starts_with("file://")) return std::nullopt;
  uri.remove_prefix(7);
  // Removes 9 of the 10 characters of "localhost/" so that the slash stays: "localhost/a" becomes
  // "/a". Any other host leaves no leading slash and is refused below.
  if (uri.starts_with("localhost/")) uri.remove_prefix(9);
  if (!uri.starts_with("/")) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < uri.size(); ++i) {
    // Both digits must lie inside the text: in "/a%20" the '%' is at 2 and 2 + 2 < 5, so it is
    // decoded. A cut-off "%2" at the end, or digits that HexDecode refuses, are copied as they
    // are.
    if (uri[i] == '%' && i + 2 < uri.size()) {
      auto h = HexDecode(uri.substr(i + 1, 2));
      if (h && h->size() == 1) {
        out += char((*h)[0]);
        i += 2;
        continue;
      }
    }
    out += uri[i];
  }
  return out;
}

// What onResponse leaves for the loop in portalDialog. response starts at 2, which counts as an
// error, so an answer that was never read cannot pass for a choice.
struct PortalWait {
  bool done = false;
  uint32_t response = 2;
  std::vector<std::string> uris;
  std::string decodeError;
};

// Runs inside sd_bus_process. It sets done before parsing, so that even a malformed signal ends
// the wait, with decodeError telling why. Returning 0 lets sd-bus go on with other handlers.
int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* w = static_cast<PortalWait*>(userdata);
  w->done = true;
  if (sd_bus_message_read(m, "u", &w->response) < 0 || sd_bus_message_enter_container(m, 'a', "{sv}") < 0) {
    w->decodeError = "malformed Response signal";
    return 0;
  }
  // Walks the a{sv} results. Each entry's value has to be read or skipped in full before the entry
  // is left, or the next entry could not be entered; keys other than "uris" are skipped that way.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) break;
    if (key && std::strcmp(key, "uris") == 0 && sd_bus_message_enter_container(m, 'v', "as") > 0) {
      char** list = nullptr;
      if (sd_bus_message_read_strv(m, &list) >= 0) {
        for (char** p = list; p && *p; ++p) {
          w->uris.emplace_back(*p);
          std::free(*p);
        }
        std::free(list);
      }
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  return 0;
}

// Predicts the object path on which the portal will answer, so that it can be subscribed to before
// the call. The unique name loses its colon and its dots become underscores: ":1.42" with token
// "t" gives ".../request/1_42/t".
std::string requestPath(std::string_view uniqueName, std::string_view token) {
  std::string sender(uniqueName.starts_with(":") ? uniqueName.substr(1) : uniqueName);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

// The portal's dialog: a result, or nullopt (with the reason) when there is no portal.
std::optional<tavik::Result<Choice>> portalDialog(std::string_view title, const std::string& initial,
                                                  std::chrono::seconds callLimit, std::string& why) {
  // Declaration order matters: locals are destroyed in reverse, so the match slots go before wait,
  // which their callback writes to, and the bus goes last.
  Bus bus;
  if (int r = sd_bus_open_user(&bus.b); r < 0) {
    why = fmt::format("no session bus ({})", std::strerror(-r));
    return std::nullopt;
  }
  const char* unique = nullptr;
  if (int r = sd_bus_get_unique_name(bus.b, &unique); r < 0) {
    why = fmt::format("session bus: {}", std::strerror(-r));
    return std::nullopt;
  }
  // A random token keeps the request path of each dialog distinct.
  const std::string token = "tavik" + HexEncode(RandomBytes(8));
  std::string path = requestPath(unique, token);
  PortalWait wait;
  Slot match;
  // Subscribes before the call is sent; a Response that came right after the reply would otherwise
  // be missed.
  if (int r = sd_bus_match_signal(bus.b, &match.s, kPortalName, path.c_str(),
                                  "org.freedesktop.portal.Request", "Response", onResponse, &wait);
      r < 0) {
    why = fmt::format("subscribe: {}", std::strerror(-r));
    return std::nullopt;
  }
  Msg call;
  int r = sd_bus_message_new_method_call(bus.b, &call.m, kPortalName, kPortalPath,
                                         "org.freedesktop.portal.FileChooser", "OpenFile");
  const std::string titleText(title);
  // From here r carries the first failure through the chain: each step runs only while r is not
  // negative, and one check after the last step covers them all. The empty first string is the
  // parent window, meaning none.
  if (r >= 0) r = sd_bus_message_append(call.m, "ss", "", titleText.c_str());
  if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(call.m, "{sv}", "handle_token", "s", token.c_str());
  if (r >= 0) r = sd_bus_message_append(call.m, "{sv}", "directory", "b", 1);
  if (r >= 0) r = sd_bus_message_append(call.m, "{sv}", "modal", "b", 1);
  if (r >= 0 && !initial.empty()) {
    // The folder is sent as bytes, not as a string, so the dictionary entry and its variant are
    // opened by hand. The length is size() + 1 because the portal expects the terminating NUL
    // within the array.
    r = sd_bus_message_open_container(call.m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(call.m, "s", "current_folder");
    if (r >= 0) r = sd_bus_message_open_container(call.m, 'v', "ay");
    if (r >= 0) r = sd_bus_message_append_array(call.m, 'y', initial.c_str(), initial.size() + 1);
    if (r >= 0) r = sd_bus_message_close_container(call.m);
    if (r >= 0) r = sd_bus_message_close_container(call.m);
  }
  if (r >= 0) r = sd_bus_message_close_container(call.m);
  if (r < 0) return Fail(Errorf("desktop portal: build request: {}", std::strerror(-r)));
  Msg reply;
  BusError err;
  // sd-bus takes microseconds, so 30 seconds become 30000000. The limit covers the reply that
  // carries the request's handle; the user's choice arrives later as a signal. A failure here
  // still counts as "no portal" and lets the programs have their turn.
  r = sd_bus_call(bus.b, call.m, uint64_t(callLimit.count()) * 1000000, &err.e, &reply.m);
  if (r < 0) {
    why = fmt::format("desktop portal: {}", err.text(r));
    return std::nullopt;
  }
  const char* handle = nullptr;
  Slot otherMatch;
  if (sd_bus_message_read(reply.m, "o", &handle) >= 0 && handle && path != handle) {
    // An older portal that ignores handle_token answers on a path of its own.
    path = handle;
    if (sd_bus_match_signal(bus.b, &otherMatch.s, kPortalName, handle, "org.freedesktop.portal.Request",
                            "Response", onResponse, &wait) < 0) {
      // From the reply on, failures are returned as a Result instead of nullopt: the portal has
      // accepted the request, and falling back could put a second dialog on the screen.
      return Fail("desktop portal: cannot follow the request");
    }
  }
  // sd_bus_process handles at most one step per call and returns a positive value while there is
  // more, so the loop waits only after a 0. The wait has no timeout, since the user may take any
  // time; an interrupted wait is simply repeated.
  while (!wait.done) {
    r = sd_bus_process(bus.b, nullptr);
    if (r < 0) return Fail(Errorf("desktop portal: {}", std::strerror(-r)));
    if (r > 0) continue;
    r = sd_bus_wait(bus.b, UINT64_MAX);
    if (r < 0 && r != -EINTR) return Fail(Errorf("desktop portal: {}", std::strerror(-r)));
  }
  if (!wait.decodeError.empty()) return Fail("desktop portal: " + wait.decodeError);
  // Response 1 is the user's cancel and gives a Choice with chosen false; 0 is success, and
  // anything else is reported as an error.
  if (wait.response == 1) return Choice{};
  if (wait.response != 0) return Fail("desktop portal: the dialog ended with an error");
  if (wait.uris.empty()) return Fail("desktop portal: no folder in the answer");
  auto p = fileURIPath(wait.uris.front());
  if (!p) return Fail("desktop portal: not a local folder: " + wait.uris.front());
  return Choice{*p, true};
}

// Looks through a colon-separated list for an executable. An empty searchPath means $PATH, and an
// unset $PATH means the three standard folders.
std::optional<std::string> findProgram(std::string_view name, std::string_view searchPath) {
  std::string list(searchPath);
  if (list.empty()) {
    const char* env = std::getenv("PATH");
    list = env ? env : "/usr/local/bin:/usr/bin:/bin";
  }
  size_t i = 0;
  // The bound is <= so that the last entry is handled like the rest: for "/a:/b", i goes 0, 3, 6
  // and the loop ends at 6 > 5. Empty entries are skipped, so the current folder is not searched.
  while (i <= list.size()) {
    size_t j = list.find(':', i);
    if (j == std::string::npos) j = list.size();
    std::string dir = list.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) continue;
    std::string cand = dir + "/" + std::string(name);
    if (::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return std::nullopt;
}

// zenity and kdialog: 0 with the folder on standard output, 1 when cancelled.
tavik::Result<Choice> programDialog(const std::string& program, std::vector<std::string> argv) {
  argv.insert(argv.begin(), program);
  // No env is given in the Launch, so the program inherits this process's environment, including
  // what importSessionEnvironment added. The background context sets no time limit on the user.
  auto ex = RunCollect(Context::Background(), Launch{.argv = std::move(argv)});
  std::string name = std::filesystem::path(program).filename().string();
  if (!ex) return Fail(Wrap(ex.error(), name));
  if (ex->code == 1) return Choice{};
  if (ex->code != 0) return Fail(Errorf("{}: exit status {}", name, ex->code));
  std::string out = ex->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Success without any text is treated as a cancel, so a chosen Choice does not carry an empty
  // path.
  if (out.empty()) return Choice{};
  return Choice{out, true};
}

}  // namespace

tavik::Result<Choice> ShowDialogWith(std::string_view title, std::string_view initial,
                                     const DialogOptions& o) {
  const char* import = std::getenv("TAVIK_PICKER_IMPORT_ENV");
  if (import && std::string_view(import) == "1") importSessionEnvironment();
  std::string start;
  if (!initial.empty()) {
    struct stat st {};
    std::string i(initial);
    // Keeps the initial folder only when it is an existing directory; otherwise start stays empty
    // and the options for it are left out.
    if (::stat(i.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) start = i;
  }
  std::vector<std::string> tried;
  if (o.portal) {
    std::string why;
    // r holds a Result that may itself be an error; both kinds are returned, and only a missing r
    // leads on to the programs.
    if (auto r = portalDialog(title, start, o.portalCallLimit, why)) return *r;
    tried.push_back(why);
  }
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  // Prefers the dialog that matches the desktop. XDG_CURRENT_DESKTOP may be a list such as
  // "X:KDE", hence the search for a part of it.
  bool kde = desktop && std::string_view(desktop).find("KDE") != std::string_view::npos;
  std::vector<std::string_view> order = kde ? std::vector<std::string_view>{"kdialog", "zenity"}
                                            : std::vector<std::string_view>{"zenity", "kdialog"};
  for (std::string_view name : order) {
    auto prog = findProgram(name, o.path);
    if (!prog) {
      tried.push_back(std::string(name) + " not installed");
      continue;
    }
    std::vector<std::string> args;
    if (name == "zenity") {
      args = {"--file-selection", "--directory"};
      if (!title.empty()) args.push_back("--title=" + std::string(title));
      // The trailing slash makes zenity open the folder itself instead of its parent with the
      // folder selected: "/srv" is passed as "/srv/", and "/" stays as it is.
      if (!start.empty()) args.push_back("--filename=" + start + (start.ends_with("/") ? "" : "/"));
    } else {
      if (!title.empty()) args.insert(args.end(), {"--title", std::string(title)});
      args.insert(args.end(), {"--getexistingdirectory", start.empty() ? std::string("~") : start});
    }
    // The first program found decides the outcome; if it fails, the other is not tried.
    return programDialog(*prog, std::move(args));
  }
  std::string reasons;
  for (const auto& t : tried) reasons += (reasons.empty() ? "" : "; ") + t;
  // The sentinel is both printed and wrapped: the text shows the reasons, and
  // Is(ErrDialogUnavailable) still holds for the caller.
  return Fail(Error::Wrapped(fmt::format("{}: {}", ErrDialogUnavailable, reasons), ErrDialogUnavailable));
}

tavik::Result<Choice> ShowDialog(std::string_view title, std::string_view initial) {
  return ShowDialogWith(title, initial, DialogOptions{});
}

}  // namespace tavik::picker
