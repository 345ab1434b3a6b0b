/*
 * Checks the browser identity functions with fixed days, draws and seeds, so that the expected
 * texts do not move with the clock or the machine. The version tests pass a day and a draw
 * straight to the calendar functions, while the identity and header tests go through
 * ComputeIdentity, with TestIdentity giving the header tests one repeatable value. A header test
 * fills a Headers list, dresses it and compares the fields. The last test probes the real host, so
 * it compares two answers with each other instead of with a constant.
 */
#include "core/transport/internet/browser/browser.h"

#include <gtest/gtest.h>

#include <set>

namespace kh::utils {
namespace {

using std::chrono::sys_days;
namespace cr = std::chrono;

// Midnight UTC at the start of the date, so that two such values differ by whole days.
TimePoint Day(int y, unsigned m, unsigned d) { return TimePoint(sys_days(cr::year_month_day(cr::year(y), cr::month(m), cr::day(d)))); }

TEST(Versions, FollowTheCalendar) {
  EXPECT_EQ(ChromeVersion(Day(2026, 2, 17), 0), 144);  // 35 days after the anchor
  EXPECT_EQ(ChromeVersion(Day(2026, 1, 13), 0), 143);
  // Squared and multiplied by 105 this draw gives 104.5, which truncates to 104 days. The extra
  // half keeps a rounding error in the square root from tipping the result to a neighbouring day.
  double near_one = std::sqrt(104.5 / 105);           // offset 104 days
  EXPECT_EQ(ChromeVersion(Day(2026, 1, 13), near_one), 141);
  // Day 70 after the anchor, two full steps of 35 days, so one version more than on day 35.
  EXPECT_EQ(ChromeVersion(Day(2026, 3, 24), 0), 145);
  EXPECT_EQ(FirefoxVersion(Day(2024, 8, 23), 0), 128);  // 25 days after 2024-07-29
  EXPECT_EQ(FirefoxVersion(Day(2024, 9, 22), 0), 129);
  // 2023-07-15 is day 117 and the first day of 8.1.0; the check below it, on day 116, still
  // expects 8.0.0, so the pair pins the boundary to the day.
  EXPECT_EQ(CurlVersion(Day(2023, 7, 15), 0), "8.1.0");  // 60 + 57 days after 2023-03-20
  EXPECT_EQ(CurlVersion(Day(2023, 7, 14), 0), "8.0.0");
}

TEST(Versions, SafariFollowsTheYearlyRelease) {
  EXPECT_EQ(SafariVersion(Day(2026, 11, 1), 0), "27.0");  // release 2026-09-23, 39 days: period 2
  EXPECT_EQ(SafariVersion(Day(2026, 12, 25), 0), "27.2");  // 93 days: period 6
  EXPECT_EQ(SafariVersion(Day(2026, 9, 22), 0), "26.6");  // the day before: last year's release
  // Cubed and multiplied by 75 this draw gives 74.5, hence 74 whole days after 2026-09-23.
  double r = std::cbrt(74.5 / 75);                         // release 74 days later, 2026-12-06
  EXPECT_EQ(SafariVersion(Day(2026, 11, 1), r), "26.6");
  EXPECT_EQ(SafariVersion(Day(2026, 12, 6), r), "27.0");
}

TEST(ClientHints, ItemsAndShuffle) {
  // Three items have six orders. 144 is a multiple of 6 and keeps the listed order; 145 leaves 1
  // and 149 leaves 5, the second and the last order when the six are counted up from (0, 1, 2).
  EXPECT_EQ(ClientHintText(144, "chrome"), R"("Not(A:Brand";v="8", "Chromium";v="144", "Google Chrome";v="144")");
  // 145: GREASE ":" and "-", version "99", permutation (0, 2, 1).
  EXPECT_EQ(ClientHintText(145, "edge"), R"("Not:A-Brand";v="99", "Microsoft Edge";v="145", "Chromium";v="145")");
  // 149: permutation (2, 1, 0) reverses the items.
  EXPECT_EQ(ClientHintText(149, "chrome"), R"("Google Chrome";v="149", "Chromium";v="149", "Not)A;Brand";v="24")");
  // Two items: (v mod 2, (v + 1) mod 2).
  EXPECT_EQ(ClientHintText(145, "other"), R"("Chromium";v="145", "Not:A-Brand";v="99")");
}

TEST(Identity, UserAgentTexts) {
  auto id = ComputeIdentity(Day(2026, 2, 17), 42, false);
  int v = id.AnchoredChromeVersion;
  // The draw comes from the seed, so a range is asserted: a draw of 0 gives 144 on this day, and
  // larger draws put the machine further behind.
  EXPECT_GE(v, 141);
  EXPECT_LE(v, 144);
  std::string cv = std::to_string(v);
  EXPECT_EQ(id.ChromeUA, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + cv + ".0.0.0 Safari/537.36");
  EXPECT_EQ(id.MSEdgeUA, id.ChromeUA + " Edg/" + cv + ".0.0.0");
  EXPECT_EQ(id.ChromeUACH, ClientHintText(v, "chrome"));
  EXPECT_EQ(id.FirefoxUA, "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:" + id.AnchoredFirefoxVersion +
                              ".0) Gecko/20100101 Firefox/" + id.AnchoredFirefoxVersion + ".0");
  // A backward search from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this prefix. The version behind it depends on the draw.
  EXPECT_EQ(id.SafariUA.rfind("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/", 0), 0u);
  EXPECT_EQ(id.CurlUA.rfind("curl/8.", 0), 0u);
  // The same machine and day always give the same texts.
  auto again = ComputeIdentity(Day(2026, 2, 17), 42, false);
  EXPECT_EQ(again.ChromeUA, id.ChromeUA);
  EXPECT_EQ(again.SafariUA, id.SafariUA);
}

TEST(MachineRandomizer, SeedFromProcessorIdentity) {
  EXPECT_EQ(Fnv1_64(""), 14695981039346656037ull);
  // FNV-1a, which XORs before it multiplies, gives another value for this byte, so the check tells
  // the two variants apart.
  EXPECT_EQ(Fnv1_64("a"), 0xaf63bd4c8601b7beull);  // published FNV-1 test value
  CpuIdentity cpu{6, 85, 2, 4, 64, 2};
  // The texts 6, 85, 2, 4, 64 and 2 are joined without separators.
  EXPECT_EQ(MachineSeed(cpu), Fnv1_64("68524642"));
  MachineRandom a(7), b(7);
  for (int i = 0; i < 100; ++i) {
    double x = a.Next();
    EXPECT_EQ(x, b.Next());
    EXPECT_GE(x, 0.0);
    EXPECT_LT(x, 1.0);
  }
  EXPECT_EQ(MachineSeed(ReadCpuIdentity()), MachineSeed(ReadCpuIdentity()));
}

Identity TestIdentity() { return ComputeIdentity(Day(2026, 2, 17), 1, false); }

TEST(DefaultHeaders, ChromeWhenNoUserAgent) {
  auto id = TestIdentity();
  Headers h;
  TryDefaultHeadersWith(h, "nav", id);
  EXPECT_EQ(h.Get("User-Agent"), id.ChromeUA);
  EXPECT_EQ(h.Get("Sec-CH-UA"), id.ChromeUACH);
  EXPECT_EQ(h.Get("Sec-CH-UA-Mobile"), "?0");
  EXPECT_EQ(h.Get("Sec-CH-UA-Platform"), "\"Windows\"");
  EXPECT_EQ(h.Get("DNT"), "1");
  EXPECT_EQ(h.Get("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(h.Get("Cache-Control"), "max-age=0");
  EXPECT_EQ(h.Get("Upgrade-Insecure-Requests"), "1");
  EXPECT_EQ(h.Get("Accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,image/webp,image/apng,*/*;q=0.8,"
            "application/signed-exchange;v=b3;q=0.7");
  EXPECT_EQ(h.Get("Sec-Fetch-Site"), "none");
  EXPECT_EQ(h.Get("Sec-Fetch-Mode"), "navigate");
  EXPECT_EQ(h.Get("Sec-Fetch-User"), "?1");
  EXPECT_EQ(h.Get("Sec-Fetch-Dest"), "document");
  EXPECT_EQ(h.Get("Priority"), "u=0, i");
  // Names are written as browsers write them.
  EXPECT_EQ(h.Fields()[0].first, "Sec-CH-UA");
}

TEST(DefaultHeaders, FirefoxKeywordAndOwnUserAgents) {
  auto id = TestIdentity();
  Headers h;
  h.Set("User-Agent", "firefox");
  TryDefaultHeadersWith(h, "fetch", id);
  EXPECT_EQ(h.Get("User-Agent"), id.FirefoxUA);
  EXPECT_EQ(h.Get("DNT"), "1");
  EXPECT_EQ(h.Get("Accept-Language"), "en-US,en;q=0.5");
  EXPECT_FALSE(h.Get("Sec-CH-UA"));
  EXPECT_EQ(h.Get("Priority"), "u=4");
  EXPECT_EQ(h.Get("Sec-Fetch-Mode"), "cors");
  EXPECT_EQ(h.Get("Accept"), "*/*");

  Headers own;
  own.Set("User-Agent", "Mozilla/5.0 MyBrowser/1.0");
  TryDefaultHeadersWith(own, "nav", id);
  EXPECT_EQ(own.Fields().size(), 1u);  // untouched
}

TEST(DefaultHeaders, CurlAndBareClientAddNoVariantHeaders) {
  auto id = TestIdentity();
  Headers curl;
  curl.Set("User-Agent", "curl");
  TryDefaultHeadersWith(curl, "nav", id);
  EXPECT_EQ(curl.Get("User-Agent"), id.CurlUA);
  // A single field means that the keyword gave way to the real text and that no navigation header
  // was added.
  EXPECT_EQ(curl.Fields().size(), 1u);
  Headers bare;
  bare.Set("User-Agent", std::string(kBareClient));
  TryDefaultHeadersWith(bare, "ws", id);
  EXPECT_TRUE(bare.Fields().empty());
}

TEST(DefaultHeaders, VariantsKeepValuesAddedOnlyWhenAbsent) {
  auto id = TestIdentity();
  Headers ws;
  ws.Set("User-Agent", "safari");
  // The two preset headers are treated differently: the caller's Accept stays, while
  // Sec-Fetch-Mode is overwritten with the variant's value.
  ws.Set("Accept", "text/plain");
  ws.Set("Sec-Fetch-Mode", "old");
  TryDefaultHeadersWith(ws, "ws", id);
  EXPECT_EQ(ws.Get("Accept"), "text/plain");
  EXPECT_EQ(ws.Get("Sec-Fetch-Mode"), "websocket");
  EXPECT_EQ(ws.Get("Sec-Fetch-Dest"), "websocket");
  EXPECT_EQ(ws.Get("Pragma"), "no-cache");

  Headers nav;
  nav.Set("User-Agent", "safari");
  TryDefaultHeadersWith(nav, "nav", id);
  EXPECT_FALSE(nav.Get("Sec-Fetch-User"));
  EXPECT_FALSE(nav.Get("Cache-Control"));
  EXPECT_EQ(nav.Get("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");

  Headers edge;
  edge.Set("User-Agent", "edge");
  // A Priority that is already present wins over the variant's own.
  edge.Set("Priority", "u=2");
  TryDefaultHeadersWith(edge, "fetch", id);
  EXPECT_EQ(edge.Get("User-Agent"), id.MSEdgeUA);
  EXPECT_EQ(edge.Get("Sec-CH-UA"), id.MSEdgeUACH);
  EXPECT_EQ(edge.Get("Priority"), "u=2");
}

TEST(H2Base62Pad, LengthAndAlphabet) {
  EXPECT_EQ(H2Base62Pad(0), "");
  EXPECT_EQ(H2Base62Pad(-5), "");
  // 100 * 1.2493702770780857 is about 124.9, cut down to 124.
  EXPECT_EQ(H2Base62Pad(100).size(), 124u);
  std::set<char> seen;
  // 20 texts of 1249 characters are 24980 draws, about 400 for each of the 62 characters, so a
  // missing one points at the alphabet and not at chance.
  for (int i = 0; i < 20; ++i)
    for (char c : H2Base62Pad(1000)) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
      seen.insert(c);
    }
  EXPECT_EQ(seen.size(), 62u);
}

TEST(CheckRoutes, AnswersTheSameWithinTheCache) {
  auto a = CheckRoutes();
  auto b = CheckRoutes();
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace kh::utils
