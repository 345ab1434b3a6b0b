// Encrypted ClientHello (ECH, RFC 9849) on the client: ECHConfigList parsing, HPKE sealing
// (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128/256-GCM or ChaCha20-Poly1305) and the
// inner/outer ClientHello pair.
//
// The real hello ("inner": the real server name, TLS 1.3 only) is encrypted into the
// encrypted_client_hello extension of the "outer" hello, which names the configuration's public
// name. The server confirms acceptance in the last 8 bytes of its random. A refusal ends the
// handshake with an error (the real name was never sent in the clear); the server's retry
// configurations are kept for the caller.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/common/errors/result.h"
#include "core/transport/internet/tls/crypto.h"
#include "core/transport/internet/tls/shape.h"

namespace kh::tls {

struct EchConfig {
  uint16_t version = 0;
  uint8_t config_id = 0;
  uint16_t kem_id = 0;
  Bytes public_key;
  std::vector<std::pair<uint16_t, uint16_t>> cipher_suites;  // (kdf, aead)
  uint8_t maximum_name_length = 0;
  std::string public_name;
  bool mandatory_unknown_extension = false;
  Bytes raw;  // the whole ECHConfig, as it goes into the HPKE info
};

// Parses an ECHConfigList (every length checked). Configurations of unknown versions are kept
// with only `version` and `raw` set.
Result<std::vector<EchConfig>> ParseEchConfigList(ByteView list);

// One-shot HPKE base-mode sealing (RFC 9180) to an X25519 public key; gives enc and the
// ciphertext. Exposed for tests.
struct HpkeSealed {
  Bytes enc;
  Bytes ciphertext;
};
Result<HpkeSealed> HpkeSealBase(uint16_t kdf, uint16_t aead, ByteView recipient_public_key, ByteView info,
                                ByteView aad, ByteView plaintext);
// The receiver side, for tests: opens with the X25519 private key.
Result<Bytes> HpkeOpenBase(uint16_t kdf, uint16_t aead, ByteView recipient_private_key, ByteView enc,
                           ByteView info, ByteView aad, ByteView ciphertext);

// The "ech" SvcParam (key 5) of an HTTPS record's RDATA, nothing when it has none.
Result<std::optional<Bytes>> EchFromHttpsRdata(ByteView rdata);

class EchClientState {
 public:
  // Picks the first usable configuration of `config_list`; fails when none is usable.
  static Result<std::unique_ptr<EchClientState>> New(ByteView config_list, std::string_view server_name);

  // Builds the inner hello (once) and the outer hello carrying it.
  Result<Bytes> BuildOuter(const Shape& shape, const HelloRandomness& rnd, const HelloParams& p, HelloLayout* layout);

  ByteView inner_hello() const { return inner_; }
  ByteView inner_random() const { return inner_random_; }
  const std::string& public_name() const { return config_.public_name; }
  // True when the ServerHello's random confirms the inner hello.
  bool Accepted(Hash h, ByteView server_hello_message) const;
  void set_retry_configs(Bytes b) { retry_configs_ = std::move(b); }
  const Bytes& retry_configs() const { return retry_configs_; }

 private:
  EchConfig config_;
  uint16_t kdf_ = 1;
  uint16_t aead_ = 1;
  std::string server_name_;
  Bytes inner_;
  Bytes inner_random_;
  Bytes retry_configs_;
};

}  // namespace kh::tls
