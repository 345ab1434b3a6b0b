/*
 * Finds the keyword patterns that occur in a name in one pass from its last byte to its first. Add
 * stores each pattern backwards as a path in a trie, and Build fills every missing edge, so
 * matching follows exactly one edge per byte. All patterns must be added before Build, which is
 * run once: afterwards Add could no longer tell a real child from a filled-in edge.
 */
#include "core/common/geodata/strmatcher/ac_automaton.h"

#include <deque>

namespace kh::strmatcher {

namespace {

constexpr std::array<uint8_t, 256> MakeSymbols() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 1);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 1);
  t['-'] = 27;
  t['.'] = 28;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0' + 29);
  return t;
}
constexpr std::array<uint8_t, 256> kSymbolOf = MakeSymbols();

}  // namespace

uint8_t ACAutomatonMatcherGroup::Symbol(uint8_t byte) { return kSymbolOf[byte]; }

// Creates the root and a blank output at index 0, which lets 0 stand for "none" in edges, fail and
// match.
ACAutomatonMatcherGroup::ACAutomatonMatcherGroup() : nodes_(1), outputs_(1) {}

void ACAutomatonMatcherGroup::Add(std::string_view pattern, uint32_t value) {
  // An empty pattern would end at the root, whose match must stay 0, so its values are kept apart.
  if (pattern.empty()) {
    empty_values_.push_back(value);
    return;
  }
  uint32_t node = 0;
  bool outside = false;
  for (size_t i = pattern.size(); i-- > 0;) {
    uint8_t s = kSymbolOf[static_cast<uint8_t>(pattern[i])];
    outside |= s == 0;
    if (nodes_[node].next[s] == 0) {
      nodes_[node].next[s] = static_cast<uint32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    node = nodes_[node].next[s];
  }
  // Patterns with equal symbols share a node and its output, such as "a_b" and "a*b", or the same
  // pattern added twice.
  if (nodes_[node].match == 0) {
    nodes_[node].match = static_cast<uint32_t>(outputs_.size());
    outputs_.emplace_back();
  }
  auto& output = outputs_[nodes_[node].match];
  if (outside) {
    output.checked.emplace_back(std::string(pattern), value);
  } else {
    output.values.push_back(value);
  }
}

void ACAutomatonMatcherGroup::Build() {
  // During the breadth-first pass `link` is the plain failure link; `fail` becomes the nearest
  // pattern-ending node along it. A missing edge takes the edge of the failure node.
  std::vector<uint32_t> link(nodes_.size(), 0);
  std::deque<uint32_t> queue;
  // The root's children keep link 0; handled by the main loop, they would link to themselves.
  for (int s = 0; s < kSymbols; ++s) {
    if (uint32_t child = nodes_[0].next[s]) queue.push_back(child);
  }
  while (!queue.empty()) {
    uint32_t u = queue.front();
    queue.pop_front();
    for (int s = 0; s < kSymbols; ++s) {
      uint32_t v = nodes_[u].next[s];
      uint32_t via_fail = nodes_[link[u]].next[s];
      if (v == 0) {
        // The failure node is shallower than u, so its row is already complete.
        nodes_[u].next[s] = via_fail;
        continue;
      }
      link[v] = via_fail;
      nodes_[v].fail = nodes_[via_fail].match ? via_fail : nodes_[via_fail].fail;
      queue.push_back(v);
    }
  }
}

bool ACAutomatonMatcherGroup::Collect(uint32_t node, std::string_view name, size_t pos,
                                      std::vector<uint32_t>* out) const {
  const auto& output = outputs_[nodes_[node].match];
  bool hit = !output.values.empty();
  if (out) out->insert(out->end(), output.values.begin(), output.values.end());
  else if (hit) return true;
  for (const auto& [pattern, value] : output.checked) {
    // The automaton already matched every alphabet symbol; only the outside bytes need a look.
    bool same = true;
    for (size_t k = 0; k < pattern.size() && same; ++k) {
      // The name is read backwards, so pos is where the occurrence starts and pattern[k] lines up
      // with name[pos + k].
      if (kSymbolOf[static_cast<uint8_t>(pattern[k])] == 0) same = pattern[k] == name[pos + k];
    }
    if (!same) continue;
    hit = true;
    if (!out) return true;
    out->push_back(value);
  }
  return hit;
}

// Repeats are kept: "ab" in "abab" appends its value twice. At each position the shorter patterns
// on the failure chain come before the node's own.
void ACAutomatonMatcherGroup::Match(std::string_view name, std::vector<uint32_t>& out) const {
  out.insert(out.end(), empty_values_.begin(), empty_values_.end());
  uint32_t node = 0;
  for (size_t i = name.size(); i-- > 0;) {
    node = nodes_[node].next[kSymbolOf[static_cast<uint8_t>(name[i])]];
    for (uint32_t f = nodes_[node].fail; f != 0; f = nodes_[f].fail) Collect(f, name, i, &out);
    if (nodes_[node].match) Collect(node, name, i, &out);
  }
}

bool ACAutomatonMatcherGroup::MatchAny(std::string_view name) const {
  if (!empty_values_.empty()) return true;
  uint32_t node = 0;
  for (size_t i = name.size(); i-- > 0;) {
    node = nodes_[node].next[kSymbolOf[static_cast<uint8_t>(name[i])]];
    for (uint32_t f = nodes_[node].fail; f != 0; f = nodes_[f].fail) {
      if (Collect(f, name, i, nullptr)) return true;
    }
    if (nodes_[node].match && Collect(node, name, i, nullptr)) return true;
  }
  return false;
}

}  // namespace kh::strmatcher
