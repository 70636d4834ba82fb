/*
 * Runs the API behind a real HTTP server on a loopback port, with a scripted login backend, so
 * that tests talk to it as a client would. TestServer joins store, events, clock and FakeLogin
 * into one set of dependencies and serves on its own thread. SignIn has to come before requests
 * that need a session, because it fills the cookie and CSRF token that Do sends; EventStream sends
 * the same cookie. EventStream reads on a thread of its own and passes whole frames to the test
 * through a queue guarded by a mutex.
 */
#include "api/testutil.h"

#include "core/agent.h"

namespace tavik::api::testing {

// Called first by each login method, so failed calls are counted too. The exchange clears the
// queued error, so one FailNext affects exactly one call.
std::optional<Error> FakeLogin::take() {
  std::lock_guard lock(mu_);
  ++calls_;
  return std::exchange(next_, std::nullopt);
}

// Holds one error only: a second call before the next login request replaces the first.
void FakeLogin::FailNext(Error e) {
  std::lock_guard lock(mu_);
  next_ = std::move(e);
}

// Unlike a queued error, the status stays in force for later polls until it is set again.
void FakeLogin::SetPollStatus(std::string s) {
  std::lock_guard lock(mu_);
  poll_ = std::move(s);
}

int FakeLogin::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The values are fixed so tests can compare them literally; the expiry does not follow the test
// clock.
Result<LoginStart> FakeLogin::StartLogin(const Context&) {
  if (auto e = take()) return Fail(*e);
  return LoginStart{.loginID = "login-1",
                    .code = "ABCD-EFGH",
                    .url = "https://coordinator.test/approve?login=1",
                    .expiresAt = FromUnixMillis(1'900'000'000'000),
                    .needsCode = true};
}

Result<AccountLogin::Poll> FakeLogin::PollLogin(const Context&, std::string_view) {
  if (auto e = take()) return Fail(*e);
  // take() locks mu_ itself, so the lock here is acquired only after it has returned.
  std::lock_guard lock(mu_);
  // The account is filled in only for "approved"; with another status it stays empty.
  return Poll{poll_, poll_ == "approved" ? "anna@example.org" : ""};
}

Status FakeLogin::PasswordLogin(const Context&, std::string_view, std::string_view password) {
  // A queued error wins even over the right password, which lets a test simulate a backend failure
  // with valid input.
  if (auto e = take()) return Fail(*e);
  if (password != "right") return Fail(core::ErrWrongLogin);
  return Ok();
}

Status FakeLogin::SignUp(const Context&, std::string_view, std::string_view) {
  if (auto e = take()) return Fail(*e);
  return Ok();
}

Status FakeLogin::ForgotPassword(const Context&, std::string_view) {
  if (auto e = take()) return Fail(*e);
  return Ok();
}

Status FakeLogin::Unlock(const Context&, std::string_view passphrase) {
  if (auto e = take()) return Fail(*e);
  if (passphrase != "correct horse battery") return Fail(core::ErrWrongPassphrase);
  return Ok();
}

Json Reply::json() const {
  // With exceptions turned off, a malformed body gives a discarded value. It becomes null here, so
  // callers can test the type without catching anything.
  Json j = Json::parse(body, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// Gives an empty string when the body is not an object or has no error member, so a success reply
// can be checked the same way.
std::string Reply::code() const {
  Json j = json();
  if (!j.is_object() || !j.contains("error")) return "";
  return j["error"].value("code", "");
}

// With an agent, store and events come from the device, so changes made through the device show up
// in the API. Without one, a new store is opened in the temporary directory.
TestServer::TestServer(ServerOptions o) : client_(http::ClientOptions{.maxIdleConnsPerHost = 4}) {
  Logger log(logs, Level::kDebug);
  if (o.agent) {
    device_ = std::make_unique<core::testing::Device>(o.name, o.device);
    db_ = device_->db;
    events_ = device_->events;
  } else {
    auto opened = store::Open(Context::Background(), dir_.path() / "agent.db");
    EXPECT_TRUE(opened.has_value());
    db_ = *opened;
    events_ = std::make_shared<core::Events>(db_, log);
  }
  // The store, the throttle and the API are given the same clock, so they agree on the time.
  db_->SetClock(clock);
  // Port 0 lets the system pick a free port, so servers can run side by side; the real address is
  // read back afterwards.
  auto ln = http::Listen("127.0.0.1:0");
  EXPECT_TRUE(ln.has_value());
  addr_ = ln->Addr();
  Deps d{.store = db_,
         .events = events_,
         .health = config::Default().health,
         .listen = addr_,
         .ui = o.ui,
         .log = log,
         .version = "v0.9.0",
         .agent = device_ ? device_->agent : nullptr,
         .coordinatorURL = "https://coordinator.test",
         .login = login,
         .now = clock};
  d.throttle = std::make_shared<auth::Throttle>(5, 60s, clock);
  // Runs after the defaults and before New, so a test can override a dependency, such as the
  // heartbeat interval.
  if (o.deps) o.deps(d);
  auto made = New(std::move(d));
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
  api_ = *made;
  http_ = std::make_unique<http::Server>(api_->Handler(), o.http);
  // Open streams have no time limit of their own, so shutdown has to end them through this hook.
  http_->RegisterOnShutdown([a = api_] { a->EndStreams(); });
  // The listener sits behind a shared_ptr because the lambda is not mutable: a directly captured
  // listener would be const and could not be moved into Serve.
  serving_ = std::thread([this, l = std::make_shared<http::Listener>(std::move(*ln))] {
    (void)http_->Serve(Context::Background(), std::move(*l));
  });
}

TestServer::~TestServer() {
  // Close comes before the join, since the thread is inside Serve until the server stops. The
  // server is destroyed before the device whose agent and store it uses.
  http_->Close();
  if (serving_.joinable()) serving_.join();
  http_.reset();
  device_.reset();
}

Reply TestServer::Do(std::string method, std::string path, std::string body, http::Header headers,
                     bool auth) {
  http::ClientRequest req{
      .method = method, .url = url(path), .header = std::move(headers), .body = std::move(body)};
  if (!req.body.empty() && !req.header.Has("Content-Type"))
    req.header.Set("Content-Type", "application/json");
  // A header the test has set itself is kept, so it can send a wrong or foreign cookie. The CSRF
  // token follows the same rule and is left out for GET.
  if (auth && !cookie.empty() && !req.header.Has("Cookie"))
    req.header.Set("Cookie", "tavik_session=" + cookie);
  if (auth && !csrf.empty() && method != "GET" && !req.header.Has("X-CSRF-Token")) {
    req.header.Set("X-CSRF-Token", csrf);
  }
  auto resp = client_.Do(Context::Background(), std::move(req));
  if (!resp) {
    ADD_FAILURE() << method << " " << path << ": " << resp.error().Message();
    return {};
  }
  Reply r{.status = resp->status, .header = resp->header};
  // Reads at most 64 << 20 bytes, which is 64 MiB; on a read error the body stays empty while
  // status and headers are kept.
  auto b = resp->ReadAll(64 << 20);
  if (b) r.body = *b;
  return r;
}

// Signs in without the stored credentials, so calling it again starts from a plain request. A
// failed ASSERT leaves only this function, not the test that called it.
void TestServer::SignIn() {
  Reply r = Do("POST", "/api/v1/auth/login", R"({"email":"anna@example.org","password":"right"})", {}, false);
  ASSERT_EQ(r.status, 200) << r.body;
  cookie = sessionCookie(r);
  csrf = r.json().value("csrfToken", "");
  ASSERT_FALSE(cookie.empty());
  ASSERT_FALSE(csrf.empty());
}

// The constructor returns once the response headers are in, so status and header can be read
// without the lock; the thread it starts touches only the frames and the ended flag.
EventStream::EventStream(TestServer& srv, std::string accept) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  http::ClientRequest req{.url = srv.url("/api/v1/events")};
  req.header.Set("Accept", accept);
  req.header.Set("Cookie", "tavik_session=" + srv.cookie);
  auto resp = client_.Do(ctx, std::move(req));
  if (!resp) {
    ADD_FAILURE() << resp.error().Message();
    return;
  }
  status = resp->status;
  header = resp->header;
  thread_ = std::thread([this, r = std::make_shared<http::ClientResponse>(std::move(*resp))] {
    std::string pending;
    uint8_t buf[4096];
    for (;;) {
      auto n = r->Read(buf);
      if (!n || *n == 0) break;
      pending.append(reinterpret_cast<char*>(buf), *n);
      // One read may hold several frames or part of one. From "retry: 5000\n\nid: 7" the first
      // frame is queued with its blank line, and "id: 7" waits in pending for the rest.
      for (size_t at; (at = pending.find("\n\n")) != std::string::npos;) {
        std::lock_guard lock(mu_);
        frames_.push_back(pending.substr(0, at + 2));
        pending.erase(0, at + 2);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    // Set only after the last whole frame is queued; an incomplete remainder in pending is
    // dropped.
    ended_ = true;
    cv_.notify_all();
  });
}

EventStream::~EventStream() {
  // Cancelling first releases a reader blocked in Read; joining before that could wait as long as
  // the stream stays open.
  cancel_();
  if (thread_.joinable()) thread_.join();
}

std::string EventStream::Next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return !frames_.empty() || ended_; });
  // Frames queued before the end are still handed out one by one. An empty string means that the
  // limit passed or the stream ended with nothing left.
  if (frames_.empty()) return "";
  std::string f = frames_.front();
  frames_.pop_front();
  return f;
}

// Consumes frames until one matches, so those skipped are lost to later calls. The limit covers
// the whole search, and null means that no match came in time.
Json EventStream::Event(std::string_view message, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string f =
        Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    size_t at = f.find("\ndata: ");
    if (f.empty() || at == std::string::npos) continue;
    // "\ndata: " is 7 characters long, so the JSON starts at at + 7 and runs to the next newline.
    Json j = Json::parse(f.substr(at + 7, f.find('\n', at + 7) - at - 7), nullptr, false);
    if (j.is_object() && j.value("message", "") == message) return j;
  }
  return Json();
}

bool EventStream::Ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Unread frames keep this false even after the connection has closed, so a test has to drain
  // them first.
  return cv_.wait_for(lock, limit, [&] { return ended_ && frames_.empty(); });
}

std::vector<std::string> keysOf(const std::string& body) {
  std::vector<std::string> out;
  // ordered_json keeps the keys as they stand in the text, where a sorted map would hide their
  // order.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

std::string sessionCookie(const Reply& r) {
  for (const std::string& c : r.header.Values("Set-Cookie")) {
    if (!c.starts_with("tavik_session=")) continue;
    // The prefix is 14 characters long. In "tavik_session=abc; Path=/" the semicolon is at 17, so
    // 3 characters are taken: "abc". Without a semicolon the count is huge and substr stops at the
    // end of the string.
    return c.substr(14, c.find(';') - 14);
  }
  return "";
}

}  // namespace tavik::api::testing
