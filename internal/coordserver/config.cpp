// The coordinator's configuration: a YAML file over built-in defaults, two
// secrets from the environment, checked as a whole.
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/hostport.h"
#include "config/config.h"
#include "coordserver/coordserver.h"

namespace tavik::coordserver {

namespace {

// Compares the text and resolves no names. An empty host, as in ":8080", does not count as
// loopback, so without TLS Finish refuses it.
bool LoopbackHost(std::string_view h) { return h == "localhost" || h == "::1" || h.starts_with("127."); }

// A missing section, a missing key or a null value leaves the default in out. A value of the wrong
// type throws a YAML::Exception, which ReadConfig catches.
template <class T>
void Take(const YAML::Node& n, const char* key, T& out) {
  if (n && n[key] && !n[key].IsNull()) out = n[key].as<T>();
}

}  // namespace

// Checks the configuration and fills in values derived from others. Errors are collected, so one
// run reports several mistakes. Call it after the file and environment are read, or the derived
// values would rest on the wrong input.
Status Config::Finish() {
  std::vector<Error> errs;
  auto hp = SplitHostPort(listen);
  if (!hp) {
    errs.push_back(Errorf("listen: {}", hp.error()));
  } else if (tlsCert.empty() != tlsKey.empty()) {
    errs.push_back(Error("tls: give both cert and key, or neither"));
  } else if (tlsCert.empty() && !LoopbackHost(hp->host)) {
    errs.push_back(Errorf("listen: plain HTTP only on a loopback address (127.0.0.1, ::1, localhost), not {}",
                          Quote(listen)));
  }
  if (publicURL.empty() && hp) {
    std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
    publicURL = (tlsCert.empty() ? "http://" : "https://") + JoinHostPort(host, hp->port);
    publicURLFromListen = true;
  }
  while (!publicURL.empty() && publicURL.back() == '/') publicURL.pop_back();
  if (!publicURL.starts_with("https://") && !publicURL.starts_with("http://"))
    errs.push_back(Errorf("publicURL: want an http or https address, not {}", Quote(publicURL)));
  if (publicURL.find_first_of("?# \t\r\n") != std::string::npos)
    errs.push_back(Errorf("publicURL: no query, fragment or blanks: {}", Quote(publicURL)));
  if (dbDriver == "sqlite") {
    if (dbSource.empty()) dbSource = (std::filesystem::path(dataDir) / "coordinator.db").string();
  } else if (dbDriver == "postgres") {
    if (dbSource.empty())
      errs.push_back(Error("database: postgres needs a source (libpq connection string)"));
  } else {
    errs.push_back(Errorf("database: unknown driver {} (sqlite or postgres)", Quote(dbDriver)));
  }
  if (outboxDir.empty()) outboxDir = (std::filesystem::path(dataDir) / "outbox").string();
  if (!smtpURL.empty() && !smtpURL.starts_with("smtp://") && !smtpURL.starts_with("smtps://"))
    errs.push_back(Errorf("mail: smtp url must be smtp:// or smtps://, not {}", Quote(smtpURL)));
  if (scryptLogN < 10 || scryptLogN > 20)
    errs.push_back(Errorf("security: scryptLogN {} not in 10..20", scryptLogN));
  // Both limits are allowed. Verify applies the window before and after the current time, so 60s
  // accepts timestamps across a span of two minutes.
  if (signatureWindow < 30s || signatureWindow > 1h)
    errs.push_back(Error("security: signatureWindow must lie between 30s and 1h"));
  return JoinAll(std::move(errs));
}

// An empty path skips the file and yields the defaults plus the environment. The result is
// unchecked until Finish has run.
Result<Config> ReadConfig(const std::string& path) {
  Config c;
  if (!path.empty()) {
    auto text = ReadFile(path);
    if (!text) return Fail(Errorf("read config {}: cannot open", Quote(path)));
    try {
      YAML::Node n = YAML::Load(*text);
      Take(n, "listen", c.listen);
      Take(n, "publicURL", c.publicURL);
      Take(n, "dataDir", c.dataDir);
      Take(n["tls"], "cert", c.tlsCert);
      Take(n["tls"], "key", c.tlsKey);
      Take(n["database"], "driver", c.dbDriver);
      Take(n["database"], "source", c.dbSource);
      Take(n["mail"], "from", c.mailFrom);
      Take(n["mail"], "outbox", c.outboxDir);
      if (n["mail"]) {
        Take(n["mail"]["smtp"], "url", c.smtpURL);
        Take(n["mail"]["smtp"], "user", c.smtpUser);
        Take(n["mail"]["smtp"], "password", c.smtpPassword);
        Take(n["mail"]["smtp"], "insecure", c.smtpInsecure);
      }
      Take(n["login"], "needsCode", c.loginNeedsCode);
      Take(n["security"], "scryptLogN", c.scryptLogN);
      Take(n["log"], "level", c.logLevel);
      // Read as text because the duration has its own parser. The cast cuts to whole seconds: 30.9
      // seconds become 30 and pass Finish, 29.9 become 29 and do not.
      std::string window;
      Take(n["security"], "signatureWindow", window);
      if (!window.empty()) {
        TAVIK_ASSIGN(auto d, config::Duration::Parse(window));
        c.signatureWindow = std::chrono::duration_cast<std::chrono::seconds>(d.Std());
      }
    } catch (const YAML::Exception& e) {
      return Fail(Errorf("read config {}: {}", Quote(path), e.what()));
    }
  }
  // Secrets may stay out of the file.
  if (const char* v = std::getenv("TAVIK_COORDINATOR_DB"); v && *v) c.dbSource = v;
  if (const char* v = std::getenv("TAVIK_COORDINATOR_SMTP_PASSWORD"); v && *v) c.smtpPassword = v;
  return c;
}

Result<Config> LoadConfig(const std::string& path) {
  TAVIK_ASSIGN(Config c, ReadConfig(path));
  TAVIK_TRY(c.Finish());
  return c;
}

}  // namespace tavik::coordserver
