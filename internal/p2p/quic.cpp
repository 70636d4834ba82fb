// QUIC connections on ngtcp2 with GnuTLS (TLS 1.3, ALPN "libp2p", the
// libp2p certificate both ways): the callbacks, packets in and out, and the
// stream operations. The endpoint (quic_endpoint.cpp) owns the socket and
// the thread; callers' stream operations take its mutex, which guards every
// ngtcp2 and stream state of its connections.
#include <algorithm>
#include <cstring>

#include "p2p/quic_conn.h"

namespace tavik::p2p::detail {

// Builds the ngtcp2 connection first, then the TLS session, and ties the two together at the end.
// Both keep raw pointers into this object, so it must not move while they exist.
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
  // The timestamps passed to later calls must come from this same clock.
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
  // Peers may open no unidirectional streams, as streamOpenCb expects.
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = ns(lim.idleTimeout);
  // A server has to echo the destination ID of the client's first packet, which lets the client
  // check that nobody altered it on the way.
  if (odcid) params.original_dcid = *odcid;

  ngtcp2_path path = pathLocked(remote_);
  int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params,
                                            nullptr, this)
                   : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params,
                                            nullptr, this);
  if (rv != 0) return Fail(quicError(rv));
  // Three keep-alives fit in one idle period, so a lost one does not end a quiet connection: an
  // idle timeout of 30 s gives one every 10 s.
  ngtcp2_conn_set_keep_alive_timeout(conn_, ns(lim.idleTimeout / 3));

  // QUIC does not use TLS's EndOfEarlyData message, hence the flag.
  if (gnutls_init(&tls_, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return Fail("quic: tls session");
  if (gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0) return Fail("quic: tls priorities");
  int cfg = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                    : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (cfg != 0) return Fail("quic: tls session setup");
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->cred) != 0)
    return Fail("quic: tls credentials");
  // Without this a client could finish the handshake with no certificate, and its peer ID would be
  // unknown.
  if (server_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  if (gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return Fail("quic: alpn");
  gnutls_session_set_verify_function(tls_, verifyCb);
  // The session pointer has to be this reference, not the QuicConn: ngtcp2's crypto helpers read
  // it to find the connection, and verifyCb reaches this object through its user_data.
  ref_.get_conn = getConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return Ok();
}

// ---------------------------------------------------------------------------
// Callbacks (the endpoint's mutex is held: they run inside ngtcp2 calls)

int QuicConn::verifyCb(gnutls_session_t tls) {
  // Runs during the handshake; -1 aborts it. The reason is kept in verifyError_, which readLocked
  // reports in place of the general crypto error.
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
  // Checked only when a certain peer is expected; otherwise whichever ID the certificate proves is
  // accepted.
  if (c->expected_ && *id != *c->expected_) {
    c->verifyError_ =
        Error::Wrapped(fmt::format("quic: peer is {}, expected {}", id->String(), c->expected_->String()),
                       ErrPeerIDMismatch);
    return -1;
  }
  // Set only after every check has passed; handshakeDoneCb takes a nonempty ID as proof of that.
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
  // Packets find their connection by this key. byCid and cids_ must hold the same IDs, so
  // removeCidCb erases from both.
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
    // A server connection gives up its place in this count once: here, or in closeLocked if it
    // ends before handshakeDone_ is set.
    --c->ep_->handshaking;
    auto self = std::static_pointer_cast<QuicConn>(c->shared_from_this());
    // Queued, not called, because the endpoint's mutex is held and ngtcp2 is in the middle of a
    // call. The captured pointer keeps the connection alive until the event has run.
    if (c->ep_->cfg.onConn) c->ep_->events.push_back([on = c->ep_->cfg.onConn, self] { on(self); });
  }
  return 0;
}

StreamStatePtr QuicConn::newStateLocked(int64_t id, bool inbound) {
  auto s = std::make_shared<Stream::State>();
  s->session = shared_from_this();
  s->quicID = id;
  // The two low bits of a QUIC stream ID tell who opened it and its direction. IDs 8 and 9 both
  // give 2 here, so lookups must use quicID.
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
  // Streams that arrive before the connection is started wait in held_, as there are no hooks to
  // tell yet.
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
    // ngtcp2's buffer is valid only during this callback, so the bytes are copied. No credit is
    // returned here: Read and CloseStream do that through consumedLocked, so a slow reader holds
    // back the peer.
    Stream::State::Chunk chunk{NewBuffer(len), len};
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
  // A chunk is freed only when all of it is acknowledged, because ngtcp2 may resend from its
  // memory. With chunks of 1000 and 500 bytes from offset 0, an ack up to 1200 frees the first and
  // moves sendBase to 1000; the second waits for 1500.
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
  // The peer's stream limit counts all streams it ever opened, so each one that ends must raise it
  // by one, or the peer would run out after maxInboundStreams.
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
  // The peer has already closed, so no close packet is sent back.
  if (rv == NGTCP2_ERR_DRAINING) {
    closeLocked(Error("quic: the peer closed the connection"));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    closeLocked(quicError(rv));
    return;
  }
  ngtcp2_connection_close_error cc;
  // A TLS failure is reported to the peer by its alert, other failures by the transport error that
  // matches the library code.
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_),
                                                                nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  }
  // Has to precede closeLocked, since writeCloseLocked sends nothing once closed_ is set.
  writeCloseLocked(cc);
  closeLocked(verifyError_ ? *verifyError_ : quicError(rv));
}

void QuicConn::expiryLocked(ngtcp2_tstamp ts) {
  if (closed_ || ngtcp2_conn_get_expiry(conn_) > ts) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv == 0) return;
  // An idle timeout closes silently; other timer failures tell the peer first.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    closeLocked(Error(handshakeDone_ ? "quic: connection idle" : "quic: handshake timed out"));
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  writeCloseLocked(cc);
  closeLocked(quicError(rv));
}

// Fills up to kPacketsPerRound packets, taking pending streams in turn and packing several into
// one packet where they fit. With no stream to send, it still writes what ngtcp2 itself has due,
// such as acknowledgements.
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
    // Round robin by stream ID: with 4, 8 and 12 pending and 8 served last, 12 is next and then 4.
    // tries limits the search to one pass, so it ends even when all are in skip.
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
        // sendBase is the offset of the first queued byte, sent that of the first byte not yet
        // handed to ngtcp2. With sendBase 1000, sent 1200 and chunks of 500 and 300, the first
        // contributes its last 300 bytes and the second all 300, so total is 600.
        if (end > s->sent && nvec < std::size(vec)) {
          size_t start = static_cast<size_t>(std::max(off, s->sent) - off);
          vec[nvec++] = {ch.data.get() + start, ch.size - start};
          total += ch.size - start;
        }
        off = end;
      }
      // FIN may go only with the last byte. If the 16 vectors could not hold everything, sent +
      // total stays below queued and FIN waits for a later call.
      if (s->localFin && !s->finSent && s->sent + total == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, destlen, &ndatalen, flags, sid, vec, nvec, ts);
    // ngtcp2 may take less than offered, or nothing (-1), so sent advances by what it took and FIN
    // counts only if everything queued went with it.
    auto consume = [&] {
      if (!s || ndatalen < 0) return;
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->finSent = true;
      if (!hasWorkLocked(*s)) pending_.erase(sid);
    };
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        // WRITE_MORE means the packet in buf still has room, and the next call continues it. A FIN
        // without data counts as progress; a stream that made none is skipped, or the loop could
        // spin on it.
        bool progressed = ndatalen > 0 || (flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
        consume();
        if (!progressed) skip.insert(sid);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Stays in pending_ and is tried again in a later round, when the peer may have granted
        // more credit.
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
    // Nothing is left to send, or congestion control allows no more for now.
    if (nwrite == 0) break;
    ++packets;
    if (!ep_->sendLocked({buf, static_cast<size_t>(nwrite)}, remote_)) break;
  }
  // Stopped by the round's limit, not for lack of data, so the endpoint is told that more may be
  // waiting.
  if (packets == kPacketsPerRound) ep_->more = true;
  // ngtcp2 paces the next burst from this time.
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
  // Later calls do nothing, so the first cause is kept and onClose is queued at most once.
  if (closed_) return;
  closed_ = true;
  closedFlag_.store(true);
  closeCause_ = cause;
  if (server_ && !handshakeDone_) --ep_->handshaking;
  for (auto& [id, s] : streams_) {
    // Callers may still hold these states, so each is marked and its waiters woken; a blocked
    // Write then returns ErrClosed.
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
  TAVIK_ASSIGN(bool readable, s.WaitReadable(lock, closed_));
  if (!readable) return size_t{0};
  size_t n = s.TakeReceived(buf);
  // Returns credit for just the bytes taken, which lets the peer send that many more.
  consumedLocked(s.quicID, n);
  return n;
}

Status QuicConn::Write(Stream::State& s, std::span<const uint8_t> data) {
  std::unique_lock lock(ep_->mu);
  while (!data.empty()) {
    for (;;) {
      // Checked again after every wait, since the mutex was released meanwhile. A stopped sending
      // side is tested first, so the writer sees a reset and not a plain close.
      if (s.sendStopped) return Fail(ErrStreamReset);
      if (s.localFin || closed_ || s.removed) return Fail(ErrClosed);
      // Counts all bytes not yet acknowledged, sent or not, so acknowledgements are what make
      // room. The deadline matters only while there is none.
      if (s.queued - s.sendBase < kMaxStreamSendBuffer) break;
      if (Clock::now() >= s.writeDeadline) return Fail(ErrTimeout);
      // A wait_until with the largest time point can overflow in clock conversion, so no deadline
      // means a plain wait.
      if (s.writeDeadline == TimePoint::max()) {
        s.writeCv.wait(lock);
      } else {
        s.writeCv.wait_until(lock, s.writeDeadline);
      }
    }
    size_t room = static_cast<size_t>(kMaxStreamSendBuffer - (s.queued - s.sendBase));
    // With room for 10 bytes, a write of 100 queues 10 and then waits for more room.
    size_t n = std::min({data.size(), room, kMaxWriteChunk});
    Stream::State::Chunk chunk{NewBuffer(n), n};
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
  // Needed even with an empty queue: FIN alone is work, and writeLocked visits only pending
  // streams.
  pending_.insert(s.quicID);
  wakeLocked();
}

void QuicConn::CloseStream(Stream::State& s) {
  std::lock_guard lock(ep_->mu);
  if (s.removed || closed_) return;
  // From now on recvStreamDataCb returns the credit for arriving data at once, and streamCloseCb
  // does not take the missing FIN for an abort. Data already written is still sent, followed by
  // FIN.
  s.readClosed = true;
  // Saved before the buffer is cleared, because unread bytes still count against the peer's
  // credit.
  size_t dropped = s.buffered;
  s.recv.clear();
  s.recvOff = 0;
  s.buffered = 0;
  s.closedAt = Clock::now();
  // Asks the peer to stop sending, which is pointless if it has finished or aborted.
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
  // A reset by the peer sets only reset, so a local Reset must still go on to abort the sending
  // side.
  if ((s.reset && s.sendStopped) || s.removed || closed_) return;
  s.reset = true;
  s.sendStopped = true;
  ngtcp2_conn_shutdown_stream(conn_, s.quicID, 0);
  // Only connection credit is returned: the stream takes no more data, but its unread bytes would
  // go on narrowing the window that all streams share.
  if (s.buffered > 0) ngtcp2_conn_extend_max_offset(conn_, s.buffered);
  s.recv.clear();
  s.buffered = 0;
  s.sendq.clear();
  pending_.erase(s.quicID);
  s.readCv.notify_all();
  s.writeCv.notify_all();
  wakeLocked();
}

}  // namespace tavik::p2p::detail
