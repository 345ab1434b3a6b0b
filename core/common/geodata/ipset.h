// Prefix sets: the IPv4 and IPv6 address ranges covered by a list of prefixes, merged into sorted,
// disjoint, non-adjacent ranges with a containment test.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kh::geodata {

using uint128 = unsigned __int128;

class IPSet {
 public:
  // `max4`/`max6`: the longest prefix length among the minimal prefixes that cover the family's
  // ranges; kNoPrefix when the family has none, kOnlyDefault when its only prefix is /0.
  static constexpr uint8_t kNoPrefix = 255;
  static constexpr uint8_t kOnlyDefault = 254;

  bool Contains4(uint32_t ip) const;
  bool Contains6(uint128 ip) const;
  uint8_t max4() const { return max4_; }
  uint8_t max6() const { return max6_; }

  struct Range4 { uint32_t lo, hi; };
  struct Range6 { uint128 lo, hi; };
  const std::vector<Range4>& ranges4() const { return v4_; }
  const std::vector<Range6>& ranges6() const { return v6_; }

 private:
  friend class IPSetBuilder;
  std::vector<Range4> v4_;
  std::vector<Range6> v6_;
  uint8_t max4_ = kNoPrefix;
  uint8_t max6_ = kNoPrefix;
};

class IPSetBuilder {
 public:
  // Adds the prefix `ip`/`prefix`, masked. Bytes of another length than 4 or 16 are skipped with
  // an Error log "ignore invalid IP byte slice: " + bytes; a prefix longer than the family allows
  // with "ignore created invalid prefix from addr " + address + " and length " + length.
  void Add(std::span<const uint8_t> ip, uint32_t prefix);
  // Merges overlapping and adjacent ranges and computes max4/max6.
  std::shared_ptr<const IPSet> Build();

 private:
  std::vector<IPSet::Range4> v4_;
  std::vector<IPSet::Range6> v6_;
};

}  // namespace kh::geodata
