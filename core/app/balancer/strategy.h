// Selection strategies of a balancer: each picks one outbound tag among the candidates of a
// decision (the tags its selectors give, sorted), reading the observatory's records where it needs
// them.
//
// random and round robin use the records only to skip dead outbounds, and only when the balancer
// has a fallback tag; least ping takes the alive candidate with the smallest delay; least load
// ranks the alive candidates by the cost of their round-trip deviation and picks among the best.
// Picks run concurrently: round robin's position, the weight cache and the observatory reference
// are guarded; observations are snapshots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app/router/config.h"
#include "core/common/errors/result.h"
#include "core/common/session/context.h"
#include "core/core/features/observatory.h"

namespace kh::app::balancer {

// A uniformly random number in [0, n) for n > 0; tests inject a seeded one.
using RandomSource = std::function<size_t(size_t n)>;
RandomSource DefaultRandom();

// The observatory a strategy reads, set once the core has one (null until then, or for good in a
// core without one). Held weakly: the observatory reaches the router (through the dispatcher it
// probes with), and the router holds the balancers.
class ObservatoryRef {
 public:
  void Set(const std::shared_ptr<core::observatory::Observatory>& o) { observatory_.store(o); }
  std::shared_ptr<core::observatory::Observatory> Get() const { return observatory_.load().lock(); }

 private:
  std::atomic<std::weak_ptr<core::observatory::Observatory>> observatory_;
};
using ObservatoryRefPtr = std::shared_ptr<ObservatoryRef>;

class Strategy {
 public:
  virtual ~Strategy() = default;
  // The outbound for one decision among `candidates`; empty when none qualifies.
  virtual std::string PickOutbound(const std::vector<std::string>& candidates) = 0;
  // The tags the strategy currently prefers: every candidate (random, round robin), the pick
  // (least ping) or the selection (least load).
  virtual std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) = 0;
};
using StrategyPtr = std::shared_ptr<Strategy>;

// The candidates without those the observatory reports dead (those without a record stay); all of
// them without an observatory or when it fails.
std::vector<std::string> AliveCandidates(const ObservatoryRef* observatory, const std::vector<std::string>& candidates);

class RandomStrategy final : public Strategy {
 public:
  // `observatory` is null when the balancer has no fallback tag: then no record is consulted.
  RandomStrategy(ObservatoryRefPtr observatory, RandomSource random);
  std::string PickOutbound(const std::vector<std::string>& candidates) override;
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) override;

 private:
  ObservatoryRefPtr observatory_;
  RandomSource random_;
};

class RoundRobinStrategy final : public Strategy {
 public:
  explicit RoundRobinStrategy(ObservatoryRefPtr observatory);
  std::string PickOutbound(const std::vector<std::string>& candidates) override;
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) override;

 private:
  ObservatoryRefPtr observatory_;
  std::mutex mu_;
  size_t index_ = 0;  // shared by every decision of the balancer
};

class LeastPingStrategy final : public Strategy {
 public:
  explicit LeastPingStrategy(ObservatoryRefPtr observatory);
  std::string PickOutbound(const std::vector<std::string>& candidates) override;
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) override;

 private:
  ObservatoryRefPtr observatory_;
};

// The weight of a tag from the least-load cost entries, looked up once per tag: the first entry
// that matches decides. cost(tag, value) = value * sqrt(weight), in whole nanoseconds.
class WeightManager {
 public:
  explicit WeightManager(std::vector<router::StrategyWeight> costs);
  double Weight(const std::string& tag);
  std::chrono::nanoseconds Cost(const std::string& tag, std::chrono::nanoseconds value);

 private:
  double FindWeight(const std::string& tag) const;

  std::vector<router::StrategyWeight> costs_;
  std::mutex mu_;
  std::map<std::string, double, std::less<>> cache_;
};

class LeastLoadStrategy final : public Strategy {
 public:
  struct Node {
    std::string tag;
    int64_t count_all = 0;
    int64_t count_fail = 0;
    std::chrono::nanoseconds rtt_average{0};
    std::chrono::nanoseconds rtt_deviation{0};
    std::chrono::nanoseconds rtt_deviation_cost{0};
  };

  LeastLoadStrategy(std::shared_ptr<const router::StrategyLeastLoadConfig> settings, ObservatoryRefPtr observatory,
                    RandomSource random);
  std::string PickOutbound(const std::vector<std::string>& candidates) override;
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) override;

  // The qualified nodes in rank order, and the leading ones the baselines and "expected" select.
  std::vector<Node> Nodes(const std::vector<std::string>& candidates);
  std::vector<Node> Select(const std::vector<std::string>& candidates);

 private:
  std::shared_ptr<const router::StrategyLeastLoadConfig> settings_;
  WeightManager costs_;
  ObservatoryRefPtr observatory_;
  RandomSource random_;
};

}  // namespace kh::app::balancer
