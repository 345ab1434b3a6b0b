/*
 * Finds a connection's domain by asking the fake DNS engine about the target address, and falls
 * back to the payload when the engine has forgotten an address from its pool. The combined sniffer
 * calls the metadata sniffer first and uses its in_pool output to choose between giving up and
 * trying the content sniffers. No state is kept between calls.
 */
#include "core/app/dispatcher/sniff/fakedns.h"

#include "core/common/log/log.h"
#include "core/common/session/context.h"

namespace kh::sniff {
namespace {
constexpr std::string_view kComponent = "app/dispatcher";
}

Result<ContentResult> SniffFakeDNS(const Context& ctx, const FakeDNSEngine& engine,
                                   const net::Destination& target, std::optional<bool>* in_pool) {
  if (target.network != net::Network::TCP && target.network != net::Network::UDP)
    return ErrNoClue();
  std::string domain = engine.GetDomainFromFakeDNS(target.address);
  // Set before the empty-domain return, so the caller can tell a forgotten pool address from a
  // foreign one.
  if (in_pool) *in_pool = engine.IsIPInIPPool(target.address);
  if (domain.empty()) return ErrNoClue();
  log::LogInfo(ctx, kComponent, "fake dns got domain: ", domain,
               " for ip: ", target.address.String());
  return ContentResult("fakedns", std::move(domain));
}

SniffOutcome SniffFakeDNSThenOthers(const Context& ctx, const FakeDNSEngine& engine,
                                    const net::Destination& target,
                                    std::span<const uint8_t> payload) {
  std::optional<bool> in_pool;
  auto meta = SniffFakeDNS(ctx, engine, target, &in_pool);
  if (meta.ok()) return std::shared_ptr<const SniffResult>(std::make_shared<ContentResult>(*meta));
  // Still unset only when the target was neither TCP nor UDP.
  if (!in_pool) {
    log::LogWarning(ctx, kComponent,
                    "fake dns sniffer did not set address in range option, assume false.");
    return ErrNoClue();
  }
  if (!*in_pool) {
    log::LogDebug(ctx, kComponent, "ip address not in fake dns range, return as is");
    return ErrNoClue();
  }
  // Tried in this order, and the first success wins.
  Result<ContentResult> (*const sniffers[])(std::span<const uint8_t>) = {
      [](std::span<const uint8_t> d) { return SniffHTTP(d); },
      SniffTLS,
      SniffBitTorrent,
      SniffQUIC,
      [](std::span<const uint8_t> d) { return SniffUTP(d); },
  };
  bool need_more = false;
  for (auto sniffer : sniffers) {
    auto r = sniffer(payload);
    if (r.ok()) {
      return std::shared_ptr<const SniffResult>(
          std::make_shared<DNSThenOthersSniffResult>(r->Domain(), r->Protocol()));
    }
    // Sticky, so a later sniffer's no-clue does not hide an earlier request for more bytes.
    need_more = need_more || IsNeedMoreData(r.error());
  }
  if (need_more) return ErrProtoNeedMoreData();
  return ErrNoClue();
}

}  // namespace kh::sniff
