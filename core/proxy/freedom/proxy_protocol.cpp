/*
 * Builds PROXY protocol headers as a byte vector. The two ends are classed together first: unless
 * both are valid IP addresses the header reports an unknown flow, and the IPv4 form needs both
 * ends to be IPv4. Version 1 joins text and returns early, while version 2 appends its fields to
 * one vector in wire order, so the order of the appends is the format.
 */
#include "core/proxy/freedom/proxy_protocol.h"

#include <array>
#include <string>

namespace kh::freedom {

namespace {

constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

std::array<uint8_t, 16> Mapped(const net::Address& a) {
  std::array<uint8_t, 16> out{};
  auto ip = a.IP();
  if (ip.size() == 16) {
    std::copy(ip.begin(), ip.end(), out.begin());
  } else {
    out[10] = out[11] = 0xFF;
    std::copy(ip.begin(), ip.end(), out.begin() + 12);
  }
  return out;
}

}  // namespace

std::vector<uint8_t> ProxyProtocolHeader(uint32_t version, const net::Destination& source,
                                         const net::Destination& destination) {
  const bool ips = source.IsValid() && destination.IsValid() && source.address.IsIP() && destination.address.IsIP();
  const bool v4 = ips && source.address.IsIPv4() && destination.address.IsIPv4();
  std::vector<uint8_t> out;
  if (version == 1) {
    std::string line;
    if (!ips) {
      line = "PROXY UNKNOWN\r\n";
    } else if (v4) {
      line = "PROXY TCP4 " + net::IPText(source.address) + " " + net::IPText(destination.address) + " " +
             std::to_string(source.port) + " " + std::to_string(destination.port) + "\r\n";
    } else {
      auto text6 = [](const net::Address& a) {
        if (a.IsIPv6()) return net::IPText(a);
        return "::ffff:" + net::IPText(a);
      };
      line = "PROXY TCP6 " + text6(source.address) + " " + text6(destination.address) + " " +
             std::to_string(source.port) + " " + std::to_string(destination.port) + "\r\n";
    }
    out.assign(line.begin(), line.end());
    return out;
  }
  if (version != 2) return out;
  out.assign(kV2Signature.begin(), kV2Signature.end());
  out.push_back(0x21);  // version 2, command PROXY
  if (!ips) {
    out.insert(out.end(), {0x00, 0x00, 0x00});  // unspecified family, no addresses
    return out;
  }
  // Any network other than UDP is written as a stream.
  const uint8_t transport = source.network == net::Network::UDP ? 0x02 : 0x01;
  // Ports go high byte first: 443 becomes 01 BB.
  auto port = [&out](net::Port p) {
    out.push_back(static_cast<uint8_t>(p >> 8));
    out.push_back(static_cast<uint8_t>(p));
  };
  if (v4) {
    out.push_back(0x10 | transport);
    // The length counts what follows it: two 4-byte addresses and two 2-byte ports make 12.
    out.insert(out.end(), {0x00, 12});
    auto s = source.address.IP(), d = destination.address.IP();
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), d.begin(), d.end());
  } else {
    out.push_back(0x20 | transport);
    // Two 16-byte addresses and two 2-byte ports make 36.
    out.insert(out.end(), {0x00, 36});
    auto s = Mapped(source.address), d = Mapped(destination.address);
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), d.begin(), d.end());
  }
  port(source.port);
  port(destination.port);
  return out;
}

}  // namespace kh::freedom
