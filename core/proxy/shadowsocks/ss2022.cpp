/*
 * Builds sealed client requests and opens the server's answers, for TCP streams and UDP datagrams.
 * The configured Base64 text becomes a key of the method's size, which is mixed with a salt or
 * session ID into a cipher of its own, except for ChaCha20 datagrams, which use the key directly.
 * For TCP, NewRequestStream hands its cipher on to a chunk writer, and the salt it returns must
 * reach the ResponseReader, which expects the server to echo it. For UDP, one UdpSession serves
 * both directions, since Open compares a reply's session ID with the one Seal sent.
 */
#include "core/proxy/shadowsocks/ss2022.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "core/common/crypto/blake3.h"
#include "core/common/crypto/secret.h"
#include "core/proxy/vless/encoding/encoding.h"

namespace kh::shadowsocks_2022 {

namespace {

using shadowsocks::Aead;
using shadowsocks::CipherType;
using shadowsocks::kTagSize;

CipherType CipherOf(Method m) {
  switch (m) {
    case Method::AES_128_GCM: return CipherType::AES_128_GCM;
    case Method::AES_256_GCM: return CipherType::AES_256_GCM;
    case Method::CHACHA20_POLY1305: return CipherType::CHACHA20_POLY1305;
  }
  return CipherType::Unknown;
}

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> v(n);
  if (n) RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

// `material` is the salt for TCP and the 8-byte session ID for AES datagrams. A failure of
// Aead::New travels on in `a`, so the local subkey is wiped on both outcomes.
Result<std::unique_ptr<Aead>> SubkeyAead(Method m, std::span<const uint8_t> key, std::span<const uint8_t> material) {
  auto subkey = SessionSubkey(key, material);
  auto a = Aead::New(CipherOf(m), subkey);
  crypto::SecureWipe(subkey.data(), subkey.size());
  return a;
}

// One AES block of the separate header, in either direction.
bool AesBlock(Method m, std::span<const uint8_t> key, uint8_t* block, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = m == Method::AES_128_GCM ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  int n = 0;
  uint8_t out[32];
  // Padding has to be off: with it on, decryption would hold the only block back for a final call,
  // `n` would be 0 and the check for 16 would fail. The result goes through `out`, so a failure
  // leaves `block` as it was.
  bool ok = ctx && EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, block, 16) == 1 && n == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) std::memcpy(block, out, 16);
  return ok;
}

// Both limits are inclusive: with `now` at 1000, times from 970 to 1030 pass and 1031 is refused.
bool TimeOk(int64_t sent, int64_t now) { return sent - now <= kMaxTimeDifference && now - sent <= kMaxTimeDifference; }

}  // namespace

Result<Method> MethodOf(std::string_view name) {
  if (name == "2022-blake3-aes-128-gcm") return Method::AES_128_GCM;
  if (name == "2022-blake3-aes-256-gcm") return Method::AES_256_GCM;
  if (name == "2022-blake3-chacha20-poly1305") return Method::CHACHA20_POLY1305;
  return Error::New(kComponent, "unknown method ", name);
}

// Also the length of the TCP salts and, through SessionSubkey, of the derived keys.
size_t KeySize(Method m) { return m == Method::AES_128_GCM ? 16 : 32; }

Result<std::vector<uint8_t>> DecodeKey(Method m, std::string_view text) {
  if (text.empty()) return Error::New(kComponent, "missing psk");
  // Tested before the length so that joined keys get their own message: two 16-byte keys make 24 +
  // 1 + 24 = 49 characters, which the next check would report as bad Base64.
  if (text.find(':') != std::string_view::npos)
    return Error::New(kComponent, "several keys (identity headers) are not supported");
  if (text.size() % 4 != 0 || text.size() > 128) return Error::New(kComponent, "the key is not Base64");
  std::vector<uint8_t> out(text.size() / 4 * 3);
  // EVP_DecodeBlock gives three bytes for every four characters and counts '=' as zero bits, so
  // padded text comes out too long: a 16-byte key has 24 characters, decodes to 18 bytes and loses
  // 2 for its two '='.
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Error::New(kComponent, "the key is not Base64");
  size_t len = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  out.resize(len);
  if (out.size() != KeySize(m)) return Error::New(kComponent, "the key must be ", KeySize(m), " bytes, not ", out.size());
  return out;
}

std::vector<uint8_t> SessionSubkey(std::span<const uint8_t> key, std::span<const uint8_t> material) {
  std::vector<uint8_t> input(key.begin(), key.end());
  input.insert(input.end(), material.begin(), material.end());
  std::vector<uint8_t> out(key.size());
  crypto::Blake3DeriveKey(std::span(reinterpret_cast<const uint8_t*>(kSubkeyContext.data()), kSubkeyContext.size()),
                          input, out);
  crypto::SecureWipe(input.data(), input.size());
  return out;
}

Result<RequestStream> NewRequestStream(buf::Writer& w, Method m, std::span<const uint8_t> key,
                                       const net::Destination& target, int64_t now) {
  RequestStream rs;
  rs.salt = Random(KeySize(m));
  auto aead = SubkeyAead(m, key, rs.salt);
  if (!aead) return aead.error();

  // Variable header: address and port, then padding, as no payload rides in it.
  buf::Buffer address = buf::Buffer::New();
  auto a = vless::encoding::WriteAddressPort(address, target.address, target.port, shadowsocks::kAddressLayout);
  std::vector<uint8_t> variable(address.Bytes().begin(), address.Bytes().end());
  // Released before `a` is checked, so the error path gives the buffer back too; `variable`
  // already holds a copy.
  address.Release();
  if (!a) return a.error();
  uint16_t padding = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&padding), sizeof padding);
  // The remainder is 0..899, so the sum is 1..900: a draw of 1800 gives 1, and 899 gives 900.
  padding = static_cast<uint16_t>(1 + padding % kMaxPadding);
  const size_t off = variable.size();
  variable.resize(off + 2 + padding);
  PutU16(variable.data() + off, padding);
  RAND_bytes(variable.data() + off + 2, padding);

  std::array<uint8_t, 11> fixed{};
  fixed[0] = 0;
  PutU64(fixed.data() + 1, static_cast<uint64_t>(now));
  PutU16(fixed.data() + 9, static_cast<uint16_t>(variable.size()));

  std::vector<uint8_t> prefix = rs.salt;
  const size_t fixedAt = prefix.size();
  prefix.resize(fixedAt + fixed.size() + kTagSize + variable.size() + kTagSize);
  // The fixed header was built last, as it carries the variable one's length, but is sealed first.
  // Seal counts its own nonces, so these calls must stay in wire order, and the same cipher must
  // go to the writer for the chunks to continue the count.
  if (auto r = (*aead)->Seal(std::span(prefix).subspan(fixedAt, fixed.size() + kTagSize), fixed); !r) return r.error();
  if (auto r = (*aead)->Seal(std::span(prefix).subspan(fixedAt + fixed.size() + kTagSize), variable); !r) return r.error();
  rs.writer = shadowsocks::ChunkWriter::WithCipher(w, std::move(*aead), std::move(prefix));
  return rs;
}

Task<Result<buf::MultiBuffer>> ResponseReader::ReadMultiBuffer() {
  // `aead_` is null until the first call has read the salt, so it also tells whether the response
  // header is still to come.
  if (aead_) co_return co_await shadowsocks::ReadChunk(r_, *aead_, scratch_, kMaxChunk);
  const size_t keySize = KeySize(method_);
  std::vector<uint8_t> salt(keySize);
  if (auto f = co_await vless::encoding::ReadFull(r_, salt); !f)
    co_return Error::New(kComponent, "failed to read response header").Base(f.error());
  auto a = SubkeyAead(method_, key_, salt);
  if (!a) co_return a.error();
  aead_ = std::move(*a);
  std::vector<uint8_t> fixed(1 + 8 + keySize + 2 + kTagSize);
  if (auto f = co_await vless::encoding::ReadFull(r_, fixed); !f)
    co_return Error::New(kComponent, "failed to read response header").Base(f.error());
  auto n = aead_->Open(fixed, fixed);
  if (!n) co_return Error::New(kComponent, "failed to open response header").Base(n.error());
  if (fixed[0] != 1) co_return Error::New(kComponent, "unexpected response type: ", int(fixed[0]));
  const auto sent = static_cast<int64_t>(GetU64(fixed.data() + 1));
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (!TimeOk(sent, now)) co_return Error::New(kComponent, "response time off by ", now - sent, " s");
  // The length compared is that of requestSalt_, which must therefore be the key-sized salt of the
  // matching NewRequestStream. An answer to another connection under the same key would open, but
  // carries another salt.
  if (!std::equal(requestSalt_.begin(), requestSalt_.end(), fixed.begin() + 9))
    co_return Error::New(kComponent, "response to another request");
  const size_t first = static_cast<size_t>(fixed[9 + keySize]) << 8 | fixed[10 + keySize];
  if (first == 0) co_return buf::MultiBuffer{};
  co_return co_await shadowsocks::ReadSealed(r_, *aead_, scratch_, first);
}

UdpSession::UdpSession(Method m, std::vector<uint8_t> key) : method_(m), key_(std::move(key)) {
  RAND_bytes(reinterpret_cast<uint8_t*>(&sessionId_), sizeof sessionId_);
}

Result<buf::Buffer> UdpSession::Seal(const net::Destination& dest, std::span<const uint8_t> payload, int64_t now) {
  buf::Buffer b = buf::Buffer::New();
  const bool chacha = method_ == Method::CHACHA20_POLY1305;
  const int32_t lead = chacha ? 24 : 0;
  std::array<uint8_t, 24> nonce{};
  if (chacha) RAND_bytes(nonce.data(), 24);
  (void)b.Write(std::span<const uint8_t>(nonce.data(), lead));
  // Separate header, then the body: type, time, no padding, address, payload.
  auto header = b.Extend(16);
  PutU64(header.data(), sessionId_);
  // The number is part of the AES nonce, and a session's datagrams share one subkey, so it must
  // not repeat. It moves on even if this call fails later, which only leaves a gap.
  PutU64(header.data() + 8, packetId_++);
  // For AES, bytes 0..7 select the subkey and bytes 4..15 are the nonce; the copy stays plain when
  // the block in `b` is encrypted.
  std::array<uint8_t, 16> plainHeader{};
  std::memcpy(plainHeader.data(), header.data(), 16);
  auto fixed = b.Extend(1 + 8 + 2);
  fixed[0] = 0;
  PutU64(fixed.data() + 1, static_cast<uint64_t>(now));
  if (auto r = vless::encoding::WriteAddressPort(b, dest.address, dest.port, shadowsocks::kAddressLayout); !r) {
    b.Release();
    return r.error();
  }
  // The tag is counted in as well, because the results of the payload write and of the later
  // Extend are not looked at.
  if (b.Available() < static_cast<int32_t>(payload.size() + kTagSize)) {
    b.Release();
    return Error::New(kComponent, "buffer is full");
  }
  (void)b.Write(payload);
  Result<size_t> sealed;
  if (chacha) {
    auto a = Aead::New(CipherType::XCHACHA20_POLY1305, key_);
    if (!a) {
      b.Release();
      return a.error();
    }
    // Measured before the tag is added. An IPv4 address and 5 payload bytes give 16 + 11 + 7 + 5 =
    // 39 plain bytes, in a datagram of 24 + 39 + 16 = 79.
    const int32_t plainLen = b.Len() - lead;
    b.Extend(kTagSize);
    auto part = b.BytesFrom(lead);
    sealed = (*a)->SealAt(std::span<const uint8_t>(nonce.data(), 24), part, part.first(plainLen));
  } else {
    auto a = SubkeyAead(method_, key_, std::span<const uint8_t>(plainHeader.data(), 8));
    if (!a) {
      b.Release();
      return a.error();
    }
    // The separate header stays outside the seal: of the same 39 bytes 23 are sealed, and the
    // datagram is 16 + 23 + 16 = 55.
    const int32_t plainLen = b.Len() - 16;
    b.Extend(kTagSize);
    auto part = b.BytesFrom(16);
    sealed = (*a)->SealAt(std::span<const uint8_t>(plainHeader.data() + 4, 12), part, part.first(plainLen));
    if (sealed && !AesBlock(method_, key_, b.Bytes().data(), true)) sealed = Error::New(kComponent, "failed to seal header");
  }
  if (!sealed) {
    b.Release();
    return Error::New(kComponent, "failed to seal packet").Base(sealed.error());
  }
  return b;
}

// `b` stays the caller's to release on success and on error. After an error it may be partly
// decrypted or advanced, so it cannot be tried again.
Result<net::Destination> UdpSession::Open(buf::Buffer& b, int64_t now) {
  const bool chacha = method_ == Method::CHACHA20_POLY1305;
  if (b.Len() < (chacha ? 24 : 0) + 16 + 1 + 8 + 8 + 2 + static_cast<int32_t>(kTagSize))
    return Error::New(kComponent, "packet too short");
  if (chacha) {
    std::array<uint8_t, 24> nonce{};
    std::memcpy(nonce.data(), b.Bytes().data(), 24);
    b.Advance(24);
    auto a = Aead::New(CipherType::XCHACHA20_POLY1305, key_);
    if (!a) return a.error();
    auto n = (*a)->OpenAt(std::span<const uint8_t>(nonce.data(), 24), b.Bytes(), b.Bytes());
    if (!n) return Error::New(kComponent, "failed to open packet").Base(n.error());
    b.Resize(0, static_cast<int32_t>(*n));
  } else {
    // The header comes first because the session ID in it selects the subkey. It has no tag of its
    // own, so a wrong key shows only when OpenAt fails.
    if (!AesBlock(method_, key_, b.Bytes().data(), false)) return Error::New(kComponent, "failed to open packet");
    std::array<uint8_t, 16> header{};
    std::memcpy(header.data(), b.Bytes().data(), 16);
    auto a = SubkeyAead(method_, key_, std::span<const uint8_t>(header.data(), 8));
    if (!a) return a.error();
    auto body = b.BytesFrom(16);
    auto n = (*a)->OpenAt(std::span<const uint8_t>(header.data() + 4, 12), body, body);
    if (!n) return Error::New(kComponent, "failed to open packet").Base(n.error());
    // Drops the tag but keeps the 16 header bytes, so both kinds of method reach the checks below
    // with the same layout.
    b.Resize(0, static_cast<int32_t>(16 + *n));
  }
  // Separate header (the server's session and packet), then the body.
  auto p = b.Bytes();
  if (p.size() < 16 + 1 + 8 + 8 + 2) return Error::New(kComponent, "packet too short");
  const uint8_t type = p[16];
  if (type != 1) return Error::New(kComponent, "unexpected packet type: ", int(type));
  const auto sent = static_cast<int64_t>(GetU64(p.data() + 17));
  if (!TimeOk(sent, now)) return Error::New(kComponent, "packet time off by ", now - sent, " s");
  if (GetU64(p.data() + 25) != sessionId_) return Error::New(kComponent, "packet for another session");
  const size_t padding = static_cast<size_t>(p[33]) << 8 | p[34];
  if (35 + padding > p.size()) return Error::New(kComponent, "packet too short");
  b.Advance(static_cast<int32_t>(35 + padding));
  auto ap = shadowsocks::ParseAddress(b.Bytes());
  if (!ap) return Error::New(kComponent, "failed to parse address").Base(ap.error());
  b.Advance(static_cast<int32_t>(ap->consumed));
  return net::UDPDestination(ap->address, ap->port);
}

}  // namespace kh::shadowsocks_2022
