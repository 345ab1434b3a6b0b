/*
 * These tests feed small JSON texts to the settings decoder and compare the resulting Config, or
 * the exact error text, with what is expected. Most go through the helpers Parse and ErrorOf; the
 * range test calls ParseRange directly, and the last one goes through the outbound registry to
 * cover the record's Decode and Build. Accepted input is checked with ASSERT before the result is
 * dereferenced, so a decoding failure ends that test with its message.
 */
#include "core/proxy/freedom/config.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/common/log/capture.h"
#include "core/infra/conf/registry.h"

namespace kh::freedom {
namespace {

namespace json = boost::json;
using transport::internet::DomainStrategy;

// json::parse throws on malformed JSON, so the texts must be well-formed even when the settings in
// them are meant to be refused.
Result<std::shared_ptr<const Config>> Parse(std::string_view text) { return ParseConfig(json::parse(text)); }

// On success it returns "<ok>", which matches no expected message, so input that is wrongly
// accepted shows up as a failed comparison.
std::string ErrorOf(std::string_view text) {
  auto r = Parse(text);
  return r ? std::string("<ok>") : r.error().String();
}

TEST(FreedomConfig, DefaultsFromEmptySettings) {
  auto c = Parse("{}");
  ASSERT_TRUE(c) << c.error().String();
  // Two dereferences are needed throughout: the first opens the Result, the second the shared
  // pointer in it.
  EXPECT_EQ((*c)->DomainStrategy, DomainStrategy::AS_IS);
  EXPECT_FALSE((*c)->DestinationOverride);
  EXPECT_FALSE((*c)->Fragment);
  EXPECT_EQ((*c)->UserLevel, 0u);
  EXPECT_EQ((*c)->ProxyProtocol, 0u);
  EXPECT_TRUE((*c)->Noises.empty());
  EXPECT_TRUE((*c)->FinalRules.empty());
}

// The third case sets both keys and expects the target strategy; the fourth has an empty target
// strategy and must fall back to the domain strategy.
TEST(FreedomConfig, StrategyNamesAnyCaseTargetStrategyWins) {
  struct Case {
    const char* json;
    DomainStrategy want;
  } cases[] = {
      {R"({"domainStrategy": "UseIPv4"})", DomainStrategy::USE_IP4},
      {R"({"domainStrategy": "forceipv6v4"})", DomainStrategy::FORCE_IP64},
      {R"({"domainStrategy": "useip", "targetStrategy": "ForceIP"})", DomainStrategy::FORCE_IP},
      {R"({"domainStrategy": "useip", "targetStrategy": ""})", DomainStrategy::USE_IP},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().String();
    EXPECT_EQ((*r)->DomainStrategy, c.want) << c.json;
  }
  EXPECT_EQ(ErrorOf(R"({"targetStrategy": "useipv5"})"), "proxy/freedom: unsupported domain strategy: useipv5");
}

TEST(FreedomConfig, Redirect) {
  // Nothing before the colon leaves Address unset, while the override itself still exists and
  // carries the port.
  auto keepAddress = Parse(R"({"redirect": ":53"})");
  ASSERT_TRUE(keepAddress);
  EXPECT_FALSE((*keepAddress)->DestinationOverride->Address);
  EXPECT_EQ((*keepAddress)->DestinationOverride->Port, 53);

  auto v6 = Parse(R"({"redirect": "[2001:db8::1]:8443"})");
  ASSERT_TRUE(v6);
  // The address prints with its brackets, so the host is compared in the same form in which it was
  // written.
  EXPECT_EQ((*v6)->DestinationOverride->Address->String(), "[2001:db8::1]");
  EXPECT_EQ((*v6)->DestinationOverride->Port, 8443);

  // Port 0 is a valid setting, not an error: the override then changes the address alone.
  auto name = Parse(R"({"redirect": "example.com:0"})");
  ASSERT_TRUE(name);
  EXPECT_EQ((*name)->DestinationOverride->Address->String(), "example.com");
  EXPECT_EQ((*name)->DestinationOverride->Port, 0);

  // " > " separates an error from its cause. Only the part before the cause is compared, so the
  // wording of the cause may change freely. The first text has no colon at all, and in the second
  // 99999 is above the largest port, 65535.
  EXPECT_TRUE(ErrorOf(R"({"redirect": "example.com"})").starts_with("proxy/freedom: invalid redirect address: example.com > "));
  EXPECT_TRUE(ErrorOf(R"({"redirect": "example.com:99999"})")
                  .starts_with("proxy/freedom: invalid redirect port: example.com:99999 > "));
}

TEST(FreedomConfig, RemovedAndDeprecatedKeys) {
  EXPECT_EQ(ErrorOf(R"({"noise": {"type": "rand", "packet": "10"}})"),
            "proxy/freedom: The feature noise = { ... } has been removed and migrated to noises = [ { ... } ]. "
            "Please update your config(s) according to release note and documentation.");
  // The capture has to exist before Parse runs, because the warning is logged during decoding.
  log::CapturedLog captured;
  auto c = Parse(R"({"ipsBlocked": ["10.0.0.0/8"]})");
  // Unlike "noise", the old "ipsBlocked" key must not make decoding fail.
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_TRUE(captured.Contains("The feature \"ipsBlocked\" has been removed and migrated to \"finalRules\". Please "
                                "update your config(s) according to release note and documentation."));
}

// A row either has a wanted range or an error, and the error is compared in full. The rows cover
// integers, single numbers, reversed ends, a negative start, empty text, and JSON kinds that are
// neither integer nor string.
TEST(FreedomConfig, Ranges) {
  struct Case {
    const char* json;
    std::optional<Range> want;
    const char* error;
  } cases[] = {
      {"7", Range{7, 7}, nullptr},
      {R"("3-9")", Range{3, 9}, nullptr},
      {R"("9-3")", Range{3, 9}, nullptr},
      {R"("42")", Range{42, 42}, nullptr},
      {R"("a-b")", std::nullopt, "proxy/freedom: invalid range string: a-b"},
      {R"("-5-10")", std::nullopt, "proxy/freedom: invalid range string: -5-10"},
      {R"("")", std::nullopt, "proxy/freedom: invalid range string: "},
      {"1.5", std::nullopt,
       "proxy/freedom: Invalid integer range, expected either string of form \"1-2\" or plain integer."},
      {"[1, 2]", std::nullopt,
       "proxy/freedom: Invalid integer range, expected either string of form \"1-2\" or plain integer."},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(json::parse(c.json));
    if (c.want) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().String();
      EXPECT_EQ(*r, *c.want) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().String(), c.error) << c.json;
    }
  }
}

TEST(FreedomConfig, Fragment) {
  // "TLSHello" is matched in any case and becomes the pair 0 and 1. An interval of 0 is accepted,
  // whereas a length of 0 is not.
  auto hello = Parse(R"({"fragment": {"packets": "TLSHello", "length": "100-200", "interval": 0}})");
  ASSERT_TRUE(hello) << hello.error().String();
  const Fragment& f = *(*hello)->Fragment;
  EXPECT_EQ(f.PacketsFrom, 0u);
  EXPECT_EQ(f.PacketsTo, 1u);
  EXPECT_EQ(f.LengthMin, 100u);
  EXPECT_EQ(f.LengthMax, 200u);
  EXPECT_EQ(f.IntervalMax, 0u);
  EXPECT_EQ(f.MaxSplitMax, 0u);

  // An empty "packets" selects every write, giving 0 and 0. The plain integer 5 and the text
  // "10-20" show that both range forms work inside a fragment.
  auto every = Parse(R"({"fragment": {"packets": "", "length": 5, "interval": "10-20", "maxSplit": "2-4"}})");
  ASSERT_TRUE(every) << every.error().String();
  EXPECT_EQ((*every)->Fragment->PacketsFrom, 0u);
  EXPECT_EQ((*every)->Fragment->PacketsTo, 0u);
  EXPECT_EQ((*every)->Fragment->MaxSplitMin, 2u);
  EXPECT_EQ((*every)->Fragment->MaxSplitMax, 4u);

  auto some = Parse(R"({"fragment": {"packets": "1-3", "length": 5, "interval": 0}})");
  ASSERT_TRUE(some);
  EXPECT_EQ((*some)->Fragment->PacketsFrom, 1u);
  EXPECT_EQ((*some)->Fragment->PacketsTo, 3u);

  // Each row breaks one field and keeps those checked before it valid, since decoding stops at the
  // first error, in the order packets, length, interval.
  struct Case {
    const char* json;
    const char* error;
  } errors[] = {
      {R"({"fragment": {"packets": "0-3", "length": 5, "interval": 0}})", "proxy/freedom: PacketsFrom can't be 0"},
      {R"({"fragment": {"packets": "x", "length": 5, "interval": 0}})",
       "proxy/freedom: Invalid PacketsFrom > proxy/freedom: invalid range string: x"},
      {R"({"fragment": {"packets": "1-3", "interval": 0}})", "proxy/freedom: Length can't be empty"},
      {R"({"fragment": {"length": "0-5", "interval": 0}})", "proxy/freedom: LengthMin can't be 0"},
      {R"({"fragment": {"length": 5}})", "proxy/freedom: Interval can't be empty"},
  };
  for (const auto& c : errors) EXPECT_EQ(ErrorOf(c.json), c.error) << c.json;
}

TEST(FreedomConfig, Noises) {
  // Each entry uses a different type: blanks around "hello" must be trimmed, and the Base64 text
  // uses both characters that differ between the standard and URL-safe alphabets, plus padding.
  auto c = Parse(R"({"noises": [
      {"type": "str", "packet": "  hello  ", "delay": "5-10"},
      {"type": "hex", "packet": "00ff10", "applyTo": "IPv6"},
      {"type": "base64", "packet": "+/8=", "applyTo": "all"},
      {"type": "rand", "packet": "10-20", "applyTo": "ipv4"}]})");
  ASSERT_TRUE(c) << c.error().String();
  const auto& n = (*c)->Noises;
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(std::string(n[0].Packet.begin(), n[0].Packet.end()), "hello");
  EXPECT_EQ(n[0].DelayMin, 5u);
  EXPECT_EQ(n[0].DelayMax, 10u);
  EXPECT_EQ(n[1].Packet, (std::vector<uint8_t>{0x00, 0xff, 0x10}));
  EXPECT_EQ(n[1].ApplyTo, ApplyTo::IPv6);
  // "+/8=" stands for the values 62, 63 and 60, that is 18 bits: 0xfb, 0xff and two spare zero
  // bits.
  EXPECT_EQ(n[2].Packet, (std::vector<uint8_t>{0xfb, 0xff}));
  EXPECT_EQ(n[2].ApplyTo, ApplyTo::IP);
  // For "rand" the packet text is a length range, so no bytes are stored.
  EXPECT_TRUE(n[3].Packet.empty());
  EXPECT_EQ(n[3].LengthMin, 10u);
  EXPECT_EQ(n[3].LengthMax, 20u);
  EXPECT_EQ(n[3].ApplyTo, ApplyTo::IPv4);

  // "zz" has an even length and so fails on its digits, "a" is too short for one Base64 byte, and
  // "Str" fails because the type is case-sensitive, unlike the action and applyTo values.
  struct Case {
    const char* json;
    const char* error_prefix;
  } errors[] = {
      {R"({"noises": [{"type": "hex", "packet": "zz"}]})", "proxy/freedom: Invalid hex string > "},
      {R"({"noises": [{"type": "base64", "packet": "a"}]})", "proxy/freedom: Invalid base64 string > "},
      {R"({"noises": [{"type": "rand", "packet": "x"}]})", "proxy/freedom: invalid value for rand Length > "},
      {R"({"noises": [{"type": "rand", "packet": "0-5"}]})", "proxy/freedom: rand lengthMin or lengthMax cannot be 0"},
      {R"({"noises": [{"type": "Str", "packet": "a"}]})",
       "proxy/freedom: Invalid packet, only rand/str/hex/base64 are supported"},
      {R"({"noises": [{"type": "str", "packet": "a", "applyTo": "ipv5"}]})",
       "proxy/freedom: Invalid applyTo, only ip/ipv4/ipv6 are supported"},
  };
  for (const auto& e : errors) EXPECT_TRUE(ErrorOf(e.json).starts_with(e.error_prefix)) << e.json << " -> " << ErrorOf(e.json);
}

// The first rule fills each key and the second only the action, so the second shows that absent
// keys leave the lists and the delay empty.
TEST(FreedomConfig, FinalRules) {
  auto c = Parse(R"({"finalRules": [
      {"action": "Block", "network": "udp", "port": "53,443", "ip": ["10.0.0.0/8", "::1"], "blockDelay": "5-10"},
      {"action": "allow"}]})");
  ASSERT_TRUE(c) << c.error().String();
  const auto& r = (*c)->FinalRules;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Action, RuleAction::Block);
  EXPECT_EQ(r[0].Networks, std::vector<net::Network>{net::Network::UDP});
  // "53,443" yields one entry per port, and the two IP texts yield one rule each.
  EXPECT_EQ(r[0].PortList.Range.size(), 2u);
  EXPECT_EQ(r[0].Ip.size(), 2u);
  EXPECT_EQ(r[0].BlockDelay, (Range{5, 10}));
  EXPECT_EQ(r[1].Action, RuleAction::Allow);
  EXPECT_TRUE(r[1].Networks.empty());
  EXPECT_FALSE(r[1].BlockDelay);

  EXPECT_EQ(ErrorOf(R"({"finalRules": [{"action": "reject"}]})"), "proxy/freedom: unknown action: reject");
  // 300 does not fit an IPv4 octet. The message is searched for a fragment, so the text around it
  // is left open.
  EXPECT_TRUE(ErrorOf(R"({"finalRules": [{"action": "block", "ip": ["300.1.1.1"]}]})").find("illegal ip rule") !=
              std::string::npos);
}

// Wrong JSON kinds are tried at three levels: a scalar field, a list, and the settings value
// itself.
TEST(FreedomConfig, TypeMismatches) {
  EXPECT_TRUE(ErrorOf(R"({"userLevel": "one"})").find("cannot unmarshal string") != std::string::npos);
  EXPECT_TRUE(ErrorOf(R"({"noises": {}})").find("cannot unmarshal object") != std::string::npos);
  EXPECT_TRUE(ErrorOf(R"([])").find("cannot unmarshal array") != std::string::npos);
}

TEST(FreedomConfig, RecordRegisteredUnderBothNames) {
  ASSERT_TRUE(RegisterConfigRecord().ok());
  for (const char* name : {"freedom", "direct"}) {
    conf::Decoder d;
    // The key starts with a capital here, which checks that key names are matched without regard
    // to case on this path too.
    auto rec = conf::OutboundConfigs().LoadConfig(name, d, json::parse(R"({"DomainStrategy": "UseIP", "userLevel": 2})"));
    ASSERT_TRUE(rec) << name << ": " << rec.error().String();
    auto built = (*rec)->Build();
    ASSERT_TRUE(built) << built.error().String();
    // Build returns a general settings type, so the cast also proves that the object in it really
    // is this Config.
    auto c = std::dynamic_pointer_cast<const Config>(*built);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(c->DomainStrategy, DomainStrategy::USE_IP);
    EXPECT_EQ(c->UserLevel, 2u);
  }
  // A new Decoder makes sure the mismatch checked below comes from this load and not from an
  // earlier one.
  conf::Decoder d;
  auto bad = conf::OutboundConfigs().LoadConfig("freedom", d, json::parse(R"({"userLevel": true})"));
  ASSERT_FALSE(bad);
  EXPECT_NE(d.mismatch(), nullptr);  // the loader can point at the offending value
}

}  // namespace
}  // namespace kh::freedom
