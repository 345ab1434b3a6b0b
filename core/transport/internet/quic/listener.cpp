// The QUIC listener: one bound socket, datagrams routed to connections by destination
// connection ID.
#include "core/transport/internet/quic/connection.h"

#include "core/transport/internet/quic/connection_internal.h"

namespace kh::quic {

// State shared by the receive loop, Accept and the connection callbacks. by_cid holds one entry
// per connection ID, so one connection appears under several keys. ready holds connections whose
// handshake is done and that no Accept has taken yet. wake never expires by itself: cancelling it
// is the signal that ready or closed has changed.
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

  // Scans the whole map because a connection may be registered under any number of IDs; stopping
  // at the first match would leave the others routing to it.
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
  // Each step runs only if the one before succeeded, so ec keeps the first error for the message
  // below.
  impl->socket->open(local.protocol(), ec);
  if (!ec) impl->socket->bind(local, ec);
  if (!ec) impl->socket->non_blocking(true, ec);
  if (ec) return Error::New(kCaller, "failed to bind UDP ", local.address().to_string(), ":", local.port(), ": ", ec.message());
  // Read back after the bind, because a requested port of 0 is replaced by the one the system
  // chose.
  impl->local = impl->socket->local_endpoint();
  std::shared_ptr<Listener> l(new Listener(std::move(impl)));

  // The lambda captures nothing and takes the listener as a parameter, which the coroutine frame
  // keeps. A capture would dangle once New returns and the lambda object is gone.
  auto loop = [](std::shared_ptr<Listener> self) -> Task<void> {
    Impl* li = self->impl_.get();
    // Larger than any UDP payload, so a datagram is not cut short.
    std::vector<uint8_t> buf(65536);
    auto sock = li->socket;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (li->closed) break;
      if (ec) {
        // An ICMP error caused by an earlier send to one vanished peer shows up here and must not
        // stop the listener for the others.
        if (ec == asio::error::connection_refused) continue;
        break;
      }
      ngtcp2_version_cid vc;
      // Short headers do not carry the length of the connection ID, so kCidLen is supplied here,
      // and the IDs handed out by AcceptNew must have that length.
      if (ngtcp2_pkt_decode_version_cid(&vc, buf.data(), n, kCidLen) != 0) continue;
      auto found = li->by_cid.find(CidKey(vc.dcid, vc.dcidlen));
      if (found != li->by_cid.end()) {
        auto c = found->second;  // the packet may end it
        c->impl_->OnPacket(buf.data(), n);
        continue;
      }
      ngtcp2_pkt_hd hd;
      // An unknown ID may start a connection only with an acceptable first packet; anything else
      // is dropped without an answer.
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
  // Keeps the listener alive while this coroutine is suspended.
  auto keep = shared_from_this();
  Impl* li = impl_.get();
  // A cancelled wait wakes all waiters, so the state is checked again each time: with two waiters
  // and one new connection, the first takes it and the second waits again. Ready connections are
  // tried before closed.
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
  // Iterates over a copy, since on_end erases from by_cid and would invalidate the iterator if it
  // ran inside Close. The connections share the socket, so it is closed after them.
  auto conns = li->by_cid;
  for (auto& [cid, c] : conns) c->Close();
  li->by_cid.clear();
  li->ready.clear();
  boost::system::error_code ec;
  li->socket->close(ec);
  li->wake.cancel();
}

// Builds the server side of a connection for a first packet and registers it, but does not offer
// it to Accept; that happens in on_handshake. On an error nothing has been registered and the
// receive loop ignores the datagram.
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
  // The callbacks hold a weak listener and a raw pointer used only for comparison, so the
  // connection does not own itself through its own callbacks. The owning pointer is found by
  // searching by_cid.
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
  // The client addresses its first packets to the ID it made up itself and switches to scid once
  // it has seen the server's reply, so both must lead here.
  li->by_cid[CidKey(hd.dcid.data, hd.dcid.datalen)] = conn;
  li->by_cid[CidKey(scid.data, scid.datalen)] = conn;
  asio::co_spawn(li->ex, Connection::Impl::TimerLoop(conn, s), asio::detached);
  return conn;
}

}  // namespace kh::quic
