#include "core/transport/internet/reality/spider.h"

#include <gtest/gtest.h>

#include <set>

namespace kh::reality {
namespace {

TEST(Spider, RandBetweenBounds) {
  EXPECT_EQ(RandBetween(5, 5), 5);
  EXPECT_EQ(RandBetween(-3, -3), -3);
  std::set<int64_t> seen;
  for (int i = 0; i < 400; ++i) {
    int64_t a = RandBetween(10, 14), b = RandBetween(14, 10);
    EXPECT_GE(a, 10);
    EXPECT_LT(a, 14);
    EXPECT_GE(b, 10);
    EXPECT_LT(b, 14);
    seen.insert(a);
  }
  EXPECT_EQ(seen.size(), 4u);  // every value of the range comes up
  int64_t wide = RandBetween(INT64_MIN, INT64_MAX);
  EXPECT_LT(wide, INT64_MAX);
}

TEST(Spider, ExtractHrefs) {
  const std::string body =
      R"(<a href="/one">1</a><a href="https://site.test/two">2</a><link href="style.css">)"
      R"(<a href="#frag"></a><a href="">e</a><a href="/three.html"></a><a href="/unterminated)";
  EXPECT_EQ(ExtractHrefs(body),
            (std::vector<std::string>{"/one", "https://site.test/two", "/three.html"}));
}

TEST(Spider, PathSetsCollectSiteLocalPaths) {
  PathSets sets;
  EXPECT_EQ(sets.Pick("site.test", "/start"), "/start");
  EXPECT_EQ(sets.Size("site.test"), 1u);
  sets.Add("site.test", {"/a", "https://site.test/b", "https://other.test/c", "/d.html", "https://site.test"});
  // "/a" and "/b" are added; names with a dot and the empty path of the bare site URL are not.
  EXPECT_EQ(sets.Size("site.test"), 3u);
  EXPECT_EQ(sets.Size("other.test"), 0u);
  std::set<std::string> picked;
  for (int i = 0; i < 200; ++i) picked.insert(sets.Pick("site.test", "/ignored"));
  EXPECT_EQ(picked, (std::set<std::string>{"/a", "/b", "/start"}));
}

// A site whose pages link to ever new paths fills its set up to the bound and no further; other
// sites keep their own room.
TEST(Spider, PathSetsStopAtTheirBound) {
  PathSets sets;
  std::vector<std::string> page;
  for (size_t i = 0; i < kMaxSpiderPaths + 100; ++i) page.push_back("/p" + std::to_string(i));
  sets.Add("endless.test", page);
  EXPECT_EQ(sets.Size("endless.test"), kMaxSpiderPaths);
  sets.Add("endless.test", {"/one-more"});
  EXPECT_EQ(sets.Size("endless.test"), kMaxSpiderPaths);
  sets.Add("small.test", {"/a"});
  EXPECT_EQ(sets.Size("small.test"), 1u);
}

}  // namespace
}  // namespace kh::reality
