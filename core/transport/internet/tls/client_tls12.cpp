// The TLS 1.2 handshake after the ServerHello (ECDHE with the extended master secret).
#include "core/transport/internet/tls/client.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/transport/internet/tls/client_internal.h"
#include "core/transport/internet/tls/ech.h"

namespace kh::tls {

using namespace client_internal;
namespace asio = boost::asio;

// Takes the server's messages in their fixed order: each one is checked for its type and parsed
// before it joins transcript_, because the key derivation and both Finished values depend on
// exactly which bytes were added by then. The certificate, the signed key exchange and the
// server's Finished must all pass before Ok is returned. An error returns at once and leaves the
// members filled so far as they are. suite_, server_hello_ and random_ must be set on entry.
Task<Result<void>> Client::Handshake12(ServerHello sh) {
  const Hash h = suite_->hash;
  // ECH needs TLS 1.3, so a server that picked 1.2 has answered the outer hello. The transcript
  // restarts from client_hello_ and the public name takes over before anything is hashed or the
  // certificate is checked. The handshake still runs to its end and fails only at the last step.
  if (ech_) {
    ech_accepted_ = false;
    server_name_ = ech_->public_name();
    transcript_.Reset();
    transcript_.Add(client_hello_);
  }
  transcript_.SetHash(h);
  transcript_.Add(server_hello_);
  // A first handshake has no earlier Finished values to bind to, so the extension may only come
  // with an empty body.
  if (sh.renegotiation_info && !sh.renegotiation_info_body.empty())
    co_return Proto(AlertDescription::HandshakeFailure, "tls: initial handshake had non-empty renegotiation extension");
  if (!sh.alpn.empty()) {
    const auto& offered = OfferedAlpn();
    if (std::find(offered.begin(), offered.end(), sh.alpn) == offered.end())
      co_return Proto(AlertDescription::IllegalParameter, "tls: server selected unadvertised ALPN protocol");
    alpn_selected_ = sh.alpn;
  }
  // The TLS 1.2 limit counts plaintext alone and is used as it stands, capped at kMaxPlaintext;
  // zero leaves max_fragment_ unchanged.
  if (sh.record_size_limit) max_fragment_ = std::min<size_t>(kMaxPlaintext, sh.record_size_limit);

  // Certificate.
  auto msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
  if (TypeOf(*msg) != static_cast<uint8_t>(HandshakeType::Certificate))
    co_return Unexpected("tls: unexpected message instead of Certificate");
  auto certs = ParseCertificate(BodyOf(*msg), false);
  if (!certs) co_return certs.error();
  if (certs->entries.empty()) co_return Proto(AlertDescription::DecodeError, "tls: received empty certificates message");
  // The server's order is kept, so index 0 is the leaf, whose key must have signed the
  // ServerKeyExchange.
  for (auto& e : certs->entries) peer_chain_.push_back(std::move(e.der));
  transcript_.Add(*msg);
  KH_CO_TRY(CheckCertificates(peer_chain_));
  auto key = PublicKey::FromCertificate(peer_chain_[0]);
  if (!key) co_return WithAlert(key.error(), AlertDescription::BadCertificate);
  // Ed25519 counts as an EC key because the ECDSA suites cover it too. An RSA key under an ECDSA
  // suite gives true != false below and is refused, as is an EC key under an RSA suite.
  const bool ec_key = key->type() == PublicKey::Type::EcP256 || key->type() == PublicKey::Type::EcP384 ||
                      key->type() == PublicKey::Type::EcP521 || key->type() == PublicKey::Type::Ed25519;
  if (suite_->ecdsa != ec_key)
    co_return Proto(AlertDescription::UnsupportedCertificate, "tls: server's certificate does not match the cipher suite");

  // CertificateStatus (when stapling was agreed), then ServerKeyExchange.
  msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
  // The server may leave this message out even after agreeing to staple, so its absence is no
  // error; sending it without that agreement is.
  if (TypeOf(*msg) == static_cast<uint8_t>(HandshakeType::CertificateStatus)) {
    if (!sh.status_request) co_return Unexpected("tls: unexpected CertificateStatus");
    auto st = ParseCertificateStatus(BodyOf(*msg));
    if (!st) co_return st.error();
    ocsp_ = std::move(*st);
    transcript_.Add(*msg);
    msg = co_await ReadHandshake();
    if (!msg) co_return msg.error();
  }
  if (TypeOf(*msg) != static_cast<uint8_t>(HandshakeType::ServerKeyExchange))
    co_return Unexpected("tls: unexpected message instead of ServerKeyExchange");
  auto ske = ParseServerKeyExchange(BodyOf(*msg));
  if (!ske) co_return ske.error();
  // The group must have been offered in the shape and be one this client can compute. The hybrid
  // group is refused even if offered, since it exists only as a TLS 1.3 key share.
  const ExtSpec* groups = config_->shape->Find(ExtKind::SupportedGroups);
  if (!groups || !Contains(groups->values, ske->group) || !GroupSupported(ske->group) ||
      ske->group == group::X25519MlKem768)
    co_return Proto(AlertDescription::IllegalParameter, "tls: server selected unsupported curve");
  if (!Contains(config_->shape->SignatureAlgorithms(), ske->scheme))
    co_return Proto(AlertDescription::IllegalParameter, "tls: certificate used with invalid signature algorithm");
  {
    // The signature covers client random, server random and the raw parameters, in that order,
    // which ties the server's ephemeral key to this connection. With X25519 that is 32 + 32 + 36 =
    // 100 bytes.
    Bytes signed_data;
    ByteView sr(sh.random, 32);
    signed_data.insert(signed_data.end(), random_.begin(), random_.end());
    signed_data.insert(signed_data.end(), sr.begin(), sr.end());
    signed_data.insert(signed_data.end(), ske->params.begin(), ske->params.end());
    if (auto r = key->Verify(ske->scheme, signed_data, ske->signature, false); !r)
      co_return WithAlert(r.error(), AlertDescription::DecryptError);
  }
  transcript_.Add(*msg);
  server_group_ = ske->group;

  // CertificateRequest, ServerHelloDone.
  msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
  bool cert_requested = false;
  if (TypeOf(*msg) == static_cast<uint8_t>(HandshakeType::CertificateRequest)) {
    // The request is parsed only to reject malformed ones; its contents do not matter, as the
    // answer is an empty certificate list in any case.
    auto cr = ParseCertificateRequest(BodyOf(*msg), false);
    if (!cr) co_return cr.error();
    cert_requested = true;
    transcript_.Add(*msg);
    msg = co_await ReadHandshake();
    if (!msg) co_return msg.error();
  }
  if (TypeOf(*msg) != static_cast<uint8_t>(HandshakeType::ServerHelloDone) || !BodyOf(*msg).empty())
    co_return Unexpected("tls: unexpected message instead of ServerHelloDone");
  transcript_.Add(*msg);

  // Our flight: [Certificate], ClientKeyExchange, ChangeCipherSpec, Finished.
  if (cert_requested) {
    // Three zero bytes are the 24-bit length of an empty certificate list.
    Bytes body = {0, 0, 0};
    Bytes m = Message(HandshakeType::Certificate, body);
    transcript_.Add(m);
    QueueHandshake(m);
  }
  // The key pair is made only now because in TLS 1.2 the server names the group.
  auto ks = KeyShare::Generate(ske->group);
  if (!ks) co_return ks.error();
  auto pms = ks->Agree(ske->public_key);
  if (!pms) co_return WithAlert(pms.error(), AlertDescription::IllegalParameter);
  {
    Bytes body;
    Writer w(body);
    // The public key goes behind a one-byte length: an X25519 key gives 0x20 and then 32 bytes.
    size_t p = w.Open(1);
    w.bytes(ks->public_key());
    w.Close(p);
    Bytes m = Message(HandshakeType::ClientKeyExchange, body);
    transcript_.Add(m);
    QueueHandshake(m);
  }
  Bytes seed;
  ByteView sr(sh.random, 32);
  Secret master;
  // The extended form hashes the transcript up to and including ClientKeyExchange, so that message
  // must already be added and nothing later may be. The older form binds the secret to the two
  // randoms only.
  if (sh.extended_master_secret) {
    master = Prf12(h, *pms, "extended master secret", transcript_.Current(), 48);
  } else {
    seed.assign(random_.begin(), random_.end());
    seed.insert(seed.end(), sr.begin(), sr.end());
    master = Prf12(h, *pms, "master secret", seed, 48);
  }
  LogSecret("CLIENT_RANDOM", master);
  const size_t key_len = AeadKeySize(suite_->aead);
  // ChaCha20-Poly1305 takes its whole 12-byte IV from the key block; the GCM suites take a 4-byte
  // salt, and the rest of the nonce travels in each record.
  const size_t iv_len = suite_->aead == AeadKind::ChaCha20Poly1305 ? 12 : 4;
  // Key expansion wants the server random first, the reverse of the master secret seed.
  seed.assign(sr.begin(), sr.end());
  seed.insert(seed.end(), random_.begin(), random_.end());
  Secret block = Prf12(h, master, "key expansion", seed, 2 * key_len + 2 * iv_len);
  ByteView b = block;
  // The block is cut as client key, server key, client IV, server IV, with no MAC keys because the
  // suites are AEAD. For 16-byte keys and 4-byte IVs it has 40 bytes: keys at 0 and 16, IVs at 32
  // and 36.
  auto cw = RecordAead::New(suite_->aead, false, b.subspan(0, key_len), b.subspan(2 * key_len, iv_len), true);
  auto sw = RecordAead::New(suite_->aead, false, b.subspan(key_len, key_len), b.subspan(2 * key_len + iv_len, iv_len), false);
  if (!cw) co_return cw.error();
  if (!sw) co_return sw.error();
  const uint8_t one = 1;
  // ChangeCipherSpec is queued under the old write state and Finished under the new one, so the
  // swap has to sit between them. It is not a handshake message and stays out of the transcript.
  QueueRecord(ContentType::ChangeCipherSpec, ByteView(&one, 1));
  write_ = std::move(*cw);
  {
    // The hash is taken before this Finished is added, as a Finished never covers itself.
    Secret verify = Prf12(h, master, "client finished", transcript_.Current(), 12);
    Bytes m = Message(HandshakeType::Finished, verify);
    transcript_.Add(m);
    QueueHandshake(m);
  }
  KH_CO_TRY(co_await Flush());

  // The server's flight: [NewSessionTicket], ChangeCipherSpec, Finished.
  pending_read_ = std::move(*sw);
  expect_ccs_ = true;
  msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
  // A ticket is accepted only ahead of ChangeCipherSpec, while expect_ccs_ is still set, and only
  // if the ServerHello announced one.
  if (TypeOf(*msg) == static_cast<uint8_t>(HandshakeType::NewSessionTicket) && expect_ccs_) {
    if (!sh.session_ticket) co_return Unexpected("tls: server sent an unrequested NewSessionTicket");
    auto t = ParseNewSessionTicket(BodyOf(*msg), false);
    if (!t) co_return t.error();
    tickets_.push_back(std::move(*t));
    transcript_.Add(*msg);
    msg = co_await ReadHandshake();
    if (!msg) co_return msg.error();
  }
  if (expect_ccs_ || TypeOf(*msg) != static_cast<uint8_t>(HandshakeType::Finished))
    co_return Unexpected("tls: unexpected message instead of Finished");
  {
    // By now the transcript also holds the client's Finished and the ticket, if there was one, so
    // the server's value covers both.
    Secret expected = Prf12(h, master, "server finished", transcript_.Current(), 12);
    ByteView got = BodyOf(*msg);
    // The length is compared first, which keeps CRYPTO_memcmp within both buffers; its running
    // time does not depend on where the bytes differ.
    if (got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), got.size()) != 0)
      co_return Proto(AlertDescription::DecryptError, "tls: invalid server finished hash");
  }
  transcript_.Add(*msg);
  if (hs_.partial()) co_return Unexpected("tls: trailing handshake data");
  // Refusal is reported only after the server's Finished has checked out, so a forged ServerHello
  // alone cannot produce this error.
  if (ech_) co_return WithAlert(Error::New(kComponent, "tls: server rejected ECH"), AlertDescription::EchRequired);
  co_return Ok();
}

}  // namespace kh::tls
