// QUIC sniffer: removes Initial packet protection with the keys every observer can derive from
// the destination connection ID, gathers the CRYPTO stream and reads the ClientHello's server name.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/app/dispatcher/sniff/quic_initial.h"
#include "core/app/dispatcher/sniff/sniff.h"

namespace kh::sniff {
namespace quic {
namespace {

constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                             0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                             0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2,
                                                  0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61,
                                                  0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

// True only when a full 32-byte digest was written to out.
bool HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> msg, uint8_t out[32]) {
  unsigned len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out,
              &len) != nullptr &&
         len == 32;
}

// HKDF-Expand-Label with an empty context, for outputs of at most one SHA-256 block.
bool ExpandLabel(std::span<const uint8_t> secret, std::string_view label, uint8_t* out,
                 size_t len) {
  std::vector<uint8_t> info;
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<uint8_t>(len >> 8));
  info.push_back(static_cast<uint8_t>(len));
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // empty context
  info.push_back(1);  // HKDF-Expand block counter
  uint8_t block[32];
  if (len > sizeof block || !HmacSha256(secret, info, block)) return false;
  std::memcpy(out, block, len);
  return true;
}

// Lets the early returns below free the context without a cleanup path of their own.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-128-GCM open; the tag is the last 16 bytes of `sealed`.
bool Open(const InitialKeys& k, const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> aad,
          std::span<const uint8_t> sealed, std::vector<uint8_t>& plain) {
  // Also keeps the subtraction below from wrapping around.
  if (sealed.size() < 16) return false;
  const size_t ct_len = sealed.size() - 16;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  plain.assign(ct_len, 0);
  // The order matters to libcrypto: the cipher, then the nonce length, then key and nonce, then
  // the associated data (the call with a null output), then the ciphertext, and the expected tag
  // before the final call.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(ct_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<uint8_t*>(sealed.data() + ct_len)) != 1)
    return false;
  int final_len = 0;
  // The tag is checked here. On false, plain already holds bytes that failed authentication, and
  // the caller must drop them.
  return EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &final_len) == 1;
}

// QUIC variable-length integer (RFC 9000 section 16); nothing when the bytes end inside it.
std::optional<uint64_t> ReadVarint(std::span<const uint8_t> d, size_t& p) {
  if (p >= d.size()) return std::nullopt;
  // The top two bits of the first byte give the length as a power of two: 1, 2, 4 or 8 bytes. The
  // remaining six bits start the value, so 41 02 is two bytes long and reads as 1 << 8 | 2 = 258.
  // On failure p stays where it was.
  size_t len = size_t{1} << (d[p] >> 6);
  if (d.size() - p < len) return std::nullopt;
  uint64_t v = d[p] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = v << 8 | d[p + i];
  p += len;
  return v;
}

// The CRYPTO stream gathered from frames that may arrive out of order, split over packets, or
// repeat. Data beyond kLimit is ignored: a ClientHello that large could not fit the sniffing
// window anyway.
class CryptoStream {
 public:
  static constexpr uint64_t kLimit = 65536;

  // Copies the part of the frame below kLimit to its place in the stream. At offset 65530 a
  // 10-byte frame keeps 6 bytes. Repeated data overwrites what was there.
  void Add(uint64_t offset, std::span<const uint8_t> bytes) {
    if (offset >= kLimit) return;
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), kLimit - offset));
    size_t end = static_cast<size_t>(offset) + n;
    if (end > data_.size()) {
      data_.resize(end);
      have_.resize(end, false);
    }
    for (size_t i = 0; i < n; ++i) {
      data_[offset + i] = bytes[i];
      have_[offset + i] = true;
    }
  }
  // The bytes present without a gap from offset 0.
  std::span<const uint8_t> Contiguous() const {
    size_t n = 0;
    while (n < have_.size() && have_[n]) ++n;
    return std::span<const uint8_t>(data_).first(n);
  }

 private:
  std::vector<uint8_t> data_;
  // Same size as data_. Marks the bytes that really arrived, since resizing fills gaps with zeros
  // that would otherwise pass for data.
  std::vector<bool> have_;
};

// Also returned when key derivation or decryption fails, so the error does not tell a foreign
// packet from a damaged one.
Error NotInitial() { return Error::New("app/dispatcher", "not initial packet"); }
Error NotQuic() { return Error::New("app/dispatcher", "not quic"); }

// Reads the frames of a decrypted Initial payload into `stream`.
Result<void> ReadFrames(std::span<const uint8_t> plain, CryptoStream& stream) {
  size_t q = 0;
  while (q < plain.size()) {
    auto type = ReadVarint(plain, q);
    if (!type) return NotInitial();
    switch (*type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        // These frames are nothing but their type, which has already been consumed, so a run of
        // padding is walked byte by byte.
        break;
      case 0x02:    // ACK
      case 0x03: {  // ACK with ECN counts
        auto largest = ReadVarint(plain, q);
        auto delay = ReadVarint(plain, q);
        auto count = ReadVarint(plain, q);
        auto first = ReadVarint(plain, q);
        if (!largest || !delay || !count || !first) return NotInitial();
        // The count comes from the packet, but each round consumes at least two bytes or returns,
        // so the payload's size bounds the loop.
        for (uint64_t i = 0; i < *count; ++i) {
          auto gap = ReadVarint(plain, q);
          auto len = ReadVarint(plain, q);
          if (!gap || !len) return NotInitial();
        }
        if (*type == 0x03) {
          for (int i = 0; i < 3; ++i)
            if (!ReadVarint(plain, q)) return NotInitial();
        }
        break;
      }
      case 0x06: {  // CRYPTO
        auto offset = ReadVarint(plain, q);
        auto len = ReadVarint(plain, q);
        // Compared with the bytes left, not added to q, so a huge length cannot overflow; it also
        // makes the casts below lossless.
        if (!offset || !len || *len > plain.size() - q) return NotInitial();
        stream.Add(*offset, plain.subspan(q, static_cast<size_t>(*len)));
        q += static_cast<size_t>(*len);
        break;
      }
      // The length of any other frame is unknown here, so the walk could not step over it.
      default:
        return NotInitial();
    }
  }
  return {};
}

}  // namespace

// The salt depends on the version and is the HMAC key, with the connection ID as the message. The
// client secret comes from that result, and key, iv and hp come from the client secret. The chain
// of conditions keeps this order and stops at the first failure.
std::optional<InitialKeys> ClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid) {
  std::span<const uint8_t> salt;
  if (version == kVersion1) {
    salt = kSaltV1;
  } else if (version == kVersionDraft29) {
    salt = kSaltDraft29;
  } else {
    return std::nullopt;
  }
  uint8_t initial[32];
  InitialKeys k;
  if (!HmacSha256(salt, dcid, initial) ||
      !ExpandLabel(initial, "client in", k.secret.data(), k.secret.size()) ||
      !ExpandLabel(k.secret, "quic key", k.key.data(), k.key.size()) ||
      !ExpandLabel(k.secret, "quic iv", k.iv.data(), k.iv.size()) ||
      !ExpandLabel(k.secret, "quic hp", k.hp.data(), k.hp.size()))
    return std::nullopt;
  return k;
}

std::optional<std::array<uint8_t, 5>> HeaderProtectionMask(const std::array<uint8_t, 16>& hp,
                                                           std::span<const uint8_t, 16> sample) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  uint8_t out[32];
  int len = 0;
  // Padding is off, so one 16-byte block must give exactly 16 bytes, of which the mask takes the
  // first five.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, sample.data(), 16) != 1 || len != 16)
    return std::nullopt;
  std::array<uint8_t, 5> mask;
  std::memcpy(mask.data(), out, 5);
  return mask;
}

}  // namespace quic

// Walks the packets of one datagram: checks the clear header, removes header protection, decrypts,
// and adds the CRYPTO data to one stream. Only after the walk is the ClientHello read, as it may
// be spread over several packets.
Result<ContentResult> SniffQUIC(std::span<const uint8_t> d) {
  using namespace quic;
  const size_t n = d.size();
  if (n == 0) return ErrNoClue();
  CryptoStream stream;
  bool any = false;  // an Initial packet has been read
  size_t p = 0;
  // Errors in the header of a later packet end the walk: what came before still counts.
  auto fail = [&](Error e) -> std::optional<Error> {
    if (any) return std::nullopt;
    return e;
  };
  while (p < n) {
    // Only after a packet has been read; a datagram that starts with a zero byte is rejected as
    // not Initial.
    if (any) {
      // Zero bytes may pad a datagram after its packets.
      while (p < n && d[p] == 0) ++p;
      if (p == n) break;
    }
    const size_t start = p;
    const uint8_t b0 = d[p];
    if ((b0 & 0x80) == 0) {
      if (auto e = fail(NotInitial())) return *e;
      break;
    }
    // Covers the first byte, the four version bytes and both connection ID length bytes, so the
    // reads up to the first ID length stay in range.
    if (n - p < 7) {
      if (auto e = fail(ErrNoClue())) return *e;
      break;
    }
    const uint32_t version = uint32_t{d[p + 1]} << 24 | uint32_t{d[p + 2]} << 16 |
                             uint32_t{d[p + 3]} << 8 | d[p + 4];
    if (version != kVersion1 && version != kVersionDraft29) {
      if (auto e = fail(NotQuic())) return *e;
      break;
    }
    // A first byte of c3 passes: 40 is set and bits 4 and 5 are zero. The low four bits are still
    // masked here and cannot be judged yet.
    if ((b0 & 0x40) == 0 || ((b0 >> 4) & 0x03) != 0) {  // fixed bit; packet type Initial
      if (auto e = fail(NotInitial())) return *e;
      break;
    }
    p += 5;
    const size_t dcid_len = d[p++];
    if (dcid_len > 20) {
      if (auto e = fail(NotInitial())) return *e;
      break;
    }
    // The extra byte is the source ID's length, read right after the destination ID.
    if (n - p < dcid_len + 1) {
      if (auto e = fail(ErrNoClue())) return *e;
      break;
    }
    auto dcid = d.subspan(p, dcid_len);
    p += dcid_len;
    const size_t scid_len = d[p++];
    if (scid_len > 20) {
      if (auto e = fail(NotInitial())) return *e;
      break;
    }
    if (n - p < scid_len) {
      if (auto e = fail(ErrNoClue())) return *e;
      break;
    }
    p += scid_len;
    auto token_len = ReadVarint(d, p);
    if (!token_len || n - p < *token_len) {
      if (auto e = fail(ErrNoClue())) return *e;
      break;
    }
    p += static_cast<size_t>(*token_len);
    auto length = ReadVarint(d, p);
    // This length covers the packet number and the sealed payload, so it also gives the start of
    // the next packet in the datagram.
    if (!length || n - p < *length) {
      if (auto e = fail(ErrNoClue())) return *e;
      break;
    }
    const size_t pn_offset = p;
    const size_t end = p + static_cast<size_t>(*length);
    // The header protection sample starts 4 bytes past the packet number's start.
    if (*length < 4 + 16) return NotInitial();
    auto keys = ClientInitialKeys(version, dcid);
    if (!keys) return NotInitial();
    auto mask = HeaderProtectionMask(keys->hp, d.subspan(pn_offset + 4).first<16>());
    if (!mask) return NotInitial();
    // A copy, because the input is read-only and the unmasked header is needed as associated data.
    // It takes in 4 packet number bytes, the maximum, and is cut down once the real length is
    // known.
    std::vector<uint8_t> header(d.begin() + static_cast<ptrdiff_t>(start),
                                d.begin() + static_cast<ptrdiff_t>(pn_offset + 4));
    header[0] ^= (*mask)[0] & 0x0f;
    // Readable only after the first byte is unmasked: low bits 01 mean a packet number of 2 bytes.
    const size_t pn_len = (header[0] & 0x03) + 1;
    const size_t pn_at = pn_offset - start;
    uint64_t pn = 0;
    for (size_t i = 0; i < pn_len; ++i) {
      header[pn_at + i] ^= (*mask)[1 + i];
      pn = pn << 8 | header[pn_at + i];
    }
    header.resize(pn_at + pn_len);
    std::array<uint8_t, 12> nonce = keys->iv;
    // The packet number is XORed into the end of the iv, lowest byte last: number 2 changes only
    // nonce[11].
    for (size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
    std::vector<uint8_t> plain;
    if (!Open(*keys, nonce, header, d.subspan(pn_offset + pn_len, end - pn_offset - pn_len), plain))
      return NotInitial();
    if (auto r = ReadFrames(plain, stream); !r) return r.error();
    any = true;
    p = end;
  }

  auto hello = stream.Contiguous();
  // The handshake header takes four bytes: the type and a 24-bit length. Fewer bytes, or a gap
  // near the start, mean the rest may still arrive.
  if (hello.size() < 4) return ErrProtoNeedMoreData();
  if (hello[0] != 1) return Error::New("app/dispatcher", "not client hello");
  const size_t msg_len = size_t{hello[1]} << 16 | size_t{hello[2]} << 8 | hello[3];
  // The length leaves out the header: 00 01 2c is 300, so 304 contiguous bytes are needed before
  // parsing.
  if (hello.size() - 4 < msg_len) return ErrProtoNeedMoreData();
  auto name = ParseClientHelloServerName(hello.first(4 + msg_len));
  if (!name) return name.error();
  return ContentResult("quic", std::move(*name));
}

}  // namespace kh::sniff
