/*
 * Feeds parsed JSON to the decoders and compares the values, or the full error text with its
 * wrapped cause after " > ". Table-driven cases print their input on failure, so a broken row can
 * be found. The environment cases set KH_TEST_ variables and leave them set for the rest of the
 * process, while the KH_TEST_UNSET_ names must stay unset for their cases to hold.
 */
#include "core/infra/conf/common.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace kh::conf {
namespace {

// Turns the ranges into pairs, which compare with == and which the test library can print.
std::vector<std::pair<uint32_t, uint32_t>> Ranges(const net::PortList& l) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& r : l.Range) out.emplace_back(r.From, r.To);
  return out;
}

TEST(PortList, NumbersTextsRangesAndEnvironment) {
  // Set before the loop because the decoder reads the environment as it runs; the last argument
  // replaces a value already present.
  setenv("KH_TEST_PORTS", "2000-2002", 1);
  setenv("KH_TEST_PORT", "3000", 1);
  using R = std::vector<std::pair<uint32_t, uint32_t>>;
  const struct {
    std::string_view json;
    R want;
  } cases[] = {
      {"443", R{{443, 443}}},
      {"0", R{}},
      {R"("1000-1002,1005")", R{{1000, 1002}, {1005, 1005}}},
      {R"(" 80 , ,443,")", R{{80, 80}, {443, 443}}},
      {R"("1000 - 1002")", R{{1000, 1002}}},
      {R"("env:KH_TEST_PORTS,env:KH_TEST_PORT")", R{{2000, 2002}, {3000, 3000}}},
      {R"("")", R{}},
  };
  for (const auto& c : cases) {
    auto r = DecodePortList(json::parse(c.json));
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().String();
    EXPECT_EQ(Ranges(*r), c.want) << c.json;
  }
}

TEST(PortList, Errors) {
  // The same port takes two paths: the number 70000 meets the decoder's own limit and has no
  // cause, while the text "70000" fails in the port parser and carries its error. In the last row
  // the item is named as written and the cause ends with the empty value.
  const struct {
    std::string_view json, want;
  } cases[] = {
      {"70000", "infra/conf: invalid port range: 70000"},
      {"-1", "infra/conf: invalid port: -1"},
      {"1.5", "infra/conf: invalid port: 1.5"},
      {"true", "infra/conf: invalid port: true"},
      {"[80]", "infra/conf: invalid port: [80]"},
      {R"("80,x")", "infra/conf: invalid port: x > common/net: invalid port range: x"},
      {R"("70000")", "infra/conf: invalid port: 70000 > common/net: invalid port range: 70000"},
      {R"("1-x")", "infra/conf: invalid port range: 1-x > common/net: invalid port range: x"},
      {R"("env:KH_TEST_UNSET_PORT")", "infra/conf: invalid port range: env:KH_TEST_UNSET_PORT > common/net: invalid port range: "},
  };
  for (const auto& c : cases) {
    auto r = DecodePortList(json::parse(c.json));
    // ASSERT leaves the test at once, so error() is not called on a result that holds a value.
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().String(), c.want) << c.json;
  }
}

TEST(PortRange, NumberOrPairInOrder) {
  auto one = DecodePortRange(json::parse("53"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->From, 53u);
  EXPECT_EQ(one->To, 53u);
  auto pair = DecodePortRange(json::parse(R"("10-20")"));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->From, 10u);
  EXPECT_EQ(pair->To, 20u);
  // Both ends are valid ports, so it is their order alone that fails.
  EXPECT_EQ(DecodePortRange(json::parse(R"("20-10")")).error().String(), "infra/conf: invalid port range 20 -> 10");
  EXPECT_EQ(DecodePortRange(json::parse("70000")).error().String(), "infra/conf: invalid port range: 70000");
}

TEST(StringList, ArrayOrCommaText) {
  using L = std::vector<std::string>;
  // The parentheses around the expected list keep the macro from splitting it at its commas.
  EXPECT_EQ(*DecodeStringList(json::parse(R"(["a","b c"])")), (L{"a", "b c"}));
  // " b" keeps its space and the empty piece stays, unlike in a port list, where items are trimmed
  // and empty ones skipped.
  EXPECT_EQ(*DecodeStringList(json::parse(R"("a, b,,c")")), (L{"a", " b", "", "c"}));
  EXPECT_EQ(*DecodeStringList(json::parse(R"([])")), L{});
  EXPECT_EQ(DecodeStringList(json::parse(R"(["a",1])")).error().String(),
            "infra/conf: unknown format of a string list: [\"a\",1]");
  EXPECT_EQ(DecodeStringList(json::parse("{}")).error().String(), "infra/conf: unknown format of a string list: {}");
}

TEST(NetworkList, NamesWithoutRegardToCase) {
  // The unknown name "sctp" keeps its place in the list instead of failing it.
  auto r = DecodeNetworkList(json::parse(R"("TCP,udp,Unix,sctp")"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<net::Network>{net::Network::TCP, net::Network::UDP, net::Network::UNIX, net::Network::Unknown}));
  // A number is refused by DecodeStringList, before names are looked at.
  EXPECT_FALSE(DecodeNetworkList(json::parse("3")).ok());
}

TEST(Address, TextsEnvironmentAndErrors) {
  setenv("KH_TEST_ADDR", "10.1.2.3", 1);
  EXPECT_EQ(DecodeAddress(json::parse(R"("1.2.3.4")"))->String(), "1.2.3.4");
  EXPECT_EQ(DecodeAddress(json::parse(R"("[::1]")"))->String(), "[::1]");
  EXPECT_EQ(DecodeAddress(json::parse(R"("example.com")"))->String(), "example.com");
  EXPECT_EQ(DecodeAddress(json::parse(R"("env:KH_TEST_ADDR")"))->String(), "10.1.2.3");
  // An unset variable passes an empty text to the parser, which accepts it and gives an address
  // that prints as "".
  EXPECT_EQ(DecodeAddress(json::parse(R"("env:KH_TEST_UNSET_ADDR")"))->String(), "");
  EXPECT_EQ(DecodeAddress(json::parse("123")).error().String(), "infra/conf: invalid address: 123");
  EXPECT_EQ(DecodeAddress(json::parse(R"({"a":1})")).error().String(), "infra/conf: invalid address: {\"a\":1}");
}

TEST(Duration, UnitsSumsSignsAndErrors) {
  using std::chrono::nanoseconds;
  // Expected values are nanoseconds: "1h30m" is 5400 seconds, and "1m0.5s" is 60 plus 0.5 seconds,
  // or 60'500'000'000.
  const struct {
    std::string_view json;
    int64_t want;
  } good[] = {
      {R"("0")", 0},          {R"("100ms")", 100'000'000}, {R"("30s")", 30'000'000'000},
      {R"("1.5s")", 1'500'000'000}, {R"("1h30m")", 5'400'000'000'000}, {R"("750ns")", 750},
      {R"("2us")", 2000},      {R"("-2s")", -2'000'000'000}, {R"("1m0.5s")", 60'500'000'000},
  };
  for (const auto& c : good) {
    auto r = DecodeDuration(json::parse(c.json));
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().String();
    EXPECT_EQ(r->count(), c.want) << c.json;
  }
  // In order: no text, no unit, an unknown unit, no number, two dots, a space after a valid term,
  // and a JSON number in place of a text.
  for (std::string_view bad : {R"("")", R"("10")", R"("5x")", R"("s")", R"("1..2s")", R"("1s ")", "30"}) {
    auto r = DecodeDuration(json::parse(bad));
    ASSERT_FALSE(r.ok()) << bad;
    // The message shows a text without its JSON quotes and any other value as raw JSON, so the
    // expected ending is built the same way.
    std::string raw = json::parse(bad).is_string() ? std::string(json::parse(bad).get_string()) : std::string(bad);
    EXPECT_EQ(r.error().String(), "infra/conf: invalid duration: " + raw);
  }
}

}  // namespace
}  // namespace kh::conf
