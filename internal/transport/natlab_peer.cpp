// A device of the NAT laboratory (natlab.h): the internet transport with
// relays, hole punching and port mapping, serving a ping and a backup-blob
// route to its buddy. JSON lines: events on standard output, commands on
// standard input.
//
//   transport_natlab_peer SEED_HEX PORT [--relay RECORD]... [--expect-mapping]
//                         [--transports tcp|quic|both]   (default tcp)
//
// Prints {"event":"ready","key":...,"addrs":[...],"mapped":[...],...} once it
// holds a reservation at every relay (and a router mapping when expected).
// Commands:
//   {"cmd":"addpeer","key":HEX,"addrs":[...]}   the buddy and its addresses
//   {"cmd":"connect","key":HEX,"mib":N}          connect, then PUT N MiB
//   {"cmd":"quit"}
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "logging/logging.h"
#include "p2p/p2p.h"
#include "transport/transport.h"

using namespace tavik;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::mutex outMu;
// The lock keeps lines whole when several threads emit. The flush matters because standard output
// to a pipe is block-buffered, and the reader would otherwise wait for an event still sitting in
// the buffer.
void emit(const json& j) {
  std::lock_guard lock(outMu);
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

std::vector<std::string> texts(const std::vector<p2p::Multiaddr>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.String());
  return out;
}

int64_t msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: see the head of natlab_peer.cpp\n");
    return 2;
  }
  auto id = *identity::Identity::FromSeed(*HexDecode(argv[1]));
  std::string port = argv[2];
  std::vector<std::string> relays;
  bool expectMapping = false;
  std::string transports = "tcp";
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--relay" && i + 1 < argc) {
      relays.push_back(argv[++i]);
    } else if (a == "--expect-mapping") {
      expectMapping = true;
    } else if (a == "--transports" && i + 1 < argc) {
      transports = argv[++i];
    }
  }
  // Shared with the authorizer, which the transport calls while main is still adding keys from
  // commands; both sides take this mutex before touching the set.
  auto buddies = std::make_shared<std::mutex>();
  auto allowed = std::make_shared<std::set<identity::PublicKey>>();
  // Starts out refusing everyone: a key is admitted only after an addpeer command names it. The
  // returned device ID becomes the peer ID of the request, and ErrUnknownPeer becomes a 403 in
  // P2P::authenticate.
  transport::Authorizer auth = [buddies, allowed](const Context&,
                                                  const identity::PublicKey& k) -> Result<std::string> {
    std::lock_guard lock(*buddies);
    if (allowed->count(k)) return identity::DeviceID(k);
    return Fail(transport::ErrUnknownPeer);
  };
  // NATLAB_DEBUG counts as set with any value, even an empty one. If the log can't be opened, the
  // peer runs on without logging.
  auto logOut = logging::New({.level = std::getenv("NATLAB_DEBUG") ? "debug" : "info", .echo = true});
  Logger log = logOut ? logOut->logger : Logger::Discard();
  std::vector<std::string> listen;
  // Each test excludes the opposite choice, so "both" passes the two of them and listens on TCP
  // and UDP under the same port number.
  if (transports != "quic") listen.push_back("/ip4/0.0.0.0/tcp/" + port);
  if (transports != "tcp") listen.push_back("/ip4/0.0.0.0/udp/" + port + "/quic-v1");
  // The false is disableHolePunching, so punching stays on.
  auto t = transport::NewP2P(id, auth, listen, relays, false, log);
  if (!t) {
    emit({{"event", "error"}, {"err", t.error().Message()}});
    return 1;
  }
  auto p2p = *t;
  auto node = p2p->P2PNode();

  // Atomic because the upload handler adds to it while requests are served and main reads it for
  // the closing event.
  std::atomic<uint64_t> received{0};
  http::Router router;
  (void)router.Handle("GET /v1/ping", [](http::Request&, http::ResponseWriter& w) { (void)w.Write("pong"); });
  (void)router.Handle("PUT /v1/blob", [&received](http::Request& r, http::ResponseWriter& w) {
    uint8_t buf[65536];
    uint64_t n = 0;
    // Reads until a length of 0 marks the end of the body. The count stays local until then, so an
    // upload that breaks off adds nothing to the total.
    for (;;) {
      auto got = r.Read(buf);
      if (!got) return http::WriteError(w, 400, got.error().Message());
      if (*got == 0) break;
      n += *got;
    }
    received += n;
    (void)w.Write(std::to_string(n));
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Serve blocks until its context ends or the transport closes, so it gets its own thread and
  // main stays free to read commands.
  std::thread server([&] { (void)p2p->Serve(ctx, router); });

  // Ready: a reservation at every relay, an address a peer observed, and the
  // router's mapping when one is expected (15 s at most).
  auto t0 = std::chrono::steady_clock::now();
  // Polls every 50 ms. After 15 s the peer reports ready regardless, so whoever reads the event
  // must look at its reservations and mapped fields rather than take them as given. Without relays
  // the first test holds from the start.
  for (;;) {
    bool ok = node->Reservations().size() >= relays.size() && !node->ObservedAddrs().empty() &&
              (!expectMapping || !node->MappedAddrs().empty());
    if (ok || msSince(t0) > 15000) break;
    std::this_thread::sleep_for(50ms);
  }
  emit({{"event", "ready"},
        {"key", HexEncode(id.publicKey)},
        {"peerId", node->ID().String()},
        {"addrs", p2p->Announce().addrs},
        {"observed", texts(node->ObservedAddrs())},
        {"mapped", texts(node->MappedAddrs())},
        {"reservations", node->Reservations().size()},
        {"ms", msSince(t0)}});

  std::string line;
  // The end of standard input ends the loop just as quit does, so the peer also shuts down when
  // its parent closes the pipe.
  while (std::getline(std::cin, line)) {
    // With exceptions turned off, a malformed line parses to a discarded value, which is not an
    // object and is skipped without an answer.
    auto cmd = json::parse(line, nullptr, false);
    if (!cmd.is_object()) continue;
    std::string what = cmd.value("cmd", "");
    if (what == "quit") break;
    if (what == "addpeer") {
      auto key = *identity::ToPublicKey(*HexDecode(cmd["key"].get<std::string>()));
      {
        // Without this entry the authorizer refuses the buddy's requests. The lock is released
        // before the transport is called.
        std::lock_guard lock(*buddies);
        allowed->insert(key);
      }
      p2p->AddPeerAddrs(key, cmd["addrs"].get<std::vector<std::string>>());
      emit({{"event", "ok"}});
    } else if (what == "connect") {
      auto key = *identity::ToPublicKey(*HexDecode(cmd["key"].get<std::string>()));
      // Without "mib" only the ping is made.
      uint64_t mib = cmd.value("mib", 0);
      // The last member is the LAN address. It stays empty, as this device has the internet
      // transport alone.
      transport::Peer peer{identity::DeviceID(key), key, ""};
      auto pc = p2p->Client(peer);
      auto start = std::chrono::steady_clock::now();
      // One limit of 60 s covers both the ping and the upload.
      auto [cctx, ccancel] = WithTimeout(Context::Background(), 60s);
      // The request makes the client dial, and P2P::Dial returns only with a direct connection or
      // an error. An answer of 200 therefore shows that the direct route works.
      auto ping = pc->client->Get(cctx, pc->baseURL + "/v1/ping");
      json res = {{"event", "result"}, {"ms", msSince(start)}};
      auto pid = *p2p::PeerID::Parse(*transport::PeerIDFromKey(key));
      // Listed before the ping is judged, so a failed attempt still shows a relayed connection,
      // marked as limited. With no connection at all the "conns" key is missing.
      for (const auto& c : node->Conns(pid)) {
        res["conns"].push_back(
            {{"remote", c.remoteAddr.String()}, {"limited", c.limited}, {"inbound", c.inbound}});
      }
      if (!ping || ping->status != 200) {
        res["direct"] = false;
        res["err"] = ping ? "status " + std::to_string(ping->status) : ping.error().Message();
        emit(res);
        ccancel();
        continue;
      }
      (void)ping->ReadAll(64);
      res["direct"] = true;
      if (mib > 0) {
        std::vector<uint8_t> chunk = RandomBytes(1 << 20);
        http::ClientRequest req;
        req.method = "PUT";
        req.url = pc->baseURL + "/v1/blob";
        uint64_t off = 0, total = mib << 20;
        // Repeats one random chunk of 1 MiB, so the whole upload is never held in memory. For 4
        // MiB, total is 4194304; each call hands out at most what is left, and 0 once off has
        // reached it.
        req.bodyReader = [&](std::span<uint8_t> buf) -> Result<size_t> {
          size_t n = static_cast<size_t>(std::min<uint64_t>({buf.size(), total - off, chunk.size()}));
          std::memcpy(buf.data(), chunk.data(), n);
          off += n;
          return n;
        };
        req.contentLength = total;
        auto put = pc->client->Do(cctx, std::move(req));
        // A status of 0 marks an upload that got no HTTP answer; putAnswer then holds the error
        // text.
        res["putStatus"] = put ? put->status : 0;
        res["putAnswer"] = put ? put->ReadAll(64).value_or("") : put.error().Message();
      }
      emit(res);
      ccancel();
    }
  }
  emit({{"event", "bye"}, {"received", received.load()}});
  // The order matters: cancelling wakes Serve out of its wait for streams, closing ends the node,
  // and only then can join return. The join must come before main leaves, because the server
  // thread uses the router and the counter on this stack.
  cancel();
  p2p->Close();
  server.join();
  return 0;
}
