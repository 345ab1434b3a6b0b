#include "core/common/geodata/strmatcher/mph_group.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <span>

#include "core/common/geodata/strmatcher/strmatcher.h"

namespace kh::strmatcher {

namespace {

constexpr uint32_t kPrime = 16777619;

// Smallest power of two strictly greater than n; 1 when n <= 1.
uint32_t PowerAbove(size_t n) {
  if (n <= 1) return 1;
  uint32_t p = 1;
  while (p <= n) p <<= 1;
  return p;
}

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

uint32_t MphMatcherGroup::RollingHash(std::string_view text) {
  uint32_t h = 0;
  for (size_t i = text.size(); i-- > 0;) h = h * kPrime + static_cast<uint8_t>(text[i]);
  return h;
}

// MurmurHash64A: fast on short texts, well mixed, and the seed changes every output bit.
uint64_t MphMatcherGroup::SeededHash(std::string_view text, uint32_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  const size_t len = text.size();
  uint64_t h = seed ^ (len * m);
  const char* p = text.data();
  const char* end = p + (len & ~size_t{7});
  for (; p != end; p += 8) {
    uint64_t k = Load64(p);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const auto* tail = reinterpret_cast<const uint8_t*>(p);
  switch (len & 7) {
    case 7: h ^= uint64_t(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= uint64_t(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= uint64_t(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= uint64_t(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= uint64_t(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= uint64_t(tail[1]) << 8; [[fallthrough]];
    case 1: h ^= uint64_t(tail[0]); h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

MphMatcherGroup::MphMatcherGroup() : index_(0, IdHash{this}, IdEq{this}) {}

size_t MphMatcherGroup::IdHash::operator()(uint32_t id) const {
  // Seeded per process, so that crafted pattern lists cannot aim at the set's buckets.
  static const uint32_t seed = std::random_device{}();
  return static_cast<size_t>(SeededHash(group->BuildText(id), seed));
}

uint32_t MphMatcherGroup::Intern(std::string_view prefix, std::string_view pattern) {
  // Append the text as a candidate; drop it again when it is already known.
  const auto id = static_cast<uint32_t>(build_off_.size() - 1);
  build_arena_.append(prefix);
  build_arena_.append(pattern);
  build_off_.push_back(static_cast<uint32_t>(build_arena_.size()));
  auto [it, inserted] = index_.insert(id);
  if (!inserted) {
    build_arena_.resize(build_off_[id]);
    build_off_.pop_back();
    return *it;
  }
  build_hash_.push_back(RollingHash(BuildText(id)));
  return id;
}

void MphMatcherGroup::AddFull(std::string_view pattern, uint32_t value) {
  pending_.push_back({Intern({}, pattern), kFull, value});
}

void MphMatcherGroup::AddDomain(std::string_view pattern, uint32_t value) {
  pending_.push_back({Intern({}, pattern), kDomain, value});
  pending_.push_back({Intern(".", pattern), kDotted, value});
}

Result<void> MphMatcherGroup::Build() {
  const size_t n = build_hash_.size();
  index_ = decltype(index_)(0, IdHash{this}, IdEq{this});

  // Texts: rule i + 1 is build text i; rule 0 is the empty placeholder.
  arena_ = std::move(build_arena_);
  rule_off_.assign(1, 0);
  rule_off_.insert(rule_off_.end(), build_off_.begin(), build_off_.end());
  build_off_ = {0};

  // Values grouped by rule and kind (a counting sort that keeps the order of adding).
  std::vector<uint32_t> start(3 * n + 1, 0);
  for (const Pending& p : pending_) ++start[3 * p.id + p.kind + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  values_.assign(pending_.size(), 0);
  val_off_.assign(n + 2, 0);
  suffix_off_.assign(n + 2, 0);
  for (size_t id = 0; id < n; ++id) {
    val_off_[id + 1] = start[3 * id];
    suffix_off_[id + 1] = start[3 * id + kDotted];
  }
  val_off_[n + 1] = static_cast<uint32_t>(pending_.size());
  for (const Pending& p : pending_) values_[start[3 * p.id + p.kind]++] = p.value;
  pending_ = {};

  const uint32_t size0 = PowerAbove(n / 4);
  const uint32_t size1 = PowerAbove(n);
  level0_mask_ = size0 - 1;
  level1_mask_ = size1 - 1;
  level0_.assign(size0, 0);
  level1_.assign(size1, 0);

  // Rules by first-level bucket, and the buckets from the largest down.
  std::vector<uint32_t> bucket_start(size0 + 1, 0);
  for (uint32_t h : build_hash_) ++bucket_start[(h & level0_mask_) + 1];
  for (size_t b = 1; b <= size0; ++b) bucket_start[b] += bucket_start[b - 1];
  std::vector<uint32_t> by_bucket(n);
  {
    std::vector<uint32_t> fill(bucket_start.begin(), bucket_start.end() - 1);
    for (uint32_t id = 0; id < n; ++id) by_bucket[fill[build_hash_[id] & level0_mask_]++] = id + 1;
  }
  build_hash_ = {};
  std::vector<uint32_t> order(size0);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return bucket_start[a + 1] - bucket_start[a] > bucket_start[b + 1] - bucket_start[b];
  });

  // Honest inputs settle after a few hashes per pattern; texts crafted to share one first-level
  // bucket never do, so the search has a budget (in bytes hashed) and the build fails instead of
  // spinning.
  uint64_t budget = 64 * (uint64_t{arena_.size()} + 8 * uint64_t{n}) + (uint64_t{1} << 26);
  std::vector<uint32_t> slots;
  for (uint32_t b : order) {
    std::span<const uint32_t> bucket(by_bucket.data() + bucket_start[b], bucket_start[b + 1] - bucket_start[b]);
    if (bucket.empty()) break;
    for (uint32_t seed = 0;; ++seed) {
      slots.clear();
      bool fits = true;
      for (uint32_t rule : bucket) {
        const uint64_t cost = Rule(rule).size() + 8;
        if (budget < cost) {
          return Error::New(kCaller, "exact-name table of ", n, " patterns does not settle; too many hash collisions");
        }
        budget -= cost;
        uint32_t slot = static_cast<uint32_t>(SeededHash(Rule(rule), seed)) & level1_mask_;
        if (level1_[slot] != 0) {
          fits = false;
          break;
        }
        level1_[slot] = rule;
        slots.push_back(slot);
      }
      if (fits) {
        level0_[b] = seed;
        break;
      }
      for (uint32_t s : slots) level1_[s] = 0;
    }
  }
  return Ok();
}

uint32_t MphMatcherGroup::Lookup(std::string_view text, uint32_t h) const {
  uint32_t seed = level0_[h & level0_mask_];
  uint32_t candidate = level1_[static_cast<uint32_t>(SeededHash(text, seed)) & level1_mask_];
  if (candidate == 0 || Rule(candidate) != text) return 0;
  return candidate;
}

void MphMatcherGroup::Match(std::string_view name, std::vector<uint32_t>& out) const {
  if (level1_.empty()) return;
  // Suffix hits are found shortest first; they are reported longest first after the whole name.
  uint32_t suffix_hits[64];
  size_t hit_count = 0;
  std::vector<uint32_t> more_hits;
  uint32_t h = 0;
  for (size_t i = name.size(); i-- > 0;) {
    h = h * kPrime + static_cast<uint8_t>(name[i]);
    if (name[i] != '.' || i == 0) continue;  // a leading dot is covered by the whole-name probe
    if (uint32_t rule = Lookup(name.substr(i), h)) {
      if (hit_count < std::size(suffix_hits)) {
        suffix_hits[hit_count++] = rule;
      } else {
        more_hits.push_back(rule);
      }
    }
  }
  if (uint32_t rule = Lookup(name, h)) {
    out.insert(out.end(), values_.begin() + val_off_[rule], values_.begin() + val_off_[rule + 1]);
  }
  for (size_t k = more_hits.size(); k-- > 0;) {
    uint32_t rule = more_hits[k];
    out.insert(out.end(), values_.begin() + suffix_off_[rule], values_.begin() + val_off_[rule + 1]);
  }
  for (size_t k = hit_count; k-- > 0;) {
    uint32_t rule = suffix_hits[k];
    out.insert(out.end(), values_.begin() + suffix_off_[rule], values_.begin() + val_off_[rule + 1]);
  }
}

bool MphMatcherGroup::MatchAny(std::string_view name) const {
  if (level1_.empty()) return false;
  uint32_t h = 0;
  for (size_t i = name.size(); i-- > 0;) {
    h = h * kPrime + static_cast<uint8_t>(name[i]);
    if (name[i] != '.' || i == 0) continue;
    if (uint32_t rule = Lookup(name.substr(i), h); rule && suffix_off_[rule] != val_off_[rule + 1]) return true;
  }
  return Lookup(name, h) != 0;
}

}  // namespace kh::strmatcher
