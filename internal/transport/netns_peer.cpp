// A device for the network-namespace test of transport_netns_test: it serves
// the LAN and the internet transport, or acts as the buddy that stores blobs
// there and then loses its LAN path.
//
//   transport_netns_peer serve SEED_HEX BUDDY_KEY_HEX LAN_ADDR P2P_PORT DIR
//     Serves PUT/GET /v1/blobs/{id} (files in DIR) to the buddy over both
//     transports; prints "ready" and runs until killed.
//   transport_netns_peer client SEED_HEX SERVER_KEY_HEX LAN_ADDR P2P_ADDR MIB LAN_IFACE
//     Stores a small blob (must go over the LAN), takes LAN_IFACE down, lets a
//     minute pass for the reachability cache, stores and reads back a blob of
//     MIB MiB (must go over the internet transport); prints one JSON line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "p2p/p2p.h"
#include "transport/transport.h"

using namespace tavik;
using namespace std::chrono_literals;

namespace {

// Expects the hex of a whole public key, as HexEncode yields in the test.
identity::PublicKey keyOf(const std::string& hex) { return *identity::ToPublicKey(*HexDecode(hex)); }
identity::Identity idOf(const std::string& seedHex) {
  return *identity::Identity::FromSeed(*HexDecode(seedHex));
}

// Reports on standard error, since the test reads standard output for "ready" or the JSON line.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

int serve(char** argv) {
  auto id = idOf(argv[2]);
  auto buddy = keyOf(argv[3]);
  std::string lanAddr = argv[4];
  int64_t port = std::atoll(argv[5]);
  std::filesystem::path dir = argv[6];
  // Admits a single key, captured by value, on both transports alike.
  transport::Authorizer auth = [buddy](const Context&, const identity::PublicKey& k) -> Result<std::string> {
    if (k == buddy) return identity::DeviceID(k);
    return Fail(transport::ErrUnknownPeer);
  };
  auto lan = transport::NewLAN(id, auth, Logger::Discard());
  // No relays are given, so the buddy must reach this port directly; the false leaves hole
  // punching enabled.
  auto p2p =
      transport::NewP2P(id, auth, {fmt::format("/ip4/0.0.0.0/tcp/{}", port)}, {}, false, Logger::Discard());
  if (!lan || !p2p) die("setup");
  // The peer-to-peer node got its listen address when it was created, while the LAN transport is
  // bound here. Both happen before "ready" is printed, so the client may dial as soon as it sees
  // that line.
  if (auto a = (*lan)->Listen(Context::Background(), lanAddr); !a) die(a.error().Message());
  transport::Multi multi(*lan, *p2p);
  http::Router router;
  (void)router.Handle("PUT /v1/blobs/{id}", [dir](http::Request& r, http::ResponseWriter& w) {
    std::ofstream out(dir / r.PathValue("id"), std::ios::binary);
    uint8_t buf[65536];
    uint64_t n = 0;
    // Writes the body to disk piece by piece. The answer is the byte count and the authenticated
    // ID of the sender, which lets the test check who stored the blob as well as how much arrived.
    for (;;) {
      auto got = r.Read(buf);
      if (!got) return http::WriteError(w, 400, got.error().Message());
      if (*got == 0) break;
      out.write(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(*got));
      n += *got;
    }
    (void)w.Write(fmt::format("{} {}", n, transport::PeerID(r)));
  });
  (void)router.Handle("GET /v1/blobs/{id}", [dir](http::Request& r, http::ResponseWriter& w) {
    std::ifstream in(dir / r.PathValue("id"), std::ios::binary);
    if (!in) return http::NotFound(r, w);
    w.Headers().Set("Content-Length", std::to_string(std::filesystem::file_size(dir / r.PathValue("id"))));
    std::vector<char> buf(1 << 16);
    // The last read usually comes up short, which fails the stream although data is in the buffer,
    // hence the gcount test. A file of 100000 bytes gives 65536, then 34464, then 0 and the end.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      if (!w.Write({reinterpret_cast<uint8_t*>(buf.data()), static_cast<size_t>(in.gcount())})) return;
    }
  });
  std::printf("ready\n");
  // The test waits for this line through a pipe, where it would otherwise stay in the buffer.
  std::fflush(stdout);
  // The background context never ends, so this returns only when serving stops by itself.
  return multi.Serve(Context::Background(), router) ? 0 : 1;
}

// PUT then GET of `bytes` from a repeating pattern; the transport's base URL.
nlohmann::json roundTrip(transport::Multi& multi, const transport::Peer& peer, const std::string& blob,
                         uint64_t bytes) {
  auto pc = multi.Client(peer);
  if (!pc) return {{"error", pc.error().Message()}};
  std::string pattern(1 << 20, '\0');
  // The product is formed first, in 64 bits, then shifted, and the cast keeps the low byte. Index
  // 1 gives 158; index 2 gives 316, which is stored as 60.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 2654435761u >> 24);
  Sha256Hasher sent;
  http::ClientRequest req;
  req.method = "PUT";
  req.url = pc->baseURL + "/v1/blobs/" + blob;
  uint64_t off = 0;
  // Serves the pattern as if it were endless, cutting each piece at the blob's end and at the
  // pattern's end. At offset 1048000 only 576 bytes remain before 1048576, so the call returns 576
  // and the next one starts at index 0. Hashing here covers exactly the bytes handed out.
  req.bodyReader = [&](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - off));
    size_t at = static_cast<size_t>(off % pattern.size());
    n = std::min(n, pattern.size() - at);
    std::memcpy(buf.data(), pattern.data() + at, n);
    sent.Update({buf.data(), n});
    off += n;
    return n;
  };
  req.contentLength = bytes;
  // One limit for the PUT and the GET together, shorter than the 150 s the test waits for the
  // result line. The scoped cancel also covers the early returns below.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
  ScopedCancel release(cancel);
  auto t0 = std::chrono::steady_clock::now();
  auto put = pc->client->Do(ctx, std::move(req));
  if (!put) return {{"base", pc->baseURL}, {"error", put.error().Message()}};
  std::string answer = put->ReadAll(256).value_or("");
  auto got = pc->client->Get(ctx, pc->baseURL + "/v1/blobs/" + blob);
  if (!got) return {{"base", pc->baseURL}, {"error", got.error().Message()}};
  Sha256Hasher back;
  uint64_t total = 0;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    // A read error ends the loop like a normal end. It shows up below, because a short total makes
    // "intact" false.
    auto n = got->Read(buf);
    if (!n || *n == 0) break;
    back.Update({buf.data(), *n});
    total += *n;
  }
  // The time spans both directions, hence the factor 2 in MBps: 256 MiB is 268435456 bytes, so 10
  // s for both ways gives about 53.7.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {{"base", pc->baseURL},
          {"putStatus", put->status},
          {"putAnswer", answer},
          {"getStatus", got->status},
          {"bytes", total},
          {"intact", total == bytes && back.Final() == sent.Final()},
          {"MBps", 2.0 * static_cast<double>(bytes) / 1e6 / secs}};
}

int client(char** argv) {
  auto id = idOf(argv[2]);
  auto server = keyOf(argv[3]);
  std::string lanAddr = argv[4], p2pAddr = argv[5];
  uint64_t mib = std::strtoull(argv[6], nullptr, 10);
  std::string iface = argv[7];
  // This side only sends requests, so neither transport gets an authorizer, and the peer-to-peer
  // node gets no listen address.
  auto lan = transport::NewLAN(id, nullptr, Logger::Discard());
  auto p2p = transport::NewP2P(id, nullptr, {}, {}, false, Logger::Discard());
  if (!lan || !p2p) die("setup");
  // Starts at the real time but moves only when told to, which lets the test step over the
  // reachability cache below.
  auto clock = std::make_shared<FakeClock>(SystemClock().Now());
  transport::Multi multi(*lan, *p2p, clock);
  // The server is known by two paths: this address for the internet transport and lanAddr in the
  // Peer for the LAN.
  multi.AddPeerAddrs(server, {p2pAddr});
  transport::Peer peer{identity::DeviceID(server), server, lanAddr};

  nlohmann::json out;
  out["lan"] = roundTrip(multi, peer, "small", 1 << 20);
  // The command runs in this process's own network namespace, so the device loses its end of the
  // link and nothing outside is touched.
  if (std::system(("ip link set " + iface + " down").c_str()) != 0) die("cutting the LAN failed");
  // One second past the minute the cache lasts. Until then the LAN could still count as reachable
  // from the first blob.
  clock->Advance(61s);
  out["afterCut"] = roundTrip(multi, peer, "large", mib << 20);
  auto node = (*p2p)->P2PNode();
  auto pid = *p2p::PeerID::Parse(*transport::PeerIDFromKey(server));
  // Read after the second transfer, so the connection that carried it is listed with its address
  // and whether it is limited.
  for (const auto& c : node->Conns(pid)) {
    out["conns"].push_back({{"remote", c.remoteAddr.String()}, {"limited", c.limited}});
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The exact counts guarantee the arguments that serve and client read by index: argv[6] is the
  // last for serve, argv[7] for client.
  if (argc == 7 && std::string(argv[1]) == "serve") return serve(argv);
  if (argc == 8 && std::string(argv[1]) == "client") return client(argv);
  std::fprintf(stderr, "usage: see the head of netns_peer.cpp\n");
  return 2;
}
