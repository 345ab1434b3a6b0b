/*
 * Implements the cryptographic steps of a TLS 1.2 and 1.3 client on top of OpenSSL. In a
 * handshake, KeyShare makes the public share and turns the server's answer into a shared secret,
 * the Transcript hashes the messages, and the HKDF or PRF functions derive traffic keys from both.
 * PublicKey checks the server's signature, and RecordAead then protects records with those keys.
 * Each RecordAead holds one key, one direction and its own sequence number, so records must pass
 * through it in wire order. Secret values are wiped when they are replaced or destroyed.
 */
#include "core/transport/internet/tls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "core/common/crypto/mlkem768.h"
#include "core/common/crypto/secret.h"
#include "core/transport/internet/tls/constants.h"

namespace kh::tls {

namespace {
constexpr std::string_view kComponent = "transport/internet/tls";

Error Fail(std::string_view what) { return Error::New(kComponent, what); }

// These deleters let the functions below return early on any failed OpenSSL call without leaking
// the object.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The nullptr result doubles as the test for "not a NIST curve" in GroupSupported and
// KeyShare::Generate, so adding a curve here enables it in both.
const char* CurveName(uint16_t group) {
  switch (group) {
    case group::Secp256r1: return "P-256";
    case group::Secp384r1: return "P-384";
    case group::Secp521r1: return "P-521";
    default: return nullptr;
  }
}

// Every failure gives the same error, whether the share has a wrong length, cannot be loaded or
// yields an unusable secret.
Result<Secret> X25519Agree(ByteView priv, ByteView peer) {
  if (peer.size() != 32) return Fail("tls: invalid server key share");
  PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!mine || !theirs) return Fail("tls: invalid server key share");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  size_t n = 32;
  Secret out(32);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0 || n != 32)
    return Fail("tls: invalid server key share");
  // An all-zero result means a low-order point (RFC 8446, 7.4.2).
  uint8_t acc = 0;
  // ORs all 32 bytes together without stopping early, so the running time does not depend on where
  // the first non-zero byte is.
  for (size_t i = 0; i < 32; ++i) acc |= out.data()[i];
  if (acc == 0) return Fail("tls: invalid server key share");
  return out;
}

// A key pair from `given` (32 bytes) or, when that is empty, from the random source.
Result<void> X25519Generate(Secret& priv, Bytes& pub, ByteView given = {}) {
  // Any length other than 32 falls through to a random key, so the caller has to reject wrong
  // lengths first, as KeyShare::Generate does.
  if (given.size() == 32) {
    priv = Secret(given);
  } else {
    priv = Secret(32);
    KH_TRY(RandomBytes({priv.data(), 32}));
  }
  // The public key is computed from the private one, so a given private key always leads to the
  // same share.
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32));
  size_t n = 32;
  pub.resize(32);
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &n) <= 0 || n != 32)
    return Fail("tls: x25519 key generation failed");
  return Ok();
}
}  // namespace

// --- Secret ---------------------------------------------------------------------------------

Secret& Secret::operator=(const Secret& o) {
  // Without this test a self-assignment would wipe the very bytes it is about to copy.
  if (this != &o) {
    // The old bytes are wiped before the assignment, because the vector may release its buffer or
    // shrink and leave them behind in memory.
    crypto::SecureWipe(v_.data(), v_.size());
    v_ = o.v_;
  }
  return *this;
}
Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    crypto::SecureWipe(v_.data(), v_.size());
    v_ = std::move(o.v_);
  }
  return *this;
}
Secret::~Secret() { crypto::SecureWipe(v_.data(), v_.size()); }

Result<void> RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  // RAND_bytes takes an int, so a request must stay below 2 GiB. Only a return of 1 means the
  // buffer was filled.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail("crypto/rand: random source failed");
  return Ok();
}

// Everything but Sha256 counts as SHA-384 here and in HashMd; a third hash needs both lines
// changed together.
size_t HashSize(Hash h) { return h == Hash::Sha256 ? 32 : 48; }
const EVP_MD* HashMd(Hash h) { return h == Hash::Sha256 ? EVP_sha256() : EVP_sha384(); }

// --- KeyShare -------------------------------------------------------------------------------

bool GroupSupported(uint16_t group) {
  // Has to agree with the branches of KeyShare::Generate: a group accepted here must be one it can
  // build.
  return group == group::X25519 || group == group::X25519MlKem768 || CurveName(group) != nullptr;
}

// Move construction goes through the assignment, which frees ec_ first, so ec_ must already be
// null at this point. The same pattern and the same condition hold for RecordAead and PublicKey.
KeyShare::KeyShare(KeyShare&& o) noexcept { *this = std::move(o); }
KeyShare& KeyShare::operator=(KeyShare&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(ec_);
    group_ = o.group_;
    public_ = std::move(o.public_);
    x25519_private_ = std::move(o.x25519_private_);
    mlkem_dk_ = std::move(o.mlkem_dk_);
    // The source gives up its pointer; otherwise both destructors would free the same key.
    ec_ = std::exchange(o.ec_, nullptr);
  }
  return *this;
}
KeyShare::~KeyShare() { EVP_PKEY_free(ec_); }

// Fills public_ with the bytes to send and keeps the matching private part for Agree. A given
// x25519_private is used by the two X25519 groups and has no effect on the NIST curves.
Result<KeyShare> KeyShare::Generate(uint16_t group, ByteView x25519_private) {
  KeyShare ks;
  ks.group_ = group;
  // A key of, say, 31 bytes is refused here, since X25519Generate would quietly replace it with a
  // random one.
  if (!x25519_private.empty() && x25519_private.size() != 32) return Fail("tls: bad x25519 private key");
  if (group == group::X25519) {
    KH_TRY(X25519Generate(ks.x25519_private_, ks.public_, x25519_private));
    return ks;
  }
  if (group == group::X25519MlKem768) {
    // Client share: ML-KEM-768 encapsulation key followed by the X25519 public key.
    auto kp = crypto::MlKem768GenerateKey();
    if (!kp) return kp.error();
    Bytes xpub;
    KH_TRY(X25519Generate(ks.x25519_private_, xpub, x25519_private));
    // The order is fixed by the group: 1184 bytes of ML-KEM key, then 32 of X25519, 1216 in all.
    ks.public_.assign(kp->encapsulation_key.begin(), kp->encapsulation_key.end());
    ks.public_.insert(ks.public_.end(), xpub.begin(), xpub.end());
    ks.mlkem_dk_ = Secret(ByteView(kp->decapsulation_key.data(), kp->decapsulation_key.size()));
    return ks;
  }
  const char* curve = CurveName(group);
  if (!curve) return Fail(fmt::format("tls: unsupported key share group {}", group));
  // The key belongs to ks from here on, so the error returns below release it through the
  // destructor.
  ks.ec_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  if (!ks.ec_) return Fail("tls: EC key generation failed");
  unsigned char* pub = nullptr;
  // OpenSSL allocates this buffer and the caller frees it. The encoding is the uncompressed point,
  // for P-256 the byte 4 and two 32-byte coordinates, 65 bytes in all.
  size_t n = EVP_PKEY_get1_encoded_public_key(ks.ec_, &pub);
  if (n == 0 || !pub) return Fail("tls: EC key encoding failed");
  ks.public_.assign(pub, pub + n);
  OPENSSL_free(pub);
  return ks;
}

// Combines the private part kept by Generate with the server's share. It must be given the share
// for this object's group; the length or point checks refuse others.
Result<Secret> KeyShare::Agree(ByteView server_share) const {
  if (group_ == group::X25519) return X25519Agree(x25519_private_, server_share);
  if (group_ == group::X25519MlKem768) {
    // Server share: ML-KEM-768 ciphertext followed by the X25519 public key; the secret is the
    // ML-KEM secret followed by the X25519 secret.
    if (server_share.size() != crypto::kMlKem768CiphertextSize + 32)
      return Fail("tls: invalid server key share");
    auto ss = crypto::MlKem768Decapsulate(mlkem_dk_.view(),
                                          server_share.first(crypto::kMlKem768CiphertextSize));
    if (!ss) return Fail("tls: invalid server key share");
    // Both halves must succeed. A good ML-KEM result does not excuse a bad X25519 share.
    auto x = X25519Agree(x25519_private_, server_share.subspan(crypto::kMlKem768CiphertextSize));
    if (!x) return x.error();
    Secret out(ByteView(ss->data(), ss->size()));
    out.append(*x);
    return out;
  }
  // Reached with no key when the object was never generated or has been moved from.
  if (!ec_) return Fail("tls: no key");
  // Uncompressed points only (RFC 8446, 4.2.8.2); decoding checks the point is on the curve.
  if (server_share.empty() || server_share[0] != 4) return Fail("tls: invalid server key share");
  PkeyPtr peer(EVP_PKEY_new());
  // The new key object has no curve yet; it takes the parameters of our own key, and only then can
  // the encoded point be decoded.
  if (!peer || EVP_PKEY_copy_parameters(peer.get(), ec_) <= 0 ||
      EVP_PKEY_set1_encoded_public_key(peer.get(), server_share.data(), server_share.size()) <= 0)
    return Fail("tls: invalid server key share");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(ec_, nullptr));
  size_t n = 0;
  // The first derive call has no output buffer and only reports the length: 32 bytes for P-256, 48
  // for P-384, 66 for P-521.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0)
    return Fail("tls: invalid server key share");
  Secret out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0) return Fail("tls: invalid server key share");
  return out;
}

// --- key derivation -------------------------------------------------------------------------

Bytes Hmac(Hash h, ByteView key, ByteView data) {
  // Allocates the largest digest size and then cuts to what HMAC wrote, 32 or 48 bytes.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  HMAC(HashMd(h), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

Secret HkdfExtract(Hash h, ByteView salt, ByteView ikm) {
  Bytes zero;
  // HKDF defines a missing salt as a hash length of zero bytes. The buffer is declared outside
  // this block because salt is only a view and is still read below.
  if (salt.empty()) {
    zero.assign(HashSize(h), 0);
    salt = zero;
  }
  // The plain byte buffer would not be wiped by itself, hence the explicit wipe after copying it
  // into a Secret.
  Bytes prk = Hmac(h, salt, ikm);
  Secret out(prk);
  crypto::SecureWipe(prk.data(), prk.size());
  return out;
}

// Builds the output from chained blocks, each the HMAC of the previous block, info and a counter
// starting at 1. For 48 bytes with SHA-256 it makes two blocks and takes 32 bytes of the first and
// 16 of the second.
Secret HkdfExpand(Hash h, ByteView prk, ByteView info, size_t length) {
  Secret out;
  // The counter is one byte, which limits the output to 255 blocks, 8160 bytes with SHA-256. A
  // longer request gives an empty Secret, not an error, so the size shows the failure.
  if (length > 255 * HashSize(h)) return out;  // beyond what HKDF can produce
  Bytes t;
  Bytes block;
  for (uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    crypto::SecureWipe(t.data(), t.size());
    t = Hmac(h, prk, block);
    size_t take = std::min(t.size(), length - out.size());
    out.append(ByteView(t.data(), take));
  }
  crypto::SecureWipe(t.data(), t.size());
  return out;
}

Secret HkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context,
                       size_t length) {
  // Lays out the HkdfLabel structure of RFC 8446. For a 16-byte key with the label "key" and no
  // context the bytes are 00 10, 09, "tls13 key", 00: the 9 counts the prefix of 6 plus the label.
  // Label and context lengths must each fit in one byte.
  Bytes info;
  Writer w(info);
  w.u16(static_cast<uint16_t>(length));
  w.u8(static_cast<uint8_t>(6 + label.size()));
  w.bytes(std::string_view("tls13 "));
  w.bytes(label);
  w.u8(static_cast<uint8_t>(context.size()));
  w.bytes(context);
  return HkdfExpand(h, secret, info, length);
}

// Takes a finished transcript hash, not messages. For a step over no messages the caller passes
// the hash of the empty string, which differs from an empty view.
Secret DeriveSecret(Hash h, ByteView secret, std::string_view label, ByteView transcript_hash) {
  return HkdfExpandLabel(h, secret, label, transcript_hash, HashSize(h));
}

Bytes HashOf(Hash h, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, HashMd(h), nullptr);
  out.resize(n);
  return out;
}

// The TLS 1.2 PRF. A(1) is the HMAC of label and seed, each later A the HMAC of the one before,
// and every output block is the HMAC of the current A followed by label and seed. A 40-byte key
// block with SHA-256 takes 32 bytes from A(1) and 8 from A(2).
Secret Prf12(Hash h, ByteView secret, std::string_view label, ByteView seed, size_t length) {
  Bytes ls(label.begin(), label.end());
  ls.insert(ls.end(), seed.begin(), seed.end());
  Secret out;
  Bytes a = Hmac(h, secret, ls);  // A(1)
  while (out.size() < length) {
    Bytes in = a;
    in.insert(in.end(), ls.begin(), ls.end());
    Bytes p = Hmac(h, secret, in);
    size_t take = std::min(p.size(), length - out.size());
    out.append(ByteView(p.data(), take));
    crypto::SecureWipe(p.data(), p.size());
    a = Hmac(h, secret, a);
  }
  return out;
}

// --- Transcript -----------------------------------------------------------------------------

Transcript::Transcript() = default;
Transcript::~Transcript() { EVP_MD_CTX_free(md_); }

// Takes whole handshake messages with their 4-byte header but without record headers. Until
// SetHash they are stored, as the hash depends on the suite the server picks.
void Transcript::Add(ByteView message) {
  if (md_) EVP_DigestUpdate(md_, message.data(), message.size());
  else buffer_.insert(buffer_.end(), message.begin(), message.end());
}

// Returns to the buffering state, so SetHash has to be called again. The last chosen hash_ stays.
void Transcript::Reset() {
  EVP_MD_CTX_free(md_);
  md_ = nullptr;
  buffer_.clear();
}

void Transcript::SetHash(Hash h) {
  // The first choice stands; later calls are ignored, because the stored messages are gone once
  // they have been hashed.
  if (md_) return;
  hash_ = h;
  md_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md_, HashMd(h), nullptr);
  // Feeds in everything collected so far, after which the buffer is no longer needed and its
  // memory is given back.
  EVP_DigestUpdate(md_, buffer_.data(), buffer_.size());
  buffer_.clear();
  buffer_.shrink_to_fit();
}

Bytes Transcript::Current() const {
  // Before SetHash the stored messages are hashed from scratch with the present value of hash_.
  if (!md_) return HashOf(hash_, buffer_);
  // Finishing a digest ends its context, so a copy is finished and the running one can take
  // further messages.
  MdCtxPtr copy(EVP_MD_CTX_new());
  EVP_MD_CTX_copy_ex(copy.get(), md_);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_DigestFinal_ex(copy.get(), out.data(), &n);
  out.resize(n);
  return out;
}

// Must run after the first ClientHello was added and before the HelloRetryRequest is, since it
// replaces everything seen so far. With SHA-256 the new content is fe 00 00 20 and the 32-byte
// hash, 36 bytes.
void Transcript::ReplaceWithMessageHash() {
  Bytes h = Current();
  Bytes msg = {static_cast<uint8_t>(HandshakeType::MessageHash), 0, 0, static_cast<uint8_t>(h.size())};
  msg.insert(msg.end(), h.begin(), h.end());
  if (md_) {
    // Initialising again discards the old state of the context and starts an empty digest with the
    // same hash.
    EVP_DigestInit_ex(md_, HashMd(hash_), nullptr);
    EVP_DigestUpdate(md_, msg.data(), msg.size());
  } else {
    buffer_ = std::move(msg);
  }
}

// --- suites and record AEAD -----------------------------------------------------------------

namespace {
// The first flag of a row marks a TLS 1.3 suite, the second one an ECDSA certificate. It is false
// for TLS 1.3, whose suites do not fix the certificate type. The hash is the one for key
// derivation and transcript.
constexpr SuiteInfo kSuites[] = {
    {suite::TLS_AES_128_GCM_SHA256, true, AeadKind::Aes128Gcm, Hash::Sha256, false, "TLS_AES_128_GCM_SHA256"},
    {suite::TLS_AES_256_GCM_SHA384, true, AeadKind::Aes256Gcm, Hash::Sha384, false, "TLS_AES_256_GCM_SHA384"},
    {suite::TLS_CHACHA20_POLY1305_SHA256, true, AeadKind::ChaCha20Poly1305, Hash::Sha256, false,
     "TLS_CHACHA20_POLY1305_SHA256"},
    {suite::ECDHE_ECDSA_AES128_GCM_SHA256, false, AeadKind::Aes128Gcm, Hash::Sha256, true,
     "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {suite::ECDHE_RSA_AES128_GCM_SHA256, false, AeadKind::Aes128Gcm, Hash::Sha256, false,
     "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {suite::ECDHE_ECDSA_AES256_GCM_SHA384, false, AeadKind::Aes256Gcm, Hash::Sha384, true,
     "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {suite::ECDHE_RSA_AES256_GCM_SHA384, false, AeadKind::Aes256Gcm, Hash::Sha384, false,
     "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {suite::ECDHE_ECDSA_CHACHA20_POLY1305, false, AeadKind::ChaCha20Poly1305, Hash::Sha256, true,
     "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {suite::ECDHE_RSA_CHACHA20_POLY1305, false, AeadKind::ChaCha20Poly1305, Hash::Sha256, false,
     "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
};

const EVP_CIPHER* CipherOf(AeadKind k) {
  switch (k) {
    case AeadKind::Aes128Gcm: return EVP_aes_128_gcm();
    case AeadKind::Aes256Gcm: return EVP_aes_256_gcm();
    case AeadKind::ChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}
}  // namespace

// The result points into the static table, so it stays valid and is not to be freed. An unknown
// id, GREASE values included, gives nullptr.
const SuiteInfo* FindSuite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

size_t AeadKeySize(AeadKind k) { return k == AeadKind::Aes128Gcm ? 16 : 32; }

RecordAead::RecordAead(RecordAead&& o) noexcept { *this = std::move(o); }
RecordAead& RecordAead::operator=(RecordAead&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    kind_ = o.kind_;
    tls13_ = o.tls13_;
    encrypt_ = o.encrypt_;
    std::memcpy(iv_, o.iv_, sizeof iv_);
    // The source loses its context and IV, so it can no longer protect records. The sequence
    // number moves along with the key, since starting again at 0 under the same key would repeat
    // nonces.
    crypto::SecureWipe(o.iv_, sizeof o.iv_);
    seq_ = o.seq_;
  }
  return *this;
}
RecordAead::~RecordAead() {
  EVP_CIPHER_CTX_free(ctx_);
  crypto::SecureWipe(iv_, sizeof iv_);
}

Result<RecordAead> RecordAead::New(AeadKind kind, bool tls13, ByteView key, ByteView iv, bool encrypt) {
  RecordAead a;
  a.kind_ = kind;
  a.tls13_ = tls13;
  a.encrypt_ = encrypt;
  // TLS 1.3 and ChaCha20 use a full 12-byte IV. TLS 1.2 GCM derives only a 4-byte salt, and the
  // other 8 nonce bytes travel in the record.
  size_t want_iv = (tls13 || kind == AeadKind::ChaCha20Poly1305) ? 12 : 4;
  if (key.size() != AeadKeySize(kind) || iv.size() != want_iv) return Fail("tls: bad traffic key size");
  std::memcpy(a.iv_, iv.data(), iv.size());
  a.ctx_ = EVP_CIPHER_CTX_new();
  // Sets cipher and key once, without a nonce. Each record later passes only its nonce, which
  // keeps the expanded key. The direction given here has to match the later use: SealInto for
  // encryption, Open for decryption.
  if (!a.ctx_ || EVP_CipherInit_ex(a.ctx_, CipherOf(kind), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    return Fail("tls: cipher setup failed");
  return a;
}

void RecordAead::Nonce(uint8_t out[12]) const {
  if (!tls13_ && kind_ != AeadKind::ChaCha20Poly1305) {
    // TLS 1.2 GCM: 4-byte salt and the 8-byte explicit nonce (our sequence number).
    std::memcpy(out, iv_, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    return;
  }
  std::memcpy(out, iv_, 12);
  // XORs the big-endian sequence number into the last 8 IV bytes. Record 0 uses the IV unchanged,
  // and record 1 flips only the lowest bit of the last byte.
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(seq_ >> (56 - 8 * i));
}

// Appends one record to out. On failure out is cut back to its old length, so no half-written
// record can be sent.
Result<void> RecordAead::Seal(uint8_t type, ByteView plaintext, Bytes& out) {
  size_t at = out.size();
  out.resize(at + SealedSize(plaintext.size()));
  auto r = SealInto(type, std::span<const ByteView>(&plaintext, 1), out.data() + at);
  if (!r) out.resize(at);
  return r;
}

// Writes header, ciphertext and tag to rec, which must have room for all of it. The pieces are
// encrypted as one plaintext. 100 bytes give a body of 117 in TLS 1.3 (type byte and tag) and of
// 124 in TLS 1.2 GCM (explicit nonce and tag); the 5-byte header comes on top.
Result<void> RecordAead::SealInto(uint8_t type, std::span<const ByteView> pieces, uint8_t* rec) {
  uint8_t nonce[12];
  Nonce(nonce);
  size_t plaintext = 0;
  for (ByteView piece : pieces) plaintext += piece.size();
  size_t explicit_len = (!tls13_ && kind_ != AeadKind::ChaCha20Poly1305) ? 8 : 0;
  size_t inner = plaintext + (tls13_ ? 1 : 0);
  size_t body = explicit_len + inner + 16;
  rec[0] = tls13_ ? static_cast<uint8_t>(ContentType::ApplicationData) : type;
  rec[1] = 3;
  rec[2] = 3;
  // The header has to be complete before encryption starts, because TLS 1.3 authenticates these 5
  // bytes. The body length must fit the 16-bit field.
  Store16(rec + 3, static_cast<uint16_t>(body));
  uint8_t* p = rec + 5;
  if (explicit_len) std::memcpy(p, nonce + 4, 8), p += 8;
  uint8_t aad12[13];
  const uint8_t* aad = rec;
  int aad_len = 5;
  // TLS 1.2 authenticates the sequence number, type, version and plaintext length instead. That
  // length excludes nonce and tag, so it differs from the one in the header.
  if (!tls13_) {
    for (int i = 0; i < 8; ++i) aad12[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    aad12[8] = type;
    aad12[9] = 3;
    aad12[10] = 3;
    Store16(aad12 + 11, static_cast<uint16_t>(plaintext));
    aad = aad12;
    aad_len = 13;
  }
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &n, aad, aad_len) == 1;
  uint8_t* out = p;
  for (ByteView piece : pieces) {
    if (!ok || piece.empty()) continue;
    ok = EVP_CipherUpdate(ctx_, out, &n, piece.data(), static_cast<int>(piece.size())) == 1;
    out += n;
  }
  if (ok && tls13_) {
    // The real content type is encrypted as the last plaintext byte, as the header only shows
    // ApplicationData.
    ok = EVP_CipherUpdate(ctx_, out, &n, &type, 1) == 1;
    out += n;
  }
  // The tag goes right behind the ciphertext; p already points past the explicit nonce.
  if (!ok || EVP_CipherFinal_ex(ctx_, out, &n) != 1 || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, p + inner) != 1)
    return Fail("tls: encryption failed");
  // Counts only records that were sealed. The peer counts the same way, and a skipped or repeated
  // number makes its next check fail.
  ++seq_;
  return Ok();
}

// Decrypts one whole record in place, so plaintext is a view into the caller's buffer and lives
// only as long as that. After a failure the buffer may already be overwritten, while type and
// plaintext are left untouched.
Result<void> RecordAead::Open(std::span<uint8_t> record, uint8_t& type, std::span<uint8_t>& plaintext) {
  size_t explicit_len = (!tls13_ && kind_ != AeadKind::ChaCha20Poly1305) ? 8 : 0;
  // Ensures that the subtraction for ct_len below cannot wrap around. A record too short to hold a
  // tag gets the same error as a wrong tag.
  if (record.size() < 5 + explicit_len + 16 + (tls13_ ? 1 : 0)) return Fail("tls: bad record MAC");
  uint8_t* body = record.data() + 5;
  size_t body_len = record.size() - 5;
  uint8_t nonce[12];
  Nonce(nonce);
  // TLS 1.2 GCM takes the last 8 nonce bytes from the record, replacing the sequence number that
  // Nonce put there. The number still enters the check through the additional data.
  if (explicit_len) std::memcpy(nonce + 4, body, 8);
  uint8_t* ct = body + explicit_len;
  size_t ct_len = body_len - explicit_len - 16;
  uint8_t aad12[13];
  const uint8_t* aad = record.data();
  int aad_len = 5;
  if (!tls13_) {
    for (int i = 0; i < 8; ++i) aad12[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    aad12[8] = record[0];
    aad12[9] = record[1];
    aad12[10] = record[2];
    Store16(aad12 + 11, static_cast<uint16_t>(ct_len));
    aad = aad12;
    aad_len = 13;
  }
  int n = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, ct + ct_len) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &n, aad, aad_len) != 1 ||
      EVP_CipherUpdate(ctx_, ct, &n, ct, static_cast<int>(ct_len)) != 1 ||
      EVP_CipherFinal_ex(ctx_, ct + n, &n) != 1)
    return Fail("tls: bad record MAC");
  // The record is authentic at this point and counts, even if it is refused below for lacking a
  // content type.
  ++seq_;
  if (!tls13_) {
    type = record[0];
    plaintext = {ct, ct_len};
    return Ok();
  }
  // TLS 1.3 inner plaintext: content, the real type, then zero padding.
  size_t end = ct_len;
  while (end > 0 && ct[end - 1] == 0) --end;
  // With content "hi", type 22 and three zero bytes, ct_len is 6 and end stops at 3: the type is
  // ct[2] and the plaintext the first 2 bytes. Only zeros means there is no type at all.
  if (end == 0) return Fail("tls: record with no content type");
  type = ct[end - 1];
  plaintext = {ct, end - 1};
  return Ok();
}

// --- PublicKey ------------------------------------------------------------------------------

PublicKey::PublicKey(PublicKey&& o) noexcept { *this = std::move(o); }
PublicKey& PublicKey::operator=(PublicKey&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(o.key_, nullptr);
    type_ = o.type_;
    ed25519_ = std::move(o.ed25519_);
  }
  return *this;
}
PublicKey::~PublicKey() { EVP_PKEY_free(key_); }

// Reads the key out of a DER certificate and notes its kind for Verify. It checks neither the
// chain nor the name or dates.
Result<PublicKey> PublicKey::FromCertificate(ByteView der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return Fail("tls: failed to parse certificate from server");
  PublicKey k;
  // This returns a reference of its own, so the certificate can be freed while the key lives on.
  k.key_ = X509_get_pubkey(x);
  X509_free(x);
  if (!k.key_) return Fail("tls: failed to parse certificate public key");
  switch (EVP_PKEY_get_base_id(k.key_)) {
    case EVP_PKEY_RSA: k.type_ = Type::Rsa; break;
    case EVP_PKEY_RSA_PSS: k.type_ = Type::RsaPss; break;
    case EVP_PKEY_ED25519: {
      k.type_ = Type::Ed25519;
      size_t n = 32;
      k.ed25519_.resize(32);
      if (EVP_PKEY_get_raw_public_key(k.key_, k.ed25519_.data(), &n) <= 0) k.ed25519_.clear();
      break;
    }
    case EVP_PKEY_EC: {
      char name[64] = {};
      size_t n = 0;
      EVP_PKEY_get_group_name(k.key_, name, sizeof name, &n);
      std::string_view g(name, n);
      // The same curve may be reported under either its SEC or its NIST name, so both are
      // compared. For any other curve type_ keeps its initial value.
      if (g == "prime256v1" || g == "P-256") k.type_ = Type::EcP256;
      else if (g == "secp384r1" || g == "P-384") k.type_ = Type::EcP384;
      else if (g == "secp521r1" || g == "P-521") k.type_ = Type::EcP521;
      break;
    }
    default: break;
  }
  return k;
}

// First matches the scheme against key type and protocol version, then checks the signature over
// the whole message; hashing happens inside. An unknown scheme leaves ok_type false and is refused
// before OpenSSL is called.
Result<void> PublicKey::Verify(uint16_t scheme, ByteView message, ByteView signature, bool tls13) const {
  const EVP_MD* md = nullptr;
  bool pss = false;
  bool ok_type = false;
  bool ec = type_ == Type::EcP256 || type_ == Type::EcP384 || type_ == Type::EcP521;
  switch (scheme) {
    case sig::EcdsaSecp256r1Sha256:
      md = EVP_sha256();
      // TLS 1.3 ties the curve to the hash, so this scheme needs a P-256 key. In TLS 1.2 the value
      // names only hash and ECDSA, and a P-384 key may use it as well.
      ok_type = tls13 ? type_ == Type::EcP256 : ec;
      break;
    case sig::EcdsaSecp384r1Sha384:
      md = EVP_sha384();
      ok_type = tls13 ? type_ == Type::EcP384 : ec;
      break;
    case sig::EcdsaSecp521r1Sha512:
      md = EVP_sha512();
      ok_type = tls13 ? type_ == Type::EcP521 : ec;
      break;
    case sig::RsaPssRsaeSha256: md = EVP_sha256(), pss = true, ok_type = type_ == Type::Rsa; break;
    case sig::RsaPssRsaeSha384: md = EVP_sha384(), pss = true, ok_type = type_ == Type::Rsa; break;
    case sig::RsaPssRsaeSha512: md = EVP_sha512(), pss = true, ok_type = type_ == Type::Rsa; break;
    case sig::RsaPssPssSha256: md = EVP_sha256(), pss = true, ok_type = type_ == Type::RsaPss; break;
    case sig::RsaPssPssSha384: md = EVP_sha384(), pss = true, ok_type = type_ == Type::RsaPss; break;
    case sig::RsaPssPssSha512: md = EVP_sha512(), pss = true, ok_type = type_ == Type::RsaPss; break;
    // Ed25519 hashes internally, so md stays null, as OpenSSL requires for it.
    case sig::Ed25519: ok_type = type_ == Type::Ed25519; break;
    // PKCS #1 and SHA-1 signatures are accepted only for TLS 1.2 handshakes.
    case sig::RsaPkcs1Sha256: md = EVP_sha256(), ok_type = !tls13 && type_ == Type::Rsa; break;
    case sig::RsaPkcs1Sha384: md = EVP_sha384(), ok_type = !tls13 && type_ == Type::Rsa; break;
    case sig::RsaPkcs1Sha512: md = EVP_sha512(), ok_type = !tls13 && type_ == Type::Rsa; break;
    case sig::RsaPkcs1Sha1: md = EVP_sha1(), ok_type = !tls13 && type_ == Type::Rsa; break;
    case sig::EcdsaSha1: md = EVP_sha1(), ok_type = !tls13 && ec; break;
    default: break;
  }
  if (!ok_type) return Fail("tls: peer used a signature algorithm that does not match its key");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Belongs to the digest context and is freed with it.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key_) != 1)
    return Fail("tls: signature setup failed");
  // TLS fixes the PSS salt to the digest length, 32 bytes for SHA-256; a signature with another
  // salt length fails.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return Fail("tls: signature setup failed");
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1)
    return Fail("tls: invalid signature by the server certificate");
  return Ok();
}

}  // namespace kh::tls
