#include "core/app/proxyman/inbound.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/common/log/capture.h"
#include "core/core/registry.h"

namespace kh::app::proxyman {
namespace {

// An inbound protocol that accepts the given networks and remembers its creation context.
struct TestInboundSettings final : core::TypedSettings {
  KH_SETTINGS_TYPE("test.Inbound");
  std::vector<net::Network> networks;
  // When set, the creator stores a copy of the creation context here, for the test to look into.
  std::shared_ptr<Context>* seen = nullptr;
  // Returned by the protocol's Close; left empty, closing succeeds.
  Error closeError;
};

class TestInbound final : public core::inbound::Proxy {
 public:
  explicit TestInbound(const TestInboundSettings& s) : networks_(s.networks), closeError_(s.closeError) {}
  std::vector<net::Network> Network() const override { return networks_; }
  Result<void> Close() override {
    if (closeError_) return closeError_;
    return {};
  }

 private:
  std::vector<net::Network> networks_;
  Error closeError_;
};

// Called through Config by several tests; call_once registers the type a single time, whichever
// test runs first.
void RegisterTestInbound() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)core::RegisterConfig<TestInboundSettings>([](const Context& ctx, const TestInboundSettings& s) -> Result<core::ObjectPtr> {
      // Copied, because the reference is promised only for the length of this call while the test
      // reads the context later.
      if (s.seen) *s.seen = std::make_shared<Context>(ctx);
      return core::ObjectPtr(std::make_shared<TestInbound>(s));
    });
  });
}

core::InboundHandlerConfig Config(std::string tag, std::shared_ptr<conf::ReceiverConfig> recv,
                                  std::vector<net::Network> networks, std::shared_ptr<Context>* seen = nullptr,
                                  Error closeError = {}) {
  // Registration comes first: without a creator for the test settings, the handler could not make
  // its protocol object.
  RegisterTestInbound();
  auto proxy = std::make_shared<TestInboundSettings>();
  proxy->networks = std::move(networks);
  proxy->seen = seen;
  proxy->closeError = closeError;
  core::InboundHandlerConfig c;
  c.Tag = std::move(tag);
  c.ReceiverSettings = std::move(recv);
  c.ProxySettings = std::move(proxy);
  return c;
}

// A failure is reported without ending the test and gives null, so a caller that dereferences the
// handler should assert it first.
std::shared_ptr<core::inbound::Handler> Build(const core::InboundHandlerConfig& c) {
  auto h = AlwaysOnInboundHandler::New(Context(), c);
  EXPECT_TRUE(h.ok()) << h.error().String();
  return h ? *h : nullptr;
}

TEST(AlwaysOnInboundHandler, TunLikeInboundCarriesItsRecordsAndNoWorkers) {
  auto recv = std::make_shared<conf::ReceiverConfig>();
  conf::SniffingConfig sniffing;
  sniffing.Enabled = true;
  sniffing.DestinationOverride = {"tls", "http"};
  sniffing.RouteOnly = true;
  // One IP rule and no domain rule: of the two exclusion callbacks only the IP one may be set, as
  // checked below.
  auto ip = geodata::ParseIPRules({"10.0.0.0/8"});
  ASSERT_TRUE(ip.ok());
  sniffing.IPsExcluded = *ip;
  recv->SniffingSettings = sniffing;
  std::shared_ptr<Context> seen;
  auto h = Build(Config("tun-in", recv, {}, &seen));
  ASSERT_TRUE(h);
  ASSERT_TRUE(seen);
  auto in = session::InboundFromContext(*seen);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Tag, "tun-in");
  // With neither a listen address nor ports, the gateway is the any-address with port 0.
  EXPECT_EQ(in->Gateway.String(), "tcp:0.0.0.0:0");
  auto content = session::ContentFromContext(*seen);
  ASSERT_TRUE(content);
  const auto& req = content->SniffingRequest;
  EXPECT_TRUE(req.Enabled);
  EXPECT_TRUE(req.RouteOnly);
  EXPECT_EQ(req.OverrideDestinationForProtocol, (std::vector<std::string>{"tls", "http"}));
  ASSERT_TRUE(req.ExcludeForIP);
  EXPECT_TRUE(req.ExcludeForIP(net::ParseAddress("10.1.2.3")));
  EXPECT_FALSE(req.ExcludeForIP(net::ParseAddress("11.1.2.3")));
  EXPECT_FALSE(req.ExcludeForDomain);
  // Present although the receiver configures no stream settings, because the handler always passes
  // on a prepared object.
  EXPECT_TRUE(InboundStreamSettingsFromContext(*seen));
  EXPECT_TRUE(h->Start().ok());
  EXPECT_TRUE(h->Close().ok());
}

TEST(AlwaysOnInboundHandler, CreationErrors) {
  // A null receiver takes the same path as one of the wrong type, since the cast yields null for
  // both.
  core::InboundHandlerConfig notRecv = Config("x", nullptr, {});
  auto r = AlwaysOnInboundHandler::New(Context(), notRecv);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("not a ReceiverConfig"), std::string::npos);
}

TEST(CreateWorkers, ListenersAreRefusedByNetwork) {
  conf::ReceiverConfig none;
  conf::ReceiverConfig ports;
  // Two ranges, of which the errors below name the first, so checking stops at the first refusal.
  ports.PortList.Range = {{1080, 1080}, {2000, 2010}};
  conf::ReceiverConfig unixPath;
  // A socket path is carried as a domain address and appears unchanged in the error text.
  unixPath.Listen = net::Address::Domain("/run/x.sock");
  struct Case {
    const char* name;
    const conf::ReceiverConfig* recv;
    std::vector<net::Network> networks;
    std::string error;  // empty: no workers and no error
  } cases[] = {
      {"tun: no ports, no networks", &none, {}, ""},
      {"no ports, tcp only", &none, {net::Network::TCP, net::Network::UDP}, ""},
      {"unix socket", &unixPath, {net::Network::UNIX}, "listening on unix is not supported: /run/x.sock"},
      {"tcp port", &ports, {net::Network::TCP}, "listening on tcp is not supported: port 1080"},
      {"udp port", &ports, {net::Network::UDP}, "listening on udp is not supported: port 1080"},
      {"ports but nothing accepted", &ports, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly, without a handler or a protocol, so each row depends only on the receiver
    // and the network list.
    auto w = CreateWorkers(*c.recv, c.networks);
    if (c.error.empty()) {
      ASSERT_TRUE(w.ok()) << w.error().String();
      EXPECT_TRUE(w->empty());
    } else {
      ASSERT_FALSE(w.ok());
      EXPECT_NE(w.error().String().find(c.error), std::string::npos) << w.error().String();
    }
  }
}

TEST(InboundManager, TagRulesAndLifecycle) {
  // RemoveHandler reports a failed close only in the log, so the log is captured for the check
  // near the end.
  log::CapturedLog log;
  InboundManager m;
  auto recv = std::make_shared<conf::ReceiverConfig>();
  auto a = Build(Config("a", recv, {}));
  auto untagged = Build(Config("", recv, {}));
  auto failing = Build(Config("bad", recv, {}, nullptr, Error::New("test", "stuck")));
  ASSERT_TRUE(m.AddHandler(Context(), a).ok());
  ASSERT_TRUE(m.AddHandler(Context(), untagged).ok());
  // A different handler with a tag already in use. It is refused, and the lookup below still finds
  // the first one.
  auto dup = m.AddHandler(Context(), Build(Config("a", recv, {})));
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().String().find("existing tag found: a"), std::string::npos);
  auto missing = m.GetHandler(Context(), "zz");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().String().find("handler not found: zz"), std::string::npos);
  EXPECT_EQ(*m.GetHandler(Context(), "a"), a);
  auto list = m.ListHandlers(Context());
  ASSERT_EQ(list.size(), 2u);
  // The untagged handler comes first although it was added second.
  EXPECT_EQ(list[0], untagged);
  EXPECT_EQ(m.RemoveHandler(Context(), "").error().String(), "not enough information for making a decision");
  EXPECT_EQ(m.RemoveHandler(Context(), "zz").error().String(), "not enough information for making a decision");

  ASSERT_TRUE(m.Start().ok());
  // The error of this handler sits in its Close, so starting it succeeds.
  ASSERT_TRUE(m.AddHandler(Context(), failing).ok());  // started at once
  auto closed = m.Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().String().find("failed to close all handlers"), std::string::npos);
  EXPECT_NE(closed.error().String().find("stuck"), std::string::npos);

  // Closing the manager leaves its handlers registered, so this one can still be removed. It fails
  // to close a second time, yet the removal succeeds.
  ASSERT_TRUE(m.RemoveHandler(Context(), "bad").ok());
  EXPECT_TRUE(log.Contains("failed to close handler bad"));
  EXPECT_FALSE(m.GetHandler(Context(), "bad").ok());
}

}  // namespace
}  // namespace kh::app::proxyman
