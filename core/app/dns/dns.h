// The DNS client feature: static hosts, an ordered list of name servers with per-server domain
// rules and answer filters, serial or grouped-parallel queries.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/app/dns/config.h"
#include "core/app/dns/nameserver.h"
#include "core/common/geodata/domain_matcher.h"
#include "core/common/geodata/ip_matcher.h"
#include "core/core/features/dns.h"

namespace kh::app::dns {

// Static host mappings, matched by domain rules.
class StaticHosts {
 public:
  // Fails with "failed to create hosts" for a bad rule or a "#" code that does not parse.
  static Result<std::shared_ptr<StaticHosts>> New(const std::vector<HostMapping>& mappings);

  struct Answer {
    std::vector<net::Address> ips;
    std::string alias;
    std::optional<uint16_t> rcode;
  };
  // The mapping of `domain` (lower case), or nothing. Rules are tried in configured order.
  std::optional<Answer> Lookup(std::string_view domain) const;

 private:
  std::shared_ptr<geodata::DynamicDomainMatcher> matcher_;
  std::vector<Answer> values_;
};

// The mark a query of the DNS client carries in its context, so that the flow it becomes is known
// as this client's own wherever it is routed. The inbound tag is not enough: it is a text of the
// document, and an inbound may carry the same one.
struct OwnQueryMark {
  const void* owner = nullptr;
};

// One name server as the DNS client uses it.
class Client {
 public:
  ServerPtr server;
  bool skipFallback = false;
  std::shared_ptr<geodata::IPMatcher> expectedIPs;
  std::shared_ptr<geodata::IPMatcher> unexpectedIPs;
  bool actPrior = false;
  bool actUnprior = false;
  std::string tag;
  std::chrono::milliseconds timeout{4000};
  bool finalQuery = false;
  IPOption ipOption;
  bool checkSystem = false;
  uint32_t policyID = 0;
  std::vector<uint8_t> clientIP;
  const void* owner = nullptr;  // the DNS feature this client belongs to (for its own-query mark)

  std::string Name() const { return server->Name(); }
  // Queries the server with the client's options, deadline and tag, then applies the filters.
  Task<Result<LookupResult>> QueryIP(Context ctx, std::string domain, IPOption option);
};
using ClientPtr = std::shared_ptr<Client>;

// Whether the machine has a route for IPv4 / IPv6 (a UDP socket can be connected to a root
// server's address; nothing is sent).
IPOption ProbeRoutes();

class DNS final : public core::dns::Client {
 public:
  // `deps` is shared with the servers; the creator fills in the dispatcher and the fake DNS
  // engine when they exist.
  static Result<std::shared_ptr<DNS>> New(const Config& config, ServerDepsPtr deps);

  Result<void> Start() override { return {}; }
  // Ends the servers' long-lived flows, so that closing the core leaves none behind.
  Result<void> Close() override;
  boost::asio::awaitable<Result<LookupResult>> LookupIP(std::string domain, IPOption option) override;

  // Whether the context carries this client's own-query mark (set on every query it sends).
  bool IsOwnLink(const Context& ctx) const override;
  // Straight to the query's server (records.h), trusting the roots of the DNS-over-HTTPS servers.
  boost::asio::awaitable<Result<core::dns::RecordAnswer>> QueryRecords(Context ctx, core::dns::RecordQuery query) override;

  const std::vector<ClientPtr>& clients() const { return clients_; }
  // The clients asked for `domain`, in order.
  std::vector<ClientPtr> SortClients(const std::string& domain) const;

 private:
  Task<Result<LookupResult>> SerialQuery(std::string domain, IPOption option);
  Task<Result<LookupResult>> ParallelQuery(std::string domain, IPOption option);

  std::shared_ptr<StaticHosts> hosts_;
  IPOption ipOption_;
  std::vector<ClientPtr> clients_;
  std::shared_ptr<geodata::DynamicDomainMatcher> domainMatcher_;
  struct MatcherInfo {
    size_t clientIdx;
    std::string domainRule;
  };
  std::vector<MatcherInfo> matcherInfos_;
  bool disableFallback_ = false;
  bool disableFallbackIfMatch_ = false;
  bool enableParallelQuery_ = false;
  bool checkSystem_ = false;
  ServerDepsPtr deps_;
};

// Merges the failures of a lookup (see the .cpp).
Error MergeQueryErrors(const std::string& domain, const std::vector<Error>& errs);

// Registers the DNS client and the fake DNS engine with the core and their sections with the
// configuration loader.
Result<void> RegisterDns();

}  // namespace kh::app::dns
