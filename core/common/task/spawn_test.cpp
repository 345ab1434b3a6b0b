#include "core/common/task/spawn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "core/common/log/capture.h"
#include "core/common/session/session.h"

namespace kh::task {
namespace {

// A detached flow task that throws: the exception is logged with the flow's session id, the loop
// that runs the executor carries on, and a task that ends normally logs nothing.
TEST(Spawn, EscapedExceptionIsLoggedWithTheSessionID) {
  log::CapturedLog logs;
  boost::asio::io_context io;
  const Context ctx = session::ContextWithID(Context(), 4242);
  bool ran = false;
  // Parameters, not captures: the lambda object is gone once the coroutine is made.
  Spawn(io.get_executor(), [](bool* flag) -> Task<void> {
    *flag = true;
    co_return;
  }(&ran), ctx);
  Spawn(io.get_executor(), []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }(), ctx, "app/dispatcher");
  EXPECT_NO_THROW(io.run());
  EXPECT_TRUE(ran);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("4242"), std::string::npos) << logs.Lines()[0];
  EXPECT_NE(logs.Lines()[0].find("app/dispatcher: task ended by an exception: boom"), std::string::npos)
      << logs.Lines()[0];
}

}  // namespace
}  // namespace kh::task
