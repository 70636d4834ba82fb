// Helpers for the HTTP layer's tests: a server on a loopback port, a raw TCP
// client for misbehaving peers, small waiting helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/codec.h"
#include "base/hostport.h"
#include "http/http.h"

namespace tavik::http::testing {

using namespace std::chrono_literals;

// A server listening on 127.0.0.1:<free port>, served on a background thread.
class LoopbackServer {
 public:
  LoopbackServer(Handler h, ServerOptions opts = {}, Context base = Context::Background())
      : server_(std::make_unique<Server>(std::move(h), std::move(opts))) {
    auto ln = Listen("127.0.0.1:0");
    EXPECT_TRUE(ln.has_value()) << (ln ? "" : ln.error().Message());
    addr_ = ln->Addr();
    thread_ = std::thread(
        [this, l = std::move(*ln), base]() mutable { served_ = server_->Serve(base, std::move(l)); });
  }
  ~LoopbackServer() {
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  Server& server() { return *server_; }
  const std::string& addr() const { return addr_; }
  std::string url(std::string_view path = "/") const { return "http://" + addr_ + std::string(path); }
  int port() const { return std::stoi(SplitHostPort(addr_)->port); }
  // Waits for Serve to return.
  Status Join() {
    if (thread_.joinable()) thread_.join();
    return served_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread thread_;
  Status served_;
};

// A blocking TCP socket to 127.0.0.1:port for writing raw bytes.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Ends the sending side (the server reads the end of the stream).
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads until the peer closes or `limit` passes; returns what arrived and
  // whether the peer closed.
  std::pair<std::string, bool> ReadUntilClose(std::chrono::milliseconds limit) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return {out, false};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {out, true};
      out.append(buf, size_t(n));
    }
  }
  // Reads until `needle` appears (or the limit passes / the peer closes).
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pending_.find(needle) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending_.append(buf, size_t(n));
    }
    size_t at = pending_.find(needle);
    if (at == std::string::npos) return std::exchange(pending_, {});
    std::string out = pending_.substr(0, at + needle.size());
    pending_.erase(0, at + needle.size());
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// A one-shot flag threads wait on.
class Latch {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts up; waiters wait for a value.
class Counter {
 public:
  void Add() {
    std::lock_guard l(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard l(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A self-signed Ed25519 device certificate, as the peers use.
struct Identity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string pub;  // raw public key, hex
};

inline Identity MakeIdentity() {
  Identity id;
  id.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  id.cert.reset(X509_new(), X509_free);
  X509* c = id.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("device"), -1,
                             -1, 0);
  X509_set_issuer_name(c, name);
  X509_set_pubkey(c, id.key.get());
  X509_sign(c, id.key.get(), nullptr);
  uint8_t raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(id.key.get(), raw, &len);
  id.pub = HexEncode(std::span<const uint8_t>(raw, len));
  return id;
}

inline std::string KeyOf(X509* cert) {
  if (!cert) return "";
  EVP_PKEY* k = X509_get0_pubkey(cert);
  uint8_t raw[32];
  size_t len = sizeof raw;
  if (!k || EVP_PKEY_get_raw_public_key(k, raw, &len) != 1) return "";
  return HexEncode(std::span<const uint8_t>(raw, len));
}

inline std::string Body(ClientResponse& r) {
  auto b = r.ReadAll(1 << 20);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Message());
  return b ? *b : std::string();
}

}  // namespace tavik::http::testing
