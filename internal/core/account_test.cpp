// The agent's coordinator account against a real tavik-coordinator process on
// loopback: sign-up and confirmation, password and browser-approved sign-in,
// the coordinator's refusals as the agent's errors, the offline unlock, and a
// coordinator that never answers while the main loop keeps its time.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/tavik-coordinator/process.h"
#include "coordclient/coordclient.h"
#include "core/testutil.h"

namespace tavik::core::testing {
namespace {

using coordtest::Coordinator;
namespace steady = std::chrono;

constexpr const char* kPassword = "correct horse battery";

std::string Setting(Device& d, std::string_view key) {
  return d.db->SettingOr(Context::Background(), key, "").value_or("<error>");
}

// A device with an account of its own at `coord`, signed up and confirmed.
void SignUpConfirmed(Device& d, Coordinator& coord, const std::string& email) {
  ASSERT_TRUE(d.agent->SignUp(Context::Background(), email, kPassword));
  ASSERT_TRUE(coord.Confirm(email));
}

TEST(Account, SignUpPasswordLoginAndOfflineUnlock) {
  Coordinator coord;
  ASSERT_TRUE(coord.Ready());
  Device dev("Laptop", {.coordinatorURL = coord.url()});
  auto ctx = Context::Background();

  // The first look greets the coordinator; the second one is the cache.
  AccountState first = dev.agent->Account(ctx, false);
  EXPECT_TRUE(first.configured && first.reachable);
  EXPECT_FALSE(first.linked);
  EXPECT_NE(first.checkedAt, Time{});
  EXPECT_EQ(dev.agent->Account(ctx, false).checkedAt, first.checkedAt);

  // The coordinator's refusals arrive as the agent's own errors.
  struct Refusal {
    std::string email, password;
    const Error& want;
  };
  for (const Refusal& r : std::vector<Refusal>{{"not-an-address", kPassword, ErrInvalidEmail},
                                               {"anna@example.org", "short", ErrWeakPassword}}) {
    auto st = dev.agent->SignUp(ctx, r.email, r.password);
    ASSERT_FALSE(st) << r.email;
    EXPECT_TRUE(st.error().Is(r.want)) << st.error().Message();
  }

  // Sign-up (the address trimmed); no login before the mail's link is used.
  ASSERT_TRUE(dev.agent->SignUp(ctx, "  anna@example.org\t", kPassword));
  EXPECT_EQ(Setting(dev, "account_email"), "");
  auto early = dev.agent->PasswordLogin(ctx, "anna@example.org", kPassword);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrEmailNotConfirmed)) << early.error().Message();
  ASSERT_TRUE(coord.Confirm("anna@example.org"));

  // The address is stored as the coordinator spells it, not as typed.
  auto wrong = dev.agent->PasswordLogin(ctx, "anna@example.org", "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrWrongLogin)) << wrong.error().Message();
  auto login = dev.agent->PasswordLogin(ctx, " Anna@Example.ORG ", kPassword);
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(Setting(dev, "account_email"), "anna@example.org");
  AccountState linked = dev.agent->Account(ctx, false);
  EXPECT_TRUE(linked.linked && linked.reachable);
  EXPECT_EQ(linked.email, "anna@example.org");
  ASSERT_EQ(dev.Events("ui_login").size(), 1u);
  EXPECT_EQ(dev.Events("ui_login")[0].params.at("email"), "anna@example.org");
  EXPECT_EQ(dev.Events("account_linked").size(), 1u);
  ASSERT_TRUE(dev.agent->ForgotPassword(ctx, "anna@example.org"));
  EXPECT_NE(coord.WaitOutboxLink("anna@example.org").find("/reset?token="), std::string::npos);

  // While the coordinator answers, the passphrase does not unlock.
  ASSERT_TRUE(dev.agent->SetPassphrase(ctx, "Annas lange Passphrase"));
  auto online = dev.agent->Unlock(ctx, "Annas lange Passphrase");
  ASSERT_FALSE(online);
  EXPECT_TRUE(online.error().Is(ErrAccountLoginRequired));
  EXPECT_TRUE(dev.Events("ui_unlocked_offline").empty());

  // Once it is gone: the device stays linked, sign-in says unreachable, and
  // only the right passphrase unlocks.
  ASSERT_EQ(coord.Stop(), 0);
  AccountState offline = dev.agent->Account(ctx, true);
  EXPECT_FALSE(offline.reachable);
  EXPECT_TRUE(offline.linked);
  EXPECT_EQ(offline.email, "anna@example.org");
  auto unreachable = dev.agent->PasswordLogin(ctx, "anna@example.org", kPassword);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().Is(coordclient::ErrUnreachable));
  for (std::string_view bad : {"", "Annas lange Passphras", "Annas lange Passphrase "}) {
    auto st = dev.agent->Unlock(ctx, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(ErrWrongPassphrase)) << bad;
  }
  ASSERT_TRUE(dev.agent->Unlock(ctx, "Annas lange Passphrase"));
  EXPECT_EQ(dev.Events("ui_unlocked_offline").size(), 1u);
  EXPECT_EQ(Setting(dev, "account_email"), "anna@example.org");
}

TEST(Account, OfflineUnlockNeedsALinkedDeviceAndAPassphrase) {
  Coordinator coord;
  ASSERT_TRUE(coord.Ready());
  Device linked("Linked", {.coordinatorURL = coord.url()});
  Device unlinked("Unlinked", {.coordinatorURL = coord.url()});
  Device alone("Alone");
  auto ctx = Context::Background();
  SignUpConfirmed(linked, coord, "bert@example.org");
  ASSERT_TRUE(linked.agent->PasswordLogin(ctx, "bert@example.org", kPassword));
  ASSERT_TRUE(unlinked.agent->SetPassphrase(ctx, "Berts lange Passphrase"));
  ASSERT_EQ(coord.Stop(), 0);

  struct Case {
    const char* name;
    Device& dev;
    std::string passphrase;
    const Error& want;
  };
  for (const Case& c : std::vector<Case>{
           {"no coordinator", alone, "Berts lange Passphrase", ErrNoCoordinator},
           {"not linked", unlinked, "Berts lange Passphrase", ErrNotLinked},
           {"no passphrase stored", linked, "", ErrWrongPassphrase},
       }) {
    auto st = c.dev.agent->Unlock(ctx, c.passphrase);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Message();
  }
  EXPECT_FALSE(alone.agent->Account(ctx, true).configured);
}

TEST(Account, BrowserApprovedLogin) {
  Coordinator coord("login:\n  needsCode: true\n");
  ASSERT_TRUE(coord.Ready());
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::now());
  Device owner("Owner", {.coordinatorURL = coord.url()});
  Device dev("Desktop", {.agent = {.clock = clock}, .coordinatorURL = coord.url()});
  auto ctx = Context::Background();
  SignUpConfirmed(owner, coord, "carla@example.org");

  auto start = dev.agent->StartLogin(ctx);
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ(start->loginID.size(), 43u);
  EXPECT_TRUE(start->url.starts_with(coord.url() + "/login/")) << start->url;
  EXPECT_TRUE(start->needsCode);
  EXPECT_GT(start->expiresAt, clock->Now());
  auto pending = dev.agent->PollLogin(ctx, start->loginID);
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_EQ(pending->status, "pending");
  EXPECT_EQ(Setting(dev, "account_email"), "");

  // The user approves on the coordinator's page, with the code the device shows.
  auto [shown, page] = coordtest::Fetch("GET", start->url);
  ASSERT_EQ(shown, 200);
  EXPECT_NE(page.find("Desktop"), std::string::npos);
  ASSERT_EQ(coord.Approve(start->url, "carla@example.org", kPassword, start->code), 200);
  auto approved = dev.agent->PollLogin(ctx, start->loginID);
  ASSERT_TRUE(approved) << approved.error().Message();
  EXPECT_EQ(approved->status, "approved");
  EXPECT_EQ(approved->email, "carla@example.org");
  EXPECT_EQ(Setting(dev, "account_email"), "carla@example.org");
  EXPECT_TRUE(dev.agent->Account(ctx, false).linked);
  EXPECT_EQ(dev.Events("ui_login").size(), 1u);
  // A final answer forgets the login.
  auto again = dev.agent->PollLogin(ctx, start->loginID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrUnknownLogin));

  // A refused login ends with "denied" and is forgotten as well.
  auto denied = dev.agent->StartLogin(ctx);
  ASSERT_TRUE(denied);
  ASSERT_EQ(coordtest::Fetch("POST", denied->url, "action=deny").first, 200);
  EXPECT_EQ(dev.agent->PollLogin(ctx, denied->loginID)->status, "denied");
  EXPECT_TRUE(dev.agent->PollLogin(ctx, denied->loginID).error().Is(ErrUnknownLogin));

  // Five open logins at most; past their expiry they are gone.
  std::vector<std::string> open;
  for (int i = 0; i < 5; ++i) {
    auto st = dev.agent->StartLogin(ctx);
    ASSERT_TRUE(st) << i << ": " << st.error().Message();
    open.push_back(st->loginID);
  }
  auto sixth = dev.agent->StartLogin(ctx);
  ASSERT_FALSE(sixth);
  EXPECT_TRUE(sixth.error().Is(ErrTooManyLogins)) << sixth.error().Message();
  EXPECT_TRUE(dev.agent->PollLogin(ctx, "no-such-login").error().Is(ErrUnknownLogin));
  clock->Advance(std::chrono::hours(1));
  EXPECT_TRUE(dev.agent->PollLogin(ctx, open[0]).error().Is(ErrUnknownLogin));
}

TEST(Account, OtherAccountAndRepeatedWrongPasswords) {
  Coordinator coord;
  ASSERT_TRUE(coord.Ready());
  Device dev("Laptop", {.coordinatorURL = coord.url()});
  Device guesser("Guesser", {.coordinatorURL = coord.url()});
  auto ctx = Context::Background();
  SignUpConfirmed(dev, coord, "dora@example.org");
  ASSERT_TRUE(dev.agent->SignUp(ctx, "emil@example.org", kPassword));
  ASSERT_TRUE(coord.Confirm("emil@example.org"));
  ASSERT_TRUE(dev.agent->PasswordLogin(ctx, "dora@example.org", kPassword));

  auto other = dev.agent->PasswordLogin(ctx, "emil@example.org", kPassword);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrOtherAccount)) << other.error().Message();
  EXPECT_EQ(Setting(dev, "account_email"), "dora@example.org");

  // Detached at the coordinator, the device learns it at the next greeting
  // and is free to join the other account.
  ASSERT_EQ(coord.Admin({"unlink-device", dev.ID()}), 0);
  EXPECT_TRUE(dev.agent->Account(ctx, false).linked) << "the cache until the next greeting";
  AccountState unlinked = dev.agent->Account(ctx, true);
  EXPECT_TRUE(unlinked.reachable);
  EXPECT_FALSE(unlinked.linked);
  EXPECT_EQ(Setting(dev, "account_email"), "");
  ASSERT_TRUE(dev.agent->PasswordLogin(ctx, "emil@example.org", kPassword));
  EXPECT_EQ(Setting(dev, "account_email"), "emil@example.org");

  // Wrong passwords are answered as such until the address is locked; then
  // even the right one is refused.
  for (int i = 0; i < 5; ++i) {
    auto st = guesser.agent->PasswordLogin(ctx, "dora@example.org", "guess number " + std::to_string(i));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrWrongLogin)) << i << ": " << st.error().Message();
  }
  auto locked = guesser.agent->PasswordLogin(ctx, "dora@example.org", kPassword);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Is(ErrTooManyAttempts)) << locked.error().Message();
  EXPECT_EQ(Setting(guesser, "account_email"), "");
}

// A coordinator that takes connections and never answers.
class Silent {
 public:
  Silent() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Silent() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Account, ASilentCoordinatorNeverHoldsUpTheMainLoop) {
  Silent coord;
  constexpr auto period = std::chrono::milliseconds(50);
  std::mutex mu;
  std::vector<std::pair<steady::steady_clock::time_point, steady::steady_clock::duration>> ticks;
  Device dev("Laptop", {.agent = {.tickPeriod = period,
                                  .onTick =
                                      [&](int64_t, auto began, auto took) {
                                        std::lock_guard lock(mu);
                                        ticks.emplace_back(began, took);
                                      }},
                        .coordinatorURL = coord.url()});
  const auto started = steady::steady_clock::now();
  dev.Start();
  // Greetings at the start and at ticks 10, 20 and 30 all hang.
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return ticks.size() >= 32;
      },
      20s));
  {
    std::lock_guard lock(mu);
    steady::steady_clock::duration slowest{}, latest{};
    for (size_t i = 0; i < ticks.size(); ++i) {
      slowest = std::max(slowest, ticks[i].second);
      latest = std::max<steady::steady_clock::duration>(latest,
                                                        ticks[i].first - (started + period * int64_t(i + 1)));
    }
    // On a loaded machine a tick may start a little late; a hello in the
    // loop would make it 15 seconds.
    EXPECT_LT(slowest, period) << "slowest tick";
    EXPECT_LT(latest, 10 * period) << "latest start";
    std::cout << "ticks: " << ticks.size() << ", slowest "
              << steady::duration_cast<steady::microseconds>(slowest).count() << " us, latest start +"
              << steady::duration_cast<steady::microseconds>(latest).count() << " us\n";
  }
  // Stopping the loop ends the hanging greeting too.
  dev.Stop();
  EXPECT_TRUE(dev.agent->WaitIdle(5s));
}

}  // namespace
}  // namespace tavik::core::testing
