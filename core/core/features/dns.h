// The DNS client feature: name lookups for the whole core (dialer, dispatcher, DNS outbound).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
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
// "rcode: " + code: the name server answered with a response code other than success. The code
// travels with the error, so callers that answer DNS queries themselves can pass it on.
Error ErrRCode(uint16_t rcode);
// The response code of the first answer-code error in `e` (itself, the errors it wraps, or the
// errors combined into it), or nothing.
std::optional<uint16_t> RCodeOf(const Error& e);

class Client : public Feature {
 public:
  KH_FEATURE_TYPE("dns.Client");
  // Addresses of `domain` of the families `option` asks for, with their time to live.
  virtual boost::asio::awaitable<Result<LookupResult>> LookupIP(std::string domain, IPOption option) = 0;
  // Whether the flow of `ctx` carries one of this client's own queries to a name server. Such
  // flows pass through the router like any other; the DNS outbound forwards them unchanged
  // instead of answering them from this client again.
  virtual bool IsOwnLink(const Context& ctx) const { return false; }
};

}  // namespace kh::core::dns
