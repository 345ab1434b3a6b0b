/*
 * Turns SOCKS5 requests and UDP relay headers from bytes into addresses and ports, and writes the
 * same address form back. Both parsers measure the address first and read it only when the input
 * holds all of it, so the reading step does no length checks of its own. Nothing is kept between
 * calls: a request that was cut short has to be parsed again from its first byte with more input.
 */
#include "core/proxy/socks/inbound_protocol.h"

#include <array>
#include <cstring>

namespace kh::socks {

namespace {

// Length of ATYP ADDR PORT when `in` (starting at ATYP) is long enough to tell; 0 for an unknown
// type. `known` is false while the domain length byte is still missing.
size_t AddressLength(std::span<const uint8_t> in, bool& known) {
  known = true;
  switch (in[0]) {
    case kAtypIPv4:
      return 1 + 4 + 2;
    case kAtypIPv6:
      return 1 + 16 + 2;
    case kAtypDomain:
      if (in.size() < 2) {
        known = false;
        // Type and length byte are the least a domain needs; the value is not 0, so a missing
        // length byte is not mistaken for an unknown type.
        return 2;
      }
      // Type, length byte, name, port: "a.b" gives 1 + 1 + 3 + 2 = 7, and the longest name gives
      // 259.
      return 1 + 1 + in[1] + 2;
    default:
      return 0;
  }
}

// Reads ATYP ADDR PORT from `in`, which holds at least AddressLength bytes. False for an empty
// domain name.
bool ReadAddress(std::span<const uint8_t> in, net::Address& address, net::Port& port) {
  size_t off = 1;
  switch (in[0]) {
    case kAtypIPv4: {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), in.data() + off, 4);
      address = net::Address::IPv4(b);
      off += 4;
      break;
    }
    case kAtypIPv6: {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), in.data() + off, 16);
      address = net::Address::IPv6(b);
      off += 16;
      break;
    }
    // Only a domain gets here, because both callers stop when AddressLength returns 0 for another
    // type.
    default: {
      size_t n = in[off++];
      if (n == 0) return false;
      address = net::Address::Domain(std::string(reinterpret_cast<const char*>(in.data() + off), n));
      off += n;
      break;
    }
  }
  // The port is big-endian: 01 bb gives 443.
  port = static_cast<net::Port>(in[off] << 8 | in[off + 1]);
  return true;
}

}  // namespace

Request ParseRequest(std::span<const uint8_t> in) {
  Request r;
  // A wrong version is refused from the first byte on, without waiting for the other four.
  if (in.size() < 5) {
    r.need = 5;  // up to the domain length byte
    if (!in.empty() && in[0] != kVersion) r.status = ParseStatus::kBad;
    return r;
  }
  if (in[0] != kVersion) {
    r.status = ParseStatus::kBad;
    return r;
  }
  bool known = false;
  // Five bytes are present, so the slice holds both type and length byte and `known` needs no
  // check.
  size_t alen = AddressLength(in.subspan(3), known);
  if (alen == 0) {
    r.status = ParseStatus::kBad;
    r.reply = kAddressTypeNotSupported;
    return r;
  }
  size_t total = 3 + alen;
  if (in.size() < total) {
    r.need = total;
    return r;
  }
  // An empty domain is the only failure left; `reply` keeps its default, kGeneralFailure.
  if (!ReadAddress(in.subspan(3), r.address, r.port)) {
    r.status = ParseStatus::kBad;
    return r;
  }
  r.command = in[1];
  r.need = total;
  r.status = ParseStatus::kOk;
  return r;
}

UdpHeader ParseUdpHeader(std::span<const uint8_t> d) {
  UdpHeader h;
  if (d.size() < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0) return h;
  bool known = false;
  size_t alen = AddressLength(d.subspan(3), known);
  if (alen == 0 || !known || d.size() < 3 + alen) return h;
  if (!ReadAddress(d.subspan(3), h.address, h.port)) return h;
  // May equal the datagram's size, which means an empty payload.
  h.payloadOffset = 3 + alen;
  h.status = ParseStatus::kOk;
  return h;
}

std::string EncodeAddress(const net::Address& address, net::Port port) {
  std::string out;
  if (address.IsDomain()) {
    const std::string& name = address.Domain();
    if (name.empty() || name.size() > 255) return {};
    out.push_back(static_cast<char>(kAtypDomain));
    out.push_back(static_cast<char>(name.size()));
    out += name;
  } else {
    auto ip = address.IP();
    out.push_back(static_cast<char>(address.IsIPv4() ? kAtypIPv4 : kAtypIPv6));
    out.append(reinterpret_cast<const char*>(ip.data()), ip.size());
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
  return out;
}

std::string EncodeReply(uint8_t reply, const net::Address& address, net::Port port) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(reply), 0};
  std::string addr = EncodeAddress(address, port);
  // A reply has to carry some address, so one that cannot be encoded gives way to the default
  // address with port 0.
  if (addr.empty()) addr = EncodeAddress(net::Address(), 0);
  return out + addr;
}

}  // namespace kh::socks
