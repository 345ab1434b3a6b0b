// The DNS client against real servers on loopback: dnsmasq, and a scripted server that sends wrong
// IDs, wrong questions, spoofed sources, SERVFAIL and late answers. Queries that go "through the
// dispatcher" use a small in-memory dispatcher that carries each flow over a real socket.
#include "core/app/dns/dns.h"

#include <gtest/gtest.h>

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/common/buf/multi_buffer.h"
#include "core/common/session/session.h"
#include "core/app/dns/system_resolver.h"
#include "core/infra/conf/registry.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/tls/verify.h"

namespace kh::app::dns {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Carries every dispatched flow over a real socket to its destination.
class RelayDispatcher final : public core::routing::Dispatcher {
 public:
  explicit RelayDispatcher(Executor ex) : ex_(std::move(ex)) {}
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }

  Result<pipe::Link> Dispatch(kh::Context ctx, net::Destination dest) override {
    auto [in, out] = pipe::NewLinkPair();
    {
      std::lock_guard lock(mu_);
      auto inbound = ctx.Value<session::Inbound>();
      auto content = ctx.Value<session::Content>();
      flows.push_back({dest, inbound ? inbound->Tag : "", content ? content->Protocol : ""});
    }
    asio::co_spawn(ex_, Relay(ctx, dest, std::make_shared<pipe::Link>(std::move(out))), asio::detached);
    return std::move(in);
  }
  Task<Result<void>> DispatchLink(kh::Context, net::Destination, pipe::Link) override {
    co_return Error::New("test", "not used");
  }

  struct Flow {
    net::Destination dest;
    std::string tag;
    std::string protocol;
  };
  std::vector<Flow> Flows() {
    std::lock_guard lock(mu_);
    return flows;
  }

 private:
  static Task<void> Relay(kh::Context ctx, net::Destination dest, std::shared_ptr<pipe::Link> link) {
    if (dest.network == net::Network::UDP) {
      co_await RelayUdp(dest, link);
      co_return;
    }
    auto s = co_await transport::internet::DialSystem(ctx, dest, nullptr);
    if (!s.ok()) {
      link->Writer->Interrupt();
      co_return;
    }
    std::shared_ptr<stream::Stream> stream(std::move(*s));
    auto up = [&]() -> Task<void> {
      for (;;) {
        auto mb = co_await link->Reader->ReadMultiBuffer();
        if (!mb.ok()) break;
        for (auto& b : *mb)
          if (!(co_await stream->write(asio::buffer(b.Bytes().data(), b.Bytes().size()))).ok()) co_return;
      }
    };
    auto down = [&]() -> Task<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto n = co_await stream->read_some(asio::buffer(buf));
        if (!n.ok()) break;
        buf::MultiBuffer mb;
        buf::MergeBytes(mb, std::span<const uint8_t>(buf.data(), *n));
        if (!(co_await link->Writer->WriteMultiBuffer(std::move(mb))).ok()) break;
      }
    };
    auto u = up();
    auto d = down();
    co_await (std::move(u) || std::move(d));
    stream->close();
    link->Writer->Interrupt();
    link->Reader->Interrupt();
  }

  // A full-cone UDP relay like the direct outbound's: datagrams from any source come back, each
  // marked with the address it came from.
  static Task<void> RelayUdp(net::Destination dest, std::shared_ptr<pipe::Link> link) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket sock(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    asio::ip::udp::endpoint target(asio::ip::make_address(net::IPText(dest.address)), dest.port);
    auto up = [&]() -> Task<void> {
      for (;;) {
        auto mb = co_await link->Reader->ReadMultiBuffer();
        if (!mb.ok()) break;
        for (auto& b : *mb)
          (void)co_await sock.async_send_to(asio::buffer(b.Bytes().data(), b.Bytes().size()), target,
                                            asio::as_tuple(asio::use_awaitable));
      }
    };
    auto down = [&]() -> Task<void> {
      std::vector<uint8_t> data(65536);
      for (;;) {
        asio::ip::udp::endpoint from;
        auto [ec, n] = co_await sock.async_receive_from(asio::buffer(data), from, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        buf::Buffer b = buf::Buffer::New();
        (void)b.Write(std::span<const uint8_t>(data.data(), std::min<size_t>(n, 8192)));
        b.SetUDP(net::UDPDestination(net::ParseAddress(from.address().to_string()), from.port()));
        buf::MultiBuffer mb;
        mb.push_back(std::move(b));
        if (!(co_await link->Writer->WriteMultiBuffer(std::move(mb))).ok()) break;
      }
    };
    auto u = up();
    auto d = down();
    co_await (std::move(u) || std::move(d));
    link->Writer->Interrupt();
    link->Reader->Interrupt();
  }

  Executor ex_;
  std::mutex mu_;
  std::vector<Flow> flows;
};

// A child process that prints or is given its port.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A loopback port free for both TCP and UDP, below the kernel's ephemeral range: a port from
// that range may be handed to another test's outgoing connection before the server binds it.
uint16_t FreePort() {
  static std::mt19937 rng(static_cast<uint32_t>(::getpid()) * 7919u + static_cast<uint32_t>(::time(nullptr)));
  auto free_for = [](int type, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  };
  for (;;) {
    auto port = static_cast<uint16_t>(20000 + rng() % 12000);
    if (free_for(SOCK_STREAM, port) && free_for(SOCK_DGRAM, port)) return port;
  }
}

// Starts `argv`; when `read_port`, reads the port from the child's first output line.
uint16_t Spawn(Child& c, std::vector<std::string> argv, bool read_port) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  uint16_t port = 0;
  if (read_port) {
    std::string line;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    port = static_cast<uint16_t>(std::atoi(line.c_str()));
  }
  close(fds[0]);
  return port;
}

// Waits until something answers DNS over UDP at `port`.
void WaitForUdp(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto q = Pack(*BuildQuery(1, "probe.test", kTypeA, {}));
    sendto(fd, q->data(), q->size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    char buf[512];
    bool ok = recv(fd, buf, sizeof buf, 0) > 0;
    close(fd);
    if (ok) return;
  }
  FAIL() << "server on port " << port << " did not come up";
}

class DnsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)RegisterDns(); }

  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    deps_ = std::make_shared<ServerDeps>();
    deps_->executor = io_.get_executor();
    dispatcher_ = std::make_shared<RelayDispatcher>(io_.get_executor());
    deps_->dispatcher = dispatcher_;
  }
  void TearDown() override {
    dns_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::shared_ptr<DNS> Make(std::string_view json) {
    conf::Decoder d;
    boost::json::value v = boost::json::parse(json);
    auto rec = conf::SectionConfigs().LoadConfig("dns", d, v);
    EXPECT_TRUE(rec.ok()) << rec.error().String();
    auto built = (*rec)->Build();
    EXPECT_TRUE(built.ok());
    auto dns = DNS::New(static_cast<const Config&>(**built), deps_);
    EXPECT_TRUE(dns.ok()) << dns.error().String();
    dns_ = *dns;
    return dns_;
  }

  Result<LookupResult> Lookup(const std::string& name, IPOption o = {true, false, false}) {
    auto d = dns_;
    return asio::co_spawn(io_, d->LookupIP(name, o), asio::use_future).get();
  }

  static std::string Ips(const Result<LookupResult>& r) {
    if (!r.ok()) return "error: " + r.error().String();
    std::string s;
    for (const auto& ip : r->IPs) s += (s.empty() ? "" : " ") + net::IPText(ip);
    return s;
  }

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_ =
      std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  std::thread thread_;
  ServerDepsPtr deps_;
  std::shared_ptr<RelayDispatcher> dispatcher_;
  std::shared_ptr<DNS> dns_;
};

// ------------------------------------------------------------------------------------------
// dnsmasq

class DnsmasqTest : public DnsClientTest {
 protected:
  void SetUp() override {
    DnsClientTest::SetUp();
    hosts_ = "/tmp/kh_dns_hosts_" + std::to_string(getpid());
    std::ofstream f(hosts_);
    f << "10.0.0.1 host1.test\nfd00::1 host1.test\n";
    for (int i = 1; i <= 60; ++i) f << "10.1.0." << i << " big.test\n";
    f.close();
    port_ = FreePort();
    Spawn(dnsmasq_,
          {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
           "--addn-hosts=" + hosts_, "--listen-address=127.0.0.1", "--bind-interfaces",
           "--port=" + std::to_string(port_), "--pid-file=", "--user=root", "--group=root", "--local=/test/"},
          false);
    WaitForUdp(port_);
  }
  void TearDown() override {
    DnsClientTest::TearDown();
    unlink(hosts_.c_str());
  }
  std::string P() const { return std::to_string(port_); }

  Child dnsmasq_;
  std::string hosts_;
  uint16_t port_ = 0;
};

TEST_F(DnsmasqTest, UdpThroughTheDispatcher) {
  Make(R"({"servers":[{"address":"127.0.0.1","port":)" + P() + R"(}],"tag":"dns-in"})");
  EXPECT_EQ(dns_->clients()[0]->Name(), "UDP:127.0.0.1:" + P());
  EXPECT_EQ(Ips(Lookup("host1.test")), "10.0.0.1");
  EXPECT_EQ(Ips(Lookup("HOST1.test.", {true, true, false})), "10.0.0.1 fd00::1");
  auto flows = dispatcher_->Flows();
  ASSERT_FALSE(flows.empty());
  EXPECT_EQ(flows[0].dest, net::UDPDestination(net::LocalHostIP, port_));
  EXPECT_EQ(flows[0].tag, "dns-in");
  auto missing = Lookup("missing.test");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().String().find("rcode: 3"), std::string::npos) << missing.error().String();
}

// 60 addresses do not fit into 512 bytes: the truncated answer to the plain query makes the client
// ask again with an OPT record, which allows 1350 bytes.
TEST_F(DnsmasqTest, TruncatedUdpAnswerIsAskedAgainWithEdns) {
  Make(R"({"servers":[{"address":"127.0.0.1","port":)" + P() + "}]}");
  auto r = Lookup("big.test");
  ASSERT_TRUE(r.ok()) << r.error().String();
  EXPECT_EQ(r->IPs.size(), 60u);
}

TEST_F(DnsmasqTest, TcpThroughTheDispatcherAndDirect) {
  Make(R"({"servers":["tcp://127.0.0.1:)" + P() + R"("],"disableCache":true})");
  EXPECT_EQ(dns_->clients()[0]->Name(), "TCP//127.0.0.1:" + P());
  auto r = Lookup("big.test");
  ASSERT_TRUE(r.ok()) << r.error().String();
  EXPECT_EQ(r->IPs.size(), 60u);
  auto flows = dispatcher_->Flows();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].dest, net::TCPDestination(net::LocalHostIP, port_));
  EXPECT_EQ(flows[0].protocol, "dns");

  Make(R"({"servers":["tcp+local://127.0.0.1:)" + P() + R"("]})");
  EXPECT_EQ(dns_->clients()[0]->Name(), "TCPL//127.0.0.1:" + P());
  EXPECT_EQ(Ips(Lookup("host1.test", {true, true, false})), "10.0.0.1 fd00::1");
  EXPECT_EQ(dispatcher_->Flows().size(), 1u);  // no new flow: a direct socket
}

// The system resolver used while the tunnel is up: the hosts file first, then the servers of
// resolv.conf in order over UDP, a truncated answer again over TCP; a server that refuses is
// passed over, a name error ends the lookup.
TEST_F(DnsmasqTest, StubResolverAsksTheResolvConfServers) {
  std::string conf = "/tmp/kh_dns_resolv_" + std::to_string(getpid());
  std::string hosts = "/tmp/kh_dns_stub_hosts_" + std::to_string(getpid());
  // 127.0.0.3 has no server on the port: its queries are refused at once.
  std::ofstream(conf) << "# a comment\nsearch example\nnameserver 127.0.0.3\nnameserver 127.0.0.1 ; second\n"
                         "options timeout:2 attempts:1\n";
  std::ofstream(hosts) << "127.0.0.1 localhost\n10.9.9.9  Pinned.TEST  pinned-alias # from the hosts file\n";
  StubOptions options{conf, hosts, port_};
  auto run = [&](std::string name) {
    auto r = asio::co_spawn(io_, StubLookup(name, options), asio::use_future).get();
    if (!r.ok()) return "error: " + r.error().String();
    std::string s;
    for (const auto& ip : *r) s += (s.empty() ? "" : " ") + net::IPText(ip);
    return s;
  };
  EXPECT_EQ(run("host1.test"), "10.0.0.1 fd00::1");
  EXPECT_EQ(run("HOST1.test."), "10.0.0.1 fd00::1");
  EXPECT_EQ(run("pinned.test"), "10.9.9.9");
  EXPECT_EQ(run("10.7.7.7"), "10.7.7.7");
  std::string big = run("big.test");
  EXPECT_EQ(std::count(big.begin(), big.end(), ' '), 59) << big;  // 60 addresses: only TCP holds them
  std::string missing = run("missing.test");
  EXPECT_NE(missing.find("rcode: 3"), std::string::npos) << missing;
  unlink(conf.c_str());
  unlink(hosts.c_str());
}

// ------------------------------------------------------------------------------------------
// The scripted server

class ScriptedTest : public DnsClientTest {
 protected:
  void SetUp() override {
    DnsClientTest::SetUp();
    std::string src = std::getenv("KH_SOURCE_DIR") ? std::getenv("KH_SOURCE_DIR") : ".";
    port_ = Spawn(server_, {"/usr/bin/python3", src + "/core/app/dns/testdata/scripted_server.py"}, true);
    ASSERT_NE(port_, 0);
  }
  std::string P() const { return std::to_string(port_); }
  std::string Server(std::string extra = "") const {
    return R"({"address":"127.0.0.1","port":)" + P() + extra + "}";
  }
  Child server_;
  uint16_t port_ = 0;
};

TEST_F(ScriptedTest, OnlyTheAnswerToTheQuestionFromTheServerCounts) {
  Make(R"({"servers":[)" + Server() + "]}");
  for (std::string name : {"wrongid.test", "wrongq.test", "spoof.test"}) {
    EXPECT_EQ(Ips(Lookup(name)), "1.1.1.1") << name;
  }
}

TEST_F(ScriptedTest, ServfailFallsBackToTheNextServer) {
  Make(R"({"servers":[)" + Server(R"(,"domains":["servfail"])") + R"(,"tcp+local://127.0.0.1:)" + P() + R"("]})");
  auto clients = dns_->SortClients("servfail.test");
  ASSERT_EQ(clients.size(), 2u);
  // Both answer SERVFAIL: the merged error names the code.
  auto r = Lookup("servfail.test");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("rcode: 2"), std::string::npos) << r.error().String();
  EXPECT_NE(r.error().String().find("returning nil for domain servfail.test"), std::string::npos);
}

TEST_F(ScriptedTest, SlowServerTimesOutAndParallelFastOneWins) {
  Make(R"({"servers":[)" + Server(R"(,"timeoutMs":300)") + "]}");
  auto r = Lookup("slow.test");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errc::deadline_exceeded)) << r.error().String();

  // Same policy: one group; the first answer with addresses wins, whoever is slower.
  Make(R"({"enableParallelQuery":true,"servers":[)" + Server(R"(,"domains":["slow"])") + "," +
       Server(R"(,"domains":["slow"],"tag":"x")") + "]}");
  EXPECT_EQ(dns_->clients()[0]->policyID, 1u);
  EXPECT_EQ(dns_->clients()[1]->policyID, 2u);  // another tag is another policy
  EXPECT_EQ(Ips(Lookup("slow.test")), "3.3.3.3");
}

TEST_F(ScriptedTest, CachedAndMergedLookups) {
  Make(R"({"servers":[)" + Server() + "]}");
  // Five lookups at once share one exchange.
  std::vector<std::future<Result<LookupResult>>> f;
  for (int i = 0; i < 5; ++i) f.push_back(asio::co_spawn(io_, dns_->LookupIP("counter.test", {true, false, false}), asio::use_future));
  for (auto& x : f) EXPECT_EQ(Ips(x.get()), "10.9.0.1");
  // Cached, with the trailing dot or without.
  EXPECT_EQ(Ips(Lookup("counter.test.")), "10.9.0.1");
  auto r = Lookup("counter.test");
  ASSERT_TRUE(r.ok());
  EXPECT_LE(r->TTL, 60u);
  EXPECT_GT(r->TTL, 50u);

  // Without the cache every lookup asks again.
  Make(R"({"disableCache":true,"servers":[)" + Server() + "]}");
  EXPECT_EQ(Ips(Lookup("counter.two.test")), "10.9.0.1");
  EXPECT_EQ(Ips(Lookup("counter.two.test")), "10.9.0.2");
}

TEST_F(ScriptedTest, ExpectedAndUnexpectedIPs) {
  Make(R"({"servers":[)" + Server(R"(,"expectedIPs":["10.0.0.0/8"],"finalQuery":false)") + "]}");
  EXPECT_TRUE(core::dns::IsEmptyResponse(Lookup("public.test").error()));
  EXPECT_EQ(Ips(Lookup("private.test")), "10.0.0.7");

  Make(R"({"servers":[)" + Server(R"(,"unexpectedIPs":["10.0.0.0/8"])") + "]}");
  EXPECT_EQ(Ips(Lookup("private.test")), "8.8.4.4");
  Make(R"({"servers":[)" + Server(R"(,"expectedIPs":["*","10.0.0.0/8"])") + "]}");
  EXPECT_EQ(Ips(Lookup("public.test")), "8.8.4.4 9.9.9.9");  // prior: nothing matches, all kept
  EXPECT_EQ(Ips(Lookup("private.test")), "10.0.0.7");
  Make(R"({"servers":[)" + Server(R"(,"unexpectedIPs":["*","0.0.0.0/0"])") + "]}");
  EXPECT_EQ(Ips(Lookup("public.test")), "8.8.4.4 9.9.9.9");  // unprior: all match, all kept

  // An empty filtered answer moves on to the next server.
  Make(R"({"servers":[)" + Server(R"(,"expectedIPs":["10.0.0.0/8"])") + ",\"tcp+local://127.0.0.1:" + P() + "\"]}");
  EXPECT_EQ(Ips(Lookup("public.test")), "8.8.4.4 9.9.9.9");
}

// ------------------------------------------------------------------------------------------
// Without a network

TEST_F(DnsClientTest, StaticHosts) {
  Make(R"({"hosts":{"domain:blocked.test":"#3","empty.test":"#0","static.test":["10.0.0.1","fd00::2"],
           "alias.test":"static.test","loop1.test":"loop2.test","loop2.test":"loop1.test"},
           "servers":["fakedns"]})");
  auto r = Lookup("www.blocked.test");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("rcode: 3"), std::string::npos);
  EXPECT_TRUE(core::dns::IsEmptyResponse(Lookup("empty.test").error()));
  EXPECT_EQ(Ips(Lookup("static.test", {true, true, false})), "10.0.0.1 fd00::2");
  EXPECT_EQ(Ips(Lookup("STATIC.test.", {false, true, false})), "fd00::2");
  r = Lookup("alias.test");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->TTL, 10u);
  EXPECT_EQ(Ips(r), "10.0.0.1");
  // An alias loop ends after five steps and goes to the servers (the fake DNS server is skipped
  // without a request for fake addresses).
  EXPECT_FALSE(Lookup("loop1.test").ok());
  EXPECT_FALSE(Lookup("").ok());

  conf::Decoder d;
  auto bad = conf::SectionConfigs().LoadConfig("dns", d, boost::json::parse(R"({"hosts":{"x.test":"#abc"}})"));
  ASSERT_TRUE(bad.ok());
  auto built = (*bad)->Build();
  EXPECT_FALSE(DNS::New(static_cast<const Config&>(**built), deps_).ok());
  EXPECT_FALSE(conf::SectionConfigs().LoadConfig("dns", d, boost::json::parse(R"({"hosts":{"x.test":1}})")).ok());
}

TEST_F(DnsClientTest, QueryStrategyLimitsFamilies) {
  Make(R"({"queryStrategy":"UseIPv4","hosts":{"h.test":["10.0.0.1","fd00::1"]}})");
  EXPECT_TRUE(core::dns::IsEmptyResponse(Lookup("h.test", {false, true, false}).error()));
  EXPECT_EQ(Ips(Lookup("h.test", {true, true, false})), "10.0.0.1");
  EXPECT_EQ(ParseQueryStrategy("USE-IP-V6"), QueryStrategy::USE_IP6);
  EXPECT_EQ(ParseQueryStrategy("use_system"), QueryStrategy::USE_SYS);
  EXPECT_EQ(ParseQueryStrategy("whatever"), QueryStrategy::USE_IP);
}

TEST_F(DnsClientTest, ServerKindsAndOrdering) {
  Make(R"({"servers":["1.2.3.4","https://dns.example/dns-query","https+local://dns.example:8443/q",
           "quic+local://dns.example","tcp://[2001:db8::1]","fakedns","localhost",
           {"address":"9.9.9.9","domains":["domain:only.net"],"skipFallback":true,"finalQuery":true}],
           "disableFallbackIfMatch":false})");
  std::vector<std::string> names;
  for (const auto& c : dns_->clients()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"UDP:1.2.3.4:53", "DOH//dns.example", "DOHL//dns.example:8443",
                                             "quic+local://dns.example", "TCP//[2001:db8::1]:53", "FakeDNS",
                                             "localhost", "UDP:9.9.9.9:53"}));
  // DNS over QUIC is its own kind (its queries are tested in doq_test.cpp).
  EXPECT_NE(std::dynamic_pointer_cast<DoQServer>(dns_->clients()[3]->server), nullptr);

  // Rule order; a final server ends the list; skipFallback servers are left out of the fallback.
  auto order = dns_->SortClients("www.only.net");
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0]->Name(), "UDP:9.9.9.9:53");
  order = dns_->SortClients("printer");  // no dot: the system resolver first
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0]->Name(), "localhost");
  EXPECT_EQ(order[1]->Name(), "UDP:1.2.3.4:53");
  for (const auto& c : dns_->SortClients("other.example")) EXPECT_NE(c->Name(), "UDP:9.9.9.9:53");
}

TEST_F(DnsClientTest, FakeDnsServerNeedsTheEngineAndARequest) {
  FakeDnsPoolMulti pools;
  pools.Pools = {{"198.18.0.0/15", 100}};
  auto engine = std::make_shared<FakeDnsHolderMulti>(pools);
  ASSERT_TRUE(engine->Start().ok());
  Make(R"({"servers":["fakedns"]})");
  auto r = Lookup("f.test", {true, false, true});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("Unable to locate a fake DNS Engine"), std::string::npos) << r.error().String();
  deps_->fakedns = engine;
  r = Lookup("f.test", {true, false, true});
  ASSERT_TRUE(r.ok()) << r.error().String();
  EXPECT_EQ(r->TTL, 1u);
  EXPECT_EQ(engine->GetDomainFromFakeDNS(r->IPs[0]), "f.test");
  EXPECT_FALSE(Lookup("f.test", {true, false, false}).ok());  // not asked for fake addresses
}

TEST_F(DnsClientTest, ConfigErrorsAndPolicyIDs) {
  conf::Decoder d;
  auto load = [&](std::string_view j) { return conf::SectionConfigs().LoadConfig("dns", d, boost::json::parse(j)); };
  auto e = load(R"({"servers":[{"port":53}]})");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().String().find("nameserver address is not specified"), std::string::npos);
  e = load(R"({"servers":[5]})");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().String().find("failed to parse name server: 5"), std::string::npos);
  e = load(R"({"clientIp":"example.com"})");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().String().find("not an IP address:example.com"), std::string::npos);

  Make(R"({"servers":[{"address":"1.1.1.1","domains":["B","a"]},{"address":"2.2.2.2","domains":["a ","b"]},
           {"address":"3.3.3.3","skipFallback":true},"4.4.4.4","5.5.5.5"]})");
  std::vector<uint32_t> ids;
  for (const auto& c : dns_->clients()) ids.push_back(c->policyID);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 1, 2, 3, 3}));

  auto f = conf::SectionConfigs().LoadConfig("fakeDns", d, boost::json::parse(R"("x")"));
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().String().find("invalid fakedns config"), std::string::npos);
  f = conf::SectionConfigs().LoadConfig("fakeDns", d, boost::json::parse(R"([])"));
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE((*f)->Build().ok());
}

// ------------------------------------------------------------------------------------------
// unbound serving DNS over HTTPS (TLS with a test certificate, or cleartext HTTP/2) and DNS over
// TLS (certificates of a test CA)

class UnboundTest : public DnsClientTest {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/unbound", X_OK) != 0) GTEST_SKIP() << "unbound not installed";
    DnsClientTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("kh_doh_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // Two self-signed certificates for 127.0.0.1: the one the server presents and, for the
    // refusal case, one the client trusts instead.
    for (const char* name : {"server", "other"}) {
      std::string d = dir_.string() + "/" + name;
      std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " + d +
                        ".key -out " + d + ".pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1" +
                        " -addext basicConstraints=critical,CA:FALSE 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // A test CA and a rogue one, and leaves: "dot" for the server's address, "wrongname" from the
    // same CA for another name, "rogue" for the address from the CA nobody trusts.
    std::string d = dir_.string() + "/";
    for (const char* ca : {"ca", "rogueca"}) {
      std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " + d + ca +
                        ".key -out " + d + ca + ".pem -subj /CN=" + ca +
                        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    struct Leaf {
      const char* name;
      const char* ca;
      const char* san;
    };
    for (const Leaf& l : {Leaf{"dot", "ca", "IP:127.0.0.1"}, Leaf{"wrongname", "ca", "DNS:other.test"},
                          Leaf{"rogue", "rogueca", "IP:127.0.0.1"}}) {
      std::string n = d + l.name;
      std::string cmd = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + n + ".key -out " + n +
                        ".csr -subj /CN=dns-test 2>/dev/null && printf 'subjectAltName=" + l.san +
                        "\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' > " + n +
                        ".ext && openssl x509 -req -in " + n + ".csr -CA " + d + l.ca + ".pem -CAkey " + d + l.ca +
                        ".key -CAcreateserial -days 2 -extfile " + n + ".ext -out " + n + ".pem 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << l.name;
    }
    Trust("server");
    port_ = FreePort();
  }
  void TearDown() override {
    server_.reset();
    DnsClientTest::TearDown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void Trust(const std::string& name) {
    std::ifstream f(dir_ / (name + ".pem"));
    std::string pem((std::istreambuf_iterator<char>(f)), {});
    auto roots = tls::TrustStore::FromPem({pem}, false);
    ASSERT_TRUE(roots.ok());
    deps_->tls_roots = *roots;
  }
  enum class Serve { DoH, H2c, DoT };
  // Starts (or restarts) unbound with DNS over HTTPS on port_, TLS unless `h2c`.
  void Start(bool h2c) { Start(h2c ? Serve::H2c : Serve::DoH, "server"); }
  // Starts (or restarts) unbound serving `serve` on port_ with the certificate `cert`.
  void Start(Serve serve, const std::string& cert) {
    const bool h2c = serve == Serve::H2c;
    server_.reset();
    std::ofstream conf(dir_ / "unbound.conf");
    conf << "server:\n  verbosity: 0\n  use-syslog: no\n  logfile: \"\"\n  do-daemonize: no\n  username: \"\"\n"
         << "  chroot: \"\"\n  directory: \"" << dir_.string() << "\"\n  pidfile: \"\"\n  do-ip6: no\n"
         << "  module-config: \"iterator\"\n  interface: 127.0.0.1@" << port_ << "\n"
         << (serve == Serve::DoT ? "  tls-port: " : "  https-port: ") << port_ << "\n"
         << "  http-endpoint: \"/dns-query\"\n  http-notls-downstream: " << (h2c ? "yes" : "no") << "\n"
         << "  tls-service-key: \"" << (dir_ / (cert + ".key")).string() << "\"\n"
         << "  tls-service-pem: \"" << (dir_ / (cert + ".pem")).string() << "\"\n"
         << "  access-control: 127.0.0.0/8 allow\n  local-zone: \"test.\" static\n"
         << "  local-data: \"host1.test. 300 IN A 10.0.0.1\"\n  local-data: \"host1.test. 300 IN AAAA fd00::1\"\n";
    for (int i = 1; i <= 12; ++i) conf << "  local-data: \"n" << i << ".test. 300 IN A 10.2.0." << i << "\"\n";
    conf << "remote-control:\n  control-enable: no\n";
    conf.close();
    server_ = std::make_unique<Child>();
    Spawn(*server_, {"/usr/sbin/unbound", "-d", "-c", (dir_ / "unbound.conf").string()}, false);
    // Ready once it accepts TCP connections on the port.
    for (int i = 0; i < 200; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "unbound did not come up";
  }
  std::string Url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/dns-query";
  }
  // Lookups started all at once; results in the order of `names`.
  std::vector<std::string> LookupAll(const std::vector<std::string>& names) {
    std::vector<std::future<Result<LookupResult>>> fs;
    auto d = dns_;
    for (const auto& n : names) fs.push_back(asio::co_spawn(io_, d->LookupIP(n, {true, false, false}), asio::use_future));
    std::vector<std::string> out;
    for (auto& f : fs) out.push_back(Ips(f.get()));
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Child> server_;
  uint16_t port_ = 0;
};

// A and AAAA answers over each kind: through the dispatcher (a flow to the server marked
// "https") or a direct socket, with TLS or cleartext HTTP/2.
TEST_F(UnboundTest, AnswersOverEachKind) {
  struct Case {
    std::string scheme;
    bool h2c;
    std::string name;
    bool dispatched;
  };
  for (const Case& tc : {Case{"https", false, "DOH//", true}, Case{"https+local", false, "DOHL//", false},
                         Case{"h2c", true, "DOH//", true}, Case{"h2c+local", true, "DOHL//", false}}) {
    SCOPED_TRACE(tc.scheme);
    Start(tc.h2c);
    size_t flows_before = dispatcher_->Flows().size();
    Make(R"({"servers":[")" + Url(tc.scheme) + R"("],"tag":"dns-in"})");
    EXPECT_EQ(dns_->clients()[0]->Name(), tc.name + "127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(Ips(Lookup("host1.test", {true, true, false})), "10.0.0.1 fd00::1");
    EXPECT_EQ(Ips(Lookup("HOST1.test.", {false, true, false})), "fd00::1");
    auto missing = Lookup("missing.test");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().String().find("rcode: 3"), std::string::npos) << missing.error().String();
    auto flows = dispatcher_->Flows();
    if (tc.dispatched) {
      // Every query shared one connection: one flow.
      ASSERT_EQ(flows.size(), flows_before + 1);
      EXPECT_EQ(flows.back().dest, net::TCPDestination(net::LocalHostIP, port_));
      EXPECT_EQ(flows.back().protocol, "https");
      EXPECT_EQ(flows.back().tag, "dns-in");
    } else {
      EXPECT_EQ(flows.size(), flows_before);
    }
    dns_.reset();
  }
}

// Concurrent lookups of different names go over one connection and each gets its own answer;
// after the server restarts, the next lookup dials again.
TEST_F(UnboundTest, ConcurrentQueriesShareOneConnectionAndRedialAfterRestart) {
  Start(false);
  Make(R"({"servers":[")" + Url("https") + R"("],"disableCache":true})");
  std::vector<std::string> names, want;
  for (int i = 1; i <= 12; ++i) {
    names.push_back("n" + std::to_string(i) + ".test");
    want.push_back("10.2.0." + std::to_string(i));
  }
  EXPECT_EQ(LookupAll(names), want);
  EXPECT_EQ(dispatcher_->Flows().size(), 1u);

  Start(false);  // a new server process: the old connection ends
  EXPECT_EQ(Ips(Lookup("host1.test")), "10.0.0.1");
  EXPECT_EQ(Ips(Lookup("n1.test")), "10.2.0.1");
  EXPECT_EQ(dispatcher_->Flows().size(), 2u);
}

// A certificate the client does not trust fails the lookup; nothing is answered over it.
TEST_F(UnboundTest, UntrustedCertificateIsRefused) {
  Start(false);
  Trust("other");
  Make(R"({"servers":[")" + Url("https+local") + R"("]})");
  auto r = Lookup("host1.test");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("TLS handshake failed"), std::string::npos) << r.error().String();
}

// DNS over TLS: through the dispatcher (a flow marked "tls") and over a direct socket, each query
// on a connection of its own, the certificate checked against the test CA for the address the
// server is named by; the port is 853 unless given.
TEST_F(UnboundTest, DnsOverTls) {
  Start(Serve::DoT, "dot");
  Trust("ca");
  const std::string hostport = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string scheme, name;
    bool dispatched;
  };
  for (const Case& tc : {Case{"tls", "TLS//", true}, Case{"TLS+Local", "TLSL//", false}}) {
    SCOPED_TRACE(tc.scheme);
    size_t flows_before = dispatcher_->Flows().size();
    Make(R"({"servers":[")" + tc.scheme + "://" + hostport + R"("],"disableCache":true})");
    EXPECT_EQ(dns_->clients()[0]->Name(), tc.name + hostport);
    EXPECT_EQ(Ips(Lookup("host1.test", {true, true, false})), "10.0.0.1 fd00::1");
    EXPECT_EQ(LookupAll({"n1.test", "n2.test", "n3.test"}), (std::vector<std::string>{"10.2.0.1", "10.2.0.2", "10.2.0.3"}));
    auto missing = Lookup("missing.test");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().String().find("rcode: 3"), std::string::npos) << missing.error().String();
    auto flows = dispatcher_->Flows();
    if (tc.dispatched) {
      ASSERT_EQ(flows.size(), flows_before + 6);  // host1 twice (A, AAAA), n1..n3, missing
      EXPECT_EQ(flows.back().dest, net::TCPDestination(net::LocalHostIP, port_));
      EXPECT_EQ(flows.back().protocol, "tls");
    } else {
      EXPECT_EQ(flows.size(), flows_before);
    }
    dns_.reset();
  }
  Make(R"({"servers":["tls://127.0.0.1", "tls://[::1]", "tls://dns.example:8853"]})");
  EXPECT_EQ(dns_->clients()[0]->Name(), "TLS//127.0.0.1:853");
  EXPECT_EQ(dns_->clients()[1]->Name(), "TLS//[::1]:853");
  EXPECT_EQ(dns_->clients()[2]->Name(), "TLS//dns.example:8853");
}

// A certificate from the trusted CA for another name, and one for the right address from a CA
// nobody trusts: neither is talked to.
TEST_F(UnboundTest, DnsOverTlsRefusesWrongNameAndUntrustedCertificates) {
  Trust("ca");
  for (const char* cert : {"wrongname", "rogue"}) {
    SCOPED_TRACE(cert);
    Start(Serve::DoT, cert);
    Make(R"({"servers":["tls+local://127.0.0.1:)" + std::to_string(port_) + R"("]})");
    auto r = Lookup("host1.test");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().String().find("TLS handshake failed"), std::string::npos) << r.error().String();
    dns_.reset();
  }
}

// What a DNS-over-HTTPS query looks like on the wire, as a recording server sees it: a POST of
// application/dns-message with ID 0 and EDNS0 padding, dressed as Chrome's script request, with
// an "X-Padding" header; an unanswered query times out without harming the connection; an answer
// to another question is refused; and a server named by a domain does not resolve its own name.
TEST_F(DnsClientTest, DohRequestShapeAndSelfResolution) {
  if (std::system("/usr/bin/python3 -c 'import h2, dns' 2>/dev/null") != 0) GTEST_SKIP() << "python3-h2 not installed";
  std::string src = std::getenv("KH_SOURCE_DIR") ? std::getenv("KH_SOURCE_DIR") : ".";
  std::string record = "/tmp/kh_doh_record_" + std::to_string(getpid());
  unlink(record.c_str());
  Child server;
  uint16_t port = Spawn(server, {"/usr/bin/python3", src + "/core/app/dns/testdata/doh_recorder.py", record}, true);
  ASSERT_NE(port, 0);
  std::string hostport = "127.0.0.1:" + std::to_string(port);
  Make(R"({"servers":[{"address":"h2c+local://)" + hostport + R"(/dns-query?x=1","timeoutMs":1000}]})");
  EXPECT_EQ(Ips(Lookup("shape.example")), "192.0.2.53");
  // A query the server never answers times out; the connection serves the next one.
  auto stalled = Lookup("stall.example");
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(stalled.error().Is(errc::deadline_exceeded)) << stalled.error().String();
  EXPECT_EQ(Ips(Lookup("after-stall.example")), "192.0.2.53");
  // An answer to another question is not taken for this one.
  auto wrong = Lookup("wrongq.example");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().String().find("DNS response does not match the query"), std::string::npos)
      << wrong.error().String();
  // The record line is written before the answer is sent, so it is complete now.

  std::ifstream f(record);
  std::string line;
  ASSERT_TRUE(std::getline(f, line));
  unlink(record.c_str());
  auto rec = boost::json::parse(line).as_object();
  EXPECT_EQ(rec["id"].as_int64(), 0);
  int64_t padding = rec["padding"].as_int64();
  EXPECT_GE(padding, 100);
  EXPECT_LE(padding, 300);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& h : rec["headers"].as_array())
    fields.emplace_back(std::string(h.as_array()[0].as_string()), std::string(h.as_array()[1].as_string()));
  auto get = [&](const std::string& name) {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return std::string("<absent>");
  };
  EXPECT_EQ(get(":method"), "POST");
  EXPECT_EQ(get(":scheme"), "https");
  EXPECT_EQ(get(":authority"), hostport);
  EXPECT_EQ(get(":path"), "/dns-query?x=1");
  EXPECT_EQ(get("accept"), "application/dns-message");
  EXPECT_EQ(get("content-type"), "application/dns-message");
  EXPECT_EQ(get("user-agent").rfind("Mozilla/5.0 ", 0), 0u) << get("user-agent");
  EXPECT_NE(get("user-agent").find(" Chrome/"), std::string::npos);
  EXPECT_NE(get("sec-ch-ua"), "<absent>");
  EXPECT_EQ(get("sec-fetch-mode"), "cors");
  EXPECT_EQ(get("sec-fetch-site"), "same-origin");
  EXPECT_EQ(get("sec-fetch-dest"), "empty");
  EXPECT_EQ(get("priority"), "u=1, i");
  std::string pad = get("x-padding");
  EXPECT_GE(pad.size(), 124u);   // floor(100 * 1.2493702770780857)
  EXPECT_LE(pad.size(), 1248u);  // floor(999 * 1.2493702770780857)
  EXPECT_EQ(pad.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  // Accept and Content-Type come first, as the request was built.
  ASSERT_GE(fields.size(), 6u);
  EXPECT_EQ(fields[4].first, "accept");
  EXPECT_EQ(fields[5].first, "content-type");

  Make(R"({"servers":["https://dns.example/dns-query"]})");
  auto self = Lookup("dns.example");
  ASSERT_FALSE(self.ok());
  EXPECT_NE(self.error().String().find("tries to resolve itself!DOH//dns.example"), std::string::npos)
      << self.error().String();
  EXPECT_TRUE(dispatcher_->Flows().empty());
}

}  // namespace
}  // namespace kh::app::dns
