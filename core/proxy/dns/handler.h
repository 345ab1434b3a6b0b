// The DNS outbound: terminates the DNS traffic the router sends to it.
//
// Queries are read from the flow (2-byte length prefix over TCP, one datagram per buffer over UDP)
// and handled by the first matching rule: A and AAAA queries are answered from the core's DNS
// client (Hijack), others are answered with a response code and no records (Return), discarded
// (Drop) or forwarded to the flow's destination (Direct) over a connection dialled on first use.
// The DNS client's own queries, which pass through the router like any flow, are always forwarded
// unchanged, so they cannot loop back into the client.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/geodata/domain_matcher.h"
#include "core/core/features/dns.h"
#include "core/core/features/outbound.h"
#include "core/core/features/policy.h"
#include "core/proxy/dns/config.h"
#include "core/proxy/dns/message.h"

namespace kh::dns_outbound {

class Handler final : public core::outbound::Proxy, public std::enable_shared_from_this<Handler> {
 public:
  // Builds the rules' domain matchers.
  static Result<std::shared_ptr<Handler>> New(std::shared_ptr<const Config> config);

  // The DNS client answers hijacked queries and recognises its own flows; the policy manager gives
  // the idle time-out of the configured user level. Set once, before the first flow.
  void Init(std::shared_ptr<core::dns::Client> client, std::shared_ptr<core::policy::Manager> pm);

  struct Decision {
    RuleAction action = RuleAction::Direct;
    uint16_t rcode = 0;
  };
  // The first rule whose types contain `qtype` (no types: every type) and whose domain matcher,
  // if any, matches `name` (lower case, no trailing dot). Without one: Hijack for A and AAAA,
  // Return with code 0 for every other type.
  Decision Decide(uint16_t qtype, std::string_view name) const;

  // core::outbound::Proxy
  Task<Result<void>> Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) override;

  struct Exchange;

 private:
  explicit Handler(std::shared_ptr<const Config> c) : config_(std::move(c)) {}

  struct Rule {
    std::vector<uint16_t> types;  // sorted
    std::shared_ptr<geodata::DomainMatcher> domain;
    RuleAction action = RuleAction::Direct;
    uint16_t rcode = 0;
  };

  std::shared_ptr<const Config> config_;
  std::vector<Rule> rules_;
  std::shared_ptr<core::dns::Client> client_;
  std::shared_ptr<core::policy::Manager> policy_;
};

// Registers the "dns" outbound's settings record and the creator of Handler (which waits for the
// instance's DNS client and policy manager).
Result<void> RegisterDnsOutbound();

}  // namespace kh::dns_outbound
