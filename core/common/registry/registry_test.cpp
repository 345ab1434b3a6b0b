#include "core/common/registry/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace kh {
namespace {

TEST(Registry, AddOnceFindRemove) {
  Registry<std::function<int()>> r;
  EXPECT_FALSE(r.Find("tls"));
  EXPECT_TRUE(r.Add("tls", [] { return 1; }));
  EXPECT_FALSE(r.Add("tls", [] { return 2; }));  // the first registration stays
  ASSERT_TRUE(r.Find("tls"));
  EXPECT_EQ(r.Find("tls")(), 1);
  EXPECT_FALSE(r.Contains("TLS"));  // names are exact
  r.Remove("tls");
  EXPECT_FALSE(r.Contains("tls"));
  r.Remove("tls");  // absent: nothing happens
}

// A snapshot taken before a registration does not change under its reader; readers running
// while another thread registers always see a whole table.
TEST(Registry, SnapshotsAreImmutable) {
  Registry<int> r;
  ASSERT_TRUE(r.Add("a", 1));
  auto before = r.Snapshot();
  ASSERT_TRUE(r.Add("b", 2));
  EXPECT_EQ(before->size(), 1u);
  EXPECT_EQ(r.Snapshot()->size(), 2u);

  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) (void)r.Add("n" + std::to_string(i), i);
  });
  size_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    auto s = r.Snapshot();
    EXPECT_GE(s->size(), last);
    EXPECT_EQ(s->at("a"), 1);
    last = s->size();
  }
  writer.join();
  EXPECT_EQ(r.Snapshot()->size(), 202u);
}

}  // namespace
}  // namespace kh
