// "tavik login" against a coordinator service on loopback: the printed
// address approved through the page, an already linked device, a refusal, no
// answer in time, no coordinator.
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "cmd/tavik/login.h"
#include "coordclient/coordclient.h"
#include "coordserver/coordserver.h"
#include "http/http.h"
#include "store/store.h"

namespace tavik::cmd {
namespace {

using namespace std::chrono_literals;

// An ostream another thread may read while runLogin writes.
class SharedOut : public std::ostream {
 public:
  // The base class is built before buf_, so only the buffer's address is handed over here; nothing
  // is written through it until construction is complete.
  SharedOut() : std::ostream(&buf_) {}
  std::string Text() const { return buf_.Text(); }

 private:
  // Both output paths of the stream buffer end in text under mu, so a reader on another thread
  // never meets a half-made change.
  struct Buf : std::stringbuf {
    mutable std::mutex mu;
    std::string text;
    int overflow(int c) override {
      std::lock_guard l(mu);
      if (c != EOF) text.push_back(char(c));
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard l(mu);
      text.append(s, size_t(n));
      return n;
    }
    // Returns a copy made under the lock; the caller can search it while the command goes on
    // writing.
    std::string Text() const {
      std::lock_guard l(mu);
      return text;
    }
  } buf_;
};

// Keeps only the first link of the latest mail. The mutex lets Send and Last run on different
// threads.
class Mails final : public coordserver::Mailer {
 public:
  void Send(const coordserver::Mail& m) override {
    std::lock_guard l(mu_);
    // A mail without links clears the earlier one, so Last never returns a stale link.
    last_ = m.links.empty() ? "" : m.links[0];
  }
  std::string Last() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::string last_;
};

// Sends an already form-encoded body and returns the HTTP status. No response gives 0, which is no
// HTTP status, so the checks for 200 fail on it too.
int Post(const std::string& url, const std::string& form) {
  http::Client c;
  http::ClientRequest req{.method = "POST", .url = url, .body = form};
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto r = c.Do(Context::Background(), std::move(req));
  return r ? r->status : 0;
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coordserver::Config cfg;
    // Port 0 lets the system pick a free port, which is why the address is read back from the
    // running service.
    cfg.listen = "127.0.0.1:0";
    cfg.dataDir = (tmp_.path() / "coordinator").string();
    cfg.scryptLogN = 10;
    auto s = coordserver::Service::New(Context::Background(), cfg, {.mailer = mails_});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    svc_ = std::move(*s);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The init-capture gives the thread its own copy of ctx, which must outlive SetUp.
    thread_ = std::thread([this, ctx = ctx] { svc_->Run(ctx).IgnoreError(); });
    while (svc_->Addr().empty()) std::this_thread::sleep_for(5ms);
    url_ = "http://" + svc_->Addr();
    // The agent's data directory lies beside the coordinator's, not inside it; AccountEmail later
    // opens the agent's database there.
    cfgPath_ = tmp_.Write("config.yaml", "dataDir: " + (tmp_.path() / "agent").string() +
                                             "\ncoordinator:\n  url: " + url_ + "\n");
    // An account to sign in with.
    auto c = coordclient::Client::New(url_, *identity::Identity::Generate());
    ASSERT_TRUE((*c)->AccountSignUp(ctx_, "anna@example.org", "correct horse battery").has_value());
    std::string link = mails_->Last();
    // The mailed link carries the token: 6 is the length of "token=", so a link ending in
    // "token=abc" posts "token=abc".
    ASSERT_EQ(Post(url_ + "/confirm", "token=" + link.substr(link.find("token=") + 6)), 200);
  }
  // Cancelling comes first, since Run is expected to return only then and join would otherwise
  // wait forever. Both calls are unconditional, so a test that stops the service itself has to
  // leave a callable cancel_ and a joinable thread_.
  void TearDown() override {
    cancel_();
    thread_.join();
  }

  // Runs the command on a thread; `act` sees its output while it waits.
  std::pair<int, std::string> Login(const std::function<void(const std::string& out)>& act,
                                    LoginTiming timing = {.limit = 20s, .pollEvery = 50ms}) {
    // The command's thread holds references to these locals, so it has to be joined before they go
    // out of scope.
    SharedOut out;
    std::ostringstream err;
    int rc = -1;
    std::thread t([&] {
      rc = runLogin(
          cfgPath_, out, err, [](const std::string&) { return std::nullopt; }, timing);
    });
    if (act) {
      // Polls at most 400 times 10 ms, about 4 s. If the prompt never shows up, act still runs
      // with what was printed, and its own checks fail instead of the test hanging here.
      for (int i = 0; i < 400 && out.Text().find("Warte auf") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
      act(out.Text());
    }
    // rc and err are unguarded; only the join makes them readable here.
    t.join();
    // Error output follows standard output whatever the order of writing, so ends_with in the
    // tests sees the last error line.
    return {rc, out.Text() + err.str()};
  }

  // Reads what the command stored in the agent's database; a missing setting reads as an empty
  // string. Called after Login has joined its thread.
  std::string AccountEmail() {
    auto db = store::Open(ctx_, tmp_.path() / "agent" / "agent.db");
    auto v = (*db)->Setting(ctx_, "account_email");
    (*db)->Close().IgnoreError();
    return v.value_or("");
  }

  testutil::TempDir tmp_;
  std::shared_ptr<Mails> mails_ = std::make_shared<Mails>();
  std::unique_ptr<coordserver::Service> svc_;
  CancelFunc cancel_;
  std::thread thread_;
  std::string url_, cfgPath_;
  Context ctx_ = Context::Background();
};

TEST_F(LoginTest, ApprovedInTheBrowserThenAlreadyLinked) {
  auto [rc, text] = Login([&](const std::string& out) {
    std::smatch url, code;
    // The matches point into out, which stays alive for the whole callback. Group 1 is the address
    // without its indent.
    ASSERT_TRUE(std::regex_search(out, url, std::regex(R"(  (http://\S+/login/\S+)\n)"))) << out;
    ASSERT_TRUE(std::regex_search(out, code, std::regex(R"(Tippe dort diesen Code ab:  (\S+)\n)"))) << out;
    EXPECT_TRUE(
        std::regex_search(out, std::regex(R"(Gültig bis \d\d:\d\d\. Warte auf deine Bestätigung …\n)")));
    // In form encoding %40 stands for @ and + for a space, so this is the address and password
    // from SetUp.
    EXPECT_EQ(Post(url[1], "email=anna%40example.org&password=correct+horse+battery&action=approve&code=" +
                               code[1].str()),
              200);
  });
  EXPECT_EQ(rc, 0) << text;
  EXPECT_TRUE(text.starts_with("Öffne diese Seite in einem Browser und melde dich an:\n\n  ")) << text;
  EXPECT_TRUE(
      text.ends_with("Verbunden mit anna@example.org. Der laufende Dienst übernimmt das innerhalb weniger "
                     "Minuten.\n"))
      << text;
  EXPECT_EQ(AccountEmail(), "anna@example.org");

  // Linked at the coordinator: only the last line, no new request.
  auto [again, out] = Login(nullptr);
  // Comparing the whole output below shows that no address and no code were printed this time.
  EXPECT_EQ(again, 0);
  EXPECT_EQ(out,
            "Verbunden mit anna@example.org. Der laufende Dienst übernimmt das innerhalb weniger Minuten.\n");
}

TEST_F(LoginTest, RefusedOrUnansweredEndsWithExitCodeOne) {
  auto [rc, text] = Login([&](const std::string& out) {
    std::smatch url;
    ASSERT_TRUE(std::regex_search(out, url, std::regex(R"(  (http://\S+/login/\S+)\n)")));
    // Refusing sends neither credentials nor a code.
    EXPECT_EQ(Post(url[1], "action=deny"), 200);
  });
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(text.ends_with("Die Anmeldung wurde abgelehnt oder ist abgelaufen (denied).\n")) << text;
  EXPECT_EQ(AccountEmail(), "");

  // Nobody answers this request: with a poll every 100 ms the command has room for about 15 polls
  // before the 1500 ms limit ends it.
  auto [late, out] = Login(nullptr, {.limit = 1500ms, .pollEvery = 100ms});
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(out.ends_with("Abgebrochen: keine Bestätigung erhalten.\n")) << out;
}

TEST_F(LoginTest, CoordinatorNotAnswering) {
  cancel_();
  thread_.join();
  // TearDown cancels and joins again, and joining an already joined thread throws; an empty thread
  // and a no-op cancel_ take their place.
  thread_ = std::thread([] {});
  cancel_ = [] {};
  std::ostringstream out, err;
  EXPECT_EQ(runLogin(cfgPath_, out, err, [](const std::string&) { return std::nullopt; }), 1);
  EXPECT_TRUE(err.str().starts_with("Der Tavik-Dienst ist nicht erreichbar: coordinator not reachable: "))
      << err.str();
  // Without a coordinator there is no address to show, so standard output stays empty.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tavik::cmd
