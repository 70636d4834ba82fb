// End to end against a real tavik-coordinator process on loopback: sign up,
// confirm through the link in the outbox, password login, a device login
// approved through the page over HTTP, throttling, HTTPS with a configured
// certificate, a clean stop on SIGTERM and what the client sees then.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testutil.h"
#include "cmd/tavik-coordinator/process.h"
#include "coordclient/coordclient.h"
#include "http/http.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using coordtest::Coordinator;
using coordtest::Fetch;
using coordtest::Spawn;
using coordtest::WaitExit;

std::shared_ptr<coordclient::Client> Device(const std::string& url, coordclient::Options opts = {}) {
  auto id = identity::Identity::Generate();
  auto c = coordclient::Client::New(url, *id, std::move(opts));
  EXPECT_TRUE(c.has_value());
  return *c;
}

std::string Code(const Error& e) {
  const auto* a = e.As<coordclient::APIError>();
  return a ? a->code : "not an APIError: " + e.Message();
}

TEST(CoordinatorProcess, SignUpConfirmLoginApproveThrottleAndStop) {
  Coordinator coord("login:\n  needsCode: true\n");
  ASSERT_TRUE(coord.Ready());
  auto ctx = Context::Background();
  auto dev = Device(coord.url());
  ASSERT_TRUE(dev->Hello(ctx, {.name = "laptop", .platform = "linux", .version = "v0.9.0"}).has_value());

  // Sign up and confirm through the link the outbox holds (and the log names).
  ASSERT_TRUE(dev->AccountSignUp(ctx, "anna@example.org", "correct horse battery").has_value());
  std::string link;
  for (int i = 0; i < 100 && link.empty(); ++i, std::this_thread::sleep_for(20ms))
    link = coord.OutboxLink("anna@example.org");
  ASSERT_NE(link.find("/confirm?token="), std::string::npos) << link;
  EXPECT_NE(ReadFile(coord.log()).value_or("").find(link), std::string::npos);
  auto [getStatus, page] = Fetch("GET", link);
  ASSERT_EQ(getStatus, 200) << page;
  std::string token = link.substr(link.find("token=") + 6);
  ASSERT_EQ(Fetch("POST", coord.url() + "/confirm", "token=" + token).first, 200);

  // Password login links the device.
  auto email = dev->AccountLogin(ctx, "anna@example.org", "correct horse battery");
  ASSERT_TRUE(email.has_value()) << email.error().Message();
  EXPECT_EQ(*email, "anna@example.org");
  EXPECT_TRUE(dev->Hello(ctx, {.name = "laptop"})->linked);

  // A second device signs in through the approval page.
  auto second = Device(coord.url());
  ASSERT_TRUE(second->Hello(ctx, {.name = "desktop", .platform = "linux"}).has_value());
  auto req = second->CreateLoginRequest(ctx);
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  ASSERT_TRUE(req->url.starts_with(coord.url() + "/login/")) << req->url;
  auto [st, approval] = Fetch("GET", req->url);
  ASSERT_EQ(st, 200);
  EXPECT_NE(approval.find("desktop"), std::string::npos);
  EXPECT_NE(approval.find("name=\"code\""), std::string::npos);
  EXPECT_EQ(second->LoginRequestStatus(ctx, req->id)->status, "pending");
  auto [approved, done] =
      Fetch("POST", req->url,
            "email=anna%40example.org&password=correct+horse+battery&action=approve&code=" + req->code);
  ASSERT_EQ(approved, 200) << done;
  auto status = second->LoginRequestStatus(ctx, req->id);
  EXPECT_EQ(status->status, "approved");
  EXPECT_EQ(status->account->email, "anna@example.org");

  // Wrong passwords: five are answered, then the account is locked.
  auto third = Device(coord.url());
  ASSERT_TRUE(third->Hello(ctx, {.name = "guess"}).has_value());
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Code(third->AccountLogin(ctx, "anna@example.org", "guess " + std::to_string(i)).error()),
              "invalid_credentials");
  EXPECT_EQ(Code(third->AccountLogin(ctx, "anna@example.org", "correct horse battery").error()),
            "too_many_attempts");

  // SIGTERM stops it cleanly; afterwards the client reports it unreachable at once.
  EXPECT_EQ(coord.Stop(), 0);
  auto start = std::chrono::steady_clock::now();
  auto gone = dev->Hello(ctx, {.name = "laptop"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(coordclient::ErrUnreachable));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(CoordinatorProcess, ServesHttpsWithAConfiguredCertificate) {
  testutil::TempDir keys;
  std::string cert = (keys.path() / "cert.pem").string(), key = (keys.path() / "key.pem").string();
  pid_t openssl = Spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                         "-days", "2", "-keyout", key, "-out", cert},
                        (keys.path() / "openssl.log").string());
  ASSERT_GT(openssl, 0);
  ASSERT_EQ(WaitExit(openssl, 30s), 0) << ReadFile(keys.path() / "openssl.log").value_or("");
  Coordinator coord("tls:\n  cert: " + cert + "\n  key: " + key + "\n", "https");
  ASSERT_TRUE(coord.Ready({.caFile = cert}));
  auto ctx = Context::Background();
  auto trusted = Device(coord.url(), {.caFile = cert});
  auto hello = trusted->Hello(ctx, {.name = "tls"});
  ASSERT_TRUE(hello.has_value()) << hello.error().Message();
  EXPECT_FALSE(hello->linked);
  // Without the certificate among its trust anchors the client refuses the server.
  auto untrusted = Device(coord.url());
  auto refused = untrusted->Hello(ctx, {.name = "tls"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(coordclient::ErrUnreachable)) << refused.error().Message();
}

TEST(CoordinatorProcess, RefusesPlainHttpOnOtherAddresses) {
  testutil::TempDir dir;
  std::string path = dir.Write("c.yaml", "listen: 0.0.0.0:8440\n");
  pid_t pid = Spawn({coordtest::Binary(), "--config", path, "--data", dir.path().string()},
                    (dir.path() / "log").string());
  EXPECT_EQ(WaitExit(pid, 10s), 1);
  EXPECT_NE(ReadFile(dir.path() / "log").value_or("").find("plain HTTP only on a loopback address"),
            std::string::npos);
}

}  // namespace
}  // namespace tavik
