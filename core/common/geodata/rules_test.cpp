/*
 * Checks that rule texts parse to the expected records, that rejected texts give the exact chain
 * of errors, and that cache keys keep different rule lists apart. Small helpers build the expected
 * records by hand, and the table tests compare them whole with what the parser returns. Tests on
 * the fixture need rule files on disk, because a file rule looks up its code while it is parsed.
 * The separator test builds its records directly and does without them.
 */
#include <gtest/gtest.h>

#include "core/common/geodata/domain_matcher.h"
#include "core/common/geodata/rules.h"
#include "core/common/geodata/test_util.h"

namespace kh::geodata {
namespace {

using strmatcher::Type;
using testing::Messages;

// The rule files are written once for the suite and shared, while every test gets its own
// ScopedAssetDir on that directory. The tests must therefore leave the files unchanged. Each
// asset_ is gone with its fixture object before TearDownTestSuite deletes the directory.
class RuleTexts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    testing::WriteStandardFiles(dir_->path());
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { asset_ = std::make_unique<testing::ScopedAssetDir>(dir_->path()); }

  static testing::TempDir* dir_;
  std::unique_ptr<testing::ScopedAssetDir> asset_;
};
testing::TempDir* RuleTexts::dir_ = nullptr;

// Leaves the third Domain member empty, as the parser does for custom patterns; the comparison
// covers the whole record.
DomainRule Custom(Type t, std::string v) { return DomainRule{Domain{t, std::move(v), {}}}; }
// Takes the values in their parsed form, with the code in upper case and the attributes in lower
// case, since nothing is normalised here.
DomainRule Site(std::string file, std::string code, std::string attrs = "") {
  return DomainRule{GeoSiteRule{std::move(file), std::move(code), std::move(attrs)}};
}

// Covers the custom prefixes, the spellings of a file rule and the fallback. Every case in the
// table passes Substr as the default type, so a Substr result can come from "keyword:" or from a
// text without a known prefix.
TEST_F(RuleTexts, DomainRules) {
  struct Case {
    std::string text;
    DomainRule want;
  } cases[] = {
      {"regexp:^a.*B$", Custom(Type::Regex, "^a.*B$")},
      {"domain:example.com", Custom(Type::Domain, "example.com")},
      {"full:Example.com", Custom(Type::Full, "Example.com")},
      {"keyword:shop", Custom(Type::Substr, "shop")},
      {"dotless:", Custom(Type::Regex, "^[^.]*$")},
      {"dotless:lo", Custom(Type::Regex, "^[^.]*lo[^.]*$")},
      {"example", Custom(Type::Substr, "example")},
      // Prefixes are case-sensitive: this is a plain text of the default kind.
      {"Domain:example.com", Custom(Type::Substr, "Domain:example.com")},
      {"geosite:cn", Site("geosite.dat", "CN")},
      {"ext:geosite.dat:CN", Site("geosite.dat", "CN")},
      {"ext-domain:geosite.dat:cn", Site("geosite.dat", "CN")},
      {"ext-site:geosite.dat:ads@Ads@CN", Site("geosite.dat", "ADS", "ads@cn")},
      {"geosite:" + testing::LongCode(), Site("geosite.dat", testing::LongCode())},
  };
  for (const auto& c : cases) {
    auto got = ParseDomainRule(c.text, Type::Substr);
    // Must be an ASSERT, because the next line dereferences the result; the text in the message
    // tells which case failed.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().String();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The caller chooses the default kind.
  EXPECT_EQ(*ParseDomainRule("localhost", Type::Full), Custom(Type::Full, "localhost"));
}

// The expected strings hold the full chain, outermost message first, so they pin the wrapping and
// the order of the checks as well as the reason. "ext:geosite.dat:@ads" must report an empty code,
// not an empty attribute.
TEST_F(RuleTexts, DomainRuleErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"dotless:a.b", "illegal domain rule: dotless:a.b > substr in dotless rule should not contain a dot"},
      {"ext:geosite.dat:cn@", "illegal domain rule: ext:geosite.dat:cn@ > empty attr"},
      {"ext:geosite.dat:cn@@ads", "illegal domain rule: ext:geosite.dat:cn@@ads > empty attr"},
      {"ext:geosite.dat:", "illegal domain rule: ext:geosite.dat: > empty code"},
      {"ext:geosite.dat:@ads", "illegal domain rule: ext:geosite.dat:@ads > empty code"},
      {"ext::cn", "illegal domain rule: ext::cn > empty file"},
      {"ext:geosite.dat", "illegal domain rule: ext:geosite.dat > syntax error"},
      // The rewritten text is reported for a single rule.
      {"geosite:", "illegal domain rule: ext:geosite.dat: > empty code"},
      {"geosite:nowhere",
       "illegal domain rule: ext:geosite.dat:nowhere > failed to check code NOWHERE from geosite.dat > EOF"},
      {"ext:missing.dat:cn", "illegal domain rule: ext:missing.dat:cn > failed to open missing.dat > No such file or directory"},
      {"ext:../geosite.dat:cn",
       "illegal domain rule: ext:../geosite.dat:cn > failed to open ../geosite.dat > asset path must stay in asset directory"},
  };
  for (const auto& c : cases) {
    auto got = ParseDomainRule(c.text, Type::Substr);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(Messages(got.error()), c.want);
  }
}

// Unlike the single-rule parser, the list parser quotes the text before the rewrite: "geosite:cn@"
// appears as typed, not as "ext:geosite.dat:cn@".
TEST_F(RuleTexts, DomainRuleListReportsTheTextAsGiven) {
  auto ok = ParseDomainRules({"domain:a.com", "geosite:cn", "b"}, Type::Substr);
  ASSERT_TRUE(ok.ok());
  // The three entries take different routes through the parser, so this also shows that the list
  // keeps its order.
  EXPECT_EQ(*ok, (std::vector<DomainRule>{Custom(Type::Domain, "a.com"), Site("geosite.dat", "CN"),
                                          Custom(Type::Substr, "b")}));
  auto bad = ParseDomainRules({"domain:a.com", "geosite:cn@"}, Type::Substr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Messages(bad.error()), "illegal domain rule: geosite:cn@ > empty attr");
}

// The two spellings differ in prefix and letter case, yet must end as equal records; otherwise the
// same rule would be cached under two keys.
TEST_F(RuleTexts, SameSiteRuleGivesSameCacheKey) {
  auto a = ParseDomainRules({"geosite:cn"}, Type::Substr);
  auto b = ParseDomainRules({"ext:geosite.dat:CN"}, Type::Substr);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(MphDomainMatcherFactory::CacheKey(*a), MphDomainMatcherFactory::CacheKey(*b));
}

TEST(CacheKey, ItemsCannotRunIntoEachOther) {
  // A value holding the separators of the key must not read as two rules.
  std::vector<DomainRule> one = {Custom(Type::Full, "a,Full:b"), Site("f", "C")};
  // Every list in the two inequality checks carries a file rule. Without one the key is empty, and
  // the comparison would say nothing about separators.
  std::vector<DomainRule> two = {Custom(Type::Full, "a"), Custom(Type::Full, "b"), Site("f", "C")};
  // These two lists move the separators between file name and code. The parser cannot produce such
  // values, because it cuts at the first ":" and the first "@", so they are made by hand.
  std::vector<DomainRule> three = {Site("f:C@", "X"), Site("f", "C")};
  std::vector<DomainRule> four = {Site("f", "C@X"), Site("f", "C")};
  EXPECT_NE(MphDomainMatcherFactory::CacheKey(one), MphDomainMatcherFactory::CacheKey(two));
  EXPECT_NE(MphDomainMatcherFactory::CacheKey(three), MphDomainMatcherFactory::CacheKey(four));
  // Lists without a rule-file rule are not cached at all.
  EXPECT_EQ(MphDomainMatcherFactory::CacheKey({Custom(Type::Full, "a")}), "");
}

IPRule Cidr(std::vector<uint8_t> ip, uint32_t prefix, bool reverse = false) {
  return IPRule{CIDRRule{CIDR{std::move(ip), prefix}, reverse}};
}
IPRule GeoIPFile(std::string file, std::string code, bool reverse = false) {
  return IPRule{GeoIPRule{std::move(file), std::move(code), reverse}};
}

// Covers bare addresses, prefix lengths, toggled negation, mapped addresses and file rules. For
// the mapped prefix, /120 less the 96 mapped bits leaves /24 on a four-byte address.
TEST_F(RuleTexts, IPRules) {
  std::vector<uint8_t> v6_one(16, 0);
  v6_one[15] = 1;
  struct Case {
    std::string text;
    IPRule want;
  } cases[] = {
      {"1.2.3.4", Cidr({1, 2, 3, 4}, 32)},
      {"10.0.0.1/8", Cidr({10, 0, 0, 1}, 8)},  // kept as written, masked when a set is built
      {"::1", Cidr(v6_one, 128)},
      {"::1/0", Cidr(v6_one, 0)},
      {"!1.2.3.4/24", Cidr({1, 2, 3, 4}, 24, true)},
      {"!!1.2.3.4/24", Cidr({1, 2, 3, 4}, 24)},
      {"::ffff:10.1.1.1", Cidr({10, 1, 1, 1}, 32)},
      {"::ffff:10.1.1.0/120", Cidr({10, 1, 1, 0}, 24)},
      {"geoip:cn", GeoIPFile("geoip.dat", "CN")},
      {"!!geoip:cn", GeoIPFile("geoip.dat", "CN")},
      {"geoip:!cn", GeoIPFile("geoip.dat", "CN", true)},
      {"!geoip:!cn", GeoIPFile("geoip.dat", "CN")},
      {"ext:geoip.dat:private", GeoIPFile("geoip.dat", "PRIVATE")},
      {"!ext-ip:geoip.dat:v6", GeoIPFile("geoip.dat", "V6", true)},
  };
  for (const auto& c : cases) {
    // The single-text parser is private to its source file, so each case goes through the list
    // function as a list of one.
    auto got = ParseIPRules({c.text});
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().String();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front(), c.want) << c.text;
  }
}

// "1.2.3" is refused because inet_pton wants all four parts. "geoip:!!" fails as an empty code
// since its negations are stripped first. "geoip:" is quoted as written, without the rewrite to
// "ext:".
TEST_F(RuleTexts, IPRuleErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"1.2.3.4/33", "illegal ip rule: 1.2.3.4/33 > CIDR prefix length 33 exceeds max 32"},
      {"::1/129", "illegal ip rule: ::1/129 > CIDR prefix length 129 exceeds max 128"},
      {"1.2.3.4/x", "illegal ip rule: 1.2.3.4/x > invalid CIDR prefix length: x"},
      {"1.2.3.4/", "illegal ip rule: 1.2.3.4/ > invalid CIDR prefix length: "},
      {"1.2.3.4/-1", "illegal ip rule: 1.2.3.4/-1 > invalid CIDR prefix length: -1"},
      {"example.com/8", "illegal ip rule: example.com/8 > unsupported address family"},
      {"1.2.3", "illegal ip rule: 1.2.3 > unsupported address family"},
      {"", "illegal ip rule:  > unsupported address family"},
      {"ext:geoip.dat", "illegal ip rule: ext:geoip.dat > syntax error"},
      {"ext::cn", "illegal ip rule: ext::cn > empty file"},
      {"geoip:", "illegal ip rule: geoip: > empty code"},
      {"geoip:!!", "illegal ip rule: geoip:!! > empty code"},
      {"!geoip:xx", "illegal ip rule: !geoip:xx > failed to check code XX from geoip.dat > EOF"},
  };
  for (const auto& c : cases) {
    // The valid first entry shows that the message names the text that failed and not simply the
    // first in the list.
    auto got = ParseIPRules({"10.0.0.0/8", c.text});
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(Messages(got.error()), c.want);
  }
}

}  // namespace
}  // namespace kh::geodata
