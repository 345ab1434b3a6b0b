/*
 * Builds authenticated encryption with 24-byte nonces from a ChaCha20-Poly1305 cipher that takes
 * 12-byte ones. The first 16 nonce bytes and the long-term key are hashed into a subkey, and the
 * last 8 go into the inner nonce. The vector-returning calls size a buffer and pass it to the
 * calls that write into a caller's span; these check sizes and overlap, then hand over to one
 * shared routine for both directions. That routine sets up the object's cipher context afresh for
 * each message, so no message state carries over.
 */
#include "core/common/crypto/xchacha20poly1305.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "core/common/crypto/internal.h"

namespace kh::crypto {

namespace {

using internal::LoadLe32;
using internal::StoreLe32;

constexpr std::string_view kComponent = "common/crypto";

// n must lie in 1 to 31, since n = 0 would shift by 32, which is undefined. The callers pass 16,
// 12, 8 and 7.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The statements depend on their order: each comma finishes the addition before the xor and rotate
// that read its result. The four indexes must differ.
inline void QuarterRound(uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b], s[d] = Rotl(s[d] ^ s[a], 16);
  s[c] += s[d], s[b] = Rotl(s[b] ^ s[c], 12);
  s[a] += s[b], s[d] = Rotl(s[d] ^ s[a], 8);
  s[c] += s[d], s[b] = Rotl(s[b] ^ s[c], 7);
}

// Compares half-open ranges as integers, since ordering pointers into unrelated buffers is
// unspecified. With a at 100 for 36 bytes and b at 99 for 20, 100 < 119 and 99 < 136, so they
// overlap; ranges that merely touch do not, nor does an empty one.
bool Overlaps(const uint8_t* a, std::size_t an, const uint8_t* b, std::size_t bn) {
  auto ai = reinterpret_cast<std::uintptr_t>(a), bi = reinterpret_cast<std::uintptr_t>(b);
  return an > 0 && bn > 0 && ai < bi + bn && bi < ai + an;
}

}  // namespace

SecretArray<32> HChaCha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce) {
  // The state is four constant words, eight key words and four nonce words, loaded as
  // little-endian. There is no block counter; the nonce fills all of the last row.
  uint32_t s[16] = {0x61707865, 0x3320646E, 0x79622D32, 0x6B206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = LoadLe32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = LoadLe32(nonce.data() + 4 * i);
  // Each pass is two rounds, first down the columns and then along the diagonals, so ten passes
  // make the 20 rounds.
  for (int i = 0; i < 10; ++i) {
    QuarterRound(s, 0, 4, 8, 12);
    QuarterRound(s, 1, 5, 9, 13);
    QuarterRound(s, 2, 6, 10, 14);
    QuarterRound(s, 3, 7, 11, 15);
    QuarterRound(s, 0, 5, 10, 15);
    QuarterRound(s, 1, 6, 11, 12);
    QuarterRound(s, 2, 7, 8, 13);
    QuarterRound(s, 3, 4, 9, 14);
  }
  // Unlike a ChaCha20 block, the starting state is not added back; the first and last rows are the
  // output. For i = 1, s[1] goes to bytes 4 to 7 and s[13] to bytes 20 to 23.
  SecretArray<32> out;
  for (int i = 0; i < 4; ++i) {
    StoreLe32(out.data() + 4 * i, s[i]);
    StoreLe32(out.data() + 16 + 4 * i, s[12 + i]);
  }
  SecureWipe(s, sizeof(s));
  return out;
}

void XChaCha20Poly1305::CtxFree::operator()(evp_cipher_ctx_st* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

// A moved-from object has a null ctx_, so it must not seal or open until another object is
// assigned to it.
XChaCha20Poly1305::XChaCha20Poly1305(XChaCha20Poly1305&&) noexcept = default;
XChaCha20Poly1305& XChaCha20Poly1305::operator=(XChaCha20Poly1305&&) noexcept = default;
XChaCha20Poly1305::~XChaCha20Poly1305() = default;

Result<XChaCha20Poly1305> XChaCha20Poly1305::Create(std::span<const uint8_t> key) {
  // Must come before the memcpy, which reads 32 bytes whatever the span holds.
  if (key.size() != kKeySize)
    return Error::New(kComponent, "XChaCha20-Poly1305: key must be 32 bytes, got ", key.size());
  XChaCha20Poly1305 aead;
  std::memcpy(aead.key_.data(), key.data(), kKeySize);
  aead.ctx_.reset(EVP_CIPHER_CTX_new());
  if (!aead.ctx_) return Error::New(kComponent, "XChaCha20-Poly1305: out of memory");
  return aead;
}

namespace {

// Runs ChaCha20-Poly1305 with the subkey and inner nonce that the 24-byte nonce selects.
// `tag` is written when sealing and checked when opening.
Result<void> RunAead(EVP_CIPHER_CTX* ctx, const SecretArray<32>& key,
                     std::span<const uint8_t> nonce, std::span<const uint8_t> in,
                     std::span<const uint8_t> aad, uint8_t* out, uint8_t* tag, bool seal) {
  // first<16>() and the copy from offset 16 below rely on this length.
  if (nonce.size() != XChaCha20Poly1305::kNonceSize)
    return Error::New(kComponent, "XChaCha20-Poly1305: nonce must be 24 bytes, got ", nonce.size());
  // EVP_CipherUpdate takes its length as an int, so a larger size would not survive the casts
  // below.
  if (in.size() > INT_MAX || aad.size() > INT_MAX)
    return Error::New(kComponent, "XChaCha20-Poly1305: message too long");
  SecretArray<32> subkey = HChaCha20(key, nonce.first<16>());
  uint8_t inner_nonce[12] = {};
  // Nonce bytes 16 to 23 land in inner bytes 4 to 11, and bytes 0 to 3 stay zero.
  std::memcpy(inner_nonce + 4, nonce.data() + 16, 8);
  int len = 0;
  // The order matters: choose the cipher, set the nonce length, then load key and nonce, with a
  // null cipher argument keeping the one chosen. Associated data goes in before the message, and
  // the null output pointer marks it as such. Empty spans are skipped, as their data pointer may
  // be null.
  bool ok =
      EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, seal) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, sizeof(inner_nonce), nullptr) == 1 &&
      EVP_CipherInit_ex(ctx, nullptr, nullptr, subkey.data(), inner_nonce, seal) == 1 &&
      (aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) == 1) &&
      (in.empty() || EVP_CipherUpdate(ctx, out, &len, in.data(), int(in.size())) == 1);
  if (!ok) return Error::New(kComponent, "XChaCha20-Poly1305: cipher failed");
  uint8_t final_block[16];  // a stream cipher's final step writes nothing; room for safety
  if (seal) {
    // The tag exists only after the final step, so it is fetched second.
    if (EVP_CipherFinal_ex(ctx, final_block, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, XChaCha20Poly1305::kTagSize, tag) != 1)
      return Error::New(kComponent, "XChaCha20-Poly1305: cipher failed");
    return Ok();
  }
  // When opening, the expected tag must be set before the final step, because that step does the
  // comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, XChaCha20Poly1305::kTagSize, tag) != 1 ||
      EVP_CipherFinal_ex(ctx, final_block, &len) != 1) {
    // EVP_CipherUpdate has already written unverified plaintext to out by now. After an in-place
    // open this wipe also destroys the ciphertext, so the caller cannot retry from that buffer.
    SecureWipe(out, in.size());
    return Error::New(kComponent, "XChaCha20-Poly1305: message authentication failed");
  }
  return Ok();
}

}  // namespace

Result<std::size_t> XChaCha20Poly1305::SealInto(std::span<uint8_t> out,
                                                std::span<const uint8_t> nonce,
                                                std::span<const uint8_t> plaintext,
                                                std::span<const uint8_t> aad) {
  const std::size_t total = plaintext.size() + kTagSize;
  if (out.size() < total)
    return Error::New(kComponent, "XChaCha20-Poly1305: output buffer too short");
  // The range checked includes the tag. An equal start is allowed, since the stream cipher can
  // then overwrite each byte it has read; a shifted overlap would destroy input not yet read.
  if (out.data() != plaintext.data() &&
      Overlaps(out.data(), total, plaintext.data(), plaintext.size()))
    return Error::New(kComponent, "XChaCha20-Poly1305: output overlaps input");
  uint8_t tag[kTagSize];
  KH_TRY(RunAead(ctx_.get(), key_, nonce, plaintext, aad, out.data(), tag, /*seal=*/true));
  std::memcpy(out.data() + plaintext.size(), tag, kTagSize);
  return total;
}

Result<std::size_t> XChaCha20Poly1305::OpenInto(std::span<uint8_t> out,
                                                std::span<const uint8_t> nonce,
                                                std::span<const uint8_t> sealed,
                                                std::span<const uint8_t> aad) {
  if (sealed.size() < kTagSize)
    return Error::New(kComponent, "XChaCha20-Poly1305: ciphertext shorter than the tag");
  const std::size_t n = sealed.size() - kTagSize;
  if (out.size() < n) return Error::New(kComponent, "XChaCha20-Poly1305: output buffer too short");
  if (out.data() != sealed.data() && Overlaps(out.data(), n, sealed.data(), sealed.size()))
    return Error::New(kComponent, "XChaCha20-Poly1305: output overlaps input");
  uint8_t tag[kTagSize];
  // RunAead takes a writable tag pointer because sealing fills it, so the tag is copied out of the
  // const input.
  std::memcpy(tag, sealed.data() + n, kTagSize);
  KH_TRY(RunAead(ctx_.get(), key_, nonce, sealed.first(n), aad, out.data(), tag, /*seal=*/false));
  return n;
}

Result<std::vector<uint8_t>> XChaCha20Poly1305::Seal(std::span<const uint8_t> nonce,
                                                     std::span<const uint8_t> plaintext,
                                                     std::span<const uint8_t> aad) {
  std::vector<uint8_t> out(plaintext.size() + kTagSize);
  auto n = SealInto(out, nonce, plaintext, aad);
  if (!n) return n.error();
  return out;
}

Result<std::vector<uint8_t>> XChaCha20Poly1305::Open(std::span<const uint8_t> nonce,
                                                     std::span<const uint8_t> sealed,
                                                     std::span<const uint8_t> aad) {
  // The condition keeps the unsigned subtraction from wrapping: 34 bytes give an 18-byte buffer,
  // while 10 bytes give an empty one and OpenInto then reports the error.
  std::vector<uint8_t> out(sealed.size() >= kTagSize ? sealed.size() - kTagSize : 0);
  auto n = OpenInto(out, nonce, sealed, aad);
  if (!n) return n.error();
  return out;
}

}  // namespace kh::crypto
