// REALITY client security: a browser-shaped TLS 1.3 handshake whose ClientHello session ID
// carries, sealed under a key shared with the REALITY server by X25519, the client's version,
// time and short ID. A REALITY server answers with a temporary Ed25519 certificate whose
// signature field is an HMAC under that key; nothing else counts as verified. A server that
// forwarded the handshake to the real website gives that website's valid certificate: the
// client then browses it for a while (the spider) and reports failure.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/errors/result.h"
#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/common/stream/stream.h"
#include "core/transport/internet/reality/config.h"
#include "core/transport/internet/tls/crypto.h"
#include "core/transport/internet/tls/secure_stream.h"

namespace kh::tls {
class Client;
struct HelloMutation;
}

namespace kh::reality {

// The version this client announces in the session ID.
inline constexpr std::array<uint8_t, 3> kClientVersion = {26, 6, 27};
// Offset of the session ID in a ClientHello handshake message (header, version, random, length).
inline constexpr size_t kSessionIdOffset = 39;

// Session ID bytes 0-15 before sealing: version (3 bytes), 0, Unix time (32 bits, big endian),
// short ID (8 bytes).
std::array<uint8_t, 16> SessionIdPlaintext(uint32_t unix_time, const std::array<uint8_t, 8>& short_id);

// X25519 of a private key and a peer's public key (fails on a bad key or an all-zero result).
Result<tls::Secret> X25519(ByteView private_key, ByteView peer_public);

// AuthKey: HKDF-SHA256 with the shared secret as input key, the first 20 bytes of the hello's
// random as salt and "REALITY" as info; 32 bytes.
tls::Secret DeriveAuthKey(ByteView shared, ByteView hello_random);

// AES-256-GCM under the AuthKey, nonce = the last 12 bytes of the random, additional data = the
// raw ClientHello with a zero session ID: 16 bytes of ciphertext followed by the 16-byte tag.
Result<std::array<uint8_t, 32>> SealSessionId(ByteView auth_key, ByteView hello_random,
                                              const std::array<uint8_t, 16>& plaintext, ByteView hello_zero_sid);
Result<std::array<uint8_t, 16>> OpenSessionId(ByteView auth_key, ByteView hello_random, ByteView sealed,
                                              ByteView hello_zero_sid);

// HMAC-SHA512 keyed with the AuthKey over `data` (the certificate's Ed25519 key, optionally
// followed by the raw ClientHello and ServerHello).
Bytes CertificateHmac(ByteView auth_key, ByteView data);

// Whether `leaf` (DER) is the REALITY server's certificate: an Ed25519 key whose certificate
// signature is CertificateHmac of that key and, when `mldsa65_key` is set, whose first extension
// holds an ML-DSA-65 signature of the HMAC continued over the raw ClientHello and ServerHello.
bool IsRealityCertificate(ByteView leaf, ByteView auth_key, ByteView mldsa65_key, ByteView client_hello,
                          ByteView server_hello);

// The REALITY connection: the browser-shaped TLS engine plus the REALITY checks.
class UConn final : public tls::SecureStream {
 public:
  UConn(stream::StreamPtr conn, std::shared_ptr<const Config> config, std::string server_name, Context ctx);
  ~UConn() override;

  // The REALITY handshake: sealed session ID, TLS handshake, certificate check. An unverified
  // handshake (a real certificate) starts the spider in the background, waits the configured
  // delay and fails with "REALITY: processed invalid connection".
  Task<Result<void>> Handshake() override;

  bool verified() const { return verified_; }
  const std::string& server_name() const { return server_name_; }
  ByteView auth_key() const { return auth_key_.view(); }
  tls::Client* engine() { return client_.get(); }

  // SecureStream
  uint16_t version() const override;
  const std::string& negotiated_protocol() const override;
  buf::MultiBuffer take_plaintext() override;
  buf::MultiBuffer take_raw_input() override;
  bool is_reality() const override { return true; }

  // Stream
  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override;
  Task<Result<void>> write(stream::ConstBuffers buffers) override;
  Task<Result<void>> shutdown_write() override;
  void close() override;
  Executor get_executor() override { return executor_; }
  net::Destination local_address() const override { return local_; }
  net::Destination remote_address() const override { return remote_; }
  Stream* lower() override;

 private:
  Result<void> SealHello(tls::HelloMutation& m);
  Result<void> VerifyPeer(std::span<const Bytes> chain);
  void Show(std::string_view item) const;

  std::unique_ptr<tls::Client> client_;
  std::shared_ptr<const Config> config_;
  std::string server_name_;
  Context ctx_;
  Executor executor_;
  net::Destination local_, remote_;
  tls::Secret auth_key_;
  bool verified_ = false;
};

// Secures `conn` towards `dest` (its address text is the server name when none is configured).
// The handshake has completed and the server was verified when a stream is returned.
Task<Result<std::unique_ptr<UConn>>> UClient(stream::StreamPtr conn, std::shared_ptr<const Config> config, Context ctx,
                                             net::Destination dest);

// Registers "realitySettings" and the client under the security name "reality". Called once at
// program start (see RegisterCoreModules).
Result<void> RegisterRealitySecurity();

}  // namespace kh::reality
