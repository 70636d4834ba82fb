// The inside of quic.cpp (connections) and quic_endpoint.cpp (the
// endpoint): one QUIC connection on ngtcp2 with GnuTLS, and the endpoint's
// state, guarded by its mutex. Internal to the p2p module.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "p2p/quic.h"

namespace tavik::p2p::detail {

// Holds the state of a QUIC endpoint and of the connections it drives, all guarded by one mutex,
// Core::mu. The endpoint's thread passes datagrams, timers and write rounds to a connection
// through the methods that expect the mutex to be held, while users of the session go through the
// Session methods. Callbacks that arise under the mutex are queued in Core::events, and dispatch()
// runs them once it is released. Each connection finds its streams by ID and keeps a set of those
// with something to send.
class QuicConn;

// Core and its connections hold shared_ptrs to each other, and removeLocked breaks that cycle by
// dropping Core's side. shared_from_this lets handleLocked give a new inbound connection its
// reference.
struct QuicEndpoint::Core : std::enable_shared_from_this<QuicEndpoint::Core> {
  Config cfg;
  std::unique_ptr<UdpSocket> sock;
  Multiaddr addr;
  gnutls_certificate_credentials_t cred = nullptr;
  uint8_t resetSecret[32] = {};

  std::mutex mu;
  bool closed = false;
  // One connection can sit under several keys: an inbound one starts with the ID chosen here and
  // the one the client first made up.
  std::map<std::string, std::shared_ptr<QuicConn>> byCid;
  // Lists a connection once, however many IDs it has; the loop walks it for timers and writes.
  std::vector<std::shared_ptr<QuicConn>> conns;
  size_t handshaking = 0;  // inbound connections before their handshake is done
  // Callbacks to run with no lock held.
  std::vector<std::function<void()>> events;
  // A packet the socket did not take yet.
  struct Blocked {
    // Owned bytes, because the sender's buffer need not last until the socket is writable again.
    Bytes data;
    SockAddr to;
  };
  std::optional<Blocked> blocked;
  // Makes the next wait in loop() return at once instead of sleeping until a timer is due.
  bool more = false;  // a connection had more to send than one round takes
  std::thread thread;

  ~Core() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  void loop();
  void handleLocked(std::span<const uint8_t> data, const SockAddr& from);
  // False when the socket is full (the packet waits for it).
  bool sendLocked(std::span<const uint8_t> data, const SockAddr& to);
  void flushBlockedLocked();
  void removeLocked(QuicConn* c);
  void dispatch();
};

namespace quicimpl {

using Clock = std::chrono::steady_clock;
using Core = QuicEndpoint::Core;

// Short-header packets do not carry the length of their connection ID, so handleLocked tells the
// decoder this value. IDs issued by this endpoint must therefore have this length.
constexpr size_t kCidLen = 16;
constexpr size_t kMaxPacket = 1500;
// Written and not yet acknowledged, per stream, before writers wait.
constexpr uint64_t kMaxStreamSendBuffer = 1 << 20;
constexpr size_t kMaxWriteChunk = 64 * 1024;
constexpr size_t kPacketsPerRound = 64;
constexpr uint64_t kConnWindow = 1 << 20;
constexpr uint64_t kMaxConnWindow = 64 << 20;

// QUIC requires TLS 1.3 and has no use for its middlebox compatibility mode. Versions, ciphers and
// groups are each cleared with -ALL and refilled, so only the named ones remain.
inline const char* const kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
constexpr std::string_view kAlpn = "libp2p";

// ngtcp2 counts in nanoseconds, so this relies on steady_clock ticking in them. loop() compares
// ngtcp2's expiry times with this value, so both must come from the same clock.
inline ngtcp2_tstamp nowTs() { return static_cast<ngtcp2_tstamp>(Clock::now().time_since_epoch().count()); }
inline ngtcp2_duration ns(SteadyDuration d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
// The explicit length keeps zero bytes inside an ID as part of the key.
inline std::string cidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

inline void randomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();  // no randomness: nothing is safe
}

inline Error quicError(int liberr) { return Errorf("quic: {}", ngtcp2_strerror(liberr)); }

}  // namespace quicimpl

using namespace quicimpl;

// ---------------------------------------------------------------------------
// A connection

class QuicConn final : public Session {
 public:
  // conn_ is still null after construction. A connection may join Core::conns only after
  // initLocked has succeeded, because nextExpiryLocked passes conn_ straight to ngtcp2.
  QuicConn(std::shared_ptr<Core> ep, bool server, ConnInfo info, PeerID local, std::optional<PeerID> expected)
      : Session(std::move(info), std::move(local)),
        ep_(std::move(ep)),
        server_(server),
        expected_(std::move(expected)) {}
  ~QuicConn() override {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
  }

  // `dcid` names the peer's end and `scid` this one. For an inbound connection `odcid` is the
  // destination ID from the client's first packet; a dialled one passes null.
  Status initLocked(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const SockAddr& remote, uint32_t version,
                    const ngtcp2_cid* odcid);

  // started_ and held_ change in the same locked section, so a stream opened at that moment sees
  // either both old or both new. The held streams are announced after the lock is released, which
  // lets onStream call back into the session.
  void Start(Hooks hooks) override {
    std::vector<StreamStatePtr> held;
    {
      std::lock_guard lock(ep_->mu);
      hooks_ = std::move(hooks);
      started_ = true;
      held.swap(held_);
      // A connection that closed before Start still reports it. The queued callback carries copies
      // of the hook and the cause, so it does not depend on this object.
      if (closed_ && hooks_.onClose) ep_->events.push_back([h = hooks_.onClose, c = *closeCause_] { h(c); });
    }
    for (auto& s : held) {
      if (hooks_.onStream) hooks_.onStream(s);
    }
    ep_->dispatch();
  }

  Result<StreamStatePtr> Open() override {
    std::lock_guard lock(ep_->mu);
    if (closed_) return Fail(ErrClosed);
    int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    // Reaching the peer's stream limit fails at once instead of waiting. The connection stays
    // usable, and a later call can succeed.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Fail("quic: the peer allows no more streams now");
    if (rv != 0) return Fail(quicError(rv));
    auto s = newStateLocked(id, false);
    return s;
  }

  // The close packet is written while the connection still counts as open. A repeated call does
  // nothing, so the first cause stands. dispatch() locks the same mutex and so must come after the
  // inner scope.
  void Close(const Error& cause, GoAwayCode code) override {
    {
      std::lock_guard lock(ep_->mu);
      if (closed_) return;
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_application_error(&cc, code, nullptr, 0);
      writeCloseLocked(cc);
      closeLocked(cause);
    }
    ep_->dispatch();
  }

  // Reads the atomic flag without the endpoint's mutex, so it can also be called by code that
  // already holds it.
  bool Closed() const override { return closedFlag_.load(); }

  // QUIC measures the round trip on every acknowledgement: its smoothed
  // estimate (before the first one, the initial guess).
  Result<SteadyDuration> Ping(TimePoint) override {
    std::lock_guard lock(ep_->mu);
    if (closed_) return Fail(ErrClosed);
    return rttLocked();
  }
  SteadyDuration RTT() const override {
    std::lock_guard lock(ep_->mu);
    // A closed connection yields zero here, where Ping fails with ErrClosed.
    if (closed_) return SteadyDuration::zero();
    return rttLocked();
  }
  // Keep-alives and the idle timeout are QUIC's own.
  void Housekeep(TimePoint) override {}
  size_t NumStreams() const override {
    std::lock_guard lock(ep_->mu);
    return streams_.size();
  }

  Result<size_t> Read(Stream::State& s, std::span<uint8_t> buf) override;
  Status Write(Stream::State& s, std::span<const uint8_t> data) override;
  void CloseWrite(Stream::State& s) override;
  void CloseStream(Stream::State& s) override;
  void Reset(Stream::State& s) override;
  void SetDeadlines(Stream::State& s, std::optional<TimePoint> read,
                    std::optional<TimePoint> write) override {
    // A nullopt leaves that deadline unchanged. Both condition variables are notified so that a
    // waiting reader or writer wakes and can look at the new time.
    std::lock_guard lock(ep_->mu);
    if (read) s.readDeadline = *read;
    if (write) s.writeDeadline = *write;
    s.readCv.notify_all();
    s.writeCv.notify_all();
  }

  // The endpoint's side (its mutex held).
  void readLocked(std::span<const uint8_t> data, const SockAddr& from, ngtcp2_tstamp ts);
  void writeLocked(ngtcp2_tstamp ts);
  void expiryLocked(ngtcp2_tstamp ts);
  // UINT64_MAX means no timer, and loop() leaves it out when choosing its timeout.
  ngtcp2_tstamp nextExpiryLocked() const { return closed_ ? UINT64_MAX : ngtcp2_conn_get_expiry(conn_); }
  void writeCloseLocked(const ngtcp2_connection_close_error& cc);
  void closeLocked(const Error& cause);
  bool closedLocked() const { return closed_; }
  bool handshakeDoneLocked() const { return handshakeDone_; }
  // Start and Dial dereference this as soon as the connection is closed, so closing must always
  // set a cause.
  const std::optional<Error>& closeCause() const { return closeCause_; }
  std::condition_variable& handshakeCv() { return hsCv_; }
  // Must go with an entry in Core::byCid: removeLocked erases exactly the IDs recorded here.
  void addCidLocked(std::string cid) { cids_.push_back(std::move(cid)); }
  const std::vector<std::string>& cidsLocked() const { return cids_; }

 private:
  static int verifyCb(gnutls_session_t tls);
  // ngtcp2's TLS glue gets from the session to the connection through this, so ref_.user_data has
  // to point at the QuicConn.
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConn*>(ref->user_data)->conn_;
  }
  static void randCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }
  static int newCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
  static int removeCidCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int handshakeDoneCb(ngtcp2_conn*, void* user);
  static int streamOpenCb(ngtcp2_conn*, int64_t id, void* user);
  static int recvStreamDataCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                              size_t len, void* user, void*);
  static int ackedCb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*);
  static int streamCloseCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*);
  static int streamResetCb(ngtcp2_conn*, int64_t id, uint64_t finalSize, uint64_t code, void* user, void*);

  StreamStatePtr newStateLocked(int64_t id, bool inbound);
  StreamStatePtr streamLocked(int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  // A FIN is work even with no bytes left: with sent = queued = 100, localFin set and finSent
  // clear, the stream still has to be written.
  bool hasWorkLocked(const Stream::State& s) const { return s.sent < s.queued || (s.localFin && !s.finSent); }
  void wakeLocked() { ep_->sock->Wake(); }
  // Returns the flow-control credit of `n` bytes read or dropped.
  void consumedLocked(int64_t id, size_t n) {
    // Both windows must grow: the peer is limited per stream and over the whole connection, and
    // leaving out either would stall it in the end. The wake lets the endpoint's thread send the
    // new limits soon.
    if (n == 0 || closed_) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    wakeLocked();
  }
  SteadyDuration rttLocked() const {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    return std::chrono::nanoseconds(st.smoothed_rtt);
  }
  // The path only points at the addresses, so `remote` must outlive it. The const_casts are there
  // to match ngtcp2's field types.
  ngtcp2_path pathLocked(const SockAddr& remote) {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(const_cast<uint8_t*>(ep_->sock->Local().storage)),
                        ep_->sock->Local().len},
                       {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<uint8_t*>(remote.storage)), remote.len},
                       nullptr};
  }

  std::shared_ptr<Core> ep_;
  const bool server_;
  // Set by Dial and empty for inbound connections, whose peer is not known beforehand.
  const std::optional<PeerID> expected_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  SockAddr remote_;
  std::optional<Error> verifyError_;
  bool handshakeDone_ = false, closed_ = false, started_ = false;
  std::atomic<bool> closedFlag_{false};
  std::optional<Error> closeCause_;
  // Waited on with Core::mu, by Dial.
  std::condition_variable hsCv_;
  std::vector<std::string> cids_;
  std::map<int64_t, StreamStatePtr> streams_;
  std::set<int64_t> pending_;  // streams with data or a FIN to send
  int64_t lastSent_ = -1;
  std::vector<StreamStatePtr> held_;  // streams the peer opened before Start
  Hooks hooks_;
};

}  // namespace tavik::p2p::detail
