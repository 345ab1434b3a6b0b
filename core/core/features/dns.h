// The DNS client feature: name lookups for the whole core (dialer, dispatcher, DNS outbound).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "core/core/feature.h"
#include "core/common/net/address.h"
#include "core/common/session/context.h"

namespace kh::core::dns {

struct IPOption {
  bool IPv4Enable = false;
  bool IPv6Enable = false;
  bool FakeEnable = false;
};

struct LookupResult {
  std::vector<net::Address> IPs;
  uint32_t TTL = 0;  // seconds
};

// "empty response": the lookup found no address of a wanted family.
Error ErrEmptyResponse();
bool IsEmptyResponse(const Error& e);

class Client : public Feature {
 public:
  KH_FEATURE_TYPE("dns.Client");
  // Addresses of `domain` of the families `option` asks for, with their time to live.
  virtual boost::asio::awaitable<Result<LookupResult>> LookupIP(std::string domain, IPOption option) = 0;
};

}  // namespace kh::core::dns
