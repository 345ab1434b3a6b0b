// The exact-name table of the domain matcher: full patterns and domain patterns in one two-level
// hash-and-displace table (a minimal perfect hash over the distinct pattern texts).
//
// A name is looked up once whole and once per dot, as the suffix that starts at that dot, so the
// cost of a match is one probe per label whatever the number of patterns. A domain pattern "p" is
// stored as "p" and ".p". A whole-name probe reports every value of the text it hits; a suffix
// probe only the values stored under the dotted form ".p", so a full pattern, or a domain pattern
// that itself begins with a dot, never hits as a suffix by accident.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/errors/result.h"

namespace kh::strmatcher {

class MphMatcherGroup {
 public:
  // Building. Patterns are taken as given (the caller lower-cases them). Adding a text twice only
  // adds another value.
  void AddFull(std::string_view pattern, uint32_t value);
  void AddDomain(std::string_view pattern, uint32_t value);
  // Lays out the table and releases the build data. Fails only when the pattern set defeats the
  // displacement search within its work budget (crafted hash collisions).
  Result<void> Build();

  // Appends the values of every hit: the whole name first, then longer suffixes before shorter.
  void Match(std::string_view name, std::vector<uint32_t>& out) const;
  bool MatchAny(std::string_view name) const;

  // Number of distinct pattern texts.
  size_t size() const { return rule_off_.empty() ? 0 : rule_off_.size() - 2; }

  // Rolling hash of a text: for each byte from the last to the first, h = h * 16777619 + byte.
  static uint32_t RollingHash(std::string_view text);
  // Seeded 64-bit string hash used for the second level.
  static uint64_t SeededHash(std::string_view text, uint32_t seed);

 private:
  struct RuleInfo {
    std::string text;
    uint32_t hash = 0;
    std::vector<uint32_t> full;
    std::vector<uint32_t> domain;  // domain patterns equal to the text
    std::vector<uint32_t> dotted;  // domain patterns "p" stored under ".p"
  };
  RuleInfo& Info(std::string_view pattern);
  // Index of the rule whose text equals `text` (rolling hash `h`), 0 for none.
  uint32_t Lookup(std::string_view text, uint32_t h) const;
  std::string_view Rule(uint32_t i) const {
    return std::string_view(arena_).substr(rule_off_[i], rule_off_[i + 1] - rule_off_[i]);
  }

  // Built form. Rule i (1-based; 0 is the "no match" placeholder) has its text at
  // arena_[rule_off_[i], rule_off_[i+1]) and its values at values_[val_off_[i], val_off_[i+1]):
  // full values, then domain values, the dotted ones (reported for suffixes) from suffix_off_[i].
  std::string arena_;
  std::vector<uint32_t> rule_off_;
  std::vector<uint32_t> val_off_;
  std::vector<uint32_t> suffix_off_;
  std::vector<uint32_t> values_;
  std::vector<uint32_t> level0_;
  uint32_t level0_mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1_mask_ = 0;

  // Build data, released by Build().
  std::vector<RuleInfo> infos_;
  std::unordered_map<std::string, uint32_t> index_;
};

}  // namespace kh::strmatcher
