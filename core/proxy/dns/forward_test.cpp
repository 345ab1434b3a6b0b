// The DNS outbound forwarding to dnsmasq on loopback: "skip" queries over UDP and TCP, a TCP
// answer above 8192 bytes, a rewritten network and port, and the DNS client's own queries
// (through a dispatcher that sends every flow to the outbound) passing through unchanged.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>

#include "core/proxy/dns/handler.h"
#include "core/proxy/dns/test_support.h"
#include "core/transport/internet/dialer.h"

namespace kh::dns_outbound {
namespace {

using namespace testing;

// Dials the system's sockets, as the outbound handler's dialer does.
class SystemDialer final : public core::outbound::Dialer {
 public:
  Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest) override {
    ++dials;
    co_return co_await transport::internet::DialSystem(ctx, dest, nullptr);
  }
  std::atomic<int> dials{0};
};

// Sends every dispatched flow to the DNS outbound, like the port-53 rule does.
class ToOutbound final : public core::routing::Dispatcher {
 public:
  ToOutbound(Executor ex, std::shared_ptr<Handler>* handler, core::outbound::Dialer* dialer)
      : ex_(std::move(ex)), handler_(handler), dialer_(dialer) {}
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Result<pipe::Link> Dispatch(kh::Context ctx, net::Destination dest) override {
    auto [in, out] = pipe::NewLinkPair();
    auto ob = std::make_shared<session::Outbound>();
    ob->Target = dest;
    auto obs = std::make_shared<session::Outbounds>();
    obs->push_back(ob);
    ++flows;
    asio::co_spawn(ex_, Run(*handler_, session::ContextWithOutbounds(ctx, obs), std::make_shared<pipe::Link>(std::move(out)), dialer_),
                   asio::detached);
    return std::move(in);
  }
  Task<Result<void>> DispatchLink(kh::Context, net::Destination, pipe::Link) override {
    co_return Error::New("test", "not used");
  }
  std::atomic<int> flows{0};

 private:
  static Task<void> Run(std::shared_ptr<Handler> h, Context ctx, std::shared_ptr<pipe::Link> link,
                        core::outbound::Dialer* d) {
    ++live;
    auto r = co_await h->Process(ctx, *link, *d);
    (void)r;
    link->Writer->Interrupt();
    link->Reader->Interrupt();
    --live;
  }

 public:
  static inline std::atomic<int> live{0};

 private:
  Executor ex_;
  std::shared_ptr<Handler>* handler_;
  core::outbound::Dialer* dialer_;
};

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = "/tmp/kh_dnsout_hosts_" + std::to_string(getpid());
    std::ofstream(hosts_) << "10.0.0.1 host1.test\n";
    port_ = FreePort();
    std::vector<std::string> argv{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                  "--no-resolv", "--no-hosts", "--addn-hosts=" + hosts_,
                                  "--listen-address=127.0.0.1", "--bind-interfaces",
                                  "--port=" + std::to_string(port_), "--pid-file=", "--user=root",
                                  "--group=root", "--local=/test/", "--txt-record=txt.test,hello"};
    // 40 TXT strings of 250 bytes: an answer of about 10 KiB, only possible over TCP.
    for (int i = 0; i < 40; ++i)
      argv.push_back("--txt-record=big.test," + std::string(3, static_cast<char>('a' + i % 26)) + std::to_string(i) +
                     std::string(245, 'x'));
    dnsmasq_.pid = fork();
    if (dnsmasq_.pid == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    WaitForServer();
  }
  void TearDown() override { unlink(hosts_.c_str()); }

  void WaitForServer() {
    for (int i = 0; i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      timeval tv{0, 50000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      auto q = MakeQuery(1, "host1.test", app::dns::kTypeA);
      sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      char buf[512];
      bool ok = recv(fd, buf, sizeof buf, 0) > 0;
      close(fd);
      if (ok) return;
    }
    FAIL() << "dnsmasq did not come up";
  }

  net::Destination Udp() const { return net::UDPDestination(net::LocalHostIP, port_); }
  net::Destination Tcp() const { return net::TCPDestination(net::LocalHostIP, port_); }
  std::string P() const { return std::to_string(port_); }

  Child dnsmasq_;
  std::string hosts_;
  uint16_t port_ = 0;
};

std::vector<uint8_t> ReadTcpAnswer(Harness& h, Harness::Flow& f) {
  std::vector<uint8_t> stream;
  for (;;) {
    if (stream.size() >= 2 && stream.size() >= 2 + (static_cast<size_t>(stream[0]) << 8 | stream[1])) break;
    auto got = h.Receive(f);
    if (got.empty()) break;
    for (auto& b : got) stream.insert(stream.end(), b.Bytes().begin(), b.Bytes().end());
  }
  if (stream.size() < 2) return {};
  size_t len = static_cast<size_t>(stream[0]) << 8 | stream[1];
  EXPECT_EQ(stream.size(), len + 2);
  return std::vector<uint8_t>(stream.begin() + 2, stream.end());
}

TEST_F(Forward, SkipForwardsOtherTypesOverUdp) {
  Harness h;
  h.MakeClient(R"({"hosts":{"host1.test":"10.9.9.9"}})");
  h.MakeHandler(R"({"nonIPQuery":"skip"})");
  SystemDialer dialer;
  auto f = h.Start(Udp(), dialer);
  h.Send(f, {MakeQuery(0x1234, "txt.test", app::dns::kTypeTXT)});
  auto a = h.ReceiveOne(f);
  ASSERT_TRUE(a);
  // A stays with the DNS client (its hosts entry, not dnsmasq's).
  h.Send(f, {MakeQuery(0x1235, "host1.test", app::dns::kTypeA)});
  auto b = h.ReceiveOne(f);
  ASSERT_TRUE(b);
  auto parsed = OracleParse({*a, *b});
  EXPECT_EQ(parsed[0].at("id").as_int64(), 0x1234);
  EXPECT_EQ(parsed[0].at("answer").as_array()[0].as_array()[3].as_string(), "\"hello\"");
  EXPECT_EQ(parsed[1].at("answer").as_array()[0].as_array()[3].as_string(), "10.9.9.9");
  EXPECT_TRUE(h.Finish(f).ok());
  EXPECT_EQ(dialer.dials, 1);
}

// The server's TCP answer of about 10 KiB comes back whole; queries from the flow stay bounded.
TEST_F(Forward, LargeTcpAnswerPasses) {
  Harness h;
  h.MakeClient("{}");
  h.MakeHandler(R"({"rules":[{"action":"direct"}]})");
  SystemDialer dialer;
  auto f = h.Start(Tcp(), dialer);
  h.Send(f, {Framed(MakeQuery(77, "big.test", app::dns::kTypeTXT))});
  auto answer = ReadTcpAnswer(h, f);
  ASSERT_GT(answer.size(), 8192u);
  auto parsed = OracleParse({answer});
  EXPECT_EQ(parsed[0].at("id").as_int64(), 77);
  EXPECT_EQ(parsed[0].at("answer").as_array().size(), 40u);
  EXPECT_TRUE(h.Finish(f).ok());
}

// "network" and "port" rewrite the destination: a UDP flow to port 53 is forwarded over TCP to
// dnsmasq's port, and the answer comes back as one datagram, however large.
TEST_F(Forward, RewrittenNetworkAndPort) {
  Harness h;
  h.MakeClient("{}");
  h.MakeHandler(R"({"network":"tcp","port":)" + P() + R"(,"address":"127.0.0.1","rules":[{"action":"direct"}]})");
  SystemDialer dialer;
  auto f = h.Start(net::UDPDestination(net::ParseAddress("192.0.2.1"), 53), dialer);
  h.Send(f, {MakeQuery(5, "txt.test", app::dns::kTypeTXT)});
  h.Send(f, {MakeQuery(6, "big.test", app::dns::kTypeTXT)});
  auto a = h.ReceiveOne(f);
  auto b = h.ReceiveOne(f);
  ASSERT_TRUE(a && b);
  auto parsed = OracleParse({*a, *b});
  EXPECT_EQ(parsed[0].at("id").as_int64(), 5);
  EXPECT_EQ(parsed[1].at("id").as_int64(), 6);
  EXPECT_EQ(parsed[1].at("answer").as_array().size(), 40u);
  EXPECT_TRUE(h.Finish(f).ok());
}

// The DNS client's own queries, routed to the outbound, reach the server unchanged (over UDP and
// over TCP) instead of being answered by the client again.
TEST_F(Forward, OwnQueriesOfTheClientPassThrough) {
  Harness h;
  SystemDialer dialer;
  auto dispatcher = std::make_shared<ToOutbound>(h.io().get_executor(), &h.handler, &dialer);
  for (const std::string server : {R"({"address":"127.0.0.1","port":)" + P() + "}", "\"tcp://127.0.0.1:" + P() + "\""}) {
    SCOPED_TRACE(server);
    if (h.client) (void)h.client->Close();
    h.MakeClient(R"({"servers":[)" + server + R"(],"disableCache":true})", dispatcher);
    h.MakeHandler("{}");
    auto client = h.client;
    auto r = asio::co_spawn(h.io(), client->LookupIP("host1.test", {true, false, false}), asio::use_future).get();
    ASSERT_TRUE(r.ok()) << r.error().String();
    ASSERT_EQ(r->IPs.size(), 1u);
    EXPECT_EQ(net::IPText(r->IPs[0]), "10.0.0.1");
  }
  EXPECT_GE(dispatcher->flows, 2);
  EXPECT_GE(dialer.dials, 2);
  // Closing the client ends its long-lived UDP flow, and with it the exchange.
  (void)h.client->Close();
  h.handler.reset();
  h.client.reset();
  for (int i = 0; i < 200 && ToOutbound::live > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ToOutbound::live, 0);
}

}  // namespace
}  // namespace kh::dns_outbound
