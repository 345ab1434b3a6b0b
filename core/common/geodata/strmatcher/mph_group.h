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
#include <unordered_set>
#include <vector>

#include "core/common/errors/result.h"

namespace kh::strmatcher {

class MphMatcherGroup {
 public:
  MphMatcherGroup();
  MphMatcherGroup(const MphMatcherGroup&) = delete;
  MphMatcherGroup& operator=(const MphMatcherGroup&) = delete;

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
  // Kinds of value, in the order they are stored per text.
  enum Kind : uint8_t { kFull = 0, kDomain = 1, kDotted = 2 };
  // The build index of the text prefix + pattern, adding it when new.
  uint32_t Intern(std::string_view prefix, std::string_view pattern);
  std::string_view BuildText(uint32_t id) const {
    return std::string_view(build_arena_).substr(build_off_[id], build_off_[id + 1] - build_off_[id]);
  }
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

  // Build data, released by Build(): the distinct texts (build index = rule index - 1) in one
  // arena, their rolling hashes, and every (text, kind, value) added.
  struct Pending {
    uint32_t id;
    Kind kind;
    uint32_t value;
  };
  struct IdHash {
    const MphMatcherGroup* group;
    size_t operator()(uint32_t id) const;
  };
  struct IdEq {
    const MphMatcherGroup* group;
    bool operator()(uint32_t a, uint32_t b) const { return group->BuildText(a) == group->BuildText(b); }
  };
  std::string build_arena_;
  std::vector<uint32_t> build_off_{0};
  std::vector<uint32_t> build_hash_;
  std::vector<Pending> pending_;
  std::unordered_set<uint32_t, IdHash, IdEq> index_;
};

}  // namespace kh::strmatcher
