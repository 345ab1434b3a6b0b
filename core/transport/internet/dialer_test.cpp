/*
 * Checks how socket settings are parsed, how addresses are ordered for Happy Eyeballs, and how the
 * connect race starts, ends and cleans up. The race tests open no sockets: a Script gives each
 * address a delay and an outcome, and its dialer hands out streams that note their closing in the
 * Script's own map. The race therefore depends on timers alone, and the delays are spaced so that
 * the order of events is clear. The Script must outlive its attempts, since losers may finish
 * after a winner is known. The last test covers errors returned by the dialer and the lookup
 * themselves.
 */
#include "core/transport/internet/dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <map>

#include "core/common/testing/run.h"

namespace kh::transport::internet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::Address;
using net::ParseAddress;

// Malformed JSON throws from parse, so only documents that are valid JSON but hold bad settings
// come back as an error Result.
Result<SocketConfig> Build(std::string_view text) { return BuildSocketConfig(boost::json::parse(text)); }

// Keys match without regard to case ("Mark", "TCPFASTOPEN"), and an unknown key is ignored rather
// than rejected.
TEST(Sockopt, JsonForms) {
  auto c = Build(R"({"Mark": 255, "TCPFASTOPEN": false, "tproxy": "TProxy", "domainStrategy": "UseIPv4v6",
                     "interface": "eth0", "tcpKeepAliveIdle": 30, "customSockopt": [{"opt": "1", "value": "2", "type": "int"}],
                     "addressPortStrategy": "SrvPortOnly", "happyEyeballs": {"tryDelayMs": 250}, "unknown": 1})");
  ASSERT_TRUE(c.ok()) << c.error().String();
  EXPECT_EQ(c->Mark, 255);
  // False must differ from a missing key: false gives -1, missing gives 0, and true gives 256.
  EXPECT_EQ(c->Tfo, -1);
  EXPECT_EQ(c->Tproxy, TProxyMode::TProxy);
  EXPECT_EQ(c->DomainStrategy, DomainStrategy::USE_IP46);
  EXPECT_EQ(c->Interface, "eth0");
  EXPECT_EQ(c->TcpKeepAliveIdle, 30);
  ASSERT_EQ(c->CustomSockopt.size(), 1u);
  EXPECT_EQ(c->AddressPortStrategy, AddressPortStrategy::SrvPortOnly);
  EXPECT_EQ(c->HappyEyeballs.TryDelayMs, 250u);
  EXPECT_EQ(c->HappyEyeballs.Interleave, 1u);  // defaults for missing keys of a present object
  EXPECT_EQ(c->HappyEyeballs.MaxConcurrentTry, 4u);

  EXPECT_EQ(Build(R"({"tcpFastOpen": true})")->Tfo, 256);
  EXPECT_EQ(Build(R"({"tcpFastOpen": 5})")->Tfo, 5);
  // Values beyond 32 bits are clamped to the largest signed int, not wrapped.
  EXPECT_EQ(Build(R"({"tcpFastOpen": 99999999999})")->Tfo, 2147483647);
  EXPECT_EQ(Build(R"({})")->Tfo, 0);
  // An unrecognized tproxy falls back to Off, unlike the strategies below, where an unknown name
  // is an error.
  EXPECT_EQ(Build(R"({"tproxy": "other"})")->Tproxy, TProxyMode::Off);

  struct Bad {
    const char* doc;
    const char* message;
  } bad[] = {
      {R"({"tcpFastOpen": "yes"})", "tcpFastOpen: only boolean and integer value is acceptable"},
      {R"({"domainStrategy": "UseIPv5"})", "unsupported domain strategy: UseIPv5"},
      {R"({"addressPortStrategy": "dns"})", "unsupported address and port strategy: dns"},
  };
  for (const auto& b : bad) {
    auto r = Build(b.doc);
    ASSERT_FALSE(r.ok()) << b.doc;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST(Sockopt, StrategyRows) {
  using R = net::StrategyRow;
  EXPECT_EQ(net::RowOf(*ParseDomainStrategy("asis")), (R{R::kNone, 0, 0}));
  EXPECT_EQ(net::RowOf(*ParseDomainStrategy("")), (R{R::kNone, 0, 0}));
  // A row holds what to do when resolving fails, then the first and second IP family. ForceIPv6v4
  // fails the dial after trying 6 and then 4, while UseIPv4 keeps the name and has no second
  // family, shown as 0.
  EXPECT_EQ(net::RowOf(*ParseDomainStrategy("ForceIPv6v4")), (R{R::kOrFail, 6, 4}));
  EXPECT_EQ(net::RowOf(*ParseDomainStrategy("useipv4")), (R{R::kOrKeepName, 4, 0}));
}

// IPv6 addresses are printed in brackets, which is why the plans and expectations below use keys
// such as "[::c]".
std::vector<std::string> Texts(const std::vector<Address>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

TEST(HappyEyeballs, SortOrder) {
  std::vector<Address> ips = {ParseAddress("1.0.0.1"), ParseAddress("2.0.0.2"), ParseAddress("::c"), ParseAddress("::d")};
  // One address is taken from each family in turn, IPv6 first. With an interleave of 2 both IPv6
  // addresses come before any IPv4.
  EXPECT_EQ(Texts(SortIPs(ips, true, 1)), (std::vector<std::string>{"[::c]", "1.0.0.1", "[::d]", "2.0.0.2"}));
  EXPECT_EQ(Texts(SortIPs(ips, true, 2)), (std::vector<std::string>{"[::c]", "[::d]", "1.0.0.1", "2.0.0.2"}));
  EXPECT_EQ(Texts(SortIPs(ips, false, 1)), (std::vector<std::string>{"1.0.0.1", "[::c]", "2.0.0.2", "[::d]"}));
  // Zero means no alternation: the whole IPv4 list comes first, then the IPv6 list.
  EXPECT_EQ(Texts(SortIPs(ips, false, 0)), (std::vector<std::string>{"1.0.0.1", "2.0.0.2", "[::c]", "[::d]"}));
  std::vector<Address> only4 = {ParseAddress("3.0.0.3"), ParseAddress("1.0.0.1")};
  EXPECT_EQ(Texts(SortIPs(only4, true, 1)), Texts(only4));
}

// A stream that only records whether it was closed.
class FakeStream final : public stream::Stream {
 public:
  // The map is borrowed, so its owner must outlive the stream.
  explicit FakeStream(std::string name, std::map<std::string, bool>* closed) : name_(std::move(name)), closed_(closed) {}
  Task<Result<size_t>> read_some(stream::MutableBuffers) override { co_return ErrEOF(); }
  Task<Result<void>> write(stream::ConstBuffers) override { co_return Ok(); }
  void close() override { (*closed_)[name_] = true; }
  Executor get_executor() override { return ex_; }
  std::string name_;

 private:
  std::map<std::string, bool>* closed_;
  Executor ex_;
};

// Scripted attempts: each address answers after a delay with a connection or a failure.
struct Script {
  // Keyed by the address text; the pair is the delay and whether the attempt connects. An address
  // without an entry makes at() throw.
  std::map<std::string, std::pair<std::chrono::milliseconds, bool>> plan;
  // Filled before the wait, so it counts attempts still in flight as well as finished ones.
  std::vector<std::string> started;
  std::map<std::string, bool> closed;
  // The captured pointer lives in the closure, and the coroutine reads it again after the wait, so
  // the returned function must stay alive until its attempts finish.
  TryDial Dialer() {
    return [this](Context, Address ip) -> Task<Result<stream::StreamPtr>> {
      std::string key = ip.String();
      started.push_back(key);
      auto [delay, ok] = plan.at(key);
      // The timer ignores the Context, so a cancelled or beaten attempt still completes late. That
      // produces the late connections whose closing the tests check.
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
      if (!ok) co_return Error::New("test", "refused ", key);
      co_return stream::StreamPtr(std::make_unique<FakeStream>(key, &closed));
    };
  }
};

TEST(HappyEyeballs, FirstWinnerOthersClosed) {
  Script s;
  s.plan = {{"[::c]", {200ms, true}}, {"1.0.0.1", {10ms, true}}, {"[::d]", {5ms, false}}, {"2.0.0.2", {5ms, true}}};
  HappyEyeballsConfig he{true, 1, 30, 4};
  std::vector<Address> ips = {ParseAddress("1.0.0.1"), ParseAddress("2.0.0.2"), ParseAddress("::c"), ParseAddress("::d")};
  auto r = testing::RunTask(TcpRaceDial(Context(), ips, "example.com", he, s.Dialer()));
  ASSERT_TRUE(r.ok()) << r.error().String();
  // C6 starts at 0, A4 at 30 ms and wins at 40 ms, before the third attempt is due at 60 ms.
  EXPECT_EQ(static_cast<FakeStream*>(r->get())->name_, "1.0.0.1");
  EXPECT_EQ(s.started, (std::vector<std::string>{"[::c]", "1.0.0.1"}));
  EXPECT_TRUE(s.closed["[::c]"]);  // the slow one connected after the race and was closed
}

TEST(HappyEyeballs, FailureStartsTheNextAtOnceAndLastErrorIsReturned) {
  Script s;
  s.plan = {{"1.0.0.1", {1ms, false}}, {"[::c]", {1ms, false}}};
  HappyEyeballsConfig he{false, 1, 10000, 4};  // a long delay: only failures advance the race
  auto start = std::chrono::steady_clock::now();
  auto r = testing::RunTask(TcpRaceDial(Context(), {ParseAddress("1.0.0.1"), ParseAddress("::c")}, "x", he, s.Dialer()));
  // Two failures of 1 ms each should end the race almost at once; waiting out even one 10-second
  // delay would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(), "test: refused [::c]");
  EXPECT_EQ(s.started.size(), 2u);
}

TEST(HappyEyeballs, MaxConcurrentTryBoundsAttemptsInFlight) {
  Script s;
  s.plan = {{"1.0.0.1", {50ms, false}}, {"1.0.0.2", {50ms, false}}, {"1.0.0.3", {1ms, true}}};
  // With a 1 ms delay all three attempts would start within a few milliseconds, so only the limit
  // of 2 can hold the third back.
  HappyEyeballsConfig he{false, 1, 1, 2};
  std::vector<Address> ips = {ParseAddress("1.0.0.1"), ParseAddress("1.0.0.2"), ParseAddress("1.0.0.3")};
  asio::io_context io;
  std::vector<size_t> started_at_30ms;
  asio::steady_timer probe(io, 30ms);
  probe.async_wait([&](auto) { started_at_30ms.push_back(s.started.size()); });
  auto r = testing::RunTask(io, TcpRaceDial(Context(), ips, "x", he, s.Dialer()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(started_at_30ms, (std::vector<size_t>{2}));
}

TEST(HappyEyeballs, CallerCancellationEndsTheRace) {
  Script s;
  s.plan = {{"1.0.0.1", {50ms, true}}, {"1.0.0.2", {50ms, true}}};
  auto [ctx, cancel] = Context().WithCancel();
  asio::io_context io;
  asio::steady_timer t(io, 5ms);
  // Cancels at 5 ms, well before either attempt can connect at 50 ms, so the race has no winner
  // and each started attempt connects too late.
  t.async_wait([&](auto) { cancel(); });
  auto r = testing::RunTask(io, TcpRaceDial(ctx, {ParseAddress("1.0.0.1"), ParseAddress("1.0.0.2")}, "x",
                                            HappyEyeballsConfig{false, 1, 1, 4}, s.Dialer()));
  EXPECT_TRUE(r.error().Is(errc::canceled));
  ASSERT_FALSE(s.started.empty());
  for (const auto& key : s.started) EXPECT_TRUE(s.closed[key]) << key;  // every late connection closed
}

TEST(Dialer, KeepAliveSignsAndMissingDns) {
  SocketConfig c;
  c.TcpKeepAliveIdle = 30;
  c.TcpKeepAliveInterval = -1;
  auto r = testing::RunTask(DialSystem(Context(), net::TCPDestination(net::LocalHostIP, 9), &c));
  // This message, rather than a connect error, shows that the values are checked before the
  // connection is tried.
  EXPECT_EQ(r.error().message(), "invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: 30 -1");
  // Large values of opposite signs: the product would overflow 32 bits.
  c.TcpKeepAliveIdle = 2000000000;
  // The true product is -4e18, but its low 32 bits read as a signed int are 1651507200, which is
  // positive and would pass for equal signs.
  c.TcpKeepAliveInterval = -2000000000;
  r = testing::RunTask(DialSystem(Context(), net::TCPDestination(net::LocalHostIP, 9), &c));
  EXPECT_EQ(r.error().message(), "invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: 2000000000 -2000000000");

  // Relies on no DNS client having been set for this loop; the lookup must then return an error
  // instead of using a null client.
  auto ips = testing::RunTask(LookupForIP("example.com", DomainStrategy::USE_IP, std::nullopt));
  EXPECT_EQ(ips.error().message(), "DNS client not initialized");
}

}  // namespace
}  // namespace kh::transport::internet
