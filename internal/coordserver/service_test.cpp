// The service in this process on a loopback port, driven by the real client
// and by hand-made requests: signature checks, accounts, device approval
// through the pages, invites and pairings, commands.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/testutil.h"
#include "coordclient/coordclient.h"
#include "coorddb/coorddb.h"
#include "coordserver/coordserver.h"
#include "http/http.h"
#include "pairing/pairing.h"

namespace tavik::coordserver {
namespace {

using coordclient::APIError;
using coordclient::Client;

// Keeps mails in memory instead of sending them. The service runs on other threads than the test,
// so access to the list is locked and All returns a copy.
class Captured final : public Mailer {
 public:
  void Send(const Mail& m) override {
    std::lock_guard l(mu_);
    mails_.push_back(m);
  }
  std::vector<Mail> All() const {
    std::lock_guard l(mu_);
    return mails_;
  }
  // The first link of the last mail to `to`.
  std::string LastLink(const std::string& to) const {
    std::lock_guard l(mu_);
    // Walks from the newest mail back and skips mails without links. The address is compared
    // exactly, so callers have to pass it in the lower-case form the service mails to.
    for (auto it = mails_.rbegin(); it != mails_.rend(); ++it)
      if (it->to == to && !it->links.empty()) return it->links[0];
    return "";
  }

 private:
  mutable std::mutex mu_;
  std::vector<Mail> mails_;
};

// A form post or page fetch in the browser's place.
struct Browser {
  http::Client client;
  std::pair<int, std::string> Get(const std::string& url) {
    auto r = client.Get(Context::Background(), url);
    // A transport failure becomes status 0 with the error text as the body, so a plain comparison
    // of the status fails and can print the reason. Post does the same.
    if (!r) return {0, r.error().Message()};
    return {r->status, r->ReadAll(1 << 20).value_or("")};
  }
  std::pair<int, std::string> Post(const std::string& url, const std::string& form) {
    http::ClientRequest req{.method = "POST", .url = url, .body = form};
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto r = client.Do(Context::Background(), std::move(req));
    if (!r) return {0, r.error().Message()};
    return {r->status, r->ReadAll(1 << 20).value_or("")};
  }
};

std::string FormEscape(std::string_view s) {
  std::string out;
  // Works byte by byte, so a UTF-8 character becomes several escapes: "ä" turns into %C3%A4. The
  // unsigned type matters, as isalnum is undefined for negative values.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(char(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    // Port 0 lets the system pick a free port, so test runs don't collide.
    cfg.listen = "127.0.0.1:0";
    cfg.dataDir = tmp_.path().string();
    cfg.scryptLogN = 10;
    cfg.loginNeedsCode = true;
    mail_ = std::make_shared<Captured>();
    auto s = Service::New(Context::Background(), cfg, {.mailer = mail_});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    svc_ = std::move(*s);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // Run blocks until cancelled and so needs its own thread. The context is copied into the
    // lambda because the local one ends with SetUp. ran_ belongs to this thread until TearDown has
    // joined it.
    thread_ = std::thread([this, ctx = ctx] { ran_ = svc_->Run(ctx); });
    // A non-empty address is the sign that the listener is bound. The wait gives up after 500
    // rounds of 5 ms, about 2.5 seconds.
    for (int i = 0; i < 500 && svc_->Addr().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(svc_->Addr().empty());
    // Listening on port 0: the links of the mails name the real port only
    // when publicURL is given, so the tests rebuild them from the address.
    base_ = "http://" + svc_->Addr();
  }
  void TearDown() override {
    // The order counts: cancelling lets Run return, the join waits for that, and only then may
    // ran_ be read.
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(ran_.has_value()) << (ran_ ? "" : ran_.error().Message());
  }

  // The link of a mail with this server's address in place of the configured one.
  std::string Local(const std::string& link) {
    auto p = link.find('/', link.find("://") + 3);
    return base_ + link.substr(p);
  }

  // A client whose key pair comes from 32 equal seed bytes, so tests can rebuild the same key or
  // device ID from the fill number alone. The hello registers the device but links it to no
  // account.
  std::shared_ptr<Client> Device(uint8_t fill, std::string name = "pc", coordclient::Options opts = {}) {
    auto id = identity::Identity::FromSeed(std::vector<uint8_t>(32, fill));
    auto c = Client::New(base_, *id, std::move(opts));
    EXPECT_TRUE(c.has_value());
    auto h = (*c)->Hello(ctx_, {.name = name,
                                .platform = "linux",
                                .version = "v0.9.0",
                                .peerId = "p-" + name,
                                .addresses = {"/ip4/10.0.0." + std::to_string(fill) + "/udp/7422/quic-v1"}});
    EXPECT_TRUE(h.has_value()) << h.error().Message();
    return *c;
  }

  // Signs up, confirms through the mailed link and links the device.
  void Account(Client& c, const std::string& email, const std::string& pw = "correct horse battery") {
    ASSERT_TRUE(c.AccountSignUp(ctx_, email, pw).has_value());
    std::string link = mail_->LastLink(email);
    ASSERT_FALSE(link.empty());
    // Skips the six characters of "token="; the token is taken to be the last parameter of the
    // link.
    auto token = link.substr(link.find("token=") + 6);
    // Confirming only validates the address. It is the login after it that links the device to the
    // account.
    auto [st, body] = browser_.Post(base_ + "/confirm", "token=" + token);
    ASSERT_EQ(st, 200) << body;
    auto linked = c.AccountLogin(ctx_, email, pw);
    ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  }

  // Gives status and code as one string, such as "401 bad_signature". Any other kind of error
  // gives a text that equals no expected code, so the comparison fails and shows the message.
  static std::string CodeOf(const Error& e) {
    const auto* a = e.As<APIError>();
    return a ? fmt::format("{} {}", a->status, a->code) : "not an APIError: " + e.Message();
  }

  // Declared first and therefore destroyed last, so the service is gone before the folder with its
  // database is removed.
  testutil::TempDir tmp_;
  std::shared_ptr<Captured> mail_;
  std::unique_ptr<Service> svc_;
  CancelFunc cancel_;
  std::thread thread_;
  Status ran_;
  std::string base_;
  Browser browser_;
  Context ctx_ = Context::Background();
};

TEST_F(ServiceTest, SignatureChecksRefuseTamperedReplayedStaleAndForeignRequests) {
  // a signs the requests; b only lends its public key to the case with the foreign header.
  auto a = identity::Identity::FromSeed(std::vector<uint8_t>(32, 1)).value();
  auto b = identity::Identity::FromSeed(std::vector<uint8_t>(32, 2)).value();
  http::Client raw;
  std::string path = "/api/agent/v1/hello";
  std::string body = R"({"name":"pc","platform":"linux","version":"v0.9.0"})";
  struct Case {
    std::string name;
    std::function<void(http::ClientRequest&)> change;  // after signing
    Duration skew;
    int status;
    std::string code;
  };
  // The valid hello has to come first, as it also registers device a for the peers and status
  // requests further down. The changed body byte, index 10, is the "c" of "pc", which becomes "b":
  // the JSON stays valid, so the refusal can only come from the signature.
  std::vector<Case> cases = {
      {"valid", nullptr, {}, 200, ""},
      {"one body byte changed", [](http::ClientRequest& r) { r.body[10] ^= 1; }, {}, 401, "bad_signature"},
      {"other target",
       [&](http::ClientRequest& r) { r.url = base_ + "/api/agent/v1/status"; },
       {},
       401,
       "bad_signature"},
      {"header names another device",
       [&](http::ClientRequest& r) { r.header.Set("X-Tavik-Public-Key", HexEncode(b.publicKey)); },
       {},
       401,
       "bad_signature"},
      {"no signature",
       [](http::ClientRequest& r) { r.header.Del("X-Tavik-Signature"); },
       {},
       401,
       "missing_signature"},
      {"ten minutes old", nullptr, -std::chrono::minutes(10), 401, "stale_timestamp"},
      {"ten minutes ahead", nullptr, std::chrono::minutes(10), 401, "stale_timestamp"},
  };
  for (const auto& c : cases) {
    // A new nonce for each case, so that no case is refused as a replay of an earlier one.
    std::string nonce = coordclient::randomNonce();
    // The signature is made for the hello path and the unchanged body. What a case alters
    // afterwards no longer matches it, while skew moves the signed time itself.
    auto headers = coordclient::Sign(a.privateKey, "POST", path, nonce, AsBytes(body),
                                     std::chrono::system_clock::now() + c.skew);
    http::ClientRequest req{.method = "POST", .url = base_ + path, .body = body};
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    req.header.Set("Content-Type", "application/json");
    // The valid case and the two with a shifted clock have no change, and calling an empty
    // std::function would throw.
    if (c.change) c.change(req);
    // Takes the request by value, so the caller can send an identical one, nonce included, a
    // second time.
    auto send = [&](http::ClientRequest r) {
      auto resp = raw.Do(ctx_, std::move(r));
      EXPECT_TRUE(resp.has_value());
      std::string text = resp->ReadAll(1 << 20).value_or("");
      std::string code;
      // Only refusals carry an error object; for status 200 the code stays empty, as the valid
      // case expects.
      if (resp->status != 200) code = nlohmann::json::parse(text)["error"]["code"].get<std::string>();
      return std::pair<int, std::string>{resp->status, code};
    };
    auto got = send(req);
    EXPECT_EQ(got, (std::pair<int, std::string>{c.status, c.code})) << c.name;
    if (c.status == 200) {
      // The same request once more: its nonce was used.
      EXPECT_EQ(send(req), (std::pair<int, std::string>{401, "replayed_nonce"})) << c.name;
    }
  }
  // A replayed read (its nonce recorded before the handler runs) and a
  // replayed status report (recorded with the report).
  for (std::string p : {"/api/agent/v1/peers", "/api/agent/v1/status"}) {
    // The status path is a POST with a small report, the peers path a GET with an empty body.
    // Method and body have to be the same in the signature and in the request.
    std::string b = p.ends_with("status") ? R"({"health":"green"})" : "";
    auto headers =
        coordclient::Sign(a.privateKey, p.ends_with("status") ? "POST" : "GET", p, coordclient::randomNonce(),
                          AsBytes(b), std::chrono::system_clock::now());
    http::ClientRequest req{.method = p.ends_with("status") ? "POST" : "GET", .url = base_ + p, .body = b};
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    // Passing req as an lvalue sends a copy, so the second call repeats the same headers and
    // nonce.
    auto first = raw.Do(ctx_, req);
    EXPECT_EQ(first->status, 200) << p << first->ReadAll(4096).value_or("");
    auto second = raw.Do(ctx_, req);
    EXPECT_EQ(second->status, 401) << p;
    EXPECT_NE(second->ReadAll(4096).value_or("").find("replayed_nonce"), std::string::npos) << p;
  }
}

TEST_F(ServiceTest, SignUpConfirmAndPasswordLogin) {
  auto dev = Device(1);
  std::string email = "Anna@Example.org";
  auto weak = dev->AccountSignUp(ctx_, email, "short");
  EXPECT_EQ(CodeOf(weak.error()), "400 weak_password");
  EXPECT_EQ(CodeOf(dev->AccountSignUp(ctx_, "no-at-sign", "long enough password").error()),
            "400 invalid_email");

  ASSERT_TRUE(dev->AccountSignUp(ctx_, " " + email + " ", "correct horse battery").has_value());
  // The password is right here, so the answer shows that the missing confirmation alone blocks the
  // login.
  auto unconfirmed = dev->AccountLogin(ctx_, email, "correct horse battery");
  EXPECT_EQ(CodeOf(unconfirmed.error()), "403 email_not_confirmed");

  std::string link = mail_->LastLink("anna@example.org");
  ASSERT_NE(link.find("/confirm?token="), std::string::npos) << link;
  // Opening the link only shows the page. The token is not used up by it, as the post that follows
  // still succeeds.
  auto [getStatus, page] = browser_.Get(Local(link));
  EXPECT_EQ(getStatus, 200);
  EXPECT_NE(page.find("E-Mail-Adresse bestätigen"), std::string::npos);
  std::string token = link.substr(link.find("token=") + 6);
  EXPECT_EQ(browser_.Post(base_ + "/confirm", "token=" + token).first, 200);
  EXPECT_EQ(browser_.Post(base_ + "/confirm", "token=" + token).first, 404);  // used once

  EXPECT_EQ(CodeOf(dev->AccountLogin(ctx_, email, "wrong password!").error()), "401 invalid_credentials");
  auto ok = dev->AccountLogin(ctx_, email, "correct horse battery");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, "anna@example.org");
  // Hello tells the device its link state, so the login result is checked from the service's side
  // too.
  auto hello = dev->Hello(ctx_, {.name = "pc", .platform = "linux", .version = "v0.9.0"});
  EXPECT_TRUE(hello->linked);
  EXPECT_EQ(hello->account->email, "anna@example.org");

  // Signing up again with a taken address answers the same and mails its owner.
  size_t before = mail_->All().size();
  EXPECT_TRUE(dev->AccountSignUp(ctx_, email, "another long password").has_value());
  // Exactly one more mail: the caller can't tell from the answer that the address is taken, but
  // the owner hears of it.
  EXPECT_EQ(mail_->All().size(), before + 1);

  // A device of this account can't sign in to another one.
  auto other = Device(2);
  Account(*other, "bert@example.org");
  EXPECT_EQ(CodeOf(dev->AccountLogin(ctx_, "bert@example.org", "correct horse battery").error()),
            "409 other_account");
}

TEST_F(ServiceTest, RepeatedWrongPasswordsAreThrottled) {
  auto dev = Device(1);
  Account(*dev, "anna@example.org");
  // The guesses come from a device that isn't linked to the account, so nothing but the password
  // could let it in.
  auto second = Device(2);
  // Five wrong passwords are still answered with 401. The sixth attempt gets 429 although its
  // password is right.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(CodeOf(second->AccountLogin(ctx_, "anna@example.org", "wrong " + std::to_string(i)).error()),
              "401 invalid_credentials");
  // Locked now, also for the right password and for the approval page.
  EXPECT_EQ(CodeOf(second->AccountLogin(ctx_, "anna@example.org", "correct horse battery").error()),
            "429 too_many_attempts");
  // A password reset lifts the lock.
  ASSERT_TRUE(second->AccountForgot(ctx_, "anna@example.org").has_value());
  // The confirmation mail went to the same address earlier; LastLink returns the newer one, which
  // is the reset link.
  std::string link = mail_->LastLink("anna@example.org");
  ASSERT_NE(link.find("/reset?token="), std::string::npos);
  std::string token = link.substr(link.find("token=") + 6);
  EXPECT_EQ(browser_.Get(Local(link)).first, 200);
  // A password that is too short is refused without using up the token: the next post sends the
  // same one and succeeds.
  EXPECT_EQ(browser_.Post(base_ + "/reset", "token=" + token + "&password=a&password2=a").first, 400);
  // In a form body "+" means a space, so the new password is "new long password".
  auto [st, page] = browser_.Post(
      base_ + "/reset", "token=" + token + "&password=new+long+password&password2=new+long+password");
  EXPECT_EQ(st, 200) << page;
  // 401 instead of 429 proves two things at once: the lock is gone and the old password no longer
  // works.
  EXPECT_EQ(CodeOf(second->AccountLogin(ctx_, "anna@example.org", "correct horse battery").error()),
            "401 invalid_credentials");
  auto relog = second->AccountLogin(ctx_, "anna@example.org", "new long password");
  EXPECT_TRUE(relog.has_value()) << relog.error().Message();
}

TEST_F(ServiceTest, BrowserApprovedLoginThroughTheApprovalPage) {
  auto owner = Device(1);
  Account(*owner, "anna@example.org");
  // The umlaut checks that the name survives the way through the hello, the database and the HTML
  // page unchanged.
  auto dev = Device(2, "Küchen-PC");
  auto req = dev->CreateLoginRequest(ctx_);
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  // Follows from loginNeedsCode in SetUp: whoever approves has to type the code the device
  // received.
  EXPECT_TRUE(req->needsCode);
  EXPECT_EQ(req->code.size(), 9u);
  EXPECT_EQ(dev->LoginRequestStatus(ctx_, req->id)->status, "pending");
  // Only the device that asked can poll.
  EXPECT_EQ(CodeOf(owner->LoginRequestStatus(ctx_, req->id).error()), "404 not_found");

  std::string page = Local(req->url);
  auto [st, html] = browser_.Get(page);
  ASSERT_EQ(st, 200);
  EXPECT_NE(html.find("Küchen-PC"), std::string::npos);
  // "%40" is the at sign and "+" a space, which gives the default password that Account signs up
  // with.
  std::string creds = "email=anna%40example.org&password=correct+horse+battery&action=approve";
  // First the right password with a wrong code, 400, then the right code with a wrong password,
  // 401. Both are needed, and neither failure ends the request, which is still pending afterwards.
  EXPECT_EQ(browser_.Post(page, creds + "&code=WRONG-CODE").first, 400);
  EXPECT_EQ(
      browser_.Post(page, "email=anna%40example.org&password=nope&action=approve&code=" + req->code).first,
      401);
  EXPECT_EQ(dev->LoginRequestStatus(ctx_, req->id)->status, "pending");
  std::string lower = req->code;
  // The code is accepted in lower case too. The cast is needed because tolower is undefined for
  // negative char values.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto [ok, done] = browser_.Post(page, creds + "&code=" + FormEscape(lower));
  ASSERT_EQ(ok, 200) << done;
  EXPECT_NE(done.find("ist jetzt mit deinem Konto"), std::string::npos);
  auto status = dev->LoginRequestStatus(ctx_, req->id);
  EXPECT_EQ(status->status, "approved");
  EXPECT_EQ(status->account->email, "anna@example.org");
  // The approval links the device itself: it never sent a password, yet its next hello reports it
  // as linked.
  EXPECT_TRUE(dev->Hello(ctx_, {.name = "Küchen-PC"})->linked);
  EXPECT_EQ(browser_.Post(page, creds + "&code=" + req->code).first, 409);  // answered already

  // Denied on the page: the device reads "denied".
  auto second = dev->CreateLoginRequest(ctx_);
  // Denying takes neither credentials nor the code, unlike approving.
  EXPECT_EQ(browser_.Post(Local(second->url), "action=deny").first, 200);
  EXPECT_EQ(dev->LoginRequestStatus(ctx_, second->id)->status, "denied");
  EXPECT_EQ(browser_.Get(base_ + "/login/unknown-token").first, 404);

  // At most five open requests per device.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(dev->CreateLoginRequest(ctx_).has_value());
  // The approved and the denied request from above don't count as open: five more fit, and the
  // next one is refused.
  EXPECT_EQ(CodeOf(dev->CreateLoginRequest(ctx_).error()), "429 too_many_login_requests");
}

TEST_F(ServiceTest, InvitesAndPairingsThroughTheirStatuses) {
  // a and b get accounts right away. c stays unlinked until the e-mail invite and serves as the
  // outsider before that.
  auto a = Device(1, "anna-pc"), b = Device(2, "bert-pc"), c = Device(3, "carl-pc");
  Account(*a, "anna@example.org");
  Account(*b, "bert@example.org");
  EXPECT_EQ(CodeOf(Device(4)->CreateInvite(ctx_, 1, std::string(64, 'a')).error()), "403 not_linked");

  // The inviter a hands over only the commitment to its nonce at first. It is thereby fixed before
  // a gets to see b's nonce, and the reveal is checked against it later.
  auto na = pairing::NewNonce(), nb = pairing::NewNonce();
  EXPECT_EQ(CodeOf(a->CreateInvite(ctx_, 0, na.commitment).error()), "400 invalid_quota");
  // 5 << 20 is 5 MiB. Different quotas on the two sides, 5 and 7, make a mix-up visible below.
  auto inv = a->CreateInvite(ctx_, 5 << 20, na.commitment);
  ASSERT_TRUE(inv.has_value()) << inv.error().Message();
  EXPECT_EQ(inv->code.size(), 14u);
  EXPECT_EQ(browser_.Get(Local(inv->url)).first, 200);
  EXPECT_EQ(CodeOf(a->AcceptInvite(ctx_, inv->code, 1, nb.nonce).error()), "400 own_invite");
  auto p = b->AcceptInvite(ctx_, inv->code, 7 << 20, nb.nonce);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->role, "invitee");
  EXPECT_EQ(p->status, "pending");
  // Quotas are told from the caller's point of view: b reads its own 7 MiB as mine and a's 5 MiB
  // as the peer's.
  EXPECT_EQ(p->myQuotaBytes, 7 << 20);
  EXPECT_EQ(p->peerQuotaBytes, 5 << 20);
  EXPECT_EQ(p->peer.name, "anna-pc");
  // The inviter's nonce is still withheld here; b sees it only after the reveal.
  EXPECT_EQ(p->inviterNonce, "");
  // An accepted code is used up, even for the device that accepted it.
  EXPECT_EQ(CodeOf(b->AcceptInvite(ctx_, inv->code, 1, nb.nonce).error()), "404 invalid_invite");

  auto seenByA = a->Pairings(ctx_);
  ASSERT_EQ(seenByA->size(), 1u);
  const auto& pa = (*seenByA)[0];
  EXPECT_EQ(pa.role, "inviter");
  // The inviter already gets the other nonce while its own is still hidden behind the commitment.
  EXPECT_EQ(pa.inviteeNonce, nb.nonce);
  EXPECT_EQ(pa.commitment, na.commitment);
  // The device ID can be worked out from the public key, so the test recomputes it instead of
  // trusting the field.
  EXPECT_EQ(pa.peer.deviceId, identity::DeviceID(*HexDecode(pa.peer.publicKey)));

  // Words can't be confirmed before both nonces are known; a wrong reveal is refused.
  EXPECT_EQ(CodeOf(b->PairingAction(ctx_, p->id, "confirm").error()), "409 wrong_state");
  // wrong holds b's nonce, which doesn't match the commitment of a. right is the matching one, so
  // when b or c sends it, the refusal is about the sender.
  coordclient::Json wrong{{"nonce", nb.nonce}}, right{{"nonce", na.nonce}};
  EXPECT_EQ(CodeOf(a->PairingAction(ctx_, p->id, "reveal", &wrong).error()), "400 commitment_mismatch");
  EXPECT_EQ(CodeOf(b->PairingAction(ctx_, p->id, "reveal", &right).error()), "403 not_inviter");
  // A device outside the pairing gets 404, not 403, so the answer doesn't tell it that the pairing
  // exists.
  EXPECT_EQ(CodeOf(c->PairingAction(ctx_, p->id, "reveal", &right).error()), "404 not_found");
  ASSERT_TRUE(a->PairingAction(ctx_, p->id, "reveal", &right).has_value());
  // The reveal works once; repeating it with the correct nonce is a wrong state, not a silent
  // success.
  EXPECT_EQ(CodeOf(a->PairingAction(ctx_, p->id, "reveal", &right).error()), "409 wrong_state");
  ASSERT_TRUE(b->PairingAction(ctx_, p->id, "confirm").has_value());
  // One confirmation is not enough: the status is "confirming", b sees its own flag set and a's
  // not, and no peer is handed out yet.
  auto half = b->Pairings(ctx_);
  EXPECT_EQ((*half)[0].status, "confirming");
  EXPECT_TRUE((*half)[0].myConfirmed);
  EXPECT_FALSE((*half)[0].peerConfirmed);
  EXPECT_EQ((*half)[0].inviterNonce, na.nonce);
  EXPECT_TRUE(b->Peers(ctx_)->empty());
  ASSERT_TRUE(a->PairingAction(ctx_, p->id, "confirm").has_value());
  EXPECT_EQ((*a->Pairings(ctx_))[0].status, "active");
  auto peers = a->Peers(ctx_);
  ASSERT_EQ(peers->size(), 1u);
  // Both values come from the hello in Device: "p-" plus the name, and the fill number 2 as the
  // last part of the address.
  EXPECT_EQ((*peers)[0].peerId, "p-bert-pc");
  EXPECT_EQ((*peers)[0].addresses, std::vector<std::string>{"/ip4/10.0.0.2/udp/7422/quic-v1"});
  EXPECT_TRUE(c->Peers(ctx_)->empty());
  // The inner call makes a fresh, valid invite first, so the refusal is about the existing pairing
  // and not about the code.
  EXPECT_EQ(CodeOf(b->AcceptInvite(ctx_, a->CreateInvite(ctx_, 1, na.commitment)->code, 1, nb.nonce).error()),
            "409 already_paired");

  // An e-mail invite: the addressee sees it as incoming, the sender as outgoing.
  Account(*c, "carl@example.org");
  auto nc = pairing::NewNonce();
  // Spaces and capitals in the address are removed, otherwise the invite would not match the
  // account of c.
  auto mailed = a->InviteByEmail(ctx_, " Carl@Example.org ", 3, nc.commitment);
  ASSERT_TRUE(mailed.has_value()) << mailed.error().Message();
  EXPECT_EQ(mailed->email, "carl@example.org");
  EXPECT_EQ(mail_->All().back().to, "carl@example.org");
  auto incoming = c->OpenInvites(ctx_);
  ASSERT_EQ(incoming->incoming.size(), 1u);
  EXPECT_EQ(incoming->incoming[0].fromEmail, "anna@example.org");
  EXPECT_EQ(incoming->incoming[0].fromDevice, "anna-pc");
  EXPECT_EQ(incoming->incoming[0].quotaBytes, 3);
  EXPECT_EQ(a->OpenInvites(ctx_)->outgoing.size(), 1u);
  EXPECT_TRUE(b->OpenInvites(ctx_)->incoming.empty());
  // Knowing the ID is not enough: for b, who is not the addressee, the invite looks as if it
  // didn't exist.
  EXPECT_EQ(CodeOf(b->AcceptInviteByID(ctx_, incoming->incoming[0].id, 1, nb.nonce).error()),
            "404 invalid_invite");
  // Accepting closes the invite, so it also leaves the sender's outgoing list.
  auto pc = c->AcceptInviteByID(ctx_, incoming->incoming[0].id, 9, pairing::NewNonce().nonce);
  ASSERT_TRUE(pc.has_value()) << pc.error().Message();
  EXPECT_TRUE(a->OpenInvites(ctx_)->outgoing.empty());
  ASSERT_TRUE(c->PairingAction(ctx_, pc->id, "decline").has_value());
  // The pairing is already closed by the first decline. An unknown action still gets 404 on it, so
  // the name of the action is judged before the state.
  EXPECT_EQ(CodeOf(c->PairingAction(ctx_, pc->id, "decline").error()), "409 wrong_state");
  EXPECT_EQ(CodeOf(c->PairingAction(ctx_, pc->id, "dance").error()), "404 unknown_action");
}

TEST_F(ServiceTest, QueuedCommandsAreHandedOutUntilAcknowledged) {
  auto a = Device(1), b = Device(2);
  // Device returns only the client, so the ID is derived again from the same seed bytes, fill
  // number 1.
  std::string idA = identity::DeviceID(identity::Identity::FromSeed(std::vector<uint8_t>(32, 1))->publicKey);
  auto id = svc_->QueueCommand(ctx_, idA, "set_quota", R"({"buddyId":"x","quotaBytes":5})");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_FALSE(svc_->QueueCommand(ctx_, "0000000000000000", "set_quota", "{}").has_value());
  // Fetching doesn't take a command off the queue. A device that stops before acting gets it
  // again; only CommandDone removes it.
  for (int round = 0; round < 2; ++round) {
    auto cmds = a->Commands(ctx_);
    ASSERT_EQ(cmds->size(), 1u);
    EXPECT_EQ((*cmds)[0].kind, "set_quota");
  }
  EXPECT_TRUE(b->Commands(ctx_)->empty());
  // b knows the ID but the command isn't addressed to it. The answer is 404, and the command stays
  // open for a, as the next step shows.
  EXPECT_EQ(CodeOf(b->CommandDone(ctx_, *id, "").error()), "404 not_found");
  // The last argument is the error a reports. A command that failed on the device is finished as
  // well and isn't handed out again.
  ASSERT_TRUE(a->CommandDone(ctx_, *id, "not_found").has_value());
  EXPECT_TRUE(a->Commands(ctx_)->empty());
  EXPECT_EQ(CodeOf(a->CommandDone(ctx_, *id, "").error()), "404 not_found");

  ASSERT_TRUE(
      a->ReportStatus(ctx_, {.health = "yellow", .reasons = {"backup_old"}, .sources = 2}).has_value());
  // Opens the service's database file a second time while the service runs, to check what was
  // stored without going through its API.
  auto db = coorddb::Store::Open(ctx_, {.source = (tmp_.path() / "coordinator.db").string()});
  // Reports are looked up by the hex form of the device's public key, not by the device ID.
  auto report =
      (*db)->StatusOf(ctx_, HexEncode(identity::Identity::FromSeed(std::vector<uint8_t>(32, 1))->publicKey));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(nlohmann::json::parse(report->report)["reasons"], nlohmann::json::array({"backup_old"}));

  // A device must say hello before anything else.
  auto fresh = Client::New(base_, *identity::Identity::FromSeed(std::vector<uint8_t>(32, 9)));
  EXPECT_EQ(CodeOf((*fresh)->Commands(ctx_).error()), "403 unknown_device");
  EXPECT_EQ(CodeOf((*fresh)->ReportStatus(ctx_, {.health = "green"}).error()), "403 unknown_device");
}

}  // namespace
}  // namespace tavik::coordserver

namespace tavik::coordserver {
namespace {

// A minimal SMTP relay on loopback (no TLS offered) that records one message.
class FakeRelay {
 public:
  // The zeroed address asks for port 0, and getsockname then tells which port was chosen. The
  // thread starts last, when the socket is listening and all members, including the mutex and log
  // declared after it, are constructed.
  FakeRelay() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~FakeRelay() {
    // Wakes an accept that is still waiting, so serveOne returns and the join can finish even if
    // no client ever connected.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, as the relay thread may still be adding lines while the test
  // polls.
  std::string Transcript() {
    std::lock_guard l(mu_);
    return log_;
  }

 private:
  void serveOne() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // The cast and the negation discard the result of write without a compiler warning.
    auto say = [&](std::string_view s) { (void)!write(c, s.data(), s.size()); };
    say("220 relay ESMTP\r\n");
    std::string buf;
    bool data = false;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      size_t eol;
      // One read may bring half a line or several. Whatever follows the last line end stays in
      // buf: "MAIL FR" and then "OM:<x>\r\n" make one line.
      while ((eol = buf.find("\r\n")) != std::string::npos) {
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        {
          std::lock_guard l(mu_);
          // Lines are logged as they came over the wire, with "\n" for "\r\n". Escaped dots are
          // left as they are, which the test relies on.
          log_ += line + "\n";
        }
        // Within the message text nothing is answered until the lone dot that ends it. This branch
        // comes first, so a text line reading "QUIT" isn't taken for a command.
        if (data) {
          if (line == ".") {
            data = false;
            say("250 queued\r\n");
          }
        } else if (line.starts_with("EHLO") || line.starts_with("HELO")) {
          // A single reply line without extensions, so the client sees no STARTTLS on offer.
          say("250 relay\r\n");
        } else if (line == "DATA") {
          data = true;
          say("354 go on\r\n");
        } else if (line == "QUIT") {
          say("221 bye\r\n");
          close(c);
          return;
        } else {
          say("250 ok\r\n");
        }
      }
    }
    close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string log_;
};

TEST(Mail, SmtpRelayGetsTheMessage) {
  FakeRelay relay;
  Config cfg;
  cfg.smtpURL = relay.url();
  // Needed because the relay speaks plain SMTP without TLS.
  cfg.smtpInsecure = true;
  cfg.mailFrom = "Tavik <noreply@example.org>";
  {
    auto m = NewSmtpMailer(cfg, Logger::Discard());
    // The text holds a line with just a dot. Sent unescaped, it would end the message early and
    // the link after it would be lost.
    m->Send({"anna@example.org",
             "Bitte bestätige dein Tavik-Konto",
             "Hallo,\n\n.\nein Link: https://x/confirm\n",
             {}});
    // Doesn't assume that the mail is out when Send returns, but waits up to 500 times 10 ms, five
    // seconds, for the closing QUIT.
    for (int i = 0; i < 500 && relay.Transcript().find("QUIT") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string t = relay.Transcript();
  // The envelope carries the bare address, without the display name from mailFrom.
  EXPECT_NE(t.find("MAIL FROM:<noreply@example.org>"), std::string::npos) << t;
  EXPECT_NE(t.find("RCPT TO:<anna@example.org>"), std::string::npos) << t;
  EXPECT_NE(t.find("To: anna@example.org\n"), std::string::npos) << t;
  // The subject contains an umlaut, so it has to go out as a base64 encoded word.
  EXPECT_NE(t.find("Subject: =?UTF-8?B?"), std::string::npos) << t;
  EXPECT_NE(t.find("\n..\n"), std::string::npos) << t;  // a lone dot in the text is escaped
  EXPECT_NE(t.find("ein Link: https://x/confirm\n"), std::string::npos) << t;
}

TEST(Mail, OutboxKeepsEachMailAsAFile) {
  testutil::TempDir dir;
  auto sink = std::make_shared<CapturingSink>();
  // The folder "outbox" doesn't exist yet, so the mailer has to create it.
  auto m = NewOutboxMailer((dir.path() / "outbox").string(), "Tavik <noreply@localhost>",
                           Logger(sink, Level::kInfo));
  m->Send({"anna@example.org",
           "Betreff",
           "Text mit Link\nhttp://l/confirm?token=abc\n",
           {"http://l/confirm?token=abc"}});
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "outbox")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".eml");
  std::ifstream in(files[0]);
  // The empty braces make the end-of-stream iterator, so the whole file is read.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("To: anna@example.org\r\n"), std::string::npos);
  // The first blank line separates headers from text, and the bare "\n" of the input has become
  // "\r\n".
  EXPECT_NE(text.find("\r\n\r\nText mit Link\r\nhttp://l/confirm?token=abc\r\n"), std::string::npos);
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "mail written to outbox");
  bool link = false;
  // The link has to be in the log record as an attribute of its own, so it can be followed without
  // opening the file.
  for (const auto& a : recs[0].attrs)
    link = link || (a.key == "link" && a.value.Text() == "http://l/confirm?token=abc");
  EXPECT_TRUE(link);
}

}  // namespace
}  // namespace tavik::coordserver
