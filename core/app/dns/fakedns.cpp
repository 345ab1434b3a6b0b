/*
 * Gives domain names substitute addresses out of configured pools and turns such an address back
 * into its name. Start parses a pool's network into integers (first address, host mask, reserved
 * values), and the later calls rely on them, so it has to succeed first. Lookups by name and by
 * address go through two maps into one shared recency list; the three change together under the
 * pool's mutex. The multi-pool class starts its pools in order, then asks them in that order and
 * gathers their results or takes the first match.
 */
#include "core/app/dns/fakedns.h"

#include <chrono>
#include <charconv>

#include "core/common/log/log.h"
#include "core/core/registry.h"

namespace kh::app::dns {

namespace {

constexpr std::string_view kCaller = "app/dns/fakedns";

uint64_t NowMillis() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The addresses the tunnel device itself uses.
const net::Address kTunIPv4 = net::Address::IPv4({198, 18, 0, 1});
const net::Address kTunIPv6 = net::Address::IPv6({0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

}  // namespace

FakeDnsHolder::FakeDnsHolder(FakeDnsPool config, MillisClock clock)
    : config_(std::move(config)), clock_(clock ? std::move(clock) : MillisClock(NowMillis)) {}

FakeDnsHolder::U128 FakeDnsHolder::ToInt(const net::Address& a) const {
  U128 v = 0;
  for (uint8_t b : a.IP()) v = v << 8 | b;
  return v;
}

net::Address FakeDnsHolder::FromInt(U128 v) const {
  if (v4_) {
    std::array<uint8_t, 4> b;
    for (int i = 3; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return net::Address::IPv4(b);
  }
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return net::Address::IPv6(b);
}

bool FakeDnsHolder::Reserved(U128 v) const {
  for (U128 r : reserved_)
    if (r == v) return true;
  return false;
}

Result<void> FakeDnsHolder::Start() {
  if (config_.IpPool.empty() || config_.LruSize <= 0) return Error::New(kCaller, "invalid fakeDNS setting");
  auto bad_cidr = [] { return Error::New(kCaller, "Unable to parse CIDR for Fake DNS IP assignment").AtError(); };
  std::string_view text = config_.IpPool;
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad_cidr();
  net::Address ip = net::ParseAddress(text.substr(0, slash));
  unsigned prefix = 0;
  std::string_view ptext = text.substr(slash + 1);
  // The whole text after the slash must be digits: "24x" stops early and an empty prefix gives an
  // error code, and both are refused below.
  auto [p, ec] = std::from_chars(ptext.data(), ptext.data() + ptext.size(), prefix);
  if (!ip.IsIP() || ec != std::errc() || p != ptext.data() + ptext.size()) return bad_cidr();
  v4_ = ip.IsIPv4();
  bits_ = v4_ ? 32 : 128;
  if (prefix > bits_) return bad_cidr();
  host_ = bits_ - prefix;
  // Shifting a 128-bit value by 128 is undefined, so a /0 IPv6 pool gets its full mask separately.
  size_mask_ = host_ >= 128 ? ~U128(0) : (U128(1) << host_) - 1;
  first_ = ToInt(ip) & ~size_mask_;
  if (bits_ == 32) first_ &= 0xFFFFFFFFu;

  // Addresses never handed out: the pool's gateway and the tunnel's own addresses.
  reserved_.clear();
  auto reserve = [&](U128 v) {
    if ((v & ~size_mask_) == first_ && !Reserved(v)) reserved_.push_back(v);
  };
  if (host_ > 0) reserve(first_ + 1);
  reserve(ToInt(v4_ ? kTunIPv4 : kTunIPv6));

  // The table must never hold every free address of the pool.
  if (host_ < 64) {
    // A /30 with its gateway reserved has 4 - 1 = 3 usable addresses, so a table of 2 passes and
    // one of 3 fails. The spare address is needed because a new pair is inserted before the oldest
    // is dropped.
    U128 usable = (U128(1) << host_) - reserved_.size();
    if (U128(static_cast<uint64_t>(config_.LruSize)) >= usable)
      return Error::New(kCaller, "LRU size is bigger than subnet size");
  }
  return {};
}

bool FakeDnsHolder::IsIPInIPPool(const net::Address& address) const {
  // The family must match first, since an IPv4 and an IPv6 address can have the same integer
  // value.
  if (!address.IsIP() || address.IsIPv4() != v4_) return false;
  return (ToInt(address) & ~size_mask_) == first_;
}

net::Address FakeDnsHolder::GetFakeIPForDomain(std::string_view domain) {
  std::lock_guard lock(mu_);
  std::string key(domain);
  if (auto it = by_domain_.find(key); it != by_domain_.end()) {
    // Splicing moves the node without invalidating iterators, so both maps stay correct.
    lru_.splice(lru_.begin(), lru_, it->second);
    return FromInt(it->second->second);
  }
  uint64_t now = clock_();
  // In a /29 (3 host bits) a clock of 1001 gives offset 1001 & 7 = 1, the gateway, so the walk
  // below moves on to offset 2.
  U128 offset = host_ < 64 ? U128(now & ((uint64_t(1) << host_) - 1)) : U128(now);
  U128 v = (first_ + (offset & size_mask_));
  // Move up past addresses in use; the start check guarantees one is free, and the walk is
  // bounded by the table size plus the reserved addresses.
  for (size_t step = 0; step <= lru_.size() + reserved_.size() + 1; ++step) {
    if (!Reserved(v) && !by_ip_.contains(v)) break;
    v = v + 1;
    if ((v & ~size_mask_) != first_ || (bits_ == 32 && v > 0xFFFFFFFFu)) v = first_;
  }
  lru_.emplace_front(key, v);
  by_domain_[key] = lru_.begin();
  by_ip_[v] = lru_.begin();
  if (lru_.size() > static_cast<uint64_t>(config_.LruSize)) {
    // `old` refers into the list node, so both map entries must go before the node does.
    auto& old = lru_.back();
    by_domain_.erase(old.first);
    by_ip_.erase(old.second);
    lru_.pop_back();
  }
  return FromInt(v);
}

std::string FakeDnsHolder::GetDomainFromFakeDNS(const net::Address& address) {
  if (!IsIPInIPPool(address)) return {};
  std::lock_guard lock(mu_);
  auto it = by_ip_.find(ToInt(address));
  if (it == by_ip_.end()) {
    log::LogInfo(Context(), kCaller, "A fake ip request to ", address.String(),
                 ", however there is no matching domain name in fake DNS");
    return {};
  }
  // A lookup by address also counts as use, which keeps names with active flows from being dropped
  // first.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->first;
}

FakeDnsHolderMulti::FakeDnsHolderMulti(const FakeDnsPoolMulti& config, MillisClock clock) {
  for (const FakeDnsPool& p : config.Pools) pools_.push_back(std::make_unique<FakeDnsHolder>(p, clock));
}

Result<void> FakeDnsHolderMulti::Start() {
  for (auto& p : pools_) {
    if (auto r = p->Start(); !r.ok()) {
      if (pools_.size() > 1) return Error::New(kCaller, "Cannot start all fake dns pools").Base(r.error());
      return r;
    }
  }
  return {};
}

std::vector<net::Address> FakeDnsHolderMulti::GetFakeIPForDomain(std::string_view domain) {
  std::vector<net::Address> out;
  for (auto& p : pools_) out.push_back(p->GetFakeIPForDomain(domain));
  return out;
}

std::vector<net::Address> FakeDnsHolderMulti::GetFakeIPForDomain3(std::string_view domain, bool ipv4, bool ipv6) {
  std::vector<net::Address> out;
  for (auto& p : pools_) {
    // Pools of an unwanted family are not asked at all, so the name takes up no entry in their
    // tables.
    if (p->IsIPv4() ? ipv4 : ipv6) out.push_back(p->GetFakeIPForDomain(domain));
  }
  return out;
}

std::string FakeDnsHolderMulti::GetDomainFromFakeDNS(const net::Address& address) const {
  for (const auto& p : pools_) {
    if (!p->IsIPInIPPool(address)) continue;
    std::string d = p->GetDomainFromFakeDNS(address);
    // With overlapping pools the address may have been given out by a later one, so an empty
    // result moves on to the next pool.
    if (!d.empty()) return d;
  }
  return {};
}

bool FakeDnsHolderMulti::IsIPInIPPool(const net::Address& address) const {
  if (!address.IsIP()) return false;
  for (const auto& p : pools_)
    if (p->IsIPInIPPool(address)) return true;
  return false;
}

Result<void> RegisterFakeDns() {
  return core::RegisterConfig<FakeDnsPoolMulti>(
      [](const Context&, const FakeDnsPoolMulti& c) -> Result<core::ObjectPtr> {
        return std::static_pointer_cast<core::Object>(std::make_shared<FakeDnsHolderMulti>(c));
      });
}

}  // namespace kh::app::dns
