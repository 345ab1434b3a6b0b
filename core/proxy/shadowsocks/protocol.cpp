/*
 * Seals and opens Shadowsocks traffic, as a chunked stream for TCP and as single datagrams for
 * UDP. Both derive a one-off cipher from the account key and a salt, which travels in the clear
 * ahead of the sealed bytes. On a stream that cipher lives as long as the writer or reader, and
 * its nonce moves with each seal or open, so chunks must be handled strictly in order. Datagrams
 * share no state: each one gets its own salt and cipher.
 */
#include "core/proxy/shadowsocks/protocol.h"

#include <openssl/rand.h>

#include <cstring>

#include "core/common/crypto/secret.h"
#include "core/proxy/vless/encoding/encoding.h"

namespace kh::shadowsocks {

namespace {

std::vector<uint8_t> RandomSalt(size_t n) {
  std::vector<uint8_t> s(n);
  if (n) RAND_bytes(s.data(), static_cast<int>(n));
  return s;
}

// The subkey is wiped whether or not the cipher could be made, and only after Aead::New has used
// it.
Result<std::unique_ptr<Aead>> NewSubkeyAead(CipherType type, std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  auto subkey = Subkey(key, salt);
  auto a = Aead::New(type, subkey);
  crypto::SecureWipe(subkey.data(), subkey.size());
  return a;
}

}  // namespace

// Masks the type byte in a copy, so the caller's bytes stay as received. Offsets are the same in
// both, which lets the caller apply `consumed` to its own buffer. The copy holds 259 bytes, enough
// for the longest domain form; anything beyond is payload.
Result<vless::encoding::ParsedAddressPort> ParseAddress(std::span<const uint8_t> in) {
  if (in.empty()) return vless::encoding::ParseAddressPort(in, kAddressLayout);
  // At most type, length, 255 name bytes and the port.
  std::array<uint8_t, 1 + 1 + 255 + 2> copy{};
  const size_t n = std::min(in.size(), copy.size());
  std::memcpy(copy.data(), in.data(), n);
  copy[0] &= 0x0F;
  return vless::encoding::ParseAddressPort(std::span<const uint8_t>(copy.data(), n), kAddressLayout);
}

Result<std::unique_ptr<ChunkWriter>> ChunkWriter::New(buf::Writer& w, CipherType type, std::span<const uint8_t> key,
                                                      std::vector<uint8_t> header) {
  std::unique_ptr<ChunkWriter> cw(new ChunkWriter(w));
  if (type != CipherType::NONE) {
    cw->salt_ = RandomSalt(SaltSize(type));
    auto a = NewSubkeyAead(type, key, cw->salt_);
    if (!a) return a.error();
    cw->aead_ = std::move(*a);
  }
  // The header waits here until the first WriteMultiBuffer, so it leaves in the same write as the
  // salt and the first payload.
  cw->pending_ = std::move(header);
  return cw;
}

std::unique_ptr<ChunkWriter> ChunkWriter::WithCipher(buf::Writer& w, std::unique_ptr<Aead> aead,
                                                     std::vector<uint8_t> prefix) {
  std::unique_ptr<ChunkWriter> cw(new ChunkWriter(w));
  cw->aead_ = std::move(aead);
  cw->prefix_ = std::move(prefix);
  return cw;
}

// Cuts `plain` into pieces of at most 8158 bytes, one buffer each: 8192 bytes become pieces of
// 8158 and 34, which seal to 8192 and 68 bytes. On failure the chunks already in `out` are left
// for the caller to release.
Result<void> ChunkWriter::AppendChunks(buf::MultiBuffer& out, std::span<const uint8_t> plain) {
  while (!plain.empty()) {
    const size_t n = std::min<size_t>(plain.size(), kMaxChunkPayload);
    buf::Buffer b = buf::Buffer::New();
    if (!aead_) {
      (void)b.Write(plain.first(n));
    } else {
      const uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      auto head = b.Extend(2 + kTagSize);
      // The length must be sealed before the body, because the peer opens them in that order with
      // the same nonce sequence. If this seal fails, the body is skipped and the error carried on.
      auto sealedLen = aead_->Seal(head, std::span<const uint8_t>(len, 2));
      auto body = b.Extend(static_cast<int32_t>(n + kTagSize));
      Result<size_t> sealedBody = sealedLen ? aead_->Seal(body, plain.first(n)) : Result<size_t>(sealedLen.error());
      if (!sealedBody) {
        // This buffer is not in `out` yet, so the caller's cleanup would miss it.
        b.Release();
        return sealedBody.error();
      }
    }
    out.push_back(std::move(b));
    plain = plain.subspan(n);
  }
  return {};
}

Task<Result<void>> ChunkWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer out;
  Result<void> r;
  if (first_) {
    first_ = false;
    // New fills only the salt and WithCipher only the prefix, so at most one of the two adds bytes
    // here. Neither is sealed.
    for (std::span<const uint8_t> raw : {std::span<const uint8_t>(salt_), std::span<const uint8_t>(prefix_)}) {
      while (!raw.empty()) {
        buf::Buffer head = buf::Buffer::New();
        const size_t n = std::min<size_t>(raw.size(), buf::Size);
        (void)head.Write(raw.first(n));
        out.push_back(std::move(head));
        raw = raw.subspan(n);
      }
    }
    prefix_.clear();
    if (!pending_.empty()) r = AppendChunks(out, pending_);
    crypto::SecureWipe(pending_.data(), pending_.size());
    pending_.clear();
  }
  // The batch is owned here, so after a failure the loop goes on releasing buffers without sealing
  // them.
  for (auto& b : mb) {
    if (r) r = AppendChunks(out, b.Bytes());
    b.Release();
  }
  mb.clear();
  if (!r) {
    (void)buf::ReleaseMulti(std::move(out));
    co_return r.error();
  }
  if (out.empty()) co_return Ok();
  co_return co_await w_.WriteMultiBuffer(std::move(out));
}

Task<Result<buf::MultiBuffer>> ChunkReader::ReadMultiBuffer() {
  if (type_ == CipherType::NONE) co_return co_await r_.ReadMultiBuffer();
  // A null cipher means the salt has not been read yet. Reading it on the first call, not at
  // construction, lets the reader exist before the peer has sent anything.
  if (!aead_) {
    std::vector<uint8_t> salt(SaltSize(type_));
    if (auto f = co_await vless::encoding::ReadFull(r_, salt); !f)
      co_return Error::New(kComponent, "failed to read IV").Base(f.error());
    auto a = NewSubkeyAead(type_, key_, salt);
    if (!a) co_return a.error();
    aead_ = std::move(*a);
  }
  co_return co_await ReadChunk(r_, *aead_, scratch_, kMaxPeerChunk);
}

Task<Result<buf::MultiBuffer>> ReadChunk(buf::BufferedReader& r, Aead& aead, std::vector<uint8_t>& scratch, size_t max) {
  std::array<uint8_t, 2 + kTagSize> head{};
  // A stream that ends between chunks also comes out here, as "failed to read size" with the read
  // error as its base; callers look at the cause to recognise the end.
  if (auto f = co_await vless::encoding::ReadFull(r, head); !f)
    co_return Error::New(kComponent, "failed to read size").Base(f.error());
  std::array<uint8_t, 2> len{};
  if (auto o = aead.Open(len, head); !o) co_return Error::New(kComponent, "failed to open size").Base(o.error());
  const size_t n = static_cast<size_t>(len[0]) << 8 | len[1];
  // The length is authenticated by now but still bounded, since it sets how much is read and
  // allocated next.
  if (n == 0 || n > max) co_return Error::New(kComponent, "invalid chunk size: ", n);
  co_return co_await ReadSealed(r, aead, scratch, n);
}

Task<Result<buf::MultiBuffer>> ReadSealed(buf::BufferedReader& r, Aead& aead, std::vector<uint8_t>& scratch, size_t n) {
  scratch.resize(n + kTagSize);
  if (auto f = co_await vless::encoding::ReadFull(r, scratch); !f)
    co_return Error::New(kComponent, "failed to read payload").Base(f.error());
  // Opens in place: the first n bytes of `scratch` become the payload and the tag's 16 bytes
  // behind them are ignored. `scratch` is reused by the next chunk, so the payload is copied out;
  // 16383 bytes fill one 8192-byte buffer and 8191 bytes of a second.
  if (auto o = aead.Open(scratch, scratch); !o)
    co_return Error::New(kComponent, "failed to open payload").Base(o.error());
  buf::MultiBuffer mb;
  for (size_t off = 0; off < n;) {
    buf::Buffer b = buf::Buffer::New();
    const size_t k = std::min<size_t>(n - off, buf::Size);
    (void)b.Write(std::span<const uint8_t>(scratch.data() + off, k));
    mb.push_back(std::move(b));
    off += k;
  }
  co_return mb;
}

Result<buf::Buffer> SealPacket(CipherType type, std::span<const uint8_t> key, const net::Destination& dest,
                               std::span<const uint8_t> payload) {
  buf::Buffer b = buf::Buffer::New();
  const bool sealed = type != CipherType::NONE;
  const std::vector<uint8_t> salt = RandomSalt(sealed ? SaltSize(type) : 0);
  (void)b.Write(salt);
  if (auto r = vless::encoding::WriteAddressPort(b, dest.address, dest.port, kAddressLayout); !r) {
    b.Release();
    return Error::New(kComponent, "failed to write address").Base(r.error());
  }
  // The results of the later Write and Extend are not looked at, so room for payload and tag is
  // settled here. With a 16-byte salt and an IPv4 address, 8192 - 16 - 7 - 16 leaves 8153 bytes of
  // payload.
  if (b.Available() < static_cast<int32_t>(payload.size() + (sealed ? kTagSize : 0))) {
    b.Release();
    return Error::New(kComponent, "buffer is full");
  }
  (void)b.Write(payload);
  if (!sealed) return b;
  // Sealed in place behind the salt; the tag takes the room checked above.
  const int32_t plainLen = b.Len() - static_cast<int32_t>(salt.size());
  b.Extend(kTagSize);
  auto sealedPart = b.BytesFrom(static_cast<int32_t>(salt.size()));
  auto a = NewSubkeyAead(type, key, salt);
  Result<size_t> n = a ? (*a)->Seal(sealedPart, sealedPart.first(plainLen)) : Result<size_t>(a.error());
  if (!n) {
    b.Release();
    return Error::New(kComponent, "failed to encrypt UDP payload").Base(n.error());
  }
  return b;
}

// On failure the buffer stays with the caller to release, and its salt or address may already be
// cut off or its bytes changed.
Result<net::Destination> OpenPacket(CipherType type, std::span<const uint8_t> key, buf::Buffer& b) {
  if (type != CipherType::NONE) {
    const int32_t saltSize = static_cast<int32_t>(SaltSize(type));
    // The minimum is salt plus tag, 32 bytes for AES-128-GCM; a shorter datagram cannot hold a
    // seal.
    if (b.Len() < saltSize + static_cast<int32_t>(kTagSize)) return Error::New(kComponent, "insufficient data: ", b.Len());
    std::vector<uint8_t> salt(b.Bytes().begin(), b.Bytes().begin() + saltSize);
    b.Advance(saltSize);
    auto a = NewSubkeyAead(type, key, salt);
    if (!a) return a.error();
    auto n = (*a)->Open(b.Bytes(), b.Bytes());
    if (!n) return Error::New(kComponent, "failed to match an user").Base(n.error());
    // Cuts the tag off the end, so that it is not taken for payload after the address.
    b.Resize(0, static_cast<int32_t>(*n));
  }
  auto ap = ParseAddress(b.Bytes());
  if (!ap) return Error::New(kComponent, "failed to parse address").Base(ap.error());
  b.Advance(static_cast<int32_t>(ap->consumed));
  return net::UDPDestination(ap->address, ap->port);
}

}  // namespace kh::shadowsocks
