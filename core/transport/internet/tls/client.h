// Client: the project's browser-shaped TLS client engine (TLS 1.3 and TLS 1.2), a Stream over
// the connected stream beneath it.
//
// Use: construct over a connected stream, optionally set the per-connection hooks, run
// Handshake() once, then read_some/write. Before the handshake has succeeded reads and writes
// fail.
//
// Records are decrypted lazily, one at a time, when a read needs data; what has been decrypted
// but not read (take_plaintext) and the raw bytes received but not yet decrypted
// (take_raw_input) can be taken out, so a flow can continue on the stream beneath (lower())
// without losing a byte. After take_raw_input the engine sends nothing of its own (no alerts, no
// close_notify, no key updates) and reads through it fail; application data written through it is
// still sealed, because the two directions of a flow leave the engine at different times.
//
// At most one read and one write may be in flight, as for every Stream. A KeyUpdate that asks for
// ours is answered before the next application data we send.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/buf/multi_buffer.h"
#include "core/common/stream/stream.h"
#include "core/transport/internet/tls/crypto.h"
#include "core/transport/internet/tls/keylog.h"
#include "core/transport/internet/tls/messages.h"
#include "core/transport/internet/tls/secure_stream.h"
#include "core/transport/internet/tls/shape.h"
#include "core/transport/internet/tls/verify.h"

namespace kh::tls {

class EchClientState;

// Settings shared by the connections of one configuration (immutable once built).
struct ClientConfig {
  ShapePtr shape;                     // required
  std::string server_name;            // SNI (unless an IP literal) and the name checked
  std::vector<std::string> alpn;      // replaces the shape's ALPN list when not empty
  std::shared_ptr<const TrustStore> roots;  // nullptr: the system roots
  bool verify_certificates = true;    // the engine's own chain and name check
  std::shared_ptr<KeyLog> key_log;    // NSS key log, or nullptr
  Bytes ech_config_list;              // an ECHConfigList: encrypt the real hello (ECH)
  size_t max_certificate_length = 1 << 20;  // bound of a decompressed certificate message
  std::time_t verify_time = 0;        // 0: now (tests set a fixed time)
};

// The ClientHello as it is about to be sent, for hooks that rewrite it. The spans point into
// the message bytes; a hook may change the session ID and other bytes in place (not lengths).
struct HelloMutation {
  std::span<uint8_t> message;     // the whole handshake message, header included
  std::span<uint8_t> random;      // 32 bytes
  std::span<uint8_t> session_id;  // the shape's session ID length
  const std::vector<KeyShare>* key_shares = nullptr;
};
using HelloHook = std::function<Result<void>(HelloMutation&)>;

// Called with the server's certificate chain (DER, leaf first) during the handshake, after the
// engine's own check (when that is on). An error ends the handshake with bad_certificate.
using VerifyCallback = std::function<Result<void>(std::span<const Bytes> chain)>;

class Client final : public SecureStream {
 public:
  Client(stream::StreamPtr lower, std::shared_ptr<const ClientConfig> config);
  ~Client() override;

  // Per-connection hooks; set them before Handshake().
  void set_hello_hook(HelloHook hook) { hello_hook_ = std::move(hook); }
  void set_verify_callback(VerifyCallback cb) { verify_callback_ = std::move(cb); }
  // Replaces the ALPN list of this connection (before Handshake()).
  void set_alpn(std::vector<std::string> alpn) { alpn_ = std::move(alpn); }
  // Adds an ALPN extension when the shape has none (used with an HTTP/1.1-only list).
  void set_append_alpn(bool on) { append_alpn_ = on; }
  // Signature schemes accepted in the server's CertificateVerify besides those the hello offers.
  // REALITY servers sign with the Ed25519 key of their temporary certificate whatever the
  // browser shape offered; the certificate itself is checked by the verify callback.
  void set_extra_signature_schemes(std::vector<uint16_t> schemes) { extra_schemes_ = std::move(schemes); }

  // Runs the handshake. On failure a fatal alert is sent when the failure is the peer's protocol
  // fault or a verification failure; the stream is then unusable.
  Task<Result<void>> Handshake() override;

  // --- negotiated state -------------------------------------------------------------------
  bool handshake_complete() const { return state_ == State::Open; }
  uint16_t version() const override { return version_; }
  uint16_t cipher_suite() const { return suite_ ? suite_->id : 0; }
  const std::string& negotiated_protocol() const override { return alpn_selected_; }
  // The group of the server's key share (TLS 1.3) or ServerKeyExchange (TLS 1.2).
  uint16_t server_key_share_group() const { return server_group_; }
  bool did_hello_retry() const { return hrr_; }
  bool ech_accepted() const { return ech_accepted_; }
  const std::string& server_name() const { return server_name_; }

  // --- what REALITY and Vision need ----------------------------------------------------------
  // The ClientHello as sent last (after any hook and HelloRetryRequest), header included.
  ByteView raw_client_hello() const { return client_hello_; }
  ByteView raw_server_hello() const { return server_hello_; }
  // The key shares of the hello (their private keys stay valid for the connection's life).
  const std::vector<KeyShare>& key_shares() const { return key_shares_; }
  std::span<const Bytes> peer_certificates() const { return peer_chain_; }
  ByteView ocsp_response() const { return ocsp_; }
  const std::vector<NewSessionTicketMsg>& session_tickets() const { return tickets_; }
  // Observability for tests and diagnostics.
  bool certificate_was_compressed() const { return certificate_compressed_; }
  size_t max_fragment() const { return max_fragment_; }
  size_t key_updates_received() const { return key_updates_received_; }
  // Application data decrypted but not yet read.
  buf::MultiBuffer take_plaintext() override;
  // Bytes read from the stream beneath but not yet decrypted. Switches the engine off.
  buf::MultiBuffer take_raw_input() override;

  // --- Stream -----------------------------------------------------------------------------
  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override;
  Task<Result<void>> write(stream::ConstBuffers buffers) override;
  // Sends close_notify (unless switched off) and half-closes the stream beneath.
  Task<Result<void>> shutdown_write() override;
  void close() override;
  Executor get_executor() override { return lower_->get_executor(); }
  net::Destination local_address() const override { return lower_->local_address(); }
  net::Destination remote_address() const override { return lower_->remote_address(); }
  Stream* lower() override { return lower_.get(); }

 private:
  enum class State { Start, Handshaking, Open, Failed, Detached };
  struct Record {
    uint8_t type;
    std::span<uint8_t> data;
  };

  Task<Result<void>> RunHandshake();
  Task<Result<void>> Handshake13(ServerHello sh);
  Task<Result<void>> Handshake12(ServerHello sh);
  Result<void> BuildHello();
  Result<void> CheckServerHello(const ServerHello& sh);
  Result<void> HandleHelloRetry(const ServerHello& hrr);
  Result<void> CheckCertificates(std::span<const Bytes> chain);
  Result<void> SetupEch();

  Task<Result<Record>> ReadRecord();
  Task<Result<Bytes>> ReadHandshake();
  Result<void> HandlePostHandshake(ByteView message);
  void QueueRecord(ContentType type, ByteView data);
  void QueueHandshake(ByteView message);
  Task<Result<void>> Flush();
  // Gives the read buffer back to the pool once every byte read has been delivered or taken.
  void ReleaseDrainedReadBuffer();
  Task<void> SendAlert(AlertDescription a);
  Result<void> Install13(RecordAead& aead, ByteView secret, bool encrypt);
  Result<Bytes> BuildHelloBytes(HelloLayout* layout);
  const std::vector<std::string>& OfferedAlpn() const;
  void LogSecret(std::string_view label, ByteView secret);

  stream::StreamPtr lower_;
  std::shared_ptr<const ClientConfig> config_;
  std::vector<std::string> alpn_;
  bool append_alpn_ = false;
  std::vector<uint16_t> extra_schemes_;
  HelloHook hello_hook_;
  VerifyCallback verify_callback_;
  State state_ = State::Start;

  // Hello state.
  std::string server_name_;
  HelloRandomness rnd_;
  Bytes random_;
  Bytes session_id_;
  std::vector<KeyShare> key_shares_;
  std::vector<uint16_t> offered_exts_;
  Bytes client_hello_;
  Bytes client_hello1_;  // before a HelloRetryRequest
  Bytes server_hello_;
  Bytes cookie_;
  bool hrr_ = false;
  bool ccs_sent_ = false;
  std::unique_ptr<EchClientState> ech_;
  bool ech_accepted_ = false;

  // Negotiated.
  uint16_t version_ = 0;
  const SuiteInfo* suite_ = nullptr;
  uint16_t server_group_ = 0;
  std::string alpn_selected_;
  std::vector<Bytes> peer_chain_;
  Bytes ocsp_;
  std::vector<NewSessionTicketMsg> tickets_;
  size_t max_fragment_ = 16384;
  Transcript transcript_;
  HandshakeReassembler hs_;

  // Record layer.
  RecordAead read_;
  RecordAead write_;
  RecordAead pending_read_;  // TLS 1.2: installed by the server's ChangeCipherSpec
  bool expect_ccs_ = false;
  bool first_record_ = true;
  Secret read_secret_;   // TLS 1.3 application traffic secrets (for KeyUpdate)
  Secret write_secret_;
  bool key_update_pending_ = false;
  bool certificate_compressed_ = false;
  size_t key_updates_received_ = 0;
  bool read_closed_ = false;
  Error read_error_;
  // A byte area from the buffer pools, not zero-filled, given back by Release or on destruction.
  class PooledArea {
   public:
    PooledArea() = default;
    explicit PooledArea(size_t size) : a_(buf::Alloc(size)) {}
    PooledArea(PooledArea&& o) noexcept : a_(std::exchange(o.a_, {})) {}
    PooledArea& operator=(PooledArea&& o) noexcept {
      if (this != &o) Release(), a_ = std::exchange(o.a_, {});
      return *this;
    }
    ~PooledArea() { Release(); }
    void Release() {
      if (a_.data) buf::Free(std::exchange(a_, {}));
    }
    bool valid() const { return a_.data != nullptr; }
    uint8_t* data() const { return a_.data; }
    size_t size() const { return a_.cap; }

   private:
    buf::PoolArea a_;
  };

  PooledArea rbuf_;    // 2 KiB while waiting, 32 KiB while records arrive; none once all is delivered
  size_t rstart_ = 0;  // first raw byte not yet taken as a record
  size_t rend_ = 0;    // end of the bytes read
  size_t pt_begin_ = 0, pt_end_ = 0;  // plaintext not yet delivered (inside rbuf_)
  Bytes wbuf_;         // handshake, alert and key-update records waiting to be written
  std::vector<ByteView> pieces_;  // write(): the parts of the caller's buffers in the next record
};

}  // namespace kh::tls
