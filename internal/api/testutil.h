// The API tests' server: a real api::Server behind a real http::Server on a
// loopback port, with or without a whole agent (core::testing::Device), a
// sign-in implementation of the tests' own, and a client that keeps the
// session cookie and CSRF token like the web interface does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "base/testutil.h"
#include "core/agent.h"
#include "core/testutil.h"
#include "http/http.h"

namespace tavik::api::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Sign-in for the tests: the password "right" and the passphrase
// "correct horse battery" succeed; `next` makes the next call of any
// operation fail with that error instead.
class FakeLogin final : public AccountLogin {
 public:
  Result<LoginStart> StartLogin(const Context&) override;
  Result<Poll> PollLogin(const Context&, std::string_view loginID) override;
  Status PasswordLogin(const Context&, std::string_view email, std::string_view password) override;
  Status SignUp(const Context&, std::string_view email, std::string_view password) override;
  Status ForgotPassword(const Context&, std::string_view email) override;
  Status Unlock(const Context&, std::string_view passphrase) override;

  void FailNext(Error e);
  void SetPollStatus(std::string s);
  int Calls() const;

 private:
  std::optional<Error> take();
  mutable std::mutex mu_;
  std::optional<Error> next_;
  std::string poll_ = "pending";
  int calls_ = 0;
};

struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
  Json json() const;
  // The error code of an error body ("" when there is none).
  std::string code() const;
};

struct ServerOptions {
  bool agent = true;                  // a whole agent behind the API
  std::shared_ptr<const web::FS> ui;  // the interface files (null: the fallback page)
  http::ServerOptions http{
      .readHeaderTimeout = 10s, .readTimeout = 30s, .writeTimeout = 60s, .idleTimeout = 120s};
  std::function<void(Deps&)> deps;  // last changes to the server's parts
  std::string name = "device";
  core::testing::DeviceOptions device;  // discovery and clocks of the agent
};

class TestServer {
 public:
  explicit TestServer(ServerOptions o = {});
  ~TestServer();

  // A request to this server; Host is the listen address unless `headers`
  // set one. With `auth` the session cookie and the CSRF token go along.
  Reply Do(std::string method, std::string path, std::string body = "", http::Header headers = {},
           bool auth = true);
  Reply Get(std::string path) { return Do("GET", std::move(path)); }
  Reply Post(std::string path, std::string json = "{}") {
    return Do("POST", std::move(path), std::move(json));
  }
  Reply Put(std::string path, std::string json) { return Do("PUT", std::move(path), std::move(json)); }
  Reply Delete(std::string path) { return Do("DELETE", std::move(path)); }

  // Signs in with the password and keeps the session; fails the test otherwise.
  void SignIn();
  void SignOut() {
    cookie.clear();
    csrf.clear();
  }

  const std::string& addr() const { return addr_; }
  std::string url(std::string_view path) const { return "http://" + addr_ + std::string(path); }
  store::Store& db() { return *db_; }
  core::Events& events() { return *events_; }
  core::testing::Device& device() { return *device_; }
  api::Server& server() { return *api_; }
  http::Server& http() { return *http_; }

  std::shared_ptr<FakeLogin> login = std::make_shared<FakeLogin>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(std::chrono::system_clock::now());
  std::shared_ptr<CapturingSink> logs = std::make_shared<CapturingSink>();
  std::string cookie, csrf;  // the signed-in session

 private:
  testutil::TempDir dir_;
  std::unique_ptr<core::testing::Device> device_;
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<core::Events> events_;
  std::shared_ptr<api::Server> api_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
  std::string addr_;
  http::Client client_;
};

// An event stream of the signed-in session, its frames (text up to an
// empty line) read on a thread of its own.
class EventStream {
 public:
  explicit EventStream(TestServer& srv, std::string accept = "text/event-stream");
  ~EventStream();
  // The next frame, "" when none came within `limit` or the stream ended.
  std::string Next(std::chrono::milliseconds limit = 5000ms);
  // The data of the next event frame with this message key, skipping others;
  // null when none came within `limit`.
  Json Event(std::string_view message, std::chrono::milliseconds limit);
  // Whether the stream ended (every frame taken) within `limit`.
  bool Ended(std::chrono::milliseconds limit = 5000ms);

  int status = 0;
  http::Header header;

 private:
  http::Client client_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool ended_ = false;
};

// The member names of a JSON object text, in their order.
std::vector<std::string> keysOf(const std::string& body);

// The value a Set-Cookie header gives the session cookie ("" when it deletes it).
std::string sessionCookie(const Reply& r);

}  // namespace tavik::api::testing
