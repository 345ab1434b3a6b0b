// The address and port block of VLESS headers and XUDP frames: a 2-byte port, a type byte
// (1 IPv4, 2 domain, 3 IPv6) and the address (4 bytes, 16 bytes, or a length byte and the
// domain). The type numbers and the order of port and address are parameters, so that protocols
// with the same layout in another arrangement can share the codec.
#pragma once

#include <cstdint>
#include <span>

#include "core/common/buf/buffer.h"
#include "core/common/net/address.h"

namespace kh::vless::encoding {

// Appends a big-endian 16-bit value.
inline void AppendUint16(buf::Buffer& b, uint16_t v) {
  auto p = b.Extend(2);
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

struct AddressLayout {
  uint8_t ipv4 = 1;
  uint8_t domain = 2;
  uint8_t ipv6 = 3;
  bool port_first = true;
};
inline constexpr AddressLayout kVlessLayout{};

// Appends the block. Errors: "Super long domain is not supported: " + domain for a domain of
// more than 255 bytes. The block is at most 2 + 1 + 1 + 255 bytes.
Result<void> WriteAddressPort(buf::Buffer& b, const net::Address& address, net::Port port,
                              const AddressLayout& layout = kVlessLayout);

struct ParsedAddressPort {
  net::Address address;
  net::Port port = 0;
  size_t consumed = 0;  // bytes of `in` the block took
};

// Reads one block from the front of `in`, never past its end. A domain text that starts with
// "[" or a digit and parses as an IP address becomes that address; otherwise it must be made of
// letters, digits, "-", "." and "_" and not be empty ("invalid domain name: " + text). An unknown
// type byte gives "unknown address type: " + the number; a block cut short by the end of `in`
// gives the end-of-data error.
Result<ParsedAddressPort> ParseAddressPort(std::span<const uint8_t> in,
                                           const AddressLayout& layout = kVlessLayout);

}  // namespace kh::vless::encoding
