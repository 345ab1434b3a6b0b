// The fake DNS engine: hands out addresses from private pools for domain names and remembers
// which name each address stands for, so that a flow to such an address can be routed by name.
//
// Each pool keeps a least-recently-used table of at most `LruSize` (domain, address) pairs. A new
// name gets the pool address found from the current time in milliseconds (modulo the pool size),
// moving up past addresses in use; when the table grows past its size the least recently used
// pair goes and its address becomes free. The tunnel's own addresses (198.18.0.1, fc00::1) and
// each pool's gateway (its first address + 1) are never handed out, and a pool must keep more
// free addresses than its table can hold, so a free address always exists.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app/dispatcher/sniff/fakedns.h"
#include "core/common/net/address.h"
#include "core/core/config.h"
#include "core/core/feature.h"

namespace kh::app::dns {

struct FakeDnsPool {
  std::string IpPool;   // network in address/prefix form
  int64_t LruSize = 0;  // table size
};

// Settings of the fake DNS engine: one pool per entry, in order.
struct FakeDnsPoolMulti final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.dns.fakedns.FakeDnsPoolMulti");
  std::vector<FakeDnsPool> Pools;
};

// The feature other parts of the core ask for fake addresses and for the names behind them. Its
// feature type is the dispatcher's fake DNS engine type, so fake-DNS sniffing finds this engine.
class FakeDNSEngine : public app::dispatcher::FakeDNSEngineFeature {
 public:
  // One address per pool, in pool order.
  virtual std::vector<net::Address> GetFakeIPForDomain(std::string_view domain) = 0;
  // The same from the pools of the wanted families only.
  virtual std::vector<net::Address> GetFakeIPForDomain3(std::string_view domain, bool ipv4, bool ipv6) = 0;
};

// Milliseconds since the Unix epoch; replaceable for tests.
using MillisClock = std::function<uint64_t()>;

// One pool.
class FakeDnsHolder {
 public:
  explicit FakeDnsHolder(FakeDnsPool config, MillisClock clock = {});

  // Checks the settings and prepares the pool. Errors: "invalid fakeDNS setting" (empty network,
  // table size 0 or below), "Unable to parse CIDR for Fake DNS IP assignment", "LRU size is
  // bigger than subnet size".
  Result<void> Start();

  net::Address GetFakeIPForDomain(std::string_view domain);
  // The name behind `address`, or empty (also for addresses outside the pool).
  std::string GetDomainFromFakeDNS(const net::Address& address);
  bool IsIPInIPPool(const net::Address& address) const;
  bool IsIPv4() const { return v4_; }

 private:
  using U128 = unsigned __int128;
  U128 ToInt(const net::Address& a) const;
  net::Address FromInt(U128 v) const;
  bool Reserved(U128 v) const;

  FakeDnsPool config_;
  MillisClock clock_;
  bool v4_ = true;
  unsigned bits_ = 32;    // address bits
  unsigned host_ = 0;     // host bits of the pool
  U128 first_ = 0;        // the network's first address
  U128 size_mask_ = 0;    // 2^host - 1
  std::vector<U128> reserved_;

  std::mutex mu_;
  // Most recently used first.
  std::list<std::pair<std::string, U128>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, U128>>::iterator> by_domain_;
  std::map<U128, std::list<std::pair<std::string, U128>>::iterator> by_ip_;
};

class FakeDnsHolderMulti final : public FakeDNSEngine {
 public:
  explicit FakeDnsHolderMulti(const FakeDnsPoolMulti& config, MillisClock clock = {});

  // Starts every pool: a failure of one is the error; with several pools it is wrapped as
  // "Cannot start all fake dns pools".
  Result<void> Start() override;
  Result<void> Close() override { return {}; }

  std::vector<net::Address> GetFakeIPForDomain(std::string_view domain) override;
  std::vector<net::Address> GetFakeIPForDomain3(std::string_view domain, bool ipv4, bool ipv6) override;
  std::string GetDomainFromFakeDNS(const net::Address& address) const override;
  bool IsIPInIPPool(const net::Address& address) const override;

 private:
  std::vector<std::unique_ptr<FakeDnsHolder>> pools_;
};

// Registers the engine's creator with the core.
Result<void> RegisterFakeDns();

}  // namespace kh::app::dns
