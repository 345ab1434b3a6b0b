// The Trojan wire forms: the request header sent once before the first payload byte, and the
// address-tagged datagram frames that carry UDP inside the stream.
//
// Header: the 56-character lower-case hexadecimal SHA-224 digest of the password, CR LF, the
// command (1 TCP, 3 UDP), the address and port (type 1 IPv4, 3 domain, 4 IPv6; address before
// port), CR LF. Frame: address and port, a 2-byte big-endian length, CR LF, the payload. The
// server answers with the raw payload (TCP) or frames (UDP), without a header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/buf/io.h"
#include "core/common/net/address.h"
#include "core/proxy/vless/encoding/address.h"

namespace kh::trojan {

inline constexpr vless::encoding::AddressLayout kAddressLayout{.ipv4 = 1, .domain = 3, .ipv6 = 4, .port_first = false};
inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 3;
// The largest payload a frame may announce, in either direction.
inline constexpr int32_t kMaxPayload = 8192;

// The hexadecimal SHA-224 digest of the password's bytes (56 characters).
std::string HexSha224(std::string_view password);

// Appends the request header for `target` (its network picks the command). Fails only for a
// domain longer than 255 bytes (the address codec's error).
Result<void> AppendHeader(buf::Buffer& b, std::string_view key, const net::Destination& target);

// Sends the header in the same write as the first block, then the blocks as they are.
class ConnWriter final : public buf::Writer {
 public:
  ConnWriter(buf::Writer& w, std::string key, net::Destination target)
      : w_(w), key_(std::move(key)), target_(std::move(target)) {}
  // Before the header has gone: builds it in one buffer ("failed to write request header"
  // wrapping the cause) and writes it with `mb`; the header counts as sent only when that write
  // succeeded. Empty blocks are not written.
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Result<void> Close() override { return w_.Close(); }
  bool header_sent() const { return headerSent_; }

 private:
  buf::Writer& w_;
  std::string key_;
  net::Destination target_;
  bool headerSent_ = false;
};

// Frames each datagram for its own destination, else for `target`, in one buffer of 8192 bytes
// and hands the frames of a batch to the ConnWriter in one write. A datagram whose frame does not
// fit ends the copy with the buffer-full error; the rest of the batch is released.
class PacketWriter final : public buf::Writer {
 public:
  PacketWriter(buf::Writer& w, net::Destination target) : w_(w), target_(std::move(target)) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Result<void> Close() override { return w_.Close(); }

 private:
  buf::Writer& w_;
  net::Destination target_;
};

// One frame per call, its payload in buffers tagged with the frame's address as the UDP source;
// a frame of length 0 gives an empty batch. Errors: "failed to read address and port",
// "failed to read payload length", "oversize payload" (more than 8192 bytes), "failed to read
// crlf", "failed to read payload".
class PacketReader final : public buf::Reader {
 public:
  explicit PacketReader(buf::Reader& r) : r_(r) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  void Interrupt() override { r_.Interrupt(); }

 private:
  buf::BufferedReader r_;
};

// Reads one address-and-port block in the Trojan layout from a stream.
Task<Result<vless::encoding::ParsedAddressPort>> ReadAddressPort(buf::BufferedReader& r);

}  // namespace kh::trojan
