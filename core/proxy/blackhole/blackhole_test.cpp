/*
 * Tests the block outbound in two stages: JSON settings pass through the registered records and
 * come out as a Config, and a Handler built from a Config runs one flow over a pair of pipe links.
 * Load does the first and RunFlow the second, with a dialer that fails the test if it is asked to
 * connect. RunFlow also plays the inbound reader and gathers what that side saw in an Outcome. The
 * flow tests build their Config directly, so they need no registration.
 */
#include "core/proxy/blackhole/blackhole.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <mutex>

#include "core/common/session/session.h"
#include "core/infra/conf/registry.h"

namespace kh::blackhole {
namespace {

namespace asio = boost::asio;

// The records stay registered for the whole process, so one registration serves every test that
// asks, in whatever order they run.
void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ASSERT_TRUE(RegisterBlackhole().ok()); });
}

Result<std::shared_ptr<const Config>> Load(std::string_view settings) {
  RegisterOnce();
  conf::Decoder d;
  auto rec = conf::OutboundConfigs().LoadConfig("blackhole", d, boost::json::parse(settings));
  if (!rec) return rec.error();
  auto built = (*rec)->Build();
  if (!built) return built.error();
  // The cast gives null if the record built another settings type, though the Result is still ok.
  return std::dynamic_pointer_cast<const Config>(*built);
}

class NoDialer final : public core::outbound::Dialer {
 public:
  Task<Result<stream::StreamPtr>> Dial(Context, net::Destination) override {
    ADD_FAILURE() << "the block outbound dialed";
    co_return Error::New("test", "no dial");
  }
};

// The Outbound is shared by pointer, so a name set on it during Process can be read back through
// the same context.
Context FlowContext(net::Destination target) {
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = target;
  auto obs = std::make_shared<session::Outbounds>();
  obs->push_back(ob);
  return session::ContextWithOutbounds(Context(), obs);
}

struct Outcome {
  Result<void> result;
  std::string received;
  Error readEnd;
  std::chrono::steady_clock::duration took{};
};

// Runs Process while the inbound side reads everything until the link ends.
Outcome RunFlow(const Config& c, Context ctx, std::function<void()> after_start = {}) {
  asio::io_context io;
  Handler h(c);
  NoDialer dialer;
  auto [inside, outside] = pipe::NewLinkPair();
  Outcome out;
  bool done = false;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, [&]() -> Task<void> {
    out.result = co_await h.Process(ctx, outside, dialer);
    out.took = std::chrono::steady_clock::now() - start;
    done = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    for (;;) {
      auto mb = co_await inside.Reader->ReadMultiBuffer();
      if (!mb) {
        out.readEnd = mb.error();
        co_return;
      }
      out.received += buf::ToString(*mb);
    }
  }, asio::detached);
  if (after_start) asio::post(io, after_start);
  // Stops as soon as Process returns, so a timer still pending cannot hold up the test; run_one
  // gives 0 when no work is left.
  while (!done && io.run_one()) {
  }
  // Runs what is ready without waiting, so the reader can take the last bytes and the end error.
  io.poll();
  return out;
}

TEST(BlackholeConfig, Responses) {
  auto none = Load("{}");
  ASSERT_TRUE(none) << none.error().String();
  EXPECT_FALSE((*none)->Response);
  auto http = Load(R"({"response": {"type": "HTTP"}})");
  ASSERT_TRUE(http) << http.error().String();
  ASSERT_TRUE((*http)->Response);
  EXPECT_EQ((*http)->Response->TypeName(), HTTPResponseConfig::kTypeName);
  auto explicitNone = Load(R"({"response": {"type": "none"}})");
  ASSERT_TRUE(explicitNone);
  EXPECT_EQ((*explicitNone)->Response->TypeName(), NoneResponseConfig::kTypeName);
  auto bad = Load(R"({"response": {"type": "teapot"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(),
            "proxy/blackhole: Config: Failed to parse Blackhole response config. > infra/conf: unknown config id: teapot");
}

TEST(BlackholeConfig, BlockIsAnAlias) {
  RegisterOnce();
  EXPECT_TRUE(conf::OutboundConfigs().IsImplemented("block"));
  EXPECT_TRUE(conf::BlockResponseConfigs().IsImplemented("http"));
}

TEST(BlackholeProcess, NoneClosesAtOnce) {
  Context ctx = FlowContext(net::TCPDestination(net::LocalHostIP, 80));
  auto out = RunFlow(Config{}, ctx);
  EXPECT_TRUE(out.result.ok());
  EXPECT_EQ(out.received, "");
  EXPECT_TRUE(out.readEnd.Is(errc::closed_pipe) || out.readEnd.Is(errc::eof)) << out.readEnd.String();
  EXPECT_LT(out.took, std::chrono::milliseconds(500));
  EXPECT_EQ(session::OutboundsFromContext(ctx)->back()->Name, "blackhole");
}

TEST(BlackholeProcess, HttpWritesTheExactResponseThenCloses) {
  Config c;
  c.Response = std::make_shared<const HTTPResponseConfig>();
  auto out = RunFlow(c, FlowContext(net::TCPDestination(net::LocalHostIP, 80)));
  EXPECT_TRUE(out.result.ok());
  const std::string want =
      "HTTP/1.1 403 Forbidden\nConnection: close\nCache-Control: max-age=3600, public\nContent-Length: 0\n\n\n";
  // The four text lines with their line feeds are 23 + 18 + 36 + 18 bytes, and two more line feeds
  // make 97.
  EXPECT_EQ(want.size(), 97u);
  EXPECT_EQ(out.received, want);
  // Unlike the none response, the 403 must not end the flow at once.
  EXPECT_GE(out.took, std::chrono::milliseconds(900));
}

TEST(BlackholeProcess, UdpFlowEndsWithItsContext) {
  auto [ctx, cancel] = FlowContext(net::UDPDestination(net::LocalHostIP, 53)).WithCancel();
  // Left idle, the flow would last at least 30 seconds, so ending within 5 shows that the cancel
  // ended it.
  auto out = RunFlow(Config{}, ctx, [cancel = cancel] { cancel(); });
  EXPECT_TRUE(out.result.ok());
  EXPECT_LT(out.took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kh::blackhole
