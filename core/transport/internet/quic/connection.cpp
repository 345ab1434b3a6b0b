// QUIC endpoint on ngtcp2 + GnuTLS: see connection.h.
//
// Everything runs on the connection's executor. Incoming datagrams and timer expiries drive the
// ngtcp2 state machine; after each of them (and after every application call that produced
// something to send) Flush() writes all packets ngtcp2 has ready. Callbacks from ngtcp2 only
// update stream state and wake waiters: ngtcp2 must not be re-entered from its own callbacks.
//
// Stream data handed to ngtcp2 is not copied by it: it is read again for retransmissions until
// acknowledged, so every write is kept as a chunk of its own, at a stable address, until the
// peer has acknowledged it.
#include "core/transport/internet/quic/connection.h"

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
#include <deque>
#include <map>

#include "core/transport/internet/tls/keylog.h"
#include "core/transport/internet/tls/verify.h"

namespace kh::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using std::chrono::steady_clock;

namespace {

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

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

void Random(uint8_t* dest, size_t len) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

std::vector<uint8_t> CidKey(const uint8_t* data, size_t len) { return std::vector<uint8_t>(data, data + len); }

// ngtcp2's sockaddr form of an endpoint; the storage lives in `addr`.
struct SockAddr {
  ngtcp2_sockaddr_union u{};
  ngtcp2_socklen len = 0;
  void Set(const udp::endpoint& ep) {
    len = static_cast<ngtcp2_socklen>(ep.size());
    std::memcpy(&u, ep.data(), ep.size());
  }
};

bool IsIPLiteral(const std::string& name) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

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

  static int VerifyPeer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* s = static_cast<Impl*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n == 0) {
      s->verify_error = "no certificate";
      return -1;
    }
    std::vector<tls::Bytes> chain;
    for (unsigned i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    std::shared_ptr<const tls::TrustStore> roots = s->client_config.roots;
    if (!roots) {
      auto sys = tls::TrustStore::System();
      if (!sys.ok()) {
        s->verify_error = sys.error().String();
        return -1;
      }
      roots = *sys;
    }
    tls::VerifyParams p;
    p.name = s->client_config.server_name;
    if (auto r = tls::VerifyChain(*roots, chain, p); !r.ok()) {
      s->verify_error = r.error().String();
      return -1;
    }
    return 0;
  }

  static int KeyLog(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* s = static_cast<Impl*>(ref->user_data);
    gnutls_datum_t client_random{}, server_random{};
    gnutls_session_get_random(session, &client_random, &server_random);
    s->client_config.keylog->Write(label, tls::ByteView(client_random.data, client_random.size),
                                   tls::ByteView(secret->data, secret->size));
    return 0;
  }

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

  // The TLS session: TLS 1.3 for QUIC, ALPN, and our conn_ref for the ngtcp2 crypto helper.
  Result<void> InitSession(unsigned flags, gnutls_certificate_credentials_t cred, const std::vector<std::string>& alpn) {
    if (gnutls_init(&session, flags | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
      return Error::New(kCaller, "gnutls_init failed");
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                    : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (rv != 0) return Error::New(kCaller, "failed to configure the TLS session for QUIC");
    if (gnutls_priority_set_direct(session, kPriority, nullptr) != 0)
      return Error::New(kCaller, "failed to set TLS priorities");
    conn_ref.get_conn = GetConn;
    conn_ref.user_data = this;
    gnutls_session_set_ptr(session, &conn_ref);
    if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred) != 0)
      return Error::New(kCaller, "failed to set TLS credentials");
    std::vector<gnutls_datum_t> protos;
    for (const auto& a : alpn)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    if (!protos.empty() &&
        gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                  server ? GNUTLS_ALPN_MANDATORY : 0) != 0)
      return Error::New(kCaller, "failed to set ALPN");
    return {};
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

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

Task<Result<std::shared_ptr<Connection>>> Connection::Dial(Executor ex, udp::endpoint remote, ClientConfig config) {
  auto impl = std::make_unique<Impl>(ex);
  Impl* s = impl.get();
  s->client_config = std::move(config);
  s->remote = remote;
  s->socket = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  s->socket->open(remote.protocol(), ec);
  if (!ec && s->client_config.prepare_socket) s->client_config.prepare_socket(s->socket->native_handle());
  if (!ec) s->socket->connect(remote, ec);
  if (!ec) s->socket->non_blocking(true, ec);
  if (ec) co_return Error::New(kCaller, "failed to open a UDP socket to ", remote.address().to_string(), ":",
                               remote.port(), ": ", ec.message());
  s->SetPath(s->socket->local_endpoint(), remote);

  if (gnutls_certificate_allocate_credentials(&s->own_cred) != 0) co_return Error::New(kCaller, "no TLS credentials");
  gnutls_certificate_set_verify_function(s->own_cred, Impl::VerifyPeer);
  if (auto r = s->InitSession(GNUTLS_CLIENT, s->own_cred, s->client_config.alpn); !r.ok()) co_return r.error();
  const std::string& name = s->client_config.server_name;
  if (!name.empty() && !IsIPLiteral(name))
    gnutls_server_name_set(s->session, GNUTLS_NAME_DNS, name.data(), name.size());
  if (s->client_config.keylog) gnutls_session_set_keylog_function(s->session, Impl::KeyLog);

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  Random(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  Random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(s->client_config.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  auto params = Impl::Params(s->client_config.idle_timeout, 0);
  auto cb = s->Callbacks();
  if (int rv = ngtcp2_conn_client_new(&s->conn, &dcid, &scid, &s->path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, s);
      rv != 0)
    co_return Error::New(kCaller, "ngtcp2_conn_client_new: ", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(s->conn, s->session);

  std::shared_ptr<Connection> conn(new Connection(std::move(impl)));
  asio::co_spawn(ex, Impl::ClientReadLoop(conn, s), asio::detached);
  asio::co_spawn(ex, Impl::TimerLoop(conn, s), asio::detached);
  s->Flush();
  while (!s->handshake_done && !s->ended) {
    if (auto w = co_await s->WaitEvent(); !w.ok()) {
      conn->Close();
      co_return w.error();
    }
  }
  if (s->ended) co_return s->Ended();
  co_return conn;
}

Task<Result<StreamPtr>> Connection::OpenStream() {
  auto keep = shared_from_this();
  Impl* s = impl_.get();
  for (;;) {
    if (s->ended) co_return s->Ended();
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(s->conn, &id, nullptr);
    if (rv == 0) {
      s->streams[id];
      co_return StreamPtr(new Stream(keep, id));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return Error::New(kCaller, "failed to open a QUIC stream: ", ngtcp2_strerror(rv));
    if (auto w = co_await s->WaitEvent(); !w.ok()) co_return w.error();
  }
}

Task<Result<StreamPtr>> Connection::AcceptStream() {
  auto keep = shared_from_this();
  Impl* s = impl_.get();
  for (;;) {
    if (!s->incoming.empty()) {
      int64_t id = s->incoming.front();
      s->incoming.pop_front();
      co_return StreamPtr(new Stream(keep, id));
    }
    if (s->ended) co_return s->Ended();
    if (auto w = co_await s->WaitEvent(); !w.ok()) co_return w.error();
  }
}

bool Connection::usable() const {
  const Impl* s = impl_.get();
  return s->handshake_done && !s->ended && !ngtcp2_conn_is_in_closing_period(s->conn) &&
         !ngtcp2_conn_is_in_draining_period(s->conn);
}

Error Connection::close_reason() const { return impl_->ended ? impl_->Ended() : Error(); }

std::string Connection::negotiated_protocol() const {
  gnutls_datum_t p{};
  if (!impl_->session || gnutls_alpn_get_selected_protocol(impl_->session, &p) != 0) return "";
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

void Connection::Close(uint64_t app_error) {
  Impl* s = impl_.get();
  if (s->ended) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, app_error, nullptr, 0);
  s->CloseWith(ccerr, Error::New(kCaller, "QUIC connection closed"));
}

// --- streams ------------------------------------------------------------------------------------

Stream::~Stream() {
  auto* s = conn_->impl_.get();
  auto it = s->streams.find(id_);
  if (it == s->streams.end()) return;
  if (!s->ended && !it->second.closed) {
    // Nobody will read or write this stream any more.
    ngtcp2_conn_shutdown_stream(s->conn, id_, 0);
    s->Flush();
  }
  s->streams.erase(id_);
}

Task<Result<void>> Stream::Write(std::span<const uint8_t> data, bool fin) {
  auto* s = conn_->impl_.get();
  auto it = s->streams.find(id_);
  if (it == s->streams.end() || it->second.fin_queued)
    co_return Error::New(kCaller, "QUIC stream ", id_, " is closed for writing");
  auto& st = it->second;
  if (!data.empty()) {
    st.chunks.emplace_back(data.begin(), data.end());
    st.end += data.size();
  }
  if (fin) st.fin_queued = true;
  s->Flush();
  for (;;) {
    it = s->streams.find(id_);
    if (it == s->streams.end()) co_return Error::New(kCaller, "QUIC stream ", id_, " is gone");
    auto& cur = it->second;
    if (cur.write_failed || cur.reset) co_return Error::New(kCaller, "QUIC stream ", id_, " was reset by the peer");
    if (cur.sent == cur.end && (!cur.fin_queued || cur.fin_sent)) co_return Result<void>{};
    if (s->ended) co_return s->Ended();
    if (auto w = co_await s->WaitEvent(); !w.ok()) co_return w.error();
  }
}

Task<Result<size_t>> Stream::Read(std::span<uint8_t> out) {
  auto* s = conn_->impl_.get();
  for (;;) {
    auto it = s->streams.find(id_);
    if (it == s->streams.end()) co_return Error::New(kCaller, "QUIC stream ", id_, " is gone");
    auto& st = it->second;
    size_t avail = st.recv.size() - st.recv_pos;
    if (avail > 0 && !out.empty()) {
      size_t n = std::min(avail, out.size());
      std::memcpy(out.data(), st.recv.data() + st.recv_pos, n);
      st.recv_pos += n;
      if (st.recv_pos == st.recv.size()) {
        st.recv.clear();
        st.recv_pos = 0;
      }
      // The consumed bytes open the flow-control windows again.
      if (!s->ended) {
        if (!st.closed) ngtcp2_conn_extend_max_stream_offset(s->conn, id_, n);
        ngtcp2_conn_extend_max_offset(s->conn, n);
        s->Flush();
      }
      co_return n;
    }
    if (st.recv_fin) co_return size_t{0};
    if (st.reset) co_return Error::New(kCaller, "QUIC stream ", id_, " was reset by the peer (code ", st.app_error, ")");
    if (s->ended) co_return s->Ended();
    if (auto w = co_await s->WaitEvent(); !w.ok()) co_return w.error();
  }
}

Task<Result<void>> Stream::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await Read(out.subspan(got));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return Error(errc::eof);
    got += *n;
  }
  co_return Result<void>{};
}

void Stream::Reset(uint64_t app_error) {
  auto* s = conn_->impl_.get();
  auto it = s->streams.find(id_);
  if (it == s->streams.end() || s->ended || it->second.closed) return;
  ngtcp2_conn_shutdown_stream(s->conn, id_, app_error);
  it->second.write_failed = true;
  s->Flush();
}

// --- listener -----------------------------------------------------------------------------------

struct Listener::Impl {
  Impl(Executor ex) : ex(ex), wake(ex, steady_clock::time_point::max()) {}
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  Executor ex;
  ServerConfig config;
  gnutls_certificate_credentials_t cred = nullptr;
  std::shared_ptr<udp::socket> socket;
  udp::endpoint local;
  std::map<std::vector<uint8_t>, ConnectionPtr> by_cid;
  std::deque<ConnectionPtr> ready;
  asio::steady_timer wake;
  bool closed = false;

  void Forget(Connection* c) {
    for (auto it = by_cid.begin(); it != by_cid.end();)
      it = it->second.get() == c ? by_cid.erase(it) : std::next(it);
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Result<std::shared_ptr<Listener>> Listener::New(Executor ex, udp::endpoint local, ServerConfig config) {
  auto impl = std::make_unique<Impl>(ex);
  impl->config = std::move(config);
  if (gnutls_certificate_allocate_credentials(&impl->cred) != 0) return Error::New(kCaller, "no TLS credentials");
  if (int rv = gnutls_certificate_set_x509_key_file(impl->cred, impl->config.cert_file.c_str(),
                                                    impl->config.key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv != 0)
    return Error::New(kCaller, "failed to load the certificate and key: ", gnutls_strerror(rv));
  impl->socket = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  impl->socket->open(local.protocol(), ec);
  if (!ec) impl->socket->bind(local, ec);
  if (!ec) impl->socket->non_blocking(true, ec);
  if (ec) return Error::New(kCaller, "failed to bind UDP ", local.address().to_string(), ":", local.port(), ": ", ec.message());
  impl->local = impl->socket->local_endpoint();
  std::shared_ptr<Listener> l(new Listener(std::move(impl)));

  auto loop = [](std::shared_ptr<Listener> self) -> Task<void> {
    Impl* li = self->impl_.get();
    std::vector<uint8_t> buf(65536);
    auto sock = li->socket;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (li->closed) break;
      if (ec) {
        if (ec == asio::error::connection_refused) continue;
        break;
      }
      ngtcp2_version_cid vc;
      if (ngtcp2_pkt_decode_version_cid(&vc, buf.data(), n, kCidLen) != 0) continue;
      auto found = li->by_cid.find(CidKey(vc.dcid, vc.dcidlen));
      if (found != li->by_cid.end()) {
        auto c = found->second;  // the packet may end it
        c->impl_->OnPacket(buf.data(), n);
        continue;
      }
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, buf.data(), n) != 0) continue;
      auto r = self->AcceptNew(hd, from);
      if (!r.ok()) continue;
      (*r)->impl_->OnPacket(buf.data(), n);
    }
  };
  asio::co_spawn(ex, loop(l), asio::detached);
  return l;
}

udp::endpoint Listener::local_endpoint() const { return impl_->local; }

Task<Result<ConnectionPtr>> Listener::Accept() {
  auto keep = shared_from_this();
  Impl* li = impl_.get();
  for (;;) {
    if (!li->ready.empty()) {
      auto c = li->ready.front();
      li->ready.pop_front();
      co_return c;
    }
    if (li->closed) co_return Error::New(kCaller, "QUIC listener closed");
    auto cs = co_await asio::this_coro::cancellation_state;
    (void)co_await li->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cs.cancelled() != asio::cancellation_type::none) co_return Error(errc::canceled);
  }
}

void Listener::Close() {
  Impl* li = impl_.get();
  if (li->closed) return;
  li->closed = true;
  auto conns = li->by_cid;
  for (auto& [cid, c] : conns) c->Close();
  li->by_cid.clear();
  li->ready.clear();
  boost::system::error_code ec;
  li->socket->close(ec);
  li->wake.cancel();
}

Result<ConnectionPtr> Listener::AcceptNew(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  Impl* li = impl_.get();
  auto impl = std::make_unique<Connection::Impl>(li->ex);
  Connection::Impl* s = impl.get();
  s->server = true;
  s->socket = li->socket;
  s->remote = from;
  s->SetPath(li->local, from);
  if (auto r = s->InitSession(GNUTLS_SERVER, li->cred, li->config.alpn); !r.ok()) return r.error();

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  Random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  auto params = Connection::Impl::Params(li->config.idle_timeout, kServerMaxStreams);
  params.original_dcid = hd.dcid;
  auto cb = s->Callbacks();
  if (int rv = ngtcp2_conn_server_new(&s->conn, &hd.scid, &scid, &s->path, hd.version, &cb, &settings, &params,
                                      nullptr, s);
      rv != 0)
    return Error::New(kCaller, "ngtcp2_conn_server_new: ", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(s->conn, s->session);

  ConnectionPtr conn(new Connection(std::move(impl)));
  std::weak_ptr<Listener> weak = shared_from_this();
  Connection* raw = conn.get();
  s->on_new_cid = [weak, raw](const ngtcp2_cid& cid) {
    if (auto l = weak.lock()) {
      for (auto& [k, c] : l->impl_->by_cid)
        if (c.get() == raw) {
          l->impl_->by_cid[CidKey(cid.data, cid.datalen)] = c;
          break;
        }
    }
  };
  s->on_handshake = [weak, raw] {
    if (auto l = weak.lock()) {
      for (auto& [k, c] : l->impl_->by_cid)
        if (c.get() == raw) {
          l->impl_->ready.push_back(c);
          break;
        }
      l->impl_->wake.cancel();
    }
  };
  s->on_end = [weak, raw] {
    if (auto l = weak.lock()) l->impl_->Forget(raw);
  };
  li->by_cid[CidKey(hd.dcid.data, hd.dcid.datalen)] = conn;
  li->by_cid[CidKey(scid.data, scid.datalen)] = conn;
  asio::co_spawn(li->ex, Connection::Impl::TimerLoop(conn, s), asio::detached);
  return conn;
}

}  // namespace kh::quic
