// The TLS 1.3 handshake after the ServerHello.
#include "core/transport/internet/tls/client.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/transport/internet/tls/client_internal.h"
#include "core/transport/internet/tls/ech.h"

namespace kh::tls {

using namespace client_internal;
namespace asio = boost::asio;

// Settles whether ECH was accepted, runs the key schedule up to the handshake traffic secrets,
// then reads the server's encrypted flight and answers it. Traffic secrets and MACs are bound to
// transcript_ at one exact point, so the place of each Add among the derivations is part of the
// protocol. Read and write keys change separately: reading moves to application keys right after
// the server's Finished, writing only once the client's own Finished is queued.
Task<Result<void>> Client::Handshake13(ServerHello sh) {
  const Hash h = suite_->hash;
  const size_t hl = HashSize(h);
  if (ech_) {
    // The server accepted ECH when the last 8 bytes of its random confirm the inner hello.
    ech_accepted_ = ech_->Accepted(h, server_hello_);
    // Only the refused branch rebuilds the transcript, so on acceptance it must already start with
    // the inner hello; random_ is switched to the inner value to match.
    if (ech_accepted_) {
      random_.assign(ech_->inner_random().begin(), ech_->inner_random().end());
    } else {
      // Refused: the handshake runs on the outer hello and authenticates the public name.
      transcript_.Reset();
      transcript_.Add(client_hello_);
      server_name_ = ech_->public_name();
    }
  }
  transcript_.SetHash(h);
  transcript_.Add(server_hello_);

  // The server may only choose a group for which a key share was sent, because the private half is
  // needed for Agree.
  const KeyShare* mine = nullptr;
  for (const auto& ks : key_shares_)
    if (ks.group() == sh.key_share_group) mine = &ks;
  if (!mine || sh.key_share.empty()) co_return Proto(AlertDescription::IllegalParameter, "tls: server selected unsupported group");
  // No PSK is offered in this handshake, so a server that selects one is answering something never
  // sent.
  if (sh.has_pre_shared_key) co_return Proto(AlertDescription::IllegalParameter, "tls: server selected an unoffered PSK");
  auto shared = mine->Agree(sh.key_share);
  if (!shared) co_return WithAlert(shared.error(), AlertDescription::IllegalParameter);
  server_group_ = sh.key_share_group;

  // Without a PSK the early secret is extracted from hash-length zeros: 32 bytes for SHA-256, 48
  // for SHA-384.
  const Bytes zeros(hl, 0);
  const Bytes empty_hash = HashOf(h, {});
  Secret early = HkdfExtract(h, {}, zeros);
  Secret derived = DeriveSecret(h, early, "derived", empty_hash);
  Secret hs = HkdfExtract(h, derived, *shared);
  // Both handshake secrets hash exactly ClientHello through ServerHello, so this is taken before
  // another message is added.
  Bytes th = transcript_.Current();
  Secret c_hs = DeriveSecret(h, hs, "c hs traffic", th);
  Secret s_hs = DeriveSecret(h, hs, "s hs traffic", th);
  LogSecret("CLIENT_HANDSHAKE_TRAFFIC_SECRET", c_hs);
  LogSecret("SERVER_HANDSHAKE_TRAFFIC_SECRET", s_hs);
  // Bytes left over from the plaintext phase would be continued under new keys, joining data of
  // two protection levels into one message.
  if (hs_.partial()) co_return Unexpected("tls: handshake message spans a key change");
  KH_CO_TRY(Install13(read_, s_hs, false));
  KH_CO_TRY(Install13(write_, c_hs, true));

  // EncryptedExtensions.
  auto msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
  if (TypeOf(*msg) != static_cast<uint8_t>(HandshakeType::EncryptedExtensions))
    co_return Unexpected("tls: unexpected message instead of EncryptedExtensions");
  // The offered extension list goes along so that the parser can hold the reply against what was
  // sent.
  auto ee = ParseEncryptedExtensions(BodyOf(*msg), offered_exts_);
  if (!ee) co_return ee.error();
  transcript_.Add(*msg);
  if (!ee->alpn.empty()) {
    const auto& offered = OfferedAlpn();
    if (std::find(offered.begin(), offered.end(), ee->alpn) == offered.end())
      co_return Proto(AlertDescription::IllegalParameter, "tls: server selected unadvertised ALPN protocol");
    alpn_selected_ = ee->alpn;
  }
  // In TLS 1.3 the limit also counts the content type byte, hence minus one: a limit of 16385
  // leaves 16384 bytes of data. The zero test in front also keeps the subtraction from wrapping.
  if (ee->record_size_limit) max_fragment_ = std::min<size_t>(kMaxPlaintext, ee->record_size_limit - 1u);
  if (ee->alps) {
    const ExtSpec* alps = config_->shape->Find(ExtKind::ApplicationSettings);
    // Application settings belong to a negotiated protocol, so they need an ALPN result that the
    // shape also listed for settings.
    if (!alps || alpn_selected_.empty() ||
        std::find(alps->protocols.begin(), alps->protocols.end(), alpn_selected_) == alps->protocols.end())
      co_return Proto(AlertDescription::UnsupportedExtension, "tls: server sent application settings without a matching offer");
  }
  if (ech_ && !ech_accepted_ && !ee->ech_retry_configs.empty()) ech_->set_retry_configs(ee->ech_retry_configs);

  // CertificateRequest, then Certificate or CompressedCertificate.
  msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
  bool cert_requested = false;
  Bytes request_context;
  if (TypeOf(*msg) == static_cast<uint8_t>(HandshakeType::CertificateRequest)) {
    auto cr = ParseCertificateRequest(BodyOf(*msg), true);
    if (!cr) co_return cr.error();
    cert_requested = true;
    // The context is kept because the client's Certificate message has to echo it.
    request_context = cr->context;
    transcript_.Add(*msg);
    msg = co_await ReadHandshake();
    if (!msg) co_return msg.error();
  }
  Bytes cert_body;
  if (TypeOf(*msg) == static_cast<uint8_t>(HandshakeType::CompressedCertificate)) {
    // The algorithms in the shape are what the client offered, and max_certificate_length is
    // handed to the decompressor as the bound on the unpacked size.
    const ExtSpec* cc = config_->shape->Find(ExtKind::CompressCertificate);
    if (!cc) co_return Unexpected("tls: unexpected CompressedCertificate");
    auto body = DecompressCertificate(BodyOf(*msg), cc->values, config_->max_certificate_length);
    if (!body) co_return body.error();
    cert_body = std::move(*body);
    certificate_compressed_ = true;
  } else if (TypeOf(*msg) == static_cast<uint8_t>(HandshakeType::Certificate)) {
    ByteView b = BodyOf(*msg);
    cert_body.assign(b.begin(), b.end());
  } else {
    co_return Unexpected("tls: unexpected message instead of Certificate");
  }
  // The message is hashed as received, so a compressed certificate enters the transcript in
  // compressed form, not as cert_body.
  transcript_.Add(*msg);
  auto certs = ParseCertificate(cert_body, true);
  if (!certs) co_return certs.error();
  // A request context only has meaning in a client's reply, so the server's must be empty.
  if (!certs->request_context.empty()) co_return Proto(AlertDescription::IllegalParameter, "tls: non-empty certificate request context");
  if (certs->entries.empty()) co_return Proto(AlertDescription::DecodeError, "tls: received empty certificates message");
  for (auto& e : certs->entries) peer_chain_.push_back(std::move(e.der));
  // Only the leaf's stapled response is kept. The loop above moved out each entry's der but left
  // this field in place.
  ocsp_ = std::move(certs->entries[0].ocsp_response);
  KH_CO_TRY(CheckCertificates(peer_chain_));

  // CertificateVerify.
  msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
  if (TypeOf(*msg) != static_cast<uint8_t>(HandshakeType::CertificateVerify))
    co_return Unexpected("tls: unexpected message instead of CertificateVerify");
  auto cv = ParseCertificateVerify(BodyOf(*msg));
  if (!cv) co_return cv.error();
  if (!Contains(config_->shape->SignatureAlgorithms(), cv->scheme) && !Contains(extra_schemes_, cv->scheme))
    co_return Proto(AlertDescription::IllegalParameter, "tls: certificate used with invalid signature algorithm");
  {
    // The signed content is 64 spaces, the context string, a zero byte and the transcript hash up
    // to Certificate. With SHA-256 that makes 64 + 33 + 1 + 32 = 130 bytes. The context string
    // keeps a signature made for another purpose from being valid here.
    Bytes content(64, 0x20);
    std::string_view ctx = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), ctx.begin(), ctx.end());
    content.push_back(0);
    Bytes t = transcript_.Current();
    content.insert(content.end(), t.begin(), t.end());
    auto key = PublicKey::FromCertificate(peer_chain_[0]);
    if (!key) co_return WithAlert(key.error(), AlertDescription::BadCertificate);
    if (auto r = key->Verify(cv->scheme, content, cv->signature, true); !r)
      co_return WithAlert(r.error(), AlertDescription::DecryptError);
  }
  // Added only after verification, since the signature covers the transcript without this message,
  // while the server's Finished covers it.
  transcript_.Add(*msg);

  // Finished.
  msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
  if (TypeOf(*msg) != static_cast<uint8_t>(HandshakeType::Finished))
    co_return Unexpected("tls: unexpected message instead of Finished");
  {
    // The MAC key comes from the server's handshake secret, which proves that the peer shares the
    // key exchange result.
    Secret fk = HkdfExpandLabel(h, s_hs, "finished", {}, hl);
    Bytes expected = Hmac(h, fk, transcript_.Current());
    ByteView got = BodyOf(*msg);
    if (got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), got.size()) != 0)
      co_return Proto(AlertDescription::DecryptError, "tls: invalid server finished hash");
  }
  transcript_.Add(*msg);
  // The application secrets hash the transcript up to the server's Finished. It is saved here
  // because the client's flight is added below and must not enter them.
  Bytes th_finished = transcript_.Current();
  Secret derived2 = DeriveSecret(h, hs, "derived", empty_hash);
  Secret master = HkdfExtract(h, derived2, zeros);
  Secret c_ap = DeriveSecret(h, master, "c ap traffic", th_finished);
  Secret s_ap = DeriveSecret(h, master, "s ap traffic", th_finished);
  LogSecret("CLIENT_TRAFFIC_SECRET_0", c_ap);
  LogSecret("SERVER_TRAFFIC_SECRET_0", s_ap);
  if (hs_.partial()) co_return Unexpected("tls: handshake message spans a key change");
  KH_CO_TRY(Install13(read_, s_ap, false));
  // The secret is kept after its keys are installed, since later key updates are derived from it;
  // s_ap is moved from and must not be used again.
  read_secret_ = std::move(s_ap);

  // Our second flight.
  if (!ccs_sent_ && !session_id_.empty()) {
    const uint8_t one = 1;
    QueueRecord(ContentType::ChangeCipherSpec, ByteView(&one, 1));
    ccs_sent_ = true;
  }
  if (ee->alps) {
    // ALPS: the client's settings go in a client EncryptedExtensions message (empty settings).
    Bytes body;
    Writer w(body);
    // The body is a two-byte list length, the type the server used and a zero length, so the
    // length prefix comes out as 4.
    size_t exts = w.Open(2);
    w.u16(ee->alps_type);
    w.u16(0);
    w.Close(exts);
    Bytes m = Message(HandshakeType::EncryptedExtensions, body);
    transcript_.Add(m);
    QueueHandshake(m);
  }
  if (cert_requested) {
    // No client certificate: an empty Certificate message.
    Bytes body;
    Writer w(body);
    // Layout is a one-byte context length, the echoed context and a 24-bit list length of zero;
    // with an empty context the body is four zero bytes.
    size_t c = w.Open(1);
    w.bytes(request_context);
    w.Close(c);
    w.u24(0);
    Bytes m = Message(HandshakeType::Certificate, body);
    transcript_.Add(m);
    QueueHandshake(m);
  }
  {
    // The client's MAC uses its own handshake secret and covers the optional messages queued just
    // above, so it has to come after them.
    Secret fk = HkdfExpandLabel(h, c_hs, "finished", {}, hl);
    Bytes verify = Hmac(h, fk, transcript_.Current());
    Bytes m = Message(HandshakeType::Finished, verify);
    transcript_.Add(m);
    QueueHandshake(m);
  }
  // The flight was queued under the handshake keys, so the application write keys may be installed
  // only after Finished is queued; Flush then sends what is already protected.
  KH_CO_TRY(Install13(write_, c_ap, true));
  write_secret_ = std::move(c_ap);
  KH_CO_TRY(co_await Flush());
  if (ech_ && !ech_accepted_) {
    // The server authenticated as the public name; the real name was never sent in the clear.
    co_return WithAlert(Error::New(kComponent, "tls: server rejected ECH"), AlertDescription::EchRequired);
  }
  co_return Ok();
}

}  // namespace kh::tls
