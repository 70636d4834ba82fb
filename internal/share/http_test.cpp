/*
 * Runs the share handler and its client against each other over loopback connections. The first
 * part registers a transport that lets the shared sync tests pull through real devices. The
 * ProtocolTest fixture then sets up one serving device with three shares and two callers, and
 * checks raw answers as well as what the client makes of them; a fake clock drives the age of the
 * index. PlainServer takes any handler, so the last tests can give answers the real routes would
 * not: oversized, endless or failing ones.
 */
#include <nlohmann/json.hpp>

#include "share/internal.h"
#include "share/lan_test_util.h"
#include "share/pair_test_util.h"

namespace tavik::share {
namespace {

using namespace testing;
using json = nlohmann::json;

const std::string kShare = "0123456789abcdef0123456789abcdef";

// Every pull of the sync tests also runs through the share protocol over the
// LAN transport on loopback: each replica is a device serving its folder.
class LoopbackVia final : public Via {
 public:
  // The first pull from a name publishes that replica's folder and starts its server; later pulls
  // reuse both. The folder pointer owns nothing, so the replica must outlive its use by the
  // device. Callers have to be "a" or "b", the members set here.
  std::unique_ptr<Remote> To(Replica& from, const std::string& fromName, const std::string& caller) override {
    LanDevice& server = device(fromName);
    if (!started_.contains(fromName)) {
      server.provider->Set(
          kShare,
          {std::shared_ptr<Folder>(std::shared_ptr<Folder>(), from.folder.get()), "Fotos", {"a", "b"}});
      EXPECT_TRUE(server.Start());
      started_.insert(fromName);
    }
    auto c = device(caller).ClientFor(server);
    EXPECT_TRUE(c) << c.error().Message();
    return c->Remote(kShare);
  }

 private:
  // Creates the device on first use. The reference stays good while To() adds the caller's device,
  // since map insertion moves no elements and the devices sit on the heap.
  LanDevice& device(const std::string& name) {
    auto& d = devices_[name];
    if (!d) d = std::make_unique<LanDevice>(name, buddies_);
    return *d;
  }
  std::shared_ptr<Buddies> buddies_ = std::make_shared<Buddies>();
  std::map<std::string, std::unique_ptr<LanDevice>> devices_;
  std::set<std::string> started_;
};

// The value itself does not matter: its initializer adds the transport to the registry during
// static initialization.
const bool kRegistered = [] {
  ViaRegistry()["Loopback"] = [] { return std::make_unique<LoopbackVia>(); };
  return true;
}();

// A plain HTTP server on a loopback port.
class PlainServer {
 public:
  // Port 0 lets the system pick a free port, so the address has to be read from the listener
  // before it moves into the thread.
  explicit PlainServer(http::Handler h) : server_(std::move(h)) {
    auto ln = http::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    base_ = "http://" + ln->Addr();
    thread_ = std::thread([this, l = std::move(*ln)]() mutable {
      server_.Serve(Context::Background(), std::move(l)).IgnoreError();
    });
  }
  // Close comes first because it makes Serve return; join would otherwise wait on. Without the
  // join, destroying a running thread would end the process.
  ~PlainServer() {
    server_.Close();
    thread_.join();
  }
  Client client() const { return Client{std::make_shared<http::Client>(), base_}; }

 private:
  http::Server server_;
  std::string base_;
  std::thread thread_;
};

struct Answer {
  int status = 0;
  std::string type, length, body;
};

// Sends the path exactly as given, so a test controls the escaping itself. A failed request is
// recorded as a test failure and yields status 0; a body that cannot be read, or is over 1 MiB,
// yields an empty string.
Answer Get(const Client& c, const std::string& path, const std::string& method = "GET") {
  http::ClientRequest req;
  req.method = method;
  req.url = c.base + path;
  auto resp = c.http->Do(Context::Background(), std::move(req));
  EXPECT_TRUE(resp) << resp.error().Message();
  if (!resp) return {};
  auto body = resp->ReadAll(1 << 20);
  return {resp->status, resp->header.Get("Content-Type"), resp->header.Get("Content-Length"),
          body ? *body : ""};
}

// This json type sorts its keys while the server keeps insertion order; the bytes agree because
// "code" sorts before "message".
std::string Refusal(std::string_view code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump() + "\n";
}

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileAt(mine / "docs/a b&c#d+e%f ü.txt", "odd name", 1700000000000000000);
    WriteFileAt(mine / "Private/x.txt", "left out");
    WriteFileAt(mine / "gone.txt", "g");
    ASSERT_TRUE(mine.folder->SetExcludes({"Private"}, false));
    ASSERT_TRUE(mine.folder->Scan(ctx));
    // Scanned once while present and again after removal, so that the index keeps gone.txt as a
    // deleted entry.
    fs::remove(mine / "gone.txt");
    ASSERT_TRUE(mine.folder->Scan(ctx));
    // The agreed state is kept per buddy in a file named after the hex of its ID: "cli" gives
    // base-636c69.json. It lists only the docs file, so gone.txt has no agreed hash.
    WriteFileAt(mine.state / ("base-" + HexEncode(AsBytes("cli")) + ".json"),
                R"({"docs/a b&c#d+e%f ü.txt":"h"})");
    auto f = std::shared_ptr<Folder>(std::shared_ptr<Folder>(), mine.folder.get());
    auto g = std::shared_ptr<Folder>(std::shared_ptr<Folder>(), other.folder.get());
    server.provider->Set(kShare, {f, "Fotos", {"cli"}});
    server.provider->Set("ffffffffffffffffffffffffffffffff", {g, "Andere", {"stranger"}});
    // The caller is a member here too, yet the route test expects only "Fotos" in its list: the
    // trailing false keeps this share out of the offers.
    server.provider->Set("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", {g, "Beigetreten", {"cli"}, false});
    ASSERT_TRUE(server.Start());
    auto c = cli.ClientFor(server);
    ASSERT_TRUE(c) << c.error().Message();
    client = *c;
  }

  // The int64_t is needed: the product, about 1.79e18, fits in 64 bits but would overflow int.
  std::shared_ptr<FakeClock> clock =
      std::make_shared<FakeClock>(FromUnixNanos(int64_t{1790000000} * 1000000000));
  // Declared before the devices and so destroyed after them, which the non-owning folder pointers
  // in the provider rely on.
  Replica mine{kShare, clock}, other{"ffffffffffffffffffffffffffffffff", clock};
  std::shared_ptr<Buddies> buddies = std::make_shared<Buddies>();
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  LanDevice server{"srv", buddies, Logger(sink, Level::kDebug)};
  LanDevice cli{"cli", buddies}, stranger{"stranger", buddies};
  Client client;
  Context ctx = Context::Background();
};

TEST_F(ProtocolTest, RoutesAnswerAndRefuse) {
  const std::string s = "/v1/shares/" + kShare;
  struct Case {
    std::string path;
    int status;
    std::string body;  // empty: not compared
  };
  // A share of others and one that does not exist must give the same answer, and so must an
  // excluded file, the folder's own state, a directory, a path leading outside and no path at all.
  // In the last case %2F, %26, %23, %2B and %25 stand for / & # + %, and a bare + for a space,
  // which gives back the name written in SetUp.
  std::vector<Case> cases = {
      {"/v1/shares", 200,
       R"({"shares":[{"id":"0123456789abcdef0123456789abcdef","name":"Fotos","members":["cli"]}]})"
       "\n"},
      {"/v1/shares/ffffffffffffffffffffffffffffffff/index", 404,
       Refusal("not_found", "unknown shared folder")},
      {"/v1/shares/ffffffffffffffffffffffffffffffff/file?path=x", 404,
       Refusal("not_found", "unknown shared folder")},
      {"/v1/shares/nope/index", 404, Refusal("not_found", "unknown shared folder")},
      {s + "/file?path=Private/x.txt", 404, Refusal("not_found", "no such file")},
      {s + "/file?path=.tavik/share.json", 404, Refusal("not_found", "no such file")},
      {s + "/file?path=docs", 404, Refusal("not_found", "no such file")},
      {s + "/file?path=../folder/gone.txt", 404, Refusal("not_found", "no such file")},
      {s + "/file", 404, Refusal("not_found", "no such file")},
      {s + "/file?path=docs%2Fa+b%26c%23d%2Be%25f+%C3%BC.txt", 200, "odd name"},
  };
  for (const auto& c : cases) {
    Answer a = Get(client, c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.path;
    }
    // Only a served file is raw bytes; a refusal on the file route is JSON like all the rest.
    EXPECT_EQ(a.type, c.status == 200 && c.path.find("/file") != std::string::npos
                          ? "application/octet-stream"
                          : "application/json")
        << c.path;
  }
  // The same file with its spaces as %20 instead of +. The length is that of "odd name", 8 bytes.
  EXPECT_EQ(Get(client, s + "/file?path=docs/a%20b%26c%23d%2Be%25f%20%C3%BC.txt").length, "8");
  EXPECT_EQ(Get(client, "/v1/shares", "POST").status, 405);
}

TEST_F(ProtocolTest, IndexCarriesWhatTheServerAgreedOnWithTheCaller) {
  Answer idx = Get(client, "/v1/shares/" + kShare + "/index");
  ASSERT_EQ(idx.status, 200);
  auto j = json::parse(idx.body);
  // Two, not three: the excluded Private/x.txt is left out, while the removed file stays in as
  // deleted.
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["path"], "docs/a b&c#d+e%f ü.txt");
  EXPECT_EQ(j["entries"][0]["base"], "h") << "what the server agreed on with this caller";
  EXPECT_EQ(j["entries"][1]["path"], "gone.txt");
  EXPECT_EQ(j["entries"][1]["deleted"], true);
  EXPECT_EQ(j["entries"][1]["base"], "");
}

TEST_F(ProtocolTest, ABuddyOutsideAShareSeesNeitherItNorItsIndex) {
  const std::string s = "/v1/shares/" + kShare;
  // A buddy that is no member of an owned share gets an empty list, not null.
  auto sc = stranger.ClientFor(server);
  ASSERT_TRUE(sc);
  EXPECT_EQ(Get(*sc, "/v1/shares").body,
            R"({"shares":[{"id":"ffffffffffffffffffffffffffffffff","name":"Andere","members":["stranger"]}]})"
            "\n");
  EXPECT_EQ(Get(*sc, s + "/index").status, 404);
  // Setting the ID again replaces the share; with no members left, nothing is offered to the
  // stranger.
  server.provider->Set("ffffffffffffffffffffffffffffffff", {nullptr, "Andere", {}});
  EXPECT_EQ(Get(*sc, "/v1/shares").body, "{\"shares\":[]}\n");
}

TEST_F(ProtocolTest, MissingFolderIsUnavailable) {
  // The files stay in place; without share.json the folder counts as unavailable. That must give
  // 503 and not 404, so a lost folder does not look like a file that is gone.
  fs::rename(mine / ".tavik/share.json", mine / "moved.json");
  const std::string s = "/v1/shares/" + kShare;
  Answer f = Get(client, s + "/file?path=docs/a%20b%26c%23d%2Be%25f%20%C3%BC.txt");
  EXPECT_EQ(f.status, 503);
  EXPECT_EQ(f.body, Refusal("share_unavailable", "shared folder is not available"));
  Answer i = Get(client, s + "/index");
  EXPECT_EQ(i.status, 503);
  EXPECT_EQ(i.body, Refusal("share_unavailable", "shared folder is not available"));
  bool logged = false;
  // The record comes from the index call, as the file route refuses without logging. The order of
  // the attributes is checked too.
  for (const auto& r : sink->Records()) {
    if (r.message != "shared folder not available for a member") continue;
    logged = r.level == Level::kInfo && r.attrs.size() == 2 && r.attrs[0].key == "share" &&
             r.attrs[0].value.Text() == kShare && r.attrs[1].key == "err";
  }
  EXPECT_TRUE(logged);

  // The calling side maps every refusal to one error with the status.
  auto remote = client.Remote(kShare);
  auto st = remote->Index(ctx, [](Entry&&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrMemberUnavailable));
  EXPECT_EQ(st.error().Message(), "shared folder not available at the member (status 503)");
}

TEST_F(ProtocolTest, IndexWithinThirtySecondsComesFromTheStore) {
  auto remote = client.Remote(kShare);
  auto paths = [&] {
    std::vector<std::string> out;
    EXPECT_TRUE(remote->Index(ctx, [&](Entry&& e) {
      out.push_back(e.path);
      return Ok();
    }));
    return out;
  };
  // After 60 s the stored index is too old, so the next call scans and starts a new period. At 29
  // s the new file is still unseen, and that call does not extend the period; at exactly 30 s the
  // folder is scanned again and the third entry appears.
  clock->Advance(std::chrono::seconds(60));
  EXPECT_EQ(paths().size(), 2u);
  WriteFileAt(mine / "new.txt", "n");
  clock->Advance(std::chrono::seconds(29));
  EXPECT_EQ(paths().size(), 2u);
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(paths().size(), 3u);
}

TEST(ShareClient, CallingSideErrors) {
  // Picks the answer of the server below. Atomic because the handler reads it on another thread,
  // and declared first so that it outlives the server.
  std::atomic<int> mode{0};
  PlainServer srv([&](http::Request& r, http::ResponseWriter& w) {
    w.Headers().Set("Content-Type", "application/json");
    switch (mode.load()) {
      case 0:  // an offer list over 1 MiB
        // Well-formed JSON, so only its size can fail it: 11 bytes of opening, 1,048,576 spaces
        // and 2 of closing make 13 more than the limit.
        w.Write("{\"shares\":[" + std::string(1 << 20, ' ') + "]}").IgnoreError();
        return;
      case 1:  // an endless index of tiny entries
        w.Write("{\"entries\":[").IgnoreError();
        // Leaves only when the write fails or the request is over, so control never falls into the
        // next case. Paths count on across chunks, f0 to f999, then f1000, so none repeats.
        for (int i = 0;; i++) {
          std::string chunk;
          for (int k = 0; k < 1000; k++)
            chunk += fmt::format("{{\"path\":\"f{}\",\"size\":1}},", i * 1000 + k);
          if (!w.Write(chunk) || r.Ctx().Done()) return;
        }
      case 2: {  // an index of exactly 1,000,000 bytes
        std::string entry = R"({"path":"x","size":1,"mtime":1,"hash":"h"})";
        std::string head = "{\"entries\":[" + entry;
        // The padding sits before the closing brackets: 54 bytes of head, 999,944 spaces and 2
        // brackets make 1,000,000. A limit one byte lower therefore loses the final brace.
        w.Write(head + std::string(1000000 - head.size() - 2, ' ') + "]}").IgnoreError();
        return;
      }
      default:
        http::WriteError(w, 500, "boom");
    }
  });
  Client c = srv.client();
  auto offers = c.Offers(Context::Background());
  ASSERT_FALSE(offers);
  EXPECT_TRUE(offers.error().Message().starts_with("decode answer of the member: "))
      << offers.error().Message();

  mode = 1;
  SyncPair p(kInProcess);
  auto remote = c.Remote(kShare);
  // The answer never ends by itself, so the pull has to give up, and its error must still be
  // recognizable by Is after passing through the client.
  auto [res, st] = p.a.folder->SyncWith(p.ctx, "m", *remote, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrIndexTooLarge)) << st.error().Message();

  // The index answer is read up to its limit (512 MiB unless set): one byte
  // less cuts the value and fails to decode.
  EXPECT_EQ(c.indexLimit, int64_t{512} << 20);
  mode = 2;
  for (auto [limit, ok] : {std::pair{1000000, true}, std::pair{999999, false}}) {
    Client limited = c;
    limited.indexLimit = limit;
    int n = 0;
    auto st = limited.Remote(kShare)->Index(Context::Background(), [&](Entry&&) { return ++n, Ok(); });
    EXPECT_EQ(st.has_value(), ok) << limit;
    if (!ok) {
      EXPECT_TRUE(st.error().Message().starts_with("decode answer of the member: ")) << st.error().Message();
    }
  }

  mode = 3;
  offers = c.Offers(Context::Background());
  ASSERT_FALSE(offers);
  EXPECT_TRUE(offers.error().Is(ErrMemberUnavailable));
  EXPECT_EQ(offers.error().Message(), "shared folder not available at the member (status 500)");

  // Nothing is expected to listen on port 1, so the call fails before there is a status and
  // reports the member as not reachable, not as unavailable.
  Client nowhere{std::make_shared<http::Client>(), "http://127.0.0.1:1"};
  auto gone = nowhere.Offers(Context::Background());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("member not reachable: ")) << gone.error().Message();
}

// The hostile member of the sync tests, this time answering over HTTP with
// an endless chunked body.
TEST(Sync, HostileMemberOverHttpStaysInside) {
  SyncPair p(kInProcess);
  Hostile h(p);
  std::mutex mu;
  PlainServer srv([&](http::Request& r, http::ResponseWriter& w) {
    // Held until the request is done, streaming included, so that the script is used by one
    // request at a time.
    std::lock_guard lk(mu);
    if (r.Path().ends_with("/index")) {
      w.Headers().Set("Content-Type", "application/json");
      std::string body = "{\"entries\":[";
      bool first = true;
      for (const auto& e : h.script.entries) {
        if (!first) body += ',';
        first = false;
        // Uses the real encoder but leaves each entry as scripted, without filling in a base as
        // the real route does.
        detail::AppendEntryJSON(body, e);
      }
      w.Write(body + "]}\n").IgnoreError();
      return;
    }
    auto f = h.script.Fetch(r.Ctx(), r.Query("path"));
    if (!f) return http::WriteError(w, 404, "no");
    std::vector<uint8_t> buf(64 * 1024);
    // No Content-Length is set, since the script's reader may never end. The loop stops at the end
    // of the data, on a read or write error, or when the request is over.
    for (;;) {
      auto n = (*f)->Read(buf);
      if (!n || *n == 0 || !w.Write(std::span<const uint8_t>(buf.data(), *n)) || r.Ctx().Done()) return;
    }
  });
  auto remote = srv.client().Remote(kShare);
  h.PullAndCheck(*remote);
}

}  // namespace
}  // namespace tavik::share
