// Test helpers of the DNS outbound: a flow driven over in-memory links, the DNS client built from
// a "dns" section, and the dnspython oracle that reads answers independently.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <unistd.h>

#include "core/app/dns/dns.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/session/session.h"
#include "core/infra/conf/registry.h"
#include "core/proxy/dns/handler.h"

namespace kh::dns_outbound::testing {

namespace asio = boost::asio;
namespace json = boost::json;

// Two lower-case digits per byte, high half first: 0x0a gives "0a".
inline std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Reads every message with dnspython (core/app/dns/testdata/dns_oracle.py), one answer each.
inline std::vector<json::value> OracleParse(const std::vector<std::vector<uint8_t>>& wires) {
  // The environment variable wins over the path compiled in, so a moved source tree can still be
  // found.
  const char* env = std::getenv("KH_SOURCE_DIR");
  std::string src = env ? env : KH_TEST_SOURCE_DIR;
  // mkstemp replaces the X characters in place, so this must be a writable array; afterwards it
  // holds the real file name that the command and unlink use.
  char tmpl[] = "/tmp/kh_dnsout_oracle_XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  std::string lines;
  // One JSON object per line; the results are paired with `wires` by position.
  for (const auto& w : wires) lines += json::serialize(json::object{{"op", "parse"}, {"hex", Hex(w)}}) + "\n";
  EXPECT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);
  // Input comes from a file because popen gives a pipe in one direction only, and that one is used
  // for the output.
  std::string cmd = "/usr/bin/python3 " + src + "/core/app/dns/testdata/dns_oracle.py < " + tmpl;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the script to end, so the file is removed only after its reader is done with
  // it.
  pclose(p);
  unlink(tmpl);
  std::vector<json::value> res;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    // A last line without a newline is still parsed; `at` then passes the end and the loop stops.
    if (nl == std::string::npos) nl = out.size();
    if (nl > at) res.push_back(json::parse(std::string_view(out).substr(at, nl - at)));
    at = nl + 1;
  }
  // Also catches a script that failed to start or stopped midway, since it then prints too few
  // lines.
  EXPECT_EQ(res.size(), wires.size());
  return res;
}

// A query as the tests send it. `rd`: recursion desired.
inline std::vector<uint8_t> MakeQuery(uint16_t id, std::string_view name, uint16_t type, bool rd = true) {
  // The flag is set after BuildQuery, replacing whatever that chose, so a test can check that an
  // answer copies either value.
  auto m = app::dns::BuildQuery(id, name, type, {});
  EXPECT_TRUE(m.ok());
  m->Head.RecursionDesired = rd;
  auto w = app::dns::Pack(*m);
  EXPECT_TRUE(w.ok());
  return *w;
}

// Does not call the outbound's Frame, so tests that use it check the prefix independently. A
// 5-byte message starts with 00 05.
inline std::vector<uint8_t> Framed(const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// A dialer that refuses, for flows that must not forward anything.
class NoDialer final : public core::outbound::Dialer {
 public:
  // Counts the call before failing, so a test can assert that `dials` stayed 0. The counter is
  // atomic because the flow runs on the loop's threads while the test thread reads it.
  Task<Result<stream::StreamPtr>> Dial(Context, net::Destination dest) override {
    ++dials;
    co_return Error::New("test", "no dialing here: ", dest.String());
  }
  std::atomic<int> dials{0};
};

// An event loop on two threads (so the flow's strand matters), the DNS client and one handler.
class Harness {
 public:
  Harness() {
    (void)app::dns::RegisterDns();
    (void)RegisterConfigRecord();
    // `work_` already exists here, as member initialisers run before the constructor body; without
    // it run() could return at once for lack of work.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The handler and client are released while the loop still runs. stop() then makes run() return
  // even with operations pending, and the joins must finish before the members go, since
  // destroying a joinable thread terminates the program.
  ~Harness() {
    handler.reset();
    client.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // The DNS client from a "dns" section.
  void MakeClient(std::string_view dns_json, std::shared_ptr<core::routing::Dispatcher> dispatcher = nullptr) {
    // The dependencies are filled in before DNS::New receives them. A failed ASSERT returns from
    // this function only, so the test itself carries on with `client` unchanged.
    deps = std::make_shared<app::dns::ServerDeps>();
    deps->executor = io_.get_executor();
    deps->dispatcher = std::move(dispatcher);
    conf::Decoder d;
    auto rec = conf::SectionConfigs().LoadConfig("dns", d, json::parse(dns_json));
    ASSERT_TRUE(rec.ok()) << rec.error().String();
    auto built = (*rec)->Build();
    ASSERT_TRUE(built.ok());
    // The cast relies on the record having been loaded from the "dns" section just above.
    auto dns = app::dns::DNS::New(static_cast<const app::dns::Config&>(**built), deps);
    ASSERT_TRUE(dns.ok()) << dns.error().String();
    client = *dns;
  }

  // The handler from the outbound's "settings".
  void MakeHandler(std::string_view settings_json) {
    // Call MakeClient first: Init is given whatever `client` holds at this point, which is null
    // before that.
    auto c = ParseConfig(json::parse(settings_json));
    ASSERT_TRUE(c.ok()) << c.error().String();
    auto h = Handler::New(*c);
    ASSERT_TRUE(h.ok()) << h.error().String();
    handler = *h;
    handler->Init(client, nullptr);
  }

  // One flow to `target`: the inbound's end of the link and the outcome of Process.
  struct Flow {
    pipe::Link in;
    std::future<Result<void>> done;
  };
  Flow Start(net::Destination target, core::outbound::Dialer& dialer, Context ctx = Context(),
             pipe::Option opt = {}) {
    // The test keeps `in`; `out` goes to the handler, so what Send writes to one end is what
    // Process reads at the other.
    auto [in, out] = pipe::NewLinkPair(opt);
    auto ob = std::make_shared<session::Outbound>();
    ob->Target = target;
    ob->OriginalTarget = target;
    auto obs = std::make_shared<session::Outbounds>();
    obs->push_back(ob);
    ctx = session::ContextWithOutbounds(ctx, obs);
    // The coroutine runs on after Start returns, so it shares ownership of the link and the
    // handler. The dialer is passed as a plain pointer and must outlive the flow.
    auto link = std::make_shared<pipe::Link>(std::move(out));
    auto h = handler;
    // Captures nothing on purpose: parameters are copied into the coroutine's frame, whereas
    // captures would stay in this local lambda, which is gone once Start returns.
    auto run = [](std::shared_ptr<Handler> h, Context ctx, std::shared_ptr<pipe::Link> link,
                  core::outbound::Dialer* d) -> Task<Result<void>> {
      auto r = co_await h->Process(ctx, *link, *d);
      (void)link->Writer->Close();
      co_return r;
    };
    Flow f{std::move(in), asio::co_spawn(io_, run(h, ctx, link, &dialer), asio::use_future)};
    return f;
  }

  // Writes `bytes` into the flow: one buffer (one datagram) per item.
  void Send(Flow& f, const std::vector<std::vector<uint8_t>>& items, std::optional<net::Destination> udp = {}) {
    // Blocks the test thread until the write has completed. Without `udp` the buffers carry no
    // destination, as for a byte stream.
    buf::MultiBuffer mb;
    for (const auto& item : items) {
      // Each item has to fit in one buffer, as it is never split over several.
      buf::Buffer b = buf::Buffer::New();
      (void)b.Write(item);
      if (udp) b.SetUDP(*udp);
      mb.push_back(std::move(b));
    }
    auto w = f.in.Writer.get();
    auto task = [](buf::Writer* w, buf::MultiBuffer mb) -> Task<Result<void>> { co_return co_await w->WriteMultiBuffer(std::move(mb)); };
    auto r = asio::co_spawn(io_, task(w, std::move(mb)), asio::use_future).get();
    ASSERT_TRUE(r.ok()) << r.error().String();
  }

  // The buffers the flow wrote back within `wait` (none after it).
  std::vector<buf::Buffer> Receive(Flow& f, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    // A timeout, the end of the flow and a read error all give an empty vector, so a caller cannot
    // tell them apart.
    auto r = f.in.Reader.get();
    auto task = [](buf::TimeoutReader* r, std::chrono::milliseconds wait) -> Task<Result<buf::MultiBuffer>> {
      co_return co_await r->ReadMultiBufferTimeout(wait);
    };
    auto mb = asio::co_spawn(io_, task(r, wait), asio::use_future).get();
    std::vector<buf::Buffer> out;
    if (mb.ok())
      for (auto& b : *mb) out.push_back(std::move(b));
    return out;
  }

  // Reads one datagram answer (or nothing).
  std::optional<std::vector<uint8_t>> ReceiveOne(Flow& f, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    // One read may bring several buffers. The first is returned and the rest wait in `pending_`,
    // which belongs to the harness and not to a flow, so drain one flow before reading another.
    if (pending_.empty())
      for (auto& b : Receive(f, wait)) pending_.emplace_back(b.Bytes().begin(), b.Bytes().end());
    if (pending_.empty()) return std::nullopt;
    auto m = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return m;
  }

  // Ends the flow's input and waits for Process.
  Result<void> Finish(Flow& f) {
    (void)f.in.Writer->Close();
    // The limit turns a hung flow into an error instead of a stuck test run. The future gives its
    // result once, so call Finish a single time per flow.
    if (f.done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Error::New("test", "flow did not end");
    return f.done.get();
  }

  asio::io_context& io() { return io_; }

  app::dns::ServerDepsPtr deps;
  std::shared_ptr<app::dns::DNS> client;
  std::shared_ptr<Handler> handler;

 private:
  // Declared before the guard and the threads, which refer to it, so it is built before them and
  // destroyed after them.
  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_ =
      std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  std::vector<std::thread> threads_;
  // Messages already read from a flow but not yet returned by ReceiveOne; Receive does not look
  // here.
  std::vector<std::vector<uint8_t>> pending_;
};

}  // namespace kh::dns_outbound::testing
