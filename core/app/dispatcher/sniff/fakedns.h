// The fake-DNS sniffers: they learn a connection's domain from the address it was sent to, when
// that address was handed out by the fake DNS engine.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/app/dispatcher/sniff/sniff.h"
#include "core/common/net/address.h"
#include "core/core/feature.h"

namespace kh {
class Context;
}

namespace kh::sniff {

// What the sniffers need of the fake DNS engine.
class FakeDNSEngine {
 public:
  virtual ~FakeDNSEngine() = default;
  // The domain the engine handed `address` out for, or empty.
  virtual std::string GetDomainFromFakeDNS(const net::Address& address) const = 0;
  // Whether any of the engine's pools contains `address`.
  virtual bool IsIPInIPPool(const net::Address& address) const = 0;
};

// Metadata-only sniffer. For a TCP or UDP `target` whose address the engine knows: protocol
// "fakedns" with that domain. Otherwise no-clue. When `in_pool` is given it receives whether the
// address lies in a pool; it stays unset when the target is not TCP or UDP.
Result<ContentResult> SniffFakeDNS(const Context& ctx, const FakeDNSEngine& engine,
                                   const net::Destination& target,
                                   std::optional<bool>* in_pool = nullptr);

using SniffOutcome = Result<std::shared_ptr<const SniffResult>>;

// Runs the fake-DNS sniffer; on a result gives it. When the address lies in a pool but the engine
// no longer knows it, runs the content sniffers (HTTP, TLS, BitTorrent, QUIC, uTP) on `payload`
// and gives the first success as a `DNSThenOthersSniffResult`. With no success the answer is
// need-more-data when a content sniffer asked for more, otherwise no-clue.
SniffOutcome SniffFakeDNSThenOthers(const Context& ctx, const FakeDNSEngine& engine,
                                    const net::Destination& target,
                                    std::span<const uint8_t> payload);

}  // namespace kh::sniff

namespace kh::app::dispatcher {

// The fake DNS engine as a feature of the instance; present only when fake DNS is configured.
// The DNS module's engine implements it, so the dispatcher finds that engine by this one type.
class FakeDNSEngineFeature : public core::Feature, public sniff::FakeDNSEngine {
 public:
  KH_FEATURE_TYPE("dns.FakeDNSEngine");
};

}  // namespace kh::app::dispatcher
