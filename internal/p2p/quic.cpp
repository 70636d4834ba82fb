// QUIC connections on ngtcp2 with GnuTLS (TLS 1.3, ALPN "libp2p", the
// libp2p certificate both ways). One endpoint per UDP socket: a thread reads
// the datagrams, runs the timers and writes the packets; callers' stream
// operations take the endpoint's mutex, which guards every ngtcp2 and stream
// state of its connections.
#include "p2p/quic.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"

namespace tavik::p2p::detail {

class QuicConn;

struct QuicEndpoint::Core : std::enable_shared_from_this<QuicEndpoint::Core> {
  Config cfg;
  std::unique_ptr<UdpSocket> sock;
  Multiaddr addr;
  gnutls_certificate_credentials_t cred = nullptr;
  uint8_t resetSecret[32] = {};

  std::mutex mu;
  bool closed = false;
  std::map<std::string, std::shared_ptr<QuicConn>> byCid;
  std::vector<std::shared_ptr<QuicConn>> conns;
  size_t handshaking = 0;  // inbound connections before their handshake is done
  // Callbacks to run with no lock held.
  std::vector<std::function<void()>> events;
  // A packet the socket did not take yet.
  struct Blocked {
    Bytes data;
    SockAddr to;
  };
  std::optional<Blocked> blocked;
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

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Core = QuicEndpoint::Core;

constexpr size_t kCidLen = 16;
constexpr size_t kMaxPacket = 1500;
// Written and not yet acknowledged, per stream, before writers wait.
constexpr uint64_t kMaxStreamSendBuffer = 1 << 20;
constexpr size_t kMaxWriteChunk = 64 * 1024;
constexpr size_t kPacketsPerRound = 64;
constexpr uint64_t kConnWindow = 1 << 20;
constexpr uint64_t kMaxConnWindow = 64 << 20;

const char* const kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
constexpr std::string_view kAlpn = "libp2p";

ngtcp2_tstamp nowTs() { return static_cast<ngtcp2_tstamp>(Clock::now().time_since_epoch().count()); }
ngtcp2_duration ns(SteadyDuration d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
std::string cidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void randomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();  // no randomness: nothing is safe
}

Error quicError(int liberr) { return Errorf("quic: {}", ngtcp2_strerror(liberr)); }

}  // namespace

// ---------------------------------------------------------------------------
// A connection

class QuicConn final : public Session {
 public:
  QuicConn(std::shared_ptr<Core> ep, bool server, ConnInfo info, PeerID local, std::optional<PeerID> expected)
      : Session(std::move(info), std::move(local)),
        ep_(std::move(ep)),
        server_(server),
        expected_(std::move(expected)) {}
  ~QuicConn() override {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
  }

  Status initLocked(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const SockAddr& remote, uint32_t version,
                    const ngtcp2_cid* odcid);

  void Start(Hooks hooks) override {
    std::vector<StreamStatePtr> held;
    {
      std::lock_guard lock(ep_->mu);
      hooks_ = std::move(hooks);
      started_ = true;
      held.swap(held_);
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
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Fail("quic: the peer allows no more streams now");
    if (rv != 0) return Fail(quicError(rv));
    auto s = newStateLocked(id, false);
    return s;
  }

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
  ngtcp2_tstamp nextExpiryLocked() const { return closed_ ? UINT64_MAX : ngtcp2_conn_get_expiry(conn_); }
  void writeCloseLocked(const ngtcp2_connection_close_error& cc);
  void closeLocked(const Error& cause);
  bool closedLocked() const { return closed_; }
  bool handshakeDoneLocked() const { return handshakeDone_; }
  const std::optional<Error>& closeCause() const { return closeCause_; }
  std::condition_variable& handshakeCv() { return hsCv_; }
  void addCidLocked(std::string cid) { cids_.push_back(std::move(cid)); }
  const std::vector<std::string>& cidsLocked() const { return cids_; }

 private:
  static int verifyCb(gnutls_session_t tls);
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
  bool hasWorkLocked(const Stream::State& s) const { return s.sent < s.queued || (s.localFin && !s.finSent); }
  void wakeLocked() { ep_->sock->Wake(); }
  // Returns the flow-control credit of `n` bytes read or dropped.
  void consumedLocked(int64_t id, size_t n) {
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
  ngtcp2_path pathLocked(const SockAddr& remote) {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(const_cast<uint8_t*>(ep_->sock->Local().storage)),
                        ep_->sock->Local().len},
                       {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<uint8_t*>(remote.storage)), remote.len},
                       nullptr};
  }

  std::shared_ptr<Core> ep_;
  const bool server_;
  const std::optional<PeerID> expected_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  SockAddr remote_;
  std::optional<Error> verifyError_;
  bool handshakeDone_ = false, closed_ = false, started_ = false;
  std::atomic<bool> closedFlag_{false};
  std::optional<Error> closeCause_;
  std::condition_variable hsCv_;
  std::vector<std::string> cids_;
  std::map<int64_t, StreamStatePtr> streams_;
  std::set<int64_t> pending_;  // streams with data or a FIN to send
  int64_t lastSent_ = -1;
  std::vector<StreamStatePtr> held_;  // streams the peer opened before Start
  Hooks hooks_;
};

Status QuicConn::initLocked(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const SockAddr& remote,
                            uint32_t version, const ngtcp2_cid* odcid) {
  remote_ = remote;
  ngtcp2_callbacks cb{};
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = newCidCb;
  cb.remove_connection_id = removeCidCb;
  cb.handshake_completed = handshakeDoneCb;
  cb.stream_open = streamOpenCb;
  cb.recv_stream_data = recvStreamDataCb;
  cb.acked_stream_data_offset = ackedCb;
  cb.stream_close = streamCloseCb;
  cb.stream_reset = streamResetCb;

  const Limits& lim = ep_->cfg.limits;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = nowTs();
  settings.handshake_timeout = ns(lim.handshakeTimeout);
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = lim.maxStreamWindow;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kInitialWindow;
  params.initial_max_stream_data_bidi_remote = kInitialWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = lim.maxInboundStreams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = ns(lim.idleTimeout);
  if (odcid) params.original_dcid = *odcid;

  ngtcp2_path path = pathLocked(remote_);
  int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params,
                                            nullptr, this)
                   : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params,
                                            nullptr, this);
  if (rv != 0) return Fail(quicError(rv));
  ngtcp2_conn_set_keep_alive_timeout(conn_, ns(lim.idleTimeout / 3));

  if (gnutls_init(&tls_, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return Fail("quic: tls session");
  if (gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0) return Fail("quic: tls priorities");
  int cfg = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                    : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (cfg != 0) return Fail("quic: tls session setup");
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->cred) != 0)
    return Fail("quic: tls credentials");
  if (server_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  if (gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return Fail("quic: alpn");
  gnutls_session_set_verify_function(tls_, verifyCb);
  ref_.get_conn = getConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return Ok();
}

// ---------------------------------------------------------------------------
// Callbacks (the endpoint's mutex is held: they run inside ngtcp2 calls)

int QuicConn::verifyCb(gnutls_session_t tls) {
  auto* c =
      static_cast<QuicConn*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(tls))->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls, &n);
  if (!certs || n != 1) {
    c->verifyError_ = Error("quic: the peer must send exactly one certificate");
    return -1;
  }
  auto key = VerifyTlsCertificate({certs[0].data, certs[0].size});
  if (!key) {
    c->verifyError_ = key.error();
    return -1;
  }
  auto id = PeerID::FromPublicKey(*key);
  if (!id) {
    c->verifyError_ = id.error();
    return -1;
  }
  if (c->expected_ && *id != *c->expected_) {
    c->verifyError_ =
        Error::Wrapped(fmt::format("quic: peer is {}, expected {}", id->String(), c->expected_->String()),
                       ErrPeerIDMismatch);
    return -1;
  }
  c->info_.remote = *id;
  return 0;
}

int QuicConn::newCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto* c = static_cast<QuicConn*>(user);
  randomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep_->resetSecret, sizeof c->ep_->resetSecret,
                                                   cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  std::string key = cidKey(cid->data, cid->datalen);
  c->ep_->byCid[key] = std::static_pointer_cast<QuicConn>(c->shared_from_this());
  c->cids_.push_back(std::move(key));
  return 0;
}

int QuicConn::removeCidCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = static_cast<QuicConn*>(user);
  std::string key = cidKey(cid->data, cid->datalen);
  c->ep_->byCid.erase(key);
  std::erase(c->cids_, key);
  return 0;
}

int QuicConn::handshakeDoneCb(ngtcp2_conn*, void* user) {
  auto* c = static_cast<QuicConn*>(user);
  if (c->info_.remote.Empty()) return NGTCP2_ERR_CALLBACK_FAILURE;  // no verified certificate
  c->handshakeDone_ = true;
  c->hsCv_.notify_all();
  if (c->server_) {
    --c->ep_->handshaking;
    auto self = std::static_pointer_cast<QuicConn>(c->shared_from_this());
    if (c->ep_->cfg.onConn) c->ep_->events.push_back([on = c->ep_->cfg.onConn, self] { on(self); });
  }
  return 0;
}

StreamStatePtr QuicConn::newStateLocked(int64_t id, bool inbound) {
  auto s = std::make_shared<Stream::State>();
  s->session = shared_from_this();
  s->quicID = id;
  s->id = static_cast<uint32_t>(id >> 2);
  s->inbound = inbound;
  s->epochStart = Clock::now();
  streams_[id] = s;
  return s;
}

int QuicConn::streamOpenCb(ngtcp2_conn*, int64_t id, void* user) {
  auto* c = static_cast<QuicConn*>(user);
  if ((id & 0x2) != 0) return 0;  // unidirectional: not used by libp2p (and not allowed to us)
  auto s = c->newStateLocked(id, true);
  if (!c->started_) {
    c->held_.push_back(s);
  } else if (c->hooks_.onStream) {
    c->ep_->events.push_back([on = c->hooks_.onStream, s] { on(s); });
  }
  return 0;
}

int QuicConn::recvStreamDataCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                               size_t len, void* user, void*) {
  auto* c = static_cast<QuicConn*>(user);
  auto s = c->streamLocked(id);
  if (!s || s->readClosed || s->reset) {
    // Nobody reads it: the credit goes back at once.
    if (len > 0) {
      ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
      ngtcp2_conn_extend_max_offset(c->conn_, len);
    }
    return 0;
  }
  if (len > 0) {
    Stream::State::Chunk chunk{std::unique_ptr<uint8_t[]>(new uint8_t[len]), len};
    std::memcpy(chunk.data.get(), data, len);
    s->recv.push_back(std::move(chunk));
    s->buffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->remoteFin = true;
  s->readCv.notify_all();
  return 0;
}

int QuicConn::ackedCb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto* c = static_cast<QuicConn*>(user);
  auto s = c->streamLocked(id);
  if (!s) return 0;
  uint64_t end = offset + len;
  while (!s->sendq.empty() && s->sendBase + s->sendq.front().size <= end) {
    s->sendBase += s->sendq.front().size;
    s->sendq.pop_front();
  }
  s->writeCv.notify_all();
  return 0;
}

int QuicConn::streamCloseCb(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
  auto* c = static_cast<QuicConn*>(user);
  auto s = c->streamLocked(id);
  if (s) {
    // Closed before the peer finished its side: it was aborted.
    if (!s->remoteFin && !s->readClosed) s->reset = true;
    s->removed = true;
    s->sendq.clear();
    s->readCv.notify_all();
    s->writeCv.notify_all();
    c->streams_.erase(id);
    c->pending_.erase(id);
  }
  if (!ngtcp2_conn_is_local_stream(c->conn_, id)) ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
  return 0;
}

int QuicConn::streamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
  auto* c = static_cast<QuicConn*>(user);
  // The peer aborted its sending side (a full abort also stops ours, with
  // a STOP_SENDING of its own).
  if (auto s = c->streamLocked(id)) {
    s->reset = true;
    s->readCv.notify_all();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Packets in and out

void QuicConn::readLocked(std::span<const uint8_t> data, const SockAddr& from, ngtcp2_tstamp ts) {
  if (closed_) return;
  ngtcp2_path path = pathLocked(from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), ts);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    closeLocked(Error("quic: the peer closed the connection"));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    closeLocked(quicError(rv));
    return;
  }
  ngtcp2_connection_close_error cc;
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_),
                                                                nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  }
  writeCloseLocked(cc);
  closeLocked(verifyError_ ? *verifyError_ : quicError(rv));
}

void QuicConn::expiryLocked(ngtcp2_tstamp ts) {
  if (closed_ || ngtcp2_conn_get_expiry(conn_) > ts) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    closeLocked(Error(handshakeDone_ ? "quic: connection idle" : "quic: handshake timed out"));
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  writeCloseLocked(cc);
  closeLocked(quicError(rv));
}

void QuicConn::writeLocked(ngtcp2_tstamp ts) {
  if (closed_ || ep_->blocked) return;
  uint8_t buf[kMaxPacket];
  size_t destlen = std::min(sizeof buf, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::set<int64_t> skip;  // blocked by flow control in this round
  size_t packets = 0;
  while (packets < kPacketsPerRound) {
    StreamStatePtr s;
    for (size_t tries = pending_.size(); tries > 0 && !s; --tries) {
      auto it = pending_.upper_bound(lastSent_);
      if (it == pending_.end()) it = pending_.begin();
      lastSent_ = *it;
      if (skip.count(*it)) continue;
      s = streamLocked(*it);
      if (!s) pending_.erase(it);
    }
    int64_t sid = -1;
    ngtcp2_vec vec[16];
    size_t nvec = 0, total = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->quicID;
      uint64_t off = s->sendBase;
      for (auto& ch : s->sendq) {
        uint64_t end = off + ch.size;
        if (end > s->sent && nvec < std::size(vec)) {
          size_t start = static_cast<size_t>(std::max(off, s->sent) - off);
          vec[nvec++] = {ch.data.get() + start, ch.size - start};
          total += ch.size - start;
        }
        off = end;
      }
      if (s->localFin && !s->finSent && s->sent + total == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, destlen, &ndatalen, flags, sid, vec, nvec, ts);
    auto consume = [&] {
      if (!s || ndatalen < 0) return;
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->finSent = true;
      if (!hasWorkLocked(*s)) pending_.erase(sid);
    };
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        bool progressed = ndatalen > 0 || (flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
        consume();
        if (!progressed) skip.insert(sid);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        skip.insert(sid);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The peer asked this side to stop (STOP_SENDING): the stack reset
        // the sending side; the writer learns it here.
        s->sendStopped = true;
        s->sendq.clear();
        s->writeCv.notify_all();
        pending_.erase(sid);
        continue;
      }
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(nwrite), nullptr, 0);
      writeCloseLocked(cc);
      closeLocked(quicError(static_cast<int>(nwrite)));
      return;
    }
    consume();
    if (nwrite == 0) break;
    ++packets;
    if (!ep_->sendLocked({buf, static_cast<size_t>(nwrite)}, remote_)) break;
  }
  if (packets == kPacketsPerRound) ep_->more = true;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

void QuicConn::writeCloseLocked(const ngtcp2_connection_close_error& cc) {
  if (closed_ || !conn_ || ngtcp2_conn_is_in_closing_period(conn_) ||
      ngtcp2_conn_is_in_draining_period(conn_))
    return;
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &cc, nowTs());
  if (n > 0) ep_->sendLocked({buf, static_cast<size_t>(n)}, remote_);
}

void QuicConn::closeLocked(const Error& cause) {
  if (closed_) return;
  closed_ = true;
  closedFlag_.store(true);
  closeCause_ = cause;
  if (server_ && !handshakeDone_) --ep_->handshaking;
  for (auto& [id, s] : streams_) {
    s->removed = true;
    s->sendq.clear();
    s->readCv.notify_all();
    s->writeCv.notify_all();
  }
  streams_.clear();
  pending_.clear();
  held_.clear();
  hsCv_.notify_all();
  if (started_ && hooks_.onClose) ep_->events.push_back([on = hooks_.onClose, cause] { on(cause); });
  ep_->removeLocked(this);
}

// ---------------------------------------------------------------------------
// Stream operations

Result<size_t> QuicConn::Read(Stream::State& s, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lock(ep_->mu);
  for (;;) {
    if (s.buffered > 0) break;
    if (s.reset) return Fail(ErrStreamReset);
    if (s.remoteFin) return size_t{0};
    if (s.readClosed || closed_ || s.removed) return Fail(ErrClosed);
    if (Clock::now() >= s.readDeadline) return Fail(ErrTimeout);
    if (s.readDeadline == TimePoint::max()) {
      s.readCv.wait(lock);
    } else {
      s.readCv.wait_until(lock, s.readDeadline);
    }
  }
  size_t n = 0;
  while (n < buf.size() && !s.recv.empty()) {
    auto& front = s.recv.front();
    size_t k = std::min(buf.size() - n, front.size - s.recvOff);
    std::memcpy(buf.data() + n, front.data.get() + s.recvOff, k);
    n += k;
    s.recvOff += k;
    if (s.recvOff == front.size) {
      s.recv.pop_front();
      s.recvOff = 0;
    }
  }
  s.buffered -= n;
  consumedLocked(s.quicID, n);
  return n;
}

Status QuicConn::Write(Stream::State& s, std::span<const uint8_t> data) {
  std::unique_lock lock(ep_->mu);
  while (!data.empty()) {
    for (;;) {
      if (s.sendStopped) return Fail(ErrStreamReset);
      if (s.localFin || closed_ || s.removed) return Fail(ErrClosed);
      if (s.queued - s.sendBase < kMaxStreamSendBuffer) break;
      if (Clock::now() >= s.writeDeadline) return Fail(ErrTimeout);
      if (s.writeDeadline == TimePoint::max()) {
        s.writeCv.wait(lock);
      } else {
        s.writeCv.wait_until(lock, s.writeDeadline);
      }
    }
    size_t room = static_cast<size_t>(kMaxStreamSendBuffer - (s.queued - s.sendBase));
    size_t n = std::min({data.size(), room, kMaxWriteChunk});
    Stream::State::Chunk chunk{std::unique_ptr<uint8_t[]>(new uint8_t[n]), n};
    std::memcpy(chunk.data.get(), data.data(), n);
    s.sendq.push_back(std::move(chunk));
    s.queued += n;
    pending_.insert(s.quicID);
    wakeLocked();
    data = data.subspan(n);
  }
  return Ok();
}

void QuicConn::CloseWrite(Stream::State& s) {
  std::lock_guard lock(ep_->mu);
  if (s.localFin || s.sendStopped || s.removed || closed_) return;
  s.localFin = true;
  pending_.insert(s.quicID);
  wakeLocked();
}

void QuicConn::CloseStream(Stream::State& s) {
  std::lock_guard lock(ep_->mu);
  if (s.removed || closed_) return;
  s.readClosed = true;
  size_t dropped = s.buffered;
  s.recv.clear();
  s.recvOff = 0;
  s.buffered = 0;
  s.closedAt = Clock::now();
  if (!s.remoteFin && !s.reset) ngtcp2_conn_shutdown_stream_read(conn_, s.quicID, 0);
  consumedLocked(s.quicID, dropped);
  if (!s.localFin && !s.sendStopped) {
    s.localFin = true;
    pending_.insert(s.quicID);
  }
  s.readCv.notify_all();
  s.writeCv.notify_all();
  wakeLocked();
}

void QuicConn::Reset(Stream::State& s) {
  std::lock_guard lock(ep_->mu);
  if ((s.reset && s.sendStopped) || s.removed || closed_) return;
  s.reset = true;
  s.sendStopped = true;
  ngtcp2_conn_shutdown_stream(conn_, s.quicID, 0);
  if (s.buffered > 0) ngtcp2_conn_extend_max_offset(conn_, s.buffered);
  s.recv.clear();
  s.buffered = 0;
  s.sendq.clear();
  pending_.erase(s.quicID);
  s.readCv.notify_all();
  s.writeCv.notify_all();
  wakeLocked();
}

// ---------------------------------------------------------------------------
// The endpoint

bool Core::sendLocked(std::span<const uint8_t> data, const SockAddr& to) {
  if (!blocked) {
    auto r = sock->Send(data, to);
    if (r != UdpSocket::Sent::kBlocked) return true;  // a failed send is a lost packet: QUIC sends it again
    blocked = Blocked{Bytes(data.begin(), data.end()), to};
  }
  return false;
}

void Core::flushBlockedLocked() {
  if (blocked && sock->Send(blocked->data, blocked->to) != UdpSocket::Sent::kBlocked) blocked.reset();
}

void Core::removeLocked(QuicConn* c) {
  for (const auto& cid : c->cidsLocked()) {
    auto it = byCid.find(cid);
    if (it != byCid.end() && it->second.get() == c) byCid.erase(it);
  }
  std::erase_if(conns, [&](const auto& p) { return p.get() == c; });
}

void Core::dispatch() {
  std::vector<std::function<void()>> ev;
  {
    std::lock_guard lock(mu);
    ev.swap(events);
  }
  for (auto& f : ev) f();
}

void Core::handleLocked(std::span<const uint8_t> data, const SockAddr& from) {
  // ngtcp2 asserts on an empty packet, and anyone can send one.
  if (data.empty()) return;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  if (auto it = byCid.find(cidKey(vc.dcid, vc.dcidlen)); it != byCid.end()) {
    auto c = it->second;
    c->readLocked(data, from, nowTs());
    return;
  }
  if (!cfg.accept || closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (handshaking >= cfg.limits.maxPendingHandshakes || (cfg.mayAccept && !cfg.mayAccept())) return;
  ConnInfo info{PeerID(), addr, QuicMultiaddr(from), false, true};
  auto c = std::make_shared<QuicConn>(shared_from_this(), true, std::move(info), cfg.self, std::nullopt);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randomBytes(scid.data, kCidLen);
  if (auto st = c->initLocked(hd.scid, scid, from, hd.version, &hd.dcid); !st) {
    cfg.log.Debug("quic: inbound connection refused", {{"err", st.error()}});
    return;
  }
  ++handshaking;
  conns.push_back(c);
  for (const ngtcp2_cid* cid : {&scid, &hd.dcid}) {
    std::string key = cidKey(cid->data, cid->datalen);
    byCid[key] = c;
    c->addCidLocked(std::move(key));
  }
  c->readLocked(data, from, nowTs());
}

void Core::loop() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    SteadyDuration timeout = 1s;
    bool wantWrite;
    {
      std::lock_guard lock(mu);
      if (closed) break;
      ngtcp2_tstamp ts = nowTs(), next = UINT64_MAX;
      for (const auto& c : conns) next = std::min(next, c->nextExpiryLocked());
      if (more) {
        timeout = SteadyDuration::zero();
      } else if (next != UINT64_MAX) {
        timeout = next > ts ? std::chrono::nanoseconds(next - ts) : SteadyDuration::zero();
      }
      wantWrite = blocked.has_value();
    }
    auto ready = sock->Wait(timeout, wantWrite);
    {
      std::lock_guard lock(mu);
      if (closed) break;
      flushBlockedLocked();
      if (ready.readable) {
        for (int i = 0; i < 256; ++i) {
          SockAddr from;
          auto n = sock->Recv(buf, from);
          if (!n) break;
          handleLocked({buf.data(), *n}, from);
        }
      }
      more = false;
      ngtcp2_tstamp ts = nowTs();
      auto list = conns;
      for (const auto& c : list) c->expiryLocked(ts);
      for (const auto& c : list) c->writeLocked(ts);
    }
    dispatch();
  }
}

bool IsQuicAddr(const Multiaddr& addr) {
  auto cs = addr.Components();
  if (!cs.empty() && cs.back().proto == Proto::kP2P) cs.pop_back();
  return cs.size() == 3 && (cs[0].proto == Proto::kIP4 || cs[0].proto == Proto::kIP6) &&
         cs[1].proto == Proto::kUDP && cs[2].proto == Proto::kQUICv1;
}

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::Open(const Multiaddr& addr, Config cfg) {
  if (!IsQuicAddr(addr)) return Fail(Errorf("not a quic-v1 address: {}", addr.String()));
  TAVIK_ASSIGN(SockAddr sa, UdpSockAddr(addr));
  auto core = std::make_shared<Core>();
  core->cfg = std::move(cfg);
  randomBytes(core->resetSecret, sizeof core->resetSecret);
  if (gnutls_certificate_allocate_credentials(&core->cred) != 0) return Fail("quic: tls credentials");
  const auto& cert = core->cfg.cert;
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.certPem.data())),
                   static_cast<unsigned>(cert.certPem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.keyPem.data())),
                   static_cast<unsigned>(cert.keyPem.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(core->cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
      rv < 0)
    return Fail(Errorf("quic: tls certificate: {}", gnutls_strerror(rv)));
  TAVIK_ASSIGN(core->sock, UdpSocket::Bind(sa));
  core->addr = QuicMultiaddr(core->sock->Local());
  try {
    core->thread = std::thread([core = core.get()] { core->loop(); });
  } catch (const std::system_error&) {
    return Fail("quic: could not start the endpoint's thread");
  }
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(core)));
}

QuicEndpoint::~QuicEndpoint() { Close(); }

const Multiaddr& QuicEndpoint::Addr() const { return core_->addr; }

size_t QuicEndpoint::NumConns() const {
  std::lock_guard lock(core_->mu);
  return core_->conns.size();
}

void QuicEndpoint::Close() {
  {
    std::lock_guard lock(core_->mu);
    if (!core_->closed) {
      auto list = core_->conns;
      for (const auto& c : list) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_set_application_error(&cc, kGoAwayNormal, nullptr, 0);
        c->writeCloseLocked(cc);
        c->closeLocked(Error("quic: endpoint closed"));
      }
      core_->closed = true;
    }
  }
  core_->sock->Wake();
  if (core_->thread.joinable() && core_->thread.get_id() != std::this_thread::get_id()) core_->thread.join();
  core_->dispatch();
}

Result<std::shared_ptr<Session>> QuicEndpoint::Dial(const Context& ctx, const Multiaddr& addr,
                                                    const PeerID& expected) {
  if (!IsQuicAddr(addr)) return Fail(Errorf("not a quic-v1 address: {}", addr.String()));
  TAVIK_ASSIGN(SockAddr to, UdpSockAddr(addr));
  auto family = [](const SockAddr& a) { return reinterpret_cast<const sockaddr*>(a.storage)->sa_family; };
  if (family(to) != family(core_->sock->Local()))
    return Fail(Errorf("dial {}: no quic socket of that address family", addr.String()));
  std::shared_ptr<QuicConn> c;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return Fail(ErrClosed);
    ConnInfo info{expected, core_->addr, QuicMultiaddr(to), false, false};
    c = std::make_shared<QuicConn>(core_, false, std::move(info), core_->cfg.self, expected);
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    randomBytes(dcid.data, dcid.datalen);
    scid.datalen = kCidLen;
    randomBytes(scid.data, kCidLen);
    TAVIK_TRY(c->initLocked(dcid, scid, to, NGTCP2_PROTO_VER_V1, nullptr));
    core_->conns.push_back(c);
    std::string key = cidKey(scid.data, scid.datalen);
    core_->byCid[key] = c;
    c->addCidLocked(std::move(key));
    core_->sock->Wake();
  }
  auto reg = ctx.OnDone([core = core_, c] {
    std::lock_guard lock(core->mu);
    c->handshakeCv().notify_all();
  });
  Error err("quic: handshake timed out");
  {
    std::unique_lock lock(core_->mu);
    TimePoint deadline = Clock::now() + core_->cfg.limits.handshakeTimeout;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    c->handshakeCv().wait_until(lock, deadline,
                                [&] { return c->handshakeDoneLocked() || c->closedLocked() || ctx.Done(); });
    if (c->handshakeDoneLocked() && !c->closedLocked()) return std::shared_ptr<Session>(c);
    if (c->closedLocked()) {
      err = *c->closeCause();
    } else {
      if (ctx.Done()) err = ctx.Cause();
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_application_error(&cc, kGoAwayNormal, nullptr, 0);
      c->writeCloseLocked(cc);
      c->closeLocked(err);
    }
  }
  core_->dispatch();
  return Fail(Error::Wrapped(fmt::format("dial {}: {}", addr.String(), err.Message()), err));
}

void QuicEndpoint::SendRaw(std::span<const uint8_t> datagram, const Multiaddr& to) {
  auto sa = UdpSockAddr(to);
  if (!sa) return;
  std::lock_guard lock(core_->mu);
  if (!core_->closed && !core_->blocked) (void)core_->sock->Send(datagram, *sa);
}

void QuicEndpoint::Inject(std::span<const uint8_t> datagram, const Multiaddr& from) {
  auto sa = UdpSockAddr(from);
  if (!sa) return;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->handleLocked(datagram, *sa);
  }
  core_->dispatch();
}

}  // namespace tavik::p2p::detail
