/*
 * Drives Handler::Process end to end against real loopback sockets on one io_context. The fixture
 * installs a table-driven DNS client and builds handlers from JSON settings; Run puts Process on
 * one end of a link and a test's client coroutine on the other, then steps the event loop until
 * Process returns. The dialer records the destinations asked for, so tests can check redirects,
 * resolution and blocking by what was dialed. Most echo peers never close first, so those flows
 * end through the short timeouts of the test policy, and their checks accept a normal-end error as
 * well as success.
 */
#include "core/proxy/freedom/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/app/policy/manager.h"
#include "core/common/log/capture.h"
#include "core/common/session/session.h"
#include "core/common/stream/socket_stream.h"
#include "core/common/testing/run.h"
#include "core/core/features/dns.h"
#include "core/core/stats/counting.h"
#include "core/proxy/forward/splice.h"
#include "core/transport/internet/dialer.h"

namespace kh::freedom {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Level 0 with short one-direction timeouts, so flows end quickly once one side is done.
class TestPolicy final : public core::policy::Manager {
 public:
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  // Ignores the level, so every user level gets the same times. The 10-second idle limit bounds a
  // flow that hangs, while 100 ms ends one whose other direction has finished.
  core::policy::Session ForLevel(uint32_t) const override {
    auto s = app::policy::DefaultSession();
    s.Timeouts.ConnectionIdle = std::chrono::seconds(10);
    s.Timeouts.UplinkOnly = std::chrono::milliseconds(100);
    s.Timeouts.DownlinkOnly = std::chrono::milliseconds(100);
    return s;
  }
  core::policy::System ForSystem() const override { return {}; }
};

// Names resolve from a fixed table; a family the table lacks gives an empty response.
class TestDNS final : public core::dns::Client {
 public:
  std::map<std::string, std::vector<net::Address>> table;
  // Counts each call, including those answered with nothing, so a test can tell a cached address
  // from a second lookup.
  std::map<std::string, int> lookups;
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Task<Result<core::dns::LookupResult>> LookupIP(std::string domain, core::dns::IPOption opt) override {
    core::dns::LookupResult r;
    ++lookups[domain];
    // Indexing a name the table lacks adds an empty entry, which leads to the same empty response
    // as a missing family.
    for (const auto& a : table[domain])
      if ((a.IsIPv4() && opt.IPv4Enable) || (a.IsIPv6() && opt.IPv6Enable)) r.IPs.push_back(a);
    if (r.IPs.empty()) co_return core::dns::ErrEmptyResponse();
    co_return r;
  }
};

// Dials for real through the system dialer and remembers every destination asked for; names
// ending in ".test" are refused without a dial. With `stats`, the connection is wrapped as the
// outbound handler wraps it when traffic statistics are on.
class TestDialer final : public core::outbound::Dialer {
 public:
  // Filled before the refusal below, so refused attempts are listed too and retries can be
  // counted.
  std::vector<net::Destination> dials;
  bool stats = false;
  // Shared with the CountingStream made in Dial, so the totals stay readable after Process has
  // closed the connection.
  std::shared_ptr<core::stats::AtomicCounter> up = std::make_shared<core::stats::AtomicCounter>();
  std::shared_ptr<core::stats::AtomicCounter> down = std::make_shared<core::stats::AtomicCounter>();
  Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest) override {
    dials.push_back(dest);
    if (dest.address.IsDomain() && dest.address.Domain().ends_with(".test"))
      co_return Error::New("test", "refused ", dest.String());
    auto conn = co_await transport::internet::DialSystem(ctx, dest, nullptr);
    // Without statistics the bare connection is returned, and a dial error passes through
    // unwrapped in both modes.
    if (!conn || !stats) co_return conn;
    co_return std::make_unique<core::stats::CountingStream>(std::move(*conn), up, down);
  }
};

// Accepts until the test closes the acceptor. Each connection is echoed by a coroutine of its own
// and stays open until its peer closes, so the end of a flow has to come from the handler's side.
Task<void> EchoTcp(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    // The lambda itself is passed, not the task it returns, so co_spawn keeps the moved socket
    // alive for as long as the coroutine runs.
    asio::co_spawn(acceptor.get_executor(), [s = std::move(sock)]() mutable -> Task<void> {
      std::array<char, 4096> b;
      for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(b), kTuple);
        if (rec) co_return;
        auto [wec, m] = co_await asio::async_write(s, asio::buffer(b.data(), n), kTuple);
        if (wec) co_return;
      }
    }, asio::detached);
  }
}

// Replies to each datagram with `tag` followed by the datagram.
Task<void> EchoUdp(udp::socket& s, std::string tag) {
  std::array<char, 2048> b;
  for (;;) {
    udp::endpoint from;
    // Closing the socket in the test makes this receive fail, which is how the loop ends.
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(b), from, kTuple);
    if (ec) co_return;
    std::string reply = tag + std::string(b.data(), n);
    co_await s.async_send_to(asio::buffer(reply), from, kTuple);
  }
}

// Reads the first line the peer sends (a PROXY header), answers with it and closes.
Task<void> HeaderEcho(tcp::acceptor& acceptor) {
  auto [ec, s] = co_await acceptor.async_accept(kTuple);
  if (ec) co_return;
  std::string line;
  char c;
  // The limit ends the loop for a peer that never sends a line end.
  while (line.size() < 200) {
    // One byte at a time, so nothing after the line end is consumed.
    auto [rec, n] = co_await s.async_read_some(asio::buffer(&c, 1), kTuple);
    if (rec) break;
    line.push_back(c);
    if (line.ends_with("\r\n")) break;
  }
  co_await asio::async_write(s, asio::buffer(line), kTuple);
  // Ends the response, so Process sees the end of the stream and can finish with success and not
  // through a timeout.
  s.shutdown(tcp::socket::shutdown_both);
}

// Builds a batch from text, optionally addressed to `udp`.
buf::MultiBuffer Bytes(std::string_view s, std::optional<net::Destination> udp = std::nullopt) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  // Marks the first buffer only, which is enough for the short texts used here, as each fits one
  // buffer. The text must not be empty when a destination is given, since front() needs a buffer.
  if (udp) mb.front().SetUDP(*udp);
  return mb;
}

class FreedomProcess : public ::testing::Test {
 protected:
  // The transport's DNS client is a process-wide setting, so each test installs a fresh one and
  // TearDown removes it; otherwise the table and counts of one test would reach the next.
  void SetUp() override {
    dns_ = std::make_shared<TestDNS>();
    transport::internet::SetTransportFeatures(dns_, nullptr);
  }
  void TearDown() override { transport::internet::SetTransportFeatures(nullptr, nullptr); }

  std::shared_ptr<Handler> MakeHandler(std::string_view settings) {
    auto c = ParseConfig(boost::json::parse(settings));
    // EXPECT and not ASSERT, because the fatal form needs a function that returns void.
    EXPECT_TRUE(c) << c.error().String();
    auto h = Handler::New(*c);
    EXPECT_TRUE(h) << h.error().String();
    (*h)->SetPolicyManager(std::make_shared<TestPolicy>());
    return *h;
  }

  Context FlowContext(net::Destination target, std::string inbound_name = "tun") {
    auto ob = std::make_shared<session::Outbound>();
    ob->Target = target;
    ob->OriginalTarget = target;
    auto obs = std::make_shared<session::Outbounds>();
    obs->push_back(ob);
    auto in = std::make_shared<session::Inbound>();
    in->Name = std::move(inbound_name);
    in->Source = net::TCPDestination(net::ParseAddress("192.0.2.1"), 40000);
    Context ctx = session::ContextWithOutbounds(Context(), obs);
    return session::ContextWithInbound(ctx, in);
  }

  // Runs Process on one end of a link while `client` drives the other end; gives Process's result.
  Result<void> Run(Handler& h, Context ctx, std::function<Task<void>(pipe::Link&)> client) {
    auto [inside, outside] = pipe::NewLinkPair();
    Result<void> result;
    bool done = false;
    // The context is captured by value; the rest refers to Run's locals, which stay in place until
    // the loop below has ended.
    asio::co_spawn(io_, [&, ctx]() -> Task<void> {
      result = co_await h.Process(ctx, outside, dialer_);
      done = true;
    }, asio::detached);
    // The client is called right here, so its coroutine refers to `inside` and to the closure held
    // by `client`; both live until Run returns.
    asio::co_spawn(io_, client(inside), asio::detached);
    // An earlier Run can leave the context stopped, and a stopped context would run nothing.
    io_.restart();
    // Stops as soon as Process has returned, although echo peers may still be waiting. A return of
    // 0 from run_one means that no work is left.
    while (!done && io_.run_one()) {
    }
    io_.restart();
    // Gives the client and the peers a chance to finish what is already ready, such as a read that
    // the end of the flow has woken.
    io_.poll();
    return result;
  }

  asio::io_context io_;
  TestDialer dialer_;
  std::shared_ptr<TestDNS> dns_;
};

TEST_F(FreedomProcess, TcpEchoBothWays) {
  // Port 0 lets the system choose a free port, which is read back below.
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io_, EchoTcp(acceptor), asio::detached);
  const net::Port port = acceptor.local_endpoint().port();
  auto h = MakeHandler("{}");
  Context ctx = FlowContext(net::TCPDestination(net::LocalHostIP, port));
  std::string got;
  auto r = Run(*h, ctx, [&](pipe::Link& link) -> Task<void> {
    (void)co_await link.Writer->WriteMultiBuffer(Bytes("hello "));
    (void)co_await link.Writer->WriteMultiBuffer(Bytes("freedom"));
    // 13 is the length of "hello " (6) plus "freedom" (7). The echo may arrive in one piece or
    // several, so the text is collected until complete.
    while (got.size() < 13) {
      auto mb = co_await link.Reader->ReadMultiBuffer();
      if (!mb) break;
      got += buf::ToString(*mb);
    }
    (void)link.Writer->Close();
  });
  acceptor.close();
  EXPECT_EQ(got, "hello freedom");
  // The destination never closes; the flow ends through the downlink-only timeout.
  EXPECT_TRUE(r.ok() || IsNormalEnd(r.error().Cause())) << r.error().String();
  ASSERT_EQ(dialer_.dials.size(), 1u);
  EXPECT_EQ(dialer_.dials[0], net::TCPDestination(net::LocalHostIP, port));
  auto ob = session::OutboundsFromContext(ctx)->back();
  EXPECT_EQ(ob->Name, "freedom");
  // Process sets the name and the splice state on the record in the caller's context, not on a
  // copy.
  EXPECT_EQ(ob->CanSpliceCopy, session::SpliceState::Allowed);
}

// Full-cone UDP: one socket sends to each datagram's own destination and names each reply by its
// source. Traffic statistics do not change that, and the counters hold every datagram's bytes.
TEST_F(FreedomProcess, UdpTwoDestinationsFromOneLink) {
  for (bool stats : {false, true}) {
    SCOPED_TRACE(stats ? "stats" : "no stats");
    // A new dialer brings new counters and an empty list of dials for each round.
    dialer_ = TestDialer();
    dialer_.stats = stats;
    udp::socket a(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket b(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io_, EchoUdp(a, "A:"), asio::detached);
    asio::co_spawn(io_, EchoUdp(b, "B:"), asio::detached);
    const auto destA = net::UDPDestination(net::LocalHostIP, a.local_endpoint().port());
    const auto destB = net::UDPDestination(net::LocalHostIP, b.local_endpoint().port());
    auto h = MakeHandler("{}");
    std::map<std::string, net::Destination> replies;
    // The flow's target is A. "one" names no destination and so goes over the dialed connection,
    // while "two" names B and takes the second handle to the same socket.
    auto r = Run(*h, FlowContext(destA), [&](pipe::Link& link) -> Task<void> {
      (void)co_await link.Writer->WriteMultiBuffer(Bytes("one"));
      (void)co_await link.Writer->WriteMultiBuffer(Bytes("two", destB));
      while (replies.size() < 2) {
        auto mb = co_await link.Reader->ReadMultiBuffer();
        if (!mb) break;
        for (auto& buffer : *mb) {
          std::string text(buffer.View());
          replies[text] = buffer.UDP() ? *buffer.UDP() : net::Destination{};
        }
      }
      (void)link.Writer->Close();
    });
    a.close();
    b.close();
    EXPECT_TRUE(r.ok() || IsNormalEnd(r.error().Cause())) << r.error().String();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies["A:one"], destA);
    EXPECT_EQ(replies["B:two"], destB);
    // The 6 bytes are counted on two paths: 3 by the wrapper around the connection and 3 by
    // WritePackets.
    EXPECT_EQ(dialer_.up->Value(), stats ? 6 : 0);     // "one", "two"
    // Both replies arrive through the second handle, so these 5 + 5 bytes are all added in
    // ReadPacket.
    EXPECT_EQ(dialer_.down->Value(), stats ? 10 : 0);  // "A:one", "B:two"
  }
}

TEST_F(FreedomProcess, UdpDomainResolvedOnceAndRepliesNamedByDomain) {
  udp::socket a(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket b(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io_, EchoUdp(a, "A:"), asio::detached);
  asio::co_spawn(io_, EchoUdp(b, "B:"), asio::detached);
  // Both names share one address, and only the ports tell the two peers apart.
  dns_->table["echo-a.example"] = {net::LocalHostIP};
  dns_->table["echo-b.example"] = {net::LocalHostIP};
  const net::Port portA = a.local_endpoint().port(), portB = b.local_endpoint().port();
  const auto nameA = net::UDPDestination(net::Address::Domain("echo-a.example"), portA);
  const auto nameB = net::UDPDestination(net::Address::Domain("echo-b.example"), portB);
  auto h = MakeHandler(R"({"domainStrategy": "UseIPv4"})");
  std::map<std::string, net::Destination> replies;
  // "0" goes to the dialed peer. "1" and "2" name the second peer, so the first of them triggers
  // its lookup and the other finds the stored address.
  auto r = Run(*h, FlowContext(nameA), [&](pipe::Link& link) -> Task<void> {
    (void)co_await link.Writer->WriteMultiBuffer(Bytes("0"));
    (void)co_await link.Writer->WriteMultiBuffer(Bytes("1", nameB));
    (void)co_await link.Writer->WriteMultiBuffer(Bytes("2", nameB));
    while (replies.size() < 3) {
      auto mb = co_await link.Reader->ReadMultiBuffer();
      if (!mb) break;
      for (auto& buffer : *mb) replies[std::string(buffer.View())] = buffer.UDP() ? *buffer.UDP() : net::Destination{};
    }
    (void)link.Writer->Close();
  });
  a.close();
  b.close();
  EXPECT_TRUE(r.ok() || IsNormalEnd(r.error().Cause())) << r.error().String();
  ASSERT_EQ(replies.size(), 3u);
  // Replies from the socket's own destination carry the name it was dialed by; others their address.
  EXPECT_EQ(replies["A:0"], nameA);
  EXPECT_EQ(replies["B:1"], net::UDPDestination(net::LocalHostIP, portB));
  EXPECT_EQ(replies["B:2"], net::UDPDestination(net::LocalHostIP, portB));
  // The one lookup is made while dialing; the datagram without a destination needs none.
  EXPECT_EQ(dns_->lookups["echo-a.example"], 1);
  EXPECT_EQ(dns_->lookups["echo-b.example"], 1);  // the second datagram reuses the address
  ASSERT_EQ(dialer_.dials.size(), 1u);
  // With an IPv4 answer available, the dialer is given the address and not the name.
  EXPECT_EQ(dialer_.dials[0], net::UDPDestination(net::LocalHostIP, portA));
}

TEST_F(FreedomProcess, NoisesGoAheadOfTheFirstDatagramOnly) {
  udp::socket a(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io_, EchoUdp(a, "A:"), asio::detached);
  const auto destA = net::UDPDestination(net::LocalHostIP, a.local_endpoint().port());
  // Two noises apply to either family. The third is limited to IPv6 and must be left out, because
  // the loopback peer is IPv4.
  auto h = MakeHandler(R"({"noises": [{"type": "str", "packet": "noise"}, {"type": "hex", "packet": "6e32"},
                                      {"type": "str", "packet": "v6 only", "applyTo": "ipv6"}]})");
  std::vector<std::string> replies;
  auto r = Run(*h, FlowContext(destA), [&](pipe::Link& link) -> Task<void> {
    (void)co_await link.Writer->WriteMultiBuffer(Bytes("one"));
    (void)co_await link.Writer->WriteMultiBuffer(Bytes("two"));
    // Four replies are expected, two for the noises and two for the datagrams; no fifth may come
    // from the third noise or from noises repeated before "two".
    while (replies.size() < 4) {
      auto mb = co_await link.Reader->ReadMultiBuffer();
      if (!mb) break;
      for (auto& buffer : *mb) replies.emplace_back(buffer.View());
    }
    (void)link.Writer->Close();
  });
  a.close();
  EXPECT_TRUE(r.ok() || IsNormalEnd(r.error().Cause())) << r.error().String();
  // Comparing the whole list checks the order too: both noises precede the first datagram, and
  // "two" follows without any.
  EXPECT_EQ(replies, (std::vector<std::string>{"A:noise", "A:n2", "A:one", "A:two"}));
}

TEST_F(FreedomProcess, UdpDatagramsToBlockedDestinationsAreDropped) {
  udp::socket a(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket b(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io_, EchoUdp(a, "A:"), asio::detached);
  asio::co_spawn(io_, EchoUdp(b, "B:"), asio::detached);
  const net::Port portA = a.local_endpoint().port(), portB = b.local_endpoint().port();
  // The rule names only the second peer's port, so the flow's own target is still dialed.
  auto h = MakeHandler(R"({"finalRules": [{"action": "block", "network": "udp", "port": )" + std::to_string(portB) +
                       R"(}]})");
  std::vector<std::string> replies;
  auto r = Run(*h, FlowContext(net::UDPDestination(net::LocalHostIP, portA)), [&](pipe::Link& link) -> Task<void> {
    (void)co_await link.Writer->WriteMultiBuffer(Bytes("x", net::UDPDestination(net::LocalHostIP, portB)));
    (void)co_await link.Writer->WriteMultiBuffer(Bytes("y"));
    // One read is enough: "x" was sent first, so a first reply of "A:y" shows that it was dropped
    // and that the flow went on afterwards.
    auto mb = co_await link.Reader->ReadMultiBuffer();
    if (mb)
      for (auto& buffer : *mb) replies.emplace_back(buffer.View());
    (void)link.Writer->Close();
  });
  a.close();
  b.close();
  EXPECT_TRUE(r.ok() || IsNormalEnd(r.error().Cause())) << r.error().String();
  EXPECT_EQ(replies, std::vector<std::string>{"A:y"});
}

TEST_F(FreedomProcess, ParentCancellationEndsTheFlowUnlessTimeoutOnly) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io_, EchoTcp(acceptor), asio::detached);
  const net::Port port = acceptor.local_endpoint().port();
  auto h = MakeHandler("{}");
  // The first round has to end at the cancellation, the second has to outlive it.
  for (bool timeoutOnly : {false, true}) {
    auto [ctx, cancel] = FlowContext(net::TCPDestination(net::LocalHostIP, port)).WithCancel();
    // Marks the flow as one that only its timer may end, so the cancelled parent is ignored.
    if (timeoutOnly) ctx = session::ContextWithTimeoutOnly(ctx, true);
    bool echoed = false;
    auto start = std::chrono::steady_clock::now();
    auto r = Run(*h, ctx, [&, cancel = cancel, timeoutOnly](pipe::Link& link) -> Task<void> {
      (void)co_await link.Writer->WriteMultiBuffer(Bytes("x"));
      // Waiting for the echo makes sure that the copies are running before the cancellation, so
      // the dial is not what gets cancelled.
      auto mb = co_await link.Reader->ReadMultiBuffer();
      echoed = mb.ok();
      cancel();  // the client stays open: only the cancellation (or, time-out only, nothing) ends the flow
      if (timeoutOnly) {
        // Stays open well past the cancel. Closing the link then ends the uplink, and the 100 ms
        // downlink limit ends the flow.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        co_await t.async_wait(kTuple);
        (void)link.Writer->Close();
      }
    });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(echoed);
    // Both rounds end through Kill, which closes the connection under a pending read, so an error
    // is expected, but one that counts as a normal end.
    ASSERT_FALSE(r.ok()) << timeoutOnly;
    EXPECT_TRUE(IsNormalEnd(r.error().Cause())) << r.error().String();
    if (timeoutOnly) EXPECT_GE(took, std::chrono::milliseconds(300));  // ended by the client, not the cancel
    else EXPECT_LT(took, std::chrono::milliseconds(300));
  }
  acceptor.close();
}

TEST_F(FreedomProcess, ProxyProtocolHeaderGoesFirst) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io_, HeaderEcho(acceptor), asio::detached);
  const net::Port port = acceptor.local_endpoint().port();
  auto h = MakeHandler(R"({"proxyProtocol": 1})");
  std::string got;
  // The client sends nothing, so what comes back can only be the header that Process wrote before
  // the copies started.
  auto r = Run(*h, FlowContext(net::TCPDestination(net::LocalHostIP, port)), [&](pipe::Link& link) -> Task<void> {
    for (;;) {
      auto mb = co_await link.Reader->ReadMultiBuffer();
      if (!mb) break;
      got += buf::ToString(*mb);
    }
    (void)link.Writer->Close();
  });
  // The source comes from the inbound record in FlowContext, the destination from the connection's
  // real remote address.
  EXPECT_EQ(got, "PROXY TCP4 192.0.2.1 127.0.0.1 40000 " + std::to_string(port) + "\r\n");
  EXPECT_TRUE(r.ok()) << r.error().String();
}

TEST_F(FreedomProcess, BlockedTargetIsHeldThenCut) {
  log::CapturedLog logged;
  // A delay of "1" has equal ends, so the hold lasts exactly one second instead of a random time
  // from the default range.
  auto h = MakeHandler(R"({"finalRules": [{"action": "block", "ip": ["127.0.0.0/8"], "blockDelay": "1"}]})");
  // Nothing needs to listen on the port, because the block is decided before a dial.
  const auto target = net::TCPDestination(net::LocalHostIP, 9);
  Error readEnd;
  auto start = std::chrono::steady_clock::now();
  auto r = Run(*h, FlowContext(target), [&](pipe::Link& link) -> Task<void> {
    (void)co_await link.Writer->WriteMultiBuffer(Bytes("discarded"));
    // Nothing is ever sent back, so this read stays pending until Process interrupts the link at
    // the end of the delay.
    auto mb = co_await link.Reader->ReadMultiBuffer();
    readEnd = mb ? Error() : mb.error();
  });
  auto held = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.ok()) << r.error().String();
  EXPECT_TRUE(dialer_.dials.empty());
  // Slightly below the one-second hold, to leave room for timer rounding.
  EXPECT_GE(held, std::chrono::milliseconds(900));
  // This error tells an interrupted link from one that was merely closed at its end.
  EXPECT_TRUE(readEnd.Is(errc::closed_pipe)) << readEnd.String();
  EXPECT_TRUE(logged.Contains("blocked target: tcp:127.0.0.1:9, blackholing connection for 1s"));
  EXPECT_TRUE(logged.Contains("closed blackholed connection to blocked target: tcp:127.0.0.1:9"));
}

TEST_F(FreedomProcess, DefaultPrivateRuleForServerInboundsResolvesFirst) {
  dns_->table["inside.example"] = {net::ParseAddress("10.1.2.3")};
  // The configured rule covers UDP only and cannot match this TCP flow, so the block has to come
  // from the default rule of the inbound.
  auto h = MakeHandler(R"({"domainStrategy": "UseIP", "finalRules": [{"action": "block", "network": "udp"}]})");
  // A vless inbound gets the private-range rule; the name resolves to a private address: blocked
  // (held for 30 to 90 s unless the flow's input ends first, which it does here).
  auto r = Run(*h, FlowContext(net::TCPDestination(net::Address::Domain("inside.example"), 80), "vless"),
               [&](pipe::Link& link) -> Task<void> {
                 (void)link.Writer->Close();
                 co_return;
               });
  EXPECT_TRUE(r.ok()) << r.error().String();
  // A blocked flow also returns success, so the empty list of dials is what proves the block.
  EXPECT_TRUE(dialer_.dials.empty());
}

TEST_F(FreedomProcess, FirstAllowRuleSkipsResolution) {
  // The leading allow rule matches without an address, so the name is not resolved for the rules,
  // and with no domain strategy set it reaches the dialer unchanged.
  auto h = MakeHandler(R"({"finalRules": [{"action": "allow"}, {"action": "block"}]})");
  auto r = Run(*h, FlowContext(net::TCPDestination(net::Address::Domain("name.test"), 80)),
               [&](pipe::Link&) -> Task<void> { co_return; });
  ASSERT_FALSE(r.ok());
  // The dialer refuses names ending in ".test", so Process fails after its retries, but the
  // attempts are on record.
  ASSERT_FALSE(dialer_.dials.empty());
  EXPECT_EQ(dialer_.dials[0].address, net::Address::Domain("name.test"));  // dialed by name
}

TEST_F(FreedomProcess, UseIPv4FallsBackToTheNameForceIPv4Fails) {
  // The name has an IPv6 address only, so a lookup limited to IPv4 gives an empty response.
  dns_->table["only6.test"] = {net::ParseAddress("2001:db8::1")};
  const auto target = net::TCPDestination(net::Address::Domain("only6.test"), 80);
  {
    log::CapturedLog logged;
    auto h = MakeHandler(R"({"domainStrategy": "UseIPv4"})");
    auto r = Run(*h, FlowContext(target), [&](pipe::Link&) -> Task<void> { co_return; });
    ASSERT_FALSE(r.ok());
    // All five attempts are used, each falling back to the name and being refused. The waits
    // between them add up to about a second.
    ASSERT_EQ(dialer_.dials.size(), 5u);
    EXPECT_EQ(dialer_.dials[0], target);  // the dial goes on by name
    EXPECT_TRUE(logged.Contains("failed to get IP address for domain only6.test"));
  }
  // Dials of the first part must not count against the second, which expects none.
  dialer_.dials.clear();
  auto h = MakeHandler(R"({"domainStrategy": "ForceIPv4"})");
  auto r = Run(*h, FlowContext(target), [&](pipe::Link&) -> Task<void> { co_return; });
  ASSERT_FALSE(r.ok());
  // With the forced strategy each attempt ends at the lookup, before the dialer is asked.
  EXPECT_TRUE(dialer_.dials.empty());
  const std::string text = r.error().String();
  EXPECT_TRUE(text.starts_with("proxy/freedom: failed to open connection to tcp:only6.test:80 > ")) << text;
  // Cause() gives the innermost error, which is the fixed text of the retry step; the lookup
  // errors are in the middle of the chain.
  EXPECT_EQ(r.error().Cause().String(), "common/retry: all retry attempts failed");
}

TEST_F(FreedomProcess, RedirectPortKeepsAddress) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io_, HeaderEcho(acceptor), asio::detached);
  const net::Port port = acceptor.local_endpoint().port();
  auto h = MakeHandler(R"({"redirect": ":)" + std::to_string(port) + R"(", "proxyProtocol": 1})");
  std::string got;
  auto r = Run(*h, FlowContext(net::TCPDestination(net::LocalHostIP, 1)), [&](pipe::Link& link) -> Task<void> {
    (void)link.Writer->Close();
    // The link's input is already closed, which leaves the response 100 ms to arrive; the peer
    // answers the header at once.
    for (;;) {
      auto mb = co_await link.Reader->ReadMultiBuffer();
      if (!mb) break;
      got += buf::ToString(*mb);
    }
  });
  ASSERT_EQ(dialer_.dials.size(), 1u);
  EXPECT_EQ(dialer_.dials[0], net::TCPDestination(net::LocalHostIP, port));
  EXPECT_EQ(got, "PROXY TCP4 192.0.2.1 127.0.0.1 40000 " + std::to_string(port) + "\r\n");
  EXPECT_TRUE(r.ok()) << r.error().String();
}

TEST_F(FreedomProcess, TargetNotSpecified) {
  auto h = MakeHandler("{}");
  // One default-made outbound, so the list is not empty and it is the invalid target that gets
  // refused. There is no inbound either, and the check comes before one is looked up.
  auto r = Run(*h, session::ContextWithOutbounds(Context(), std::make_shared<session::Outbounds>(
                                                               1, std::make_shared<session::Outbound>())),
               [&](pipe::Link&) -> Task<void> { co_return; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(), "proxy/freedom: target not specified.");
}

// When the inbound's connection is a plain TCP socket, the response moves kernel to kernel; with
// traffic statistics on as well (the counting wrapper is no socket), and the spliced bytes count.
TEST_F(FreedomProcess, ResponseSplicedIntoInboundSocket) {
  for (bool stats : {false, true}) {
    SCOPED_TRACE(stats ? "stats" : "no stats");
    dialer_ = TestDialer();
    dialer_.stats = stats;
    tcp::acceptor server(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // This peer closes after its answer, which gives the splice an end of stream to finish on.
    asio::co_spawn(io_, HeaderEcho(server), asio::detached);
    // The inbound side's own socket pair: `app` is the application's end.
    tcp::acceptor front(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket app(io_);
    // A blocking connect works before the accept, because the listening socket's backlog completes
    // the handshake.
    app.connect(front.local_endpoint());
    stream::TcpStream inboundConn(front.accept());
    ASSERT_TRUE(forward::IsPlainTcpSocket(&inboundConn));

    Context ctx = FlowContext(net::TCPDestination(net::LocalHostIP, server.local_endpoint().port()));
    // The context holds a shared pointer to this same record, so Process sees the fields set
    // below.
    auto in = session::InboundFromContext(ctx);
    // A borrowed pointer: `inboundConn` is declared in this round and outlives the Run call.
    in->Conn = &inboundConn;
    in->CanSpliceCopy = session::SpliceState::Allowed;
    // Default settings suffice, provided the environment does not switch splicing off; the
    // outbound's consent is set by Process itself.
    auto h = MakeHandler("{}");
    std::string atApp, onLink;
    auto r = Run(*h, ctx, [&](pipe::Link& link) -> Task<void> {
      (void)co_await link.Writer->WriteMultiBuffer(Bytes("spliced line\r\n"));
      std::array<char, 64> b;
      // 14 is the length of "spliced line" (12) plus the line end (2). The bytes are read from the
      // application's socket, since the kernel writes them there and not into the link.
      while (atApp.size() < 14) {
        auto [ec, n] = co_await app.async_read_some(asio::buffer(b), kTuple);
        if (ec) break;
        atApp.append(b.data(), n);
      }
      (void)link.Writer->Close();
      // Reads the link to its end, so a response that took the ordinary copy path would show up in
      // `onLink`.
      for (;;) {
        auto mb = co_await link.Reader->ReadMultiBuffer();
        if (!mb) break;
        onLink += buf::ToString(*mb);
      }
    });
    EXPECT_TRUE(r.ok()) << r.error().String();
    EXPECT_EQ(atApp, "spliced line\r\n");
    EXPECT_EQ(onLink, "");  // nothing went through user space
    // The request passed through the wrapper, which counted it. The response did not, so the next
    // line checks the count that CopyRaw adds after the splice.
    EXPECT_EQ(dialer_.up->Value(), stats ? 14 : 0);
    EXPECT_EQ(dialer_.down->Value(), stats ? 14 : 0);
  }
}

}  // namespace
}  // namespace kh::freedom
