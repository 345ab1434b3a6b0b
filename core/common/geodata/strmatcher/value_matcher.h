// The combined domain matcher: up to three groups, each created when its first pattern arrives:
// the exact-name table (full and domain patterns), the keyword automaton (substring patterns) and
// the list of regular expressions in insertion order.
//
// Build with Add() and Build() on one thread; the built matcher is immutable and its Match and
// MatchAny may run from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/geodata/strmatcher/strmatcher.h"

namespace re2 {
class RE2;
}

namespace kh::strmatcher {

class MphMatcherGroup;
class ACAutomatonMatcherGroup;

// Regular expressions in insertion order. Matching runs all of them in one pass of a combined
// automaton (RE2::Set); when that automaton runs out of memory the expressions are tried one by
// one, with the same answers.
class SimpleMatcherGroup {
 public:
  SimpleMatcherGroup();
  ~SimpleMatcherGroup();
  // Compiles the expression; fails with the compiler's message.
  Result<void> Add(std::string_view expression, uint32_t value);
  // Builds the combined automaton (without it, matching tries the expressions one by one).
  void Build();
  void Match(std::string_view name, std::vector<uint32_t>& out) const;
  bool MatchAny(std::string_view name) const;

 private:
  struct Combined;
  std::vector<std::pair<std::unique_ptr<re2::RE2>, uint32_t>> matchers_;
  std::unique_ptr<Combined> combined_;
};

class MphValueMatcher {
 public:
  MphValueMatcher();
  ~MphValueMatcher();
  MphValueMatcher(const MphValueMatcher&) = delete;
  MphValueMatcher& operator=(const MphValueMatcher&) = delete;

  // Adds one pattern with its value. Patterns other than expressions are lower-cased. Fails for an
  // expression that does not compile ("error parsing regexp: ...") and for an unknown kind
  // ("unknown domain type: " + kind); the matcher is unchanged then.
  Result<void> Add(Type type, std::string_view pattern, uint32_t value);
  // Finishes the groups (exact table first, then the automaton) and drops the build data.
  Result<void> Build();

  // Values of every matching pattern: exact-table values, then keyword values, then expression
  // values; a value may repeat.
  std::vector<uint32_t> Match(std::string_view name) const;
  void Match(std::string_view name, std::vector<uint32_t>& out) const;
  // Whether any pattern matches; stops at the first hit.
  bool MatchAny(std::string_view name) const;

 private:
  std::unique_ptr<MphMatcherGroup> exact_;
  std::unique_ptr<ACAutomatonMatcherGroup> keywords_;
  std::unique_ptr<SimpleMatcherGroup> expressions_;
};

}  // namespace kh::strmatcher
