// Throughput of one large HTTP PUT over the internet transport (the p2p node:
// TCP with Noise and yamux, or QUIC) on loopback, next to the same PUT over
// the LAN transport (TLS 1.3), in one run, alternating.
//
//   bench_p2p_put [MiB per PUT=1024] [rounds=3] [both|p2p|lan] [tcp|quic]
//
// Prints MB/s (10^6 bytes per second) of each round and the ratio of the
// best rounds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "p2p/p2p.h"
#include "transport/transport.h"

using namespace tavik;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Reads the body and answers with its length.
void sink(http::Request& r, http::ResponseWriter& w) {
  std::vector<uint8_t> buf(1 << 16);
  uint64_t n = 0;
  for (;;) {
    auto got = r.Read(buf);
    if (!got || *got == 0) break;
    n += *got;
  }
  (void)w.Write(std::to_string(n));
}

// One PUT of `bytes` from a 1 MiB pattern; its MB/s.
double put(const transport::PeerClient& pc, const std::string& pattern, uint64_t bytes) {
  http::ClientRequest req;
  req.method = "PUT";
  req.url = pc.baseURL + "/v1/blobs/bench";
  uint64_t sent = 0;
  req.bodyReader = [&](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - sent));
    size_t off = static_cast<size_t>(sent % pattern.size());
    n = std::min(n, pattern.size() - off);
    std::memcpy(buf.data(), pattern.data() + off, n);
    sent += n;
    return n;
  };
  req.contentLength = bytes;
  auto t0 = SteadyClock::now();
  auto resp = pc.client->Do(Context::Background(), std::move(req));
  if (!resp) {
    std::fprintf(stderr, "put: %s\n", resp.error().what());
    std::exit(1);
  }
  auto text = resp->ReadAll(64);
  auto d = SteadyClock::now() - t0;
  if (resp->status != 200 || !text || *text != std::to_string(bytes)) {
    std::fprintf(stderr, "put: status %d, body %s\n", resp->status, text ? text->c_str() : "?");
    std::exit(1);
  }
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string which = argc > 3 ? argv[3] : "both";  // one side alone is for profiling
  const bool quic = argc > 4 && std::string(argv[4]) == "quic";
  std::string pattern(1 << 20, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 2654435761u >> 24);

  auto serverID = *identity::Identity::Generate();
  auto clientID = *identity::Identity::Generate();
  auto allow = [&](const Context&, const identity::PublicKey& k) -> Result<std::string> {
    if (k == clientID.publicKey) return clientID.ID();
    return Fail(transport::ErrUnknownPeer);
  };
  auto lanServer = transport::NewLAN(serverID, allow, Logger::Discard());
  auto lanClient = transport::NewLAN(clientID, nullptr, Logger::Discard());
  auto p2pServer =
      transport::NewP2P(serverID, allow, {quic ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0"}, {},
                        false, Logger::Discard());
  auto p2pClient = transport::NewP2P(clientID, nullptr, {}, {}, false, Logger::Discard());
  if (!lanServer || !lanClient || !p2pServer || !p2pClient) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  auto addr = (*lanServer)->Listen(Context::Background(), "127.0.0.1:0");
  if (!addr) return 1;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread lanServing([&, ctx = ctx] { (void)(*lanServer)->Serve(ctx, sink); });
  std::thread p2pServing([&, ctx = ctx] { (void)(*p2pServer)->Serve(ctx, sink); });

  std::vector<std::string> addrs;
  for (const auto& a : (*p2pServer)->P2PNode()->ListenAddrs()) addrs.push_back(a.String());
  (*p2pClient)->AddPeerAddrs(serverID.publicKey, addrs);
  transport::Peer peer{serverID.ID(), serverID.publicKey, *addr};
  auto lan = *(*lanClient)->Client(peer);
  auto p2p = *(*p2pClient)->Client(peer);
  // Connections, handshakes and windows outside the measurement.
  put(lan, pattern, 64 << 20);
  put(p2p, pattern, 64 << 20);

  std::printf("one PUT of %llu MiB on loopback, %d rounds, P2P over %s\n",
              static_cast<unsigned long long>(mib), rounds, quic ? "QUIC" : "TCP");
  double bestLan = 0, bestP2P = 0;
  for (int r = 0; r < rounds; ++r) {
    double l = which != "p2p" ? put(lan, pattern, mib << 20) : 1;
    double p = which != "lan" ? put(p2p, pattern, mib << 20) : 1;
    bestLan = std::max(bestLan, l);
    bestP2P = std::max(bestP2P, p);
    std::printf("round %d: LAN transport %8.1f MB/s   P2P transport %8.1f MB/s   ratio %.2f\n", r + 1, l, p,
                p / l);
  }
  std::printf("best: LAN %.1f MB/s, P2P %.1f MB/s, ratio P2P / LAN %.2f\n", bestLan, bestP2P,
              bestP2P / bestLan);
  cancel();
  lanServing.join();
  p2pServing.join();
  (*p2pClient)->Close();
  (*p2pServer)->Close();
  return 0;
}
