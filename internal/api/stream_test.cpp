// Health, status, the event pages and the live event stream.
#include <sys/socket.h>

#include <condition_variable>
#include <deque>

#include <gtest/gtest.h>

#include "api/testutil.h"
#include "http/testutil.h"
#include "store/json.h"

namespace tavik::api::testing {
namespace {

// Returns the event as stored, with its id, by reading back the newest row. That is the right one
// only while nothing else records at the same time.
store::Event record(TestServer& srv, std::string message, store::Params params = {}) {
  auto events = srv.db().ListEvents(Context::Background(), 0, 1);
  EXPECT_TRUE(
      srv.events().RecordWith(Context::Background(), store::Severity::kInfo, "backup", message, params));
  auto after = srv.db().ListEvents(Context::Background(), 0, 1);
  EXPECT_TRUE(after && !after->empty());
  return after->front();
}

TEST(Stream, DeliversEventsRecordedAfterItOpened) {
  TestServer srv({.agent = false});
  srv.SignIn();
  record(srv, "before_the_stream");
  // The type comes second and with a q value, which the handler's substring match must still find.
  EventStream stream(srv, "text/html, text/event-stream;q=0.9");
  ASSERT_EQ(stream.status, 200);
  EXPECT_EQ(stream.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(stream.header.Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(stream.Next(), "retry: 5000\n\n");
  store::Event e = record(srv, "backup_finished", {{"buddy", "Bob"}, {"newBytes", "1024"}});
  // ordered_json keeps the fields in the order they are added, so comparing the dumped text checks
  // their order as well as their values.
  nlohmann::ordered_json j = e;
  EXPECT_EQ(stream.Next(), fmt::format("id: {}\nevent: event\ndata: {}\n\n", e.id, j.dump()));
  // Next returns an empty string when the limit passes without a frame. A heartbeat within these
  // 300 ms would fail the check too, so the default interval has to be longer.
  EXPECT_EQ(stream.Next(300ms), "") << "nothing else: the earlier event is not replayed";
}

TEST(Stream, HeartbeatsOutliveTheWriteTimeoutAndSignOutEndsIt) {
  // Heartbeats every 100 ms against a 300 ms write time-out: if the stream did not lift the
  // server's limit, it would break after about three beats.
  TestServer srv(
      {.agent = false,
       .http = {.readHeaderTimeout = 10s, .readTimeout = 30s, .writeTimeout = 300ms, .idleTimeout = 120s},
       .deps = [](Deps& d) { d.heartbeatInterval = 100ms; }});
  srv.SignIn();
  EventStream stream(srv);
  EXPECT_EQ(stream.Next(), "retry: 5000\n\n");
  auto began = std::chrono::steady_clock::now();
  int beats = 0;
  // 1200 ms is four times the write time-out, so a stream still bound by it can't last the loop.
  while (std::chrono::steady_clock::now() - began < 1200ms) {
    std::string f = stream.Next(1000ms);
    ASSERT_EQ(f, ": heartbeat\n\n") << "the stream stays open past the 300 ms write time-out";
    ++beats;
  }
  // About twelve beats fit into 1200 ms; asking for eight leaves room for a slow machine.
  EXPECT_GE(beats, 8);
  // Signed out in another tab: the next tick ends the stream.
  EXPECT_EQ(srv.Post("/api/v1/auth/logout", "").status, 204);
  std::string f;
  do {
    // Beats sent before the sign-out took effect may still be queued, so they are skipped until a
    // different frame comes. An empty string, from a time-out or an ended stream, also leaves the
    // loop and then fails the comparison.
    f = stream.Next(1000ms);
  } while (f == ": heartbeat\n\n");
  EXPECT_EQ(f, "event: session_ended\ndata: {}\n\n");
  // Ended also requires that no frame is left unread, so this shows that session_ended was the
  // last one.
  EXPECT_TRUE(stream.Ended());
}

TEST(Stream, ASlowReaderNeverHoldsUpRecording) {
  // The short heartbeat lets the test see quickly that the live stream is idle: three beats take
  // about 150 ms.
  TestServer srv({.agent = false, .deps = [](Deps& d) { d.heartbeatInterval = 50ms; }});
  srv.SignIn();
  // A client that asks for the stream and then never reads, with a tiny
  // receive buffer, so the server's writes to it block.
  http::testing::RawConn stuck(std::stoi(srv.addr().substr(srv.addr().rfind(':') + 1)));
  int small = 1024;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The request is written by hand because EventStream would read the response on its own thread,
  // and this client must leave it unread.
  stuck.Send("GET /api/v1/events HTTP/1.1\r\nHost: " + srv.addr() +
             "\r\nAccept: text/event-stream\r\nCookie: tavik_session=" + srv.cookie + "\r\n\r\n");
  EventStream live(srv);
  EXPECT_EQ(live.Next(), "retry: 5000\n\n");
  // 2000 events with 2000 bytes of padding come to about 4 MB for each stream, against a receive
  // buffer set to 1024 bytes.
  const std::string big(2000, 'x');
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(srv.events().RecordWith(Context::Background(), store::Severity::kInfo, "test", "bulk",
                                        {{"pad", big}}));
  }
  auto took = std::chrono::steady_clock::now() - began;
  // The bound lies below the 60 s a single frame's write may take, so recording that waited for
  // the stuck client's write to give up would exceed it.
  EXPECT_LT(took, 20s) << "recording waited for a stream";
  // A reader that keeps up has lost at most what did not fit its queue; once
  // it has caught up (heartbeats in a row come only while nothing is queued)
  // it gets the next event at once.
  for (int quiet = 0; quiet < 3;) {
    std::string f = live.Next();
    ASSERT_FALSE(f.empty()) << "the live stream stalled";
    // An event starts the count again: beat, beat, event, beat leaves quiet at 1, and two more
    // beats are needed.
    quiet = f == ": heartbeat\n\n" ? quiet + 1 : 0;
  }
  store::Event last = record(srv, "after_the_flood");
  // Heartbeats may come first on a loaded machine; the event must follow
  // within a few seconds, never be lost.
  bool seen = false;
  for (auto end = std::chrono::steady_clock::now() + 5s; !seen && std::chrono::steady_clock::now() < end;)
    seen = live.Next(1000ms).starts_with("id: " + std::to_string(last.id) + "\n");
  EXPECT_TRUE(seen);
}

TEST(Stream, ShutdownEndsOpenStreamsAtOnce) {
  TestServer srv({.agent = false});
  srv.SignIn();
  EventStream stream(srv);
  EXPECT_EQ(stream.Next(), "retry: 5000\n\n");
  // The shutdown gets 10 s but must finish within 3 s, so a run that merely waits for the context
  // to expire fails.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv.http().Shutdown(ctx));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  // The client must see the end of the stream too, not only the server's Shutdown returning.
  EXPECT_TRUE(stream.Ended());
}

TEST(Events, PagesAndTheirParameters) {
  TestServer srv({.agent = false});
  srv.SignIn();
  std::vector<int64_t> ids;
  // The cases below expect exactly these five ids, so they rely on signing in leaving no event in
  // the log.
  for (int i = 0; i < 5; ++i) ids.push_back(record(srv, "e" + std::to_string(i)).id);
  // Keeps the order of the reply, so the comparisons also check that the newest event comes first.
  auto idsOf = [](const Reply& r) {
    std::vector<int64_t> out;
    Json j = r.json();
    for (const auto& e : j["events"]) out.push_back(e["id"]);
    return out;
  };
  struct Case {
    std::string query;
    int status;
    std::vector<int64_t> ids;
    std::string message;
  };
  // before is exclusive: with the fourth id as the bound, the page starts at the third, ids[2].
  const std::string b3 = std::to_string(ids[3]);
  // A limit of 0 or 501 is accepted and still returns all five events, while malformed numbers are
  // refused. The twenty-digit limit is above the int64_t maximum of 9223372036854775807, so
  // parsing reports overflow.
  const Case cases[] = {
      {"", 200, {ids[4], ids[3], ids[2], ids[1], ids[0]}, ""},
      {"?before=", 200, {ids[4], ids[3], ids[2], ids[1], ids[0]}, ""},
      {"?before=" + b3, 200, {ids[2], ids[1], ids[0]}, ""},
      {"?before=" + b3 + "&limit=2", 200, {ids[2], ids[1]}, ""},
      {"?limit=0", 200, {ids[4], ids[3], ids[2], ids[1], ids[0]}, ""},
      {"?limit=501", 200, {ids[4], ids[3], ids[2], ids[1], ids[0]}, ""},
      {"?before=-1", 400, {}, "invalid 'before'"},
      {"?before=1x", 400, {}, "invalid 'before'"},
      {"?limit=abc", 400, {}, "invalid 'limit'"},
      {"?limit=99999999999999999999", 400, {}, "invalid 'limit'"},
  };
  for (const Case& c : cases) {
    Reply r = srv.Get("/api/v1/events" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(idsOf(r), c.ids) << c.query;
    } else {
      EXPECT_EQ(r.code(), "bad_request");
      // The message names the parameter, which tells a refused before from a refused limit; the
      // code is the same for both.
      EXPECT_EQ(r.json()["error"]["message"], c.message) << c.query;
    }
  }
  // An empty log is an empty list, not null.
  TestServer empty({.agent = false});
  empty.SignIn();
  // Compared as raw text, so the trailing newline of the body is checked as well.
  EXPECT_EQ(empty.Get("/api/v1/events").body, "{\"events\":[]}\n");
}

TEST(Status, FreshDeviceAndTheNextBackup) {
  // The default options run with an agent, which this test needs: without one the handler reports
  // zero sources and no next backup whatever the store holds.
  TestServer srv;
  srv.SignIn();
  Reply r = srv.Get("/api/v1/status");
  ASSERT_EQ(r.status, 200);
  Json s = r.json();
  EXPECT_EQ(s["nextBackup"], nullptr);
  EXPECT_EQ(s["busy"], false);
  EXPECT_EQ(s["progress"], nullptr);
  EXPECT_EQ(s["version"], "v0.9.0");
  EXPECT_EQ(
      s["setup"],
      Json::parse(
          R"({"passphraseSet":false,"recoveryKitConfirmed":false,"sources":0,"buddies":0,"pairRequests":0})"));
  EXPECT_EQ(s["health"]["level"], "red");
  // The order is taken from the raw body, since a parsed Json value need not show the order in
  // which the keys were sent.
  EXPECT_EQ(keysOf(r.body),
            (std::vector<std::string>{"health", "nextBackup", "version", "busy", "progress", "setup"}));

  // Sources but no buddy: still no next backup.
  ASSERT_EQ(srv.Put("/api/v1/sources", R"({"sources":[{"path":"/srv/data"}]})").status, 200);
  s = srv.Get("/api/v1/status").json();
  EXPECT_EQ(s["setup"]["sources"], 1);
  EXPECT_EQ(s["nextBackup"], nullptr);

  // A buddy and sources: the next daily slot.
  core::testing::Device other("other");
  // The buddy is added through the agent directly and not over HTTP; the handler sees it on the
  // next request because server and device share one store.
  auto added = srv.device().agent->AddBuddy(Context::Background(), srv.device().BuddyRequest(other));
  ASSERT_TRUE(added) << added.error().Message();
  // The handler looks only at whether this setting exists, so the value "1" has no meaning of its
  // own.
  ASSERT_TRUE(srv.db().SetSetting(Context::Background(), "recovery_kit_confirmed_at", "1"));
  s = srv.Get("/api/v1/status").json();
  EXPECT_EQ(s["setup"]["buddies"], 1);
  EXPECT_EQ(s["setup"]["recoveryKitConfirmed"], true);
  // Only the type is checked, as the exact time depends on the schedule and the clock.
  EXPECT_TRUE(s["nextBackup"].is_string()) << s.dump();

  // Buddies but no sources: none again.
  ASSERT_EQ(srv.Put("/api/v1/sources", R"({"sources":[]})").status, 200);
  // The buddy is still there, so this shows that the source count alone is enough to withhold the
  // time.
  EXPECT_EQ(srv.Get("/api/v1/status").json()["nextBackup"], nullptr);
}

}  // namespace
}  // namespace tavik::api::testing
