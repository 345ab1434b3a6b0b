// IP matchers built from IP rules, the cache of prefix sets, and the registry `IPReg` that hands
// out reloadable matchers.
//
// Addresses are raw bytes: 4 for IPv4, 16 for IPv6. An IPv4-mapped IPv6 address is tested as
// IPv4; any other length never matches (and is left out of both sides of FilterIPs).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/geodata/ipset.h"
#include "core/common/geodata/rules.h"

namespace kh::geodata {

using IPBytes = std::span<const uint8_t>;

// The outcome of FilterIPs: positions in the input list, split by the answer.
struct IPSplit {
  std::vector<size_t> matched;
  std::vector<size_t> unmatched;
};

// Matching is read-only on built structures and safe from any number of threads.
class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool Match(IPBytes ip) const = 0;
  // True when at least one address matches (false for an empty list).
  virtual bool AnyMatch(std::span<const IPBytes> ips) const = 0;
  // Splits the list into matched and unmatched addresses. The order within each side is not
  // part of the contract.
  virtual IPSplit FilterIPs(std::span<const IPBytes> ips) const = 0;
};

// FilterIPs over any list of address-holding values; `bytes_of(value)` gives an IPBytes view.
template <typename T, typename BytesOf>
std::pair<std::vector<T>, std::vector<T>> FilterIPs(const IPMatcher& m, const std::vector<T>& list, BytesOf bytes_of) {
  std::vector<IPBytes> views;
  views.reserve(list.size());
  for (const auto& v : list) views.push_back(bytes_of(v));
  IPSplit split = m.FilterIPs(views);
  std::pair<std::vector<T>, std::vector<T>> out;
  for (size_t i : split.matched) out.first.push_back(list[i]);
  for (size_t i : split.unmatched) out.second.push_back(list[i]);
  return out;
}

// One prefix set, optionally reversed. For an address of a family without any prefix in the set
// the answer is false whether reversed or not.
class HeuristicIPMatcher final : public IPMatcher {
 public:
  HeuristicIPMatcher(std::shared_ptr<const IPSet> set, bool reverse) : set_(std::move(set)), reverse_(reverse) {}

  bool Match(IPBytes ip) const override;
  bool AnyMatch(std::span<const IPBytes> ips) const override;
  IPSplit FilterIPs(std::span<const IPBytes> ips) const override;

  const IPSet& set() const { return *set_; }
  bool reverse() const { return reverse_; }
  // Whether all addresses of one /24 (IPv4) or /64 (IPv6) share an answer.
  bool Groups4() const { return set_->max4() <= 24; }
  bool Groups6() const { return set_->max6() <= 64; }

 private:
  std::shared_ptr<const IPSet> set_;
  bool reverse_;
};

// Up to four matchers OR-ed together.
class HeuristicMultiIPMatcher final : public IPMatcher {
 public:
  explicit HeuristicMultiIPMatcher(std::vector<std::shared_ptr<const HeuristicIPMatcher>> members)
      : members_(std::move(members)) {}

  bool Match(IPBytes ip) const override;
  bool AnyMatch(std::span<const IPBytes> ips) const override;
  IPSplit FilterIPs(std::span<const IPBytes> ips) const override;

 private:
  std::vector<std::shared_ptr<const HeuristicIPMatcher>> members_;
};

// The matcher handed to features: its rule list and the current inner matcher, which a reload
// replaces atomically. A match sees either the old or the new inner matcher, whole.
class DynamicIPMatcher final : public IPMatcher {
 public:
  DynamicIPMatcher(std::vector<IPRule> rules, std::shared_ptr<const IPMatcher> inner)
      : rules_(std::move(rules)), inner_(std::move(inner)) {}

  bool Match(IPBytes ip) const override { return inner_.load()->Match(ip); }
  bool AnyMatch(std::span<const IPBytes> ips) const override { return inner_.load()->AnyMatch(ips); }
  IPSplit FilterIPs(std::span<const IPBytes> ips) const override { return inner_.load()->FilterIPs(ips); }

  const std::vector<IPRule>& rules() const { return rules_; }
  std::shared_ptr<const IPMatcher> inner() const { return inner_.load(); }
  void Replace(std::shared_ptr<const IPMatcher> inner) { inner_.store(std::move(inner)); }

 private:
  const std::vector<IPRule> rules_;
  std::atomic<std::shared_ptr<const IPMatcher>> inner_;
};

// Builds prefix sets; sets of rule-file groups are shared through a weak cache.
class IPSetFactory {
 public:
  // A set of the custom prefixes (never cached).
  std::shared_ptr<const IPSet> BuildCustom(const std::vector<const CIDRRule*>& rules);
  // The set of the rule-file entries, cached under the sorted, de-duplicated (file, code) list.
  Result<std::shared_ptr<const IPSet>> BuildFromFiles(const std::vector<const GeoIPRule*>& rules);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<const IPSet>> cache_;
};

class IPRegistry {
 public:
  IPRegistry();

  // Builds a matcher from the rules (see the header comment of the .cpp for the grouping), wraps
  // it in a new dynamic matcher and remembers that one (weakly) for reloads.
  // Errors: "unknown ip rule type", "no valid ip matcher", rule-file errors.
  Result<std::shared_ptr<DynamicIPMatcher>> BuildIPMatcher(std::vector<IPRule> rules);

  // Rebuilds every live matcher from its rules with a fresh cache (rule files are read anew).
  // All or nothing: on any failure every matcher and the old cache stay as they were.
  Result<void> Reload();

  // Live matchers handed out by this registry.
  size_t LiveCount();

 private:
  static Result<std::shared_ptr<const IPMatcher>> Build(IPSetFactory& factory, const std::vector<IPRule>& rules);
  void DropExpired();

  std::mutex mu_;
  std::shared_ptr<IPSetFactory> factory_;
  std::map<std::string, std::weak_ptr<DynamicIPMatcher>> live_;
};

// The process-wide registry.
IPRegistry& IPReg();

}  // namespace kh::geodata
