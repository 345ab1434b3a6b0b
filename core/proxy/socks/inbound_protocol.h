// SOCKS5 wire forms read and written by the SOCKS inbound: the request of the TCP control
// connection (RFC 1928 section 4), the header of a relayed UDP datagram (section 7), and the
// address form shared by both and by the replies.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/common/net/address.h"

namespace kh::socks {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kAuthVersion = 1;  // RFC 1929 sub-negotiation

enum Method : uint8_t { kMethodNoAuth = 0x00, kMethodPassword = 0x02, kMethodNone = 0xFF };
enum Command : uint8_t { kCmdConnect = 0x01, kCmdBind = 0x02, kCmdUdpAssociate = 0x03 };
enum AddrType : uint8_t { kAtypIPv4 = 0x01, kAtypDomain = 0x03, kAtypIPv6 = 0x04 };
enum Reply : uint8_t {
  kSucceeded = 0x00,
  kGeneralFailure = 0x01,
  kNotAllowed = 0x02,
  kNetworkUnreachable = 0x03,
  kHostUnreachable = 0x04,
  kConnectionRefused = 0x05,
  kTtlExpired = 0x06,
  kCommandNotSupported = 0x07,
  kAddressTypeNotSupported = 0x08,
};

// The outcome of parsing a prefix of the input.
enum class ParseStatus : uint8_t {
  kOk,
  kNeedMore,  // `need` holds the total length the input must reach
  kBad,       // `reply` holds the reply code to answer with
};

struct Request {
  ParseStatus status = ParseStatus::kNeedMore;
  size_t need = 0;       // kNeedMore: total bytes required; kOk: bytes consumed
  uint8_t reply = kGeneralFailure;
  uint8_t command = 0;
  net::Address address;  // a domain stays a domain
  net::Port port = 0;
};

// VER CMD RSV ATYP DST.ADDR DST.PORT. A version other than 5 or an empty domain is kBad with
// kGeneralFailure; an unknown address type is kBad with kAddressTypeNotSupported. The command is
// not judged here.
Request ParseRequest(std::span<const uint8_t> in);

struct UdpHeader {
  ParseStatus status = ParseStatus::kBad;
  net::Address address;
  net::Port port = 0;
  size_t payloadOffset = 0;
};

// RSV(2) FRAG ATYP DST.ADDR DST.PORT DATA. A whole datagram is given: anything short, with a
// non-zero reserved field, a fragment number other than 0 or an unknown address type is kBad.
UdpHeader ParseUdpHeader(std::span<const uint8_t> datagram);

// ATYP ADDR PORT for `address` and `port` (a domain longer than 255 bytes cannot be written:
// empty result).
std::string EncodeAddress(const net::Address& address, net::Port port);

// VER REP RSV ATYP BND.ADDR BND.PORT.
std::string EncodeReply(uint8_t reply, const net::Address& address, net::Port port);

}  // namespace kh::socks
