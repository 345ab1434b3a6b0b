// The connection's GnuTLS glue: the TLS session for QUIC, the peer's chain checked by the
// project's OpenSSL verifier, and the key log.
#include "core/transport/internet/quic/connection.h"

#include "core/transport/internet/quic/connection_internal.h"

namespace kh::quic {

// Returns 0 to accept the peer and -1 to fail the handshake. The return value carries no detail,
// so the reason is left in verify_error before each failing return.
int Connection::Impl::VerifyPeer(gnutls_session_t session) {
  // The session pointer holds the ngtcp2 conn_ref set in InitSession, not the Impl itself, so the
  // Impl is reached through its user_data.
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
  // Null roots mean the system store, which is loaded here for each verification; a failure to
  // load it rejects the peer.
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

// Precondition: client_config.keylog is set, as it is used unchecked. A key log entry is matched
// to its connection by the client random; the server random is fetched only because the call
// returns both.
int Connection::Impl::KeyLog(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* s = static_cast<Impl*>(ref->user_data);
  gnutls_datum_t client_random{}, server_random{};
  gnutls_session_get_random(session, &client_random, &server_random);
  s->client_config.keylog->Write(label, tls::ByteView(client_random.data, client_random.size),
                                 tls::ByteView(secret->data, secret->size));
  return 0;
}

// The TLS session: TLS 1.3 for QUIC, ALPN, and our conn_ref for the ngtcp2 crypto helper.
Result<void> Connection::Impl::InitSession(unsigned flags, gnutls_certificate_credentials_t cred, const std::vector<std::string>& alpn) {
  // QUIC does not use the EndOfEarlyData message, so it is turned off along with enabling early
  // data.
  if (gnutls_init(&session, flags | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return Error::New(kCaller, "gnutls_init failed");
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                  : ngtcp2_crypto_gnutls_configure_client_session(session);
  if (rv != 0) return Error::New(kCaller, "failed to configure the TLS session for QUIC");
  if (gnutls_priority_set_direct(session, kPriority, nullptr) != 0)
    return Error::New(kCaller, "failed to set TLS priorities");
  conn_ref.get_conn = GetConn;
  conn_ref.user_data = this;
  // GnuTLS keeps this address, so the Impl must not move while the session exists.
  gnutls_session_set_ptr(session, &conn_ref);
  if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred) != 0)
    return Error::New(kCaller, "failed to set TLS credentials");
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpn)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  // An empty list leaves ALPN out entirely. Otherwise a server refuses a client with no protocol
  // in common, while a client only makes its offer.
  if (!protos.empty() &&
      gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                server ? GNUTLS_ALPN_MANDATORY : 0) != 0)
    return Error::New(kCaller, "failed to set ALPN");
  return {};
}

}  // namespace kh::quic
