// DNS benchmark: the DNS client's cached lookups, and queries per second answered by the DNS
// outbound, each beside a baseline measured in the same run.
//
//   lookups: LookupIP of a name held in the cache of a server (filled once from dnsmasq), against
//            the same name from the static hosts table, which takes no cache path at all.
//   queries: a load client keeps many UDP queries outstanding against a loopback socket whose
//            datagrams enter one flow of the DNS outbound (A queries answered from the DNS
//            client's cache), against the same load answered by dnsmasq directly.
//
// Needs /usr/sbin/dnsmasq. Run from a release build: build/release/bench/dns_bench [--quick]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/app/dns/dns.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/session/session.h"
#include "core/infra/conf/registry.h"
#include "core/proxy/dns/handler.h"

namespace {

namespace asio = boost::asio;
using namespace kh;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Report(const char* what, double ours, const char* base_name, double base) {
  std::printf("  %-40s %10.0f /s   %-22s %10.0f /s   ratio %.2f\n", what, ours, base_name, base, ours / base);
}

// Binds to port 0, which makes the kernel choose an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that dnsmasq can bind the port itself.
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

// Returns an A query in wire format. LoadClient builds it once and afterwards rewrites only the ID
// in its first two bytes.
std::vector<uint8_t> Query(uint16_t id, const char* name) {
  auto m = app::dns::BuildQuery(id, name, app::dns::kTypeA, {});
  return *app::dns::Pack(*m);
}

// Keeps `window` queries outstanding against 127.0.0.1:`port` for `secs` seconds; answers/second.
double LoadClient(uint16_t port, int window, double secs) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket sends nothing. It fixes the peer, so plain send works and datagrams
  // from other senders are not delivered.
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A receive gives up after 100 ms. Without this limit a fully lost window would block recv for
  // good and the time check of the loop would never be reached.
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> q = Query(1, "host1.test");
  uint16_t id = 0;
  auto send_one = [&] {
    // Wraps from 65535 to 0, which is harmless with only a few hundred queries outstanding. The ID
    // is stored high byte first: 258 becomes 01 02.
    ++id;
    q[0] = static_cast<uint8_t>(id >> 8);
    q[1] = static_cast<uint8_t>(id);
    (void)send(fd, q.data(), q.size(), 0);
  };
  for (int i = 0; i < window; ++i) send_one();
  uint64_t answers = 0;
  uint8_t buf[1500];
  auto start = Clock::now();
  while (Seconds(start) < secs) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Each answer releases exactly one new query, which keeps the number outstanding at the window
    // size. Answers are counted without being parsed or matched by ID, so the client itself adds
    // little work.
    if (n > 0) {
      ++answers;
      send_one();
    } else {
      for (int i = 0; i < window; ++i) send_one();  // answers were lost: refill the window
    }
  }
  // Uses the time really elapsed, since the last receive may run past secs by up to the 100 ms
  // timeout.
  double rate = static_cast<double>(answers) / Seconds(start);
  close(fd);
  return rate;
}

// A private dnsmasq on loopback that knows one name, host1.test. The constructor writes the hosts
// file, picks a port, starts the process and then polls it with short LoadClient runs, at most 100
// of them, until one gets an answer; code after the constructor can therefore normally query it at
// once.
struct Dnsmasq {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string hosts;
  Dnsmasq() {
    hosts = "/tmp/kh_dns_bench_hosts_" + std::to_string(getpid());
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before dnsmasq is started to read it.
    std::ofstream(hosts) << "10.0.0.1 host1.test\n";
    port = FreePort();
    std::vector<std::string> argv{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                  "--no-hosts", "--addn-hosts=" + hosts, "--listen-address=127.0.0.1",
                                  "--bind-interfaces", "--port=" + std::to_string(port), "--pid-file=",
                                  "--user=" + std::string(getuid() == 0 ? "root" : ""), "--local=/test/"};
    // Drops the --user option when not running as root. This relies on its place as the last but
    // one entry of the list, so new options belong before it.
    if (getuid() != 0) argv.erase(argv.end() - 2);
    pid = fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (auto& s : argv) args.push_back(s.data());
      // execv needs a null pointer at the end of the argument array. The pointers refer to the
      // strings in argv, which stay alive and unchanged until the call.
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only if execv fails. _exit skips the exit handlers and the stdio buffers copied
      // from the parent, which would otherwise be run or written twice.
      _exit(127);
    }
    // Up once it answers.
    for (int i = 0; i < 100 && LoadClient(port, 1, 0.02) == 0; ++i) {
    }
  }
  ~Dnsmasq() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    unlink(hosts.c_str());
  }
};

// Handed to the DNS outbound because Process asks for a dialer. Every dial fails, so no query can
// be answered over a connection opened through it.
class NoDialer final : public core::outbound::Dialer {
 public:
  Task<Result<stream::StreamPtr>> Dial(Context, net::Destination) override { co_return Error::New("bench", "no dialing"); }
};

std::shared_ptr<app::dns::DNS> MakeClient(asio::io_context& io, const std::string& json) {
  auto deps = std::make_shared<app::dns::ServerDeps>();
  deps->executor = io.get_executor();
  conf::Decoder d;
  // Builds the client from JSON through the section registry, as a configuration would be, so
  // RegisterDns must have run before.
  auto rec = conf::SectionConfigs().LoadConfig("dns", d, boost::json::parse(json));
  if (!rec) {
    std::fprintf(stderr, "dns section: %s\n", rec.error().String().c_str());
    std::exit(1);
  }
  auto built = (*rec)->Build();
  // The cast is unchecked and relies on the "dns" record building an app::dns::Config.
  auto dns = app::dns::DNS::New(static_cast<const app::dns::Config&>(**built), deps);
  if (!dns) {
    std::fprintf(stderr, "dns client: %s\n", dns.error().String().c_str());
    std::exit(1);
  }
  return *dns;
}

// Runs the lookups as a coroutine on the io threads while the calling thread blocks on the future.
// Calling it from an io thread would take away a thread that the lookups need.
double LookupRate(asio::io_context& io, std::shared_ptr<app::dns::DNS> dns, const char* name, int n) {
  // Captures nothing and takes its arguments by value, so the coroutine frame owns all it uses.
  auto loop = [](std::shared_ptr<app::dns::DNS> dns, std::string name, int n) -> Task<double> {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = co_await dns->LookupIP(name, {true, false, false});
      if (!r) {
        std::fprintf(stderr, "lookup failed: %s\n", r.error().String().c_str());
        std::exit(1);
      }
    }
    // The lookups run strictly one after another, so the rate is the inverse of the mean time of
    // one: 20000 lookups in 0.05 s give 400000 per second.
    co_return n / Seconds(start);
  };
  (void)asio::co_spawn(io, loop(dns, name, 1), asio::use_future).get();  // fills the cache
  return asio::co_spawn(io, loop(dns, name, n), asio::use_future).get();
}

// A loopback UDP socket whose datagrams enter one flow of the DNS outbound; answers go back to
// the last sender.
struct OutboundFront {
  asio::ip::udp::socket sock;
  asio::ip::udp::endpoint peer;
  // This side's end of the pipe: Up writes queries into it and Down reads the answers from it. The
  // opposite end goes to the handler.
  pipe::Link in;
  uint16_t port = 0;

  OutboundFront(asio::io_context& io, std::shared_ptr<dns_outbound::Handler> h, NoDialer& dialer)
      : sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The socket was bound to port 0, so the real port is known only now.
    port = sock.local_endpoint().port();
    auto [a, b] = pipe::NewLinkPair();
    in = std::move(a);
    // Shared ownership, copied into the coroutine below, keeps the handler's end of the pipe alive
    // as long as Process runs.
    auto out = std::make_shared<pipe::Link>(std::move(b));
    auto ob = std::make_shared<session::Outbound>();
    ob->Target = net::UDPDestination(net::ParseAddress("192.0.2.53"), 53);
    auto obs = std::make_shared<session::Outbounds>();
    obs->push_back(ob);
    Context ctx = session::ContextWithOutbounds(Context(), obs);
    auto run = [](std::shared_ptr<dns_outbound::Handler> h, Context ctx, std::shared_ptr<pipe::Link> out,
                  NoDialer* d) -> Task<void> { (void)co_await h->Process(ctx, *out, *d); };
    asio::co_spawn(io, run(h, ctx, out, &dialer), asio::detached);
    // Both loops hold a raw pointer to this object, so it must be neither moved nor destroyed
    // while they run.
    asio::co_spawn(io, Up(this), asio::detached);
    asio::co_spawn(io, Down(this), asio::detached);
  }
  static Task<void> Up(OutboundFront* f) {
    for (;;) {
      // A new buffer for each datagram, since the previous one was moved into the pipe. One buffer
      // thus carries exactly one DNS message.
      buf::Buffer b = buf::Buffer::New();
      auto space = b.FreeSpace();
      auto [ec, n] = co_await f->sock.async_receive_from(asio::buffer(space.data(), space.size()), f->peer,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      b.Commit(static_cast<int32_t>(n));
      buf::MultiBuffer mb;
      mb.push_back(std::move(b));
      if (!co_await f->in.Writer->WriteMultiBuffer(std::move(mb))) co_return;
    }
  }
  static Task<void> Down(OutboundFront* f) {
    for (;;) {
      // Waits for answers from the handler and ends when the pipe reports an error. Each buffer
      // leaves as one datagram; a failed send is ignored and looks to the load client like a lost
      // answer.
      auto mb = co_await f->in.Reader->ReadMultiBuffer();
      if (!mb) co_return;
      for (auto& b : *mb)
        (void)co_await f->sock.async_send_to(asio::buffer(b.Bytes().data(), b.Bytes().size()), f->peer,
                                             asio::as_tuple(asio::use_awaitable));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int lookups = quick ? 20000 : 200000;
  const double secs = quick ? 1.0 : 5.0;
  (void)app::dns::RegisterDns();

  asio::io_context io;
  // Without the guard, run() could return at once in both threads, because nothing has been queued
  // yet when they start.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  Dnsmasq dnsmasq;
  const std::string server = "tcp+local://127.0.0.1:" + std::to_string(dnsmasq.port);
  // static.test is answered from the hosts table, while host1.test has to come from dnsmasq the
  // first time and from the cache afterwards.
  auto dns = MakeClient(io, R"({"hosts":{"static.test":"10.0.0.2"},"servers":[")" + server + R"("]})");

  std::printf("dns_bench (%s)\n", quick ? "quick" : "full");
  std::printf("DNS client, %d sequential lookups of one name\n", lookups);
  const double cached = LookupRate(io, dns, "host1.test", lookups);
  const double hosts = LookupRate(io, dns, "static.test", lookups);
  Report("cached lookup", cached, "static hosts lookup", hosts);

  std::printf("UDP A queries, 256 outstanding, %.0f s each\n", secs);
  NoDialer dialer;
  auto h = dns_outbound::Handler::New(*dns_outbound::ParseConfig(boost::json::parse("{}")));
  (*h)->Init(dns, nullptr);
  // The constructor starts the handler's flow immediately, so Init has to come first.
  OutboundFront front(io, *h, dialer);
  (void)LoadClient(front.port, 16, 0.2);  // warms the client's cache
  const double direct = LoadClient(dnsmasq.port, 256, secs);
  const double outbound = LoadClient(front.port, 256, secs);
  Report("DNS outbound (hijack, cached)", outbound, "dnsmasq directly", direct);

  // _Exit does not flush stdio, so the report would be lost when stdout is a pipe or a file.
  // Leaving main normally is no option here: the io threads are still joinable, and destroying
  // them would terminate the program.
  std::fflush(stdout);
  // The flow and the client live until the process ends.
  std::_Exit(0);
}
