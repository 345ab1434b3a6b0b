// PROXY protocol headers (versions 1 and 2) that tell the destination who the real client is.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/net/address.h"

namespace kh::freedom {

// The header of `version` (1: text, 2: binary) for a flow from `source` to `destination`.
// Version 1 writes "PROXY TCP4|TCP6 src dst sport dport\r\n"; version 2 the binary form with the
// PROXY command and the stream or datagram family. When either end is missing or not an IP
// address the header says so ("PROXY UNKNOWN\r\n", or the unspecified family with no addresses);
// an IPv4 end paired with an IPv6 end is written in its IPv4-mapped IPv6 form. Other versions give
// nothing.
std::vector<uint8_t> ProxyProtocolHeader(uint32_t version, const net::Destination& source,
                                         const net::Destination& destination);

}  // namespace kh::freedom
