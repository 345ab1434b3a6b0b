/*
 * Tests the matchers from small hand-written cases up to a plain reference model, 20000 generated
 * names and a set of colliding patterns. Built gives each pattern its index as value, so a set of
 * returned values reads as positions in the pattern list. NaiveMatch spells out each kind with
 * string operations or one RE2 call, and the random test holds the combined matcher to its
 * answers. Sorted drops order and repeats, so order is checked only where raw vectors are
 * compared.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_set>

#include "core/common/geodata/strmatcher/ac_automaton.h"
#include "core/common/geodata/strmatcher/mph_group.h"
#include "core/common/geodata/strmatcher/value_matcher.h"

namespace kh::strmatcher {
namespace {

struct Pattern {
  Type type;
  std::string text;
};

// A gtest ASSERT returns without a value and would not compile in this function, hence EXPECT. The
// error text is evaluated only when a check fails.
std::unique_ptr<MphValueMatcher> Built(const std::vector<Pattern>& patterns) {
  auto m = std::make_unique<MphValueMatcher>();
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto added = m->Add(patterns[i].type, patterns[i].text, static_cast<uint32_t>(i));
    EXPECT_TRUE(added.ok()) << added.error().String();
  }
  auto built = m->Build();
  EXPECT_TRUE(built.ok()) << built.error().String();
  return m;
}

std::set<uint32_t> Sorted(const std::vector<uint32_t>& v) { return {v.begin(), v.end()}; }

// The meaning of each kind, written as plainly as possible.
bool NaiveMatch(const Pattern& p, std::string_view name) {
  if (p.type == Type::Regex) {
    // Keyed by the expression's text, so the many names of a round share one compile; a new key
    // starts out null.
    static std::map<std::string, std::unique_ptr<RE2>> compiled;
    auto& re = compiled[p.text];
    if (!re) {
      RE2::Options o;
      o.set_log_errors(false);
      re = std::make_unique<RE2>(p.text, o);
    }
    return re->ok() && RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re);
  }
  std::string pattern = ToLower(p.text);
  switch (p.type) {
    case Type::Full: return name == pattern;
    case Type::Domain:
      // For "a.b.org" and "b.org" the lengths are 7 and 5, so the byte at 7 - 5 - 1 = 1 must be
      // the dot. In "ab.org" the byte at index 0 is 'a', and the name is refused.
      return name == pattern ||
             (name.size() > pattern.size() && name.ends_with(pattern) && name[name.size() - pattern.size() - 1] == '.');
    case Type::Substr: return name.find(pattern) != std::string_view::npos;
    default: return false;
  }
}

std::set<uint32_t> Naive(const std::vector<Pattern>& patterns, std::string_view name) {
  std::set<uint32_t> out;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (NaiveMatch(patterns[i], name)) out.insert(static_cast<uint32_t>(i));
  }
  return out;
}

TEST(StrMatcher, KindsOfPattern) {
  const std::vector<Pattern> patterns = {
      {Type::Domain, "example.com"},     // 0
      {Type::Full, "Full.Example.org"},  // 1: lower-cased when added
      {Type::Substr, "shop"},            // 2
      {Type::Regex, "^ads?\\d+\\."},     // 3
      {Type::Full, ".example.net"},      // 4: a full pattern is never a suffix
  };
  auto m = Built(patterns);
  struct Case {
    std::string name;
    std::set<uint32_t> want;
  } cases[] = {
      {"example.com", {0}},
      {"sub.example.com", {0}},
      {"badexample.com", {}},
      {"example.com.evil", {}},
      {"full.example.org", {1}},
      {"a.full.example.org", {}},
      {"shop.example.org", {2}},
      {"myshop.example.com", {0, 2}},
      {"ad12.tracker", {3}},
      {"xad12.tracker", {}},
      {"a.example.net", {}},
      {".example.net", {4}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sorted(m->Match(c.name)), c.want) << c.name;
    EXPECT_EQ(m->MatchAny(c.name), !c.want.empty()) << c.name;
  }
}

TEST(StrMatcher, ExactValuesComeMostSpecificFirst) {
  MphMatcherGroup g;
  // The patterns go in from shortest to longest, so insertion order alone cannot give the expected
  // result. Values 3 and 5 share one text and keep their order, while 4, added between them, comes
  // after both as a domain value.
  g.AddDomain("com", 1);
  g.AddDomain("example.com", 2);
  g.AddFull("a.example.com", 3);
  g.AddDomain("a.example.com", 4);
  g.AddFull("a.example.com", 5);
  ASSERT_TRUE(g.Build().ok());
  std::vector<uint32_t> out;
  g.Match("a.example.com", out);
  // Whole name: full values, then domain values; then the longer suffix before the shorter.
  EXPECT_EQ(out, (std::vector<uint32_t>{3, 5, 4, 2, 1}));
}

TEST(StrMatcher, KeywordBytesOutsideTheAlphabetAreCompared) {
  // "_" and "*" share one automaton symbol; the match still tells them apart.
  auto m = Built({{Type::Substr, "a_b"}, {Type::Substr, "a*b"}, {Type::Substr, "x-y"}});
  EXPECT_EQ(Sorted(m->Match("1a_b2")), (std::set<uint32_t>{0}));
  EXPECT_EQ(Sorted(m->Match("1a*b2")), (std::set<uint32_t>{1}));
  EXPECT_FALSE(m->MatchAny("a/b"));
  EXPECT_TRUE(m->MatchAny("..x-y.."));
  // Letters match in either case.
  EXPECT_TRUE(m->MatchAny("A_B"));
}

TEST(StrMatcher, EmptyKeywordMatchesEveryName) {
  auto m = Built({{Type::Substr, ""}, {Type::Domain, "x.org"}});
  EXPECT_EQ(Sorted(m->Match("anything")), (std::set<uint32_t>{0}));
  EXPECT_TRUE(m->MatchAny(""));
}

TEST(StrMatcher, BadExpressionAndUnknownKindFailTheAdd) {
  MphValueMatcher m;
  auto bad = m.Add(Type::Regex, "(unclosed", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().String().find("error parsing regexp: "), std::string::npos) << bad.error().String();
  auto unknown = m.Add(static_cast<Type>(7), "x", 0);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown domain type: 7");
  // Both adds failed, so no group exists: the build has nothing to do and no name can match.
  ASSERT_TRUE(m.Build().ok());
  EXPECT_FALSE(m.MatchAny("unclosed"));
}

// The combined automaton and the one-by-one fallback give the same values in the same order.
TEST(StrMatcher, ExpressionGroupWithAndWithoutCombinedAutomaton) {
  const char* expressions[] = {"^a", "b$", "a.b", "(x|y)+z", "^[^.]*$", "\\d{2}"};
  SimpleMatcherGroup combined, single;
  for (uint32_t i = 0; i < std::size(expressions); ++i) {
    ASSERT_TRUE(combined.Add(expressions[i], 10 + i).ok());
    ASSERT_TRUE(single.Add(expressions[i], 10 + i).ok());
  }
  // Only this group is built; single has no combined automaton and goes through the one-by-one
  // loop. For "ab" both give 10, 11 and 14: "a.b" needs a byte between the letters, and "^[^.]*$"
  // accepts a name without a dot.
  combined.Build();
  for (std::string name : {"ab", "a.b", "xyxz.b", "host", "c12", "", "zzz.q"}) {
    std::vector<uint32_t> a, b;
    combined.Match(name, a);
    single.Match(name, b);
    EXPECT_EQ(a, b) << name;
    EXPECT_EQ(combined.MatchAny(name), !b.empty()) << name;
    EXPECT_EQ(single.MatchAny(name), !b.empty()) << name;
  }
}

// Random patterns and names over a small alphabet, so that hits are frequent, compared with the
// plain reading of each kind.
TEST(StrMatcher, AgreesWithNaiveReference) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "abcAB.-_*0";
  auto word = [&](int min, int max) {
    std::string s;
    int len = std::uniform_int_distribution<int>(min, max)(rng);
    for (int i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<Pattern> patterns;
    int count = std::uniform_int_distribution<int>(1, 60)(rng);
    for (int i = 0; i < count; ++i) {
      // Two draws in seven go to each plain kind and one to expressions. Plain lengths start at 0,
      // so empty patterns of those kinds can occur too.
      switch (rng() % 7) {
        case 0: case 1: patterns.push_back({Type::Domain, word(0, 5)}); break;
        case 2: case 3: patterns.push_back({Type::Full, word(0, 6)}); break;
        case 4: case 5: patterns.push_back({Type::Substr, word(0, 3)}); break;
        default: {
          // Literal letters, anchored or not, or in an alternation; dots and stars are escaped.
          std::string lit;
          for (char c : word(1, 3)) {
            if (c == '.' || c == '*') lit += '\\';
            lit += c;
          }
          const std::string forms[] = {"^" + lit, lit + "$", lit, "(" + lit + "|b)[.]?c"};
          patterns.push_back({Type::Regex, forms[rng() % 4]});
        }
      }
    }
    auto m = Built(patterns);
    for (int q = 0; q < 400; ++q) {
      std::string name = ToLower(word(0, 10));
      // Half the names are built from a pattern so that suffix hits are common.
      if (q % 2) name = ToLower(word(0, 3) + "." + patterns[rng() % patterns.size()].text);
      auto want = Naive(patterns, name);
      auto got = Sorted(m->Match(name));
      std::string diff;
      for (uint32_t i = 0; i < patterns.size(); ++i) {
        if (got.count(i) != want.count(i)) {
          diff += " " + TypeName(patterns[i].type) + ":\"" + patterns[i].text + "\"";
        }
      }
      ASSERT_EQ(got, want) << "name \"" << name << "\" differs on" << diff;
      ASSERT_EQ(m->MatchAny(name), !want.empty()) << name;
    }
  }
}

TEST(StrMatcher, LargeExactTableFindsEveryPattern) {
  std::mt19937 rng(7);
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  MphMatcherGroup g;
  while (names.size() < 20000) {
    std::string s;
    for (int i = 0, n = 3 + rng() % 12; i < n; ++i) s += static_cast<char>('a' + rng() % 26);
    s += rng() % 2 ? ".com" : ".net";
    // A repeated text would gain a second value in the table and break the single-value check
    // below.
    if (!seen.insert(s).second) continue;
    g.AddDomain(s, static_cast<uint32_t>(names.size()));
    names.push_back(s);
  }
  ASSERT_TRUE(g.Build().ok());
  // Each domain pattern is stored with and without a leading dot, which makes 40000 distinct
  // texts.
  EXPECT_EQ(g.size(), 2 * names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<uint32_t> out;
    // The whole name misses, the suffix made of "." and names[i] hits, and the shorter ".com" or
    // ".net" was never added, so one value remains.
    g.Match("x." + names[i], out);
    ASSERT_EQ(out, std::vector<uint32_t>{static_cast<uint32_t>(i)}) << names[i];
  }
  EXPECT_FALSE(g.MatchAny("com"));
}

// Patterns built from Thue-Morse blocks share one rolling hash, so they all land in one bucket of
// the first level, where no seed can place them. The build gives up instead of spinning.
TEST(StrMatcher, CraftedCollisionsFailTheBuild) {
  std::string a = "a";
  std::string b = "b";
  // Each round multiplies the difference of the two hashes by 1 - 16777619^n, n being the block
  // length before it. The difference starts at 1 (up to sign) and gains 1, 3, 4, 5, 6, 7 and 8
  // factors of two, 34 in all, so it is 0 modulo 2^32. Six rounds would give only 26 and leave the
  // hashes different.
  for (int i = 0; i < 7; ++i) {
    std::string na = a + b, nb = b + a;
    a = std::move(na);
    b = std::move(nb);
  }
  ASSERT_EQ(MphMatcherGroup::RollingHash(a), MphMatcherGroup::RollingHash(b));
  MphMatcherGroup g;
  for (uint32_t bits = 0; bits < 1024; ++bits) {
    std::string s;
    // Both blocks have 128 bytes and the same hash, so exchanging them leaves the hash of the
    // whole text unchanged. Ten positions give 1024 distinct texts of 1280 bytes.
    for (int k = 0; k < 10; ++k) s += (bits >> k) & 1 ? a : b;
    g.AddFull(s, bits);
  }
  // The elapsed time is only printed, so a slow machine does not fail the test.
  auto start = std::chrono::steady_clock::now();
  auto built = g.Build();
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().message().find("does not settle"), std::string::npos);
  std::printf("gave up after %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace
}  // namespace kh::strmatcher
