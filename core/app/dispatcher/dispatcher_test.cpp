/*
 * Runs the dispatcher against in-memory pipes, with scripted outbound handlers standing where real
 * connections would be. A typical case builds an Env, feeds timed pieces into the inbound side of
 * a flow and runs the io_context until no work is left. The handler that receives the flow writes
 * what it saw into a shared Seen, which the assertions read after the run has returned. Router
 * tags, fake DNS and the flow's context therefore have to be set before the flow starts. Other
 * cases call SniffFlow and ShouldOverride directly, to bound the number of pipe reads and to check
 * the override rules one by one.
 */
#include "core/app/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <iterator>
#include <map>

#include "core/app/dispatcher/sniff/testing/quic_packets.h"
#include "core/app/proxyman/outbound_handler.h"
#include "core/app/proxyman/outbound_manager.h"
#include "core/app/proxyman/testing/script_proxy.h"
#include "core/common/log/capture.h"
#include "core/common/testing/run.h"
#include "core/core/default_features.h"

namespace kh::app::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proxyman::testing::MakeHandler;
using proxyman::testing::ProcessFn;

// Looks under KH_SOURCE_DIR, or under the working directory when the variable is unset. A file
// that cannot be opened gives an empty string and no error, so a test that depends on the content
// has to check the size itself.
std::string Fixture(const std::string& name) {
  const char* root = std::getenv("KH_SOURCE_DIR");
  // Binary mode keeps the handshake bytes unchanged on platforms that translate line endings in
  // text mode.
  std::ifstream f(std::string(root ? root : ".") + "/core/app/dispatcher/sniff/testdata/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

net::Address IP(const char* s) { return net::ParseAddress(s); }

// Holds its own copies of the tags, so a route already handed out does not change when a test
// edits the FakeRouter afterwards.
class FakeRoute final : public core::routing::Route {
 public:
  FakeRoute(std::string out, std::string rule) : out_(std::move(out)), rule_(std::move(rule)) {}
  std::string GetOutboundTag() const override { return out_; }
  std::string GetRuleTag() const override { return rule_; }

 private:
  std::string out_, rule_;
};

// Routes every flow to `outTag` (fails with no-clue when empty) and remembers the domain it saw.
class FakeRouter final : public core::routing::Router {
 public:
  // Read at the moment of each PickRoute, so a test sets both before its flow runs.
  std::string outTag, ruleTag;
  // Gets one entry per PickRoute, failed ones included. Comparing it with a one-element vector
  // thus also proves that the router was asked exactly once.
  std::vector<std::string> domains;
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Task<Result<core::routing::RoutePtr>> PickRoute(const core::routing::Context& ctx) override {
    // Recorded before the no-clue return, so tests that end at the default handler can still check
    // which domain the router was shown.
    domains.push_back(ctx.GetTargetDomain());
    if (outTag.empty()) co_return ErrNoClue();
    co_return core::routing::RoutePtr(std::make_shared<FakeRoute>(outTag, ruleTag));
  }
  Result<void> AddRule(const core::TypedMessage&, bool) override { return {}; }
  Result<void> RemoveRule(std::string_view) override { return {}; }
  std::vector<core::routing::RoutePtr> ListRule() const override { return {}; }
};

// What an outbound saw of one flow.
struct Seen {
  // Tells a handler that was never reached (0) from one that was reached by a flow without data.
  int calls = 0;
  // The two differ for a route-only override: target keeps the original IP while routeTarget
  // carries the sniffed name.
  net::Destination target, routeTarget;
  std::string protocol, data;
  std::map<std::string, std::string> attributes;
};

// Builds the callback a scripted handler runs for a flow. The shared pointer is captured by value,
// so Seen lives as long as the callback. The lambda is a coroutine that reaches its capture
// through the closure object, so the closure has to outlive a flow that is still suspended in it.
ProcessFn Recorder(std::shared_ptr<Seen> s) {
  return [s](Context ctx, pipe::Link& link, core::outbound::Dialer&) -> Task<Result<void>> {
    // The last outbound record is the current one. Its targets are copied before draining starts,
    // so a test sees them as they were when the handler was called.
    auto ob = session::OutboundsFromContext(ctx)->back();
    s->calls++;
    s->target = ob->Target;
    s->routeTarget = ob->RouteTarget;
    if (auto c = session::ContentFromContext(ctx)) {
      s->protocol = c->Protocol;
      s->attributes = c->Attributes;
    }
    // Reads until the link ends, collecting the payload. The error that ended the reading becomes
    // the handler's own result.
    Error end = co_await proxyman::testing::Drain(*link.Reader, s->data);
    co_return end;
  };
}

// The delay counts from the end of the previous piece's write, not from the start of the flow:
// {300ms, hello}, {0ms, "tail"} sends the tail right after the hello, about 300 ms in.
struct Piece {
  std::chrono::milliseconds delay;
  std::string bytes;
};

// One dispatcher with its managers, on its own io_context. Member order matters: io is declared
// first because d is built from its executor, and it is destroyed last, after the objects that may
// still hold that executor.
struct Env {
  asio::io_context io;
  std::shared_ptr<proxyman::Manager> ohm = std::make_shared<proxyman::Manager>();
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  // Has to be owned by a shared_ptr, because DefaultDispatcher derives from
  // enable_shared_from_this and cannot give out a shared pointer to itself otherwise.
  std::shared_ptr<DefaultDispatcher> d = std::make_shared<DefaultDispatcher>(io.get_executor());
  std::shared_ptr<Seen> proxy = std::make_shared<Seen>();
  std::shared_ptr<Seen> direct = std::make_shared<Seen>();

  // With false the outbound manager stays empty, so there is not even a default handler to fall
  // back on.
  explicit Env(bool withOutbounds = true) {
    d->Init(ohm, router, std::make_shared<core::policy::DefaultManager>(), std::make_shared<core::stats::NoopManager>());
    if (withOutbounds) {
      // "proxy" is the handler the tests expect to act as the default when the router has no
      // answer.
      EXPECT_TRUE(ohm->AddHandler(Context(), MakeHandler("proxy", Recorder(proxy))).ok());
      EXPECT_TRUE(ohm->AddHandler(Context(), MakeHandler("direct", Recorder(direct))).ok());
    }
  }

  // A flow context from the inbound "tun-in" with `request` and an access record.
  static Context FlowContext(session::SniffingRequest request) {
    auto in = std::make_shared<session::Inbound>();
    // The detour texts checked in the access log begin with this tag, as in "[tun-in >> proxy]".
    in->Tag = "tun-in";
    in->Source = net::TCPDestination(IP("198.18.0.1"), 40000);
    auto content = std::make_shared<session::Content>();
    content->SniffingRequest = std::move(request);
    auto access = std::make_shared<log::AccessMessage>();
    access->From = in->Source;
    access->Status = std::string(log::AccessMessage::kAccepted);
    return session::ContextWithContent(session::ContextWithInbound(Context(), in), content).With(access);
  }

  // Writes `pieces` into the inbound side after their delays, then closes it; gives how the
  // inbound side's read ended.
  Task<void> Feed(buf::Writer& w, std::vector<Piece> pieces) {
    for (auto& p : pieces) {
      // Even a 0 ms wait completes through the io_context, so other coroutines get a chance to run
      // between two pieces.
      asio::steady_timer t(io, p.delay);
      co_await t.async_wait(asio::use_awaitable);
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, {reinterpret_cast<const uint8_t*>(p.bytes.data()), p.bytes.size()});
      (void)co_await w.WriteMultiBuffer(std::move(mb));
    }
    (void)w.Close();
  }

  // Runs one whole flow and returns the error that ended the inbound side's read. The io_context
  // is not restarted after running out of work, so an Env serves a single call.
  Error Dispatch(Context ctx, net::Destination dest, std::vector<Piece> pieces) {
    auto link = d->Dispatch(ctx, dest);
    EXPECT_TRUE(link.ok());
    Error end;
    std::string back;
    // The coroutine keeps a reference to the link's writer, and the drain below refers to locals
    // as well. They stay valid because io.run() finishes before this function returns.
    auto feed = Feed(*link->Writer, std::move(pieces));
    asio::co_spawn(io, std::move(feed), asio::detached);
    // The closure is kept in a named variable because the coroutine reads its captures through it.
    // Calling a temporary lambda here would leave the coroutine with a dangling closure once it
    // resumed.
    auto drain = [&]() -> Task<void> { end = co_await proxyman::testing::Drain(*link->Reader, back); };
    auto task = drain();
    asio::co_spawn(io, std::move(task), asio::detached);
    // Returns when no handler or timer is pending. Time is real, so a 300 ms piece makes the test
    // take at least that long.
    io.run();
    return end;
  }
};

// An enabled request whose `over` list names the protocols allowed to replace the destination.
session::SniffingRequest Sniffing(std::vector<std::string> over, bool routeOnly = false) {
  session::SniffingRequest r;
  r.Enabled = true;
  r.OverrideDestinationForProtocol = std::move(over);
  r.RouteOnly = routeOnly;
  return r;
}

TEST(DefaultDispatcher, TlsNameReplacesTheIpTarget) {
  Env env;
  std::string hello = Fixture("curl_client_hello.bin");
  // Guards the slicing below: substr(50) throws on a string shorter than 50 bytes, which is what a
  // missing fixture would give.
  ASSERT_GT(hello.size(), 100u);
  // The ClientHello is cut after 50 bytes, so its first piece alone is not enough to name the
  // server. The data check below shows that sniffed and later bytes reach the outbound in order,
  // without gaps or repeats.
  env.Dispatch(Env::FlowContext(Sniffing({"tls"})), net::TCPDestination(IP("93.184.216.34"), 443),
               {{0ms, hello.substr(0, 50)}, {0ms, hello.substr(50)}, {0ms, "after"}});
  ASSERT_EQ(env.proxy->calls, 1);  // the default handler
  EXPECT_EQ(env.proxy->target.String(), "tcp:www.example.test:443");
  EXPECT_EQ(env.proxy->protocol, "tls");
  EXPECT_EQ(env.proxy->data, hello + "after");
  // The router saw the name and not the IP, so the override was applied before routing.
  EXPECT_EQ(env.router->domains, std::vector<std::string>{"www.example.test"});
}

TEST(DefaultDispatcher, RouteOnlyKeepsTheDialTarget) {
  Env env;
  env.router->outTag = "direct";
  std::string hello = Fixture("openssl_client_hello.bin");
  env.Dispatch(Env::FlowContext(Sniffing({"tls"}, true)), net::TCPDestination(IP("93.184.216.34"), 443),
               {{0ms, hello}});
  ASSERT_EQ(env.direct->calls, 1);
  EXPECT_EQ(env.direct->target.String(), "tcp:93.184.216.34:443");
  EXPECT_EQ(env.direct->routeTarget.String(), "tcp:www.example.test:443");
  EXPECT_EQ(env.router->domains, std::vector<std::string>{"www.example.test"});
  EXPECT_EQ(env.direct->data, hello);
}

TEST(DefaultDispatcher, HttpHostNameKeepsTheDestinationPort) {
  Env env;
  std::string req = "GET /x HTTP/1.1\r\nHost: example.com:8080\r\nAccept: */*\r\n\r\n";
  env.Dispatch(Env::FlowContext(Sniffing({"http"})), net::TCPDestination(IP("1.2.3.4"), 80), {{0ms, req}});
  ASSERT_EQ(env.proxy->calls, 1);
  // Only the host is taken from the header. Its port 8080 is dropped and the flow keeps the
  // destination's port 80.
  EXPECT_EQ(env.proxy->target.String(), "tcp:example.com:80");
  // The result is named "http1" although the override list says "http", so the list entry need not
  // equal the full protocol name.
  EXPECT_EQ(env.proxy->protocol, "http1");
  EXPECT_EQ(env.proxy->attributes[":method"], "GET");
  EXPECT_EQ(env.proxy->data, req);
}

TEST(DefaultDispatcher, ExcludedDomainIsNotOverridden) {
  Env env;
  auto req = Sniffing({"http"});
  // The header below spells the name EXAMPLE.com while this predicate compares with lower case.
  // The exclusion works only because the name is lowercased before it gets here.
  req.ExcludeForDomain = [](const std::string& d) { return d == "example.com"; };
  std::string http = "GET / HTTP/1.1\r\nHost: EXAMPLE.com\r\n\r\n";
  env.Dispatch(Env::FlowContext(req), net::TCPDestination(IP("1.2.3.4"), 80), {{0ms, http}});
  EXPECT_EQ(env.proxy->target.String(), "tcp:1.2.3.4:80");
  // Refusing the override leaves the sniffed protocol on the content record, where routing can
  // still use it.
  EXPECT_EQ(env.proxy->protocol, "http1");
}

TEST(DefaultDispatcher, LateFirstBytesAreRoutedUnchangedAndDelivered) {
  log::CapturedLog log;
  Env env;
  std::string hello = Fixture("curl_client_hello.bin");
  // The first bytes come after 300 ms, past the 200 ms sniffing budget, so the flow is routed by
  // its IP before there is anything to sniff.
  env.Dispatch(Env::FlowContext(Sniffing({"tls"})), net::TCPDestination(IP("93.184.216.34"), 443),
               {{300ms, hello}, {0ms, "tail"}});
  ASSERT_EQ(env.proxy->calls, 1);
  EXPECT_EQ(env.proxy->target.String(), "tcp:93.184.216.34:443");
  EXPECT_EQ(env.proxy->data, hello + "tail");
  EXPECT_FALSE(log.Contains("sniffed domain"));
}

TEST(DefaultDispatcher, UnknownProtocolIsRoutedWithItsDestination) {
  Env env;
  std::string junk(64, '\x01');
  env.Dispatch(Env::FlowContext(Sniffing({"http", "tls"})), net::TCPDestination(IP("1.2.3.4"), 5000), {{0ms, junk}});
  ASSERT_EQ(env.proxy->calls, 1);
  EXPECT_EQ(env.proxy->target.String(), "tcp:1.2.3.4:5000");
  // Without a verdict the content record's protocol stays empty.
  EXPECT_EQ(env.proxy->protocol, "");
  EXPECT_EQ(env.proxy->data, junk);
}

TEST(DefaultDispatcher, QuicInitialNamesAUdpFlow) {
  Env env;
  // A QUIC Initial packet is encrypted, but its keys derive from the connection ID it carries, so
  // the server name can be read from this one datagram.
  auto pkt = sniff::testing::RFCClientInitial();
  env.Dispatch(Env::FlowContext(Sniffing({"quic"})), net::UDPDestination(IP("1.2.3.4"), 443),
               {{0ms, std::string(pkt.begin(), pkt.end())}});
  ASSERT_EQ(env.proxy->calls, 1);
  EXPECT_EQ(env.proxy->target.String(), "udp:example.com:443");
  EXPECT_EQ(env.proxy->protocol, "quic");
}

TEST(DefaultDispatcher, NoOutboundAtAllEndsTheFlow) {
  log::CapturedLog log;
  Env env(false);
  // The router has no clue and the manager has no default handler, so the flow cannot be placed.
  // The inbound's reader must then see a plain end of stream instead of waiting forever.
  Error end = env.Dispatch(Env::FlowContext({}), net::TCPDestination(IP("1.2.3.4"), 80), {{0ms, "x"}});
  EXPECT_TRUE(log.Contains("default route for tcp:1.2.3.4:80"));
  EXPECT_TRUE(log.Contains("default outbound handler not exist"));
  EXPECT_TRUE(end.Is(errc::eof)) << end.String();
}

TEST(DefaultDispatcher, RoutingDecisionsAndAccessDetours) {
  // The arrow in the access detour tells how the outbound was chosen: ">>" for the default, "->"
  // for the router, "==>" for a forced tag.
  struct Case {
    const char* name;
    std::string outTag, ruleTag, forced;
    std::string handler;  // "" when the flow ends unrouted
    std::vector<std::string> logs;
  } cases[] = {
      {"default", "", "", "", "proxy", {"default route for tcp:1.2.3.4:80", "[tun-in >> proxy]"}},
      {"router", "direct", "", "", "direct", {"taking detour [direct] for [tcp:1.2.3.4:80]", "[tun-in -> direct]"}},
      {"rule tag",
       "direct",
       "r1",
       "",
       "direct",
       {"Hit route rule: [r1] so taking detour [direct] for [tcp:1.2.3.4:80]"}},
      {"forced beats router",
       "direct",
       "",
       "proxy",
       "proxy",
       {"taking platform initialized detour [proxy] for [tcp:1.2.3.4:80]", "[tun-in ==> proxy]"}},
      {"missing routed tag", "ghost", "", "", "", {"non existing outTag: ghost"}},
      {"missing forced tag", "", "", "ghost", "", {"non existing tag for platform initialized detour: ghost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CapturedLog log;
    Env env;
    env.router->outTag = c.outTag;
    env.router->ruleTag = c.ruleTag;
    Context ctx = Env::FlowContext({});
    if (!c.forced.empty()) ctx = session::SetForcedOutboundTagToContext(ctx, c.forced);
    env.Dispatch(ctx, net::TCPDestination(IP("1.2.3.4"), 80), {{0ms, "data"}});
    // For a tag that names no handler both counts stay 0: the flow ends and does not fall back to
    // the default outbound.
    EXPECT_EQ(env.proxy->calls, c.handler == "proxy" ? 1 : 0);
    EXPECT_EQ(env.direct->calls, c.handler == "direct" ? 1 : 0);
    for (const auto& l : c.logs) EXPECT_TRUE(log.Contains(l)) << l;
    // A forced tag is used up by one dispatch. The caller's own ctx reads back empty, so the tag
    // is cleared in state that copies of the context share.
    if (!c.forced.empty()) {
      EXPECT_EQ(session::GetForcedOutboundTagFromContext(ctx), "");
    }
  }
}

TEST(DefaultDispatcher, DispatchLinkWaitsForLateBytesWithoutLosingThem) {
  Env env;
  auto [r, w] = pipe::New();
  auto [dr, dw] = pipe::New();
  pipe::Link link{std::move(r), std::move(dw)};
  std::string hello = Fixture("curl_client_hello.bin");
  // Spawned first but not yet running: the io_context starts to turn inside RunTask, which then
  // drives the feed and the dispatch together.
  auto feed = env.Feed(*w, {{300ms, hello}, {0ms, "tail"}});
  asio::co_spawn(env.io, std::move(feed), asio::detached);
  auto start = std::chrono::steady_clock::now();
  auto result = kh::testing::RunTask(
      env.io, env.d->DispatchLink(Env::FlowContext(Sniffing({"tls"})), net::TCPDestination(IP("93.184.216.34"), 443),
                                  std::move(link)));
  EXPECT_TRUE(result.ok());
  // DispatchLink returns after the outbound is done, so the elapsed time includes the wait for the
  // late piece.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_EQ(env.proxy->calls, 1);
  // Sniffing gave up at 200 ms, so the IP stays. The read it left pending still delivers the hello
  // at 300 ms, as the data check shows.
  EXPECT_EQ(env.proxy->target.String(), "tcp:93.184.216.34:443");
  EXPECT_EQ(env.proxy->data, hello + "tail");
}

TEST(DefaultDispatcher, DispatchLinkSniffsImmediateBytes) {
  Env env;
  auto [r, w] = pipe::New();
  auto [dr, dw] = pipe::New();
  pipe::Link link{std::move(r), std::move(dw)};
  std::string req = "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n";
  auto feed = env.Feed(*w, {{0ms, req}});
  asio::co_spawn(env.io, std::move(feed), asio::detached);
  auto result = kh::testing::RunTask(
      env.io, env.d->DispatchLink(Env::FlowContext(Sniffing({"http"})), net::TCPDestination(IP("1.2.3.4"), 80),
                                  std::move(link)));
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(env.proxy->target.String(), "tcp:example.org:80");
  EXPECT_EQ(env.proxy->data, req);
}

// A default-constructed destination is refused on both entry points: DispatchLink reports it
// through its task, Dispatch directly in its result.
TEST(DefaultDispatcher, InvalidDestinationIsRefused) {
  Env env;
  auto [r, w] = pipe::New();
  auto [dr, dw] = pipe::New();
  auto result = kh::testing::RunTask(env.io, env.d->DispatchLink(Context(), net::Destination{}, pipe::Link{std::move(r), std::move(dw)}));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().String().find("Dispatcher: Invalid destination."), std::string::npos);
  EXPECT_FALSE(env.d->Dispatch(Context(), net::Destination{}).ok());
}

// Counts the reads that reach the pipe beneath the sniffing cache.
class CountingPipeReader final : public buf::TimeoutReader {
 public:
  explicit CountingPipeReader(std::unique_ptr<buf::TimeoutReader> r) : r_(std::move(r)) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    // Counted before the read is awaited, so reads that time out or fail count too.
    ++reads;
    co_return co_await r_->ReadMultiBuffer();
  }
  Task<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(buf::Duration d) override {
    ++reads;
    co_return co_await r_->ReadMultiBufferTimeout(d);
  }
  void Interrupt() override { r_->Interrupt(); }
  int reads = 0;

 private:
  std::unique_ptr<buf::TimeoutReader> r_;
};

// Runs the sniffing loop over a pipe holding `bytes` (nothing more arrives) and gives its outcome
// and the number of pipe reads.
std::pair<sniff::SniffOutcome, int> SniffBytes(std::string bytes, net::Network network) {
  asio::io_context io;
  auto [r, w] = pipe::New();
  auto counting = std::make_unique<CountingPipeReader>(std::move(r));
  // Taken before ownership moves into the cached reader. It stays valid until `cached` is
  // destroyed at the end of this function.
  auto* counter = counting.get();
  CachedReader cached(std::move(counting));
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  // The bytes are in the pipe before sniffing starts, so the first read can find them. The writer
  // is left open, which makes a further read time out instead of reporting the end of the stream.
  EXPECT_TRUE(kh::testing::RunTask(io, w->WriteMultiBuffer(std::move(mb))).ok());
  // SniffFlow takes the target from the current outbound record, so the context needs a list with
  // one entry even though its target is left at the default.
  auto target = std::make_shared<session::Outbound>();
  auto obs = std::make_shared<session::Outbounds>(session::Outbounds{target});
  Context ctx = session::ContextWithContent(session::ContextWithOutbounds(Context(), obs),
                                            std::make_shared<session::Content>());
  auto out = kh::testing::RunTask(io, SniffFlow(ctx, cached, false, network, nullptr));
  // Whatever happened, the bytes read stay for the outbound.
  auto rest = kh::testing::RunTask(io, cached.ReadMultiBufferTimeout(1ms));
  EXPECT_TRUE(rest.ok());
  if (rest) {
    EXPECT_EQ(buf::ToString(*rest), bytes);
  }
  // The read above was served from the cache, so it adds nothing to the count of pipe reads.
  return {std::move(out), counter->reads};
}

TEST(SniffFlow, VerdictsAndReadBounds) {
  std::string hello = Fixture("curl_client_hello.bin");
  struct Case {
    const char* name;
    std::string bytes;
    net::Network network;
    std::string protocol;  // empty: no verdict
    std::string error;
    // An upper bound, compared with EXPECT_LE. "GE" could still become "GET", so it costs a second
    // read that times out, while 64 foreign bytes are rejected after the first.
    int maxReads;
  } cases[] = {
      {"tls in one read", hello, net::Network::TCP, "tls", "", 1},
      {"foreign bytes: every sniffer gives up at once", std::string(64, '\x01'), net::Network::TCP, "", "unknown content", 1},
      {"too short to tell: second read times out", "GE", net::Network::TCP, "", "IO timeout", 2},
      {"half a ClientHello waits for the rest", hello.substr(0, 60), net::Network::TCP, "", "IO timeout", 2},
      {"udp bytes are not sniffed as tcp", "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", net::Network::UDP, "",
       "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, reads] = SniffBytes(c.bytes, c.network);
    EXPECT_LE(reads, c.maxReads);
    if (!c.protocol.empty()) {
      ASSERT_TRUE(out.ok()) << out.error().String();
      EXPECT_EQ((*out)->Protocol(), c.protocol);
    } else {
      ASSERT_FALSE(out.ok());
      // An empty error in a case without a verdict means that the flow must fail but the text is
      // not checked.
      if (!c.error.empty()) {
        EXPECT_NE(out.error().String().find(c.error), std::string::npos) << out.error().String();
      }
    }
  }
}

// A fake DNS engine with one pool (198.18.0.0/15) that knows 198.18.0.5 as "fake.test".
class Engine final : public FakeDNSEngineFeature {
 public:
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  std::string GetDomainFromFakeDNS(const net::Address& a) const override {
    return a == IP("198.18.0.5") ? "fake.test" : "";
  }
  // Clearing the lowest bit of the second byte covers the /15: 18 and 19 both give 18, while 20
  // stays 20 and is outside. IsIPv4 is tested first, so the bytes are indexed only for IPv4
  // addresses.
  bool IsIPInIPPool(const net::Address& a) const override { return a.IsIPv4() && a.IP()[0] == 198 && (a.IP()[1] & 0xFE) == 18; }
};

TEST(ShouldOverride, Rules) {
  Engine engine;
  auto ip = net::TCPDestination(IP("1.2.3.4"), 443);
  auto pooled = net::TCPDestination(IP("198.18.0.9"), 443);
  sniff::ContentResult tls("tls", "a.test"), http("http1", "a.test"), noName("bittorrent", ""),
      bt("bittorrent", "x.test");
  // The metadata result comes first and the content result second. Matching goes by the first, so
  // listing "tls" does not select this result but listing "fakedns" does.
  sniff::CompositeResult composite(sniff::ContentResult("fakedns", "fake.test"), sniff::ContentResult("tls", "a.test"));
  sniff::DNSThenOthersSniffResult others("fake.test", "tls");
  session::SniffingRequest excludeIP = Sniffing({"tls"});
  excludeIP.ExcludeForIP = [](const net::Address& a) { return a == IP("1.2.3.4"); };
  struct Case {
    const char* name;
    // Points at the results declared above, which therefore have to outlive the table.
    const sniff::SniffResult* result;
    net::Destination dest;
    session::SniffingRequest req;
    const sniff::FakeDNSEngine* engine;
    bool want;
  } cases[] = {
      {"tls listed", &tls, ip, Sniffing({"tls"}), nullptr, true},
      {"http lists http1", &http, ip, Sniffing({"http"}), nullptr, true},
      {"not listed", &tls, ip, Sniffing({"http"}), nullptr, false},
      {"no domain", &noName, ip, Sniffing({"bittorrent"}), nullptr, false},
      {"excluded ip", &tls, ip, excludeIP, nullptr, false},
      {"composite matches its metadata protocol", &composite, ip, Sniffing({"fakedns"}), nullptr, true},
      {"composite ignores the content protocol", &composite, ip, Sniffing({"tls"}), nullptr, false},
      {"fake dns missed, address in pool", &tls, pooled, Sniffing({"fakedns"}), &engine, true},
      {"fake dns missed, bittorrent", &bt, pooled, Sniffing({"fakedns"}), &engine, false},
      {"fake dns missed, address outside the pool", &tls, ip, Sniffing({"fakedns"}), &engine, false},
      {"fakedns+others by content protocol", &others, pooled, Sniffing({"tls"}), nullptr, true},
      {"fakedns+others listed by name", &others, pooled, Sniffing({"fakedns+others"}), nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShouldOverride(Context(), *c.result, c.dest, c.req, c.engine), c.want);
  }
}

TEST(DefaultDispatcher, FakeDnsAddressGivesTheDomainWithoutPayload) {
  Env env;
  // Set after the Env has called Init and before the flow starts, so the metadata pass finds the
  // engine.
  env.d->SetFakeDNS(std::make_shared<Engine>());
  auto req = Sniffing({"fakedns"});
  // The name comes from the destination address alone. "opaque" is no known protocol, yet the flow
  // gets its domain, and the payload passes through unchanged.
  req.MetadataOnly = true;
  env.Dispatch(Env::FlowContext(req), net::TCPDestination(IP("198.18.0.5"), 443), {{0ms, "opaque"}});
  ASSERT_EQ(env.proxy->calls, 1);
  EXPECT_EQ(env.proxy->target.String(), "tcp:fake.test:443");
  EXPECT_EQ(env.proxy->protocol, "fakedns");
  EXPECT_EQ(env.proxy->data, "opaque");
}

}  // namespace
}  // namespace kh::app::dispatcher
