// The coordinator service: the signed agent API under "/api/agent/v1/", the
// German pages a user opens from an e-mail or a device (confirm an account,
// approve a device's sign-in, reset a password, an invite), its e-mail, and
// the clean-up of expired records. Served by the project's HTTP server over
// HTTPS with a configured certificate, or plain HTTP on loopback for
// development.
//
//   TAVIK_ASSIGN(auto cfg, coordserver::LoadConfig("coordinator.yaml"));
//   TAVIK_ASSIGN(auto svc, coordserver::Service::New(ctx, cfg, {.log = logger}));
//   svc->Run(ctx);   // until ctx ends
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/http.h"

namespace tavik::coordserver {

using namespace std::chrono_literals;

struct Config {
  // Where to listen ("127.0.0.1:8440"; ":443" for all addresses).
  std::string listen = "127.0.0.1:8440";
  // The address users and devices reach the service at, path prefix
  // included; the routes are served below its path. Default: from listen.
  std::string publicURL;
  // HTTPS: PEM certificate chain and key. Without them the service speaks
  // plain HTTP and only on a loopback address.
  std::string tlsCert;
  std::string tlsKey;
  // "sqlite" (source: the file, default coordinator.db in dataDir) or
  // "postgres" (source: a libpq connection string).
  std::string dbDriver = "sqlite";
  std::string dbSource;
  std::string dataDir = ".";
  // E-mail: an SMTP relay ("smtps://host:465" or "smtp://host:587", which
  // must offer STARTTLS unless smtpInsecure), else each mail goes to the
  // outbox folder (default <dataDir>/outbox) and its links are logged.
  std::string smtpURL;
  std::string smtpUser;
  std::string smtpPassword;
  bool smtpInsecure = false;
  std::string mailFrom = "Tavik <noreply@localhost>";
  std::string outboxDir;
  // Device sign-in pages ask for the code the device shows.
  bool loginNeedsCode = true;
  // scrypt cost (2^n); 15 = 32 MiB per hash.
  int scryptLogN = 15;
  // A signed request's timestamp may differ this much from the clock; a
  // nonce is remembered as long.
  std::chrono::seconds signatureWindow = 5min;
  std::string logLevel = "info";
  // Set by Finish when publicURL came from listen (then a port 0 in listen
  // is replaced by the bound port once the service listens).
  bool publicURLFromListen = false;

  // Fills defaults that depend on other fields and checks everything; all
  // violations at once.
  Status Finish();
};

// Reads a YAML file (keys as in the README; "" for none) over the defaults
// and the secrets from the environment (TAVIK_COORDINATOR_DB,
// TAVIK_COORDINATOR_SMTP_PASSWORD), without Finish.
Result<Config> ReadConfig(const std::string& path);
// ReadConfig, then Finish.
Result<Config> LoadConfig(const std::string& path);

// One e-mail.
struct Mail {
  std::string to;
  std::string subject;
  std::string text;
  std::vector<std::string> links;  // the links in the text (logged in outbox mode)
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Hands the mail over (never blocks for long); failures are logged.
  virtual void Send(const Mail& m) = 0;
};
// Each mail as an .eml file in `dir`, its links logged at info level.
std::shared_ptr<Mailer> NewOutboxMailer(std::string dir, std::string from, Logger log);
// SMTP through libcurl on a background thread, a few tries per mail.
std::shared_ptr<Mailer> NewSmtpMailer(const Config& cfg, Logger log);

struct Deps {
  Logger log;
  std::shared_ptr<Clock> clock;    // default: the system clock
  std::shared_ptr<Mailer> mailer;  // default: from the configuration
};

class Service {
 public:
  // Opens the database (migrating it) and builds the routes.
  static Result<std::unique_ptr<Service>> New(const Context& ctx, Config cfg, Deps deps = {});
  ~Service();

  // The routes, for serving elsewhere (tests, benchmarks).
  http::Handler Handler() const;
  // Listens, serves and runs the clean-up until `ctx` ends; then shuts down
  // within a few seconds. Fails when it can't listen.
  Status Run(const Context& ctx);
  // The bound address once Run listens ("127.0.0.1:8440"), else "".
  std::string Addr() const;

  // Admin: queues a command for a device (by device ID); its new id.
  Result<std::string> QueueCommand(const Context& ctx, const std::string& deviceID, const std::string& kind,
                                   const std::string& payloadJSON);
  // Admin: a command as JSON: "id", "kind", "payload", "done" (boolean) and,
  // once acknowledged, "ok", "error" and "doneAt".
  Result<std::string> CommandState(const Context& ctx, const std::string& commandID);
  // Admin: the latest status report of a device (by device ID) as JSON:
  // "receivedAt" and "report" (the body as the device sent it).
  Result<std::string> LatestStatus(const Context& ctx, const std::string& deviceID);
  // Admin: detaches a device (by device ID) from its account.
  Status UnlinkDevice(const Context& ctx, const std::string& deviceID);

  struct Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::coordserver
