// Building the service, serving it (HTTPS or loopback HTTP), the periodic
// clean-up and the admin operations.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sodium.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/timefmt.h"
#include "coordserver/internal.h"

namespace tavik::coordserver {

namespace {

std::string PathOf(const std::string& url) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "" : url.substr(slash);
}

// The shared_ptr carries SSL_CTX_free as its deleter, so each early return below also frees the
// context.
Result<std::shared_ptr<SSL_CTX>> ServerTls(const Config& cfg) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Fail(OpenSSLError("tls"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cfg.tlsCert.c_str()) != 1)
    return Fail(OpenSSLError("tls: certificate " + cfg.tlsCert));
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), cfg.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1)
    return Fail(OpenSSLError("tls: key " + cfg.tlsKey));
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return Fail(OpenSSLError("tls: key does not match certificate"));
  // ALPN wire format: a length byte, here 8, followed by the eight characters of the name.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_select_cb(
      ctx.get(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) {
        unsigned char* sel = nullptr;
        // On success sel points into one of the two protocol lists, not into a copy, so kAlpn has
        // to outlive the call; static storage sees to that. Without a common protocol the
        // handshake goes on with no ALPN answer.
        if (SSL_select_next_proto(&sel, outlen, kAlpn, sizeof kAlpn, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

}  // namespace

Status Service::Impl::Routes() {
  TAVIK_TRY(ApiRoutes());
  return PageRoutes();
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::~Service() = default;

Result<std::unique_ptr<Service>> Service::New(const Context& ctx, Config cfg, Deps deps) {
  // Has to come first: the mailer, the database and the prefix below are all built from the
  // finished configuration.
  TAVIK_TRY(cfg.Finish());
  if (sodium_init() < 0) return Fail("libsodium: initialisation failed");
  auto impl = std::make_unique<Impl>();
  // Dependencies the caller passed are kept, and only empty ones get a default. That is how the
  // tests put in their own mailer.
  if (!deps.clock) deps.clock = SystemClock::Shared();
  if (!deps.mailer) {
    deps.mailer = cfg.smtpURL.empty() ? NewOutboxMailer(cfg.outboxDir, cfg.mailFrom, deps.log)
                                      : NewSmtpMailer(cfg, deps.log);
  }
  if (cfg.dbDriver == "sqlite") {
    // A folder that cannot be made fails the open below, with its reason.
    MakeDirs(std::filesystem::path(cfg.dbSource).parent_path(), 0777).IgnoreError();
  }
  TAVIK_ASSIGN_WRAP(impl->db, coorddb::Store::Open(ctx, {.driver = cfg.dbDriver, .source = cfg.dbSource}),
                    "open database");
  // Taken while the local cfg is still intact, since it is moved into impl a few lines down.
  impl->prefix = PathOf(cfg.publicURL);
  // hardware_concurrency may return 0 when the count is unknown. The gate gets a value between 2
  // and 8: 0 cores give 2, 6 give 6, 32 give 8.
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  impl->hashGate.Reset(int(std::min(cores, 8u)));
  impl->cfg = std::move(cfg);
  impl->deps = std::move(deps);
  // Runs last, so the routes are built with prefix, configuration, dependencies and database in
  // place.
  TAVIK_TRY_WRAP(impl->Routes(), "routes");
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

http::Handler Service::Handler() const {
  // The router is copied into the handler, so the lambda holds no pointer to this Service.
  http::Router r = impl_->router;
  return [r](http::Request& req, http::ResponseWriter& w) { r.ServeHTTP(req, w); };
}

// Empty until Run has bound its listener. The lock is needed because callers poll this from other
// threads while Run stores the address.
std::string Service::Addr() const {
  std::lock_guard l(impl_->mu);
  return impl_->addr;
}

// Blocks until ctx is done: requests are served on a second thread while this one runs the
// clean-up loop.
Status Service::Run(const Context& ctx) {
  Impl& s = *impl_;
  http::ServerOptions opts{.readHeaderTimeout = 10s,
                           .readTimeout = 30s,
                           .writeTimeout = 30s,
                           .idleTimeout = 120s,
                           .maxConnections = 4096,
                           .errorLog = http::ErrorLogTo(s.Log(), Level::kWarn)};
  if (!s.cfg.tlsCert.empty()) {
    TAVIK_ASSIGN(opts.tls, ServerTls(s.cfg));
  }
  // Listening happens before the thread starts, so a port that can't be bound is returned as an
  // error straight away.
  TAVIK_ASSIGN_WRAP(auto ln, http::Listen(s.cfg.listen), fmt::format("listen on {}", s.cfg.listen));
  {
    std::lock_guard l(s.mu);
    // With port 0 in the configuration, this is where the port actually chosen becomes known.
    s.addr = ln.Addr();
    if (s.cfg.publicURLFromListen)
      s.cfg.publicURL = (s.cfg.tlsCert.empty() ? "http://" : "https://") + s.addr;
  }
  http::Server server(Handler(), std::move(opts));
  Status served;
  // The serving context ignores the cancellation of ctx, so running requests are not cut off at
  // once; Shutdown below ends them. The thread writes served, which may therefore be read only
  // after the join.
  std::thread serve(
      [&, l = std::move(ln)]() mutable { served = server.Serve(WithoutCancel(ctx), std::move(l)); });
  s.Log().Info("coordinator started",
               {{"addr", Addr()},
                {"url", s.cfg.publicURL},
                {"db", s.db->Dialect()},
                {"mail", s.cfg.smtpURL.empty() ? "outbox " + s.cfg.outboxDir : s.cfg.smtpURL}});
  // The first purge runs at start, then one follows after each 60 second wait, until WaitFor
  // reports that ctx is done. A failed purge is logged and tried again next round.
  do {
    if (auto st = s.db->PurgeExpired(ctx, s.Now(), kPairingMaxAge); !st && !ctx.Done())
      s.Log().Warn("clean-up", {{"err", st.error()}});
  } while (!ctx.WaitFor(60s));
  // Built on Background because ctx is already done here and would leave no time at all. Requests
  // get up to five seconds, then Close drops what is left.
  auto [down, cancel] = WithTimeout(Context::Background(), 5s);
  server.Shutdown(down).IgnoreError();
  cancel();
  server.Close();
  serve.join();
  s.Log().Info("coordinator stopped");
  // ErrServerClosed is the normal result of the shutdown above, so it counts as success.
  if (!served && !served.error().Is(http::ErrServerClosed)) return served;
  return Ok();
}

Result<std::string> Service::QueueCommand(const Context& ctx, const std::string& deviceID,
                                          const std::string& kind, const std::string& payloadJSON) {
  // The last argument turns exceptions off: bad input yields a discarded value, tested next. An
  // empty payload counts as an empty object.
  auto payload = Json::parse(payloadJSON.empty() ? std::string("{}") : payloadJSON, nullptr, false);
  if (payload.is_discarded()) return Fail("payload is not JSON");
  if (kind.empty()) return Fail("command kind is empty");
  TAVIK_ASSIGN_WRAP(auto dev, impl_->db->DeviceByID(ctx, deviceID), "device " + deviceID);
  coorddb::Command c{.id = RandomID(),
                     .deviceKey = dev.key,
                     .kind = kind,
                     .payload = payload.dump(),
                     .createdAt = impl_->Now()};
  TAVIK_TRY(impl_->db->QueueCommand(ctx, c));
  return c.id;
}

// The keys ok, error and doneAt appear only once the device has acknowledged the command.
Result<std::string> Service::CommandState(const Context& ctx, const std::string& commandID) {
  TAVIK_ASSIGN_WRAP(auto c, impl_->db->CommandByID(ctx, commandID), "command " + commandID);
  // A stored payload that doesn't parse is returned as a JSON string instead of failing the call.
  auto payload = Json::parse(c.payload, nullptr, false);
  Json out{{"id", c.id},
           {"kind", c.kind},
           {"payload", payload.is_discarded() ? Json(c.payload) : payload},
           {"done", c.doneAt.has_value()}};
  if (c.doneAt) {
    out["ok"] = c.ok;
    out["error"] = c.error;
    out["doneAt"] = FormatRFC3339Nano(*c.doneAt);
  }
  return out.dump();
}

Result<std::string> Service::LatestStatus(const Context& ctx, const std::string& deviceID) {
  TAVIK_ASSIGN_WRAP(auto dev, impl_->db->DeviceByID(ctx, deviceID), "device " + deviceID);
  // Reports are stored under the device's key, not its ID, hence the lookup before.
  TAVIK_ASSIGN_WRAP(auto r, impl_->db->StatusOf(ctx, dev.key), "status of " + deviceID);
  auto report = Json::parse(r.report, nullptr, false);
  return Json{{"receivedAt", FormatRFC3339Nano(r.receivedAt)},
              {"report", report.is_discarded() ? Json(r.report) : report}}
      .dump();
}

Status Service::UnlinkDevice(const Context& ctx, const std::string& deviceID) {
  TAVIK_ASSIGN_WRAP(auto dev, impl_->db->DeviceByID(ctx, deviceID), "device " + deviceID);
  return impl_->db->UnlinkDevice(ctx, dev.key);
}

}  // namespace tavik::coordserver
