// The 2022 edition of Shadowsocks (methods "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
// "2022-blake3-chacha20-poly1305"): a pre-shared key given in Base64, session subkeys by BLAKE3
// key derivation, timestamped headers, and a separate header for UDP.
//
// TCP, client to server: a random salt (key-sized); the sealed fixed header (type 0, the time
// in seconds as a 64-bit big-endian value, the 16-bit length of the variable header); the sealed
// variable header (the target's address and port, a 16-bit padding length, the padding); then
// chunks as in the classic form (sealed 16-bit length, sealed payload). Server to client: its
// salt; the sealed fixed header (type 1, time, the client's salt, the 16-bit length of the
// first payload chunk); that chunk sealed; then chunks. Each direction's nonce is a 12-byte
// little-endian counter from zero under the subkey BLAKE3-derive-key("shadowsocks 2022 session
// subkey", key || salt).
//
// UDP with AES: the 16-byte separate header (session ID, packet ID, both 64-bit big-endian)
// encrypted with AES under the key, then the body sealed under the subkey of (key || session
// ID) with the last 12 bytes of the plain separate header as nonce. Client body: type 0, time,
// padding length, padding, address and port, payload; server body: type 1, time, the client's
// session ID, padding length, padding, address and port, payload. With ChaCha20-Poly1305 a
// datagram is a random 24-byte nonce and the XChaCha20-Poly1305 seal, under the key itself, of
// the separate header followed by the body.
//
// A header's time must lie within 30 seconds of the receiver's clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/common/buf/io.h"
#include "core/common/net/address.h"
#include "core/proxy/shadowsocks/cipher.h"
#include "core/proxy/shadowsocks/protocol.h"

namespace kh::shadowsocks_2022 {

inline constexpr std::string_view kComponent = "proxy/shadowsocks_2022";
inline constexpr std::string_view kSubkeyContext = "shadowsocks 2022 session subkey";
inline constexpr int64_t kMaxTimeDifference = 30;  // seconds
inline constexpr size_t kMaxPadding = 900;
inline constexpr uint16_t kMaxChunk = 0xFFFF;

enum class Method : uint8_t { AES_128_GCM, AES_256_GCM, CHACHA20_POLY1305 };

// "unknown method " + name for other names (exact spelling).
Result<Method> MethodOf(std::string_view name);
size_t KeySize(Method m);
// The pre-shared key from its Base64 text: "missing psk" when empty, a decoding or size error
// otherwise. Several keys joined by ":" (identity headers for relays) are not carried.
Result<std::vector<uint8_t>> DecodeKey(Method m, std::string_view text);
// BLAKE3 derive-key of key || material, key-sized.
std::vector<uint8_t> SessionSubkey(std::span<const uint8_t> key, std::span<const uint8_t> material);

// The request direction: `salt` is drawn, the headers are sealed and sent with the first write
// (with random padding of 1..900 bytes, as the header then carries no payload).
struct RequestStream {
  std::unique_ptr<shadowsocks::ChunkWriter> writer;
  std::vector<uint8_t> salt;
};
Result<RequestStream> NewRequestStream(buf::Writer& w, Method m, std::span<const uint8_t> key,
                                       const net::Destination& target, int64_t now);

// The response direction. Errors: "failed to read response header", "failed to open response
// header", "unexpected response type: N", "response time off by N s", "response to another
// request", then the chunk reader's.
class ResponseReader final : public buf::Reader {
 public:
  ResponseReader(buf::Reader& r, Method m, std::vector<uint8_t> key, std::vector<uint8_t> requestSalt)
      : r_(r), method_(m), key_(std::move(key)), requestSalt_(std::move(requestSalt)) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  void Interrupt() override { r_.Interrupt(); }

 private:
  buf::BufferedReader r_;
  Method method_;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> requestSalt_;
  std::unique_ptr<shadowsocks::Aead> aead_;
  std::vector<uint8_t> scratch_;
};

// One UDP association of a client: its random session ID and the packet counter.
class UdpSession {
 public:
  UdpSession(Method m, std::vector<uint8_t> key);
  // A datagram for `dest` with `payload` (a new buffer). Errors: the address codec's, the
  // buffer-full error when it does not fit.
  Result<buf::Buffer> Seal(const net::Destination& dest, std::span<const uint8_t> payload, int64_t now);
  // Opens a server datagram in place (`b` keeps the payload) and gives its source. Errors:
  // "packet too short", "failed to open packet", "unexpected packet type: N", "packet time off
  // by N s", "packet for another session", "failed to parse address".
  Result<net::Destination> Open(buf::Buffer& b, int64_t now);
  uint64_t session_id() const { return sessionId_; }

 private:
  Method method_;
  std::vector<uint8_t> key_;
  uint64_t sessionId_ = 0;
  uint64_t packetId_ = 0;
};

}  // namespace kh::shadowsocks_2022
