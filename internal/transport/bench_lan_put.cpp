// Throughput of 16 MiB PUT bodies from client to server over the LAN transport
// on loopback, next to the same bytes over a bare TLS 1.3 connection (OpenSSL,
// the same certificates and TLS settings) and over plain TCP, all in one run.
//
//   bench_lan_put [rounds=20] [MiB per body=16]
//
// Prints MB/s (10^6 bytes per second) of each and the ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "transport/transport.h"

using namespace tavik;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A connected loopback TCP pair.
std::pair<int, int> tcpPair() {
  // The port in the zeroed address stays 0, so the kernel picks a free one at bind; getsockname
  // then writes it back into `a`, which is what connect needs.
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection from the listen backlog, so connect returns before accept
  // is called and one thread can do both ends.
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int s = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  // Nagle's algorithm is turned off on both ends, so a short last segment isn't held back waiting
  // for an acknowledgement.
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

// Decimal megabytes, not MiB: 20 bodies of 16 MiB are 335,544,320 bytes, which in 0.5 s gives
// about 671.1 MB/s.
double mbps(uint64_t bytes, SteadyClock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

double plainTcp(const std::string& body, int rounds) {
  auto [c, s] = tcpPair();
  uint64_t total = static_cast<uint64_t>(body.size()) * rounds;
  auto t0 = SteadyClock::now();
  // `s = s` makes a plain copy, since a structured binding can't be captured directly in every
  // language version.
  std::thread reader([s = s, total] {
    std::vector<char> buf(1 << 16);
    uint64_t got = 0;
    // The reader stops by count, because the writer leaves its socket open until after the join
    // and no end of file would come.
    while (got < total) {
      ssize_t n = ::read(s, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
  });
  for (int r = 0; r < rounds; ++r) {
    size_t off = 0;
    while (off < body.size()) {
      ssize_t n = ::write(c, body.data() + off, std::min<size_t>(body.size() - off, 1 << 16));
      if (n <= 0) std::exit(1);
      off += static_cast<size_t>(n);
    }
  }
  // The clock is read after the reader has finished, so the time covers delivery of the last byte
  // and not just its copy into the socket buffer.
  reader.join();
  auto d = SteadyClock::now() - t0;
  ::close(c);
  ::close(s);
  return mbps(total, d);
}

// Sends the bodies over one TLS connection with no HTTP around them. The contexts come from the
// same function the LAN transport uses, so the difference between the two figures is the cost of
// the layers above TLS.
double bareTls(const identity::TLSCert& serverCert, const identity::TLSCert& clientCert,
               const std::string& body, int rounds) {
  auto sctx = transport::NewPeerTLSContext(serverCert, true);
  auto cctx = transport::NewPeerTLSContext(clientCert, false);
  if (!sctx || !cctx) std::exit(1);
  auto [c, s] = tcpPair();
  SSL* cs = SSL_new(cctx->get());
  SSL* ss = SSL_new(sctx->get());
  SSL_set_fd(cs, c);
  SSL_set_fd(ss, s);
  uint64_t total = static_cast<uint64_t>(body.size()) * rounds;
  // The handshake needs both ends to act at once, so the accepting side runs on its own thread; on
  // a single thread either call would wait for the other.
  std::thread server([ss, total] {
    if (SSL_accept(ss) != 1) std::exit(1);
    std::vector<char> buf(1 << 16);
    uint64_t got = 0;
    while (got < total) {
      int n = SSL_read(ss, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
  });
  if (SSL_connect(cs) != 1) std::exit(1);
  // The clock starts once the client's side of the handshake is done, which keeps the key exchange
  // out of the figure.
  auto t0 = SteadyClock::now();
  for (int r = 0; r < rounds; ++r) {
    size_t off = 0;
    while (off < body.size()) {
      int n =
          SSL_write(cs, body.data() + off, static_cast<int>(std::min<size_t>(body.size() - off, 1 << 16)));
      // The sockets block, so a result of zero or less is a real failure and not a request to try
      // again.
      if (n <= 0) std::exit(1);
      off += static_cast<size_t>(n);
    }
  }
  server.join();
  auto d = SteadyClock::now() - t0;
  std::printf("  (bare TLS cipher: %s)\n", SSL_get_cipher_name(cs));
  // SSL_set_fd leaves ownership of the descriptors with the caller, so freeing the SSL objects
  // doesn't close them and the sockets are closed separately.
  SSL_free(cs);
  SSL_free(ss);
  ::close(c);
  ::close(s);
  return mbps(total, d);
}

// Besides measuring, hands out the certificates of both ends through the two pointers, so that
// bareTls can run with the same ones.
double lanPut(const std::string& body, int rounds, identity::TLSCert* serverCert,
              identity::TLSCert* clientCert) {
  auto serverID = *identity::Identity::Generate();
  auto clientID = *identity::Identity::Generate();
  auto allow = [&](const Context&, const identity::PublicKey& k) -> Result<std::string> {
    if (k == clientID.publicKey) return clientID.ID();
    return Fail(transport::ErrUnknownPeer);
  };
  auto server = transport::NewLAN(serverID, allow, Logger::Discard());
  // This end gets no authorizer because it makes requests and never serves.
  auto client = transport::NewLAN(clientID, nullptr, Logger::Discard());
  if (!server || !client) std::exit(1);
  *serverCert = (*server)->Certificate();
  *clientCert = (*client)->Certificate();
  auto addr = (*server)->Listen(Context::Background(), "127.0.0.1:0");
  if (!addr) {
    std::fprintf(stderr, "listen: %s\n", addr.error().what());
    std::exit(1);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread serving([&, ctx = ctx] {
    auto st = (*server)->Serve(ctx, [](http::Request& r, http::ResponseWriter& w) {
      std::vector<uint8_t> buf(1 << 16);
      uint64_t n = 0;
      for (;;) {
        // A read of 0 bytes marks the end of the body. The count goes back as the answer, which
        // lets the client check that all of it arrived.
        auto got = r.Read(buf);
        if (!got || *got == 0) break;
        n += *got;
      }
      w.Write(std::to_string(n)).IgnoreError();
    });
    if (!st) std::fprintf(stderr, "serve: %s\n", st.error().what());
  });
  auto pc = (*client)->Client({serverID.ID(), serverID.publicKey, *addr});
  if (!pc) std::exit(1);
  auto put = [&] {
    http::ClientRequest req;
    req.method = "PUT";
    req.url = pc->baseURL + "/v1/blobs/bench";
    size_t off = 0;
    // Once `off` reaches the body size, `n` is 0 and that tells the client the body has ended.
    // `off` belongs to one call of `put`, so each request starts from the first byte.
    req.bodyReader = [&](std::span<uint8_t> buf) -> Result<size_t> {
      size_t n = std::min(buf.size(), body.size() - off);
      std::memcpy(buf.data(), body.data() + off, n);
      off += n;
      return n;
    };
    req.contentLength = body.size();
    auto resp = pc->client->Do(Context::Background(), std::move(req));
    if (!resp) {
      std::fprintf(stderr, "put: %s\n", resp.error().what());
      std::exit(1);
    }
    auto text = resp->ReadAll(64);
    // A round counts only if the server reports the full size: for 16 MiB the answer must be
    // "16777216".
    if (resp->status != 200 || !text || *text != std::to_string(body.size())) {
      std::fprintf(stderr, "put: status %d\n", resp->status);
      std::exit(1);
    }
  };
  put();  // connection and handshake outside the measurement
  auto t0 = SteadyClock::now();
  for (int r = 0; r < rounds; ++r) put();
  auto d = SteadyClock::now() - t0;
  // Serve runs until its context ends, so without the cancel the join would wait forever.
  cancel();
  serving.join();
  return mbps(static_cast<uint64_t>(body.size()) * rounds, d);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  size_t mib = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 16;
  std::string body(mib << 20, '\0');
  // Fills the body with varied bytes by keeping bits 24 to 31 of the product: index 1 gives 0x9E
  // and index 2 gives 0x3C.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 2654435761u >> 24);

  identity::TLSCert serverCert, clientCert;
  std::printf("%d PUTs of %zu MiB on loopback\n", rounds, mib);
  // This must run first, because it fills in the certificates that bareTls uses.
  double lan = lanPut(body, rounds, &serverCert, &clientCert);
  double tls = bareTls(serverCert, clientCert, body, rounds);
  double tcp = plainTcp(body, rounds);
  std::printf("LAN transport PUT   %9.1f MB/s\n", lan);
  std::printf("bare TLS 1.3 copy   %9.1f MB/s\n", tls);
  std::printf("plain TCP copy      %9.1f MB/s\n", tcp);
  // Below 1 the LAN transport is the slower one; 0.80 means it reaches 80% of the bare TLS rate.
  std::printf("ratio LAN / bare TLS  %.2f\n", lan / tls);
  std::printf("ratio LAN / TCP       %.2f\n", lan / tcp);
  return 0;
}
