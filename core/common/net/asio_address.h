// Conversion of an IP address to Asio's form, for code that opens sockets itself.
#pragma once

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "core/common/net/address.h"

namespace kh::net {

// `a` must be an IP (IPv4, or IPv6 kept as it is, IPv4-mapped included).
inline boost::asio::ip::address ToAsio(const Address& a) {
  auto ip = a.IP();
  if (a.IsIPv4()) return boost::asio::ip::address_v4({ip[0], ip[1], ip[2], ip[3]});
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(ip.begin(), ip.end(), b.begin());
  return boost::asio::ip::address_v6(b);
}

}  // namespace kh::net
