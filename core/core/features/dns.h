// The DNS client feature: name lookups for the whole core (dialer, dispatcher, DNS outbound).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core/feature.h"
#include "core/common/net/address.h"
#include "core/common/session/context.h"

namespace kh::transport::internet {
struct SocketConfig;
}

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

// Records of one type asked from one name server named by its URL, outside the client's own
// server list and cache: how the TLS layer asks for a name's HTTPS record (its ECH configuration).
struct RecordQuery {
  // "https://host[:port]/path" or "h2c://…" (DNS over HTTPS, a POST); any other URL, or a bare
  // "host[:port]", names a server of plain DNS over UDP (port 53 when none is given).
  std::string server;
  std::string domain;
  uint16_t type = 0;
  // Socket settings of the query's connection; null: none.
  std::shared_ptr<const transport::internet::SocketConfig> sockopt;
};
struct RecordAnswer {
  std::vector<std::vector<uint8_t>> rdatas;  // the data of each answer record of the type
  uint32_t ttl = 0;                          // the smallest TTL of those records
};

class Client : public Feature {
 public:
  KH_FEATURE_TYPE("dns.Client");
  // Addresses of `domain` of the families `option` asks for, with their time to live.
  virtual boost::asio::awaitable<Result<LookupResult>> LookupIP(std::string domain, IPOption option) = 0;
  // Whether the flow of `ctx` carries one of this client's own queries to a name server. Such
  // flows pass through the router like any other; the DNS outbound forwards them unchanged
  // instead of answering them from this client again.
  virtual bool IsOwnLink(const Context& ctx) const { return false; }
  // The records of `query`, asked directly from its server (never through the dispatcher).
  virtual boost::asio::awaitable<Result<RecordAnswer>> QueryRecords(Context, RecordQuery) {
    co_return Error::New("dns", "record queries are not supported by this DNS client");
  }
};

}  // namespace kh::core::dns
