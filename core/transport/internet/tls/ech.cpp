/*
 * Implements the client side of Encrypted Client Hello together with the single-message HPKE it
 * rests on. A configuration list, which can be taken from an HTTPS record, is parsed and
 * EchClientState::New settles on one configuration and cipher suite. BuildOuter then builds the
 * real hello, encrypts it and places it inside an outer hello that shows the public name. It keeps
 * the inner hello and its random in the object, and Accepted needs both to judge the ServerHello,
 * so BuildOuter has to succeed first.
 */
#include "core/transport/internet/tls/ech.h"

#include <openssl/evp.h>

#include <cstring>

#include "core/transport/internet/tls/constants.h"

namespace kh::tls {

namespace {
constexpr std::string_view kComponent = "transport/internet/tls";
constexpr uint16_t kEchVersion = 0xfe0d;
// The same KEM and KDF ids are written out as bytes in the suite ids of KemSharedSecret and
// Schedule, so supporting another one means changing those too.
constexpr uint16_t kKemX25519 = 0x0020;
constexpr uint16_t kKdfSha256 = 0x0001;
constexpr uint16_t kAeadAes128Gcm = 0x0001;
constexpr uint16_t kAeadAes256Gcm = 0x0002;
constexpr uint16_t kAeadChaCha20 = 0x0003;

Error Bad(std::string_view what) { return Error::New(kComponent, what); }

bool AeadSupported(uint16_t a) { return a == kAeadAes128Gcm || a == kAeadAes256Gcm || a == kAeadChaCha20; }
// Tells AES-128 apart from the rest, so callers must have passed the id through AeadSupported;
// AeadCipher falls through to ChaCha20 in the same way.
size_t AeadNk(uint16_t a) { return a == kAeadAes128Gcm ? 16 : 32; }
const EVP_CIPHER* AeadCipher(uint16_t a) {
  return a == kAeadAes128Gcm ? EVP_aes_128_gcm() : a == kAeadAes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
}

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
ByteView Str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The version string, suite id and label in front of the input keep outputs for different purposes
// independent, even when the key material is the same.
Secret LabeledExtract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes in = Concat({Str("HPKE-v1"), suite_id, Str(label), ikm});
  return HkdfExtract(Hash::Sha256, salt.empty() ? ByteView() : salt, in);
}
// The output length is part of the input as two big-endian bytes, 32 becoming 00 20, so a shorter
// output is not a prefix of a longer one.
Secret LabeledExpand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info, size_t len) {
  uint8_t l[2] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  Bytes in = Concat({ByteView(l, 2), Str("HPKE-v1"), suite_id, Str(label), info});
  return HkdfExpand(Hash::Sha256, prk, in, len);
}

// DHKEM(X25519, HKDF-SHA256) ExtractAndExpand.
Secret KemSharedSecret(ByteView dh, ByteView enc, ByteView pk_r) {
  const uint8_t kem_suite[5] = {'K', 'E', 'M', 0x00, 0x20};
  Secret eae = LabeledExtract(ByteView(kem_suite, 5), {}, "eae_prk", dh);
  // Binds the secret to both public keys. Sender and recipient must concatenate them in this order
  // or they derive different keys.
  Bytes ctx = Concat({enc, pk_r});
  return LabeledExpand(ByteView(kem_suite, 5), eae, "shared_secret", ctx, 32);
}

struct KeySchedule {
  Secret key;
  Secret nonce;
};
KeySchedule Schedule(uint16_t aead, ByteView shared, ByteView info) {
  // Unlike the 5-byte KEM id, this one names the whole suite: for ChaCha20-Poly1305 the bytes
  // after the letters are 00 20 00 01 00 03.
  const uint8_t suite[10] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, static_cast<uint8_t>(aead >> 8),
                             static_cast<uint8_t>(aead)};
  ByteView sid(suite, 10);
  Secret psk_id_hash = LabeledExtract(sid, {}, "psk_id_hash", {});
  Secret info_hash = LabeledExtract(sid, {}, "info_hash", info);
  // Mode 0 is HPKE's base mode, without a pre-shared key; that is why the PSK id above and the
  // input of the "secret" extraction below are empty.
  const uint8_t mode = 0;
  Bytes ksc = Concat({ByteView(&mode, 1), psk_id_hash, info_hash});
  Secret secret = LabeledExtract(sid, shared, "secret", {});
  // The base nonce serves directly as the nonce, because HPKE XORs it with the message number and
  // that is 0 for the first message. A second message under the same schedule would repeat the
  // nonce.
  return {LabeledExpand(sid, secret, "key", ksc, AeadNk(aead)), LabeledExpand(sid, secret, "base_nonce", ksc, 12)};
}

// Seals to ciphertext followed by a 16-byte tag, or opens that same layout; opening 48 bytes
// yields 32.
Result<Bytes> AeadOneShot(uint16_t aead, ByteView key, ByteView nonce, ByteView aad, ByteView in, bool seal) {
  if (!seal && in.size() < 16) return Bad("hpke: ciphertext too short");
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  size_t n_in = seal ? in.size() : in.size() - 16;
  Bytes out(n_in + (seal ? 16 : 0));
  int n = 0;
  // The chain stops at the first failure. The update with a null output feeds the additional data
  // and has to precede the payload. When opening, the expected tag is set before the final call,
  // which verifies it; when sealing, the tag exists only after that call.
  bool ok = c && EVP_CipherInit_ex(c, AeadCipher(aead), nullptr, key.data(), nonce.data(), seal ? 1 : 0) == 1 &&
            (seal || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(in.data() + n_in)) == 1) &&
            EVP_CipherUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(n_in)) == 1 &&
            EVP_CipherFinal_ex(c, out.data() + n, &n) == 1 &&
            (!seal || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n_in) == 1);
  EVP_CIPHER_CTX_free(c);
  // On a failed open, the bytes already decrypted into the buffer are dropped instead of returned,
  // since nothing has authenticated them.
  if (!ok) return Bad(seal ? "hpke: seal failed" : "hpke: open failed");
  return out;
}
}  // namespace

// Accepts the list as a whole or not at all: one malformed entry fails everything. An entry of
// another version is kept with just its version and raw bytes, leaving the choice to the caller.
Result<std::vector<EchConfig>> ParseEchConfigList(ByteView list) {
  Reader r(list), configs;
  if (!r.vec16(configs) || !r.empty() || configs.empty()) return Bad("invalid ECHConfigList");
  std::vector<EchConfig> out;
  while (!configs.empty()) {
    EchConfig c;
    size_t start = configs.pos();
    Reader contents;
    if (!configs.u16(c.version) || !configs.vec16(contents)) return Bad("invalid ECHConfigList");
    // Positions count from the start of the list's contents, hence the 2 for its length field. A
    // first entry with 60 bytes of contents spans positions 0 to 64 and is copied from list bytes
    // 2 to 66, its version and length included, as the HPKE info needs them.
    c.raw.assign(list.begin() + 2 + static_cast<std::ptrdiff_t>(start), list.begin() + 2 + static_cast<std::ptrdiff_t>(configs.pos()));
    if (c.version != kEchVersion) {
      out.push_back(std::move(c));
      continue;
    }
    ByteView pk, name;
    Reader suites, exts;
    // Suites must come in whole 4-byte pairs, which lets the loop below read them without
    // checking, and nothing may follow the extensions.
    if (!contents.u8(c.config_id) || !contents.u16(c.kem_id) || !contents.vec16(pk) || pk.empty() ||
        !contents.vec16(suites) || suites.empty() || suites.left() % 4 || !contents.u8(c.maximum_name_length) ||
        !contents.vec8(name) || name.empty() || !contents.vec16(exts) || !contents.empty())
      return Bad("invalid ECHConfig");
    c.public_key.assign(pk.begin(), pk.end());
    c.public_name.assign(name.begin(), name.end());
    while (!suites.empty()) {
      uint16_t kdf = 0, aead = 0;
      suites.u16(kdf);
      suites.u16(aead);
      c.cipher_suites.emplace_back(kdf, aead);
    }
    while (!exts.empty()) {
      uint16_t type = 0;
      ByteView body;
      if (!exts.u16(type) || !exts.vec16(body)) return Bad("invalid ECHConfig extensions");
      // The high bit marks an extension the client must understand. None is understood here, so
      // the configuration is flagged and New passes over it; other extensions are ignored.
      if (type & 0x8000) c.mandatory_unknown_extension = true;
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<HpkeSealed> HpkeSealBase(uint16_t kdf, uint16_t aead, ByteView pk_r, ByteView info, ByteView aad,
                                ByteView plaintext) {
  if (kdf != kKdfSha256 || !AeadSupported(aead) || pk_r.size() != 32) return Bad("hpke: unsupported suite");
  // A fresh key pair for each call gives each message its own key and nonce; its public half is
  // returned as enc so that the recipient can repeat the agreement.
  auto eph = KeyShare::Generate(group::X25519);
  if (!eph) return eph.error();
  auto dh = eph->Agree(pk_r);
  if (!dh) return Bad("hpke: invalid recipient key");
  HpkeSealed s;
  s.enc.assign(eph->public_key().begin(), eph->public_key().end());
  Secret shared = KemSharedSecret(*dh, s.enc, pk_r);
  KeySchedule ks = Schedule(aead, shared, info);
  auto ct = AeadOneShot(aead, ks.key, ks.nonce, aad, plaintext, true);
  if (!ct) return ct.error();
  s.ciphertext = std::move(*ct);
  return s;
}

Result<Bytes> HpkeOpenBase(uint16_t kdf, uint16_t aead, ByteView sk_r, ByteView enc, ByteView info, ByteView aad,
                           ByteView ciphertext) {
  if (kdf != kKdfSha256 || !AeadSupported(aead) || sk_r.size() != 32 || enc.size() != 32)
    return Bad("hpke: unsupported suite");
  // The recipient's public key is part of the KEM context but is not passed in, so it is
  // recomputed from the private key.
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk_r.data(), 32);
  uint8_t pk[32];
  size_t n = 32;
  bool ok = k && EVP_PKEY_get_raw_public_key(k, pk, &n) == 1;
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, enc.data(), 32);
  EVP_PKEY_CTX* ctx = ok && peer ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  Secret dh(32);
  size_t dl = 32;
  ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
       EVP_PKEY_derive(ctx, dh.data(), &dl) == 1;
  // These free functions accept null, so success and failure share one cleanup path.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(k);
  if (!ok) return Bad("hpke: key agreement failed");
  Secret shared = KemSharedSecret(dh, enc, ByteView(pk, 32));
  KeySchedule ks = Schedule(aead, shared, info);
  return AeadOneShot(aead, ks.key, ks.nonce, aad, ciphertext, false);
}

Result<std::unique_ptr<EchClientState>> EchClientState::New(ByteView config_list, std::string_view server_name) {
  auto configs = ParseEchConfigList(config_list);
  if (!configs) return configs.error();
  for (auto& c : *configs) {
    // The list is in the server's order of preference, and the first entry that passes with a
    // supported suite is taken.
    if (c.version != kEchVersion || c.kem_id != kKemX25519 || c.public_key.size() != 32 ||
        c.mandatory_unknown_extension)
      continue;
    for (auto [kdf, aead] : c.cipher_suites) {
      if (kdf != kKdfSha256 || !AeadSupported(aead)) continue;
      auto s = std::make_unique<EchClientState>();
      // This empties the entry whose suites are being looped over. It works because kdf and aead
      // are copies and the function returns before the loop advances.
      s->config_ = std::move(c);
      s->kdf_ = kdf;
      s->aead_ = aead;
      s->server_name_ = std::string(server_name);
      return s;
    }
  }
  return Bad("tls: no usable ECH configuration");
}

Result<Bytes> EchClientState::BuildOuter(const Shape& shape, const HelloRandomness& rnd, const HelloParams& p,
                                         HelloLayout* layout) {
  // The inner hello: the real name, TLS 1.3 only, the inner marker.
  Shape inner_shape = shape;
  // Edits a copy, so the outer hello still offers all versions of the shape. A list of GREASE, TLS
  // 1.3 and TLS 1.2 becomes GREASE and TLS 1.3.
  for (auto& e : inner_shape.extensions)
    if (e.kind == ExtKind::SupportedVersions)
      std::erase_if(e.values, [](uint16_t v) { return v != kVersionTLS13 && v != kGrease; });
  // Drawn once and kept, so a later call on the same object repeats the inner random; Accepted
  // derives its key from it.
  if (inner_random_.empty()) {
    inner_random_.assign(32, 0);
    KH_TRY(RandomBytes(inner_random_));
  }
  HelloParams ip = p;
  ip.random = inner_random_;
  ip.server_name = server_name_;
  ip.ech_body = {1};
  auto inner = BuildClientHello(inner_shape, rnd, ip, nullptr);
  if (!inner) return inner.error();
  // Stored with the handshake header and the full session ID, because the transcript in Accepted
  // covers the whole message rather than the encoded form.
  inner_ = std::move(*inner);

  // EncodedClientHelloInner: the body with an empty session ID, padded (RFC 9849, 6.1.3).
  Bytes encoded;
  {
    ByteView body = ByteView(inner_).subspan(4);
    // The session ID length follows the 2-byte version and the 32-byte random. With a 32-byte ID,
    // a zero length is written and copying resumes at 34 + 1 + 32 = 67.
    const size_t sid_at = 2 + 32;
    const size_t sid_len = body[sid_at];
    encoded.assign(body.begin(), body.begin() + sid_at);
    encoded.push_back(0);
    encoded.insert(encoded.end(), body.begin() + static_cast<std::ptrdiff_t>(sid_at + 1 + sid_len), body.end());
    // Padding hides the name's length: with a maximum of 64, an 11-byte name gets 53 bytes and one
    // longer than 64 gets none. Without a DNS name, the 9 bytes of framing in a server_name
    // extension are made up for as well.
    size_t pad = 0;
    if (!server_name_.empty() && !IsIpLiteral(server_name_))
      pad = config_.maximum_name_length > server_name_.size() ? config_.maximum_name_length - server_name_.size() : 0;
    else
      pad = 9 + config_.maximum_name_length;
    size_t len = encoded.size() + pad;
    // Rounds up to a multiple of 32: a length of 300 gets 31 - 299 % 32 = 20 more bytes, while 320
    // gets none.
    pad += 31 - ((len - 1) % 32);
    encoded.insert(encoded.end(), pad, 0);
  }

  // The outer hello with a zero payload is the additional data of the seal.
  const uint8_t zero = 0;
  Bytes info = Concat({Str("tls ech"), ByteView(&zero, 1), config_.raw});
  const size_t payload_len = encoded.size() + 16;
  Bytes ext_body;
  size_t payload_at = 0;
  {
    Writer w(ext_body);
    w.u8(0);  // outer
    w.u16(kdf_);
    w.u16(aead_);
    w.u8(config_.config_id);
    w.u16(32);
    w.zeros(32);  // enc, filled in below
    w.u16(static_cast<uint16_t>(payload_len));
    // The payload starts at 8 + 32 + 2 = 42: the fixed fields and the length of enc, then enc
    // itself, then the payload length.
    payload_at = ext_body.size();
    w.zeros(payload_len);
  }
  HelloParams op = p;
  op.server_name = config_.public_name;
  // enc is part of the AAD: set up the HPKE context first, place enc, then seal over the hello.
  auto eph = KeyShare::Generate(group::X25519);
  if (!eph) return eph.error();
  auto dh = eph->Agree(config_.public_key);
  if (!dh) return Bad("tls: invalid ECH public key");
  // Offset 8 is where enc begins, after type, two suite ids, config id and length (1 + 2 + 2 + 1 +
  // 2).
  std::memcpy(ext_body.data() + 8, eph->public_key().data(), 32);
  Secret shared = KemSharedSecret(*dh, eph->public_key(), config_.public_key);
  KeySchedule ks = Schedule(aead_, shared, info);
  op.ech_body = ext_body;
  auto outer = BuildClientHello(shape, rnd, op, layout);
  if (!outer) return outer.error();
  // Find the payload inside the outer hello: the extension body is unique (random enc).
  auto it = std::search(outer->begin(), outer->end(), ext_body.begin(), ext_body.end());
  if (it == outer->end()) return Bad("tls: ECH extension not found in the outer hello");
  size_t at = static_cast<size_t>(it - outer->begin()) + payload_at;
  // The additional data leaves out the 4-byte handshake header. It is a view of the outer hello,
  // so the seal must run while the payload there is still zero.
  ByteView aad = ByteView(*outer).subspan(4);
  auto ct = AeadOneShot(aead_, ks.key, ks.nonce, aad, encoded, true);
  if (!ct) return ct.error();
  // The ciphertext is exactly as long as the zeros it replaces, so no length field in the hello
  // changes.
  std::memcpy(outer->data() + at, ct->data(), ct->size());
  return outer;
}

// Separates three results: an error for a malformed record, an empty optional for a well-formed
// one without the parameter, and otherwise the parameter's bytes, still unparsed.
Result<std::optional<Bytes>> EchFromHttpsRdata(ByteView rdata) {
  Reader r(rdata);
  uint16_t priority = 0;
  if (!r.u16(priority)) return Error::New(kComponent, "malformed HTTPS record");
  // TargetName: uncompressed labels.
  while (true) {
    uint8_t len = 0;
    // The limit of 63 also refuses compression pointers, whose first byte is at least 192. The
    // zero-length root label ends the name.
    if (!r.u8(len) || len > 63 || !r.skip(len)) return Error::New(kComponent, "malformed HTTPS record");
    if (len == 0) break;
  }
  while (!r.empty()) {
    uint16_t key = 0;
    ByteView value;
    if (!r.u16(key) || !r.vec16(value)) return Error::New(kComponent, "malformed HTTPS record");
    if (key == 5) return std::optional<Bytes>(Bytes(value.begin(), value.end()));
  }
  return std::optional<Bytes>();
}

bool EchClientState::Accepted(Hash h, ByteView server_hello_message) const {
  // The signal sits in the last 8 bytes of the server random, at 4 + 2 + 24 = 30, so the message
  // must reach byte 38.
  if (server_hello_message.size() < 4 + 2 + 32) return false;
  Bytes sh(server_hello_message.begin(), server_hello_message.end());
  // The server computes the signal over a hello with these 8 bytes zeroed, so the copy is cleared
  // while the comparison below reads the original.
  std::memset(sh.data() + 4 + 2 + 24, 0, 8);
  Transcript t;
  t.Add(inner_);
  t.Add(sh);
  t.SetHash(h);
  Secret prk = HkdfExtract(h, {}, inner_random_);
  Secret conf = HkdfExpandLabel(h, prk, "ech accept confirmation", t.Current(), 8);
  return std::memcmp(conf.data(), server_hello_message.data() + 4 + 2 + 24, 8) == 0;
}

}  // namespace kh::tls
