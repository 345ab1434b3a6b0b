// Domain matchers built from domain rules, their cache, and the registry `DomainReg` that hands
// out reloadable matchers.
//
// A matcher answers for a lower-cased name: Match gives the positions (in the rule list) of every
// matching rule, possibly repeated; MatchAny stops at the first hit.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/geodata/rules.h"
#include "core/common/geodata/strmatcher/value_matcher.h"

namespace kh::geodata {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual std::vector<uint32_t> Match(std::string_view name) const = 0;
  virtual bool MatchAny(std::string_view name) const = 0;
};

// The matcher handed to features: its rule list and the current built matcher, which a reload
// replaces atomically. A match sees either the old or the new matcher, whole.
class DynamicDomainMatcher final : public DomainMatcher {
 public:
  DynamicDomainMatcher(std::vector<DomainRule> rules, std::shared_ptr<const strmatcher::MphValueMatcher> inner)
      : rules_(std::move(rules)), inner_(std::move(inner)) {}

  std::vector<uint32_t> Match(std::string_view name) const override { return inner_.load()->Match(name); }
  bool MatchAny(std::string_view name) const override { return inner_.load()->MatchAny(name); }

  const std::vector<DomainRule>& rules() const { return rules_; }
  std::shared_ptr<const strmatcher::MphValueMatcher> inner() const { return inner_.load(); }
  void Replace(std::shared_ptr<const strmatcher::MphValueMatcher> inner) { inner_.store(std::move(inner)); }

 private:
  const std::vector<DomainRule> rules_;
  std::atomic<std::shared_ptr<const strmatcher::MphValueMatcher>> inner_;
};

// Builds combined matchers; lists holding at least one rule-file rule share their matcher through
// a weak cache keyed by the whole list.
class MphDomainMatcherFactory {
 public:
  // Errors: "empty domain rule list", a regular expression that does not compile, an unknown
  // kind ("unknown domain type: " + kind), a rule-file load failure.
  Result<std::shared_ptr<const strmatcher::MphValueMatcher>> BuildMatcher(const std::vector<DomainRule>& rules);

  // The cache key of a list; empty when the list has no rule-file rule (such lists are not
  // cached). Every item is length-prefixed, so different lists never share a key.
  static std::string CacheKey(const std::vector<DomainRule>& rules);

 private:
  static Result<std::shared_ptr<const strmatcher::MphValueMatcher>> Build(const std::vector<DomainRule>& rules);

  std::mutex mu_;
  std::map<std::string, std::weak_ptr<const strmatcher::MphValueMatcher>> cache_;
};

class DomainRegistry {
 public:
  DomainRegistry();

  // Builds a matcher through the current factory, wraps it in a new dynamic matcher and remembers
  // that one (weakly) for reloads.
  Result<std::shared_ptr<DynamicDomainMatcher>> BuildDomainMatcher(std::vector<DomainRule> rules);

  // Rebuilds every live matcher from its rules with a fresh factory (rule files are read anew).
  // All or nothing: on any failure every matcher and the old factory stay as they were.
  Result<void> Reload();

  size_t LiveCount();

 private:
  void DropExpired();

  std::mutex mu_;
  std::shared_ptr<MphDomainMatcherFactory> factory_;
  std::map<std::string, std::weak_ptr<DynamicDomainMatcher>> live_;
};

// The process-wide registry.
DomainRegistry& DomainReg();

}  // namespace kh::geodata
