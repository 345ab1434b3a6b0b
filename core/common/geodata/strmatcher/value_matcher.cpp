/*
 * Sorts patterns by kind into an exact table, a keyword automaton and an expression list, and puts
 * each name to the groups that exist. Add creates a group on first use, Build finishes them, and
 * Match lets each append its values to one shared vector. The expression list keeps its compiled
 * expressions even after they are merged into an RE2::Set, because they hold the values and serve
 * as the fallback.
 */
#include "core/common/geodata/strmatcher/value_matcher.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

#include <string>

#include "core/common/geodata/strmatcher/ac_automaton.h"
#include "core/common/geodata/strmatcher/mph_group.h"

namespace kh::strmatcher {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The explicit range test does not depend on the locale, and it leaves the bytes of UTF-8
    // sequences alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string TypeName(Type t) {
  switch (t) {
    case Type::Substr: return "Substr";
    case Type::Regex: return "Regex";
    case Type::Domain: return "Domain";
    case Type::Full: return "Full";
  }
  return std::to_string(static_cast<int32_t>(t));
}

struct SimpleMatcherGroup::Combined {
  // UNANCHORED makes the set search anywhere in the name, as PartialMatch does in the fallback.
  explicit Combined(const RE2::Options& o) : set(o, RE2::UNANCHORED) {}
  RE2::Set set;
};

SimpleMatcherGroup::SimpleMatcherGroup() = default;
// Defined here because destroying the unique_ptr members needs the complete Combined and RE2
// types, which the header only declares.
SimpleMatcherGroup::~SimpleMatcherGroup() = default;

void SimpleMatcherGroup::Build() {
  RE2::Options options;
  options.set_log_errors(false);
  auto combined = std::make_unique<Combined>(options);
  for (const auto& [re, value] : matchers_) {
    // The set numbers its expressions from 0 in the order they are added, so a set index is also
    // an index into matchers_. A refused expression would shift that numbering, so the whole set
    // is given up and combined_ stays null.
    if (combined->set.Add(re->pattern(), nullptr) < 0) return;
  }
  if (combined->set.Compile()) combined_ = std::move(combined);
}

Result<void> SimpleMatcherGroup::Add(std::string_view expression, uint32_t value) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(expression.data(), expression.size()), options);
  if (!re->ok()) return Error::New(kCaller, "error parsing regexp: ", re->error());
  matchers_.emplace_back(std::move(re), value);
  return Ok();
}

void SimpleMatcherGroup::Match(std::string_view name, std::vector<uint32_t>& out) const {
  re2::StringPiece input(name.data(), name.size());
  if (combined_) {
    std::vector<int> hits;
    RE2::Set::ErrorInfo error{};
    bool any = combined_->set.Match(input, &hits, &error);
    // A false result can mean no hit or a failed run; only the error kind tells them apart.
    // Nothing has been appended to out yet, so the loop below can start afresh without repeating
    // values.
    if (error.kind == RE2::Set::kNoError) {
      if (any) {
        // The set does not promise an order; sorted indexes bring back insertion order, so hits
        // {3, 1} report expression 1 before 3.
        std::sort(hits.begin(), hits.end());
        for (int i : hits) out.push_back(matchers_[static_cast<size_t>(i)].second);
      }
      return;
    }
  }
  for (const auto& [re, value] : matchers_) {
    if (RE2::PartialMatch(input, *re)) out.push_back(value);
  }
}

bool SimpleMatcherGroup::MatchAny(std::string_view name) const {
  re2::StringPiece input(name.data(), name.size());
  if (combined_) {
    RE2::Set::ErrorInfo error{};
    bool any = combined_->set.Match(input, nullptr, &error);
    if (error.kind == RE2::Set::kNoError) return any;
  }
  for (const auto& [re, value] : matchers_) {
    if (RE2::PartialMatch(input, *re)) return true;
  }
  return false;
}

MphValueMatcher::MphValueMatcher() = default;
MphValueMatcher::~MphValueMatcher() = default;

Result<void> MphValueMatcher::Add(Type type, std::string_view pattern, uint32_t value) {
  switch (type) {
    case Type::Substr:
      if (!keywords_) keywords_ = std::make_unique<ACAutomatonMatcherGroup>();
      keywords_->Add(ToLower(pattern), value);
      return Ok();
    case Type::Regex: {
      // A failed first add leaves no empty group behind.
      bool created = !expressions_;
      if (created) expressions_ = std::make_unique<SimpleMatcherGroup>();
      // The expression is passed on without lower-casing, which would turn "\D" into "\d" and
      // change its meaning.
      auto added = expressions_->Add(pattern, value);
      if (!added.ok() && created) expressions_.reset();
      return added;
    }
    case Type::Domain:
      if (!exact_) exact_ = std::make_unique<MphMatcherGroup>();
      exact_->AddDomain(ToLower(pattern), value);
      return Ok();
    case Type::Full:
      if (!exact_) exact_ = std::make_unique<MphMatcherGroup>();
      exact_->AddFull(ToLower(pattern), value);
      return Ok();
  }
  return Error::New(kCaller, "unknown domain type: ", TypeName(type));
}

Result<void> MphValueMatcher::Build() {
  if (exact_) KH_TRY(exact_->Build());
  if (keywords_) keywords_->Build();
  if (expressions_) expressions_->Build();
  return Ok();
}

std::vector<uint32_t> MphValueMatcher::Match(std::string_view name) const {
  std::vector<uint32_t> out;
  Match(name, out);
  return out;
}

void MphValueMatcher::Match(std::string_view name, std::vector<uint32_t>& out) const {
  // Values are appended; whatever the caller already has in out stays.
  if (exact_) exact_->Match(name, out);
  if (keywords_) keywords_->Match(name, out);
  if (expressions_) expressions_->Match(name, out);
}

bool MphValueMatcher::MatchAny(std::string_view name) const {
  return (exact_ && exact_->MatchAny(name)) || (keywords_ && keywords_->MatchAny(name)) ||
         (expressions_ && expressions_->MatchAny(name));
}

}  // namespace kh::strmatcher
