// Shapes: the data a browser-shaped ClientHello is built from.
//
// A Shape lists the cipher suites, compression methods and extensions of a ClientHello in the
// order a browser sends them, with GREASE placeholders where the browser puts GREASE values.
// `BuildClientHello` turns a shape plus per-connection values (random, session ID, key shares,
// server name, ALPN) into the handshake message bytes. Shapes are immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/transport/internet/tls/crypto.h"
#include "core/transport/internet/tls/wire.h"

namespace kh::tls {

// Placeholder for "a GREASE value here" in the lists of a shape. Each list kind has its own
// GREASE value per connection, as browsers draw them.
inline constexpr uint16_t kGrease = 0x0a0a;

enum class GreaseSlot : uint8_t { Cipher, Group, Extension1, Extension2, Version, SigAlg, Count };

enum class ExtKind : uint8_t {
  Grease,                // GREASE extension; `number` = 1 or 2 (slot), `length` = body size (0/1)
  ServerName,            // omitted when the server name is an IP address or empty
  ExtendedMasterSecret,
  RenegotiationInfo,
  SupportedGroups,       // values: groups (kGrease allowed)
  EcPointFormats,        // values: formats (one byte each)
  SessionTicket,
  Alpn,                  // protocols (replaced by the connection's ALPN list when one is given)
  ApplicationSettings,   // ALPS; `number` = code point (17513 or 17613); protocols
  StatusRequest,
  SignatureAlgorithms,   // values
  SignatureAlgorithmsCert,
  SignedCertificateTimestamp,
  KeyShare,              // values: groups that get a share (kGrease → a one-byte share)
  PskKeyExchangeModes,   // values: modes (one byte each)
  SupportedVersions,     // values
  CompressCertificate,   // values: algorithms
  RecordSizeLimit,       // `number` = limit
  DelegatedCredentials,  // values: signature schemes
  PreSharedKey,          // only with a session to resume; the engine has none, so it is left out
  EarlyData,             // only with a session; left out
  PostHandshakeAuth,
  EchGrease,             // GREASE encrypted_client_hello; kdf/aead/payload lengths below
  Padding,               // BoringSSL rule: pad a hello of 256..511 bytes to 512
  Raw,                   // `number` = code point, `body` sent as is
};

struct ExtSpec {
  ExtKind kind = ExtKind::Raw;
  std::vector<uint16_t> values;
  std::vector<std::string> protocols;
  Bytes body;
  uint16_t number = 0;
  uint16_t length = 0;
  // ECH GREASE: the KDF, the AEADs and payload lengths to draw from (uniformly).
  uint16_t ech_kdf = 1;
  std::vector<uint16_t> ech_aeads = {1};
  std::vector<uint16_t> ech_payload_lengths;
};

struct Shape {
  std::string name;
  uint16_t record_version = 0x0301;  // version field of the record that carries the hello
  uint16_t legacy_version = 0x0303;
  uint8_t session_id_length = 32;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods = {0};
  std::vector<ExtSpec> extensions;
  // Chrome's extension permutation: every extension except GREASE, padding and pre_shared_key
  // changes place at random per connection.
  bool permute_extensions = false;
  // Firefox's key shares: the x25519 share and the X25519 half of the X25519MLKEM768 share carry
  // one X25519 key. Chrome draws an independent key for each.
  bool reuse_x25519_key = false;

  bool Offers(uint16_t ext_type) const;
  const ExtSpec* Find(ExtKind kind) const;
  std::vector<uint16_t> KeyShareGroups() const;
  std::vector<uint16_t> SupportedVersions() const;
  std::vector<uint16_t> SignatureAlgorithms() const;
};

using ShapePtr = std::shared_ptr<const Shape>;

// Per-connection choices that stay the same for both hellos of a HelloRetryRequest exchange.
struct HelloRandomness {
  uint16_t grease[static_cast<size_t>(GreaseSlot::Count)] = {};
  std::vector<size_t> order;  // extension order (indexes into the shape's list)
  // ECH GREASE extension body, drawn once.
  Bytes ech_grease;
  static Result<HelloRandomness> Draw(const Shape& shape);
};

struct HelloKeyShare {
  uint16_t group;
  ByteView public_key;
};

struct HelloParams {
  ByteView random;      // 32 bytes
  ByteView session_id;  // shape's length
  std::string_view server_name;  // sent as SNI unless empty or an IP literal
  // Replaces the shape's ALPN list when non-empty. ALPS is offered only for protocols in it.
  const std::vector<std::string>* alpn = nullptr;
  // Adds an ALPN extension at the end when the shape has none (HTTP/1.1-only handshakes).
  bool append_alpn = false;
  std::vector<HelloKeyShare> key_shares;
  ByteView cookie;  // from a HelloRetryRequest
  // The body of a real encrypted_client_hello extension (outer payload or the inner marker):
  // sent at the place of the shape's ECH GREASE, or appended when the shape has none.
  Bytes ech_body;
};

// Where the variable parts of a built hello sit, for the hooks that rewrite them.
struct HelloLayout {
  size_t random_offset = 6;
  size_t session_id_offset = 39;
  std::vector<uint16_t> extension_types;  // in the order sent
};

// Builds the ClientHello handshake message (with its 4-byte header).
Result<Bytes> BuildClientHello(const Shape& shape, const HelloRandomness& rnd, const HelloParams& p,
                               HelloLayout* layout = nullptr);

// The key shares of a hello of `shape`: one per non-GREASE group of its key_share list, in that
// order, with the X25519 key reused across shares when the shape says so.
Result<std::vector<KeyShare>> GenerateKeyShares(const Shape& shape);

// True when `name` is an IPv4 or IPv6 literal (no SNI is sent for those).
bool IsIpLiteral(std::string_view name);

}  // namespace kh::tls
