// The classic Shadowsocks wire forms.
//
// TCP, each direction: a random salt (key-sized), then chunks: the sealed 2-byte big-endian
// payload length (2 + 16 bytes) and the sealed payload (length + 16 bytes), each seal taking the
// next nonce of the stream's subkey. The client's first chunk holds the destination's address
// and port alone. UDP: each datagram is a fresh salt and one seal (nonce zero) of the address and
// port followed by the payload. With "none" there is no salt and no sealing: TCP is the address
// followed by the raw stream, a datagram the address followed by the payload.
//
// Address and port: type 1 IPv4, 3 domain, 4 IPv6, address before port; when reading, only the
// low four bits of the type byte count.
#pragma once

#include <memory>
#include <vector>

#include "core/common/buf/io.h"
#include "core/common/net/address.h"
#include "core/proxy/shadowsocks/cipher.h"
#include "core/proxy/vless/encoding/address.h"

namespace kh::shadowsocks {

inline constexpr std::string_view kComponent = "proxy/shadowsocks";
inline constexpr vless::encoding::AddressLayout kAddressLayout{.ipv4 = 1, .domain = 3, .ipv6 = 4, .port_first = false};
// The most payload one chunk carries, so that a whole chunk fits one 8192-byte buffer.
inline constexpr int32_t kMaxChunkPayload = 8192 - 18 - 16;
// The largest length a peer may announce (the top two bits of the length are reserved).
inline constexpr uint16_t kMaxPeerChunk = 0x3FFF;

// Reads an address and port from the front of `in`, the type byte's high bits ignored.
Result<vless::encoding::ParsedAddressPort> ParseAddress(std::span<const uint8_t> in);

// Seals each buffer into chunks and writes a batch in one write. The first write also carries
// the salt and, when given, `header` as a chunk of its own (or, with "none", the header in the
// clear before the payload). Empty buffers add nothing, so an empty batch sends only what is
// pending.
class ChunkWriter final : public buf::Writer {
 public:
  // `key` is the account's key; a fresh salt is drawn. Fails when the cipher cannot be made.
  static Result<std::unique_ptr<ChunkWriter>> New(buf::Writer& w, CipherType type, std::span<const uint8_t> key,
                                                  std::vector<uint8_t> header);
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Result<void> Close() override { return w_.Close(); }
  // Over a cipher already keyed (its nonce counter where the caller left it): the first write
  // carries `prefix` as it is before the first chunks.
  static std::unique_ptr<ChunkWriter> WithCipher(buf::Writer& w, std::unique_ptr<Aead> aead, std::vector<uint8_t> prefix);
  // Test seam: the salt drawn (empty for "none").
  const std::vector<uint8_t>& salt() const { return salt_; }

 private:
  ChunkWriter(buf::Writer& w) : w_(w) {}
  // Seals `plain` as chunks appended to `out`.
  Result<void> AppendChunks(buf::MultiBuffer& out, std::span<const uint8_t> plain);

  buf::Writer& w_;
  std::unique_ptr<Aead> aead_;  // null for "none"
  std::vector<uint8_t> salt_;
  std::vector<uint8_t> pending_;  // header sealed as a chunk on the first write
  std::vector<uint8_t> prefix_;   // bytes sent as they are on the first write
  bool first_ = true;
};

// Reads and opens one chunk (sealed length, then sealed payload of at most `max` bytes) into
// buffers. Errors as ChunkReader's.
Task<Result<buf::MultiBuffer>> ReadChunk(buf::BufferedReader& r, Aead& aead, std::vector<uint8_t>& scratch, size_t max);
// Reads and opens a payload of `n` bytes (and its tag) into buffers.
Task<Result<buf::MultiBuffer>> ReadSealed(buf::BufferedReader& r, Aead& aead, std::vector<uint8_t>& scratch, size_t n);

// Reads the peer's salt ("failed to read IV"), then opens chunks and gives their payload.
// Errors: "failed to read size", "failed to open size" (wrong tag), "invalid chunk size: N",
// "failed to read payload", "failed to open payload". With "none" the stream passes unchanged.
class ChunkReader final : public buf::Reader {
 public:
  ChunkReader(buf::Reader& r, CipherType type, std::vector<uint8_t> key)
      : r_(r), type_(type), key_(std::move(key)) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  void Interrupt() override { r_.Interrupt(); }

 private:
  buf::BufferedReader r_;
  CipherType type_;
  std::vector<uint8_t> key_;
  std::unique_ptr<Aead> aead_;
  std::vector<uint8_t> scratch_;
};

// One datagram for `dest` with `payload`, in a new 8192-byte buffer. Errors: "failed to write
// address" (the codec's), "failed to encrypt UDP payload", the buffer-full error when it does not
// fit.
Result<buf::Buffer> SealPacket(CipherType type, std::span<const uint8_t> key, const net::Destination& dest,
                               std::span<const uint8_t> payload);

// Opens a received datagram in place: `b` is left holding the payload, and the source is given.
// Errors: "insufficient data: N" (shorter than a salt), "failed to match an user" (does not
// open), "failed to parse address".
Result<net::Destination> OpenPacket(CipherType type, std::span<const uint8_t> key, buf::Buffer& b);

}  // namespace kh::shadowsocks
