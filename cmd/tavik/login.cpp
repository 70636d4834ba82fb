/*
 * Links this device to an account from the console. It loads the configuration, device key and
 * database, greets the coordinator, and finishes at once if the device is already linked.
 * Otherwise it prints an approval page and polls until the request is decided or time runs out.
 * Failures leave through `fail` with exit code 1, success through `finish`, and one context limits
 * the whole run.
 */
#include "cmd/tavik/login.h"

#include <unistd.h>

#include <climits>
#include <ctime>
#include <filesystem>
#include <ostream>

#include "cmd/tavik/wire.h"
#include "coordclient/coordclient.h"
#include "identity/identity.h"
#include "store/store.h"

namespace tavik::cmd {

namespace {

// The platform label sent to the coordinator: this build runs on Linux.
constexpr std::string_view kPlatform = "linux";

// Returns "" on failure. The last byte is set by hand because gethostname may leave a truncated
// name unterminated.
std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return "";
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

// "HH:MM" in local time.
std::string LocalClock(Time t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  tm local{};
  localtime_r(&tt, &local);
  char buf[8];
  strftime(buf, sizeof buf, "%H:%M", &local);
  return buf;
}

}  // namespace

int runLogin(const std::string& cfgPath, std::ostream& out, std::ostream& err, const config::Lookup& env,
             LoginTiming timing) {
  // The clock starts before any setup, so the limit covers loading and polling together.
  auto [ctx, cancel] = WithTimeout(Context::Background(), timing.limit);
  ScopedCancel done(cancel);
  auto fail = [&](const std::string& line) {
    err << line << "\n";
    return 1;
  };

  config::Config cfg;
  if (auto st = config::Load(cfgPath, cfg, env); !st) return fail(fmt::format("Fehler: {}", st.error()));
  if (cfg.coordinator.url.empty())
    return fail("Für dieses Gerät ist kein Tavik-Dienst eingetragen (coordinator.url).");
  std::filesystem::path dataDir = cfg.dataDir;
  // The key is created on the first run, which needs write access to the data directory; hence the
  // hint about root in the error.
  auto id = identity::LoadOrCreate(dataDir / "secrets" / "device.key");
  if (!id)
    return fail(
        fmt::format("Fehler: Geräteschlüssel: {} (als Administrator bzw. root ausführen)", id.error()));
  auto db = store::Open(ctx, dataDir / "agent.db");
  if (!db) return fail(fmt::format("Fehler: Datenbank: {}", db.error()));
  // Closes the database on every return path below.
  struct Closer {
    std::shared_ptr<store::Store> s;
    ~Closer() { s->Close().IgnoreError(); }
  } closer{*db};
  auto client = coordclient::Client::New(cfg.coordinator.url, *id);
  if (!client) return fail(fmt::format("Fehler: {}", client.error()));

  // The e-mail is stored before success is printed, so a failed write ends with exit code 1 and no
  // success line.
  auto finish = [&](const std::string& email) {
    if (auto st = (*db)->SetSetting(ctx, "account_email", email); !st)
      return fail(fmt::format("Fehler: {}", st.error()));
    out << fmt::format("Verbunden mit {}. Der laufende Dienst übernimmt das innerhalb weniger Minuten.\n",
                       email);
    return 0;
  };

  std::string name = deviceName(HostName(), id->ID());
  auto hello = (*client)->Hello(
      ctx, {.name = name, .platform = std::string(kPlatform), .version = std::string(kVersion)});
  if (!hello) return fail(fmt::format("Der Tavik-Dienst ist nicht erreichbar: {}", hello.error()));
  // An already linked device needs no approval, but the setting is still written again.
  if (hello->linked && hello->account) return finish(hello->account->email);

  auto req = (*client)->CreateLoginRequest(ctx);
  if (!req) return fail(fmt::format("Fehler: {}", req.error()));
  out << fmt::format("Öffne diese Seite in einem Browser und melde dich an:\n\n  {}\n\n", req->url);
  if (req->needsCode) out << fmt::format("Tippe dort diesen Code ab:  {}\n\n", req->code);
  out << fmt::format("Gültig bis {}. Warte auf deine Bestätigung …\n", LocalClock(req->expiresAt));
  // The wait below can last minutes, and buffered output would hide the address the user has to
  // open.
  out.flush();

  for (;;) {
    // Ends the loop once the context is over; otherwise it pauses between two queries.
    if (ctx.WaitFor(timing.pollEvery)) return fail("Abgebrochen: keine Bestätigung erhalten.");
    auto st = (*client)->LoginRequestStatus(ctx, req->id);
    if (!st) {
      // An APIError is an answer from the coordinator, so asking again is pointless.
      if (st.error().As<coordclient::APIError>()) return fail(fmt::format("Fehler: {}", st.error()));
      continue;  // not reachable right now: keep asking
    }
    if (st->status == "pending") continue;
    // Any other status, or an approval without an account, falls through to the failure below.
    if (st->status == "approved" && st->account) return finish(st->account->email);
    return fail(fmt::format("Die Anmeldung wurde abgelehnt oder ist abgelaufen ({}).", st->status));
  }
}

}  // namespace tavik::cmd
