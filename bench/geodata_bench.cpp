// Domain and IP matcher benchmark: build time and lookups per second, each beside a plain
// baseline measured in the same run over the same rules.
//
//   domain: 100,000 rules of mixed kinds (domain, full, keyword, a few expressions); the baseline
//           is a std::unordered_set suffix walk, which can only serve the full and domain rules,
//           so the exact-name table is also measured on that subset alone.
//   ip:     a country-sized list (8,000 IPv4 and 2,000 IPv6 prefixes); the baseline is one
//           std::unordered_set per prefix length, probed with the masked address.
//
// Run from a release build: build/release/bench/geodata_bench
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/common/geodata/ip_matcher.h"
#include "core/common/geodata/ipset.h"
#include "core/common/geodata/strmatcher/value_matcher.h"

namespace {

using Clock = std::chrono::steady_clock;
using kh::strmatcher::Type;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Random lower-case label whose length lies between min and max, both included: for 3 and 12 the
// length is 3 + rng() % 10. max must not be below min.
std::string Label(std::mt19937& rng, int min, int max) {
  std::string s;
  for (int i = 0, n = min + static_cast<int>(rng() % (max - min + 1)); i < n; ++i) {
    s += static_cast<char>('a' + rng() % 26);
  }
  return s;
}

// A ratio above 1 means that the matcher is faster than the baseline.
void Report(const char* what, double ours, double base) {
  std::printf("  %-44s %12.0f /s   baseline %12.0f /s   ratio %.2f\n", what, ours, base, ours / base);
}

// Baseline: exact names and domain suffixes in two hash sets, probed label by label.
struct SuffixWalk {
  std::unordered_set<std::string> full, domain;
  bool MatchAny(std::string_view name) const {
    std::string key(name);
    // The whole name is looked up in both sets, because a domain rule also covers the domain
    // itself.
    if (full.count(key) || domain.count(key)) return true;
    for (size_t i = 0; i < name.size(); ++i) {
      // Probes what follows each dot: a.b.com tries b.com, then com. Only the domain set is asked,
      // as a full rule never matches a longer name. Each probe allocates a string once the suffix
      // outgrows the small-string buffer.
      if (name[i] == '.' && domain.count(std::string(name.substr(i + 1)))) return true;
    }
    return false;
  }
};

void DomainBench() {
  // The fixed seed gives the same rules and names on every run of one build, so figures from
  // separate runs can be compared.
  std::mt19937 rng(1);
  const char* tlds[] = {"com", "net", "org", "cn", "ru", "io"};
  struct Rule {
    Type type;
    std::string value;
  };
  std::vector<Rule> rules;
  while (rules.size() < 100000) {
    // One draw in 0-999 decides the kind: below 600 domain, below 900 full, below 999 keyword, and
    // only 999 an expression, which makes about 100 expressions in 100,000 rules.
    unsigned kind = rng() % 1000;
    std::string name = Label(rng, 3, 12) + "." + tlds[rng() % 6];
    if (rng() % 3 == 0) name = Label(rng, 2, 6) + "." + name;
    if (kind < 600) rules.push_back({Type::Domain, name});
    else if (kind < 900) rules.push_back({Type::Full, name});
    else if (kind < 999) rules.push_back({Type::Substr, Label(rng, 5, 9)});
    else rules.push_back({Type::Regex, "^" + Label(rng, 3, 5) + "[0-9]+\\."});
  }
  // Names: half under rule names, half unrelated; lower case, as callers pass them.
  std::vector<std::string> names;
  for (int i = 0; i < 200000; ++i) {
    const Rule& r = rules[rng() % rules.size()];
    // Even-numbered names that draw a keyword or expression rule also go to the unrelated branch,
    // so about 45% of the names (half of 90%) derive from a rule.
    if (i % 2 == 0 && r.type != Type::Substr && r.type != Type::Regex) {
      // Either the rule's own name or one with an extra label in front. The longer form still
      // matches a domain rule but not the full rule it was made from.
      names.push_back(rng() % 2 ? r.value : Label(rng, 1, 8) + "." + r.value);
    } else {
      names.push_back(Label(rng, 2, 8) + "." + Label(rng, 3, 12) + "." + tlds[rng() % 6]);
    }
  }

  // The build time covers adding the rules as well as Build. The value stored with each rule is
  // its index in rules.
  auto start = Clock::now();
  kh::strmatcher::MphValueMatcher mixed;
  for (size_t i = 0; i < rules.size(); ++i) (void)mixed.Add(rules[i].type, rules[i].value, static_cast<uint32_t>(i));
  if (!mixed.Build().ok()) std::abort();
  double mixed_build = Seconds(start);

  // The same rules without the expressions, so the difference from the mixed matcher shows what
  // about 100 expressions cost. Indexes are kept, so the skipped rules leave gaps in the values.
  start = Clock::now();
  kh::strmatcher::MphValueMatcher no_regex;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].type != Type::Regex) (void)no_regex.Add(rules[i].type, rules[i].value, static_cast<uint32_t>(i));
  }
  if (!no_regex.Build().ok()) std::abort();
  double no_regex_build = Seconds(start);

  start = Clock::now();
  kh::strmatcher::MphValueMatcher exact;
  for (size_t i = 0; i < rules.size(); ++i) {
    // Only the kinds that SuffixWalk can serve, which makes this the one matcher doing the same
    // job as the baseline.
    if (rules[i].type == Type::Domain || rules[i].type == Type::Full) {
      (void)exact.Add(rules[i].type, rules[i].value, static_cast<uint32_t>(i));
    }
  }
  if (!exact.Build().ok()) std::abort();
  double exact_build = Seconds(start);

  start = Clock::now();
  SuffixWalk walk;
  for (const auto& r : rules) {
    if (r.type == Type::Domain) walk.domain.insert(r.value);
    if (r.type == Type::Full) walk.full.insert(r.value);
  }
  double walk_build = Seconds(start);

  std::printf("domain rules: %zu (60%% domain, 30%% full, 9.9%% keyword, 0.1%% expression)\n", rules.size());
  std::printf("  build, mixed kinds                            %8.1f ms\n", mixed_build * 1e3);
  std::printf("  build, without expressions                   %8.1f ms\n", no_regex_build * 1e3);
  std::printf("  build, full+domain only                      %8.1f ms   baseline %8.1f ms   ratio %.2f\n",
              exact_build * 1e3, walk_build * 1e3, exact_build / walk_build);

  // Five rounds over 200,000 names give a million lookups. Adding up the hits and testing the sum
  // keeps the compiler from dropping the calls, and the generic lambda lets them be inlined.
  auto rate = [&](auto&& fn) {
    size_t hits = 0;
    auto t = Clock::now();
    for (int round = 0; round < 5; ++round) {
      for (const auto& n : names) hits += fn(n);
    }
    double s = Seconds(t);
    if (hits == 0) std::printf("  (no hits)\n");
    return 5.0 * names.size() / s;
  };
  // Measured once and used for all the rows below, although it covers no keywords or expressions;
  // only the first row compares equal work.
  double base = rate([&](const std::string& n) { return walk.MatchAny(n); });
  Report("MatchAny, full+domain only", rate([&](const std::string& n) { return exact.MatchAny(n); }), base);
  Report("MatchAny, without expressions", rate([&](const std::string& n) { return no_regex.MatchAny(n); }), base);
  Report("MatchAny, mixed kinds", rate([&](const std::string& n) { return mixed.MatchAny(n); }), base);
  std::vector<uint32_t> out;
  Report("Match (all values), mixed kinds", rate([&](const std::string& n) {
           // Clearing makes the result depend on this name alone and keeps the capacity, so
           // repeated calls seldom allocate.
           out.clear();
           mixed.Match(n, out);
           return !out.empty();
         }),
         base);
}

// Baseline: one hash set per prefix length present.
struct PerLengthSets {
  std::vector<std::pair<int, std::unordered_set<uint32_t>>> v4;
  bool Contains4(uint32_t ip) const {
    for (const auto& [len, set] : v4) {
      // Shifting a 32-bit value by 32 is undefined, so length 0 gets its mask separately. For
      // length 12 the mask is ~0 << 20 = 0xFFF00000.
      uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
      if (set.count(ip & mask)) return true;
    }
    return false;
  }
};

void IPBench() {
  std::mt19937 rng(2);
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> prefixes;
  for (int i = 0; i < 8000; ++i) {
    // 12 + 0..12 gives lengths /12 to /24. That upper limit matters for the list test below, where
    // it means that a whole /24 either matches or does not.
    uint32_t len = 12 + rng() % 13;
    uint32_t v = rng();
    // The address is stored high byte first, with the bits beyond the prefix left as drawn.
    prefixes.push_back({{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}, len});
  }
  for (int i = 0; i < 2000; ++i) {
    // All IPv6 prefixes share the first byte 0x24; the next seven bytes are random, which is
    // enough for the longest length, 32 + 16 = 48.
    std::vector<uint8_t> b(16, 0);
    b[0] = 0x24;
    for (int k = 1; k < 8; ++k) b[k] = static_cast<uint8_t>(rng());
    prefixes.push_back({b, 32 + rng() % 17});
  }

  auto start = Clock::now();
  kh::geodata::IPSetBuilder builder;
  for (const auto& [ip, len] : prefixes) builder.Add(ip, len);
  auto set = builder.Build();
  double build = Seconds(start);
  kh::geodata::HeuristicIPMatcher matcher(set, false);

  start = Clock::now();
  PerLengthSets base;
  // One entry for each length from 0 to 32, so that during filling the position in the vector
  // equals the prefix length.
  for (int len = 0; len <= 32; ++len) base.v4.push_back({len, {}});
  for (const auto& [ip, len] : prefixes) {
    if (ip.size() != 4) continue;
    // The casts come before the shifts because a byte is promoted to signed int, where shifting by
    // 24 could reach the sign bit.
    uint32_t v = uint32_t(ip[0]) << 24 | uint32_t(ip[1]) << 16 | uint32_t(ip[2]) << 8 | ip[3];
    base.v4[len].second.insert(v & (len == 0 ? 0 : ~uint32_t{0} << (32 - len)));
  }
  // Removing the unused lengths spares Contains4 useless probes and leaves at most 13 sets. It
  // must follow the filling, since positions no longer equal lengths afterwards.
  std::erase_if(base.v4, [](const auto& p) { return p.second.empty(); });
  double base_build = Seconds(start);

  std::printf("ip prefixes: %zu (8000 IPv4 /12-/24, 2000 IPv6 /32-/48), merged into %zu + %zu ranges\n",
              prefixes.size(), set->ranges4().size(), set->ranges6().size());
  std::printf("  build                                        %8.1f ms   baseline %8.1f ms (IPv4 only)\n",
              build * 1e3, base_build * 1e3);

  // Drawn before the clock starts, so random number generation is not part of either rate.
  std::vector<std::array<uint8_t, 4>> addrs(1000000);
  for (auto& a : addrs) {
    uint32_t v = rng();
    a = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  }
  size_t hits = 0;
  auto t = Clock::now();
  for (const auto& a : addrs) hits += matcher.Match(a);
  double ours = addrs.size() / Seconds(t);
  size_t base_hits = 0;
  t = Clock::now();
  for (const auto& a : addrs) {
    base_hits += base.Contains4(uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3]);
  }
  double theirs = addrs.size() / Seconds(t);
  // Both sides hold the same IPv4 prefixes and see the same addresses, so their counts must agree.
  // This doubles as a correctness check, which reports but does not stop the run.
  if (hits != base_hits) std::printf("  MISMATCH: %zu vs %zu hits\n", hits, base_hits);
  Report("Match, IPv4", ours, theirs);

  // DNS-answer-sized lists: 8 addresses from two /24s, decided once per group.
  std::vector<kh::geodata::IPBytes> list;
  size_t lists = 0;
  t = Clock::now();
  // Takes whole groups of eight only: a million addresses make 125,000 lists.
  for (size_t i = 0; i + 8 <= addrs.size(); i += 8) {
    list.clear();
    for (size_t k = 0; k < 8; ++k) {
      // Even positions take the first three bytes of the group's first address, odd ones those of
      // its second, and each keeps its own last byte. The change is made in addrs itself, so the
      // baseline loop below, which must run after this one, sees the same lists.
      addrs[i + k][0] = addrs[i + (k & 1)][0];
      addrs[i + k][1] = addrs[i + (k & 1)][1];
      addrs[i + k][2] = addrs[i + (k & 1)][2];
      list.push_back(addrs[i + k]);
    }
    // Adds to the count from the single-address test, as the baseline does with its own, so the
    // two totals printed at the end should still be equal.
    hits += matcher.AnyMatch(list);
    ++lists;
  }
  double any = lists / Seconds(t);
  t = Clock::now();
  for (size_t i = 0; i + 8 <= addrs.size(); i += 8) {
    bool hit = false;
    // Stops at the first hit, because the question is only whether any address of the list
    // matches.
    for (size_t k = 0; k < 8 && !hit; ++k) {
      const auto& a = addrs[i + k];
      hit = base.Contains4(uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3]);
    }
    base_hits += hit;
  }
  Report("AnyMatch, lists of 8 in two /24s", any, lists / Seconds(t));
  std::printf("  (hits: %zu, baseline %zu)\n", hits, base_hits);
}

}  // namespace

int main() {
  DomainBench();
  IPBench();
  return 0;
}
