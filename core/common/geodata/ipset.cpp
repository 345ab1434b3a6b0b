/*
 * Turns prefixes into inclusive address ranges and answers containment by binary search. Add masks
 * a prefix into a lo..hi pair; Build sorts and merges the pairs, measures the longest prefix
 * needed to cover them, then moves both lists into the new set. Merging has to come first, because
 * the measurement and the search both rely on sorted, disjoint ranges.
 */
#include "core/common/geodata/ipset.h"

#include <algorithm>

#include "core/common/geodata/log.h"
#include "core/common/geodata/rules.h"

namespace kh::geodata {

namespace {

template <typename U>
int CountTrailingZeros(U v, int bits) {
  // Address 0 is aligned to a block of any size, and without this return the loop below would not
  // end.
  if (v == 0) return bits;
  int n = 0;
  while ((v & 1) == 0) {
    v >>= 1;
    ++n;
  }
  return n;
}

template <typename Range, typename U>
void Merge(std::vector<Range>& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  size_t out = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (out > 0) {
      Range& last = ranges[out - 1];
      // Overlapping or adjacent; the all-ones end has no successor.
      if (last.hi == static_cast<U>(~U{0}) || ranges[i].lo <= last.hi + 1) {
        last.hi = std::max(last.hi, ranges[i].hi);
        continue;
      }
    }
    ranges[out++] = ranges[i];
  }
  ranges.resize(out);
}

// The longest prefix among the minimal prefixes covering the ranges.
template <typename Range, typename U>
uint8_t MaxPrefix(const std::vector<Range>& ranges, int bits) {
  if (ranges.empty()) return IPSet::kNoPrefix;
  int longest = 0;
  for (const auto& r : ranges) {
    U cur = r.lo;
    for (;;) {
      // The largest aligned block starting at cur that stays inside the range.
      const U span = r.hi - cur;  // addresses left, minus one
      int k = CountTrailingZeros<U>(cur, bits);
      while (k > 0 && (k == bits ? span != static_cast<U>(~U{0}) : ((U{1} << k) - 1) > span)) --k;
      longest = std::max(longest, bits - k);
      if (k == bits) break;
      const U block = (U{1} << k) - 1;
      if (block == span) break;
      cur += block + 1;
    }
  }
  return longest == 0 ? IPSet::kOnlyDefault : static_cast<uint8_t>(longest);
}

// The ranges are disjoint, so the last one starting at or before `ip` is the sole candidate.
template <typename Range, typename U>
bool Contains(const std::vector<Range>& ranges, U ip) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), ip, [](U v, const Range& r) { return v < r.lo; });
  return it != ranges.begin() && ip <= std::prev(it)->hi;
}

}  // namespace

bool IPSet::Contains4(uint32_t ip) const { return Contains<Range4, uint32_t>(v4_, ip); }
bool IPSet::Contains6(uint128 ip) const { return Contains<Range6, uint128>(v6_, ip); }

void IPSetBuilder::Add(std::span<const uint8_t> ip, uint32_t prefix) {
  if (ip.size() != 4 && ip.size() != 16) {
    Log(Severity::Error, "ignore invalid IP byte slice: " + IPBytesText(ip));
    return;
  }
  const uint32_t bits = ip.size() * 8;
  if (prefix > bits) {
    Log(Severity::Error, "ignore created invalid prefix from addr " + IPBytesText(ip) + " and length " +
                             std::to_string(prefix));
    return;
  }
  if (ip.size() == 4) {
    uint32_t v = uint32_t(ip[0]) << 24 | uint32_t(ip[1]) << 16 | uint32_t(ip[2]) << 8 | ip[3];
    uint32_t host = prefix == 0 ? ~uint32_t{0} : (prefix == 32 ? 0 : (~uint32_t{0} >> prefix));
    v4_.push_back({v & ~host, (v & ~host) | host});
  } else {
    uint128 v = 0;
    for (uint8_t b : ip) v = v << 8 | b;
    uint128 host = prefix == 0 ? ~uint128{0} : (prefix == 128 ? 0 : (~uint128{0} >> prefix));
    v6_.push_back({v & ~host, (v & ~host) | host});
  }
}

std::shared_ptr<const IPSet> IPSetBuilder::Build() {
  auto set = std::make_shared<IPSet>();
  Merge<IPSet::Range4, uint32_t>(v4_);
  Merge<IPSet::Range6, uint128>(v6_);
  set->max4_ = MaxPrefix<IPSet::Range4, uint32_t>(v4_, 32);
  set->max6_ = MaxPrefix<IPSet::Range6, uint128>(v6_, 128);
  set->v4_ = std::move(v4_);
  set->v6_ = std::move(v6_);
  v4_ = {};
  v6_ = {};
  return set;
}

}  // namespace kh::geodata
