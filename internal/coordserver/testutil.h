// A coordinator for other modules' tests: the service's routes served on a
// loopback port, its mail captured, accounts made and devices linked as a
// user would, and a hook that lets a test play a coordinator that tampers
// with its answers.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/testutil.h"
#include "coordclient/coordclient.h"
#include "coordserver/coordserver.h"
#include "http/client.h"
#include "http/testutil.h"

namespace tavik::coordserver::testing {

class CapturedMail final : public Mailer {
 public:
  void Send(const Mail& m) override {
    std::lock_guard l(mu_);
    sent_.push_back(m);
  }
  std::vector<Mail> To(std::string_view to) const {
    std::lock_guard l(mu_);
    std::vector<Mail> out;
    for (const auto& m : sent_)
      if (m.to == to) out.push_back(m);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Mail> sent_;
};

// What a tampering coordinator does with one request: answer it itself
// (true) or leave it to the service (false).
using Tamper = std::function<bool(http::Request&, http::ResponseWriter&, const http::Handler& service)>;

class LoopbackCoordinator {
 public:
  LoopbackCoordinator() {
    Config cfg;
    cfg.listen = "127.0.0.1:0";
    cfg.dataDir = dir.path().string();
    cfg.scryptLogN = 10;
    auto s = Service::New(Context::Background(), cfg, {.mailer = mails});
    if (!s) std::abort();
    svc = std::move(*s);
    server = std::make_unique<http::testing::LoopbackServer>(
        [this, inner = svc->Handler()](http::Request& r, http::ResponseWriter& w) {
          Tamper t;
          {
            std::lock_guard l(mu_);
            t = tamper_;
          }
          if (!t || !t(r, w, inner)) inner(r, w);
        });
    url = "http://" + server->addr();
  }

  void SetTamper(Tamper t) {
    std::lock_guard l(mu_);
    tamper_ = std::move(t);
  }

  // Greets as the device (with these internet addresses), creates and
  // confirms an account and links the device to it, as a sign-in would.
  Status Link(const coordclient::Client& c, const std::string& name, const std::string& email,
              const std::vector<std::string>& addrs = {}) {
    const Context ctx = Context::Background();
    TAVIK_TRY(c.Hello(ctx, {.name = name,
                            .platform = "linux",
                            .version = "v0.9.0",
                            .peerId = addrs.empty() ? "" : "peer-" + name,
                            .addresses = addrs}));
    TAVIK_TRY(c.AccountSignUp(ctx, email, kPassword));
    auto sent = mails->To(email);
    if (sent.empty() || sent.back().links.empty()) return Fail("no confirmation mail");
    const std::string& link = sent.back().links[0];
    http::Client client;
    http::ClientRequest req{
        .method = "POST", .url = url + "/confirm", .body = "token=" + link.substr(link.find("token=") + 6)};
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    TAVIK_ASSIGN(auto confirmed, client.Do(ctx, std::move(req)));
    if (confirmed.status != 200) return Fail("confirmation refused");
    TAVIK_TRY(c.AccountLogin(ctx, email, kPassword));
    return Ok();
  }

  static constexpr std::string_view kPassword = "correct horse battery staple";

  testutil::TempDir dir;
  std::shared_ptr<CapturedMail> mails = std::make_shared<CapturedMail>();
  std::unique_ptr<Service> svc;
  std::unique_ptr<http::testing::LoopbackServer> server;
  std::string url;

 private:
  std::mutex mu_;
  Tamper tamper_;
};

}  // namespace tavik::coordserver::testing
