// The keyword group of the domain matcher: an Aho-Corasick automaton over reversed substring
// patterns with a 39-symbol alphabet (symbol 0 for any other byte, letters 1-26 in either case,
// "-" 27, "." 28, digits 29-38).
//
// Bytes outside the alphabet share symbol 0, so the automaton alone cannot tell "a_b" from "a*b".
// A pattern holding such a byte is therefore confirmed against the name's bytes when its node is
// reached; patterns made only of alphabet symbols need no confirmation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kh::strmatcher {

class ACAutomatonMatcherGroup {
 public:
  static constexpr int kSymbols = 39;
  static uint8_t Symbol(uint8_t byte);

  ACAutomatonMatcherGroup();

  // Building: the pattern is taken as given (the caller lower-cases it).
  void Add(std::string_view pattern, uint32_t value);
  // Completes the transitions and failure links.
  void Build();

  // Appends the values of every pattern that occurs anywhere in the name.
  void Match(std::string_view name, std::vector<uint32_t>& out) const;
  bool MatchAny(std::string_view name) const;

  size_t node_count() const { return nodes_.size(); }

 private:
  struct Node {
    std::array<uint32_t, kSymbols> next{};
    uint32_t fail = 0;   // nearest node on the failure chain that ends a pattern, 0 for none
    uint32_t match = 0;  // index into outputs_, 0 for none
  };
  // Patterns ending at one node.
  struct Output {
    std::vector<uint32_t> values;  // patterns made of alphabet symbols only
    // Patterns holding bytes outside the alphabet, with their value, confirmed byte by byte.
    std::vector<std::pair<std::string, uint32_t>> checked;
  };
  // Appends the values at `node` for a pattern occurrence starting at name[pos]; with `any`
  // returns at the first confirmed value. True when something was (or would be) appended.
  bool Collect(uint32_t node, std::string_view name, size_t pos, std::vector<uint32_t>* out) const;

  std::vector<Node> nodes_;
  std::vector<Output> outputs_;
  std::vector<uint32_t> empty_values_;  // values of the empty pattern, which every name contains
};

}  // namespace kh::strmatcher
