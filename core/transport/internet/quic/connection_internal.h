// What the QUIC endpoint's files share: limits, helpers, the per-stream state and the
// connection's implementation. Included only by the files of this directory.
//
// Everything runs on the connection's executor. Incoming datagrams and timer expiries drive the
// ngtcp2 state machine; after each of them (and after every application call that produced
// something to send) Flush() writes all packets ngtcp2 has ready. Callbacks from ngtcp2 only
// update stream state and wake waiters: ngtcp2 must not be re-entered from its own callbacks.
//
// Stream data handed to ngtcp2 is not copied by it: it is read again for retransmissions until
// acknowledged, so every write is kept as a chunk of its own, at a stable address, until the
// peer has acknowledged it.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include "core/transport/internet/quic/connection.h"
#include "core/transport/internet/tls/keylog.h"
#include "core/transport/internet/tls/verify.h"

namespace kh::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using std::chrono::steady_clock;

namespace internal {

constexpr std::string_view kCaller = "transport/internet/quic";
// Length of the connection IDs this side chooses; the listener routes short-header packets by it.
constexpr size_t kCidLen = 18;
// Flow-control windows offered to the peer.
constexpr uint64_t kStreamWindow = 256 * 1024;
constexpr uint64_t kConnWindow = 1024 * 1024;
constexpr uint64_t kServerMaxStreams = 100;
// TLS 1.3 only, with the ciphers QUIC packet protection supports; QUIC has no compatibility
// mode (no ChangeCipherSpec).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE";

inline ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

inline void Random(uint8_t* dest, size_t len) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

inline std::vector<uint8_t> CidKey(const uint8_t* data, size_t len) { return std::vector<uint8_t>(data, data + len); }

// ngtcp2's sockaddr form of an endpoint; the storage lives in `addr`.
struct SockAddr {
  ngtcp2_sockaddr_union u{};
  ngtcp2_socklen len = 0;
  void Set(const udp::endpoint& ep) {
    len = static_cast<ngtcp2_socklen>(ep.size());
    std::memcpy(&u, ep.data(), ep.size());
  }
};

inline bool IsIPLiteral(const std::string& name) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  return !ec;
}


}  // namespace internal

using namespace internal;

struct StreamState {
  // Unacknowledged chunks in stream order; `base` is the stream offset of the first one.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t base = 0;
  uint64_t end = 0;   // offset after the last queued byte
  uint64_t sent = 0;  // offset of the next byte to hand to ngtcp2
  bool fin_queued = false;
  bool fin_sent = false;
  bool write_failed = false;

  std::vector<uint8_t> recv;
  size_t recv_pos = 0;
  bool recv_fin = false;
  bool reset = false;
  bool closed = false;
  uint64_t app_error = 0;
};

struct Connection::Impl {
  explicit Impl(Executor ex) : ex(ex), wake(ex, steady_clock::time_point::max()), timer(ex) {}
  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (own_cred) gnutls_certificate_free_credentials(own_cred);
  }

  Executor ex;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t own_cred = nullptr;
  std::shared_ptr<void> shared_cred;  // the listener's credentials, kept alive

  // Sending: the client's connected socket, or the listener's socket towards `remote`.
  std::shared_ptr<udp::socket> socket;
  udp::endpoint remote;
  SockAddr local_sa, remote_sa;
  ngtcp2_path path{};

  ClientConfig client_config;
  std::string verify_error;

  asio::steady_timer wake;   // never expires; cancelling it wakes every waiter
  asio::steady_timer timer;  // ngtcp2's next expiry

  bool handshake_done = false;
  bool ended = false;
  Error reason;
  std::map<int64_t, StreamState> streams;
  std::deque<int64_t> incoming;  // peer-opened streams not yet accepted
  size_t rr = 0;                 // round-robin start for sending

  // Server connections: the listener learns new connection IDs, finished handshakes and the end.
  std::function<void(const ngtcp2_cid&)> on_new_cid;
  std::function<void()> on_handshake;
  std::function<void()> on_end;

  void Wake() { wake.cancel(); }

  void End(Error why) {
    if (ended) return;
    ended = true;
    reason = std::move(why);
    timer.cancel();
    if (!server && socket) {
      boost::system::error_code ec;
      socket->close(ec);
    }
    Wake();
    if (on_end) {
      auto f = std::move(on_end);
      on_end = nullptr;
      f();
    }
  }

  void SendPacket(const uint8_t* data, size_t len) {
    if (!socket || !socket->is_open()) return;
    boost::system::error_code ec;
    // Non-blocking: a datagram the kernel cannot take now is lost, and QUIC's loss recovery
    // sends its content again.
    if (server)
      socket->send_to(asio::buffer(data, len), remote, 0, ec);
    else
      socket->send(asio::buffer(data, len), 0, ec);
  }

  // Writes and sends every packet ngtcp2 has ready, stream data included, then re-arms the timer.
  void Flush() {
    if (ended || !conn) return;
    std::array<uint8_t, 1500> buf;
    std::vector<int64_t> ready;
    for (auto& [id, st] : streams)
      if (!st.write_failed && (st.sent < st.end || (st.fin_queued && !st.fin_sent))) ready.push_back(id);
    if (!ready.empty()) std::rotate(ready.begin(), ready.begin() + static_cast<long>(rr++ % ready.size()), ready.end());
    size_t next = 0;
    ngtcp2_pkt_info pi{};
    for (;;) {
      int64_t sid = -1;
      StreamState* st = nullptr;
      std::array<ngtcp2_vec, 16> vec{};
      size_t nvec = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      uint64_t remaining = 0;
      while (next < ready.size()) {
        auto it = streams.find(ready[next]);
        if (it != streams.end() && !it->second.write_failed &&
            (it->second.sent < it->second.end || (it->second.fin_queued && !it->second.fin_sent))) {
          sid = it->first;
          st = &it->second;
          break;
        }
        ++next;
      }
      if (st) {
        uint64_t off = st->base;
        for (auto& c : st->chunks) {
          uint64_t cend = off + c.size();
          if (cend > st->sent && nvec < vec.size()) {
            size_t skip = static_cast<size_t>(st->sent > off ? st->sent - off : 0);
            vec[nvec].base = c.data() + skip;
            vec[nvec].len = c.size() - skip;
            remaining += vec[nvec].len;
            ++nvec;
          }
          off = cend;
        }
        bool all = st->sent + remaining == st->end;
        if (st->fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize datalen = -1;
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &path, &pi, buf.data(), buf.size(), &datalen, flags, sid,
                                                 nvec ? vec.data() : nullptr, nvec, Now());
      if (st && datalen >= 0) {
        st->sent += static_cast<uint64_t>(datalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(datalen) == remaining) st->fin_sent = true;
        Wake();
      }
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          ++next;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (st) st->write_failed = true;
          ++next;
          Wake();
          continue;
        }
        End(Error::New(kCaller, "failed to write QUIC packet: ", ngtcp2_strerror(static_cast<int>(n))));
        return;
      }
      if (n == 0) {
        // Nothing more fits (congestion window) or nothing is left.
        break;
      }
      SendPacket(buf.data(), static_cast<size_t>(n));
    }
    ArmTimer();
  }

  void ArmTimer() {
    if (ended) return;
    ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
    if (exp == UINT64_MAX)
      timer.expires_at(steady_clock::time_point::max());
    else
      timer.expires_at(steady_clock::time_point(std::chrono::nanoseconds(exp)));
  }

  // Sends CONNECTION_CLOSE carrying `ccerr` (best effort) and ends.
  void CloseWith(const ngtcp2_connection_close_error& ccerr, Error why) {
    if (ended) return;
    if (conn && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
      std::array<uint8_t, 1500> buf;
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &path, &pi, buf.data(), buf.size(), &ccerr, Now());
      if (n > 0) SendPacket(buf.data(), static_cast<size_t>(n));
    }
    End(std::move(why));
  }

  // One received datagram.
  void OnPacket(const uint8_t* data, size_t len) {
    if (ended) return;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, Now());
    if (rv != 0) {
      if (rv == NGTCP2_ERR_DRAINING) {
        End(PeerClosed());
        return;
      }
      if (rv == NGTCP2_ERR_DROP_CONN) {
        End(Error::New(kCaller, "QUIC connection dropped"));
        return;
      }
      Error why = !verify_error.empty()
                      ? Error::New(kCaller, "certificate verification failed: ", verify_error)
                      : Error::New(kCaller, "QUIC connection failed: ", ngtcp2_strerror(rv));
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      CloseWith(ccerr, std::move(why));
      return;
    }
    Flush();
  }

  void OnTimer() {
    if (ended) return;
    int rv = ngtcp2_conn_handle_expiry(conn, Now());
    if (rv != 0) {
      End(rv == NGTCP2_ERR_IDLE_CLOSE ? Error::New(kCaller, "QUIC connection idle time-out")
                                      : Error::New(kCaller, "QUIC connection ended: ", ngtcp2_strerror(rv)));
      return;
    }
    Flush();
  }

  Error PeerClosed() const {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    std::string why(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    return Error::New(kCaller, "QUIC connection closed by the peer (code ", ccerr.error_code,
                      why.empty() ? "" : ", ", why, ")");
  }

  // Waits for the next wake-up; fails when the awaiting operation is cancelled.
  Task<Result<void>> WaitEvent() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Error(errc::canceled);
    (void)co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cs.cancelled() != asio::cancellation_type::none) co_return Error(errc::canceled);
    co_return Result<void>{};
  }

  Error Ended() const { return reason ? reason : Error::New(kCaller, "QUIC connection closed"); }

  // --- ngtcp2 callbacks -------------------------------------------------------------------------

  static Impl* Of(void* user_data) { return static_cast<Impl*>(user_data); }

  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* ud, void*) {
    auto* s = Of(ud);
    // Streams are entered when opened (by either side); data for one the application has already
    // let go of is dropped.
    auto it = s->streams.find(id);
    if (it == s->streams.end()) return 0;
    auto& st = it->second;
    st.recv.insert(st.recv.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.recv_fin = true;
    s->Wake();
    return 0;
  }
  static int StreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
    auto* s = Of(ud);
    s->streams[id];
    s->incoming.push_back(id);
    s->Wake();
    return 0;
  }
  static int StreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t app_error, void* ud, void*) {
    auto* s = Of(ud);
    if (auto it = s->streams.find(id); it != s->streams.end()) {
      it->second.closed = true;
      it->second.app_error = app_error;
      it->second.chunks.clear();
    }
    s->Wake();
    return 0;
  }
  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t app_error, void* ud, void*) {
    auto* s = Of(ud);
    if (auto it = s->streams.find(id); it != s->streams.end()) {
      it->second.reset = true;
      it->second.app_error = app_error;
    }
    s->Wake();
    return 0;
  }
  static int AckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    auto* s = Of(ud);
    auto it = s->streams.find(id);
    if (it == s->streams.end()) return 0;
    auto& st = it->second;
    uint64_t acked = offset + len;
    while (!st.chunks.empty() && st.base + st.chunks.front().size() <= acked && st.base + st.chunks.front().size() <= st.sent) {
      st.base += st.chunks.front().size();
      st.chunks.pop_front();
    }
    return 0;
  }
  static int ExtendMaxStreams(ngtcp2_conn*, uint64_t, void* ud) {
    Of(ud)->Wake();
    return 0;
  }
  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* ud, void*) {
    Of(ud)->Wake();
    return 0;
  }
  static int HandshakeCompleted(ngtcp2_conn*, void* ud) {
    auto* s = Of(ud);
    s->handshake_done = true;
    if (s->on_handshake) s->on_handshake();
    s->Wake();
    return 0;
  }
  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }
  static int NewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    Random(cid->data, cidlen);
    cid->datalen = cidlen;
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto* s = Of(ud);
    if (s->on_new_cid) s->on_new_cid(*cid);
    return 0;
  }
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; }

  // GnuTLS glue (gnutls_session.cpp): the peer check with the project's verifier, the key log,
  // and the TLS session: TLS 1.3 for QUIC, ALPN, and our conn_ref for the ngtcp2 crypto helper.
  static int VerifyPeer(gnutls_session_t session);
  static int KeyLog(gnutls_session_t session, const char* label, const gnutls_datum_t* secret);
  Result<void> InitSession(unsigned flags, gnutls_certificate_credentials_t cred, const std::vector<std::string>& alpn);

  ngtcp2_callbacks Callbacks() const {
    ngtcp2_callbacks cb{};
    if (server) {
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
    cb.recv_stream_data = RecvStreamData;
    cb.stream_open = StreamOpen;
    cb.stream_close = StreamClose;
    cb.stream_reset = StreamReset;
    cb.acked_stream_data_offset = AckedStreamData;
    cb.extend_max_local_streams_bidi = ExtendMaxStreams;
    cb.extend_max_stream_data = ExtendMaxStreamData;
    cb.handshake_completed = HandshakeCompleted;
    cb.rand = Rand;
    cb.get_new_connection_id = NewConnectionId;
    return cb;
  }


  void SetPath(const udp::endpoint& local, const udp::endpoint& peer) {
    local_sa.Set(local);
    remote_sa.Set(peer);
    path.local.addr = &local_sa.u.sa;
    path.local.addrlen = local_sa.len;
    path.remote.addr = &remote_sa.u.sa;
    path.remote.addrlen = remote_sa.len;
  }

  static ngtcp2_transport_params Params(std::chrono::milliseconds idle, uint64_t peer_bidi_streams) {
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_data = kConnWindow;
    params.initial_max_streams_bidi = peer_bidi_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(idle.count()) * NGTCP2_MILLISECONDS;
    return params;
  }

  // Feeds received datagrams of a client connection until it ends.
  static Task<void> ClientReadLoop(std::shared_ptr<Connection> keep, Impl* s) {
    std::vector<uint8_t> buf(65536);
    auto sock = s->socket;
    while (!s->ended) {
      auto [ec, n] = co_await sock->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (s->ended) break;
      if (ec) {
        if (ec == asio::error::connection_refused) continue;  // ICMP for an earlier datagram
        s->End(Error::New(kCaller, "QUIC socket failed: ", ec.message()));
        break;
      }
      s->OnPacket(buf.data(), n);
    }
  }

  // Runs the ngtcp2 timer until the connection ends.
  static Task<void> TimerLoop(std::shared_ptr<Connection> keep, Impl* s) {
    while (!s->ended) {
      auto [ec] = co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (s->ended) break;
      if (ec == asio::error::operation_aborted) continue;  // re-armed
      s->OnTimer();
    }
  }
};

}  // namespace kh::quic
