/*
 * Writes and reads the address and port block shared by several headers. Both directions take the
 * type numbers and the field order from the same AddressLayout, so a block can be read back only
 * with the layout it was written with. The writer appends to a buffer, while the reader walks over
 * a span and reports how many bytes it used, so the caller can go on behind the block.
 */
#include "core/proxy/vless/encoding/address.h"

#include <algorithm>
#include <cctype>

namespace kh::vless::encoding {

namespace {

constexpr std::string_view kCaller = "proxy/vless/encoding";

bool ValidDomainChar(char c) {
  // The cast matters for bytes above 127: passing a negative char to isalnum is undefined.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

Result<void> WriteAddressPort(buf::Buffer& b, const net::Address& address, net::Port port,
                              const AddressLayout& layout) {
  // Checked before anything is appended, so this error leaves the buffer as it was. It also
  // guarantees that the length fits its single byte below.
  if (address.IsDomain() && address.Domain().size() > 255) {
    return Error::New(kCaller, "Super long domain is not supported: ", address.Domain());
  }
  if (layout.port_first) AppendUint16(b, port);
  switch (address.Family()) {
    case net::AddressFamily::IPv4:
      KH_TRY(b.WriteByte(layout.ipv4));
      KH_TRY(b.Write(address.IP()));
      break;
    case net::AddressFamily::IPv6:
      KH_TRY(b.WriteByte(layout.ipv6));
      KH_TRY(b.Write(address.IP()));
      break;
    case net::AddressFamily::Domain:
      KH_TRY(b.WriteByte(layout.domain));
      KH_TRY(b.WriteByte(static_cast<uint8_t>(address.Domain().size())));
      KH_TRY(b.WriteString(address.Domain()));
      break;
    default:
      // With port_first the port is already in the buffer here, so the caller should discard the
      // buffer after an error.
      return Error::New(kCaller, "unknown address family");
  }
  if (!layout.port_first) AppendUint16(b, port);
  return {};
}

Result<ParsedAddressPort> ParseAddressPort(std::span<const uint8_t> in, const AddressLayout& layout) {
  ParsedAddressPort out;
  size_t pos = 0;
  // Returns the next n bytes and moves on, or returns an empty span and stays put when fewer are
  // left. As pos never passes the end, the subtraction cannot wrap.
  auto take = [&](size_t n) -> std::span<const uint8_t> {
    if (in.size() - pos < n) return {};
    auto s = in.subspan(pos, n);
    pos += n;
    return s;
  };
  auto read_port = [&]() -> bool {
    auto p = take(2);
    if (p.empty()) return false;
    // Big-endian: the bytes 0x01 0xbb give 256 + 187 = 443.
    out.port = static_cast<net::Port>(p[0] << 8 | p[1]);
    return true;
  };

  if (layout.port_first && !read_port()) return ErrEOF();
  auto type = take(1);
  if (type.empty()) return ErrEOF();
  if (type[0] == layout.ipv4) {
    auto ip = take(4);
    if (ip.empty()) return ErrEOF();
    out.address = net::Address::IPv4({ip[0], ip[1], ip[2], ip[3]});
  } else if (type[0] == layout.ipv6) {
    auto ip = take(16);
    if (ip.empty()) return ErrEOF();
    std::array<uint8_t, 16> bytes;
    std::copy(ip.begin(), ip.end(), bytes.begin());
    out.address = net::Address::IPv6(bytes);
  } else if (type[0] == layout.domain) {
    auto len = take(1);
    if (len.empty()) return ErrEOF();
    auto name = take(len[0]);
    // The size is compared because a length of zero also gives an empty span. That case is not a
    // short read and ends as an invalid domain name below.
    if (name.size() != len[0]) return ErrEOF();
    std::string text(name.begin(), name.end());
    bool as_ip = false;
    // Only these first characters lead to an IP parse. "1.example" is tried, is no IP and remains
    // a domain; "fe80::1" starts with a letter, is not tried and fails on its colons.
    if (!text.empty() && (text[0] == '[' || std::isdigit(static_cast<unsigned char>(text[0])))) {
      net::Address a = net::ParseAddress(text);
      if (a.IsIP()) {
        out.address = a;
        as_ip = true;
      }
    }
    if (!as_ip) {
      if (text.empty() || !std::all_of(text.begin(), text.end(), ValidDomainChar)) {
        return Error::New(kCaller, "invalid domain name: ", text);
      }
      out.address = net::Address::Domain(std::move(text));
    }
  } else {
    return Error::New(kCaller, "unknown address type: ", static_cast<int>(type[0]));
  }
  if (!layout.port_first && !read_port()) return ErrEOF();
  // An IPv4 block, for example, takes 2 + 1 + 4 = 7 bytes.
  out.consumed = pos;
  return out;
}

}  // namespace kh::vless::encoding
