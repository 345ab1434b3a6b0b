// Conversions between the core's IP addresses and Asio's. Included only by the code that opens
// sockets, so that the Asio address headers stay out of the widely included address.h.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <algorithm>

#include "core/common/net/address.h"

namespace kh::net {

// `a` must be an IP address. An IPv4 address gives an IPv4 Asio address.
inline boost::asio::ip::address ToAsio(const Address& a) {
  auto ip = a.IP();
  if (a.IsIPv4()) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return boost::asio::ip::address_v4(b);
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(ip.begin(), ip.end(), b.begin());
  return boost::asio::ip::address_v6(b);
}

// An IPv4-mapped IPv6 address (a dual-stack socket's view of an IPv4 peer) gives the IPv4 address.
inline Address FromAsio(const boost::asio::ip::address& a) {
  namespace ip = boost::asio::ip;
  if (a.is_v4()) return Address::IPv4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return Address::IPv4(ip::make_address_v4(ip::v4_mapped, v6).to_bytes());
  return Address::IPv6(v6.to_bytes());
}

}  // namespace kh::net
