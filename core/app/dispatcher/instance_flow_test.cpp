// A loaded document creates the dispatcher and both handler managers; a flow handed to the
// instance's dispatcher reaches the document's default outbound; chaining cycles stop the start.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "core/app/proxyman/outbound_handler.h"
#include "core/app/proxyman/outbound_manager.h"
#include "core/app/proxyman/testing/script_proxy.h"
#include "core/core/features/inbound.h"
#include "core/core/features/routing.h"
#include "core/core/instance.h"
#include "core/infra/conf/testing.h"
#include "core/main/register.h"

namespace kh::app::dispatcher {
namespace {

namespace asio = boost::asio;

// Every outbound of the test documents ("protocol": "freedom") drains its flow into `Received`.
struct Received {
  // Guards flows, which Process appends to and the test body clears and reads.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> flows;  // handler tag, bytes
};
// One sink for the whole process, because the registered creator has no way to hand a test its
// outbounds. Recorded flows outlive a test, so a test that counts them has to clear them first.
Received& Sink() {
  static Received r;
  return r;
}

class MemoryOutbound final : public core::outbound::Proxy {
 public:
  explicit MemoryOutbound(std::string tag) : tag_(std::move(tag)) {}
  // Reads the flow to its end and records it under the handler's tag. The dialer is unused, so no
  // connection is opened, and nothing is written back. The lock is taken after the await, so the
  // mutex is not held while the coroutine is suspended.
  Task<Result<void>> Process(Context, pipe::Link& link, core::outbound::Dialer&) override {
    std::string data;
    Error end = co_await proxyman::testing::Drain(*link.Reader, data);
    std::lock_guard lock(Sink().mu);
    Sink().flows.emplace_back(tag_, data);
    co_return end;
  }

 private:
  std::string tag_;
};

class InstanceFlow : public ::testing::Test {
 protected:
  // Runs once for the suite, so each registration is made a single time. The creator runs later,
  // for an outbound being built, and reads the tag from the creation context; without a handler
  // there the tag is empty.
  static void SetUpTestSuite() {
    ASSERT_TRUE(RegisterCoreModules().ok());
    (void)core::RegisterConfig<conf::testing::TestSettings>(
        [](const Context& ctx, const conf::testing::TestSettings&) -> Result<core::ObjectPtr> {
          auto h = proxyman::HandlerFromCreationContext(ctx);
          return core::ObjectPtr(std::make_shared<MemoryOutbound>(h ? h->Tag() : ""));
        });
  }
  // A fixture member, so it is set up afresh for each test and released after it.
  conf::testing::ScopedRecords records_{conf::OutboundConfigs(), {"freedom"}};
};

TEST_F(InstanceFlow, DocumentFlowReachesTheDefaultOutbound) {
  {
    std::lock_guard lock(Sink().mu);
    Sink().flows.clear();
  }
  auto instance = core::StartInstance("json", R"({"outbounds": [
      {"tag": "first", "protocol": "freedom"},
      {"tag": "second", "protocol": "freedom"}]})");
  ASSERT_TRUE(instance.ok()) << instance.error().String();
  auto& inst = **instance;
  ASSERT_TRUE(inst.GetFeature<core::inbound::Manager>());
  auto ohm = inst.GetFeature<core::outbound::Manager>();
  ASSERT_TRUE(ohm);
  EXPECT_EQ(ohm->GetDefaultHandler()->Tag(), "first");
  auto dispatcher = inst.GetFeature<core::routing::Dispatcher>();
  ASSERT_TRUE(dispatcher);

  // The document has no routing section, so the flow should fall to the first outbound. The
  // address is only a label here, since MemoryOutbound never dials it.
  auto link = dispatcher->Dispatch(inst.ctx(), net::TCPDestination(net::ParseAddress("1.2.3.4"), 80));
  ASSERT_TRUE(link.ok());
  // The coroutine keeps a reference to the writer, so link must outlive it; the blocking get below
  // sees to that. Closing the writer is what lets the outbound's drain finish. The length 5 leaves
  // out the literal's terminating zero.
  auto send = [](buf::Writer& w) -> Task<void> {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello"), 5));
    (void)co_await w.WriteMultiBuffer(std::move(mb));
    (void)w.Close();
  };
  auto sending = send(*link->Writer);
  // Blocks the test thread until the coroutine is done, so the instance's io context has to be run
  // by another thread.
  asio::co_spawn(inst.IoContext(), std::move(sending), asio::use_future).get();
  std::string back;
  auto drain = proxyman::testing::Drain(*link->Reader, back);
  // Waits for the reply side to end before the sink is read, because Process records a flow only
  // once it has drained it.
  Error end = asio::co_spawn(inst.IoContext(), std::move(drain), asio::use_future).get();
  EXPECT_TRUE(end.Is(errc::eof)) << end.String();
  {
    std::lock_guard lock(Sink().mu);
    // Exactly one flow means that "second" received nothing.
    ASSERT_EQ(Sink().flows.size(), 1u);
    EXPECT_EQ(Sink().flows[0], (std::pair<std::string, std::string>{"first", "hello"}));
  }
  EXPECT_TRUE(inst.Close().ok());
}

TEST_F(InstanceFlow, ChainCyclesStopTheStart) {
  // The first document chains an outbound to itself, the second goes a to b and back to a, so both
  // the shortest cycle and one through another handler are covered.
  for (const char* doc : {
           R"({"outbounds": [{"tag": "a", "protocol": "freedom", "proxySettings": {"tag": "a"}}]})",
           R"({"outbounds": [{"tag": "a", "protocol": "freedom", "proxySettings": {"tag": "b"}},
                             {"tag": "b", "protocol": "freedom", "proxySettings": {"tag": "a"}}]})",
       }) {
    SCOPED_TRACE(doc);
    auto instance = core::StartInstance("json", doc);
    ASSERT_FALSE(instance.ok());
    EXPECT_NE(instance.error().String().find("outbound chain forms a cycle"), std::string::npos)
        << instance.error().String();
  }
  // The same chain without the link back must start, which shows that cycles are refused and not
  // chaining itself.
  auto ok = core::StartInstance("json", R"({"outbounds": [
      {"tag": "a", "protocol": "freedom", "proxySettings": {"tag": "b"}},
      {"tag": "b", "protocol": "freedom"}]})");
  ASSERT_TRUE(ok.ok()) << ok.error().String();
  EXPECT_TRUE((*ok)->Close().ok());
}

}  // namespace
}  // namespace kh::app::dispatcher
