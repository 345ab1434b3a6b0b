/*
 * Runs Retry with up to five attempts over a table of scripted failures and checks the number of
 * attempts and the resulting value or error text.
 */
#include "core/proxy/forward/retry.h"

#include <gtest/gtest.h>

#include "core/common/testing/run.h"

namespace kh::forward {
namespace {

// Attempts fail with the texts in `fails` (one per attempt) and succeed after them; the pause step
// is 1 ms so the table runs quickly.
TEST(Retry, AttemptsPausesAndCollectedErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> fails;
    bool cancel_after_first;
    int want_attempts;
    bool want_ok;
    std::string want_error;
  };
  // Only neighbouring failures are compared: in a, a, b, a, a the second and fifth are dropped,
  // but the fourth follows b and is collected, giving [a b a].
  const std::vector<Case> cases = {
      {"first succeeds", {}, false, 1, true, ""},
      {"third succeeds", {"a", "b"}, false, 3, true, ""},
      {"all fail, repeats collected once", {"a", "a", "b", "a", "a"}, false, 5, false,
       "common/retry: [a b a] > common/retry: all retry attempts failed"},
      {"cancelled flow stops retrying", {"a", "b", "c", "d", "e"}, true, 1, false,
       "common/retry: [a] > common/retry: all retry attempts failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context().WithCancel();
    int attempts = 0;
    auto r = testing::RunTask(Retry<int>(ctx, 5, std::chrono::milliseconds(1), [&](int n) -> Task<Result<int>> {
      EXPECT_EQ(n, attempts);
      ++attempts;
      if (static_cast<size_t>(n) < c.fails.size()) {
        // Cancelled before the failure is returned, so the context is already done when Retry
        // checks it and four scripted failures go unused.
        if (c.cancel_after_first) cancel();
        co_return Error::New("", c.fails[n]);
      }
      co_return n;
    }));
    EXPECT_EQ(attempts, c.want_attempts);
    ASSERT_EQ(r.ok(), c.want_ok);
    // The value is the index of the successful attempt, which equals the failures before it: after
    // "a" and "b" it is 2.
    if (r.ok()) EXPECT_EQ(*r, static_cast<int>(c.fails.size()));
    else EXPECT_EQ(r.error().String(), c.want_error);
  }
}

}  // namespace
}  // namespace kh::forward
