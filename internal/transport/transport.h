// How peers reach each other: HTTP between devices that know each other only
// by their Ed25519 device keys.
//
// `Transport` has two operations: `Client` (a peer -> an HTTP client and the
// base URL request paths are appended to) and `Serve` (serves peer requests
// with a handler until the context ends). `LAN` is the implementation for the
// local network: HTTP over TLS 1.3 on TCP, both sides presenting the
// self-signed device certificate, each trusting the other only by its key.
//
//   TAVIK_ASSIGN(auto lan, transport::NewLAN(id, authorize, log));
//   lan->allowUnpaired = pairing::IsRequest;        // before Serve
//   TAVIK_ASSIGN(auto addr, lan->Listen(ctx, ":7421"));
//   std::thread([&] { lan->Serve(ctx, handler); });
//   TAVIK_ASSIGN(auto pc, lan->Client(peer));
//   pc.client->Get(ctx, pc.baseURL + "/v1/ping");
//
// Handlers read the authenticated caller from the request:
//   transport::PeerID(req)        the buddy's device ID ("" if none)
//   transport::UnpairedPeer(req)  the key of an authenticated non-buddy
//                                 (only on requests allowUnpaired let through)
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/http.h"
#include "identity/identity.h"

namespace tavik::p2p {
class Node;
class PeerID;
struct AddrInfo;
}  // namespace tavik::p2p

namespace tavik::transport {

// A device to talk to.
struct Peer {
  std::string id;                   // device ID
  identity::PublicKey publicKey{};  // its Ed25519 key
  std::string address;              // "host:port" in the LAN, may be empty
};

// What `Client` gives: the client to send with and the base URL of the peer.
struct PeerClient {
  std::shared_ptr<http::Client> client;
  std::string baseURL;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<PeerClient> Client(const Peer& peer) = 0;
  // The same for a caller with a deadline: any work done to choose the route
  // (Multi's LAN probe) ends with ctx and leaves part of its time to the
  // request. Transports that choose nothing build the same client.
  virtual Result<PeerClient> Client(const Context& ctx, const Peer& peer) {
    (void)ctx;
    return Client(peer);
  }
  virtual Status Serve(const Context& ctx, http::Handler handler) = 0;
};

// Maps an authenticated key to the device ID of a buddy allowed in, or fails
// (conventionally with ErrUnknownPeer) for any other key.
using Authorizer = std::function<Result<std::string>(const Context&, const identity::PublicKey&)>;
// Lets a request of an authenticated key that is no buddy's through.
using UnpairedFilter = std::function<bool(const http::Request&)>;

extern const Error ErrUnknownPeer;    // "unknown peer"
extern const Error ErrUnexpectedKey;  // "peer presented an unexpected key"
extern const Error ErrListenFirst;    // "transport: Listen must be called before Serve"

// The answer body (403, application/json) for a key that is not a buddy's:
// exactly these 54 bytes, no line feed.
inline constexpr std::string_view kRefusalBody = R"({"error":{"code":"not_paired","message":"not paired"}})";

// ---------------------------------------------------------------------------
// The peer request context

// The authenticated buddy's device ID, or "".
std::string PeerID(const http::Request& r);
std::string PeerID(const Context& ctx);
// The key of an authenticated peer that is not a buddy, if there is one.
std::optional<identity::PublicKey> UnpairedPeer(const http::Request& r);
std::optional<identity::PublicKey> UnpairedPeer(const Context& ctx);
// Puts a device ID into a context (used by every transport; handler tests too).
Context WithPeerID(const Context& ctx, std::string id);
// Puts an unpaired caller's key into a context (the LAN; handler tests).
Context WithUnpairedPeer(const Context& ctx, const identity::PublicKey& key);

// ---------------------------------------------------------------------------
// LAN

// The device addresses worth telling others: IPv4 (also IPv4-mapped) of every
// interface that is up and not loopback, without link-local 169.254/16, as
// dotted text. Empty when the interfaces can't be listed.
std::vector<std::string> LocalAddresses();

class LAN final : public Transport {
 public:
  using Transport::Client;
  // Lets a request of a key that is no buddy's through when it returns true
  // (the agent sets the pairing route test). Set before Serve; may be empty.
  UnpairedFilter allowUnpaired;

  // Opens the TCP listener at `addr` ("host:port", ":7421"); returns the bound
  // address. Failure: "listen <addr>: <cause>".
  Result<std::string> Listen(const Context& ctx, std::string_view addr);
  // Serves peer requests on the listener until `ctx` ends (then a graceful
  // shutdown of at most 5 s, and no error). A server that ends by itself with
  // an error: "peer server: <cause>".
  Status Serve(const Context& ctx, http::Handler handler) override;
  // The cached or a new client for (peer ID, address) accepting exactly the
  // peer's key; base URL "https://" + address.
  Result<PeerClient> Client(const Peer& peer) override;

  // The certificate this transport presents (made once at construction).
  const identity::TLSCert& Certificate() const { return cert_; }

  ~LAN() override;

 private:
  friend Result<std::shared_ptr<LAN>> NewLAN(const identity::Identity&, Authorizer, Logger);
  LAN(identity::Identity id, identity::TLSCert cert, Authorizer authorize, Logger log,
      std::shared_ptr<SSL_CTX> serverTLS, std::shared_ptr<SSL_CTX> clientTLS);
  void authenticate(const http::Handler& next, http::Request& r, http::ResponseWriter& w) const;

  identity::Identity id_;
  identity::TLSCert cert_;
  Authorizer authorize_;
  Logger log_;
  std::shared_ptr<SSL_CTX> serverTLS_, clientTLS_;
  std::mutex mu_;  // guards ln_ and clients_
  http::Listener ln_;
  std::map<std::string, std::shared_ptr<http::Client>> clients_;
};

// Makes the device certificate once; its error is returned unchanged.
Result<std::shared_ptr<LAN>> NewLAN(const identity::Identity& id, Authorizer authorize, Logger log);

// ---------------------------------------------------------------------------
// Internet: the peer-to-peer node

extern const Error ErrNoDirectConnection;  // "no direct connection to buddy (relay only)"

// The stream protocol that carries HTTP/1.1 between peers.
inline constexpr std::string_view kP2PProtocol = "/tavik/http/1.0.0";
// The base URL of internet clients (the host part is never resolved).
inline constexpr std::string_view kP2PBaseURL = "http://buddy";

// The listen addresses for port `port`: QUIC and TCP on IPv4 and IPv6.
std::vector<std::string> DefaultP2PListen(int64_t port);
// The addresses among `addrs` (multiaddress texts) worth telling others: one
// whose first component (after IPv6 zones) is not an IP address, or an IP
// address that is not loopback, link-local unicast or unspecified.
// Unparsable texts are left out.
std::vector<std::string> Announceable(const std::vector<std::string>& addrs);
// The peer identifier (standard text form) of a 32-byte Ed25519 key.
Result<std::string> PeerIDFromKey(std::span<const uint8_t> key);

// The internet transport: HTTP/1.1 over streams of protocol kP2PProtocol of a
// libp2p-compatible node whose identity is the device key. Its secure channel
// proves the remote peer's key; a request is let in only when that key is a
// buddy's (no pairing route over the internet).
//
//   TAVIK_ASSIGN(auto p2p, transport::NewP2P(id, authorize, DefaultP2PListen(7422), relays, false, log));
//   p2p->AddPeerAddrs(buddyKey, {"/ip4/203.0.113.5/tcp/7422"});
//   TAVIK_ASSIGN(auto pc, p2p->Client(peer));   // base URL "http://buddy"
class P2P final : public Transport, public std::enable_shared_from_this<P2P> {
 public:
  using Transport::Client;
  struct Announcement {
    std::string peerID;              // own peer identifier, text
    std::vector<std::string> addrs;  // addresses worth telling others
  };

  // How long `connect` may take in all.
  std::chrono::steady_clock::duration directTimeout = std::chrono::seconds(20);

  // An HTTP client whose every connection is a stream dialed to the peer's
  // key (the peer's address is not used); base URL "http://buddy". A new
  // client on every call.
  Result<PeerClient> Client(const Peer& peer) override;
  // Serves peer requests arriving on kP2PProtocol streams until ctx ends
  // (then closes at once, no error). Failure: "p2p serve: <cause>", and
  // "p2p serve: transport closed" once Close was called (before too).
  Status Serve(const Context& ctx, http::Handler handler) override;
  // Own peer identifier and the addresses that are neither loopback,
  // link-local nor unspecified.
  Announcement Announce() const;
  // Every address the node listens on, loopback included (for tests on one
  // machine, where Announce tells nothing).
  std::vector<std::string> ListenAddrs() const;
  // Remembers addresses of a buddy for an hour; unparsable texts are
  // skipped, a trailing "/p2p/<this peer>" is dropped.
  void AddPeerAddrs(const identity::PublicKey& key, const std::vector<std::string>& addrs);
  // The client's dialer: a direct connection to the key's peer (connect),
  // then a kP2PProtocol stream. Failures: "buddy not reachable: <cause>".
  Result<std::unique_ptr<http::Stream>> Dial(const Context& ctx, const identity::PublicKey& key);
  // Closes the node (streams waiting for the server are reset).
  void Close();
  // The node (for tests and diagnostics).
  std::shared_ptr<p2p::Node> P2PNode() const { return node_; }
  ~P2P() override;

  struct StreamListener;

 private:
  friend Result<std::shared_ptr<P2P>> NewP2P(const identity::Identity&, Authorizer,
                                             const std::vector<std::string>&, const std::vector<std::string>&,
                                             bool, Logger);
  P2P();
  Status connect(const Context& ctx, const p2p::PeerID& peer);
  void authenticate(const http::Handler& next, http::Request& r, http::ResponseWriter& w) const;

  identity::Identity id_;
  Authorizer auth_;
  Logger log_;
  std::shared_ptr<p2p::Node> node_;
  std::vector<p2p::AddrInfo> relays_;
  std::once_flag lnOnce_;
  std::shared_ptr<StreamListener> ln_;
};

// Starts the node: the device key as identity, the listen addresses (none:
// listen nowhere), the relays (relay address records, "relay address %q:
// <cause>"), hole punching unless switched off. Failures: "device key:
// <cause>", "start peer-to-peer node: <cause>".
Result<std::shared_ptr<P2P>> NewP2P(const identity::Identity& id, Authorizer auth,
                                    const std::vector<std::string>& listenAddrs,
                                    const std::vector<std::string>& relayAddrs, bool disableHolePunching,
                                    Logger log);

// ---------------------------------------------------------------------------
// Multi: the LAN when the peer's LAN address answers, else the internet

class Multi final : public Transport {
 public:
  // Either transport may be absent.
  Multi(std::shared_ptr<transport::LAN> lan, std::shared_ptr<transport::P2P> p2p,
        std::shared_ptr<tavik::Clock> clock = nullptr);

  // The LAN client while the peer's LAN address answers a TCP connect (tested
  // at most once a minute per address, 1.5 s limit), else an internet client;
  // the LAN client too when there is no internet transport.
  Result<PeerClient> Client(const Peer& peer) override;
  // The same, with the probe inside the caller's time: it ends with ctx and
  // takes at most half of what is left before ctx's deadline, so that the
  // internet route still has time when the LAN address is silent. A probe
  // cut short by ctx's cancellation is not cached.
  Result<PeerClient> Client(const Context& ctx, const Peer& peer) override;
  // Serves both transports until ctx ends; the first error among them.
  Status Serve(const Context& ctx, http::Handler handler) override;
  // Drops the remembered LAN answers: the next Client of every address
  // probes again (for when the network changed).
  void ForgetReachability();
  // Those of the internet transport; without one nothing and no effect.
  P2P::Announcement Addrs() const;
  void AddPeerAddrs(const identity::PublicKey& key, const std::vector<std::string>& addrs);

  std::shared_ptr<transport::LAN> Lan() const { return lan_; }
  std::shared_ptr<transport::P2P> Internet() const { return p2p_; }

 private:
  bool lanReachable(const Context& ctx, const std::string& addr);

  std::shared_ptr<transport::LAN> lan_;
  std::shared_ptr<transport::P2P> p2p_;
  std::shared_ptr<tavik::Clock> clock_;
  struct LanCheck {
    bool ok = false;
    Time at;
  };
  std::mutex mu_;  // guards reachable_
  std::map<std::string, LanCheck> reachable_;
};

// ---------------------------------------------------------------------------
// TLS contexts for peers (also for other transports and tests)

// TLS 1.3 only, `cert` as the only certificate, no session tickets, no chain,
// host name or date checks. Server: a client certificate is required and must
// pass identity::PeerKey, else the handshake fails. Client: the peer's key is
// checked after the handshake by the caller (see PeerCheck).
Result<std::shared_ptr<SSL_CTX>> NewPeerTLSContext(const identity::TLSCert& cert, bool server);
// The client-side check of the answering device: PeerKey of its certificate
// must equal `expected`, else ErrUnexpectedKey (errors of PeerKey pass through).
http::ClientVerifyFunc PeerCheck(const identity::PublicKey& expected);

}  // namespace tavik::transport
