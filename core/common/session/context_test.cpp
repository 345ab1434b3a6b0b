/*
 * Checks that context values shadow without touching the parent, that cancellation flows from
 * parent to child but not back, and that the session helpers built on contexts keep their
 * defaults. The cases use real contexts and plain counters on one thread, so every callback has
 * run by the time a cancel function returns.
 */
#include "core/common/session/context.h"

#include <gtest/gtest.h>

#include "core/common/session/session.h"

namespace kh {
namespace {

TEST(Context, ValuesAreInheritedAndShadowed) {
  Context root;
  auto in = std::make_shared<session::Inbound>();
  in->Tag = "tun";
  Context a = session::ContextWithInbound(root, in);
  Context b = session::ContextWithID(a, 42);
  EXPECT_EQ(session::InboundFromContext(b)->Tag, "tun");
  EXPECT_EQ(session::IDFromContext(b), 42u);
  // Adding 42 made a new context, so a still has no id and reads 0.
  EXPECT_EQ(session::IDFromContext(a), 0u);
  EXPECT_EQ(session::IDFromContext(session::ContextWithID(b, 7)), 7u);
  EXPECT_EQ(session::InboundFromContext(root), nullptr);
}

TEST(Context, CancellationPropagatesToChildrenOnce) {
  Context root;
  auto [parent, cancel_parent] = root.WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  int parent_calls = 0, child_calls = 0;
  auto r1 = parent.OnCancel([&] { ++parent_calls; });
  auto r2 = child.OnCancel([&] { ++child_calls; });
  {
    // This registration ends with the block, before any cancel, so its callback must be gone by
    // then.
    auto dropped = child.OnCancel([&] { ADD_FAILURE() << "unregistered callback ran"; });
  }
  EXPECT_FALSE(child.Done());
  cancel_parent();
  cancel_parent();
  // The child was already cancelled through its parent, so child_calls stays at 1.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(errc::canceled));
  EXPECT_EQ(parent_calls, 1);
  EXPECT_EQ(child_calls, 1);
  // Registering after cancellation runs at once.
  int late = 0;
  auto r3 = child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  // A child of a cancelled context is born cancelled, while WithoutCancel drops the state
  // altogether.
  auto [grandchild, c3] = child.WithCancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.WithoutCancel().Done());
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancel_parent] = Context().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
}

TEST(Session, ForcedOutboundTagCreatesContent) {
  Context ctx = session::SetForcedOutboundTagToContext(Context(), "direct");
  EXPECT_EQ(session::GetForcedOutboundTagFromContext(ctx), "direct");
  EXPECT_EQ(session::ContentFromContext(ctx)->Attribute("forcedOutboundTag"), "direct");
  EXPECT_EQ(session::GetForcedOutboundTagFromContext(Context()), "");
  // The id 9 is put in front of the error text, giving "[9] app/x: y".
  Error e = session::WithSessionPrefix(session::ContextWithID(ctx, 9), Error::New("app/x", "y"));
  EXPECT_EQ(e.String(), "[9] app/x: y");
  EXPECT_NE(session::NewID(), 0u);
}

}  // namespace
}  // namespace kh
