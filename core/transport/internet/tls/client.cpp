// The TLS client engine: construction, the handshake driver and the steps both versions share.
// The hello, ECH and HelloRetryRequest are in client_hello.cpp, the version handshakes in
// client_tls13.cpp and client_tls12.cpp, the record layer and application data in
// client_record.cpp.
#include "core/transport/internet/tls/client.h"

#include <cstring>

#include "core/transport/internet/tls/client_internal.h"
#include "core/transport/internet/tls/ech.h"

namespace kh::tls {

using namespace client_internal;
namespace asio = boost::asio;

// Runs the client handshake once per object and holds steps that do not belong to one protocol
// version. Handshake() guards and updates state_, while RunHandshake() sends the hello, reads the
// ServerHello, answers at most one HelloRetryRequest and branches on version_. The order is fixed
// by shared members: BuildHello() fills offered_exts_ before a reply is parsed against it, and
// CheckServerHello() sets version_ and suite_ before the branch reads them.
Client::Client(stream::StreamPtr lower, std::shared_ptr<const ClientConfig> config)
    : lower_(std::move(lower)), config_(std::move(config)) {}

Client::~Client() = default;

// A non-empty alpn_ wins over the shape's ALPN extension. With neither, the static empty list
// keeps the returned reference valid.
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
    // Only errors that AlertOf() maps to an alert are announced to the peer. SendAlert() still
    // works in the Failed state, as it refuses only Detached.
    if (auto alert = AlertOf(r.error())) co_await SendAlert(*alert);
    co_return r;
  }
  state_ = State::Open;
  co_return Ok();
}

Task<Result<void>> Client::RunHandshake() {
  KH_CO_TRY(BuildHello());
  QueueHandshake(client_hello_);
  KH_CO_TRY(co_await Flush());

  auto msg = co_await ReadHandshake();
  if (!msg) co_return msg.error();
  if (TypeOf(*msg) != static_cast<uint8_t>(HandshakeType::ServerHello))
    co_return Unexpected("tls: unexpected message instead of ServerHello");
  // Kept as a member because HandleHelloRetry() adds these exact bytes to the transcript.
  server_hello_ = std::move(*msg);
  auto sh = ParseServerHello(BodyOf(server_hello_), offered_exts_);
  if (!sh) co_return sh.error();
  if (sh->is_hrr) {
    // On success client_hello_ has been replaced by the second hello, which is queued below.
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
  // After a retry this is the second check, and it also compares the suite with the one the
  // HelloRetryRequest fixed.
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
  // Runs even when the built-in check is off, and can only add a refusal, since a failed chain has
  // already returned.
  if (verify_callback_)
    if (auto r = verify_callback_(chain); !r) return WithAlert(r.error(), AlertDescription::BadCertificate);
  return Ok();
}

// Derives key and IV from a traffic secret with the suite's hash, so suite_ must be set. The AEAD
// passed in is replaced only on success.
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
  // random_ identifies the connection in the log, so it must match the random actually sent,
  // including any change by the hello hook.
  if (config_->key_log) config_->key_log->Write(label, random_, secret);
}

}  // namespace kh::tls
