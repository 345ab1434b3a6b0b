// QUIC endpoint on ngtcp2 + GnuTLS: see connection.h. This file: dialing and the connection's
// calls; streams.cpp the streams, listener.cpp the listener, gnutls_session.cpp the GnuTLS glue,
// connection_internal.h what they share (and how the work is driven).
#include "core/transport/internet/quic/connection.h"

#include "core/transport/internet/quic/connection_internal.h"

namespace kh::quic {

// Dials client connections and implements the calls made on a connection once it exists. Dial
// prepares the socket, TLS session and ngtcp2 state, then starts a read loop and a timer loop that
// drive everything afterwards. Calls that must wait share one pattern: test the state, sleep in
// WaitEvent, test again, because one timer wakes every waiter whatever the event. Both loops hold
// a reference, so a dialed connection lives until it ends, even if the caller drops it.
Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which connection.h only
// declares.
Connection::~Connection() = default;

Task<Result<std::shared_ptr<Connection>>> Connection::Dial(Executor ex, udp::endpoint remote, ClientConfig config) {
  auto impl = std::make_unique<Impl>(ex);
  Impl* s = impl.get();
  s->client_config = std::move(config);
  s->remote = remote;
  s->socket = std::make_shared<udp::socket>(ex);
  // Each step runs only if the ones before succeeded, so `ec` keeps the first failure.
  boost::system::error_code ec;
  s->socket->open(remote.protocol(), ec);
  if (!ec && s->client_config.prepare_socket) s->client_config.prepare_socket(s->socket->native_handle());
  if (!ec) s->socket->connect(remote, ec);
  if (!ec) s->socket->non_blocking(true, ec);
  if (ec) co_return Error::New(kCaller, "failed to open a UDP socket to ", remote.address().to_string(), ":",
                               remote.port(), ": ", ec.message());
  // Must follow connect, which fixes the local address. The path points into Impl, so Impl has to
  // stay at one heap address.
  s->SetPath(s->socket->local_endpoint(), remote);

  if (gnutls_certificate_allocate_credentials(&s->own_cred) != 0) co_return Error::New(kCaller, "no TLS credentials");
  gnutls_certificate_set_verify_function(s->own_cred, Impl::VerifyPeer);
  if (auto r = s->InitSession(GNUTLS_CLIENT, s->own_cred, s->client_config.alpn); !r.ok()) co_return r.error();
  const std::string& name = s->client_config.server_name;
  // Server name indication carries DNS names only, so an IP literal is not sent.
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
  // ngtcp2 counts in nanoseconds: the default 8000 ms becomes 8,000,000,000.
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(s->client_config.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  // The 0 lets the server open no bidirectional streams towards this client.
  auto params = Impl::Params(s->client_config.idle_timeout, 0);
  auto cb = s->Callbacks();
  if (int rv = ngtcp2_conn_client_new(&s->conn, &dcid, &scid, &s->path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, s);
      rv != 0)
    co_return Error::New(kCaller, "ngtcp2_conn_client_new: ", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(s->conn, s->session);

  // Ownership moves but the Impl does not, so `s` stays valid.
  std::shared_ptr<Connection> conn(new Connection(std::move(impl)));
  asio::co_spawn(ex, Impl::ClientReadLoop(conn, s), asio::detached);
  asio::co_spawn(ex, Impl::TimerLoop(conn, s), asio::detached);
  // Sends the first handshake packet and arms the timer.
  s->Flush();
  while (!s->handshake_done && !s->ended) {
    if (auto w = co_await s->WaitEvent(); !w.ok()) {
      // Without this the two loops would keep the abandoned connection running.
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
      // Creates the entry; RecvStreamData drops data for an id that has none.
      s->streams[id];
      co_return StreamPtr(new Stream(keep, id));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return Error::New(kCaller, "failed to open a QUIC stream: ", ngtcp2_strerror(rv));
    // ExtendMaxStreams wakes this wait when the peer raises the limit.
    if (auto w = co_await s->WaitEvent(); !w.ok()) co_return w.error();
  }
}

Task<Result<StreamPtr>> Connection::AcceptStream() {
  auto keep = shared_from_this();
  Impl* s = impl_.get();
  for (;;) {
    // Tested before `ended`, so streams queued before the end are still handed out, oldest first.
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
  // `handshake_done` comes first: once it is true, `conn` exists for the ngtcp2 queries.
  return s->handshake_done && !s->ended && !ngtcp2_conn_is_in_closing_period(s->conn) &&
         !ngtcp2_conn_is_in_draining_period(s->conn);
}

Error Connection::close_reason() const { return impl_->ended ? impl_->Ended() : Error(); }

std::string Connection::negotiated_protocol() const {
  gnutls_datum_t p{};
  if (!impl_->session || gnutls_alpn_get_selected_protocol(impl_->session, &p) != 0) return "";
  // The name is not NUL-terminated and belongs to the session, hence the copy by length.
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

void Connection::Close(uint64_t app_error) {
  Impl* s = impl_.get();
  if (s->ended) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, app_error, nullptr, 0);
  // CloseWith sends the packet before End closes a client's socket; the first recorded reason
  // stays.
  s->CloseWith(ccerr, Error::New(kCaller, "QUIC connection closed"));
}

}  // namespace kh::quic
