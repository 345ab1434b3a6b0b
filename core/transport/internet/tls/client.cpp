#include "core/transport/internet/tls/client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/transport/internet/tls/ech.h"

namespace kh::tls {

namespace {
constexpr std::string_view kComponent = "transport/internet/tls";
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kFlushAt = 256 * 1024;
constexpr size_t kMaxTickets = 8;

namespace asio = boost::asio;

Error Proto(AlertDescription a, std::string_view msg) { return MakeProtocolError(a, msg); }
Error Unexpected(std::string_view msg) { return Proto(AlertDescription::UnexpectedMessage, msg); }

uint8_t TypeOf(ByteView msg) { return msg.empty() ? 0xff : msg[0]; }
ByteView BodyOf(ByteView msg) { return msg.size() >= 4 ? msg.subspan(4) : ByteView(); }

Bytes Message(HandshakeType type, ByteView body) {
  Bytes m;
  Writer w(m);
  w.u8(static_cast<uint8_t>(type));
  w.u24(static_cast<uint32_t>(body.size()));
  w.bytes(body);
  return m;
}

bool Contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

Error RemoteAlert(std::span<const uint8_t> data) {
  if (data.size() != 2) return Proto(AlertDescription::DecodeError, "tls: malformed alert");
  return Error::New(kComponent, "remote error: tls: ", AlertName(data[1]));
}

const char kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
const char kDowngrade11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};
}  // namespace

Client::Client(stream::StreamPtr lower, std::shared_ptr<const ClientConfig> config)
    : lower_(std::move(lower)), config_(std::move(config)) {}

Client::~Client() = default;

const std::vector<std::string>& Client::OfferedAlpn() const {
  static const std::vector<std::string> kNone;
  if (!alpn_.empty()) return alpn_;
  if (const ExtSpec* a = config_->shape->Find(ExtKind::Alpn)) return a->protocols;
  return kNone;
}

// --- handshake driver -------------------------------------------------------------------------

Task<Result<void>> Client::Handshake() {
  if (state_ != State::Start) co_return Error::New(kComponent, "tls: handshake already run");
  state_ = State::Handshaking;
  Result<void> r = co_await RunHandshake();
  if (!r) {
    state_ = State::Failed;
    if (auto alert = AlertOf(r.error())) co_await SendAlert(*alert);
    co_return r;
  }
  state_ = State::Open;
  co_return Ok();
}

Result<Bytes> Client::BuildHelloBytes(HelloLayout* layout) {
  HelloParams p;
  p.random = random_;
  p.session_id = session_id_;
  p.server_name = server_name_;
  p.alpn = &OfferedAlpn();
  p.append_alpn = append_alpn_;
  p.cookie = cookie_;
  if (hrr_) {
    for (const auto& ks : key_shares_) p.key_shares.push_back({ks.group(), ks.public_key()});
  } else {
    size_t i = 0;
    for (uint16_t g : config_->shape->KeyShareGroups()) {
      if (g == kGrease) p.key_shares.push_back({kGrease, {}});
      else p.key_shares.push_back({g, key_shares_[i++].public_key()});
    }
  }
  if (ech_) return ech_->BuildOuter(*config_->shape, rnd_, p, layout);
  return BuildClientHello(*config_->shape, rnd_, p, layout);
}

Result<void> Client::BuildHello() {
  const Shape& shape = *config_->shape;
  server_name_ = config_->server_name;
  if (alpn_.empty()) alpn_ = config_->alpn;
  auto rnd = HelloRandomness::Draw(shape);
  if (!rnd) return rnd.error();
  rnd_ = std::move(*rnd);
  random_.assign(32, 0);
  KH_TRY(RandomBytes(random_));
  session_id_.assign(shape.session_id_length, 0);
  KH_TRY(RandomBytes(session_id_));
  auto shares = GenerateKeyShares(shape);
  if (!shares) return shares.error();
  key_shares_ = std::move(*shares);
  if (!config_->ech_config_list.empty()) KH_TRY(SetupEch());
  HelloLayout layout;
  auto hello = BuildHelloBytes(&layout);
  if (!hello) return hello.error();
  client_hello_ = std::move(*hello);
  offered_exts_ = layout.extension_types;
  if (hello_hook_) {
    HelloMutation m;
    m.message = client_hello_;
    m.random = std::span<uint8_t>(client_hello_).subspan(layout.random_offset, 32);
    m.session_id = std::span<uint8_t>(client_hello_).subspan(layout.session_id_offset, session_id_.size());
    m.key_shares = &key_shares_;
    KH_TRY(hello_hook_(m));
    // Keep what the hook wrote: a HelloRetryRequest's second hello repeats it.
    std::memcpy(random_.data(), m.random.data(), 32);
    std::memcpy(session_id_.data(), m.session_id.data(), session_id_.size());
  }
  if (ech_) transcript_.Add(ech_->inner_hello());  // replaced by the outer one if ECH is refused
  else transcript_.Add(client_hello_);
  return Ok();
}

Result<void> Client::SetupEch() {
  auto state = EchClientState::New(config_->ech_config_list, server_name_);
  if (!state) return state.error();
  ech_ = std::move(*state);
  return Ok();
}

Result<void> Client::CheckServerHello(const ServerHello& sh) {
  std::vector<uint16_t> versions;
  for (uint16_t v : config_->shape->SupportedVersions())
    if (!IsGrease(v)) versions.push_back(v);
  const bool offered13 = Contains(versions, kVersionTLS13);
  uint16_t v = 0;
  if (sh.selected_version) {
    if (sh.selected_version != kVersionTLS13 || !offered13 || sh.legacy_version != kVersionTLS12)
      return Proto(AlertDescription::IllegalParameter,
                   fmt::format("tls: server selected unsupported protocol version {:x}", sh.selected_version));
    v = kVersionTLS13;
  } else {
    v = sh.legacy_version;
    if (v != kVersionTLS12 || !Contains(versions, kVersionTLS12))
      return Proto(AlertDescription::ProtocolVersion,
                   fmt::format("tls: server selected unsupported protocol version {:x}", v));
    if (sh.is_hrr) return Proto(AlertDescription::IllegalParameter, "tls: HelloRetryRequest below TLS 1.3");
  }
  if (v == kVersionTLS12 && offered13) {
    // The downgrade sentinel (RFC 8446, 4.1.3).
    if (std::memcmp(sh.random + 24, kDowngrade12, 8) == 0 || std::memcmp(sh.random + 24, kDowngrade11, 8) == 0)
      return Proto(AlertDescription::IllegalParameter,
                   "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
  }
  const SuiteInfo* s = FindSuite(sh.cipher_suite);
  if (!Contains(config_->shape->cipher_suites, sh.cipher_suite) || !s || s->tls13 != (v == kVersionTLS13))
    return Proto(AlertDescription::IllegalParameter,
                 fmt::format("tls: server chose an unconfigured cipher suite {:04x}", sh.cipher_suite));
  if (sh.compression != 0) return Proto(AlertDescription::IllegalParameter, "tls: server selected unsupported compression format");
  if (v == kVersionTLS13 && sh.session_id != session_id_)
    return Proto(AlertDescription::IllegalParameter, "tls: server did not echo the legacy session ID");
  if (suite_ && suite_ != s) return Proto(AlertDescription::IllegalParameter, "tls: server changed cipher suite after a HelloRetryRequest");
  version_ = v;
  suite_ = s;
  return Ok();
}

Result<void> Client::HandleHelloRetry(const ServerHello& hrr) {
  if (hrr_) return Unexpected("tls: server sent two HelloRetryRequest messages");
  KH_TRY(CheckServerHello(hrr));
  hrr_ = true;
  const ExtSpec* groups = config_->shape->Find(ExtKind::SupportedGroups);
  if (hrr.key_share_group) {
    bool have = false;
    for (const auto& ks : key_shares_) have |= ks.group() == hrr.key_share_group;
    if (have || !groups || !Contains(groups->values, hrr.key_share_group) || !GroupSupported(hrr.key_share_group))
      return Proto(AlertDescription::IllegalParameter, "tls: server selected unsupported group");
    auto ks = KeyShare::Generate(hrr.key_share_group);
    if (!ks) return ks.error();
    key_shares_.clear();
    key_shares_.push_back(std::move(*ks));
  } else if (hrr.cookie.empty()) {
    return Proto(AlertDescription::IllegalParameter, "tls: server sent an unnecessary HelloRetryRequest message");
  }
  if (ech_) return Proto(AlertDescription::IllegalParameter, "tls: HelloRetryRequest with ECH is not supported");
  cookie_ = hrr.cookie;
  transcript_.SetHash(suite_->hash);
  transcript_.ReplaceWithMessageHash();
  transcript_.Add(server_hello_);
  client_hello1_ = std::move(client_hello_);
  auto hello = BuildHelloBytes(nullptr);
  if (!hello) return hello.error();
  client_hello_ = std::move(*hello);
  transcript_.Add(client_hello_);
  return Ok();
}

Task<Result<void>> Client::RunHandshake() {
  rbuf_.resize(kReadBuffer);
  KH_CO_TRY(BuildHello());
  QueueHandshake(client_hello_);
  KH_CO_TRY(co_await Flush());

  auto msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
  if (TypeOf(*msg) != static_cast<uint8_t>(HandshakeType::ServerHello))
    co_return Unexpected("tls: unexpected message instead of ServerHello");
  server_hello_ = std::move(*msg);
  auto sh = ParseServerHello(BodyOf(server_hello_), offered_exts_);
  if (!sh) co_return sh.error();
  if (sh->is_hrr) {
    KH_CO_TRY(HandleHelloRetry(*sh));
    if (!ccs_sent_ && !session_id_.empty()) {
      // Middlebox compatibility: a ChangeCipherSpec before the second flight.
      const uint8_t one = 1;
      QueueRecord(ContentType::ChangeCipherSpec, ByteView(&one, 1));
      ccs_sent_ = true;
    }
    QueueHandshake(client_hello_);
    KH_CO_TRY(co_await Flush());
    msg = co_await ReadHandshake();
    if (!msg) co_return msg.error();
    if (TypeOf(*msg) != static_cast<uint8_t>(HandshakeType::ServerHello))
      co_return Unexpected("tls: unexpected message instead of ServerHello");
    server_hello_ = std::move(*msg);
    sh = ParseServerHello(BodyOf(server_hello_), offered_exts_);
    if (!sh) co_return sh.error();
    if (sh->is_hrr) co_return Unexpected("tls: server sent two HelloRetryRequest messages");
  }
  KH_CO_TRY(CheckServerHello(*sh));
  if (version_ == kVersionTLS13) co_return co_await Handshake13(std::move(*sh));
  co_return co_await Handshake12(std::move(*sh));
}

Result<void> Client::CheckCertificates(std::span<const Bytes> chain) {
  if (config_->verify_certificates) {
    std::shared_ptr<const TrustStore> roots = config_->roots;
    if (!roots) {
      auto sys = TrustStore::System();
      if (!sys) return WithAlert(sys.error(), AlertDescription::InternalError);
      roots = *sys;
    }
    VerifyParams p;
    p.name = server_name_;
    p.at = config_->verify_time;
    if (auto r = VerifyChain(*roots, chain, p); !r) return WithAlert(r.error(), AlertDescription::BadCertificate);
  }
  if (verify_callback_)
    if (auto r = verify_callback_(chain); !r) return WithAlert(r.error(), AlertDescription::BadCertificate);
  return Ok();
}

Result<void> Client::Install13(RecordAead& aead, ByteView secret, bool encrypt) {
  Hash h = suite_->hash;
  Secret key = HkdfExpandLabel(h, secret, "key", {}, AeadKeySize(suite_->aead));
  Secret iv = HkdfExpandLabel(h, secret, "iv", {}, 12);
  auto a = RecordAead::New(suite_->aead, true, key, iv, encrypt);
  if (!a) return a.error();
  aead = std::move(*a);
  return Ok();
}

void Client::LogSecret(std::string_view label, ByteView secret) {
  if (config_->key_log) config_->key_log->Write(label, random_, secret);
}

Task<Result<void>> Client::Handshake13(ServerHello sh) {
  const Hash h = suite_->hash;
  const size_t hl = HashSize(h);
  if (ech_) {
    // The server accepted ECH when the last 8 bytes of its random confirm the inner hello.
    ech_accepted_ = ech_->Accepted(h, server_hello_);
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

  const KeyShare* mine = nullptr;
  for (const auto& ks : key_shares_)
    if (ks.group() == sh.key_share_group) mine = &ks;
  if (!mine || sh.key_share.empty()) co_return Proto(AlertDescription::IllegalParameter, "tls: server selected unsupported group");
  if (sh.has_pre_shared_key) co_return Proto(AlertDescription::IllegalParameter, "tls: server selected an unoffered PSK");
  auto shared = mine->Agree(sh.key_share);
  if (!shared) co_return WithAlert(shared.error(), AlertDescription::IllegalParameter);
  server_group_ = sh.key_share_group;

  const Bytes zeros(hl, 0);
  const Bytes empty_hash = HashOf(h, {});
  Secret early = HkdfExtract(h, {}, zeros);
  Secret derived = DeriveSecret(h, early, "derived", empty_hash);
  Secret hs = HkdfExtract(h, derived, *shared);
  Bytes th = transcript_.Current();
  Secret c_hs = DeriveSecret(h, hs, "c hs traffic", th);
  Secret s_hs = DeriveSecret(h, hs, "s hs traffic", th);
  LogSecret("CLIENT_HANDSHAKE_TRAFFIC_SECRET", c_hs);
  LogSecret("SERVER_HANDSHAKE_TRAFFIC_SECRET", s_hs);
  if (hs_.partial()) co_return Unexpected("tls: handshake message spans a key change");
  KH_CO_TRY(Install13(read_, s_hs, false));
  KH_CO_TRY(Install13(write_, c_hs, true));

  // EncryptedExtensions.
  auto msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
  if (TypeOf(*msg) != static_cast<uint8_t>(HandshakeType::EncryptedExtensions))
    co_return Unexpected("tls: unexpected message instead of EncryptedExtensions");
  auto ee = ParseEncryptedExtensions(BodyOf(*msg), offered_exts_);
  if (!ee) co_return ee.error();
  transcript_.Add(*msg);
  if (!ee->alpn.empty()) {
    const auto& offered = OfferedAlpn();
    if (std::find(offered.begin(), offered.end(), ee->alpn) == offered.end())
      co_return Proto(AlertDescription::IllegalParameter, "tls: server selected unadvertised ALPN protocol");
    alpn_selected_ = ee->alpn;
  }
  if (ee->record_size_limit) max_fragment_ = std::min<size_t>(kMaxPlaintext, ee->record_size_limit - 1u);
  if (ee->alps) {
    const ExtSpec* alps = config_->shape->Find(ExtKind::ApplicationSettings);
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
    request_context = cr->context;
    transcript_.Add(*msg);
    msg = co_await ReadHandshake();
    if (!msg) co_return msg.error();
  }
  Bytes cert_body;
  if (TypeOf(*msg) == static_cast<uint8_t>(HandshakeType::CompressedCertificate)) {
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
  transcript_.Add(*msg);
  auto certs = ParseCertificate(cert_body, true);
  if (!certs) co_return certs.error();
  if (!certs->request_context.empty()) co_return Proto(AlertDescription::IllegalParameter, "tls: non-empty certificate request context");
  if (certs->entries.empty()) co_return Proto(AlertDescription::DecodeError, "tls: received empty certificates message");
  for (auto& e : certs->entries) peer_chain_.push_back(std::move(e.der));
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
  transcript_.Add(*msg);

  // Finished.
  msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
  if (TypeOf(*msg) != static_cast<uint8_t>(HandshakeType::Finished))
    co_return Unexpected("tls: unexpected message instead of Finished");
  {
    Secret fk = HkdfExpandLabel(h, s_hs, "finished", {}, hl);
    Bytes expected = Hmac(h, fk, transcript_.Current());
    ByteView got = BodyOf(*msg);
    if (got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), got.size()) != 0)
      co_return Proto(AlertDescription::DecryptError, "tls: invalid server finished hash");
  }
  transcript_.Add(*msg);
  Bytes th_finished = transcript_.Current();
  Secret derived2 = DeriveSecret(h, hs, "derived", empty_hash);
  Secret master = HkdfExtract(h, derived2, zeros);
  Secret c_ap = DeriveSecret(h, master, "c ap traffic", th_finished);
  Secret s_ap = DeriveSecret(h, master, "s ap traffic", th_finished);
  LogSecret("CLIENT_TRAFFIC_SECRET_0", c_ap);
  LogSecret("SERVER_TRAFFIC_SECRET_0", s_ap);
  if (hs_.partial()) co_return Unexpected("tls: handshake message spans a key change");
  KH_CO_TRY(Install13(read_, s_ap, false));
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
    size_t c = w.Open(1);
    w.bytes(request_context);
    w.Close(c);
    w.u24(0);
    Bytes m = Message(HandshakeType::Certificate, body);
    transcript_.Add(m);
    QueueHandshake(m);
  }
  {
    Secret fk = HkdfExpandLabel(h, c_hs, "finished", {}, hl);
    Bytes verify = Hmac(h, fk, transcript_.Current());
    Bytes m = Message(HandshakeType::Finished, verify);
    transcript_.Add(m);
    QueueHandshake(m);
  }
  KH_CO_TRY(Install13(write_, c_ap, true));
  write_secret_ = std::move(c_ap);
  KH_CO_TRY(co_await Flush());
  if (ech_ && !ech_accepted_) {
    // The server authenticated as the public name; the real name was never sent in the clear.
    co_return WithAlert(Error::New(kComponent, "tls: server rejected ECH"), AlertDescription::EchRequired);
  }
  co_return Ok();
}

Task<Result<void>> Client::Handshake12(ServerHello sh) {
  const Hash h = suite_->hash;
  if (ech_) {
    ech_accepted_ = false;
    server_name_ = ech_->public_name();
    transcript_.Reset();
    transcript_.Add(client_hello_);
  }
  transcript_.SetHash(h);
  transcript_.Add(server_hello_);
  if (sh.renegotiation_info && !sh.renegotiation_info_body.empty())
    co_return Proto(AlertDescription::HandshakeFailure, "tls: initial handshake had non-empty renegotiation extension");
  if (!sh.alpn.empty()) {
    const auto& offered = OfferedAlpn();
    if (std::find(offered.begin(), offered.end(), sh.alpn) == offered.end())
      co_return Proto(AlertDescription::IllegalParameter, "tls: server selected unadvertised ALPN protocol");
    alpn_selected_ = sh.alpn;
  }
  if (sh.record_size_limit) max_fragment_ = std::min<size_t>(kMaxPlaintext, sh.record_size_limit);

  // Certificate.
  auto msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
  if (TypeOf(*msg) != static_cast<uint8_t>(HandshakeType::Certificate))
    co_return Unexpected("tls: unexpected message instead of Certificate");
  auto certs = ParseCertificate(BodyOf(*msg), false);
  if (!certs) co_return certs.error();
  if (certs->entries.empty()) co_return Proto(AlertDescription::DecodeError, "tls: received empty certificates message");
  for (auto& e : certs->entries) peer_chain_.push_back(std::move(e.der));
  transcript_.Add(*msg);
  KH_CO_TRY(CheckCertificates(peer_chain_));
  auto key = PublicKey::FromCertificate(peer_chain_[0]);
  if (!key) co_return WithAlert(key.error(), AlertDescription::BadCertificate);
  const bool ec_key = key->type() == PublicKey::Type::EcP256 || key->type() == PublicKey::Type::EcP384 ||
                      key->type() == PublicKey::Type::EcP521 || key->type() == PublicKey::Type::Ed25519;
  if (suite_->ecdsa != ec_key)
    co_return Proto(AlertDescription::UnsupportedCertificate, "tls: server's certificate does not match the cipher suite");

  // CertificateStatus (when stapling was agreed), then ServerKeyExchange.
  msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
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
  const ExtSpec* groups = config_->shape->Find(ExtKind::SupportedGroups);
  if (!groups || !Contains(groups->values, ske->group) || !GroupSupported(ske->group) ||
      ske->group == group::X25519MlKem768)
    co_return Proto(AlertDescription::IllegalParameter, "tls: server selected unsupported curve");
  if (!Contains(config_->shape->SignatureAlgorithms(), ske->scheme))
    co_return Proto(AlertDescription::IllegalParameter, "tls: certificate used with invalid signature algorithm");
  {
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
    Bytes body = {0, 0, 0};
    Bytes m = Message(HandshakeType::Certificate, body);
    transcript_.Add(m);
    QueueHandshake(m);
  }
  auto ks = KeyShare::Generate(ske->group);
  if (!ks) co_return ks.error();
  auto pms = ks->Agree(ske->public_key);
  if (!pms) co_return WithAlert(pms.error(), AlertDescription::IllegalParameter);
  {
    Bytes body;
    Writer w(body);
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
  if (sh.extended_master_secret) {
    master = Prf12(h, *pms, "extended master secret", transcript_.Current(), 48);
  } else {
    seed.assign(random_.begin(), random_.end());
    seed.insert(seed.end(), sr.begin(), sr.end());
    master = Prf12(h, *pms, "master secret", seed, 48);
  }
  LogSecret("CLIENT_RANDOM", master);
  const size_t key_len = AeadKeySize(suite_->aead);
  const size_t iv_len = suite_->aead == AeadKind::ChaCha20Poly1305 ? 12 : 4;
  seed.assign(sr.begin(), sr.end());
  seed.insert(seed.end(), random_.begin(), random_.end());
  Secret block = Prf12(h, master, "key expansion", seed, 2 * key_len + 2 * iv_len);
  ByteView b = block;
  auto cw = RecordAead::New(suite_->aead, false, b.subspan(0, key_len), b.subspan(2 * key_len, iv_len), true);
  auto sw = RecordAead::New(suite_->aead, false, b.subspan(key_len, key_len), b.subspan(2 * key_len + iv_len, iv_len), false);
  if (!cw) co_return cw.error();
  if (!sw) co_return sw.error();
  const uint8_t one = 1;
  QueueRecord(ContentType::ChangeCipherSpec, ByteView(&one, 1));
  write_ = std::move(*cw);
  {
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
    Secret expected = Prf12(h, master, "server finished", transcript_.Current(), 12);
    ByteView got = BodyOf(*msg);
    if (got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), got.size()) != 0)
      co_return Proto(AlertDescription::DecryptError, "tls: invalid server finished hash");
  }
  transcript_.Add(*msg);
  if (hs_.partial()) co_return Unexpected("tls: trailing handshake data");
  if (ech_) co_return WithAlert(Error::New(kComponent, "tls: server rejected ECH"), AlertDescription::EchRequired);
  co_return Ok();
}

// --- record layer -----------------------------------------------------------------------------

Task<Result<Client::Record>> Client::ReadRecord() {
  while (true) {
    size_t avail = rend_ - rstart_;
    if (avail >= 5) {
      uint8_t* h = rbuf_.data() + rstart_;
      uint8_t type = h[0];
      size_t len = Load16(h + 3);
      if (type < 20 || type > 23) {
        if (version_ == 0) co_return Unexpected("tls: first record does not look like a TLS handshake");
        co_return Unexpected(fmt::format("tls: unknown record type {}", type));
      }
      const bool encrypted = read_.valid() && !(type == static_cast<uint8_t>(ContentType::ChangeCipherSpec) &&
                                                 version_ == kVersionTLS13 && state_ == State::Handshaking);
      size_t max = !encrypted ? kMaxPlaintext : (read_.tls13() ? kMaxPlaintext + 256 : kMaxPlaintext + 2048);
      if (len > max)
        co_return Proto(AlertDescription::RecordOverflow, fmt::format("tls: oversized record received with length {}", len));
      if (avail >= 5 + len) {
        std::span<uint8_t> rec(h, 5 + len);
        rstart_ += 5 + len;
        if (!encrypted) co_return Record{type, rec.subspan(5)};
        if (read_.tls13() && type != static_cast<uint8_t>(ContentType::ApplicationData))
          co_return Unexpected("tls: unencrypted record after the key change");
        uint8_t inner = 0;
        std::span<uint8_t> pt;
        if (auto r = read_.Open(rec, inner, pt); !r) co_return WithAlert(r.error(), AlertDescription::BadRecordMac);
        if (pt.size() > kMaxPlaintext) co_return Proto(AlertDescription::RecordOverflow, "tls: record overflow");
        co_return Record{inner, pt};
      }
    }
    // Need more bytes: move what is left to the front when nothing before it is still in use.
    if (pt_begin_ == pt_end_ && rstart_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
      rend_ -= rstart_;
      rstart_ = 0;
      pt_begin_ = pt_end_ = 0;
    }
    if (rend_ == rbuf_.size()) co_return Error::New(kComponent, "tls: read buffer full");
    auto n = co_await lower_->read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (!n) {
      if (state_ == State::Handshaking && n.error().Is(errc::eof))
        co_return Error::New(kComponent, "tls: connection closed during the handshake").Base(n.error());
      co_return n.error();
    }
    rend_ += *n;
  }
}

Task<Result<Bytes>> Client::ReadHandshake() {
  while (true) {
    auto m = hs_.Next();
    if (!m) co_return m.error();
    if (m->has_value()) co_return std::move(**m);
    auto rec = co_await ReadRecord();
    if (!rec) co_return rec.error();
    switch (static_cast<ContentType>(rec->type)) {
      case ContentType::Handshake:
        if (rec->data.empty()) co_return Proto(AlertDescription::DecodeError, "tls: empty handshake record");
        hs_.Append(rec->data);
        break;
      case ContentType::ChangeCipherSpec:
        if (rec->data.size() != 1 || rec->data[0] != 1)
          co_return Proto(AlertDescription::DecodeError, "tls: malformed ChangeCipherSpec");
        if (version_ == kVersionTLS13) break;  // middlebox compatibility: ignored
        if (version_ == kVersionTLS12 && expect_ccs_ && !hs_.partial()) {
          read_ = std::move(pending_read_);
          expect_ccs_ = false;
          break;
        }
        co_return Unexpected("tls: unexpected ChangeCipherSpec");
      case ContentType::Alert:
        co_return RemoteAlert(rec->data);
      default:
        co_return Unexpected("tls: unexpected record during the handshake");
    }
  }
}

void Client::QueueRecord(ContentType type, ByteView data) {
  size_t off = 0;
  do {
    size_t n = std::min(data.size() - off, kMaxPlaintext);
    ByteView frag = data.subspan(off, n);
    if (write_.valid() && type != ContentType::ChangeCipherSpec) {
      (void)write_.Seal(static_cast<uint8_t>(type), frag, wbuf_);
    } else {
      Writer w(wbuf_);
      w.u8(static_cast<uint8_t>(type));
      w.u16(first_record_ ? config_->shape->record_version : kVersionTLS12);
      w.u16(static_cast<uint16_t>(n));
      w.bytes(frag);
    }
    off += n;
  } while (off < data.size());
  first_record_ = false;
}

void Client::QueueHandshake(ByteView message) { QueueRecord(ContentType::Handshake, message); }

Task<Result<void>> Client::Flush() {
  if (wbuf_.empty()) co_return Ok();
  auto r = co_await lower_->write(asio::buffer(wbuf_));
  wbuf_.clear();
  co_return r;
}

Task<void> Client::SendAlert(AlertDescription a) {
  if (state_ == State::Detached) co_return;
  const uint8_t alert[2] = {2, static_cast<uint8_t>(a)};
  wbuf_.clear();
  QueueRecord(ContentType::Alert, ByteView(alert, 2));
  (void)co_await Flush();
}

// --- after the handshake ----------------------------------------------------------------------

Result<void> Client::HandlePostHandshake(ByteView message) {
  const uint8_t type = TypeOf(message);
  if (version_ == kVersionTLS12) {
    if (type == static_cast<uint8_t>(HandshakeType::HelloRequest) && BodyOf(message).empty()) return Ok();  // no renegotiation
    return Unexpected("tls: unexpected post-handshake message");
  }
  switch (static_cast<HandshakeType>(type)) {
    case HandshakeType::NewSessionTicket: {
      auto t = ParseNewSessionTicket(BodyOf(message), true);
      if (!t) return t.error();
      if (tickets_.size() < kMaxTickets) tickets_.push_back(std::move(*t));
      return Ok();
    }
    case HandshakeType::KeyUpdate: {
      auto requested = ParseKeyUpdate(BodyOf(message));
      if (!requested) return requested.error();
      if (hs_.partial()) return Unexpected("tls: KeyUpdate not at a record boundary");
      read_secret_ = HkdfExpandLabel(suite_->hash, read_secret_, "traffic upd", {}, HashSize(suite_->hash));
      KH_TRY(Install13(read_, read_secret_, false));
      if (*requested) key_update_pending_ = true;
      ++key_updates_received_;
      return Ok();
    }
    default:
      return Unexpected("tls: unexpected post-handshake message");
  }
}

Task<Result<size_t>> Client::read_some(stream::MutableBuffers buffers) {
  if (state_ == State::Detached) co_return Error::New(kComponent, "tls: reading after the switch to the raw stream");
  if (state_ != State::Open) co_return Error::New(kComponent, "tls: handshake not complete");
  while (pt_begin_ == pt_end_) {
    if (read_closed_) co_return ErrEOF();
    if (read_error_) co_return read_error_;
    auto rec = co_await ReadRecord();
    if (!rec) {
      read_error_ = rec.error();
      co_return read_error_;
    }
    switch (static_cast<ContentType>(rec->type)) {
      case ContentType::ApplicationData:
        if (hs_.partial()) {
          read_error_ = Unexpected("tls: application data inside a handshake message");
          break;
        }
        pt_begin_ = static_cast<size_t>(rec->data.data() - rbuf_.data());
        pt_end_ = pt_begin_ + rec->data.size();
        break;
      case ContentType::Handshake: {
        hs_.Append(rec->data);
        while (true) {
          auto m = hs_.Next();
          if (!m) {
            read_error_ = m.error();
            break;
          }
          if (!m->has_value()) break;
          if (auto r = HandlePostHandshake(**m); !r) {
            read_error_ = r.error();
            break;
          }
        }
        break;
      }
      case ContentType::Alert:
        if (rec->data.size() == 2 && rec->data[1] == static_cast<uint8_t>(AlertDescription::CloseNotify)) {
          read_closed_ = true;
        } else if (rec->data.size() == 2 && rec->data[0] == 1 && version_ == kVersionTLS12) {
          // TLS 1.2 warning alerts other than close_notify are ignored.
        } else {
          read_error_ = RemoteAlert(rec->data);
        }
        break;
      default:
        read_error_ = Unexpected("tls: unexpected record after the handshake");
        break;
    }
  }
  size_t total = 0;
  for (const auto& b : buffers) {
    size_t n = std::min(b.size(), pt_end_ - pt_begin_);
    std::memcpy(b.data(), rbuf_.data() + pt_begin_, n);
    pt_begin_ += n;
    total += n;
    if (pt_begin_ == pt_end_) break;
  }
  co_return total;
}

Task<Result<void>> Client::write(stream::ConstBuffers buffers) {
  // After take_raw_input the reading half has moved to the stream beneath, but the flow may
  // still write through the engine until it switches its writes too.
  if (state_ != State::Open && state_ != State::Detached)
    co_return Error::New(kComponent, "tls: handshake not complete");
  if (key_update_pending_ && state_ == State::Open) {
    // Answer the peer's KeyUpdate before our next application data (RFC 8446, 4.6.3).
    const uint8_t ku[5] = {static_cast<uint8_t>(HandshakeType::KeyUpdate), 0, 0, 1, 0};
    QueueRecord(ContentType::Handshake, ByteView(ku, 5));
    write_secret_ = HkdfExpandLabel(suite_->hash, write_secret_, "traffic upd", {}, HashSize(suite_->hash));
    KH_CO_TRY(Install13(write_, write_secret_, true));
    key_update_pending_ = false;
  }
  staging_.clear();
  for (const auto& b : buffers) {
    ByteView data(static_cast<const uint8_t*>(b.data()), b.size());
    while (!data.empty()) {
      if (staging_.empty() && data.size() >= max_fragment_) {
        KH_CO_TRY(write_.Seal(static_cast<uint8_t>(ContentType::ApplicationData), data.first(max_fragment_), wbuf_));
        data = data.subspan(max_fragment_);
      } else {
        size_t n = std::min(data.size(), max_fragment_ - staging_.size());
        staging_.insert(staging_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        if (staging_.size() == max_fragment_) {
          KH_CO_TRY(write_.Seal(static_cast<uint8_t>(ContentType::ApplicationData), staging_, wbuf_));
          staging_.clear();
        }
      }
      if (wbuf_.size() >= kFlushAt) KH_CO_TRY(co_await Flush());
    }
  }
  if (!staging_.empty()) {
    KH_CO_TRY(write_.Seal(static_cast<uint8_t>(ContentType::ApplicationData), staging_, wbuf_));
    staging_.clear();
  }
  co_return co_await Flush();
}

Task<Result<void>> Client::shutdown_write() {
  if (state_ == State::Open) {
    const uint8_t alert[2] = {1, static_cast<uint8_t>(AlertDescription::CloseNotify)};
    QueueRecord(ContentType::Alert, ByteView(alert, 2));
    KH_CO_TRY(co_await Flush());
  }
  co_return co_await lower_->shutdown_write();
}

void Client::close() { lower_->close(); }

buf::MultiBuffer Client::take_plaintext() {
  buf::MultiBuffer mb;
  if (pt_end_ > pt_begin_) buf::MergeBytes(mb, ByteView(rbuf_.data() + pt_begin_, pt_end_ - pt_begin_));
  pt_begin_ = pt_end_;
  return mb;
}

buf::MultiBuffer Client::take_raw_input() {
  buf::MultiBuffer mb;
  if (rend_ > rstart_) buf::MergeBytes(mb, ByteView(rbuf_.data() + rstart_, rend_ - rstart_));
  rstart_ = rend_;
  state_ = State::Detached;
  return mb;
}

}  // namespace kh::tls
