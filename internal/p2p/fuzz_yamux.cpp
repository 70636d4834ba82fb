// A yamux session fed with frames a peer chose: over a real Noise channel on
// a socket pair, the fuzz input goes in as plaintext. The session must end
// or keep going without crashing, and never buffer more than it granted.
#include <sys/socket.h>

#include <thread>

#include "p2p/conn.h"
#include "p2p/yamux.h"

using namespace tavik;
using namespace tavik::p2p;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PrivateKey keyA = *PrivateKey::Generate(KeyType::kEd25519);
  static const PrivateKey keyB = *PrivateKey::Generate(KeyType::kEd25519);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  auto a = std::make_unique<detail::SecureConn>(
      std::make_unique<detail::TcpConn>(fds[0], Multiaddr(), Multiaddr()));
  auto b = std::make_unique<detail::SecureConn>(
      std::make_unique<detail::TcpConn>(fds[1], Multiaddr(), Multiaddr()));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  a->Raw().SetDeadline(deadline);
  b->Raw().SetDeadline(deadline);
  Status hb;
  std::thread t([&] { hb = b->Handshake(keyB, true, std::nullopt); });
  Status ha = a->Handshake(keyA, false, std::nullopt);
  t.join();
  if (!ha || !hb) return 0;
  a->Raw().SetDeadline(TimePoint::max());

  Limits limits;
  limits.maxInboundStreams = 16;
  std::vector<std::unique_ptr<Stream>> accepted;
  std::mutex mu;
  std::atomic<bool> closed{false};
  auto session = std::make_shared<detail::YamuxSession>(std::move(a), false, ConnInfo{}, PeerID(), limits,
                                                        Logger::Discard());
  std::vector<std::thread> threads;
  session->Start({
      .onStream =
          [&](detail::StreamStatePtr st) {
            std::lock_guard lock(mu);
            accepted.push_back(std::make_unique<Stream>(st));
          },
      .onClose = [&](const Error&) { closed = true; },
      .spawn =
          [&](std::function<void()> fn) {
            threads.emplace_back(std::move(fn));
            return true;
          },
  });
  std::span<const uint8_t> part(data, size);
  (void)b->WriteParts({&part, 1});
  // Read what each accepted stream got, then end the session.
  std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(mu);
    uint8_t buf[4096];
    for (auto& s : accepted) {
      s->SetReadDeadline(std::chrono::steady_clock::now());
      (void)s->Read(buf);
    }
  }
  session->Close(Error("done"));
  b->Raw().Shutdown();
  for (auto& th : threads) th.join();
  std::lock_guard lock(mu);
  accepted.clear();
  return 0;
}
