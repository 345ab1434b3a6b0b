/*
 * Turns a list of candidate tags and the observatory's records into one chosen tag. Random and
 * round robin filter the list through AliveCandidates and carry on unfiltered when there is no
 * observation, while least ping and least load go through Required and return nothing without one.
 * Least load works in stages: Nodes drops unfit outbounds and sorts the rest by a cost from
 * WeightManager, Select cuts the sorted list, and PickOutbound draws from what is left. The
 * round-robin position and the weight cache persist between picks, each under its own mutex.
 */
#include "core/app/balancer/strategy.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <unordered_set>

#include "core/common/log/log.h"

namespace kh::app::balancer {

namespace {

constexpr std::string_view kCaller = "app/router";
// Starting minimum for least ping. The comparison with it is strict, so an outbound whose delay is
// 99999999 or more is never picked.
constexpr int64_t kNoDelay = 99999999;

using core::observatory::ObservationResult;
using core::observatory::OutboundStatus;

std::optional<ObservationResult> Observe(const ObservatoryRef* ref) {
  auto o = ref ? ref->Get() : nullptr;
  if (!o) return std::nullopt;
  auto r = o->GetObservation(Context());
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The observation for a strategy that cannot work without one: logs "observer is nil" without an
// observatory, and `failure` when it fails.
std::optional<ObservationResult> Required(const ObservatoryRef* ref, std::string_view failure) {
  auto o = ref ? ref->Get() : nullptr;
  if (!o) {
    log::LogErrorf(Context(), kCaller, "observer is nil");
    return std::nullopt;
  }
  auto observation = o->GetObservation(Context());
  if (!observation) {
    log::LogInfoInner(Context(), kCaller, observation.error(), failure);
    return std::nullopt;
  }
  return std::move(*observation);
}

}  // namespace

RandomSource DefaultRandom() {
  return [](size_t n) {
    // One engine per thread, so concurrent picks need no lock. n must not be 0, because n - 1
    // would wrap around.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return static_cast<size_t>(std::uniform_int_distribution<uint64_t>(0, n - 1)(engine));
  };
}

std::vector<std::string> AliveCandidates(const ObservatoryRef* observatory, const std::vector<std::string>& candidates) {
  auto observation = Observe(observatory);
  if (!observation) return candidates;
  // The keys are views into `observation`, which outlives the map. If a tag is reported twice, the
  // later record decides.
  std::map<std::string_view, bool> alive;
  for (const auto& s : observation->status) alive[s.outbound_tag] = s.alive;
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    auto it = alive.find(c);
    if (it == alive.end() || it->second) out.push_back(c);
  }
  return out;
}

RandomStrategy::RandomStrategy(ObservatoryRefPtr observatory, RandomSource random)
    : observatory_(std::move(observatory)), random_(std::move(random)) {}

std::string RandomStrategy::PickOutbound(const std::vector<std::string>& candidates) {
  auto alive = AliveCandidates(observatory_.get(), candidates);
  if (alive.empty()) return {};
  if (alive.size() == 1) return alive.front();
  return alive[random_(alive.size())];
}

std::vector<std::string> RandomStrategy::GetPrincipleTarget(const std::vector<std::string>& candidates) {
  return candidates;
}

RoundRobinStrategy::RoundRobinStrategy(ObservatoryRefPtr observatory) : observatory_(std::move(observatory)) {}

std::string RoundRobinStrategy::PickOutbound(const std::vector<std::string>& candidates) {
  auto alive = AliveCandidates(observatory_.get(), candidates);
  if (alive.empty()) return {};
  std::lock_guard lock(mu_);
  // index_ may stem from a longer list, so it is reduced again before use: with index_ 2 and two
  // alive tags, at is 0 and index_ becomes 1.
  size_t at = index_ % alive.size();
  index_ = (at + 1) % alive.size();
  return alive[at];
}

std::vector<std::string> RoundRobinStrategy::GetPrincipleTarget(const std::vector<std::string>& candidates) {
  return candidates;
}

LeastPingStrategy::LeastPingStrategy(ObservatoryRefPtr observatory) : observatory_(std::move(observatory)) {}

std::string LeastPingStrategy::PickOutbound(const std::vector<std::string>& candidates) {
  auto observation = Required(observatory_.get(), "cannot get observer report");
  if (!observation) return {};
  std::unordered_set<std::string_view> wanted(candidates.begin(), candidates.end());
  std::string best;
  int64_t least = kNoDelay;
  for (const auto& s : observation->status) {
    if (!s.alive || !wanted.count(s.outbound_tag)) continue;
    if (s.delay < least) {  // the first of equal delays wins
      least = s.delay;
      best = s.outbound_tag;
    }
  }
  return best;
}

std::vector<std::string> LeastPingStrategy::GetPrincipleTarget(const std::vector<std::string>& candidates) {
  std::string pick = PickOutbound(candidates);
  if (pick.empty()) return {};
  return {pick};
}

WeightManager::WeightManager(std::vector<router::StrategyWeight> costs) : costs_(std::move(costs)) {}

// Tries the entries in order. A positive value of the first match is the weight; otherwise it is
// the first number in the matched text, so a value of 0 with match "x2.5" gives 2.5, and with
// match "node" gives 1.
double WeightManager::FindWeight(const std::string& tag) const {
  static const std::regex kNumber(R"(\d+(\.\d+)?)");
  for (const auto& c : costs_) {
    std::string matched;
    if (c.regexp) {
      try {
        std::regex re(c.match);
        std::smatch m;
        if (!std::regex_search(tag, m, re)) continue;
        matched = m.str(0);
      } catch (const std::regex_error& e) {
        log::LogErrorf(Context(), kCaller, "invalid regexp: ", c.match, "err: ", e.what());
        continue;
      }
    } else {
      if (tag.find(c.match) == std::string::npos) continue;
      matched = c.match;
    }
    if (c.value > 0) return c.value;
    std::smatch number;
    if (!std::regex_search(matched, number, kNumber)) return 1.0;
    // strtod reports a range error through errno but never clears it, so a stale error would
    // otherwise turn a good number into 1.0.
    errno = 0;
    char* end = nullptr;
    std::string text = number.str(0);
    double w = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size()) {
      log::LogErrorf(Context(), kCaller, "unexpected error from ParseFloat: ", std::strerror(errno ? errno : EINVAL));
      return 1.0;
    }
    return w;
  }
  return 1.0;
}

double WeightManager::Weight(const std::string& tag) {
  // Held through FindWeight, so simultaneous first lookups of a tag search the entries once.
  // Cached weights never expire, which fits because costs_ does not change after construction.
  std::lock_guard lock(mu_);
  auto it = cache_.find(tag);
  if (it != cache_.end()) return it->second;
  double w = FindWeight(tag);
  cache_.emplace(tag, w);
  return w;
}

std::chrono::nanoseconds WeightManager::Cost(const std::string& tag, std::chrono::nanoseconds value) {
  // With weight 4 a deviation of 10 ms costs 20 ms, so a larger weight moves an outbound down the
  // ranking.
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(value.count()) * std::sqrt(Weight(tag))));
}

// costs_ is built from settings_, so settings_ must stay declared before it. Null settings become
// a default config, which lets the other methods dereference settings_ unchecked.
LeastLoadStrategy::LeastLoadStrategy(std::shared_ptr<const router::StrategyLeastLoadConfig> settings,
                                     ObservatoryRefPtr observatory, RandomSource random)
    : settings_(settings ? std::move(settings) : std::make_shared<router::StrategyLeastLoadConfig>()),
      costs_(settings_->costs),
      observatory_(std::move(observatory)),
      random_(std::move(random)) {}

std::vector<LeastLoadStrategy::Node> LeastLoadStrategy::Nodes(const std::vector<std::string>& candidates) {
  auto observation = Required(observatory_.get(), "cannot get observation");
  if (!observation) return {};
  std::unordered_set<std::string_view> wanted(candidates.begin(), candidates.end());
  // Record delays are in milliseconds, so the limit is converted to match. The limit itself is
  // already too slow: with max_rtt 1 s, a delay of 1000 is dropped. Zero switches the check off.
  const int64_t max_rtt_ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings_->max_rtt).count();
  std::vector<Node> nodes;
  for (const auto& s : observation->status) {
    if (!s.alive) continue;
    if (settings_->max_rtt.count() != 0 && s.delay >= max_rtt_ms) continue;
    if (!wanted.count(s.outbound_tag)) continue;
    const auto& h = s.health_ping;
    // The all > 0 test guards the division. Only a ratio above the tolerance disqualifies: with
    // 0.25, one failure in four passes and two do not. A tolerance of 0 disables the test.
    if (h && h->all > 0 && settings_->tolerance > 0 &&
        static_cast<double>(h->fail) / static_cast<double>(h->all) > settings_->tolerance)
      continue;
    Node n;
    n.tag = s.outbound_tag;
    if (h) {
      n.rtt_average = std::chrono::nanoseconds(h->average);
      n.rtt_deviation = std::chrono::nanoseconds(h->deviation);
      n.count_all = h->all;
      n.count_fail = h->fail;
    } else {
      n.rtt_average = n.rtt_deviation = std::chrono::milliseconds(s.delay);
      n.count_all = n.count_fail = 1;
    }
    n.rtt_deviation_cost = costs_.Cost(n.tag, n.rtt_deviation);
    nodes.push_back(std::move(n));
  }
  // The tag as last key gives tied nodes a fixed order, which std::sort alone does not promise. At
  // equal failures, more samples rank first.
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    if (a.rtt_deviation_cost != b.rtt_deviation_cost) return a.rtt_deviation_cost < b.rtt_deviation_cost;
    if (a.rtt_average != b.rtt_average) return a.rtt_average < b.rtt_average;
    if (a.count_fail != b.count_fail) return a.count_fail < b.count_fail;
    if (a.count_all != b.count_all) return a.count_all > b.count_all;
    return a.tag < b.tag;
  });
  return nodes;
}

std::vector<LeastLoadStrategy::Node> LeastLoadStrategy::Select(const std::vector<std::string>& candidates) {
  auto nodes = Nodes(candidates);
  if (nodes.empty()) {
    log::LogInfo(Context(), kCaller, "least load: no qualified outbound");
    return {};
  }
  const int32_t expected = settings_->expected;
  if (static_cast<int64_t>(nodes.size()) < expected) return nodes;
  const size_t count = expected > 0 ? static_cast<size_t>(expected) : 1;
  if (settings_->baselines.empty()) {
    nodes.resize(std::min(count, nodes.size()));
    return nodes;
  }
  // p counts the leading nodes under the baselines tried so far and never moves back. With costs
  // 10, 40, 45 and 60 ms, expected 2 and baselines 30 and 50 ms, p is 1 and then 3, so three nodes
  // are selected.
  size_t p = 0;
  for (const auto& baseline : settings_->baselines) {
    while (p < nodes.size() && nodes[p].rtt_deviation_cost < baseline) ++p;
    if (p >= count) {
      log::LogDebug(Context(), kCaller, "applied baseline: ", log::FormatDuration(baseline));
      break;
    }
  }
  // When no baseline gathered enough nodes, the expected number is taken anyway. With expected 0
  // there is no such floor, so the selection is empty if even the cheapest node misses every
  // baseline.
  if (expected > 0 && p < count) p = count;
  nodes.resize(std::min(p, nodes.size()));
  return nodes;
}

std::string LeastLoadStrategy::PickOutbound(const std::vector<std::string>& candidates) {
  auto selection = Select(candidates);
  if (selection.empty()) return {};
  if (selection.size() == 1) return selection.front().tag;
  return selection[random_(selection.size())].tag;
}

std::vector<std::string> LeastLoadStrategy::GetPrincipleTarget(const std::vector<std::string>& candidates) {
  std::vector<std::string> tags;
  for (auto& n : Select(candidates)) tags.push_back(std::move(n.tag));
  return tags;
}

}  // namespace kh::app::balancer
