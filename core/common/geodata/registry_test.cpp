/*
 * Exercises the domain and IP registries from parsed rules through built matchers to reloads,
 * using small rule files written afresh for each test. The helpers parse rule texts and pass the
 * rules to a registry; the tests then query the returned matcher, or compare the inner matchers
 * and sets behind it to see what is shared. Captured log lines show the cache hits and misses that
 * answers alone cannot reveal. The two reload tests overwrite rule files under live matchers, the
 * last one while other threads keep matching.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "core/common/geodata/domain_matcher.h"
#include "core/common/geodata/ip_matcher.h"
#include "core/common/geodata/test_util.h"

namespace kh::geodata {
namespace {

using strmatcher::Type;
using testing::Messages;
using Bytes = std::vector<uint8_t>;

// `dir_` is declared before `asset_`, which takes its path during construction. Each test gets its
// own registries, so no cache entry or live matcher carries over from another test.
class Registries : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteStandardFiles(dir_.path()); }

  // A failed parse is recorded as a test failure and yields an empty list, so the missing result
  // is not read.
  std::vector<DomainRule> Domains(std::vector<std::string> texts) {
    auto rules = ParseDomainRules(texts, Type::Substr);
    EXPECT_TRUE(rules.ok()) << rules.error().String();
    return rules.ok() ? *rules : std::vector<DomainRule>{};
  }
  std::vector<IPRule> IPs(std::vector<std::string> texts) {
    auto rules = ParseIPRules(texts);
    EXPECT_TRUE(rules.ok()) << rules.error().String();
    return rules.ok() ? *rules : std::vector<IPRule>{};
  }
  // Returns null when the build fails, after recording the failure.
  std::shared_ptr<DynamicDomainMatcher> DomainMatcherOf(std::vector<std::string> texts) {
    auto m = domains_.BuildDomainMatcher(Domains(std::move(texts)));
    EXPECT_TRUE(m.ok()) << m.error().String();
    return m.ok() ? *m : nullptr;
  }
  std::shared_ptr<DynamicIPMatcher> IPMatcherOf(std::vector<std::string> texts) {
    auto m = ips_.BuildIPMatcher(IPs(std::move(texts)));
    EXPECT_TRUE(m.ok()) << m.error().String();
    return m.ok() ? *m : nullptr;
  }

  testing::TempDir dir_;
  testing::ScopedAssetDir asset_{dir_.path()};
  DomainRegistry domains_;
  IPRegistry ips_;
};

// Turning the matches into a set makes the comparison independent of their order and of repeats.
std::set<uint32_t> Sorted(const std::vector<uint32_t>& v) { return {v.begin(), v.end()}; }

TEST_F(Registries, DomainRulesMatchAsWritten) {
  // The expected numbers below are positions in this list, counted from 0. "localhost" has no dot,
  // which satisfies rule 3, and contains "host", which satisfies rule 7; "t.track.example" carries
  // both attributes and so meets rules 5 and 6 as well as the plain "example" of rule 2.
  auto m = DomainMatcherOf({"domain:example.com", "full:exact.org", "example", "dotless:", "geosite:cn",
                            "ext:geosite.dat:ads@ads", "ext:geosite.dat:ads@ads@cn", "dotless:host"});
  ASSERT_TRUE(m);
  struct Case {
    std::string name;
    std::set<uint32_t> want;
  } cases[] = {
      {"example.com", {0, 2}},
      {"sub.example.com", {0, 2}},
      {"badexample.com", {2}},
      {"exact.org", {1}},
      {"a.exact.org", {}},
      {"shop.example.org", {2}},
      {"localhost", {3, 7}},
      {"a.b", {}},
      {"x.example.cn", {2, 4}},
      {"www.baidu.com", {4}},
      {"my.taobao.net", {4}},
      {"cn42.test", {4}},
      {"ads.example", {2, 5}},
      {"t.track.example", {2, 5, 6}},
      {"plain.exampl", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sorted(m->Match(c.name)), c.want) << c.name;
    // MatchAny has to agree with whether Match returned any rule at all.
    EXPECT_EQ(m->MatchAny(c.name), !c.want.empty()) << c.name;
  }
}

TEST_F(Registries, BadSiteEntriesAreSkippedWithALog) {
  testing::LogCapture logs;
  auto m = DomainMatcherOf({"ext:geosite.dat:ads@ads"});
  ASSERT_TRUE(m);
  bool logged = false;
  for (const auto& line : logs.Lines()) {
    // Just the start of the line and the regexp error marker are compared, so the wording between
    // and after them is free to differ.
    logged |= line.starts_with("Error: ignore invalid geosite entry in geosite.dat:ADS at index 3, ") &&
              line.find("error parsing regexp: ") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // The bad entry costs the code nothing else: its valid entries still match.
  EXPECT_TRUE(m->MatchAny("ads.example"));
  EXPECT_FALSE(m->MatchAny("plain.example"));  // lacks the attribute
}

TEST_F(Registries, BuildErrors) {
  auto empty = domains_.BuildDomainMatcher({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(Messages(empty.error()), "empty domain rule list");
  // The rules are built by hand here, so the registry itself receives the broken pattern and the
  // type value 9 without the parser in between.
  auto bad_regex = domains_.BuildDomainMatcher({DomainRule{Domain{Type::Regex, "a(", {}}}});
  ASSERT_FALSE(bad_regex.ok());
  EXPECT_TRUE(Messages(bad_regex.error()).starts_with("error parsing regexp: "));
  auto unknown = domains_.BuildDomainMatcher({DomainRule{Domain{static_cast<Type>(9), "a", {}}}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(Messages(unknown.error()), "unknown domain type: 9");
  auto no_ip = ips_.BuildIPMatcher({});
  ASSERT_FALSE(no_ip.ok());
  EXPECT_EQ(Messages(no_ip.error()), "no valid ip matcher");
  // A default-made rule is of neither IP kind, which is a different error from having no rules.
  auto neither = ips_.BuildIPMatcher({IPRule{}});
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(Messages(neither.error()), "unknown ip rule type");
}

TEST_F(Registries, IPRulesMatchAsWritten) {
  auto mixed = IPMatcherOf({"10.0.0.0/8", "!192.168.0.0/16"});
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->Match(Bytes{10, 1, 1, 1}));
  EXPECT_TRUE(mixed->Match(Bytes{8, 8, 8, 8}));
  EXPECT_FALSE(mixed->Match(Bytes{192, 168, 1, 1}));

  auto masked = IPMatcherOf({"10.0.0.1/8"});
  EXPECT_TRUE(masked->Match(Bytes{10, 255, 0, 1}));
  EXPECT_TRUE(masked->Match(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 1, 1}));

  auto not_cn = IPMatcherOf({"!geoip:cn"});
  EXPECT_TRUE(not_cn->Match(Bytes{8, 8, 8, 8}));
  EXPECT_FALSE(not_cn->Match(Bytes{58, 1, 1, 1}));
  Bytes v6(16, 0);
  v6[0] = 0x20;
  EXPECT_FALSE(not_cn->Match(v6));  // "CN" holds no IPv6 prefix

  auto files = IPMatcherOf({"geoip:cn", "geoip:!private", "ext:geoip.dat:v6", "1.1.1.1"});
  EXPECT_TRUE(files->Match(Bytes{1, 2, 200, 1}));
  EXPECT_TRUE(files->Match(Bytes{1, 1, 1, 1}));
  EXPECT_TRUE(files->Match(Bytes{9, 9, 9, 9}));     // not private
  EXPECT_FALSE(files->Match(Bytes{10, 9, 9, 9}));   // private, not CN
  Bytes doc(16, 0);
  doc[0] = 0x20, doc[1] = 0x01, doc[2] = 0x0d, doc[3] = 0xb8;
  EXPECT_TRUE(files->Match(doc));
  std::vector<Bytes> list = {Bytes{10, 0, 0, 1}, Bytes{10, 0, 0, 2}, Bytes{58, 0, 0, 1}};
  std::vector<IPBytes> views(list.begin(), list.end());
  EXPECT_TRUE(files->AnyMatch(views));
  IPSplit split = files->FilterIPs(views);
  EXPECT_EQ(split.matched, std::vector<size_t>{2});
}

TEST_F(Registries, EqualListsShareOneMatcher) {
  testing::LogCapture logs;
  auto a = DomainMatcherOf({"geosite:cn", "domain:x.org"});
  // The short form and the explicit file form name the same entry, and the case of the code does
  // not matter, so both lists reach one inner matcher.
  auto b = DomainMatcherOf({"ext:geosite.dat:CN", "domain:x.org"});
  auto c = DomainMatcherOf({"geosite:cn", "domain:y.org"});
  EXPECT_EQ(a->inner(), b->inner());
  EXPECT_NE(a->inner(), c->inner());
  EXPECT_TRUE(logs.Has("Debug: geodata mph domain matcher cache MISS for 2 rules"));
  EXPECT_TRUE(logs.Has("Debug: geodata mph domain matcher cache HIT for 2 rules"));
  // Lists without a file rule are built anew every time.
  auto d = DomainMatcherOf({"domain:x.org"});
  auto e = DomainMatcherOf({"domain:x.org"});
  EXPECT_NE(d->inner(), e->inner());

  // IP sets of file groups are shared whatever the order and repeats of the rules.
  auto p = IPMatcherOf({"geoip:cn", "geoip:private"});
  auto q = IPMatcherOf({"ext:geoip.dat:PRIVATE", "geoip:cn", "geoip:cn"});
  // The dynamic matchers differ, so the test looks through them at the prefix sets and compares
  // their addresses. The cast holds because a list of plain file rules alone yields a single-set
  // matcher.
  auto* hp = dynamic_cast<const HeuristicIPMatcher*>(p->inner().get());
  auto* hq = dynamic_cast<const HeuristicIPMatcher*>(q->inner().get());
  ASSERT_TRUE(hp && hq);
  EXPECT_EQ(&hp->set(), &hq->set());
  // Each part of the key is preceded by its length: "geoip.dat" has 9 characters, "CN" 2 and
  // "PRIVATE" 7. Sorting and removing repeats makes both rule lists give this key.
  EXPECT_TRUE(logs.Has("Debug: geodata geoip matcher cache HIT 9:geoip.dat2:CN,9:geoip.dat7:PRIVATE,"));

  // A cache entry lives only while a matcher holds it.
  const IPSet* old_set = &hp->set();
  // The cache refers to the set weakly, so releasing both matchers frees it and the next build has
  // to read the file again.
  p.reset();
  q.reset();
  auto r = IPMatcherOf({"geoip:cn", "geoip:private"});
  EXPECT_EQ(ips_.LiveCount(), 1u);
  (void)old_set;
  auto lines = logs.Lines();
  // One miss comes from building `p` and one from building `r`; `q` was a hit.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Debug: geodata geoip matcher cache MISS 9:geoip.dat2:CN,9:geoip.dat7:PRIVATE,"), 2);
}

TEST_F(Registries, ReloadSwapsEveryMatcherOrNone) {
  testing::LogCapture logs;
  auto cn = DomainMatcherOf({"geosite:cn"});
  auto ads = DomainMatcherOf({"geosite:ads"});
  auto ip = IPMatcherOf({"geoip:cn"});
  ASSERT_TRUE(cn && ads && ip);
  EXPECT_TRUE(cn->MatchAny("example.cn"));

  // New data: "CN" changes, "ADS" disappears. The domain reload fails as a whole.
  testing::EncodeWithProtoc("GeoSiteList", R"(entry { code: "CN" domain { type: Domain value: "new.cn" } })",
                            dir_.File("geosite.dat"));
  testing::EncodeWithProtoc("GeoIPList", R"(entry { code: "CN" cidr { ip: "\003\000\000\000" prefix: 8 } })",
                            dir_.File("geoip.dat"));
  auto failed = domains_.Reload();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Messages(failed.error()), "failed to load code ADS from geosite.dat > EOF");
  // "CN" could be loaded from the new file, yet its matcher keeps the old data too, because the
  // failure of "ADS" stops the whole swap.
  EXPECT_TRUE(cn->MatchAny("example.cn"));
  EXPECT_FALSE(cn->MatchAny("new.cn"));
  EXPECT_TRUE(ads->MatchAny("ads.example"));
  EXPECT_TRUE(logs.Has("Info: reloading GeoSite data for 2 domain matcher(s)"));
  bool logged = false;
  for (const auto& line : logs.Lines()) logged |= line.starts_with("Error: failed to reload GeoSite data for domain matcher ");
  EXPECT_TRUE(logged);

  // The IP registry reloads on its own.
  ASSERT_TRUE(ips_.Reload().ok());
  // `ip` is still the object built before the reload; its inner matcher was replaced, so holders
  // need not fetch a new one.
  EXPECT_TRUE(ip->Match(Bytes{3, 3, 3, 3}));
  EXPECT_FALSE(ip->Match(Bytes{58, 1, 1, 1}));
  EXPECT_TRUE(logs.Has("Info: reloaded GeoIP data for 1 IP matcher(s)"));

  // Once the holder of "ADS" is gone, the domain reload succeeds.
  ads.reset();
  ASSERT_TRUE(domains_.Reload().ok());
  EXPECT_TRUE(cn->MatchAny("a.new.cn"));
  EXPECT_FALSE(cn->MatchAny("example.cn"));
  EXPECT_TRUE(logs.Has("Info: reloaded GeoSite data for 1 domain matcher(s)"));

  // A damaged file leaves the matchers as they are.
  testing::WriteFile(dir_.File("geoip.dat"), std::string("\x0a\x00", 2));
  // The two bytes just written are a field tag and a length of 0, which the loader refuses as an
  // entry body.
  auto damaged = ips_.Reload();
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(Messages(damaged.error()), "failed to load code CN from geoip.dat > invalid body length: 0");
  EXPECT_TRUE(ip->Match(Bytes{3, 3, 3, 3}));
}

// Readers match without pause while the files are rewritten and the registries reloaded; every
// answer belongs wholly to one version of the data.
TEST_F(Registries, ReloadUnderConcurrentMatching) {
  auto write_version = [&](int v) {
    // Version 0: both codes hold "x.com" and addresses in 10.0.0.0/8. Version 1: both hold
    // "y.com" instead, and addresses in 11.0.0.0/8.
    std::string site = v == 0 ? "x.com" : "y.com";
    // These are octal escapes for the text format: 012 is 10 and 013 is 11, the first byte of the
    // addresses.
    std::string ip = v == 0 ? "\\012" : "\\013";
    testing::EncodeWithProtoc("GeoSiteList",
                              "entry { code: \"A\" domain { type: Domain value: \"" + site + "\" } }\n"
                              "entry { code: \"B\" domain { type: Full value: \"" + site + "\" } }\n",
                              dir_.File("sites.dat"));
    testing::EncodeWithProtoc("GeoIPList",
                              "entry { code: \"A\" cidr { ip: \"" + ip + "\\000\\000\\000\" prefix: 8 } }\n"
                              "entry { code: \"B\" cidr { ip: \"" + ip + "\\000\\000\\001\" prefix: 24 } }\n",
                              dir_.File("ips.dat"));
  };
  // The first version has to be on disk before the matchers are built from it.
  write_version(0);
  // One code uses a domain entry and the other a full one, yet both accept the bare name, so a
  // whole version answers with rules 0 and 1 together.
  auto dm = DomainMatcherOf({"ext:sites.dat:A", "ext:sites.dat:B"});
  auto im = IPMatcherOf({"ext:ips.dat:A", "ext:ips.dat:B"});
  ASSERT_TRUE(dm && im);

  std::atomic<bool> stop{false};
  // Readers count inconsistent answers here, and the main thread checks the total after they have
  // finished.
  std::atomic<int> torn{0};
  std::atomic<long> checks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      const Bytes ten{10, 1, 2, 3}, eleven{11, 1, 2, 3};
      while (!stop.load()) {
        auto x = Sorted(dm->Match("x.com"));
        auto y = Sorted(dm->Match("y.com"));
        // The two reads may straddle a swap, but each one sees one version whole: both rules or
        // neither.
        const std::set<uint32_t> both{0, 1};
        if (!(x.empty() || x == both) || !(y.empty() || y == both)) ++torn;
        std::vector<IPBytes> pair = {ten, eleven};
        // One call loads the inner matcher once, so both addresses are judged by the same version
        // even if a reload lands in the middle.
        IPSplit split = im->FilterIPs(pair);
        if (split.matched.size() != 1) ++torn;  // each version holds exactly one of them
        ++checks;
      }
    });
  }
  // Odd rounds write version 1 and even rounds version 0, so each reload changes the answers the
  // readers see.
  for (int round = 1; round <= 12; ++round) {
    write_version(round % 2);
    ASSERT_TRUE(domains_.Reload().ok());
    ASSERT_TRUE(ips_.Reload().ok());
    // The pause gives the readers time to match against this version before the next one is
    // written.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Guards against a run in which no reader finished a pass, where zero torn answers would prove
  // nothing.
  EXPECT_GT(checks.load(), 0);
  EXPECT_TRUE(dm->MatchAny("x.com"));  // round 12 wrote version 0
}

}  // namespace
}  // namespace kh::geodata
