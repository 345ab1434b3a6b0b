/*
 * Drives outbound handlers and their manager through scripted protocols, and checks the pure
 * decisions beneath them: outcome, address family, multiplexing route and local address. A handler
 * test builds a handler whose protocol is a lambda, wraps a target in a Flow, and runs Dispatch
 * over an in-memory pair of links while a second coroutine plays the inbound side. What happened
 * is then read from the bytes that came back, the error that ended that read, and the errors given
 * to the flow's originator. The manager tests need no event loop: they add, remove and start
 * handlers and look at tags, the default and chain cycles. Name resolution is shared state set
 * outside the handlers, so a test that installs it clears it again at its end.
 */
#include "core/app/proxyman/outbound_handler.h"
#include "core/app/proxyman/outbound_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <thread>

#include "core/app/proxyman/testing/script_proxy.h"
#include "core/common/log/capture.h"
#include "core/common/testing/run.h"
#include "core/core/features/dns.h"
#include "core/core/features/policy.h"
#include "core/core/instance.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/tcp/config.h"

namespace kh::app::proxyman {
namespace {

namespace asio = boost::asio;
using net::DomainStrategy;
using testing::MakeHandler;
using testing::ProcessFn;
using kh::testing::RunTask;

// Records what the originator of a flow is told.
struct Originator : session::TrackedConnectionError {
  // Errors are kept as text in the order they arrive, so a test can check both how many there were
  // and their wording.
  void SubmitError(const Error& e) override { errors.push_back(e.String()); }
  std::vector<std::string> errors;
};

// A flow context with one outbound record to `target` and an originator.
struct Flow {
  // The list in the context and `record` share one object, so what Dispatch writes into the
  // record, such as a gateway, can be read from the flow afterwards.
  explicit Flow(net::Destination target, net::Destination original = {}) {
    record = std::make_shared<session::Outbound>();
    record->Target = target;
    // Without a valid original the flow counts as never redirected: both fields hold the same
    // destination.
    record->OriginalTarget = original.IsValid() ? original : target;
    auto obs = std::make_shared<session::Outbounds>();
    obs->push_back(record);
    originator = std::make_shared<Originator>();
    ctx = session::ContextWithTrackedConnectionError(session::ContextWithOutbounds(Context(), obs), originator);
  }
  std::shared_ptr<session::Outbound> record;
  std::shared_ptr<Originator> originator;
  Context ctx;
};

// Fake name resolution: fixed answers per name.
class FakeDns final : public core::dns::Client {
 public:
  std::map<std::string, std::vector<net::Address>> answers;
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  // Fails in two different ways: an unknown name gives a plain error, while a known name without
  // an address of an enabled family gives the empty-response error. Answers keep their listed
  // order. With only IPv6 enabled, "two.test" as set up below yields just 2001:db8::1.
  Task<Result<core::dns::LookupResult>> LookupIP(std::string domain, core::dns::IPOption opt) override {
    auto it = answers.find(domain);
    if (it == answers.end()) co_return Error::New("test/dns", "no such host: ", domain);
    core::dns::LookupResult r;
    for (const auto& a : it->second)
      if ((a.IsIPv4() && opt.IPv4Enable) || (a.IsIPv6() && opt.IPv6Enable)) r.IPs.push_back(a);
    if (r.IPs.empty()) co_return core::dns::ErrEmptyResponse();
    co_return r;
  }
};

net::Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return net::Address::IPv4({a, b, c, d}); }

ProcessFn Nothing() {
  return [](Context, pipe::Link&, core::outbound::Dialer&) -> Task<Result<void>> { co_return Ok(); };
}

TEST(ClassifyOutcome, InnermostCauseDecides) {
  // `failed` and `writer` are separate answers. A closed pipe is no failure, yet the writer is
  // interrupted, while end of data and cancellation close it normally. The last row has the eof
  // code on the outside and "reset" inside; it must count as a failure, or a broken transfer would
  // look like a complete one.
  struct Case {
    const char* name;
    Error err;
    bool failed;
    WriterEnd writer;
  } cases[] = {
      {"success", Error(), false, WriterEnd::Close},
      {"end of data", ErrEOF(), false, WriterEnd::Close},
      {"end of data under wrappers", Error::New("a", "copy").Base(Error::Wrap(errc::copy_read, ErrEOF())), false,
       WriterEnd::Close},
      {"cancelled", Error::New("a", "x").Base(ErrCanceled()), false, WriterEnd::Close},
      {"closed pipe", Error::New("a", "x").Base(ErrClosedPipe()), false, WriterEnd::Interrupt},
      {"timeout", ErrIOTimeout(), true, WriterEnd::Interrupt},
      {"eof outside, real cause inside", Error::Wrap(errc::eof, Error::New("a", "reset")), true, WriterEnd::Interrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = ClassifyOutcome(c.err);
    EXPECT_EQ(o.failed, c.failed);
    EXPECT_EQ(o.writer, c.writer);
  }
}

TEST(FollowOriginalFamily, UdpFollowsOriginalFamily) {
  std::optional<net::Address> v4 = V4(1, 2, 3, 4);
  std::optional<net::Address> v6 = net::ParseAddress("2001:db8::1");
  std::optional<net::Address> name = net::Address::Domain("a.test");
  const net::Network udp = net::Network::UDP, tcp = net::Network::TCP;
  struct Case {
    DomainStrategy in;
    net::Network target;
    std::optional<net::Address> original;
    DomainStrategy out;
  } cases[] = {
      {net::DomainStrategy::USE_IP, udp, v4, net::DomainStrategy::USE_IP46},
      {net::DomainStrategy::USE_IP, udp, v6, net::DomainStrategy::USE_IP64},
      {net::DomainStrategy::FORCE_IP, udp, v4, net::DomainStrategy::FORCE_IP46},
      {net::DomainStrategy::FORCE_IP, udp, v6, net::DomainStrategy::FORCE_IP64},
      {net::DomainStrategy::USE_IP4, udp, v6, net::DomainStrategy::USE_IP4},
      {net::DomainStrategy::USE_IP, udp, name, net::DomainStrategy::USE_IP},
      {net::DomainStrategy::USE_IP, udp, std::nullopt, net::DomainStrategy::USE_IP},
      {net::DomainStrategy::USE_IP, tcp, v4, net::DomainStrategy::USE_IP},
  };
  for (const auto& c : cases) EXPECT_EQ(net::FollowOriginalFamily(c.in, c.target, c.original), c.out);
  EXPECT_TRUE(net::IsForceStrategy(net::DomainStrategy::FORCE_IP6));
  EXPECT_FALSE(net::IsForceStrategy(net::DomainStrategy::USE_IP64));
}

TEST(ChooseMuxRoute, Udp443AndManagers) {
  auto udp443 = net::UDPDestination(V4(1, 1, 1, 1), 443);
  auto udp53 = net::UDPDestination(V4(1, 1, 1, 1), 53);
  auto tcp443 = net::TCPDestination(V4(1, 1, 1, 1), 443);
  // The state lists, in order, mux present, mux enabled, xudp present, xudp enabled and the choice
  // for UDP port 443. An empty choice acts like "reject". That choice matters for UDP 443 alone:
  // TCP 443 with "reject" still goes to mux. Once xudp is present it decides for UDP, so a
  // disabled xudp sends port 53 to plain processing although mux is enabled.
  struct Case {
    const char* name;
    MuxState state;
    net::Destination target;
    MuxRoute route;
  } cases[] = {
      {"no mux", {}, udp443, MuxRoute::Plain},
      {"udp443 reject", {true, true, false, false, "reject"}, udp443, MuxRoute::Reject},
      {"udp443 unset rejects", {true, true, false, false, ""}, udp443, MuxRoute::Reject},
      {"udp443 skip", {true, true, true, true, "skip"}, udp443, MuxRoute::Plain},
      {"udp443 allow to xudp", {true, true, true, true, "allow"}, udp443, MuxRoute::Xudp},
      {"tcp 443 is not udp", {true, true, true, true, "reject"}, tcp443, MuxRoute::Mux},
      {"udp without xudp to mux", {true, true, false, false, "reject"}, udp53, MuxRoute::Mux},
      {"disabled mux falls through", {true, false, false, false, "reject"}, udp53, MuxRoute::Plain},
      {"disabled xudp falls through", {true, true, true, false, "reject"}, udp53, MuxRoute::Plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseMuxRoute(c.state, c.target), c.route);
  }
}

TEST(OutboundManager, FirstAddedIsDefaultAndRemovalClearsIt) {
  Manager m;
  auto proxy = MakeHandler("proxy", Nothing());
  auto direct = MakeHandler("direct", Nothing());
  ASSERT_TRUE(m.AddHandler(Context(), proxy).ok());
  ASSERT_TRUE(m.AddHandler(Context(), direct).ok());
  EXPECT_EQ(m.GetDefaultHandler(), proxy);
  // A second "direct" is refused and the first stays registered, so the lookup after it must still
  // give the same object.
  auto dup = m.AddHandler(Context(), MakeHandler("direct", Nothing()));
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().String().find("existing tag found: direct"), std::string::npos);
  EXPECT_EQ(m.GetHandler("direct"), direct);
  EXPECT_EQ(m.RemoveHandler(Context(), "").error().String(), "not enough information for making a decision");
  ASSERT_TRUE(m.RemoveHandler(Context(), "proxy").ok());
  // Removing the default does not promote another handler: "direct" is still registered, but there
  // is no default until a later add succeeds.
  EXPECT_EQ(m.GetDefaultHandler(), nullptr);
  EXPECT_EQ(m.GetHandler("proxy"), nullptr);
}

// The default slot is empty when the duplicate arrives, which is the state where setting the
// default before checking the tag would go wrong. The refused handler would then be the default
// without being registered. The next add that succeeds, here an untagged handler, takes the slot.
TEST(OutboundManager, RefusedDuplicateNeverBecomesDefault) {
  Manager m;
  ASSERT_TRUE(m.AddHandler(Context(), MakeHandler("a", Nothing())).ok());
  ASSERT_TRUE(m.AddHandler(Context(), MakeHandler("b", Nothing())).ok());
  ASSERT_TRUE(m.RemoveHandler(Context(), "a").ok());  // the manager has no default now
  ASSERT_FALSE(m.AddHandler(Context(), MakeHandler("b", Nothing())).ok());
  EXPECT_EQ(m.GetDefaultHandler(), nullptr);
  auto untagged = MakeHandler("", Nothing());
  ASSERT_TRUE(m.AddHandler(Context(), untagged).ok());
  EXPECT_EQ(m.GetDefaultHandler(), untagged);
  auto list = m.ListHandlers(Context());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], untagged);  // untagged ones first
}

// Select matches tags by prefix and returns them sorted, not in the order they were added: b2, a1,
// c with the prefixes a and b gives a1, b2. Results are cached, so both adding and removing must
// drop the cache, or a0 would be missing and b2 would linger.
TEST(OutboundManager, SelectSortsAndForgetsOnChange) {
  Manager m;
  for (const char* t : {"b2", "a1", "c"}) ASSERT_TRUE(m.AddHandler(Context(), MakeHandler(t, Nothing())).ok());
  EXPECT_EQ(m.Select({"a", "b"}), (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(m.Select({"a", "b"}), (std::vector<std::string>{"a1", "b2"}));  // from the cache
  ASSERT_TRUE(m.AddHandler(Context(), MakeHandler("a0", Nothing())).ok());
  EXPECT_EQ(m.Select({"a", "b"}), (std::vector<std::string>{"a0", "a1", "b2"}));
  ASSERT_TRUE(m.RemoveHandler(Context(), "b2").ok());
  EXPECT_EQ(m.Select({"a", "b"}), (std::vector<std::string>{"a0", "a1"}));
  EXPECT_TRUE(m.Select({"z"}).empty());
}

// Sender settings that chain by tag: a handler built with them dials through the handler
// registered as `tag`. The tag is looked up later, so it need not exist yet.
std::shared_ptr<conf::SenderConfig> ChainTo(std::string tag) {
  auto s = std::make_shared<conf::SenderConfig>();
  s->ProxySettings = conf::ProxyConfig{std::move(tag), false};
  return s;
}

TEST(OutboundManager, ChainCyclesAreRefusedAtStart) {
  struct Case {
    const char* name;
    // An empty chain tag means no sender settings at all. The "x" row starts outside the loop, so
    // a check that only looked for a way back to its starting handler would miss a, b, c. A
    // missing tag simply ends the chain and does not stop the start; dialing through it fails
    // later.
    std::vector<std::pair<std::string, std::string>> handlers;  // tag, chain tag
    bool ok;
  } cases[] = {
      {"self", {{"a", "a"}}, false},
      {"two", {{"a", "b"}, {"b", "a"}}, false},
      {"three behind a plain head", {{"x", "a"}, {"a", "b"}, {"b", "c"}, {"c", "a"}}, false},
      {"untagged into a cycle", {{"", "a"}, {"a", "b"}, {"b", "a"}}, false},
      {"chain without cycle", {{"a", "b"}, {"b", "c"}, {"c", ""}}, true},
      {"chain to a missing tag", {{"a", "missing"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own manager, since the tags repeat from case to case. Every add must
    // succeed, even the one that closes a cycle, because before the start only the tag is checked
    // and Start looks at the chains as a whole.
    Manager m;
    for (const auto& [tag, chain] : c.handlers)
      ASSERT_TRUE(m.AddHandler(Context(), MakeHandler(tag, Nothing(), chain.empty() ? nullptr : ChainTo(chain))).ok());
    auto r = m.Start();
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_NE(r.error().String().find("outbound chain forms a cycle"), std::string::npos) << r.error().String();
    }
  }
}

TEST(OutboundManager, DialerProxyHopsCountInCycles) {
  // Builds the other kind of hop, where the next tag sits in the socket settings of the stream
  // settings instead of in the proxy settings.
  auto viaDialer = [](std::string tag) {
    auto mem = std::make_shared<transport::internet::MemoryStreamConfig>();
    auto so = std::make_shared<transport::internet::SocketConfig>();
    so->DialerProxy = std::move(tag);
    mem->SocketSettings = so;
    auto stream = std::make_shared<transport::internet::StreamConfig>();
    stream->Settings = mem;
    auto s = std::make_shared<conf::SenderConfig>();
    s->StreamSettings = stream;
    return s;
  };
  // The cycle mixes both kinds of hop: a reaches b by its proxy settings and b reaches a by its
  // dialer proxy. A check that followed one kind alone would see no loop. The message spells out
  // the path and repeats the first tag at its end.
  Manager cyclic;
  ASSERT_TRUE(cyclic.AddHandler(Context(), MakeHandler("a", Nothing(), ChainTo("b"))).ok());
  ASSERT_TRUE(cyclic.AddHandler(Context(), MakeHandler("b", Nothing(), viaDialer("a"))).ok());
  auto r = cyclic.Start();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("outbound chain forms a cycle: a -> b -> a"), std::string::npos) << r.error().String();
  Manager fine;
  ASSERT_TRUE(fine.AddHandler(Context(), MakeHandler("a", Nothing(), viaDialer("b"))).ok());
  ASSERT_TRUE(fine.AddHandler(Context(), MakeHandler("b", Nothing())).ok());
  EXPECT_TRUE(fine.Start().ok());
}

// Once the manager is started there is no later check to rely on, so the add itself must refuse b.
// The refusal leaves nothing behind: the tag b stays free, and a plain handler can take it
// straight away.
TEST(OutboundManager, HandlerClosingACycleAfterStartIsRefused) {
  Manager m;
  ASSERT_TRUE(m.AddHandler(Context(), MakeHandler("a", Nothing(), ChainTo("b"))).ok());
  ASSERT_TRUE(m.Start().ok());
  auto r = m.AddHandler(Context(), MakeHandler("b", Nothing(), ChainTo("a")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(m.GetHandler("b"), nullptr);
  EXPECT_TRUE(m.AddHandler(Context(), MakeHandler("b", Nothing())).ok());
}

TEST(RandomAddressInNetwork, StaysInsideThePrefix) {
  // The prefixes cover the edges: 0 fixes no bit, 32 and 128 fix the whole address, 127 leaves one
  // bit free, and 4 leaves 124 free bits, more than a single 64-bit integer holds.
  struct Case {
    const char* base;
    int prefix;
  } cases[] = {{"10.1.2.3", 24}, {"10.1.2.3", 32}, {"10.1.2.3", 0}, {"2001:db8:1:2::9", 64},
               {"2001:db8::1", 127}, {"2001:db8::1", 128}, {"2001:db8::1", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + "/" + std::to_string(c.prefix));
    auto base = net::ParseAddress(c.base);
    bool varied = false;
    net::Address first;
    for (int i = 0; i < 64; ++i) {
      auto a = RandomAddressInNetwork(base, c.prefix);
      ASSERT_EQ(a.Family(), base.Family());
      auto ip = a.IP(), bip = base.IP();
      for (int bit = 0; bit < c.prefix; ++bit) {
        // Bits are counted from the most significant one of the first byte. For a /24 the last bit
        // checked is 23, which is byte 2 with mask 0x80 >> 7 = 0x01, so byte 3 is left free.
        int byte = bit / 8, mask = 0x80 >> (bit % 8);
        ASSERT_EQ(ip[byte] & mask, bip[byte] & mask) << a.String();
      }
      if (i == 0) first = a;
      else if (!(a == first)) varied = true;
    }
    // Addresses must differ exactly when host bits remain. The tightest case is /127 with two
    // possible addresses: with even draws, the 63 after the first all repeat it with a chance of 1
    // in 2^63, so the check does not fail by luck.
    EXPECT_EQ(varied, c.prefix < static_cast<int>(base.IP().size()) * 8);
  }
}

TEST(SetOutboundGateway, ChoosesTheLocalAddress) {
  auto inbound = std::make_shared<session::Inbound>();
  // Local and source addresses differ, so "origin" (the address the inbound was reached on) cannot
  // be mistaken for "srcip" (the client's address).
  inbound->Local = net::TCPDestination(V4(10, 0, 0, 1), 443);
  inbound->Source = net::TCPDestination(V4(192, 168, 1, 5), 50000);
  Context ctx = session::ContextWithInbound(Context(), inbound);
  auto sender = [](std::string via, std::string cidr = "") {
    conf::SenderConfig s;
    s.Via = net::ParseAddress(via);
    s.ViaCidr = std::move(cidr);
    return s;
  };
  // The CIDR row uses /32 because a shorter prefix would give a random address in the network, and
  // then there would be no single value to compare with.
  struct Case {
    const char* name;
    conf::SenderConfig s;
    bool set;
    std::string want;
  } cases[] = {
      {"plain", sender("10.9.9.9"), true, "10.9.9.9"},
      {"origin", sender("origin"), true, "10.0.0.1"},
      {"srcip", sender("srcip"), true, "192.168.1.5"},
      {"cidr /32", sender("10.2.3.4", "32"), true, "10.2.3.4"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    session::Outbound rec;
    SetOutboundGateway(ctx, rec, &c.s, nullptr);
    EXPECT_EQ(rec.HasGateway, c.set);
    EXPECT_EQ(rec.Gateway.String(), c.want);
  }
  // Nothing when already set, when chaining by tag, with a dialer proxy, or without an inbound IP.
  session::Outbound preset;
  preset.Gateway = V4(1, 1, 1, 1);
  preset.HasGateway = true;
  auto s = sender("10.9.9.9");
  SetOutboundGateway(ctx, preset, &s, nullptr);
  EXPECT_EQ(preset.Gateway.String(), "1.1.1.1");
  auto chained = sender("10.9.9.9");
  chained.ProxySettings = conf::ProxyConfig{"next", false};
  // The same record serves the next three checks. That works because each of them must leave it
  // without a gateway; if one set it, the following ones would fail too.
  session::Outbound rec;
  SetOutboundGateway(ctx, rec, &chained, nullptr);
  EXPECT_FALSE(rec.HasGateway);
  transport::internet::MemoryStreamConfig stream;
  auto so = std::make_shared<transport::internet::SocketConfig>();
  so->DialerProxy = "next";
  stream.SocketSettings = so;
  SetOutboundGateway(ctx, rec, &s, &stream);
  EXPECT_FALSE(rec.HasGateway);
  auto origin = sender("origin");
  // The empty context carries no inbound, so "origin" has no local address to take and the record
  // is left as it was.
  SetOutboundGateway(Context(), rec, &origin, nullptr);
  EXPECT_FALSE(rec.HasGateway);
}

// Runs `h`'s Dispatch for `flow`, with `send` written by the inbound side (then closed); gives
// what the inbound side read back and how its read ended.
struct DispatchRun {
  std::string back;
  Error end;
};
// Two coroutines share one event loop: the inbound side writes, closes and drains, while Dispatch
// runs the protocol on the other ends of the link. With an empty `send` the inbound side closes at
// once, so a protocol that reads sees the end of data first.
DispatchRun RunDispatch(Handler& h, Flow& flow, std::string send = {}) {
  asio::io_context io;
  auto [inbound, outbound] = pipe::NewLinkPair();
  DispatchRun out;
  // The coroutine reaches its captures through this closure, so the closure is kept in a named
  // variable that outlives the final run of the loop. Calling a temporary lambda would leave the
  // captures dangling after the first suspension.
  auto inboundSide = [&]() -> Task<void> {
    if (!send.empty()) {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, {reinterpret_cast<const uint8_t*>(send.data()), send.size()});
      (void)co_await inbound.Writer->WriteMultiBuffer(std::move(mb));
    }
    (void)inbound.Writer->Close();
    // The ending error shows how the handler finished its writer: eof after a normal close,
    // closed_pipe after an interrupt.
    out.end = co_await testing::Drain(*inbound.Reader, out.back);
  };
  auto task = inboundSide();
  asio::co_spawn(io, std::move(task), asio::detached);
  RunTask(io, h.Dispatch(flow.ctx, std::move(outbound)));
  // Dispatch may be done before the inbound side has read everything. A stopped or drained
  // io_context returns from run() at once until it is restarted, so both calls are needed before
  // `out` is complete.
  io.restart();
  io.run();
  return out;
}

// This protocol never returns success: its loop ends with the error of a read or write. On a
// normal end that error is eof, which makes it a good test that Dispatch does not take the end of
// data for a failure.
ProcessFn Echo() {
  return [](Context, pipe::Link& link, core::outbound::Dialer&) -> Task<Result<void>> {
    for (;;) {
      auto mb = co_await link.Reader->ReadMultiBuffer();
      if (!mb) co_return mb.error();
      KH_CO_TRY(co_await link.Writer->WriteMultiBuffer(std::move(*mb)));
    }
  };
}

// The inbound side closes after "ping", Echo returns eof, and Dispatch closes the writer. The
// inbound side therefore reads "ping" and then eof, and neither the log nor the originator hears
// of a failure.
TEST(OutboundHandler, EndOfDataClosesTheWriterQuietly) {
  log::CapturedLog log;
  auto h = MakeHandler("direct", Echo());
  Flow flow(net::TCPDestination(V4(1, 2, 3, 4), 80));
  auto run = RunDispatch(*h, flow, "ping");
  EXPECT_EQ(run.back, "ping");
  EXPECT_TRUE(run.end.Is(errc::eof)) << run.end.String();
  EXPECT_TRUE(flow.originator->errors.empty());
  EXPECT_FALSE(log.Contains("failed to process outbound traffic"));
}

TEST(OutboundHandler, RealFailureIsReportedAndInterrupts) {
  log::CapturedLog log;
  auto h = MakeHandler("direct", [](Context, pipe::Link&, core::outbound::Dialer&) -> Task<Result<void>> {
    co_return Error::New("test", "connection refused");
  });
  Flow flow(net::TCPDestination(V4(1, 2, 3, 4), 80));
  auto run = RunDispatch(*h, flow);
  ASSERT_EQ(flow.originator->errors.size(), 1u);
  EXPECT_NE(flow.originator->errors[0].find("failed to process outbound traffic > test: connection refused"),
            std::string::npos);
  EXPECT_TRUE(log.Contains("failed to process outbound traffic"));
  // The interrupt is what tells the inbound side that the reply is cut short; an eof here would
  // look like a complete, empty answer.
  EXPECT_TRUE(run.end.Is(errc::closed_pipe)) << run.end.String();
}

TEST(OutboundHandler, TargetStrategyResolvesOrEndsTheFlow) {
  auto dns = std::make_shared<FakeDns>();
  dns->answers["two.test"] = {V4(10, 0, 0, 1), V4(10, 0, 0, 2), net::ParseAddress("2001:db8::1")};
  // The resolver is installed for the transport layer as a whole, not for one handler, so the last
  // line of the test removes it to keep later tests from resolving through it.
  transport::internet::SetTransportFeatures(dns, nullptr);

  std::vector<std::string> seen;
  auto record = [&seen](Context ctx, pipe::Link&, core::outbound::Dialer&) -> Task<Result<void>> {
    seen.push_back(session::OutboundsFromContext(ctx)->back()->Target.String());
    co_return Ok();
  };
  auto strategy = [](DomainStrategy s) {
    auto c = std::make_shared<conf::SenderConfig>();
    c->Strategy = s;
    return c;
  };
  struct Case {
    const char* name;
    DomainStrategy strategy;
    std::string domain;
    std::vector<std::string> allowed;  // empty: the flow ends before the protocol
    std::string reported;
  } cases[] = {
      {"useipv4", net::DomainStrategy::USE_IP4, "two.test", {"tcp:10.0.0.1:443", "tcp:10.0.0.2:443"}, ""},
      {"useipv6", net::DomainStrategy::USE_IP6, "two.test", {"tcp:[2001:db8::1]:443"}, ""},
      {"asis keeps the name", net::DomainStrategy::AS_IS, "two.test", {"tcp:two.test:443"}, ""},
      {"useip keeps the name on failure", net::DomainStrategy::USE_IP4, "nx.test", {"tcp:nx.test:443"}, ""},
      {"forceipv4 ends on failure", net::DomainStrategy::FORCE_IP4, "nx.test", {}, "failed to resolve ip for target nx.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    auto h = MakeHandler("out", record, strategy(c.strategy));
    Flow flow(net::TCPDestination(net::Address::Domain(c.domain), 443));
    RunDispatch(*h, flow);
    if (c.allowed.empty()) {
      EXPECT_TRUE(seen.empty());
      ASSERT_EQ(flow.originator->errors.size(), 1u);
      EXPECT_NE(flow.originator->errors[0].find(c.reported), std::string::npos) << flow.originator->errors[0];
    } else {
      // One entry shows that the protocol ran exactly once, with the target it was given.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), seen[0]), c.allowed.end()) << seen[0];
    }
  }
  // Content asking to skip resolution keeps the name.
  seen.clear();
  auto h = MakeHandler("out", record, strategy(net::DomainStrategy::FORCE_IP4));
  Flow flow(net::TCPDestination(net::Address::Domain("nx.test"), 443));
  auto content = std::make_shared<session::Content>();
  // The same strategy and name ended the flow in the table above, so the protocol seeing the name
  // proves that no lookup was made.
  content->SkipDNSResolve = true;
  flow.ctx = session::ContextWithContent(flow.ctx, content);
  RunDispatch(*h, flow);
  EXPECT_EQ(seen, std::vector<std::string>{"tcp:nx.test:443"});
  transport::internet::SetTransportFeatures(nullptr, nullptr);
}

TEST(OutboundHandler, UdpDatagramsAreReaddressedBothWays) {
  auto dns = std::make_shared<FakeDns>();
  dns->answers["dns.test"] = {V4(10, 0, 0, 53)};
  transport::internet::SetTransportFeatures(dns, nullptr);
  auto original = net::UDPDestination(V4(198, 18, 0, 7), 53);
  std::string seenAddr;
  auto sender = std::make_shared<conf::SenderConfig>();
  sender->Strategy = net::DomainStrategy::USE_IP;
  auto h = MakeHandler("out", [&](Context, pipe::Link& link, core::outbound::Dialer&) -> Task<Result<void>> {
    auto mb = co_await link.Reader->ReadMultiBuffer();
    if (!mb) co_return mb.error();
    seenAddr = (*mb)[0].UDP() ? (*mb)[0].UDP()->String() : "none";
    (*mb)[0].SetUDP(net::UDPDestination(V4(10, 0, 0, 53), 53));
    co_return co_await link.Writer->WriteMultiBuffer(std::move(*mb));
  }, sender);
  Flow flow(net::UDPDestination(net::Address::Domain("dns.test"), 53), original);

  // RunDispatch is not used here, as it writes bytes without a datagram address and keeps only the
  // text that comes back, whereas this test is about the addresses.
  asio::io_context io;
  auto [inbound, outbound] = pipe::NewLinkPair();
  std::string back;
  auto inboundSide = [&]() -> Task<void> {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("q"), 1));
    mb[0].SetUDP(original);
    (void)co_await inbound.Writer->WriteMultiBuffer(std::move(mb));
    auto r = co_await inbound.Reader->ReadMultiBuffer();
    if (r) back = (*r)[0].UDP() ? (*r)[0].UDP()->String() : "none";
  };
  auto task = inboundSide();
  asio::co_spawn(io, std::move(task), asio::detached);
  RunTask(io, h->Dispatch(flow.ctx, std::move(outbound)));
  io.restart();
  io.run();
  EXPECT_EQ(seenAddr, "udp:10.0.0.53:53");
  EXPECT_EQ(back, "udp:198.18.0.7:53");
  transport::internet::SetTransportFeatures(nullptr, nullptr);
}

// The refusal has to come before the protocol: `called` stays false and the originator gets one
// error. TCP to the same address and port then passes, so the rule depends on the network as well
// as the port.
TEST(OutboundHandler, MuxWithoutUdp443ChoiceRejectsUdp443) {
  log::CapturedLog log;
  bool called = false;
  auto sender = std::make_shared<conf::SenderConfig>();
  sender->MultiplexSettings = conf::MultiplexingConfig{true, 8, 16, "reject"};
  auto h = MakeHandler("proxy", [&](Context, pipe::Link&, core::outbound::Dialer&) -> Task<Result<void>> {
    called = true;
    co_return Ok();
  }, sender);
  Flow udp(net::UDPDestination(V4(1, 1, 1, 1), 443));
  RunDispatch(*h, udp);
  EXPECT_FALSE(called);
  ASSERT_EQ(udp.originator->errors.size(), 1u);
  EXPECT_NE(udp.originator->errors[0].find("XUDP rejected UDP/443 traffic"), std::string::npos);
  // Other flows take plain processing while no multiplexing client exists.
  Flow tcp(net::TCPDestination(V4(1, 1, 1, 1), 443));
  RunDispatch(*h, tcp);
  EXPECT_TRUE(called);
  EXPECT_TRUE(tcp.originator->errors.empty());
}

// The tag is resolved when the protocol dials, not when the handler is built or given its manager.
// The protocol therefore starts normally, and the error comes back from Dial.
TEST(OutboundHandler, ChainToMissingTagFailsEveryDial) {
  Manager m;
  Error dialErr;
  auto a = MakeHandler("a", [&](Context ctx, pipe::Link&, core::outbound::Dialer& d) -> Task<Result<void>> {
    auto c = co_await d.Dial(ctx, net::TCPDestination(V4(1, 2, 3, 4), 80));
    if (!c) dialErr = c.error();
    co_return c ? Ok() : Result<void>(c.error());
  }, ChainTo("gone"));
  ASSERT_TRUE(m.AddHandler(Context(), a).ok());
  // The deleter does nothing because `m` lives on the stack and must not be deleted through the
  // shared pointer.
  a->SetManager(std::shared_ptr<core::outbound::Manager>(&m, [](auto*) {}));
  Flow flow(net::TCPDestination(V4(1, 2, 3, 4), 80));
  RunDispatch(*a, flow);
  EXPECT_EQ(dialErr.String(), "app/proxyman/outbound: failed to get outbound handler with tag: gone");
}

// Handler a's Dial returns a connection whose far end is a link served by b: "hello" written to it
// arrives at b's reader, and b's "HELLO" comes back from a's read. For b, the last outbound record
// must hold the dialed address and b's own tag, not the target of the first flow.
TEST(OutboundHandler, ChainCarriesBytesThroughTheNextHandler) {
  auto m = std::make_shared<Manager>();
  net::Destination chainedTarget;
  std::string chainedTag;
  auto b = MakeHandler("b", [&](Context ctx, pipe::Link& link, core::outbound::Dialer&) -> Task<Result<void>> {
    chainedTarget = session::OutboundsFromContext(ctx)->back()->Target;
    chainedTag = session::OutboundsFromContext(ctx)->back()->Tag;
    for (;;) {  // answers each piece in upper case
      auto mb = co_await link.Reader->ReadMultiBuffer();
      if (!mb) co_return mb.error();
      std::string s = buf::ToString(*mb);
      // toupper is undefined for negative values other than EOF, and plain char may be signed,
      // hence the cast through unsigned char.
      for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      buf::MultiBuffer out;
      buf::MergeBytes(out, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
      KH_CO_TRY(co_await link.Writer->WriteMultiBuffer(std::move(out)));
    }
  });
  std::string reply;
  auto a = MakeHandler("a", [&](Context ctx, pipe::Link&, core::outbound::Dialer& d) -> Task<Result<void>> {
    auto c = co_await d.Dial(ctx, net::TCPDestination(net::Address::Domain("next.test"), 8443));
    if (!c) co_return c.error();
    std::string hello = "hello";
    KH_CO_TRY(co_await (*c)->write(asio::const_buffer(hello.data(), hello.size())));
    char buf[16];
    auto n = co_await (*c)->read_some(asio::mutable_buffer(buf, sizeof buf));
    if (!n) co_return n.error();
    reply.assign(buf, *n);
    (*c)->close();
    co_return Ok();
  }, ChainTo("b"));
  ASSERT_TRUE(m->AddHandler(Context(), a).ok());
  ASSERT_TRUE(m->AddHandler(Context(), b).ok());
  // Being registered is not enough in this setup: a is handed the manager explicitly so that it
  // can look up b when dialing.
  a->SetManager(m);
  Flow flow(net::TCPDestination(V4(1, 2, 3, 4), 80));
  RunDispatch(*a, flow);
  EXPECT_EQ(reply, "HELLO");
  EXPECT_EQ(chainedTarget.String(), "tcp:next.test:8443");
  EXPECT_EQ(chainedTag, "b");
  // The chained hop must add its record to a list of its own. Adding it to the caller's list would
  // make the first flow's last record describe b's target.
  EXPECT_EQ(session::OutboundsFromContext(flow.ctx)->size(), 1u);  // the caller's list is unchanged
}

// Statistics and policies for the counter test: every counter registered is kept by name, and
// the system policy asks for outbound traffic in both directions.
class TestCounter final : public core::stats::Counter {
 public:
  int64_t Value() const override { return v_; }
  // The two updates return different things: Set gives the value before the change, Add the value
  // after it. The atomic lets them be called from several threads.
  int64_t Set(int64_t v) override { return v_.exchange(v); }
  int64_t Add(int64_t d) override { return v_ += d; }

 private:
  std::atomic<int64_t> v_{0};
};

class TestStats final : public core::stats::Manager {
 public:
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Result<std::shared_ptr<core::stats::Counter>> RegisterCounter(std::string_view name) override {
    auto c = std::make_shared<TestCounter>();
    // The map and the caller share one counter, so the test can read what the handler adds.
    // Registering a name again replaces the earlier counter in the map, while holders of the old
    // one go on counting unseen.
    counters[std::string(name)] = c;
    return std::shared_ptr<core::stats::Counter>(c);
  }
  Result<void> UnregisterCounter(std::string_view) override { return {}; }
  std::shared_ptr<core::stats::Counter> GetCounter(std::string_view name) const override {
    auto it = counters.find(std::string(name));
    // An unknown name gives null, so a test must check the pointer before reading the value.
    return it == counters.end() ? nullptr : it->second;
  }
  void VisitCounters(const std::function<bool(std::string_view, core::stats::Counter&)>&) const override {}
  Result<std::shared_ptr<core::stats::OnlineMap>> RegisterOnlineMap(std::string_view) override { return ErrNoClue(); }
  std::shared_ptr<core::stats::OnlineMap> GetOnlineMap(std::string_view) const override { return nullptr; }
  Result<std::shared_ptr<core::stats::Channel>> RegisterChannel(std::string_view) override { return ErrNoClue(); }
  Result<void> UnregisterChannel(std::string_view) override { return {}; }
  std::shared_ptr<core::stats::Channel> GetChannel(std::string_view) const override { return nullptr; }
  std::map<std::string, std::shared_ptr<core::stats::Counter>> counters;
};

class TestPolicy final : public core::policy::Manager {
 public:
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  core::policy::Session ForLevel(uint32_t) const override { return {}; }
  core::policy::System ForSystem() const override {
    core::policy::System s;
    s.Stats.OutboundUplink = s.Stats.OutboundDownlink = true;
    return s;
  }
};

// Carries a finished object through the configuration: the factory registered below returns
// `feature` as it is, which lets the test keep hold of the very statistics object that the
// instance uses.
struct TestFeatures final : core::TypedSettings {
  KH_SETTINGS_TYPE("test.StatsAndPolicy");
  std::shared_ptr<core::Feature> feature;
};

// An instance holding the test statistics and policies (and the defaults for the rest).
core::InstancePtr InstanceWithCounters(std::shared_ptr<TestStats> stats) {
  // The type's factory is registered once per process, however many instances are built.
  static std::once_flag once;
  std::call_once(once, [] {
    (void)core::RegisterConfig<TestFeatures>(
        [](const Context&, const TestFeatures& f) -> Result<core::ObjectPtr> { return core::ObjectPtr(f.feature); });
  });
  core::Config config;
  for (std::shared_ptr<core::Feature> f : {std::shared_ptr<core::Feature>(stats), std::shared_ptr<core::Feature>(std::make_shared<TestPolicy>())}) {
    auto s = std::make_shared<TestFeatures>();
    s->feature = f;
    config.App.push_back(s);
  }
  auto instance = core::New(config);
  // This records a failure but does not leave the function, so a failed build still returns null
  // and the caller has to check for it.
  EXPECT_TRUE(instance.ok()) << instance.error().String();
  return instance ? *instance : nullptr;
}

TEST(OutboundHandler, DialsThroughTheTransportFromTheSendThroughAddressAndCountsTraffic) {
  ASSERT_TRUE(transport::internet::RegisterTransport().ok());
  (void)tcp::RegisterTcpTransport();
  asio::io_context serverIo;
  // Port 0 lets the system choose a free port, which is read back on the next line, so the test
  // does not depend on a fixed port being unused.
  asio::ip::tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  std::string peer, got;
  // The server uses blocking calls on its own thread and its own io_context, so it cannot stall
  // the loop that runs Dispatch.
  std::thread server([&] {
    asio::ip::tcp::socket s(serverIo);
    acceptor.accept(s);
    peer = s.remote_endpoint().address().to_string();
    char b[4];
    asio::read(s, asio::buffer(b, 4));
    got.assign(b, 4);
    asio::write(s, asio::buffer("pong", 4));
  });

  auto sender = std::make_shared<conf::SenderConfig>();
  sender->Via = V4(127, 0, 0, 2);
  std::string reply;
  auto stats = std::make_shared<TestStats>();
  auto instance = InstanceWithCounters(stats);
  ASSERT_TRUE(instance);
  auto h = MakeHandler("direct", [&](Context ctx, pipe::Link&, core::outbound::Dialer& d) -> Task<Result<void>> {
    auto c = co_await d.Dial(ctx, net::TCPDestination(V4(127, 0, 0, 1), port));
    if (!c) co_return c.error();
    KH_CO_TRY(co_await (*c)->write(asio::const_buffer("ping", 4)));
    char b[4];
    // A single read may return fewer than four bytes of a TCP stream, so the reply is read until
    // the buffer is full.
    KH_CO_TRY(co_await stream::ReadFull(**c, asio::mutable_buffer(b, 4)));
    reply.assign(b, 4);
    (*c)->close();
    co_return Ok();
  }, sender, instance->ctx());
  ASSERT_TRUE(h);
  Flow flow(net::TCPDestination(V4(127, 0, 0, 1), port));
  RunDispatch(*h, flow);
  // The join must come before `got` and `peer` are read: the server thread writes them, and its
  // end is what makes those writes visible here.
  server.join();
  // The streamed operand is evaluated only if the check fails, so errors[0] is not touched while
  // the list is empty.
  EXPECT_TRUE(flow.originator->errors.empty()) << flow.originator->errors[0];
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(reply, "pong");
  EXPECT_EQ(peer, "127.0.0.2");
  EXPECT_TRUE(flow.record->HasGateway);
  // The counter names are built from the handler's tag, "direct", and the direction. "ping" gives
  // 4 bytes of uplink and "pong" 4 bytes of downlink, so the expected values cover payload only.
  auto up = stats->GetCounter("outbound>>>direct>>>traffic>>>uplink");
  auto down = stats->GetCounter("outbound>>>direct>>>traffic>>>downlink");
  ASSERT_TRUE(up && down);
  EXPECT_EQ(up->Value(), 4);
  EXPECT_EQ(down->Value(), 4);
}

}  // namespace
}  // namespace kh::app::proxyman
