/*
 * Checks prefix sets and the matchers over them, first against answers from a Python script and
 * then with fixed cases. The script's output is parsed into cases, each holding prefixes, expected
 * longest lengths and queries, and a set is built from the same prefixes. Random lists then
 * compare the list operations with one Match per address. The fixed cases cover the sentinel
 * lengths, skipped input, mapped addresses, odd lengths and reversed sets.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <sstream>

#include "core/common/geodata/ip_matcher.h"
#include "core/common/geodata/ipset.h"
#include "core/common/geodata/test_util.h"

namespace kh::geodata {
namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, so "0a01" gives {10, 1}; a single digit left at the end is dropped.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
Bytes V6(std::initializer_list<uint8_t> head) {
  Bytes out(head);
  out.resize(16, 0);
  return out;
}
Bytes Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Bytes out(10, 0);
  out.insert(out.end(), {0xff, 0xff, a, b, c, d});
  return out;
}

// The views point into the byte vectors of `list`, so the list has to outlive them.
std::vector<IPBytes> Views(const std::vector<Bytes>& list) { return {list.begin(), list.end()}; }

// One block of script output; `max4` and `max6` are ints so that they can be read as numbers from
// the stream, and 255 there means the family has no prefix.
struct OracleCase {
  std::vector<std::pair<Bytes, uint32_t>> prefixes;
  int max4 = 0, max6 = 0;
  std::vector<std::pair<Bytes, bool>> queries;
  std::shared_ptr<const IPSet> set;
};

// The seed is passed on to the script. Words are read one at a time: "case" opens a new entry and
// the words after it fill the latest one, so "case" has to come before its data. The sets are
// built at the end, once all prefixes are known.
std::vector<OracleCase> RunOracle(int seed, int count) {
  std::string cmd = "python3 '" KH_GEODATA_TESTDATA "/ipset_oracle.py' " + std::to_string(seed) + " " +
                    std::to_string(count);
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // A non-zero exit status is recorded as a failure, yet whatever text arrived is still parsed.
  EXPECT_EQ(::pclose(p), 0) << cmd;
  std::vector<OracleCase> cases;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word == "case") {
      cases.emplace_back();
    } else if (word == "p") {
      std::string hex;
      uint32_t len;
      in >> hex >> len;
      cases.back().prefixes.emplace_back(FromHex(hex), len);
    } else if (word == "max4") {
      in >> cases.back().max4;
    } else if (word == "max6") {
      in >> cases.back().max6;
    } else if (word == "q") {
      std::string hex;
      int holds;
      in >> hex >> holds;
      cases.back().queries.emplace_back(FromHex(hex), holds != 0);
    }
  }
  for (auto& c : cases) {
    IPSetBuilder b;
    for (const auto& [ip, len] : c.prefixes) b.Add(ip, len);
    c.set = b.Build();
  }
  return cases;
}

TEST(IPSet, AgreesWithPythonIpaddress) {
  auto cases = RunOracle(4242, 300);
  // Without this check, a script that printed nothing would leave the loop empty and the test
  // would pass.
  ASSERT_EQ(cases.size(), 300u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.set->max4(), c.max4) << "case " << i;
    EXPECT_EQ(c.set->max6(), c.max6) << "case " << i;
    // Both matchers share one set, so their answers can differ through the reverse flag alone.
    HeuristicIPMatcher plain(c.set, false), reversed(c.set, true);
    for (const auto& [ip, holds] : c.queries) {
      ASSERT_EQ(plain.Match(ip), holds) << "case " << i << " " << IPBytesText(ip);
      // Reversed: only for a family that has prefixes at all.
      bool v4 = ip.size() == 4 || (ip.size() == 16 && ip[10] == 0xff && ip[11] == 0xff &&
                                   std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }));
      bool family_has = v4 ? c.max4 != 255 : c.max6 != 255;
      ASSERT_EQ(reversed.Match(ip), family_has && !holds) << "case " << i << " " << IPBytesText(ip);
    }
  }
}

// The grouping shortcut changes how lists are walked, never the answers: AnyMatch and FilterIPs
// agree with one Match per address, for single and combined matchers, reversed or not.
TEST(IPSet, ListOperationsAgreeWithSingleMatches) {
  auto cases = RunOracle(77, 120);
  std::mt19937 rng(5);
  // Neighbouring cases are paired, so 120 cases give 119 rounds.
  for (size_t i = 0; i + 1 < cases.size(); ++i) {
    std::vector<std::shared_ptr<const IPMatcher>> matchers;
    auto a = std::make_shared<HeuristicIPMatcher>(cases[i].set, rng() % 2 == 0);
    auto b = std::make_shared<HeuristicIPMatcher>(cases[i + 1].set, rng() % 2 == 0);
    matchers.push_back(a);
    matchers.push_back(std::make_shared<HeuristicMultiIPMatcher>(
        std::vector<std::shared_ptr<const HeuristicIPMatcher>>{a, b}));
    // Lists drawn from the queries, with repeats (so groups repeat) and a bad length.
    std::vector<Bytes> list;
    // Between 0 and 11 queries are drawn, so empty lists occur too; for those AnyMatch has to be
    // false and both sides of the split empty.
    for (int k = 0, n = rng() % 12; k < n; ++k) list.push_back(cases[i].queries[rng() % cases[i].queries.size()].first);
    if (!list.empty()) list.push_back(list[rng() % list.size()]);
    if (rng() % 4 == 0) list.push_back({1, 2, 3});
    auto views = Views(list);
    for (const auto& m : matchers) {
      bool any = false;
      std::vector<size_t> want_matched, want_unmatched;
      for (size_t k = 0; k < list.size(); ++k) {
        // An address of another length belongs to neither side of the split, so the expected lists
        // leave it out as well.
        if (list[k].size() != 4 && list[k].size() != 16) continue;
        bool hit = m->Match(list[k]);
        any |= hit;
        (hit ? want_matched : want_unmatched).push_back(k);
      }
      EXPECT_EQ(m->AnyMatch(views), any) << "case " << i;
      IPSplit split = m->FilterIPs(views);
      // The expected positions are collected in rising order, while FilterIPs promises no order,
      // so its output is sorted before comparing.
      std::sort(split.matched.begin(), split.matched.end());
      std::sort(split.unmatched.begin(), split.unmatched.end());
      EXPECT_EQ(split.matched, want_matched) << "case " << i;
      EXPECT_EQ(split.unmatched, want_unmatched) << "case " << i;
    }
  }
}

std::shared_ptr<const IPSet> SetOf(std::vector<std::pair<Bytes, uint32_t>> prefixes) {
  IPSetBuilder b;
  for (const auto& [ip, len] : prefixes) b.Add(ip, len);
  return b.Build();
}

TEST(IPSet, Sentinels) {
  EXPECT_EQ(SetOf({})->max4(), IPSet::kNoPrefix);
  EXPECT_EQ(SetOf({{V4(1, 2, 3, 4), 0}})->max4(), IPSet::kOnlyDefault);
  // A default route in one family leaves the other family without prefixes.
  EXPECT_EQ(SetOf({{V4(1, 2, 3, 4), 0}})->max6(), IPSet::kNoPrefix);
  // Two halves merge into the whole space.
  EXPECT_EQ(SetOf({{V6({0x80}), 1}, {V6({0}), 1}})->max6(), IPSet::kOnlyDefault);
  // 10.0.0.0-10.0.2.255 is 10.0.0.0/23 plus 10.0.2.0/24.
  EXPECT_EQ(SetOf({{V4(10, 0, 0, 0), 24}, {V4(10, 0, 1, 0), 24}, {V4(10, 0, 2, 0), 24}})->max4(), 24);
  EXPECT_EQ(SetOf({{V4(10, 0, 0, 0), 24}, {V4(10, 0, 1, 0), 24}})->max4(), 23);
}

TEST(IPSet, BadFileEntriesAreSkippedWithALog) {
  testing::LogCapture logs;
  auto set = SetOf({{{1, 2, 3}, 8}, {V4(1, 2, 3, 4), 40}, {V6({0x20, 0x01}), 129}, {V4(9, 9, 9, 9), 32}});
  EXPECT_TRUE(logs.Has("Error: ignore invalid IP byte slice: [1 2 3]"));
  EXPECT_TRUE(logs.Has("Error: ignore created invalid prefix from addr 1.2.3.4 and length 40"));
  EXPECT_TRUE(logs.Has("Error: ignore created invalid prefix from addr 2001:: and length 129"));
  EXPECT_EQ(set->ranges4().size(), 1u);
  EXPECT_EQ(set->max6(), IPSet::kNoPrefix);
}

TEST(IPMatcher, MappedAddressesAndOddLengths) {
  HeuristicIPMatcher m(SetOf({{V4(10, 0, 0, 0), 8}}), false);
  EXPECT_TRUE(m.Match(Mapped(10, 1, 1, 1)));
  EXPECT_FALSE(m.Match(Mapped(11, 1, 1, 1)));
  EXPECT_FALSE(m.Match(Bytes{10, 0, 0}));
  EXPECT_FALSE(m.AnyMatch({}));
  // Positions 0 and 2 hold three and five bytes and drop out, but the remaining addresses keep
  // their input positions, 1 and 3.
  std::vector<Bytes> list = {Bytes{10, 0, 0}, V4(10, 9, 9, 9), Bytes(5, 10), V4(8, 8, 8, 8)};
  IPSplit split = m.FilterIPs(Views(list));
  EXPECT_EQ(split.matched, std::vector<size_t>{1});
  EXPECT_EQ(split.unmatched, std::vector<size_t>{3});
  std::vector<Bytes> one = {Bytes{1}};
  split = m.FilterIPs(Views(one));
  EXPECT_TRUE(split.matched.empty() && split.unmatched.empty());
}

TEST(IPMatcher, NegatedSetOnlyAnswersForItsFamilies) {
  HeuristicIPMatcher not_v4(SetOf({{V4(1, 2, 0, 0), 16}}), true);
  EXPECT_TRUE(not_v4.Match(V4(8, 8, 8, 8)));
  EXPECT_FALSE(not_v4.Match(V4(1, 2, 3, 4)));
  EXPECT_FALSE(not_v4.Match(V6({0x20, 0x01})));
}

TEST(IPMatcher, TypedFilterKeepsTheCallersValues) {
  HeuristicIPMatcher m(SetOf({{V4(10, 0, 0, 0), 8}}), false);
  std::vector<Bytes> list = {V4(10, 1, 1, 1), V4(8, 8, 8, 8), V4(10, 2, 2, 2)};
  // The template maps the positions of the split back to the list and copies the caller's own
  // values out.
  auto [in, out] = FilterIPs(m, list, [](const Bytes& b) { return IPBytes(b); });
  EXPECT_EQ(in, (std::vector<Bytes>{V4(10, 1, 1, 1), V4(10, 2, 2, 2)}));
  EXPECT_EQ(out, (std::vector<Bytes>{V4(8, 8, 8, 8)}));
}

}  // namespace
}  // namespace kh::geodata
