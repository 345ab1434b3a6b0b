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

#include "core/app/dns/message.h"
#include "core/common/geodata/domain_matcher.h"
#include "core/core/features/dns.h"
#include "core/core/features/outbound.h"
#include "core/core/features/policy.h"
#include "core/proxy/dns/config.h"

namespace kh::dns_outbound {

// The largest message accepted from the flow over TCP; answers forwarded from a server may be as
// large as the 2-byte length allows.
inline constexpr size_t kMaxFlowMessage = 8192;
inline constexpr size_t kMaxForwardedMessage = 65535;

// The header fields and first question of a query, and its raw form.
struct Query {
  app::dns::Header head;
  app::dns::Question question;
};

// Reads the header and first question. Errors: "parser start" (no complete header) or "question"
// (no readable first question), each wrapping the cause.
Result<Query> ParseQuery(std::span<const uint8_t> wire);

// The answer to an A or AAAA `query` from a lookup: response, authoritative and recursion
// available set, recursion desired copied from the query, `rcode`, the question, then one record
// per address of the queried family (IPv4 addresses written IPv4-mapped for AAAA, IPv6 ones
// skipped for A) with the queried name and `ttl`. A code above 15 adds an OPT record for its
// upper bits. Fails when the message does not fit one 8192-byte buffer.
Result<std::vector<uint8_t>> BuildIPAnswer(const Query& query, std::span<const net::Address> ips, uint32_t ttl,
                                           uint16_t rcode);
// The answer with `rcode`, the question and no records; header flags as BuildIPAnswer.
Result<std::vector<uint8_t>> BuildCodeAnswer(const Query& query, uint16_t rcode);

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
