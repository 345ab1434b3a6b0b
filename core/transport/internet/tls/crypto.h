// The cryptography of the TLS engine, on OpenSSL libcrypto and the project's ML-KEM-768:
// key shares for the key-exchange groups, HKDF and the TLS 1.3 labels, the TLS 1.2 PRF, the
// running transcript hash, record AEADs and handshake signature verification.
//
// OpenSSL types stay out of this header; objects that hold them are pimpl'd or move-only
// owners of opaque pointers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"
#include "core/transport/internet/tls/wire.h"

struct evp_md_st;
struct evp_md_ctx_st;
struct evp_pkey_st;
struct evp_cipher_ctx_st;

namespace kh::tls {

// Bytes that are wiped when released.
class Secret {
 public:
  Secret() = default;
  explicit Secret(ByteView b) : v_(b.begin(), b.end()) {}
  explicit Secret(size_t n) : v_(n, 0) {}
  Secret(const Secret& o) : v_(o.v_) {}
  Secret& operator=(const Secret& o);
  Secret(Secret&& o) noexcept : v_(std::move(o.v_)) {}
  Secret& operator=(Secret&& o) noexcept;
  ~Secret();

  uint8_t* data() { return v_.data(); }
  const uint8_t* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  ByteView view() const { return {v_.data(), v_.size()}; }
  operator ByteView() const { return view(); }  // NOLINT
  void append(ByteView b) { v_.insert(v_.end(), b.begin(), b.end()); }

 private:
  std::vector<uint8_t> v_;
};

// Fills `out` from the cryptographic random source (OpenSSL's RAND_bytes).
Result<void> RandomBytes(std::span<uint8_t> out);

// A hash function usable by HKDF and the transcript: SHA-256 or SHA-384.
enum class Hash : uint8_t { Sha256, Sha384 };
size_t HashSize(Hash h);
const evp_md_st* HashMd(Hash h);

// --- key exchange ---------------------------------------------------------------------------

// True for the groups the engine can compute a key share for.
bool GroupSupported(uint16_t group);

// One key share of a ClientHello: the private key stays here, the public part goes on the wire.
class KeyShare {
 public:
  KeyShare(KeyShare&&) noexcept;
  KeyShare& operator=(KeyShare&&) noexcept;
  ~KeyShare();

  // A fresh key pair for `group` (x25519, P-256, P-384, P-521, X25519MLKEM768). A 32-byte
  // `x25519_private` is used as the X25519 key of an x25519 share or of the X25519 half of an
  // X25519MLKEM768 share instead of a fresh one (browsers that send both shares may reuse one
  // X25519 key for the two); other groups ignore it.
  static Result<KeyShare> Generate(uint16_t group, ByteView x25519_private = {});

  uint16_t group() const { return group_; }
  ByteView public_key() const { return public_; }
  // The X25519 private key: of an x25519 share, or the X25519 half of X25519MLKEM768; empty for
  // other groups.
  ByteView x25519_private_key() const { return x25519_private_.view(); }
  // The ML-KEM-768 decapsulation key of an X25519MLKEM768 share, else empty.
  ByteView mlkem_decapsulation_key() const { return mlkem_dk_.view(); }
  // The shared secret with the server's share (checks the share's length and validity).
  Result<Secret> Agree(ByteView server_share) const;

 private:
  KeyShare() = default;
  uint16_t group_ = 0;
  Bytes public_;
  Secret x25519_private_;
  Secret mlkem_dk_;
  evp_pkey_st* ec_ = nullptr;  // P-curve key pair
};

// --- key derivation -------------------------------------------------------------------------

Secret HkdfExtract(Hash h, ByteView salt, ByteView ikm);
// Empty when `length` exceeds 255 hash lengths.
Secret HkdfExpand(Hash h, ByteView prk, ByteView info, size_t length);
// HKDF-Expand-Label of TLS 1.3 ("tls13 " + label).
Secret HkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context,
                       size_t length);
Secret DeriveSecret(Hash h, ByteView secret, std::string_view label, ByteView transcript_hash);
Bytes HashOf(Hash h, ByteView data);
Bytes Hmac(Hash h, ByteView key, ByteView data);
// The TLS 1.2 PRF (P_hash of RFC 5246).
Secret Prf12(Hash h, ByteView secret, std::string_view label, ByteView seed, size_t length);

// The running hash of the handshake messages. Messages are kept as bytes until the hash is
// known (the cipher suite decides it), then hashed incrementally.
class Transcript {
 public:
  Transcript();
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  void Add(ByteView message);
  // Forgets everything (hash choice included).
  void Reset();
  // Fixes the hash; what was buffered is hashed now.
  void SetHash(Hash h);
  bool has_hash() const { return md_ != nullptr; }
  Hash hash() const { return hash_; }
  // The hash of everything added so far.
  Bytes Current() const;
  // Replaces the transcript by message_hash(ClientHello1), as after a HelloRetryRequest.
  void ReplaceWithMessageHash();
  // The raw bytes kept (only until SetHash, and in TLS 1.2 for the session hash).
  ByteView buffered() const { return buffer_; }

 private:
  Hash hash_ = Hash::Sha256;
  evp_md_ctx_st* md_ = nullptr;
  Bytes buffer_;
};

// --- record protection ----------------------------------------------------------------------

enum class AeadKind : uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

struct SuiteInfo {
  uint16_t id;
  bool tls13;
  AeadKind aead;
  Hash hash;
  // TLS 1.2 key exchange authentication: true for ECDHE_ECDSA, false for ECDHE_RSA.
  bool ecdsa;
  std::string_view name;
};
// The suites the engine implements; nullptr for any other.
const SuiteInfo* FindSuite(uint16_t id);
size_t AeadKeySize(AeadKind k);

// One direction of record protection. Seal and Open work in place; the sequence number advances
// with each record.
class RecordAead {
 public:
  RecordAead() = default;
  RecordAead(RecordAead&&) noexcept;
  RecordAead& operator=(RecordAead&&) noexcept;
  ~RecordAead();

  // TLS 1.3: key and 12-byte IV. TLS 1.2: key and the 4-byte salt (GCM) or 12-byte IV (ChaCha).
  static Result<RecordAead> New(AeadKind kind, bool tls13, ByteView key, ByteView iv, bool encrypt);
  bool valid() const { return ctx_ != nullptr; }
  bool tls13() const { return tls13_; }
  // Bytes the record grows by beyond the plaintext (explicit nonce and tag).
  size_t overhead() const { return (tls13_ || kind_ == AeadKind::ChaCha20Poly1305 ? 0 : 8) + 16; }

  // Appends one protected record carrying `type` and `plaintext` to `out` (header included).
  // TLS 1.3 records go out as application_data with the real type inside.
  Result<void> Seal(uint8_t type, ByteView plaintext, Bytes& out);
  // The size of the record that sealing `plaintext` bytes makes (header included).
  size_t SealedSize(size_t plaintext) const { return 5 + plaintext + (tls13_ ? 1 : 0) + overhead(); }
  // Seals the concatenation of `pieces` as one record into `out` (SealedSize bytes), encrypting
  // straight from the pieces: no staging copy of the plaintext and nothing to zero first.
  Result<void> SealInto(uint8_t type, std::span<const ByteView> pieces, uint8_t* out);
  // Decrypts one record in place. `record` is the whole record with its 5-byte header. On success
  // `type` is the real content type and `plaintext` points into `record`.
  Result<void> Open(std::span<uint8_t> record, uint8_t& type, std::span<uint8_t>& plaintext);

  uint64_t sequence() const { return seq_; }

 private:
  void Nonce(uint8_t out[12]) const;

  evp_cipher_ctx_st* ctx_ = nullptr;
  AeadKind kind_ = AeadKind::Aes128Gcm;
  bool tls13_ = true;
  bool encrypt_ = true;
  uint8_t iv_[12] = {};
  uint64_t seq_ = 0;
};

// --- certificates and signatures ------------------------------------------------------------

// A parsed public key (from a certificate's DER).
class PublicKey {
 public:
  PublicKey(PublicKey&&) noexcept;
  PublicKey& operator=(PublicKey&&) noexcept;
  ~PublicKey();
  static Result<PublicKey> FromCertificate(ByteView der);

  enum class Type : uint8_t { Rsa, RsaPss, EcP256, EcP384, EcP521, Ed25519, Other };
  Type type() const { return type_; }
  // The raw 32-byte key of an Ed25519 key, else empty.
  ByteView ed25519_raw() const { return ed25519_; }

  // Verifies `signature` over `message` under signature scheme `scheme`. TLS 1.3 callers pass
  // `tls13` = true, which refuses the PKCS #1 v1.5 and SHA-1 schemes.
  Result<void> Verify(uint16_t scheme, ByteView message, ByteView signature, bool tls13) const;

 private:
  PublicKey() = default;
  evp_pkey_st* key_ = nullptr;
  Type type_ = Type::Other;
  Bytes ed25519_;
};

}  // namespace kh::tls
